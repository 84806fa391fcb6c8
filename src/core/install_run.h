#pragma once

// One download run of a product: probing the archives' sizes, downloading them
// (a few at once, each going on where it stopped after a lost connection), and
// for an install unpacking each archive with a small pool of threads as soon
// as it is on disk, while the next ones download; a ZIP archive whose end the
// server sends ahead is unpacked as its bytes come in. Widget-free: everything it
// has to tell the card goes out as RunEvents through one callback, called on
// the worker threads, which must only post them to the GUI thread.

#include "core/catalogue.h"
#include "core/figures.h"
#include "core/http.h"
#include "core/partial_download.h"
#include "core/platform.h"
#include "core/progress.h"
#include "core/rar_listing.h"
#include "core/run_event.h"

#include <QString>
#include <QVector>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace hrd {

class GrowingArchive;
class ZipReader;

// Stop requests for a run's workers: written by the GUI thread, read by
// workers. A card gives each run flags of its own, so that cancelling one run
// leaves the card free to run again.
struct StopFlags {
    std::atomic<bool> app_exited{false};
    std::atomic<bool> app_logged_out{false};
    std::atomic<bool> cancelled{false};  // this run alone was stopped (its bytes are kept)
    bool stop_requested() const { return app_exited.load() || app_logged_out.load() || cancelled.load(); }
};

struct RunLink {
    QString filename;
    QString link;  // spaces already replaced by "+"
};

// Archives of one run that download at the same time, each on its own connection.
constexpr int kParallelDownloads = 2;

// Pauses before the automatic retries of a lost connection: five retries,
// about a minute in all.
inline std::vector<int> default_retry_pauses_ms()
{
    return {2000, 4000, 8000, 16000, 30000};
}

struct RunConfig {
    QString product_title;
    QVector<RunLink> links;      // the run's link list
    QVector<FileEntry> entries;  // the card's file entries (for download reports)
    bool only_download = false;
    std::function<QString()> content_dir;  // the content directory at the moment of use
    std::function<bool()> del_archives;    // the deletion setting at the moment of use
    int core_num = 4;
    int processors = 1;
    Platform platform = current_platform();
    QString embedded_unar;   // the extractor among the resources
    std::string report_url;  // download report address
    std::optional<std::pair<std::string, std::string>> client_auth;
    http::Options transfer_options;     // time limits of the size probe and downloads
    int unknown_line_pause_ms = 10000;  // pause after an extractor line naming an unknown file
    int byte_batch_ms = 50;             // byte counts are sent at most this often
    int row_bytes_ms = 250;             // a row's byte report is sent at most this often
    // Free space of a folder's file system, asked before downloading and
    // before unpacking each archive.
    FreeSpaceFunction free_space = free_space_of;
    int parallel_downloads = kParallelDownloads;
    // An install's ZIP archives of this size or more are unpacked while they
    // download (their end is fetched ahead, a small part of them).
    int64_t unpack_early_from = int64_t{4} * 1024 * 1024;
    // A lost connection is retried after each of these pauses in turn (an
    // attempt that brought bytes starts the count again); when they are
    // spent the download has failed.
    std::vector<int> retry_pauses_ms = default_retry_pauses_ms();
};

class InstallRun {
public:
    InstallRun(RunConfig config, RunEventSink sink, std::shared_ptr<StopFlags> flags);
    ~InstallRun();  // waits for the workers
    InstallRun(const InstallRun&) = delete;
    InstallRun& operator=(const InstallRun&) = delete;

    void start();  // starts the first worker (start_pool)
    void wait();
    bool finished() const { return finished_.load(); }

    // The stages, public so that tests and benchmarks can drive them one by one.
    void start_pool();
    std::optional<int64_t> process_total_down_size(const QVector<RunLink>& links);
    // Downloads the archives not yet complete on disk, up to
    // config.parallel_downloads at once; true when every one is on disk.
    bool start_download_pool(const QVector<RunLink>& links);
    // One archive, with the automatic retries; true when it is complete on disk.
    bool download_task(http::Session& session, const RunLink& link);
    void downloaded_file(const QString& filename);
    // Unpacks archives that are all on disk with the pool.
    bool run_extraction(const QVector<RunLink>& links);  // false when a task failed or a stop came
    bool unrar_task(const RunLink& link);                // false on failure or stop

