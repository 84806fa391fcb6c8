// The external extractor: command lines, output-line parsing (checked against
// a real unar run), the size table that follows its lines, and the
// line-reading process runner.

#include "core/extractor.h"
#include "core/extractor_output.h"
#include "core/line_process.h"
#include "core/zip_reader.h"
#include "test_support.h"

#include <zip.h>

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <limits>
#include <set>
#include <unistd.h>

using namespace hrd;

Q_DECLARE_METATYPE(hrd::Platform)

namespace {

// Names ending in a slash become folder entries and their data is ignored. libzip reads the
// buffers when the archive is closed, so the items must outlive zip_close, and true means that
// this last step wrote the file.
bool write_zip(const QString& path, const std::vector<std::pair<QString, QByteArray>>& items)
{
    int error = 0;
    zip_t* archive = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive)
        return false;
    for (const auto& [name, data] : items) {
        const QByteArray utf8 = name.toUtf8();
        if (name.endsWith('/')) {
            zip_dir_add(archive, utf8.constData(), ZIP_FL_ENC_UTF_8);
            continue;
        }
        zip_source_t* source = zip_source_buffer(archive, data.constData(), static_cast<zip_uint64_t>(data.size()), 0);
        zip_file_add(archive, utf8.constData(), source, ZIP_FL_ENC_UTF_8);
    }
    return zip_close(archive) == 0;
}

QStringList read_all(LineProcess& process)
{
    QStringList lines;
    QString line;
    while (process.read_line(line))
        lines << line;
    return lines;
}

}  // namespace

