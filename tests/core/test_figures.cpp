// Sizes, speed and time left as the cards show them, the speed's moving
// average and the free-space check.

#include "core/figures.h"
#include "test_support.h"

#include <QtTest>

using namespace hrd;

class TestFigures : public QObject {
    Q_OBJECT

private slots:
    void sizes_data()
    {
        QTest::addColumn<qlonglong>("bytes");
        QTest::addColumn<QString>("english");
        QTest::addColumn<QString>("german");
        QTest::newRow("none") << 0LL << "0 bytes"
                              << "0 bytes";
        QTest::newRow("bytes") << 999LL << "999 bytes"
                               << "999 bytes";
        QTest::newRow("kB") << 1500LL << "1.5 kB"
                            << "1,5 kB";
        QTest::newRow("MB whole") << 412000000LL << "412 MB"
                                  << "412 MB";
        QTest::newRow("GB decimal") << 1800000000LL << "1.8 GB"
                                    << "1,8 GB";
        QTest::newRow("rounds to the next unit") << 999960LL << "1.0 MB"
                                                 << "1,0 MB";
        QTest::newRow("9.96 is written whole") << 9960000LL << "10 MB"
                                               << "10 MB";
        QTest::newRow("thousands") << 1234000000000000LL << "1.2 PB"
                                   << "1,2 PB";
        QTest::newRow("negative is none") << -5LL << "0 bytes"
                                          << "0 bytes";
    }
    void sizes()
    {
        QFETCH(qlonglong, bytes);
        QFETCH(QString, english);
        QFETCH(QString, german);
        QCOMPARE(format_size(bytes, QLocale(QLocale::English, QLocale::UnitedStates)), english);
        QCOMPARE(format_size(bytes, QLocale(QLocale::German, QLocale::Germany)), german);
    }

    void time_left_data()
    {
        QTest::addColumn<qlonglong>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("seconds") << 59LL << "under 1 min left";
        QTest::newRow("a minute") << 60LL << "about 1 min left";
        QTest::newRow("rounded") << 170LL << "about 3 min left";
        QTest::newRow("89 min") << 89LL * 60 << "about 89 min left";
        QTest::newRow("hours and minutes") << 2LL * 3600 + 5LL * 60 << "about 2 h 5 min left";
        QTest::newRow("whole hours") << 3LL * 3600 << "about 3 h left";
        QTest::newRow("days in hours") << 30LL * 3600 + 20LL * 60 << "about 30 h left";
    }
    void time_left()
    {
        QFETCH(qlonglong, seconds);
        QFETCH(QString, text);
        QCOMPARE(format_time_left(seconds, QLocale::c()), text);
    }

    void lines()
    {
        const QLocale c = QLocale::c();
        // 1.388 GB left at 8.4 MB/s: 166 s, about 3 min.
        QCOMPARE(download_figures(412000000, 1800000000, 8.4e6, c),
                 QStringLiteral("412 MB of 1.8 GB \u00b7 8.4 MB/s \u00b7 about 3 min left"));
        QCOMPARE(download_figures(412000000, 1800000000, std::nullopt, c), QStringLiteral("412 MB of 1.8 GB"));
        QCOMPARE(download_figures(5000, 0, 2000.0, c), QStringLiteral("5.0 kB \u00b7 2.0 kB/s"));
        QCOMPARE(download_figures(5000, 9000, 0.0, c), QStringLiteral("5.0 kB of 9.0 kB \u00b7 0 bytes/s"));
        QCOMPARE(unpack_figures(412000000, 1800000000, c), QStringLiteral("412 MB of 1.8 GB"));
        QCOMPARE(seconds_left(100, 0.0), std::optional<int64_t>());
        QCOMPARE(*seconds_left(101, 10.0), int64_t(11));
        QCOMPARE(*seconds_left(1LL << 60, 1.0), int64_t(100) * 86400);
    }

    // The card's line while a lost connection waits for its next attempt.
    void retry_line_data()
    {
        QTest::addColumn<int>("retry");
        QTest::addColumn<int>("retries");
        QTest::addColumn<qint64>("ms_left");
        QTest::addColumn<QString>("line");
        QTest::newRow("a whole pause") << 3 << 5 << qint64(8000)
                                       << "Connection lost \u00b7 trying again in 8 s (3 of 5)";
        QTest::newRow("a part second rounds up")
            << 1 << 5 << qint64(1001) << "Connection lost \u00b7 trying again in 2 s (1 of 5)";
        QTest::newRow("the last millisecond")
            << 5 << 5 << qint64(1) << "Connection lost \u00b7 trying again in 1 s (5 of 5)";
        QTest::newRow("the attempt is under way")
            << 2 << 5 << qint64(0) << "Connection lost \u00b7 trying again (2 of 5)";
        QTest::newRow("late") << 2 << 5 << qint64(-300) << "Connection lost \u00b7 trying again (2 of 5)";
    }
    void retry_line()
    {
        QFETCH(int, retry);
        QFETCH(int, retries);
        QFETCH(qint64, ms_left);
        QFETCH(QString, line);
        QCOMPARE(retry_figures(retry, retries, ms_left, QLocale::c()), line);
    }

