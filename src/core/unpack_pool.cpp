/*
 * Turns reports about downloaded archives into unpacking work for a few threads, and keeps a
 * running figure of what the whole set unpacks to. The constructor fixes the task list; on_disk
 * and arriving then move tasks into ready_. Each worker takes an index with next_task, runs the
 * task from its file or its stream, and hands the outcome to task_ended, which may queue it again.
 * mutex_ guards task states, present_ and ready_, while pending deletions and the totals have
 * locks of their own. wait comes after the last report, since it lets the workers leave once
 * ready_ is empty.
 */
#include "core/unpack_pool.h"

#include "core/archive_unpack.h"
#include "core/extraction_set.h"
#include "core/growing_archive.h"
#include "core/log.h"

#include <QDir>
#include <algorithm>
#include <cmath>
#include <limits>

namespace hrd {

// ---- ExtractTotals ----------------------------------------------------------------

void ExtractTotals::add(const QString& name, int64_t download_size)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A download size of 0 stands for unknown, so a negative one is stored as 0. Adding a name
    // again replaces its entry and makes it unchecked.
    members_[name] = Member{std::max<int64_t>(download_size, 0), -1};
}

// Negative sizes are raised to 0 because a negative value marks an unchecked archive. A name that
// was not added is ignored.
void ExtractTotals::known(const QString& name, int64_t unpacked)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = members_.find(name);
    if (it != members_.end())
        it->second.unpacked = std::max<int64_t>(unpacked, 0);
}

int64_t ExtractTotals::total()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return total_locked();
}

void ExtractTotals::send(const RunEventSink& sink)
{
    std::lock_guard<std::mutex> lock(mutex_);
    send_locked(sink);
}

void ExtractTotals::checked(const QString& name, int64_t unpacked, const RunEventSink& sink)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = members_.find(name);
    if (it == members_.end())
        return;
    it->second.unpacked = std::max<int64_t>(unpacked, 0);
    send_locked(sink);
    const bool all =
        std::all_of(members_.begin(), members_.end(), [](const auto& m) { return m.second.unpacked >= 0; });
    if (all && !exact_logged_) {
        exact_logged_ = true;
        // send_locked has just run with every size known, so last_sent_ is the exact sum here.
        log(QStringLiteral("Total extract size"), static_cast<long long>(last_sent_));
    }
}

// The caller holds mutex_. The first pass sums the checked archives, the second estimates the
// others from them.
int64_t ExtractTotals::total_locked() const
{
    int64_t exact = 0;
    bool all = true;
    double grown = 0;
    double downloaded = 0;
    for (const auto& m : members_) {
        all = all && m.second.unpacked >= 0;
        if (m.second.unpacked < 0)
            continue;
        exact = saturating_add(exact, m.second.unpacked);
        if (m.second.download > 0) {
            grown += static_cast<double>(m.second.unpacked);
            downloaded += static_cast<double>(m.second.download);
        }
    }
    // Once every archive is checked: their sum, exactly.
    if (all)
        return exact;
    // Archives without a download size stay out of the ratio. With one checked archive of 100
    // bytes that grew to 300, the ratio is 3, so an unchecked one of 50 bytes adds 150 and the sum
    // is 450. With nothing to compare yet, archives count at their download size.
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
    // Unsized archives get the average of the counted ones: with a sum of 450 over two archives,
    // one unsized archive adds 225, giving 675. If nothing is counted there is no average, and the
    // sum stays as it is.
    if (unsized > 0 && counted > 0)
        sum += sum / counted * unsized;
    // Never below what the checked archives hold: their bytes may all be counted already.
    const double limit = 9.2e18;
    // The limit lies just under the largest int64_t, about 9.22e18, so llround is not given a
    // value that it cannot return.
    return std::max(exact,
                    sum >= limit ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(std::llround(sum)));
}

// The sink is called with mutex_ held, which keeps the events in the order of the totals. It must
// not call back into this object, as the mutex is not recursive. last_sent_ starts at -1, so a
// first total of 0 is still sent.
void ExtractTotals::send_locked(const RunEventSink& sink)
{
    const int64_t total = total_locked();
    if (total == last_sent_)
        return;
    last_sent_ = total;
    if (sink)
        sink(run_events::Totals{RunStage::Unpack, total});
}

// ---- UnpackPool -------------------------------------------------------------------

UnpackPool::UnpackPool(RunContext& run, const QVector<RunLink>& set, const QStringList& run_names) : run_(run)
{
    // Indices into tasks_ serve as task handles, and workers keep references into it without the
    // lock, so the vector must not change once threads run.
    tasks_.reserve(static_cast<size_t>(set.size()));
    for (const RunLink& link : set) {
        Task task;
        task.link = link;
        task.needs = QStringList{link.filename} + later_volumes(link.filename, run_names);
        // The task is pushed only after this loop, so the current size is the index it will get.
        for (const QString& name : task.needs)
            needed_by_[name].push_back(tasks_.size());
        tasks_.push_back(std::move(task));
    }
}

