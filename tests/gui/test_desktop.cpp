// The program on a desktop: its command line and resources from any working
// directory (the built program itself), opening folders and web pages without
// waiting, failures told in a message box, and the log file.

#include "about_window.h"
#include "build_config.h"
#include "core/app_rules.h"
#include "core/log.h"
#include "desktop_open.h"
#include "gui_session.h"
#include "main_window.h"
#include "product.h"
#include "single_instance.h"
#include "test_support.h"
#include "utils.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QScreen>
#include <QtTest>

using hrd::test::LogCapture;

namespace {

// Stands in for xdg-open: notes its arguments, waits until the test lets it
// go, then ends with the status the test asked for.
const char* const STUB_OPENER = R"sh(#!/bin/sh
printf '%s\n' "$@" >> "$HRD_STUB_DIR/args"
i=0
while [ ! -e "$HRD_STUB_DIR/release" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done
touch "$HRD_STUB_DIR/done"
exit "$(cat "$HRD_STUB_DIR/status" 2>/dev/null || echo 0)"
)sh";

// Looks through the top-level windows, where a dialog is found even when it has a parent. Hidden
// boxes are skipped, so an empty list means that nothing is on the screen. Each call takes a fresh
// list, which lets the tests poll it until a box turns up.
QList<QMessageBox*> message_boxes()
{
    QList<QMessageBox*> boxes;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible())
            boxes << box;
    return boxes;
}

// With the variable unset the path begins at "/src", the start fails, and run_program returns -1.
QString program_path()
{
    return qEnvironmentVariable("HRD_TEST_BIN_DIR") + QStringLiteral("/src/halvorn-razarudo-downloader");
}

}  // namespace

// Qt Test runs initTestCase once, then init before and cleanup after every test function and data
// row. The tests steer the opener through files in one shared folder and start the built program
// as separate processes, each with a home folder that the test names.
class TestDesktop : public QObject {
    Q_OBJECT

    QString root;
    // The stub writes "args" and "done" here; the test writes "status" and "release".
    QString stub_dir;   // the stub's notes
    QString stub_bin;   // holds the stub as "xdg-open"
    QString empty_bin;  // no opener at all
    // The search path before any test changed it. init and cleanup both start from it, so the
    // stub's folder is not put in front again and again.
    QByteArray saved_path;

