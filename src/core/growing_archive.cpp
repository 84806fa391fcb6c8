/*
 * The count of bytes on disk only rises, under a mutex, and readers sleep in wait_for until it
 * covers what they need. Once set, the broken flag stays set and freezes the count. Both changes
 * wake every waiting reader.
 */
#include "core/growing_archive.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace hrd {

GrowingArchive::GrowingArchive(QString path, int64_t size, int64_t end_offset, QByteArray end)
    : path_(std::move(path)), size_(size), end_offset_(end_offset), end_(std::move(end))
{
}

void GrowingArchive::grew(int64_t on_disk)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (broken_ || on_disk <= on_disk_)
            return;
        on_disk_ = on_disk;
    }
    changed_.notify_all();
}

void GrowingArchive::broken()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        broken_ = true;
    }
    changed_.notify_all();
}

bool GrowingArchive::is_broken() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return broken_;
}

GrowingArchive::Wait GrowingArchive::wait_for(int64_t until, const std::function<bool()>& should_stop) const
{
    // The tail is in memory: with end_offset_ 900, a wait for 1000 ends at 900.
    until = std::min(until, end_offset_);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (broken_)
            return Wait::Broken;
        if (on_disk_ >= until)
            return Wait::Ready;
        // Runs with mutex_ held, so should_stop must not call grew, broken or is_broken on this
        // object.
        if (should_stop && should_stop())
            return Wait::Stopped;
        changed_.wait_for(lock, std::chrono::milliseconds(100));
    }
}

}  // namespace hrd
