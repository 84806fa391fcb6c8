/*
 * Writes the entries of a product below one root folder: folders, files, symbolic and hard links,
 * and whole trees moved in from a staging folder. An operation starts with begin(), which sets
 * path_ and clears the last reason, and ends in an Outcome. open_file() gives the caller an
 * OutputFile that is written under a temporary name beside its place; finish() renames it into
 * place, while discard() or the destructor removes it. Folders are walked one part at a time, so
 * that a link on the way is noticed and refused. The POSIX half works on folder descriptors and
 * the Windows half on path text; the bookkeeping and the tree walk at the end serve both.
 */
#include "core/entry_writer.h"

#include "core/log.h"
#include "core/path_safety.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace hrd {

namespace {

// The text is in the system's own encoding, hence fromLocal8Bit.
QString errno_text(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Splits a cleaned relative path into its parts (a trailing "/" is dropped).
QStringList parts_of(const QString& relative)
{
    // "a/b/" gives {"a", "b"}. A path that is empty or only slashes gives an empty list rather
    // than a list with one empty part, and callers test for that.
    QString path = relative;
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path.isEmpty() ? QStringList() : path.split(QLatin1Char('/'));
}

}  // namespace

QString temporary_entry_name(const QString& name)
{
    // A name of its own for every file written: two archives unpacking at
    // once may both hold a file of the same path, and neither may clear or
    // place the other's half-written file. (What a run that was ended left
    // goes with the next run's start.)
    static std::atomic<uint64_t> next{0};
    // Counts in base 36 to stay short: the 36th name gets "10". The increment is atomic, so
    // threads of one process do not get the same token.
    const QString token = QString::number(++next, 36);
    // For "a.txt" and token "1" this is ".a.txt.1.hrd-unpacking". The additions take 16 bytes plus
    // the token, so with a token of one character a name of up to 238 bytes keeps this form.
    QString plain = QLatin1Char('.') + name + QLatin1Char('.') + token + QStringLiteral(".hrd-unpacking");
    // Within the usual limit of 255 bytes to a name; a longer one gets a name of its digest.
    if (QFile::encodeName(plain).size() <= 255)
        return plain;
    // This form has a fixed length of 56 bytes plus the token, however long the name was. The
    // token keeps two files of the same name apart here too.
    return QStringLiteral(".hrd-%1-%2.unpacking")
        .arg(QString::fromLatin1(QCryptographicHash::hash(name.toUtf8(), QCryptographicHash::Sha1).toHex()), token);
}

// Keeps the code and its text together and returns false, so that a caller can write "return
// failed(errno)". The code must be passed before any other call can change errno.
bool OutputFile::failed(int code)
{
    error_code_ = code;
    error_ = errno_text(code);
    return false;
}

bool is_finder_metadata(const QString& stored_name)
{
    return stored_name.contains(QLatin1String(".DS_Store"));
}

// Works out, on the text alone, where a link in link_folder would lead, as a path below the root.
// An empty result means refused; the root itself is ".". From "a/b", the target "../c/d" drops "b"
// and gives "a/c/d", "../.." gives ".", and "../../.." is refused because nothing is left to climb
// out of.
QString resolve_link_target(const QString& link_folder, const QString& target)
{
    if (target.isEmpty() || target.contains(QChar(0)))
        return {};
    // An absolute target does not depend on the link's folder, so it cannot be placed below the
    // root. The backslash counts as well, on both systems.
    if (target.startsWith(QLatin1Char('/')) || target.startsWith(QLatin1Char('\\')))
        return {};
    if (target.size() >= 2 && target.at(1) == QLatin1Char(':'))
        return {};  // a drive letter
    // Starts from the folder that holds the link, since the system reads a relative target from
    // there. With an empty link_folder every ".." is refused: either nothing is left to remove or
    // a part was already named.
    QStringList resolved;
    for (const QString& part : link_folder.split(QLatin1Char('/'), Qt::SkipEmptyParts))
        if (part != QLatin1String("."))
            resolved << part;
    // Both separators count: a link made on another system may use either.
    bool descended = false;
    for (const QString& part : QString(target).replace(QLatin1Char('\\'), QLatin1Char('/')).split(QLatin1Char('/'))) {
        if (part.isEmpty() || part == QLatin1String("."))
            continue;
        if (part == QLatin1String("..")) {
            // Climbing back out of a part the target itself names ("a/../b")
            // is refused: that part may be a link (to "." or deeper), and
            // the system would then climb from where it leads, not from here.
            if (descended || resolved.isEmpty())
                return {};
            resolved.removeLast();
            continue;
        }
        // From here on a ".." is refused, so climbing is possible only at the start of the target.
        descended = true;
        resolved << part;
    }
    return resolved.isEmpty() ? QStringLiteral(".") : resolved.join(QLatin1Char('/'));
}

#ifndef _WIN32

// ---- POSIX: every step below the root is taken relative to an open folder,
// never following a link -------------------------------------------------------

namespace {

// Owns one descriptor and closes it when it goes. It can be moved but not copied, since two owners
// would close the same number twice, and by then it might belong to another file.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept
    {
        // The own descriptor is closed and the other one taken over. Without the check, moving
        // onto itself would still work on the number but go through a needless release.
        if (this != &other)
            reset(other.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Hands the descriptor over: from here the caller has to close it.
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the old descriptor before taking the new one. The number already held must not be
    // passed, as it would be closed and then kept.
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// Names go to the system calls in the encoding of the file system, so what Qt writes and what
// these calls write agree.
QByteArray native(const QString& name)
{
    return QFile::encodeName(name);
}

}  // namespace

// What an open OutputFile needs to finish without its EntryWriter. Both names are single parts,
// looked up in folder, so the rename stays in that folder even if a path leading to it changes
// meanwhile.
struct OutputFile::Handle {
    Fd fd;
    Fd folder;           // the folder that holds the file
    QByteArray name;     // its place
    QByteArray written;  // the temporary name it is written under
};

// Holds the root descriptor that every walk starts from, and one remembered folder, since entries
// of the same folder often follow each other.
struct EntryWriter::Impl {
    Fd root;
    QString cached_key;  // the folder last walked to (relative), and its descriptor
    Fd cached;

    // Tells callers why a walk stopped: they refuse a Link and go on, but treat the others as
    // failures. Missing is for a part that is not there.
    enum class Walk { Ok, Link, NotFolder, Missing, Error };
    struct WalkResult {
        Walk how = Walk::Ok;
        QString at;  // the relative path where the walk stopped
        int error = 0;
    };

    // Opens the folder `parts` below the root without following links, making
    // missing folders when asked. Returns an owned descriptor.
    Fd walk(const QStringList& parts, bool create, WalkResult& result) const
    {
        // Works on a duplicate, because current is closed at each step and the root must stay open
        // for the next walk.
        Fd current(::dup(root.get()));
        QString at;
        for (const QString& part : parts) {
            // Grows along with the walk, so a stop at "b" in "a/b/c" is reported as "a/b".
            at = at.isEmpty() ? part : at + QLatin1Char('/') + part;
            const QByteArray name = native(part);
            // O_NOFOLLOW with O_DIRECTORY makes the open fail on a link, even one that leads to a
            // folder. The error code for this differs between systems, so the cause is found
            // further down by looking at what is there.
            int fd = ::openat(current.get(), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0 && errno == ENOENT && create) {
                // EEXIST is no failure: another task may have made the folder since the first
                // open. The second open, with the same flags, then decides whether it really is a
                // folder.
                if (::mkdirat(current.get(), name.constData(), 0777) != 0 && errno != EEXIST) {
                    result = {Walk::Error, at, errno};
                    return Fd();
                }
                fd = ::openat(current.get(), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            }
            if (fd < 0) {
                // Kept before fstatat, which sets errno itself when it fails.
                const int error = errno;
                struct stat st {};
                // Only what is there decides "in the way": a folder that is
                // there but could not be opened or made (no space, too many
                // open files) failed for the reason its error code tells.
                if (::fstatat(current.get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                    result = {errno == ENOENT ? Walk::Missing : Walk::Error, at, error};
                else if (S_ISLNK(st.st_mode))
                    result = {Walk::Link, at, error};
                else if (!S_ISDIR(st.st_mode))
                    result = {Walk::NotFolder, at, error};
                else
                    result = {Walk::Error, at, error};
                return Fd();
            }
            // Closes the parent, so a walk holds no more than two descriptors however deep the
            // path is.
            current = Fd(fd);
        }
        result = {Walk::Ok, at, 0};
        return current;
    }

    // The folder for entries below `key`, from the cache when it was the last one.
    int folder(const QStringList& parts, WalkResult& result)
    {
        // The key of the root itself is "", the same as that of an unused cache, so validity is
        // checked as well.
        const QString key = parts.join(QLatin1Char('/'));
        if (cached.valid() && key == cached_key)
            return cached.get();
        // On failure the cache keeps the folder it had. The descriptor returned stays owned by the
        // cache and is closed when another folder is walked to, so whoever needs it longer must
        // duplicate it.
        Fd fd = walk(parts, true, result);
        if (!fd.valid())
            return -1;
        cached = std::move(fd);
        cached_key = key;
        return cached.get();
    }

    // Removes whatever file or link sits at name (never a folder). ENOENT is fine.
    static int clear_place(int folder_fd, const QByteArray& name)
    {
        // Without AT_REMOVEDIR, unlinkat fails on a folder. That error is returned, and callers
        // report that something is in the way.
        if (::unlinkat(folder_fd, name.constData(), 0) == 0 || errno == ENOENT)
            return 0;
        return errno;
    }
};

OutputFile::OutputFile() = default;

// A file that was not finished is removed here, so leaving early on an error needs no clearing up
// by the caller.
OutputFile::~OutputFile()
{
    discard();
}

bool OutputFile::is_open() const
{
    return handle_ && handle_->fd.valid();
}

// Goes on where the last write ended, or at 0 after open_file().
bool OutputFile::write(const char* data, size_t size)
{
    return write_at(position_, data, size);
}

// Takes data in rising order and may leave gaps. Ten bytes at 0 and then five at 100 leave 10 to
// 99 as a hole that reads as zeros, and end_ becomes 105. An offset below position_ is refused, so
// bytes already written are not overwritten.
bool OutputFile::write_at(int64_t offset, const char* data, size_t size)
{
    if (!is_open()) {
        error_ = QStringLiteral("the file is not open");
        return false;
    }
    if (offset < position_) {
        error_ = QStringLiteral("data out of order");
        return false;
    }
    if (offset > position_ && ::lseek(handle_->fd.get(), offset, SEEK_SET) < 0)
        return failed(errno);
    position_ = offset;
    while (size > 0) {
        // A write may take only part of the data, so the loop goes on with the rest. position_
        // moves with each part and stays correct if a later part fails.
        const ssize_t n = ::write(handle_->fd.get(), data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return failed(errno);
        }
        // Nothing was taken but errno was not set either, so a full disk is reported.
        if (n == 0)
            return failed(ENOSPC);
        data += n;
        size -= static_cast<size_t>(n);
        position_ += n;
    }
    // Also counts when size is 0: a call with offset 100 and no data sets the length to 100, which
    // finish() then gives the file.
    end_ = std::max(end_, position_);
    return true;
}

// The only way for the data to reach its place. Whatever the result, the file is no longer open
// afterwards, and on failure the temporary file is removed and the old file at the place is left
// as it was.
bool OutputFile::finish()
{
    if (!is_open())
        return false;
    // A hole at the end (sparse data) still needs the file's full length.
    if (::ftruncate(handle_->fd.get(), end_) != 0) {
        failed(errno);
        discard();
        return false;
    }
    // Taken out of the handle first, as a descriptor must not be closed a second time, even when
    // close reports an error.
    const int fd = handle_->fd.release();
    // Whole on disk, then in place: renaming replaces a file or a link at the
    // place without following it.
    if (::close(fd) != 0
        || ::renameat(handle_->folder.get(), handle_->written.constData(), handle_->folder.get(),
                      handle_->name.constData())
               != 0) {
        // Before the unlink, which could change errno.
        failed(errno);
        ::unlinkat(handle_->folder.get(), handle_->written.constData(), 0);
        handle_.reset();
        return false;
    }
    handle_.reset();
    return true;
}

// Does nothing once the handle is gone, so it can follow finish() or another discard(). Only the
// temporary file is touched, not what sits at the place.
void OutputFile::discard()
{
    if (!handle_)
        return;
    handle_->fd.reset();
    ::unlinkat(handle_->folder.get(), handle_->written.constData(), 0);
    handle_.reset();
}

// A failure leaves the root invalid, which ok() tells, and the cause in reason_. The next
// operation clears that text in begin(), so it has to be read before.
EntryWriter::EntryWriter(const QString& root) : root_(root), d_(std::make_unique<Impl>())
{
    if (!QDir().mkpath(root)) {
        reason_ = QStringLiteral("cannot create the folder %1").arg(root);
        return;
    }
    // The product folder itself is the user's choice and may be reached through links.
    d_->root.reset(::open(native(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!d_->root.valid())
        reason_ = QStringLiteral("cannot open the folder %1: %2").arg(root, errno_text(errno));
}

EntryWriter::~EntryWriter() = default;

bool EntryWriter::ok() const
{
    return d_->root.valid();
}

namespace {

// Writes all of data; false when a write fails or takes nothing (errno says why).
bool write_all(int fd, const char* data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t w = ::write(fd, data + done, size - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        done += static_cast<size_t>(w);
    }
    return true;
}

// Copies what is left to read of `in` to `out`; false when a read or a write
// fails (errno says why).
bool copy_contents(int in, int out)
{
    // One mebibyte, on the heap because it would be large for a thread's stack.
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n == 0)
            return true;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || !write_all(out, buffer.data(), static_cast<size_t>(n)))
            return false;
    }
}

// The log text for a walk that stopped.
QString walk_problem(const QString& at, int error, bool link)
{
    if (link)
        return QStringLiteral("%1 is a symbolic link").arg(at);
    return QStringLiteral("cannot create the folder %1: %2").arg(at, errno_text(error));
}

}  // namespace

// Makes the whole path, with any missing parents. The folder then sits in the cache, so files that
// follow in it need no new walk. One that exists already counts as Done.
EntryWriter::Outcome EntryWriter::make_folder(const QString& stored_name)
{
    begin(stored_name);
    if (!ok())
        return fail(QStringLiteral("the product folder is not open"));
    if (is_finder_metadata(stored_name) || path_.isEmpty())
        return Outcome::Skipped;
    Impl::WalkResult walked;
    if (d_->folder(parts_of(path_), walked) >= 0)
        return Outcome::Done;
    // A link is refused, which logs and lets the caller go on; a file in the way is a failure.
    if (walked.how == Impl::Walk::Link)
        return refuse(walk_problem(walked.at, walked.error, true));
    if (walked.how == Impl::Walk::NotFolder)
        return fail(QStringLiteral("cannot create the folder %1: a file is in the way").arg(walked.at));
    return fail(walk_problem(walked.at, walked.error, false), walked.error);
}

// Opens a temporary file in the entry's folder and leaves it to the caller to write and finish().
// Nothing at the final place changes until then.
EntryWriter::Outcome EntryWriter::open_file(const QString& stored_name, OutputFile& file)
{
    begin(stored_name);
    // Comes before every check, so a file object used again does not carry over old data,
    // positions or errors, even if this entry is skipped.
    file.discard();
    file.position_ = file.end_ = 0;
    file.error_.clear();
    file.error_code_ = 0;
    if (!ok())
        return fail(QStringLiteral("the product folder is not open"));
    QStringList parts = parts_of(path_);
    if (is_finder_metadata(stored_name) || parts.isEmpty())
        return Outcome::Skipped;
    const QByteArray name = native(parts.takeLast());
    Impl::WalkResult walked;
    const int folder = d_->folder(parts, walked);
    if (folder < 0) {
        if (walked.how == Impl::Walk::Link)
            return refuse(walk_problem(walked.at, walked.error, true));
        if (walked.how == Impl::Walk::NotFolder)
            return fail(QStringLiteral("cannot create the folder %1: a file is in the way").arg(walked.at));
        return fail(walk_problem(walked.at, walked.error, false), walked.error);
    }
    // A rename could not put a file over a folder, so this is found before any data is written. A
    // link to a folder does not count, as finish() replaces the link itself.
    struct stat st {};
    if (::fstatat(folder, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
        return fail(QStringLiteral("cannot write %1: a folder is in the way").arg(path_));
    // A fresh file under the temporary name every time: one left there (by
    // a program that was ended, or a link put in its way) is removed, never
    // written through. Another task may put one there meanwhile: then again.
    const QByteArray written = native(temporary_entry_name(QFile::decodeName(name)));
    int fd = -1;
    for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
        if (const int error = Impl::clear_place(folder, written))
            return fail(QStringLiteral("cannot write %1: %2").arg(path_, errno_text(error)), error);
        // O_EXCL makes the open fail if anything has the name, a link included, so this file is
        // always a new one. EEXIST leads to another try, at most three in all; other errors end
        // the loop with errno still set for the message below.
        fd = ::openat(folder, written.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        const int error = errno;
        return fail(QStringLiteral("cannot write %1: %2").arg(path_, errno_text(error)), error);
    }
    file.handle_ = std::make_unique<OutputFile::Handle>();
    file.handle_->fd.reset(fd);
    // A duplicate, because the cache closes its own descriptor when the next entry lies in another
    // folder, while this file may still be open.
    file.handle_->folder.reset(::dup(folder));
    file.handle_->name = name;
    file.handle_->written = written;
    return Outcome::Done;
}

// Checks the target before touching the disk, so a refused link leaves what was at its place. The
// target is judged by its resolved form but stored as it was given.
EntryWriter::Outcome EntryWriter::make_symlink(const QString& stored_name, const QString& target)
{
    begin(stored_name);
    if (!ok())
        return fail(QStringLiteral("the product folder is not open"));
    QStringList parts = parts_of(path_);
    if (is_finder_metadata(stored_name) || parts.isEmpty())
        return Outcome::Skipped;
    const QString name = parts.takeLast();
    // For the link "a/l" the target "../b" leads to "b" and passes, while "../../b" would leave
    // the root and is refused.
    if (resolve_link_target(parts.join(QLatin1Char('/')), target).isEmpty())
        return refuse(QStringLiteral("the link's target %1 is outside the product folder").arg(target));
    Impl::WalkResult walked;
    const int folder = d_->folder(parts, walked);
    if (folder < 0) {
        if (walked.how == Impl::Walk::Link)
            return refuse(walk_problem(walked.at, walked.error, true));
        return fail(walk_problem(walked.at, walked.error, false), walked.error);
    }
    const QByteArray native_name = native(name);
    // symlinkat does not replace anything, so an old file or link has to go first. A folder stays
    // and the link is refused.
    if (Impl::clear_place(folder, native_name) != 0)
        return refuse(QStringLiteral("something that is not a file is in the way at %1").arg(path_));
    if (::symlinkat(native(target).constData(), folder, native_name.constData()) != 0)
        return fail(QStringLiteral("cannot make the link %1: %2").arg(path_, errno_text(errno)));
    return Outcome::Done;
}

// Unlike a symbolic link's target, the target here is a stored name counted from the root, not
// from the link's folder. It must already be there as a regular file, so its entry has to be
// written and finished first.
EntryWriter::Outcome EntryWriter::make_hardlink(const QString& stored_name, const QString& target_stored_name)
{
    begin(stored_name);
    if (!ok())
        return fail(QStringLiteral("the product folder is not open"));
    QStringList parts = parts_of(path_);
    if (is_finder_metadata(stored_name) || parts.isEmpty())
        return Outcome::Skipped;
    const QString resolved = resolve_link_target(QString(), target_stored_name);
    // "." would be the root folder, which cannot be linked as a file.
    if (resolved.isEmpty() || resolved == QLatin1String("."))
        return refuse(QStringLiteral("the link's target %1 is outside the product folder").arg(target_stored_name));

    QStringList target_parts = resolved.split(QLatin1Char('/'));
    const QByteArray target_name = native(target_parts.takeLast());
    Impl::WalkResult target_walk;
    // Walked without making folders, as a missing one means there is no target. It has a
    // descriptor of its own, since the folder() call below may replace the cached one.
    const Fd target_folder = d_->walk(target_parts, false, target_walk);
    struct stat st {};
    if (!target_folder.valid() || ::fstatat(target_folder.get(), target_name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0
        || !S_ISREG(st.st_mode))
        return refuse(QStringLiteral("the link's target %1 is not a file of the product").arg(target_stored_name));

    const QByteArray name = native(parts.takeLast());
    Impl::WalkResult walked;
    const int folder = d_->folder(parts, walked);
    if (folder < 0) {
        if (walked.how == Impl::Walk::Link)
            return refuse(walk_problem(walked.at, walked.error, true));
        return fail(walk_problem(walked.at, walked.error, false), walked.error);
    }
    if (Impl::clear_place(folder, name) != 0)
        return refuse(QStringLiteral("something that is not a file is in the way at %1").arg(path_));
    // Flags of 0 mean that a link found at the target's name is not followed.
    if (::linkat(target_folder.get(), target_name.constData(), folder, name.constData(), 0) == 0)
        return Outcome::Done;

    // A file system without hard links gets a copy.
    Fd in(::openat(target_folder.get(), target_name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    Fd out(::openat(folder, name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!in.valid() || !out.valid())
        return fail(QStringLiteral("cannot make the link %1: %2").arg(path_, errno_text(errno)));
    if (!copy_contents(in.get(), out.get())) {
        // Kept before the descriptor is closed and the partial copy removed, as both may change
        // errno.
        const int error = errno;
        out.reset();
        ::unlinkat(folder, name.constData(), 0);
        return fail(QStringLiteral("cannot write %1: %2").arg(path_, errno_text(error)), error);
    }
    return Outcome::Done;
}

namespace {

QString link_target_of(const QString& path)
{
    // readlink adds no closing zero, so the text is built from the length it returns. A failure
    // gives an empty target, which resolve_link_target() refuses.
    std::vector<char> buffer(4096);
    const ssize_t n = ::readlink(QFile::encodeName(path).constData(), buffer.data(), buffer.size());
    return n > 0 ? QFile::decodeName(QByteArray(buffer.data(), static_cast<int>(n))) : QString();
}

}  // namespace

// Moves a finished file from the staging folder to its place below the root. renameat does not
// copy, so both must be on the same file system; otherwise the move fails and from stays where it
// is.
EntryWriter::Outcome EntryWriter::place_file(const QString& relative, const QString& from)
{
    begin(relative);
    QStringList parts = parts_of(path_);
    if (is_finder_metadata(relative) || parts.isEmpty())
        return Outcome::Skipped;
    const QByteArray name = native(parts.takeLast());
    Impl::WalkResult walked;
    const int folder = d_->folder(parts, walked);
    if (folder < 0) {
        if (walked.how == Impl::Walk::Link)
            return refuse(walk_problem(walked.at, walked.error, true));
        if (walked.how == Impl::Walk::NotFolder)
            return fail(QStringLiteral("cannot create the folder %1: a file is in the way").arg(walked.at));
        return fail(walk_problem(walked.at, walked.error, false), walked.error);
    }
    // Renaming replaces a file or a link at the place without following it.
    if (::renameat(AT_FDCWD, native(from).constData(), folder, name.constData()) != 0) {
        const int error = errno;
        return fail(QStringLiteral("cannot move %1 into place: %2").arg(path_, errno_text(error)), error);
    }
    return Outcome::Done;
}

#else  // _WIN32

// ---- Windows: the same rules with Qt's file API; links are never made ---------

struct OutputFile::Handle {
    // Both paths are full ones here, unlike the single names of the POSIX half.
    QFile file;  // under the temporary name
    QString place;
};

// Keeps only the absolute root path; the folder of each entry is looked up again from there.
struct EntryWriter::Impl {
    QString root;

    // The folder for `parts`, made when missing; empty with why set when a
    // link or a file is in the way.
    QString folder(const QStringList& parts, QString& why, bool& link) const
    {
        // With no parts this returns the root, which is not empty once ok() holds, so an empty
        // result can stand for failure.
        QString path = root;
        for (const QString& part : parts) {
            path += QLatin1Char('/') + part;
            const QFileInfo info(path);
            // Asked first, because exists() and isDir() answer for what a link leads to. The flag
            // lets callers refuse a link but fail on the other causes.
            if (info.isSymLink()) {
                link = true;
                why = QStringLiteral("%1 is a symbolic link").arg(path);
                return {};
            }
            if (info.exists() && !info.isDir()) {
                why = QStringLiteral("cannot create the folder %1: a file is in the way").arg(path);
                return {};
            }
            if (!info.exists() && !QDir().mkdir(path)) {
                why = QStringLiteral("cannot create the folder %1").arg(path);
                return {};
            }
        }
        return path;
    }
};

OutputFile::OutputFile() = default;

OutputFile::~OutputFile()
{
    discard();
}

bool OutputFile::is_open() const
{
    return handle_ && handle_->file.isOpen();
}

bool OutputFile::write(const char* data, size_t size)
{
    return write_at(position_, data, size);
}

// Follows the POSIX version: forward only, gaps allowed by seeking, and position_ kept in step
// with each partial write.
bool OutputFile::write_at(int64_t offset, const char* data, size_t size)
{
    if (!is_open() || offset < position_) {
        error_ = QStringLiteral("cannot write");
        return false;
    }
    if (offset > position_ && !handle_->file.seek(offset)) {
        error_ = handle_->file.errorString();
        return false;
    }
    position_ = offset;
    while (size > 0) {
        const qint64 n = handle_->file.write(data, static_cast<qint64>(size));
        if (n <= 0) {
            // Qt tells a full disk as a resource error.
            failed(handle_->file.error() == QFileDevice::ResourceError ? ENOSPC : EIO);
            // failed() has filled in a general text for the code; Qt's own, more exact one
            // replaces it, so this line must come second. The code stays for callers that look for
            // a full disk.
            error_ = handle_->file.errorString();
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
        position_ += n;
    }
    end_ = std::max(end_, position_);
    return true;
}

// Closes the file and renames it to its place. Here the old file is removed first, because
// QFile::rename does not replace an existing one.
bool OutputFile::finish()
{
    if (!is_open())
        return false;
    if (!handle_->file.resize(end_)) {
        error_ = handle_->file.errorString();
        discard();
        return false;
    }
    handle_->file.close();
    // exists() is false for a link that leads nowhere, so isSymLink() is asked as well to clear
    // such a link.
    const QFileInfo place(handle_->place);
    if (handle_->file.error() != QFileDevice::NoError
        || ((place.exists() || place.isSymLink()) && !QFile::remove(handle_->place))
        || !handle_->file.rename(handle_->place)) {
        failed(handle_->file.error() == QFileDevice::ResourceError ? ENOSPC : EIO);
        error_ = handle_->file.errorString();
        handle_->file.remove();
        handle_.reset();
        return false;
    }
    handle_.reset();
    return true;
}

// Closed before it is removed, as Windows does not normally delete an open file.
void OutputFile::discard()
{
    if (!handle_)
        return;
    handle_->file.close();
    handle_->file.remove();
    handle_.reset();
}

EntryWriter::EntryWriter(const QString& root) : root_(root), d_(std::make_unique<Impl>())
{
    if (QDir().mkpath(root))
        d_->root = QDir(root).absolutePath();
    else
        reason_ = QStringLiteral("cannot create the folder %1").arg(root);
}

EntryWriter::~EntryWriter() = default;

bool EntryWriter::ok() const
{
    // The root is set only after mkpath worked, so an empty one means the constructor failed.
    return !d_->root.isEmpty();
}

EntryWriter::Outcome EntryWriter::make_folder(const QString& stored_name)
{
    begin(stored_name);
    if (!ok())
        return fail(QStringLiteral("the product folder is not open"));
    if (is_finder_metadata(stored_name) || path_.isEmpty())
        return Outcome::Skipped;
    QString why;
    bool link = false;
    if (!d_->folder(parts_of(path_), why, link).isEmpty())
        return Outcome::Done;
    // folder() set why in both cases; link decides whether the entry is passed over or the run
    // fails.
    return link ? refuse(why) : fail(why);
}

// Takes the same steps as the POSIX version: drop the old file, find the folder, check the place,
// then open a new file under the temporary name beside it.
EntryWriter::Outcome EntryWriter::open_file(const QString& stored_name, OutputFile& file)
{
    begin(stored_name);
    file.discard();
    file.position_ = file.end_ = 0;
    file.error_.clear();
    file.error_code_ = 0;
    if (!ok())
        return fail(QStringLiteral("the product folder is not open"));
    QStringList parts = parts_of(path_);
    if (is_finder_metadata(stored_name) || parts.isEmpty())
        return Outcome::Skipped;
    const QString name = parts.takeLast();
    QString why;
    bool link = false;
    const QString folder = d_->folder(parts, why, link);
    if (folder.isEmpty())
        return link ? refuse(why) : fail(why);
    const QString path = folder + QLatin1Char('/') + name;
    const QFileInfo info(path);
    // isDir() follows links, so a link to a folder is left out here; finish() removes the link and
    // puts the file there.
    if (info.isDir() && !info.isSymLink())
        return fail(QStringLiteral("cannot write %1: a folder is in the way").arg(path_));
    const QString written = folder + QLatin1Char('/') + temporary_entry_name(name);
    if (QFileInfo(written).exists() && !QFile::remove(written))
        return fail(QStringLiteral("cannot write %1: cannot remove %2").arg(path_, written));
    file.handle_ = std::make_unique<OutputFile::Handle>();
    file.handle_->place = path;
    file.handle_->file.setFileName(written);
    // NewOnly fails if the name is taken. Unbuffered sends each write straight on, so a full disk
    // shows in write_at() and not only on closing.
    if (!file.handle_->file.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered)) {
        // Copied before the handle, and the file object with it, is destroyed.
        const QString error = file.handle_->file.errorString();
        file.handle_.reset();
        return fail(QStringLiteral("cannot write %1: %2").arg(path_, error));
    }
    return Outcome::Done;
}

// Refused rather than failed, so adopt_folder() goes on with the entries after it.
EntryWriter::Outcome EntryWriter::make_symlink(const QString& stored_name, const QString& target)
{
    begin(stored_name);
    return refuse(QStringLiteral("links to %1 are not made on this system").arg(target));
}

EntryWriter::Outcome EntryWriter::make_hardlink(const QString& stored_name, const QString& target_stored_name)
{
    begin(stored_name);
    return refuse(QStringLiteral("links to %1 are not made on this system").arg(target_stored_name));
}

namespace {

QString link_target_of(const QString& path)
{
    // Serves only the text of the refusal, as no link is made on this system.
    return QFileInfo(path).symLinkTarget();
}

}  // namespace

EntryWriter::Outcome EntryWriter::place_file(const QString& relative, const QString& from)
{
    begin(relative);
    QStringList parts = parts_of(path_);
    if (is_finder_metadata(relative) || parts.isEmpty())
        return Outcome::Skipped;
    const QString name = parts.takeLast();
    QString why;
    bool link = false;
    const QString folder = d_->folder(parts, why, link);
    if (folder.isEmpty())
        return link ? refuse(why) : fail(why);
    const QString path = folder + QLatin1Char('/') + name;
    const QFileInfo info(path);
    if (info.isDir() && !info.isSymLink())
        return fail(QStringLiteral("cannot write %1: a folder is in the way").arg(path_));
    // The old file goes first, since QFile::rename does not replace one. If the move then fails,
    // the place is left empty.
    if ((info.exists() || info.isSymLink()) && !QFile::remove(path))
        return fail(QStringLiteral("cannot write %1: cannot replace the old file").arg(path_));
    if (!QFile::rename(from, path))
        return fail(QStringLiteral("cannot move %1 into place").arg(path_));
    return Outcome::Done;
}

#endif

// ---- both systems ---------------------------------------------------------------

void EntryWriter::begin(const QString& stored_name)
{
    // Cleared for each entry, so reason_ and error_code_ speak of the latest operation only.
    // stored_ keeps the name as given for the log, while path_ is the cleaned one used on disk.
    reason_.clear();
    error_code_ = 0;
    stored_ = stored_name;
    path_ = clean_entry_path(stored_name);
}

// For an entry that is passed over while the rest goes on, which is why it is logged here.
// error_code_ stays 0 from begin().
EntryWriter::Outcome EntryWriter::refuse(const QString& why)
{
    reason_ = why;
    log(QStringLiteral("Skipped %1: %2").arg(stored_, why));
    return Outcome::Refused;
}

// Does not log; the reason and the code are left for the caller to read.
EntryWriter::Outcome EntryWriter::fail(const QString& why, int error_code)
{
    reason_ = why;
    error_code_ = error_code;
    return Outcome::Failed;
}

// Lets a caller turn an entry down for a reason of its own, with the same state and log line as
// the refusals made here.
EntryWriter::Outcome EntryWriter::refuse_entry(const QString& stored_name, const QString& why)
{
    begin(stored_name);
    return refuse(why);
}

// Moves all that lies in staging to the same relative places below the root. The empty begin()
// clears the state of the operation before, as the first entry's own begin() may never come if
// staging is empty.
EntryWriter::Outcome EntryWriter::adopt_tree(const QString& staging, const Adopted& adopted)
{
    begin(QString());
    if (!ok())
        return fail(QStringLiteral("the product folder is not open"));
    return adopt_folder(staging, QString(), adopted);
}

// Handles one folder and calls itself for those inside. folder is the place in staging and
// relative the same place below the root: in "a", the item "b.txt" becomes "a/b.txt". The first
// failure ends the whole walk, and what was moved before stays moved. Refused and skipped items do
// not change the result, which is then still Done.
EntryWriter::Outcome EntryWriter::adopt_folder(const QString& folder, const QString& relative, const Adopted& adopted)
{
    // The list is complete before the first file moves, so moving files out does not disturb it.
    // Hidden and System are needed for dot files and for links that lead nowhere, which Qt leaves
    // out otherwise.
    const QFileInfoList items =
        QDir(folder).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
    for (const QFileInfo& item : items) {
        const QString name = relative.isEmpty() ? item.fileName() : relative + QLatin1Char('/') + item.fileName();
        Outcome outcome = Outcome::Done;
        // Comes before isDir() and isFile(), which follow links: a link to a folder must be made
        // again as a link, not walked into.
        const bool link = item.isSymLink();
        if (link) {
            outcome = make_symlink(name, link_target_of(item.filePath()));
        } else if (item.isDir()) {
            outcome = make_folder(name + QLatin1Char('/'));
            // The contents follow only if the folder was made. One that was refused or skipped is
            // passed over with everything in it.
            if (outcome == Outcome::Done)
                outcome = adopt_folder(item.filePath(), name, adopted);
            if (outcome == Outcome::Failed)
                return outcome;
            continue;
        } else if (item.isFile()) {
            outcome = place_file(name, item.filePath());
        } else {
            // Reached by things such as pipes, sockets and devices, which stop the walk.
            outcome = fail(QStringLiteral("%1 is not a file, a folder or a link").arg(name));
        }
        if (outcome == Outcome::Failed)
            return outcome;
        // Reports files and links but not folders. path_ is still that of this item, set by the
        // call just made, so nothing that calls begin() may come in between.
        if (outcome == Outcome::Done && adopted)
            adopted(path_, link);
    }
    return Outcome::Done;
}

}  // namespace hrd
