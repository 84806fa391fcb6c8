// A run that ends while the window is not the active one is told by a desktop
// notification (org.freedesktop.Notifications on the session bus). The test
// starts a session bus of its own (dbus-daemon with a private configuration)
// and serves a stand-in notification service on it; without the service
// nothing happens and nothing is logged as an error.

#include "gui_session.h"
#include "notifications.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>
#include <mutex>

using hrd::demo::Fault;
using hrd::demo::FileSpec;
using hrd::demo::ProductSpec;
using hrd::test::Backend;
using hrd::test::LogCapture;
using hrd::test::wait_until;

namespace {

constexpr int kRunTimeoutMs = 120000;
const char* const kConnection = "stand-in-notifications";

// What a notification server receives.
struct Note {
    QString app_name;
    QString app_icon;
    QString summary;
    QString body;
    QVariantMap hints;
    int expire_timeout = 0;
};

// Warnings and errors Qt reports while the test runs.
QStringList& qt_complaints()
{
    // A static inside the function is built at the first call, so the message handler can append
    // to it whenever Qt reports something.
    static QStringList complaints;
    return complaints;
}
QtMessageHandler previous_handler = nullptr;
void record_complaints(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    // Debug and info messages are left out. The rest is collected here for the test without the
    // service, which searches it for D-Bus complaints.
    if (type == QtWarningMsg || type == QtCriticalMsg || type == QtFatalMsg)
        qt_complaints() << message;
    // Recording only listens in: the message still goes on to the handler that was installed
    // before, so the test output keeps it.
    if (previous_handler)
        previous_handler(type, context, message);
}

}  // namespace

// The stand-in notification server.
class StandInNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    // Filled by Notify in order of arrival and emptied by init(), so the first entry belongs to
    // the running test.
    QVector<Note> notes;

public slots:
    // The parameter types and their order give the D-Bus signature susssasa{sv}i that clients of
    // this interface call. Changing one of them means the call no longer finds this slot.
    uint Notify(const QString& app_name, uint replaces_id, const QString& app_icon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints, int expire_timeout)
    {
        Q_UNUSED(replaces_id);
        Q_UNUSED(actions);
        notes << Note{app_name, app_icon, summary, body, hints, expire_timeout};
        // The count after appending serves as the id: the first note gets 1, the second 2. Zero is
        // never returned, as the interface requires of a notification id.
        return uint(notes.size());
    }
    QStringList GetCapabilities() { return {QStringLiteral("body")}; }
};

class TestNotifications : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<Backend> backend;
    QProcess bus;
    QString bus_address;
    StandInNotifications server;
    std::unique_ptr<QWidget> other;  // another window of the desktop, to be the active one
    std::unique_ptr<QTemporaryDir> content;
    ProductSpec harp;

    std::unique_ptr<MainWindow> signed_in()
    {
        auto window = std::make_unique<MainWindow>();
        // Answers each confirmation with Ok at once, so no question waits for a user during an
        // unattended run.
        window->set_confirm([](QWidget*, const QString&, const QString&) { return int(QMessageBox::Ok); });
        window->show();
        hrd::test::sign_in(*window, backend->user(), backend->password());
        return window;
    }

    // Takes or gives up only the well-known name. The connection and the exported object stay, so
    // the service can come and go between tests. A test that takes the name releases it at its
    // end, since the last test requires it to be free.
    bool serve(bool on)
    {
        QDBusConnection connection(QString::fromLatin1(kConnection));
        if (!on)
            return connection.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
        return connection.registerService(QStringLiteral("org.freedesktop.Notifications"));
    }

    // Installs the card's product and waits for the end of the run.
    void install(MainWindow& window, bool expect_done)
    {
        Product* card = hrd::test::card(window, "Harp");
        QVERIFY(card);
        QVERIFY(hrd::test::press(window, card, "Install"));
        QVERIFY(wait_until(
            [&] {
                // Idle alone could also be true before the run begins or after the wrong ending,
                // so the card must show the outcome too: done for a success, Resume on offer for a
                // stopped run.
                return window.busy_count() == 0 && !card->run_active()
                       && (expect_done ? card->done : hrd::test::shows_resume(window, card));
            },
            kRunTimeoutMs));
    }

    void make_active(QWidget* w)
    {
        QApplication::setActiveWindow(w);
        // Activation is a request to the window system and may take effect later, so the state is
        // awaited instead of assumed.
        QVERIFY(wait_until([&] { return w->isActiveWindow(); }));
    }

