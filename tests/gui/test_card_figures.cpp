// What a customer reads beside the bars: the figures line on a card and on
// each progress row, the product's title above a card's bars, the progress
// page grouped by product, why a run stopped (on the card and on the page),
// and what assistive tools are told (buttons named with their product, the
// selection boxes by their labels, bars by their current text, the quota
// reason as the card's description, the menu's focus frame).

#include "progress_window.h"
#include "run_fixture.h"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QComboBox>
#include <QDir>
#include <QProgressBar>
#include <QRegularExpression>
#include <QtTest>

using hrd::ProgressEvent;
using hrd::ProgressRow;
using hrd::demo::Fault;
using hrd::demo::FileSpec;
using hrd::demo::ProductSpec;
using hrd::test::file_bytes;
using hrd::test::idle;
using hrd::test::kRunTimeoutMs;
using hrd::test::noise;
using hrd::test::wait_until;
using Part = ProductCard::Part;

namespace {

// The size done at the start of a figures line ("49 kB of 400 kB ..."), in bytes; -1 when unreadable.
double size_shown(const QString& figures)
{
    const QStringList words = figures.section(QStringLiteral(" of "), 0, 0).split(QLatin1Char(' '));
    static const QHash<QString, double> units{{"bytes", 1}, {"kB", 1e3}, {"MB", 1e6}, {"GB", 1e9}};
    bool ok = false;
    const double value = words.size() == 2 ? QLocale().toDouble(words[0], &ok) : 0;
    return ok && units.contains(words[1]) ? value * units.value(words[1]) : -1;
}

// "412 kB of 1.8 MB · 8.4 kB/s · about 3 min left" and its shorter forms.
const QRegularExpression kDownloadFigures(QStringLiteral(
    "^\\d[\\d.]* (bytes|kB|MB) of \\d[\\d.]* (kB|MB)( \u00b7 \\d[\\d.]* (bytes|kB|MB)/s( \u00b7 .* left)?)?$"));

ProgressRow row_of(const QString& product, int run, const QString& name, const QString& type)
{
    ProgressRow row;
    row.name = name;
    row.type = type;
    row.product = product;
    row.run = run;
    return row;
}

}  // namespace

class TestCardFigures : public QObject, public hrd::test::RunFixture {
    Q_OBJECT

private:
    ProductSpec organ;  // one stored ZIP of 400 kB
    ProductSpec spent;  // its archive reached the download quota

    std::unique_ptr<MainWindow> signed_in() { return RunFixture::signed_in({organ, spent}); }

private slots:
    void initTestCase()
    {
        QVERIFY(set_up());
        QVERIFY(hrd::demo::write_zip(fixtures + "/Organ.zip", {{"Pipes/C2.wav", noise(400000, 3)}}, false));
        organ = one_archive("Chapel Organ", "Organ.zip");
        spent.title = "Spent Strings";
        spent.versions = QStringList{"1"};
        spent.main_files = {FileSpec{"Spent.zip", fixtures + "/Organ.zip", "1", "5", QString()}};
    }

    void init() { reset(); }

