// Looking after an installed product on a real temporary disk: manifests
// written and read back, built from archives and from the disk; verification
// finding deleted, cut and changed files; repair from a ZIP archive writing
// only the damaged files; uninstalling only the product's own files; the
// lowered priority of a background thread.

#include "core/background_priority.h"
#include "core/crc32.h"
#include "core/library_care.h"
#include "core/manifest.h"
#include "core/verify.h"
#include "test_support.h"

#include <zip.h>
#include <zlib.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

using namespace hrd;

// Lets hrd::Platform travel in a QVariant, which is how QTest::addColumn and QFETCH pass it in
// manifest_places. The macro specialises a Qt template, so it has to stand at global scope, before
// the anonymous namespace opens.
Q_DECLARE_METATYPE(hrd::Platform)

namespace {

// One archive entry or installed file: its path relative to the product folder, with forward
// slashes, and its whole content.
struct Item {
    QString name;
    QByteArray data;
};

// Writes the items into a fresh ZIP archive, replacing any archive already at the path. libzip
// keeps pointers to the data and reads it when zip_close runs, so the items must stay alive and
// unchanged until this function returns.
bool write_zip(const QString& path, const std::vector<Item>& items)
{
    int error = 0;
    zip_t* archive = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive)
        return false;
    for (const Item& item : items) {
        const QByteArray name = item.name.toUtf8();
        // The last argument 0 leaves the buffer with the caller: libzip neither copies nor frees
        // it. The name needs no such care, because zip_file_add makes its own copy.
        zip_source_t* source = zip_source_buffer(archive, item.data.constData(), item.data.size(), 0);
        if (!source || zip_file_add(archive, name.constData(), source, ZIP_FL_ENC_UTF_8) < 0) {
            // A source belongs to the archive only once zip_file_add has succeeded, so after a
            // failure it is freed here. zip_discard then drops the archive without writing
            // anything to disk.
            zip_source_free(source);
            zip_discard(archive);
            return false;
        }
    }
    // The entries are compressed and written here, so a full disk or an unwritable path shows up
    // at this call and not in the loop.
    return zip_close(archive) == 0;
}

// Creates the parent folders and replaces the whole content of a file. The result of mkpath is not
// looked at, since a folder that could not be made lets the open fail. Opening follows symbolic
// links, so a test that wants a plain file where a link stands must remove the link first.
bool put(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

// The reference checksum, computed by zlib itself and not by the program's own crc32_update, so
// that manifests made here do not depend on the code under test.
uint32_t crc_of(const QByteArray& data)
{
    // The inner call with a null buffer returns zlib's starting value. The length is narrowed to
    // uInt, which is ample for the test files of at most some 40 MiB.
    return static_cast<uint32_t>(
        crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(data.constData()), static_cast<uInt>(data.size())));
}

// The product of these tests: what its archive holds and what an install wrote.
const std::vector<Item>& product_items()
{
    // Built once, on the first call, and shared as const by the tests, which copy an item before
    // changing it. The order matters: tests reach the large sample as [0] and the text file as
    // [4], and verification reports problems in this order. The five sizes, 5,242,891 + 70,000 +
    // 90,000 + 1,234 + 24, add up to 5,404,149 bytes.
    static const std::vector<Item> items = {
        {"Keys/Soft/C4.wav", test::noise(5 * 1024 * 1024 + 11, 1)},  // several read blocks
        {"Keys/Soft/D4.wav", test::noise(70000, 2)},
        {"Keys/Hard/C4.wav", test::noise(90000, 3)},
        {"Keys.nki", test::noise(1234, 4)},
        {"Read me.txt", QByteArray("Played on a Steinway D.\n")},
    };
    return items;
}

// The manifest a finished install of product_items() would leave: the CRC of each file is known,
// none is a link, and all name the same archive. Pass an empty name where the test does not care
// which archive a file came from.
Manifest installed_manifest(const QString& archive_name)
{
    Manifest manifest{QStringLiteral("Grand Keys"), Manifest::Source::Install, {}, true};
    for (const Item& item : product_items())
        manifest.files.push_back(
            ManifestFile{item.name, item.data.size(), crc_of(item.data), true, false, archive_name});
    return manifest;
}

// Puts the product on disk as plain files. QVERIFY returns from this helper and not from the test
// that called it, so a failed write marks the test as failed while the caller still runs on.
void install(const QString& folder)
{
    for (const Item& item : product_items())
        QVERIFY(put(folder + "/" + item.name, item.data));
}

// Flattens each problem to "path:kind number", for example "Keys.nki:" and the number of Missing,
// so that one QCOMPARE checks paths, kinds and order together and prints readable text when they
// differ.
QStringList problem_paths(const VerifyResult& result)
{
    QStringList paths;
    for (const FileProblem& problem : result.problems)
        paths << problem.path + ":" + QString::number(static_cast<int>(problem.kind));
    return paths;
}

// How many of the file's pages are in the page cache (-1 when that cannot be told).
int64_t cached_pages(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    // An empty file also ends here, because mmap refuses a length of zero.
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size == 0)
        return -1;
    const auto size = static_cast<size_t>(st.st_size);
    // Mapping the file does not read it, and mincore only asks about pages, so counting leaves the
    // cache as it was. Reading the file instead would load the very pages being counted. The
    // mapping stays valid after the descriptor is closed.
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED)
        return -1;
    const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    // One byte for each page, rounded up so that a last partial page counts. With 4096-byte pages,
    // a file of 40 MiB + 4097 bytes needs 10,240 + 2 = 10,242 entries.
    std::vector<unsigned char> resident((size + page - 1) / page);
    const int got = ::mincore(map, size, resident.data());
    ::munmap(map, size);
    if (got != 0)
        return -1;
    // Only the lowest bit of each mincore byte says whether the page is resident; the other bits
    // are reserved and are masked off.
    return std::count_if(resident.begin(), resident.end(), [](unsigned char r) { return (r & 1) != 0; });
}

