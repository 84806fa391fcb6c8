// The catalogue page signed in to the demo service: the grid's placement,
// sorting, filtering and search; the cards' controls by stored state and files
// on disk, the download-quota check and opening a product folder.

#include "core/app_rules.h"
#include "demo/large_catalogue.h"
#include "gui_session.h"

#include <QComboBox>
#include <QDir>
#include <QScrollBar>
#include <QSpacerItem>
#include <QtTest>

using hrd::demo::FileSpec;
using hrd::demo::ProductSpec;
using hrd::test::Backend;
using hrd::test::LogCapture;

namespace {

// The card's stored state and what lies on disk before the sign-in.
struct Stored {
    bool done = false;     // "<title>/done"
    bool folder = false;   // the product folder exists
    QStringList archives;  // files present in the archives folder
    QStringList versions;  // "<title>/versions"; empty: nothing stored
};

}  // namespace

Q_DECLARE_METATYPE(Stored)

class TestCataloguePage : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<Backend> backend;
    QString root;
    QString files;
    std::unique_ptr<QTemporaryDir> content;
    std::unique_ptr<MainWindow> window;

    ProductSpec product(const QString& title, const QStringList& versions, std::vector<FileSpec> main_files = {})
    {
        if (main_files.empty())
            main_files = {hrd::test::file_spec(QString(title).replace(' ', '_') + ".zip")};
        return hrd::test::plain_product(files, title, versions, main_files);
    }

    void store(const QString& title, const Stored& s)
    {
        auto settings = open_settings();
        if (s.done)
            settings->setValue(title + "/done", true);
        if (!s.versions.isEmpty())
            settings->setValue(title + "/versions", s.versions);
        if (s.folder)
            QVERIFY(QDir().mkpath(content->path() + "/" + title));
        QDir().mkpath(content->path() + "/Archives");
        for (const QString& name : s.archives) {
            QFile f(content->path() + "/Archives/" + name);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("part");
        }
    }

    void sign_in(const std::vector<ProductSpec>& products)
    {
        backend->service->set_products(products);
        window = std::make_unique<MainWindow>();
        QVERIFY(hrd::test::sign_in(*window, backend->user(), backend->password()));
        QVERIFY(hrd::test::on_main_screen(*window));
    }

    CataloguePage* page() const { return window->catalogue_page(); }
    QComboBox* sort_box() const { return hrd::test::named<QComboBox>(page(), "Sort By"); }
    QComboBox* filter_box() const { return hrd::test::named<QComboBox>(page(), "Filter By"); }
    QLineEdit* search_field() const { return hrd::test::named<QLineEdit>(page(), "Search"); }
    CatalogueGrid* grid() const { return page()->grid(); }

    // Every product whose cell is in sight has its card in place, listed
    // among the grid's cards; else `missing` tells the first that has not.
    bool sight_filled(QString* missing) const
    {
        constexpr int kRowStep = PRODUCT_HEIGHT + CatalogueGrid::kSpacing;
        constexpr int kColumnStep = PRODUCT_WIDTH + CatalogueGrid::kSpacing;
        QHash<const Product*, ProductCard*> cards;
        for (ProductCard* card : grid()->cards())
            if (card->isVisible())
                cards.insert(card->product(), card);
        const int top = grid()->verticalScrollBar()->value();
        const int bottom = top + grid()->viewport()->height();
        for (const Product* product : grid()->products()) {
            const hrd::GridCell cell = grid()->cell_of(product);
            const QPoint place(CatalogueGrid::kMargins + cell.column * kColumnStep,
                               CatalogueGrid::kMargins + cell.row * kRowStep);
            if (place.y() >= bottom || place.y() + PRODUCT_HEIGHT <= top)
                continue;
            ProductCard* card = cards.value(product, nullptr);
            if (!card || card->pos() != place) {
                QString bound = QStringLiteral("no card");
                for (ProductCard* other : grid()->cards())
                    if (other->product() == product)
                        bound = QStringLiteral("its card at %1,%2%3")
                                    .arg(other->x())
                                    .arg(other->y())
                                    .arg(other->isVisible() ? "" : " hidden");
                *missing = QStringLiteral("%1 in row %2 at %3,%4 with the sight at %5: %6")
                               .arg(product->product_name)
                               .arg(cell.row)
                               .arg(place.x())
                               .arg(place.y())
                               .arg(top)
                               .arg(bound);
                return false;
            }
        }
        return true;
    }

