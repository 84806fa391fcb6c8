#include "core/install_run.h"

#include "core/entry_writer.h"
#include "core/extraction_set.h"
#include "core/extractor.h"
#include "core/extractor_output.h"
#include "core/growing_archive.h"
#include "core/line_process.h"
#include "core/log.h"
#include "core/path_safety.h"
#include "core/rar_extract.h"
#include "core/rar_listing.h"
#include "core/service_client.h"
#include "core/zip_reader.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QSet>
#include <QTemporaryDir>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>

namespace hrd {

namespace {

const int kPiece = 4096;  // unit of the stop check and the progress arithmetic
// An archive unpacked while it downloads: how much of its end is fetched
// first (more than the end-of-directory search of the ZIP library reads), the
// largest directory worth fetching ahead, and how often the file on disk is
// flushed for the unpacking to read on.
const int64_t kZipEndFetch = int64_t{128} * 1024;
const int64_t kMaxZipDirectoryFetch = int64_t{64} * 1024 * 1024;
const int64_t kGrowingFlushBytes = int64_t{1024} * 1024;
const int kGrowingFlushMs = 200;

// The name of a content coding other than identity that an archive answer
// announces (Content-Encoding, or a Transfer-Encoding beyond chunked); empty
// when the body is the file itself.
QString foreign_encoding(const http::Response& head)
{
    auto encodings_of = [&head](const char* header, bool chunked_allowed) {
        QStringList found;
        const auto it = head.headers.find(header);
        if (it == head.headers.end())
            return found;
        for (const QString& token : QString::fromStdString(it->second).split(QLatin1Char(','))) {
            const QString coding = token.trimmed().toLower();
            if (coding.isEmpty() || coding == QLatin1String("identity")
                || (chunked_allowed && coding == QLatin1String("chunked")))
                continue;
            found << coding;
        }
        return found;
    };
    return (encodings_of("content-encoding", false) + encodings_of("transfer-encoding", true))
        .join(QLatin1String(", "));
}

// True when a system error text says the disk (or the user's quota) is full.
bool means_disk_full(const QString& system_error)
{
    for (const int code : {ENOSPC, EDQUOT})
        if (system_error.contains(QString::fromLocal8Bit(std::strerror(code))))
            return true;
    return false;
}

int64_t saturating_add(int64_t a, int64_t b)
{
    if (b > 0 && a > std::numeric_limits<int64_t>::max() - b)
        return std::numeric_limits<int64_t>::max();
    return a + b;
}

// "Cannot unpack <archive>: <entry>: <why>", the entry left out when there is none.
QString unpack_failure(const QString& source, const QString& entry, const QString& why)
{
    if (entry.isEmpty())
        return QStringLiteral("Cannot unpack %1: %2").arg(source, why);
    return QStringLiteral("Cannot unpack %1: %2: %3").arg(source, entry, why);
}

QStringList names_of(const QVector<RunLink>& links)
{
    QStringList names;
    for (const RunLink& l : links)
        names << l.filename;
    return names;
}

// Sends a row's progress events, at most one per whole percent.
class RowEvents {
public:
    RowEvents(const RunEventSink& out, QString type, QString key)
        : emit_(&out), type_(std::move(type)), key_(std::move(key))
    {
    }
    void send(double percent, bool decimal)
    {
        const long long whole = static_cast<long long>(percent);
        if (whole == last_whole_)
            return;
        last_whole_ = whole;
        if (*emit_)
            (*emit_)(run_events::RowProgress{ProgressEvent{type_, percent, decimal, key_}});
    }

private:
    const RunEventSink* emit_;
    QString type_;
    QString key_;
    long long last_whole_ = -1;
};

// The progress row the calling worker thread is busy with, so that a failure
// it records names its row.
thread_local QString current_row;

class RowScope {
public:
    explicit RowScope(const QString& key) : previous_(current_row) { current_row = key; }
    ~RowScope() { current_row = previous_; }
    RowScope(const RowScope&) = delete;
    RowScope& operator=(const RowScope&) = delete;

private:
    QString previous_;
};

}  // namespace

// A row's byte reports for its figures line: the first at once, then at most
// every `ms` milliseconds, and the last one at the row's end.
class InstallRun::RowBytes {
public:
    RowBytes(const RunEventSink& sink, int ms, QString key) : emit_(&sink), interval_(ms), key_(std::move(key)) {}
    void start(int64_t done, int64_t total)
    {
        total_ = total;
        send(done, std::chrono::steady_clock::now());
    }
    void update(int64_t done)
    {
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ >= interval_)
            send(done, now);
    }
    void finish(int64_t done, int64_t total)
    {
        total_ = total;
        send(done, std::chrono::steady_clock::now());
    }

private:
    void send(int64_t done, std::chrono::steady_clock::time_point now)
    {
        last_ = now;
        if (*emit_)
            (*emit_)(run_events::RowBytes{key_, done, total_});
    }

    const RunEventSink* emit_;
    std::chrono::milliseconds interval_;
    QString key_;
    int64_t total_ = -1;
    std::chrono::steady_clock::time_point last_;
};

// Collects byte counts and hands them on at most every `ms` milliseconds, so
// the GUI thread gets a few events per second however fast the bytes come.
class InstallRun::Batcher {
public:
    Batcher(const RunEventSink& out, RunStage stage, int ms) : emit_(&out), stage_(stage), interval_(ms) {}
    ~Batcher() { flush(); }
    void add(int64_t n)
    {
        pending_ += n;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ >= interval_)
            flush(now);
    }
    void flush(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now())
    {
        if (pending_ > 0 && *emit_)
            (*emit_)(run_events::Bytes{stage_, pending_});
        pending_ = 0;
        last_ = now;
    }

private:
    const RunEventSink* emit_;
    RunStage stage_;
    std::chrono::milliseconds interval_;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
    int64_t pending_ = 0;
};

InstallRun::InstallRun(RunConfig config, RunEventSink sink, std::shared_ptr<StopFlags> flags)
    : config_(std::move(config)), sink_(std::move(sink)), flags_(std::move(flags))
{
    if (!flags_)
        flags_ = std::make_shared<StopFlags>();
}

InstallRun::~InstallRun()
{
    wait();
}

void InstallRun::start()
{
    first_worker_ = std::thread([this] {
        start_pool();
        if (!is_final(phase_))
            phase_ = RunPhase::Stopped;
        finished_ = true;
        // The run's last event: its workers are done.
        send(run_events::Phase{phase_, final_failure_});
    });
}

void InstallRun::wait()
{
    if (first_worker_.joinable())
        first_worker_.join();
}

QString InstallRun::archives_dir() const
{
    return QDir(config_.content_dir()).filePath(QStringLiteral("Archives"));
}

QString InstallRun::product_dir() const
{
    return QDir(config_.content_dir()).filePath(config_.product_title);
}

// The extraction total while archives are still on their way: the exact
// unpacked size of every archive checked so far, and for each of the others
// its download size scaled by how much the checked ones grew when unpacked
// (an archive whose download size is not known counts as the average of the
// rest). The card gets each new value; once every archive is checked the
// total is exact.
class InstallRun::ExtractTotals {
public:
    void add(const QString& name, int64_t download_size)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        members_[name] = Member{std::max<int64_t>(download_size, 0), -1};
    }
    // An archive's unpacked size, learnt before the pool starts (nothing is sent).
    void known(const QString& name, int64_t unpacked)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = members_.find(name);
        if (it != members_.end())
            it->second.unpacked = std::max<int64_t>(unpacked, 0);
    }
    int64_t total()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return total_locked();
    }
    // Sends the first estimate.
    void send(const RunEventSink& sink)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        send_locked(sink);
    }
    void checked(const QString& name, int64_t unpacked, const RunEventSink& sink)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = members_.find(name);
        if (it == members_.end())
            return;
        it->second.unpacked = std::max<int64_t>(unpacked, 0);
        send_locked(sink);
        bool all = true;
        for (const auto& m : members_)
            all = all && m.second.unpacked >= 0;
        if (all && !exact_logged_) {
            exact_logged_ = true;
            log(QStringLiteral("Total extract size"), static_cast<long long>(last_sent_));
        }
    }