    // The stub writes one argument per line, so a folder name with a space, such as "Nordlys
    // Grand", stays one entry. It appends, so a second start of the opener would make the list
    // longer and fail the comparisons with a single entry.
    QStringList stub_arguments() const
    {
        return QString::fromUtf8(hrd::test::file_bytes(stub_dir + "/args")).split('\n', Qt::SkipEmptyParts);
    }
    // The status has to be on disk before "release" appears, because the stub reads it as soon as
    // its wait ends. In the other order it could find no status file and end with 0. Left alone,
    // the stub gives up after 600 pauses of 0.05 s, about 30 seconds.
    void release_stub(int status)
    {
        QFile file(stub_dir + "/status");
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray::number(status));
        file.close();
        // Creating the file is enough: the stub tests that it exists and does not read it.
        QFile release(stub_dir + "/release");
        QVERIFY(release.open(QIODevice::WriteOnly));
    }

    // The program run as a customer would, in its own sandbox; returns its exit status.
    int run_program(const QStringList& arguments, const QString& working_dir, const QString& home,
                    QByteArray* output = nullptr, bool with_display_platform = false)
    {
        // A start that fails or runs beyond two minutes gives -1, and a crash gives -2. Both
        // differ from the statuses 0 and 2 that the tests expect, so neither can pass for a normal
        // end.
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        // xcb without a display aborts as soon as an application object is made.
        env.insert("QT_QPA_PLATFORM", with_display_platform ? "xcb" : "offscreen");
        // The three folders keep the settings and the log of this run below the given home. Tests
        // that pass the same home share one log file.
        env.insert("HOME", home);
        env.insert("XDG_CONFIG_HOME", home + "/.config");
        env.insert("XDG_STATE_HOME", home + "/state");
        // The test process has this variable set for itself. Taken out here, the program has to
        // find its resources from its own place and working directory.
        env.remove("HRD_RESOURCE_ROOT");
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(working_dir);
        // Errors and normal output arrive in one stream, so the callers need not know which of the
        // two a message went to.
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(program_path(), arguments);
        if (!process.waitForFinished(120000))
            return -1;
        if (output)
            *output = process.readAll();
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
    }

    // The program started in the background as the first copy, with the
    // environment run_program gives a customer's start; waits until it listens.
    void start_first_copy(QProcess& process, const QString& home)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("HOME", home);
        env.insert("XDG_CONFIG_HOME", home + "/.config");
        env.insert("XDG_STATE_HOME", home + "/state");
        env.remove("HRD_RESOURCE_ROOT");
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(program_path(), QStringList());
        // A failed QVERIFY leaves this helper, not the test that called it; the caller has to ask
        // QTest::currentTestFailed() before going on.
        QVERIFY(process.waitForStarted());
        QVERIFY(hrd::test::wait_until([&] { return process_output(process).contains("Listening for later starts on"); },
                                      60000));
    }
    // Reading takes the bytes out of the process, so they are added to what came before and the
    // whole text is returned. A line that arrived during an earlier wait can still be found later,
    // and a line that came in two pieces is found once it is complete.
    QByteArray process_output(QProcess& process)
    {
        QByteArray& seen = outputs[&process];
        seen += process.readAll();
        return seen;
    }
    // Keyed by the address of the process, so an entry has to be removed before its process goes
    // out of scope.
    QMap<QProcess*, QByteArray> outputs;

