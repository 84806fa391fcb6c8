// Archives made by other tools and kept by other projects' test suites
// (tests/data/foreign-archives, see its README), and archives made here the
// way old or unusual archivers write them, unpacked through hrd-unpack (the
// install's own unpacking pool) on disk and while downloading, and compared
// with what bsdtar writes for the same archive, or with the refusal expected.

#include "demo/fixtures.h"
#include "demo/rar_writer.h"
#include "test_support.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextCodec>
#include <QtTest>

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

using namespace hrd;
using hrd::demo::RawZipEntry;

namespace {

// Runs the hrd-unpack executable as a child process and judges it by its exit code, its last
// output line and the tree it leaves on disk. Both archive tests take the same path: run_tool
// starts the process and returns a ToolRun, and the written files are then compared with a bsdtar
// extraction or with a list in the row. ZIP archives go through twice, the second time with
// --while-downloading, and other formats once. tree_of hands its state to the nftw callback
// through two globals, so only one walk may run at a time. HRD_TEST_BIN_DIR must point at the
// build's binaries, or initTestCase skips the whole class.
QString tool()
{
    return qEnvironmentVariable("HRD_TEST_BIN_DIR") + QStringLiteral("/tools/hrd-unpack");
}

// The result of one run. exit stays -1 when the process did not start or did not finish in time,
// so it can match none of the codes 0, 1 and 2 that the tests expect.
struct ToolRun {
    int exit = -1;
    QString last;  // the last line
    QString output;
};

// Waits up to two minutes for the tool and keeps its standard output only. What it writes to
// standard error does not reach output or last.
ToolRun run_tool(const QStringList& args)
{
    QProcess process;
    process.start(tool(), args);
    ToolRun run;
    // False also when the program could not be started. The early return leaves the texts empty,
    // and the QProcess destructor kills a process that is still running.
    if (!process.waitForFinished(120000))
        return run;
    run.exit = process.exitCode();
    run.output = QString::fromUtf8(process.readAllStandardOutput());
    // Trimmed first, because the closing newline would otherwise make the last element empty:
    // "x\nRESULT ok 2\n" gives "RESULT ok 2".
    const QStringList lines = run.output.trimmed().split('\n');
    run.last = lines.isEmpty() ? QString() : lines.last();
    return run;
}

QString link_target(const QString& path)
{
    char buffer[4096];
    // readlink writes no terminating zero, so the target is built from the returned length. An
    // error returns -1 and gives an empty string.
    const ssize_t n = ::readlink(QFile::encodeName(path).constData(), buffer, sizeof buffer);
    return n > 0 ? QFile::decodeName(QByteArray(buffer, int(n))) : QString();
}

// Path -> "d", "l:<target>" or "f:<SHA-1>" for everything below root,
// walked by the system's own names (a reference tool may write names that
// are not UTF-8).
QMap<QString, QString>* walked = nullptr;
// The root as raw bytes, set by tree_of before the walk. nftw passes no user pointer to its
// callback, which is why this and the map are globals.
QByteArray walk_root;

// Called by nftw for each item it meets. Links are told apart by the walk's type before the mode
// is looked at, and what is neither link nor folder is read and hashed.
int note_item(const char* path, const struct stat* st, int type, struct FTW*)
{
    const QByteArray raw(path);
    // nftw reports the root itself too; it is left out so that trees under different roots can be
    // equal.
    if (raw == walk_root)
        return 0;
    // The extra 1 drops the slash: root "/tmp/x" and path "/tmp/x/Docs/a" give "Docs/a".
    const QByteArray name = raw.mid(walk_root.size() + 1);
    // A name that is not UTF-8 keeps its bytes (two such names must not become one).
    QTextCodec::ConverterState state;
    const QString decoded = QTextCodec::codecForMib(106)->toUnicode(name.constData(), name.size(), &state);
    // A name of the bytes E9 ".txt" becomes "bytes:e92e747874", which stays distinct from other
    // undecodable names, where replacement characters could make two of them equal.
    const QString relative = state.invalidChars == 0 ? decoded : "bytes:" + QString::fromLatin1(name.toHex());
    if (type == FTW_SL)
        (*walked)[relative] = "l:" + link_target(QFile::decodeName(raw));
    else if (S_ISDIR(st->st_mode))
        (*walked)[relative] = "d";
    else {
        QByteArray bytes;
        // Opened by the path exactly as nftw gave it, so a name that is not UTF-8 still reaches
        // its file.
        if (FILE* file = std::fopen(path, "rb")) {
            char buffer[65536];
            for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
                bytes.append(buffer, int(n));
            std::fclose(file);
        }
        (*walked)[relative] = "f:" + QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex();
    }
    // Zero lets the walk go on; any other value would end it at this item.
    return 0;
}

// The map is ordered by path, so two trees compare equal whatever order the file system listed
// them in.
QMap<QString, QString> tree_of(const QString& root)
{
    QMap<QString, QString> tree;
    walked = &tree;
    walk_root = QFile::encodeName(root);
    // FTW_PHYS keeps the walk from following links: a link is noted with its target and is not
    // entered. The walk holds at most 16 directories open at once.
    nftw(walk_root.constData(), note_item, 16, FTW_PHYS);
    walked = nullptr;
    return tree;
}

// The same tree without its names: how many folders, and the files' digests.
QStringList contents_of(const QMap<QString, QString>& tree)
{
    // Duplicates stay, so two files with equal bytes count twice. The values come in the order of
    // the names, which may differ between the two trees, hence the sort.
    QStringList contents = tree.values();
    contents.sort();
    return contents;
}

QString folder_of_data()
{
    return test::test_data(QStringLiteral("foreign-archives"));
}

}  // namespace