private:
    struct Member {
        int64_t download = 0;
        int64_t unpacked = -1;  // -1 until checked
    };
    int64_t total_locked() const
    {
        // Once every archive is checked: their sum, exactly.
        int64_t exact = 0;
        bool all = true;
        for (const auto& m : members_) {
            all = all && m.second.unpacked >= 0;
            if (m.second.unpacked >= 0)
                exact = saturating_add(exact, m.second.unpacked);
        }
        if (all)
            return exact;
        double grown = 0;
        double downloaded = 0;
        for (const auto& m : members_)
            if (m.second.unpacked >= 0 && m.second.download > 0) {
                grown += static_cast<double>(m.second.unpacked);
                downloaded += static_cast<double>(m.second.download);
            }
        const double ratio = downloaded > 0 ? grown / downloaded : 1.0;
        double sum = static_cast<double>(exact);
        int unsized = 0;
        for (const auto& m : members_) {
            if (m.second.unpacked >= 0)
                continue;
            if (m.second.download > 0)
                sum += static_cast<double>(m.second.download) * ratio;
            else
                ++unsized;
        }
        const int counted = static_cast<int>(members_.size()) - unsized;
        if (unsized > 0 && counted > 0)
            sum += sum / counted * unsized;
        // Never below what the checked archives hold: their bytes may all be counted already.
        const double limit = 9.2e18;
        return std::max(exact,
                        sum >= limit ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(std::llround(sum)));
    }
    void send_locked(const RunEventSink& sink)
    {
        const int64_t total = total_locked();
        if (total == last_sent_)
            return;
        last_sent_ = total;
        if (sink)
            sink(run_events::Totals{RunStage::Unpack, total});
    }

    std::mutex mutex_;
    std::map<QString, Member> members_;
    int64_t last_sent_ = -1;
    bool exact_logged_ = false;
};

// The bytes of one extraction task towards the card and its row: counted up
// to the task's total and never twice, so a second extractor after a partial
// first attempt only adds what goes beyond it.
class InstallRun::TaskProgress {
public:
    TaskProgress(const RunEventSink& sink, int batch_ms, int row_ms, const QString& row_key, int64_t total,
                 bool decimal)
        : bytes_(sink, RunStage::Unpack, batch_ms), events_(sink, QStringLiteral("e"), row_key),
          row_(sink, row_ms, row_key), total_(std::max<int64_t>(total, 0)), decimal_(decimal)
    {
        row_.start(0, total_);
    }
    // Another pass over an archive that changed meanwhile: its new total
    // (never below what has been counted).
    void retotal(int64_t total)
    {
        total_ = std::max({total, sent_, int64_t{0}});
        row_.start(sent_, total_);
    }
    void add(int64_t n, double shown_percent = -1)
    {
        n = std::min(n, total_ - sent_);
        if (n <= 0)
            return;
        sent_ += n;
        bytes_.add(n);
        row_.update(sent_);
        double percent = decimal_ ? round_two_decimals(static_cast<double>(sent_) * 100.0 / static_cast<double>(total_))
                                  : whole_percent(sent_, total_);
        if (shown_percent >= 0)
            percent = std::min(100.0, std::max(percent, shown_percent));
        events_.send(percent, decimal_);
    }
    void reach(int64_t count, double shown_percent = -1)
    {
        if (count > sent_)
            add(count - sent_, shown_percent);
    }
    // The rest up to the total (what the extractor did not name: folders, empty files) and the row at 100.
    void finish()
    {
        add(total_ - sent_);
        bytes_.flush();
        row_.finish(sent_, total_);
        events_.send(100, false);
    }

private:
    Batcher bytes_;
    RowEvents events_;
    RowBytes row_;
    int64_t total_;
    int64_t sent_ = 0;
    bool decimal_;
};

// The extraction pool: a task for each archive of the extraction set (a RAR
// set as one task, from its first volume), handed to the pool as soon as the
// archive and the later volumes of its set that the run downloads are all on
// disk, in the order they got there. A ZIP archive may be handed over
// earlier, when its download starts (`arriving`): it is then unpacked as its
// bytes come in. Should that fail for any reason but a stop or a write
// failure, the task waits for the archive to be on disk and runs again; so
// does a task that ended well while its archive broke under it (the download
// started again from zero).
class InstallRun::Unpacker {
public:
    Unpacker(InstallRun& run, const QVector<RunLink>& set, const QStringList& run_names) : run_(run)
    {
        for (const RunLink& link : set) {
            Task task;
            task.link = link;
            task.needs = QStringList{link.filename} + later_volumes(link.filename, run_names);
            tasks_.push_back(std::move(task));
        }
    }
    ~Unpacker() { wait(); }
    Unpacker(const Unpacker&) = delete;
    Unpacker& operator=(const Unpacker&) = delete;

    const QStringList& needs(int index) const { return tasks_[static_cast<size_t>(index)].needs; }
    int size() const { return static_cast<int>(tasks_.size()); }

    void start(int threads)
    {
        for (int i = 0; i < threads; ++i)
            threads_.emplace_back([this] { work(); });
    }
    void on_disk(const QString& filename)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        present_ << filename;
        for (size_t i = 0; i < tasks_.size(); ++i) {
            Task& task = tasks_[i];
            if (!all_present(task))
                continue;
            if (task.state == State::Waiting) {
                queue(i);
            } else if (task.state == State::Done && task.done_from && task.done_from->is_broken()) {
                log(QStringLiteral("%1 changed while it was unpacked; unpacking it again.").arg(task.link.filename));
                task.done_from = nullptr;
                --ended_well_;
                run_.keep_archive(task.link.filename);
                queue(i);
            }
        }
        wake_.notify_all();
    }
    // The download of a ZIP archive has begun: it may be unpacked as it comes.
    void arriving(const QString& filename, const std::shared_ptr<GrowingArchive>& archive)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t i = 0; i < tasks_.size(); ++i) {
            Task& task = tasks_[i];
            if (task.state == State::Waiting && task.needs == QStringList{filename}) {
                task.stream = archive;
                queue(i);
            }
        }
        wake_.notify_all();
    }
    // True when every task ran and ended well.
    bool wait()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            no_more_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : threads_)
            t.join();
        threads_.clear();
        return ended_well_.load() == size() && !run_.halted();
    }

