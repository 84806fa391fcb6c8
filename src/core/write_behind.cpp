#include "core/write_behind.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace hrd {

namespace {

// Four buffers of 1 MiB: one being filled while up to three wait or are written.
constexpr size_t kBufferSize = size_t{1024} * 1024;
constexpr int kBuffers = 4;

}  // namespace

struct WriteBehind::State {
    struct File {
        std::unique_ptr<OutputFile> file;
        bool failed = false;
        bool sent = false;     // some of its bytes went to the thread
        bool ended = false;    // all of its bytes handed over
        bool written = false;  // and all of them written
    };
    struct Piece {
        std::vector<char> bytes;
        File* to = nullptr;
        bool last = false;  // the file's last piece
    };

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::deque<File> files;    // in the order they began; the last one is current while open
    std::deque<Piece> queued;  // for the thread, in order
    std::vector<std::vector<char>> spare;
    std::vector<char> filling;  // the current file's next bytes (no capacity: no buffer taken)
    File* current = nullptr;
    const File* writing = nullptr;  // the file the thread is writing to
    int64_t in_flight = 0;
    bool quit = false;
    std::thread thread;

    State()
    {
        for (int i = 0; i < kBuffers; ++i) {
            spare.emplace_back();
            spare.back().reserve(kBufferSize);
        }
    }

    void give_back(std::vector<char>& buffer)
    {
        in_flight -= static_cast<int64_t>(buffer.size());
        buffer.clear();
        spare.push_back(std::move(buffer));
    }

    // Writes a piece (the lock released meanwhile) and records how it went.
    void write_piece(Piece& piece, std::unique_lock<std::mutex>& lock)
    {
        File& file = *piece.to;
        if (!file.failed && !piece.bytes.empty()) {
            writing = &file;
            lock.unlock();
            const bool ok = file.file->write(piece.bytes.data(), piece.bytes.size());
            lock.lock();
            writing = nullptr;
            file.failed = !ok;
        }
        if (piece.bytes.capacity() > 0)
            give_back(piece.bytes);
        if (piece.last)
            file.written = true;
        changed.notify_all();
    }

    void work()
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [this] { return quit || !queued.empty(); });
            if (quit)
                return;
            Piece piece = std::move(queued.front());
            queued.pop_front();
            write_piece(piece, lock);
        }
    }

    // Hands the current file's bytes gathered so far to the thread.
    void send(bool last)
    {
        if (!thread.joinable())
            thread = std::thread([this] { work(); });
        current->sent = true;
        queued.push_back(Piece{std::move(filling), current, last});
        filling = std::vector<char>();
        changed.notify_all();
    }
};

WriteBehind::WriteBehind() : d_(std::make_unique<State>()) {}

WriteBehind::~WriteBehind()
{
    {
        const std::lock_guard<std::mutex> lock(d_->mutex);
        d_->quit = true;
    }
    d_->changed.notify_all();
    if (d_->thread.joinable())
        d_->thread.join();
    for (State::File& file : d_->files)
        file.file->discard();
}

void WriteBehind::begin(std::unique_ptr<OutputFile> file)
{
    const std::lock_guard<std::mutex> lock(d_->mutex);
    d_->files.push_back(State::File{std::move(file)});
    d_->current = &d_->files.back();
}

bool WriteBehind::write(const char* data, size_t size)
{
    std::unique_lock<std::mutex> lock(d_->mutex);
    State& d = *d_;
    while (size > 0 && !d.current->failed) {
        if (d.filling.capacity() == 0) {
            d.changed.wait(lock, [&d] { return !d.spare.empty(); });
            d.filling = std::move(d.spare.back());
            d.spare.pop_back();
        }
        const size_t n = std::min(size, kBufferSize - d.filling.size());
        d.filling.insert(d.filling.end(), data, data + n);
        d.in_flight += static_cast<int64_t>(n);
        data += n;
        size -= n;
        if (d.filling.size() == kBufferSize)
            d.send(false);
    }
    return !d.current->failed;
}

void WriteBehind::end()
{
    std::unique_lock<std::mutex> lock(d_->mutex);
    State& d = *d_;
    d.current->ended = true;
    if (!d.current->sent && d.queued.empty() && d.writing == nullptr) {
        // A file of one buffer, and nothing else on its way: written here, with no hand-over.
        State::Piece piece{std::move(d.filling), d.current, true};
        d.filling = std::vector<char>();
        d.write_piece(piece, lock);
    } else {
        d.send(true);
    }
    d.current = nullptr;
}

std::unique_ptr<OutputFile> WriteBehind::abandon()
{
    std::unique_lock<std::mutex> lock(d_->mutex);
    State& d = *d_;
    State::File* const file = d.current;
    // Its pieces are the last ones queued.
    while (!d.queued.empty() && d.queued.back().to == file) {
        d.give_back(d.queued.back().bytes);
        d.queued.pop_back();
    }
    if (d.filling.capacity() > 0) {
        d.give_back(d.filling);
        d.filling = std::vector<char>();
    }
    d.changed.wait(lock, [&d, file] { return d.writing != file; });
    std::unique_ptr<OutputFile> out = std::move(file->file);
    d.files.pop_back();
    d.current = nullptr;
    return out;
}

std::vector<WriteBehind::Written> WriteBehind::take_written(bool wait)
{
    std::unique_lock<std::mutex> lock(d_->mutex);
    State& d = *d_;
    if (wait)
        d.changed.wait(lock, [&d] {
            return std::all_of(d.files.begin(), d.files.end(),
                               [](const State::File& file) { return !file.ended || file.written; });
        });
    std::vector<Written> done;
    while (!d.files.empty() && d.files.front().written) {
        done.push_back(Written{std::move(d.files.front().file), !d.files.front().failed});
        d.files.pop_front();
    }
    return done;
}

int64_t WriteBehind::in_flight() const
{
    const std::lock_guard<std::mutex> lock(d_->mutex);
    return d_->in_flight;
}

}  // namespace hrd
