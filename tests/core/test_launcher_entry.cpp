// The progress on the launcher icon: the state from the runs as a table, and
// the Update signals as a listener on a private session bus receives them.

#include "core/launcher_entry.h"
#include "test_support.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QProcess>
#include <QtTest>

using namespace hrd;

// Checks how running and waiting downloads become a progress bar and a count, and how both go out
// over D-Bus. Two table tests cover the arithmetic: run_share turns one run's byte counts into
// done and total, and launcher_state combines such shares into one state. The signal test needs
// the dbus-daemon that initTestCase starts and whose address it keeps in address_; it sends
// through one named connection and listens on another. Qt Test calls initTestCase first and
// cleanupTestCase last. The metatype declaration lets a vector of shares travel through a table
// column.
Q_DECLARE_METATYPE(std::vector<hrd::RunShare>)

namespace {

const QString kId = QStringLiteral("example.downloader.halvorn_razarudo_downloader");

// Receives every Update signal of the launcher-entry interface.
class Listener : public QObject {
    Q_OBJECT
public:
    // Both lists grow by one entry per signal, so the same index in uris and properties belongs to
    // the same signal.
    QStringList uris;
    QList<QVariantMap> properties;

public slots:
    // The parameter types must match the signal's D-Bus arguments, a string and an a{sv} map, or
    // Qt does not deliver the signal here.
    void updated(const QString& uri, const QVariantMap& props)
    {
        uris << uri;
        properties << props;
    }
};

}  // namespace

class TestLauncherEntry : public QObject {
    Q_OBJECT

    QProcess bus_;
    QString address_;

private slots:
    void initTestCase()
    {
        test::isolate_user_folders();
        // With --nofork the daemon stays this process's direct child, so terminate() reaches it
        // later. It picks a socket name inside the sandbox folder itself, which is why its address
        // has to be read from its output.
        bus_.start(QStringLiteral("dbus-daemon"),
                   {"--session", "--nofork", "--print-address", "--address=unix:tmpdir=" + test::sandbox_root()});
        QVERIFY2(bus_.waitForStarted(5000), "dbus-daemon is needed (Debian package dbus)");
        // A started process need not have printed anything yet, so this waits for a whole line
        // before reading the address.
        QTRY_VERIFY_WITH_TIMEOUT(bus_.canReadLine(), 5000);
        address_ = QString::fromUtf8(bus_.readLine()).trimmed();
        QVERIFY(address_.startsWith("unix:"));
    }

    void cleanupTestCase()
    {
        // Connections made with connectToBus stay registered under their name until they are
        // dropped by that name; this happens while the daemon still runs.
        QDBusConnection::disconnectFromBus("sender");
        QDBusConnection::disconnectFromBus("listener");
        bus_.terminate();
        bus_.waitForFinished(5000);
    }

    void states_data()
    {
        QTest::addColumn<std::vector<RunShare>>("running");
        QTest::addColumn<int>("waiting");
        QTest::addColumn<double>("progress");
        QTest::addColumn<bool>("progress_visible");
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("count_visible");
        using V = std::vector<RunShare>;
        QTest::newRow("idle") << V{} << 0 << 0.0 << false << 0 << false;
        QTest::newRow("one run a quarter in") << V{{25, 100}} << 0 << 0.25 << true << 0 << false;
        // Sizes are summed before dividing: (0 + 100) / (300 + 100) = 0.25. Averaging the two
        // runs' own fractions would give 0.5.
        QTest::newRow("weighted by size") << V{{0, 300}, {100, 100}} << 2 << 0.25 << true << 2 << true;
        // A run without a total is left out on both sides of the division: 10 / 100 = 0.1, and its
        // 50 bytes do not count.
        QTest::newRow("total not known yet") << V{{50, 0}, {10, 100}} << 0 << 0.1 << true << 0 << false;
        // With no usable total there is nothing to divide by, so progress is 0, yet the bar shows
        // because a run is active.
        QTest::newRow("only unknown totals") << V{{50, -1}} << 0 << 0.0 << true << 0 << false;
        // Each run is capped at its own total before summing: (100 + 0) / 200 = 0.5, where the
        // uncapped sum would give 0.75.
        QTest::newRow("done beyond total counts as whole") << V{{150, 100}, {0, 100}} << 0 << 0.5 << true << 0 << false;
        QTest::newRow("waiting only") << V{} << 3 << 0.0 << false << 3 << true;
        QTest::newRow("rounded to thousandths") << V{{1, 3}} << 0 << 0.333 << true << 0 << false;
    }
    void states()
    {
        QFETCH(std::vector<RunShare>, running);
        QFETCH(int, waiting);
        QFETCH(double, progress);
        QFETCH(bool, progress_visible);
        QFETCH(int, count);
        QFETCH(bool, count_visible);
        const LauncherState state = launcher_state(running, waiting);
        QCOMPARE(state.progress, progress);
        QCOMPARE(state.progress_visible, progress_visible);
        QCOMPARE(state.count, count);
        QCOMPARE(state.count_visible, count_visible);
    }