private:
    enum class State { Waiting, Queued, Running, Done, Failed };
    struct Task {
        RunLink link;
        QStringList needs;  // file names that must be on disk
        State state = State::Waiting;
        std::shared_ptr<GrowingArchive> stream;     // unpacked while it downloads
        std::shared_ptr<GrowingArchive> done_from;  // what a task that ended well was unpacked from
        std::unique_ptr<TaskProgress> progress;     // kept across its runs: nothing is counted twice
    };
    bool all_present(const Task& task) const
    {
        for (const QString& name : task.needs)
            if (!present_.contains(name))
                return false;
        return true;
    }
    void queue(size_t index)
    {
        tasks_[index].state = State::Queued;
        ready_.push_back(index);
    }
    void work()
    {
        for (;;) {
            size_t index = 0;
            std::shared_ptr<GrowingArchive> stream;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                for (;;) {
                    if (run_.halted())
                        return;
                    if (!ready_.empty())
                        break;
                    if (no_more_)
                        return;
                    // Wakes for a ready archive, the end of the downloads, or to see a stop.
                    wake_.wait_for(lock, std::chrono::milliseconds(100));
                }
                index = ready_.front();
                ready_.pop_front();
                Task& task = tasks_[index];
                task.state = State::Running;
                if (all_present(task))
                    task.stream = nullptr;  // on disk by now: read as a file
                stream = task.stream;
            }
            Task& task = tasks_[index];
            const TaskEnd end = run_.unpack_task(task.link, stream, task.progress);
            std::lock_guard<std::mutex> lock(mutex_);
            task.stream = nullptr;
            switch (end) {
            case TaskEnd::Done:
                task.state = State::Done;
                task.done_from = stream;
                ++ended_well_;
                break;
            case TaskEnd::Later:
                task.state = State::Waiting;
                if (all_present(task))
                    queue(index);
                break;
            case TaskEnd::Failed:
                task.state = State::Failed;
                break;
            }
        }
    }

    InstallRun& run_;
    std::vector<Task> tasks_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable wake_;
    QSet<QString> present_;
    std::deque<size_t> ready_;
    bool no_more_ = false;
    std::atomic<int> ended_well_{0};
};

// One archive's download across its attempts: the byte counts towards the
// card, the row's events, and how far the card has been told.
struct InstallRun::Transfer {
    Transfer(const RunEventSink& sink, int batch_ms, int row_ms, const QString& key)
        : bytes(sink, RunStage::Download, batch_ms), events(sink, QStringLiteral("d"), key), row(sink, row_ms, key)
    {
        since_published.start();
    }
    // The file now holds `on_disk` bytes: the card counts what goes beyond
    // what it was told before (a file started again is not counted twice),
    // up to the size the run's total holds for it; a file outside the total
    // (its size was not known) is not counted.
    void reach(int64_t on_disk, int64_t counted_size)
    {
        if (counted_size < 0)
            return;
        const int64_t target = std::min(on_disk, counted_size);
        if (target > credited) {
            bytes.add(target - credited);
            credited = target;
        }
    }

    Batcher bytes;
    RowEvents events;
    RowBytes row;
    int64_t credited = 0;
    int64_t received = 0;       // body bytes of the current attempt
    int64_t complete_size = 0;  // the file's size once it is complete
    bool in_trouble = false;
    bool restarted = false;
    std::shared_ptr<GrowingArchive> growing;  // the archive as the pool unpacks it meanwhile
    int64_t published = 0;                    // how far the pool was told the file is written
    // The file is written up to `on_disk` (flushed): the pool may read that far.
    QElapsedTimer since_published;
    void publish(int64_t on_disk)
    {
        since_published.start();
        published = on_disk;
        if (growing)
            growing->grew(on_disk);
    }
    void break_growing()
    {
        if (growing)
            growing->broken();
    }
};

void InstallRun::start_pool()
{
    const QVector<RunLink>& links = config_.links;
    log_line(QStringLiteral("Start creating a proc pool..."));
    log(QStringLiteral("System has"), config_.processors, QStringLiteral("cores."));
    log(QStringLiteral("System total links:"), links.size());

    enter(RunPhase::Probing);
    const auto total = process_total_down_size(links);
    if (!total)
        return;
    log(QStringLiteral("Total size of chunk:"), static_cast<long long>(*total));
    send(run_events::Totals{RunStage::Download, *total});

    enter(RunPhase::CheckingSpace);
    // What the run will add to the disk: the archives still to come and, for
    // an install, the unpacked files (archives are deleted, when set, only
    // after all of them are unpacked). Nothing is written when it cannot fit.
    int64_t needed = bytes_still_to_download(links);
    std::unique_ptr<Unpacker> unpacker;
    QVector<RunLink> set;
    if (!config_.only_download) {
        for (const RunLink& l : links)
            if (is_extracted(l.filename))
                set << l;
        log(QStringLiteral("Name links:"), names_of(set));
        unpacker = std::make_unique<Unpacker>(*this, set, names_of(links));
        extract_totals_ = std::make_unique<ExtractTotals>();
        for (int i = 0; i < unpacker->size(); ++i) {
            int64_t download = 0;
            bool on_disk = true;
            for (const QString& name : unpacker->needs(i)) {
                const auto size = track_download_size_.find(name);
                download += size != track_download_size_.end() ? size->second : 0;
                on_disk = on_disk && complete_on_disk(name);
            }
            extract_totals_->add(set[i].filename, download);
            // An archive complete on disk tells its unpacked size now; the
            // others are estimated from their download sizes.
            if (on_disk)
                if (const auto unpacked = unpacked_size(set[i]))
                    extract_totals_->known(set[i].filename, *unpacked);
        }
        needed = saturating_add(needed, extract_totals_->total());
    }
    if (!enough_free_space(needed)) {
        fail_run();
        return;
    }

    enter(RunPhase::Transferring);
    // An install unpacks each archive while the next ones download.
    if (unpacker) {
        extract_totals_->send(sink_);
        log_line(QStringLiteral("Start unrar pool"));
        {
            std::lock_guard<std::mutex> lock(ready_mutex_);
            on_archive_ready_ = [u = unpacker.get()](const QString& name) { u->on_disk(name); };
            on_archive_arriving_ = [u = unpacker.get()](const QString& name,
                                                        const std::shared_ptr<GrowingArchive>& archive) {
                u->arriving(name, archive);
            };
        }
        unpacker->start(extraction_pool_size(config_.processors, config_.core_num, set.size()));
    }

    const bool all_on_disk = start_download_pool(links);
    {
        std::lock_guard<std::mutex> lock(ready_mutex_);
        on_archive_ready_ = nullptr;
        on_archive_arriving_ = nullptr;
    }
    if (stopping()) {
        unpacker.reset();  // its tasks end at their next check
        return;
    }
    if (!all_on_disk) {
        // What was unpacked stays; Resume finds the archives complete and
        // unpacks them again with the rest.
        abandoned_ = true;
        unpacker.reset();
        if (has_download_failed_)
            log_line(QStringLiteral("Cannot execute extraction - Download has failed."));
        fail_run(QStringLiteral("A download has failed."));
        return;
    }
    {
        // Archives unpacked meanwhile may go now: a later download can no
        // longer fail and make Resume fetch them again.
        std::vector<std::pair<QString, QString>> waiting;
        {
            std::lock_guard<std::mutex> lock(deletion_mutex_);
            deletion_allowed_ = true;
            waiting.swap(deferred_deletions_);
        }
        for (const auto& [filename, source] : waiting)
            delete_archive(filename, source);
    }
    if (config_.only_download) {
        enter(RunPhase::Succeeded);
        return;
    }
    enter(RunPhase::Unpacking);
    if (!unpacker->wait()) {
        if (!stopping())
            fail_run();
        return;
    }
    enter(RunPhase::Succeeded);
}

http::Options InstallRun::archive_options() const
{
    http::Options options = config_.transfer_options;
    // The archive's own bytes: a compressed answer would be saved as is and
    // its announced size would not be the file's.
    options.headers.push_back("Accept-Encoding: identity");
    options.should_stop = [this] { return stopping(); };
    return options;
}

