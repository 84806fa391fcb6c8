// The controls over all runs, against the demo service on loopback with real
// archives on a temporary disk: the speed limit and the background switch of
// the settings page (stored as they change, read back, a bad stored limit
// read safely), the limit holding over a run's two connections and lifted
// during a download, Pause all and Resume all (the download goes on by range
// where it stopped and the archive comes whole), and the launcher icon's
// Update signals as a listener on a private session bus receives them.

#include "progress_window.h"
#include "run_controls.h"
#include "run_fixture.h"
#include "run_settings.h"
#include "run_settings_panel.h"
#include "settings_window.h"
#include "toggle.h"

#include "core/run_context.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QProcess>
#include <QtTest>

using hrd::demo::Fault;
using hrd::demo::FileSpec;
using hrd::demo::ProductSpec;
using hrd::test::file_bytes;
using hrd::test::idle;
using hrd::test::kRunTimeoutMs;
using hrd::test::noise;
using hrd::test::wait_until;

namespace {

// Receives every Update signal of the launcher-entry interface.
class Listener : public QObject {
    Q_OBJECT
public:
    QList<QVariantMap> updates;

public slots:
    void updated(const QString& uri, const QVariantMap& props)
    {
        if (uri == QLatin1String("application://example.downloader.halvorn_razarudo_downloader.desktop"))
            updates << props;
    }
};

}  // namespace

class TestRunControls : public QObject, public hrd::test::RunFixture {
    Q_OBJECT

    std::vector<ProductSpec> products;

    std::unique_ptr<MainWindow> signed_in() { return RunFixture::signed_in(products); }

    QString archives() const { return content->path() + "/Archives"; }

    // A product of stored ZIP archives of noise: their sizes on the wire are their sizes.
    void add_product(const QString& title, const QList<QPair<QString, int>>& files)
    {
        ProductSpec p;
        p.title = title;
        p.versions = QStringList{"1"};
        int seed = static_cast<int>(products.size()) * 10;
        for (const auto& [name, size] : files) {
            QVERIFY(hrd::demo::write_zip(fixtures + "/" + name, {{"Samples/" + name + ".wav", noise(size, ++seed)}},
                                         false));
            p.main_files.push_back(FileSpec{name, fixtures + "/" + name, "1", "0", QString()});
        }
        products.push_back(p);
    }

    static QPushButton* page_button(MainWindow& window, const QString& name)
    {
        return hrd::test::named<QPushButton>(window.progress_page(), name);
    }

    static bool click_when_enabled(QPushButton* button)
    {
        if (!button || !wait_until([&] { return button->isEnabled(); }))
            return false;
        QTest::mouseClick(button, Qt::LeftButton);
        return true;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(set_up());
        add_product("Pause Piano", {{"Pause.zip", 2400000}});
        add_product("Queue Quartet", {{"Queue.zip", 300000}});
        add_product("Limit Lute", {{"LuteA.zip", 2000000}, {"LuteB.zip", 2000000}});
        add_product("Lift Lyre", {{"Lyre.zip", 3000000}});
    }

    void init()
    {
        reset();
        download_limiter().set_limit(0);
    }

    // The switches are stored the moment they change and read back by a new
    // page; the limit reaches the program's limiter at once; a run asks the
    // background switch when it needs it.
    void settings_stored_and_read_back()
    {
        {
            SettingsWidget page;
            RunSettingsPanel* panel = page.run_settings;
            QVERIFY(hrd::test::named<AnimatedToggle>(&page, "Limit download speed") == panel->limit_check);
            QVERIFY(hrd::test::named<AnimatedToggle>(&page, "Install in the background") == panel->background_check);
            QVERIFY(!panel->limit_check->isChecked());
            QVERIFY(!panel->limit_box->isEnabled());
            QVERIFY(panel->background_check->isChecked());  // on by default
            QCOMPARE(download_limiter().limit(), int64_t(0));

            hrd::RunConfig config;
            apply_run_settings(config);
            QCOMPARE(config.transfer_options.rate_limiter, &download_limiter());
            QVERIFY(config.in_background && config.in_background());

            QTest::mouseClick(panel->limit_check, Qt::LeftButton);
            QVERIFY(panel->limit_box->isEnabled());
            QCOMPARE(download_limiter().limit(), int64_t(10000000));  // the default 10 MB/s
            panel->limit_box->setValue(2.5);
            QCOMPARE(download_limiter().limit(), int64_t(2500000));
            QTest::mouseClick(panel->background_check, Qt::LeftButton);
            QVERIFY(!config.in_background());  // asked at the moment of use
            QVERIFY(!install_in_background());
        }
        auto settings = open_settings();
        QCOMPARE(settings->value("speed_limit_on").toBool(), true);
        QCOMPARE(settings->value("speed_limit_mb").toDouble(), 2.5);
        QCOMPARE(settings->value("in_background").toBool(), false);

        download_limiter().set_limit(0);
        SettingsWidget again;
        QVERIFY(again.run_settings->limit_check->isChecked());
        QCOMPARE(again.run_settings->limit_box->value(), 2.5);
        QVERIFY(!again.run_settings->background_check->isChecked());
        QCOMPARE(download_limiter().limit(), int64_t(2500000));  // applied from the store at start
        QTest::mouseClick(again.run_settings->limit_check, Qt::LeftButton);
        QCOMPARE(download_limiter().limit(), int64_t(0));
        QCOMPARE(open_settings()->value("speed_limit_on").toBool(), false);
    }

