// Runs started from the cards of a signed-in window, end to end: the demo
// service on loopback, real archives (a ZIP and a RAR set, and the RAR
// archiver's own RAR 5 and RAR 4 sets) on a temporary disk. Install, Download
// only, Update, a lost connection with Resume, an outage the retries ride out
// (or not), a task failing after a full bar, a second start while busy (it
// waits), and logout or close during a run or a retry pause.

#include "demo/rar_writer.h"
#include "progress_window.h"
#include "run_fixture.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMessageBox>
#include <QProgressBar>
#include <QtTest>

using hrd::demo::Fault;
using hrd::demo::FileSpec;
using hrd::demo::ProductSpec;
using hrd::test::file_bytes;
using hrd::test::idle;
using hrd::test::kRunTimeoutMs;
using hrd::test::LogCapture;
using hrd::test::noise;
using hrd::test::wait_until;
using Part = ProductCard::Part;

class TestCardRuns : public QObject, public hrd::test::RunFixture {
    Q_OBJECT

private:
    ProductSpec piano;                      // a RAR set of three volumes and a ZIP
    QMap<QString, QByteArray> piano_files;  // path inside the product -> bytes
    ProductSpec cello;                      // version 1.0; 1.1 added by with_cello_update()
    ProductSpec harp;                       // one ZIP

    // Desktop notifications left on.
    std::unique_ptr<MainWindow> signed_in(const std::vector<ProductSpec>& products)
    {
        return RunFixture::signed_in(products, false);
    }

    static ProductSpec with_cello_update(ProductSpec p, const QString& fixtures_dir)
    {
        p.versions << "1.1";
        p.update_files = {FileSpec{"Cello_1.1.zip", fixtures_dir + "/Cello_1.1.zip", "1.1", "0", QString()}};
        return p;
    }

    // A product with report keys of its own: each download counts towards a
    // file's quota of five, which the other tests' installs already use.
    static ProductSpec keyed(ProductSpec p, const QString& tag)
    {
        for (FileSpec& f : p.main_files)
            f.key = tag + "-" + f.filename;
        return p;
    }
    ProductSpec piano_keyed(const QString& tag) const { return keyed(piano, tag); }

    QString product_dir(const QString& title) const { return content->path() + "/" + title; }
    QString archives_dir() const { return content->path() + "/Archives"; }

private slots:
    void initTestCase()
    {
        QVERIFY(set_up());

        using hrd::demo::write_zip;
        piano_files["Instruments/Piano.preset"] = noise(60000, 1);
        piano_files["Instruments/Read me.txt"] = "Grand piano";
        piano_files["Samples/Low/C1.wav"] = hrd::demo::make_wav_tone(32.7, 0.6);
        piano_files["Samples/High/C6.wav"] = hrd::demo::make_wav_tone(1046.5, 0.4);
        QVERIFY(write_zip(fixtures + "/Piano Instruments.zip",
                          {{"Instruments/", {}},
                           {"Instruments/Piano.preset", piano_files["Instruments/Piano.preset"]},
                           {"Instruments/Read me.txt", piano_files["Instruments/Read me.txt"]}}));
        const QStringList volumes =
            hrd::demo::write_rar_set(fixtures, "Piano",
                                     {{"Samples", {}, true},
                                      {"Samples/Low", {}, true},
                                      {"Samples/Low/C1.wav", piano_files["Samples/Low/C1.wav"]},
                                      {"Samples/High", {}, true},
                                      {"Samples/High/C6.wav", piano_files["Samples/High/C6.wav"]}},
                                     32000);
        QCOMPARE(volumes.size(), 3);
        piano.title = "Grand Piano";
        piano.versions = QStringList{"1"};
        for (const char* name : {"Piano.part1.rar", "Piano.part2.rar", "Piano.part3.rar", "Piano Instruments.zip"})
            piano.main_files.push_back(FileSpec{name, fixtures + "/" + name, "1", "0", QString()});

        QVERIFY(write_zip(fixtures + "/Cello_1.0.zip", {{"Sustain/C2.wav", hrd::demo::make_wav_tone(65.4, 0.5)}}));
        QVERIFY(write_zip(fixtures + "/Cello_1.1.zip", {{"Pizzicato/C2.wav", hrd::demo::make_wav_tone(65.4, 0.2)}}));
        cello.title = "Cello";
        cello.versions = QStringList{"1.0"};
        cello.main_files = {FileSpec{"Cello_1.0.zip", fixtures + "/Cello_1.0.zip", "1.0", "0", QString()}};

        QVERIFY(write_zip(fixtures + "/Harp.zip", {{"Harp/A4.wav", hrd::demo::make_wav_tone(440, 0.5)}}));
        harp = one_archive("Harp", "Harp.zip");
    }

