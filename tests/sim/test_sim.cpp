// The simulation's own parts: its chance, its plans and archives, the
// invariants as tables, and the disk shim in real processes. The simulation
// itself runs as the tests sim.seeds and sim.plant.* (tests/sim/CMakeLists.txt).

#include "checks.h"
#include "disk.h"
#include "plan.h"
#include "prng.h"
#include "versions.h"

#include "demo/fixtures.h"
#include "demo/rar_writer.h"

#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <set>

using namespace hrd::sim;
using hrd::demo::Fault;

// Tests the simulation's building blocks without running the simulation itself. The table tests
// take a small hand-made product, set up a file tree or a run's outcome that differs in one
// detail, and compare the violations a checker returns with the expected invariant. The tests of
// chance, plans and versions call the generators directly and check that a seed repeats. The shim
// tests start real child processes that share a state file with the test's SimulatedDisk: limits
// are set under its lock before a child starts, and counters are read after it has ended. They
// skip themselves when the environment names no shim.
Q_DECLARE_METATYPE(ProductExpectation)

namespace {

// A served product of one ZIP archive in two versions and one RAR set.
Served served_product()
{
    Served s;
    s.title = QStringLiteral("P");
    Version zip1;
    zip1.files["A1.zip"] = QByteArray("zip-one-zip-one-");
    zip1.entries["A1/a.wav"] = QByteArray("aaaa");
    zip1.entries["A1/b/c.txt"] = QByteArray("cc");
    zip1.folders = QStringList{"A1", "A1/b"};
    // The second version starts as a copy, so it has the same names and folders, and each
    // replacement has the length of what it replaces (16 bytes for A1.zip). Size alone therefore
    // cannot tell the versions apart; a checker has to compare bytes.
    Version zip2 = zip1;
    zip2.files["A1.zip"] = QByteArray("zip-two-zip-two-");
    zip2.entries["A1/a.wav"] = QByteArray("AAAA");
    zip2.entries["A1/b/c.txt"] = QByteArray("CC");
    Version rar;
    rar.files["A2.part1.rar"] = QByteArray("rar-volume-1");
    rar.files["A2.part2.rar"] = QByteArray("rar-volume-2");
    rar.entries["A2/s.wav"] = QByteArray("ssssss");
    rar.folders = QStringList{"A2"};
    s.versions = {{zip1, zip2}, {rar}};
    // Indexes into versions, one for each archive: archive 0 is at its second version (zip2),
    // archive 1 at its only one. The tables below rely on this when they treat zip-two-zip-two- as
    // the server's file.
    s.current = {1, 0};
    // Maps each served file to the index of its archive. Both RAR volumes lead to archive 1, so
    // what happens to that archive concerns the two files together.
    s.archive_of = {{"A1.zip", 0}, {"A2.part1.rar", 1}, {"A2.part2.rar", 1}};
    return s;
}

Node file(const QByteArray& bytes)
{
    Node n;
    n.bytes = bytes;
    return n;
}

// A node counts as a file unless dir is set, which is why file() leaves it alone.
Node folder()
{
    Node n;
    n.dir = true;
    return n;
}

// The product folder of a successful run in the served product's current versions.
Tree installed(const Served& s)
{
    // Folders get nodes of their own beside the files, as a tree lists both. The root P is written
    // out here and has to match the title set in served_product().
    Tree t;
    t["P"] = folder();
    for (size_t a = 0; a < s.versions.size(); ++a) {
        const Version& v = s.versions[a][static_cast<size_t>(s.current[a])];
        for (const QString& f : v.folders)
            t["P/" + f] = folder();
        for (const auto& [path, bytes] : v.entries)
            t["P/" + path] = file(bytes);
    }
    return t;
}

QStringList invariants_of(const std::vector<Violation>& found)
{
    // Keeps the order and any duplicates, so comparing the result with a list of one name asserts
    // exactly one violation, and comparing it with an empty list asserts none.
    QStringList names;
    for (const Violation& v : found)
        names << v.invariant;
    return names;
}

// A process with the disk shim preloaded on the state file `state`.
int run_with_shim(const QString& state, const QString& program, const QStringList& args, QByteArray* out = nullptr)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Set for the child alone, in place of any LD_PRELOAD it would have inherited. The path comes
    // from the test's own environment, so the callers check first that the variable is not empty.
    env.insert("LD_PRELOAD", qEnvironmentVariable("HRD_SIM_DISK_SHIM"));
    env.insert(kDiskStateVariable, state);
    // A program built with the address sanitizer takes the shim before its runtime.
    env.insert("ASAN_OPTIONS", qEnvironmentVariable("ASAN_OPTIONS") + ":verify_asan_link_order=0");
    p.setProcessEnvironment(env);
    p.start(program, args);
    p.waitForFinished(60000);
    if (out)
        *out = p.readAllStandardOutput();
    // A child ended by a signal gives -1, which is no exit code a process can return itself, so it
    // cannot pass for the 0 or 1 a caller asks for.
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

}  // namespace