    // During a run the card keeps its title above the bars and tells sizes,
    // speed and time left under them; the bars' accessible names follow
    // their text. The progress rows say the same per archive.
    void figures_during_a_run()
    {
        backend->service->set_fault("Organ.zip", Fault{Fault::Trickle, 0, 500, 100000});
        auto window = signed_in();
        Product* card = hrd::test::card(*window, "Chapel Organ");
        QVERIFY(hrd::test::press(*window, card, "Install"));
        ProductCard* view = hrd::test::card_view(*window, card);
        auto* down_bar = qobject_cast<QProgressBar*>(view->part(Part::DownloadBar));
        // The whole figures line as the card tells assistive tools.
        auto figures_text = [view] {
            QWidget* line = view->part(Part::Figures);
            return line->isHidden() ? QString() : line->accessibleName();
        };
        QVERIFY(view->part(Part::Title)->isHidden());  // the title the card shows at rest
        QVERIFY(!view->part(Part::RunTitleRow)->isHidden());
        QCOMPARE(qobject_cast<QLabel*>(view->part(Part::RunTitle))->text(), QStringLiteral("Chapel Organ"));

        // A speed once bytes have arrived for a second, then the time left.
        // Whenever the bar moves, the size under it is refreshed at once: at
        // the next move it shows at least the size of the move before (the
        // figures' own timer can only make it newer).
        int checked_moves = 0;
        qint64 last_move = -1;
        QString lagging;
        connect(down_bar, &QProgressBar::valueChanged, this, [&] {
            if (last_move >= 0) {
                ++checked_moves;
                const QString shown = figures_text();
                if (size_shown(shown) < size_shown(hrd::format_size(last_move) + QStringLiteral(" of ")))
                    lagging = shown + QStringLiteral(" after the bar moved at ") + hrd::format_size(last_move);
            }
            last_move = card->processed_down_size;
        });
        QVERIFY(wait_until([&] { return figures_text().contains(QStringLiteral(" left")); }, kRunTimeoutMs));
        const QString figures = figures_text();
        QCOMPARE(card->figures_text(), figures);
        QVERIFY2(kDownloadFigures.match(figures).hasMatch(), qPrintable(figures));
        QVERIFY2(figures.contains(QStringLiteral(" of 400 kB \u00b7 ")), qPrintable(figures));
        QCOMPARE(down_bar->accessibleDescription(), figures);
        QVERIFY(down_bar->value() > 0);
        QCOMPARE(down_bar->accessibleName(), down_bar->text());
        QAccessibleInterface* bar = QAccessible::queryAccessibleInterface(down_bar);
        QCOMPARE(bar->text(QAccessible::Name), down_bar->text());
        QVERIFY(bar->valueInterface());
        // The picture gives up room: nothing overlaps, nothing leaves the card.
        QVERIFY(view->part(Part::Picture)->geometry().bottom() < view->part(Part::RunTitleRow)->geometry().top());
        QVERIFY(view->part(Part::Figures)->geometry().bottom() < PRODUCT_HEIGHT);

        // The row learns its speed on its own schedule.
        QVERIFY(wait_until([&] { return window->row_figures("download-Organ.zip").contains(" left"); }, kRunTimeoutMs));
        const QString row = window->row_figures("download-Organ.zip");
        QVERIFY2(kDownloadFigures.match(row).hasMatch(), qPrintable(row));
        QVERIFY2(row.contains(QStringLiteral("kB/s")), qPrintable(row));
        QCOMPARE(window->progress_page()->groups(), QStringList{"Chapel Organ"});
        QCOMPARE(window->progress_page()->group_rows("Chapel Organ").size(), 2);

        QVERIFY(checked_moves > 0);
        QVERIFY2(lagging.isEmpty(), qPrintable(lagging));
        disconnect(down_bar, nullptr, this, nullptr);

        backend->service->clear_faults();
        QVERIFY(wait_until([&] { return card->done && idle(*window, card); }, kRunTimeoutMs));
        QVERIFY(figures_text().isEmpty());  // the lines of the run go with its bars
        QVERIFY(view->part(Part::RunTitleRow)->isHidden());
        QVERIFY(!view->part(Part::Title)->isHidden());
        QCOMPARE(window->row_figures("download-Organ.zip"), QStringLiteral("400 kB of 400 kB"));
        QCOMPARE(window->row_figures("extract-Organ.zip"), QStringLiteral("400 kB of 400 kB"));
    }

    void figures_after_download_only()
    {
        auto window = signed_in();
        Product* card = hrd::test::card(*window, "Chapel Organ");
        QVERIFY(hrd::test::press(*window, card, "Download only"));
        QVERIFY(wait_until([&] { return idle(*window, card); }, kRunTimeoutMs));
        // The run's figures end with what is on disk; the card gives way to
        // its title and Install, the run's lines going with its bars.
        QCOMPARE(card->figures_text(), QStringLiteral("400 kB of 400 kB"));
        QVERIFY(hrd::test::part(*window, card, Part::Figures)->isHidden());
        QVERIFY(!hrd::test::part(*window, card, Part::Title)->isHidden());
        QCOMPARE(hrd::test::shown_controls(*window, card), QStringLiteral("Install"));
        QVERIFY(hrd::test::button(*window, card, "Cancel")->isHidden());
    }

