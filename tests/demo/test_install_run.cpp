// The install run end to end against the demo service on loopback, real
// archives on a temporary disk and the real unar: downloads, resume by range
// and automatic retries, unpacking while downloading, the in-process RAR
// reader and its unar fallback, damaged archives, links.

#include "core/entry_writer.h"
#include "core/install_run.h"
#include "core/rar_listing.h"
#include "core/report_sender.h"
#include "core/run_locks.h"
#include "core/service_client.h"
#include "demo/demo_service.h"
#include "demo/fixtures.h"
#include "demo/rar_writer.h"
#include "test_support.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QLockFile>
#include <QStandardPaths>
#include <QtTest>
#include <atomic>
#include <fcntl.h>
#include <mutex>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <zip.h>

using namespace hrd;
using hrd::test::file_bytes;
using hrd::test::noise;
using namespace hrd::demo;

namespace {

// The archives in a folder, without the records and locks beside them.
QStringList archives_in(const QString& folder)
{
    QStringList names;
    for (const QString& name : QDir(folder).entryList(QDir::Files))
        if (!name.endsWith(QLatin1String(".resume")) && !name.endsWith(QLatin1String(".lock")))
            names << name;
    return names;
}

// True when the archive's record says it is complete.
bool recorded_complete(const QString& archive)
{
    const auto record = read_partial_record(archive);
    return record && record->complete;
}

// The disk as a test measures it.
class MeasuredDisk : public RunMediator {
public:
    explicit MeasuredDisk(FreeSpaceFunction measure) : measure_(std::move(measure)) {}
    std::optional<int64_t> free_space(const QString& folder) const override { return measure_(folder); }

private:
    FreeSpaceFunction measure_;
};

// Records what a run tells the card.
struct Recorder {
    std::mutex m;
    QVector<ProgressEvent> events;
    QStringList finished;
    int paused = 0;
    int64_t down_bytes = 0;
    int64_t extract_bytes = 0;
    int64_t total_down = -1;
    int64_t total_extract = -1;
    int resets = 0;
    QStringList reported;
    bool downloads_finished = false;
    bool download_only_finished = false;
    bool extraction_finished = false;
    QString failed;  // the failure's log line
    RunFailure::Kind failed_kind = RunFailure::Kind::None;
    QVector<bool> trouble;             // the banner's changes in order (on, off)
    QVector<QPair<int, int>> retries;  // each retry told: its number and the number of retries
    QVector<int64_t> extract_totals;   // every total the card was given
    bool beyond_total = false;         // the card was ever given more unpacked bytes than its total
    QString failed_key;                // the row it happened on
    QMap<QString, QVector<QPair<int64_t, int64_t>>> row_bytes;  // key -> (done, total) reports
    QMap<QString, int64_t> extracted_at;                        // finished key -> unpacked bytes counted by then
    QVector<RunPhase> phases;                                   // in the order entered
    bool download_only = false;                                 // the run recorded is a download-only run

    // Every event as the card would dispatch it.
    RunEventSink sink()
    {
        return [this](const RunEvent& event) {
            std::lock_guard<std::mutex> l(m);
            std::visit([this](const auto& e) { take(e); }, event);
        };
    }
    void take(const run_events::RowProgress& e) { events << e.event; }
    void take(const run_events::RowBytes& e) { row_bytes[e.key] << qMakePair(e.done, e.total); }
    void take(const run_events::RowFinished& e)
    {
        finished << e.key;
        extracted_at[e.key] = extract_bytes;
    }
    void take(const run_events::Bytes& e)
    {
        if (e.stage == RunStage::Download) {
            down_bytes += e.amount;
            return;
        }
        extract_bytes += e.amount;
        beyond_total = beyond_total || extract_bytes > total_extract;
    }
    void take(const run_events::Totals& e)
    {
        if (e.stage == RunStage::Download) {
            total_down = e.total;
            return;
        }
        total_extract = e.total;
        extract_totals << e.total;
    }
    void take(const run_events::Trouble& e)
    {
        // The banner's changes, and the number of each retry told.
        if (trouble.isEmpty() || trouble.last() != e.on)
            trouble << e.on;
        if (e.on)
            retries << qMakePair(e.retry, e.retries);
    }
    void take(const run_events::Reported& e) { reported << e.filename; }
    void take(const run_events::Failure&) { ++resets; }
    void take(const run_events::Phase& e)
    {
        phases << e.phase;
        downloads_finished =
            downloads_finished || e.phase == RunPhase::Unpacking || (e.phase == RunPhase::Succeeded && download_only);
        download_only_finished = download_only_finished || (e.phase == RunPhase::Succeeded && download_only);
        extraction_finished = extraction_finished || (e.phase == RunPhase::Succeeded && !download_only);
        if (e.phase != RunPhase::Failed)
            return;
        paused += e.failure.kind == RunFailure::Kind::LostConnection ? 1 : 0;
        failed = e.failure.detail;
        failed_kind = e.failure.kind;
        failed_key = e.failure.key;
    }
    QVector<ProgressEvent> events_for(const QString& key)
    {
        std::lock_guard<std::mutex> l(m);
        QVector<ProgressEvent> out;
        for (const ProgressEvent& e : events)
            if (e.key == key)
                out << e;
        return out;
    }
};

// A ZIP with Unix link entries (name -> target) after the given files, as
// archivers on Unix write them: the link's mode in the external attributes,
// the target as data.
bool write_zip_with_links(const QString& path, const std::vector<std::pair<QString, QByteArray>>& files,
                          const std::vector<std::pair<QString, QByteArray>>& links)
{
    if (!write_zip(path, files, false))
        return false;
    int error = 0;
    zip_t* archive = zip_open(QFile::encodeName(path).constData(), 0, &error);
    if (!archive)
        return false;
    for (const auto& [name, target] : links) {
        zip_source_t* source = zip_source_buffer(archive, target.constData(), zip_uint64_t(target.size()), 0);
        const zip_int64_t index = zip_file_add(archive, name.toUtf8().constData(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0
            || zip_file_set_external_attributes(archive, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX,
                                                zip_uint32_t(0120777) << 16)
                   != 0) {
            zip_discard(archive);
            return false;
        }
    }
    return zip_close(archive) == 0;
}

}  // namespace

class TestInstallRun : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void install_zip_and_rar_set();
    void download_only_and_skip_complete_archives_data();
    void download_only_and_skip_complete_archives();
    void resume_after_lost_connection();
    void lost_connection_is_retried_by_itself();
    void changed_file_is_fetched_whole_data();
    void changed_file_is_fetched_whole();
    void stop_ends_a_retry_pause();
    void unpacking_overlaps_downloading();
    void zip_unpacks_while_it_downloads_data();
    void zip_unpacks_while_it_downloads();
    void damage_met_while_downloading_is_judged_on_disk();
    void report_gives_way_to_a_stop();
    void no_content_length_and_error_status();
    void zip_entries_stay_inside_and_repair();
    void missing_volume_fails_the_run();
    void extraction_set_and_unknown_files();
    void stop_ends_a_stalled_transfer();
    void unar_takes_sets_libarchive_cannot_read();
    void damaged_archives_are_deleted_data();
    void damaged_archives_are_deleted();
    void nothing_is_written_through_links();
    void short_length_then_corrected_server_installs();
    void encoded_archive_is_a_failed_download();
    void download_differing_from_the_probe_is_not_kept();
    void row_bytes_for_the_figures();
    void free_space_before_downloading();
    void free_space_before_unpacking();
    void cut_answers_without_resume_end_the_run_data();
    void cut_answers_without_resume_end_the_run();
    void unpacking_beyond_the_free_space_writes_nothing_data();
    void unpacking_beyond_the_free_space_writes_nothing();
    void full_disk_is_told_by_its_error_code_data();
    void full_disk_is_told_by_its_error_code();
    void archives_not_read_for_reasons_of_ours_are_kept_data();
    void archives_not_read_for_reasons_of_ours_are_kept();
    void stop_in_an_entry_keeps_the_installed_file();
    void same_name_again_keeps_the_later_entry();
    void two_archives_with_the_same_files_unpack_at_once();
    void archive_replaced_by_one_of_the_same_size_is_fetched_again();
    void failed_probe_keeps_complete_archives();
    void length_unconfirmed_by_a_probe_is_asked_again();
    void leftovers_of_an_ended_run_go();
    void reports_never_hold_a_run();
    void report_without_a_connection_is_sent_again();
    void another_run_holding_the_product_stops_this_one_data();
    void another_run_holding_the_product_stops_this_one();

private:
    ProductSpec add_product(const QString& title, const QStringList& files, const QString& folder = QString());
    RunConfig config_for(const ProductSpec& product, bool only_download = false);
    QVector<RunLink> links_of(const ProductSpec& product);
    std::unique_ptr<InstallRun> run(const ProductSpec& product, Recorder& rec, bool only_download = false,
                                    const std::shared_ptr<StopFlags>& flags = {});

    std::unique_ptr<DemoService> service_;
    QString fixtures_;
    std::unique_ptr<QTemporaryDir> content_;
    bool delete_archives_ = false;
    FreeSpaceFunction free_space_;            // the runs' measure when set
    int64_t early_from_ = -1;                 // the runs' unpack_early_from when set
    std::function<void(RunConfig&)> adjust_;  // changes the runs' settings when set
    // Product fixtures
    ProductSpec mixed_;
    QMap<QString, QByteArray> mixed_files_;  // relative path inside the product -> bytes
};

void TestInstallRun::initTestCase()
{
    fixtures_ = test::isolate_user_folders() + QStringLiteral("/fixtures");
    QDir().mkpath(fixtures_);
    service_ = std::make_unique<DemoService>(test::sandbox_root() + QStringLiteral("/service"));
    QVERIFY(service_->start(0));

    // A product of a ZIP and a three-volume RAR set with nested folders.
    mixed_files_[QStringLiteral("Instruments/Piano.nki")] = noise(70000, 1);
    mixed_files_[QStringLiteral("Instruments/Info.txt")] = QByteArray("Grand piano");
    mixed_files_[QStringLiteral("Samples/Low/C1.wav")] = make_wav_tone(32.7, 0.6);
    mixed_files_[QStringLiteral("Samples/High/Célesta C6.wav")] = make_wav_tone(1046.5, 0.4);
    mixed_files_[QStringLiteral("Read Me.txt")] = QByteArray("Second top-level item of the set");
    QVERIFY(write_zip(fixtures_ + "/Piano Instruments.zip",
                      {{"Instruments/", {}},
                       {"Instruments/Piano.nki", mixed_files_["Instruments/Piano.nki"]},
                       {"Instruments/Info.txt", mixed_files_["Instruments/Info.txt"]}}));
    const QStringList volumes =
        write_rar_set(fixtures_, QStringLiteral("Piano"),
                      {{"Samples", {}, true},
                       {"Samples/Low", {}, true},
                       {"Samples/Low/C1.wav", mixed_files_["Samples/Low/C1.wav"]},
                       {"Samples/High", {}, true},
                       {"Samples/High/Célesta C6.wav", mixed_files_["Samples/High/Célesta C6.wav"]},
                       {"Read Me.txt", mixed_files_["Read Me.txt"]}},
                      32000);
    QCOMPARE(volumes.size(), 3);
    mixed_.title = QStringLiteral("Grand Piano");
    mixed_.versions = QStringList{"1"};
    for (const QString& name : {QStringLiteral("Piano.part1.rar"), QStringLiteral("Piano.part2.rar"),
                                QStringLiteral("Piano.part3.rar"), QStringLiteral("Piano Instruments.zip")})
        mixed_.main_files.push_back(FileSpec{name, fixtures_ + "/" + name, "1", "0", QString()});
    service_->set_products({mixed_});
    mixed_ = service_->products().front();  // keys filled in
}