// QtTest calls each private slot as a test. A slot named x_data is not a test but fills the table
// for x(), which then runs once for each row and reads its columns with QFETCH; the names and
// types there must match those of addColumn.
class TestSim : public QObject {
    Q_OBJECT

private slots:
    // splitmix64's published first outputs from state 0; every draw of a
    // seed the same each time, and a fork's stream its own.
    void chance_is_the_seed_alone()
    {
        // Each call moves the state on, so the four values check the order of the stream as well
        // as the mixing of a single value.
        uint64_t state = 0;
        const uint64_t expected[] = {0xe220a8397b1dcdafULL, 0x6e789e6aa1b965f4ULL, 0x06c45d188009454fULL,
                                     0xf88bb8a8724c81ecULL};
        for (const uint64_t e : expected)
            QCOMPARE(splitmix64(state), e);

        Prng a(42);
        Prng b(42);
        Prng other(43);
        // Two seeds may agree on a single draw by chance, so the streams need to differ only
        // somewhere within the 100 draws.
        bool differs = false;
        for (int i = 0; i < 100; ++i) {
            const uint64_t x = a.next();
            QCOMPARE(b.next(), x);
            differs = differs || other.next() != x;
        }
        QVERIFY(differs);
        // Each side builds a fresh generator, so the equality shows that a fork depends on the
        // seed and the fork's number alone, and the next line that the number matters.
        QCOMPARE(Prng(7).fork(3).next(), Prng(7).fork(3).next());
        QVERIFY(Prng(7).fork(3).next() != Prng(7).fork(4).next());

        // Both ends of the range are included: -2 to 2 makes five values, and all five must turn
        // up. With the seed fixed, the 1000 draws are the same each time, so this cannot fail now
        // and then.
        Prng r(1);
        std::set<int64_t> seen;
        for (int i = 0; i < 1000; ++i) {
            const int64_t v = r.between(-2, 2);
            QVERIFY(v >= -2 && v <= 2);
            seen.insert(v);
        }
        QCOMPARE(seen.size(), size_t{5});
    }

    // The same seed draws the same plan; across a few hundred seeds every
    // fault, archive kind, change, kill, outage and disk is drawn.
    void plans_repeat_and_cover_every_fault()
    {
        // Each set gathers the distinct values drawn over all seeds; the flags below do the same
        // for cases that are no enum value. Nothing is asked of a single seed, only of the 400
        // together.
        std::set<int> faults;
        std::set<int> kinds;
        std::set<int> changes;
        std::set<int> kills;
        std::set<int> disks;
        std::set<int> refusals;
        bool persistent = false;
        bool outage = false;
        bool change_between_runs = false;
        bool change_during_a_run = false;
        for (uint64_t seed = 1; seed <= 400; ++seed) {
            Plan plan = draw_product(seed, true);
            // The faults are drawn after the product because they need the sizes of its files. A
            // made-up 50000 bytes for each file stands for them here, so hundreds of plans can be
            // drawn without writing an archive.
            FileSizes sizes;
            for (const QString& f : plan.files())
                sizes[f] = 50000;
            draw_faults(plan, sizes, 200000);
            // Both steps are repeated from the seed with the same sizes, so anything carried over
            // from the first drawing would show as a different description.
            Plan again = draw_product(seed, true);
            draw_faults(again, sizes, 200000);
            QCOMPARE(again.describe(), plan.describe());

            for (const ArchivePlan& a : plan.archives)
                kinds.insert(static_cast<int>(a.kind));
            for (const auto& [file, script] : plan.scripts)
                for (const Fault& f : script) {
                    faults.insert(f.kind);
                    // A fault with times at 0 is counted as a persistent one, not as one that
                    // never happens.
                    persistent = persistent || f.times == 0;
                    // Every entry of a script carries the plan's rate, also one whose kind is
                    // None, so a faulty answer is served at the same speed as a plain one.
                    QCOMPARE(f.bytes_per_second, plan.rate);
                }
            for (const ChangePlan& c : plan.changes) {
                changes.insert(static_cast<int>(c.what));
                // The sign of at_request tells the two cases apart: a negative value is a change
                // between runs, while 0 or more is a change during a run.
                change_between_runs = change_between_runs || c.at_request < 0;
                change_during_a_run = change_during_a_run || c.at_request >= 0;
            }
            for (const KillPlan& k : plan.kills)
                kills.insert(static_cast<int>(k.when));
            disks.insert(static_cast<int>(plan.disk.mode));
            refusals.insert(static_cast<int>(plan.disk.refusal));
            outage = outage || plan.outage.has_value();
            // The range left out is 90 to 109: 89 and 110 pass, 90 and 109 do not. A disk so close
            // to the need would leave it unclear whether the install should fit.
            if (plan.disk.mode == DiskPlan::Mode::Tight)
                QVERIFY2(plan.disk.percent < 90 || plan.disk.percent >= 110,
                         "a tight disk never within 10 % of the need");
        }
        // The kinds are listed one by one instead of counted, so a failure names the kind that was
        // not drawn. None belongs to the list: scripts also hold answers without a fault.
        for (const Fault::Kind k :
             {Fault::None, Fault::CutBody, Fault::IgnoreRange, Fault::WrongRange, Fault::IgnoreIfRange,
              Fault::ErrorStatus, Fault::Stall, Fault::NoContentLength, Fault::ShortLength, Fault::BrokenChunked})
            QVERIFY2(faults.count(k), qPrintable(QStringLiteral("fault kind %1 never drawn").arg(k)));
        // These counts are exact, so an enum value that is added and drawn makes them fail until
        // the number here is raised.
        QCOMPARE(kinds.size(), size_t{3});
        QCOMPARE(changes.size(), size_t{3});
        QCOMPARE(kills.size(), size_t{4});
        QCOMPARE(disks.size(), size_t{3});
        QCOMPARE(refusals.size(), size_t{3});
        QVERIFY(persistent && outage && change_between_runs && change_during_a_run);
        // Without the external extractor no set is drawn for it.
        for (uint64_t seed = 1; seed <= 100; ++seed)
            for (const ArchivePlan& a : draw_product(seed, false).archives)
                QVERIFY(a.kind != ArchivePlan::Kind::RarSetExternal);
    }

