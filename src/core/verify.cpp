/*
 * Checks the files of an installed product against its manifest and words the outcome as one line
 * of text. VerifyTask starts a thread that runs verify_product, which takes the manifest's files
 * one by one through check_file, cheapest tests first, and gathers the problems. The thread and
 * its owner share a VerifyProgress: the thread raises the counters, the owner sets the stop flag.
 * The result belongs to the thread until finished_ is set or the thread is joined.
 */
#include "core/verify.h"

#include "core/background_priority.h"
#include "core/crc32.h"
#include "core/path_safety.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace hrd {

namespace {

// 4 MiB; the stop flag is polled once per block, so a stop waits for one read of this size at
// most.
constexpr size_t kBlock = 4 << 20;

// Reads one file whole, returning what is wrong with it (nothing when fine).
std::optional<FileProblem::Kind> check_file(const QString& path, const ManifestFile& file, VerifyProgress& progress,
                                            std::vector<char>& buffer, bool& stopped)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    // lstat does not follow a link, so the entry itself is judged, not its target.
    if (::lstat(native.constData(), &st) != 0)
        return FileProblem::Kind::Missing;
    if (file.link)
        return S_ISLNK(st.st_mode) ? std::nullopt : std::optional(FileProblem::Kind::Changed);
    // Must come before the regular-file test, which would report a folder as Changed.
    if (S_ISDIR(st.st_mode))
        return FileProblem::Kind::Missing;
    if (!S_ISREG(st.st_mode))
        return FileProblem::Kind::Changed;
    if (st.st_size != file.size)
        return FileProblem::Kind::WrongSize;
    // Without a known CRC, a file passes on type and size alone and adds nothing to bytes_done.
    if (!file.crc_known)
        return std::nullopt;
    // O_NOFOLLOW makes the open fail, giving Unreadable, if a link has replaced the file since
    // lstat.
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return FileProblem::Kind::Unreadable;
#ifdef POSIX_FADV_SEQUENTIAL
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    uint32_t crc = 0;
    int64_t read_total = 0;
    std::optional<FileProblem::Kind> problem;
    for (;;) {
        if (progress.stop) {
            stopped = true;
            break;
        }
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            problem = FileProblem::Kind::Unreadable;
            break;
        }
        if (got == 0)
            break;
        crc = crc32_update(crc, buffer.data(), static_cast<size_t>(got));
        read_total += got;
        progress.bytes_done += got;
    }
#ifdef POSIX_FADV_DONTNEED
    // What was read for the check is not kept in the page cache at the expense of what the customer uses.
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
#endif
    ::close(fd);
    // After a stop the count and CRC cover only part of the file; comparing them would report a
    // sound file as damaged.
    if (problem || stopped)
        return problem;
    // Catches a size change after lstat: a file of 10 bytes cut to 6 meanwhile gives read_total 6.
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