void TestInstallRun::init()
{
    content_ = std::make_unique<QTemporaryDir>(test::sandbox_root() + QStringLiteral("/content-XXXXXX"));
    service_->clear_faults();
    delete_archives_ = false;
    free_space_ = nullptr;
    early_from_ = -1;
    adjust_ = nullptr;
    service_->set_request_hook({});
}

void TestInstallRun::cleanup()
{
    content_.reset();
}

QVector<RunLink> TestInstallRun::links_of(const ProductSpec& product)
{
    QVector<RunLink> links;
    for (const FileSpec& f : product.main_files) {
        QString name = f.filename;
        links << RunLink{f.filename, service_->base_url() + "/files/" + name.replace(' ', '+')};
    }
    return links;
}

// A product of files already in `folder` (the fixtures folder by default), served by the service.
ProductSpec TestInstallRun::add_product(const QString& title, const QStringList& files, const QString& folder)
{
    ProductSpec product;
    product.title = title;
    product.versions = QStringList{QStringLiteral("1")};
    for (const QString& name : files)
        product.main_files.push_back(
            FileSpec{name, (folder.isEmpty() ? fixtures_ : folder) + "/" + name, "1", "0", title + "-" + name});
    auto products = service_->products();
    products.push_back(product);
    service_->set_products(products);
    return product;
}

RunConfig TestInstallRun::config_for(const ProductSpec& product, bool only_download)
{
    RunConfig config;
    config.product_title = product.title;
    config.links = links_of(product);
    for (const FileSpec& f : product.main_files)
        config.entries << FileEntry{f.filename, QString(), f.key, f.download_count, f.version_id};
    config.only_download = only_download;
    const QString content = content_->path();
    config.content_dir = [content] { return QString(content); };
    config.del_archives = [this] { return delete_archives_; };
    config.processors = 2;
    config.report_url = (service_->api_url() + "/download").toStdString();
    const DemoAccount account = service_->account();
    config.client_auth = std::make_pair(account.client_user.toStdString(), account.client_password.toStdString());
    config.transfer_options.stall_timeout_s = 5;
    config.unknown_line_pause_ms = 200;
    config.retry_pauses_ms = {50, 50};
    if (free_space_)
        config.mediator = std::make_shared<MeasuredDisk>(free_space_);
    if (early_from_ >= 0)
        config.unpack_early_from = early_from_;
    if (adjust_)
        adjust_(config);
    return config;
}

std::unique_ptr<InstallRun> TestInstallRun::run(const ProductSpec& product, Recorder& rec, bool only_download,
                                                const std::shared_ptr<StopFlags>& flags)
{
    QDir().mkpath(content_->path() + "/Archives");
    rec.download_only = only_download;
    auto r = std::make_unique<InstallRun>(config_for(product, only_download), rec.sink(), flags);
    r->start();
    r->wait();
    return r;
}

void TestInstallRun::install_zip_and_rar_set()
{
    Recorder rec;
    const int reports_before = service_->report_count(mixed_.main_files[0].key);
    run(mixed_, rec);
    QVERIFY2(rec.failed.isEmpty(), qPrintable(rec.failed));
    QVERIFY(rec.downloads_finished);
    QVERIFY(rec.extraction_finished);

    // Every file of the product, byte for byte.
    const QString product = content_->path() + "/Grand Piano/";
    for (auto it = mixed_files_.cbegin(); it != mixed_files_.cend(); ++it)
        QVERIFY2(file_bytes(product + it.key()) == it.value(), qPrintable(it.key()));

    // Counters reach their totals exactly; the card's completion rule holds.
    QVERIFY(rec.total_down > 0);
    QCOMPARE(rec.down_bytes, rec.total_down);
    QVERIFY(rec.total_extract > 0);
    QCOMPARE(rec.extract_bytes, rec.total_extract);

    // One report per downloaded file, and each download and extraction row finishes.
    QCOMPARE(service_->report_count(mixed_.main_files[0].key), reports_before + 1);
    QCOMPARE(rec.reported.size(), 4);
    for (const char* key : {"download-Piano.part2.rar", "extract-Piano.part1.rar", "extract-Piano Instruments.zip"})
        QVERIFY2(rec.finished.contains(QString::fromUtf8(key)), key);
    QVERIFY(!rec.finished.contains("extract-Piano.part2.rar"));

    // At most one event per whole percent per row, ending at 100.
    const auto rar_events = rec.events_for("extract-Piano.part1.rar");
    QVERIFY(!rar_events.isEmpty());
    QCOMPARE(rar_events.last().percent, 100.0);
    const auto zip_events = rec.events_for("download-Piano Instruments.zip");
    QSet<int> seen;
    for (const ProgressEvent& e : zip_events) {
        QVERIFY2(!seen.contains(int(e.percent)), "two events for one whole percent");
        seen.insert(int(e.percent));
    }
    QCOMPARE(zip_events.last().percent, 100.0);

    // With deletion set, a second install removes every volume of the set.
    Recorder again;
    delete_archives_ = true;
    run(mixed_, again);
    QVERIFY(again.failed.isEmpty());
    QVERIFY(QDir(content_->path() + "/Archives").entryList(QDir::Files).isEmpty());
}

void TestInstallRun::download_only_and_skip_complete_archives_data()
{
    QTest::addColumn<bool>("early");  // ZIP archives unpacked while they download
    QTest::newRow("unpacked once on disk") << false;
    QTest::newRow("ZIP archives unpacked while they download") << true;
}
void TestInstallRun::download_only_and_skip_complete_archives()
{
    QFETCH(bool, early);
    if (early)
        early_from_ = 0;
    Recorder first;
    run(mixed_, first, true);
    QVERIFY(first.download_only_finished);
    QVERIFY(!first.extraction_finished);
    QVERIFY(!QDir(content_->path() + "/Grand Piano").exists());
    QCOMPARE(archives_in(content_->path() + "/Archives").size(), 4);

    // All archives complete on disk: nothing fetched, nothing reported, rows still reach 100.
    const int fetched = service_->request_count("/files/Piano.part1.rar");
    const int reported = service_->report_count(mixed_.main_files[0].key);
    service_->reset_transfer_stats();
    Recorder second;
    test::LogCapture log;
    run(mixed_, second);
    QVERIFY(second.failed.isEmpty());
    QCOMPARE(service_->request_count("/files/Piano.part1.rar"), fetched + 1);  // the size probe only
    // The probes' first bytes alone: no end of a ZIP fetched ahead either.
    QCOMPARE(service_->bytes_served_total(), qint64(mixed_.main_files.size()));
    QVERIFY(!log.contains(QStringLiteral("Unpacking Piano Instruments.zip while it downloads.")));
    QCOMPARE(service_->report_count(mixed_.main_files[0].key), reported);
    QVERIFY(second.reported.isEmpty());
    QCOMPARE(second.down_bytes, second.total_down);
    QCOMPARE(second.events_for("download-Piano.part1.rar").last().percent, 100.0);
    QVERIFY(second.extraction_finished);
}

// A connection that keeps breaking at the same byte: two retries (the
// test's pauses), then the run ends with Resume. The partial file keeps its
// bytes; Resume asks for the rest only and appends it.
void TestInstallRun::resume_after_lost_connection()
{
    const QString name = "Piano.part2.rar";
    const QString source = mixed_.main_files[1].source_path;
    const QString archive = content_->path() + "/Archives/" + name;
    const qint64 size = QFileInfo(source).size();
    const qint64 cut = size * 6 / 10;
    service_->set_fault(name, Fault{Fault::DropAfter, cut});
    Recorder first;
    test::LogCapture log;
    run(mixed_, first);
    QCOMPARE(first.paused, 1);
    QCOMPARE(first.resets, 1);
    QCOMPARE(first.failed, QStringLiteral("Connection for Piano.part2.rar was lost."));
    QCOMPARE(first.failed_kind, RunFailure::Kind::LostConnection);
    QVERIFY(!first.downloads_finished);
    QVERIFY(!first.extraction_finished);
    QCOMPARE(first.trouble, (QVector<bool>{true, false}));                // the banner while it retried
    QCOMPARE(first.retries, (QVector<QPair<int, int>>{{1, 2}, {2, 2}}));  // each retry told with its number
    QVERIFY(log.contains("Connection for Piano.part2.rar was lost; trying again in 0.05 s (1 of 2)."));
    QVERIFY(log.contains("Connection for Piano.part2.rar was lost; trying again in 0.05 s (2 of 2)."));
    QVERIFY(!first.finished.contains("download-Piano.part2.rar"));
    QVERIFY(!first.finished.contains("extract-Piano.part1.rar"));  // the set waits for all its volumes
    QVERIFY(!QDir(content_->path() + "/Grand Piano/Samples").exists());
    QCOMPARE(QFileInfo(archive).size(), cut);
    QVERIFY(QFile::exists(archive + ".resume"));

    // Resume: complete archives are skipped, the partial one goes on at its last byte.
    service_->clear_faults();
    service_->reset_transfer_stats();
    const int reports = service_->report_count(mixed_.main_files[0].key);
    Recorder second;
    run(mixed_, second);
    QVERIFY2(second.failed.isEmpty(), qPrintable(second.failed));
    QCOMPARE(service_->last_request_header("/files/" + name, "Range"), QStringLiteral("bytes=%1-").arg(cut));
    QCOMPARE(service_->last_request_header("/files/" + name, "If-Range"), service_->etag_of(name));
    // The rest, and the size probe's first byte (the count may trail the client a moment).
    QVERIFY(test::wait_until([&] { return service_->bytes_served(name) >= size - cut; }));
    QVERIFY2(service_->bytes_served(name) <= size - cut + 1, qPrintable(QString::number(service_->bytes_served(name))));
    QCOMPARE(test::sha256_of(archive), test::sha256_of(source));
    QVERIFY(recorded_complete(archive));
    QVERIFY(second.reported.contains(name));
    QCOMPARE(service_->report_count(mixed_.main_files[0].key), reports);
    QCOMPARE(second.down_bytes, second.total_down);  // the bytes kept on disk count on the card too
    QVERIFY(second.extraction_finished);
    for (auto it = mixed_files_.cbegin(); it != mixed_files_.cend(); ++it)
        QVERIFY2(file_bytes(content_->path() + "/Grand Piano/" + it.key()) == it.value(), qPrintable(it.key()));
}

// A connection lost once is retried by itself: the rest is asked for and
// appended, no byte comes twice, and the run ends well without Resume.
void TestInstallRun::lost_connection_is_retried_by_itself()
{
    const QString name = "Piano Instruments.zip";
    const QString source = mixed_.main_files[3].source_path;
    const qint64 size = QFileInfo(source).size();
    service_->set_fault(name, Fault{Fault::DropAfter, size / 3, 500, 0, 1});
    service_->reset_transfer_stats();
    Recorder rec;
    test::LogCapture log;
    run(mixed_, rec);
    QVERIFY2(rec.failed.isEmpty(), qPrintable(rec.failed));
    QCOMPARE(rec.paused, 0);
    QCOMPARE(rec.resets, 0);
    QCOMPARE(rec.trouble, (QVector<bool>{true, false}));
    QVERIFY(log.contains(QStringLiteral("Resuming %1 at byte %2 of %3.").arg(name).arg(size / 3).arg(size)));
    QVERIFY(service_->bytes_served(name) <= size + 1);  // the size probe's first byte and the file once
    QCOMPARE(test::sha256_of(content_->path() + "/Archives/" + name), test::sha256_of(source));
    QCOMPARE(rec.down_bytes, rec.total_down);
    QVERIFY(rec.extraction_finished);
}

