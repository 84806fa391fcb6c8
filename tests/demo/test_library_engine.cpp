// The install engine looking after its products, end to end against the
// demo service on loopback with real archives on a temporary disk: the
// manifest it writes as it installs (whole, merged by an update, marked
// unfinished by a stop, with the files the external extractor wrote), the
// repair from RAR sets (in-process and through unar), the lowered priority
// of every thread and process of a run, and a stop that keeps its bytes so
// the next run goes on by range.

#include "core/install_run.h"
#include "core/library_care.h"
#include "core/line_process.h"
#include "core/product_manifest.h"
#include "core/rar_listing.h"
#include "core/verify.h"
#include "demo/demo_service.h"
#include "demo/fixtures.h"
#include "demo/rar_writer.h"
#include "test_support.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <zlib.h>

using namespace hrd;
using namespace hrd::demo;
using hrd::test::file_bytes;
using hrd::test::noise;

namespace {

uint32_t crc_of(const QByteArray& data)
{
    return static_cast<uint32_t>(
        crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(data.constData()), static_cast<uInt>(data.size())));
}

using test::files_below;

QStringList manifest_paths(const Manifest& manifest)
{
    QStringList out;
    for (const ManifestFile& file : manifest.files)
        out << file.path;
    out.sort();
    return out;
}

const ManifestFile* find_file(const Manifest& manifest, const QString& path)
{
    for (const ManifestFile& file : manifest.files)
        if (file.path == path)
            return &file;
    return nullptr;
}

// What a run ended with, and the priority of every thread that told the card something.
struct Outcome {
    std::mutex m;
    RunPhase last = RunPhase::Probing;
    QString failure;
    int64_t down_bytes = 0;
    std::map<pid_t, std::tuple<int, int, long>> threads;  // tid -> nice, policy, I/O priority

    RunEventSink sink(const std::function<void(const RunEvent&)>& also = {})
    {
        return [this, also](const RunEvent& event) {
            const auto tid = static_cast<pid_t>(::syscall(SYS_gettid));
            errno = 0;
            const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
            const int policy = ::sched_getscheduler(tid);
            const long ioprio = ::syscall(SYS_ioprio_get, 1, tid);
            {
                std::lock_guard<std::mutex> l(m);
                threads[tid] = {nice, policy, ioprio};
                if (const auto* phase = std::get_if<run_events::Phase>(&event)) {
                    last = phase->phase;
                    failure = phase->failure.detail;
                }
                if (const auto* bytes = std::get_if<run_events::Bytes>(&event))
                    if (bytes->stage == RunStage::Download)
                        down_bytes += bytes->amount;
            }
            if (also)
                also(event);
        };
    }
};

}  // namespace

class TestLibraryEngine : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup() { content_.reset(); }
    void install_writes_its_manifest();
    void stopped_install_leaves_an_unfinished_manifest();
    void files_unar_wrote_are_in_the_manifest();
    void repair_from_rar_sets_data();
    void repair_from_rar_sets();
    void repair_from_rar_refuses_what_it_cannot();
    void run_in_the_background();
    void extractor_process_in_the_background();
    void pause_keeps_bytes_and_resumes_by_range_data();
    void pause_keeps_bytes_and_resumes_by_range();

private:
    ProductSpec add_product(const QString& title, const QStringList& files);
    RunConfig config_for(const ProductSpec& product, bool only_download = false);
    RunPhase run(const ProductSpec& product, Outcome& outcome, bool only_download = false,
                 const std::shared_ptr<StopFlags>& flags = {});
    QString manifest_file(const QString& title) const { return manifest_path(manifests_, title); }

    std::unique_ptr<DemoService> service_;
    QString fixtures_;
    QString manifests_;
    std::unique_ptr<QTemporaryDir> content_;
    bool background_ = false;
    int64_t early_from_ = -1;
    ProductSpec mixed_;
    ProductSpec slow_;  // one archive, served slowly for a pause
    std::map<QString, QByteArray> mixed_files_;
};

