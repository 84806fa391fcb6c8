/*
 * Fills the set with the real services: a steady timer, the disk check, the desktop's folder
 * opener, the default pauses and the site probe. SITE_URL() is read at each probe.
 */
#include "card_services.h"

#include "config.h"
#include "core/install_run.h"
#include "core/service_client.h"
#include "desktop_open.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QUrl>

CardServices CardServices::system()
{
    CardServices services;
    services.clock = [] {
        // Started once, by the first call, and shared by all copies of the clock, so their
        // readings can be compared.
        static const QElapsedTimer since_start = [] {
            QElapsedTimer t;
            t.start();
            return t;
        }();
        return since_start.elapsed();
    };
    services.free_space = hrd::free_space_of;
    // A failure shows a message box over the active window.
    services.open_folder = [](const QString& path) {
        return open_with_desktop(QUrl::fromLocalFile(path), QApplication::activeWindow());
    };
    services.retry_pauses_ms = hrd::default_retry_pauses_ms();
    services.probe_site = [](const std::function<bool()>& should_stop) {
        return hrd::service::probe_site_result(SITE_URL(), should_stop);
    };
    return services;
}
