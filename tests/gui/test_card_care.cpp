// Verify, Repair and Uninstall from an installed product's card, end to end:
// the product installed from the demo service on loopback, its files damaged
// on a real temporary disk, the card's menu pressed, the questions answered.

#include "library_actions.h"
#include "run_fixture.h"

#include "core/figures.h"
#include "core/manifest.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMenu>
#include <QProgressBar>
#include <QToolButton>
#include <QtTest>
#include <sys/stat.h>

using hrd::demo::FileSpec;
using hrd::demo::ProductSpec;
using hrd::test::file_bytes;
using hrd::test::kRunTimeoutMs;
using hrd::test::noise;
using hrd::test::wait_until;
using Part = ProductCard::Part;

namespace {

// What the product's ZIP holds.
const QMap<QString, QByteArray>& harp_files()
{
    static const QMap<QString, QByteArray> files{
        {"Samples/A4.wav", noise(70000, 11)},
        {"Samples/C5.wav", noise(50000, 12)},
        {"Samples/Soft/E5.wav", noise(40000, 13)},
        {"Presets/Harp.preset", noise(3000, 14)},
    };
    return files;
}

void write_file(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

qint64 inode_of(const QString& path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? static_cast<qint64>(st.st_ino) : -1;
}

}  // namespace

class TestCardCare : public QObject, public hrd::test::RunFixture {
    Q_OBJECT

private:
    int serial = 0;
    // The questions asked (title and text) and the answers the test gives.
    QStringList asked;
    bool answer = true;

    // The harp, with download keys of its own: each install counts towards
    // the quota of five downloads of a key.
    ProductSpec harp()
    {
        ProductSpec p;
        p.title = "Harp";
        p.versions = QStringList{"1"};
        p.main_files = {
            FileSpec{"Harp.zip", fixtures + "/Harp.zip", "1", "0", QStringLiteral("harp-%1").arg(++serial)}};
        return p;
    }

    std::unique_ptr<MainWindow> installed(const ProductSpec& product)
    {
        backend->service->set_products({product});
        auto window = open_window(false);
        window->library_actions()->set_ask([this](QWidget*, const QString& title, const QString& text, const QString&) {
            asked << title + " | " + text;
            return answer;
        });
        if (!sign_in(*window))
            return nullptr;
        Product* card = window->product(product.title);
        if (!card || !hrd::test::press(*window, card, "Install"))
            return nullptr;
        if (!wait_until([&] { return hrd::test::shows_open(*window, card) && window->busy_count() == 0; },
                        kRunTimeoutMs))
            return nullptr;
        return window;
    }

    // Chooses an entry of the card's menu ("Verify", "Repair", "Uninstall")
    // and waits until what it started has ended.
    static bool choose(MainWindow& window, Product* card, const QString& entry)
    {
        auto* manage =
            hrd::test::named<QToolButton>(hrd::test::card_view(window, card), "Manage " + card->product_name);
        if (!manage || !manage->isVisibleTo(hrd::test::card_view(window, card)))
            return false;
        QAction* action = nullptr;
        for (QAction* a : manage->menu()->actions())
            if (a->text() == entry)
                action = a;
        if (!action || !action->isEnabled())
            return false;
        action->trigger();
        return wait_until([&] { return !window.library_actions()->busy(card) && !card->care_busy(); }, kRunTimeoutMs);
    }

    static QString card_line(MainWindow& window, Product* card)
    {
        auto* line = hrd::test::part<QLabel>(window, card, Part::StatusLine);
        return line && !line->isHidden() ? line->text() : QString();
    }

    QString product_dir() const { return content->path() + "/Harp"; }
    QString archive() const { return content->path() + "/Archives/Harp.zip"; }

    // Deletes one file, cuts one short and changes one byte of another (same size).
    void damage()
    {
        QVERIFY(QFile::remove(product_dir() + "/Samples/A4.wav"));
        QFile cut(product_dir() + "/Samples/C5.wav");
        QVERIFY(cut.resize(1000));
        QByteArray changed = harp_files()["Samples/Soft/E5.wav"];
        changed[20000] = static_cast<char>(changed[20000] ^ 0x5a);
        write_file(product_dir() + "/Samples/Soft/E5.wav", changed);
    }

    void expect_whole()
    {
        for (auto it = harp_files().cbegin(); it != harp_files().cend(); ++it)
            QVERIFY2(file_bytes(product_dir() + "/" + it.key()) == it.value(), qPrintable(it.key()));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(set_up());
        std::vector<std::pair<QString, QByteArray>> items{{"Samples/", {}}};
        for (auto it = harp_files().cbegin(); it != harp_files().cend(); ++it)
            items.push_back({it.key(), it.value()});
        QVERIFY(hrd::demo::write_zip(fixtures + "/Harp.zip", items));
    }

    void init()
    {
        reset();
        QDir(LibraryActions::manifests_folder()).removeRecursively();
        asked.clear();
        answer = true;
    }