std::optional<int64_t> InstallRun::process_total_down_size(const QVector<RunLink>& links)
{
    http::Session session;
    http::Options options = archive_options();
    // The first byte only: the answer tells the size (and whether the server
    // can send a part of the file) without the body that a plain request
    // would start sending.
    options.headers.push_back("Range: bytes=0-0");
    int64_t total = 0;
    QStringList recorded;
    for (const RunLink& l : links) {
        if (stopping())
            return std::nullopt;
        const http::Response head = session.get_headers(l.link.toStdString(), options);
        if (!head.ok() || (head.status >= 400 && head.status != 416))
            continue;
        // An encoded answer's length is not the archive's size.
        if (!foreign_encoding(head).isEmpty())
            continue;
        if (const auto size = probed_size(head)) {
            total = saturating_add(total, *size);
            track_download_size_[l.filename] = *size;
            probe_records_[l.filename] = record_from_head(head, *size);
            recorded << QStringLiteral("%1: %2").arg(l.filename).arg(*size);
        }
    }
    log(QStringLiteral("Sizes:"), recorded);
    return total;
}

bool InstallRun::complete_on_disk(const QString& filename) const
{
    const auto expected = track_download_size_.find(filename);
    const QString path = path_under(archives_dir(), filename);
    if (expected == track_download_size_.end() || path.isEmpty())
        return false;
    const QFileInfo on_disk(path);
    // A file with a record beside it is partial, whatever its size.
    return on_disk.isFile() && on_disk.size() == expected->second && !QFileInfo::exists(partial_record_path(path));
}

int64_t InstallRun::bytes_still_to_download(const QVector<RunLink>& links) const
{
    int64_t needed = 0;
    for (const RunLink& l : links) {
        const auto expected = track_download_size_.find(l.filename);
        if (expected == track_download_size_.end())
            continue;  // no size announced: nothing to hold against the run
        const QFileInfo on_disk(path_under(archives_dir(), l.filename));
        const int64_t present = on_disk.isFile() ? on_disk.size() : 0;
        needed = saturating_add(needed, std::max<int64_t>(expected->second - present, 0));
    }
    return needed;
}

bool InstallRun::enough_free_space(int64_t needed)
{
    const QString folder = config_.content_dir();
    const std::optional<QString> shortfall = free_space_shortfall(needed, folder, config_.free_space);
    if (!shortfall)
        return true;
    return record_failure(RunFailure::Kind::NoSpace, *shortfall);
}

bool InstallRun::skip_complete(const RunLink& l)
{
    if (!complete_on_disk(l.filename))
        return false;
    const auto expected = track_download_size_.find(l.filename);
    const QString key = download_key(l.filename);
    send(run_events::RowProgress{ProgressEvent{QStringLiteral("d"), 100, false, key}});
    send(run_events::RowFinished{key});
    send(run_events::RowBytes{key, expected->second, expected->second});
    send(run_events::Bytes{RunStage::Download, expected->second});
    log(QStringLiteral("Downloading of %1 is not needed - Done!").arg(l.filename));
    return true;
}

void InstallRun::enter(RunPhase phase, const RunFailure& failure)
{
    phase_ = phase;
    if (is_final(phase)) {
        final_failure_ = failure;  // told once the workers are done
        return;
    }
    log(QStringLiteral("Run phase:"), phase_name(phase));
    send(run_events::Phase{phase, RunFailure{}});
}

void InstallRun::archive_on_disk(const QString& filename)
{
    std::lock_guard<std::mutex> lock(ready_mutex_);
    if (on_archive_ready_)
        on_archive_ready_(filename);
}

bool InstallRun::start_download_pool(const QVector<RunLink>& links)
{
    log_line(QStringLiteral("Starting download pool"));
    log(QStringLiteral("Total links:"), links.size());
    std::atomic<int> next{0};
    std::atomic<int> on_disk{0};
    // Each lane takes the next archive in order, on a connection of its own.
    auto lane = [&] {
        http::Session session;
        for (int index = next++; index < links.size(); index = next++) {
            if (stopping() || local_failure_ || connection_gone_)
                break;
            const RunLink& l = links[index];
            if (skip_complete(l) || download_task(session, l)) {
                ++on_disk;
                archive_on_disk(l.filename);
            }
        }
    };
    const int lanes = std::max(1, std::min(config_.parallel_downloads, static_cast<int>(links.size())));
    std::vector<std::thread> others;
    for (int i = 1; i < lanes; ++i)
        others.emplace_back(lane);
    lane();
    for (std::thread& t : others)
        t.join();
    return on_disk.load() == links.size() && !stopping();
}

void InstallRun::fail_download(RunFailure::Kind kind, const QString& line, Batcher& bytes, long status)
{
    bytes.flush();
    has_download_failed_ = true;
    record_failure(kind, line, status);
    send(run_events::Failure{RunFailure{kind, status, line, current_row}});
}

void InstallRun::abandon_download(const QString& path)
{
    QFile::remove(path);
    remove_partial_record(path);
}

void InstallRun::enter_trouble(bool& in_trouble, int retry, int retries, int pause_ms)
{
    if (in_trouble)
        return;
    in_trouble = true;
    std::lock_guard<std::mutex> lock(trouble_mutex_);
    if (lanes_in_trouble_++ == 0)
        send(run_events::Trouble{true, current_row, retry, retries, pause_ms});
}

void InstallRun::leave_trouble(bool& in_trouble)
{
    if (!in_trouble)
        return;
    in_trouble = false;
    std::lock_guard<std::mutex> lock(trouble_mutex_);
    if (--lanes_in_trouble_ == 0 && !stopping())
        send(run_events::Trouble{false, current_row, 0, 0, 0});
}

bool InstallRun::download_task(http::Session& session, const RunLink& link)
{
    if (stopping())
        return false;
    const QString key = download_key(link.filename);
    const RowScope row_scope(key);
    Transfer transfer(sink_, config_.byte_batch_ms, config_.row_bytes_ms, key);
    const QString path = path_under(archives_dir(), link.filename);
    if (path.isEmpty()) {
        local_failure_ = true;
        fail_download(RunFailure::Kind::Other,
                      QStringLiteral("Cannot save %1: its name would leave the archives folder.").arg(link.filename),
                      transfer.bytes);
        return false;
    }
    transfer.growing = unpack_while_downloading(session, link, path);
    size_t lost_in_a_row = 0;
    for (;;) {
        const Attempt attempt = attempt_download(session, link, path, transfer);
        if (attempt != Attempt::Done && attempt != Attempt::Lost)
            transfer.break_growing();  // its bytes on disk are no longer the archive the pool reads
        switch (attempt) {
        case Attempt::Done:
            transfer.publish(transfer.complete_size);
            leave_trouble(transfer.in_trouble);
            finish_download(link, transfer);
            return true;
        case Attempt::Restart:
            if (transfer.restarted) {
                leave_trouble(transfer.in_trouble);
                abandon_download(path);
                fail_download(RunFailure::Kind::BadAnswer,
                              QStringLiteral("Download of %1 failed: the server's answers do not fit the request.")
                                  .arg(link.filename),
                              transfer.bytes);
                return false;
            }
            transfer.restarted = true;
            abandon_download(path);
            log(QStringLiteral("Downloading %1 again from the start.").arg(link.filename));
            continue;
        case Attempt::Failed:
            leave_trouble(transfer.in_trouble);
            return false;
        case Attempt::Stopped:
            return false;
        case Attempt::Lost:
            break;
        }
        // A lost connection: the next attempt goes on from the last byte on disk.
        if (transfer.received > 0)
            lost_in_a_row = 0;  // the connection worked for a while: a new hiccup
        if (lost_in_a_row >= config_.retry_pauses_ms.size()) {
            transfer.break_growing();
            leave_trouble(transfer.in_trouble);
            transfer.bytes.flush();
            // No other archive starts: the connection has been gone for a minute.
            connection_gone_ = true;
            fail_download(RunFailure::Kind::LostConnection,
                          QStringLiteral("Connection for %1 was lost.").arg(link.filename), transfer.bytes);
            return false;
        }
        const int pause = config_.retry_pauses_ms[lost_in_a_row++];
        transfer.bytes.flush();
        enter_trouble(transfer.in_trouble, static_cast<int>(lost_in_a_row),
                      static_cast<int>(config_.retry_pauses_ms.size()), pause);
        log(QStringLiteral("Connection for %1 was lost; trying again in %2 s (%3 of %4).")
                .arg(link.filename)
                .arg(QLocale::c().toString(pause / 1000.0, 'g', 3))
                .arg(lost_in_a_row)
                .arg(config_.retry_pauses_ms.size()));
        sleep_unless_stopped(pause);
        if (stopping()) {
            transfer.break_growing();
            return false;
        }
    }
}

