#pragma once

// What the parts of an install run share: its settings, its stop flags, the
// mediator through which the clock and the disk come in, the event stream
// towards the card, the run's first failure, and the small helpers that turn
// counts into events at a pace the GUI thread can take.

#include "core/catalogue.h"
#include "core/download_decisions.h"
#include "core/figures.h"
#include "core/http.h"
#include "core/platform.h"
#include "core/progress.h"
#include "core/run_event.h"

#include <QString>
#include <QVector>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace hrd {

class ReportSender;
class InstallManifest;
struct ManifestFile;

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

// How the clock and the disk come into the engine. The run asks nothing of
// them but through this; tests give a mediator of their own to make time
// pass or the disk fill up.
class RunMediator {
public:
    virtual ~RunMediator() = default;
    virtual std::chrono::steady_clock::time_point now() const { return std::chrono::steady_clock::now(); }
    // Waits `ms`, or less once `stop` says so (asked every 50 ms).
    virtual void sleep(int ms, const std::function<bool()>& stop) const;
    // The free space of a folder's file system; nothing when it cannot be told.
    virtual std::optional<int64_t> free_space(const QString& folder) const { return free_space_of(folder); }
};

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
    // Sends the download reports beside the run; the run makes one of its own
    // when none is given (a program gives all its runs one).
    std::shared_ptr<ReportSender> reports;
    http::Options transfer_options;     // time limits of the size probe and downloads
    int unknown_line_pause_ms = 10000;  // pause after an extractor line naming an unknown file
    int byte_batch_ms = 50;             // byte counts are sent at most this often
    int row_bytes_ms = 250;             // a row's byte report is sent at most this often
    std::shared_ptr<const RunMediator> mediator = std::make_shared<RunMediator>();
    int parallel_downloads = kParallelDownloads;
    // Connections of the size probe, each asking for a share of the archives.
    int probe_connections = 4;
    // An install's ZIP archives of this size or more are unpacked while they
    // download (their end is fetched ahead, a small part of them).
    int64_t unpack_early_from = int64_t{4} * 1024 * 1024;
    // A lost connection is retried after each of these pauses in turn; only
    // progress (the file growing past its furthest byte) starts the count
    // again. When they are spent, or after kLongestWithoutProgress without
    // progress, the download has failed.
    std::vector<int> retry_pauses_ms = default_retry_pauses_ms();
    // How long the run waits for another holder of its locks to let go.
    int lock_wait_ms = 2000;
    // Whether the run's threads work at a lowered CPU and I/O priority, asked
    // at the moment of use (none: at the normal priority).
    std::function<bool()> in_background;
    // The folder the product's manifest is written to as it installs (empty:
    // none is written).
    QString manifests_folder;
};

// The progress row the calling worker thread is busy with, so that a failure
// it records names its row.
class RowScope {
public:
    explicit RowScope(const QString& key);
    ~RowScope();
    RowScope(const RowScope&) = delete;
    RowScope& operator=(const RowScope&) = delete;
    static QString current();

private:
    QString previous_;
};

// What the run has yet to write, held against the free space of the
// content folder's file system before each archive unpacks: the bytes of
// the downloads still to come, and what the archives unpacking at the same
// time have claimed.
class SpaceLedger {
public:
    // An archive still to come: its size and how much of it is on disk now
    // (`on_disk` keeps the second in step as its bytes arrive; a file
    // started again from its first byte holds less).
    void expect(const QString& filename, int64_t size, int64_t on_disk);
    void on_disk(const QString& filename, int64_t bytes);
    // The bytes the expected archives still need on the disk.
    int64_t downloads_to_come() const;
    // An archive unpacking: what it was held to need, kept in step with what
    // it has written so far (that is on the disk already), until released.
    void claim(const QString& archive, int64_t bytes);
    void wrote(const QString& archive, int64_t bytes);
    void release(const QString& archive);
    // What the archives unpacking still have to write.
    int64_t claimed() const;

private:
    struct Expected {
        int64_t size = 0;
        int64_t on_disk = 0;
    };
    static int64_t still_to_write(const std::map<QString, Expected>& items);
    mutable std::mutex mutex_;
    std::map<QString, Expected> archives_;
    std::map<QString, Expected> claims_;
};

class RunContext {
public:
    RunContext(RunConfig config, RunEventSink sink, std::shared_ptr<StopFlags> flags);

    const RunConfig& config() const { return config_; }
    const RunMediator& mediator() const { return *config_.mediator; }
    void send(const RunEvent& event) const
    {
        if (sink_)
            sink_(event);
    }
    const RunEventSink& sink() const { return sink_; }

    bool stopping() const { return flags_->stop_requested(); }
    // A stop, or the run's downloads failed so unpacking is given up.
    bool halted() const { return stopping() || abandoned_.load(); }
    void abandon() { abandoned_ = true; }
    // No further archive starts: a download failed for good, or the disk refuses writes.
    bool no_new_downloads() const { return downloads_closed_.load(); }
    void close_downloads() { downloads_closed_ = true; }
    // Waits `ms` unless the run halts meanwhile.
    void sleep_unless_halted(int ms) const;

    QString archives_dir() const;
    QString product_dir() const;

    // Whether the run's threads work at a lowered CPU and I/O priority now.
    bool in_background() const { return config_.in_background && config_.in_background(); }
    // Lowers the calling thread's priority when the run is in the
    // background (each thread of the run calls it as it starts); a step that
    // fails is logged and the work goes on.
    void lower_priority_if_asked() const;

    // The install's manifest, kept as files are put in place (none: no
    // manifest is written, as for a download-only run).
    void keep_manifest(std::shared_ptr<InstallManifest> manifest) { manifest_ = std::move(manifest); }
    // A file (or link) of the archive is in place in the product folder.
    void installed(const ManifestFile& file) const;