void TestLibraryEngine::initTestCase()
{
    fixtures_ = test::isolate_user_folders() + QStringLiteral("/fixtures");
    QDir().mkpath(fixtures_);
    service_ = std::make_unique<DemoService>(test::sandbox_root() + QStringLiteral("/service"));
    QVERIFY(service_->start(0));
    service_->set_products({});

    // A ZIP and a RAR set of two volumes, a link among the ZIP's entries.
    mixed_files_["Instruments/Piano.nki"] = noise(70000, 1);
    mixed_files_["Instruments/Info.txt"] = "Grand piano";
    mixed_files_["Samples/Low/C1.wav"] = make_wav_tone(32.7, 0.3);
    mixed_files_["Samples/High/C6.wav"] = noise(20000, 2);
    mixed_files_["Read Me.txt"] = "Second top-level item of the set";
    QVERIFY(write_zip(fixtures_ + "/Keys Instruments.zip",
                      {{"Instruments/", {}},
                       {"Instruments/Piano.nki", mixed_files_["Instruments/Piano.nki"]},
                       {"Instruments/Info.txt", mixed_files_["Instruments/Info.txt"]},
                       {"Instruments/.DS_Store", "finder"}}));
    const QStringList volumes = write_rar_set(fixtures_, "Keys",
                                              {{"Samples", {}, true},
                                               {"Samples/Low/C1.wav", mixed_files_["Samples/Low/C1.wav"]},
                                               {"Samples/High/C6.wav", mixed_files_["Samples/High/C6.wav"]},
                                               {"Read Me.txt", mixed_files_["Read Me.txt"]}},
                                              30000);
    QCOMPARE(volumes.size(), 2);
    mixed_ = add_product("Grand Keys", {"Keys.part1.rar", "Keys.part2.rar", "Keys Instruments.zip"});
    QVERIFY(write_zip(fixtures_ + "/Slow.zip", {{"Slow/a.bin", noise(900000, 11)}}, false));
    slow_ = add_product("Slow", {"Slow.zip"});
}

void TestLibraryEngine::init()
{
    content_ = std::make_unique<QTemporaryDir>(test::sandbox_root() + QStringLiteral("/content-XXXXXX"));
    manifests_ = content_->path() + "/state/manifests";
    service_->clear_faults();
    background_ = false;
    early_from_ = -1;
}

ProductSpec TestLibraryEngine::add_product(const QString& title, const QStringList& files)
{
    ProductSpec product;
    product.title = title;
    product.versions = QStringList{"1"};
    for (const QString& name : files)
        product.main_files.push_back(FileSpec{name, fixtures_ + "/" + name, "1", "0", title + "-" + name});
    auto products = service_->products();
    products.push_back(product);
    service_->set_products(products);
    return product;
}

RunConfig TestLibraryEngine::config_for(const ProductSpec& product, bool only_download)
{
    RunConfig config;
    config.product_title = product.title;
    for (const FileSpec& f : product.main_files) {
        QString name = f.filename;
        config.links << RunLink{f.filename, service_->base_url() + "/files/" + name.replace(' ', '+')};
    }
    config.only_download = only_download;
    const QString content = content_->path();
    config.content_dir = [content] { return QString(content); };
    config.del_archives = [] { return false; };
    config.processors = 2;
    config.report_url = (service_->api_url() + "/download").toStdString();
    const DemoAccount account = service_->account();
    config.client_auth = std::make_pair(account.client_user.toStdString(), account.client_password.toStdString());
    config.retry_pauses_ms = {50, 50};
    config.manifests_folder = manifests_;
    const bool background = background_;
    config.in_background = [background] { return background; };
    if (early_from_ >= 0)
        config.unpack_early_from = early_from_;
    return config;
}

RunPhase TestLibraryEngine::run(const ProductSpec& product, Outcome& outcome, bool only_download,
                                const std::shared_ptr<StopFlags>& flags)
{
    QDir().mkpath(content_->path() + "/Archives");
    InstallRun r(config_for(product, only_download), outcome.sink(), flags ? flags : std::make_shared<StopFlags>());
    r.start();
    r.wait();
    return outcome.last;
}