InstallRun::Attempt InstallRun::attempt_download(http::Session& session, const RunLink& link, const QString& path,
                                                 Transfer& transfer)
{
    const auto probed_it = track_download_size_.find(link.filename);
    const int64_t probed = probed_it != track_download_size_.end() ? probed_it->second : -1;
    transfer.received = 0;

    // Where to begin: after the bytes of a partial file, when its record
    // tells the server's file and the server still has that file.
    int64_t have = 0;
    const std::optional<PartialRecord> record = read_partial_record(path);
    const QFileInfo info(path);
    if (record && info.isFile() && record->size >= 0 && (probed < 0 || probed == record->size)) {
        if (info.size() == record->size) {
            // Every byte arrived but the record was left (the program ended
            // in between): complete when the server still has that file.
            const auto seen = probe_records_.find(link.filename);
            if (seen != probe_records_.end() && seen->second.same_file(*record)) {
                log(QStringLiteral("%1 is complete on disk.").arg(link.filename));
                transfer.reach(record->size, probed);
                transfer.row.start(record->size, record->size);
                transfer.complete_size = record->size;
                return Attempt::Done;
            }
        } else if (info.size() > 0 && info.size() < record->size && !record->if_range().empty()) {
            have = info.size();
            transfer.reach(have, probed);
        }
    }

    http::Options options = archive_options();
    if (have > 0) {
        options.headers.push_back("Range: bytes=" + std::to_string(have) + "-");
        options.headers.push_back("If-Range: " + record->if_range());
    }
    QFile file(path);
    long status = 0;
    int64_t offset = 0;   // where this answer's body goes in the file
    int64_t length = -1;  // the whole file's announced size
    bool stopped = false;
    bool restart = false;
    QString write_error;
    QString encoding;

    auto write = [&](const char* data, qint64 size) {
        if (size > 0 && file.write(data, size) != size) {
            write_error = file.errorString();
            return false;
        }
        return true;
    };
    auto on_head = [&](const http::Response& head) {
        status = head.status;
        if (status == 416 && have > 0) {
            restart = true;  // the file on the server is shorter now
            return false;
        }
        if (status >= 400)
            return false;
        encoding = foreign_encoding(head);
        if (!encoding.isEmpty())
            return false;
        if (status == 206) {
            const auto it = head.headers.find("content-range");
            const auto range = parse_content_range(it != head.headers.end() ? it->second : std::string());
            if (have == 0 || !range || range->first != have || range->total != record->size
                || range->last != range->total - 1) {
                restart = true;
                return false;
            }
            if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
                write_error = file.errorString();
                return false;
            }
            if (file.size() != have) {  // changed under us
                restart = true;
                return false;
            }
            offset = have;
            length = range->total;
            if (!same_as_probed(link.filename, *record))
                transfer.break_growing();
            transfer.publish(have);
            log(QStringLiteral("Resuming %1 at byte %2 of %3.").arg(link.filename).arg(have).arg(length));
            transfer.row.start(have, length);
        } else {
            if (have > 0)
                log(QStringLiteral("The server sends %1 whole: it has changed. Downloading it again from the start.")
                        .arg(link.filename));
            const auto content_length = head.content_length();
            length = content_length ? static_cast<int64_t>(*content_length) : -1;
            // The pool reads the file of the size probe from its first byte:
            // anything else breaks what it has read.
            if (transfer.published > 0 || !same_as_probed(link.filename, record_from_head(head, length)))
                transfer.break_growing();
            // Emptied first, then the record: from here on the file is partial until it is complete.
            if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
                write_error = file.errorString();
                return false;
            }
            QString why;
            if (!write_partial_record(path, record_from_head(head, length), &why)) {
                write_error = why;
                return false;
            }
            log(QStringLiteral("Downloading"), link.filename);
            log(QStringLiteral("Saving to"), path);
            if (length >= 0)
                log(QStringLiteral("Total length is"), static_cast<long long>(length));
            else
                log_line(QStringLiteral("No content Length"));
            transfer.row.start(0, length);
        }
        return true;
    };
    auto on_data = [&](const char* data, size_t size) {
        if (size > 0)
            leave_trouble(transfer.in_trouble);  // the transfer goes on
        size_t done = 0;
        while (done < size) {
            if (stopping()) {
                stopped = true;
                write(data, static_cast<qint64>(done));
                return false;
            }
            const size_t piece = std::min<size_t>(kPiece, size - done);
            done += piece;
            transfer.received += static_cast<int64_t>(piece);
            const int64_t count = offset + transfer.received;
            if (length >= 0)
                transfer.events.send(truncated_percent(count, length), false);
            transfer.reach(count, probed);
        }
        transfer.row.update(offset + transfer.received);
        if (!write(data, static_cast<qint64>(size)))
            return false;
        const int64_t written = offset + transfer.received;
        if (transfer.growing
            && (written - transfer.published >= kGrowingFlushBytes
                || transfer.since_published.elapsed() >= kGrowingFlushMs)) {
            if (!file.flush()) {
                write_error = file.errorString();
                return false;
            }
            transfer.publish(written);
        }
        return true;
    };

    const http::Response response = session.get_stream(link.link.toStdString(), options, on_head, on_data);
    if (file.isOpen() && !file.flush() && write_error.isEmpty())
        write_error = file.errorString();
    const bool written = file.isOpen() && write_error.isEmpty();
    file.close();
    if (written)
        transfer.publish(offset + transfer.received);

    if (stopped || (response.error == http::ErrorKind::Aborted && stopping()))
        return Attempt::Stopped;
    if (!write_error.isEmpty()) {
        local_failure_ = true;
        fail_download(means_disk_full(write_error) ? RunFailure::Kind::DiskFull : RunFailure::Kind::WriteFailed,
                      QStringLiteral("Cannot write %1: %2").arg(path, write_error), transfer.bytes);
        return Attempt::Failed;
    }
    if (restart)
        return Attempt::Restart;
    if (status >= 400) {
        fail_download(RunFailure::Kind::ServerStatus,
                      QStringLiteral("Download of %1 failed with status %2.").arg(link.filename).arg(status),
                      transfer.bytes, status);
        return Attempt::Failed;
    }
    if (!encoding.isEmpty()) {
        fail_download(RunFailure::Kind::BadAnswer,
                      QStringLiteral("Download of %1 failed: the server sent it encoded (%2), not as the file itself.")
                          .arg(link.filename, encoding),
                      transfer.bytes);
        return Attempt::Failed;
    }
    if (!response.ok()) {
        if (response.error == http::ErrorKind::LostConnection)
            return Attempt::Lost;
        fail_download(
            RunFailure::Kind::Other,
            QStringLiteral("Download of %1 failed: %2").arg(link.filename, QString::fromStdString(response.error_text)),
            transfer.bytes);
        return Attempt::Failed;
    }
    // Complete only with every announced byte: the answer's own length, and
    // the size the probe recorded for this file (what a later run compares
    // with the file on disk to skip it). Anything else is not kept under the
    // archive's name.
    const int64_t count = offset + transfer.received;
    const int64_t announced = length >= 0 ? length : probed;
    QString mismatch;
    if (announced >= 0 && count != announced)
        mismatch = QStringLiteral("Download of %1 is incomplete: %2 of %3 bytes received.")
                       .arg(link.filename)
                       .arg(static_cast<long long>(count))
                       .arg(static_cast<long long>(announced));
    else if (probed >= 0 && count != probed)
        mismatch =
            QStringLiteral("Download of %1 does not match its announced size: %2 bytes received, %3 announced before.")
                .arg(link.filename)
                .arg(static_cast<long long>(count))
                .arg(static_cast<long long>(probed));
    if (!mismatch.isEmpty()) {
        abandon_download(path);
        fail_download(RunFailure::Kind::BadAnswer, mismatch, transfer.bytes);
        return Attempt::Failed;
    }
    if (!remove_partial_record(path))
        log(QStringLiteral("Cannot remove %1; the next run checks the file again.").arg(partial_record_path(path)));
    transfer.complete_size = count;
    return Attempt::Done;
}