// For tests that look at the result alone. Those that read the counters or set the stop flag call
// verify_product with a VerifyProgress of their own.
VerifyResult verify(const QString& folder, const Manifest& manifest)
{
    VerifyProgress progress;
    return verify_product(folder, manifest, progress);
}

}  // namespace

// Qt Test runs the private slots in the order they are declared, and a slot ending in _data fills
// the table for the slot it is named after. Tests that touch the disk make their own QTemporaryDir
// and install the product into it afresh, so they can damage files freely and none relies on what
// another left behind.
class TestLibraryCare : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this slot once, before the first test, so the user folders are redirected
    // before any test code runs.
    void initTestCase() { test::isolate_user_folders(); }

    // Compares crc32_update with zlib at the lengths and alignments where a folding implementation
    // changes from one step size to the next, and also checks that a checksum can be carried on
    // from an earlier piece.
    void crc32_is_zlibs()
    {
        QVERIFY(crc32_folding_available());  // the machines this runs on have it; else the test proves nothing
        if (!crc32_wide_folding_available())
            qInfo("no AVX-512 carry-less multiplication here: the 256-byte steps are not tested");
        // Must reach past the largest offset plus the longest length, 15 + 65,537 = 65,552 bytes.
        const QByteArray data = test::noise(70000, 21);
        const auto* bytes = reinterpret_cast<const Bytef*>(data.constData());
        // Every length around the folding's steps (256, 64, then 16), at every alignment, and continued in pieces.
        for (int offset = 0; offset < 16; ++offset) {
            // The lengths sit on, just below and just above the step sizes. 335, for instance, is
            // 256 + 64 + 15: one step of each larger size, then a tail too short for a 16-byte
            // step.
            for (int length : {0,   1,   15,  16,  63,  64,  65,  79,  80,  127, 128,  129,  191,  192,
                               255, 256, 257, 271, 320, 335, 511, 512, 513, 767, 1000, 1024, 4096, 65537}) {
                const uint32_t expected = static_cast<uint32_t>(crc32(0, bytes + offset, static_cast<uInt>(length)));
                QCOMPARE(crc32_update(0, data.constData() + offset, size_t(length)), expected);
                // Cutting at a third makes the second piece start at an odd alignment. Length 64
                // splits into 21 and 43 bytes; length 1 splits into 0 and 1, which also checks
                // that an empty piece leaves the checksum unchanged.
                const int cut = length / 3;
                const uint32_t first = crc32_update(0, data.constData() + offset, size_t(cut));
                QCOMPARE(crc32_update(first, data.constData() + offset + cut, size_t(length - cut)), expected);
            }
        }
        // The published check value of CRC-32 for these nine digits. It ties the result to the
        // standard, independently of the zlib comparison above.
        QCOMPARE(crc32_update(0, "123456789", 9), 0xcbf43926u);
    }

    // Takes a manifest through write_manifest and read_manifest and compares it field by field,
    // with entries chosen to strain the file format: a link without a CRC, a path with a space and
    // a non-ASCII letter, a huge size and the largest CRC.
    void manifest_written_and_read_back()
    {
        QTemporaryDir dir;
        Manifest manifest = installed_manifest(QStringLiteral("Grand Keys.zip"));
        manifest.files.push_back(ManifestFile{QStringLiteral("Keys/latest"), 0, 0, false, true, QString()});
        // 2^53 + 1 is the first whole number a double cannot hold, so a size that passed through a
        // JSON number would come back one too small. The CRC 0xffffffff would come back negative
        // if it were handled as a signed 32-bit value.
        manifest.files.push_back(
            ManifestFile{QStringLiteral("Huge/ütf 8.ncw"), (int64_t(1) << 53) + 1, 0xffffffffu, true, false, "b.rar"});
        // Nothing in the test creates the state folder, so writing also has to cope with a
        // manifest folder that does not exist yet.
        const QString path =
            manifest_path(manifest_folder(Platform::Linux, dir.path(), dir.path() + "/state", {}), manifest.product);
        QString error;
        QVERIFY2(write_manifest(path, manifest, &error), qPrintable(error));
        const auto back = read_manifest(path, &error);
        QVERIFY2(back, qPrintable(error));
        QCOMPARE(back->product, manifest.product);
        QCOMPARE(back->source, manifest.source);
        // Has to come before the loop: QCOMPARE leaves the test when it fails, which keeps
        // back->files[i] within range. Comparing by index also demands that the order of the files
        // survives.
        QCOMPARE(back->files.size(), manifest.files.size());
        for (size_t i = 0; i < manifest.files.size(); ++i) {
            const ManifestFile& a = manifest.files[i];
            const ManifestFile& b = back->files[i];
            QCOMPARE(b.path, a.path);
            QCOMPARE(b.size, a.size);
            QCOMPARE(b.crc_known, a.crc_known);
            QCOMPARE(b.crc, a.crc);
            QCOMPARE(b.link, a.link);
            QCOMPARE(b.archive, a.archive);
        }
        QVERIFY(back->complete);

        // An install that did not end well says so; a manifest without the mark is complete.
        manifest.complete = false;
        QVERIFY(write_manifest(path, manifest));
        QVERIFY(!read_manifest(path)->complete);
        QVERIFY(!test::file_bytes(path).contains("\"complete\":true"));
    }

    // Two threads record into one ManifestRecorder at the same time, as parallel unpacking lanes
    // would. A lost or torn entry would show in the final count.
    void manifest_recorded_from_several_threads()
    {
        ManifestRecorder recorder("Grand Keys");
        // Each lane writes 500 paths under its own folder, so the two never name the same file and
        // 1000 entries must remain. File i gets size i, so L1/7.wav starts with size 7.
        auto write = [&](int lane) {
            for (int i = 0; i < 500; ++i)
                recorder.record(ManifestFile{QString("L%1/%2.wav").arg(lane).arg(i), i, uint32_t(lane), true, false,
                                             QString("%1.zip").arg(lane)});
        };
        std::thread a(write, 1);
        std::thread b(write, 2);
        a.join();
        b.join();
        // Recording a path again replaces its entry instead of adding a second one: the count
        // stays at 1000 and the size goes from 7 to 99. Both threads are joined by now, so this
        // record is certain to be the later one.
        QVERIFY(recorder.record(ManifestFile{"L1/7.wav", 99, 5, true, false, "update.zip"}));  // replaced
        // A path that climbs out of the product folder is refused with false and must not appear
        // in the manifest, or the count below would be 1001.
        QVERIFY(!recorder.record(ManifestFile{"../escape.wav", 1, 0, false, false, {}}));
        const Manifest manifest = recorder.manifest();
        QCOMPARE(manifest.source, Manifest::Source::Install);
        QCOMPARE(manifest.files.size(), size_t(1000));
        const auto it = std::find_if(manifest.files.begin(), manifest.files.end(),
                                     [](const ManifestFile& f) { return f.path == "L1/7.wav"; });
        QVERIFY(it != manifest.files.end());
        QCOMPARE(it->size, 99);
        QCOMPARE(it->archive, QString("update.zip"));
    }

    void manifest_files_refused_data()
    {
        QTest::addColumn<QByteArray>("content");
        // An unclosed object with a valid kind, format, product and source. The rows that append a
        // files list to it therefore test the single file entry and nothing else. Sizes are
        // written as strings.
        const QByteArray head = R"({"kind":"halvorn-razarudo-manifest","format":1,"product":"P","source":"install",)";
        QTest::newRow("not json") << QByteArray("{\"kind\":");
        QTest::newRow("another program's") << QByteArray(R"({"kind":"x","format":1,"source":"install","files":[]})");
        QTest::newRow("later format") << QByteArray(
            R"({"kind":"halvorn-razarudo-manifest","format":2,"source":"install","files":[]})");
        QTest::newRow("climbs out") << head + R"("files":[{"path":"../../.bashrc","size":"1"}]})";
        QTest::newRow("absolute") << head + R"("files":[{"path":"/etc/passwd","size":"1"}]})";
        QTest::newRow("not clean") << head + R"("files":[{"path":"a/./b","size":"1"}]})";
        QTest::newRow("negative size") << head + R"("files":[{"path":"a","size":"-4"}]})";
        QTest::newRow("bad crc") << head + R"("files":[{"path":"a","size":"4","crc32":"xyz"}]})";
        QTest::newRow("unknown source") << QByteArray(
            R"({"kind":"halvorn-razarudo-manifest","format":1,"source":"guess","files":[]})");
    }
    // A manifest read from disk decides which files get checked, repaired and deleted, so one bad
    // entry makes read_manifest refuse the whole file with an error text instead of skipping the
    // entry.
    void manifest_files_refused()
    {
        QFETCH(QByteArray, content);
        QTemporaryDir dir;
        const QString path = dir.filePath("m.json");
        QVERIFY(put(path, content));
        QString error;
        QVERIFY(!read_manifest(path, &error));
        QVERIFY(!error.isEmpty());
        // A file that does not exist gives no manifest either, and the error argument may be left
        // out.
        QVERIFY(!read_manifest(dir.filePath("missing.json")));
    }

    // Expected manifest folders for the home folder /home/u. A relative state home is ignored in
    // favour of .local/state, macOS does not look at the state home at all, and on Windows
    // backslashes become forward slashes, with AppData/Local under the home folder used when the
    // variable is empty.
    void manifest_places_data()
    {
        QTest::addColumn<Platform>("platform");
        QTest::addColumn<QString>("state_home");
        QTest::addColumn<QString>("local_app_data");
        QTest::addColumn<QString>("folder");
        QTest::newRow("linux xdg") << Platform::Linux << "/x/state"
                                   << ""
                                   << "/x/state/halvorn_razarudo/manifests";
        QTest::newRow("linux relative xdg ignored") << Platform::Linux << "state"
                                                    << ""
                                                    << "/home/u/.local/state/halvorn_razarudo/manifests";
        QTest::newRow("macos") << Platform::MacOS << "/x"
                               << ""
                               << "/home/u/Library/Application Support/halvorn_razarudo/manifests";
        QTest::newRow("windows") << Platform::Windows << ""
                                 << "C:\\Users\\u\\AppData\\Local"
                                 << "C:/Users/u/AppData/Local/halvorn_razarudo/manifests";
        QTest::newRow("windows unset") << Platform::Windows << ""
                                       << ""
                                       << "/home/u/AppData/Local/halvorn_razarudo/manifests";
    }
    void manifest_places()
    {
        QFETCH(Platform, platform);
        QFETCH(QString, state_home);
        QFETCH(QString, local_app_data);
        QFETCH(QString, folder);
        // The platform and the environment values are arguments, so the rules of all three systems
        // are checked on whichever one runs the test.
        QCOMPARE(manifest_folder(platform, "/home/u", state_home, local_app_data), folder);
    }

    // Product titles become file names, so they may not contain a slash, start with a dot or grow
    // past 210 characters, and two titles may never share a name, or one product's manifest would
    // overwrite the other's.
    void manifest_names_are_safe_and_distinct()
    {
        // "A B" and "A+B" would collide if each unusual character were simply replaced by the same
        // substitute, as would "Strings" and "Strings/.." if the path were cleaned. The 300
        // letters test the length limit.
        const QStringList titles = {"Strings",         "Strings/..", "..",  "a:b",
                                    "Ünïcode Strings", "A B",        "A+B", QString(300, 'x')};
        QSet<QString> names;
        for (const QString& title : titles) {
            const QString path = manifest_path("/m", title);
            // Drops the leading "/m/", which leaves the bare file name.
            const QString name = path.mid(3);
            QVERIFY2(path.startsWith("/m/") && !name.contains('/') && !name.startsWith('.') && name.size() <= 210,
                     qPrintable(path));
            names.insert(name);
        }
        QCOMPARE(names.size(), titles.size());
    }

    // Builds a manifest from the listings of two archives. A.zip gives the five product files and
    // the cleaned outside.txt, while its .DS_Store is skipped; B.zip adds one file and replaces
    // Keys.nki. That makes 5 + 1 + 1 = 7 paths.
    void manifest_from_zip_archives()
    {
        QTemporaryDir dir;
        std::vector<Item> first = product_items();
        first.push_back({"Keys/.DS_Store", "finder"});
        first.push_back({"../../outside.txt", "climbs"});
        QVERIFY(write_zip(dir.filePath("A.zip"), first));
        // The update replaces one file and adds one: the later archive's entry wins.
        const QByteArray newer = test::noise(4000, 9);
        QVERIFY(write_zip(dir.filePath("B.zip"), {{"Keys.nki", newer}, {"Keys/Added.wav", test::noise(10, 5)}}));
        QString error;
        // The order of the list decides which entry wins, so the archives must be passed oldest
        // first.
        const auto manifest =
            manifest_from_archives("Grand Keys", {dir.filePath("A.zip"), dir.filePath("B.zip")}, &error);
        QVERIFY2(manifest, qPrintable(error));
        QCOMPARE(manifest->source, Manifest::Source::Archives);
        std::map<QString, ManifestFile> by_path;
        for (const ManifestFile& file : manifest->files)
            by_path[file.path] = file;
        QCOMPARE(by_path.size(), product_items().size() + 2);  // the cleaned "outside.txt" and the added file
        QVERIFY(!by_path.count("Keys/.DS_Store"));
        QVERIFY(by_path.count("outside.txt"));
        for (const Item& item : product_items()) {
            // This one now comes from B.zip and is checked after the loop.
            if (item.name == "Keys.nki")
                continue;
            const ManifestFile& file = by_path.at(item.name);
            QCOMPARE(file.size, int64_t(item.data.size()));
            QVERIFY(file.crc_known);
            QCOMPARE(file.crc, crc_of(item.data));
            QCOMPARE(file.archive, QString("A.zip"));
        }
        QCOMPARE(by_path.at("Keys.nki").crc, crc_of(newer));
        QCOMPARE(by_path.at("Keys.nki").archive, QString("B.zip"));

        // An archive no longer on disk, or not an archive: no manifest.
        QVERIFY(!manifest_from_archives("Grand Keys", {dir.filePath("A.zip"), dir.filePath("gone.zip")}, &error));
        QVERIFY(error.contains("gone.zip"));
        QVERIFY(put(dir.filePath("junk.zip"), "not a zip"));
        QVERIFY(!manifest_from_archives("Grand Keys", {dir.filePath("junk.zip")}));
    }

    // Only the first volume is passed in; the others lie beside it in the same folder. Each file
    // is recorded under that first volume's name, the same kind of key that plan_repair uses to
    // look up the volumes of a set.
    void manifest_from_rar_set()
    {
        QTemporaryDir dir;
        const QStringList volumes = test::copy_real_set("rar4", dir.path(), "Choir");
        QVERIFY(!volumes.isEmpty());
        QString error;
        const auto manifest = manifest_from_archives("Choir", {dir.filePath(volumes.first())}, &error);
        QVERIFY2(manifest, qPrintable(error));
        const auto digests = test::real_set_digests("rar4");
        QCOMPARE(int(manifest->files.size()), digests.size());
        for (const ManifestFile& file : manifest->files) {
            QVERIFY2(digests.contains(file.path), qPrintable(file.path));
            QVERIFY(file.crc_known);
            QCOMPARE(file.archive, volumes.first());
        }
    }

    void manifest_from_disk_and_verify_against_it()
    {
        QTemporaryDir dir;
        const QString folder = dir.filePath("Grand Keys");
        install(folder);
        // A hidden leftover of this kind must stay out of the manifest, or it would count as part
        // of the product and be expected at each later check. The file count and the total size
        // below would both reveal it.
        QVERIFY(put(folder + "/Keys/.C4.wav.hrd-unpacking", "half"));  // left by an ended install
        QString error;
        const auto manifest = manifest_from_disk("Grand Keys", folder, &error);
        QVERIFY2(manifest, qPrintable(error));
        QCOMPARE(manifest->source, Manifest::Source::Disk);
        QCOMPARE(manifest->files.size(), product_items().size());
        QCOMPARE(manifest->total_size(), installed_manifest({}).total_size());
        QVERIFY(verify(folder, *manifest).problems.empty());
        QVERIFY(!manifest_from_disk("Grand Keys", dir.filePath("nothing"), &error));
    }

    // Damages the product in five different ways and checks which kind each is reported as. A
    // sixth file stays intact, and a file the manifest does not list must not be mentioned.
    void verify_finds_missing_and_damaged_files()
    {
        QTemporaryDir dir;
        const QString folder = dir.filePath("Grand Keys");
        install(folder);
        Manifest manifest = installed_manifest("Grand Keys.zip");
        manifest.files.push_back(ManifestFile{"Keys/latest", 0, 0, false, true, {}});
        // The link target is relative to the folder that holds the link, so it leads to
        // Keys/Soft/C4.wav. With the five product files this makes six entries.
        QVERIFY(QFile::link("Soft/C4.wav", folder + "/Keys/latest"));
        VerifyResult clean = verify(folder, manifest);
        QCOMPARE(verify_line(clean, QLocale(QLocale::English)), QString("All 6 files are fine"));

        QVERIFY(QFile::remove(folder + "/Keys/Soft/D4.wav"));        // deleted
        QVERIFY(QFile::resize(folder + "/Keys/Hard/C4.wav", 1000));  // cut short
        QByteArray changed = product_items()[0].data;                // one byte, far in
        // Offset 5,242,880 lies in the last 11 bytes of the file. The size stays the same, so only
        // a checksum over the entire content can find the change.
        changed[5 * 1024 * 1024] = static_cast<char>(changed[5 * 1024 * 1024] ^ 1);
        QVERIFY(put(folder + "/Keys/Soft/C4.wav", changed));
        QVERIFY(QFile::remove(folder + "/Keys.nki") && QDir().mkdir(folder + "/Keys.nki"));    // a folder in its place
        // The link is removed first because writing through it would truncate Keys/Soft/C4.wav and
        // spoil the case prepared above.
        QVERIFY(QFile::remove(folder + "/Keys/latest") && put(folder + "/Keys/latest", "x"));  // link became a file
        QVERIFY(put(folder + "/Mine.wav", "the customer's own"));                              // not the product's
        VerifyProgress progress;
        const VerifyResult result = verify_product(folder, manifest, progress);
        using K = FileProblem::Kind;
        auto entry = [](const char* path, K kind) { return QString(path) + ":" + QString::number(int(kind)); };
        // Problems come in the order of the manifest and not in the order in which the damage was
        // done. A folder standing where a file belongs counts as Missing, and a plain file in
        // place of a link as Changed.
        QCOMPARE(problem_paths(result),
                 (QStringList{entry("Keys/Soft/C4.wav", K::Changed), entry("Keys/Soft/D4.wav", K::Missing),
                              entry("Keys/Hard/C4.wav", K::WrongSize), entry("Keys.nki", K::Missing),
                              entry("Keys/latest", K::Changed)}));
        QCOMPARE(result.files_checked, 6);
        QCOMPARE(progress.files_done.load(), 6);
        // Only two files have their content read: the changed sample and the intact text file,
        // 5,242,891 + 24 bytes. A file of the wrong size is reported without being read, so it
        // adds nothing here.
        QCOMPARE(progress.bytes_done.load(), int64_t(changed.size() + product_items()[4].data.size()));
        QCOMPARE(verify_line(result, QLocale(QLocale::English)), QString("5 files are missing or damaged"));
    }

    void verify_stops_and_runs_in_background()
    {
        QTemporaryDir dir;
        const QString folder = dir.filePath("Grand Keys");
        install(folder);
        {
            // The inner block ends the task, and with it the use of its result, before the second
            // half of the test begins.
            VerifyTask task(folder, installed_manifest({}), true);
            const VerifyResult& result = task.wait();
            QVERIFY(task.finished());
            QVERIFY(!result.stopped);
            QCOMPARE(result.files_checked, int64_t(product_items().size()));
            QVERIFY2(task.priority_failures().isEmpty(), qPrintable(task.priority_failures().join("; ")));
        }
        VerifyProgress progress;
        // Set before the check starts, so it must stop ahead of the first file. Files not reached
        // are not reported as missing, which is why the problem list stays empty.
        progress.stop = true;
        const VerifyResult stopped = verify_product(folder, installed_manifest({}), progress);
        QVERIFY(stopped.stopped);
        QCOMPARE(stopped.files_checked, 0);
        QVERIFY(stopped.problems.empty());
    }

    // Checking a large library should not push other programs' data out of memory. The test
    // empties the cache for one file, verifies it and expects none of its pages to be left behind.
    void verify_leaves_nothing_it_read_in_the_page_cache()
    {
        QTemporaryDir dir;
        const QString folder = dir.filePath("Big");
        const QString path = folder + "/big.wav";
        // More than is dropped at a time, and not a whole number of blocks.
        const QByteArray data = test::noise(40 * 1024 * 1024 + 4097, 7);
        QVERIFY(put(path, data));
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        QVERIFY(fd >= 0);
        // Pages not yet written to disk cannot be dropped, so the data is flushed before the
        // kernel is asked to let go of it.
        QCOMPARE(::fdatasync(fd), 0);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
        // Also skips on -1, when the count cannot be told. A file system held in memory, such as
        // tmpfs, has nowhere else to keep the pages, so the last comparison would mean nothing
        // there.
        if (cached_pages(path) != 0)
            QSKIP("this file system keeps the pages of a file written out and dropped");
        const Manifest manifest{QStringLiteral("Big"),
                                Manifest::Source::Install,
                                {ManifestFile{"big.wav", data.size(), crc_of(data), true, false, {}}},
                                true};
        VerifyProgress progress;
        QVERIFY(verify_product(folder, manifest, progress).problems.empty());
        // Shows that the file really was read to its end; otherwise an empty cache would prove
        // nothing.
        QCOMPARE(progress.bytes_done.load(), int64_t(data.size()));
        QCOMPARE(cached_pages(path), int64_t(0));
    }

    // The wording of the summary line for each outcome. A stopped check reports only how far it
    // got, even with problems found, and "file" or "files" then follows the total. An unfinished
    // install always leads with the advice to install again, followed by the state of the files it
    // did write.
    void verify_lines_data()
    {
        QTest::addColumn<int>("total");
        QTest::addColumn<int>("checked");
        QTest::addColumn<int>("bad");
        QTest::addColumn<bool>("stopped");
        QTest::addColumn<bool>("unfinished");  // the manifest of an install that did not end well
        QTest::addColumn<QString>("line");
        QTest::newRow("all fine, grouped") << 1204 << 1204 << 0 << false << false << "All 1,204 files are fine";
        QTest::newRow("two fine") << 2 << 2 << 0 << false << false << "All 2 files are fine";
        QTest::newRow("the only file") << 1 << 1 << 0 << false << false << "The file is fine";
        QTest::newRow("nothing") << 0 << 0 << 0 << false << false << "No files to check";
        QTest::newRow("one bad") << 1204 << 1204 << 1 << false << false << "1 file is missing or damaged";
        QTest::newRow("three bad") << 1204 << 1204 << 3 << false << false << "3 files are missing or damaged";
        QTest::newRow("many bad, grouped")
            << 20000 << 20000 << 12345 << false << false << "12,345 files are missing or damaged";
        QTest::newRow("stopped") << 1204 << 10 << 2 << true << false << "Check stopped after 10 of 1,204 files";
        QTest::newRow("stopped at once, one file") << 1 << 0 << 0 << true << false << "Check stopped after 0 of 1 file";
        QTest::newRow("unfinished, what it wrote fine")
            << 120 << 120 << 0 << false << true
            << "The installation did not finish: install it again; the 120 files it wrote are fine";
        QTest::newRow("unfinished, one written") << 1 << 1 << 0 << false << true
                                                 << "The installation did not finish: install it again; the file it "
                                                    "wrote is fine";
        QTest::newRow("unfinished, nothing written")
            << 0 << 0 << 0 << false << true
            << "The installation did not finish: install it again; the 0 files it wrote are fine";
        QTest::newRow("unfinished and damaged")
            << 1204 << 1204 << 3 << false << true
            << "The installation did not finish: install it again; 3 files are missing or damaged";
    }

    void verify_lines()
    {
        QFETCH(int, total);
        QFETCH(int, checked);
        QFETCH(int, bad);
        QFETCH(bool, stopped);
        QFETCH(bool, unfinished);
        QFETCH(QString, line);
        VerifyResult result;
        result.total_files = total;
        result.files_checked = checked;
        // Default-made problems are enough, because the line depends on how many there are and not
        // on which.
        result.problems.resize(size_t(bad));
        result.stopped = stopped;
        result.install_unfinished = unfinished;
        // The locale is fixed so that the thousands separator does not depend on the machine: 1204
        // must read "1,204".
        QCOMPARE(verify_line(result, QLocale(QLocale::English)), line);
    }

    // Expected plans for a product with a1 to a3 in A.zip, b1 and b2 in a RAR set of two volumes,
    // and d1 with no known archive. One damaged file in the set requires both volumes, so with
    // only part 1 on disk, part 2 is the single download.
    void repair_plans_data()
    {
        QTest::addColumn<QStringList>("damaged");
        QTest::addColumn<QStringList>("on_disk");
        QTest::addColumn<QStringList>("unpack");  // "archive: path, path"
        QTest::addColumn<QStringList>("downloads");
        QTest::addColumn<QStringList>("unrepairable");
        QTest::newRow("nothing damaged") << QStringList{} << QStringList{} << QStringList{} << QStringList{}
                                         << QStringList{};
        QTest::newRow("all archives on disk")
            << QStringList{"a1", "b1", "a2"} << QStringList{"A.zip", "B.part1.rar", "B.part2.rar"}
            << QStringList{"B.part1.rar: b1", "A.zip: a1, a2"} << QStringList{} << QStringList{};
        QTest::newRow("a zip to fetch") << QStringList{"a2"} << QStringList{"B.part1.rar"} << QStringList{"A.zip: a2"}
                                        << QStringList{"A.zip"} << QStringList{};
        QTest::newRow("one volume of a set missing")
            << QStringList{"b1", "b2"} << QStringList{"B.part1.rar"} << QStringList{"B.part1.rar: b1, b2"}
            << QStringList{"B.part2.rar"} << QStringList{};
        QTest::newRow("nothing on disk, one of each")
            << QStringList{"b2", "a1", "d1"} << QStringList{} << QStringList{"B.part1.rar: b2", "A.zip: a1"}
            << QStringList{"B.part1.rar", "B.part2.rar", "A.zip"} << QStringList{"d1"};
    }
    void repair_plans()
    {
        QFETCH(QStringList, damaged);
        QFETCH(QStringList, on_disk);
        QFETCH(QStringList, unpack);
        QFETCH(QStringList, downloads);
        QFETCH(QStringList, unrepairable);
        Manifest manifest;
        for (const char* path : {"a1", "a2", "a3"})
            manifest.files.push_back(ManifestFile{path, 1, 0, false, false, "A.zip"});
        for (const char* path : {"b1", "b2"})
            manifest.files.push_back(ManifestFile{path, 1, 0, false, false, "B.part1.rar"});
        manifest.files.push_back(ManifestFile{"d1", 1, 0, false, false, {}});
        // Sorted in descending order, which puts the B files ahead of the A files. The expected
        // plans list B.part1.rar before A.zip, which matches the manifest and neither the alphabet
        // nor the order of the damage list.
        std::sort(manifest.files.begin(), manifest.files.end(),
                  [](const ManifestFile& x, const ManifestFile& y) { return x.path > y.path; });
        std::vector<FileProblem> problems;
        for (const QString& path : damaged)
            problems.push_back(FileProblem{path, FileProblem::Kind::Missing});
        // Maps the first volume, the name the manifest records, to all volumes of its set. A.zip
        // has no entry and counts as a single archive.
        const std::map<QString, QStringList> volumes = {{"B.part1.rar", {"B.part1.rar", "B.part2.rar"}}};
        const RepairPlan plan = plan_repair(manifest, problems, volumes, QSet<QString>(on_disk.begin(), on_disk.end()));
        QStringList got;
        for (const auto& u : plan.unpack) {
            // Sorted in a copy, so the test does not depend on the order of paths within one
            // archive. The order of the archives themselves is still compared.
            QStringList paths = u.paths;
            paths.sort();
            got << u.archive + ": " + paths.join(", ");
        }
        QCOMPARE(got, unpack);
        QCOMPARE(plan.downloads, downloads);
        QCOMPARE(plan.unrepairable, unrepairable);
        QCOMPARE(plan.downloads_used(), downloads.size());
        // The user has to be asked exactly when something must be downloaded. A file that cannot
        // be repaired does not by itself require consent, but it does keep nothing_to_do() false.
        QCOMPARE(plan.needs_consent(), !downloads.isEmpty());
        QCOMPARE(plan.nothing_to_do(), damaged.isEmpty());
    }

    void repair_questions()
    {
        RepairPlan plan;
        // A plan without downloads gives an empty question, meaning there is nothing to ask.
        QCOMPARE(repair_question(plan), QString());
        plan.downloads = QStringList{"A.zip"};
        QCOMPARE(repair_question(plan), QString("Repairing needs 1 archive downloaded again, which uses 1 of your "
                                                "downloads: A.zip"));
        plan.downloads << "B.part2.rar";
        QCOMPARE(repair_question(plan), QString("Repairing needs 2 archives downloaded again, which uses 2 of your "
                                                "downloads: A.zip, B.part2.rar"));
    }

    // Runs the whole chain of verify, plan_repair and repair_from_zip on three kinds of damage,
    // then checks that the product is whole again, that the customer's file survived and that an
    // undamaged file was not touched.
    void repair_from_zip_writes_only_the_damaged_files()
    {
        QTemporaryDir dir;
        const QString archive = dir.filePath("Grand Keys.zip");
        QVERIFY(write_zip(archive, product_items()));
        const QString folder = dir.filePath("Grand Keys");
        install(folder);
        const Manifest manifest = installed_manifest("Grand Keys.zip");
        QVERIFY(QFile::remove(folder + "/Keys/Hard/C4.wav"));
        QDir(folder + "/Keys/Hard").removeRecursively();           // its folder gone too
        QVERIFY(QFile::resize(folder + "/Keys/Soft/D4.wav", 10));  // cut short
        QByteArray changed = product_items()[0].data;
        // Flipping a bit guarantees a different byte whatever the sample holds, so the file keeps
        // its size and fails only on its checksum.
        changed[17] = static_cast<char>(changed[17] ^ 0x40);
        QVERIFY(put(folder + "/Keys/Soft/C4.wav", changed));  // same size, other bytes
        QVERIFY(put(folder + "/Keys/Soft/Mine.wav", "mine"));
        struct stat before_untouched {};
        QVERIFY(::stat(QFile::encodeName(folder + "/Keys.nki").constData(), &before_untouched) == 0);

        const VerifyResult found = verify(folder, manifest);
        QCOMPARE(found.problems.size(), size_t(3));
        // No volume map is needed, since a ZIP archive stands for itself. The archive counts as on
        // disk, so the plan involves no download.
        const RepairPlan plan = plan_repair(manifest, found.problems, {}, {"Grand Keys.zip"});
        QVERIFY(!plan.needs_consent());
        QCOMPARE(plan.unpack.size(), size_t(1));
        QString error;
        // The plan holds bare archive names, so the folder must be added before the archive can be
        // opened.
        QVERIFY2(repair_from_zip(dir.filePath(plan.unpack[0].archive), folder, plan.unpack[0].paths, &error),
                 qPrintable(error));

        QVERIFY(verify(folder, manifest).problems.empty());
        for (const Item& item : product_items())
            QCOMPARE(test::file_bytes(folder + "/" + item.name), item.data);
        QCOMPARE(test::file_bytes(folder + "/Keys/Soft/Mine.wav"), QByteArray("mine"));
        struct stat after_untouched {};
        QVERIFY(::stat(QFile::encodeName(folder + "/Keys.nki").constData(), &after_untouched) == 0);
        // A file replaced by a new copy would have another inode, and one rewritten in place
        // another modification time. Comparing the content alone would miss both.
        QCOMPARE(after_untouched.st_ino, before_untouched.st_ino);
        QCOMPARE(after_untouched.st_mtim.tv_nsec, before_untouched.st_mtim.tv_nsec);
        // C4.wav, D4.wav and Mine.wav. Hidden files are counted too, so a temporary file with a
        // leading dot would be noticed.
        QCOMPARE(QDir(folder + "/Keys/Soft").entryList(QDir::Files | QDir::Hidden).size(), 3);  // no leftovers

        // A file the archive does not hold, and a damaged archive: a clear failure.
        QVERIFY(!repair_from_zip(archive, folder, {"Keys/Other.wav"}, &error));
        QVERIFY(error.contains("Keys/Other.wav"));
        QVERIFY(put(dir.filePath("junk.zip"), "junk"));
        QVERIFY(!repair_from_zip(dir.filePath("junk.zip"), folder, {"Keys.nki"}, &error));
    }

    void repair_never_writes_through_a_link()
    {
        QTemporaryDir dir;
        const QString archive = dir.filePath("Grand Keys.zip");
        QVERIFY(write_zip(archive, product_items()));
        const QString folder = dir.filePath("Grand Keys");
        QDir().mkpath(folder);
        QDir().mkpath(dir.filePath("elsewhere"));
        // The product's Keys folder is now a link to a folder outside the product. Unpacking
        // Keys/Soft/D4.wav in the ordinary way would create it over there, so the repair has to
        // refuse.
        QVERIFY(QFile::link(dir.filePath("elsewhere"), folder + "/Keys"));
        QString error;
        QVERIFY(!repair_from_zip(archive, folder, {"Keys/Soft/D4.wav"}, &error));
        QVERIFY(QDir(dir.filePath("elsewhere")).isEmpty());
    }

    // Uninstalling works in two steps: plan_uninstall decides which files go and how much space
    // that frees, then uninstall deletes them. Three products are used: one holding customer files
    // and a link, one holding nothing foreign, and one changed between the two steps.
    void uninstall_removes_only_the_products_files()
    {
        QTemporaryDir dir;
        const QString folder = dir.filePath("Grand Keys");
        install(folder);
        Manifest manifest = installed_manifest("Grand Keys.zip");
        QVERIFY(QFile::remove(folder + "/Keys/Hard/C4.wav"));  // already gone: nothing to free
        QVERIFY(put(folder + "/Keys/Soft/My take.wav", "mine"));
        // A manifest path that leads through a link out of the product folder is never followed.
        QVERIFY(put(dir.filePath("outside/Loops/beat.wav"), "outside"));
        QVERIFY(QFile::link(dir.filePath("outside/Loops"), folder + "/Loops"));
        manifest.files.push_back(ManifestFile{"Loops/beat.wav", 7, 0, false, false, {}});

        const UninstallPlan plan = plan_uninstall(folder, manifest);
        // The deleted sample (90,000 bytes) and the file behind the link (7 bytes) free nothing,
        // so 5,404,156 - 90,000 - 7 = 5,314,149 bytes remain. The question shows this as 5.3 MB,
        // counting a megabyte as a million bytes.
        const int64_t expected = manifest.total_size() - 90000 - 7;
        QCOMPARE(plan.bytes_freed, expected);
        // Five product files less the one already deleted. The path through the Loops link is left
        // out at the planning stage.
        QCOMPARE(plan.files.size(), 4);
        QCOMPARE(uninstall_question("Grand Keys", plan.bytes_freed, QLocale(QLocale::English)),
                 QString("Uninstall Grand Keys? This frees 5.3 MB; files you added to its folder are kept."));

        const UninstallResult result = uninstall(folder, plan);
        QVERIFY(result.failed.isEmpty());
        QCOMPARE(result.files_removed, 4);
        QCOMPARE(result.bytes_freed, expected);
        QCOMPARE(test::file_bytes(folder + "/Keys/Soft/My take.wav"), QByteArray("mine"));
        QCOMPARE(test::file_bytes(dir.filePath("outside/Loops/beat.wav")), QByteArray("outside"));
        QVERIFY(!QFileInfo::exists(folder + "/Keys/Hard"));  // left empty: removed
        QVERIFY(!QFileInfo::exists(folder + "/Keys.nki"));
        // Deepest folder first, the order in which emptied folders have to be removed. Keys/Soft
        // stays because of the customer's recording, Keys because it holds Soft, and the product
        // folder, shown as ".", because it holds Keys.
        QCOMPARE(result.kept_folders, (QStringList{"Keys/Soft", "Keys", "."}));

        // Nothing of the customer's: the product folder goes too.
        const QString other = dir.filePath("Other");
        install(other);
        const UninstallResult all = uninstall(other, plan_uninstall(other, installed_manifest({})));
        QVERIFY(all.kept_folders.isEmpty());
        QVERIFY(!QFileInfo::exists(other));

        // A folder replaced by a link after the plan was made: nothing is removed through it.
        const QString late = dir.filePath("Late");
        install(late);
        const UninstallPlan late_plan = plan_uninstall(late, installed_manifest({}));
        // The link takes the place of a real folder, and its target holds a file of the same name.
        // The planned path Keys/Hard/C4.wav therefore still exists, so checking for existence at
        // deletion time would not be enough.
        QVERIFY(QDir(late + "/Keys/Hard").removeRecursively());
        QVERIFY(put(dir.filePath("elsewhere/C4.wav"), "not the product's"));
        QVERIFY(QFile::link(dir.filePath("elsewhere"), late + "/Keys/Hard"));
        const UninstallResult late_result = uninstall(late, late_plan);
        // Four of the five planned files are removed; the one now reached through the link is left
        // alone.
        QCOMPARE(late_result.files_removed, int(product_items().size()) - 1);
        QCOMPARE(test::file_bytes(dir.filePath("elsewhere/C4.wav")), QByteArray("not the product's"));
    }

    // Lowers the priority inside a worker thread and reads the values back from the kernel there.
    // A separate thread is used because an unprivileged thread may not be able to raise its
    // priority again, which would slow the rest of the tests.
    void background_priority_is_lowered_per_thread()
    {
        // Filled in by the worker and read only after join, so it needs no lock. The starting
        // values cannot be mistaken for the expected ones, so a reading that was never taken fails
        // the comparison.
        struct Seen {
            QStringList failures;
            long ioprio = -1;
            int policy = -1;
            int nice = -100;
        } seen;
        const int own_policy = sched_getscheduler(0);
        std::thread worker([&] {
            seen.failures = lower_current_thread_priority();
            const auto tid = static_cast<pid_t>(::syscall(SYS_gettid));
            seen.ioprio = ::syscall(SYS_ioprio_get, 1, tid);
            seen.policy = sched_getscheduler(tid);
            errno = 0;
            // On Linux the nice value belongs to a single thread, so asking with the thread id
            // gives the worker's own value and not that of the main thread.
            seen.nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
        });
        worker.join();
        QVERIFY2(seen.failures.isEmpty(), qPrintable(seen.failures.join("; ")));
        // The shift drops the low 13 bits, which hold the level within the class, and leaves the
        // class itself.
        QCOMPARE(seen.ioprio >> 13, 3L);  // the idle class
        QCOMPARE(seen.policy, int(SCHED_IDLE));
        QCOMPARE(seen.nice, 19);
        QCOMPARE(sched_getscheduler(0), own_policy);  // the other threads keep theirs
        // The steps are described as text for a given platform, so the lists for Windows and macOS
        // can be checked here without running them.
        QCOMPARE(background_priority_steps(Platform::Linux).size(), 3);
        QVERIFY(background_priority_steps(Platform::Windows).first().contains("THREAD_MODE_BACKGROUND_BEGIN"));
        QVERIFY(background_priority_steps(Platform::MacOS).first().contains("PRIO_DARWIN_BG"));
    }
};

// Provides a main() with a QCoreApplication and no graphical interface, so the tests run without a
// display. The .moc file is included below because the Q_OBJECT class is declared in a source file
// and not in a header.
QTEST_GUILESS_MAIN(TestLibraryCare)
#include "test_library_care.moc"