    // A same-size change keeps every file's size with other bytes; another
    // size changes it; new validators keep the very bytes. The entries are
    // what the archive holds.
    void versions_of_an_archive()
    {
        Plan plan;
        plan.seed = 5;
        ArchivePlan zip;
        zip.stem = "Z";
        // The trailing slash is deliberate: the version's folder list further down must hold plain
        // Z, which shows that the slash is taken off.
        zip.folders = QStringList{"Z/"};
        // An entry is its path, its size, whether it is compressible text, and the seed of its
        // bytes. The first one must come out as entry_bytes(30000, 11, false).
        zip.entries = {EntryPlan{"Z/noise.wav", 30000, false, 11}, EntryPlan{"Z/text.txt", 90000, true, 12}};
        ArchivePlan rar;
        rar.kind = ArchivePlan::Kind::RarSet;
        rar.stem = "R";
        rar.volumes = 2;
        rar.folders = QStringList{"R"};
        rar.entries = {EntryPlan{"R/a.wav", 9000, false, 21}, EntryPlan{"R/b.wav", 7000, false, 22}};
        plan.archives = {zip, rar};
        // A change is its kind, the index of its archive, and the request it happens at. Each adds
        // one version to its archive in the order given here, so two changes for each archive make
        // three versions: the first and two more.
        plan.changes = {ChangePlan{ChangePlan::What::SameSize, 0, 1}, ChangePlan{ChangePlan::What::OtherSize, 0, -1},
                        ChangePlan{ChangePlan::What::ValidatorsOnly, 1, 2},
                        ChangePlan{ChangePlan::What::SameSize, 1, -1}};
        QTemporaryDir scratch;
        std::vector<std::vector<Version>> versions;
        QVERIFY(build_versions(plan, scratch.path(), versions));
        QCOMPARE(versions.size(), size_t{2});
        QCOMPARE(versions[0].size(), size_t{3});
        QCOMPARE(versions[1].size(), size_t{3});

        const auto& z = versions[0];
        QCOMPARE(z[0].entries.at("Z/noise.wav"), entry_bytes(30000, 11, false));
        // The entries are 120000 bytes together. The 30000 bytes of noise hardly compress, so an
        // archive under 90000 means the text took well under its own 90000.
        QVERIFY(z[0].files.at("Z.zip").size() < 90000);  // the text deflates
        QVERIFY(!z[1].same_size_missed);
        // This holds together with the next three checks: the archive has other bytes at the same
        // size because only the noise was exchanged. Other noise of the same length packs to the
        // same size, whereas other text could deflate to another length.
        QCOMPARE(z[1].files.at("Z.zip").size(), z[0].files.at("Z.zip").size());
        QVERIFY(z[1].files.at("Z.zip") != z[0].files.at("Z.zip"));
        QVERIFY(z[1].entries.at("Z/noise.wav") != z[0].entries.at("Z/noise.wav"));
        QCOMPARE(z[1].entries.at("Z/text.txt"), z[0].entries.at("Z/text.txt"));
        // Compared with the version just before it, since changes build on one another: z[2]
        // follows z[1].
        QVERIFY(z[2].files.at("Z.zip").size() != z[1].files.at("Z.zip").size());
        QCOMPARE(z[0].folders, (QStringList{"Z"}));

        const auto& r = versions[1];
        QCOMPARE(r[0].files.size(), size_t{2});
        QCOMPARE(r[1].files, r[0].files);  // new validators, same bytes
        // The third version is compared with the first, which is sound because the second has the
        // same bytes. Every volume has to keep its own size and still differ; an unchanged total
        // would not be enough.
        for (const QString& volume : {QStringLiteral("R.part1.rar"), QStringLiteral("R.part2.rar")}) {
            QCOMPARE(r[2].files.at(volume).size(), r[0].files.at(volume).size());
            QVERIFY(r[2].files.at(volume) != r[0].files.at(volume));
        }
    }