bool InstallRun::same_as_probed(const QString& filename, const PartialRecord& record) const
{
    const auto seen = probe_records_.find(filename);
    return seen != probe_records_.end() && seen->second.same_file(record);
}

std::shared_ptr<GrowingArchive> InstallRun::unpack_while_downloading(http::Session& session, const RunLink& link,
                                                                     const QString& path)
{
    {
        std::lock_guard<std::mutex> lock(ready_mutex_);
        if (!on_archive_arriving_)
            return nullptr;
    }
    const auto seen = probe_records_.find(link.filename);
    if (!link.filename.endsWith(QLatin1String(".zip")) || seen == probe_records_.end() || seen->second.size <= 0
        || seen->second.size < config_.unpack_early_from || seen->second.if_range().empty())
        return nullptr;
    const int64_t size = seen->second.size;
    const std::string validator = seen->second.if_range();
    auto not_now = [&](const QString& why) {
        log(QStringLiteral("%1 is unpacked once it is on disk: %2").arg(link.filename, why));
        return nullptr;
    };
    // The end of the archive, from far enough back to hold its directory.
    int64_t from = std::max<int64_t>(0, size - kZipEndFetch);
    for (int round = 0; round < 3; ++round) {
        http::Options options = archive_options();
        options.headers.push_back("Range: bytes=" + std::to_string(from) + "-" + std::to_string(size - 1));
        options.headers.push_back("If-Range: " + validator);
        options.max_body_bytes = size - from;
        options.should_stop = [this] { return stopping(); };
        const http::Response answer = session.get(link.link.toStdString(), options);
        if (!answer.ok())
            return not_now(
                QStringLiteral("its end cannot be fetched (%1).").arg(QString::fromStdString(answer.error_text)));
        const auto it = answer.headers.find("content-range");
        const auto range = parse_content_range(it != answer.headers.end() ? it->second : std::string());
        if (answer.status != 206 || !range || range->first != from || range->last != size - 1 || range->total != size
            || answer.body.size() != size - from || !foreign_encoding(answer).isEmpty())
            return not_now(QStringLiteral("the server does not send its end alone (status %1).").arg(answer.status));
        const auto start = zip_directory_start(answer.body, from, size);
        if (!start)
            return not_now(QStringLiteral("its end holds no ZIP directory."));
        if (*start >= from) {
            auto archive = std::make_shared<GrowingArchive>(path, size, from, answer.body);
            log(QStringLiteral("Unpacking %1 while it downloads.").arg(link.filename));
            std::lock_guard<std::mutex> lock(ready_mutex_);
            if (on_archive_arriving_)
                on_archive_arriving_(link.filename, archive);
            return archive;
        }
        if (size - *start > kMaxZipDirectoryFetch)
            return not_now(QStringLiteral("its directory is too large to fetch ahead."));
        from = *start;
    }
    return not_now(QStringLiteral("its directory cannot be found."));
}

void InstallRun::finish_download(const RunLink& link, Transfer& transfer)
{
    transfer.events.send(100, false);
    transfer.bytes.flush();
    transfer.row.finish(transfer.complete_size, transfer.complete_size);
    send(run_events::RowFinished{download_key(link.filename)});
    downloaded_file(link.filename);
    log(QStringLiteral("Downloading of %1 completed!").arg(link.filename));
}

void InstallRun::downloaded_file(const QString& filename)
{
    const service::ClientCredentials client{config_.client_auth ? config_.client_auth->first : std::string(),
                                            config_.client_auth ? config_.client_auth->second : std::string()};
    bool any = false;
    for (const FileEntry& entry : config_.entries) {
        if (entry.filename != filename)
            continue;
        any = true;
        if (stopping())
            return;
        if (!service::report_download(QString::fromStdString(config_.report_url), client, entry.key,
                                      [this] { return stopping(); }))
            log(QStringLiteral("The download report for %1 was not accepted.").arg(filename));
    }
    if (any && !stopping())
        send(run_events::Reported{filename});
}

bool InstallRun::record_failure(RunFailure::Kind kind, const QString& why, long status)
{
    log_line(why);
    std::lock_guard<std::mutex> lock(failure_mutex_);
    if (failure_.kind == RunFailure::Kind::None)
        failure_ = RunFailure{kind, status, why, current_row};
    return false;
}

bool InstallRun::record_write_failure(const QString& why, const QString& system_error)
{
    local_failure_ = true;  // no further archive is downloaded onto a disk that refuses writes
    return record_failure(means_disk_full(system_error) ? RunFailure::Kind::DiskFull : RunFailure::Kind::WriteFailed,
                          why);
}

void InstallRun::fail_run(const QString& fallback)
{
    RunFailure failure;
    {
        std::lock_guard<std::mutex> lock(failure_mutex_);
        failure = failure_;
    }
    if (failure.kind == RunFailure::Kind::None)
        failure = RunFailure{RunFailure::Kind::Other, 0, fallback, QString()};
    log(QStringLiteral("Installation of"), config_.product_title, QStringLiteral("stopped:"), failure.detail);
    enter(RunPhase::Failed, failure);
}

void InstallRun::delete_damaged(const QStringList& paths)
{
    // The next attempt downloads them whole instead of trusting them by their size.
    for (const QString& path : paths) {
        if (!QFileInfo::exists(path))
            continue;
        log(QStringLiteral("Deleting damaged archive"), path);
        QFile::remove(path);
    }
}

std::optional<int64_t> InstallRun::unpacked_size(const RunLink& link) const
{
    const QString path = QDir(archives_dir()).filePath(link.filename);
    if (link.filename.endsWith(QLatin1String(".zip"))) {
        ZipReader zip;
        if (!zip.open(path))
            return std::nullopt;
        return zip.total_uncompressed_size();
    }
    if (link.filename.endsWith(QLatin1String(".rar"))) {
        const RarListing listing = list_rar_set(path);
        if (!listing.ok)
            return std::nullopt;
        return listing.total_size();
    }
    return 0;
}