    // The rows' lines from their byte reports, with time under the test's
    // control: sizes, a moving-average speed, time left; no speed once done.
    void row_figures_and_groups()
    {
        qint64 now = 0;
        CardServices fixed_clock = CardServices::system();
        fixed_clock.clock = [&now] { return now; };
        MainWindow window(nullptr, fixed_clock);
        hrd::ProgressTable& table = window.progress_table();
        table.insert("download-Old.zip", row_of("Older Product", 1, "Old.zip", "d"));
        table.insert("download-A.zip", row_of("Newer Product", 2, "A.zip", "d"));
        table.insert("extract-A.zip", row_of("Newer Product", 2, "A.zip", "e"));
        window.populate_progress();
        QCOMPARE(window.progress_page()->groups(), (QStringList{"Newer Product", "Older Product"}));
        QCOMPARE(window.progress_page()->rows().size(), 3);

        window.update_row_figures("download-A.zip", 0, 4000000);
        QCOMPARE(window.row_figures("download-A.zip"), QStringLiteral("0 bytes of 4.0 MB"));  // no speed yet
        now = 2000;
        window.update_row_figures("download-A.zip", 1000000, 4000000);
        QCOMPARE(window.row_figures("download-A.zip"),
                 QStringLiteral("1.0 MB of 4.0 MB \u00b7 500 kB/s \u00b7 under 1 min left"));
        // Nothing more comes: within the window the speed falls to nothing.
        now = 9000;
        QVERIFY(wait_until(
            [&] { return window.row_figures("download-A.zip") == QStringLiteral("1.0 MB of 4.0 MB \u00b7 0 bytes/s"); },
            5000));
        window.update_row_figures("download-A.zip", 4000000, 4000000);
        window.progress_finished("download-A.zip");
        QCOMPARE(window.row_figures("download-A.zip"), QStringLiteral("4.0 MB of 4.0 MB"));
        window.update_row_figures("extract-A.zip", 2000000, 8000000);
        QCOMPARE(window.row_figures("extract-A.zip"), QStringLiteral("2.0 MB of 8.0 MB"));

        // A new run of the older product puts its group on top, its rows
        // above the rows of its earlier run.
        table.insert("download-Old2.zip", row_of("Older Product", 3, "Old2.zip", "d"));
        window.populate_progress();
        QCOMPARE(window.progress_page()->groups(), (QStringList{"Older Product", "Newer Product"}));
        QStringList labels;
        for (QWidget* w : window.progress_page()->group_rows("Older Product"))
            labels << w->findChild<QLabel*>()->text();
        QCOMPARE(labels.first(), QStringLiteral("Downloading Old2.zip"));
        QCOMPARE(labels.last(), QStringLiteral("Downloading Old.zip"));
    }

    // A run of more rows than the page holds shows the rows something
    // happens on, a bounded number at once: the one idle longest gives way.
    void large_run_shows_its_moving_rows()
    {
        MainWindow window;
        hrd::ProgressTable& table = window.progress_table();
        const auto key = [](int i) { return QStringLiteral("download-Part %1.rar").arg(i); };
        for (int i = 0; i < 300; ++i)
            table.insert(key(i), row_of("Large Product", 1, QStringLiteral("Part %1.rar").arg(i), "d"));
        table.insert("download-Small.zip", row_of("Small Product", 1, "Small.zip", "d"));
        window.populate_progress();
        QCOMPARE(window.progress_page()->group_rows("Large Product").size(), 0);
        QCOMPARE(window.progress_page()->group_rows("Small Product").size(), 1);

        window.update_row_figures(key(7), 100, 1000);
        QCOMPARE(window.progress_page()->group_rows("Large Product").size(), 1);
        QCOMPARE(window.row_figures(key(7)), QStringLiteral("100 bytes of 1.0 kB"));
        for (int i = 100; i < 200; ++i)
            window.update_row_figures(key(i), 10, 1000);
        const QList<QWidget*> shown = window.progress_page()->group_rows("Large Product");
        QVERIFY2(shown.size() <= 40, qPrintable(QString::number(shown.size())));
        QVERIFY(shown.size() >= 20);
        // The rows that came later took over the widgets of those that gave
        // way: a run of thousands of rows builds no widget per row.
        const int bars = window.progress_page()->findChildren<QProgressBar*>().size();
        QVERIFY2(bars <= 41, qPrintable(QString::number(bars)));
        // The latest row is on the page; the first, idle since, gave way.
        QStringList labels;
        for (QWidget* w : shown)
            labels << w->findChild<QLabel*>()->text();
        QVERIFY(labels.contains(QStringLiteral("Downloading Part 199.rar")));
        QVERIFY(!labels.contains(QStringLiteral("Downloading Part 7.rar")));
    }

