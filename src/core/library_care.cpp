/*
 * Restores damaged files of an installed product from its archives, and removes an installed
 * product by the file list in its manifest. Both jobs start with a plan that only reads:
 * plan_repair groups damaged files by archive and names the volumes to fetch, plan_uninstall lists
 * the files and folders to try. repair_from_archive then picks the ZIP or the RAR path; RAR sets
 * are decoded in-process first and handed to an external extractor when that cannot do it. The
 * repair functions keep the first error text they meet, and an empty text means success. Manifest
 * paths are relative to the product folder, with "/" between their parts.
 */
#include "core/library_care.h"

#include "core/archive_unpack.h"
#include "core/decoder_memory.h"
#include "core/entry_writer.h"
#include "core/extractor.h"
#include "core/figures.h"
#include "core/line_process.h"
#include "core/log.h"
#include "core/path_safety.h"
#include "core/rar_extract.h"
#include "core/rar_listing.h"
#include "core/zip_reader.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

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

// Looks at the path itself and not at what a link points to, so a link to a folder fails the
// callers' S_ISDIR tests.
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
    // Stops before the last part: for "a/b/c.txt" it checks "a" and "a/b" but never the file
    // itself, and for "c.txt" it checks nothing.
    for (int i = 0; i + 1 < parts.size(); ++i) {
        at += QLatin1Char('/') + parts.at(i);
        struct stat st {};
        if (!lstat_of(at, st)) {
            // One mkdir is enough, since the folders above were checked or made in the earlier
            // rounds.
            if (!make || ::mkdir(QFile::encodeName(at).constData(), 0755) != 0)
                return false;
            continue;
        }
        // Going through a link here could write or delete outside the product folder.
        if (!S_ISDIR(st.st_mode))
            return false;
    }
    return true;
}