// A file that changed on the server since the partial copy began is fetched
// whole. When the size probe already shows it (another entity tag, another
// size), no range is asked for: the server is not trusted to judge If-Range.
// When it changes after the probe, the range is asked for and the answer
// judged: the whole file from a server that honours If-Range, or the rest
// of the new file from one that ignores it, which is refused and the file
// fetched from the start. Never are new bytes appended to the old ones.
void TestInstallRun::changed_file_is_fetched_whole_data()
{
    QTest::addColumn<int>("new_size");
    QTest::addColumn<bool>("early");             // unpacked while it downloads
    QTest::addColumn<bool>("after_probe");       // changed between the probe and the download
    QTest::addColumn<bool>("if_range_ignored");  // the server sends the range asked for whatever If-Range says
    QTest::newRow("same size, new entity tag") << 0 << false << false << false;
    QTest::newRow("same size, server ignoring If-Range") << 0 << false << false << true;
    QTest::newRow("another size") << 5000 << false << false << false;
    QTest::newRow("same size, changed after the probe") << 0 << false << true << false;
    QTest::newRow("same size, changed after the probe, server ignoring If-Range") << 0 << false << true << true;
    QTest::newRow("same size, unpacked while it downloads") << 0 << true << false << false;
    QTest::newRow("another size, unpacked while it downloads") << 5000 << true << false << false;
    QTest::newRow("changed after the probe, server ignoring If-Range, unpacked while it downloads")
        << 0 << true << true << true;
}
void TestInstallRun::changed_file_is_fetched_whole()
{
    QFETCH(int, new_size);
    QFETCH(bool, early);
    QFETCH(bool, after_probe);
    QFETCH(bool, if_range_ignored);
    if (early)
        early_from_ = 0;
    const QString name = "Changing.zip";
    const QString source = fixtures_ + "/" + name;
    QVERIFY(write_zip(source, {{"Changing/a.bin", noise(60000, 21)}}, false));
    const qint64 size = QFileInfo(source).size();
    const ProductSpec product = add_product("Changing", {name});
    service_->set_fault(name, Fault{Fault::DropAfter, size / 2});
    Recorder first;
    run(product, first);
    QCOMPARE(first.failed_kind, RunFailure::Kind::LostConnection);
    const QString archive = content_->path() + "/Archives/" + name;
    QCOMPARE(QFileInfo(archive).size(), size / 2);

    service_->clear_faults();
    if (if_range_ignored)
        service_->set_fault(name, Fault{Fault::IgnoreIfRange});
    const QString old_tag = service_->etag_of(name);
    const QString changed = fixtures_ + "/changed.zip";
    QVERIFY(write_zip(changed, {{"Changing/a.bin", noise(60000 + new_size, 22)}}, false));
    const QByteArray changed_bytes = file_bytes(changed);
    if (after_probe)
        service_->set_request_hook([&](const QString& file, int index) {
            if (file == name && index == 1)
                service_->change_file(name, changed_bytes);
        });
    else
        QVERIFY(service_->change_file(name, changed_bytes));
    service_->reset_transfer_stats();
    Recorder second;
    test::LogCapture log;
    run(product, second);
    service_->set_request_hook({});
    QVERIFY2(second.failed.isEmpty(), qPrintable(second.failed));
    QVERIFY(service_->etag_of(name) != old_tag);
    const qint64 changed_size = QFileInfo(changed).size();
    // The last request: the rest asked for, answered whole; otherwise the whole file asked for.
    QCOMPARE(service_->last_request_header("/files/" + name, "Range").isEmpty(), !after_probe || if_range_ignored);
    QCOMPARE(log.contains("Changing.zip on disk is fetched again: the server's file is not the one on disk any more."),
             !after_probe);
    QCOMPARE(log.contains("The server sends Changing.zip whole: it has changed. Downloading it again from the start."),
             after_probe && !if_range_ignored);
    QCOMPARE(log.contains("Changing.zip: the server sends the rest of another file. Downloading it again from the "
                          "start."),
             after_probe && if_range_ignored);
    // The file once (its end ahead as well: here that is all of it), the
    // size probe's first byte, and what a refused answer sent before it was dropped.
    QVERIFY(service_->bytes_served(name) <= (early ? 2 : 1) * changed_size + 1 + (after_probe ? size : 0));
    QCOMPARE(log.contains("Unpacking Changing.zip while it downloads."), early && !after_probe);
    QCOMPARE(test::sha256_of(archive), test::sha256_of(changed));
    QCOMPARE(file_bytes(content_->path() + "/Changing/Changing/a.bin"), noise(60000 + new_size, 22));
    QVERIFY(recorded_complete(archive));
}

// A stop ends a retry pause at once: the run's worker returns long before
// the pause would have, and the card hears nothing more.
void TestInstallRun::stop_ends_a_retry_pause()
{
    const QString name = "Piano Instruments.zip";
    service_->set_fault(name, Fault{Fault::DropAfter, 1000});
    auto flags = std::make_shared<StopFlags>();
    Recorder rec;
    QDir().mkpath(content_->path() + "/Archives");
    RunConfig config = config_for(mixed_);
    config.retry_pauses_ms = {60000};
    InstallRun r(config, rec.sink(), flags);
    r.start();
    QVERIFY(test::wait_until(
        [&] {
            std::lock_guard<std::mutex> l(rec.m);
            return !rec.trouble.isEmpty();
        },
        30000));
    flags->app_exited = true;
    QVERIFY(test::wait_until([&] { return r.finished(); }, 10000));
    QVERIFY(rec.failed.isEmpty());
    QCOMPARE(rec.paused, 0);
    QCOMPARE(rec.trouble, QVector<bool>{true});
}

// Each archive unpacks as soon as it is on disk while the others download,
// two archives download at once, and the unpacked total the card is given
// starts as an estimate that never falls below what it has been sent and
// ends exact.
void TestInstallRun::unpacking_overlaps_downloading()
{
    QVERIFY(write_zip(fixtures_ + "/Quick.zip", {{"Quick/a.wav", make_wav_tone(220, 0.5)}}));
    QVERIFY(write_zip(fixtures_ + "/Slow.zip", {{"Slow/b.wav", make_wav_tone(330, 0.5)}}));
    const ProductSpec product = add_product("Overlap", {"Slow.zip", "Quick.zip"});
    const qint64 slow_size = QFileInfo(fixtures_ + "/Slow.zip").size();
    service_->set_fault("Slow.zip", Fault{Fault::Trickle, 0, 500, int(slow_size)});  // about a second
    Recorder rec;
    run(product, rec);
    QVERIFY2(rec.failed.isEmpty(), qPrintable(rec.failed));
    QVERIFY(rec.extraction_finished);
    // Quick.zip comes after Slow.zip in the run, yet it is downloaded and
    // unpacked while Slow.zip is still on its way.
    const int quick_unpacked = rec.finished.indexOf("extract-Quick.zip");
    const int slow_downloaded = rec.finished.indexOf("download-Slow.zip");
    QVERIFY(quick_unpacked >= 0 && slow_downloaded >= 0);
    QVERIFY2(rec.finished.indexOf("download-Quick.zip") < quick_unpacked && quick_unpacked < slow_downloaded,
             qPrintable(rec.finished.join(", ")));
    QVERIFY(!rec.extract_totals.isEmpty());  // an estimate first, closer as archives are checked
    QCOMPARE(rec.extract_totals.last(), rec.extract_bytes);
    QVERIFY(!rec.beyond_total);
    QCOMPARE(file_bytes(content_->path() + "/Overlap/Slow/b.wav"), make_wav_tone(330, 0.5));
}

// A large ZIP archive is unpacked as its bytes come in: its end (the
// directory) is fetched first, its entries are written while the rest
// downloads, also across a lost connection, and every byte is the archive's.
void TestInstallRun::zip_unpacks_while_it_downloads_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("steady") << "steady";
    QTest::newRow("connection lost halfway") << "cut";
    QTest::newRow("every byte on disk, its record left") << "complete";
}
void TestInstallRun::zip_unpacks_while_it_downloads()
{
    QFETCH(QString, how);
    const QString name = "Streamed.zip";
    const QString source = fixtures_ + "/" + name;
    std::vector<std::pair<QString, QByteArray>> files;
    files.reserve(7);
    for (int i = 0; i < 6; ++i)
        files.emplace_back(QStringLiteral("Streamed/Tone %1.wav").arg(i), make_wav_tone(110.0 * (i + 1), 2.0));
    files.emplace_back(QStringLiteral("Streamed/Noise.bin"), noise(300000, 31));
    QVERIFY(write_zip(source, files));
    const qint64 size = QFileInfo(source).size();
    const ProductSpec product = add_product("Streamed", {name});
    early_from_ = size / 2;  // large enough
    const QString archive = content_->path() + "/Archives/" + name;
    if (how == "cut") {
        service_->set_fault(name, Fault{Fault::DropAfter, size / 2, 500, 0, 1});
    } else if (how == "steady") {
        service_->set_fault(name, Fault{Fault::Trickle, 0, 500, int(size / 2)});  // about two seconds
    } else {
        // The program ended between the last byte and removing the record.
        QVERIFY(QDir().mkpath(content_->path() + "/Archives") && QFile::copy(source, archive));
        QVERIFY(write_partial_record(archive, PartialRecord{size, service_->etag_of(name).toStdString(), {}}));
    }
    service_->reset_transfer_stats();
    Recorder rec;
    test::LogCapture log;
    run(product, rec);
    QVERIFY2(rec.failed.isEmpty(), qPrintable(rec.failed));
    QVERIFY(rec.extraction_finished);
    // A whole archive is unpacked from the disk: nothing of it is fetched
    // ahead, nothing but the probe's byte is fetched at all.
    QCOMPARE(log.contains("Unpacking Streamed.zip while it downloads."), how != "complete");
    QVERIFY(!log.contains("Streamed.zip is unpacked again once it is on disk."));
    if (how != "complete")
        QVERIFY(!log.contains_prefix("Checking size of"));  // never read again from disk
    if (how == "cut") {
        QVERIFY(log.contains(QStringLiteral("Resuming %1 at byte %2 of %3.").arg(name).arg(size / 2).arg(size)));
    } else if (how == "complete") {
        QVERIFY(log.contains(name + " is complete on disk."));
        QCOMPARE(service_->bytes_served(name), 1);
    } else {
        // Most of it was unpacked before its last byte arrived.
        QVERIFY2(rec.extracted_at.value("download-" + name) > rec.total_extract / 2,
                 qPrintable(QString::number(rec.extracted_at.value("download-" + name))));
    }
    // The archive once, its end ahead, and the size probe's first byte.
    QVERIFY2(service_->bytes_served(name) <= size + qint64(128) * 1024 + 1,
             qPrintable(QString::number(service_->bytes_served(name))));
    QCOMPARE(test::sha256_of(archive), test::sha256_of(source));
    QCOMPARE(rec.extract_bytes, rec.total_extract);
    QVERIFY(!rec.beyond_total);
    for (const auto& [path, bytes] : files)
        QVERIFY2(file_bytes(content_->path() + "/Streamed/" + path) == bytes, qPrintable(path));
}

