/*
 * Carries the state that the threads of an install run share and paces what they tell the card.
 * Before an archive unpacks, its bytes are held against the free space together with what the
 * ledger still expects from downloads and claims. While it unpacks, each count goes through
 * TaskProgress to the ledger, to the batched stage bytes and to the row's percent and byte events.
 * Failures and lost connections meet in RunContext, which keeps the first failure and counts the
 * lanes in trouble. Separate mutexes guard the ledger, reservations, the failure and the trouble
 * count.
 */
#include "core/run_context.h"

#include "core/background_priority.h"
#include "core/log.h"
#include "core/product_manifest.h"

#include <QDir>
#include <algorithm>
#include <cerrno>
#include <limits>
#include <thread>

namespace hrd {

namespace {

thread_local QString current_row;

}  // namespace

void RunMediator::sleep(int ms, const std::function<bool()>& stop) const
{
    // Sleeps in slices so that stop is asked often: 120 ms becomes about 50, 50 and 20. If the
    // time runs out between the check and the subtraction, sleep_for gets a negative span and
    // returns at once.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until && !(stop && stop()))
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            std::chrono::milliseconds(50), until - std::chrono::steady_clock::now()));
}

RowScope::RowScope(const QString& key) : previous_(current_row)
{
    current_row = key;
}

RowScope::~RowScope()
{
    current_row = previous_;
}

QString RowScope::current()
{
    return current_row;
}

RunContext::RunContext(RunConfig config, RunEventSink sink, std::shared_ptr<StopFlags> flags)
    : config_(std::move(config)), sink_(std::move(sink)), flags_(std::move(flags))
{
    if (!flags_)
        flags_ = std::make_shared<StopFlags>();
}

void RunContext::sleep_unless_halted(int ms) const
{
    mediator().sleep(ms, [this] { return halted(); });
}

QString RunContext::archives_dir() const
{
    return QDir(config_.content_dir()).filePath(QStringLiteral("Archives"));
}

QString RunContext::product_dir() const
{
    return QDir(config_.content_dir()).filePath(config_.product_title);
}

void RunContext::lower_priority_if_asked() const
{
    if (!in_background())
        return;
    for (const QString& failed : lower_current_thread_priority())
        log(QStringLiteral("Cannot lower the priority of a thread of the run:"), failed);
}

void RunContext::installed(const ManifestFile& file) const
{
    if (manifest_)
        manifest_->record(file);
}

std::optional<ProbeFacts> RunContext::probe_of(const QString& filename) const
{
    const auto it = probes_.find(filename);
    if (it == probes_.end())
        return std::nullopt;
    return it->second;
}

int64_t RunContext::probed_size(const QString& filename) const
{
    const auto it = probes_.find(filename);
    return it == probes_.end() ? -1 : it->second.size;
}

int64_t RunContext::counted_size(const QString& filename) const
{
    const auto it = counted_.find(filename);
    return it == counted_.end() ? -1 : it->second;
}

void SpaceLedger::expect(const QString& filename, int64_t size, int64_t on_disk)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A negative size means unknown: any earlier expectation is dropped, and later on_disk() calls
    // for the name are ignored.
    if (size < 0) {
        archives_.erase(filename);
        return;
    }
    archives_[filename] = Expected{size, std::max<int64_t>(on_disk, 0)};
}

void SpaceLedger::on_disk(const QString& filename, int64_t bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = archives_.find(filename);
    if (it != archives_.end())
        it->second.on_disk = std::max<int64_t>(bytes, 0);
}

int64_t SpaceLedger::still_to_write(const std::map<QString, Expected>& items)
{
    int64_t total = 0;
    // Each item is held at zero or more, so one file larger than expected does not hide another's
    // need: 100 with 40 on disk and 50 with 70 on disk give 60, not 40. The caller holds the
    // mutex.
    for (const auto& [name, item] : items)
        total = saturating_add(total, std::max<int64_t>(item.size - item.on_disk, 0));
    return total;
}

int64_t SpaceLedger::downloads_to_come() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return still_to_write(archives_);
}

void SpaceLedger::claim(const QString& archive, int64_t bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    claims_[archive] = Expected{std::max<int64_t>(bytes, 0), 0};
}

