// The command line, and the log file with its limit.

#include "core/command_line.h"
#include "core/log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

using hrd::CommandLine;

// Registers the enum so that a data column can carry it from addColumn to QFETCH. The macro has to
// stand outside every namespace and ahead of the first use.
Q_DECLARE_METATYPE(hrd::CommandLine::Action)

namespace {

// A file that cannot be opened reads as empty, the same as an empty one, so callers also check for
// text they expect.
QByteArray read_all(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

class TestCommandLine : public QObject {
    Q_OBJECT

private slots:
    void parse_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<CommandLine::Action>("action");
        QTest::addColumn<QString>("screenshot");
        // Tells only whether an error text is set; the wording is not compared.
        QTest::addColumn<bool>("error");
        using A = CommandLine::Action;
        QTest::newRow("none") << QStringList{} << A::Run << "" << false;
        QTest::newRow("help") << QStringList{"--help"} << A::Help << "" << false;
        QTest::newRow("-h") << QStringList{"-h"} << A::Help << "" << false;
        QTest::newRow("version") << QStringList{"--version"} << A::Version << "" << false;
        QTest::newRow("-v") << QStringList{"-v"} << A::Version << "" << false;
        // The order of the arguments does not decide: --version comes first and help still wins.
        QTest::newRow("help wins") << QStringList{"--version", "--help"} << A::Help << "" << false;
        // Unknown arguments are no error here, since these belong to Qt itself.
        QTest::newRow("qt options are left alone")
            << QStringList{"-platform", "offscreen", "-style", "fusion"} << A::Run << "" << false;
        QTest::newRow("screenshot") << QStringList{"--screenshot", "/tmp/a b.png"} << A::Run << "/tmp/a b.png" << false;
        QTest::newRow("screenshot=") << QStringList{"--screenshot=shot.png", "-platform", "offscreen"} << A::Run
                                     << "shot.png" << false;
        QTest::newRow("screenshot without file") << QStringList{"--screenshot"} << A::Error << "" << true;
        QTest::newRow("screenshot= without file") << QStringList{"--screenshot="} << A::Error << "" << true;
        // "-platform" is not taken as the file name, so the option counts as having no value and
        // the file stays empty.
        QTest::newRow("an option is no file")
            << QStringList{"--screenshot", "-platform", "offscreen"} << A::Error << "" << true;
        // Help wins over a wrong option, which stays noted.
        QTest::newRow("help even with an error") << QStringList{"--screenshot", "--help"} << A::Help << "" << true;
    }
    void parse()
    {
        QFETCH(QStringList, arguments);
        QFETCH(CommandLine::Action, action);
        QFETCH(QString, screenshot);
        QFETCH(bool, error);
        const CommandLine parsed = hrd::parse_command_line(arguments);
        QCOMPARE(parsed.action, action);
        QCOMPARE(parsed.screenshot_file, screenshot);
        QCOMPARE(!parsed.error.isEmpty(), error);
    }

    // The steps build on each other on one path: open, fill past the limit, close, open again.
    void log_file_keeps_one_older_file()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath("state/halvorn_razarudo/downloader.log");
        // The folder is made; the file is the owner's only.
        QVERIFY(hrd::open_log_file(path, 200));
        QCOMPARE(hrd::log_file_path(), path);
        // Masks out all but the read bits of group and others; neither may be set.
        QCOMPARE(QFileInfo(path).permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());

        // The accented letter takes two bytes in UTF-8, so the check below fails if the log is
        // written in another encoding.
        const QString first = QStringLiteral("first line \u00e9");
        hrd::log(first);
        QByteArray written = read_all(path);
        QVERIFY2(written.startsWith("---- "), written.constData());
        QVERIFY(written.endsWith((first + "\n").toUtf8()));

        // Lines of 50 bytes: the fourth one would pass 200 bytes.
        const QString line = QString(49, QLatin1Char('x'));
        // Nine lines make 450 bytes, more than two files of 200 can hold. The log has to be moved
        // aside more than once, and the later move must replace ".1" rather than make a ".2".
        for (int i = 0; i < 9; ++i)
            hrd::log(line);
        QVERIFY(QFileInfo(path).size() <= 200);
        QVERIFY(QFileInfo::exists(path + ".1"));
        QVERIFY(QFileInfo(path + ".1").size() <= 200);
        QVERIFY(!QFileInfo::exists(path + ".2"));
        // Whole lines only.
        const QByteArray last = read_all(path);
        QVERIFY(last.endsWith((line + "\n").toUtf8()));
        // 49 letters and a newline are 50 bytes. The sizes agree only if each line in the file is
        // such a line, so a file begun at the limit has no "---- " line of its own.
        QCOMPARE(last.count('\n') * 50, last.size());

        // Closed: standard output only.
        hrd::close_log_file();
        QVERIFY(hrd::log_file_path().isEmpty());
        const qint64 size = QFileInfo(path).size();
        hrd::log(QStringLiteral("after close"));
        QCOMPARE(QFileInfo(path).size(), size);

        // Opened again at start: appended to, after a line telling the start.
        QVERIFY(hrd::open_log_file(path, 200));
        hrd::log(QStringLiteral("again"));
        hrd::close_log_file();
        const QByteArray again = read_all(path);
        // The newline in front keeps this from matching at the very start of the file, so it
        // proves that the older lines were kept.
        QVERIFY(again.contains("\n---- "));
        QVERIFY(again.endsWith("again\n"));
    }

    void log_file_that_cannot_be_made()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // A plain file stands where the folder should be, so making the folder fails whatever
        // rights the user has.
        QFile blocker(dir.filePath("not-a-folder"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        QVERIFY(!hrd::open_log_file(dir.filePath("not-a-folder/downloader.log")));
        QVERIFY(hrd::log_file_path().isEmpty());
        // Nothing is compared: the call only has to return when no log file is open.
        hrd::log(QStringLiteral("still on standard output"));
    }
};

QTEST_GUILESS_MAIN(TestCommandLine)
#include "test_command_line.moc"
