// Runs asked for while another is busy wait their turn: three cards pressed
// in a row run one after another in that order; Cancel takes a waiting card
// out of the queue, or stops a running card's run alone (its bytes stay,
// Resume takes it up); logout empties the queue. Against the demo service on
// loopback with real archives on a temporary disk.

#include "progress_window.h"
#include "run_fixture.h"

#include <QDir>
#include <QMessageBox>
#include <QProgressBar>
#include <QtTest>

using hrd::demo::Fault;
using hrd::demo::ProductSpec;
using hrd::test::file_bytes;
using hrd::test::idle;
using hrd::test::kRunTimeoutMs;
using hrd::test::LogCapture;
using hrd::test::noise;
using hrd::test::wait_until;
using Part = ProductCard::Part;

namespace {

int active_runs(const MainWindow& window)
{
    int active = 0;
    for (const QString& title : window.products().keys())
        active += window.product(title)->run_active() ? 1 : 0;
    return active;
}

}  // namespace

class TestWaitingRuns : public QObject, public hrd::test::RunFixture {
    Q_OBJECT

private:
    std::vector<ProductSpec> products;  // Alpha Keys, Bravo Bells, Charlie Choir

    using RunFixture::signed_in;
    std::unique_ptr<MainWindow> signed_in() { return signed_in(products); }

    // The first archive comes slowly, so that the others have to wait.
    void slow_alpha(int bytes_per_second = 60000)
    {
        backend->service->set_fault("Alpha.zip", Fault{Fault::Trickle, 0, 500, bytes_per_second});
    }

    QString archives() const { return content->path() + "/Archives"; }

private slots:
    void initTestCase()
    {
        QVERIFY(set_up());
        const QStringList titles{"Alpha Keys", "Bravo Bells", "Charlie Choir"};
        const QStringList files{"Alpha.zip", "Bravo.zip", "Charlie.zip"};
        for (int i = 0; i < titles.size(); ++i) {
            // Stored noise: the sizes on the wire are the sizes of the files.
            QVERIFY(hrd::demo::write_zip(fixtures + "/" + files[i],
                                         {{"Samples/" + titles[i] + ".wav", noise(300000, i + 1)}}, false));
            products.push_back(one_archive(titles[i], files[i]));
        }
    }

    void init()
    {
        reset();
        services.retry_pauses_ms = {50, 50};  // a lost connection gives up at once
    }

    void three_cards_run_one_after_another()
    {
        slow_alpha();
        auto window = signed_in();
        Product* alpha = hrd::test::card(*window, "Alpha Keys");
        Product* bravo = hrd::test::card(*window, "Bravo Bells");
        Product* charlie = hrd::test::card(*window, "Charlie Choir");

        LogCapture log;
        QVERIFY(hrd::test::press(*window, alpha, "Install"));
        QVERIFY(hrd::test::press(*window, bravo, "Install"));
        QVERIFY(hrd::test::press(*window, charlie, "Download only"));
        QVERIFY(log.contains("Another product in progress. Please wait."));
        QCOMPARE(window->waiting_cards(), (QList<Product*>{bravo, charlie}));
        for (Product* card : {bravo, charlie}) {
            QVERIFY(card->waiting());
            QCOMPARE(hrd::test::shown_controls(*window, card), QString());
            QCOMPARE(card->state(), hrd::CardState::Waiting);
            ProductCard* view = hrd::test::card_view(*window, card);
            QVERIFY(!view->part(Part::WaitingRow)->isHidden());
            QVERIFY(hrd::test::named<QLabel>(view->part(Part::WaitingRow), "Waiting"));
            QVERIFY(hrd::test::button(*window, card, "Cancel")->isVisibleTo(view));
            QVERIFY(!view->part(Part::Title)->isHidden());
            QCOMPARE(view->accessibleDescription(), QStringLiteral("Waiting"));
            QVERIFY(!card->run_active());
        }
        QVERIFY(!window->progress_table().contains("download-Bravo.zip"));

        // Never two runs at once; each starts once the one before it has ended.
        int most = 0;
        QVERIFY(wait_until(
            [&] {
                most = std::max(most, active_runs(*window));
                return idle(*window);
            },
            kRunTimeoutMs));
        QCOMPARE(most, 1);
        QVERIFY(alpha->done && bravo->done);
        QVERIFY(!charlie->done);  // downloaded only
        QCOMPARE(file_bytes(archives() + "/Charlie.zip"), file_bytes(fixtures + "/Charlie.zip"));
        QVERIFY(!QDir(content->path() + "/Charlie Choir").exists());

        // In the order pressed: later runs carry later numbers, and the
        // progress page shows the newest on top.
        const hrd::ProgressTable& table = window->progress_table();
        QVERIFY(table.find("download-Alpha.zip")->run < table.find("download-Bravo.zip")->run);
        QVERIFY(table.find("download-Bravo.zip")->run < table.find("download-Charlie.zip")->run);
        QCOMPARE(window->progress_page()->groups(), (QStringList{"Charlie Choir", "Bravo Bells", "Alpha Keys"}));
        QVERIFY(log.contains("Starting the waiting run of Bravo Bells"));
        QVERIFY(log.contains("Starting the waiting run of Charlie Choir"));
        QCOMPARE(hrd::test::shown_controls(*window, bravo), QStringLiteral("Open"));
    }