    void init()
    {
        // Also a trickle that a test which failed halfway may have left.
        reset();
        services.retry_pauses_ms = {50, 50};  // a lost connection gives up quickly unless a test says otherwise
    }

    void install_then_open_in_the_next_session()
    {
        auto window = signed_in({piano, harp});
        Product* card = hrd::test::card(*window, "Grand Piano");
        QVERIFY(card);
        const int fetched = backend->service->request_count("/files/Piano.part2.rar");
        const QString report_key = backend->service->products().front().main_files[1].key;
        const int reports = backend->service->report_count(report_key);
        // A product has the objects its runs signal through once it first runs.
        auto run_signals = [](Product* product) { return product->findChildren<WorkerSignals*>().size(); };
        QCOMPARE(run_signals(card), 0);

        backend->service->set_default_trickle(20000);  // still going when the press is over
        QVERIFY(hrd::test::press(*window, card, "Install"));
        QVERIFY(wait_until([&] { return run_signals(card) == 1; }));  // made as the run's first event comes
        QCOMPARE(window->busy_count(), 8);                            // two rows for each of the four files
        QCOMPARE(card->state(), hrd::CardState::Running);
        QCOMPARE(hrd::test::shown_controls(*window, card), QString());
        QVERIFY(hrd::test::part(*window, card, Part::Title)->isHidden());
        QVERIFY(!hrd::test::part(*window, card, Part::DownloadBar)->isHidden());
        QVERIFY(!hrd::test::part(*window, card, Part::ExtractBar)->isHidden());
        // A download row per file, an extraction row for the ZIP and the set's first volume.
        QCOMPARE(window->progress_table().keys(),
                 (QVector<QString>{"download-Piano.part1.rar", "download-Piano.part2.rar", "download-Piano.part3.rar",
                                   "download-Piano Instruments.zip", "extract-Piano.part1.rar",
                                   "extract-Piano Instruments.zip"}));
        QCOMPARE(window->progress_page()->rows().size(), 6);
        backend->service->set_default_trickle(0);

        QVERIFY(wait_until([&] { return hrd::test::shows_open(*window, card); }, kRunTimeoutMs));
        QVERIFY(wait_until([&] { return idle(*window, card); }));
        QVERIFY(card->done);
        QVERIFY(hrd::test::part(*window, card, Part::DownloadBar)->isHidden());
        QVERIFY(hrd::test::part(*window, card, Part::ExtractBar)->isHidden());
        for (auto it = piano_files.cbegin(); it != piano_files.cend(); ++it)
            QVERIFY2(file_bytes(product_dir("Grand Piano") + "/" + it.key()) == it.value(), qPrintable(it.key()));
        for (const QString& key : window->progress_table().keys())
            QVERIFY2(window->progress_table().find(key)->done, qPrintable(key));
        QCOMPARE(window->progress_bars().value("extract-Piano.part1.rar")->value(), 100);
        QCOMPARE(backend->service->request_count("/files/Piano.part2.rar"), fetched + 2);  // size probe and download
        QCOMPARE(backend->service->report_count(report_key), reports + 1);
        QCOMPARE(run_signals(hrd::test::card(*window, "Harp")), 0);

        // Closing saves the product as done; the next session opens it.
        QVERIFY(window->close());
        QVERIFY(product_done(*open_settings(), "Grand Piano"));
        window.reset();
        auto next = signed_in({piano, harp});
        QCOMPARE(hrd::test::shown_controls(*next, "Grand Piano"), QStringLiteral("Open"));
        QCOMPARE(hrd::test::shown_controls(*next, "Harp"), QStringLiteral("Install"));
    }

    // The RAR archiver's own volume sets, served as a product's archives,
    // install from the card byte for byte.
    void real_sets_install_data()
    {
        QTest::addColumn<QString>("which");
        QTest::newRow("RAR 5, 8 volumes") << "rar5";
        QTest::newRow("RAR 4, 6 volumes") << "rar4";
    }
    void real_sets_install()
    {
        QFETCH(QString, which);
        QTemporaryDir served(root + "/served-XXXXXX");
        ProductSpec keys;
        keys.title = "Studio Keys";
        keys.versions = QStringList{"1"};
        for (const QString& name : hrd::test::copy_real_set(which, served.path(), "Studio Keys"))
            keys.main_files.push_back(FileSpec{name, served.path() + "/" + name, "1", "0", QString()});
        QVERIFY(!keys.main_files.empty());
        auto window = signed_in({keys});
        Product* card = hrd::test::card(*window, "Studio Keys");
        LogCapture log;
        QVERIFY(hrd::test::press(*window, card, "Install"));
        QVERIFY(wait_until([&] { return hrd::test::shows_open(*window, card) && idle(*window, card); }, kRunTimeoutMs));
        QVERIFY(card->done);
        QVERIFY(log.contains(QStringLiteral("Unpacked %1 with libarchive.").arg(keys.main_files.front().filename)));
        const QMap<QString, QByteArray> digests = hrd::test::real_set_digests(which);
        QVERIFY(!digests.isEmpty());
        for (auto it = digests.cbegin(); it != digests.cend(); ++it)
            QCOMPARE(hrd::test::sha256_of(product_dir("Studio Keys") + "/" + it.key()), it.value());
    }