    // What the size probe saw of each archive: recorded before the transfers
    // begin, read-only after.
    void record_probe(const QString& filename, const ProbeFacts& facts) { probes_[filename] = facts; }
    std::optional<ProbeFacts> probe_of(const QString& filename) const;
    int64_t probed_size(const QString& filename) const;  // -1: not known

    SpaceLedger& space() { return space_; }
    // True when `bytes` more fit on the content folder's file system beside
    // what the run still has to write (a file system that cannot be measured
    // is not held against the run); otherwise the run's failure is recorded
    // ("Not enough free space: ...").
    bool room_for(int64_t bytes);
    // room_for and, when there is room, `hold` (which enters the bytes in
    // the ledger) as one step: two parts of the run that check at the same
    // moment never both count on the same free bytes.
    bool reserve(int64_t bytes, const std::function<void()>& hold);
    // The same for `bytes` to be written in `folder` before the run's own
    // check (its lock files): a disk filled by another program is told as
    // one before the run writes anything.
    bool room_in(const QString& folder, int64_t bytes);
    // The size the card's download total holds for an archive (the probe's,
    // or for one the probe could not size, its size complete on disk); -1: none.
    void set_counted_size(const QString& filename, int64_t size) { counted_[filename] = size; }
    int64_t counted_size(const QString& filename) const;

    // Logs the line and keeps the run's first failure (naming the row the
    // calling thread is busy with); returns false.
    bool record_failure(RunFailure::Kind kind, const QString& why, long status = 0);
    // A local write failure, judged by its error code: the disk (or the
    // user's quota) is full, or another refusal. No further archive starts.
    bool record_write_failure(const QString& why, int error_code);
    RunFailure failure() const;

    // A download lane is retrying a lost connection, or its transfer goes on
    // again: the card hears of the first lane in trouble and of the last one out.
    void enter_trouble(const run_events::Trouble& trouble);
    // A later retry of a lane already in trouble: its number and pause are
    // told (the card counts them down) without counting the lane again.
    void retry_trouble(const run_events::Trouble& trouble);
    void leave_trouble();

private:
    const RunConfig config_;  // read by every worker: never detached or changed after the start
    RunEventSink sink_;
    std::shared_ptr<StopFlags> flags_;
    std::shared_ptr<InstallManifest> manifest_;
    std::map<QString, ProbeFacts> probes_;
    std::map<QString, int64_t> counted_;
    SpaceLedger space_;
    std::mutex reserve_mutex_;
    std::atomic<bool> abandoned_{false};
    std::atomic<bool> downloads_closed_{false};
    mutable std::mutex failure_mutex_;
    RunFailure failure_;
    std::mutex trouble_mutex_;
    int lanes_in_trouble_ = 0;
};

// True when an error code of a write means the disk (or the user's quota) is full.
bool means_disk_full(int error_code);

// Sends a row's progress events, at most one per whole percent.
class RowEvents {
public:
    RowEvents(const RunEventSink& out, QString type, QString key);
    void send(double percent, bool decimal);

private:
    const RunEventSink* emit_;
    QString type_;
    QString key_;
    long long last_whole_ = -1;
};

// A row's byte reports for its figures line: the first at once, then at most
// every `ms` milliseconds, and the last one at the row's end.
class RowBytes {
public:
    RowBytes(const RunEventSink& sink, int ms, QString key);
    void start(int64_t done, int64_t total);
    void update(int64_t done);
    void finish(int64_t done, int64_t total);

private:
    void send(int64_t done, std::chrono::steady_clock::time_point now);
    const RunEventSink* emit_;
    std::chrono::milliseconds interval_;
    QString key_;
    int64_t total_ = -1;
    std::chrono::steady_clock::time_point last_;
};

// Collects byte counts and hands them on at most every `ms` milliseconds, so
// the GUI thread gets a few events per second however fast the bytes come.
class ByteBatcher {
public:
    ByteBatcher(const RunEventSink& out, RunStage stage, int ms);
    ~ByteBatcher();
    ByteBatcher(const ByteBatcher&) = delete;
    ByteBatcher& operator=(const ByteBatcher&) = delete;
    void add(int64_t n);
    void flush(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

private:
    const RunEventSink* emit_;
    RunStage stage_;
    std::chrono::milliseconds interval_;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
    int64_t pending_ = 0;
};

// The bytes of one extraction task towards the card and its row: counted up
// to the task's total and never twice, so a second pass after a partial
// first one only adds what goes beyond it.
class TaskProgress {
public:
    TaskProgress(const RunContext& run, const QString& row_key, int64_t total, bool decimal);
    // Another pass over an archive that changed meanwhile: its new total
    // (never below what has been counted).
    void retotal(int64_t total);
    void add(int64_t n, double shown_percent = -1);
    void reach(int64_t written, double shown_percent = -1);
    // The rest up to the total (what the extractor did not name: folders,
    // empty files) and the row at 100.
    void finish();
    int64_t counted() const { return sent_; }
    // What is counted from now on is told to `ledger` as written by `archive`'s claim.
    void tell(SpaceLedger& ledger, const QString& archive);

private:
    void saw(int64_t written);                    // what the archive has written (for the ledger)
    void count(int64_t n, double shown_percent);  // the row and the card's bytes, up to the total
    SpaceLedger* ledger_ = nullptr;
    QString claim_;
    int64_t claim_from_ = 0;
    int64_t seen_ = 0;
    ByteBatcher bytes_;
    RowEvents events_;
    RowBytes row_;
    int64_t total_;
    int64_t sent_ = 0;
    bool decimal_;
};

int64_t saturating_add(int64_t a, int64_t b);

}  // namespace hrd