void SpaceLedger::wrote(const QString& archive, int64_t bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = claims_.find(archive);
    if (it != claims_.end())
        it->second.on_disk = std::max<int64_t>(bytes, 0);
}

void SpaceLedger::release(const QString& archive)
{
    std::lock_guard<std::mutex> lock(mutex_);
    claims_.erase(archive);
}

int64_t SpaceLedger::claimed() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return still_to_write(claims_);
}

bool RunContext::room_for(int64_t bytes)
{
    // For example, 300 to unpack, 500 still to download and 200 claimed need 1000 free. The
    // caller's own claim must not be entered yet, or its bytes would count twice.
    const int64_t needed = saturating_add(saturating_add(bytes, space_.downloads_to_come()), space_.claimed());
    const QString folder = config_.content_dir();
    const std::optional<QString> shortfall =
        free_space_shortfall(needed, folder, [this](const QString& f) { return mediator().free_space(f); });
    if (!shortfall)
        return true;
    return record_failure(RunFailure::Kind::NoSpace, *shortfall);
}

bool RunContext::reserve(int64_t bytes, const std::function<void()>& hold)
{
    // Apart from the ledger's mutex, which hold may take through claim(). This one is not
    // recursive, so hold must not call reserve().
    std::lock_guard<std::mutex> lock(reserve_mutex_);
    if (!room_for(bytes))
        return false;
    hold();
    return true;
}

bool RunContext::room_in(const QString& folder, int64_t bytes)
{
    const std::optional<QString> shortfall =
        free_space_shortfall(bytes, folder, [this](const QString& f) { return mediator().free_space(f); });
    if (!shortfall)
        return true;
    return record_failure(RunFailure::Kind::NoSpace, *shortfall);
}

bool RunContext::record_failure(RunFailure::Kind kind, const QString& why, long status)
{
    log_line(why);
    std::lock_guard<std::mutex> lock(failure_mutex_);
    if (failure_.kind == RunFailure::Kind::None)
        failure_ = RunFailure{kind, status, why, current_row};
    return false;
}

bool RunContext::record_write_failure(const QString& why, int error_code)
{
    close_downloads();  // no further archive is downloaded onto a disk that refuses writes
    return record_failure(means_disk_full(error_code) ? RunFailure::Kind::DiskFull : RunFailure::Kind::WriteFailed,
                          why);
}

RunFailure RunContext::failure() const
{
    std::lock_guard<std::mutex> lock(failure_mutex_);
    return failure_;
}

void RunContext::enter_trouble(const run_events::Trouble& trouble)
{
    // The event is sent under the lock, so the card gets start and end in the order of the count;
    // the sink must not call back into the trouble methods on this thread.
    std::lock_guard<std::mutex> lock(trouble_mutex_);
    if (lanes_in_trouble_++ == 0)
        send(trouble);
}

void RunContext::retry_trouble(const run_events::Trouble& trouble)
{
    std::lock_guard<std::mutex> lock(trouble_mutex_);
    if (lanes_in_trouble_ > 0 && !stopping())
        send(trouble);
}

void RunContext::leave_trouble()
{
    std::lock_guard<std::mutex> lock(trouble_mutex_);
    // The decrement comes first in the condition, so the lane is counted out even when the run is
    // stopping and no event goes out. Each call needs an earlier enter_trouble().
    if (--lanes_in_trouble_ == 0 && !stopping())
        send(run_events::Trouble{false, current_row, 0, 0, 0});
}

bool means_disk_full(int error_code)
{
#ifdef EDQUOT
    if (error_code == EDQUOT)
        return true;
#endif
    return error_code == ENOSPC;
}

RowEvents::RowEvents(const RunEventSink& out, QString type, QString key)
    : emit_(&out), type_(std::move(type)), key_(std::move(key))
{
}

void RowEvents::send(double percent, bool decimal)
{
    // Cut to the whole percent: 41.9 after 41.2 is dropped, 42.0 goes out. Starting from -1 lets 0
    // through.
    const auto whole = static_cast<long long>(percent);
    if (whole == last_whole_)
        return;
    last_whole_ = whole;
    if (*emit_)
        (*emit_)(run_events::RowProgress{ProgressEvent{type_, percent, decimal, key_}});
}

RowBytes::RowBytes(const RunEventSink& sink, int ms, QString key) : emit_(&sink), interval_(ms), key_(std::move(key)) {}