UnpackPool::~UnpackPool()
{
    // Joining is required before the threads are destroyed. After an explicit wait() there are
    // none left, and this does nothing more.
    wait();
}

void UnpackPool::start(int threads)
{
    for (int i = 0; i < threads; ++i)
        threads_.emplace_back([this] {
            run_.lower_priority_if_asked();
            work();
        });
}

bool UnpackPool::all_present(const Task& task) const
{
    return std::all_of(task.needs.begin(), task.needs.end(),
                       [this](const QString& name) { return present_.contains(name); });
}

// The caller holds mutex_ and sees to it that a worker looks at ready_ again.
void UnpackPool::queue(size_t index)
{
    tasks_[index].state = State::Queued;
    ready_.push_back(index);
}

// For a set of two volumes, the first report finds one name missing and the second queues the
// task. Tasks that are queued, running or failed are left alone.
void UnpackPool::on_disk(const QString& filename)
{
    std::lock_guard<std::mutex> lock(mutex_);
    present_ << filename;
    const auto needing = needed_by_.find(filename);
    if (needing == needed_by_.end())
        return;
    for (const size_t i : needing->second) {
        Task& task = tasks_[i];
        if (!all_present(task))
            continue;
        if (task.state == State::Waiting) {
            queue(i);
        } else if (task.state == State::Done && task.done_from && task.done_from->is_broken()) {
            log(QStringLiteral("%1 changed while it was unpacked; unpacking it again.").arg(task.link.filename));
            task.done_from = nullptr;
            // The task is counted again if its second run ends well; without this step it would
            // count twice and wait() would compare a wrong number.
            --ended_well_;
            // A deletion still pending from the first run would remove the file the second run has
            // to read.
            keep_archive(task.link.filename);
            queue(i);
        }
    }
    wake_.notify_all();
}

void UnpackPool::arriving(const QString& filename, const std::shared_ptr<GrowingArchive>& archive)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto needing = needed_by_.find(filename);
    if (needing == needed_by_.end())
        return;
    for (const size_t i : needing->second) {
        Task& task = tasks_[i];
        // Only a task that needs this one file can start from a stream; one with later volumes
        // waits for on_disk.
        if (task.state == State::Waiting && task.needs == QStringList{filename}) {
            task.stream = archive;
            queue(i);
        }
    }
    wake_.notify_all();
}

bool UnpackPool::wait()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        no_more_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_)
        t.join();
    threads_.clear();
    // A task whose files never all arrived is not run, so the count falls short and the result is
    // false, as it is for a halted run.
    return ended_well_.load() == size() && !run_.halted();
}

bool UnpackPool::next_task(size_t& index, std::shared_ptr<GrowingArchive>& stream)
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (run_.halted())
            return false;
        // Ready tasks come before the no_more_ test, so what is queued when wait() is called still
        // gets unpacked.
        if (!ready_.empty())
            break;
        if (no_more_)
            return false;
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
    return true;
}

// A failed task is final: neither on_disk nor arriving picks it up again.
void UnpackPool::task_ended(size_t index, TaskEnd end, const std::shared_ptr<GrowingArchive>& stream)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Task& task = tasks_[index];
    task.stream = nullptr;
    switch (end) {
    case TaskEnd::Done:
        task.state = State::Done;
        // Lets on_disk ask later whether the stream broke after the task ended. It is null after a
        // run from disk, which therefore is not repeated.
        task.done_from = stream;
        ++ended_well_;
        break;
    case TaskEnd::Later:
        task.state = State::Waiting;
        // The file may have been reported while the task was running, when on_disk passes it over;
        // without this check it would wait forever. No wake-up is needed, as this worker goes
        // straight back to next_task.
        if (all_present(task))
            queue(index);
        break;
    case TaskEnd::Failed:
        task.state = State::Failed;
        break;
    }
}

void UnpackPool::work()
{
    size_t index = 0;
    std::shared_ptr<GrowingArchive> stream;
    while (next_task(index, stream)) {
        Task& task = tasks_[index];
        const RowScope row_scope(extract_key(task.link.filename));
        const TaskEnd end = stream ? run_growing(task, stream) : run_task(task, stream);
        task_ended(index, end, stream);
        // Dropped before next_task may block, so an idle worker does not keep the archive object
        // alive.
        stream = nullptr;
    }
}

// Each run that gets true here releases the claim under the same file name after unpacking.
bool UnpackPool::claim_space(const ArchiveUnpack& archive, Task& task)
{
    const int64_t needed = space_to_unpack(run_.product_dir(), archive.planned_files());
    if (!run_.reserve(needed, [&] { run_.space().claim(task.link.filename, needed); })) {
        run_.abandon();  // nothing more is written: the run ends with Resume
        return false;
    }
    if (task.progress)
        task.progress->tell(run_.space(), task.link.filename);
    return true;
}