    void stored_limit_read_safely_data()
    {
        QTest::addColumn<QString>("stored");  // empty: not stored
        QTest::addColumn<double>("megabytes");
        QTest::newRow("absent") << QString() << 10.0;
        QTest::newRow("a tenth kept") << "2.5" << 2.5;
        QTest::newRow("rounded to a tenth") << "2.46" << 2.5;
        QTest::newRow("zero") << "0" << 0.1;
        QTest::newRow("negative") << "-3" << 0.1;
        QTest::newRow("beyond the range") << "5000" << 1000.0;
        QTest::newRow("huge") << "1e300" << 1000.0;
        QTest::newRow("not a number") << "fast" << 10.0;
        QTest::newRow("nan") << "nan" << 10.0;
        QTest::newRow("infinite") << "inf" << 10.0;
    }
    void stored_limit_read_safely()
    {
        QFETCH(QString, stored);
        QFETCH(double, megabytes);
        auto settings = open_settings();
        settings->setValue("speed_limit_on", true);
        if (!stored.isNull())
            settings->setValue("speed_limit_mb", stored);
        QCOMPARE(setting_speed_limit_mb(*settings), megabytes);
        apply_speed_limit(*settings);
        QCOMPARE(download_limiter().limit(), qRound64(megabytes * 1e6));
        SettingsWidget page;
        QCOMPARE(page.run_settings->limit_box->value(), megabytes);
    }

    // 1 MB/s shared by the run's two connections: 4 MB cannot come in less
    // than about 3.9 s (loopback alone takes a fraction of a second).
    void the_limit_holds_over_two_connections()
    {
        open_settings()->setValue("speed_limit_on", true);
        open_settings()->setValue("speed_limit_mb", 1.0);
        auto window = signed_in();
        QCOMPARE(download_limiter().limit(), int64_t(1000000));
        Product* lute = hrd::test::card(*window, "Limit Lute");
        QElapsedTimer clock;
        clock.start();
        QVERIFY(hrd::test::press(*window, lute, "Install"));
        QVERIFY(wait_until([&] { return lute->done && idle(*window); }, kRunTimeoutMs));
        const double seconds = clock.elapsed() / 1000.0;
        QVERIFY2(seconds >= 3.0, qPrintable(QString("4 MB at 1 MB/s in %1 s").arg(seconds)));
        for (const char* name : {"LuteA.zip", "LuteB.zip"})
            QCOMPARE(file_bytes(archives() + "/" + name), file_bytes(fixtures + "/" + name));
    }

    // The limit changed in the settings holds for the download under way:
    // lifted, the rest comes at once.
    void lifting_the_limit_frees_a_running_download()
    {
        open_settings()->setValue("speed_limit_on", true);
        open_settings()->setValue("speed_limit_mb", 0.1);
        auto window = signed_in();
        Product* lyre = hrd::test::card(*window, "Lift Lyre");
        QVERIFY(hrd::test::press(*window, lyre, "Install"));
        QVERIFY(wait_until([&] { return lyre->processed_down_size > 0; }, kRunTimeoutMs));
        QTest::qWait(1000);
        QVERIFY2(lyre->processed_down_size < 1000000, qPrintable(QString::number(lyre->processed_down_size)));
        window->activate_settings_page();
        QTest::mouseClick(window->settings_page()->run_settings->limit_check, Qt::LeftButton);
        QCOMPARE(download_limiter().limit(), int64_t(0));
        // At 0.1 MB/s the rest would take more than 20 s.
        QVERIFY(wait_until([&] { return lyre->done && idle(*window); }, 10000));
        QCOMPARE(file_bytes(archives() + "/Lyre.zip"), file_bytes(fixtures + "/Lyre.zip"));
    }

