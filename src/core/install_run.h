#pragma once

// One run of a product, as phases entered one after another in one place:
//
//   Probing        takes the locks of the product and its archives, asks the
//                  server for every archive's size (a few at once)
//   CheckingSpace  holds what the run will add to the disk against its free space
//   Transferring   downloads the archives not complete on disk (a few at once,
//                  each going on where it stopped after a lost connection); an
//                  install unpacks each archive with a small pool of threads as
//                  soon as it is on disk, a large ZIP archive as it downloads
//   Unpacking      every archive is on disk: the pool finishes
//   Succeeded, Failed, Stopped
//
// Widget-free: everything it has to tell the card goes out as RunEvents
// through one callback, called on the worker threads, which must only post
// them to the GUI thread. The final phase is the run's last event (download
// reports, sent beside the run, may be told after it).

#include "core/run_context.h"
#include "core/run_event.h"

#include <QString>
#include <QVector>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <thread>

namespace hrd {

class InstallManifest;
class ReportSender;
class RunLocks;
class UnpackPool;

class InstallRun {
public:
    InstallRun(RunConfig config, RunEventSink sink, std::shared_ptr<StopFlags> flags);
    ~InstallRun();  // waits for the worker
    InstallRun(const InstallRun&) = delete;
    InstallRun& operator=(const InstallRun&) = delete;

    void start();  // starts the run's worker
    // Waits for the worker; with reports of its own (none was given), also
    // for them (a bounded time).
    void wait();
    bool finished() const { return finished_.load(); }
    RunPhase phase() const { return phase_.load(); }

    // Unpacking alone, for archives all on disk (benchmarks and fuzzing):
    // the pool over `links`, or one archive on the calling thread.
    bool run_extraction(const QVector<RunLink>& links);  // false when a task failed or a stop came
    bool unrar_task(const RunLink& link);                // false on failure or stop

    // The sizes the probe recorded (file name -> bytes), once Probing is over.
    const std::map<QString, int64_t>& track_download_size() const { return track_download_size_; }

private:
    void work();
    // The one place the run changes phase. A final phase is told by the
    // worker as its last act, once every thread of the run has ended.
    void enter(RunPhase phase, const RunFailure& failure = {});
    // Enters Failed with the run's first failure (`fallback` when none was recorded).
    void fail(const QString& fallback = QStringLiteral("The installation has failed."));
    bool take_locks();
    void keep_manifest();
    void probe_sizes();
    void probe_one(http::Session& session, const RunLink& link, std::optional<ProbeFacts>& out) const;
    int64_t count_sizes();
    bool check_space(UnpackPool* pool);
    int64_t unpacked_estimate(UnpackPool& pool);
    bool download_all(UnpackPool* pool);
    void report(const QString& filename);

    RunContext run_;
    std::shared_ptr<ReportSender> reports_;
    bool own_reports_ = false;
    std::unique_ptr<RunLocks> locks_;
    std::shared_ptr<InstallManifest> manifest_;  // none for a download-only run or without a manifests folder
    std::map<QString, int64_t> track_download_size_;
    std::atomic<RunPhase> phase_{RunPhase::Probing};
    RunFailure final_failure_;
    std::atomic<bool> finished_{false};
    std::thread worker_;
};

}  // namespace hrd
