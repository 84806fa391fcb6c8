// The simulated disk, preloaded (LD_PRELOAD) into the program under test and
// every process it starts: writes that make files below the disk's root grow
// past its size fail with ENOSPC (one that only partly fits is cut short
// first, as a real disk does), and the free space that statvfs and statfs
// report for the root, a path below it or one of its parents (the volume
// that holds it) is what is left of that size. Writes to
// regular files outside the root are counted. The state lives in a shared
// file named by HRD_SIM_DISK (see disk_state.h); without it every call goes
// straight through.
//
// Covered: write, pwrite, writev, pwritev, ftruncate, truncate, fallocate,
// posix_fallocate and the 64-bit names, fwrite and fwrite_unlocked (the external extractor
// writes through stdio, whose buffers the C library flushes with calls of
// its own: the file's growth is judged from the stream's position, so a
// stream's unflushed buffer may overshoot the disk by its size), statvfs,
// fstatvfs, statfs, fstatfs. Not covered: bytes written through a memory
// mapping. The machine may also refuse: reads (read, pread, readv, fread)
// of files below the root fail with EIO, and opens (open, openat, fopen and
// their variants) of paths below it with EMFILE, when the state says so.

#include "disk_state.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using hrd::sim::DiskState;

namespace {

template <typename F>
F next_symbol(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

struct Real {
    ssize_t (*write)(int, const void*, size_t) = next_symbol<decltype(write)>("write");
    ssize_t (*pwrite)(int, const void*, size_t, off_t) = next_symbol<decltype(pwrite)>("pwrite");
    ssize_t (*pwrite64)(int, const void*, size_t, off64_t) = next_symbol<decltype(pwrite64)>("pwrite64");
    ssize_t (*writev)(int, const iovec*, int) = next_symbol<decltype(writev)>("writev");
    ssize_t (*pwritev)(int, const iovec*, int, off_t) = next_symbol<decltype(pwritev)>("pwritev");
    ssize_t (*pwritev64)(int, const iovec*, int, off64_t) = next_symbol<decltype(pwritev64)>("pwritev64");
    int (*ftruncate)(int, off_t) = next_symbol<decltype(ftruncate)>("ftruncate");
    int (*ftruncate64)(int, off64_t) = next_symbol<decltype(ftruncate64)>("ftruncate64");
    int (*truncate)(const char*, off_t) = next_symbol<decltype(truncate)>("truncate");
    int (*truncate64)(const char*, off64_t) = next_symbol<decltype(truncate64)>("truncate64");
    int (*fallocate)(int, int, off_t, off_t) = next_symbol<decltype(fallocate)>("fallocate");
    int (*fallocate64)(int, int, off64_t, off64_t) = next_symbol<decltype(fallocate64)>("fallocate64");
    int (*posix_fallocate)(int, off_t, off_t) = next_symbol<decltype(posix_fallocate)>("posix_fallocate");
    int (*posix_fallocate64)(int, off64_t, off64_t) = next_symbol<decltype(posix_fallocate64)>("posix_fallocate64");
    int (*statvfs)(const char*, struct statvfs*) = next_symbol<decltype(statvfs)>("statvfs");
    int (*statvfs64)(const char*, struct statvfs64*) = next_symbol<decltype(statvfs64)>("statvfs64");
    int (*fstatvfs)(int, struct statvfs*) = next_symbol<decltype(fstatvfs)>("fstatvfs");
    int (*fstatvfs64)(int, struct statvfs64*) = next_symbol<decltype(fstatvfs64)>("fstatvfs64");
    int (*statfs)(const char*, struct statfs*) = next_symbol<decltype(statfs)>("statfs");
    int (*statfs64)(const char*, struct statfs64*) = next_symbol<decltype(statfs64)>("statfs64");
    int (*fstatfs)(int, struct statfs*) = next_symbol<decltype(fstatfs)>("fstatfs");
    int (*fstatfs64)(int, struct statfs64*) = next_symbol<decltype(fstatfs64)>("fstatfs64");
    size_t (*fwrite)(const void*, size_t, size_t, FILE*) = next_symbol<decltype(fwrite)>("fwrite");
    size_t (*fwrite_unlocked)(const void*, size_t, size_t,
                              FILE*) = next_symbol<decltype(fwrite_unlocked)>("fwrite_unlocked");
    ssize_t (*read)(int, void*, size_t) = next_symbol<decltype(read)>("read");
    ssize_t (*pread)(int, void*, size_t, off_t) = next_symbol<decltype(pread)>("pread");
    ssize_t (*pread64)(int, void*, size_t, off64_t) = next_symbol<decltype(pread64)>("pread64");
    ssize_t (*readv)(int, const iovec*, int) = next_symbol<decltype(readv)>("readv");
    size_t (*fread)(void*, size_t, size_t, FILE*) = next_symbol<decltype(fread)>("fread");
    size_t (*fread_unlocked)(void*, size_t, size_t, FILE*) = next_symbol<decltype(fread_unlocked)>("fread_unlocked");
    int (*open)(const char*, int, ...) = next_symbol<decltype(open)>("open");
    int (*open64)(const char*, int, ...) = next_symbol<decltype(open64)>("open64");
    int (*openat)(int, const char*, int, ...) = next_symbol<decltype(openat)>("openat");
    int (*openat64)(int, const char*, int, ...) = next_symbol<decltype(openat64)>("openat64");
    int (*open_2)(const char*, int) = next_symbol<decltype(open_2)>("__open_2");
    int (*open64_2)(const char*, int) = next_symbol<decltype(open64_2)>("__open64_2");
    int (*openat_2)(int, const char*, int) = next_symbol<decltype(openat_2)>("__openat_2");
    int (*openat64_2)(int, const char*, int) = next_symbol<decltype(openat64_2)>("__openat64_2");
    FILE* (*fopen)(const char*, const char*) = next_symbol<decltype(fopen)>("fopen");
    FILE* (*fopen64)(const char*, const char*) = next_symbol<decltype(fopen64)>("fopen64");
};

const Real& real()
{
    static const Real functions;
    return functions;
}

class Disk {
public:
    Disk()
    {
        const char* path = getenv(hrd::sim::kDiskStateVariable);
        if (!path || !*path)
            return;
        fd_ = real().open(path, O_RDWR | O_CLOEXEC);
        if (fd_ < 0)
            return;
        void* map = mmap(nullptr, sizeof(DiskState), PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        if (map == MAP_FAILED)
            return;
        auto* state = static_cast<DiskState*>(map);
        if (state->magic != hrd::sim::kDiskMagic || state->root[0] != '/')
            return;
        state_ = state;
        root_len_ = strnlen(state_->root, sizeof state_->root);
        const char* state_folder = getenv(hrd::sim::kStateFolderVariable);
        if (state_folder && state_folder[0] == '/' && strlen(state_folder) < sizeof state_folder_) {
            strcpy(state_folder_, state_folder);
            state_folder_len_ = strlen(state_folder_);
        }
    }

    bool active() const { return state_ != nullptr; }

    // Both the threads of this process and the other processes of the run wait here.
    void lock()
    {
        pthread_mutex_lock(&mutex_);
        flock(fd_, LOCK_EX);
    }
    void unlock()
    {
        flock(fd_, LOCK_UN);
        pthread_mutex_unlock(&mutex_);
    }

    bool below_state_folder(const char* path) const
    {
        return state_folder_len_ > 0 && strncmp(path, state_folder_, state_folder_len_) == 0
               && (path[state_folder_len_] == '/' || path[state_folder_len_] == '\0');
    }

    bool below_root(const char* path) const
    {
        return strncmp(path, state_->root, root_len_) == 0 && (path[root_len_] == '/' || path[root_len_] == '\0');
    }

    // True for a regular file below the root; counts a write to a regular file
    // elsewhere when `writing`.
    bool file_below_root(int fd, struct stat& st, bool writing = true)
    {
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
            return false;
        char link[64];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        char path[PATH_MAX];
        const ssize_t n = readlink(link, path, sizeof path - 1);
        if (n <= 0)
            return false;
        path[n] = '\0';
        if (below_root(path))
            return true;
        if (!writing || below_state_folder(path))
            return false;
        lock();
        if (state_->outside++ == 0) {
            const size_t n_copy = strnlen(path, sizeof state_->outside_path - 1);
            memcpy(state_->outside_path, path, n_copy);
            state_->outside_path[n_copy] = '\0';
        }
        unlock();
        return false;
    }

    // The root, a path below it, or one of its parents: the volume that holds
    // it is the simulated disk (the free space of a folder is commonly asked
    // of its volume's mount point).
    bool on_disk(const char* path) const
    {
        if (below_root(path))
            return true;
        const size_t n = strlen(path);
        if (n == 1 && path[0] == '/')
            return true;
        return n < root_len_ && strncmp(path, state_->root, n) == 0 && state_->root[n] == '/';
    }

    bool path_on_disk(const char* path) const
    {
        char resolved[PATH_MAX];
        return path && realpath(path, resolved) && on_disk(resolved);
    }

    // The bytes of the regular files below the root.
    int64_t use() const { return tree_size(AT_FDCWD, state_->root, 0); }

    // The room left for growth, under the lock. Another program fills the
    // disk once the writes reach fill_at.
    int64_t room_for(int64_t growth)
    {
        const int64_t used = use();
        if (state_->fill_at >= 0 && state_->written + growth > state_->fill_at) {
            const int64_t left = state_->fill_at - state_->written;
            state_->capacity = used + (left > 0 ? left : 0);
            state_->fill_at = -1;
        }
        if (state_->capacity < 0)
            return INT64_MAX;
        return state_->capacity > used ? state_->capacity - used : 0;
    }

    void grew(int64_t growth) { state_->written += growth; }

    // Whether reads or opens may be made to fail at all (read without the lock: set between runs).
    bool refusing_reads() const { return state_->read_fail_at >= 0; }
    bool refusing_opens() const { return state_->open_fail_at >= 0; }

    // True when this read is one of those that fail.
    bool read_fails()
    {
        lock();
        const bool fail = state_->read_bytes >= state_->read_fail_at && state_->read_failures > 0;
        if (fail) {
            --state_->read_failures;
            ++state_->injected;
        }
        unlock();
        return fail;
    }
    void have_read(int64_t n)
    {
        if (n <= 0)
            return;
        lock();
        state_->read_bytes += n;
        unlock();
    }
    // Counts an open below the root; true when it is one of those that fail.
    bool open_fails()
    {
        lock();
        const bool fail = state_->opens >= state_->open_fail_at && state_->open_failures > 0;
        if (fail) {
            --state_->open_failures;
            ++state_->injected;
        } else {
            ++state_->opens;
        }
        unlock();
        return fail;
    }

    // The path an open names, made absolute from `dir_fd` (AT_FDCWD: the
    // working folder) without resolving links: below the root or not.
    bool names_below_root(int dir_fd, const char* path) const
    {
        if (!path)
            return false;
        if (path[0] == '/')
            return below_root(path);
        char base[PATH_MAX];
        if (dir_fd == AT_FDCWD) {
            if (!getcwd(base, sizeof base))
                return false;
        } else {
            char link[64];
            snprintf(link, sizeof link, "/proc/self/fd/%d", dir_fd);
            const ssize_t n = readlink(link, base, sizeof base - 1);
            if (n <= 0)
                return false;
            base[n] = '\0';
        }
        char full[PATH_MAX];
        if (snprintf(full, sizeof full, "%s/%s", base, path) >= static_cast<int>(sizeof full))
            return false;
        return below_root(full);
    }
    void refused() { ++state_->refused; }

    int64_t free_bytes()
    {
        lock();
        const int64_t room = state_->capacity < 0 ? -1 : room_for(0);
        unlock();
        return room;
    }

private:
    static int64_t tree_size(int dir_fd, const char* name, int depth)
    {
        if (depth > 64)
            return 0;
        const int fd = real().openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return 0;
        DIR* dir = fdopendir(fd);
        if (!dir) {
            close(fd);
            return 0;
        }
        int64_t total = 0;
        while (const dirent* e = readdir(dir)) {
            if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
                continue;
            struct stat st {};
            if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            if (S_ISREG(st.st_mode))
                total += st.st_size;
            else if (S_ISDIR(st.st_mode))
                total += tree_size(dirfd(dir), e->d_name, depth + 1);
        }
        closedir(dir);
        return total;
    }

    DiskState* state_ = nullptr;
    int fd_ = -1;
    size_t root_len_ = 0;
    char state_folder_[PATH_MAX] = {};
    size_t state_folder_len_ = 0;
    pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
};

Disk& disk()
{
    static Disk d;
    return d;
}

// A write of `n` bytes at `offset` (-1: the file's position, or its end with
// O_APPEND). `go(count)` writes the first `count` bytes; `whole` writes
// cannot be cut short (the calls that take several buffers).
template <typename Go>
ssize_t guarded_write(int fd, size_t n, int64_t offset, bool whole, Go go)
{
    Disk& d = disk();
    struct stat st {};
    if (!d.active() || n == 0 || !d.file_below_root(fd, st))
        return go(n);
    d.lock();
    fstat(fd, &st);  // the size now that the lock is held
    int64_t at = offset;
    if (at < 0)
        at = (fcntl(fd, F_GETFL) & O_APPEND) ? st.st_size : lseek(fd, 0, SEEK_CUR);
    const int64_t end = at + static_cast<int64_t>(n);
    const int64_t growth = end > st.st_size ? end - st.st_size : 0;
    size_t count = n;
    if (growth > 0) {
        const int64_t room = d.room_for(growth);
        if (room < growth) {
            d.refused();
            const int64_t fits = static_cast<int64_t>(n) - (growth - room);
            if (whole || fits <= 0) {
                d.unlock();
                errno = ENOSPC;
                return -1;
            }
            count = static_cast<size_t>(fits);
        }
    }
    const ssize_t done = go(count);
    if (done > 0) {
        const int64_t new_end = at + done;
        if (new_end > st.st_size)
            d.grew(new_end - st.st_size);
    }
    d.unlock();
    return done;
}

// A change of a file's size to `length` (or at least `length`).
template <typename Go>
int guarded_size(int fd, int64_t length, Go go, bool error_in_result = false)
{
    Disk& d = disk();
    struct stat st {};
    if (!d.active() || !d.file_below_root(fd, st))
        return go();
    d.lock();
    fstat(fd, &st);
    const int64_t growth = length > st.st_size ? length - st.st_size : 0;
    if (growth > 0 && d.room_for(growth) < growth) {
        d.refused();
        d.unlock();
        if (error_in_result)
            return ENOSPC;
        errno = ENOSPC;
        return -1;
    }
    const int result = go();
    if (result == 0 && growth > 0)
        d.grew(growth);
    d.unlock();
    return result;
}

// A read of a file below the root, unless it is one the machine refuses (EIO).
template <typename Go>
ssize_t guarded_read(int fd, Go go)
{
    Disk& d = disk();
    struct stat st {};
    if (!d.active() || !d.refusing_reads() || !d.file_below_root(fd, st, false))
        return go();
    if (d.read_fails()) {
        errno = EIO;
        return -1;
    }
    const ssize_t n = go();
    d.have_read(n);
    return n;
}

template <typename Go>
size_t guarded_fread(size_t size, FILE* stream, Go go)
{
    Disk& d = disk();
    struct stat st {};
    if (!d.active() || !d.refusing_reads() || !d.file_below_root(fileno(stream), st, false))
        return go();
    if (d.read_fails()) {
        stream->_flags |= _IO_ERR_SEEN;  // what ferror() tells
        errno = EIO;
        return 0;
    }
    const size_t items = go();
    d.have_read(static_cast<int64_t>(items * size));
    return items;
}

// An open of a path below the root, unless it is one the machine refuses
// (EMFILE): then `refused` is returned.
template <typename Go, typename Result>
Result guarded_open(int dir_fd, const char* path, Result refused, Go go)
{
    Disk& d = disk();
    if (d.active() && d.refusing_opens() && d.names_below_root(dir_fd, path) && d.open_fails()) {
        errno = EMFILE;
        return refused;
    }
    return go();
}

// The mode argument of an open, present when it may create the file.
mode_t mode_of(int flags, va_list args)
{
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

size_t iov_total(const iovec* iov, int count)
{
    size_t total = 0;
    for (int i = 0; i < count; ++i)
        total += iov[i].iov_len;
    return total;
}

// Free blocks of `unit` bytes as the simulated disk has them; false when the path is not on it.
bool simulated_free(const char* path, int fd, uint64_t unit, uint64_t& blocks)
{
    Disk& d = disk();
    if (!d.active() || unit == 0)
        return false;
    if (path) {
        if (!d.path_on_disk(path))
            return false;
    } else {
        char link[64];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        char target[PATH_MAX];
        const ssize_t n = readlink(link, target, sizeof target - 1);
        if (n <= 0)
            return false;
        target[n] = '\0';
        if (!d.on_disk(target))
            return false;
    }
    const int64_t room = d.free_bytes();
    if (room < 0)
        return false;  // no limit: the real disk's figures
    blocks = static_cast<uint64_t>(room) / unit;
    return true;
}

template <typename Stat>
int fix_vfs(int result, const char* path, int fd, Stat* buf)
{
    uint64_t blocks = 0;
    if (result == 0 && simulated_free(path, fd, buf->f_frsize ? buf->f_frsize : buf->f_bsize, blocks)) {
        buf->f_bavail = blocks;
        buf->f_bfree = blocks;
        if (buf->f_blocks < blocks)
            buf->f_blocks = blocks;
    }
    return result;
}

template <typename Stat>
int fix_fs(int result, const char* path, int fd, Stat* buf)
{
    uint64_t blocks = 0;
    if (result == 0 && simulated_free(path, fd, static_cast<uint64_t>(buf->f_bsize), blocks)) {
        buf->f_bavail = blocks;
        buf->f_bfree = blocks;
        if (buf->f_blocks < blocks)
            buf->f_blocks = blocks;
    }
    return result;
}

int by_path(const char* path, int flags)
{
    return open(path, flags | O_CLOEXEC);
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* buf, size_t n)
{
    return guarded_write(fd, n, -1, false, [&](size_t count) { return real().write(fd, buf, count); });
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset)
{
    return guarded_write(fd, n, offset, false, [&](size_t count) { return real().pwrite(fd, buf, count, offset); });
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t offset)
{
    return guarded_write(fd, n, offset, false, [&](size_t count) { return real().pwrite64(fd, buf, count, offset); });
}

ssize_t writev(int fd, const iovec* iov, int count)
{
    return guarded_write(fd, iov_total(iov, count), -1, true, [&](size_t) { return real().writev(fd, iov, count); });
}

ssize_t pwritev(int fd, const iovec* iov, int count, off_t offset)
{
    return guarded_write(fd, iov_total(iov, count), offset, true,
                         [&](size_t) { return real().pwritev(fd, iov, count, offset); });
}

ssize_t pwritev64(int fd, const iovec* iov, int count, off64_t offset)
{
    return guarded_write(fd, iov_total(iov, count), offset, true,
                         [&](size_t) { return real().pwritev64(fd, iov, count, offset); });
}

int ftruncate(int fd, off_t length)
{
    return guarded_size(fd, length, [&] { return real().ftruncate(fd, length); });
}

int ftruncate64(int fd, off64_t length)
{
    return guarded_size(fd, length, [&] { return real().ftruncate64(fd, length); });
}

int truncate(const char* path, off_t length)
{
    const int fd = disk().active() ? by_path(path, O_WRONLY) : -1;
    if (fd < 0)
        return real().truncate(path, length);
    const int result = ftruncate(fd, length);
    const int saved = errno;
    close(fd);
    errno = saved;
    return result;
}

int truncate64(const char* path, off64_t length)
{
    return truncate(path, static_cast<off_t>(length));
}

int fallocate(int fd, int mode, off_t offset, off_t length)
{
    return guarded_size(fd, offset + length, [&] { return real().fallocate(fd, mode, offset, length); });
}

int fallocate64(int fd, int mode, off64_t offset, off64_t length)
{
    return guarded_size(fd, offset + length, [&] { return real().fallocate64(fd, mode, offset, length); });
}

// These two return the error instead of setting errno.
int posix_fallocate(int fd, off_t offset, off_t length)
{
    return guarded_size(
        fd, offset + length, [&] { return real().posix_fallocate(fd, offset, length); }, true);
}

int posix_fallocate64(int fd, off64_t offset, off64_t length)
{
    return guarded_size(
        fd, offset + length, [&] { return real().posix_fallocate64(fd, offset, length); }, true);
}

}  // extern "C"

namespace {

// A stdio write: `go(items)` writes the first items.
template <typename Go>
size_t guarded_fwrite(size_t size, size_t count, FILE* stream, Go go)
{
    Disk& d = disk();
    const size_t n = size * count;
    struct stat st {};
    const int fd = fileno(stream);
    if (!d.active() || n == 0 || fd < 0 || !d.file_below_root(fd, st))
        return go(count);
    d.lock();
    fstat(fd, &st);
    const int64_t at = ftello(stream);
    const int64_t known = at > st.st_size ? at : st.st_size;  // bytes still in the buffer count as written
    const int64_t end = at + static_cast<int64_t>(n);
    const int64_t growth = end > known ? end - known : 0;
    size_t items = count;
    if (growth > 0) {
        const int64_t room = d.room_for(growth);
        if (room < growth) {
            d.refused();
            const int64_t fits = static_cast<int64_t>(n) - (growth - room);
            items = fits > 0 ? static_cast<size_t>(fits) / size : 0;
        }
    }
    const size_t done = items > 0 ? go(items) : 0;
    if (done > 0) {
        const int64_t new_end = at + static_cast<int64_t>(done * size);
        if (new_end > known)
            d.grew(new_end - known);
    }
    d.unlock();
    if (done < count)
        errno = ENOSPC;
    return done;
}

}  // namespace

extern "C" {

size_t fwrite(const void* data, size_t size, size_t count, FILE* stream)
{
    return guarded_fwrite(size, count, stream, [&](size_t items) { return real().fwrite(data, size, items, stream); });
}

size_t fwrite_unlocked(const void* data, size_t size, size_t count, FILE* stream)
{
    return guarded_fwrite(size, count, stream,
                          [&](size_t items) { return real().fwrite_unlocked(data, size, items, stream); });
}

ssize_t read(int fd, void* buf, size_t n)
{
    return guarded_read(fd, [&] { return real().read(fd, buf, n); });
}

ssize_t pread(int fd, void* buf, size_t n, off_t offset)
{
    return guarded_read(fd, [&] { return real().pread(fd, buf, n, offset); });
}

ssize_t pread64(int fd, void* buf, size_t n, off64_t offset)
{
    return guarded_read(fd, [&] { return real().pread64(fd, buf, n, offset); });
}

ssize_t readv(int fd, const iovec* iov, int count)
{
    return guarded_read(fd, [&] { return real().readv(fd, iov, count); });
}

size_t fread(void* data, size_t size, size_t count, FILE* stream)
{
    return guarded_fread(size, stream, [&] { return real().fread(data, size, count, stream); });
}

size_t fread_unlocked(void* data, size_t size, size_t count, FILE* stream)
{
    return guarded_fread(size, stream, [&] { return real().fread_unlocked(data, size, count, stream); });
}

int open(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    return guarded_open(AT_FDCWD, path, -1, [&] { return real().open(path, flags, mode); });
}

int open64(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    return guarded_open(AT_FDCWD, path, -1, [&] { return real().open64(path, flags, mode); });
}

int openat(int dir_fd, const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    return guarded_open(dir_fd, path, -1, [&] { return real().openat(dir_fd, path, flags, mode); });
}

int openat64(int dir_fd, const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    return guarded_open(dir_fd, path, -1, [&] { return real().openat64(dir_fd, path, flags, mode); });
}

// NOLINTNEXTLINE(bugprone-reserved-identifier): the C library's own name, interposed
int __open_2(const char* path, int flags)
{
    return guarded_open(AT_FDCWD, path, -1, [&] { return real().open_2(path, flags); });
}

// NOLINTNEXTLINE(bugprone-reserved-identifier): the C library's own name, interposed
int __open64_2(const char* path, int flags)
{
    return guarded_open(AT_FDCWD, path, -1, [&] { return real().open64_2(path, flags); });
}

// NOLINTNEXTLINE(bugprone-reserved-identifier): the C library's own name, interposed
int __openat_2(int dir_fd, const char* path, int flags)
{
    return guarded_open(dir_fd, path, -1, [&] { return real().openat_2(dir_fd, path, flags); });
}

// NOLINTNEXTLINE(bugprone-reserved-identifier): the C library's own name, interposed
int __openat64_2(int dir_fd, const char* path, int flags)
{
    return guarded_open(dir_fd, path, -1, [&] { return real().openat64_2(dir_fd, path, flags); });
}

FILE* fopen(const char* path, const char* mode)
{
    return guarded_open(AT_FDCWD, path, static_cast<FILE*>(nullptr), [&] { return real().fopen(path, mode); });
}

FILE* fopen64(const char* path, const char* mode)
{
    return guarded_open(AT_FDCWD, path, static_cast<FILE*>(nullptr), [&] { return real().fopen64(path, mode); });
}

int statvfs(const char* path, struct statvfs* buf)
{
    return fix_vfs(real().statvfs(path, buf), path, -1, buf);
}

int statvfs64(const char* path, struct statvfs64* buf)
{
    return fix_vfs(real().statvfs64(path, buf), path, -1, buf);
}

int fstatvfs(int fd, struct statvfs* buf)
{
    return fix_vfs(real().fstatvfs(fd, buf), nullptr, fd, buf);
}

int fstatvfs64(int fd, struct statvfs64* buf)
{
    return fix_vfs(real().fstatvfs64(fd, buf), nullptr, fd, buf);
}

int statfs(const char* path, struct statfs* buf)
{
    return fix_fs(real().statfs(path, buf), path, -1, buf);
}

int statfs64(const char* path, struct statfs64* buf)
{
    return fix_fs(real().statfs64(path, buf), path, -1, buf);
}

int fstatfs(int fd, struct statfs* buf)
{
    return fix_fs(real().fstatfs(fd, buf), nullptr, fd, buf);
}

int fstatfs64(int fd, struct statfs64* buf)
{
    return fix_fs(real().fstatfs64(fd, buf), nullptr, fd, buf);
}

}  // extern "C"