    // Pause all stops the running run (its bytes stay) and holds back the
    // waiting one; both say "Paused" and offer Resume. Resume all takes them
    // up in that order: the download asks for the rest of the file from the
    // byte it stopped at, and the archive is whole.
    void pause_all_and_resume_all_by_range()
    {
        backend->service->set_fault("Pause.zip", Fault{Fault::Trickle, 0, 500, 300000});
        auto window = signed_in();
        Product* piano = hrd::test::card(*window, "Pause Piano");
        Product* quartet = hrd::test::card(*window, "Queue Quartet");
        const int quartet_asked = backend->service->request_count("/files/Queue.zip");
        QPushButton* pause_all = page_button(*window, "Pause all");
        QPushButton* resume_all = page_button(*window, "Resume all");
        QVERIFY(pause_all && resume_all);
        QVERIFY(!pause_all->isEnabled() && !resume_all->isEnabled());

        QVERIFY(hrd::test::press(*window, piano, "Install"));
        QVERIFY(hrd::test::press(*window, quartet, "Install"));
        QVERIFY(quartet->waiting());
        QVERIFY(wait_until([&] { return piano->processed_down_size > 200000; }, kRunTimeoutMs));

        window->activate_down_page();
        QVERIFY(click_when_enabled(pause_all));
        for (Product* card : {piano, quartet}) {
            QVERIFY(card->paused());
            QCOMPARE(card->status_text(), QStringLiteral("Paused"));
            QCOMPARE(hrd::test::shown_controls(*window, card), QStringLiteral("Resume"));
        }
        QVERIFY(window->waiting_cards().isEmpty());
        QCOMPARE(window->progress_page()->group_status("Pause Piano"), QStringLiteral("Paused"));
        QVERIFY(wait_until([&] { return idle(*window); }, kRunTimeoutMs));
        QVERIFY(wait_until([&] { return resume_all->isEnabled() && !pause_all->isEnabled(); }));
        // Nothing starts by itself meanwhile.
        QTest::qWait(500);
        QVERIFY(piano->paused() && quartet->paused());
        QCOMPARE(backend->service->request_count("/files/Queue.zip"), quartet_asked);
        const qint64 kept = QFileInfo(archives() + "/Pause.zip").size();
        const qint64 whole = QFileInfo(fixtures + "/Pause.zip").size();
        QVERIFY2(kept > 0 && kept < whole, qPrintable(QString("%1 of %2").arg(kept).arg(whole)));

        backend->service->clear_faults();
        QVERIFY(click_when_enabled(resume_all));
        QVERIFY(!piano->paused() && !quartet->paused());
        QVERIFY(wait_until([&] { return piano->done && quartet->done && idle(*window); }, kRunTimeoutMs));
        QCOMPARE(backend->service->last_request_header("/files/Pause.zip", "Range"), QString("bytes=%1-").arg(kept));
        QCOMPARE(file_bytes(archives() + "/Pause.zip"), file_bytes(fixtures + "/Pause.zip"));
        QCOMPARE(file_bytes(archives() + "/Queue.zip"), file_bytes(fixtures + "/Queue.zip"));
        QCOMPARE(hrd::test::shown_controls(*window, piano), QStringLiteral("Open"));
        QVERIFY(wait_until([&] { return !pause_all->isEnabled() && !resume_all->isEnabled(); }));
    }

    // Pause all while the site is probed before a run: the run does not
    // start. Resume all pressed at once after Pause all: the card waits for
    // its stopped run's workers to end, then goes on.
    void pause_during_the_probe_and_resume_at_once()
    {
        backend->service->set_site_delay(1500);
        auto window = signed_in();
        Product* piano = hrd::test::card(*window, "Pause Piano");
        QPushButton* pause_all = page_button(*window, "Pause all");
        QPushButton* resume_all = page_button(*window, "Resume all");
        const int asked_before = backend->service->request_count("/files/Pause.zip");
        QTest::mouseClick(hrd::test::button(*window, piano, "Install"), Qt::LeftButton);
        QVERIFY(piano->starting());
        QVERIFY(click_when_enabled(pause_all));
        QVERIFY(wait_until([&] { return !piano->starting(); }, kRunTimeoutMs));
        QVERIFY(piano->paused());
        QVERIFY(!piano->run_active());
        QCOMPARE(window->busy_count(), 0);
        QCOMPARE(backend->service->request_count("/files/Pause.zip"), asked_before);

        backend->service->set_site_delay(0);
        backend->service->set_fault("Pause.zip", Fault{Fault::Trickle, 0, 500, 300000});
        QVERIFY(click_when_enabled(resume_all));
        QVERIFY(wait_until([&] { return piano->processed_down_size > 100000; }, kRunTimeoutMs));
        QVERIFY(click_when_enabled(pause_all));
        QVERIFY(piano->paused());
        backend->service->clear_faults();
        QVERIFY(click_when_enabled(resume_all));
        QVERIFY(!piano->paused());
        QVERIFY(wait_until([&] { return piano->done && idle(*window); }, kRunTimeoutMs));
        QCOMPARE(file_bytes(archives() + "/Pause.zip"), file_bytes(fixtures + "/Pause.zip"));
    }

