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

const char* const ROW_BAR_STYLE =
    "QProgressBar {border: 3px solid #696969; background-color: #696969; border-radius: 15px; text-align: center;} "
    "QProgressBar::chunk {margin-left: 10px; margin-right: 10px; background-color: #7B7B7B; border-radius: 15px;}";
const char* const FINISHED_BAR_STYLE =
    "QProgressBar {border: 3px solid #686868; background-color: #43767E; border-radius: 15px; text-align: center;} "
    "QProgressBar::chunk {margin-left: 10px; margin-right: 10px; background-color: #43767E; border-radius: 15px;}";

ProgressRow row(const QString& name, const QString& type, bool done = false)
{
    return ProgressRow{
        name, type == "d" ? "http://127.0.0.1:1/files/" + name : QString(), 0, done, type, QString(), 0, QString()};
}

// The label and the bar of a row widget of the page.
QLabel* row_label(QWidget* widget)
{
    return widget->findChild<QLabel*>();
}
QProgressBar* row_bar(QWidget* widget)
{
    return widget->findChild<QProgressBar*>();
}

}  // namespace

class TestProgress : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<Backend> backend;

    // The rows of a run of a ZIP and a two-volume RAR set, the second
    // volume's download already finished.
    static void register_run(MainWindow& window)
    {
        window.progress_table().insert("download-Strings.zip", row("Strings.zip", "d"));
        window.progress_table().insert("download-Strings.part1.rar", row("Strings.part1.rar", "d"));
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
        window.banner()->show();
        register_run(window);
        LogCapture log;
        window.populate_progress();

        QCOMPARE(log.lines().first(), QStringLiteral("Called populate."));
        QVERIFY(log.contains("d download-Strings.part2.rar"));
        QVERIFY(window.banner()->isHidden());

        const QList<QWidget*> rows = window.progress_page()->rows();
        QStringList labels, texts;
        for (QWidget* widget : rows) {
            QCOMPARE(widget->styleSheet(),
                     QStringLiteral("background-color: #585858; border-radius: 15%; color: #A9A9A9"));
            QCOMPARE(row_label(widget)->textFormat(), Qt::PlainText);
            QCOMPARE(row_bar(widget)->styleSheet(), QString::fromLatin1(ROW_BAR_STYLE));
            QCOMPARE(row_bar(widget)->value(), 0);
            labels << row_label(widget)->text();
            texts << row_bar(widget)->text();
        }
        QCOMPARE(labels, (QStringList{"Downloading Strings.zip", "Downloading Strings.part1.rar",
                                      "Extracting Product Instruments", "Extracting Product Samples"}));
        QCOMPARE(texts, (QStringList{"Downloading 0% done.", "Downloading 0% done.", "Extracting 0% done.",
                                     "Extracting 0% done."}));
        QCOMPARE(window.progress_bars().keys(), (QStringList{"download-Strings.part1.rar", "download-Strings.zip",
                                                             "extract-Strings.part1.rar", "extract-Strings.zip"}));
        QCOMPARE(window.progress_bars().value("extract-Strings.zip"), row_bar(rows[2]));
    }

    void a_row_of_another_type()
    {
        MainWindow window;
        window.progress_table().insert("other-Notes.pdf", row("Notes.pdf", "x"));
        LogCapture log;
        window.populate_progress();
        QVERIFY(log.contains("Unknown progress type."));
        QCOMPARE(window.progress_page()->rows().size(), 1);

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
        QTest::newRow("download") << "d" << 42.0 << false << "download-Strings.zip" << 42 << "Downloading 42% done.";
        QTest::newRow("zip extraction") << "e" << 100.0 << false << "extract-Strings.zip" << 100
                                        << "Extracting 100% done.";
        QTest::newRow("rar 33.33") << "e" << 33.33 << true << "extract-Strings.part1.rar" << 33
                                   << "Extracting 33.33% done.";
        QTest::newRow("rar 12.5") << "e" << 12.5 << true << "extract-Strings.part1.rar" << 12
                                  << "Extracting 12.5% done.";
        QTest::newRow("rar 50.0") << "e" << 50.0 << true << "extract-Strings.part1.rar" << 50
                                  << "Extracting 50.0% done.";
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
        QCOMPARE(window.progress_bars().value(key)->value(), value);
        QCOMPARE(window.progress_bars().value(key)->text(), text);
    }

    void events_after_a_pause_are_dropped()
    {
        MainWindow window;
        register_run(window);
        window.populate_progress();
        window.update_progress(ProgressEvent{"d", 30, false, "download-Strings.zip"});

        window.paused_progress();
        QVERIFY(!window.banner()->isHidden());
        QVERIFY(window.progress_bars().isEmpty());
        QVERIFY(window.progress_page()->rows().isEmpty());
        QCOMPARE(window.progress_table().size(), 5);  // the table keeps its rows

        LogCapture log;
        window.update_progress(ProgressEvent{"d", 60, false, "download-Strings.zip"});
        QCOMPARE(log.lines(), QStringList{"Not in: download-Strings.zip"});

        // The unfinished rows come back at the next populate, from their start.
        window.populate_progress();
        QVERIFY(window.banner()->isHidden());
        QCOMPARE(window.progress_page()->rows().size(), 4);
        QCOMPARE(window.progress_bars().value("download-Strings.zip")->value(), 0);
    }

    void populating_twice_shows_rows_twice()
    {
        MainWindow window;
        register_run(window);
        window.populate_progress();
        const QList<QWidget*> first = window.progress_page()->rows();
        window.populate_progress();
        const QList<QWidget*> rows = window.progress_page()->rows();
        QCOMPARE(rows.size(), 8);

        window.update_progress(ProgressEvent{"d", 70, false, "download-Strings.zip"});
        QCOMPARE(row_bar(rows[0])->value(), 0);  // the first widget's bar no longer gets events
        QCOMPARE(row_bar(rows[4])->value(), 70);
        QCOMPARE(row_label(rows[4])->text(), QStringLiteral("Downloading Strings.zip"));
        QVERIFY(first.contains(rows[0]));
    }

    void finished_rows()
    {
        MainWindow window;
        register_run(window);
        window.populate_progress();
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
        window.paused_progress();
        window.progress_finished("extract-Strings.part1.rar");
        QVERIFY(window.progress_table().find("extract-Strings.part1.rar")->done);
        window.progress_finished("download-Unknown.zip");
        QVERIFY(!window.progress_table().contains("download-Unknown.zip"));

        // Finished rows are not shown again.
        window.populate_progress();
        QStringList labels;
        for (QWidget* widget : window.progress_page()->rows())
            labels << row_label(widget)->text();
        QCOMPARE(labels, QStringList{"Downloading Strings.part1.rar"});
    }

    void events_from_a_worker_thread_arrive_queued()
    {
        MainWindow window;
        register_run(window);
        window.populate_progress();
        WorkerSignals holder;
        QObject::connect(&holder, &WorkerSignals::progress, &window, &MainWindow::update_progress);
        QObject::connect(&holder, &WorkerSignals::finished, &window, &MainWindow::progress_finished);
        std::thread worker([&holder] {
            for (int p = 1; p <= 100; ++p)
                emit holder.progress(ProgressEvent{"d", double(p), false, "download-Strings.zip"});
            emit holder.finished("download-Strings.zip");
        });
        worker.join();
        QVERIFY(hrd::test::wait_until([&] { return window.progress_table().find("download-Strings.zip")->done; }));
        QCOMPARE(window.progress_bars().value("download-Strings.zip")->value(), 100);
    }

    void sign_in_empties_page_table_and_bars()
    {
        MainWindow window;
        register_run(window);
        window.populate_progress();
        QVERIFY(!window.progress_page()->rows().isEmpty());
        QVERIFY(hrd::test::sign_in(window, backend->user(), backend->password()));
        QVERIFY(hrd::test::on_main_screen(window));
        QVERIFY(window.progress_page()->rows().isEmpty());
        QVERIFY(window.progress_table().isEmpty());
        QVERIFY(window.progress_bars().isEmpty());
    }
};

QTEST_MAIN(TestProgress)
#include "test_progress.moc"