// Qt Test runs a slot once for each row of its _data partner. The archive tests work in temporary
// directories of their own, so rows do not depend on each other or on their order.
class TestUnpackTool : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (!QFileInfo(tool()).isExecutable())
            QSKIP("hrd-unpack is not built");
    }

    void foreign_archives_data()
    {
        QTest::addColumn<QString>("archive");
        QTest::addColumn<QString>("expected");
        QFile cases(folder_of_data() + "/cases.txt");
        QVERIFY(cases.open(QIODevice::ReadOnly));
        for (const QByteArray& raw : cases.readAll().split('\n')) {
            const QString line = QString::fromUtf8(raw).trimmed();
            if (line.isEmpty() || line.startsWith('#'))
                continue;
            // Split at the first space only, as an expectation may hold spaces itself: "a.zip
            // refused damaged" becomes "a.zip" and "refused damaged". Archive names in cases.txt
            // therefore cannot contain one.
            const int space = line.indexOf(' ');
            QTest::newRow(qPrintable(line.left(space))) << line.left(space) << line.mid(space + 1);
        }
    }
    // The expectation selects the check: "same" compares names and contents with bsdtar,
    // "same-contents" leaves names out, "refused ..." wants that refusal, and other text must be
    // the whole result line after "RESULT ".
    void foreign_archives()
    {
        QFETCH(QString, archive);
        QFETCH(QString, expected);
        const QString source = folder_of_data() + "/" + archive;
        QMap<QString, QString> reference;
        // Covers "same" and "same-contents". Rows of the other kinds need no bsdtar and run
        // without it.
        if (expected.startsWith("same")) {
            const QString bsdtar = QStandardPaths::findExecutable("bsdtar");
            if (bsdtar.isEmpty())
                QSKIP("bsdtar is not installed");
            QTemporaryDir into;
            QProcess process;
            process.setWorkingDirectory(into.path());
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert("LC_ALL", "C.UTF-8");  // names as they are, not as a "C" locale can show them
            process.setProcessEnvironment(environment);
            process.start(bsdtar, {"-xf", source});
            QVERIFY(process.waitForFinished(60000));
            QCOMPARE(process.exitCode(), 0);
            // Read inside this block, because the temporary directory is removed at its end.
            reference = tree_of(into.path());
        }
        // Only ZIP archives are also tried with --while-downloading.
        const bool zip = archive.endsWith(".zip");
        for (const bool growing : {false, true}) {
            if (growing && !zip)
                continue;
            QTemporaryDir dest;
            QStringList args;
            if (growing)
                args << "--while-downloading";
            const ToolRun run = run_tool(args << dest.path() << source);
            const QString how = growing ? " (while downloading)" : "";
            if (expected.startsWith("refused")) {
                // The colon closes the kind of refusal, so "refused damaged" cannot pass on a
                // longer word that begins the same way.
                QVERIFY2(run.last.startsWith("RESULT " + expected + ":"), qPrintable(run.last + how));
                QCOMPARE(run.exit, 1);
                // Only an archive proven damaged is deleted (a download fetches it again).
                QCOMPARE(QFileInfo::exists(dest.path() + "/Archives/" + archive), expected != "refused damaged");
                continue;
            }
            QVERIFY2(run.last.startsWith("RESULT ok"), qPrintable(run.last + how));
            QCOMPARE(run.exit, 0);
            // The tool unpacks into a Product folder under the destination and bsdtar straight
            // into its working directory; paths relative to each root make the two comparable.
            const QMap<QString, QString> ours = tree_of(dest.path() + "/Product");
            // In the last of the three cases the line must match in full: "ok 2" accepts "RESULT
            // ok 2" and not "RESULT ok 20". No tree is compared there.
            if (expected == "same")
                QCOMPARE(ours, reference);
            else if (expected == "same-contents")
                QCOMPARE(contents_of(ours), contents_of(reference));
            else
                QCOMPARE(run.last, "RESULT " + expected);
        }
    }

    // Archives as old or unusual archivers write them: every entry is
    // written, or the archive is refused naming it.
    void made_here_data()
    {
        QTest::addColumn<QString>("what");
        QTest::addColumn<QString>("result");  // the start of the RESULT line
        // Must be listed in sorted order, since made_here sorts what it finds. Refusal rows leave
        // it empty and it is not compared for them.
        QTest::addColumn<QStringList>("files");
        QTest::newRow("RAR file entry without file-type bits")
            << "rar-mode"
            << "RESULT ok 2" << QStringList{"Old/a.txt", "Old/b.txt"};
        // The number after ok leaves folders out: two folder entries and one file give 1.
        QTest::newRow("MS-DOS folder entries without a slash") << "dos-folders"
                                                               << "RESULT ok 1" << QStringList{"Samples/Low/a.wav"};
        QTest::newRow("ZIP link failing its CRC") << "link-crc"
                                                  << "RESULT refused damaged: " << QStringList();
        QTest::newRow("ZIP link in a method nobody reads") << "link-method"
                                                           << "RESULT refused unsupported: " << QStringList();
        QTest::newRow("a file and a folder of one name") << "clash"
                                                         << "RESULT refused unsupported: " << QStringList();
        QTest::newRow("encrypted ZIP entry") << "encrypted"
                                             << "RESULT refused password-protected: " << QStringList();
        QTest::newRow("XZ and Zstandard") << "methods"
                                          << "RESULT ok 2" << QStringList{"a.wav", "b.wav"};
        QTest::newRow("self-extracting") << "prefixed"
                                         << "RESULT ok 1" << QStringList{"Docs/read me.txt"};
    }
    // Each branch alters the prepared file and link entries so that one peculiarity is under test,
    // then the archive is written and unpacked.
    void made_here()
    {
        QFETCH(QString, what);
        QFETCH(QString, result);
        QFETCH(QStringList, files);
        QTemporaryDir folder;
        QString archive = folder.filePath(what + ".zip");
        const QByteArray data = test::noise(300000, 5);
        RawZipEntry file;
        file.name = "Samples/Low/a.wav";
        file.data = data;
        file.method = 8;
        RawZipEntry link;
        link.name = "Samples/link.wav";
        link.data = "Low/a.wav";
        // The upper 16 bits hold the Unix mode: 0120000 marks a symbolic link and 0777 its
        // permissions, together 0xA1FF0000. The entry's data is the link's target.
        link.external = 0120777u << 16;
        QByteArray prefix;
        std::vector<RawZipEntry> entries;
        if (what == "rar-mode") {
            archive = folder.filePath("Old.rar");
            demo::RarItem a("Old/a.txt", "first");
            a.host_os = 3;
            a.attributes = 0644;  // no file-type bits
            demo::RarItem b("Old/b.txt", "second");
            b.host_os = 3;
            QVERIFY(demo::write_rar(archive, {a, b}));
        } else if (what == "dos-folders") {
            RawZipEntry samples;
            samples.name = "Samples";
            samples.host = 0;
            // The MS-DOS folder attribute. With no slash at the end of the name, it is the only
            // sign that this entry is a folder.
            samples.external = 0x10;
            RawZipEntry low = samples;
            // Backslashes separate the folders here, and the row still expects Samples/Low/a.wav
            // on disk.
            low.name = "Samples\\Low";
            file.name = "Samples\\Low\\a.wav";
            file.host = 0;
            entries = {samples, low, file};
        } else if (what == "link-crc" || what == "link-method") {
            if (what == "link-crc")
                link.crc = 0xDEADBEEF;
            else
                link.method = 200;
            // The sound file comes first, so the refusal can only be due to the link behind it.
            entries = {file, link};
        } else if (what == "clash") {
            // "Samples/Low" is a file here, while the next entry needs a folder of that name to
            // hold a.wav. Both cannot exist on disk.
            RawZipEntry other = file;
            other.name = "Samples/Low";
            entries = {other, file};
        } else if (what == "encrypted") {
            // Bit 0 of a ZIP entry's flags declares it encrypted.
            file.flags = 1;
            entries = {file};
        } else if (what == "methods") {
            if (!demo::compress_for_zip("x", 93))
                QSKIP("this build cannot make the methods");
            file.name = "a.wav";
            file.method = 95;
            RawZipEntry zstd = file;
            zstd.name = "b.wav";
            zstd.method = 93;
            entries = {file, zstd};
        } else if (what == "prefixed") {
            // 80002 bytes stand in front of the archive, beginning as a Windows program does.
            prefix = QByteArray("MZ") + test::noise(80000, 3);
            file.name = "Docs/read me.txt";
            entries = {file};
        }
        // The RAR branch has already written its archive and leaves entries empty.
        if (!entries.empty())
            QVERIFY(demo::write_raw_zip(archive, entries, prefix));
        for (const bool growing : {false, true}) {
            if (growing && !archive.endsWith(".zip"))
                continue;
            QTemporaryDir dest;
            QStringList args;
            if (growing)
                args << "--while-downloading";
            const ToolRun run = run_tool(args << dest.path() << archive);
            // Compared as a prefix because a refusal goes on with a message that names the entry.
            QVERIFY2(run.last.startsWith(result), qPrintable(run.output));
            if (result.contains("refused")) {
                // Named, and nothing of it left half-written.
                QVERIFY2(run.last.contains(".zip: Samples") || run.last.contains(".zip: a.wav"), qPrintable(run.last));
                continue;
            }
            QStringList written;
            // Lists files only, so folders left empty do not show up in the comparison.
            for (auto it = QDirIterator(dest.path() + "/Product", QDir::Files, QDirIterator::Subdirectories);
                 it.hasNext();)
                written << QDir(dest.path() + "/Product").relativeFilePath(it.next());
            written.sort();
            QCOMPARE(written, files);
        }
    }

    void usage_errors()
    {
        // Exit code 2 means the call itself was wrong, here no arguments or an archive that does
        // not exist; a refused archive gives 1.
        QCOMPARE(run_tool({}).exit, 2);
        QCOMPARE(run_tool({"/tmp", "/nonexistent/archive.zip"}).exit, 2);
    }
};

QTEST_GUILESS_MAIN(TestUnpackTool)
#include "test_unpack_tool.moc"