// "a/b/c" gives "a/b" and "a" gives an empty string, which ends the upward walk in plan_uninstall.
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
    // For "/p/a/b.txt" this is "/p/a/.b.txt.hrd-unpacking". Being in the same folder keeps the
    // final rename within one file system.
    const QString temporary =
        target.left(slash + 1) + QLatin1Char('.') + target.mid(slash + 1) + QStringLiteral(".hrd-unpacking");
    // A leftover from an interrupted attempt has to go first, because O_EXCL below refuses a name
    // that exists.
    const QByteArray temporary_native = QFile::encodeName(temporary);
    ::unlink(temporary_native.constData());
    const int fd = ::open(temporary_native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        *error = QStringLiteral("Cannot write %1: %2").arg(target, errno_text(errno));
        return false;
    }
    // Keeps the errno of the failed write, which later calls could overwrite before the message is
    // built.
    int write_errno = 0;
    const auto status = reader.read_entry(
        entry,
        [&](const char* data, size_t size) {
            // write may take only part of the piece, so the loop goes on with the rest; a call
            // interrupted by a signal is simply repeated.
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
    // The data must reach the disk before the rename, or a crash could leave the target's name on
    // an incomplete file.
    const bool synced = status == ZipReader::ReadStatus::Ok && ::fsync(fd) == 0;
    // Closed on failure too. An error that shows only at close counts as a failed write, but does
    // not replace an earlier errno.
    if (::close(fd) != 0 && write_errno == 0)
        write_errno = errno;
    // On failure the temporary file goes and the old target stays as it was. Trouble with the disk
    // is told with errno's text, trouble with the archive or a stop with the reader's own.
    if (status != ZipReader::ReadStatus::Ok || !synced || write_errno != 0) {
        ::unlink(temporary_native.constData());
        *error = status == ZipReader::ReadStatus::Ok || status == ZipReader::ReadStatus::WriteError
                     ? QStringLiteral("Cannot write %1: %2").arg(target, errno_text(write_errno ? write_errno : EIO))
                     : QStringLiteral("Cannot unpack %1: %2").arg(entry.name, reader.error());
        return false;
    }
    // Replaces the target in one step. If the target is a link, the link itself is replaced and
    // the file it points to is not touched.
    if (::rename(temporary_native.constData(), QFile::encodeName(target).constData()) != 0) {
        *error = QStringLiteral("Cannot write %1: %2").arg(target, errno_text(errno));
        ::unlink(temporary_native.constData());
        return false;
    }
    return true;
}

// What repairing from a RAR set came to.
struct RarRepair {
    QSet<QString> wanted;   // the paths to write, as the manifest names them
    QSet<QString> placed;   // those written
    QString error;          // empty: so far so good
    bool external = false;  // the in-process reader cannot decode the set: the extractor's turn
};

// Writes the wanted files in-process; sets `external` when the reader cannot decode the set.
void repair_rar_in_process(const RarListing& listing, const QString& product_folder, const RepairOptions& options,
                           RarRepair& repair)
{
    EntryWriter writer(product_folder);
    if (!writer.ok()) {
        repair.error = QStringLiteral("Cannot write %1: %2").arg(product_folder, writer.reason());
        return;
    }
    RarExtractHooks hooks;
    hooks.should_stop = options.should_stop;
    // Names are cleaned the same way here as in the check of the set's contents, so that both
    // match the manifest's spelling.
    hooks.wanted = [&repair](const RarEntry& entry) {
        return !entry.is_dir && repair.wanted.contains(clean_entry_path(entry.name));
    };
    // repair_from_rar compares this record with the requested paths at the end, so a file skipped
    // without an error is still noticed.
    hooks.placed = [&repair](const RarPlaced& placed) { repair.placed.insert(placed.path); };
    const RarExtractResult result = extract_rar_set(listing, writer, hooks);
    // Names the entry when there is one, as in "data/a.bin: message"; otherwise the message stands
    // alone.
    const QString at = result.entry.isEmpty() ? result.message : result.entry + QStringLiteral(": ") + result.message;
    switch (result.status) {
    case RarExtractStatus::Ok:
        return;
    case RarExtractStatus::Unsupported:
        repair.external = true;
        return;
    case RarExtractStatus::DataError:
        // Only a checksum failure is taken as proof of damage. Other data errors may be the
        // reader's own limits, so the extractor gets a try and no error is set, since an error
        // would keep it from running.
        repair.external = !result.checksum;
        if (result.checksum)
            repair.error = QStringLiteral("%1 is damaged: %2").arg(listing.volumes.value(0), at);
        return;
    case RarExtractStatus::Stopped:
        repair.error = QStringLiteral("The repair was stopped.");
        return;
    case RarExtractStatus::ReadError:
    case RarExtractStatus::WriteError:
    case RarExtractStatus::Refused:
        break;
    }
    repair.error = QStringLiteral("Cannot repair from %1: %2").arg(listing.volumes.value(0), at);
}

// Leaves in the extractor's folder only the files (and links) the repair wants.
void keep_only_wanted(const QString& staging, const QSet<QString>& wanted)
{
    const QDir root(staging);
    // Hidden and System bring in dot files and broken links, which would otherwise stay and be
    // moved into the product folder. Folders are not listed and so remain.
    QDirIterator it(staging, QDir::Files | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString full = it.next();
        if (!wanted.contains(clean_entry_path(root.relativeFilePath(full))))
            QFile::remove(full);
    }
}

// Runs the external extractor into `into`; empty when it unpacked the set.
QString run_extractor(const QString& first_volume, const QString& into, const RepairOptions& options)
{
    LineProcess extractor;
    extractor.set_background(options.background);
    extractor.set_memory_limit(kExternalExtractorMemory);
    bool started = false;
    // The first command that starts is the one used; if it fails later, the next one is not tried.
    for (const ExtractorCommand& command :
         extractor_commands(options.platform, first_volume, into, options.embedded_unar)) {
        if ((started = extractor.start(command.program, command.args))) {
            log_line(command.log_line);
            break;
        }
    }
    if (!started)
        return QStringLiteral("Cannot start the RAR extractor: %1").arg(extractor.error());
    QString line;
    // The output is of no interest, but reading it to the end keeps the extractor from blocking on
    // a full pipe and lets the stop check be polled.
    while (extractor.read_line(line, options.should_stop)) {
    }
    if (extractor.stopped()) {
        // Killed before the wait, which would otherwise last until the extraction had finished.
        extractor.kill();
        extractor.wait_for_exit();
        return QStringLiteral("The repair was stopped.");
    }
    const int status = extractor.wait_for_exit();
    return status == 0
               ? QString()
               : QStringLiteral("The RAR extractor failed on %1 (exit status %2)").arg(first_volume).arg(status);
}

// The external extractor unpacks the set into a folder of ours inside the
// product folder; the wanted files are moved into place by the entry writer.
void repair_rar_externally(const QString& first_volume, const RarListing& listing, const QString& product_folder,
                           const RepairOptions& options, RarRepair& repair)
{
    log(QStringLiteral("libarchive cannot unpack %1; repairing with unar.").arg(first_volume));
    EntryWriter writer(product_folder);
    // QTemporaryDir deletes the folder and what is left in it on each way out of this function.
    QTemporaryDir staging(QDir(product_folder).filePath(QStringLiteral(".unpacking-XXXXXX")));
    if (!writer.ok() || !staging.isValid()) {
        repair.error = QStringLiteral("Cannot write %1: %2")
                           .arg(product_folder, writer.ok() ? staging.errorString() : writer.reason());
        return;
    }
    repair.error = run_extractor(first_volume, staging.path(), options);
    if (!repair.error.isEmpty())
        return;
    // Must come before adopt_tree, which is given the whole folder: unwanted files left there
    // could replace intact ones in the product.
    keep_only_wanted(staging.path(), repair.wanted);
    // What the headers say of each file, when they could be read: the bytes are checked before they go in place.
    for (const RarEntry& entry : listing.entries) {
        // When the set's headers could not be read, there may be no entries here and nothing to
        // compare with. A wanted file the extractor did not produce is passed over, and
        // repair_from_rar reports it.
        const QString path = clean_entry_path(entry.name);
        const QString unpacked = QDir(staging.path()).filePath(path);
        if (entry.is_dir || entry.is_link || !repair.wanted.contains(path) || !QFileInfo::exists(unpacked))
            continue;
        const std::optional<uint32_t> crc = file_crc32(unpacked);
        // A file of 980 bytes whose header says 1000 is damaged, and so is one whose checksum
        // cannot be computed. One bad file ends the repair before any file is moved.
        if ((entry.size_known && QFileInfo(unpacked).size() != entry.size) || !crc
            || (entry.has_crc && *crc != entry.crc)) {
            repair.error = QStringLiteral("%1 is damaged: %2 does not match its headers").arg(first_volume, path);
            return;
        }
    }
    // Only Failed is an error here. Files left out for another reason are missing from `placed`,
    // which the caller checks.
    if (writer.adopt_tree(staging.path(), [&repair](const QString& path, bool) { repair.placed.insert(path); })
        == EntryWriter::Outcome::Failed)
        repair.error = QStringLiteral("Cannot write %1: %2").arg(writer.target_path(), writer.reason());
}

}  // namespace