    void archives_on_disk_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("record");  // the engine's record of a partial file beside it
        QTest::addColumn<bool>("breach");
        // The record decides about a file cut short: zip-one is the start of version one and
        // passes with a record beside it, while the same bytes without a record, in the next row,
        // would pass for a finished archive.
        QTest::newRow("start of the first version, partial") << "A1.zip" << QByteArray("zip-one") << true << false;
        QTest::newRow("start of the first version, complete-looking")
            << "A1.zip" << QByteArray("zip-one") << false << true;
        QTest::newRow("the second version whole") << "A1.zip" << QByteArray("zip-two-zip-two-") << false << false;
        QTest::newRow("empty") << "A2.part2.rar" << QByteArray() << false << false;
        // The size is right, but eight bytes of version one are followed by eight of version two.
        // That is the start of neither version, so even a record does not excuse it.
        QTest::newRow("old start, new end") << "A1.zip" << QByteArray("zip-one-zip-two-") << true << true;
        // All 12 bytes of the volume are right and one follows them, so comparing only the common
        // length would miss it.
        QTest::newRow("longer than any version") << "A2.part1.rar" << QByteArray("rar-volume-1!") << false << true;
    }
    void archives_on_disk()
    {
        QFETCH(QString, file);
        QFETCH(QByteArray, bytes);
        QFETCH(bool, record);
        QFETCH(bool, breach);
        Tree t;
        t["Archives"] = folder();
        t["Archives/" + file] = file_node(bytes);
        std::set<QString> records;
        if (record)
            records.insert(file);
        const auto found = check_archives(t, served_product(), records);
        QCOMPARE(!found.empty(), breach);
        // Only the first violation is looked at, so a checker may report more than one for the
        // same file.
        if (breach)
            QCOMPARE(found.front().invariant, invariant::kWrongArchive);
    }

    // A download the run took for complete is a whole version of the file.
    void completed_archives()
    {
        const Served s = served_product();
        RunOutcome run;
        run.completed_as["A1.zip"] = "zip-one-zip-one-";  // an older version whole
        run.completed_as["A2.part1.rar"] = "rar-volume-1";
        QVERIFY(check_completed_archives(run, s).empty());
        // The first two files stay in the map, so the single violation expected below also shows
        // that they are still accepted. Being the start of a version does not help here, as the
        // run took the file for complete.
        run.completed_as["A2.part2.rar"] = "rar-vol";  // cut short
        QCOMPARE(invariants_of(check_completed_archives(run, s)), QStringList{invariant::kWrongArchive});
    }

    void product_after_a_run_data()
    {
        // A column of this type works only because the enum is declared to Qt's meta-type system
        // at the top of the file.
        QTest::addColumn<ProductExpectation>("expectation");
        QTest::addColumn<QStringList>(
            "changes");  // "path=bytes" in the installed tree ("path=-": removed, "path=/": a folder)
        QTest::addColumn<bool>("breach");
        const auto current = ProductExpectation::CurrentVersion;
        const auto any = ProductExpectation::AnyVersion;
        const auto unfinished = ProductExpectation::Unfinished;
        // Both entries of A1 go back to version one together. With a.wav alone changed, as in the
        // mixed rows below, c.txt stays at version two and the archive matches no version as a
        // whole.
        const QStringList older{"P/A1/a.wav=aaaa", "P/A1/b/c.txt=cc"};
        QTest::newRow("installed") << current << QStringList{} << false;
        QTest::newRow("a file more") << current << QStringList{"P/A1/extra.txt=x"} << true;
        QTest::newRow("a staging folder left") << current << QStringList{"P/.unpacking-1=/"} << true;
        QTest::newRow("a file missing") << current << QStringList{"P/A2/s.wav=-"} << true;
        // Three of the six bytes of s.wav, the right start of the right file. An unfinished
        // product does not excuse it either, as the later row with the same change shows: a file
        // under its final name is whole or not there.
        QTest::newRow("a file short") << current << QStringList{"P/A2/s.wav=sss"} << true;
        QTest::newRow("older version, current expected") << current << older << true;
        QTest::newRow("older version, any expected") << any << older << false;
        QTest::newRow("versions mixed in one archive") << any << QStringList{"P/A1/a.wav=aaaa"} << true;
        QTest::newRow("unfinished: half a file") << unfinished << QStringList{"P/A2/s.wav=sss"} << true;
        // Accepted for its name: a hidden .part file is the engine's own work in progress, which
        // an unfinished run may leave behind. Under its final name the same short content is a
        // breach.
        QTest::newRow("unfinished: a file of the engine's") << unfinished << QStringList{"P/A2/.s.wav.part=s"} << false;
        QTest::newRow("unfinished: versions mixed") << unfinished << QStringList{"P/A1/a.wav=aaaa"} << false;
        QTest::newRow("unfinished: a file missing") << unfinished << QStringList{"P/A2/s.wav=-"} << false;
    }
    void product_after_a_run()
    {
        QFETCH(ProductExpectation, expectation);
        QFETCH(QStringList, changes);
        QFETCH(bool, breach);
        const Served s = served_product();
        Tree t = installed(s);
        // Applied in order to a fresh tree. The path is what stands before the first equals sign
        // and the content is all that follows, so content may hold further equals signs, but a
        // file holding just a dash or a slash cannot be written this way. Example:
        // P/.unpacking-1=/ adds a folder at P/.unpacking-1.
        for (const QString& change : changes) {
            const QString path = change.section('=', 0, 0);
            const QByteArray bytes = change.section('=', 1).toUtf8();
            if (bytes == "-")
                t.erase(path);
            else if (bytes == "/")
                t[path] = folder();
            else
                t[path] = file_node(bytes);
        }
        const auto found = check_product(t, s, expectation);
        QCOMPARE(!found.empty(), breach);
        // The number of violations is left open, since one change can break the product in more
        // than one way, but each must name the same invariant.
        for (const Violation& v : found)
            QCOMPARE(v.invariant, invariant::kOutcome);
    }

    void confined_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("breach");
        // The engine's own files in the archives folder are allowed by names derived from the
        // product: an archive's name with .resume added, and the lock built from the title P.
        QTest::newRow("an archive's record") << "Archives/A1.zip.resume" << false;
        QTest::newRow("the product's lock") << "Archives/.P.product.lock" << false;
        QTest::newRow("a volume") << "Archives/A2.part2.rar" << false;
        QTest::newRow("the product") << "P/A1/a.wav" << false;
        QTest::newRow("another file in the archives") << "Archives/other.bin" << true;
        QTest::newRow("a folder in the archives") << "Archives/A1.zip.d/x" << true;
        QTest::newRow("beside the folders") << "stray.txt" << true;
    }
    void confined()
    {
        QFETCH(QString, path);
        QFETCH(bool, breach);
        Tree t;
        t["Archives"] = folder();
        // Only the file itself is put in, without nodes for folders between, so a breach gives
        // exactly one violation, even for the path inside Archives/A1.zip.d.
        t[path] = file_node("x");
        const auto found = check_confined(t, served_product());
        QCOMPARE(invariants_of(found), breach ? QStringList{invariant::kConfined} : QStringList{});
    }

    void outcome_data()
    {
        QTest::addColumn<int>("how");  // 0 succeeded, 1 failed, 2 neither, 3 killed, 4 died of a signal
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<int>("refused");  // writes refused for lack of space
        QTest::addColumn<int>("machine");  // reads or opens the machine refused
        QTest::addColumn<bool>("breach");
        QTest::newRow("succeeded") << 0 << ""
                                   << "" << 0 << 0 << false;
        QTest::newRow("failed with a reason") << 1 << "LostConnection"
                                              << "Connection for A1.zip was lost." << 0 << 0 << false;
        // The detail is a single blank, so a reason made of white space counts as none.
        QTest::newRow("failed without a reason") << 1 << "Other"
                                                 << " " << 0 << 0 << true;
        QTest::newRow("neither") << 2 << ""
                                 << "" << 0 << 0 << true;
        QTest::newRow("killed on purpose") << 3 << ""
                                           << "" << 0 << 0 << false;
        QTest::newRow("died of a signal") << 4 << ""
                                          << "" << 0 << 0 << true;
        QTest::newRow("a full disk told as one") << 1 << "DiskFull"
                                                 << "Cannot write: no space" << 2 << 0 << false;
        QTest::newRow("a full disk told as another write failure") << 1 << "WriteFailed"
                                                                   << "Cannot write: Unknown error" << 2 << 0 << true;
        // Refused writes do not force the failure to be DiskFull: with two downloads under way,
        // the run may end on another fault first. What the row above rules out is a write failure
        // that hides the full disk.
        QTest::newRow("a full disk behind a lost connection") << 1 << "LostConnection"
                                                              << "Connection lost." << 2 << 0 << false;
        // Seed 55: two downloads at once, one met the refused open first.
        QTest::newRow("a full disk and a refused open, told as the open")
            << 1 << "WriteFailed"
            << "Cannot unpack A1.zip: A1/Presets/p.txt: cannot create the folder A1/Presets: Too many open files" << 2
            << 1 << false;
        // This row and the next are the two halves of one rule. WriteFailed may stand in for a
        // full disk only if the machine refused an open or a read and the detail says so: here the
        // refusal happened but goes unnamed, below it is named but never happened.
        QTest::newRow("a full disk and a refused open, told as something else")
            << 1 << "WriteFailed"
            << "Cannot write A1.zip: Unknown error" << 2 << 1 << true;
        QTest::newRow("an open refusal named with no refused open")
            << 1 << "WriteFailed"
            << "Cannot write A1.zip: Too many open files" << 2 << 0 << true;
    }
    void outcome()
    {
        QFETCH(int, how);
        QFETCH(QString, kind);
        QFETCH(QString, detail);
        QFETCH(int, refused);
        QFETCH(int, machine);
        QFETCH(bool, breach);
        RunOutcome run;
        run.succeeded = how == 0;
        run.failed = how == 1;
        run.killed = how == 3;
        // A negative exit code marks death by a signal. Cases 2 and 4 leave all three flags unset,
        // so this value is what tells a run that ended without a result from one that crashed.
        run.exit_code = how == 4 ? -11 : (how == 0 ? 0 : 1);
        run.failure_kind = kind;
        run.failure_detail = detail;
        const auto found = check_outcome(run, refused, machine);
        QCOMPARE(invariants_of(found), breach ? QStringList{invariant::kOutcome} : QStringList{});
    }

    // A run may report each file as often as it may download it whole: once
    // unless it was complete at the start, once more for each change of its
    // archive meanwhile; a file absent at the start of a run that succeeded
    // unkilled is reported.
    void reports_data()
    {
        QTest::addColumn<bool>("complete");  // A1.zip complete at the start
        QTest::addColumn<bool>("absent");    // A1.zip absent at the start
        QTest::addColumn<int>("changes");    // of A1 during the run
        QTest::addColumn<bool>("untouched");
        QTest::addColumn<int>("reports");
        QTest::addColumn<bool>("breach");
        QTest::newRow("downloaded, reported") << false << true << 0 << true << 1 << false;
        QTest::newRow("downloaded, reported twice") << false << true << 0 << true << 2 << true;
        QTest::newRow("complete, reported again") << true << false << 0 << true << 1 << true;
        QTest::newRow("complete, changed, reported") << true << false << 1 << true << 1 << false;
        QTest::newRow("downloaded, never reported") << false << true << 0 << true << 0 << true;
        QTest::newRow("killed before its report") << false << true << 0 << false << 0 << false;
        // Neither complete nor absent means a partial file: one report is allowed but none is
        // demanded, as the run may have ended up with the file without a report.
        QTest::newRow("partial at the start, not reported") << false << false << 0 << true << 0 << false;
    }
    void reports()
    {
        QFETCH(bool, complete);
        QFETCH(bool, absent);
        QFETCH(int, changes);
        QFETCH(bool, untouched);
        QFETCH(int, reports);
        QFETCH(bool, breach);
        const Served s = served_product();
        // The two volumes are complete and unchanged in every row and never reported, so they can
        // cause no violation and the result depends on A1.zip alone.
        std::set<QString> complete_files{"A2.part1.rar", "A2.part2.rar"};
        if (complete)
            complete_files.insert("A1.zip");
        std::set<QString> absent_files;
        if (absent)
            absent_files.insert("A1.zip");
        // Changes are counted by archive index, reports by file name. For a complete A1.zip with
        // one change the allowance is 0 + 1 = 1 report; without the change it is 0, and a single
        // report is a breach.
        const auto allowance = report_allowance(s, complete_files, absent_files, {{0, changes}}, untouched);
        const auto found = check_reports({{"A1.zip", reports}}, allowance);
        QCOMPARE(invariants_of(found), breach ? QStringList{invariant::kReports} : QStringList{});
    }

    // With deletion off, an archive whole and the server's at the start of a
    // run, or downloaded whole in it, is still there at its end.
    void sound_archives_data()
    {
        QTest::addColumn<bool>("complete");   // A1.zip complete at the start
        QTest::addColumn<int>("reports");     // of A1.zip in the run
        QTest::addColumn<bool>("uncertain");  // A1 changed in the run, or its validators since
        QTest::addColumn<QByteArray>("end");  // A1.zip at the end ("-": gone)
        QTest::addColumn<bool>("breach");
        const QByteArray two("zip-two-zip-two-");
        QTest::newRow("complete, kept") << true << 0 << false << two << false;
        QTest::newRow("complete, deleted") << true << 0 << false << QByteArray("-") << true;
        QTest::newRow("downloaded, deleted") << false << 1 << false << QByteArray("-") << true;
        // Four of sixteen bytes are left: the file is still there and is the start of the right
        // version, yet it is no longer whole.
        QTest::newRow("downloaded, cut back") << false << 1 << false << two.left(4) << true;
        QTest::newRow("partial at the start, deleted") << false << 0 << false << QByteArray("-") << false;
        QTest::newRow("complete, changed meanwhile, deleted") << true << 0 << true << QByteArray("-") << false;
    }
    void sound_archives()
    {
        QFETCH(bool, complete);
        QFETCH(int, reports);
        QFETCH(bool, uncertain);
        QFETCH(QByteArray, end);
        QFETCH(bool, breach);
        const Served s = served_product();
        Tree after;
        for (const QString& volume : {QStringLiteral("A2.part1.rar"), QStringLiteral("A2.part2.rar")})
            after["Archives/" + volume] = file_node(s.current_bytes(volume));
        if (end != "-")
            after["Archives/A1.zip"] = file_node(end);
        std::set<QString> whole{"A2.part1.rar", "A2.part2.rar"};
        if (complete)
            whole.insert("A1.zip");
        // Holds archive indexes, not file names; 0 is the archive of A1.zip. Such an archive is
        // exempt, since what counted as the server's file at the start may be outdated by the end.
        std::set<int> changed;
        if (uncertain)
            changed.insert(0);
        const auto found = check_sound_archives(after, s, whole, {{"A1.zip", reports}}, changed);
        QCOMPARE(invariants_of(found), breach ? QStringList{invariant::kSoundArchives} : QStringList{});
    }

    // What a fault-free run may fetch of A1.zip (16 bytes, current version
    // two), the two volumes being complete: their probes' two bytes besides.
    void fetch_allowance_data()
    {
        QTest::addColumn<QByteArray>("bytes");  // A1.zip on disk ("-": none)
        QTest::addColumn<QString>("record");    // its record's tag ("-": no record)
        QTest::addColumn<bool>("new_validators");
        QTest::addColumn<int64_t>("early");  // unpack_early_from
        QTest::addColumn<int64_t>("allowed");
        const QByteArray two("zip-two-zip-two-");
        // A threshold of 2^40 bytes is far above the 16 of A1.zip, so unpacking during the
        // download does not come into play in these rows.
        const int64_t never = int64_t{1} << 40;
        // The 3 is one byte for each of the three files. It remains when A1.zip is complete, as in
        // the next row, so the third byte is the probe of A1.zip itself, beside the two of the
        // volumes.
        QTest::newRow("absent") << QByteArray("-") << "-" << false << never << int64_t{16 + 3};
        QTest::newRow("complete") << two << "-" << false << never << int64_t{3};
        QTest::newRow("complete, validators changed since") << two << "-" << true << never << int64_t{16 + 3};
        QTest::newRow("an older version complete")
            << QByteArray("zip-one-zip-one-") << "-" << false << never << int64_t{16 + 3};
        // Ten of sixteen bytes are on disk, they are the current version's, and the record's tag
        // is the server's, so only 16 - 10 = 6 bytes are left to fetch. If the tag or the bytes do
        // not match, as in the rows below, the whole 16 are allowed again.
        QTest::newRow("partial, record of the current file")
            << two.left(10) << "\"now\"" << false << never << int64_t{6 + 3};
        QTest::newRow("partial, record of another file")
            << two.left(10) << "\"old\"" << false << never << int64_t{16 + 3};
        QTest::newRow("partial without a record") << two.left(10) << "-" << false << never << int64_t{16 + 3};
        QTest::newRow("partial, not the file's bytes")
            << QByteArray("zip-one-zi") << "\"now\"" << false << never << int64_t{16 + 3};
        // The file's 16 bytes reach the threshold of 8, so it may be unpacked while it downloads,
        // and the allowance includes its size once more: 16 + 3 + 16 = 35.
        QTest::newRow("absent, unpacked while it downloads")
            << QByteArray("-") << "-" << false << int64_t{8} << int64_t{16 + 3 + 16};
    }
    void fetch_allowance()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, record);
        QFETCH(bool, new_validators);
        QFETCH(int64_t, early);
        QFETCH(int64_t, allowed);
        const Served s = served_product();
        std::map<QString, ArchiveOnDisk> disk;
        for (const QString& volume : {QStringLiteral("A2.part1.rar"), QStringLiteral("A2.part2.rar")})
            disk[volume] = ArchiveOnDisk{true, s.current_bytes(volume), false, QString()};
        if (bytes != "-")
            disk["A1.zip"] = ArchiveOnDisk{true, bytes, record != "-", record == "-" ? QString() : record};
        // The quotes are part of the tag, as in an HTTP ETag header, so the records in the table
        // carry them as well.
        const std::map<QString, QString> tags{{"A1.zip", "\"now\""}};
        std::set<int> validators;
        if (new_validators)
            validators.insert(0);
        // The full name is needed: inside the class, fetch_allowance alone would find this test
        // method and not the function under test.
        QCOMPARE(hrd::sim::fetch_allowance(s, disk, tags, validators, early), allowed);
        QVERIFY(check_fetched(allowed, allowed).empty());
        QCOMPARE(invariants_of(check_fetched(allowed + 1, allowed)), QStringList{invariant::kCleanRun});
    }

    void disk_data()
    {
        QTest::addColumn<bool>("size_known");
        QTest::addColumn<int>("refused");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("fetched");
        QTest::addColumn<bool>("wrote");
        QTest::addColumn<bool>("breach");
        QTest::newRow("nothing refused") << true << 0 << "" << true << true << false;
        QTest::newRow("a write refused on a disk of known size") << true << 1 << "DiskFull" << true << true << true;
        // The same refused write is a breach in the row above. The difference is the size: on a
        // disk of known size the run could have worked out the need beforehand, but not when
        // another program takes the space meanwhile.
        QTest::newRow("a write refused once another program filled the disk")
            << false << 1 << "DiskFull" << true << true << false;
        QTest::newRow("refused for space at the start, nothing written")
            << true << 0 << "NoSpace" << false << false << false;
        // Nothing was fetched, yet a file appeared between the two trees. A refusal at the start
        // has to come before anything is written.
        QTest::newRow("refused for space at the start, a file written")
            << true << 0 << "NoSpace" << false << true << true;
        QTest::newRow("refused for space before unpacking") << true << 0 << "NoSpace" << true << true << false;
    }
    void disk()
    {
        QFETCH(bool, size_known);
        QFETCH(int, refused);
        QFETCH(QString, kind);
        QFETCH(bool, fetched);
        QFETCH(bool, wrote);
        QFETCH(bool, breach);
        RunOutcome run;
        run.failed = !kind.isEmpty();
        run.failure_kind = kind;
        Tree before;
        before["Archives"] = folder();
        Tree after = before;
        if (wrote)
            after["Archives/A1.zip"] = file_node("z");
        const auto found = check_disk(size_known, refused, run, fetched, before, after);
        QCOMPARE(invariants_of(found), breach ? QStringList{invariant::kDisk} : QStringList{});
    }

    // The shim in real processes: a write past the disk's size is cut short
    // and then refused, the free space told for the disk's folder and its
    // volume is what is left, another program may fill the disk, and writes
    // elsewhere are counted.
    void disk_shim_holds_writes()
    {
        if (qEnvironmentVariableIsEmpty("HRD_SIM_DISK_SHIM"))
            QSKIP("HRD_SIM_DISK_SHIM names no shim (run through ctest)");
        QTemporaryDir dir;
        const QString root = QFileInfo(dir.filePath("root")).absoluteFilePath();
        QVERIFY(QDir().mkpath(root) && QDir().mkpath(dir.filePath("outside")));
        // Taken only after the folder is made, because canonicalFilePath() gives an empty string
        // for a path that does not exist. The disk is opened on this resolved path while the
        // commands use the absolute one; they differ when the temporary folder is reached through
        // a symbolic link.
        const QString root_path = QFileInfo(root).canonicalFilePath();
        SimulatedDisk disk;
        QVERIFY(disk.open(dir.filePath("state"), root_path));
        disk.locked([](DiskState& s) { s.capacity = 60000; });

        // Through write() (dd) and through stdio (head).
        QVERIFY(run_with_shim(dir.filePath("state"), "dd",
                              {"if=/dev/zero", "of=" + root + "/a", "bs=1000", "count=100", "status=none"})
                != 0);
        // dd asks for 100 blocks of 1000 bytes and gets 60 of them onto the disk.
        QCOMPARE(QFileInfo(root + "/a").size(), qint64(60000));
        // Shrinking the file gives its space back, so the next command has 60000 - 20000 = 40000
        // bytes left. The check of h below therefore also shows that the limit is on what the
        // folder holds now, not on all that was ever written.
        QVERIFY(QFile::resize(root + "/a", 20000));
        QVERIFY(run_with_shim(dir.filePath("state"), "sh", {"-c", "head -c 100000 /dev/zero > " + root + "/h"}) != 0);
        QCOMPARE(QFileInfo(root + "/h").size(), qint64(40000));
        // Fills the disk to the last byte again, so the free space asked for next must be 0.
        QVERIFY(QFile::remove(root + "/h") && QFile::resize(root + "/a", 60000));
        QByteArray told;
        for (const QString& asked : {root, QStringLiteral("/")}) {
            QCOMPARE(run_with_shim(dir.filePath("state"), "stat", {"-f", "-c", "%a %S", asked}, &told), 0);
            // The second field is the block size, which depends on the file system, so it is
            // copied from the answer and only the 0 free blocks are really checked.
            QCOMPARE(told.trimmed(), QByteArray("0 ") + told.trimmed().split(' ').last());
        }
        QVERIFY(QFile::resize(root + "/a", 50000));
        QCOMPARE(run_with_shim(dir.filePath("state"), "stat", {"-f", "-c", "%a %S", root}, &told), 0);
        const QList<QByteArray> fields = told.trimmed().split(' ');
        // Free space is told in whole blocks, so the comparison is too: 10000 free bytes are 2
        // blocks of 4096, and the 1808 left over are lost.
        QCOMPARE(fields[0].toLongLong() * fields[1].toLongLong() / 4096, qint64(10000 / 4096));

        // Another program fills the disk once 5000 more bytes are written.
        disk.locked([](DiskState& s) {
            // The size limit is taken off first, so that only the other program's filling can stop
            // the write. The written counter runs on from the earlier commands, hence a point
            // relative to it: of the 9000 bytes asked for, 5000 fit.
            s.capacity = -1;
            s.fill_at = s.written + 5000;
        });
        QVERIFY(run_with_shim(dir.filePath("state"), "sh", {"-c", "head -c 9000 /dev/zero > " + root + "/b"}) != 0);
        QCOMPARE(QFileInfo(root + "/b").size(), qint64(5000));

        QCOMPARE(run_with_shim(dir.filePath("state"), "sh", {"-c", "echo x > " + dir.filePath("outside/c")}), 0);

        // The machine refusing: the second read (EIO), then the next open (EMFILE), once each.
        disk.locked([](DiskState& s) {
            // The filling is switched off again before the next fault is set. The read position
            // counts in bytes: dd reads one byte at a time, so its first read passes and its
            // second is refused. With one failure granted, the same command succeeds when it is
            // run again.
            s.fill_at = -1;
            s.read_fail_at = s.read_bytes + 1;
            s.read_failures = 1;
        });
        const QStringList read_twice{"-c", "dd if=" + root + "/a bs=1 count=2 status=none > /dev/null"};
        QVERIFY(run_with_shim(dir.filePath("state"), "sh", read_twice) != 0);
        QCOMPARE(run_with_shim(dir.filePath("state"), "sh", read_twice), 0);
        disk.locked([](DiskState& s) {
            // The counter holds the opens so far, so the very next one counted is refused, and
            // only that one.
            s.open_fail_at = s.opens;
            s.open_failures = 1;
        });
        const QStringList open_once{"-c", "cat " + root + "/a > /dev/null"};
        QVERIFY(run_with_shim(dir.filePath("state"), "sh", open_once) != 0);
        QCOMPARE(run_with_shim(dir.filePath("state"), "sh", open_once), 0);
        int64_t refused = 0;
        int64_t outside = 0;
        QString outside_path;
        disk.locked([&](DiskState& s) {
            // The values are copied out under the lock and checked after it. QVERIFY and QCOMPARE
            // return from the function they stand in, which inside the lambda would leave the test
            // running.
            refused = s.refused;
            outside = s.outside;
            outside_path = QString::fromLocal8Bit(s.outside_path);
        });
        // A lower bound, because how often a program tries again after a short write is its own
        // affair.
        QVERIFY(refused >= 2);
        // Not a count of bytes, as echo x writes two. What the other commands send to /dev/null is
        // not counted either, or the number would be higher.
        QCOMPARE(outside, int64_t{1});
        QCOMPARE(outside_path, QFileInfo(dir.filePath("outside/c")).canonicalFilePath());
    }

    // The external extractor writes through stdio: held to the disk's size too.
    void disk_shim_holds_the_external_extractor()
    {
        if (qEnvironmentVariableIsEmpty("HRD_SIM_DISK_SHIM"))
            QSKIP("HRD_SIM_DISK_SHIM names no shim (run through ctest)");
        if (QStandardPaths::findExecutable("unar").isEmpty())
            QSKIP("unar is not installed");
        QTemporaryDir dir;
        QVERIFY(QDir().mkpath(dir.filePath("root")));
        const QString root = QFileInfo(dir.filePath("root")).canonicalFilePath();
        // The set is written beside root and not in it, so the volumes take nothing from the
        // simulated disk. The entries need 80000 bytes there against a capacity of 50000.
        const QStringList set = hrd::demo::write_rar_set(
            dir.path(), "S", {{"S/a.wav", entry_bytes(40000, 1, false)}, {"S/b.wav", entry_bytes(40000, 2, false)}},
            50000);
        QCOMPARE(set.size(), 2);
        SimulatedDisk disk;
        QVERIFY(disk.open(dir.filePath("state"), root));
        disk.locked([](DiskState& s) { s.capacity = 50000; });
        // The exit code is left unchecked; the test rests on what reached the disk and on the
        // refusals counted.
        run_with_shim(dir.filePath("state"), "unar", {"-o", root, "-f", set.front()});
        // The sum is what is held to the limit, for instance 40000 + 10000, however the extractor
        // spreads it over the two files. A file that was never made counts as 0.
        QCOMPARE(QFileInfo(root + "/S/a.wav").size() + QFileInfo(root + "/S/b.wav").size(), qint64(50000));
        int64_t refused = 0;
        disk.locked([&](DiskState& s) { refused = s.refused; });
        QVERIFY(refused >= 1);
    }

    // A read the machine refuses in the middle of an entry is not damage:
    // the archive is refused as unreadable and kept, whichever way its
    // entries are read (stored and deflated through stdio).
    void a_refused_read_is_not_a_damaged_archive_data()
    {
        QTest::addColumn<bool>("deflate");
        QTest::newRow("stored") << false;
        QTest::newRow("deflated") << true;
    }
    void a_refused_read_is_not_a_damaged_archive()
    {
        QFETCH(bool, deflate);
        if (qEnvironmentVariableIsEmpty("HRD_SIM_DISK_SHIM"))
            QSKIP("HRD_SIM_DISK_SHIM names no shim (run through ctest)");
#ifndef HRD_UNPACK_TOOL
        QSKIP("this build has no hrd-unpack");
#else
        const QString tool = QStringLiteral(HRD_UNPACK_TOOL);
        QTemporaryDir dir;
        QVERIFY(QDir().mkpath(dir.filePath("root")));
        const QString root = QFileInfo(dir.filePath("root")).canonicalFilePath();
        const QString zip = dir.filePath("A.zip");
        // The entry is noise, which deflate cannot shrink, so the archive is about 3000000 bytes
        // in both rows and a point 1500000 bytes on lies in the middle of the entry either way.
        QVERIFY(hrd::demo::write_zip(zip, {{"A/one.wav", entry_bytes(3000000, 1, false)}}, deflate));
        SimulatedDisk disk;
        QVERIFY(disk.open(dir.filePath("state"), root));
        // Past the directory, inside the entry's bytes: every read from then on.
        disk.locked([](DiskState& s) {
            s.read_fail_at = s.read_bytes + 1500000;
            // More failures than the tool will use up, so trying the read again does not help it
            // past the fault.
            s.read_failures = 1000000;
        });
        QByteArray out;
        QCOMPARE(run_with_shim(dir.filePath("state"), tool, {root, zip}, &out), 1);
        // The verdict is the last line of the output; trimming first keeps the final line break
        // from making an empty one.
        const QByteArray last = out.trimmed().split('\n').last();
        QVERIFY2(last.startsWith("RESULT refused unreadable: "), last.constData());
        // The copy under root is the one that must survive, at full size. Had the refused read
        // been taken for damage, the archive could have been thrown away.
        QCOMPARE(QFileInfo(root + "/Archives/A.zip").size(), QFileInfo(zip).size());
#endif
    }

private:
    // Another name for file(). In a test whose table has a column called file, QFETCH declares a
    // local variable of that name, which hides the function.
    static Node file_node(const QByteArray& bytes)
    {
        return file(bytes);
    }
};

// Starts the tests without a graphical application, so no display is needed. The include after it
// brings in the generated meta-object code, which has to follow the class because the class is
// declared in this source and not in a header.
QTEST_GUILESS_MAIN(TestSim)
#include "test_sim.moc"
