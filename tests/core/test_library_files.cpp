// What the card tells and asks about an installed product, and which of its
// archives a repair draws on: tables of cases.

#include "core/library_files.h"

#include <QtTest>

using namespace hrd;

namespace {

// Builds a check's outcome without reading a disk. A stopped run has half its files checked,
// rounded down, so a total of 10 gives 5 of 10; a finished run has checked them all, the damaged
// ones included.
VerifyResult result_of(int total, int damaged, bool stopped = false)
{
    VerifyResult r;
    r.total_files = total;
    r.files_checked = stopped ? total / 2 : total;
    r.stopped = stopped;
    // The problems are named f0, f1 and so on, and all are of kind Missing. The expected lines
    // still say "missing or damaged", so the wording does not follow the kind.
    for (int i = 0; i < damaged; ++i)
        r.problems.push_back(FileProblem{QStringLiteral("f%1").arg(i), FileProblem::Kind::Missing});
    return r;
}

// Sets only the source and the completeness. The file list stays empty, so a count such as 1,204
// in an expected line must come from the check's result.
Manifest manifest_of(Manifest::Source source, bool complete)
{
    Manifest m;
    m.source = source;
    m.complete = complete;
    return m;
}

// Both notes begin with a full stop because they are joined straight to a sentence that has none;
// a line without a note therefore ends bare.
const QString kDiskNote = QStringLiteral(
    ". No list of its files was kept when it was installed: they were taken as found at the first check, so damage "
    "done before then cannot be seen.");
const QString kUnfinishedNote =
    QStringLiteral(". Its last installation did not finish: files it had still to write cannot be checked.");

}  // namespace

// Qt Test runs each slot once per row of the table made by the slot of the same name ending in
// _data. A QFETCH must repeat the column's name and type exactly, so the two slots of a pair
// change together.
class TestLibraryFiles : public QObject {
    Q_OBJECT

private slots:
    void archives_of_a_product_data()
    {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QStringList>("unpacked");
        // One row can describe one set at most: the test below expects a single entry, under the
        // name of the first volume listed here.
        QTest::addColumn<QStringList>("set");  // the volumes of the first RAR set, if any
        QTest::newRow("one ZIP") << QStringList{"A.zip"} << QStringList{"A.zip"} << QStringList{};
        // A set is unpacked through its first volume, so four files give two archives to unpack.
        // The set's entry still lists all three volumes, the first included.
        QTest::newRow("a set beside a ZIP")
            << QStringList{"P.part1.rar", "P.part2.rar", "P.part3.rar", "I.zip"} << QStringList{"P.part1.rar", "I.zip"}
            << QStringList{"P.part1.rar", "P.part2.rar", "P.part3.rar"};
        // One volume alone makes no set, although its name has the form of a part.
        QTest::newRow("a set of one volume")
            << QStringList{"S.part1.rar"} << QStringList{"S.part1.rar"} << QStringList{};
        QTest::newRow("a single RAR") << QStringList{"S.rar"} << QStringList{"S.rar"} << QStringList{};
        // The first mention keeps its place and the later one is dropped: A, B, A gives A, B.
        QTest::newRow("an update's ZIP named twice")
            << QStringList{"A.zip", "B.zip", "A.zip"} << QStringList{"A.zip", "B.zip"} << QStringList{};
    }
    void archives_of_a_product()
    {
        QFETCH(QStringList, files);
        QFETCH(QStringList, unpacked);
        QFETCH(QStringList, set);
        const ProductArchives archives = product_archives(files);
        QCOMPARE(archives.unpacked, unpacked);
        // An empty column means that no set is recorded at all, not a set with an empty list.
        if (set.isEmpty()) {
            QVERIFY(archives.volumes.empty());
        } else {
            QCOMPARE(int(archives.volumes.size()), 1);
            QCOMPARE(archives.volumes.at(set.first()), set);
        }
    }