// The manifest lists exactly the files the install put in place, with the
// sizes and CRC-32s of the archives' headers and the archive each came
// from; a download-only run writes none; an update merges with it.
void TestLibraryEngine::install_writes_its_manifest()
{
    Outcome only;
    QCOMPARE(run(mixed_, only, true), RunPhase::Succeeded);
    QVERIFY(!QFile::exists(manifest_file(mixed_.title)));

    Outcome outcome;
    QCOMPARE(run(mixed_, outcome), RunPhase::Succeeded);
    const QString product = content_->path() + "/Grand Keys";
    const auto manifest = read_manifest(manifest_file(mixed_.title));
    QVERIFY(manifest);
    QVERIFY(manifest->complete);
    QCOMPARE(manifest->source, Manifest::Source::Install);
    QCOMPARE(manifest_paths(*manifest), files_below(product));
    for (const auto& [path, data] : mixed_files_) {
        const ManifestFile* file = find_file(*manifest, path);
        QVERIFY2(file, qPrintable(path));
        QCOMPARE(file->size, int64_t(data.size()));
        QVERIFY(file->crc_known);
        QCOMPARE(file->crc, crc_of(data));
        QCOMPARE(file->archive,
                 path.startsWith("Instruments/") ? QString("Keys Instruments.zip") : QString("Keys.part1.rar"));
    }
    VerifyProgress progress;
    QCOMPARE(verify_line(verify_product(product, *manifest, progress), QLocale(QLocale::English)),
             QString("All 5 files are fine"));

    // An update: its archive replaces one file and adds another.
    const QByteArray newer = noise(5000, 3);
    const QByteArray added = noise(6000, 4);
    QVERIFY(write_zip(fixtures_ + "/Keys Update.zip",
                      {{"Instruments/Info.txt", newer}, {"Instruments/Soft.nki", added}}, false));
    const ProductSpec update = add_product("Grand Keys", {"Keys Update.zip"});
    Outcome updated;
    QCOMPARE(run(update, updated), RunPhase::Succeeded);
    const auto after = read_manifest(manifest_file(mixed_.title));
    QVERIFY(after && after->complete);
    QCOMPARE(manifest_paths(*after), files_below(product));
    QCOMPARE(after->files.size(), size_t(6));
    const ManifestFile* info = find_file(*after, "Instruments/Info.txt");
    QCOMPARE(info->archive, QString("Keys Update.zip"));
    QCOMPARE(info->crc, crc_of(newer));
    QCOMPARE(find_file(*after, "Read Me.txt")->archive, QString("Keys.part1.rar"));
}

// A stop after the first archive: the files written are in the manifest,
// which says the install did not finish; uninstalling by it leaves nothing
// of the product; the next run completes it.
void TestLibraryEngine::stopped_install_leaves_an_unfinished_manifest()
{
    auto flags = std::make_shared<StopFlags>();
    Outcome outcome;
    QDir().mkpath(content_->path() + "/Archives");
    RunConfig config = config_for(mixed_);
    config.core_num = 1;
    InstallRun r(config, outcome.sink([&](const RunEvent& event) {
        const auto* finished = std::get_if<run_events::RowFinished>(&event);
        if (finished && finished->key.startsWith("extract-"))
            flags->cancelled = true;
    }),
                 flags);
    r.start();
    r.wait();
    QCOMPARE(outcome.last, RunPhase::Stopped);
    const QString product = content_->path() + "/Grand Keys";
    const auto manifest = read_manifest(manifest_file(mixed_.title));
    QVERIFY(manifest);
    QVERIFY(!manifest->complete);
    QVERIFY(!manifest->files.empty());
    QCOMPARE(manifest_paths(*manifest), files_below(product));
    VerifyProgress progress;
    const VerifyResult checked = verify_product(product, *manifest, progress);
    QVERIFY(checked.problems.empty());
    QVERIFY(verify_line(checked).startsWith("The installation did not finish: install it again; "));

    // Uninstalling by it removes every file the stopped install wrote.
    QVERIFY(uninstall(product, plan_uninstall(product, *manifest)).failed.isEmpty());
    QVERIFY(!QFileInfo::exists(product));

    Outcome again;
    QCOMPARE(run(mixed_, again), RunPhase::Succeeded);
    const auto whole = read_manifest(manifest_file(mixed_.title));
    QVERIFY(whole && whole->complete);
    QCOMPARE(manifest_paths(*whole), files_below(product));
    QCOMPARE(whole->files.size(), mixed_files_.size());
}