    // The bar may fill on bytes, but the product completes only when every
    // task has ended well: a small damaged ZIP failing after a large RAR set
    // leaves Resume, not Open, and done stays false.
    void failing_last_task_after_a_full_bar()
    {
        QTemporaryDir served(root + "/served-XXXXXX");
        const QStringList volumes =
            hrd::demo::write_rar_set(served.path(), "Organ", {{"Organ/Pipes.wav", noise(3 << 20, 7)}}, 2 << 20);
        QCOMPARE(volumes.size(), 2);
        const QString zip = served.path() + "/Organ Extras.zip";
        QVERIFY(hrd::demo::write_zip(zip, {{"Extras/Read me.txt", QByteArray(600, 'r')}}, false));
        QByteArray bytes = file_bytes(zip);
        const int at = bytes.indexOf(QByteArray(600, 'r'));
        QVERIFY(at > 0);
        bytes[at + 300] = 'X';  // the stored data no longer matches its CRC
        QFile f(zip);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size());
        f.close();
        ProductSpec organ;
        organ.title = "Organ";
        organ.versions = QStringList{"1"};
        for (const QString& name :
             {QStringLiteral("Organ.part1.rar"), QStringLiteral("Organ.part2.rar"), QStringLiteral("Organ Extras.zip")})
            organ.main_files.push_back(FileSpec{name, served.path() + "/" + name, "1", "0", QString()});
        open_settings()->setValue("core_num", 1);  // the RAR set first, then the ZIP