UnpackPool::TaskEnd UnpackPool::run_task(Task& task, const std::shared_ptr<GrowingArchive>& stream)
{
    Q_UNUSED(stream);
    if (run_.halted())
        return TaskEnd::Failed;
    ArchiveUnpack archive(run_, task.link);
    log(QStringLiteral("Unraring %1...").arg(task.link.filename));
    log(QStringLiteral("File directory:"), archive.source());
    log(QStringLiteral("Save to:"), run_.product_dir());
    // On disk: checked before anything is written.
    const auto size = archive.check();
    if (!size)
        return TaskEnd::Failed;
    totals_.checked(task.link.filename, *size, run_.sink());
    if (!claim_space(archive, task))
        return TaskEnd::Failed;
    bool stopped = false;
    const bool ok = archive.unpack(task.progress, stopped);
    // Released before the outcome is looked at, so a failed or stopped unpacking gives its space
    // back too.
    run_.space().release(task.link.filename);
    if (stopped || !ok)
        return TaskEnd::Failed;
    unpacked(task);
    return TaskEnd::Done;
}

UnpackPool::TaskEnd UnpackPool::run_growing(Task& task, const std::shared_ptr<GrowingArchive>& stream)
{
    ArchiveUnpack archive(run_, task.link);
    log(QStringLiteral("Unraring %1...").arg(task.link.filename));
    log(QStringLiteral("File directory:"), archive.source());
    log(QStringLiteral("Save to:"), run_.product_dir());
    // Still downloading: its directory came first, its entries are read as they arrive.
    bool stopped = false;
    // A stream that cannot be opened is no failure of the task unless a stop caused it: the task
    // goes back to waiting for the file.
    if (!archive.open_growing(stream, stopped))
        return stopped ? TaskEnd::Failed : TaskEnd::Later;
    int64_t size = 0;
    for (const PlannedFile& file : archive.planned_files())
        size = saturating_add(size, file.size);
    // A second run sets the same entry again, so the archive is not added to the total twice.
    totals_.checked(task.link.filename, size, run_.sink());
    if (!claim_space(archive, task))
        return TaskEnd::Failed;
    const ArchiveUnpack::GrowingEnd end = archive.unpack_growing(task.progress);
    run_.space().release(task.link.filename);
    switch (end) {
    case ArchiveUnpack::GrowingEnd::Done:
        // Even a complete unpacking does not count if the stream broke meanwhile; it is then
        // treated as Later.
        if (!stream->is_broken())
            break;
        [[fallthrough]];
    case ArchiveUnpack::GrowingEnd::Later:
        log(QStringLiteral("%1 is unpacked again once it is on disk.").arg(task.link.filename));
        return TaskEnd::Later;
    case ArchiveUnpack::GrowingEnd::Failed:
    case ArchiveUnpack::GrowingEnd::Stopped:
        return TaskEnd::Failed;
    }
    unpacked(task);
    return TaskEnd::Done;
}

void UnpackPool::unpacked(const Task& task)
{
    run_.send(run_events::RowFinished{extract_key(task.link.filename)});
    log(QStringLiteral("Unraring of %1 completed!").arg(task.link.filename));
    const RunConfig& config = run_.config();
    // The setting is asked as each archive ends, so a change during the run applies to the
    // archives that follow.
    if (!config.del_archives || !config.del_archives())
        return;
    const QString source = QDir(run_.archives_dir()).filePath(task.link.filename);
    {
        // Test and append share one lock; otherwise allow_deletions could empty the list in
        // between, and this entry would stay in it.
        std::lock_guard<std::mutex> lock(deletion_mutex_);
        if (!deletion_allowed_) {  // downloads still under way in this run
            deferred_deletions_.emplace_back(task.link.filename, source);
            return;
        }
    }
    ArchiveUnpack::delete_archive(task.link.filename, source);
}

// on_disk calls this with mutex_ held, so code holding deletion_mutex_ must not take mutex_, or
// the two could deadlock.
void UnpackPool::keep_archive(const QString& filename)
{
    std::lock_guard<std::mutex> lock(deletion_mutex_);
    deferred_deletions_.erase(std::remove_if(deferred_deletions_.begin(), deferred_deletions_.end(),
                                             [&](const auto& waiting) { return waiting.first == filename; }),
                              deferred_deletions_.end());
}

void UnpackPool::allow_deletions()
{
    std::vector<std::pair<QString, QString>> waiting;
    {
        std::lock_guard<std::mutex> lock(deletion_mutex_);
        deletion_allowed_ = true;
        // The list is swapped out so that the files are deleted without the lock, and workers
        // finishing an archive do not wait for the disk.
        waiting.swap(deferred_deletions_);
    }
    for (const auto& [filename, source] : waiting)
        ArchiveUnpack::delete_archive(filename, source);
}

}  // namespace hrd