private slots:
    void initTestCase()
    {
        const QString root = hrd::test::isolate_user_folders();
        qApp->setQuitOnLastWindowClosed(false);
        MainWindow::watch_interval() = 3600;

        // A session bus of the test's own: no service files, so nothing of
        // the machine's is started on it.
        const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        QVERIFY2(!daemon.isEmpty(), "dbus-daemon is needed (Debian package dbus-daemon, see scripts/install-deps)");
        QDir().mkpath(root + "/bus");
        QFile config(root + "/bus/session.conf");
        QVERIFY(config.open(QIODevice::WriteOnly));
        config.write(
            QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:dir=%1</listen><auth>EXTERNAL</auth>"
                           "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n")
                .arg(root + "/bus")
                .toUtf8());
        config.close();
        // With --nofork the daemon stays this QProcess's child, so terminate() reaches it.
        // --print-address=1 writes the address to standard output, where the next lines read it.
        bus.start(daemon, {"--config-file=" + config.fileName(), "--nofork", "--print-address=1"});
        QVERIFY(bus.waitForStarted());
        QVERIFY(wait_until([&] { return bus.canReadLine(); }));
        // The line read ends in a newline, which must not become part of the address.
        bus_address = QString::fromUtf8(bus.readLine()).trimmed();
        QVERIFY(!bus_address.isEmpty());
        // The program's session bus is this one (read at its first use).
        qputenv("DBUS_SESSION_BUS_ADDRESS", bus_address.toUtf8());
        QDBusConnection connection = QDBusConnection::connectToBus(bus_address, QString::fromLatin1(kConnection));
        QVERIFY(connection.isConnected());
        // The slots aren't marked scriptable, so ExportAllSlots is needed to make them callable.
        // The interface name comes from the class info of StandInNotifications.
        QVERIFY(connection.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &server,
                                          QDBusConnection::ExportAllSlots));

        backend = std::make_unique<Backend>(root + "/service");
        QVERIFY(backend->start());
        QVERIFY(hrd::demo::write_zip(root + "/Harp.zip", {{"Harp/A4.wav", hrd::demo::make_wav_tone(440, 0.3)}}));
        harp.title = "Harp";
        harp.versions = QStringList{"1"};
        harp.main_files = {FileSpec{"Harp.zip", root + "/Harp.zip", "1", "0", QString()}};
        backend->service->set_products({harp});
        other = std::make_unique<QWidget>();
        other->show();
        previous_handler = qInstallMessageHandler(record_complaints);
    }

    void cleanupTestCase()
    {
        // Goes first, so that messages caused by closing the bus are no longer recorded.
        qInstallMessageHandler(previous_handler);
        QDBusConnection::disconnectFromBus(QString::fromLatin1(kConnection));
        bus.terminate();
        bus.waitForFinished(5000);
    }

    void init()
    {
        hrd::test::clear_store();
        // A new folder for each test keeps an earlier test's installed files out of the next one.
        // The assignment also deletes the previous folder.
        content = std::make_unique<QTemporaryDir>(hrd::test::sandbox_root() + "/content-XXXXXX");
        open_settings()->setValue("save_dir_path", content->path());
        // Otherwise the 503 set by one test would also stop the installs of those after it.
        backend->service->clear_faults();
        server.notes.clear();
        qt_complaints().clear();
    }

    void installed_in_the_background()
    {
        QVERIFY(serve(true));
        auto window = signed_in();
        // Comes after signed_in(), which shows the program's window and could make that the active
        // one.
        make_active(other.get());
        install(*window, true);
        // The note travels over the bus and may arrive after the run has ended, so first() is safe
        // to call only once this holds.
        QVERIFY(wait_until([&] { return !server.notes.isEmpty(); }));
        const Note note = server.notes.first();
        QCOMPARE(note.app_name, QStringLiteral("Halvorn Razarudo Downloader"));
        QCOMPARE(note.summary, QStringLiteral("Harp installed"));
        QVERIFY(note.body.isEmpty());
        QCOMPARE(note.hints.value("desktop-entry").toString(),
                 QStringLiteral("example.downloader.halvorn_razarudo_downloader"));
        // In this interface -1 leaves the display time to the notification server.
        QCOMPARE(note.expire_timeout, -1);
        QVERIFY(serve(false));
    }

    void stopped_in_the_background_says_why()
    {
        QVERIFY(serve(true));
        // The status set here comes back in the body checked below: 503 gives "the server answered
        // 503".
        backend->service->set_fault("Harp.zip", Fault{Fault::ErrorStatus, 0, 503});
        auto window = signed_in();
        make_active(other.get());
        install(*window, false);
        QVERIFY(wait_until([&] { return !server.notes.isEmpty(); }));
        QCOMPARE(server.notes.first().summary, QStringLiteral("Harp stopped"));
        QCOMPARE(server.notes.first().body, QStringLiteral("Stopped: the server answered 503"));
        QVERIFY(serve(false));
    }

    void nothing_while_the_window_is_active()
    {
        QVERIFY(serve(true));
        auto window = signed_in();
        make_active(window.get());
        LogCapture log;
        install(*window, true);
        // The condition never holds, so this waits out the full 500.
        wait_until([] { return false; }, 500);  // a notification would have arrived by now
        QVERIFY(server.notes.isEmpty());
        // Stricter than an empty list of notes: the program must not even have tried to send one.
        QVERIFY(!log.contains_prefix("Notifying"));
        QVERIFY(serve(false));
    }

    void no_service_no_trouble()
    {
        // Makes sure the name is really free, as the test would otherwise prove nothing.
        QVERIFY(!QDBusConnection(QString::fromLatin1(kConnection))
                     .interface()
                     ->isServiceRegistered(QStringLiteral("org.freedesktop.Notifications")));
        auto window = signed_in();
        make_active(other.get());
        LogCapture log;
        install(*window, true);
        wait_until([] { return false; }, 500);  // an error answer would have come by now
        QVERIFY(log.contains("Notifying: Harp installed"));
        // The filter keeps each captured line containing "Notif", so a further line about a failed
        // notification would make the list longer and the comparison fail.
        QCOMPARE(log.lines().filter(QStringLiteral("Notif")), QStringList{"Notifying: Harp installed"});
        QVERIFY2(qt_complaints().filter(QStringLiteral("DBus"), Qt::CaseInsensitive).isEmpty(),
                 qPrintable(qt_complaints().join('\n')));
        QVERIFY(server.notes.isEmpty());
    }
};

// Test slots run in the order they are declared, with init() before each one.
QTEST_MAIN(TestNotifications)
#include "test_notifications.moc"