    // A check finds a file deleted, one cut short and one changed; Repair
    // writes those three again from the archive on disk, byte for byte, and
    // no other file; nothing is downloaded.
    void verify_finds_damage_and_repair_restores_it()
    {
        auto window = installed(harp());
        QVERIFY(window);
        Product* card = window->product("Harp");
        // The install kept the list of its files.
        const auto kept = hrd::read_manifest(hrd::manifest_path(LibraryActions::manifests_folder(), "Harp"));
        QVERIFY(kept);
        QCOMPARE(int(kept->files.size()), harp_files().size());

        QVERIFY(choose(*window, card, "Verify"));
        QCOMPARE(card_line(*window, card), QStringLiteral("All 4 files are fine"));
        QVERIFY(!card->repair_offered());
        // Its row on the progress page, finished, with its figures.
        QVERIFY(window->progress_table().find("verify-Harp"));
        QVERIFY(window->progress_table().find("verify-Harp")->done);
        QCOMPARE(window->progress_bars().value("verify-Harp")->value(), 100);
        QVERIFY(window->row_figures("verify-Harp").contains(" of "));

        damage();
        QVERIFY(choose(*window, card, "Verify"));
        QCOMPARE(card_line(*window, card), QStringLiteral("3 files are missing or damaged"));
        QVERIFY(card->repair_offered());
        auto* repair = hrd::test::button(*window, card, "Repair");
        QVERIFY(repair && repair->isVisibleTo(hrd::test::card_view(*window, card)));

        const qint64 untouched = inode_of(product_dir() + "/Presets/Harp.preset");
        const int fetched = backend->service->request_count("/files/Harp.zip");
        QTest::mouseClick(repair, Qt::LeftButton);
        QVERIFY(wait_until([&] { return !card->care_busy(); }, kRunTimeoutMs));
        QCOMPARE(card_line(*window, card), QStringLiteral("3 files repaired \u00b7 All 4 files are fine"));
        expect_whole();
        QCOMPARE(inode_of(product_dir() + "/Presets/Harp.preset"), untouched);  // not written again
        QCOMPARE(backend->service->request_count("/files/Harp.zip"), fetched);
        QVERIFY(asked.isEmpty());
        QVERIFY(!card->repair_offered());
        QVERIFY(hrd::test::shows_open(*window, card));
    }

    // While a check works the card shows a run's looks and starts no run.
    void no_run_during_a_check()
    {
        auto window = installed(harp());
        QVERIFY(window);
        Product* card = window->product("Harp");
        window->library_actions()->verify(card);
        QVERIFY(card->care_busy());
        QCOMPARE(card->state(), hrd::CardState::Running);
        QVERIFY(!hrd::test::part(*window, card, Part::DownloadBar)->isHidden());
        QVERIFY(hrd::test::part(*window, card, Part::OpenRow)->isHidden());
        card->download_product();
        card->update_product();
        QVERIFY(!card->run_active() && !card->waiting() && !card->starting());
        QCOMPARE(window->busy_count(), 0);
        QVERIFY(wait_until([&] { return !card->care_busy(); }, kRunTimeoutMs));
        QVERIFY(hrd::test::shows_open(*window, card));
    }

    // An archive no longer on disk: the question names it and the downloads
    // it uses, and nothing is fetched before the answer; once agreed, the
    // archive comes through a run and the files are written again.
    void repair_asks_before_a_download()
    {
        ProductSpec product = harp();
        auto window = installed(product);
        QVERIFY(window);
        Product* card = window->product("Harp");
        QVERIFY(QFile::remove(archive()));
        QFile::remove(archive() + ".resume");
        damage();

        const int fetched = backend->service->request_count("/files/Harp.zip");
        const int reports = backend->service->report_count(product.main_files[0].key);
        answer = false;
        QVERIFY(choose(*window, card, "Repair"));  // checks first, then asks
        QCOMPARE(asked, QStringList{"Repair Harp | Repairing needs 1 archive downloaded again, which uses 1 of "
                                    "your downloads: Harp.zip"});
        QCOMPARE(backend->service->request_count("/files/Harp.zip"), fetched);
        QVERIFY(!QFileInfo::exists(product_dir() + "/Samples/A4.wav"));
        QCOMPARE(card_line(*window, card), QStringLiteral("3 files are missing or damaged"));

        answer = true;
        asked.clear();
        QTest::mouseClick(hrd::test::button(*window, card, "Repair"), Qt::LeftButton);
        QCOMPARE(asked.size(), 1);
        QVERIFY(wait_until([&] { return card_line(*window, card).startsWith("3 files repaired"); }, kRunTimeoutMs));
        expect_whole();
        QVERIFY(backend->service->request_count("/files/Harp.zip") > fetched);
        QCOMPARE(backend->service->report_count(product.main_files[0].key), reports + 1);
        QVERIFY(card->done);
        QVERIFY(hrd::test::shows_open(*window, card));
    }

