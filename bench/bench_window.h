#pragma once

// What the benchmarks that drive the application's own window share: the
// user folders in the scratch folder, the application set up as the program
// sets itself up (offscreen unless told otherwise), the client pointed at a
// demo service on loopback, the event loop run until something holds, and a
// sign-in through the window's own fields.

#include "bench_common.h"

#include "config.h"
#include "demo/demo_service.h"
#include "main_window.h"
#include "utils.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QLineEdit>
#include <QTimer>

#include <cstdio>
#include <functional>

namespace bench {

// Runs the event loop until ready() or the time runs out; false on time-out.
inline bool run_until(const std::function<bool()>& ready, int timeout_ms)
{
    const double end = now_s() + timeout_ms / 1000.0;
    while (!ready()) {
        if (now_s() > end)
            return false;
        QEventLoop loop;
        QTimer::singleShot(1, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

// Qt's warnings of an offscreen window without a runtime folder are left out.
inline void quiet_messages(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    if (type == QtWarningMsg
        && (text.contains(QLatin1String("propagateSizeHints")) || text.contains(QLatin1String("XDG_RUNTIME_DIR"))))
        return;
    std::fprintf(stderr, "%s\n", qPrintable(text));
}

// HOME and the XDG folders (so the settings store and the picture cache) in
// `scratch`; then the messages quietened and, unless told otherwise, the
// offscreen platform. Before the QApplication is made.
inline void isolate_in(const QString& scratch)
{
    for (const char* sub : {"home", "config", "cache", "data"})
        QDir().mkpath(scratch + QLatin1Char('/') + QLatin1String(sub));
    qputenv("HOME", (scratch + QStringLiteral("/home")).toUtf8());
    qputenv("XDG_CONFIG_HOME", (scratch + QStringLiteral("/config")).toUtf8());
    qputenv("XDG_CACHE_HOME", (scratch + QStringLiteral("/cache")).toUtf8());
    qputenv("XDG_DATA_HOME", (scratch + QStringLiteral("/data")).toUtf8());
    qInstallMessageHandler(quiet_messages);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
}

// The application kept when its last window closes, run in the resource
// root beside the build's bench folder (fonts, icons), set up as the program
// does, and no probes of the connectivity watch in the figures.
inline void set_up(QApplication& app)
{
    app.setQuitOnLastWindowClosed(false);
    QDir::setCurrent(QCoreApplication::applicationDirPath() + QStringLiteral("/../resources"));
    setup_application(app);
    MainWindow::watch_interval() = 3600;
}

// Starts the service and points the client at it, its content folder
// `content`; false (and says so) when the service does not start.
inline bool serve(hrd::demo::DemoService& service, const QString& content)
{
    if (!service.start(0)) {
        std::fprintf(stderr, "cannot start the demo service\n");
        return false;
    }
    const hrd::demo::DemoAccount account = service.account();
    qputenv("HRD_ENVIRONMENT", "DEV");
    qputenv("HRD_API_URL", service.api_url().toUtf8());
    qputenv("HRD_SITE_URL", service.base_url().toUtf8());
    qputenv("HRD_CLIENT_USER", account.client_user.toUtf8());
    qputenv("HRD_CLIENT_PASSWORD", account.client_password.toUtf8());
    open_settings()->setValue(QStringLiteral("save_dir_path"), content);
    return true;
}

// Types the credentials into the sign-in page and starts the sign-in.
inline void press_sign_in(MainWindow& window, const QString& user, const QString& password)
{
    for (QLineEdit* edit : window.findChildren<QLineEdit*>()) {
        if (edit->accessibleName() == QLatin1String("Username"))
            edit->setText(user);
        else if (edit->accessibleName() == QLatin1String("Password"))
            edit->setText(password);
    }
    window.load_main_screen();
}

}  // namespace bench