    void check_lines_data()
    {
        QTest::addColumn<int>("total");
        QTest::addColumn<int>("damaged");
        QTest::addColumn<bool>("stopped");
        // The enum travels through the table as an int and is cast back in check_lines, so it
        // needs no metatype of its own.
        QTest::addColumn<int>("source");
        QTest::addColumn<bool>("complete");
        QTest::addColumn<QString>("line");
        const int install = int(Manifest::Source::Install);
        const int disk = int(Manifest::Source::Disk);
        const int archives = int(Manifest::Source::Archives);
        QTest::newRow("all fine") << 1204 << 0 << false << install << true << "All 1,204 files are fine";
        // One file takes the singular verb, and a manifest made from archives adds no note.
        QTest::newRow("from archives") << 3 << 1 << false << archives << true << "1 file is missing or damaged";
        QTest::newRow("from disk") << 12 << 0 << false << disk << true << "All 12 files are fine" + kDiskNote;
        QTest::newRow("from disk, damaged")
            << 12 << 3 << false << disk << true << "3 files are missing or damaged" + kDiskNote;
        QTest::newRow("unfinished install")
            << 5 << 0 << false << install << false << "All 5 files are fine" + kUnfinishedNote;
        // Both the disk source and the incomplete manifest would bring a note on a finished check;
        // a stopped one shows neither, only 5 of 10.
        QTest::newRow("stopped: no note") << 10 << 0 << true << disk << false << "Check stopped after 5 of 10 files";
    }
    void check_lines()
    {
        QFETCH(int, total);
        QFETCH(int, damaged);
        QFETCH(bool, stopped);
        QFETCH(int, source);
        QFETCH(bool, complete);
        QFETCH(QString, line);
        // A fixed locale keeps the comma in 1,204 the same on every machine.
        const QLocale english(QLocale::English, QLocale::UnitedStates);
        QCOMPARE(
            check_line(result_of(total, damaged, stopped), manifest_of(Manifest::Source(source), complete), english),
            line);
    }

    void repair_lines_data()
    {
        // Only the repaired and left counts vary. The total is fixed at 1204 in repair_lines,
        // where left becomes the problems still found after the repair.
        QTest::addColumn<int>("repaired");
        QTest::addColumn<int>("left");
        QTest::addColumn<QString>("why");
        QTest::addColumn<QString>("line");
        QTest::newRow("all mended") << 3 << 0 << ""
                                    << "3 files repaired \u00b7 All 1,204 files are fine";
        QTest::newRow("one") << 1 << 0 << ""
                             << "1 file repaired \u00b7 All 1,204 files are fine";
        // The reason follows the count after a full stop; with an empty reason, as in the rows
        // above, nothing is added.
        QTest::newRow("some left, with why")
            << 2 << 1 << "B.zip does not hold x.wav"
            << "2 files repaired \u00b7 1 file is missing or damaged. B.zip does not hold x.wav";
        QTest::newRow("none") << 0 << 4 << "1 file is not known to come from an archive"
                              << "0 files repaired \u00b7 4 files are missing or damaged. 1 file is not known to come "
                                 "from an archive";
    }
    void repair_lines()
    {
        QFETCH(int, repaired);
        QFETCH(int, left);
        QFETCH(QString, why);
        QFETCH(QString, line);
        const QLocale english(QLocale::English, QLocale::UnitedStates);
        QCOMPARE(repair_line(repaired, result_of(1204, left), why, english), line);
    }

    void uninstall_texts()
    {
        const QLocale english(QLocale::English, QLocale::UnitedStates);
        // Sizes are in decimal units: 5,300,000 bytes is 5.3 MB, where units of 1024 would give
        // about 5.1. Install and Archives lead to the same promise.
        QCOMPARE(uninstall_ask("Grand Keys", 5300000, Manifest::Source::Install, english),
                 QStringLiteral("Uninstall Grand Keys? This frees 5.3 MB; files you added to its folder are kept."));
        QCOMPARE(uninstall_ask("Grand Keys", 5300000, Manifest::Source::Archives, english),
                 QStringLiteral("Uninstall Grand Keys? This frees 5.3 MB; files you added to its folder are kept."));
        // A list made from the folder cannot tell the customer's files: the question does not promise to keep them.
        QCOMPARE(uninstall_ask("Grand Keys", 5300000, Manifest::Source::Disk, english),
                 QStringLiteral("Uninstall Grand Keys? This frees 5.3 MB. No list of its files was kept when it was "
                                "installed, so every file in its folder is removed, also files you added."));
        // With nothing left behind there is no text to show.
        QCOMPARE(uninstall_line(0), QString());
        QCOMPARE(uninstall_line(1), QStringLiteral("Uninstalled, but 1 file could not be removed (see the log)"));
        QCOMPARE(uninstall_line(7), QStringLiteral("Uninstalled, but 7 files could not be removed (see the log)"));
    }
};

// This main needs no display. The moc include after it is required because a class with Q_OBJECT
// is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestLibraryFiles)
#include "test_library_files.moc"