    // A run that ends in Resume says why on the card (one line under its
    // title) and on the row it stopped on, the run's other unfinished rows
    // that they stopped; the line goes when a new run starts.
    void reasons_on_the_card_and_the_row()
    {
        backend->service->set_fault("Organ.zip", Fault{Fault::ErrorStatus, 0, 500});
        auto window = signed_in();
        Product* card = hrd::test::card(*window, "Chapel Organ");
        QVERIFY(hrd::test::press(*window, card, "Install"));
        QVERIFY(
            wait_until([&] { return hrd::test::shows_resume(*window, card) && idle(*window, card); }, kRunTimeoutMs));
        const QString line = QStringLiteral("Stopped: the server answered 500");
        QCOMPARE(card->status_text(), line);
        QCOMPARE(hrd::test::part<QLabel>(*window, card, Part::StatusLine)->text(), line);
        QCOMPARE(hrd::test::card_view(*window, card)->accessibleDescription(), line);
        QCOMPARE(window->row_figures("download-Organ.zip"), line);
        QCOMPARE(window->row_figures("extract-Organ.zip"), QStringLiteral("Stopped"));
        QVERIFY(window->progress_page()->group_status("Chapel Organ").isEmpty());  // said on its row
        QVERIFY(card->figures_text().isEmpty());
        QVERIFY(hrd::test::part(*window, card, Part::Figures)->isHidden());

        backend->service->clear_faults();
        QVERIFY(hrd::test::press(*window, card, "Resume"));
        QVERIFY(card->status_text().isEmpty());
        QVERIFY(hrd::test::part(*window, card, Part::StatusLine)->isHidden());
        QVERIFY(window->progress_table().find("download-Organ.zip")->stopped.isEmpty());
        QVERIFY(wait_until([&] { return card->done && idle(*window, card); }, kRunTimeoutMs));
        QVERIFY(card->status_text().isEmpty());
    }

    // Too little free space: the run ends at once in Resume with the check's
    // own line, on the card and under the product's title on the page.
    void not_enough_free_space()
    {
        // Room for the lock files, not for the install.
        services.free_space = [](const QString&) { return std::optional<int64_t>(64 * 1024); };
        auto window = signed_in();
        Product* card = hrd::test::card(*window, "Chapel Organ");
        QVERIFY(hrd::test::press(*window, card, "Install"));
        QVERIFY(
            wait_until([&] { return hrd::test::shows_resume(*window, card) && idle(*window, card); }, kRunTimeoutMs));
        const QString line = QStringLiteral("Not enough free space: 0.1 GB more needed on %1.")
                                 .arg(QDir::toNativeSeparators(content->path()));
        QCOMPARE(card->status_text(), line);
        QCOMPARE(window->progress_page()->group_status("Chapel Organ"), line);
        QVERIFY(QDir(content->path() + "/Archives").entryList(QDir::Files).isEmpty());
        // The card still holds its size: the picture gave up the room.
        ProductCard* view = hrd::test::card_view(*window, card);
        QCOMPARE(view->height(), PRODUCT_HEIGHT);
        // The picture may arrive after the run stopped: its layout settles a turn later.
        const auto geometry = [&](Part part) { return view->part(part)->geometry(); };
        QVERIFY(wait_until([&] {
            return geometry(Part::Resume).bottom() < PRODUCT_HEIGHT
                   && geometry(Part::Picture).bottom() < geometry(Part::Title).top()
                   && geometry(Part::Title).bottom() < geometry(Part::StatusLine).top();
        }));
    }

