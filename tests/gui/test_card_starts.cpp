// How a card starts and where it leaves the customer, end to end against the
// demo service on loopback: the probe of the web site before a run goes on a
// worker while the card says "Starting…" (and a failed probe says why), a lost
// connection counts its retries on the card and resumes by itself when the
// connectivity watch sees the service again (a cancelled card does not),
// Install after Download only unpacks what is on disk, an installed product
// with an update still opens, and Return presses a focused card button.

#include "run_fixture.h"

#include <QtTest>

using hrd::CardState;
using hrd::StopCause;
using hrd::demo::Fault;
using hrd::demo::FileSpec;
using hrd::demo::ProductSpec;
using hrd::test::kRunTimeoutMs;
using hrd::test::wait_until;
using Part = ProductCard::Part;

namespace {

// Also no start still probing the site.
bool idle(const MainWindow& window, const Product* card)
{
    return window.busy_count() == 0 && !card->run_active() && !card->starting();
}

QString figures_line(const MainWindow& window, const Product* card)
{
    QWidget* figures = hrd::test::part(window, card, Part::Figures);
    return figures && !figures->isHidden() ? figures->accessibleName() : QString();
}

}  // namespace

class TestCardStarts : public QObject, public hrd::test::RunFixture {
    Q_OBJECT

private:
    QStringList opened;  // folders handed to the file manager
    ProductSpec harp;    // one ZIP
    ProductSpec organ;   // a larger ZIP, for runs that are cut short
    ProductSpec cello;   // 1.0; cello_update adds 1.1

    // Each test counts its own downloads against the quota of five.
    static ProductSpec keyed(ProductSpec p, const QString& tag)
    {
        for (FileSpec& f : p.main_files)
            f.key = tag + "-" + f.filename;
        return p;
    }

    QString product_dir(const QString& title) const { return content->path() + "/" + title; }

private slots:
    void initTestCase()
    {
        QVERIFY(set_up());  // no watch tick: a test that needs the watch says so

        using hrd::demo::write_zip;
        QVERIFY(write_zip(fixtures + "/Harp.zip", {{"Harp/A4.wav", hrd::demo::make_wav_tone(440, 0.5)}}));
        harp = one_archive("Harp", "Harp.zip");

        QVERIFY(write_zip(fixtures + "/Organ.zip", {{"Organ/Pipes.bin", hrd::test::noise(400000, 7)}}));
        organ = one_archive("Organ", "Organ.zip");

        QVERIFY(write_zip(fixtures + "/Cello_1.0.zip", {{"Sustain/C2.wav", hrd::demo::make_wav_tone(65.4, 0.5)}}));
        QVERIFY(write_zip(fixtures + "/Cello_1.1.zip", {{"Pizzicato/C2.wav", hrd::demo::make_wav_tone(65.4, 0.2)}}));
        cello.title = "Cello";
        cello.versions = QStringList{"1.0"};
        cello.main_files = {FileSpec{"Cello_1.0.zip", fixtures + "/Cello_1.0.zip", "1.0", "0", QString()}};
    }

    void init()
    {
        reset();
        opened.clear();
        services.retry_pauses_ms = {50, 50};
        services.open_folder = [this](const QString& path) {
            opened << path;
            return true;
        };
    }

    void cleanup()
    {
        MainWindow::watch_interval() = 3600;
        // A test that failed during an outage leaves the service serving for the next.
        if (!backend->service->is_running())
            QVERIFY(backend->service->start(backend->service->port()));
    }