// Returns true only when each requested path was written. `error` may be null and is left alone on
// success.
bool repair_from_rar(const QString& first_volume, const QString& product_folder, const QStringList& paths,
                     QString* error, const RepairOptions& options)
{
    RarRepair repair;
    repair.wanted = QSet<QString>(paths.begin(), paths.end());
    const RarListing listing = list_rar_set(first_volume);
    if (listing.ok) {
        QSet<QString> held;
        for (const RarEntry& entry : listing.entries)
            if (!entry.is_dir)
                held.insert(clean_entry_path(entry.name));
        // Checked before anything is written, so a set that lacks one of the files changes nothing
        // in the product folder.
        for (const QString& path : paths)
            if (!held.contains(path) && repair.error.isEmpty())
                repair.error = QStringLiteral("%1 does not hold %2").arg(first_volume, path);
        if (repair.error.isEmpty())
            repair_rar_in_process(listing, product_folder, options, repair);
    } else if (only_external_extractor(listing.problem)) {
        // The contents are unknown in this case, so whether the set holds the paths shows only in
        // the check of `placed` below.
        repair.external = true;
    } else {
        repair.error = QStringLiteral("Cannot read %1: %2").arg(first_volume, listing.error);
    }
    // Reached from an unreadable listing or from a failed in-process try. In the second case files
    // already placed are unpacked again, as `wanted` still names them all.
    if (repair.external && repair.error.isEmpty())
        repair_rar_externally(first_volume, listing, product_folder, options, repair);
    for (const QString& path : paths)
        if (!repair.placed.contains(path) && repair.error.isEmpty())
            repair.error = QStringLiteral("%1 was not written: something in the product folder is in its way, "
                                          "or the archive does not hold it")
                               .arg(path);
    if (!repair.error.isEmpty() && error)
        *error = repair.error;
    return repair.error.isEmpty();
}

bool repair_from_archive(const QString& archive, const QString& product_folder, const QStringList& paths,
                         QString* error, const RepairOptions& options)
{
    // The install's own rule for which archives it unpacks, and how.
    switch (archive_kind(archive)) {
    case ArchiveKind::Zip:
        // Only the stop check is passed on; the other options used in this code concern the
        // external extractor.
        return repair_from_zip(archive, product_folder, paths, error, options.should_stop);
    case ArchiveKind::RarSet:
        return repair_from_rar(archive, product_folder, paths, error, options);
    case ArchiveKind::Other:
        break;
    }
    if (error)
        *error = QStringLiteral("%1 is not an archive the program unpacks").arg(archive);
    return false;
}