class TestExtractor : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { test::isolate_user_folders(); }

    void commands()
    {
        // unrar takes the last argument as the folder to extract to only when it
        // ends in a separator; "-" ends the switches.
        const auto windows = extractor_commands(Platform::Windows, "C:/a/P.part1.rar", "C:/Lib/P", "unused");
        // Here the candidates are two names for one program with the same arguments, and the
        // fourth parameter, the embedded path, does not appear.
        QCOMPARE(windows.size(), size_t(2));
        QCOMPARE(windows[0].program, QString("unrar"));
        QCOMPARE(windows[1].program, QString("unrar.exe"));
        for (const auto& c : windows)
            QCOMPARE(c.args, QStringList({"x", "-p-", "-y", "-", "C:\\a\\P.part1.rar", "C:\\Lib\\P\\"}));
        // A destination that already ends in a separator does not get a second one, and the
        // leading ./ stays, so the archive name that starts with a dash is not the start of the
        // argument.
        QCOMPARE(extractor_commands(Platform::Windows, "./Contents/Archives/-x.rar", "./Contents/P/", "").at(0).args,
                 QStringList({"x", "-p-", "-y", "-", ".\\Contents\\Archives\\-x.rar", ".\\Contents\\P\\"}));

        // The installed program comes before the embedded one, and each log line tells which was
        // used. -D keeps unar from adding a folder of its own; with such a folder the files would
        // not lie at destination plus entry name.
        for (Platform platform : {Platform::Linux, Platform::MacOS}) {
            const auto other = extractor_commands(platform, "/a/P.part1.rar", "/Lib/P", "/res/unar");
            QCOMPARE(other.size(), size_t(2));
            QCOMPARE(other[0].program, QString("unar"));
            QCOMPARE(other[0].log_line, QString("Used installed unar."));
            QCOMPARE(other[1].program, QString("/res/unar"));
            QCOMPARE(other[1].log_line, QString("Used embedded unar."));
            for (const auto& c : other)
                QCOMPARE(c.args, QStringList({"-o", "/Lib/P", "-f", "-D", "/a/P.part1.rar"}));
        }
    }

    void line_file_data()
    {
        QTest::addColumn<Platform>("platform");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("file");  // null: the line names no file
        const auto w = Platform::Windows;
        const auto l = Platform::Linux;
        QTest::newRow("win extracting") << w << "Extracting  C:\\Lib\\Piano\\a.wav  OK"
                                        << "C:\\Lib\\Piano\\a.wav";
        // Two spaces separate fields, so the single space in "a b.wav" belongs to the name and the
        // padding before OK does not.
        QTest::newRow("win padded") << w << "Extracting  C:\\Lib\\a b.wav         OK"
                                    << "C:\\Lib\\a b.wav";
        QTest::newRow("win two fields") << w << "Extracting  C:\\Lib\\a.wav" << QString();
        QTest::newRow("win volume") << w << "Extracting from C:\\Arch\\Piano.part1.rar" << QString();
        QTest::newRow("win creating") << w << "Creating    C:\\Lib\\Piano\\Samples      OK" << QString();
        QTest::newRow("win all ok") << w << "All OK" << QString();
        QTest::newRow("unar file") << l << "Samples/Low/a.wav  (1234 B)... OK."
                                   << "Samples/Low/a.wav";
        QTest::newRow("unar folder") << l << "Samples/  (dir)... OK."
                                     << "Samples/";
        QTest::newRow("unar size note") << l << "a.wav  size note"
                                        << "a.wav";
        QTest::newRow("unar header") << l << "Piano.part1.rar: RAR" << QString();
        QTest::newRow("unar summary") << l << "Successfully extracted to \"/Lib/Piano\"." << QString();
        QTest::newRow("unar backslashes") << l << "Samples\\a.wav  (5 B)... OK."
                                          << "Samples\\a.wav";
        // Four spaces hold two separators with an empty field between them. The result is an empty
        // name, not a null one: the line counts as naming a file, with nothing in the name.
        QTest::newRow("empty field kept") << w << "Extracting    C:\\x.wav  OK"
                                          << "";
    }
    void line_file()
    {
        QFETCH(Platform, platform);
        QFETCH(QString, line);
        QFETCH(QString, file);
        const std::optional<QString> named = extractor_line_file(platform, line);
        QCOMPARE(named.has_value(), !file.isNull());
        if (named)
            QCOMPARE(*named, file);
    }

    void file_keys()
    {
        // A Windows line has the full path, so only the slashes change and the destination is not
        // put in front. On the other systems the name is relative and the destination is added,
        // with one slash between even when it already ends in one.
        QCOMPARE(extractor_file_key(Platform::Windows, "C:\\Lib\\Piano\\a.wav", "C:\\Lib\\Piano"),
                 QString("C:/Lib/Piano/a.wav"));
        QCOMPARE(extractor_file_key(Platform::Linux, "Samples\\Low\\a.wav", "/lib/Piano"),
                 QString("/lib/Piano/Samples/Low/a.wav"));
        QCOMPARE(extractor_file_key(Platform::MacOS, "Samples/", "/lib/Piano/"), QString("/lib/Piano/Samples/"));
        // The size table's keys meet the output lines' keys on each system;
        // on Windows the destination is kept as given ("./" included).
        QCOMPARE(extractor_entry_key(Platform::Windows, "C:/Lib/Piano", "Samples\\a.wav"),
                 extractor_file_key(Platform::Windows, "C:\\Lib\\Piano\\Samples\\a.wav", "C:/Lib/Piano"));
        // Paths are joined as text and not cleaned, neither ./ here nor .. below. The unrar lines
        // repeat the destination as it was given, so a cleaned key would no longer match them.
        QCOMPARE(extractor_entry_key(Platform::Windows, "./Contents/Piano", "Samples\\a.wav"),
                 QString("./Contents/Piano/Samples/a.wav"));
        QCOMPARE(extractor_entry_key(Platform::Linux, "/lib/Piano", "Samples\\a.wav"),
                 extractor_file_key(Platform::Linux, "Samples/a.wav", "/lib/Piano"));
        QCOMPARE(extractor_entry_key(Platform::Linux, "./lib/../Piano", "a.wav"), QString("./lib/../Piano/a.wav"));
    }

    // The size table followed through output lines as a run reads them.
    void output_lines_data()
    {
        QTest::addColumn<Platform>("platform");
        QTest::addColumn<QString>("destination");  // as handed to the extractor
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QString>("first_file");  // as the line naming a.wav names it
        // Five lines stand for a whole run: the volume, folder and closing lines must pass without
        // being reported as unknown files.
        QTest::newRow("unrar, relative destination")
            << Platform::Windows << "./Contents/Piano"
            << QStringList{"Extracting from .\\Contents\\Archives\\Piano.part1.rar",
                           "Creating    .\\Contents\\Piano\\Samples                OK",
                           "Extracting  .\\Contents\\Piano\\Samples\\a.wav          OK",
                           "Extracting  .\\Contents\\Piano\\Samples\\b c.wav        OK", "All OK"}
            << ".\\Contents\\Piano\\Samples\\a.wav";
        QTest::newRow("unrar, absolute destination") << Platform::Windows << "C:/Lib/Piano"
                                                     << QStringList{"Extracting  C:\\Lib\\Piano\\Samples\\a.wav  OK",
                                                                    "Extracting  C:\\Lib\\Piano\\Samples\\b c.wav  OK"}
                                                     << "C:\\Lib\\Piano\\Samples\\a.wav";
        // The lines are indented, so take_line has to drop the leading spaces; otherwise the first
        // field would be empty instead of the name.
        QTest::newRow("unar") << Platform::Linux << "/home/u/Lib/Piano"
                              << QStringList{"Piano.part1.rar: RAR", "  Samples/  (dir)... OK.",
                                             "  Samples/a.wav  (1000 B)... OK.", "  Samples/b c.wav  (3000 B)... OK.",
                                             "Successfully extracted to \"/home/u/Lib/Piano\"."}
                              << "Samples/a.wav";
    }
    void output_lines()
    {
        QFETCH(Platform, platform);
        QFETCH(QString, destination);
        QFETCH(QStringList, lines);
        QFETCH(QString, first_file);
        std::vector<RarEntry> entries(3);
        entries[0].name = "Samples/";
        entries[0].is_dir = true;
        entries[1].name = "Samples/a.wav";
        entries[1].size = 1000;
        entries[2].name = "Samples/b c.wav";
        entries[2].size = 3000;
        ExtractorOutput output(platform, destination, entries);
        QCOMPARE(output.total(), int64_t(4000));
        test::LogCapture log;
        QList<double> percents;
        for (const QString& line : lines) {
            const auto step = output.take_line(line);
            QVERIFY2(step.kind != ExtractorOutput::Step::Unknown, qPrintable(line));
            // Steps of zero bytes, such as the folder's, are left out, so two percentages remain:
            // 1000 of 4000 is 25, then 4000 of 4000 is 100.
            if (step.kind == ExtractorOutput::Step::Counted && step.bytes > 0)
                percents << step.percent;
        }
        QCOMPARE(output.counted(), int64_t(4000));
        QCOMPARE(percents, (QList<double>{25.0, 100.0}));
        QVERIFY(log.contains("25.0% - Extracting " + first_file));
        QVERIFY(!log.contains_prefix("Not in"));
    }

    // Lines naming files the table lacks: logged each, a pause for the first only,
    // and a file named twice counted once.
    void unknown_lines_pause_once()
    {
        std::vector<RarEntry> entries(1);
        entries[0].name = "a.wav";
        entries[0].size = 10;
        ExtractorOutput output(Platform::Linux, "/lib/P", entries);
        test::LogCapture log;
        const auto first = output.take_line("x.wav  (1 B)... OK.");
        QCOMPARE(first.kind, ExtractorOutput::Step::Unknown);
        QVERIFY(first.pause);
        QVERIFY(log.contains("Not in /lib/P/x.wav"));
        const auto second = output.take_line("y.wav  (1 B)... OK.");
        QCOMPARE(second.kind, ExtractorOutput::Step::Unknown);
        QVERIFY(!second.pause);
        QCOMPARE(output.take_line("a.wav  (10 B)... OK.").bytes, int64_t(10));
        QCOMPARE(output.take_line("a.wav  (10 B)... OK.").kind, ExtractorOutput::Step::Nothing);
        QCOMPARE(output.counted(), int64_t(10));
        // A blank line is nothing rather than an unknown file, so it cannot cause a pause.
        QCOMPARE(output.take_line("   ").kind, ExtractorOutput::Step::Nothing);
    }

    // Each entry's size is bounded but a large set's sum is not: the count
    // saturates like the total instead of overflowing.
    void counts_saturate()
    {
        // The sum passes the int64_t limit only if one entry may hold more than about 1.12e15
        // bytes, the limit divided by 8200; a smaller kMaxRarEntrySize would need more entries
        // here.
        std::vector<RarEntry> entries(8200);
        for (size_t i = 0; i < entries.size(); ++i) {
            // Names have to differ, since a file named twice is counted once.
            entries[i].name = QStringLiteral("f%1.wav").arg(i);
            entries[i].size = kMaxRarEntrySize;
        }
        ExtractorOutput output(Platform::Linux, "/lib/P", entries);
        QCOMPARE(output.total(), std::numeric_limits<int64_t>::max());
        // Declared outside the loop to look at the last line's step: count and total are both at
        // the limit, so the share is 100. The 1 B in the lines has no effect, as sizes come from
        // the table.
        ExtractorOutput::Step step;
        for (const RarEntry& e : entries)
            step = output.take_line(e.name + QStringLiteral("  (1 B)... OK."));
        QCOMPARE(step.kind, ExtractorOutput::Step::Counted);
        QCOMPARE(output.counted(), std::numeric_limits<int64_t>::max());
        QCOMPARE(step.percent, 100.0);
    }

    // Every entry of a real archive is named by exactly one line of a real unar
    // run, and every named line maps onto an entry's key (folders included).
    void real_unar_run()
    {
        if (QStandardPaths::findExecutable("unar").isEmpty())
            QSKIP("unar is not installed");
        QTemporaryDir dir;
        const QString archive = dir.filePath("Piano Instruments.zip");
        // The names bring in spaces, a non-ASCII letter and one folder that has no entry of its
        // own. unar must not name that folder in a line, or the sets below would differ.
        QVERIFY(write_zip(archive, {{"Piano/", {}},
                                    {"Piano/Samples/", {}},
                                    {"Piano/Samples/a b.wav", QByteArray(70000, 'a')},
                                    {"Piano/Samples/c.wav", QByteArray(5, 'c')},
                                    {QString::fromUtf8("Piano/Kl\xc3\xa4nge/d.nki"), QByteArray(300, 'd')},
                                    {"Piano/read me.txt", "hello"}}));
        ZipReader reader;
        QVERIFY(reader.open(archive));
        const QString dest = dir.filePath("Library/Piano Instruments");
        std::set<QString> keys;
        for (const ZipEntry& entry : reader.entries())
            keys.insert(extractor_entry_key(Platform::Linux, dest, entry.name));

        const auto commands = extractor_commands(Platform::Linux, archive, dest, "unused");
        LineProcess process;
        QVERIFY2(process.start(commands[0].program, commands[0].args), qPrintable(process.error()));
        std::set<QString> named;
        for (const QString& raw : read_all(process)) {
            const QString line = raw.trimmed();
            if (line.isEmpty())
                continue;
            const auto file = extractor_line_file(Platform::Linux, line);
            if (!file)
                continue;
            const QString key = extractor_file_key(Platform::Linux, *file, dest);
            // Each line must lead to an entry, and insert tells false for a key already seen; the
            // comparison of both sets after the loop then finds entries that no line named.
            QVERIFY2(keys.count(key), qPrintable("not an entry: " + line));
            QVERIFY2(named.insert(key).second, qPrintable("named twice: " + line));
        }
        QCOMPARE(process.wait_for_exit(), 0);
        QCOMPARE(named, keys);
        QCOMPARE(QFileInfo(dest + "/Piano/read me.txt").size(), 5);
    }

    void process_lines()
    {
        LineProcess process;
        // Covers line ends and order in one output: CR LF is stripped, an empty line is kept,
        // standard error arrives in its place between the others, and the last line counts without
        // a line feed.
        QVERIFY(process.start("sh", {"-c", "printf 'one\\r\\ntwo\\n\\n'; echo err >&2; printf 'last'; exit 3"}));
        QCOMPARE(read_all(process), QStringList({"one", "two", "", "err", "last"}));
        QVERIFY(!process.stopped());
        QCOMPARE(process.wait_for_exit(), 3);
    }

    void process_many_lines()
    {
        LineProcess process;
        // About 1.3 MB of output, far more than a pipe holds at once on Linux by default, so the
        // program has to wait for the reader and lines can be split between reads.
        QVERIFY(process.start("seq", {"1", "200000"}));
        const QStringList lines = read_all(process);
        QCOMPARE(lines.size(), 200000);
        for (int i = 0; i < lines.size(); ++i)
            if (lines[i] != QString::number(i + 1))
                QFAIL(qPrintable(QString("line %1 is %2").arg(i + 1).arg(lines[i])));
        QCOMPARE(process.wait_for_exit(), 0);
    }

    // A memory limit is the child's own: the program sees it, this process
    // keeps none, and a program started without one runs unbounded.
    void process_memory_limit()
    {
        LineProcess bounded;
        // Set before start, as the limit is for the child about to run. 256 shifted by 20 is
        // 268435456 bytes, which ulimit -v shows as 262144.
        bounded.set_memory_limit(int64_t(256) << 20);
        QVERIFY(bounded.start("sh", {"-c", "ulimit -v"}));
        QCOMPARE(read_all(bounded), QStringList{"262144"});  // KiB
        QCOMPARE(bounded.wait_for_exit(), 0);
        // Children inherit limits, so one left on this process would show here. For the same
        // reason the test has to be run from a shell without such a limit.
        LineProcess free;
        QVERIFY(free.start("sh", {"-c", "ulimit -v"}));
        QCOMPARE(read_all(free), QStringList{"unlimited"});
        QCOMPARE(free.wait_for_exit(), 0);
    }

    // The stop check is polled while the program prints nothing.
    void process_stopped_while_silent()
    {
        LineProcess process;
        // exec puts sleep in the shell's place, so the kill below ends the sleeper itself and not
        // just a shell around it.
        QVERIFY(process.start("sh", {"-c", "echo started; exec sleep 600"}));
        QString line;
        QVERIFY(process.read_line(line));
        QCOMPARE(line, QString("started"));
        int polls = 0;
        // The check turns true at the third poll, long before the 600 seconds are over, so
        // read_line gives up without a line.
        QVERIFY(!process.read_line(line, [&] { return ++polls >= 3; }));
        QVERIFY(process.stopped());
        // Killed before the wait, which could otherwise last until the sleep ends. A program ended
        // by a signal has no exit code of its own and gives -1.
        process.kill();
        QCOMPARE(process.wait_for_exit(), -1);
    }

    // A program we started dies with us, even when we are killed: an
    // extractor never goes on writing into a product folder after the
    // program has ended. This test program starts itself as a helper that
    // starts a long sleeper, and is then killed.
    void started_program_dies_with_us()
    {
        // SIGKILL leaves the helper no chance to run clean-up code, so the child's end cannot
        // depend on a destructor there. The child's process id comes through the helper's output.
        QProcess helper;
        helper.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--hold-a-child")});
        QVERIFY(helper.waitForStarted());
        QVERIFY(helper.waitForReadyRead(10000));
        const qint64 child = helper.readLine().trimmed().toLongLong();
        QVERIFY(child > 0);
        const QString stat = QStringLiteral("/proc/%1/stat").arg(child);
        // Field 2 of the stat line is the state letter. Splitting at spaces is enough because the
        // program name before it, sh or sleep, has none. A stat file that cannot be opened counts
        // as a process that is gone.
        auto alive = [&] {
            QFile f(stat);
            if (!f.open(QIODevice::ReadOnly))
                return false;
            const QList<QByteArray> fields = f.readAll().split(' ');
            return fields.size() > 2 && fields.at(2) != "Z"
                   && fields.at(2) != "X";  // not dead, not waiting to be reaped
        };
        // Without this check the test could pass with a child that never ran.
        QVERIFY(alive());
        ::kill(static_cast<pid_t>(helper.processId()), SIGKILL);
        QVERIFY(helper.waitForFinished(10000));
        // The child's end may come a moment after the helper's, so it is polled for up to 10
        // seconds.
        QVERIFY2(test::wait_until([&] { return !alive(); }, 10000), qPrintable(QString::number(child)));
    }

    void process_cannot_start()
    {
        // A failed start returns false with an error text; reading then gives no line, and the
        // exit code is -1, the same as for a killed program.
        LineProcess process;
        QVERIFY(!process.start("/nonexistent/hrd-no-such-program", {}));
        QVERIFY(!process.error().isEmpty());
        QString line;
        QVERIFY(!process.read_line(line));
        QCOMPARE(process.wait_for_exit(), -1);
    }
};

int main(int argc, char* argv[])
{
    // Looked at before Qt Test sees the arguments, because the same program serves as test and as
    // helper.
    if (argc > 1 && std::strcmp(argv[1], "--hold-a-child") == 0) {
        // The helper of started_program_dies_with_us: tells its sleeper's
        // process id and waits to be killed.
        QCoreApplication app(argc, argv);
        // The shell prints its own process id and exec keeps it, so the number told is that of the
        // sleep.
        LineProcess sleeper;
        if (!sleeper.start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("echo $$; exec sleep 600")}))
            return 1;
        QString line;
        if (!sleeper.read_line(line))
            return 1;
        std::printf("%s\n", qPrintable(line));
        // Output to a pipe is buffered, and the loop below never ends to flush it, so the test
        // would wait for the line in vain.
        std::fflush(stdout);
        for (;;)
            ::pause();
    }
    QCoreApplication app(argc, argv);
    TestExtractor test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "test_extractor.moc"