    void accessible_names_and_descriptions()
    {
        auto window = signed_in();
        ProductCard* card = hrd::test::card_view(*window, "Chapel Organ");
        auto button = [card](Part which) { return qobject_cast<QPushButton*>(card->part(which)); };
        QCOMPARE(button(Part::Install)->text(), QStringLiteral("Install"));  // what the card reads
        const QList<QPair<QPushButton*, QString>> named{
            {button(Part::Install), "Install Chapel Organ"}, {button(Part::DownloadOnly), "Download only Chapel Organ"},
            {button(Part::Resume), "Resume Chapel Organ"},   {button(Part::Open), "Open Chapel Organ"},
            {button(Part::Update), "Update Chapel Organ"},   {button(Part::Cancel), "Cancel Chapel Organ"}};
        for (const auto& [control, name] : named)
            QCOMPARE(hrd::test::accessible_name(control), name);
        QVERIFY(hrd::test::named<QPushButton>(window.get(), "Install Chapel Organ"));

        // The quota reason is read by everyone, not only under the mouse.
        ProductCard* disabled = hrd::test::card_view(*window, "Spent Strings");
        QVERIFY(!disabled->isEnabled());
        QCOMPARE(disabled->toolTip(), QStringLiteral("No more downloads. Contact support."));
        QCOMPARE(disabled->product()->status_text(), QStringLiteral("No more downloads. Contact support."));
        QCOMPARE(qobject_cast<QLabel*>(disabled->part(Part::StatusLine))->text(),
                 QStringLiteral("No more downloads. Contact support."));
        QCOMPARE(disabled->accessibleDescription(), QStringLiteral("No more downloads. Contact support."));

        // The selection boxes are named by their labels, their choice is the value.
        for (const auto& [name, value] : {std::make_pair(QStringLiteral("Sort By"), QStringLiteral("Recent")),
                                          std::make_pair(QStringLiteral("Filter By"), QStringLiteral("All"))}) {
            QComboBox* box = hrd::test::named<QComboBox>(window.get(), name);
            QVERIFY2(box, qPrintable(name));
            QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(box);
            QCOMPARE(iface->role(), QAccessible::ComboBox);
            QCOMPARE(iface->text(QAccessible::Name), name);
            QCOMPARE(iface->text(QAccessible::Value), value);
            box->setCurrentIndex(1);
            QCOMPARE(iface->text(QAccessible::Name), name);
            QCOMPARE(iface->text(QAccessible::Value), box->itemText(1));
            box->setCurrentIndex(0);
        }
    }

    // Menu items show a frame while the keyboard's focus is on them.
    void menu_focus_frame()
    {
        auto window = signed_in();
        QApplication::setActiveWindow(window.get());
        QVERIFY(wait_until([&] { return window->isActiveWindow(); }));
        IconLabel* progress = window->menu_item("progress");
        IconLabel* products = window->menu_item("products");
        progress->setFocus(Qt::TabFocusReason);
        QVERIFY(wait_until([&] { return progress->hasFocus(); }));
        QVERIFY(progress->focus_frame_shown());
        // Tab moves the focus, and the frame with it.
        QTest::keyClick(progress, Qt::Key_Tab);
        QVERIFY(wait_until([&] { return !progress->hasFocus(); }));
        QVERIFY(!progress->focus_frame_shown());
        auto* next = qobject_cast<IconLabel*>(QApplication::focusWidget());
        QVERIFY(next);
        QVERIFY(next->focus_frame_shown());
        // A press with the mouse gives focus without a frame.
        products->setFocus(Qt::MouseFocusReason);
        QVERIFY(wait_until([&] { return products->hasFocus(); }));
        QVERIFY(!products->focus_frame_shown());
        QVERIFY(!next->focus_frame_shown());
    }
};

QTEST_MAIN(TestCardFigures)
#include "test_card_figures.moc"