RepairPlan plan_repair(const Manifest& manifest, const std::vector<FileProblem>& problems,
                       const std::map<QString, QStringList>& volumes, const QSet<QString>& on_disk)
{
    // A set, because one file may have several problems but must be planned once.
    QSet<QString> damaged;
    for (const FileProblem& problem : problems)
        damaged.insert(problem.path);
    RepairPlan plan;
    // Going through the manifest and not the problems gives the plan the manifest's order and
    // drops problems with paths it does not list.
    for (const ManifestFile& file : manifest.files) {
        if (!damaged.contains(file.path))
            continue;
        // With no archive recorded there is nothing to restore the file from.
        if (file.archive.isEmpty()) {
            plan.unrepairable << file.path;
            continue;
        }
        auto unpack = std::find_if(plan.unpack.begin(), plan.unpack.end(),
                                   [&](const RepairPlan::Unpack& u) { return u.archive == file.archive; });
        // The archive's volumes were looked at when it was first planned; doing so again would
        // list its downloads twice.
        if (unpack != plan.unpack.end()) {
            unpack->paths << file.path;
            continue;
        }
        plan.unpack.push_back(RepairPlan::Unpack{file.archive, {file.path}});
        const auto set = volumes.find(file.archive);
        // An archive without a volume list stands for itself. If "a.part1.rar" has the volumes
        // "a.part1.rar" and "a.part2.rar" and only the first is on disk, only "a.part2.rar" is
        // added to the downloads.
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
    // An empty question means there is nothing to ask, as no download would be used up.
    if (n == 0)
        return {};
    const QString archives = n == 1 ? QStringLiteral("1 archive") : QStringLiteral("%1 archives").arg(n);
    const QString downloads =
        n == 1 ? QStringLiteral("1 of your downloads") : QStringLiteral("%1 of your downloads").arg(n);
    // The three texts are filled in by one arg call, so a "%1" inside an archive's name is not
    // taken for a placeholder.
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
            // Links are left out, so a path the archive stores as a link is reported as not held.
            // Of two entries with the same cleaned path, emplace keeps the first.
            if (!entry.is_dir && !entry.is_symlink)
                by_path.emplace(clean_entry_path(entry.name), entry);
        }
        // Ends at the first failure; files replaced before it stay replaced.
        for (const QString& path : paths) {
            const auto entry = by_path.find(path);
            const QString target = path_under(product_folder, path);
            if (entry == by_path.end() || target.isEmpty())
                why = QStringLiteral("%1 does not hold %2").arg(archive, path);
            else if (!real_folders_to(product_folder, path, true))
                why = QStringLiteral("Cannot write %1: a folder on its way is not a folder").arg(target);
            else
                write_entry(reader, entry->second, target, &why, should_stop);
            // write_entry's result needs no look of its own, since it fills `why` whenever it
            // returns false.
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
        // An empty result means the path is not accepted under the product folder; neither the
        // file nor its folders enter the plan.
        const QString path = path_under(product_folder, file.path);
        if (path.isEmpty())
            continue;
        // The folders of files already gone may be left empty too.
        for (QString folder = parent_of(file.path); !folder.isEmpty(); folder = parent_of(folder))
            folders.insert(folder);
        struct stat st {};
        // Leaves out files already gone, files reached through a linked folder, and places where a
        // folder now stands.
        if (!real_folders_to(product_folder, file.path, false) || !lstat_of(path, st) || S_ISDIR(st.st_mode))
            continue;
        plan.files << file.path;
        // A link's size is the length of the path it holds, not file content, so it is not
        // counted.
        if (!S_ISLNK(st.st_mode))
            plan.bytes_freed += st.st_size;
    }
    plan.folders = folders.values();
    // Deepest first, so that a folder is tried after everything below it.
    std::sort(plan.folders.begin(), plan.folders.end(), [](const QString& a, const QString& b) {
        // The number of slashes is the depth: "a/b/c" has 2 and comes before "a/b" with 1 and "a"
        // with 0. Equal depths are sorted by name, because the set has no fixed order.
        const int da = a.count(QLatin1Char('/'));
        const int db = b.count(QLatin1Char('/'));
        return da != db ? da > db : a < b;
    });
    // The empty name stands for the product folder itself, tried last because it can only go once
    // the others have.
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
        // Removes a link itself, never its target. A failure is noted and the remaining files are
        // still tried.
        if (::unlink(QFile::encodeName(path).constData()) != 0) {
            result.failed << QStringLiteral("%1: %2").arg(path, errno_text(errno));
            continue;
        }
        ++result.files_removed;
        // Counted from the fresh lstat after the removal, so the result can differ from the figure
        // the plan gave.
        if (!S_ISLNK(st.st_mode))
            result.bytes_freed += st.st_size;
    }
    for (const QString& relative : plan.folders) {
        const QString path = relative.isEmpty() ? product_folder : path_under(product_folder, relative);
        struct stat st {};
        // A link that has taken a folder's place is not a folder to lstat, and stays.
        if (path.isEmpty() || !lstat_of(path, st) || !S_ISDIR(st.st_mode))
            continue;
        // rmdir removes only empty folders, which is what keeps the files a user added. A folder
        // that cannot go for another reason is listed as kept too, the product folder as ".".
        if (::rmdir(QFile::encodeName(path).constData()) != 0)
            result.kept_folders << (relative.isEmpty() ? QStringLiteral(".") : relative);
    }
    return result;
}

}  // namespace hrd