// A set the in-process reader cannot decode goes to unar: the files it
// wrote are recorded with the sizes and CRC-32s of the set's headers.
void TestLibraryEngine::files_unar_wrote_are_in_the_manifest()
{
    if (QStandardPaths::findExecutable("unar").isEmpty())
        QSKIP("unar is not installed");
    std::vector<RarItem> items{{"Samples", {}, true}, {"Samples/a.wav", noise(30000, 5)}, {"b.wav", noise(900, 6)}};
    for (RarItem& item : items)
        item.host_os = 5;  // folders of a host system libarchive takes for files
    QCOMPARE(write_rar_set(fixtures_, "Other", items, 20000).size(), 2);
    const ProductSpec product = add_product("Other", {"Other.part1.rar", "Other.part2.rar"});
    Outcome outcome;
    test::LogCapture log;
    QCOMPARE(run(product, outcome), RunPhase::Succeeded);
    QVERIFY(log.contains("Unpacked Other.part1.rar with unar."));
    const auto manifest = read_manifest(manifest_file("Other"));
    QVERIFY(manifest && manifest->complete);
    QCOMPARE(manifest_paths(*manifest), (QStringList{"Samples/a.wav", "b.wav"}));
    for (size_t i = 1; i < items.size(); ++i) {
        const ManifestFile* file = find_file(*manifest, items[i].name);
        QCOMPARE(file->size, int64_t(items[i].data.size()));
        QVERIFY(file->crc_known);
        QCOMPARE(file->crc, crc_of(items[i].data));
        QCOMPARE(file->archive, QString("Other.part1.rar"));
    }
}

void TestLibraryEngine::repair_from_rar_sets_data()
{
    QTest::addColumn<QString>("set");  // rar4, rar5: real sets read in-process; unar: one only unar reads
    QTest::newRow("RAR 4 volumes, in-process") << "rar4";
    QTest::newRow("RAR 5 volumes, in-process") << "rar5";
    QTest::newRow("a set only unar reads") << "unar";
}