    // An update whose added versions have no files of their own (a version
    // was withdrawn) has nothing to fetch: at its turn it completes at once
    // and the next card runs alone, holding the busy count until it ends.
    void an_update_with_nothing_to_fetch_waits_its_turn_and_holds_nothing()
    {
        {
            auto settings = open_settings();
            settings->setValue("Bravo Bells/done", true);
            settings->setValue("Bravo Bells/versions", QStringList{"1", "0.9"});
        }
        QVERIFY(QDir().mkpath(content->path() + "/Bravo Bells"));
        slow_alpha();
        auto window = signed_in();
        Product* alpha = hrd::test::card(*window, "Alpha Keys");
        Product* bravo = hrd::test::card(*window, "Bravo Bells");
        Product* charlie = hrd::test::card(*window, "Charlie Choir");
        QCOMPARE(hrd::test::shown_controls(*window, bravo), QStringLiteral("Open+Update"));
        QCOMPARE(window->updates_count(), 1);

        QVERIFY(hrd::test::press(*window, alpha, "Install"));
        QVERIFY(hrd::test::press(*window, bravo, "Update"));
        QVERIFY(hrd::test::press(*window, charlie, "Install"));
        QCOMPARE(window->waiting_cards(), (QList<Product*>{bravo, charlie}));

        int most = 0;
        bool idle_count_under_a_run = false;
        QVERIFY(wait_until(
            [&] {
                most = std::max(most, active_runs(*window));
                idle_count_under_a_run = idle_count_under_a_run || (charlie->run_active() && window->busy_count() == 0);
                return idle(*window);
            },
            kRunTimeoutMs));
        QCOMPARE(most, 1);
        QVERIFY(!idle_count_under_a_run);
        QVERIFY(alpha->done && charlie->done);
        QCOMPARE(hrd::test::shown_controls(*window, bravo), QStringLiteral("Open"));
        QVERIFY(!bravo->to_be_updated);
        QCOMPARE(window->updates_count(), 0);
        QCOMPARE(product_versions(*open_settings(), "Bravo Bells"), QStringList{"1"});
    }

    void cancel_a_waiting_card()
    {
        slow_alpha();
        auto window = signed_in();
        Product* alpha = hrd::test::card(*window, "Alpha Keys");
        Product* bravo = hrd::test::card(*window, "Bravo Bells");
        Product* charlie = hrd::test::card(*window, "Charlie Choir");
        QVERIFY(hrd::test::press(*window, alpha, "Install"));
        QVERIFY(hrd::test::press(*window, bravo, "Install"));
        QVERIFY(hrd::test::press(*window, charlie, "Install"));

        QVERIFY(hrd::test::press(*window, bravo, "Cancel"));
        QVERIFY(!bravo->waiting());
        QCOMPARE(window->waiting_cards(), QList<Product*>{charlie});
        QCOMPARE(hrd::test::shown_controls(*window, bravo), QStringLiteral("Install"));  // its buttons again
        QVERIFY(hrd::test::part(*window, bravo, Part::WaitingRow)->isHidden());
        QVERIFY(hrd::test::card_view(*window, bravo)->accessibleDescription().isEmpty());

        QVERIFY(wait_until([&] { return idle(*window); }, kRunTimeoutMs));
        QVERIFY(alpha->done && charlie->done);
        QVERIFY(!bravo->done);
        QVERIFY(!window->progress_table().contains("download-Bravo.zip"));
        QVERIFY(!QFile::exists(archives() + "/Bravo.zip"));
    }