    bool has_download_failed() const { return has_download_failed_.load(); }
    const std::map<QString, int64_t>& track_download_size() const { return track_download_size_; }

private:
    class Batcher;
    class RowBytes;
    class TaskProgress;
    class Unpacker;
    class ExtractTotals;
    struct Transfer;
    enum class Attempt { Done, Lost, Restart, Failed, Stopped };
    enum class TaskEnd { Done, Later, Failed };  // Later: unpack again once the archive is on disk
    bool stopping() const { return flags_->stop_requested(); }
    // A stop, or the run's downloads failed so unpacking is given up.
    bool halted() const { return stopping() || abandoned_.load(); }
    // A file of that name with the probed size and no record of a partial download.
    bool complete_on_disk(const QString& filename) const;
    bool skip_complete(const RunLink& link);
    std::optional<int64_t> unpacked_size(const RunLink& link) const;  // quietly; nothing when unreadable
    Attempt attempt_download(http::Session& session, const RunLink& link, const QString& path, Transfer& transfer);
    void finish_download(const RunLink& link, Transfer& transfer);
    // For an install's ZIP archive: fetches the end of the archive ahead and
    // hands the archive to the pool, to unpack it while it downloads; nothing
    // when that cannot be done (the archive is unpacked once on disk).
    std::shared_ptr<GrowingArchive> unpack_while_downloading(http::Session& session, const RunLink& link,
                                                             const QString& path);
    TaskEnd unpack_task(const RunLink& link, const std::shared_ptr<GrowingArchive>& stream,
                        std::unique_ptr<TaskProgress>& progress);
    void keep_archive(const QString& filename);  // takes back a deletion waiting for the downloads' end
    // True when the record tells the file the size probe saw.
    bool same_as_probed(const QString& filename, const PartialRecord& record) const;
    void enter_trouble(bool& in_trouble, int retry, int retries, int pause_ms);
    // The one place the run changes phase; a final phase is told by the first
    // worker as its last act.
    void enter(RunPhase phase, const RunFailure& failure = {});
    void send(const RunEvent& event) const
    {
        if (sink_)
            sink_(event);
    }
    void leave_trouble(bool& in_trouble);
    std::optional<int64_t> check_archive(const RunLink& link);  // the unpacked size, or nothing (failure recorded)
    void archive_on_disk(const QString& filename);
    http::Options archive_options() const;  // the size probe's and the downloads' requests
    QString archives_dir() const;
    QString product_dir() const;
    void fail_download(RunFailure::Kind kind, const QString& line, Batcher& bytes, long status = 0);
    void abandon_download(const QString& path);  // a failed download's file and record are not kept
    // Tells the card the run's first failure (`fallback` when none was recorded).
    void fail_run(const QString& fallback = QStringLiteral("The installation has failed."));
    // False (with the failure kept) when `needed` bytes do not fit on the
    // content folder's file system.
    bool enough_free_space(int64_t needed);
    // What the downloads will add to the disk: each archive's announced size
    // less what a file of its name already holds.
    int64_t bytes_still_to_download(const QVector<RunLink>& links) const;
    // Logs the line and keeps the run's first failure; returns false.
    bool record_failure(RunFailure::Kind kind, const QString& why, long status = 0);
    // A local write failure: the disk is full, or another refusal.
    bool record_write_failure(const QString& why, const QString& system_error);
    // `progress` is made on first use and kept by the caller. For an archive
    // still `growing`, what cannot be read sets `later` instead of failing the task.
    bool extract_zip(const RunLink& link, ZipReader& zip, const QString& source, const QString& destination,
                     bool& stopped, std::unique_ptr<TaskProgress>& progress, bool growing, bool& later);
    bool extract_rar(const RunLink& link, const QString& source, const QString& destination, bool& stopped);
    // The external extractor, once, for a set the in-process reader could not
    // unpack; `damage` is what the reader found damaged, if anything (the set
    // is deleted when the extractor fails too).
    bool extract_rar_externally(const RunLink& link, const QString& source, const QString& destination,
                                const std::vector<RarEntry>& entries, const QStringList& volumes,
                                TaskProgress& progress, const QString& damage, bool& stopped);
    void delete_archive(const QString& filename, const QString& source);
    void delete_when_allowed(const QString& filename, const QString& source);
    void delete_damaged(const QStringList& paths);
    void sleep_unless_stopped(int ms) const;

    const RunConfig config_;  // read by every worker: never detached or changed after the start
    RunEventSink sink_;
    RunPhase phase_ = RunPhase::Probing;  // written by the first worker only
    RunFailure final_failure_;
    std::shared_ptr<StopFlags> flags_;
    std::map<QString, int64_t> track_download_size_;
    std::map<QString, PartialRecord> probe_records_;  // the validators the size probe saw
    std::atomic<bool> has_download_failed_{false};
    std::atomic<bool> local_failure_{false};
    std::atomic<bool> connection_gone_{false};  // a lost connection spent its retries: no new archive starts
    std::atomic<bool> abandoned_{false};
    std::mutex trouble_mutex_;
    int lanes_in_trouble_ = 0;
    std::mutex ready_mutex_;
    std::function<void(const QString&)> on_archive_ready_;  // set while an install unpacks during downloads
    std::function<void(const QString&, const std::shared_ptr<GrowingArchive>&)> on_archive_arriving_;
    std::mutex deletion_mutex_;
    bool deletion_allowed_ = false;                                // every download of the run has succeeded
    std::vector<std::pair<QString, QString>> deferred_deletions_;  // file name, path
    std::unique_ptr<ExtractTotals> extract_totals_;
    std::atomic<bool> finished_{false};
    std::mutex failure_mutex_;
    RunFailure failure_;
    std::thread first_worker_;
};

}  // namespace hrd
