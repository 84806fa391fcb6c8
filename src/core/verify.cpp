#include "core/verify.h"

#include "core/background_priority.h"
#include "core/crc32.h"
#include "core/path_safety.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace hrd {

namespace {

// Between two blocks the check looks for a stop and tells its figures.
constexpr size_t kBlock = 4 << 20;
// One read asks for this much, what `cat` asks for: the kernel's readahead
// keeps ahead of reads of this size, where a read of a whole block waits on
// its own pages (measured: 4 MiB reads took a third longer than 128 KiB ones).
constexpr size_t kPiece = 128 << 10;
// What was read is dropped from the page cache this much at a time behind
// the reading, so that a large file never fills it.
constexpr off_t kDropSpan = off_t(32) << 20;

void drop_pages(int fd, off_t from, off_t length)
{
#ifdef POSIX_FADV_DONTNEED
    // What was read for the check is not kept in the page cache at the expense of what the customer uses.
    ::posix_fadvise(fd, from, length, POSIX_FADV_DONTNEED);
#else
    (void)fd;
    (void)from;
    (void)length;
#endif
}

// Fills `buffer` from `fd` in reads of kPiece; the bytes read (fewer at the
// end of the file), or -1 when a read failed.
ssize_t read_block(int fd, std::vector<char>& buffer)
{
    size_t filled = 0;
    while (filled < buffer.size()) {
        const ssize_t got = ::read(fd, buffer.data() + filled, std::min(kPiece, buffer.size() - filled));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        filled += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(filled);
}

// Reads one file whole, returning what is wrong with it (nothing when fine).
std::optional<FileProblem::Kind> check_file(const QString& path, const ManifestFile& file, VerifyProgress& progress,
                                            std::vector<char>& buffer, bool& stopped)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    if (::lstat(native.constData(), &st) != 0)
        return FileProblem::Kind::Missing;
    if (file.link)
        return S_ISLNK(st.st_mode) ? std::nullopt : std::optional(FileProblem::Kind::Changed);
    if (S_ISDIR(st.st_mode))
        return FileProblem::Kind::Missing;
    if (!S_ISREG(st.st_mode))
        return FileProblem::Kind::Changed;
    if (st.st_size != file.size)
        return FileProblem::Kind::WrongSize;
    if (!file.crc_known)
        return std::nullopt;
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return FileProblem::Kind::Unreadable;
#ifdef POSIX_FADV_SEQUENTIAL
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    uint32_t crc = 0;
    off_t read_total = 0;
    off_t dropped = 0;
    std::optional<FileProblem::Kind> problem;
    for (;;) {
        if (progress.stop) {
            stopped = true;
            break;
        }
        const ssize_t got = read_block(fd, buffer);
        if (got < 0) {
            problem = FileProblem::Kind::Unreadable;
            break;
        }
        if (got == 0)
            break;
        crc = crc32_update(crc, buffer.data(), static_cast<size_t>(got));
        read_total += got;
        progress.bytes_done += got;
        if (read_total - dropped >= kDropSpan) {
            drop_pages(fd, dropped, read_total - dropped);
            dropped = read_total;
        }
    }
    drop_pages(fd, 0, 0);  // the whole file: what a range left (a page across its end) and what a file that grew has
    ::close(fd);
    if (problem || stopped)
        return problem;
    if (read_total != file.size)
        return FileProblem::Kind::WrongSize;
    if (crc != file.crc)
        return FileProblem::Kind::Changed;
    return std::nullopt;
}

}  // namespace

VerifyResult verify_product(const QString& product_folder, const Manifest& manifest, VerifyProgress& progress)
{
    VerifyResult result;
    result.total_files = static_cast<int64_t>(manifest.files.size());
    result.total_bytes = manifest.total_size();
    result.install_unfinished = !manifest.complete;
    std::vector<char> buffer(kBlock);
    for (const ManifestFile& file : manifest.files) {
        // Needed besides the poll in check_file, which links and files settled without reading
        // never reach.
        if (progress.stop) {
            result.stopped = true;
            break;
        }
        const QString path = path_under(product_folder, file.path);
        bool stopped = false;
        const auto problem = path.isEmpty() ? std::optional(FileProblem::Kind::Missing)
                                            : check_file(path, file, progress, buffer, stopped);
        // The interrupted file is not counted: a stop while reading the fourth file leaves
        // files_checked at 3.
        if (stopped) {
            result.stopped = true;
            break;
        }
        if (problem)
            result.problems.push_back(FileProblem{file.path, *problem});
        ++result.files_checked;
        ++progress.files_done;
    }
    return result;
}

QString verify_line(const VerifyResult& result, const QLocale& locale)
{
    auto number = [&](int64_t n) { return locale.toString(static_cast<qlonglong>(n)); };
    // Tested first, so a partial check is never worded as fine; problems found before the stop are
    // not mentioned.
    if (result.stopped)
        return QStringLiteral("Check stopped after %1 of %2 %3")
            .arg(number(result.files_checked), number(result.total_files),
                 result.total_files == 1 ? QStringLiteral("file") : QStringLiteral("files"));
    const auto bad = static_cast<int64_t>(result.problems.size());
    if (result.install_unfinished) {
        const QString unfinished = QStringLiteral("The installation did not finish: install it again; ");
        if (bad == 1)
            return unfinished + QStringLiteral("1 file is missing or damaged");
        if (bad > 1)
            return unfinished + QStringLiteral("%1 files are missing or damaged").arg(number(bad));
        if (result.total_files == 1)
            return unfinished + QStringLiteral("the file it wrote is fine");
        return unfinished + QStringLiteral("the %1 files it wrote are fine").arg(number(result.total_files));
    }
    if (bad == 1)
        return QStringLiteral("1 file is missing or damaged");
    if (bad > 1)
        return QStringLiteral("%1 files are missing or damaged").arg(number(bad));
    if (result.total_files == 0)
        return QStringLiteral("No files to check");
    if (result.total_files == 1)
        return QStringLiteral("The file is fine");
    return QStringLiteral("All %1 files are fine").arg(number(result.total_files));
}

VerifyTask::VerifyTask(QString product_folder, Manifest manifest, bool background)
{
    // The thread owns its folder and manifest, but writes to members through this, so the task
    // must outlive it.
    thread_ = std::thread([this, folder = std::move(product_folder), manifest = std::move(manifest), background] {
        if (background)
            priority_failures_ = lower_current_thread_priority();
        result_ = verify_product(folder, manifest, progress_);
        // Set last: whoever sees it true can read result_ and priority_failures_ without joining.
        finished_ = true;
    });
}

VerifyTask::~VerifyTask()
{
    // Without the stop, the join would last until every remaining file was read.
    stop();
    if (thread_.joinable())
        thread_.join();
}

const VerifyResult& VerifyTask::wait()
{
    // False once joined, so wait can be called again and returns the same result.
    if (thread_.joinable())
        thread_.join();
    return result_;
}

}  // namespace hrd
