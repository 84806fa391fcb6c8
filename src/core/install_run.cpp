#include "core/install_run.h"

#include "core/archive_download.h"
#include "core/archive_unpack.h"
#include "core/extraction_set.h"
#include "core/log.h"
#include "core/path_safety.h"
#include "core/product_manifest.h"
#include "core/report_sender.h"
#include "core/run_locks.h"
#include "core/unpack_pool.h"

#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <vector>

namespace hrd {

namespace {

QStringList names_of(const QVector<RunLink>& links)
{
    QStringList names;
    names.reserve(links.size());
    for (const RunLink& l : links)
        names << l.filename;
    return names;
}

// Runs `work(session, index)` for 0 .. count-1 in up to `lanes` lanes, each
// on a thread (the calling one among them) and a connection of its own,
// taking the next index in turn. The run's threads keep its priority.
void in_lanes(const RunContext& run, int count, int lanes, const std::function<void(http::Session&, int)>& work)
{
    lanes = std::max(1, std::min(lanes, count));
    std::vector<std::unique_ptr<http::Session>> sessions;
    sessions.reserve(static_cast<size_t>(lanes));
    for (int i = 0; i < lanes; ++i)
        sessions.push_back(std::make_unique<http::Session>());
    std::atomic<int> next{0};
    auto lane = [&](http::Session* session) {
        for (int index = next++; index < count; index = next++)
            work(*session, index);
    };
    std::vector<std::thread> others;
    for (int i = 1; i < lanes; ++i)
        others.emplace_back(
            [&run, &lane](http::Session* session) {
                run.lower_priority_if_asked();
                lane(session);
            },
            sessions[static_cast<size_t>(i)].get());
    lane(sessions.front().get());
    for (std::thread& t : others)
        t.join();
}

// How long a run with reports of its own waits for them at its end.
constexpr int kOwnReportsWaitMs = 60000;

}  // namespace

InstallRun::InstallRun(RunConfig config, RunEventSink sink, std::shared_ptr<StopFlags> flags)
    : run_(std::move(config), std::move(sink), std::move(flags)), reports_(run_.config().reports)
{
    if (!reports_) {
        reports_ = std::make_shared<ReportSender>();
        own_reports_ = true;
    }
}

InstallRun::~InstallRun()
{
    if (worker_.joinable())
        worker_.join();
    if (own_reports_)
        reports_->close();
}

void InstallRun::start()
{
    worker_ = std::thread([this] {
        run_.lower_priority_if_asked();
        work();
        RunPhase last = phase_.load();
        if (!is_final(last))
            last = RunPhase::Stopped;
        // Written before the locks go: the next run reads what this one left.
        QString error;
        if (manifest_ && !manifest_->finish(last == RunPhase::Succeeded, &error))
            log_line(error);
        locks_.reset();
        phase_ = last;
        log(QStringLiteral("Run phase:"), phase_name(last));
        finished_ = true;
        // The run's last event: its threads are done.
        run_.send(run_events::Phase{last, final_failure_});
    });
}

void InstallRun::wait()
{
    if (worker_.joinable())
        worker_.join();
    if (own_reports_)
        reports_->wait_idle(kOwnReportsWaitMs);
}

void InstallRun::enter(RunPhase phase, const RunFailure& failure)
{
    phase_ = phase;
    if (is_final(phase)) {
        final_failure_ = failure;  // told once the threads are done
        return;
    }
    log(QStringLiteral("Run phase:"), phase_name(phase));
    run_.send(run_events::Phase{phase, RunFailure{}});
}

void InstallRun::fail(const QString& fallback)
{
    RunFailure failure = run_.failure();
    if (failure.kind == RunFailure::Kind::None)
        failure = RunFailure{RunFailure::Kind::Other, 0, fallback, QString()};
    log(QStringLiteral("Installation of"), run_.config().product_title, QStringLiteral("stopped:"), failure.detail);
    enter(RunPhase::Failed, failure);
}

void InstallRun::work()
{
    const RunConfig& config = run_.config();
    log_line(QStringLiteral("Start creating a proc pool..."));
    log(QStringLiteral("System has"), config.processors, QStringLiteral("cores."));
    log(QStringLiteral("System total links:"), config.links.size());

    enter(RunPhase::Probing);
    if (!take_locks())
        return fail();
    keep_manifest();
    probe_sizes();
    if (run_.stopping())
        return;
    const int64_t total = count_sizes();
    log(QStringLiteral("Total size of chunk:"), static_cast<long long>(total));
    run_.send(run_events::Totals{RunStage::Download, total});

    enter(RunPhase::CheckingSpace);
    std::unique_ptr<UnpackPool> pool;
    if (!config.only_download) {
        QVector<RunLink> set;
        for (const RunLink& l : config.links)
            if (is_extracted(l.filename))
                set << l;
        log(QStringLiteral("Name links:"), names_of(set));
        pool = std::make_unique<UnpackPool>(run_, set, names_of(config.links));
    }
    if (!check_space(pool.get()))
        return fail();

    enter(RunPhase::Transferring);
    if (pool) {
        pool->totals().send(run_.sink());
        log_line(QStringLiteral("Start unrar pool"));
        pool->start(extraction_pool_size(config.processors, config.core_num, pool->size()));
    }
    const bool all_on_disk = download_all(pool.get());
    if (run_.stopping())
        return;  // the pool's tasks end at their next check
    if (!all_on_disk) {
        // What was unpacked stays; Resume finds the archives complete and
        // unpacks them again with the rest.
        run_.abandon();
        pool.reset();
        log_line(QStringLiteral("Cannot execute extraction - Download has failed."));
        return fail(QStringLiteral("A download has failed."));
    }
    if (!pool)
        return enter(RunPhase::Succeeded);
    // Archives unpacked meanwhile may go now: a later download can no longer
    // fail and make Resume fetch them again.
    pool->allow_deletions();
    enter(RunPhase::Unpacking);
    if (!pool->wait()) {
        if (!run_.stopping())
            fail();
        return;
    }
    enter(RunPhase::Succeeded);
}

void InstallRun::keep_manifest()
{
    // Read once the product is ours: no other run writes its manifest now.
    const RunConfig& config = run_.config();
    if (config.only_download || config.manifests_folder.isEmpty())
        return;
    QStringList unpacked;
    for (const RunLink& l : config.links)
        if (is_extracted(l.filename))
            unpacked << l.filename;
    manifest_ = std::make_shared<InstallManifest>(manifest_path(config.manifests_folder, config.product_title),
                                                  config.product_title, unpacked);
    run_.keep_manifest(manifest_);
}

bool InstallRun::take_locks()
{
    // A lock file takes a block of the disk; without room for them the run
    // ends for lack of space before it writes anything.
    constexpr int64_t kLockFileRoom = 4096;
    const int64_t lock_room = kLockFileRoom * (run_.config().links.size() + 1);
    if (!run_.room_in(run_.archives_dir(), lock_room))
        return false;
    locks_ = std::make_unique<RunLocks>();
    QString held;
    bool unwritable = false;
    if (locks_->take(run_.archives_dir(), run_.config().product_title, names_of(run_.config().links),
                     run_.config().lock_wait_ms, held, unwritable)) {
        log(QStringLiteral("Holding the locks of %1 and its %2 archives.")
                .arg(run_.config().product_title)
                .arg(run_.config().links.size()));
        // Nothing else writes the product folder now: what an ended run left
        // half-done there goes.
        clear_unpacking_leftovers(run_.product_dir());
        return true;
    }
    locks_.reset();
    // A lock file the disk refuses does not tell why; the disk filling since
    // the check above is told as what it is.
    if (unwritable && !run_.room_in(run_.archives_dir(), lock_room))
        return false;
    if (unwritable)
        return run_.record_failure(RunFailure::Kind::WriteFailed,
                                   QStringLiteral("Cannot write the lock file %1; nothing was written.").arg(held));
    return run_.record_failure(RunFailure::Kind::Locked,
                               QStringLiteral("Another run is installing %1 (%2 is held); nothing was written.")
                                   .arg(run_.config().product_title, held));
}

void InstallRun::probe_one(http::Session& session, const RunLink& link, std::optional<ProbeFacts>& out) const
{
    http::Options options = run_.config().transfer_options;
    options.headers.push_back("Accept-Encoding: identity");
    options.should_stop = [this] { return run_.stopping(); };
    out = probe_archive(session, link.link.toStdString(), options);
}

void InstallRun::probe_sizes()
{
    const QVector<RunLink>& links = run_.config().links;
    std::vector<std::optional<ProbeFacts>> found(static_cast<size_t>(links.size()));
    in_lanes(run_, links.size(), run_.config().probe_connections, [&](http::Session& session, int index) {
        if (!run_.stopping())
            probe_one(session, links[index], found[static_cast<size_t>(index)]);
    });
    QStringList recorded;
    for (int i = 0; i < links.size(); ++i) {
        const auto& facts = found[static_cast<size_t>(i)];
        if (!facts)
            continue;
        run_.record_probe(links[i].filename, *facts);
        track_download_size_[links[i].filename] = facts->size;
        recorded << QStringLiteral("%1: %2").arg(links[i].filename).arg(facts->size);
    }
    log(QStringLiteral("Sizes:"), recorded);
}

int64_t InstallRun::count_sizes()
{
    // The card's total: the probed sizes, and for an archive the probe could
    // not size, its size when it is complete on disk (it is skipped, not fetched).
    int64_t total = 0;
    for (const RunLink& l : run_.config().links) {
        int64_t size = run_.probed_size(l.filename);
        if (size < 0) {
            const QString path = path_under(run_.archives_dir(), l.filename);
            const QFileInfo file(path);
            const DiskFacts disk{file.isFile() ? file.size() : -1, read_partial_record(path)};
            const AttemptPlan plan = plan_attempt(std::nullopt, disk);
            if (plan.kind == AttemptPlan::Kind::AlreadyComplete && disk.record)
                size = plan.size;
        }
        if (size < 0)
            continue;
        run_.set_counted_size(l.filename, size);
        total = saturating_add(total, size);
    }
    return total;
}

int64_t InstallRun::unpacked_estimate(UnpackPool& pool)
{
    // Archives complete on disk tell what they add from their listings; the
    // others are estimated from their download sizes.
    int64_t known_net = 0;
    int64_t known_unpacked = 0;
    for (int i = 0; i < pool.size(); ++i) {
        int64_t download = 0;
        bool on_disk = true;
        for (const QString& name : pool.needs(i)) {
            download = saturating_add(download, std::max<int64_t>(run_.counted_size(name), 0));
            const QString path = path_under(run_.archives_dir(), name);
            const QFileInfo file(path);
            const DiskFacts disk{file.isFile() ? file.size() : -1, read_partial_record(path)};
            on_disk = on_disk && plan_attempt(run_.probe_of(name), disk).kind == AttemptPlan::Kind::AlreadyComplete;
        }
        pool.totals().add(pool.link(i).filename, download);
        if (!on_disk)
            continue;
        ArchiveUnpack archive(run_, pool.link(i));
        if (!archive.list_quietly())
            continue;
        const std::vector<PlannedFile> files = archive.planned_files();
        int64_t unpacked = 0;
        for (const PlannedFile& f : files)
            unpacked = saturating_add(unpacked, f.size);
        pool.totals().known(pool.link(i).filename, unpacked);
        known_unpacked = saturating_add(known_unpacked, unpacked);
        known_net = saturating_add(known_net, space_to_unpack(run_.product_dir(), files));
    }
    return saturating_add(known_net, std::max<int64_t>(pool.totals().total() - known_unpacked, 0));
}

bool InstallRun::check_space(UnpackPool* pool)
{
    // What the run will add to the disk: the archives still to come and, for
    // an install, the unpacked files (archives are deleted, when set, only
    // after all of them are unpacked). Nothing is written when it cannot fit.
    // An archive the probe could not size is held against the disk once its
    // answer tells its length, before its first byte is written.
    for (const RunLink& l : run_.config().links) {
        const int64_t expected = run_.probed_size(l.filename);
        if (expected < 0)
            continue;
        const QFileInfo on_disk(path_under(run_.archives_dir(), l.filename));
        run_.space().expect(l.filename, expected, on_disk.isFile() ? on_disk.size() : 0);
    }
    const int64_t unpacked = pool ? unpacked_estimate(*pool) : 0;
    return run_.room_for(unpacked);
}

bool InstallRun::download_all(UnpackPool* pool)
{
    const QVector<RunLink>& links = run_.config().links;
    log_line(QStringLiteral("Starting download pool"));
    log(QStringLiteral("Total links:"), links.size());
    ArchiveDownload::Arriving arriving;
    if (pool)
        arriving = [pool](const QString& name, const std::shared_ptr<GrowingArchive>& archive) {
            pool->arriving(name, archive);
        };
    std::atomic<int> on_disk{0};
    // Each lane takes the next archive in order, on a connection of its own.
    in_lanes(run_, links.size(), run_.config().parallel_downloads, [&](http::Session& session, int index) {
        if (run_.halted() || run_.no_new_downloads())
            return;
        const RunLink& link = links[index];
        ArchiveDownload download(run_, session, link, arriving);
        if (!download.run())
            return;
        ++on_disk;
        if (!download.was_on_disk())
            report(link.filename);
        if (pool)
            pool->on_disk(link.filename);
    });
    return on_disk.load() == links.size() && !run_.halted();
}

void InstallRun::report(const QString& filename)
{
    const RunConfig& config = run_.config();
    std::vector<const FileEntry*> entries;
    for (const FileEntry& entry : config.entries)
        if (entry.filename == filename)
            entries.push_back(&entry);
    const service::ClientCredentials client{config.client_auth ? config.client_auth->first : std::string(),
                                            config.client_auth ? config.client_auth->second : std::string()};
    for (size_t i = 0; i < entries.size(); ++i) {
        ReportSender::Report report{filename, QString::fromStdString(config.report_url), client, entries[i]->key, {}};
        // The card counts the download once its last report went out.
        if (i + 1 == entries.size())
            report.sent = [sink = run_.sink(), filename](bool) {
                if (sink)
                    sink(run_events::Reported{filename});
            };
        reports_->send(std::move(report));
    }
}

bool InstallRun::run_extraction(const QVector<RunLink>& links)
{
    UnpackPool pool(run_, links, names_of(links));
    pool.allow_deletions();
    for (int i = 0; i < pool.size(); ++i)
        pool.totals().add(links[i].filename, 0);
    pool.start(extraction_pool_size(run_.config().processors, run_.config().core_num, links.size()));
    for (const RunLink& l : links)
        pool.on_disk(l.filename);
    return pool.wait();
}

bool InstallRun::unrar_task(const RunLink& link)
{
    return run_extraction({link});
}

}  // namespace hrd