    // Cancel on a running card stops that run alone, like a logout for it:
    // the bytes on disk stay, Resume is offered, the next waiting run starts
    // once the cancelled run's workers have ended, and the card runs again.
    void cancel_a_running_card()
    {
        slow_alpha(30000);
        auto window = signed_in();
        Product* alpha = hrd::test::card(*window, "Alpha Keys");
        Product* bravo = hrd::test::card(*window, "Bravo Bells");
        QVERIFY(hrd::test::press(*window, alpha, "Install"));
        QVERIFY(hrd::test::press(*window, bravo, "Install"));
        QPushButton* cancel = hrd::test::button(*window, alpha, "Cancel");
        QVERIFY(!cancel->isHidden());
        QCOMPARE(cancel->parentWidget(), hrd::test::part(*window, alpha, Part::RunTitleRow));
        QVERIFY(wait_until([&] { return alpha->processed_down_size > 0; }, kRunTimeoutMs));

        QVERIFY(hrd::test::press(*window, alpha, "Cancel"));
        // The next run waits until the cancelled run's workers have ended.
        QVERIFY(window->busy_count() > 0);
        QVERIFY(bravo->waiting());
        QCOMPARE(hrd::test::shown_controls(*window, alpha), QStringLiteral("Resume"));
        QCOMPARE(alpha->stop_cause(), hrd::StopCause::Cancelled);
        QVERIFY(!hrd::test::part(*window, alpha, Part::Title)->isHidden());
        QVERIFY(hrd::test::part(*window, alpha, Part::DownloadBar)->isHidden());
        QVERIFY(hrd::test::part(*window, alpha, Part::ExtractBar)->isHidden());
        QVERIFY(hrd::test::part(*window, alpha, Part::RunTitleRow)->isHidden());
        QVERIFY(!alpha->flags->stop_requested());  // the card's own flags: only logout and close set them
        QCOMPARE(window->progress_page()->group_status("Alpha Keys"), QStringLiteral("Cancelled"));

        QVERIFY(wait_until([&] { return bravo->done && idle(*window); }, kRunTimeoutMs));
        QVERIFY(!alpha->done);
        const qint64 kept = QFileInfo(archives() + "/Alpha.zip").size();
        QVERIFY2(kept > 0 && kept < QFileInfo(fixtures + "/Alpha.zip").size(), qPrintable(QString::number(kept)));

        // Resume on the same card: a run of its own, with flags of its own.
        backend->service->clear_faults();
        QVERIFY(hrd::test::press(*window, alpha, "Resume"));
        QVERIFY(window->progress_page()->group_status("Alpha Keys").isEmpty());
        QVERIFY(wait_until([&] { return alpha->done && idle(*window); }, kRunTimeoutMs));
        QCOMPARE(hrd::test::shown_controls(*window, alpha), QStringLiteral("Open"));
        QCOMPARE(file_bytes(archives() + "/Alpha.zip"), file_bytes(fixtures + "/Alpha.zip"));
    }

    // A button pressed from the keyboard hides itself as the card changes: the
    // focus stays on that card's control that takes its place, never on a
    // button of another card (the catalogue would scroll away to show it).
    void the_pressed_card_keeps_the_focus()
    {
        slow_alpha(30000);
        auto window = signed_in();
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
        Product* alpha = hrd::test::card(*window, "Alpha Keys");
        Product* bravo = hrd::test::card(*window, "Bravo Bells");

        auto control = [&](Product* card, const char* action) { return hrd::test::button(*window, card, action); };
        control(alpha, "Install")->setFocus();
        QTest::keyClick(control(alpha, "Install"), Qt::Key_Space);
        QVERIFY(wait_until([&] { return !alpha->starting(); }));  // the probe before the run
        QVERIFY(alpha->run_active());
        QVERIFY(control(alpha, "Cancel")->hasFocus());

        control(bravo, "Install")->setFocus();
        QTest::keyClick(control(bravo, "Install"), Qt::Key_Space);
        QVERIFY(bravo->waiting());
        QVERIFY(control(bravo, "Cancel")->hasFocus());
        QTest::keyClick(control(bravo, "Cancel"), Qt::Key_Space);
        QVERIFY(!bravo->waiting());
        QVERIFY(control(bravo, "Install")->hasFocus());

        control(alpha, "Cancel")->setFocus();
        QTest::keyClick(control(alpha, "Cancel"), Qt::Key_Space);
        QCOMPARE(hrd::test::shown_controls(*window, alpha), QStringLiteral("Resume"));
        QVERIFY(control(alpha, "Resume")->hasFocus());
        QVERIFY(wait_until([&] { return idle(*window); }, kRunTimeoutMs));
    }

