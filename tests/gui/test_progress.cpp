// Progress bookkeeping of the main window and the progress page: row widgets
// for the unfinished rows, progress, finished and paused events, and the
// emptying at sign-in.

#include "gui_session.h"
#include "progress_window.h"

#include <QLabel>
#include <QProgressBar>
#include <QtTest>

using hrd::ProgressEvent;
using hrd::ProgressRow;
using hrd::test::Backend;
using hrd::test::LogCapture;

namespace {

// Compared character for character with what the page sets, so a change of spacing or order there
// fails the test even if the bar looks the same.
const char* const ROW_BAR_STYLE =
    "QProgressBar {border: 3px solid #696969; background-color: #696969; border-radius: 15px; text-align: center;} "
    "QProgressBar::chunk {margin-left: 10px; margin-right: 10px; background-color: #7B7B7B; border-radius: 15px;}";
// Chunk and background share one colour here, so a finished bar looks evenly filled whatever its
// value.
const char* const FINISHED_BAR_STYLE =
    "QProgressBar {border: 3px solid #686868; background-color: #43767E; border-radius: 15px; text-align: center;} "
    "QProgressBar::chunk {margin-left: 10px; margin-right: 10px; background-color: #43767E; border-radius: 15px;}";

// The braces fill ProgressRow by position, so a field added or moved in that struct shifts these
// values. Only a "d" row gets a URL; any other type gets an empty one. The table key is not made
// here: callers pass it to insert().
ProgressRow row(const QString& name, const QString& type, bool done = false)
{
    return ProgressRow{
        name, type == "d" ? "http://127.0.0.1:1/files/" + name : QString(), 0, done, type, QString(), 0, QString()};
}

// The label and the bar of a row widget of the page.
QLabel* row_label(QWidget* widget)
{
    // findChild searches the whole subtree and gives null when nothing matches. The tests
    // dereference the result unchecked, so a row widget must hold a label and a bar.
    return widget->findChild<QLabel*>();
}
QProgressBar* row_bar(QWidget* widget)
{
    return widget->findChild<QProgressBar*>();
}

}  // namespace

// Each test builds its own MainWindow, so tables, bars and page rows never carry over from one
// test to the next. Only the backend is shared, and only the sign-in test talks to it.
class TestProgress : public QObject {
    Q_OBJECT

private:
    // Created in initTestCase and not with the object, because its folder lies under the root that
    // isolate_user_folders() returns.
    std::unique_ptr<Backend> backend;

    // The rows of a run of a ZIP and a two-volume RAR set, the second
    // volume's download already finished.
    static void register_run(MainWindow& window)
    {
        // The key, not the name, identifies a row: "Strings.zip" appears once under "download-"
        // and once under "extract-". Events must carry the same full key to find their bar.
        window.progress_table().insert("download-Strings.zip", row("Strings.zip", "d"));
        window.progress_table().insert("download-Strings.part1.rar", row("Strings.part1.rar", "d"));
        // The only finished row: five entries in the table therefore give four widgets on the
        // page.
        window.progress_table().insert("download-Strings.part2.rar", row("Strings.part2.rar", "d", true));
        window.progress_table().insert("extract-Strings.zip", row("Strings.zip", "e"));
        window.progress_table().insert("extract-Strings.part1.rar", row("Strings.part1.rar", "e"));
    }

private slots:
    void initTestCase()
    {
        const QString root = hrd::test::isolate_user_folders();
        backend = std::make_unique<Backend>(root + "/service");
        QVERIFY(backend->start());
        backend->service->set_products({});
    }

    void rows_of_the_page()
    {
        MainWindow window;
        // Shown first so that the later isHidden() check proves populate_progress() hid it. The
        // window itself is never shown, which is why the tests ask isHidden(): isVisible() would
        // be false either way.
        window.banner()->show();
        register_run(window);
        LogCapture log;
        window.populate_progress();

        QCOMPARE(log.lines().first(), QStringLiteral("Called populate."));
        // The finished row gets no widget, yet populating still logs it.
        QVERIFY(log.contains("d download-Strings.part2.rar"));
        QVERIFY(window.banner()->isHidden());

        const QList<QWidget*> rows = window.progress_page()->rows();
        QStringList labels, texts;
        for (QWidget* widget : rows) {
            QCOMPARE(widget->styleSheet(),
                     QStringLiteral("background-color: #585858; border-radius: 15%; color: #A9A9A9"));
            // Plain text keeps markup characters in a name from being rendered as rich text.
            QCOMPARE(row_label(widget)->textFormat(), Qt::PlainText);
            QCOMPARE(row_bar(widget)->styleSheet(), QString::fromLatin1(ROW_BAR_STYLE));
            QCOMPARE(row_bar(widget)->value(), 0);
            labels << row_label(widget)->text();
            texts << row_bar(widget)->text();
        }
        // Widgets come in the order the rows were registered. Extraction labels name the content
        // instead of the archive: here the ZIP gives Instruments and the RAR set Samples.
        QCOMPARE(labels, (QStringList{"Downloading Strings.zip", "Downloading Strings.part1.rar",
                                      "Extracting Product Instruments", "Extracting Product Samples"}));
        QCOMPARE(texts, (QStringList{"Downloading 0% done.", "Downloading 0% done.", "Extracting 0% done.",
                                     "Extracting 0% done."}));
        // The bars' keys come sorted, unlike the page's rows, so ".part1.rar" precedes ".zip".
        QCOMPARE(window.progress_bars().keys(), (QStringList{"download-Strings.part1.rar", "download-Strings.zip",
                                                             "extract-Strings.part1.rar", "extract-Strings.zip"}));
        // The third widget belongs to the ZIP extraction, and the map must hold that very bar,
        // since events reach the page through it.
        QCOMPARE(window.progress_bars().value("extract-Strings.zip"), row_bar(rows[2]));
    }