// Damaged data met while the archive downloads does not fail the run there:
// the archive is judged once it is on disk, and deleted then.
void TestInstallRun::damage_met_while_downloading_is_judged_on_disk()
{
    const QString name = "Damaged.zip";
    const QString source = fixtures_ + "/" + name;
    QVERIFY(write_zip(source, {{"Damaged/a.wav", make_wav_tone(440, 2.0)}, {"Damaged/b.bin", noise(200000, 32)}}));
    QByteArray zip = file_bytes(source);
    zip[1000] = char(zip[1000] ^ 0x55);  // inside the deflated data of the first file
    QFile f(source);
    QVERIFY(f.open(QIODevice::WriteOnly) && f.write(zip) == zip.size());
    f.close();
    const ProductSpec product = add_product("Damaged", {name});
    early_from_ = 0;
    service_->set_fault(name, Fault{Fault::Trickle, 0, 500, int(zip.size() * 2)});  // about half a second
    Recorder rec;
    test::LogCapture log;
    run(product, rec);
    QVERIFY(log.contains("Unpacking Damaged.zip while it downloads."));
    QVERIFY(log.contains("Damaged.zip is unpacked again once it is on disk."));
    QCOMPARE(rec.failed_kind, RunFailure::Kind::DamagedArchive);
    QVERIFY2(rec.failed.contains("Damaged/a.wav"), qPrintable(rec.failed));
    QVERIFY(rec.finished.contains("download-" + name));  // downloaded whole, then judged
    const QString archive = content_->path() + "/Archives/" + name;
    QVERIFY(log.contains_prefix("Deleting damaged archive " + archive + ": "));
    QVERIFY(!QFile::exists(archive));
}

// A download report waits for the service's answer, but not past a stop.
void TestInstallRun::report_gives_way_to_a_stop()
{
    service_->set_report_delay(30000);
    const DemoAccount account = service_->account();
    std::atomic<bool> stop{false};
    QElapsedTimer timer;
    timer.start();
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop = true;
    });
    const bool accepted = service::report_download(
        service_->api_url() + "/download", {account.client_user.toStdString(), account.client_password.toStdString()},
        "stop-key", [&] { return stop.load(); });
    stopper.join();
    service_->set_report_delay(0);
    QVERIFY(!accepted);
    QVERIFY2(timer.elapsed() < 10000, qPrintable(QString::number(timer.elapsed())));
}

void TestInstallRun::no_content_length_and_error_status()
{
    ProductSpec product = mixed_;
    product.title = "Lengthless";
    product.main_files = {mixed_.main_files[3]};
    service_->set_fault("Piano Instruments.zip", Fault{Fault::NoContentLength});
    Recorder rec;
    run(product, rec);
    QVERIFY2(rec.failed.isEmpty(), qPrintable(rec.failed));
    const auto events = rec.events_for("download-Piano Instruments.zip");
    QCOMPARE(events.size(), 1);  // straight from 0 to 100
    QCOMPARE(events[0].percent, 100.0);
    QCOMPARE(rec.down_bytes, 0);  // the card's bar does not move for it
    QCOMPARE(rec.total_down, 0);
    QVERIFY(rec.extraction_finished);

    // An error status is a failed download: nothing kept under the name, no report.
    QFile::remove(content_->path() + "/Archives/Piano Instruments.zip");
    service_->set_fault("Piano Instruments.zip", Fault{Fault::ErrorStatus, 0, 503});
    const int reports = service_->report_count(mixed_.main_files[3].key);
    test::LogCapture log;
    Recorder failing;
    run(product, failing);
    QCOMPARE(failing.failed, QStringLiteral("Download of Piano Instruments.zip failed with status 503."));
    QCOMPARE(failing.failed_kind, RunFailure::Kind::ServerStatus);
    QCOMPARE(failing.failed_key, QStringLiteral("download-Piano Instruments.zip"));
    QVERIFY(log.contains("Download of Piano Instruments.zip failed with status 503."));
    QVERIFY(log.contains("Cannot execute extraction - Download has failed."));
    QVERIFY(!QFile::exists(content_->path() + "/Archives/Piano Instruments.zip"));
    QCOMPARE(service_->report_count(mixed_.main_files[3].key), reports);
}

void TestInstallRun::zip_entries_stay_inside_and_repair()
{
    const QString zip = fixtures_ + "/Escape.zip";
    QVERIFY(write_zip(zip, {{"../evil.txt", "x"},
                            {"/abs.txt", "y"},
                            {"a/../../../up.txt", "z"},
                            {"C:\\win\\drive.txt", "w"},
                            {"ok/.DS_Store", "meta"},
                            {"ok/fine.txt", "fine"}}));
    // Junk after the end record: only the repair makes it readable.
    QFile f(zip);
    QVERIFY(f.open(QIODevice::Append));
    f.write(QByteArray(70000, 'J'));  // beyond where a reader looks for the end record
    f.close();

    ProductSpec product;
    product.title = "Escape";
    product.versions = QStringList{QStringLiteral("1")};
    product.main_files = {FileSpec{"Escape.zip", zip, "1", "0", "escape-key"}};
    auto products = service_->products();
    products.push_back(product);
    service_->set_products(products);

    Recorder rec;
    test::LogCapture log;
    run(product, rec);
    QVERIFY2(rec.failed.isEmpty(), qPrintable(rec.failed));
    QVERIFY(log.contains_prefix("Trancating file at location"));
    QVERIFY(rec.extraction_finished);
    QCOMPARE(rec.extract_bytes, rec.total_extract);  // .DS_Store counts as done

    const QString root = content_->path();
    QStringList inside;
    QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (!path.contains("/Archives/"))
            inside << QDir(root).relativeFilePath(path);
    }
    inside.sort();
    // The fixture writer marks its names as made on Unix, where "\\" is part of a name ("_").
    QCOMPARE(inside, (QStringList{"Escape/_win_drive.txt", "Escape/a/up.txt", "Escape/abs.txt", "Escape/evil.txt",
                                  "Escape/ok/fine.txt"}));
}

void TestInstallRun::missing_volume_fails_the_run()
{
    ProductSpec product = mixed_;
    product.title = "Broken Set";
    product.main_files = {mixed_.main_files[0], mixed_.main_files[2]};  // part2 is missing
    Recorder rec;
    run(product, rec);
    QVERIFY(rec.downloads_finished);
    QVERIFY(!rec.extraction_finished);
    QVERIFY2(rec.failed.contains("Piano.part2.rar"), qPrintable(rec.failed));
    QCOMPARE(rec.failed_kind, RunFailure::Kind::MissingVolume);
}

void TestInstallRun::extraction_set_and_unknown_files()
{
    // A single-volume RAR with "part" inside a word, and a PDF.
    const QByteArray manual = "%PDF-1.4 manual";
    const QString rar = fixtures_ + "/Departure Strings.rar";
    QVERIFY(write_rar(rar, {{"Strings/Violin.wav", make_wav_tone(440, 0.2)}}));
    QFile pdf(fixtures_ + "/Manual.pdf");
    QVERIFY(pdf.open(QIODevice::WriteOnly));
    pdf.write(manual);
    pdf.close();
    ProductSpec product;
    product.title = "Departure Strings";
    product.versions = QStringList{QStringLiteral("1")};
    product.main_files = {FileSpec{"Departure Strings.rar", rar, "1", "0", "ds-key"},
                          FileSpec{"Manual.pdf", pdf.fileName(), "1", "0", "pdf-key"}};
    auto products = service_->products();
    products.push_back(product);
    service_->set_products(products);

    Recorder rec;
    test::LogCapture log;
    delete_archives_ = true;
    run(product, rec);
    QVERIFY2(rec.failed.isEmpty(), qPrintable(rec.failed));
    QVERIFY(rec.finished.contains("extract-Departure Strings.rar"));
    QVERIFY(rec.finished.contains("extract-Manual.pdf"));
    QVERIFY(log.contains("FAIL: Unknown archive."));
    QVERIFY(QFile::exists(content_->path() + "/Departure Strings/Strings/Violin.wav"));
    QVERIFY(!QFile::exists(content_->path() + "/Archives/Manual.pdf"));
    QCOMPARE(rec.extract_bytes, rec.total_extract);
}

void TestInstallRun::stop_ends_a_stalled_transfer()
{
    service_->set_fault("Piano.part1.rar", Fault{Fault::Trickle, 0, 500, 1000});
    auto flags = std::make_shared<StopFlags>();
    Recorder rec;
    QDir().mkpath(content_->path() + "/Archives");
    InstallRun r(config_for(mixed_), rec.sink(), flags);
    r.start();
    QVERIFY(test::wait_until([&] { return QFile::exists(content_->path() + "/Archives/Piano.part1.rar"); }));
    flags->app_exited = true;
    QVERIFY(test::wait_until([&] { return r.finished(); }, 5000));
    QVERIFY(rec.failed.isEmpty());  // a stop leaves the card alone
    QVERIFY(!rec.finished.contains("download-Piano.part1.rar"));
    QVERIFY(!rec.finished.contains("extract-Piano.part1.rar"));
    QVERIFY(!rec.reported.contains("Piano.part1.rar"));
    QVERIFY(QFile::exists(content_->path() + "/Archives/Piano.part1.rar.resume"));  // partial, kept for Resume
}

// A set libarchive reads otherwise than its headers say goes to unar once,
// which unpacks it into a staging folder moved into place by the safe writer.
void TestInstallRun::unar_takes_sets_libarchive_cannot_read()
{
    if (QStandardPaths::findExecutable("unar").isEmpty())
        QSKIP("unar is not installed");
    std::vector<RarItem> items{{"Samples", {}, true},
                               {"Samples/a.wav", noise(30000, 4)},
                               {"Samples/b.wav", noise(900, 5)},
                               {"Old/evil.txt", "not through an older link"}};
    for (RarItem& item : items)
        item.host_os = 5;  // folders of a host system libarchive takes for files
    const QStringList volumes = write_rar_set(fixtures_, "Other", items, 20000);
    QCOMPARE(volumes.size(), 2);
    const ProductSpec product = add_product("Other", {"Other.part1.rar", "Other.part2.rar"});
    const QString outside = content_->path() + "/Outside";
    QVERIFY(QDir().mkpath(outside) && QDir().mkpath(content_->path() + "/Other"));
    QVERIFY(QFile::link(outside, content_->path() + "/Other/Old"));

    Recorder rec;
    test::LogCapture log;
    run(product, rec);
    QVERIFY2(rec.failed.isEmpty(), qPrintable(rec.failed));
    QVERIFY(rec.extraction_finished);
    QVERIFY(log.contains_prefix("libarchive cannot unpack Other.part1.rar ("));
    QVERIFY(log.contains("Used installed unar."));
    QVERIFY(log.contains("Unpacked Other.part1.rar with unar."));
    QVERIFY(!log.contains_prefix("Not in"));
    QCOMPARE(rec.extract_bytes, rec.total_extract);
    QCOMPARE(file_bytes(content_->path() + "/Other/Samples/a.wav"), items[1].data);
    QCOMPARE(file_bytes(content_->path() + "/Other/Samples/b.wav"), items[2].data);
    QVERIFY(QDir(outside).isEmpty());
    QVERIFY(log.contains("Skipped Old/: Old is a symbolic link"));
    // Nothing of the staging folder is left.
    QCOMPARE(QDir(content_->path() + "/Other").entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             (QStringList{"Old", "Samples"}));
}