void RowBytes::start(int64_t done, int64_t total)
{
    total_ = total;
    send(done, std::chrono::steady_clock::now());
}

// A count that comes too soon is dropped, not stored: done is a running figure, so the next report
// makes up for it.
void RowBytes::update(int64_t done)
{
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ >= interval_)
        send(done, now);
}

void RowBytes::finish(int64_t done, int64_t total)
{
    total_ = total;
    send(done, std::chrono::steady_clock::now());
}

void RowBytes::send(int64_t done, std::chrono::steady_clock::time_point now)
{
    last_ = now;
    if (*emit_)
        (*emit_)(run_events::RowBytes{key_, done, total_});
}

ByteBatcher::ByteBatcher(const RunEventSink& out, RunStage stage, int ms) : emit_(&out), stage_(stage), interval_(ms) {}

ByteBatcher::~ByteBatcher()
{
    flush();
}

void ByteBatcher::add(int64_t n)
{
    pending_ += n;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ >= interval_)
        flush(now);
}

void ByteBatcher::flush(std::chrono::steady_clock::time_point now)
{
    if (pending_ > 0 && *emit_)
        (*emit_)(run_events::Bytes{stage_, pending_});
    pending_ = 0;
    last_ = now;
}

TaskProgress::TaskProgress(const RunContext& run, const QString& row_key, int64_t total, bool decimal)
    : bytes_(run.sink(), RunStage::Unpack, run.config().byte_batch_ms),
      events_(run.sink(), QStringLiteral("e"), row_key), row_(run.sink(), run.config().row_bytes_ms, row_key),
      total_(std::max<int64_t>(total, 0)), decimal_(decimal)
{
    row_.start(0, total_);
}

void TaskProgress::retotal(int64_t total)
{
    total_ = std::max({total, sent_, int64_t{0}});
    row_.start(sent_, total_);
}

void TaskProgress::add(int64_t n, double shown_percent)
{
    if (n > 0)
        saw(seen_ + n);
    count(n, shown_percent);
}

void TaskProgress::saw(int64_t written)
{
    // Beyond the row's total too: the total may still be an estimate.
    seen_ = written;
    // The ledger hears only what came after tell(): with 100 seen then and 130 now, it is told 30.
    if (ledger_)
        ledger_->wrote(claim_, seen_ - claim_from_);
}

void TaskProgress::count(int64_t n, double shown_percent)
{
    // Cut to what is left of the total; a total of 0 returns below, before the division by it.
    n = std::min(n, total_ - sent_);
    if (n <= 0)
        return;
    sent_ += n;
    bytes_.add(n);
    row_.update(sent_);
    double percent = decimal_ ? round_two_decimals(static_cast<double>(sent_) * 100.0 / static_cast<double>(total_))
                              : whole_percent(sent_, total_);
    // The higher figure wins: 30 counted and 45 shown give 45. A negative value means none was
    // given.
    if (shown_percent >= 0)
        percent = std::min(100.0, std::max(percent, shown_percent));
    events_.send(percent, decimal_);
}

void TaskProgress::reach(int64_t written, double shown_percent)
{
    // The two counters are tested apart because seen_ may pass the total while sent_ may not: with
    // 120 seen and 100 sent, a total raised to 150 lets reach(120) count 20 more without telling
    // the ledger again.
    if (written > seen_)
        saw(written);
    if (written > sent_)
        count(written - sent_, shown_percent);
}

void TaskProgress::tell(SpaceLedger& ledger, const QString& archive)
{
    ledger_ = &ledger;
    claim_ = archive;
    claim_from_ = seen_;
}

void TaskProgress::finish()
{
    // The rest is counted without saw(), so the ledger does not take it for bytes written to the
    // disk.
    count(total_ - sent_, -1);
    bytes_.flush();
    row_.finish(sent_, total_);
    events_.send(100, false);
}

int64_t saturating_add(int64_t a, int64_t b)
{
    // Compared as max - b because the signed sum itself would overflow, which is undefined; only
    // the upper end is guarded.
    if (b > 0 && a > std::numeric_limits<int64_t>::max() - b)
        return std::numeric_limits<int64_t>::max();
    return a + b;
}

}  // namespace hrd