    // The runs' progress on the launcher icon, as a dock listening on the
    // session bus receives it: shown while a run runs, with the count of the
    // waiting ones, growing, and hidden once nothing runs.
    void launcher_icon_follows_the_runs()
    {
        QProcess bus;
        bus.start(QStringLiteral("dbus-daemon"),
                  {"--session", "--nofork", "--print-address", "--address=unix:tmpdir=" + hrd::test::sandbox_root()});
        QVERIFY2(bus.waitForStarted(5000), "dbus-daemon is needed (Debian package dbus)");
        QVERIFY(wait_until([&] { return bus.canReadLine(); }, 5000));
        const QString address = QString::fromUtf8(bus.readLine()).trimmed();
        {
            QDBusConnection listening = QDBusConnection::connectToBus(address, "run-controls-listener");
            QDBusConnection sending = QDBusConnection::connectToBus(address, "run-controls-sender");
            QVERIFY(listening.isConnected() && sending.isConnected());
            Listener listener;
            QVERIFY(listening.connect(QString(), QString(), "com.canonical.Unity.LauncherEntry", "Update", &listener,
                                      SLOT(updated(QString, QVariantMap))));
            QVERIFY(listening.interface()->isServiceRegistered("org.freedesktop.DBus").value());

            backend->service->set_fault("Pause.zip", Fault{Fault::Trickle, 0, 500, 600000});
            auto window = signed_in();
            window->run_controls()->set_launcher_bus(sending);
            QVERIFY(listener.updates.isEmpty());  // nothing runs: nothing sent
            Product* piano = hrd::test::card(*window, "Pause Piano");
            Product* quartet = hrd::test::card(*window, "Queue Quartet");
            QVERIFY(hrd::test::press(*window, piano, "Install"));
            QVERIFY(hrd::test::press(*window, quartet, "Install"));
            QVERIFY(wait_until([&] { return piano->done && quartet->done && idle(*window); }, kRunTimeoutMs));
            QVERIFY(wait_until([&] {
                return !listener.updates.isEmpty() && !listener.updates.last().value("progress-visible").toBool();
            }));

            // While the second run waits, the icon counts it and the first
            // run's progress only grows.
            double first_run = -1;
            for (int i = 0; i + 1 < listener.updates.size(); ++i) {
                const QVariantMap& u = listener.updates.at(i);
                QVERIFY(u.value("progress-visible").toBool());
                const double progress = u.value("progress").toDouble();
                QVERIFY(progress >= 0 && progress <= 1);
                if (u.value("count").toLongLong() == 1 && u.value("count-visible").toBool()) {
                    QVERIFY2(progress >= first_run, qPrintable(QString("%1 after %2").arg(progress).arg(first_run)));
                    first_run = progress;
                }
            }
            QVERIFY2(first_run > 0.3, qPrintable(QString::number(first_run)));
            const QVariantMap last = listener.updates.last();
            QCOMPARE(last.value("count-visible").toBool(), false);
            QCOMPARE(last.value("count").toLongLong(), 0);
            const int sent = listener.updates.size();
            window.reset();
            QTest::qWait(200);
            QCOMPARE(listener.updates.size(), sent);  // already hidden: nothing more at the end
        }
        QDBusConnection::disconnectFromBus("run-controls-listener");
        QDBusConnection::disconnectFromBus("run-controls-sender");
        bus.terminate();
        bus.waitForFinished(5000);
    }

    void cleanupTestCase()
    {
        Product::wait_for_all_runs();
        backend.reset();
    }
};

QTEST_MAIN(TestRunControls)
#include "test_run_controls.moc"