    void a_row_of_another_type()
    {
        MainWindow window;
        window.progress_table().insert("other-Notes.pdf", row("Notes.pdf", "x"));
        LogCapture log;
        window.populate_progress();
        QVERIFY(log.contains("Unknown progress type."));
        // An unknown type is logged but still takes up a row.
        QCOMPARE(window.progress_page()->rows().size(), 1);

        // Populating has already logged the same message; without clearing, the next check would
        // pass even if update_progress() logged nothing.
        log.clear();
        window.update_progress(ProgressEvent{"x", 40, false, "other-Notes.pdf"});
        QVERIFY(log.contains("Unknown progress type."));
    }

    void progress_events_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<double>("percent");
        QTest::addColumn<bool>("decimal");
        QTest::addColumn<QString>("key");
        QTest::addColumn<int>("value");
        QTest::addColumn<QString>("text");
        // With the decimal flag off the text shows a whole number, 42.0 as "42%".
        QTest::newRow("download") << "d" << 42.0 << false << "download-Strings.zip" << 42 << "Downloading 42% done.";
        QTest::newRow("zip extraction") << "e" << 100.0 << false << "extract-Strings.zip" << 100
                                        << "Extracting 100% done.";
        QTest::newRow("rar 33.33") << "e" << 33.33 << true << "extract-Strings.part1.rar" << 33
                                   << "Extracting 33.33% done.";
        QTest::newRow("rar 12.5") << "e" << 12.5 << true << "extract-Strings.part1.rar" << 12
                                  << "Extracting 12.5% done.";
        // With the flag on, a whole percentage keeps one decimal place: "50.0%", not "50%".
        QTest::newRow("rar 50.0") << "e" << 50.0 << true << "extract-Strings.part1.rar" << 50
                                  << "Extracting 50.0% done.";
        // The bar's integer value is cut, not rounded: 99.99 gives 99, so the bar isn't full
        // before the work is.
        QTest::newRow("rar 99.99") << "e" << 99.99 << true << "extract-Strings.part1.rar" << 99
                                   << "Extracting 99.99% done.";
    }
    void progress_events()
    {
        QFETCH(QString, type);
        QFETCH(double, percent);
        QFETCH(bool, decimal);
        QFETCH(QString, key);
        QFETCH(int, value);
        QFETCH(QString, text);
        MainWindow window;
        register_run(window);
        window.populate_progress();
        window.update_progress(ProgressEvent{type, percent, decimal, key});
        // A key without a bar would give a null pointer here, so every data row must name an
        // unfinished row of register_run().
        QCOMPARE(window.progress_bars().value(key)->value(), value);
        QCOMPARE(window.progress_bars().value(key)->text(), text);
    }

    // A lost connection (the paused event) shows the banner and leaves every
    // row on the page, finished or not; events go on reaching the bars.
    void a_pause_keeps_every_row()
    {
        MainWindow window;
        register_run(window);
        window.populate_progress();
        window.update_progress(ProgressEvent{"d", 30, false, "download-Strings.zip"});
        // The lists hold pointers, so comparing them later checks that the same widgets stay, not
        // just equally many.
        const QList<QWidget*> rows = window.progress_page()->rows();

        window.paused_progress();
        QVERIFY(!window.banner()->isHidden());
        QCOMPARE(window.progress_page()->rows(), rows);
        QCOMPARE(window.progress_bars().value("download-Strings.zip")->value(), 30);
        QCOMPARE(window.progress_table().size(), 5);

        window.update_progress(ProgressEvent{"d", 60, false, "download-Strings.zip"});
        QCOMPARE(window.progress_bars().value("download-Strings.zip")->value(), 60);
    }

    // Populating again (a run start, a refresh) adds no row twice; a row
    // registered again by a new run takes the old widget's place.
    void populating_again_shows_each_row_once()
    {
        MainWindow window;
        register_run(window);
        window.populate_progress();
        const QList<QWidget*> first = window.progress_page()->rows();
        window.populate_progress();
        QCOMPARE(window.progress_page()->rows(), first);

        ProgressRow again = row("Strings.zip", "d");
        // The key stays the same; the changed run number is what marks the row as registered anew.
        again.run = 1;
        window.progress_table().insert("download-Strings.zip", again);
        window.populate_progress();
        const QList<QWidget*> rows = window.progress_page()->rows();
        QCOMPARE(rows.size(), first.size());
        // The old pointer is only compared, never dereferenced, as its widget may be gone.
        QVERIFY(!rows.contains(first[0]));
        window.update_progress(ProgressEvent{"d", 70, false, "download-Strings.zip"});
        QCOMPARE(window.progress_bars().value("download-Strings.zip")->value(), 70);
        // Proves the map was moved to the new widget's bar, so the 70% above landed on a row that
        // is on the page.
        QVERIFY(rows.contains(window.progress_bars().value("download-Strings.zip")->parentWidget()));
    }

    void finished_rows()
    {
        MainWindow window;
        register_run(window);
        window.populate_progress();
        // With eight busy, finishing a row must not let the next one start; with zero, further
        // down, it must.
        window.set_busy_count(8);

        LogCapture log;
        window.progress_finished("download-Strings.zip");
        QCOMPARE(window.progress_bars().value("download-Strings.zip")->styleSheet(),
                 QString::fromLatin1(FINISHED_BAR_STYLE));
        QVERIFY(window.progress_table().find("download-Strings.zip")->done);
        QVERIFY(!log.contains("Allowed next download/extract."));

        window.set_busy_count(0);
        window.progress_finished("extract-Strings.zip");
        QVERIFY(log.contains("Allowed next download/extract."));

        // A key with a row but no bar, and a key with neither.
        window.progress_table().insert("extract-Strings.part9.rar", row("Strings.part9.rar", "e"));
        // The page isn't populated after the insert, so this row has no bar, but must still be
        // marked done.
        window.progress_finished("extract-Strings.part9.rar");
        QVERIFY(window.progress_table().find("extract-Strings.part9.rar")->done);
        window.progress_finished("download-Unknown.zip");
        // Looking up an unknown key must not create an entry for it.
        QVERIFY(!window.progress_table().contains("download-Unknown.zip"));

        // Finished rows are not shown anew.
        MainWindow later;
        // A second window, because the first already shows the row that is now to be left out.
        register_run(later);
        later.progress_table().find("download-Strings.zip")->done = true;
        later.populate_progress();
        QStringList labels;
        for (QWidget* widget : later.progress_page()->rows())
            labels << row_label(widget)->text();
        QCOMPARE(labels, (QStringList{"Downloading Strings.part1.rar", "Extracting Product Instruments",
                                      "Extracting Product Samples"}));
    }

    void events_from_a_worker_thread_arrive_queued()
    {
        MainWindow window;
        register_run(window);
        window.populate_progress();
        WorkerSignals holder;
        // The default connection type compares threads at each emit. The worker emits outside the
        // window's thread, so the calls are queued and the widgets are touched only by the GUI
        // thread.
        QObject::connect(&holder, &WorkerSignals::progress, &window, &MainWindow::update_progress);
        QObject::connect(&holder, &WorkerSignals::finished, &window, &MainWindow::progress_finished);
        std::thread worker([&holder] {
            for (int p = 1; p <= 100; ++p)
                emit holder.progress(ProgressEvent{"d", double(p), false, "download-Strings.zip"});
            emit holder.finished("download-Strings.zip");
        });
        // Joining first means nothing has been delivered yet: all 101 events wait in the queue,
        // and holder outlives the thread that uses it by reference.
        worker.join();
        // Queued calls to one receiver arrive in the order they were posted, so once the row is
        // done, the 100 progress events before it have been handled.
        QVERIFY(hrd::test::wait_until([&] { return window.progress_table().find("download-Strings.zip")->done; }));
        QCOMPARE(window.progress_bars().value("download-Strings.zip")->value(), 100);
    }

    void sign_in_empties_page_table_and_bars()
    {
        MainWindow window;
        register_run(window);
        window.populate_progress();
        // Makes sure there is something to empty, or the checks after sign-in would prove nothing.
        QVERIFY(!window.progress_page()->rows().isEmpty());
        QVERIFY(hrd::test::sign_in(window, backend->user(), backend->password()));
        QVERIFY(hrd::test::on_main_screen(window));
        QVERIFY(window.progress_page()->rows().isEmpty());
        QVERIFY(window.progress_table().isEmpty());
        // A bar left in the map would belong to a row that is no longer on the page.
        QVERIFY(window.progress_bars().isEmpty());
    }
};

// The class with Q_OBJECT is defined in this source file, so its moc output has to be included
// below it.
QTEST_MAIN(TestProgress)
#include "test_progress.moc"