    // Without a kept list and without its archives, the list is made from the
    // files on disk, and the card says that earlier damage cannot be seen.
    void a_list_made_from_disk_says_so()
    {
        auto window = installed(harp());
        QVERIFY(window);
        Product* card = window->product("Harp");
        // As a product installed before lists were kept.
        QVERIFY(QFile::remove(hrd::manifest_path(LibraryActions::manifests_folder(), "Harp")));
        QVERIFY(QFile::remove(archive()));
        QVERIFY(choose(*window, card, "Verify"));
        QVERIFY2(card_line(*window, card).startsWith("All 4 files are fine. No list of its files was kept"),
                 qPrintable(card_line(*window, card)));
        QVERIFY(card_line(*window, card).endsWith("damage done before then cannot be seen."));
    }

    // Verify all in Settings checks the installed products one after another
    // and leaves a product not installed alone.
    void verify_all_checks_one_after_another()
    {
        ProductSpec cello = harp();
        cello.title = "Cello";
        cello.main_files[0].key += "-cello";
        ProductSpec viola = harp();
        viola.title = "Viola";  // never installed
        viola.main_files[0].key += "-viola";
        backend->service->set_products({harp(), cello, viola});
        auto window = std::make_unique<MainWindow>(nullptr, CardServices::system());
        window->show();
        QVERIFY(sign_in(*window));
        for (const char* title : {"Harp", "Cello"}) {
            Product* card = window->product(title);
            QVERIFY(hrd::test::press(*window, card, "Install"));
            QVERIFY(wait_until([&] { return hrd::test::shows_open(*window, card) && window->busy_count() == 0; },
                               kRunTimeoutMs));
        }
        QVERIFY(QFile::remove(content->path() + "/Cello/Presets/Harp.preset"));

        window->activate_settings_page();
        auto* verify_all = hrd::test::named<QPushButton>(window.get(), "Verify all");
        QVERIFY(verify_all);
        QTest::mouseClick(verify_all, Qt::LeftButton);
        // One check at a time: the second product waits for the first.
        QVERIFY(window->product("Harp")->care_busy());
        QVERIFY(!window->product("Cello")->care_busy());
        QCOMPARE(window->library_actions()->queued(), 1);
        window->activate_products_page();
        QVERIFY(wait_until(
            [&] { return window->library_actions()->queued() == 0 && !window->product("Cello")->care_busy(); },
            kRunTimeoutMs));
        QCOMPARE(window->product("Harp")->status_text(), QStringLiteral("All 4 files are fine"));
        QCOMPARE(window->product("Cello")->status_text(), QStringLiteral("1 file is missing or damaged"));
        QCOMPARE(window->product("Viola")->status_text(), QString());
        QVERIFY(!window->progress_table().find("verify-Viola"));
    }

    // Uninstall asks, naming the product and the size it frees; it removes
    // the product's files and the folders left empty, keeps what the
    // customer added, treats the archives as the setting says, and the card
    // offers Install again, as for a product never installed.
    void uninstall_keeps_added_files_data()
    {
        QTest::addColumn<bool>("delete_archives");
        QTest::newRow("archives kept") << false;
        QTest::newRow("archives deleted") << true;
    }
    void uninstall_keeps_added_files()
    {
        QFETCH(bool, delete_archives);
        auto window = installed(harp());
        QVERIFY(window);
        Product* card = window->product("Harp");
        open_settings()->setValue("del_archives", delete_archives);
        write_file(product_dir() + "/Samples/My take.wav", "mine");
        write_file(product_dir() + "/Notes/todo.txt", "mine too");
        qint64 size = 0;
        for (const QByteArray& bytes : harp_files())
            size += bytes.size();

        answer = false;
        QVERIFY(choose(*window, card, "Uninstall"));
        const QString question =
            QStringLiteral("Uninstall Harp | Uninstall Harp? This frees %1; files you added to its "
                           "folder are kept.")
                .arg(hrd::format_size(size));
        QCOMPARE(asked, QStringList{question});
        expect_whole();  // Cancel removes nothing
        QVERIFY(hrd::test::shows_open(*window, card));

        answer = true;
        QVERIFY(choose(*window, card, "Uninstall"));
        for (const QString& path : harp_files().keys())
            QVERIFY2(!QFileInfo::exists(product_dir() + "/" + path), qPrintable(path));
        QVERIFY(!QFileInfo::exists(product_dir() + "/Presets"));  // left empty, so removed
        QCOMPARE(file_bytes(product_dir() + "/Samples/My take.wav"), QByteArray("mine"));
        QCOMPARE(file_bytes(product_dir() + "/Notes/todo.txt"), QByteArray("mine too"));
        QCOMPARE(QFileInfo::exists(archive()), !delete_archives);
        QVERIFY(!QFileInfo::exists(hrd::manifest_path(LibraryActions::manifests_folder(), "Harp")));

        QCOMPARE(hrd::test::shown_controls(*window, card), QStringLiteral("Install"));
        QVERIFY(!card->done);
        QVERIFY(!product_done(*open_settings(), "Harp"));
    }
};

QTEST_MAIN(TestCardCare)
#include "test_card_care.moc"