    void moving_average()
    {
        SpeedMeter meter(5000, 1000);
        meter.add(1000, 0);
        QVERIFY(!meter.speed(500));  // too early to tell
        // 1 MB each second for ten seconds.
        for (int s = 1; s <= 10; ++s)
            meter.add(1000000, int64_t(s) * 1000);
        QCOMPARE(*meter.speed(10000), 1000000.0);
        // The line slows to 100 kB/s: after five seconds only the new rate counts.
        for (int s = 11; s <= 15; ++s)
            meter.add(100000, int64_t(s) * 1000);
        QCOMPARE(*meter.speed(15000), 100000.0);
        // Halfway through the window the average lies between both rates.
        SpeedMeter mixed(5000, 1000);
        for (int s = 1; s <= 10; ++s)
            mixed.add(s <= 7 ? 1000000 : 100000, int64_t(s) * 1000);
        QCOMPARE(*mixed.speed(10000), (2 * 1000000.0 + 3 * 100000.0) / 5);
        // A stalled transfer falls to nothing within the window.
        QCOMPARE(*meter.speed(25000), 0.0);
        meter.reset();
        QVERIFY(!meter.speed(26000));
        // A long steady transfer: samples leave the window in their thousands.
        SpeedMeter steady(5000, 1000);
        for (int ms = 0; ms <= 60000; ++ms) {
            steady.add(ms < 40000 ? 2 : 1, ms);
            if (ms == 39999)
                QCOMPARE(*steady.speed(ms), 2000.0);
        }
        QCOMPARE(*steady.speed(60000), 1000.0);
        QCOMPARE(*steady.speed(62500), 500.0);
    }

    void free_space()
    {
        const QLocale c = QLocale::c();
        auto has = [](int64_t bytes) { return [bytes](const QString&) { return std::optional<int64_t>(bytes); }; };
        QVERIFY(!free_space_shortfall(10, QStringLiteral("/lib"), has(10), c));
        QCOMPARE(*free_space_shortfall(40000000000LL, QStringLiteral("/lib"), has(10000000000LL), c),
                 QStringLiteral("Not enough free space: 30.0 GB more needed on /lib."));
        // Rounded up, so that freeing the amount said is enough.
        QCOMPARE(*free_space_shortfall(1000000001, QStringLiteral("/lib"), has(0), c),
                 QStringLiteral("Not enough free space: 1.1 GB more needed on /lib."));
        QCOMPARE(*free_space_shortfall(1, QStringLiteral("/lib"), has(0), c),
                 QStringLiteral("Not enough free space: 0.1 GB more needed on /lib."));
        // A file system that cannot be measured does not stop the run.
        QVERIFY(!free_space_shortfall(
            100, QStringLiteral("/lib"), [](const QString&) { return std::optional<int64_t>(); }, c));

        // The real measurement: a folder that does not exist yet is measured on its parent.
        hrd::test::isolate_user_folders();
        const QString missing = hrd::test::sandbox_root() + QStringLiteral("/not/yet/there");
        const auto real = free_space_of(missing);
        QVERIFY(real);
        QVERIFY(*real > 0);
    }

    void stopped_lines()
    {
        QCOMPARE(stopped_line({RunFailure::Kind::ServerStatus, 500, QString(), QString()}),
                 QStringLiteral("Stopped: the server answered 500"));
        QCOMPARE(stopped_line({RunFailure::Kind::DiskFull, 0, QString(), QString()}),
                 QStringLiteral("Stopped: the disk is full"));
        // Archives nothing here reads are not called damaged: the card says
        // what the customer can do.
        QCOMPARE(stopped_line({RunFailure::Kind::Encrypted, 0, QStringLiteral("A.zip"), QString()}),
                 QStringLiteral("This archive is password-protected: contact support."));
        QCOMPARE(stopped_line({RunFailure::Kind::Unsupported, 0, QStringLiteral("A.zip"), QString()}),
                 QStringLiteral("This archive uses a format this version cannot unpack."));
        // The free-space check says how much is missing and where.
        const QString short_of = QStringLiteral("Not enough free space: 2.0 GB more needed on /lib.");
        QCOMPARE(stopped_line({RunFailure::Kind::NoSpace, 0, short_of, QString()}), short_of);
        QVERIFY(stopped_line({}).isEmpty());
    }

    // Speeds from rows' byte reports: what a row had at its first report
    // (an archive already on disk, a resumed part) is not speed.
    void arrivals()
    {
        ArrivalMeter meter(5000, 1000);
        meter.report(QStringLiteral("download-A.zip"), 900000000, 0);  // complete on disk
        meter.report(QStringLiteral("download-B.zip"), 0, 0);
        meter.report(QStringLiteral("download-B.zip"), 2000000, 1000);
        QCOMPARE(*meter.speed(1000), 2000000.0);
        meter.report(QStringLiteral("download-B.zip"), 4000000, 2000);
        // Two rows at once (parallel downloads) add up.
        meter.report(QStringLiteral("download-C.zip"), 100000, 2000);  // its first report
        meter.report(QStringLiteral("download-C.zip"), 1100000, 3000);
        meter.report(QStringLiteral("download-B.zip"), 6000000, 3000);
        QCOMPARE(*meter.speed(3000), (6000000.0 + 1000000.0) / 3);
        // A row counted again from lower down (a download started over) adds nothing.
        meter.report(QStringLiteral("download-C.zip"), 0, 4000);
        QCOMPARE(*meter.speed(4000), (6000000.0 + 1000000.0) / 4);
        // A forgotten row starts afresh: its next report is a first one.
        meter.forget(QStringLiteral("download-B.zip"));
        meter.report(QStringLiteral("download-B.zip"), 50000000, 4000);
        QCOMPARE(*meter.speed(4000), (6000000.0 + 1000000.0) / 4);
    }
};

QTEST_GUILESS_MAIN(TestFigures)
#include "test_figures.moc"