    // A run's share: its download, and its unpacking once it unpacks (taken
    // as large as the download until its own total is known).
    void run_shares_data()
    {
        QTest::addColumn<qint64>("downloaded");
        QTest::addColumn<qint64>("download_total");
        QTest::addColumn<bool>("unpacks");
        QTest::addColumn<qint64>("unpacked");
        QTest::addColumn<qint64>("unpack_total");
        QTest::addColumn<qint64>("done");
        QTest::addColumn<qint64>("total");
        QTest::newRow("sizes not known yet")
            << qint64(0) << qint64(0) << true << qint64(0) << qint64(0) << qint64(0) << qint64(0);
        QTest::newRow("download only") << qint64(30) << qint64(100) << false << qint64(0) << qint64(0) << qint64(30)
                                       << qint64(100);
        // The unpack total is still 0, so the download's 100 stands in for it: total 100 + 100 =
        // 200, done 100 + 0.
        QTest::newRow("unpacking estimated")
            << qint64(100) << qint64(100) << true << qint64(0) << qint64(0) << qint64(100) << qint64(200);
        // Once the real unpack total is known it replaces the estimate: done 100 + 150 = 250 of
        // 100 + 300 = 400.
        QTest::newRow("unpacking known") << qint64(100) << qint64(100) << true << qint64(150) << qint64(300)
                                         << qint64(250) << qint64(400);
        // Both phases are capped separately: min(120, 100) + min(500, 300) = 400 of 400.
        QTest::newRow("counts beyond totals held")
            << qint64(120) << qint64(100) << true << qint64(500) << qint64(300) << qint64(400) << qint64(400);
    }
    void run_shares()
    {
        QFETCH(qint64, downloaded);
        QFETCH(qint64, download_total);
        QFETCH(bool, unpacks);
        QFETCH(qint64, unpacked);
        QFETCH(qint64, unpack_total);
        QFETCH(qint64, done);
        QFETCH(qint64, total);
        const RunShare share = run_share(downloaded, download_total, unpacks, unpacked, unpack_total);
        QCOMPARE(qint64(share.done), done);
        QCOMPARE(qint64(share.total), total);
    }

    void signals_on_a_private_bus()
    {
        // Two separate connections make the signal travel through the daemon, as it would to
        // another program.
        QDBusConnection listening = QDBusConnection::connectToBus(address_, "listener");
        QDBusConnection sending = QDBusConnection::connectToBus(address_, "sender");
        QVERIFY2(listening.isConnected() && sending.isConnected(), qPrintable(listening.lastError().message()));
        Listener listener;
        // Empty service and path match any sender and object path. The slot is found by its
        // signature text, so SLOT must name the same types as updated().
        QVERIFY(listening.connect(QString(), QString(), "com.canonical.Unity.LauncherEntry", "Update", &listener,
                                  SLOT(updated(QString, QVariantMap))));

        // The match rule goes out without waiting; a call answered after it proves the bus has it.
        QVERIFY(listening.interface()->isServiceRegistered("org.freedesktop.DBus").value());
        LauncherEntry entry(sending, kId);
        QVERIFY(!entry.clear());  // nothing shown yet: nothing to hide
        // 40 of 100 gives 0.4 with a count of 2; update() returns true because this state differs
        // from what was last shown.
        QVERIFY(entry.update(launcher_state({{40, 100}}, 2)));
        // 400001 / 1000000 rounds to 0.4 and the count is still 2, so the state is equal and no
        // signal goes out.
        QVERIFY(!entry.update(launcher_state({{400001, 1000000}}, 2)));  // the same to a thousandth
        QVERIFY(entry.update(launcher_state({{50, 100}}, 1)));
        QVERIFY(entry.clear());
        // Signals arrive through the event loop, which this macro keeps running while it waits.
        // Three are expected: two changed updates and the clear; the refused clear and the
        // repeated update sent none.
        QTRY_COMPARE(listener.properties.size(), 3);
        const QString uri = "application://example.downloader.halvorn_razarudo_downloader.desktop";
        QCOMPARE(listener.uris, (QStringList{uri, uri, uri}));
        const QVariantMap first = listener.properties.at(0);
        QCOMPARE(first.value("progress").toDouble(), 0.4);
        QCOMPARE(first.value("progress-visible").toBool(), true);
        QCOMPARE(first.value("count").toLongLong(), 2);
        QCOMPARE(first.value("count-visible").toBool(), true);
        QCOMPARE(first.value("progress").userType(), int(QMetaType::Double));
        QCOMPARE(first.value("count").userType(), int(QMetaType::LongLong));
        QCOMPARE(listener.properties.at(1).value("progress").toDouble(), 0.5);
        QCOMPARE(listener.properties.at(1).value("count").toLongLong(), 1);
        const QVariantMap last = listener.properties.at(2);
        QCOMPARE(last.value("progress-visible").toBool(), false);
        QCOMPARE(last.value("count-visible").toBool(), false);
    }

    void nothing_without_a_bus()
    {
        // No socket exists at this path, so the connection fails, but its name is still registered
        // and is dropped at the end.
        QDBusConnection none =
            QDBusConnection::connectToBus(QString("unix:path=%1/no-bus").arg(test::sandbox_root()), "none");
        QVERIFY(!none.isConnected());
        LauncherEntry entry(none, kId);
        // This state has something to show, so the false result comes from the missing bus and not
        // from an unchanged state.
        QVERIFY(!entry.update(launcher_state({{1, 2}}, 1)));
        QDBusConnection::disconnectFromBus("none");
    }
};

QTEST_GUILESS_MAIN(TestLauncherEntry)
#include "test_launcher_entry.moc"