    // A slow site: Install returns at once, the card says it is starting and
    // offers nothing to press, the event loop turns while the probe waits,
    // and the run starts once the site has answered.
    void the_probe_waits_off_the_gui_thread()
    {
        auto window = signed_in({keyed(harp, "slow-site")});
        Product* card = hrd::test::card(*window, "Harp");
        backend->service->set_site_delay(2500);

        QTest::mouseClick(hrd::test::button(*window, card, "Install"), Qt::LeftButton);
        QCOMPARE(card->state(), CardState::Starting);
        auto* line = hrd::test::part<QLabel>(*window, card, Part::WaitingLine);
        QVERIFY(line->isVisibleTo(hrd::test::card_view(*window, card)));
        QCOMPARE(line->text(), QStringLiteral("Starting\u2026"));
        QCOMPARE(hrd::test::shown_controls(*window, card), QString());
        QVERIFY(hrd::test::part(*window, card, Part::Cancel)->isHidden());
        QVERIFY(!hrd::test::part(*window, card, Part::Title)->isHidden());

        // Timers fire while the site has not answered yet.
        int turns = 0;
        QTimer ticker;
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            if (card->state() == CardState::Starting)
                ++turns;
        });
        ticker.start(20);
        // A second press of another start meanwhile waits behind it.
        QVERIFY(wait_until([&] { return card->state() != CardState::Starting; }, kRunTimeoutMs));
        QVERIFY2(turns >= 10, qPrintable(QString::number(turns)));

        QVERIFY(wait_until([&] { return hrd::test::shows_open(*window, card) && idle(*window, card); }, kRunTimeoutMs));
        QVERIFY(card->status_text().isEmpty());
    }

    // The site cannot be reached: the card goes back to its buttons with the
    // reason under its title, the banner shows, and nothing was started.
    void a_failed_probe_says_why_data()
    {
        QTest::addColumn<bool>("refused");  // connections refused, else every answer 503
        QTest::newRow("an error status") << false;
        QTest::newRow("connections refused") << true;
    }
    void a_failed_probe_says_why()
    {
        QFETCH(bool, refused);
        auto window = signed_in({keyed(harp, "no-site")});
        Product* card = hrd::test::card(*window, "Harp");
        const int requests = backend->service->request_count("/files/Harp.zip");
        if (refused)
            backend->service->refuse_connections_for(120000);
        else
            backend->service->set_refuse_all(true);

        QVERIFY(hrd::test::press(*window, card, "Install"));
        QCOMPARE(card->state(), CardState::Available);
        QCOMPARE(hrd::test::shown_controls(*window, card), QStringLiteral("Install"));
        const QString reason = QStringLiteral("Cannot reach the service. Check your connection and try again.");
        auto* status = hrd::test::part<QLabel>(*window, card, Part::StatusLine);
        QVERIFY(!status->isHidden());
        QCOMPARE(status->text(), reason);
        QVERIFY(!window->banner()->isHidden());
        QCOMPARE(window->busy_count(), 0);
        QVERIFY(window->progress_table().keys().isEmpty());

        // Back again: the next press starts, and the reason goes.
        if (refused)
            QVERIFY(backend->service->start(backend->service->port()));
        backend->service->set_refuse_all(false);
        QVERIFY(hrd::test::press(*window, card, "Install"));
        QVERIFY(status->isHidden());
        QVERIFY(wait_until([&] { return hrd::test::shows_open(*window, card) && idle(*window, card); }, kRunTimeoutMs));
        QVERIFY(backend->service->request_count("/files/Harp.zip") > requests);
    }

    // While a lost connection waits for its next attempt, the card's figures
    // line says so with the attempt's number; once bytes flow the sizes return.
    void the_retry_line_counts_the_attempts()
    {
        services.retry_pauses_ms = {200, 8000, 8000};
        backend->service->set_default_trickle(40000);
        auto window = signed_in({keyed(organ, "retry-line")});
        Product* card = hrd::test::card(*window, "Organ");
        QVERIFY(hrd::test::press(*window, card, "Install"));
        QVERIFY(wait_until([&] { return card->processed_down_size > 0; }, kRunTimeoutMs));

        backend->service->refuse_connections_for(120000);
        const QString second = QStringLiteral("Connection lost \u00b7 trying again in %1 s (2 of 3)");
        QVERIFY(wait_until([&] { return figures_line(*window, card).endsWith("(2 of 3)"); }, kRunTimeoutMs));
        const QString shown = figures_line(*window, card);
        QVERIFY2(shown == second.arg(8) || shown == second.arg(7), qPrintable(shown));
        QCOMPARE(card->state(), CardState::Running);
        // It counts down while it waits.
        QVERIFY(wait_until([&] { return figures_line(*window, card) == second.arg(6); }, 20000));

        backend->service->set_default_trickle(0);
        QVERIFY(backend->service->start(backend->service->port()));
        QVERIFY(wait_until([&] { return hrd::test::shows_open(*window, card) && idle(*window, card); }, kRunTimeoutMs));
        QVERIFY(!card->last_trouble().on);
    }

    // The watch sees the service again: the run a lost connection stopped
    // resumes by itself and installs; a card the customer cancelled keeps
    // offering Resume, and so does one stopped for another reason.
    void lost_runs_resume_when_the_service_returns()
    {
        MainWindow::watch_interval() = 0.3;
        backend->service->set_default_trickle(40000);
        auto window = signed_in({keyed(organ, "auto-organ"), keyed(harp, "auto-harp"), keyed(cello, "auto-cello")});
        Product* organ_card = hrd::test::card(*window, "Organ");
        Product* harp_card = hrd::test::card(*window, "Harp");
        Product* cello_card = hrd::test::card(*window, "Cello");

        // Harp: cancelled by the customer.
        QVERIFY(hrd::test::press(*window, harp_card, "Install"));
        QVERIFY(wait_until([&] { return harp_card->processed_down_size > 0; }, kRunTimeoutMs));
        QVERIFY(hrd::test::press(*window, harp_card, "Cancel"));
        QVERIFY(wait_until([&] { return idle(*window, harp_card); }, kRunTimeoutMs));
        QCOMPARE(harp_card->stop_cause(), StopCause::Cancelled);

        // Cello: stopped by an error status of its archive.
        backend->service->set_fault("Cello_1.0.zip", Fault{Fault::ErrorStatus, 0, 404});
        QVERIFY(hrd::test::press(*window, cello_card, "Install"));
        QVERIFY(wait_until([&] { return idle(*window, cello_card) && cello_card->state() == CardState::Stopped; },
                           kRunTimeoutMs));
        QCOMPARE(cello_card->stop_cause(), StopCause::Failed);
        backend->service->clear_faults();

        // Organ: the connection goes away for longer than its retries.
        // The grid scrolls back to the first card before its buttons are found.
        QVERIFY(wait_until([&] { return hrd::test::button(*window, organ_card, "Install"); }));
        QVERIFY(hrd::test::press(*window, organ_card, "Install"));
        QVERIFY(wait_until([&] { return organ_card->processed_down_size > 0; }, kRunTimeoutMs));
        backend->service->refuse_connections_for(120000);
        QVERIFY(wait_until([&] { return hrd::test::shows_resume(*window, organ_card) && idle(*window, organ_card); },
                           kRunTimeoutMs));
        QCOMPARE(organ_card->stop_cause(), StopCause::ConnectionLost);

        hrd::test::LogCapture log;
        backend->service->set_default_trickle(0);
        QVERIFY(backend->service->start(backend->service->port()));
        QVERIFY(wait_until([&] { return hrd::test::shows_open(*window, organ_card) && idle(*window, organ_card); },
                           kRunTimeoutMs));
        QVERIFY(log.contains("The connection is back: resuming Organ"));
        // More ticks of the watch go by: the others stay as they were.
        QTest::qWait(1200);
        QCOMPARE(hrd::test::shown_controls(*window, harp_card), QStringLiteral("Resume"));
        QCOMPARE(harp_card->stop_cause(), StopCause::Cancelled);
        QCOMPARE(hrd::test::shown_controls(*window, cello_card), QStringLiteral("Resume"));
        QCOMPARE(cello_card->stop_cause(), StopCause::Failed);
        QVERIFY(!log.contains("The connection is back: resuming Harp"));
        QVERIFY(!log.contains("The connection is back: resuming Cello"));
    }

    // After Download only the card shows its title and Install, which
    // unpacks the archives on disk without downloading them again.
    void install_after_download_only_unpacks_what_is_on_disk()
    {
        auto window = signed_in({keyed(harp, "download-then-install")});
        Product* card = hrd::test::card(*window, "Harp");
        const QString report_key = backend->service->products().front().main_files[0].key;
        QVERIFY(hrd::test::press(*window, card, "Download only"));
        QVERIFY(wait_until([&] { return card->stop_cause() == StopCause::Downloaded && idle(*window, card); },
                           kRunTimeoutMs));
        QCOMPARE(hrd::test::shown_controls(*window, card), QStringLiteral("Install"));
        QVERIFY(hrd::test::part(*window, card, Part::DownloadOnly)->isHidden());
        QVERIFY(!hrd::test::part(*window, card, Part::Title)->isHidden());
        QVERIFY(hrd::test::part(*window, card, Part::DownloadBar)->isHidden());
        QVERIFY(QFileInfo::exists(content->path() + "/Archives/Harp.zip"));
        QVERIFY(!QFileInfo::exists(product_dir("Harp")));
        const int reports = backend->service->report_count(report_key);
        const qint64 served = backend->service->bytes_served("Harp.zip");

        QVERIFY(hrd::test::press(*window, card, "Install"));
        QVERIFY(wait_until([&] { return hrd::test::shows_open(*window, card) && idle(*window, card); }, kRunTimeoutMs));
        QVERIFY(QFileInfo::exists(product_dir("Harp") + "/Harp/A4.wav"));
        QCOMPARE(backend->service->report_count(report_key), reports);  // no download spent
        QVERIFY(backend->service->bytes_served("Harp.zip") <= served + 1);
    }

    // An installed product with an update pending opens beside Update; the
    // update stays pending.
    void an_update_pending_still_opens()
    {
        {
            auto window = signed_in({cello});
            Product* card = hrd::test::card(*window, "Cello");
            QVERIFY(hrd::test::press(*window, card, "Install"));
            QVERIFY(
                wait_until([&] { return hrd::test::shows_open(*window, card) && idle(*window, card); }, kRunTimeoutMs));
            QVERIFY(window->close());
        }
        ProductSpec updated = cello;
        updated.versions << "1.1";
        updated.update_files = {FileSpec{"Cello_1.1.zip", root + "/fixtures/Cello_1.1.zip", "1.1", "0", QString()}};
        auto window = signed_in({updated});
        Product* card = hrd::test::card(*window, "Cello");
        QCOMPARE(card->state(), CardState::UpdateReady);
        QCOMPARE(hrd::test::shown_controls(*window, card), QStringLiteral("Open+Update"));
        QVERIFY(hrd::test::press(*window, card, "Open"));
        QCOMPARE(opened, QStringList{QFileInfo(product_dir("Cello")).absoluteFilePath()});
        QCOMPARE(card->state(), CardState::UpdateReady);
        QCOMPARE(window->updates_count(), 1);
    }

    // Return on a focused card button presses it, as Space does.
    void return_presses_a_focused_card_button_data()
    {
        QTest::addColumn<int>("key");
        QTest::newRow("Return") << int(Qt::Key_Return);
        QTest::newRow("Enter") << int(Qt::Key_Enter);
        QTest::newRow("Space") << int(Qt::Key_Space);
    }
    void return_presses_a_focused_card_button()
    {
        QFETCH(int, key);
        auto window = signed_in({keyed(harp, QStringLiteral("key-%1").arg(key))});
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
        Product* card = hrd::test::card(*window, "Harp");
        QPushButton* install = hrd::test::button(*window, card, "Install");
        install->setFocus();
        QTest::keyClick(install, Qt::Key(key));
        QVERIFY(card->state() == CardState::Starting || card->state() == CardState::Running);
        QVERIFY(wait_until([&] { return hrd::test::shows_open(*window, card) && idle(*window, card); }, kRunTimeoutMs));
    }
};

QTEST_MAIN(TestCardStarts)
#include "test_card_starts.moc"
