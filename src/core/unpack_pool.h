#pragma once

// The unpacking pool of an install: a task for each archive of the
// extraction set (a RAR set as one task, from its first volume), handed to a
// few threads as soon as the archive and the later volumes of its set that
// the run downloads are all on disk, in the order they got there. A large
// ZIP archive may be handed over earlier, when its download starts: it is
// then unpacked as its bytes come in. Should that fail for any reason but a
// stop or a failure of the run, the task waits for the archive to be on
// disk and runs again; so does a task that ended well while its archive
// broke under it (the download started again from zero).
//
// Before an archive writes its first file, what it unpacks to (from its
// listing) is held against the free space.

#include "core/run_context.h"

#include <QSet>
#include <QStringList>
#include <QVector>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace hrd {

class GrowingArchive;

// The extraction total while archives are still on their way: the exact
// unpacked size of every archive checked so far, and for each of the others
// its download size scaled by how much the checked ones grew when unpacked
// (an archive whose download size is not known counts as the average of the
// rest). The card gets each new value; once every archive is checked the
// total is exact.
class ExtractTotals {
public:
    void add(const QString& name, int64_t download_size);
    // An archive's unpacked size, learnt before the pool starts (nothing is sent).
    void known(const QString& name, int64_t unpacked);
    int64_t total();
    void send(const RunEventSink& sink);  // the first estimate
    void checked(const QString& name, int64_t unpacked, const RunEventSink& sink);

private:
    struct Member {
        int64_t download = 0;
        int64_t unpacked = -1;  // -1 until checked
    };
    int64_t total_locked() const;
    void send_locked(const RunEventSink& sink);

    std::mutex mutex_;
    std::map<QString, Member> members_;
    int64_t last_sent_ = -1;
    bool exact_logged_ = false;
};

class UnpackPool {
public:
    // `set`: the extraction set; `run_names`: every archive of the run (for
    // the later volumes a RAR set waits for).
    UnpackPool(RunContext& run, const QVector<RunLink>& set, const QStringList& run_names);
    ~UnpackPool();
    UnpackPool(const UnpackPool&) = delete;
    UnpackPool& operator=(const UnpackPool&) = delete;

    const QStringList& needs(int index) const { return tasks_[static_cast<size_t>(index)].needs; }
    const RunLink& link(int index) const { return tasks_[static_cast<size_t>(index)].link; }
    int size() const { return static_cast<int>(tasks_.size()); }
    ExtractTotals& totals() { return totals_; }

    void start(int threads);
    // An archive is complete on disk.
    void on_disk(const QString& filename);
    // The download of a ZIP archive has begun: it may be unpacked as it comes.
    void arriving(const QString& filename, const std::shared_ptr<GrowingArchive>& archive);
    // Archives unpacked from now on may be deleted at once (with the setting
    // on); those waiting for it are deleted now. Before, a deletion waits: a
    // later download failing would otherwise make Resume fetch them again.
    void allow_deletions();
    // Waits for every task; true when each ran and ended well.
    bool wait();

private:
    enum class State { Waiting, Queued, Running, Done, Failed };
    enum class TaskEnd { Done, Later, Failed };  // Later: unpack again once the archive is on disk
    struct Task {
        RunLink link;
        QStringList needs;  // file names that must be on disk
        State state = State::Waiting;
        std::shared_ptr<GrowingArchive> stream;     // unpacked while it downloads
        std::shared_ptr<GrowingArchive> done_from;  // what a task that ended well was unpacked from
        std::unique_ptr<TaskProgress> progress;     // kept across its runs: nothing is counted twice
    };
    bool all_present(const Task& task) const;
    void queue(size_t index);
    void work();
    bool next_task(size_t& index, std::shared_ptr<GrowingArchive>& stream);
    void task_ended(size_t index, TaskEnd end, const std::shared_ptr<GrowingArchive>& stream);
    TaskEnd run_task(Task& task, const std::shared_ptr<GrowingArchive>& stream);
    TaskEnd run_growing(Task& task, const std::shared_ptr<GrowingArchive>& stream);
    // Holds what the archive unpacks to against the free space; false with the failure recorded.
    bool claim_space(const class ArchiveUnpack& archive, Task& task);
    void unpacked(const Task& task);
    void keep_archive(const QString& filename);

    RunContext& run_;
    ExtractTotals totals_;
    std::vector<Task> tasks_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable wake_;
    QSet<QString> present_;
    std::map<QString, std::vector<size_t>> needed_by_;  // file name -> the tasks that need it
    std::deque<size_t> ready_;
    bool no_more_ = false;
    std::atomic<int> ended_well_{0};
    std::mutex deletion_mutex_;
    bool deletion_allowed_ = false;
    std::vector<std::pair<QString, QString>> deferred_deletions_;  // file name, path
};

}  // namespace hrd
