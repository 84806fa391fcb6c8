#include "core/library_care.h"

#include "core/figures.h"
#include "core/path_safety.h"
#include "core/zip_reader.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace hrd {

namespace {

QString errno_text(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

bool lstat_of(const QString& path, struct stat& st)
{
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// True when every folder between the product folder and `relative`'s own
// place is a real folder (no link, no file); with `make`, missing ones are
// made.
bool real_folders_to(const QString& product_folder, const QString& relative, bool make)
{
    const QStringList parts = relative.split(QLatin1Char('/'));
    QString at = product_folder;
    for (int i = 0; i + 1 < parts.size(); ++i) {
        at += QLatin1Char('/') + parts.at(i);
        struct stat st {};
        if (!lstat_of(at, st)) {
            if (!make || ::mkdir(QFile::encodeName(at).constData(), 0755) != 0)
                return false;
            continue;
        }
        if (!S_ISDIR(st.st_mode))
            return false;
    }
    return true;
}

QString parent_of(const QString& relative)
{
    const int slash = relative.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : relative.left(slash);
}

// Writes one entry under a temporary name beside `target` and renames it over.
bool write_entry(ZipReader& reader, const ZipEntry& entry, const QString& target, QString* error,
                 const std::function<bool()>& should_stop)
{
    const int slash = target.lastIndexOf(QLatin1Char('/'));
    const QString temporary =
        target.left(slash + 1) + QLatin1Char('.') + target.mid(slash + 1) + QStringLiteral(".hrd-unpacking");
    const QByteArray temporary_native = QFile::encodeName(temporary);
    ::unlink(temporary_native.constData());
    const int fd = ::open(temporary_native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        *error = QStringLiteral("Cannot write %1: %2").arg(target, errno_text(errno));
        return false;
    }
    int write_errno = 0;
    const auto status = reader.read_entry(
        entry,
        [&](const char* data, size_t size) {
            while (size > 0) {
                const ssize_t put = ::write(fd, data, size);
                if (put < 0 && errno == EINTR)
                    continue;
                if (put < 0) {
                    write_errno = errno;
                    return false;
                }
                data += put;
                size -= static_cast<size_t>(put);
            }
            return true;
        },
        should_stop);
    const bool synced = status == ZipReader::ReadStatus::Ok && ::fsync(fd) == 0;
    if (::close(fd) != 0 && write_errno == 0)
        write_errno = errno;
    if (status != ZipReader::ReadStatus::Ok || !synced || write_errno != 0) {
        ::unlink(temporary_native.constData());
        *error = status == ZipReader::ReadStatus::Ok || status == ZipReader::ReadStatus::WriteError
                     ? QStringLiteral("Cannot write %1: %2").arg(target, errno_text(write_errno ? write_errno : EIO))
                     : QStringLiteral("Cannot unpack %1: %2").arg(entry.name, reader.error());
        return false;
    }
    if (::rename(temporary_native.constData(), QFile::encodeName(target).constData()) != 0) {
        *error = QStringLiteral("Cannot write %1: %2").arg(target, errno_text(errno));
        ::unlink(temporary_native.constData());
        return false;
    }
    return true;
}

}  // namespace

RepairPlan plan_repair(const Manifest& manifest, const std::vector<FileProblem>& problems,
                       const std::map<QString, QStringList>& volumes, const QSet<QString>& on_disk)
{
    QSet<QString> damaged;
    for (const FileProblem& problem : problems)
        damaged.insert(problem.path);
    RepairPlan plan;
    for (const ManifestFile& file : manifest.files) {
        if (!damaged.contains(file.path))
            continue;
        if (file.archive.isEmpty()) {
            plan.unrepairable << file.path;
            continue;
        }
        auto unpack = std::find_if(plan.unpack.begin(), plan.unpack.end(),
                                   [&](const RepairPlan::Unpack& u) { return u.archive == file.archive; });
        if (unpack != plan.unpack.end()) {
            unpack->paths << file.path;
            continue;
        }
        plan.unpack.push_back(RepairPlan::Unpack{file.archive, {file.path}});
        const auto set = volumes.find(file.archive);
        const QStringList parts = set != volumes.end() ? set->second : QStringList{file.archive};
        for (const QString& part : parts) {
            if (!on_disk.contains(part))
                plan.downloads << part;
        }
    }
    return plan;
}

QString repair_question(const RepairPlan& plan)
{
    const int n = plan.downloads_used();
    if (n == 0)
        return {};
    const QString archives = n == 1 ? QStringLiteral("1 archive") : QStringLiteral("%1 archives").arg(n);
    const QString downloads =
        n == 1 ? QStringLiteral("1 of your downloads") : QStringLiteral("%1 of your downloads").arg(n);
    return QStringLiteral("Repairing needs %1 downloaded again, which uses %2: %3")
        .arg(archives, downloads, plan.downloads.join(QStringLiteral(", ")));
}

bool repair_from_zip(const QString& archive, const QString& product_folder, const QStringList& paths, QString* error,
                     const std::function<bool()>& should_stop)
{
    QString why;
    ZipReader reader;
    if (!reader.open(archive)) {
        why = reader.error();
    } else {
        std::map<QString, ZipEntry> by_path;
        for (const ZipEntry& entry : reader.entries()) {
            if (!entry.is_dir && !entry.is_symlink)
                by_path.emplace(clean_entry_path(entry.name), entry);
        }
        for (const QString& path : paths) {
            const auto entry = by_path.find(path);
            const QString target = path_under(product_folder, path);
            if (entry == by_path.end() || target.isEmpty())
                why = QStringLiteral("%1 does not hold %2").arg(archive, path);
            else if (!real_folders_to(product_folder, path, true))
                why = QStringLiteral("Cannot write %1: a folder on its way is not a folder").arg(target);
            else
                write_entry(reader, entry->second, target, &why, should_stop);
            if (!why.isEmpty())
                break;
        }
    }
    if (!why.isEmpty() && error)
        *error = why;
    return why.isEmpty();
}

UninstallPlan plan_uninstall(const QString& product_folder, const Manifest& manifest)
{
    UninstallPlan plan;
    QSet<QString> folders;
    for (const ManifestFile& file : manifest.files) {
        const QString path = path_under(product_folder, file.path);
        if (path.isEmpty())
            continue;
        // The folders of files already gone may be left empty too.
        for (QString folder = parent_of(file.path); !folder.isEmpty(); folder = parent_of(folder))
            folders.insert(folder);
        struct stat st {};
        if (!real_folders_to(product_folder, file.path, false) || !lstat_of(path, st) || S_ISDIR(st.st_mode))
            continue;
        plan.files << file.path;
        if (!S_ISLNK(st.st_mode))
            plan.bytes_freed += st.st_size;
    }
    plan.folders = folders.values();
    // Deepest first, so that a folder is tried after everything below it.
    std::sort(plan.folders.begin(), plan.folders.end(), [](const QString& a, const QString& b) {
        const int da = a.count(QLatin1Char('/'));
        const int db = b.count(QLatin1Char('/'));
        return da != db ? da > db : a < b;
    });
    plan.folders << QString();
    return plan;
}

QString uninstall_question(const QString& product_title, int64_t bytes_freed, const QLocale& locale)
{
    return QStringLiteral("Uninstall %1? This frees %2; files you added to its folder are kept.")
        .arg(product_title, format_size(bytes_freed, locale));
}

UninstallResult uninstall(const QString& product_folder, const UninstallPlan& plan)
{
    UninstallResult result;
    for (const QString& relative : plan.files) {
        const QString path = path_under(product_folder, relative);
        struct stat st {};
        // Checked again: the folders may have changed since the plan was made.
        if (path.isEmpty() || !real_folders_to(product_folder, relative, false) || !lstat_of(path, st)
            || S_ISDIR(st.st_mode))
            continue;
        if (::unlink(QFile::encodeName(path).constData()) != 0) {
            result.failed << QStringLiteral("%1: %2").arg(path, errno_text(errno));
            continue;
        }
        ++result.files_removed;
        if (!S_ISLNK(st.st_mode))
            result.bytes_freed += st.st_size;
    }
    for (const QString& relative : plan.folders) {
        const QString path = relative.isEmpty() ? product_folder : path_under(product_folder, relative);
        struct stat st {};
        if (path.isEmpty() || !lstat_of(path, st) || !S_ISDIR(st.st_mode))
            continue;
        if (::rmdir(QFile::encodeName(path).constData()) != 0)
            result.kept_folders << (relative.isEmpty() ? QStringLiteral(".") : relative);
    }
    return result;
}

}  // namespace hrd