    // The service goes away during a run: the run stops, the next card's
    // turn finds no connection and it keeps waiting (first in line) until
    // the connectivity watch sees the connection back. Then it goes first,
    // and the run the lost connection stopped resumes behind it.
    void the_queue_waits_for_the_connection()
    {
        slow_alpha(30000);
        // Alpha installs here in the end: its downloads count on a key of
        // their own, not on the quota the other tests use.
        std::vector<ProductSpec> list = products;
        list[0].main_files[0].key = "queue-waits-Alpha.zip";
        auto window = signed_in(list);
        Product* alpha = hrd::test::card(*window, "Alpha Keys");
        Product* bravo = hrd::test::card(*window, "Bravo Bells");
        QVERIFY(hrd::test::press(*window, alpha, "Install"));
        QVERIFY(hrd::test::press(*window, bravo, "Install"));
        QVERIFY(wait_until([&] { return alpha->processed_down_size > 0; }, kRunTimeoutMs));

        const int port = backend->service->port();
        backend->service->stop();
        QVERIFY(
            wait_until([&] { return hrd::test::shows_resume(*window, alpha) && !alpha->run_active(); }, kRunTimeoutMs));
        hrd::test::wait_until([] { return false; }, 300);
        QVERIFY(bravo->waiting());
        QCOMPARE(window->waiting_cards(), QList<Product*>{bravo});
        QVERIFY(!bravo->run_active());
        QVERIFY(!window->banner()->isHidden());

        QVERIFY(backend->service->start(port));
        backend->service->clear_faults();
        LogCapture log;
        window->check_internet(true);
        QVERIFY(bravo->starting());
        QVERIFY(alpha->waiting());
        QCOMPARE(window->waiting_cards(), QList<Product*>{alpha});
        QVERIFY(wait_until([&] { return bravo->done; }, kRunTimeoutMs));
        QVERIFY(wait_until([&] { return alpha->done && idle(*window); }, kRunTimeoutMs));
        QVERIFY(log.contains("The connection is back: resuming Alpha Keys"));
    }

    void logout_and_close_empty_the_queue()
    {
        slow_alpha(30000);
        auto window = signed_in();
        Product* alpha = hrd::test::card(*window, "Alpha Keys");
        Product* bravo = hrd::test::card(*window, "Bravo Bells");
        QVERIFY(hrd::test::press(*window, alpha, "Install"));
        QVERIFY(hrd::test::press(*window, bravo, "Install"));
        QVERIFY(bravo->waiting());

        QStringList asked;
        window->set_confirm([&](QWidget*, const QString& title, const QString&) {
            asked << title;
            return int(QMessageBox::Cancel);
        });
        window->return_to_login();  // the question covers the running work; Cancel keeps everything
        QCOMPARE(asked, QStringList{"Are you sure?"});
        QVERIFY(bravo->waiting());

        window->set_confirm([](QWidget*, const QString&, const QString&) { return int(QMessageBox::Ok); });
        window->return_to_login();
        QVERIFY(window->waiting_cards().isEmpty());
        QVERIFY(!bravo->waiting());
        QCOMPARE(hrd::test::shown_controls(*window, bravo), QStringLiteral("Install"));
        QVERIFY(wait_until([&] { return !alpha->run_active(); }, kRunTimeoutMs));
        hrd::test::wait_until([] { return false; }, 300);
        QVERIFY(!bravo->run_active());
        QVERIFY(!QFile::exists(archives() + "/Bravo.zip"));

        // Close: the same.
        window = signed_in();
        alpha = hrd::test::card(*window, "Alpha Keys");
        bravo = hrd::test::card(*window, "Bravo Bells");
        // Resume when the first run wrote bytes before the logout, else Install.
        QVERIFY(hrd::test::press(*window, alpha, "Resume") || hrd::test::press(*window, alpha, "Install"));
        QVERIFY(hrd::test::press(*window, bravo, "Install"));
        QVERIFY(bravo->waiting());
        QVERIFY(window->close());
        QVERIFY(window->waiting_cards().isEmpty());
        Product::wait_for_all_runs();
        QVERIFY(!bravo->run_active());
        window.reset();
    }
};

QTEST_MAIN(TestWaitingRuns)
#include "test_waiting_runs.moc"