private slots:
    void initTestCase()
    {
        // Comes first, since the paths below and the homes of the started programs are built on
        // this folder.
        root = hrd::test::isolate_user_folders();
        // The tests close and delete windows all the time; without this, closing the last visible
        // one would ask the application to quit.
        qApp->setQuitOnLastWindowClosed(false);
        setup_application(*qApp);
        stub_dir = root + "/stub";
        stub_bin = root + "/stub-bin";
        empty_bin = root + "/empty-bin";
        QVERIFY(QDir().mkpath(stub_dir) && QDir().mkpath(stub_bin) && QDir().mkpath(empty_bin));
        // The file bears the name of the real opener, so an ordinary search along PATH finds it.
        QFile stub(stub_bin + "/xdg-open");
        QVERIFY(stub.open(QIODevice::WriteOnly));
        stub.write(STUB_OPENER);
        stub.close();
        // Without the execute permission the stub could not be started by name. The file is closed
        // before this, so its whole text is written.
        QVERIFY(stub.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        // The stub inherits the environment of this process and learns from it where to put its
        // notes.
        qputenv("HRD_STUB_DIR", stub_dir.toUtf8());
        saved_path = qgetenv("PATH");
    }

    // Starts each test without traces of the last one: an old "release" would let the next stub
    // end at once, and old "args" would add entries to the list that the tests compare.
    void init()
    {
        for (const char* name : {"args", "release", "status", "done"})
            QFile::remove(stub_dir + "/" + name);
        // The stub's folder comes first and so wins over an installed xdg-open. The rest of the
        // path stays, because the script itself calls sleep, touch and cat.
        qputenv("PATH", stub_bin.toUtf8() + ':' + saved_path);
    }

    void cleanup()
    {
        release_stub(0);  // a stub still waiting ends now
        // A box left over would be counted by the next test. The loop runs over a list of its own,
        // so deleting the boxes does not disturb it.
        for (QMessageBox* box : message_boxes())
            delete box;
        qputenv("PATH", saved_path);
        // The log file is state of the whole process; about_page_shows_the_log_file expects to
        // begin with none open.
        hrd::close_log_file();
    }

    // ---- the program itself -----------------------------------------------

    void help_and_version_need_no_display()
    {
        const QString home = root + "/home-help";
        QByteArray output;
        // The last argument selects the platform that aborts without a display. A status of 0
        // therefore shows that the option was answered before an application object was made.
        QCOMPARE(run_program({"--help"}, "/", home, &output, true), 0);
        QVERIFY2(output.startsWith("Usage: halvorn-razarudo-downloader [options]\n"), output.constData());
        QVERIFY(output.contains("--version"));
        QVERIFY(output.contains("Log file: " + home.toUtf8() + "/state/halvorn_razarudo/downloader.log\n"));

        // "-platform xcb" is an option of Qt itself; it and its value must not hide the option
        // that follows.
        QCOMPARE(run_program({"-platform", "xcb", "--version"}, "/", home, &output, true), 0);
        QCOMPARE(output, QByteArray("Halvorn Razarudo Downloader " HRD_BUILD_VERSION "\n"));

        // An option without its value ends with status 2, apart from the 0 of an answered
        // question.
        QCOMPARE(run_program({"--screenshot"}, "/", home, &output, true), 2);
        QVERIFY(output.contains("--screenshot needs the file to write"));
        // Nothing ran: no log file.
        QVERIFY(!QFileInfo::exists(home + "/state/halvorn_razarudo/downloader.log"));
    }

    void started_anywhere_the_window_looks_the_same()
    {
        // From its resource root (as the build runs it) and from "/": the
        // same sign-in page, with every picture and font found.
        const QString resource_root = qEnvironmentVariable("HRD_RESOURCE_ROOT");
        // Makes sure the variable names a real resource root before it serves as a working
        // directory.
        QVERIFY(QFileInfo(resource_root + "/images/login_back.png").isFile());
        const QString home = root + "/home-shots";
        const QString from_root = root + "/from-root.png";
        const QString from_slash = root + "/from-slash.png";
        QCOMPARE(run_program({"--screenshot", from_root}, resource_root, home), 0);
        QCOMPARE(run_program({"--screenshot", from_slash}, "/", home), 0);
        const QByteArray expected = hrd::test::file_bytes(from_root);
        // The window's size on this (offscreen) screen, as it places itself.
        const QSize window_size =
            hrd::place_window(QGuiApplication::primaryScreen()->availableGeometry(), QSize(16, 40)).client;
        // Two empty files would be equal as well. Unreadable data gives an image without a size,
        // so this check fails for them before the comparison below.
        QVERIFY(QImage::fromData(expected).size() == window_size);
        QVERIFY2(hrd::test::file_bytes(from_slash) == expected, "the window started from / looks different");

        // Both runs wrote the log file, and neither missed a resource.
        const QByteArray log = hrd::test::file_bytes(home + "/state/halvorn_razarudo/downloader.log");
        // Both runs had the same home, so the count of 2 also shows that the second run added to
        // the log and did not replace it.
        QCOMPARE(log.count("Halvorn Razarudo Downloader " HRD_BUILD_VERSION "\n"), 2);
        QVERIFY2(!log.contains("not found in"), log.constData());
        QVERIFY(log.contains("Screenshot saved to " + from_slash.toUtf8()));
    }

    void missing_resource_is_logged_once_with_the_folders()
    {
        LogCapture log;
        const QString first = resource_path("./images/not_shipped.png");
        const QString second = resource_path("./images/not_shipped.png");
        // A file found in none of the folders is given a path below the working directory, so the
        // caller still gets an absolute path.
        QCOMPARE(first, QDir::current().canonicalPath() + "/images/not_shipped.png");
        QCOMPARE(second, first);
        const QStringList folders =
            hrd::resource_folders(hrd::Platform::Linux, QDir::currentPath(), QCoreApplication::applicationDirPath());
        // The whole log of two calls is three lines: the folders searched, told on the first call,
        // and then the resulting path once per call.
        QCOMPARE(log.lines(),
                 (QStringList{"Resource ./images/not_shipped.png not found in: " + folders.join(", "), first, second}));
        // The tests' program lives in build/tests: the build's resource root
        // is found beside it whatever the working directory.
        const QString saved = QDir::currentPath();
        QVERIFY(QDir::setCurrent(root));
        const QString logo = resource_path("./images/halvorn_logo.png");
        // The working directory belongs to the whole process. It is put back before the
        // comparison, because a failing QCOMPARE leaves the function at once.
        QDir::setCurrent(saved);
        QCOMPARE(logo,
                 QFileInfo(qEnvironmentVariable("HRD_RESOURCE_ROOT") + "/images/halvorn_logo.png").canonicalFilePath());
    }

    // ---- one copy per user ---------------------------------------------------

    // A second start hands its arguments to the first and ends with 0; the
    // first brings its window to the front. A copy that crashed leaves its
    // lock and socket behind: the next start takes them over.
    void a_second_start_hands_over_to_the_first()
    {
        const QString home = root + "/home-instance";
        // The started programs inherit the runtime folder of this process, so the places worked
        // out here are the ones they use.
        const QString socket = SingleInstance::places().server;
        QVERIFY2(socket.startsWith(qEnvironmentVariable("XDG_RUNTIME_DIR")), qPrintable(socket));
        // Round 0 ends in a crash and leaves its lock and socket. Round 1 has to start and listen
        // in spite of them, then closes in an orderly way.
        for (int round = 0; round < 2; ++round) {
            QProcess first;
            start_first_copy(first, home);
            if (QTest::currentTestFailed())
                return;
            QByteArray output;
            // "-style fusion" belongs to Qt and is used up on the way, so the first copy reports
            // "handed-over" as the one argument.
            QCOMPARE(run_program({"-style", "fusion", "handed-over"}, "/", home, &output), 0);
            QVERIFY2(output.contains("Handed over to the running copy of the program."), output.constData());
            QVERIFY(hrd::test::wait_until(
                [&] { return process_output(first).contains("Brought the window to the front."); }));
            QVERIFY2(process_output(first).contains(
                         "A later start asked for the window, with the arguments ['handed-over']"),
                     process_output(first).constData());
            // Taking a request must not end the copy that is already running.
            QCOMPARE(first.state(), QProcess::Running);
            if (round == 0) {
                // A crash: nothing is cleaned up.
                first.kill();
                // Waits for the process to be gone; before that, the files would exist in any
                // case.
                QVERIFY(first.waitForFinished());
                QVERIFY(QFileInfo::exists(socket));
                QVERIFY(QFileInfo::exists(SingleInstance::places().lock_file));
            } else {
                first.terminate();  // closes as the desktop's logout does
                QVERIFY(first.waitForFinished(60000));
                QCOMPARE(first.exitCode(), 0);
            }
            // The next round's process may lie at the same address. With the old text kept, its
            // wait for the listening line would succeed before the program was ready.
            outputs.remove(&first);
        }
    }

    // ---- opening folders and web pages -------------------------------------

    void folder_opens_without_waiting()
    {
        // The space in the name shows that the path reaches the opener as a single argument.
        const QString folder = root + "/Nordlys Grand";
        QVERIFY(QDir().mkpath(folder));
        QWidget window;
        window.show();
        QVERIFY(CardServices::system().open_folder(folder));
        // The opener is still running (it waits for us) and the call is back.
        QVERIFY(hrd::test::wait_until([&] { return stub_arguments() == QStringList{folder}; }));
        QVERIFY(!QFileInfo::exists(stub_dir + "/done"));
        // Until this file is written the stub keeps waiting, which is how the test can tell that
        // open_folder came back before the opener ended.
        release_stub(0);
        QVERIFY(hrd::test::wait_until([&] { return QFileInfo::exists(stub_dir + "/done"); }));
        // The stub writes "done" just before it exits. The pause gives the program time to notice
        // the end and, if it wrongly took status 0 for a failure, to show a box.
        QTest::qWait(300);
        QVERIFY(message_boxes().isEmpty());
    }

    // Statuses 3 and 4 have texts of their own; any other failure is told by its number, with 1 as
    // the example.
    void opener_failure_shows_a_message_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("why");
        QTest::newRow("no program for folders") << 3 << "No program to open it was found.";
        QTest::newRow("file manager failed") << 4 << "The program that opens it failed.";
        QTest::newRow("other status") << 1 << "The program xdg-open ended with status 1.";
    }
    void opener_failure_shows_a_message()
    {
        QFETCH(int, status);
        QFETCH(QString, why);
        const QString folder = root + "/Aurora";
        QVERIFY(QDir().mkpath(folder));
        QWidget window;
        window.show();
        LogCapture log;
        // True means that the opener was started. Whether it succeeds is known when it ends, so no
        // box may be there until the stub is released.
        QVERIFY(open_with_desktop(QUrl::fromLocalFile(folder), &window));
        QVERIFY(message_boxes().isEmpty());
        release_stub(status);
        QVERIFY(hrd::test::wait_until([] { return !message_boxes().isEmpty(); }));
        QMessageBox* box = message_boxes().first();
        QCOMPARE(box->parentWidget(), &window);
        QCOMPARE(box->text(), "Could not open the folder " + folder + ".");
        QCOMPARE(box->informativeText(), why);
        // Plain text keeps a folder name with markup characters from being shown as formatting.
        QCOMPARE(box->textFormat(), Qt::PlainText);
        QVERIFY(log.contains("Cannot open the folder " + folder + " " + why));
    }

    void missing_opener_shows_a_message_at_once()
    {
        // The path now holds just an empty folder, so no opener is found even on a machine that
        // has one installed.
        qputenv("PATH", empty_bin.toUtf8());
        QWidget window;
        window.show();
        const QString folder = root + "/Nordlys Grand";
        // A start that fails is known at once: the call returns false and the box is already
        // there, with no need to wait.
        QVERIFY(!CardServices::system().open_folder(folder));
        const QList<QMessageBox*> boxes = message_boxes();
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes.first()->informativeText(),
                 QStringLiteral("The program xdg-open was not found or could not be started. "
                                "It comes with the package xdg-utils."));
        // The profile page and the links on the labels tell it too.
        delete boxes.first();
        // The first box was deleted above, so the count of 1 below can only mean the box of the
        // profile page.
        MainWindow main_window;
        main_window.open_profile_settings_web(nullptr);
        QCOMPARE(message_boxes().size(), 1);
        QVERIFY(message_boxes().first()->text().endsWith("/users/profile/ in the web browser."));
    }

    void web_pages_go_to_the_opener()
    {
        qputenv("HRD_SITE_URL", "http://127.0.0.1:9127");
        {
            // The window is gone before the opener ends, and the failure must still be told.
            MainWindow window;
            window.open_profile_settings_web(nullptr);
        }
        QVERIFY(hrd::test::wait_until(
            [&] { return stub_arguments() == QStringList{"http://127.0.0.1:9127/users/profile/"}; }));
        release_stub(4);
        QVERIFY(hrd::test::wait_until([] { return !message_boxes().isEmpty(); }));
        QCOMPARE(message_boxes().first()->text(),
                 QStringLiteral("Could not open http://127.0.0.1:9127/users/profile/ in the web browser."));
        // The second half needs a fresh state in the same test. Otherwise the first address would
        // still be in the notes and the old "release" would end the next stub early.
        cleanup();
        init();

        // A link label (openExternalLinks) reaches the same opener: keyboard
        // to the about page's help link.
        AboutWidget about;
        about.show();
        about.help_link->setFocus();
        QTest::keyClick(about.help_link, Qt::Key_Return);
        qunsetenv("HRD_SITE_URL");
        QVERIFY(
            hrd::test::wait_until([&] { return stub_arguments() == QStringList{"http://127.0.0.1:9127/contacts/"}; }));
        release_stub(3);
        QVERIFY(hrd::test::wait_until([] { return !message_boxes().isEmpty(); }));
        QCOMPARE(message_boxes().first()->informativeText(), QStringLiteral("No program to open it was found."));
    }

    // ---- the log file ------------------------------------------------------

    void about_page_shows_the_log_file()
    {
        {
            // With no log file open the label says so, and names the place where the log does go.
            AboutWidget about;
            QCOMPARE(about.log_file_label->text(),
                     QStringLiteral("Log file: none (the log goes to standard output only)"));
        }
        const QString path = root + "/state/halvorn_razarudo/downloader.log";
        QVERIFY(hrd::open_log_file(path));
        // A new page is built after the file was opened, so its label shows the path.
        AboutWidget about;
        QCOMPARE(about.log_file_label->text(), "Log file: " + path);
        QCOMPARE(about.log_file_label->textFormat(), Qt::PlainText);
        // The two flags are tested one by one; a single test of both together would pass with
        // either of them set.
        QVERIFY(about.log_file_label->textInteractionFlags() & Qt::TextSelectableByMouse);
        QVERIFY(about.log_file_label->textInteractionFlags() & Qt::TextSelectableByKeyboard);
    }

    void passwords_never_reach_the_log_file()
    {
        const QString path = root + "/state-signin/downloader.log";
        QVERIFY(hrd::open_log_file(path));
        hrd::test::Backend backend(root + "/service");
        QVERIFY(backend.start());
        // An empty product list is enough, as the test is about signing in.
        backend.service->set_products({});
        const QString wrong = QStringLiteral("wrong-Pa55word-4712");
        {
            // Three attempts write to the log: a wrong password, the right one answered with an
            // error 500, and one that succeeds. Refusals matter most here, since that is where a
            // program is tempted to log what was sent.
            MainWindow window;
            hrd::test::sign_in(window, backend.user(), wrong);
            QVERIFY(!hrd::test::on_main_screen(window));
            backend.service->set_login_override(500, R"({"detail": "down"})");
            hrd::test::sign_in(window, backend.user(), backend.password());
            QVERIFY(!hrd::test::on_main_screen(window));
            backend.service->clear_login_override();
            hrd::test::sign_in(window, backend.user(), backend.password());
            QVERIFY(hrd::test::on_main_screen(window));
        }
        // Closed before it is read, so that the file is complete.
        hrd::close_log_file();
        const QByteArray log = hrd::test::file_bytes(path);
        // Proves that the sign-ins were logged at all; an empty file would pass the checks for
        // absent secrets below.
        QVERIFY2(log.contains("Sign-in refused with status 500"), log.constData());
        const hrd::demo::DemoAccount account = backend.service->account();
        for (const QString& secret : {wrong, backend.password(), account.client_password})
            QVERIFY2(!log.contains(secret.toUtf8()), qPrintable(secret));
        // HTTP basic authentication sends "user:password" in Base64, so a logged header would give
        // the password away without containing it as plain text.
        const QByteArray basic = (account.client_user + ':' + account.client_password).toUtf8().toBase64();
        QVERIFY(!log.contains(basic));
        for (const char* env :
             {"HRD_ENVIRONMENT", "HRD_API_URL", "HRD_SITE_URL", "HRD_CLIENT_USER", "HRD_CLIENT_PASSWORD"})
            qunsetenv(env);
    }
};

// Supplies main() with an application object. The .moc include after it is needed because the
// class with Q_OBJECT is defined in this source file.
QTEST_MAIN(TestDesktop)
#include "test_desktop.moc"
