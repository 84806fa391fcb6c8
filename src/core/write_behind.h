#pragma once

// Writes entries' bytes on a thread of its own while the caller decodes the
// next ones, from one entry to the next. The bytes are copied into a few
// large buffers and written in order; at most a few MiB are on their way at
// any time (write() waits while the buffers are all full). A file whose
// bytes are all handed over stays with the writer until they are written;
// the caller takes it back then (take_written) to put it in place, or to
// report its write error. A file of one buffer is written by the caller
// itself when the thread has nothing else to do, so small files cost no
// hand-over.

#include "core/entry_writer.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace hrd {

class WriteBehind {
public:
    WriteBehind();
    ~WriteBehind();  // ends the thread; the files it still holds are discarded
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;

    // The next writes go to `file` (open), after those of the files before it.
    void begin(std::unique_ptr<OutputFile> file);
    // Queues a copy of the bytes for the current file. False once a write
    // of it has failed.
    bool write(const char* data, size_t size);
    // All of the current file's bytes are handed over; take_written() gives
    // it back once they are written.
    void end();
    // Drops what is queued for the current file and gives it back (its
    // error() tells of a write that failed), once the thread is done with it.
    std::unique_ptr<OutputFile> abandon();

    struct Written {
        std::unique_ptr<OutputFile> file;
        bool ok = false;  // every write succeeded (else its error() says why)
    };
    // The ended files whose bytes are all written, in the order they began;
    // with wait, after waiting for every ended file.
    std::vector<Written> take_written(bool wait);
    // Bytes handed over and not yet written, of all files.
    int64_t in_flight() const;

private:
    struct State;
    std::unique_ptr<State> d_;
};

}  // namespace hrd