// An archive whose copy on disk is damaged is deleted, so the next attempt
// downloads it whole (its size alone would have kept it); a missing volume
// deletes nothing.
void TestInstallRun::damaged_archives_are_deleted_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<QStringList>("deleted");  // archives gone after the failed run
    QTest::addColumn<QString>("named");        // in the failure
    QTest::addColumn<QString>("row");          // the row the failure names
    QTest::newRow("RAR data") << "rar data" << QStringList{"Piano.part1.rar", "Piano.part2.rar", "Piano.part3.rar"}
                              << "Samples/Low/C1.wav"
                              << "extract-Piano.part1.rar";
    QTest::newRow("RAR volume of another set") << "rar foreign" << QStringList{"Piano.part2.rar"} << "Piano.part2.rar"
                                               << "extract-Piano.part1.rar";
    QTest::newRow("ZIP data") << "zip data" << QStringList{"Piano Instruments.zip"} << "Instruments/Piano.nki"
                              << "extract-Piano Instruments.zip";
    QTest::newRow("ZIP beyond repair") << "zip garbage" << QStringList{"Piano Instruments.zip"}
                                       << "Piano Instruments.zip"
                                       << "extract-Piano Instruments.zip";
    QTest::newRow("missing volume") << "rar missing" << QStringList{} << "Piano.part3.rar"
                                    << "extract-Piano.part1.rar";
}
void TestInstallRun::damaged_archives_are_deleted()
{
    QFETCH(QString, damage);
    QFETCH(QStringList, deleted);
    QFETCH(QString, named);
    QFETCH(QString, row);
    const QString archives = content_->path() + "/Archives";
    Recorder first;
    run(mixed_, first, true);  // download only
    QVERIFY(first.download_only_finished);

    // Damage the copies on disk, keeping their sizes.
    ProductSpec product = mixed_;
    if (damage == "rar data") {
        const qint64 at =
            file_bytes(archives + "/Piano.part1.rar").indexOf(mixed_files_["Samples/Low/C1.wav"].mid(0, 64));
        QVERIFY(at > 0);
        QFile f(archives + "/Piano.part1.rar");
        QVERIFY(f.open(QIODevice::ReadWrite) && f.seek(at + 1000) && f.write("X", 1) == 1);
    } else if (damage == "rar foreign") {
        QTemporaryDir other;
        const QStringList foreign = write_rar_set(other.path(), "Piano", {{"Other/x.wav", noise(100000, 9)}}, 32000);
        QFile::remove(archives + "/Piano.part2.rar");
        QVERIFY(QFile::copy(foreign.at(1), archives + "/Piano.part2.rar"));
        product.main_files = {mixed_.main_files[0], mixed_.main_files[2]};  // the service's copy is not fetched again
    } else if (damage == "zip data") {
        QByteArray zip = file_bytes(archives + "/Piano Instruments.zip");
        zip[200] = char(zip[200] ^ 0x55);  // inside the deflated data of the first file
        QFile f(archives + "/Piano Instruments.zip");
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write(zip) == zip.size());
    } else if (damage == "zip garbage") {
        QFile f(archives + "/Piano Instruments.zip");
        const qint64 size = f.size();
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write(QByteArray(int(size), 'g')) == size);
    } else if (damage == "rar missing") {
        QVERIFY(QFile::remove(archives + "/Piano.part3.rar"));
        product.main_files = {mixed_.main_files[0], mixed_.main_files[1], mixed_.main_files[3]};
    }

    Recorder failing;
    test::LogCapture log;
    run(product, failing);
    QVERIFY(!failing.extraction_finished);
    QVERIFY2(failing.failed.contains(named), qPrintable(failing.failed));
    QCOMPARE(failing.failed_key, row);
    QCOMPARE(failing.failed_kind,
             damage == "rar missing" ? RunFailure::Kind::MissingVolume : RunFailure::Kind::DamagedArchive);
    const QStringList all{"Piano.part1.rar", "Piano.part2.rar", "Piano.part3.rar", "Piano Instruments.zip"};
    for (const QString& name : all) {
        const bool should_be_gone = deleted.contains(name) || (damage == "rar missing" && name == "Piano.part3.rar");
        QVERIFY2(QFile::exists(archives + "/" + name) != should_be_gone, qPrintable(name));
        QCOMPARE(log.contains_prefix("Deleting damaged archive " + archives + "/" + name + ": "),
                 deleted.contains(name));
    }
    if (damage != "rar data" && damage != "zip data")
        return;
    // The next attempt fetches the deleted archives again and installs.
    Recorder again;
    run(mixed_, again);
    QVERIFY2(again.failed.isEmpty(), qPrintable(again.failed));
    QVERIFY(again.extraction_finished);
    for (auto it = mixed_files_.cbegin(); it != mixed_files_.cend(); ++it)
        QVERIFY2(file_bytes(content_->path() + "/Grand Piano/" + it.key()) == it.value(), qPrintable(it.key()));
}

// No entry of any archive is written through a link: neither one an earlier
// archive of the same run made nor one already in the product folder.
void TestInstallRun::nothing_is_written_through_links()
{
    const QString outside = content_->path() + "/Outside";
    QVERIFY(QDir().mkpath(outside));
    QVERIFY(write_rar(fixtures_ + "/Links.rar", {{"Samples", {}, true},
                                                 {"Samples/a.wav", "wave"},
                                                 RarItem::link("Inner", "Samples"),
                                                 RarItem::link("Escape", "../../Outside"),
                                                 {"Old/from-rar.txt", "rar"}}));
    QVERIFY(write_zip_with_links(
        fixtures_ + "/Links Later.zip",
        {{"Inner/from-zip.txt", "zip"}, {"Escape/from-zip.txt", "into a real folder"}, {"Old/from-zip.txt", "zip"}},
        {{"Samples/Zip Link", "a.wav"}, {"Zip Escape", "../../Outside"}}));
    const ProductSpec product = add_product("Links", {"Links.rar", "Links Later.zip"});
    const QString folder = content_->path() + "/Links";
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(QFile::link(outside, folder + "/Old"));  // left in the product folder before this run

    Recorder rec;
    test::LogCapture log;
    QDir().mkpath(content_->path() + "/Archives");
    RunConfig config = config_for(product);
    config.core_num = 1;            // the RAR set first, then the ZIP:
    config.parallel_downloads = 1;  // they reach the disk in that order
    InstallRun r(config, rec.sink(), {});
    r.start();
    r.wait();
    QVERIFY2(rec.failed.isEmpty(), qPrintable(rec.failed));
    QVERIFY(rec.extraction_finished);
    QCOMPARE(rec.extract_bytes, rec.total_extract);  // refused entries count as done
    QVERIFY(QDir(outside).isEmpty());
    QVERIFY(QFileInfo(folder + "/Inner").isSymLink());
    QVERIFY(!QFileInfo::exists(folder + "/Samples/from-zip.txt"));
    QVERIFY(log.contains("Skipped Inner/from-zip.txt: Inner is a symbolic link"));
    QVERIFY(log.contains("Skipped Old/from-rar.txt: Old is a symbolic link"));
    QVERIFY(log.contains("Skipped Old/from-zip.txt: Old is a symbolic link"));
    QVERIFY(log.contains_prefix("Skipped Escape: the link's target"));
    QCOMPARE(file_bytes(folder + "/Escape/from-zip.txt"), QByteArray("into a real folder"));
    QVERIFY(QFileInfo(folder + "/Samples/Zip Link").isSymLink());
    QCOMPARE(file_bytes(folder + "/Samples/Zip Link"), QByteArray("wave"));
    QVERIFY(!QFileInfo::exists(folder + "/Zip Escape"));
    QVERIFY(log.contains_prefix("Skipped Zip Escape: the link's target"));
    QVERIFY(log.contains("Unpacked Links.rar with libarchive."));
    QVERIFY(log.contains("Unpacked Links Later.zip with libzip."));
}

// A server that announces too few bytes: what arrives matches the
// announcement, so nothing tells the download it is short; the archive then
// fails to open. Once the server is corrected, the next attempt fetches the
// archive whole (its size no longer matches) and installs.
void TestInstallRun::short_length_then_corrected_server_installs()
{
    ProductSpec product = mixed_;
    product.title = "Short Then Whole";
    product.main_files = {mixed_.main_files[3]};
    const QString name = product.main_files[0].filename;
    const QString source = product.main_files[0].source_path;
    const QString archive = content_->path() + "/Archives/" + name;
    const qint64 size = QFileInfo(source).size();
    service_->set_fault(name, Fault{Fault::ShortLength, size / 2});
    Recorder first;
    run(product, first);
    QVERIFY(!first.failed.isEmpty());
    QVERIFY(!first.extraction_finished);

    service_->clear_faults();
    Recorder second;
    run(product, second);
    QVERIFY2(second.failed.isEmpty(), qPrintable(second.failed));
    QVERIFY(second.extraction_finished);
    QCOMPARE(second.reported, QStringList{name});
    QCOMPARE(file_bytes(archive), file_bytes(source));
    for (const char* file : {"Instruments/Piano.nki", "Instruments/Info.txt"})
        QCOMPARE(file_bytes(content_->path() + "/Short Then Whole/" + file), mixed_files_[file]);
}

// Archives are asked for as they are; a compressed answer is a failed
// download with its reason, nothing is saved under the name and its length is
// not taken for the archive's size.
void TestInstallRun::encoded_archive_is_a_failed_download()
{
    ProductSpec product = mixed_;
    product.title = "Encoded";
    product.main_files = {mixed_.main_files[3]};
    const QString name = product.main_files[0].filename;
    service_->set_fault(name, Fault{Fault::Gzip});
    const int reports = service_->report_count(product.main_files[0].key);
    test::LogCapture log;
    Recorder rec;
    const auto r = run(product, rec);
    QVERIFY(!rec.failed.isEmpty());
    QVERIFY2(
        log.contains("Download of " + name + " failed: the server sent it encoded (gzip), not as the file itself."),
        qPrintable(log.lines().join('\n')));
    QVERIFY(!QFile::exists(content_->path() + "/Archives/" + name));
    QCOMPARE(service_->report_count(product.main_files[0].key), reports);
    QVERIFY(rec.reported.isEmpty());
    QVERIFY(r->track_download_size().empty());
    QCOMPARE(service_->last_request_header("/files/" + name, "Accept-Encoding"), QStringLiteral("identity"));
}

// The size the probe recorded is what a later run compares the file on disk
// with: a download that ends at another size is not kept, not reported.
void TestInstallRun::download_differing_from_the_probe_is_not_kept()
{
    ProductSpec product = mixed_;
    product.title = "Changed";
    product.main_files = {mixed_.main_files[3]};
    const QString name = product.main_files[0].filename;
    const qint64 size = QFileInfo(product.main_files[0].source_path).size();
    // The size probe sees the file; the download that follows announces half of it.
    Fault sound;
    sound.times = 1;
    service_->set_fault_script(name, {sound, Fault{Fault::ShortLength, size / 2}});
    Recorder rec;
    test::LogCapture log;
    run(product, rec);
    QCOMPARE(rec.resets, 1);
    QCOMPARE(rec.failed_kind, RunFailure::Kind::BadAnswer);
    QVERIFY2(log.contains(QStringLiteral("Download of %1 does not match its announced size: the server announces %2 "
                                         "bytes, %3 announced before.")
                              .arg(name)
                              .arg(size / 2)
                              .arg(size)),
             qPrintable(log.lines().join('\n')));
    QVERIFY(!QFile::exists(content_->path() + "/Archives/" + name));
    QVERIFY(rec.reported.isEmpty());
    QVERIFY(!rec.finished.contains("download-" + name));
}