// Files deleted, cut short and changed come back byte for byte from the
// set on disk; no other file is written (the untouched one keeps its inode
// and time), the customer's file stays, nothing is left beside them.
void TestLibraryEngine::repair_from_rar_sets()
{
    QFETCH(QString, set);
    const QString archives = content_->path() + "/Archives";
    const QString folder = content_->path() + "/Product";
    QDir().mkpath(archives);
    QMap<QString, QByteArray> expected;  // path -> bytes
    QString first;
    if (set == "unar") {
        if (QStandardPaths::findExecutable("unar").isEmpty())
            QSKIP("unar is not installed");
        std::vector<RarItem> items{
            {"Kit", {}, true}, {"Kit/Kick.wav", noise(40000, 7)}, {"Kit/Snare.wav", noise(25000, 8)}};
        for (RarItem& item : items)
            item.host_os = 5;
        const QStringList volumes = write_rar_set(archives, "Kit", items, 30000);
        QVERIFY(volumes.size() >= 2);
        first = volumes.first();
        for (size_t i = 1; i < items.size(); ++i)
            expected[items[i].name] = items[i].data;
    } else {
        const QStringList volumes = test::copy_real_set(set, archives, "Set");
        QVERIFY(!volumes.isEmpty());
        first = archives + "/" + volumes.first();
        // The whole set first, checked against the SHA-256 of what it unpacks to.
        const auto listing = list_rar_set(first);
        QVERIFY(listing.ok);
        QStringList all;
        for (const RarEntry& entry : listing.entries)
            if (!entry.is_dir)
                all << entry.name;
        QString error;
        QVERIFY2(repair_from_rar(first, folder, all, &error), qPrintable(error));
        const auto digests = test::real_set_digests(set);
        QCOMPARE(all.size(), digests.size());
        for (const QString& path : all) {
            QCOMPARE(test::sha256_of(folder + "/" + path), digests.value(path));
            expected[path] = file_bytes(folder + "/" + path);
        }
    }
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        QDir().mkpath(QFileInfo(folder + "/" + it.key()).absolutePath());
        QFile out(folder + "/" + it.key());
        QVERIFY(out.open(QIODevice::WriteOnly) && out.write(it.value()) == it.value().size());
    }
    QFile mine(folder + "/Mine.txt");
    QVERIFY(mine.open(QIODevice::WriteOnly) && mine.write("the customer's") == 14);
    mine.close();
    const QString victim = expected.firstKey();
    const QString untouched = expected.lastKey();
    QStringList all = expected.keys();
    all << "Mine.txt";
    all.sort();

    for (const QString damage : {"deleted", "cut short", "changed"}) {
        const QString path = folder + "/" + victim;
        if (damage == "deleted") {
            QVERIFY(QFile::remove(path));
        } else if (damage == "cut short") {
            QVERIFY(QFile::resize(path, 100));
        } else {
            QByteArray bytes = expected[victim];
            bytes[10] = char(bytes[10] ^ 0x20);
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size());
        }
        struct stat before {};
        QVERIFY(::stat(QFile::encodeName(folder + "/" + untouched).constData(), &before) == 0);
        QString error;
        test::LogCapture log;
        QVERIFY2(repair_from_archive(first, folder, {victim}, &error), qPrintable(damage + ": " + error));
        QCOMPARE(log.contains_prefix("libarchive cannot unpack"), set == "unar");
        for (auto it = expected.cbegin(); it != expected.cend(); ++it)
            QVERIFY2(file_bytes(folder + "/" + it.key()) == it.value(), qPrintable(damage + ": " + it.key()));
        struct stat after {};
        QVERIFY(::stat(QFile::encodeName(folder + "/" + untouched).constData(), &after) == 0);
        QCOMPARE(after.st_ino, before.st_ino);
        QCOMPARE(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        QCOMPARE(file_bytes(folder + "/Mine.txt"), QByteArray("the customer's"));
        QCOMPARE(files_below(folder), all);  // nothing left beside them (temporary files, the extractor's folder)
    }
}

// A name the set does not hold, a damaged set, a link in the way: a clear
// failure, nothing written through the link.
void TestLibraryEngine::repair_from_rar_refuses_what_it_cannot()
{
    const QString archives = content_->path() + "/Archives";
    const QString folder = content_->path() + "/Product";
    QDir().mkpath(archives);
    QDir().mkpath(folder);
    const QStringList volumes = test::copy_real_set("rar4", archives, "Set");
    const QString first = archives + "/" + volumes.first();
    const auto digests = test::real_set_digests("rar4");
    QString error;
    QVERIFY(!repair_from_archive(first, folder, {"Not/there.wav"}, &error));
    QVERIFY(error.contains("does not hold Not/there.wav"));

    // A folder of the product replaced by a link: the RAR 5 set's files lie seven folders deep.
    const QString outside = content_->path() + "/Outside";
    QDir().mkpath(outside);
    const QStringList deep = test::copy_real_set("rar5", archives, "Deep");
    const QString inside = test::real_set_digests("rar5").firstKey();
    QVERIFY(inside.contains('/'));
    QVERIFY(QFile::link(outside, folder + "/" + inside.section('/', 0, 0)));
    QVERIFY(!repair_from_archive(archives + "/" + deep.first(), folder, {inside}, &error));
    QVERIFY2(error.contains(inside), qPrintable(error));
    QVERIFY(QDir(outside).isEmpty());

    QVERIFY(QFile::resize(archives + "/" + volumes[2], 100));
    QVERIFY(!repair_from_rar(first, content_->path() + "/Fresh", {digests.lastKey()}, &error));
    QVERIFY(error.contains(volumes[2]));
    QVERIFY(!repair_from_archive(archives + "/notes.pdf", folder, {"a"}, &error));
}