std::optional<int64_t> InstallRun::check_archive(const RunLink& link)
{
    if (halted())
        return std::nullopt;
    const RowScope row_scope(extract_key(link.filename));
    const QString path = QDir(archives_dir()).filePath(link.filename);
    log(QStringLiteral("Checking size of"), path);
    int64_t size = 0;
    if (link.filename.endsWith(QLatin1String(".zip"))) {
        ZipReader zip;
        if (!zip.open(path)) {
            repair_zip_file(path);
            if (!zip.open(path)) {
                record_failure(RunFailure::Kind::DamagedArchive,
                               QStringLiteral("Cannot open %1: %2").arg(path, zip.error()));
                delete_damaged({path});
                return std::nullopt;
            }
        }
        size = zip.total_uncompressed_size();
    } else if (link.filename.endsWith(QLatin1String(".rar"))) {
        const RarListing listing = list_rar_set(path);
        if (!listing.ok) {
            if (only_external_extractor(listing.problem)) {
                // Only the external extractor may try it; its size is not known.
                log(QStringLiteral("Cannot read %1: %2").arg(path, listing.error));
            } else {
                record_failure(listing.problem == RarProblem::MissingVolume ? RunFailure::Kind::MissingVolume
                                                                            : RunFailure::Kind::DamagedArchive,
                               QStringLiteral("Cannot read %1: %2").arg(path, listing.error));
                if (listing.problem == RarProblem::DamagedVolume || listing.problem == RarProblem::NotRar)
                    delete_damaged({listing.problem_volume});
                return std::nullopt;
            }
        } else {
            size = listing.total_size();
        }
    }
    if (extract_totals_)
        extract_totals_->checked(link.filename, size, sink_);
    return size;
}

bool InstallRun::run_extraction(const QVector<RunLink>& links)
{
    Unpacker unpacker(*this, links, names_of(links));
    unpacker.start(extraction_pool_size(config_.processors, config_.core_num, links.size()));
    for (const RunLink& l : links)
        unpacker.on_disk(l.filename);
    return unpacker.wait();
}

bool InstallRun::unrar_task(const RunLink& link)
{
    std::unique_ptr<TaskProgress> progress;
    return unpack_task(link, nullptr, progress) == TaskEnd::Done;
}

InstallRun::TaskEnd InstallRun::unpack_task(const RunLink& link, const std::shared_ptr<GrowingArchive>& stream,
                                            std::unique_ptr<TaskProgress>& progress)
{
    if (halted())
        return TaskEnd::Failed;
    const RowScope row_scope(extract_key(link.filename));
    const QString source = QDir(archives_dir()).filePath(link.filename);
    const QString destination = product_dir();
    log(QStringLiteral("Unraring %1...").arg(link.filename));
    log(QStringLiteral("File directory:"), source);
    log(QStringLiteral("Save to:"), destination);

    bool stopped = false;
    bool ok = true;
    if (stream) {
        // Still downloading: its directory came first, its entries are read as they arrive.
        ZipReader zip;
        if (!zip.open_growing(stream, [this] { return halted(); })) {
            if (halted())
                return TaskEnd::Failed;
            log(QStringLiteral("%1 is unpacked once it is on disk: %2").arg(link.filename, zip.error()));
            return TaskEnd::Later;
        }
        if (extract_totals_)
            extract_totals_->checked(link.filename, zip.total_uncompressed_size(), sink_);
        bool later = false;
        ok = extract_zip(link, zip, source, destination, stopped, progress, true, later);
        if (!stopped && (later || (ok && stream->is_broken()))) {
            log(QStringLiteral("%1 is unpacked again once it is on disk.").arg(link.filename));
            return TaskEnd::Later;
        }
    } else {
        // On disk: checked before anything is written.
        if (!check_archive(link))
            return TaskEnd::Failed;
        if (link.filename.endsWith(QLatin1String(".zip"))) {
            ZipReader zip;
            if (!zip.open(source)) {
                delete_damaged({source});
                record_failure(RunFailure::Kind::DamagedArchive,
                               QStringLiteral("Cannot open %1: %2").arg(source, zip.error()));
                return TaskEnd::Failed;
            }
            bool later = false;
            ok = extract_zip(link, zip, source, destination, stopped, progress, false, later);
        } else if (link.filename.endsWith(QLatin1String(".rar"))) {
            ok = extract_rar(link, source, destination, stopped);
        } else {
            log_line(QStringLiteral("FAIL: Unknown archive."));
        }
    }
    if (stopped || !ok)
        return TaskEnd::Failed;
    send(run_events::RowFinished{extract_key(link.filename)});
    log(QStringLiteral("Unraring of %1 completed!").arg(link.filename));
    if (config_.del_archives && config_.del_archives())
        delete_when_allowed(link.filename, source);
    return TaskEnd::Done;
}

void InstallRun::keep_archive(const QString& filename)
{
    std::lock_guard<std::mutex> lock(deletion_mutex_);
    deferred_deletions_.erase(std::remove_if(deferred_deletions_.begin(), deferred_deletions_.end(),
                                             [&](const auto& waiting) { return waiting.first == filename; }),
                              deferred_deletions_.end());
}

void InstallRun::delete_when_allowed(const QString& filename, const QString& source)
{
    {
        std::lock_guard<std::mutex> lock(deletion_mutex_);
        if (!deletion_allowed_ && extract_totals_) {  // downloads still under way in this run
            deferred_deletions_.emplace_back(filename, source);
            return;
        }
    }
    delete_archive(filename, source);
}

bool InstallRun::extract_zip(const RunLink& link, ZipReader& zip, const QString& source, const QString& destination,
                             bool& stopped, std::unique_ptr<TaskProgress>& progress, bool growing, bool& later)
{
    EntryWriter writer(destination);
    if (!writer.ok())
        return record_write_failure(unpack_failure(source, QString(), writer.reason()), writer.reason());
    const std::vector<ZipEntry> entries = zip.entries();
    if (!progress)
        progress = std::make_unique<TaskProgress>(sink_, config_.byte_batch_ms, config_.row_bytes_ms,
                                                  extract_key(link.filename), zip.total_uncompressed_size(), false);
    else
        progress->retotal(zip.total_uncompressed_size());
    auto should_stop = [this] { return halted(); };
    // What cannot be read from an archive still downloading is read again once it is on disk.
    auto unreadable = [&] {
        if (halted())
            stopped = true;
        else
            later = true;
        return false;
    };
    // Counted as this pass writes: a pass after an earlier one of the same
    // task only adds what goes beyond it.
    int64_t written = 0;
    for (const ZipEntry& entry : entries) {
        if (halted()) {
            stopped = true;
            return false;
        }
        const int64_t before = written;
        EntryWriter::Outcome outcome = EntryWriter::Outcome::Done;
        if (entry.is_dir) {
            outcome = writer.make_folder(entry.name);
        } else if (entry.is_symlink) {
            QByteArray target;
            const auto status = zip.read_entry(
                entry,
                [&](const char* data, size_t size) {
                    if (target.size() + static_cast<qint64>(size) > 4096)
                        return false;
                    target.append(data, static_cast<int>(size));
                    return true;
                },
                should_stop);
            if (status == ZipReader::ReadStatus::Stopped) {
                stopped = true;
                return false;
            }
            if (status != ZipReader::ReadStatus::Ok && growing)
                return unreadable();
            outcome = status == ZipReader::ReadStatus::Ok
                          ? writer.make_symlink(entry.name, QString::fromUtf8(target))
                          : writer.refuse_entry(entry.name, QStringLiteral("its link target cannot be read"));
        } else {
            OutputFile out;
            outcome = writer.open_file(entry.name, out);
            if (outcome == EntryWriter::Outcome::Done) {
                // Counted as written, so that a complete bar means the files are on disk.
                const auto status = zip.read_entry(
                    entry,
                    [&](const char* data, size_t size) {
                        if (!out.write(data, size))
                            return false;
                        written += static_cast<int64_t>(size);
                        progress->reach(written);
                        return true;
                    },
                    should_stop);
                switch (status) {
                case ZipReader::ReadStatus::Ok:
                    if (!out.finish())
                        return record_write_failure(unpack_failure(source, entry.name, out.error()), out.error());
                    break;
                case ZipReader::ReadStatus::Stopped:
                    stopped = true;
                    return false;
                case ZipReader::ReadStatus::DataError:
                    out.discard();
                    if (growing)
                        return unreadable();
                    delete_damaged({source});
                    return record_failure(RunFailure::Kind::DamagedArchive,
                                          unpack_failure(source, entry.name, zip.error()));
                case ZipReader::ReadStatus::WriteError:
                    return record_write_failure(
                        unpack_failure(source, entry.name,
                                       QStringLiteral("cannot write %1: %2").arg(writer.target_path(), out.error())),
                        out.error());
                }
            }
        }
        if (outcome == EntryWriter::Outcome::Failed)
            return record_write_failure(unpack_failure(source, entry.name, writer.reason()), writer.reason());
        // Skipped and refused entries (Finder metadata, unsafe places) count as done.
        written = before + entry.size;
        progress->reach(written);
    }
    progress->finish();
    log(QStringLiteral("Unpacked %1 with libzip.").arg(link.filename));
    return true;
}

