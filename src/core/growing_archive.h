#pragma once

// A ZIP archive while it downloads, as the unpacking sees it: the file on
// disk grows from its start, and the end of the archive (its central
// directory) was fetched ahead into memory. A reader may take any byte below
// what is on disk, any byte of the end, and waits for the others.
//
// The download tells how far the file is written (`grew`) and when the bytes
// on disk stop being the archive that was announced (`broken`: the download
// starts again from zero, or ends without the file). A reader that meets a
// broken archive gives up; the archive is then unpacked once it is on disk.

#include <QByteArray>
#include <QString>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace hrd {

class GrowingArchive {
public:
    // `end` holds the bytes from `end_offset` to the end of a file of `size` bytes.
    GrowingArchive(QString path, int64_t size, int64_t end_offset, QByteArray end);

    const QString& path() const { return path_; }
    int64_t size() const { return size_; }
    int64_t end_offset() const { return end_offset_; }
    const QByteArray& end() const { return end_; }

    // The download's side.
    void grew(int64_t on_disk);  // bytes [0, on_disk) of the archive are in the file
    void broken();

    bool is_broken() const;

    enum class Wait { Ready, Broken, Stopped };
    // Waits until bytes [0, until) are in the file (at most `until` up to
    // end_offset() is ever needed from disk), the archive breaks, or
    // should_stop says so (polled every 100 ms).
    Wait wait_for(int64_t until, const std::function<bool()>& should_stop) const;

private:
    const QString path_;
    const int64_t size_;
    const int64_t end_offset_;
    const QByteArray end_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    int64_t on_disk_ = 0;
    bool broken_ = false;
};

}  // namespace hrd