// Each row's byte reports: the first is what the row had before fetching
// anything (nothing for a fresh download, the whole archive for one complete
// on disk), the last its total.
void TestInstallRun::row_bytes_for_the_figures()
{
    Recorder fresh;
    run(mixed_, fresh);
    QVERIFY2(fresh.failed.isEmpty(), qPrintable(fresh.failed));
    for (const FileSpec& f : mixed_.main_files) {
        const int64_t size = QFileInfo(f.source_path).size();
        const auto reports = fresh.row_bytes.value(download_key(f.filename));
        QVERIFY2(reports.size() >= 2, qPrintable(f.filename));
        QCOMPARE(reports.first(), qMakePair(int64_t(0), size));
        QCOMPARE(reports.last(), qMakePair(size, size));
        for (int i = 1; i < reports.size(); ++i)
            QVERIFY(reports[i].first >= reports[i - 1].first);
    }
    int64_t unpacked = 0;
    for (const QString& key :
         {QStringLiteral("extract-Piano.part1.rar"), QStringLiteral("extract-Piano Instruments.zip")}) {
        const auto reports = fresh.row_bytes.value(key);
        QVERIFY2(reports.size() >= 2, qPrintable(key));
        QCOMPARE(reports.first().first, int64_t(0));
        QCOMPARE(reports.last().first, reports.last().second);
        unpacked += reports.last().second;
    }
    QCOMPARE(unpacked, fresh.total_extract);

    // Every archive complete on disk: one report each, all of it already there.
    Recorder again;
    run(mixed_, again, true);
    for (const FileSpec& f : mixed_.main_files) {
        const int64_t size = QFileInfo(f.source_path).size();
        QCOMPARE(again.row_bytes.value(download_key(f.filename)),
                 (QVector<QPair<int64_t, int64_t>>{qMakePair(size, size)}));
    }
}

// Before downloading: the bytes still to come (an archive's announced size
// less what a file of its name already holds) against the free space of the
// content folder. Short by one byte, the run ends at once, nothing written.
void TestInstallRun::free_space_before_downloading()
{
    const QString archives = content_->path() + "/Archives";
    int64_t total = 0;
    for (const FileSpec& f : mixed_.main_files)
        total += QFileInfo(f.source_path).size();
    // Half of one archive is already there.
    const QByteArray part2 = file_bytes(mixed_.main_files[1].source_path);
    QDir().mkpath(archives);
    QFile half(archives + "/Piano.part2.rar");
    QVERIFY(half.open(QIODevice::WriteOnly) && half.write(part2.left(part2.size() / 2)) == part2.size() / 2);
    half.close();
    const int64_t needed = total - part2.size() / 2;

    QStringList asked;
    int64_t free_bytes = needed - 1;
    free_space_ = [&](const QString& folder) {
        asked << folder;
        return std::optional<int64_t>(free_bytes);
    };
    Recorder short_of;
    run(mixed_, short_of, true);
    QCOMPARE(short_of.failed_kind, RunFailure::Kind::NoSpace);
    QCOMPARE(short_of.failed, QStringLiteral("Not enough free space: 0.1 GB more needed on %1.")
                                  .arg(QDir::toNativeSeparators(content_->path())));
    QVERIFY(short_of.failed_key.isEmpty());  // the whole run, no single row
    // The archives folder for the lock files, then the run's one check.
    QCOMPARE(asked, (QStringList{archives, content_->path()}));
    QVERIFY(short_of.events.isEmpty());
    QVERIFY(!short_of.download_only_finished);
    QCOMPARE(archives_in(archives), QStringList{"Piano.part2.rar"});
    QCOMPARE(QFileInfo(archives + "/Piano.part2.rar").size(), part2.size() / 2);

    // A disk filled by another program: no room even for the lock files.
    // The run ends for lack of space, writing nothing.
    free_bytes = 0;
    Recorder full;
    run(mixed_, full, true);
    QCOMPARE(full.failed_kind, RunFailure::Kind::NoSpace);
    QVERIFY2(full.failed.startsWith(QStringLiteral("Not enough free space: ")), qPrintable(full.failed));
    QCOMPARE(QDir(archives).entryList(QDir::Files | QDir::Hidden), QStringList{"Piano.part2.rar"});
    QCOMPARE(QFileInfo(archives + "/Piano.part2.rar").size(), part2.size() / 2);

    // Exactly enough: the downloads go ahead.
    free_bytes = needed;
    Recorder enough;
    run(mixed_, enough, true);
    QVERIFY2(enough.failed.isEmpty(), qPrintable(enough.failed));
    QVERIFY(enough.download_only_finished);

    // A file system that cannot be measured is not held against the run.
    free_space_ = [](const QString&) { return std::optional<int64_t>(); };
    QFile::remove(archives + "/Piano.part3.rar");
    Recorder unknown;
    run(mixed_, unknown, true);
    QVERIFY(unknown.download_only_finished);
}

// Before an install: the archives still to come and the unpacked size must
// fit together (unpacking starts while archives download, and deletion, when
// set, waits for the end). Archives complete on disk tell their unpacked size
// from their listings; the others count their download size. One check,
// before anything is written.
void TestInstallRun::free_space_before_unpacking()
{
    Recorder first;
    run(mixed_, first);  // learns the unpacked size, then starts again
    QVERIFY(first.extraction_finished);
    const int64_t unpacked = first.total_extract;
    QVERIFY(unpacked > 0);
    const QString product = content_->path() + "/Grand Piano";
    QVERIFY(QDir(product).removeRecursively());

    int64_t free_bytes = unpacked - 1;
    int asked = 0;
    free_space_ = [&](const QString&) {
        ++asked;
        return std::optional<int64_t>(free_bytes);
    };
    delete_archives_ = true;
    Recorder short_of;
    run(mixed_, short_of);
    QCOMPARE(asked, 2);  // the archives folder for the lock files, then the run's one check
    QCOMPARE(short_of.failed_kind, RunFailure::Kind::NoSpace);
    QVERIFY(short_of.failed.startsWith(QStringLiteral("Not enough free space: 0.1 GB more needed on ")));
    QVERIFY(short_of.failed_key.isEmpty());
    QVERIFY(!short_of.downloads_finished);
    QVERIFY(!short_of.extraction_finished);
    QCOMPARE(short_of.total_extract, int64_t(-1));  // the pool never started
    QVERIFY(!QDir(product).exists());
    QCOMPARE(archives_in(content_->path() + "/Archives").size(), 4);  // nothing deleted

    free_bytes = unpacked;
    Recorder enough;
    run(mixed_, enough);
    QVERIFY2(enough.failed.isEmpty(), qPrintable(enough.failed));
    QVERIFY(enough.extraction_finished);

    // Nothing on disk: the archives, and as much again for what they unpack to.
    delete_archives_ = false;
    QVERIFY(QDir(product).removeRecursively());
    QVERIFY(QDir(content_->path() + "/Archives").removeRecursively());
    int64_t downloads = 0;
    for (const FileSpec& f : mixed_.main_files)
        downloads += QFileInfo(f.source_path).size();
    free_bytes = 2 * downloads - 1;
    Recorder fresh_short;
    run(mixed_, fresh_short);
    QCOMPARE(fresh_short.failed_kind, RunFailure::Kind::NoSpace);
    QVERIFY(QDir(content_->path() + "/Archives").entryList(QDir::Files).isEmpty());
    free_bytes = 2 * downloads;
    Recorder fresh;
    run(mixed_, fresh);
    QVERIFY2(fresh.failed.isEmpty(), qPrintable(fresh.failed));
    QVERIFY(fresh.extraction_finished);

    // A disk whose free space falls as the run writes, as a real one does:
    // the archives downloaded are no longer held against it when each
    // archive unpacks, so what fits at the start fits to the end. (Files
    // still being unpacked under their temporary names are left out: an
    // archive's claim learns of an entry's bytes once the entry is written.)
    QVERIFY(QDir(product).removeRecursively());
    QVERIFY(QDir(content_->path() + "/Archives").removeRecursively());
    const int64_t capacity = std::max(2 * downloads, downloads + unpacked) + int64_t{128} * 1024;
    free_space_ = [&](const QString&) {
        int64_t used = 0;
        QDirIterator it(content_->path(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (!path.endsWith(QLatin1String(".hrd-unpacking")) && !path.contains(QLatin1String("/.unpacking-")))
                used += it.fileInfo().size();
        }
        return std::optional<int64_t>(capacity - used);
    };
    Recorder filling;
    run(mixed_, filling);
    QVERIFY2(filling.failed.isEmpty(), qPrintable(filling.failed));
    QVERIFY(filling.extraction_finished);
}

namespace {

// A ZIP file whose single entry says it was stored with `method` or
// encrypted (its bytes unchanged): what a reader may not handle, though
// nothing in it is damaged.
bool mark_zip_entry(const QString& path, int method, bool encrypted)
{
    QByteArray zip = file_bytes(path);
    const int central = zip.indexOf(QByteArray("PK\x01\x02", 4));
    if (!zip.startsWith(QByteArray("PK\x03\x04", 4)) || central < 0)
        return false;
    for (const auto& [flags, method_at] : {std::pair<int, int>{6, 8}, std::pair<int, int>{central + 8, central + 10}}) {
        if (encrypted)
            zip[flags] = char(zip[flags] | 1);
        if (method >= 0) {
            zip[method_at] = char(method & 0xff);
            zip[method_at + 1] = char(method >> 8);
        }
    }
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(zip) == zip.size();
}

using test::files_below;

}  // namespace

// A server that cuts every answer and cannot go on where it stopped (it
// ignores Range, or tells no size): every attempt brings bytes, but never
// past the furthest the file had, so the retries run out and the run ends
// with Resume and its reason, in seconds. A stop after 30 s tells a run that
// would not end.
void TestInstallRun::cut_answers_without_resume_end_the_run_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("early");  // a large ZIP unpacked while it downloads
    QTest::newRow("Range ignored") << int(Fault::IgnoreRange) << false;
    QTest::newRow("no size told") << int(Fault::BrokenChunked) << false;
    QTest::newRow("Range ignored, a large ZIP unpacked while it downloads") << int(Fault::IgnoreRange) << true;
}
void TestInstallRun::cut_answers_without_resume_end_the_run()
{
    QFETCH(int, kind);
    QFETCH(bool, early);
    const QString name = early ? "Cut Large.zip" : "Cut.zip";
    const QString source = fixtures_ + "/" + name;
    if (!QFileInfo::exists(source))
        QVERIFY(write_zip(source, {{"Cut/a.bin", noise(early ? 6000000 : 300000, 41)}}, false));
    const qint64 size = QFileInfo(source).size();
    const ProductSpec product = add_product(early ? "Cut Large" : "Cut", {name});
    if (early)
        early_from_ = size / 2;
    service_->set_fault(name, Fault{Fault::Kind(kind), size / 3});
    const int requests = service_->request_count("/files/" + name);
    auto flags = std::make_shared<StopFlags>();
    std::atomic<bool> ended{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 300 && !ended; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        flags->cancelled = true;
    });
    Recorder rec;
    test::LogCapture log;
    QElapsedTimer timer;
    timer.start();
    run(product, rec, false, flags);
    ended = true;
    watchdog.join();
    QCOMPARE(rec.failed_kind, RunFailure::Kind::LostConnection);
    QCOMPARE(rec.failed, QStringLiteral("Connection for %1 was lost.").arg(name));
    QVERIFY(log.contains(QStringLiteral("Giving up on %1: the retries are spent.").arg(name)));
    QVERIFY2(timer.elapsed() < 20000, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(rec.phases.last(), RunPhase::Failed);
    // The probe, the first attempt, the test's two retries, and the end ahead.
    QVERIFY(service_->request_count("/files/" + name) - requests <= 4 + (early ? 1 : 0));
}

