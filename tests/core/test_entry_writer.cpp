// The one writer every archive entry goes through: nothing lands outside the
// product folder, nothing is written through a link already there, and link
// entries are only made when their targets stay inside.

#include "core/entry_writer.h"
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <sys/resource.h>
#include <unistd.h>

using namespace hrd;
using Outcome = EntryWriter::Outcome;

Q_DECLARE_METATYPE(hrd::EntryWriter::Outcome)

namespace {

// A refusal or skip at opening comes back unchanged, so a test can tell it from a failure. Once
// the file is open, a failed write or finish gives Failed.
Outcome write_file(EntryWriter& writer, const QString& name, const QByteArray& data)
{
    OutputFile out;
    const Outcome outcome = writer.open_file(name, out);
    if (outcome != Outcome::Done)
        return outcome;
    // The order matters: after a failed write, finish is not called, and out is destroyed
    // unfinished, which discards the file as discarded_files_leave_nothing shows.
    if (!out.write(data.constData(), size_t(data.size())) || !out.finish())
        return Outcome::Failed;
    return outcome;
}

// Makes a link straight through Qt, past the writer's rules, so a test can plant links the writer
// would refuse. The target comes first and the link's own path second, the reverse of
// make_symlink. Qt does not overwrite, so this returns false when the path is already taken.
bool make_link(const QString& target, const QString& at)
{
    return QFile::link(target, at);
}

}  // namespace