bool InstallRun::extract_rar(const RunLink& link, const QString& source, const QString& destination, bool& stopped)
{
    const RarListing listing = list_rar_set(source);
    if (!listing.ok && !only_external_extractor(listing.problem)) {
        // A missing or cut short volume fails at once; no other extractor could do better.
        if (listing.problem == RarProblem::DamagedVolume || listing.problem == RarProblem::NotRar)
            delete_damaged({listing.problem_volume});
        return record_failure(listing.problem == RarProblem::MissingVolume ? RunFailure::Kind::MissingVolume
                                                                           : RunFailure::Kind::DamagedArchive,
                              QStringLiteral("Cannot read %1: %2").arg(source, listing.error));
    }
    TaskProgress progress(sink_, config_.byte_batch_ms, config_.row_bytes_ms, extract_key(link.filename),
                          listing.total_size(), true);
    QString damage;  // what the in-process reader found damaged
    if (listing.ok) {
        EntryWriter writer(destination);
        RarExtractHooks hooks;
        hooks.should_stop = [this] { return halted(); };
        hooks.processed = [&progress](int64_t n) { progress.add(n); };
        const RarExtractResult result = extract_rar_set(listing, writer, hooks);
        switch (result.status) {
        case RarExtractStatus::Ok:
            progress.finish();
            log(QStringLiteral("Unpacked %1 with libarchive.").arg(link.filename));
            log_line(QStringLiteral("Extraction finished"));
            return true;
        case RarExtractStatus::Stopped:
            stopped = true;
            return false;
        case RarExtractStatus::ReadError:
            return record_failure(RunFailure::Kind::DamagedArchive,
                                  unpack_failure(source, result.entry, result.message));
        case RarExtractStatus::WriteError:
            return record_write_failure(unpack_failure(source, result.entry, result.message), result.message);
        case RarExtractStatus::Unsupported:
        case RarExtractStatus::DataError:
            log(QStringLiteral("libarchive cannot unpack %1 (%2); trying unar.")
                    .arg(link.filename, result.entry.isEmpty() ? result.message
                                                               : result.entry + QStringLiteral(": ") + result.message));
            if (result.status == RarExtractStatus::DataError)
                damage = unpack_failure(source, result.entry, result.message);
            break;
        }
    } else {
        log(QStringLiteral("libarchive cannot unpack %1 (%2); trying unar.").arg(link.filename, listing.error));
    }
    return extract_rar_externally(link, source, destination, listing.entries, listing.volumes, progress, damage,
                                  stopped);
}

bool InstallRun::extract_rar_externally(const RunLink& link, const QString& source, const QString& destination,
                                        const std::vector<RarEntry>& entries, const QStringList& volumes,
                                        TaskProgress& progress, const QString& damage, bool& stopped)
{
    const auto give_up = [&](const QString& why) {
        if (damage.isEmpty())
            return record_failure(RunFailure::Kind::ExtractorFailed, unpack_failure(source, QString(), why));
        // Both extractors fail on it: the data is damaged.
        record_failure(RunFailure::Kind::DamagedArchive, QStringLiteral("%1 (unar: %2)").arg(damage, why));
        delete_damaged(volumes);
        return false;
    };
    EntryWriter writer(destination);
    if (!writer.ok())
        return record_write_failure(unpack_failure(source, QString(), writer.reason()), writer.reason());
    // The extractor unpacks into a fresh folder of ours inside the product
    // folder; the safe writer then moves its files into place, so it never
    // writes through a link left in the product folder.
    QTemporaryDir staging(QDir(destination).filePath(QStringLiteral(".unpacking-XXXXXX")));
    if (!staging.isValid())
        return record_write_failure(unpack_failure(source, QString(), staging.errorString()), staging.errorString());
    const QString into = staging.path();

    LineProcess extractor;
    bool started = false;
    for (const ExtractorCommand& command : extractor_commands(config_.platform, source, into, config_.embedded_unar)) {
        if (extractor.start(command.program, command.args)) {
            log_line(command.log_line);
            started = true;
            break;
        }
    }
    if (!started)
        return give_up(QStringLiteral("cannot start the RAR extractor: %1").arg(extractor.error()));

    ExtractorOutput output(config_.platform, into, entries);
    QString line;
    auto should_stop = [this] { return halted(); };
    while (extractor.read_line(line, should_stop)) {
        if (halted())
            break;
        const ExtractorOutput::Step step = output.take_line(line);
        if (step.kind == ExtractorOutput::Step::Unknown && step.pause)
            sleep_unless_stopped(config_.unknown_line_pause_ms);
        else if (step.kind == ExtractorOutput::Step::Counted)
            progress.reach(output.counted(), step.percent);
    }
    if (halted()) {
        extractor.kill();
        stopped = true;
        return false;
    }
    const int status = extractor.wait_for_exit();
    if (status != 0)
        return give_up(QStringLiteral("the RAR extractor failed (exit status %1)").arg(status));
    if (writer.adopt_tree(into) == EntryWriter::Outcome::Failed)
        return record_write_failure(unpack_failure(source, writer.target_path(), writer.reason()), writer.reason());
    progress.finish();
    log(QStringLiteral("Unpacked %1 with unar.").arg(link.filename));
    log_line(QStringLiteral("Extraction finished"));
    return true;
}

void InstallRun::delete_archive(const QString& filename, const QString& source)
{
    // A RAR set goes as a whole: the later volumes are of no use without the first.
    const QStringList files = filename.endsWith(QLatin1String(".rar")) ? rar_volume_files(source) : QStringList{source};
    for (const QString& path : files) {
        log(QStringLiteral("Deleting"), path);
        QFile::remove(path);
    }
}

void InstallRun::sleep_unless_stopped(int ms) const
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until && !halted())
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace hrd
