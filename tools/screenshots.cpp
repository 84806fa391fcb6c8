// Renders the main window's screens to PNG files without a display:
//   hrd-screenshots DIR [NAME...]
// Runs with the resource root as working directory and offscreen (the
// scripts/screenshots wrapper arranges both, and a throw-away HOME). With
// names, only those pictures are rendered.
//
// Adding a picture: append a Shot to shots() below. Its prepare step gets
// the window (and anything set up in Session) and puts it into the state to
// show; Session::settle() lets layouts, animations and network replies
// finish. Anything the window needs before it is built (a local service, the
// HRD_* environment variables pointing at it) goes into Session::start().

#include "main_window.h"
#include "utils.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QPixmap>
#include <QTimer>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

namespace {

struct Session {
    QString out_dir;
    std::unique_ptr<MainWindow> window;

    // Everything that must exist before the window is built.
    bool start() { return true; }

    // Processes events for `ms` milliseconds.
    static void settle(int ms = 600)
    {
        QEventLoop loop;
        QTimer::singleShot(ms, &loop, &QEventLoop::quit);
        loop.exec();
    }

    bool save(const QString& name)
    {
        settle();
        const QString path = QDir(out_dir).filePath(name + QStringLiteral(".png"));
        const bool ok = window->grab().save(path);
        std::printf("%s %s\n", ok ? "wrote" : "FAILED to write", qPrintable(path));
        return ok;
    }
};

struct Shot {
    QString name;  // file name without ".png"
    std::function<bool(Session&)> prepare;
};

std::vector<Shot> shots()
{
    return {
        {QStringLiteral("login"),
         [](Session& s) {
             s.window->show_sign_in_page();
             return true;
         }},
        {QStringLiteral("products"),
         [](Session& s) {
             s.window->show_main_screen();
             s.window->activate_products_page();
             return true;
         }},
        {QStringLiteral("progress"),
         [](Session& s) {
             s.window->show_main_screen();
             s.window->activate_down_page();
             return true;
         }},
        {QStringLiteral("settings"),
         [](Session& s) {
             s.window->show_main_screen();
             s.window->activate_settings_page();
             return true;
         }},
        {QStringLiteral("about"),
         [](Session& s) {
             s.window->show_main_screen();
             s.window->activate_about_page();
             return true;
         }},
    };
}

}  // namespace

int main(int argc, char* argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    setup_application(app);

    const QStringList args = app.arguments().mid(1);
    if (args.isEmpty()) {
        std::fprintf(stderr, "usage: hrd-screenshots DIR [NAME...]\n");
        return 2;
    }
    Session session;
    session.out_dir = QDir(args.first()).absolutePath();
    QDir().mkpath(session.out_dir);
    const QStringList wanted = args.mid(1);

    if (!session.start())
        return 1;
    session.window = std::make_unique<MainWindow>();
    session.window->show();
    Session::settle();

    int failures = 0;
    for (const Shot& shot : shots()) {
        if (!wanted.isEmpty() && !wanted.contains(shot.name))
            continue;
        if (!shot.prepare(session) || !session.save(shot.name))
            ++failures;
    }
    session.window.reset();
    return failures == 0 ? 0 : 1;
}
