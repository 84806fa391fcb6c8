// The RAR writer read back by the real extractor (unar) and by libarchive.

#include "demo/rar_writer.h"
#include "test_support.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <archive.h>
#include <archive_entry.h>
#include <clocale>
#include <langinfo.h>

using hrd::demo::RarItem;

// Registers the item list with Qt's meta-type system so that a whole list can be a test column,
// filled by addColumn and read back by QFETCH. The macro specializes a template, so it has to stay
// outside the anonymous namespace.
Q_DECLARE_METATYPE(std::vector<RarItem>)

namespace {

// Repeatable noise: the same size and seed give the same bytes, so set_items() can be called again
// and still match what was written. Size 0 gives an empty array.
QByteArray pattern(int size, quint32 seed)
{
    QByteArray out(size, Qt::Uninitialized);
    quint32 s = seed * 2654435761u + 1;
    for (int i = 0; i < size; ++i) {
        // The unsigned arithmetic wraps modulo 2^32 by design. The top byte is used because the
        // low bits of such a generator repeat after short periods.
        s = s * 1664525u + 1013904223u;
        out[i] = char(s >> 24);
    }
    return out;
}

// One top folder, nested folders (one without its own entry), a non-ASCII
// name and an empty file; 7734 bytes of data in all, so that a volume size of
// 2600 gives three volumes and big.wav runs through all of them.
std::vector<RarItem> set_items()
{
    // The order matters: the unar lines and the libarchive entries are compared with this list
    // position by position. Samples/High is the folder without an entry of its own.
    return {
        {QStringLiteral("Samples"), {}, true},
        {QStringLiteral("Samples/Low"), {}, true},
        {QStringLiteral("Samples/Low/a.wav"), pattern(1234, 1), false},
        {QStringLiteral("Samples/Low/big.wav"), pattern(5000, 2), false},
        {QStringLiteral("Samples/Café Ünï.wav"), pattern(800, 3), false},
        {QStringLiteral("Samples/empty.txt"), {}, false},
        {QStringLiteral("Samples/High/b.wav"), pattern(700, 4), false},
    };
}

QString test_data_dir()
{
    // Resolved from this source file's folder, so it leads to tests/data. If the build passes a
    // relative __FILE__, the result depends on the working directory.
    return QFileInfo(QStringLiteral(__FILE__)).absoluteDir().filePath(QStringLiteral("../data"));
}

struct UnarRun {
    // Stays -1 when unar could not be started or did not finish in time, so a check for 0 fails.
    int exit_code = -1;
    QStringList lines;  // stdout and stderr merged
};

UnarRun run_unar(const QString& dest, const QString& archive)
{
    QProcess p;
    // Merging keeps error messages and normal output in one sequence of lines.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("unar"), {QStringLiteral("-o"), dest, QStringLiteral("-f"), archive});
    UnarRun run;
    // Gives up after two minutes; the QProcess destructor then kills a process that is still
    // running.
    if (!p.waitForFinished(120000))
        return run;
    run.exit_code = p.exitCode();
    run.lines = QString::fromUtf8(p.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return run;
}

// The lines unar prints for the entries it extracts: "  <name>  (<size> B)... OK."
QStringList entry_lines(const QStringList& lines)
{
    // Only the two-space indent is tested, so lines of failed entries are kept too, while the
    // archive line at the start and the closing message drop out.
    QStringList out;
    for (const QString& l : lines)
        if (l.startsWith(QLatin1String("  ")))
            out << l;
    return out;
}

QString expected_line(const RarItem& item)
{
    if (item.is_dir)
        return QStringLiteral("  %1/  (dir)... OK.").arg(item.name);
    // An empty file is listed with its size as well: "  Samples/empty.txt  (0 B)... OK." The name
    // is inserted before the size, so it must not contain a marker such as %1.
    return QStringLiteral("  %1  (%2 B)... OK.").arg(item.name).arg(item.data.size());
}

// Every item is in root with its exact bytes, and nothing else is.
void verify_tree(const QString& root, const std::vector<RarItem>& items)
{
    // A failed check in here returns from this helper only. The test is marked as failed, but its
    // caller goes on with the next statement.
    QSet<QString> expected;
    for (const RarItem& item : items) {
        const QString path = QDir(root).filePath(item.name);
        QFileInfo info(path);
        QVERIFY2(info.exists(), qPrintable(path));
        if (item.is_dir) {
            QVERIFY2(info.isDir(), qPrintable(path));
            // Folders are not added to the expected set because the scan below collects files
            // only. Samples/High may therefore exist without counting as a surplus.
            continue;
        }
        expected.insert(item.name);
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QVERIFY2(f.readAll() == item.data, qPrintable(item.name));
    }
    QSet<QString> found;
    // Hidden files are included so that a stray dot file also shows up as a difference.
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        found.insert(QDir(root).relativeFilePath(it.next()));
    QCOMPARE(found, expected);
}

// The size comes from the entry's header and the data from reading its content, so
// verify_libarchive can check the two independently.
struct LibarchiveEntry {
    QString name;
    qint64 size = 0;
    bool is_dir = false;
    QByteArray data;
};

// Returns true only if the archive opened and was read through to its end. On failure, entries
// keeps what was read so far and error holds libarchive's message.
bool read_with_libarchive(const QStringList& volumes, std::vector<LibarchiveEntry>* entries, QString* error)
{
    // Owns the encoded paths that argv merely points into, so it has to live until the archive has
    // been opened.
    std::vector<QByteArray> names;
    for (const QString& v : volumes)
        names.push_back(QFile::encodeName(v));
    std::vector<const char*> argv;
    argv.reserve(names.size() + 1);
    for (const QByteArray& n : names)
        argv.push_back(n.constData());
    // libarchive takes no count; the null pointer marks the end of the list.
    argv.push_back(nullptr);

    archive* a = archive_read_new();
    archive_read_support_format_rar(a);
    bool ok = archive_read_open_filenames(a, argv.data(), 10240) == ARCHIVE_OK;
    archive_entry* e = nullptr;
    int r = ARCHIVE_OK;
    // The loop ends on any result but ARCHIVE_OK, warnings included, and the check after it
    // accepts only ARCHIVE_EOF. If opening failed, no header is read.
    while (ok && (r = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
        LibarchiveEntry entry;
        entry.name = QString::fromUtf8(archive_entry_pathname_utf8(e));
        entry.size = archive_entry_size(e);
        entry.is_dir = archive_entry_filetype(e) == AE_IFDIR;
        char buffer[4096];
        la_ssize_t n = 0;
        while ((n = archive_read_data(a, buffer, sizeof buffer)) > 0)
            entry.data.append(buffer, int(n));
        // A negative count is a read error, while 0 is the normal end of the entry. Clearing ok
        // also stops the outer loop.
        if (n < 0)
            ok = false;
        entries->push_back(entry);
    }
    if (ok && r != ARCHIVE_EOF)
        ok = false;
    // The message belongs to the archive handle, so it is copied before the handle is freed.
    if (!ok)
        *error = QString::fromUtf8(archive_error_string(a));
    archive_read_free(a);
    return ok;
}

void verify_libarchive(const QStringList& volumes, const std::vector<RarItem>& items)
{
    std::vector<LibarchiveEntry> entries;
    QString error;
    QVERIFY2(read_with_libarchive(volumes, &entries, &error), qPrintable(error));
    // Must come before the loop, which indexes both lists with the same i.
    QCOMPARE(entries.size(), items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        QCOMPARE(entries[i].name, items[i].name);
        QCOMPARE(entries[i].is_dir, items[i].is_dir);
        QCOMPARE(entries[i].size, items[i].is_dir ? 0 : qint64(items[i].data.size()));
        QVERIFY2(entries[i].data == items[i].data, qPrintable(items[i].name));
    }
}

}  // namespace

class TestRarWriter : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        hrd::test::isolate_user_folders();
        // A failure in initTestCase keeps QTest from running the other tests, so a missing unar
        // fails the whole program instead of skipping it.
        QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("unar")).isEmpty(), "unar is not installed");
        // libarchive turns the stored UTF-16 names into the locale's encoding.
        if (QByteArray(nl_langinfo(CODESET)) != "UTF-8")
            std::setlocale(LC_CTYPE, "C.UTF-8");
    }

    void single_archive_data()
    {
        QTest::addColumn<std::vector<RarItem>>("items");
        QTest::addColumn<bool>("wrapped");
        QTest::newRow("one top folder") << set_items() << false;
        // unar puts an archive with several top-level entries into a folder
        // named after the archive.
        std::vector<RarItem> several = set_items();
        // This second top-level entry beside Samples is what triggers the extra folder.
        several.push_back({QStringLiteral("Read me.txt"), QByteArrayLiteral("Load the samples.\n"), false});
        QTest::newRow("several top entries") << several << true;
    }

    void single_archive()
    {
        QFETCH(std::vector<RarItem>, items);
        QFETCH(bool, wrapped);
        QTemporaryDir dir;
        const QString archive = dir.filePath(QStringLiteral("Single.rar"));
        QVERIFY(hrd::demo::write_rar(archive, items));

        const QString dest = dir.filePath(QStringLiteral("out"));
        const UnarRun run = run_unar(dest, archive);
        QCOMPARE(run.exit_code, 0);
        // Names are compared relative to the root, so for the wrapped case it has to be
        // out/Single, after Single.rar.
        verify_tree(wrapped ? QDir(dest).filePath(QStringLiteral("Single")) : dest, items);
        verify_libarchive({archive}, items);
    }

    void volume_set_data()
    {
        QTest::addColumn<qint64>("volume_size");
        QTest::addColumn<int>("digits");
        QTest::addColumn<QStringList>("names");
        // The volume size counts file data: 7734 bytes at 2600 each fill two volumes and leave
        // 2534 bytes for the third.
        QTest::newRow("three volumes") << qint64(2600) << 1
                                       << QStringList{"Piano.part1.rar", "Piano.part2.rar", "Piano.part3.rar"};
        QTest::newRow("two digits") << qint64(2600) << 2
                                    << QStringList{"Piano.part01.rar", "Piano.part02.rar", "Piano.part03.rar"};
        QStringList twelve;
        for (int i = 1; i <= 12; ++i)
            twelve << QStringLiteral("Piano.part%1.rar").arg(i, 2, 10, QLatin1Char('0'));
        // 7734 bytes at 700 each fill eleven volumes and leave 34 bytes for a twelfth. The
        // requested single digit is then too narrow, and all names get two.
        QTest::newRow("twelve volumes widen the number") << qint64(700) << 1 << twelve;
        // Even when everything fits into one volume, the set keeps the part1 naming.
        QTest::newRow("one volume") << qint64(1 << 20) << 1 << QStringList{"Piano.part1.rar"};
    }

    void volume_set()
    {
        QFETCH(qint64, volume_size);
        QFETCH(int, digits);
        QFETCH(QStringList, names);
        QTemporaryDir dir;
        const std::vector<RarItem> items = set_items();
        const QStringList volumes =
            hrd::demo::write_rar_set(dir.path(), QStringLiteral("Piano"), items, volume_size, digits);
        QStringList written;
        for (const QString& v : volumes)
            written << QFileInfo(v).fileName();
        QCOMPARE(written, names);

        const QString dest = dir.filePath(QStringLiteral("out"));
        // unar gets only the first volume and has to find the others by name, whereas libarchive
        // is handed the full list in order.
        const UnarRun run = run_unar(dest, volumes.first());
        QCOMPARE(run.exit_code, 0);
        verify_tree(dest, items);
        verify_libarchive(volumes, items);
    }

    // What the client reads while unar works: one line per entry, in archive
    // order; the recorded output replayed by the parser tests says the same.
    void unar_prints_one_line_per_entry()
    {
        QTemporaryDir dir;
        const std::vector<RarItem> items = set_items();
        const QStringList volumes = hrd::demo::write_rar_set(dir.path(), QStringLiteral("Piano"), items, 2600);
        QCOMPARE(volumes.size(), 3);
        const UnarRun run = run_unar(dir.filePath(QStringLiteral("Content/Piano")), volumes.first());
        QCOMPARE(run.exit_code, 0);

        QStringList expected;
        for (const RarItem& item : items)
            expected << expected_line(item);
        QCOMPARE(entry_lines(run.lines), expected);

        QFile recorded(QDir(test_data_dir()).filePath(QStringLiteral("unar_output_set.txt")));
        QVERIFY2(recorded.open(QIODevice::ReadOnly), qPrintable(recorded.fileName()));
        const QStringList recorded_lines =
            QString::fromUtf8(recorded.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // The recording must match set_items() exactly, so changing a name, a size or the order
        // there calls for a new recording.
        QCOMPARE(entry_lines(recorded_lines), expected);
        QVERIFY(recorded_lines.first().endsWith(QLatin1String("Piano.part1.rar: RAR")));
        QVERIFY(recorded_lines.last().startsWith(QLatin1String("Successfully extracted to")));
    }

    // unar checks the CRCs the writer stores, so the clean extractions above
    // prove them right.
    void unar_detects_a_damaged_volume()
    {
        QTemporaryDir dir;
        const std::vector<RarItem> items = set_items();
        const QStringList volumes = hrd::demo::write_rar_set(dir.path(), QStringLiteral("Piano"), items, 2600);
        QCOMPARE(volumes.size(), 3);
        QFile middle(volumes.at(1));
        QVERIFY(middle.open(QIODevice::ReadWrite));
        QByteArray bytes = middle.readAll();
        // The middle volume holds data bytes 2600 to 5199 of the set. big.wav starts at 1234, so
        // all of them are its bytes 1366 to 3965.
        const int at = bytes.size() / 2;  // inside big.wav's share of the data
        // XOR with a nonzero value is sure to change the byte, and the file length stays the same.
        bytes[at] = char(bytes[at] ^ 0x5A);
        // readAll left the position at the end, where the write would append a second copy instead
        // of replacing the bytes.
        middle.seek(0);
        middle.write(bytes);
        middle.close();

        const UnarRun run = run_unar(dir.filePath(QStringLiteral("out")), volumes.first());
        QVERIFY(run.exit_code != 0);
        // The header is intact, so unar still prints the right name and size and reports only the
        // checksum.
        QVERIFY(entry_lines(run.lines).contains(
            QStringLiteral("  Samples/Low/big.wav  (5000 B)... Failed! (Wrong checksum)")));
    }

    // write_rar reports failure with false, write_rar_set with an empty list. The cases are a
    // missing target folder for each, an empty item name and a volume size of 0.
    void refuses_what_it_cannot_write()
    {
        QTemporaryDir dir;
        QVERIFY(!hrd::demo::write_rar(dir.filePath(QStringLiteral("missing/folder/a.rar")), set_items()));
        QVERIFY(!hrd::demo::write_rar(dir.filePath(QStringLiteral("a.rar")), {{QString(), QByteArray("x"), false}}));
        QVERIFY(hrd::demo::write_rar_set(dir.path(), QStringLiteral("Piano"), set_items(), 0).isEmpty());
        QVERIFY(hrd::demo::write_rar_set(dir.filePath(QStringLiteral("missing")), QStringLiteral("Piano"), set_items(),
                                         2600)
                    .isEmpty());
    }
};

// Runs with a QCoreApplication, so no display is needed. The moc include after it is required
// because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestRarWriter)
#include "test_rar_writer.moc"