// In the background every thread of the run that tells the card something
// (its worker, the download lanes, the unpacking threads) works at nice 19,
// SCHED_IDLE and the idle I/O class; in the foreground none does.
void TestLibraryEngine::run_in_the_background()
{
    for (const bool background : {true, false}) {
        background_ = background;
        QTemporaryDir fresh(test::sandbox_root() + "/content-XXXXXX");
        content_ = std::make_unique<QTemporaryDir>(test::sandbox_root() + "/content-XXXXXX");
        Outcome outcome;
        QCOMPARE(run(mixed_, outcome), RunPhase::Succeeded);
        QVERIFY(outcome.threads.size() >= 3);
        for (const auto& [tid, seen] : outcome.threads) {
            const auto [nice, policy, ioprio] = seen;
            QCOMPARE(nice == 19, background);
            QCOMPARE(policy == SCHED_IDLE, background);
            QCOMPARE((ioprio >> 13) == 3, background);
        }
        QCOMPARE(::sched_getscheduler(0), int(SCHED_OTHER));  // the test's own thread keeps its own
    }
}

// The external extractor's process is lowered in the child before it runs.
void TestLibraryEngine::extractor_process_in_the_background()
{
    for (const bool background : {true, false}) {
        LineProcess process;
        process.set_background(background);
        QVERIFY(process.start("/bin/sh", {"-c", "nice; ionice; chrt -p $$"}));
        QStringList lines;
        QString line;
        while (process.read_line(line))
            lines << line;
        QCOMPARE(process.wait_for_exit(), 0);
        QCOMPARE(lines.size(), 4);
        QCOMPARE(lines[0] == "19", background);
        QCOMPARE(lines[1] == "idle", background);
        QCOMPARE(lines[2].endsWith("SCHED_IDLE"), background);
    }
}

void TestLibraryEngine::pause_keeps_bytes_and_resumes_by_range_data()
{
    QTest::addColumn<bool>("early");  // a large ZIP unpacked while it downloads (its end fetched first)
    QTest::newRow("archive unpacked once on disk") << false;
    QTest::newRow("ZIP unpacked while it downloads") << true;
}

// Pause is the card's stop: the partial archive stays with its record, and
// the next run asks for the rest only, from the byte the first one reached.
void TestLibraryEngine::pause_keeps_bytes_and_resumes_by_range()
{
    QFETCH(bool, early);
    const QString name = "Slow.zip";
    const QString source = fixtures_ + "/" + name;
    const QByteArray data = noise(900000, 11);
    const qint64 size = QFileInfo(source).size();
    const ProductSpec& product = slow_;
    if (early)
        early_from_ = 0;
    Fault trickle;
    trickle.kind = Fault::Trickle;
    trickle.bytes_per_second = 300000;
    service_->set_fault(name, trickle);

    auto flags = std::make_shared<StopFlags>();
    Outcome first;
    QDir().mkpath(content_->path() + "/Archives");
    InstallRun paused(config_for(product), first.sink([&](const RunEvent& event) {
        const auto* bytes = std::get_if<run_events::Bytes>(&event);
        if (bytes && bytes->stage == RunStage::Download && first.down_bytes > size / 3)
            flags->cancelled = true;
    }),
                      flags);
    paused.start();
    paused.wait();
    QCOMPARE(first.last, RunPhase::Stopped);
    const QString archive = content_->path() + "/Archives/" + name;
    const qint64 kept = QFileInfo(archive).size();
    QVERIFY2(kept > size / 3 && kept < size, qPrintable(QString::number(kept)));
    const auto record = read_partial_record(archive);
    QVERIFY(record);
    QVERIFY(!record->complete);
    QCOMPARE(record->size, size);

    service_->clear_faults();
    Outcome second;
    QCOMPARE(run(product, second), RunPhase::Succeeded);
    QCOMPARE(service_->last_request_header("/files/" + name, "Range"), QStringLiteral("bytes=%1-").arg(kept));
    QCOMPARE(test::sha256_of(archive), test::sha256_of(source));
    QCOMPARE(file_bytes(content_->path() + "/Slow/Slow/a.bin"), data);
}

QTEST_GUILESS_MAIN(TestLibraryEngine)
#include "test_library_engine.moc"