// What an archive unpacks to is held against the free space before its
// first file is written (from the listing of one on disk, or the directory
// of a ZIP fetched ahead while it downloads): a 3 MB product in a ZIP of a
// few kilobytes, on a disk with 1 MB free, ends with the shortfall and
// Resume, nothing written.
void TestInstallRun::unpacking_beyond_the_free_space_writes_nothing_data()
{
    QTest::addColumn<bool>("early");
    QTest::newRow("on disk") << false;
    QTest::newRow("unpacked while it downloads") << true;
}
void TestInstallRun::unpacking_beyond_the_free_space_writes_nothing()
{
    QFETCH(bool, early);
    const QString name = "Zeros.zip";
    if (!QFileInfo::exists(fixtures_ + "/" + name))
        QVERIFY(write_zip(fixtures_ + "/" + name, {{"Zeros/a.bin", QByteArray(1000000, '\0')},
                                                   {"Zeros/b.bin", QByteArray(1000000, '\0')},
                                                   {"Zeros/c.bin", QByteArray(1000000, '\0')}}));
    QVERIFY(QFileInfo(fixtures_ + "/" + name).size() < 100000);
    const ProductSpec product = add_product("Zeros", {name});
    if (early)
        early_from_ = 0;
    free_space_ = [](const QString&) { return std::optional<int64_t>(1000000); };
    Recorder rec;
    test::LogCapture log;
    run(product, rec);
    QCOMPARE(rec.failed_kind, RunFailure::Kind::NoSpace);
    QVERIFY2(rec.failed.startsWith("Not enough free space: "), qPrintable(rec.failed));
    QCOMPARE(rec.failed_key, QStringLiteral("extract-Zeros.zip"));
    QCOMPARE(log.contains("Unpacking Zeros.zip while it downloads."), early);
    QCOMPARE(files_below(content_->path() + "/Zeros"), QStringList());
    QVERIFY(QFile::exists(content_->path() + "/Archives/" + name));  // kept: Resume unpacks it once there is room
}

// A disk that really fills up (a small file system of its own): the
// failure is told by the write's error code, "Stopped: the disk is full",
// whether it filled while downloading or while unpacking, and no partly
// written file of the product stays.
void TestInstallRun::full_disk_is_told_by_its_error_code_data()
{
    QTest::addColumn<bool>("unpacking");
    QTest::newRow("while downloading") << false;
    QTest::newRow("while unpacking") << true;
}
void TestInstallRun::full_disk_is_told_by_its_error_code()
{
    QFETCH(bool, unpacking);
    test::SmallDisk disk(qint64{2} * 1024 * 1024);
    if (!disk.ok())
        QSKIP(qPrintable(disk.error()));
    const QString name = unpacking ? "Full Unpacked.zip" : "Full Download.zip";
    if (!QFileInfo::exists(fixtures_ + "/" + name)) {
        if (unpacking)
            QVERIFY(write_zip(fixtures_ + "/" + name, {{"Full/a.bin", QByteArray(3000000, '\0')}}));
        else
            QVERIFY(write_zip(fixtures_ + "/" + name, {{"Full/a.bin", noise(3000000, 43)}}, false));
    }
    const ProductSpec product = add_product("Full", {name});
    // The checks before writing cannot measure this disk: the writes find it full.
    free_space_ = [](const QString&) { return std::optional<int64_t>(); };
    QString content = disk.path();  // copied into the run's folder function
    adjust_ = [content](RunConfig& config) { config.content_dir = [content] { return content; }; };
    Recorder rec;
    run(product, rec);
    QCOMPARE(rec.failed_kind, RunFailure::Kind::DiskFull);
    QCOMPARE(stopped_line(RunFailure{rec.failed_kind, 0, rec.failed, rec.failed_key}),
             QStringLiteral("Stopped: the disk is full"));
    QCOMPARE(rec.failed_key, unpacking ? QStringLiteral("extract-") + name : QStringLiteral("download-") + name);
    QCOMPARE(files_below(content + "/Full"), QStringList());
}

// An archive the engine cannot read for a reason of its own, a method or an
// encryption it does not unpack, too many open files, the external
// extractor missing after the in-process reader failed to decode a set, is
// kept: it is not damaged, and fetching it again would spend a download.
void TestInstallRun::archives_not_read_for_reasons_of_ours_are_kept_data()
{
    QTest::addColumn<QString>("what");
    QTest::addColumn<int>("kind");  // the failure's
    QTest::newRow("ZIP method not unpacked here") << "method" << int(RunFailure::Kind::Unsupported);
    QTest::newRow("encrypted ZIP") << "encrypted" << int(RunFailure::Kind::Encrypted);
    QTest::newRow("too many open files") << "files" << int(RunFailure::Kind::Unreadable);
    QTest::newRow("RAR set the reader cannot decode, no extractor")
        << "extractor" << int(RunFailure::Kind::ExtractorFailed);
}
void TestInstallRun::archives_not_read_for_reasons_of_ours_are_kept()
{
    QFETCH(QString, what);
    QFETCH(int, kind);
    QTemporaryDir folder;
    QStringList names;
    if (what == "extractor") {
        names = test::copy_real_set("rar5", folder.path(), "Kept Keys");
        QFile volume(folder.filePath(names.at(1)));
        QVERIFY(volume.open(QIODevice::ReadWrite) && volume.seek(12000));
        const char flipped = char(volume.peek(1).at(0) ^ 0x55);
        QVERIFY(volume.write(&flipped, 1) == 1);
        volume.close();
        const QString empty = folder.filePath("no-programs");
        QVERIFY(QDir().mkpath(empty));
        adjust_ = [empty](RunConfig& config) { config.embedded_unar = empty + "/unar"; };
    } else {
        names = QStringList{QStringLiteral("Kept %1.zip").arg(what)};
        QVERIFY(write_zip(folder.filePath(names.first()), {{"Kept/a.bin", noise(50000, 44)}}, false));
        if (what != "files")
            QVERIFY(mark_zip_entry(folder.filePath(names.first()), what == "method" ? 97 : -1, what == "encrypted"));
    }
    const ProductSpec product = add_product("Kept " + what, names, folder.path());
    Recorder rec;
    test::LogCapture log;
    if (what == "files") {
        // On disk already; unpacked alone while no file can be opened.
        run(product, rec, true);
        QVERIFY(rec.download_only_finished);
        RunConfig config = config_for(product);
        InstallRun extraction(config, rec.sink(), {});
        rlimit limit{};
        QVERIFY(::getrlimit(RLIMIT_NOFILE, &limit) == 0);
        const rlimit saved = limit;
        // The lowest descriptor free now is the next one opened: none may be.
        const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        QVERIFY(lowest_free >= 0);
        ::close(lowest_free);
        limit.rlim_cur = rlim_t(lowest_free);
        QVERIFY(::setrlimit(RLIMIT_NOFILE, &limit) == 0);
        const bool unpacked = extraction.run_extraction(config.links);
        ::setrlimit(RLIMIT_NOFILE, &saved);
        QVERIFY(!unpacked);
        std::lock_guard<std::mutex> l(rec.m);
        rec.failed_kind = RunFailure::Kind::Unreadable;  // the pool alone tells no phase
    } else {
        const QByteArray path = qgetenv("PATH");
        if (what == "extractor")
            qputenv("PATH", QFile::encodeName(folder.filePath("no-programs")));
        run(product, rec);
        QCOMPARE(int(rec.failed_kind), kind);
        // Resume finds the archive complete on disk: it is not fetched again
        // (the size probe's first byte at most) and stops for the same reason.
        QHash<QString, qint64> served;
        for (const QString& name : names)
            served[name] = service_->bytes_served(name);
        Recorder resumed;
        run(product, resumed);
        qputenv("PATH", path);
        QCOMPARE(int(resumed.failed_kind), kind);
        for (const QString& name : names)
            QVERIFY2(service_->bytes_served(name) <= served[name] + 1, qPrintable(name));
    }
    QVERIFY2(!log.contains_prefix("Deleting damaged archive"), qPrintable(log.lines().join('\n')));
    for (const QString& name : names)
        QVERIFY2(QFile::exists(content_->path() + "/Archives/" + name), qPrintable(name));
    if (what == "files")
        QVERIFY2(log.contains_prefix("Cannot open " + content_->path() + "/Archives/Kept files.zip: cannot open"),
                 qPrintable(log.lines().join('\n')));
}

// A stop in the middle of an entry (Cancel during an Update that writes a
// file the installed version has) leaves the installed file as it was: an
// entry is written under a temporary name and replaces the file only once
// it is whole.
void TestInstallRun::stop_in_an_entry_keeps_the_installed_file()
{
    const QString name = "Update.zip";
    const QString source = fixtures_ + "/" + name;
    const QByteArray installed = noise(6000000, 45);
    QVERIFY(write_zip(source, {{"Update/sample.bin", installed}}, false));
    const ProductSpec product = add_product("Update", {name});
    Recorder first;
    run(product, first);
    QVERIFY(first.extraction_finished);
    const QString sample = content_->path() + "/Update/Update/sample.bin";
    QCOMPARE(file_bytes(sample), installed);

    QVERIFY(write_zip(fixtures_ + "/update-2.zip", {{"Update/sample.bin", noise(6000000, 46)}}, false));
    QVERIFY(service_->change_file(name, file_bytes(fixtures_ + "/update-2.zip")));
    auto flags = std::make_shared<StopFlags>();
    adjust_ = [](RunConfig& config) { config.byte_batch_ms = 0; };
    Recorder second;
    RunEventSink recorded = second.sink();
    QDir().mkpath(content_->path() + "/Archives");
    InstallRun r(
        config_for(product),
        [&](const RunEvent& event) {
            recorded(event);
            // The first unpacked bytes: a block of the entry is written, the rest is not.
            const auto* bytes = std::get_if<run_events::Bytes>(&event);
            if (bytes && bytes->stage == RunStage::Unpack)
                flags->cancelled = true;
        },
        flags);
    r.start();
    r.wait();
    QVERIFY(!second.extraction_finished);
    QVERIFY(second.extract_bytes > 0);
    QCOMPARE(file_bytes(sample), installed);
    QCOMPARE(files_below(content_->path() + "/Update"), QStringList{"Update/sample.bin"});
}

// An entry added again under the same name replaces the earlier one, as
// when they are written one after the other (both are written under the same
// temporary name, while the earlier may still be on its way to the disk).
void TestInstallRun::same_name_again_keeps_the_later_entry()
{
    const QString name = "Twice.zip";
    const QByteArray later = noise(3000000, 48);
    std::vector<demo::RawZipEntry> entries(3);
    entries[0].name = entries[1].name = "Twice/a.bin";
    entries[2].name = "Twice/b.bin";
    entries[0].data = noise(3000000, 47);
    entries[1].data = later;
    entries[2].data = noise(2500000, 49);
    QVERIFY(demo::write_raw_zip(fixtures_ + "/" + name, entries));
    const ProductSpec product = add_product("Twice", {name});
    Recorder rec;
    run(product, rec);
    QVERIFY2(rec.failed.isEmpty(), qPrintable(rec.failed));
    QVERIFY(rec.extraction_finished);
    QCOMPARE(file_bytes(content_->path() + "/Twice/Twice/a.bin"), later);
    QCOMPARE(files_below(content_->path() + "/Twice"), (QStringList{"Twice/a.bin", "Twice/b.bin"}));
}