private slots:
    void initTestCase()
    {
        root = hrd::test::isolate_user_folders();
        files = root + "/files";
        QDir().mkpath(files);
        backend = std::make_unique<Backend>(root + "/service");
        QVERIFY(backend->start());
    }

    void init()
    {
        hrd::test::clear_store();
        content = std::make_unique<QTemporaryDir>(root + "/content-XXXXXX");
        open_settings()->setValue("save_dir_path", content->path());
    }

    void cleanup() { window.reset(); }

    // ---- the page --------------------------------------------------------

    void tool_row_items()
    {
        sign_in({});
        QStringList sort_items;
        for (int i = 0; i < sort_box()->count(); ++i)
            sort_items << sort_box()->itemText(i);
        QCOMPARE(sort_items, hrd::sort_box_items(hrd::current_platform()));
        QStringList filter_items;
        for (int i = 0; i < filter_box()->count(); ++i)
            filter_items << filter_box()->itemText(i);
        QCOMPARE(filter_items, (QStringList{"All", "Installed", "Available", "Updates"}));
        QCOMPARE(page()->current_sort_by(), QStringLiteral("recent"));
        QCOMPARE(page()->current_filter_by(), QStringLiteral("all"));
        QLabel* message = hrd::test::named<QLabel>(page(), "No products found for this user.");
        QVERIFY(message);
        QVERIFY(page()->no_products_shown());
        QVERIFY(!message->isHidden());
    }

    void four_cards_fill_a_row_and_start_the_next()
    {
        sign_in({product("A1", {"1"}), product("B2", {"1"}), product("C3", {"1"}), product("D4", {"1"})});
        window->show();
        window->resize(1720, 900);
        QVERIFY(hrd::test::wait_until([&] { return page()->columns() == 3; }));
        QCOMPARE(hrd::test::grid_cells(*window), (QStringList{"A1@0,0", "B2@0,1", "C3@0,2", "D4@1,0"}));

        // Each card a card's size, with the drop shadow, packed to the top
        // left: 25 pixels around the grid, 36 between cells.
        QStringList places;
        for (const char* title : {"A1", "B2", "C3", "D4"}) {
            ProductCard* card = hrd::test::card_view(*window, title);
            QVERIFY(card && card->isVisible());
            QCOMPARE(card->size(), QSize(PRODUCT_WIDTH, PRODUCT_HEIGHT));
            places << QStringLiteral("%1,%2").arg(card->x()).arg(card->y());
        }
        QCOMPARE(places, (QStringList{"25,25", "431,25", "837,25", "25,381"}));

        // Each card casts its drop shadow on the grid: just under its bottom
        // edge the grid is darker than its own grey halfway to the next row.
        const QImage surface = grid()->widget()->grab().toImage();
        for (const char* title : {"A1", "C3"}) {
            ProductCard* card = hrd::test::card_view(*window, title);
            const int x = card->x() + PRODUCT_WIDTH / 2;
            const int under = qGray(surface.pixel(x, card->y() + PRODUCT_HEIGHT + 2));
            const int clear = qGray(surface.pixel(x, card->y() + PRODUCT_HEIGHT + 18));
            QVERIFY2(under + 8 < clear,
                     qPrintable(QStringLiteral("%1: %2 under, %3 clear").arg(title).arg(under).arg(clear)));
        }

        // Showing fewer products unbinds the cards of the others; their
        // products stay in the catalogue.
        QPointer<Product> first = hrd::test::card(*window, "A1");
        page()->populate_products("D");
        QCOMPARE(hrd::test::grid_cells(*window), QStringList{"D4@0,0"});
        QVERIFY(first);
        QVERIFY(!hrd::test::card_view(*window, "A1"));
        QCOMPARE(grid()->cards().size(), 1);
        QCOMPARE(grid()->cards().first()->product(), hrd::test::card(*window, "D4"));
    }

    void stable_case_insensitive_sort_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<QStringList>("titles");
        QTest::newRow("recent") << 0 << QStringList{"beta", "Alpha", "alpha"};
        QTest::newRow("second item: descending") << 1 << QStringList{"beta", "Alpha", "alpha"};
        QTest::newRow("third item: ascending") << 2 << QStringList{"Alpha", "alpha", "beta"};
    }
    void stable_case_insensitive_sort()
    {
        QFETCH(int, index);
        QFETCH(QStringList, titles);
        sign_in({product("beta", {"1"}), product("Alpha", {"1"}), product("alpha", {"1"})});
        // Start from another item so that every row really changes the box.
        sort_box()->setCurrentIndex(index == 1 ? 2 : 1);
        LogCapture log;
        sort_box()->setCurrentIndex(index);
        const QString item = sort_box()->itemText(index);
        QVERIFY(log.contains("Sorting products by " + item));
        QCOMPARE(page()->current_sort_by(), item.toLower());
        QCOMPARE(hrd::test::grid_titles(*window), titles);
    }

    void filters_search_and_their_interplay()
    {
        // Installed; installed with an update; new with a flagged update; new.
        store("Cello", Stored{true, true, {}, {"1"}});
        store("Harp", Stored{true, true, {}, {"1"}});
        store("Organ", Stored{false, false, {}, {"1"}});
        sign_in({product("Cello", {"1"}), product("Harp", {"1", "2"}), product("Organ", {"1", "2"}),
                 product("Piano", {"1"})});
        auto choose = [&](const QString& text) { filter_box()->setCurrentText(text); };

        choose("Installed");
        QCOMPARE(page()->current_filter_by(), QStringLiteral("installed"));
        QCOMPARE(hrd::test::grid_titles(*window), (QStringList{"Cello", "Harp"}));
        choose("Available");
        QCOMPARE(hrd::test::grid_titles(*window), (QStringList{"Organ", "Piano"}));
        choose("Updates");  // installed or not
        QCOMPARE(hrd::test::grid_titles(*window), (QStringList{"Harp", "Organ"}));

        // Typing searches the whole catalogue, whatever the filter shows.
        choose("Installed");
        QTest::keyClicks(search_field(), "AN");
        QCOMPARE(hrd::test::grid_titles(*window), (QStringList{"Organ", "Piano"}));
        // Text set by the program is no search.
        search_field()->setText("Cello");
        QCOMPARE(hrd::test::grid_titles(*window), (QStringList{"Organ", "Piano"}));
        // Emptying the field shows every card of the default category.
        search_field()->selectAll();
        QTest::keyClick(search_field(), Qt::Key_Delete);
        QCOMPARE(hrd::test::grid_titles(*window), (QStringList{"Cello", "Harp", "Organ", "Piano"}));

        // Choosing a sort shows the whole filtered catalogue, whatever the search holds.
        QTest::keyClicks(search_field(), "harp");
        QCOMPARE(hrd::test::grid_titles(*window), QStringList{"Harp"});
        sort_box()->setCurrentIndex(1);
        QCOMPARE(hrd::test::grid_titles(*window), (QStringList{"Harp", "Cello"}));
    }

    // ---- cards -----------------------------------------------------------

    void card_controls_by_state_data()
    {
        QTest::addColumn<Stored>("stored");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<bool>("done");
        QTest::newRow("never installed") << Stored{} << "Install" << false;
        QTest::newRow("archives partly on disk") << Stored{false, false, {"Cello_2.zip"}, {}} << "Resume" << false;
        QTest::newRow("installed") << Stored{true, true, {}, {"1", "2"}} << "Open" << true;
        QTest::newRow("installed, update pending") << Stored{true, true, {}, {"1"}} << "Open+Update" << true;
        QTest::newRow("installed, archives left over")
            << Stored{true, true, {"Cello_1.zip"}, {"1", "2"}} << "Open" << true;
        QTest::newRow("done but folder deleted") << Stored{true, false, {}, {"1", "2"}} << "Install" << false;
        QTest::newRow("done, folder deleted, archives remain")
            << Stored{true, false, {"Cello_1.zip"}, {"1", "2"}} << "Resume" << false;
        QTest::newRow("another product's archive") << Stored{false, false, {"Harp.zip"}, {}} << "Install" << false;
    }
    void card_controls_by_state()
    {
        QFETCH(Stored, stored);
        QFETCH(QString, shown);
        QFETCH(bool, done);
        store("Cello", stored);
        sign_in(
            {product("Cello", {"1", "2"},
                     {hrd::test::file_spec("Cello_1.zip", "0", "1"), hrd::test::file_spec("Cello_2.zip", "0", "2")})});
        Product* cello = hrd::test::card(*window, "Cello");
        QCOMPARE(hrd::test::shown_controls(*window, "Cello"), shown);
        QCOMPARE(cello->done, done);
        QCOMPARE(hrd::test::part<QLabel>(*window, "Cello", ProductCard::Part::Title)->text(), QStringLiteral("Cello"));
        QVERIFY(hrd::test::card_view(*window, "Cello")->isEnabled());
    }

    void download_quota_data()
    {
        QTest::addColumn<QStringList>("counts");  // download_count of each file
        QTest::addColumn<Stored>("stored");
        QTest::addColumn<bool>("disabled");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QStringList>("lines");  // log lines of the check
        QTest::newRow("a count of 5") << QStringList{"5", "0"} << Stored{} << true << ""
                                      << QStringList{"File Bells_1.zip has reached 5 downloads."};
        QTest::newRow("a count of 6 passes") << QStringList{"6", "0"} << Stored{} << false << "Install"
                                             << QStringList{"Product validated successfully!"};
        QTest::newRow("a file on disk before a file at 5")
            << QStringList{"0", "5"} << Stored{false, false, {"Bells_1.zip"}, {}} << true << ""
            << QStringList{"Downloading of Bells_1.zip is not needed - Done!",
                           "File Bells_2.zip has reached 5 downloads."};
        QTest::newRow("the file at 5 is on disk")
            << QStringList{"5", "0"} << Stored{false, false, {"Bells_1.zip"}, {}} << false << "Resume"
            << QStringList{"Downloading of Bells_1.zip is not needed - Done!", "Product validated successfully!"};
        QTest::newRow("installed, update pending, never disabled")
            << QStringList{"0", "5"} << Stored{true, true, {}, {"1"}} << false << "Open+Update"
            << QStringList{"File Bells_2.zip has reached 5 downloads."};
    }
    void download_quota()
    {
        QFETCH(QStringList, counts);
        QFETCH(Stored, stored);
        QFETCH(bool, disabled);
        QFETCH(QString, shown);
        QFETCH(QStringList, lines);
        store("Bells", stored);
        LogCapture log;
        sign_in({product("Bells", {"1", "2"},
                         {hrd::test::file_spec("Bells_1.zip", counts[0], "1"),
                          hrd::test::file_spec("Bells_2.zip", counts[1], "2")})});
        ProductCard* bells = hrd::test::card_view(*window, "Bells");
        QCOMPARE(!bells->isEnabled(), disabled);
        QCOMPARE(bells->toolTip(), disabled ? QStringLiteral("No more downloads. Contact support.") : QString());
        QCOMPARE(hrd::test::shown_controls(*window, "Bells"), shown);
        QCOMPARE(bells->product()->state() == hrd::CardState::Disabled, disabled);
        QStringList check;
        for (const QString& line : log.lines())
            if (line.startsWith("File ") || line.startsWith("Downloading of ") || line.startsWith("Product valid"))
                check << line;
        QCOMPARE(check, lines);
    }

    // A title that cannot name a folder on this system is still shown, with
    // the reason and without a button to install it; a title with ":" is an
    // ordinary one here.
    void a_title_that_cannot_be_a_folder_name_says_why()
    {
        store("AC/DC Drums", Stored{true, true, {"ACDC.zip"}, {"1"}});
        LogCapture log;
        sign_in({product("AC/DC Drums", {"1"}, {hrd::test::file_spec("ACDC.zip")}), product("Strings: Violin", {"1"})});
        QCOMPARE(hrd::test::grid_titles(*window), (QStringList{"AC/DC Drums", "Strings: Violin"}));
        const QString why = QStringLiteral("Cannot be installed here: a folder name cannot hold \"/\".");
        ProductCard* drums = hrd::test::card_view(*window, "AC/DC Drums");
        QVERIFY(!drums->isEnabled());
        QCOMPARE(drums->product()->status_text(), why);
        QCOMPARE(hrd::test::part<QLabel>(*window, "AC/DC Drums", ProductCard::Part::StatusLine)->text(), why);
        QCOMPARE(drums->accessibleDescription(), why);
        QCOMPARE(hrd::test::shown_controls(*window, "AC/DC Drums"), QString());
        QVERIFY(!drums->product()->done);
        QVERIFY(log.contains("AC/DC Drums " + why));
        ProductCard* violin = hrd::test::card_view(*window, "Strings: Violin");
        QVERIFY(violin->isEnabled());
        QCOMPARE(hrd::test::shown_controls(*window, "Strings: Violin"), QStringLiteral("Install"));
        QVERIFY(violin->product()->status_text().isEmpty());
    }

    // Cards come at once with a neutral placeholder; pictures follow from the
    // workers. Cards deleted before their pictures arrive are skipped.
    void pictures_follow_the_cards()
    {
        std::vector<ProductSpec> products;
        for (int i = 0; i < 8; ++i) {
            ProductSpec p = product(QStringLiteral("Pictured %1").arg(i), {"1"});
            p.image_path = files + QStringLiteral("/pictured-%1.png").arg(i);
            QFile f(p.image_path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(hrd::demo::make_picture_png(i + 1));
            products.push_back(p);
        }
        auto placeholder = [&](const QString& title) {
            QLabel* picture = hrd::test::part<QLabel>(*window, title, ProductCard::Part::Picture);
            return picture->pixmap(Qt::ReturnByValue).toImage().pixel(PRODUCT_WIDTH / 2, 10) == qRgb(0x52, 0x52, 0x52);
        };
        backend->service->set_picture_delay(400);
        sign_in(products);
        window->show();
        QCOMPARE(hrd::test::grid_titles(*window).size(), 8);
        for (const QString& title : window->products().keys())
            QVERIFY(placeholder(title));
        QVERIFY(hrd::test::wait_until([&] {
            for (const QString& title : window->products().keys())
                if (placeholder(title))
                    return false;
            return true;
        }));

        // Replaced while their pictures are on the way: a refresh, a logout
        // and a new sign-in, then the window itself goes.
        QVERIFY(hrd::test::refresh(*window));
        window->return_to_login();
        QVERIFY(hrd::test::sign_in(*window, backend->user(), backend->password()));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        window.reset();
        QTest::qWait(500);
        backend->service->set_picture_delay(0);
    }

    // The grid has as many columns as its width holds and reflows.
    void grid_reflows_with_the_window_width()
    {
        sign_in({product("A1", {"1"}), product("B2", {"1"}), product("C3", {"1"}), product("D4", {"1"})});
        window->show();
        window->activate_products_page();
        const QStringList three{"A1@0,0", "B2@0,1", "C3@0,2", "D4@1,0"};
        window->resize(1720, 900);
        QVERIFY(hrd::test::wait_until([&] { return page()->columns() == 3; }));
        QCOMPARE(hrd::test::grid_cells(*window), three);
        window->resize(1100, 700);
        QVERIFY(hrd::test::wait_until([&] { return page()->columns() < 3; }));
        const int columns = page()->columns();
        QStringList cells;
        for (int i = 0; i < 4; ++i)
            cells << QStringLiteral("%1@%2,%3")
                         .arg(QStringList{"A1", "B2", "C3", "D4"}[i])
                         .arg(i / columns)
                         .arg(i % columns);
        QCOMPARE(hrd::test::grid_cells(*window), cells);
        // A filter shown before the reflow stays shown after it.
        filter_box()->setCurrentText("Available");
        window->resize(1720, 900);
        QVERIFY(hrd::test::wait_until([&] { return page()->columns() == 3; }));
        QCOMPARE(hrd::test::grid_cells(*window), three);
        QCOMPARE(page()->current_filter_by(), QStringLiteral("available"));
    }

    // A customer of 2,000 products scrolls a page at a time from the first
    // card to the last and installs it. At every stop each product in sight
    // has a card in its cell, the grid holds cards only for what is near the
    // sight, and the last card is found and pressed by its accessible name as
    // any other. Its run goes on while the customer scrolls back to the top
    // (the card shows other products meanwhile) and it shows Open on return.
    void scrolls_two_thousand_products_to_the_last_and_installs_it()
    {
        const std::vector<ProductSpec> products = hrd::demo::large_catalogue(root + "/large", {});
        QCOMPARE(int(products.size()), 2000);
        sign_in(products);
        window->show();
        window->resize(1720, 900);
        QVERIFY(hrd::test::wait_until([&] { return page()->columns() == 3; }));
        QCOMPARE(grid()->products().size(), 2000);

        QScrollBar* bar = grid()->verticalScrollBar();
        int stops = 0;
        int most_cards = 0;
        for (;;) {
            QString missing;
            QVERIFY2(hrd::test::wait_until([&] { return sight_filled(&missing); }), qPrintable(missing));
            most_cards = std::max<int>(most_cards, grid()->findChildren<ProductCard*>().size());
            if (bar->value() >= bar->maximum())
                break;
            bar->triggerAction(QAbstractSlider::SliderPageStepAdd);
            ++stops;
        }
        QVERIFY2(stops > 300, qPrintable(QString::number(stops)));
        QVERIFY2(most_cards <= 40, qPrintable(QString::number(most_cards)));

        const Product* last = grid()->products().last();
        const QString title = last->product_name;
        auto* install = hrd::test::named<QPushButton>(grid(), "Install " + title);
        QVERIFY(install && install->isVisible());
        QTest::mouseClick(install, Qt::LeftButton);
        QVERIFY(window->busy_count() > 0);
        // The card pressed holds the focus; scrolled away, the sight stays.
        bar->setValue(0);
        QString missing;
        QVERIFY2(hrd::test::wait_until([&] { return sight_filled(&missing); }), qPrintable(missing));
        QCOMPARE(bar->value(), 0);
        QVERIFY(hrd::test::wait_until([&] { return last->state() == hrd::CardState::Installed; }, 60000));
        QVERIFY(QFile::exists(content->path() + "/" + title + "/Samples/A4.wav"));
        QPushButton* open = nullptr;
        QVERIFY2(hrd::test::wait_until([&] {
                     bar->setValue(bar->maximum());
                     open = hrd::test::named<QPushButton>(grid(), "Open " + title);
                     return sight_filled(&missing) && open && open->isVisible();
                 }),
                 qPrintable(QStringLiteral("%1 (bottom %2)").arg(missing).arg(bar->maximum())));
    }

    // A catalogue built a slice at a time hands the grid its products as they
    // are made: once built, the grid shows what ordering the whole catalogue
    // shows, a title given twice once, in the place of its first product.
    void a_catalogue_built_in_slices_shows_what_the_whole_shows()
    {
        std::vector<ProductSpec> products;
        products.reserve(1500);
        for (int i = 0; i < 1500; ++i)
            products.push_back(
                product(QStringLiteral("Product %1").arg(i % 7 == 6 ? i - 3 : i, 4, 10, QLatin1Char('0')), {"1"}));
        sign_in(products);
        QVERIFY(hrd::test::wait_until([&] { return !window->signing_in(); }, 60000));
        const QVector<Product*> built = grid()->products();
        QCOMPARE(built.size(), window->products().size());
        page()->repopulate();
        QCOMPARE(grid()->products(), built);
    }

    void the_sight_moving_while_cards_are_placed()
    {
        std::vector<ProductSpec> products;
        products.reserve(61);
        for (int i = 0; i < 61; ++i)
            products.push_back(product(QStringLiteral("P%1").arg(i, 2, 10, QLatin1Char('0')), {"1"}));
        sign_in(products);
        window->show();
        window->resize(1720, 900);
        QVERIFY(hrd::test::wait_until([&] { return page()->columns() == 3; }));
        QScrollBar* bar = grid()->verticalScrollBar();
        QString missing;
        auto settle = [&](int value) {
            bar->setValue(value);
            return hrd::test::wait_until([&] { return sight_filled(&missing); });
        };

        // A card holding the keyboard focus (as after a press on its button)
        // goes out of sight as the window gets shorter: hiding it must not
        // take the sight down to the cards after it, whichever of them is
        // hidden first.
        // Four rows of cards: three in sight, one beneath.
        window->resize(1720, 1300);
        QVERIFY(settle(0));
        QVERIFY(hrd::test::wait_until([&] { return grid()->cards().size() == 12; }));
        QVector<const Product*> lower;
        for (ProductCard* card : grid()->cards())
            if (grid()->cell_of(card->product()).row >= 2)
                lower << card->product();
        QCOMPARE(lower.size(), 6);
        for (const Product* product : lower) {
            window->resize(1720, 1300);
            QVERIFY(settle(0));
            ProductCard* card = nullptr;
            for (ProductCard* shown : grid()->cards())
                if (shown->product() == product)
                    card = shown;
            QVERIFY(card && card->isVisible());
            card->setFocus(Qt::MouseFocusReason);
            window->resize(1720, 520);
            QVERIFY(hrd::test::wait_until([&] { return grid()->cards().size() < 12 && sight_filled(&missing); }));
            QVERIFY2(bar->value() == 0,
                     qPrintable(product->product_name + " took the sight to " + QString::number(bar->value())));
            QVERIFY(card->isHidden());
        }
        window->resize(1720, 900);

        // The sight moved again while a placement hides the cards it has no
        // more use for: the cards follow the last sight.
        class ScrollOnHide : public QObject {
        public:
            explicit ScrollOnHide(QScrollBar* bar) : bar_(bar) {}
            bool armed = false;

        protected:
            bool eventFilter(QObject* watched, QEvent* event) override
            {
                if (armed && event->type() == QEvent::Hide && qobject_cast<ProductCard*>(watched)) {
                    armed = false;
                    bar_->setValue(0);
                }
                return false;
            }

        private:
            QScrollBar* bar_;
        };
        QVERIFY(settle(bar->maximum() / 2));
        ScrollOnHide scroll_on_hide(bar);
        for (ProductCard* card : grid()->findChildren<ProductCard*>())
            card->installEventFilter(&scroll_on_hide);
        scroll_on_hide.armed = true;
        bar->setValue(bar->maximum());
        QVERIFY(!scroll_on_hide.armed);

        QCOMPARE(bar->value(), 0);
        QVERIFY2(hrd::test::wait_until([&] { return sight_filled(&missing); }), qPrintable(missing));
        // The grid lists the cards it shows, each in its product's cell, in
        // the grid's order (the keyboard's and assistive tools' order too).
        int previous = -1;
        for (ProductCard* card : grid()->cards()) {
            QVERIFY(card->isVisible() && card->product());
            const int index = grid()->products().indexOf(card->product());
            QVERIFY2(index > previous, qPrintable(card->product()->product_name));
            previous = index;
        }
    }

    void opening_the_product_folder()
    {
        QStringList opened;
        store("Installed", Stored{true, true, {}, {"1"}});
        sign_in({product("Installed", {"1"}), product("New", {"1"})});
        CardServices services = CardServices::system();
        services.open_folder = [&](const QString& path) {
            opened << path;
            return true;
        };
        window->set_services(services);

        // Never installed: the picture only logs the missing folder.
        LogCapture log;
        QTest::mouseClick(hrd::test::part(*window, "New", ProductCard::Part::Picture), Qt::LeftButton);
        const QString missing = QDir(content->path()).absoluteFilePath("New");
        QVERIFY(log.contains(QStringLiteral("Directory %1 does not exists.").arg(missing)));
        QVERIFY(opened.isEmpty());

        // Installed: Open shows the folder.
        window->show();
        QVERIFY(hrd::test::press(*window, "Installed", "Open"));
        QCOMPARE(opened, QStringList{QDir(content->path()).absoluteFilePath("Installed")});
    }
};

QTEST_MAIN(TestCataloguePage)
#include "test_catalogue_page.moc"