// Each slot that touches the disk makes its own QTemporaryDir, so no slot depends on files another
// one left. The product folder is a subfolder of it, which leaves room beside the product where an
// escaped file would show up.
class TestEntryWriter : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { test::isolate_user_folders(); }

    // Each row gives the folder the link lies in, counted from the product root, the target as an
    // archive would state it, and the expected path, again counted from the root.
    void link_targets_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("resolved");  // empty: outside
        QTest::newRow("beside") << "Samples"
                                << "a.wav"
                                << "Samples/a.wav";
        // The ".." takes Low off Samples/Low, and High/b.wav is then added to the Samples that is
        // left.
        QTest::newRow("up and down") << "Samples/Low"
                                     << "../High/b.wav"
                                     << "Samples/High/b.wav";
        // The product folder itself is an allowed target. It resolves to "." because an empty
        // result already means outside.
        QTest::newRow("to the root") << "Samples"
                                     << ".."
                                     << ".";
        // From Samples the first ".." reaches the root and the second leaves it, so one level of
        // depth allows one climb.
        QTest::newRow("one too far") << "Samples"
                                     << "../.."
                                     << "";
        QTest::newRow("far away") << ""
                                  << "../../../etc/passwd"
                                  << "";
        QTest::newRow("absolute") << "Samples"
                                  << "/etc/passwd"
                                  << "";
        // A leading backslash makes a target absolute just as a leading slash does, whatever
        // system the test runs on.
        QTest::newRow("backslash root") << "Samples"
                                        << "\\Windows"
                                        << "";
        QTest::newRow("drive") << "Samples"
                               << "C:\\x"
                               << "";
        // Backslashes separate parts here too. Read as one odd file name, this target would pass,
        // though it climbs two levels from a folder one level deep.
        QTest::newRow("backslashes climb too") << "Samples"
                                               << "..\\..\\x"
                                               << "";
        // The depth goes 1, 0, -1 before x is reached. The target has to be judged part by part,
        // not by its first part.
        QTest::newRow("in and out again") << ""
                                          << "a/../../x"
                                          << "";
        // "a" may be a link ("a" -> "."): climbing out of it goes where it leads.
        QTest::newRow("out of a part it names") << ""
                                                << "a/.."
                                                << "";
        // Worked out as text alone this would be Samples/a.wav, inside the product. It is refused
        // because ".." comes after a named part, and that part may be a link.
        QTest::newRow("down and up") << "Samples"
                                     << "Low/../a.wav"
                                     << "";
        // Leading climbs are fine, as in "up and down". The second ".." is what refuses this one,
        // since it follows High.
        QTest::newRow("up, down and up") << "Samples/Low"
                                         << "../High/../a.wav"
                                         << "";
        // Single dots are dropped wherever they stand, so they leave no trace in the resolved
        // path.
        QTest::newRow("dots") << "a"
                              << "./b/./c"
                              << "a/b/c";
        QTest::newRow("empty") << "a"
                               << ""
                               << "";
    }
    // The function gets two strings and no writer, so the answer cannot depend on which links a
    // product folder holds. An empty and a null QString compare equal, so either one passes for a
    // refusal.
    void link_targets()
    {
        QFETCH(QString, folder);
        QFETCH(QString, target);
        QFETCH(QString, resolved);
        QCOMPARE(resolve_link_target(folder, target), resolved);
    }

    void names_are_cleaned_and_metadata_skipped()
    {
        QTemporaryDir dir;
        const QString root = dir.filePath("Product");
        // The test never makes the product folder. The files found under root below show that it
        // gets made on the way.
        EntryWriter writer(root);
        QVERIFY(writer.ok());
        // Names that climb or are absolute are cleaned and still written, not refused: the ".."
        // parts, the leading slash and the drive are dropped, and the rest is placed under root.
        // "C:\win\drive.txt" becomes win/drive.txt.
        QCOMPARE(write_file(writer, "../../escape.txt", "x"), Outcome::Done);
        QCOMPARE(write_file(writer, "/abs/file.txt", "y"), Outcome::Done);
        QCOMPARE(write_file(writer, "C:\\win\\drive.txt", "z"), Outcome::Done);
        QCOMPARE(write_file(writer, "Samples/.DS_Store", "meta"), Outcome::Skipped);
        QCOMPARE(writer.make_folder("__MACOSX/.DS_Store/"), Outcome::Skipped);
        // Nothing is left of this name after cleaning, so there is no file to make. That counts as
        // Skipped, not as a failure.
        QCOMPARE(write_file(writer, "../", "nothing"), Outcome::Skipped);
        QVERIFY(QFileInfo(root + "/escape.txt").isFile());
        QVERIFY(QFileInfo(root + "/abs/file.txt").isFile());
        QVERIFY(QFileInfo(root + "/win/drive.txt").isFile());
        QVERIFY(!QFileInfo::exists(root + "/Samples/.DS_Store"));
        QVERIFY(!QFileInfo::exists(dir.filePath("escape.txt")));
    }

    // A link already in the product folder (left by an earlier run, or made
    // by hand) is never written through.
    void existing_links_are_not_followed()
    {
        QTemporaryDir dir;
        const QString root = dir.filePath("Product");
        const QString outside = dir.filePath("Outside");
        QVERIFY(QDir().mkpath(root) && QDir().mkpath(outside));
        QFile target(outside + "/target.txt");
        // Checks that all four bytes were written, because the later comparison with "keep" means
        // something only if they were there to begin with.
        QVERIFY(target.open(QIODevice::WriteOnly) && target.write("keep") == 4);
        target.close();
        // The links are planted before the writer exists, so it meets them as things already on
        // disk.
        QVERIFY(make_link(outside, root + "/Out"));                    // a folder link pointing outside
        QVERIFY(make_link(outside + "/target.txt", root + "/f.txt"));  // a file link pointing outside
        QVERIFY(QDir().mkpath(root + "/Real"));
        QVERIFY(make_link(root + "/Real", root + "/Inside"));  // a folder link pointing inside

        EntryWriter writer(root);
        // The capture starts before the first refused write, so that write's message is in it.
        test::LogCapture log;
        QCOMPARE(write_file(writer, "Out/evil.txt", "evil"), Outcome::Refused);
        QVERIFY(log.contains_prefix("Skipped Out/evil.txt: Out is a symbolic link"));
        // The link is the first part and "deeper" does not exist yet. A writer that made missing
        // folders before checking for links would create it in Outside.
        QCOMPARE(write_file(writer, "Out/deeper/evil.txt", "evil"), Outcome::Refused);
        QCOMPARE(writer.make_folder("Out/sub/"), Outcome::Refused);
        // Refused although the link leads back into the product: a link used as a folder stops the
        // write wherever it points.
        QCOMPARE(write_file(writer, "Inside/file.txt", "in"), Outcome::Refused);
        // The target "x" would resolve to Out/x, inside the product, so the link in the entry's
        // own path is the reason for this refusal.
        QCOMPARE(writer.make_symlink("Out/link", "x"), Outcome::Refused);
        // A link in a file's place is replaced by the file; what it pointed at stays.
        QCOMPARE(write_file(writer, "f.txt", "new"), Outcome::Done);
        QVERIFY(!QFileInfo(root + "/f.txt").isSymLink());
        QCOMPARE(test::file_bytes(root + "/f.txt"), QByteArray("new"));
        QCOMPARE(test::file_bytes(outside + "/target.txt"), QByteArray("keep"));
        // Listing the whole folder catches a stray evil.txt, deeper, sub or link in one check.
        QCOMPARE(QDir(outside).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"target.txt"});
        QVERIFY(QDir(root + "/Real").isEmpty());
    }

    // A hard link in a file's place is not written through either: the other
    // name keeps its bytes.
    void files_are_fresh()
    {
        QTemporaryDir dir;
        const QString root = dir.filePath("Product");
        const QString outside = dir.filePath("shared.txt");
        QVERIFY(QDir().mkpath(root));
        QFile shared(outside);
        QVERIFY(shared.open(QIODevice::WriteOnly) && shared.write("shared") == 6);
        shared.close();
        // Both names now share the same data on disk. Opening a.txt and truncating it would change
        // shared.txt as well, so the writer has to put a new file under the name.
        QVERIFY(::link(QFile::encodeName(outside).constData(), QFile::encodeName(root + "/a.txt").constData()) == 0);
        EntryWriter writer(root);
        QCOMPARE(write_file(writer, "a.txt", "replaced"), Outcome::Done);
        QCOMPARE(test::file_bytes(root + "/a.txt"), QByteArray("replaced"));
        QCOMPARE(test::file_bytes(outside), QByteArray("shared"));
    }

    void link_entries()
    {
        QTemporaryDir dir;
        const QString root = dir.filePath("Product");
        EntryWriter writer(root);
        QCOMPARE(write_file(writer, "Samples/a.wav", "wave"), Outcome::Done);
        // make_symlink takes the link's name first and its target second. The target counts from
        // the link's folder, so plain "a.wav" means Samples/a.wav.
        QCOMPARE(writer.make_symlink("Samples/Same", "a.wav"), Outcome::Done);
        QCOMPARE(writer.make_symlink("Samples/Up", "../Samples/a.wav"), Outcome::Done);
        // Qt gives a link's target as an absolute path, even when the link stores a relative one,
        // so it is compared with the file's absolute path.
        QCOMPARE(QFileInfo(root + "/Samples/Same").symLinkTarget(),
                 QFileInfo(root + "/Samples/a.wav").absoluteFilePath());
        test::LogCapture log;
        // Escape lies directly in the root, so a single ".." is enough to leave the product.
        QCOMPARE(writer.make_symlink("Escape", "../outside"), Outcome::Refused);
        QVERIFY(log.contains("Skipped Escape: the link's target ../outside is outside the product folder"));
        QCOMPARE(writer.make_symlink("Abs", "/etc"), Outcome::Refused);
        // Asks isSymLink and not exists, because exists follows a link. A wrongly made Escape
        // would lead to a missing path, and exists would report false for it.
        QVERIFY(!QFileInfo(root + "/Escape").isSymLink() && !QFileInfo(root + "/Abs").isSymLink());

        // Hard links: to a file of the product only.
        QCOMPARE(writer.make_hardlink("Samples/Copy.wav", "Samples/a.wav"), Outcome::Done);
        // A hard link's target is named from the product root, not from the link's folder:
        // Samples/Copy.wav needs "Samples/a.wav" where the symbolic link Samples/Same needed only
        // "a.wav".
        QCOMPARE(test::file_bytes(root + "/Samples/Copy.wav"), QByteArray("wave"));
        QCOMPARE(writer.make_hardlink("Bad.wav", "../../etc/passwd"), Outcome::Refused);
        QCOMPARE(writer.make_hardlink("Bad.wav", "/etc/passwd"), Outcome::Refused);
        QCOMPARE(writer.make_hardlink("Bad.wav", "Samples/Same"), Outcome::Refused);  // a link, not a file
        QCOMPARE(writer.make_hardlink("Bad.wav", "Samples/missing.wav"), Outcome::Refused);
        // The four refusals above share one name, so this single check covers them all.
        QVERIFY(!QFileInfo::exists(root + "/Bad.wav"));
    }

    // A link to the product folder itself ("dot" -> ".") looks harmless, but
    // "dot/.." then climbs out of the product folder: such a target is refused,
    // and no link made leads outside.
    void links_do_not_climb_out_through_links()
    {
        QTemporaryDir dir;
        const QString root = dir.filePath("Product");
        EntryWriter writer(root);
        QCOMPARE(writer.make_symlink("dot", "."), Outcome::Done);
        // No file was written to Samples before, so making a link also makes the folders it lies
        // in.
        QCOMPARE(writer.make_symlink("Samples/up", ".."), Outcome::Done);
        // As text "dot/.." is the root again, but the system follows dot to Product first and then
        // goes up to its parent.
        QCOMPARE(writer.make_symlink("back", "dot/.."), Outcome::Refused);
        // The same trap one level down: up leads to Product, so "up/.." ends beside it, though as
        // text it would be Samples.
        QCOMPARE(writer.make_symlink("Samples/out", "up/.."), Outcome::Refused);
        QVERIFY(!QFileInfo(root + "/back").isSymLink() && !QFileInfo(root + "/Samples/out").isSymLink());
        // The temporary folder may itself be reached through a link, so the root is made canonical
        // too before the paths are compared.
        const QString real_root = QFileInfo(root).canonicalFilePath();
        QCOMPARE(QFileInfo(root + "/dot").canonicalFilePath(), real_root);
        QCOMPARE(QFileInfo(root + "/Samples/up").canonicalFilePath(), real_root);
    }

    // The system reads a name up to a zero character, so a part "..<zero>x"
    // would climb out of the product folder; it lands inside as ".._x".
    void zero_characters_do_not_climb()
    {
        QTemporaryDir dir;
        // The product lies two levels deep because the name below has two climbing parts. If both
        // worked, evil.txt would land in dir, and if one did, in Deep. The two listings watch
        // exactly these places.
        const QString root = dir.filePath("Deep/Product");
        EntryWriter writer(root);
        const QString name =
            QStringLiteral("..") + QChar(0) + QStringLiteral("x/..") + QChar(0) + QStringLiteral("y/evil.txt");
        QCOMPARE(write_file(writer, name, "evil"), Outcome::Done);
        QCOMPARE(test::file_bytes(root + "/.._x/.._y/evil.txt"), QByteArray("evil"));
        QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"Deep"});
        QCOMPARE(QDir(dir.filePath("Deep")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"Product"});
        // Folder entries are a separate way in, so they get the same check.
        QCOMPARE(writer.make_folder(QStringLiteral("..") + QChar(0) + QStringLiteral("z/")), Outcome::Done);
        QVERIFY(QFileInfo(root + "/.._z").isDir());
    }

    void files_in_the_way_fail()
    {
        QTemporaryDir dir;
        const QString root = dir.filePath("Product");
        EntryWriter writer(root);
        QCOMPARE(write_file(writer, "Samples", "a file where a folder belongs"), Outcome::Done);
        // This needs Samples as a folder, but a file holds the name. The result is Failed, not
        // Refused, and the file is not replaced to make room.
        QCOMPARE(write_file(writer, "Samples/a.wav", "x"), Outcome::Failed);
        // The reason is read before the next call on the writer, while it still belongs to this
        // failure.
        QVERIFY2(writer.reason().contains("a file is in the way"), qPrintable(writer.reason()));
        QCOMPARE(writer.make_folder("Folder/"), Outcome::Done);
        QCOMPARE(write_file(writer, "Folder", "x"), Outcome::Failed);
        QVERIFY2(writer.reason().contains("a folder is in the way"), qPrintable(writer.reason()));
    }

    // A folder that cannot be made or opened is "in the way" only when a file
    // is there; otherwise its error code tells why (a full disk must be told
    // as one, not as a file in the way).
    void folder_failures_keep_their_cause_data()
    {
        QTest::addColumn<bool>("file_there");
        QTest::addColumn<bool>("out_of_descriptors");
        QTest::addColumn<int>("error_code");
        QTest::addColumn<QString>("reason");
        QTest::newRow("a file in the way") << true << false << int(ENOTDIR) << "a file is in the way";
        QTest::newRow("a folder there, no descriptor left")
            << false << true << int(EMFILE) << QString::fromLocal8Bit(strerror(EMFILE));
    }

    void folder_failures_keep_their_cause()
    {
        QFETCH(bool, file_there);
        QFETCH(bool, out_of_descriptors);
        QFETCH(int, error_code);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        const QString root = dir.filePath("Product");
        // Both rows start with a real Samples folder. The first row then swaps it for an empty
        // file, which is closed again at the end of its block.
        QVERIFY(QDir().mkpath(root + "/Samples"));
        if (file_there) {
            QVERIFY(QDir(root).rmdir("Samples"));
            QFile file(root + "/Samples");
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        // The writer is made under the normal limit, so whatever it opens at the start is not what
        // runs out.
        EntryWriter writer(root);
        QVERIFY(writer.ok());
        rlimit saved{};
        QCOMPARE(getrlimit(RLIMIT_NOFILE, &saved), 0);
        if (out_of_descriptors) {
            // The lowest free descriptor stays usable (the writer's copy of
            // its root); the next open fails with EMFILE.
            const int lowest = ::dup(0);
            ::close(lowest);
            rlimit tight = saved;
            // The limit is one above the highest number allowed. If dup gave 7, a limit of 8
            // permits descriptor 7 and nothing beyond it, while descriptors already open stay
            // usable.
            tight.rlim_cur = static_cast<rlim_t>(lowest) + 1;
            QCOMPARE(setrlimit(RLIMIT_NOFILE, &tight), 0);
        }
        const Outcome outcome = writer.make_folder("Samples/Strings/");
        // Outcome and code are stored and the limit is restored before anything is compared. A
        // failing QCOMPARE returns at once, which would leave the tests after it with almost no
        // descriptors.
        const int code = writer.error_code();
        setrlimit(RLIMIT_NOFILE, &saved);
        QCOMPARE(outcome, Outcome::Failed);
        QVERIFY2(writer.reason().contains(reason), qPrintable(writer.reason()));
        if (out_of_descriptors)
            QVERIFY2(!writer.reason().contains("in the way"), qPrintable(writer.reason()));
        if (!file_there)
            QCOMPARE(code, error_code);
    }

    void discarded_files_leave_nothing()
    {
        QTemporaryDir dir;
        EntryWriter writer(dir.filePath("Product"));
        {
            // The inner block ends the life of out without a finish, so its destructor has to
            // remove the half-written file.
            OutputFile out;
            QCOMPARE(writer.open_file("partial.bin", out), Outcome::Done);
            QVERIFY(out.write("half", 4));
        }  // never finished
        QVERIFY(!QFileInfo::exists(dir.filePath("Product/partial.bin")));
        OutputFile holes;
        QCOMPARE(writer.open_file("holes.bin", holes), Outcome::Done);
        // Nothing was written before offset 10, so bytes 0 to 9 become a gap that reads as zeros,
        // and the file ends up 10 + 3 = 13 bytes long.
        QVERIFY(holes.write_at(10, "end", 3));
        // The position is 13 by now, so offset 2 is refused although it falls in the gap. The
        // refusal does not spoil the file, and finish still succeeds.
        QVERIFY(!holes.write_at(2, "back", 4));  // data never goes backwards
        QVERIFY(holes.finish());
        QCOMPARE(test::file_bytes(dir.filePath("Product/holes.bin")), QByteArray(10, '\0') + "end");
    }

    // An external extractor's output moves into place under the same rules.
    void adopting_a_staging_folder()
    {
        QTemporaryDir dir;
        const QString root = dir.filePath("Product");
        const QString outside = dir.filePath("Outside");
        QVERIFY(QDir().mkpath(outside));
        // Must come before the link is planted: the writer makes the product folder, and without
        // that folder make_link would fail.
        EntryWriter writer(root);
        QVERIFY(make_link(outside, root + "/Out"));
        const QString staging = root + "/.unpacking-test";
        // The staging tree has a real folder Out where the product has a link Out, so moving it
        // into place would meet the link.
        QVERIFY(QDir().mkpath(staging + "/Samples/Low") && QDir().mkpath(staging + "/Out"));
        // Each file holds its own name as its content, so the check after the move also shows that
        // the right file arrived.
        for (const char* name : {"Samples/Low/a.wav", "Out/evil.txt", "Samples/.DS_Store"}) {
            QFile f(staging + "/" + name);
            QVERIFY(f.open(QIODevice::WriteOnly) && f.write(name) > 0);
        }
        // Counted from Samples, this target is Samples/Low/a.wav and stays inside, so the link is
        // kept. The absolute one below is dropped.
        QVERIFY(make_link("Low/a.wav", staging + "/Samples/Link"));
        QVERIFY(make_link("/etc/passwd", staging + "/Samples/Escape"));

        test::LogCapture log;
        // Done although a link, a folder and a metadata file were left out: entries that break the
        // rules are passed over without failing the whole tree.
        QCOMPARE(writer.adopt_tree(staging), Outcome::Done);
        QCOMPARE(test::file_bytes(root + "/Samples/Low/a.wav"), QByteArray("Samples/Low/a.wav"));
        QVERIFY(QFileInfo(root + "/Samples/Link").isSymLink());
        QVERIFY(!QFileInfo(root + "/Samples/Escape").isSymLink());
        QVERIFY(!QFileInfo::exists(root + "/Samples/.DS_Store"));
        QVERIFY(QDir(outside).isEmpty());
        QVERIFY(log.contains_prefix("Skipped Out/: Out is a symbolic link"));
    }
};

QTEST_GUILESS_MAIN(TestEntryWriter)
#include "test_entry_writer.moc"