// Two archives of a product holding files of the same paths, unpacked at
// the same time: neither writer clears or places the other's half-written
// file (they shared one temporary name, so one run failed with "No such file
// or directory" or placed the other's partial file); each file ends whole, as
// one archive or the other has it.
void TestInstallRun::two_archives_with_the_same_files_unpack_at_once()
{
    std::vector<std::pair<QString, QByteArray>> first;
    std::vector<std::pair<QString, QByteArray>> second;
    for (int i = 0; i < 12; ++i) {
        const QString path = QStringLiteral("Both/s%1.bin").arg(i);
        first.emplace_back(path, noise(300000, 100 + i));
        second.emplace_back(path, noise(300000, 200 + i));
    }
    QVERIFY(write_zip(fixtures_ + "/Both A.zip", first, false));
    QVERIFY(write_zip(fixtures_ + "/Both B.zip", second, false));
    const ProductSpec product = add_product("Both", {"Both A.zip", "Both B.zip"});
    for (int round = 0; round < 3; ++round) {
        QVERIFY(QDir(content_->path() + "/Both").removeRecursively() || round == 0);
        Recorder rec;
        run(product, rec);
        QVERIFY2(rec.failed.isEmpty(), qPrintable(rec.failed));
        QVERIFY(rec.extraction_finished);
        QStringList expected;
        for (size_t i = 0; i < first.size(); ++i) {
            const QByteArray got = file_bytes(content_->path() + "/Both/" + first[i].first);
            QVERIFY2(got == first[i].second || got == second[i].second, qPrintable(first[i].first));
            expected << first[i].first;
        }
        expected.sort();
        QCOMPARE(files_below(content_->path() + "/Both"), expected);
    }
}

// A complete archive keeps its validators beside it: when the vendor
// replaces it by one of the same size, the next run fetches it again
// instead of trusting the old bytes by their size.
void TestInstallRun::archive_replaced_by_one_of_the_same_size_is_fetched_again()
{
    const QString name = "Same Size.zip";
    const QString source = fixtures_ + "/" + name;
    QVERIFY(write_zip(source, {{"Same/a.bin", noise(80000, 47)}}, false));
    const ProductSpec product = add_product("Same Size", {name});
    Recorder first;
    run(product, first);
    QVERIFY(first.extraction_finished);

    QVERIFY(write_zip(fixtures_ + "/same-2.zip", {{"Same/a.bin", noise(80000, 48)}}, false));
    QCOMPARE(QFileInfo(fixtures_ + "/same-2.zip").size(), QFileInfo(source).size());
    QVERIFY(service_->change_file(name, file_bytes(fixtures_ + "/same-2.zip")));
    const int reports = service_->report_count(product.main_files[0].key);
    Recorder second;
    test::LogCapture log;
    run(product, second);
    QVERIFY2(second.failed.isEmpty(), qPrintable(second.failed));
    QVERIFY(log.contains(name + " on disk is fetched again: the server's file is not the one on disk any more."));
    QCOMPARE(file_bytes(content_->path() + "/Same Size/Same/a.bin"), noise(80000, 48));
    QCOMPARE(service_->report_count(product.main_files[0].key), reports + 1);
}

// A size probe that fails (the server answers 503 to it) does not make the
// run fetch and report again the archives it knows complete on disk.
void TestInstallRun::failed_probe_keeps_complete_archives()
{
    Recorder first;
    run(mixed_, first, true);
    QVERIFY(first.download_only_finished);
    for (const FileSpec& f : mixed_.main_files)
        service_->set_fault_script(f.filename, {Fault{Fault::ErrorStatus, 0, 503, 0, 1}});
    const int fetched = service_->request_count("/files/Piano.part1.rar");
    const int reports = service_->report_count(mixed_.main_files[0].key);
    service_->reset_transfer_stats();
    Recorder second;
    run(mixed_, second);
    QVERIFY2(second.failed.isEmpty(), qPrintable(second.failed));
    QVERIFY(second.extraction_finished);
    QCOMPARE(service_->request_count("/files/Piano.part1.rar"), fetched + 1);  // the failed probe alone
    QCOMPARE(service_->bytes_served_total(), 0);
    QCOMPARE(service_->report_count(mixed_.main_files[0].key), reports);
    QVERIFY(second.reported.isEmpty());
    QCOMPARE(second.down_bytes, second.total_down);  // their sizes, from their records
    QVERIFY(second.total_down > 0);
}

// An answer that announces fewer bytes than the file has (and sends more)
// looks like a whole file when the size probe failed: the size is asked for
// again once the transfer ends, and the rest is fetched.
void TestInstallRun::length_unconfirmed_by_a_probe_is_asked_again()
{
    const QString name = "Short Said.zip";
    const QString source = fixtures_ + "/" + name;
    QVERIFY(write_zip(source, {{"Short/a.bin", noise(90000, 51)}}, false));
    const qint64 size = QFileInfo(source).size();
    const ProductSpec product = add_product("Short Said", {name});
    service_->set_fault_script(
        name, {Fault{Fault::ErrorStatus, 0, 502, 0, 1}, Fault{Fault::ShortLength, size / 3, 500, 0, 1}});
    Recorder rec;
    test::LogCapture log;
    run(product, rec);
    QVERIFY2(rec.failed.isEmpty(), qPrintable(rec.failed));
    QVERIFY(log.contains(QStringLiteral("Size of %1 told after its download: %2.").arg(name).arg(size)));
    QCOMPARE(test::sha256_of(content_->path() + "/Archives/" + name), test::sha256_of(source));
    QCOMPARE(file_bytes(content_->path() + "/Short Said/Short/a.bin"), noise(90000, 51));
}

// What a run that was ended (the program killed) left half-done in the
// product folder goes with the next run: the external extractor's staging
// folder, an entry's temporary file. The product then holds its files and
// nothing more.
void TestInstallRun::leftovers_of_an_ended_run_go()
{
    const QString product = content_->path() + "/Grand Piano";
    QVERIFY(QDir().mkpath(product + "/.unpacking-Ab12Cd/Samples"));
    QFile staged(product + "/.unpacking-Ab12Cd/Samples/half.wav");
    QVERIFY(staged.open(QIODevice::WriteOnly) && staged.write("half") == 4);
    staged.close();
    QVERIFY(QDir().mkpath(product + "/Instruments"));
    QFile temporary(product + "/Instruments/" + temporary_entry_name("Piano.nki"));
    QVERIFY(temporary.open(QIODevice::WriteOnly) && temporary.write("part") == 4);
    temporary.close();
    Recorder rec;
    run(mixed_, rec);
    QVERIFY2(rec.failed.isEmpty(), qPrintable(rec.failed));
    QCOMPARE(files_below(product), QStringList(mixed_files_.keys()));
}

// A download report goes out beside the run: a service that never answers
// it holds neither the run nor a close; each complete download is reported once.
void TestInstallRun::reports_never_hold_a_run()
{
    QStringList names;
    for (int i = 0; i < 3; ++i) {
        names << QStringLiteral("Report %1.zip").arg(i);
        QVERIFY(write_zip(fixtures_ + "/" + names.last(), {{QStringLiteral("Report/%1.bin").arg(i), noise(2000, i)}}));
    }
    const ProductSpec product = add_product("Reports", names);
    auto sender = std::make_shared<ReportSender>();
    adjust_ = [&sender](RunConfig& config) { config.reports = sender; };
    service_->set_report_delay(60000);
    Recorder silent;
    QElapsedTimer timer;
    timer.start();
    run(product, silent);
    QVERIFY(silent.extraction_finished);
    QVERIFY2(timer.elapsed() < 8000, qPrintable(QString::number(timer.elapsed())));
    QVERIFY(silent.reported.isEmpty());
    timer.restart();
    sender->close();  // a close waits for none
    QVERIFY2(timer.elapsed() < 3000, qPrintable(QString::number(timer.elapsed())));
    service_->set_report_delay(0);

    QVERIFY(QDir(content_->path() + "/Archives").removeRecursively());
    sender = std::make_shared<ReportSender>();
    QMap<QString, int> before;
    for (const FileSpec& f : product.main_files)
        before[f.key] = service_->report_count(f.key);
    Recorder answered;
    run(product, answered);
    QVERIFY(sender->wait_idle(10000));
    for (const FileSpec& f : product.main_files)
        QCOMPARE(service_->report_count(f.key), before[f.key] + 1);
    QVERIFY(test::wait_until([&] {
        std::lock_guard<std::mutex> l(answered.m);
        return answered.reported.size() == 3;
    }));
}

// A report that finds no connection (the service restarting) goes out once
// the service answers again, and is counted once.
void TestInstallRun::report_without_a_connection_is_sent_again()
{
    const DemoAccount account = service_->account();
    const int before = service_->report_count("refused-key");
    ReportSender sender;
    std::atomic<int> heard{0};
    std::atomic<bool> accepted{false};
    service_->refuse_connections_for(1200);
    sender.send(ReportSender::Report{"Refused.zip",
                                     service_->api_url() + "/download",
                                     {account.client_user.toStdString(), account.client_password.toStdString()},
                                     "refused-key",
                                     [&](bool ok) {
                                         accepted = ok;
                                         ++heard;
                                     }});
    QVERIFY(sender.wait_idle(15000));
    QCOMPARE(heard.load(), 1);
    QVERIFY(accepted.load());
    QCOMPARE(service_->report_count("refused-key"), before + 1);
}

// While another run (of this program or another copy, maybe on another
// machine) holds the product or one of its archives, a run writes nothing
// and stops with its reason.
void TestInstallRun::another_run_holding_the_product_stops_this_one_data()
{
    QTest::addColumn<bool>("archive");  // the lock held is an archive's, not the product's
    QTest::newRow("the product") << false;
    QTest::newRow("an archive") << true;
}
void TestInstallRun::another_run_holding_the_product_stops_this_one()
{
    QFETCH(bool, archive);
    const QString archives = content_->path() + "/Archives";
    QDir().mkpath(archives);
    QLockFile held(archive ? RunLocks::archive_lock(archives, "Piano.part2.rar")
                           : RunLocks::product_lock(archives, mixed_.title));
    QVERIFY(held.tryLock(0));
    adjust_ = [](RunConfig& config) { config.lock_wait_ms = 200; };
    const int fetched = service_->request_count("/files/Piano.part1.rar");
    Recorder rec;
    run(mixed_, rec);
    QCOMPARE(rec.failed_kind, RunFailure::Kind::Locked);
    QCOMPARE(stopped_line(RunFailure{rec.failed_kind, 0, rec.failed, rec.failed_key}),
             QStringLiteral("Stopped: another copy of the program is installing this product"));
    QCOMPARE(service_->request_count("/files/Piano.part1.rar"), fetched);
    QCOMPARE(archives_in(archives), QStringList());
    QVERIFY(!QFileInfo::exists(content_->path() + "/Grand Piano"));
    held.unlock();
    Recorder after;
    run(mixed_, after);
    QVERIFY2(after.failed.isEmpty(), qPrintable(after.failed));
}

QTEST_GUILESS_MAIN(TestInstallRun)
#include "test_install_run.moc"