        auto window = signed_in({organ});
        Product* card = hrd::test::card(*window, "Organ");
        QVERIFY(hrd::test::press(*window, card, "Install"));
        int highest = 0;
        connect(hrd::test::part<QProgressBar>(*window, card, Part::ExtractBar), &QProgressBar::valueChanged, this,
                [&](int v) { highest = std::max(highest, v); });
        QVERIFY(
            wait_until([&] { return hrd::test::shows_resume(*window, card) && idle(*window, card); }, kRunTimeoutMs));
        QCOMPARE(highest, 100);
        QVERIFY(!card->done);
        QCOMPARE(window->busy_count(), 0);
        QCOMPARE(hrd::test::shown_controls(*window, card), QStringLiteral("Resume"));
        QVERIFY(window->close());
        QVERIFY(!product_done(*open_settings(), "Organ"));
        open_settings()->remove("core_num");
    }

    // Install, refresh, log out, sign in, close, start again: Open every
    // time, with archive deletion on (a Resume here would download again and
    // spend the quota). The same after an Update.
    void installed_state_survives_refresh_logout_and_restart()
    {
        open_settings()->setValue("del_archives", true);
        auto expect_open = [&](MainWindow& w, const QString& title, const char* when) {
            Product* card = hrd::test::card(w, title);
            QVERIFY2(card, when);
            QVERIFY2(hrd::test::shown_controls(w, card) == QStringLiteral("Open"),
                     qPrintable(QStringLiteral("%1: %2").arg(when, hrd::test::shown_controls(w, card))));
            QVERIFY2(card->done, when);
        };
        auto window = signed_in({harp, cello});
        for (const char* title : {"Harp", "Cello"}) {
            Product* card = hrd::test::card(*window, title);
            QVERIFY(hrd::test::press(*window, card, "Install"));
            QVERIFY(
                wait_until([&] { return hrd::test::shows_open(*window, card) && idle(*window, card); }, kRunTimeoutMs));
        }
        // Saved the moment the install completed.
        QVERIFY(product_done(*open_settings(), "Harp"));
        QVERIFY(!QFile::exists(archives_dir() + "/Harp.zip"));
        const int fetched = backend->service->request_count("/files/Harp.zip");

        QVERIFY(hrd::test::refresh(*window));
        expect_open(*window, "Harp", "after a refresh");
        window->return_to_login();
        QVERIFY(sign_in(*window));
        expect_open(*window, "Harp", "after logout and sign-in");
        QVERIFY(window->close());
        window.reset();
        window = signed_in({harp, with_cello_update(cello, fixtures)});
        expect_open(*window, "Harp", "after a restart");

        // An update, then the same round.
        Product* updated = hrd::test::card(*window, "Cello");
        QCOMPARE(hrd::test::shown_controls(*window, updated), QStringLiteral("Open+Update"));
        QVERIFY(hrd::test::press(*window, updated, "Update"));
        QVERIFY(wait_until([&] { return hrd::test::shows_open(*window, updated) && idle(*window, updated); },
                           kRunTimeoutMs));
        QCOMPARE(product_versions(*open_settings(), "Cello"), (QStringList{"1.0", "1.1"}));
        QVERIFY(hrd::test::refresh(*window));
        expect_open(*window, "Cello", "after an update and a refresh");
        QCOMPARE(window->menu_item("products")->text_label()->text(), QStringLiteral("My Products"));
        window->return_to_login();
        QVERIFY(sign_in(*window));
        expect_open(*window, "Cello", "after an update, logout and sign-in");
        QVERIFY(window->close());
        window.reset();
        window = signed_in({harp, with_cello_update(cello, fixtures)});
        expect_open(*window, "Cello", "after an update and a restart");
        expect_open(*window, "Harp", "at the end");
        QCOMPARE(backend->service->request_count("/files/Harp.zip"), fetched);
    }

    // A refresh during an install keeps the running card where it is; the
    // install completes on it and is saved, and logout saves nothing older.
    void refresh_during_a_run_keeps_the_running_card()
    {
        backend->service->set_default_trickle(20000);
        auto window = signed_in({piano, harp});
        Product* card = hrd::test::card(*window, "Grand Piano");
        QVERIFY(hrd::test::press(*window, card, "Install"));
        QVERIFY(wait_until([&] { return card->processed_down_size > 0; }, kRunTimeoutMs));

        LogCapture log;
        QVERIFY(hrd::test::refresh(*window));
        QVERIFY(log.contains("Keeping the running card of Grand Piano"));
        QCOMPARE(hrd::test::card(*window, "Grand Piano"), card);
        QVERIFY(hrd::test::grid_titles(*window).contains("Grand Piano"));
        QVERIFY(card->run_active());
        QVERIFY(!product_done(*open_settings(), "Grand Piano"));

        backend->service->set_default_trickle(0);
        QVERIFY(wait_until([&] { return hrd::test::shows_open(*window, card) && idle(*window, card); }, kRunTimeoutMs));
        QVERIFY(product_done(*open_settings(), "Grand Piano"));
        window->return_to_login();
        QVERIFY(product_done(*open_settings(), "Grand Piano"));

        QCOMPARE(hrd::test::shown_controls(*window, card), QStringLiteral("Open"));
    }

    // A card that a newer card of the same title has replaced holds older
    // state: its session end writes nothing over what the newer one saved.
    void a_replaced_card_never_saves_over_newer_state()
    {
        auto older = signed_in({harp});
        Product* old_card = hrd::test::card(*older, "Harp");
        auto newer = signed_in({harp});
        Product* card = hrd::test::card(*newer, "Harp");
        QVERIFY(old_card->superseded());
        QVERIFY(!card->superseded());
        QVERIFY(hrd::test::press(*newer, card, "Install"));
        QVERIFY(wait_until([&] { return hrd::test::shows_open(*newer, card) && idle(*newer, card); }, kRunTimeoutMs));
        QVERIFY(product_done(*open_settings(), "Harp"));

        LogCapture log;
        older->return_to_login();
        QVERIFY(log.contains("Not saving the replaced card of Harp"));
        QVERIFY(product_done(*open_settings(), "Harp"));
        newer->return_to_login();
        QVERIFY(product_done(*open_settings(), "Harp"));
    }

    // ":" is an ordinary character of a folder name here: such a title
    // installs, and its state is stored and read back under its own name.
    void a_title_with_a_colon_installs()
    {
        ProductSpec concert = harp;
        concert.title = "Harp: Concert";
        auto window = signed_in({concert});
        Product* card = hrd::test::card(*window, "Harp: Concert");
        QVERIFY(card);
        QCOMPARE(card->state(), hrd::CardState::Available);
        QVERIFY(hrd::test::press(*window, card, "Install"));
        QVERIFY(wait_until([&] { return hrd::test::shows_open(*window, card) && idle(*window, card); }, kRunTimeoutMs));
        QVERIFY(QFile::exists(product_dir("Harp: Concert") + "/Harp/A4.wav"));
        QVERIFY(window->close());
        window.reset();
        window = signed_in({concert});
        QCOMPARE(hrd::test::shown_controls(*window, "Harp: Concert"), QStringLiteral("Open"));
    }

    void download_only_frees_the_busy_count()
    {
        // Slow enough that the run is still going when the press is over.
        backend->service->set_default_trickle(20000);
        auto window = signed_in({harp});
        Product* card = hrd::test::card(*window, "Harp");
        QVERIFY(hrd::test::press(*window, card, "Download only"));
        QCOMPARE(window->busy_count(), 1);
        QVERIFY(hrd::test::part(*window, card, Part::ExtractBar)->isHidden());
        QCOMPARE(window->progress_table().keys(), QVector<QString>{"download-Harp.zip"});

        backend->service->set_default_trickle(0);
        QVERIFY(wait_until([&] { return idle(*window, card); }, kRunTimeoutMs));
        QCOMPARE(file_bytes(archives_dir() + "/Harp.zip"), file_bytes(fixtures + "/Harp.zip"));
        QVERIFY(!QDir(product_dir("Harp")).exists());
        QVERIFY(!card->done);
        // No dead end: the title again, and Install (see test_card_starts).
        QVERIFY(hrd::test::part(*window, card, Part::DownloadBar)->isHidden());
        QCOMPARE(card->state(), hrd::CardState::Stopped);
        QCOMPARE(card->stop_cause(), hrd::StopCause::Downloaded);
        QCOMPARE(hrd::test::shown_controls(*window, card), QStringLiteral("Install"));
    }

    void update_installs_the_added_version_only()
    {
        // A first session installs version 1.0.
        {
            auto window = signed_in({cello});
            Product* card = hrd::test::card(*window, "Cello");
            QVERIFY(hrd::test::press(*window, card, "Install"));
            QVERIFY(
                wait_until([&] { return hrd::test::shows_open(*window, card) && idle(*window, card); }, kRunTimeoutMs));
            window->return_to_login();
        }
        const int fetched_main = backend->service->request_count("/files/Cello_1.0.zip");

        // Version 1.1 appears.
        auto window = signed_in({with_cello_update(cello, fixtures)});
        Product* card = hrd::test::card(*window, "Cello");
        QCOMPARE(hrd::test::shown_controls(*window, card), QStringLiteral("Open+Update"));
        QCOMPARE(card->versions_to_add, QStringList{"1.1"});
        QCOMPARE(window->menu_item("products")->text_label()->text(), QStringLiteral("My Products (1)"));

        LogCapture log;
        backend->service->set_default_trickle(20000);  // still going when the press is over
        QVERIFY(hrd::test::press(*window, card, "Update"));
        QCOMPARE(window->busy_count(), 2);
        QCOMPARE(window->progress_table().keys(),
                 (QVector<QString>{"download-Cello_1.1.zip", "extract-Cello_1.1.zip"}));
        backend->service->set_default_trickle(0);
        QVERIFY(wait_until([&] { return hrd::test::shows_open(*window, card) && idle(*window, card); }, kRunTimeoutMs));

        QCOMPARE(backend->service->request_count("/files/Cello_1.0.zip"), fetched_main);
        QVERIFY(QFile::exists(product_dir("Cello") + "/Pizzicato/C2.wav"));
        QVERIFY(QFile::exists(product_dir("Cello") + "/Sustain/C2.wav"));
        QVERIFY(!card->to_be_updated);
        QCOMPARE(window->updates_count(), 0);
        QVERIFY(log.contains("Finished, left with: 0"));
        QCOMPARE(window->menu_item("products")->text_label()->text(), QStringLiteral("My Products"));
    }

    // An update that fails is offered again: Resume in the session goes on
    // with the update alone, and after a refresh or a restart the card
    // offers Update, which installs the added version.
    void a_failed_update_is_offered_again()
    {
        open_settings()->setValue("del_archives", true);
        {
            auto window = signed_in({cello});
            Product* card = hrd::test::card(*window, "Cello");
            QVERIFY(hrd::test::press(*window, card, "Install"));
            QVERIFY(
                wait_until([&] { return hrd::test::shows_open(*window, card) && idle(*window, card); }, kRunTimeoutMs));
            window->return_to_login();
        }
        const ProductSpec updated = with_cello_update(cello, fixtures);
        backend->service->set_fault("Cello_1.1.zip", Fault{Fault::ErrorStatus, 0, 500});
        auto window = signed_in({updated});
        Product* card = hrd::test::card(*window, "Cello");
        QVERIFY(hrd::test::press(*window, card, "Update"));
        QVERIFY(
            wait_until([&] { return hrd::test::shows_resume(*window, card) && idle(*window, card); }, kRunTimeoutMs));
        QVERIFY(card->done);
        QCOMPARE(product_versions(*open_settings(), "Cello"), QStringList{"1.0"});

        // Resume fails the same way; it fetched the added version's file
        // alone, not the whole product again.
        const int fetched_main = backend->service->request_count("/files/Cello_1.0.zip");
        QVERIFY(hrd::test::press(*window, card, "Resume"));
        QVERIFY(
            wait_until([&] { return hrd::test::shows_resume(*window, card) && idle(*window, card); }, kRunTimeoutMs));
        QCOMPARE(backend->service->request_count("/files/Cello_1.0.zip"), fetched_main);

        QVERIFY(hrd::test::refresh(*window));
        card = hrd::test::card(*window, "Cello");
        QCOMPARE(hrd::test::shown_controls(*window, card), QStringLiteral("Open+Update"));
        QCOMPARE(window->updates_count(), 1);
        QCOMPARE(window->menu_item("products")->text_label()->text(), QStringLiteral("My Products (1)"));

        QVERIFY(window->close());
        window.reset();
        backend->service->clear_faults();
        window = signed_in({updated});
        card = hrd::test::card(*window, "Cello");
        QCOMPARE(hrd::test::shown_controls(*window, card), QStringLiteral("Open+Update"));
        QCOMPARE(card->versions_to_add, QStringList{"1.1"});
        QVERIFY(hrd::test::press(*window, card, "Update"));
        QVERIFY(wait_until([&] { return hrd::test::shows_open(*window, card) && idle(*window, card); }, kRunTimeoutMs));
        QVERIFY(QFile::exists(product_dir("Cello") + "/Pizzicato/C2.wav"));
        QCOMPARE(product_versions(*open_settings(), "Cello"), (QStringList{"1.0", "1.1"}));
        QCOMPARE(backend->service->request_count("/files/Cello_1.0.zip"), fetched_main);
    }

    // A lost connection that the retries do not ride out: the card offers
    // Resume; the progress page keeps every row (another product's finished
    // ones too) and says on the run's rows where and why it stopped.
    void lost_connection_offers_resume()
    {
        const qint64 size = QFileInfo(fixtures + "/Piano.part2.rar").size();
        auto window = signed_in({piano, keyed(harp, "lost")});
        Product* harp_card = hrd::test::card(*window, "Harp");
        QVERIFY(hrd::test::press(*window, harp_card, "Install"));
        QVERIFY(wait_until([&] { return hrd::test::shows_open(*window, harp_card) && idle(*window, harp_card); },
                           kRunTimeoutMs));

        backend->service->set_fault("Piano.part2.rar", Fault{Fault::DropAfter, size / 2});
        Product* card = hrd::test::card(*window, "Grand Piano");
        QVERIFY(hrd::test::press(*window, card, "Install"));

        QVERIFY(
            wait_until([&] { return hrd::test::shows_resume(*window, card) && idle(*window, card); }, kRunTimeoutMs));
        QVERIFY(!hrd::test::part(*window, card, Part::Title)->isHidden());
        QVERIFY(hrd::test::part(*window, card, Part::DownloadBar)->isHidden());
        QVERIFY(hrd::test::part(*window, card, Part::ExtractBar)->isHidden());
        QCOMPARE(card->stop_cause(), hrd::StopCause::ConnectionLost);
        QVERIFY(!window->banner()->isHidden());  // the paused event shows the banner
        QVERIFY(!window->progress_table().find("download-Piano.part2.rar")->done);
        QCOMPARE(window->progress_page()->groups(), (QStringList{"Grand Piano", "Harp"}));
        QCOMPARE(window->progress_page()->group_rows("Harp").size(), 2);
        QCOMPARE(window->progress_page()->group_rows("Grand Piano").size(), 6);
        QCOMPARE(window->row_figures("download-Piano.part2.rar"), QStringLiteral("Stopped: the connection was lost"));
        for (const QString& key : window->progress_table().keys()) {
            const hrd::ProgressRow* row = window->progress_table().find(key);
            if (row->product == QLatin1String("Grand Piano") && !row->done && key != "download-Piano.part2.rar")
                QCOMPARE(window->row_figures(key), QStringLiteral("Stopped"));
            if (row->done)
                QVERIFY2(!window->row_figures(key).startsWith("Stopped"), qPrintable(key));
        }

        // Resume fetches what is missing (the rest of the cut volume only) and
        // completes; its rows take the stopped ones' places.
        backend->service->clear_faults();
        backend->service->reset_transfer_stats();
        QVERIFY(hrd::test::press(*window, card, "Resume"));
        QVERIFY(window->busy_count() > 0);
        QVERIFY(window->banner()->isHidden());
        QCOMPARE(window->progress_page()->group_rows("Grand Piano").size(), 6);
        QVERIFY(!window->row_figures("download-Piano.part2.rar").startsWith("Stopped"));
        QVERIFY(wait_until([&] { return hrd::test::shows_open(*window, card) && idle(*window, card); }, kRunTimeoutMs));
        QVERIFY(backend->service->bytes_served("Piano.part2.rar") <= size - size / 2 + 1);
        QCOMPARE(file_bytes(product_dir("Grand Piano") + "/Samples/Low/C1.wav"), piano_files["Samples/Low/C1.wav"]);
    }

    // The service refuses connections for a moment during an install: the
    // banner shows while the run retries, the card keeps its bars and the
    // progress page its rows, and the install ends in Open without a click.
    void outage_shorter_than_the_retries_ends_in_open()
    {
        services.retry_pauses_ms = {300, 600, 1200, 2400, 4800};
        backend->service->set_default_trickle(20000);
        auto window = signed_in({piano_keyed("outage")});
        Product* card = hrd::test::card(*window, "Grand Piano");
        QVERIFY(hrd::test::press(*window, card, "Install"));
        QVERIFY(wait_until([&] { return card->processed_down_size > 0; }, kRunTimeoutMs));
        const int rows = window->progress_bars().size();

        LogCapture log;
        backend->service->refuse_connections_for(1500);
        QVERIFY(wait_until([&] { return !window->banner()->isHidden(); }, kRunTimeoutMs));
        QVERIFY(!hrd::test::part(*window, card, Part::DownloadBar)->isHidden());
        QCOMPARE(card->state(), hrd::CardState::Running);
        QCOMPARE(window->progress_bars().size(), rows);
        backend->service->set_default_trickle(0);

        QVERIFY(wait_until([&] { return hrd::test::shows_open(*window, card) && idle(*window, card); }, kRunTimeoutMs));
        QVERIFY(window->banner()->isHidden());  // gone once the transfers went on
        QVERIFY(log.contains_prefix("Connection for "));
        QVERIFY(card->done);
        for (auto it = piano_files.cbegin(); it != piano_files.cend(); ++it)
            QVERIFY2(file_bytes(product_dir("Grand Piano") + "/" + it.key()) == it.value(), qPrintable(it.key()));
    }

    // An outage longer than the retries ends the run with Resume, which
    // completes once the service is back.
    void outage_longer_than_the_retries_ends_in_resume()
    {
        services.retry_pauses_ms = {100, 100, 100};
        backend->service->set_default_trickle(20000);
        auto window = signed_in({piano_keyed("long-outage")});
        Product* card = hrd::test::card(*window, "Grand Piano");
        QVERIFY(hrd::test::press(*window, card, "Install"));
        QVERIFY(wait_until([&] { return card->processed_down_size > 0; }, kRunTimeoutMs));
        backend->service->refuse_connections_for(3000);
        QVERIFY(
            wait_until([&] { return hrd::test::shows_resume(*window, card) && idle(*window, card); }, kRunTimeoutMs));
        QVERIFY(!window->banner()->isHidden());
        QVERIFY(!card->done);

        backend->service->set_default_trickle(0);
        QVERIFY(wait_until([&] { return backend->service->is_running(); }, kRunTimeoutMs));
        QVERIFY(hrd::test::press(*window, card, "Resume"));
        QVERIFY(wait_until([&] { return hrd::test::shows_open(*window, card) && idle(*window, card); }, kRunTimeoutMs));
        for (auto it = piano_files.cbegin(); it != piano_files.cend(); ++it)
            QVERIFY2(file_bytes(product_dir("Grand Piano") + "/" + it.key()) == it.value(), qPrintable(it.key()));
    }

    // Closing the window while a run waits to retry ends the wait at once:
    // the workers are gone long before the minute-long pause would be over.
    void close_during_a_retry_pause_stops_the_workers()
    {
        services.retry_pauses_ms = {60000};
        backend->service->set_default_trickle(20000);
        auto window = signed_in({piano_keyed("close")});
        Product* card = hrd::test::card(*window, "Grand Piano");
        QVERIFY(hrd::test::press(*window, card, "Install"));
        QVERIFY(wait_until([&] { return card->processed_down_size > 0; }, kRunTimeoutMs));
        backend->service->refuse_connections_for(120000);
        QVERIFY(wait_until([&] { return !window->banner()->isHidden(); }, kRunTimeoutMs));

        QElapsedTimer timer;
        timer.start();
        QVERIFY(window->close());
        Product::wait_for_all_runs();  // as the entry does after the event loop
        const qint64 took = timer.elapsed();
        qInfo("workers ended %lld ms after the close", static_cast<long long>(took));
        QVERIFY(!card->run_active());
        QVERIFY(took < 10000);
        QVERIFY(!product_done(*open_settings(), "Grand Piano"));
        window.reset();
        backend->service->set_default_trickle(0);
        QVERIFY(backend->service->start(backend->service->port()));  // ends the outage
    }

    // A second start while a run is busy waits its turn (see
    // test_waiting_runs): it logs as before, leaves the busy count and the
    // progress table alone until its turn, and shows "Waiting".
    void a_second_start_while_busy_waits()
    {
        backend->service->set_default_trickle(20000);
        auto window = signed_in({piano, harp});
        Product* piano_card = hrd::test::card(*window, "Grand Piano");
        Product* harp_card = hrd::test::card(*window, "Harp");
        QVERIFY(hrd::test::press(*window, piano_card, "Install"));
        const int busy = window->busy_count();

        LogCapture log;
        QVERIFY(hrd::test::press(*window, harp_card, "Install"));
        QVERIFY(log.contains("Another product in progress. Please wait."));
        QVERIFY(log.contains(QStringLiteral("Products in process: %1").arg(busy)));
        QCOMPARE(window->busy_count(), busy);
        QVERIFY(harp_card->waiting());
        QCOMPARE(hrd::test::shown_controls(*window, harp_card), QString());
        QCOMPARE(harp_card->state(), hrd::CardState::Waiting);
        QVERIFY(hrd::test::part(*window, harp_card, Part::DownloadBar)->isHidden());
        QVERIFY(!harp_card->run_active());
        QVERIFY(!window->progress_table().contains("download-Harp.zip"));

        window->return_to_login();
        QVERIFY(!harp_card->waiting());
        QVERIFY(wait_until([&] { return !piano_card->run_active(); }, kRunTimeoutMs));
        QVERIFY(!harp_card->run_active());
        backend->service->set_default_trickle(0);
    }

    void logout_during_a_run_then_start_again()
    {
        backend->service->set_default_trickle(20000);
        auto window = signed_in({piano});
        QPointer<Product> card = hrd::test::card(*window, "Grand Piano");
        QVERIFY(hrd::test::press(*window, card, "Install"));
        QVERIFY(wait_until([&] { return card->processed_down_size > 0; }, kRunTimeoutMs));

        QStringList asked;
        window->set_confirm([&](QWidget*, const QString& title, const QString&) {
            asked << title;
            return int(QMessageBox::Ok);
        });
        QTest::mouseClick(window->menu_item("logout"), Qt::LeftButton);
        QCOMPARE(asked, QStringList{"Are you sure?"});
        QCOMPARE(window->busy_count(), 0);
        QVERIFY(card->flags->app_logged_out);
        QVERIFY(wait_until([&] { return !card->run_active(); }, kRunTimeoutMs));
        QVERIFY(!QDir(product_dir("Grand Piano")).exists());

        // The next sign-in accepts a new start at once.
        backend->service->set_default_trickle(0);
        sign_in(*window);
        Product* fresh = hrd::test::card(*window, "Grand Piano");
        QVERIFY(fresh != card.data());
        QCOMPARE(hrd::test::shown_controls(*window, fresh), QStringLiteral("Resume"));
        LogCapture log;
        QVERIFY(hrd::test::press(*window, fresh, "Resume"));
        QVERIFY(log.contains("Currently 8 files in progress."));
        QVERIFY(
            wait_until([&] { return hrd::test::shows_open(*window, fresh) && idle(*window, fresh); }, kRunTimeoutMs));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(card.isNull());  // the old card went once its run had ended
    }

    void close_during_a_run_stops_the_workers()
    {
        backend->service->set_default_trickle(20000);
        auto window = signed_in({piano});
        Product* card = hrd::test::card(*window, "Grand Piano");
        QVERIFY(hrd::test::press(*window, card, "Install"));
        QVERIFY(wait_until([&] { return card->processed_down_size > 0; }, kRunTimeoutMs));

        QVERIFY(window->close());
        QVERIFY(card->flags->app_exited);
        Product::wait_for_all_runs();  // as the entry does after the event loop
        QVERIFY(!card->run_active());
        QVERIFY(!product_done(*open_settings(), "Grand Piano"));
        window.reset();
        backend->service->set_default_trickle(0);
    }
};

QTEST_MAIN(TestCardRuns)
#include "test_card_runs.moc"
