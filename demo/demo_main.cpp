// hrd-demo-service: serves the demo vendor service on 127.0.0.1.
//
//   hrd-demo-service [--data DIR] [--port N] [--trickle BYTES_PER_SEC]
//                    [--login-delay MS] [--picture-delay MS] [--site-delay MS] [--catalogue N]
//       generates the demo catalogue in DIR when missing and serves until
//       SIGINT or SIGTERM; the delays hold every sign-in answer (picture
//       answer) back for that many milliseconds; --catalogue serves N
//       generated products ("Library 00001", ...) instead of the demo's
//   hrd-demo-service release-update [--data DIR]
//       releases the update version; a running service shows it from its
//       next sign-in on

#include "core/log.h"
#include "demo/demo_service.h"
#include "demo/large_catalogue.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

#include <csignal>
#include <cstdio>
#include <pthread.h>

namespace {

int usage()
{
    std::fprintf(stderr,
                 "usage: hrd-demo-service [--data DIR] [--port N] [--trickle BYTES_PER_SEC]\n"
                 "                        [--login-delay MS] [--picture-delay MS] [--site-delay MS] [--catalogue N]\n"
                 "       hrd-demo-service release-update [--data DIR]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    // Block the stop signals before any thread starts, so that every thread
    // inherits the mask and only sigwait() below receives them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);

    bool release = false;
    QString data_dir = QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation))
                           .filePath(QStringLiteral("hrd-demo-service"));
    int port = hrd::demo::DemoService::kDefaultPort;
    int trickle = 0;
    int login_delay = 0;
    int picture_delay = 0;
    int site_delay = 0;
    int catalogue = 0;
    for (int i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        const bool has_value = i + 1 < args.size();
        bool ok = true;
        if (a == QLatin1String("release-update") && i == 0)
            release = true;
        else if (a == QLatin1String("--data") && has_value)
            data_dir = args[++i];
        else if (a == QLatin1String("--port") && has_value)
            port = args[++i].toInt(&ok);
        else if (a == QLatin1String("--trickle") && has_value)
            trickle = args[++i].toInt(&ok);
        else if (a == QLatin1String("--login-delay") && has_value)
            login_delay = args[++i].toInt(&ok);
        else if (a == QLatin1String("--picture-delay") && has_value)
            picture_delay = args[++i].toInt(&ok);
        else if (a == QLatin1String("--site-delay") && has_value)
            site_delay = args[++i].toInt(&ok);
        else if (a == QLatin1String("--catalogue") && has_value)
            catalogue = args[++i].toInt(&ok);
        else
            return usage();
        if (!ok || port < 0 || port > 65535 || trickle < 0 || login_delay < 0 || picture_delay < 0 || site_delay < 0
            || catalogue < 0)
            return usage();
    }

    if (release) {
        if (!hrd::demo::DemoService::release_update_in(data_dir)) {
            hrd::log(QStringLiteral("Cannot write the release marker in"), data_dir);
            return 1;
        }
        hrd::log(QStringLiteral("Update released in"), data_dir);
        return 0;
    }

    hrd::demo::DemoService service(data_dir);
    if (!service.generate_default_catalogue()) {
        hrd::log(QStringLiteral("Cannot generate the demo catalogue in"), data_dir);
        return 1;
    }
    if (catalogue > 0) {
        // A generated catalogue in place of the default one.
        hrd::demo::LargeCatalogue options;
        options.products = catalogue;
        std::vector<hrd::demo::ProductSpec> products =
            hrd::demo::large_catalogue(QDir(data_dir).filePath(QStringLiteral("large")), options);
        if (products.empty()) {
            hrd::log(QStringLiteral("Cannot generate a catalogue of"), catalogue, QStringLiteral("products"));
            return 1;
        }
        service.set_products(std::move(products));
    }
    service.set_default_trickle(trickle);
    service.set_login_delay(login_delay);
    service.set_picture_delay(picture_delay);
    service.set_site_delay(site_delay);
    if (!service.start(port)) {
        hrd::log(QStringLiteral("Cannot listen on 127.0.0.1 port"), port);
        return 1;
    }
    const hrd::demo::DemoAccount account = service.account();
    hrd::log(QStringLiteral("Demo service:"), service.base_url());
    hrd::log(QStringLiteral("API:"), service.api_url());
    hrd::log(QStringLiteral("Data folder:"), service.data_dir());
    hrd::log(QStringLiteral("Client credentials:"), account.client_user, account.client_password);
    hrd::log(QStringLiteral("Customer user name:"), account.user);
    hrd::log(QStringLiteral("Customer password:"), account.password);
    if (trickle > 0)
        hrd::log(QStringLiteral("Archives trickle at"), trickle, QStringLiteral("bytes per second"));
    if (login_delay > 0)
        hrd::log(QStringLiteral("Sign-in answers wait"), login_delay, QStringLiteral("ms"));
    if (picture_delay > 0)
        hrd::log(QStringLiteral("Picture answers wait"), picture_delay, QStringLiteral("ms"));
    if (site_delay > 0)
        hrd::log(QStringLiteral("Home page answers wait"), site_delay, QStringLiteral("ms"));
    if (catalogue > 0)
        hrd::log(QStringLiteral("Products in the catalogue:"), catalogue);

    int received = 0;
    sigwait(&stop_signals, &received);
    hrd::log(QStringLiteral("Stopping the demo service"));
    service.stop();
    return 0;
}
