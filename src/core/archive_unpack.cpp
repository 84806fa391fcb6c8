/*
 * Unpacks one archive into the product folder and reports each file put in place to the run. The
 * archive's listing is read first and kept in zip_ or listing_; the planned sizes, the refusals
 * and the unpacking all work from it, so a ZIP must be opened before it is unpacked, while a RAR
 * set not yet listed is listed on the way. ZIP entries are decoded with libzip, written on a
 * thread of their own and put in place in entry order. RAR sets go to libarchive first and to an
 * external extractor when libarchive cannot handle them. A failure that proves the bytes damaged
 * deletes the archive, or the volumes concerned; other failures keep it.
 */
#include "core/archive_unpack.h"

#include "core/decoder_memory.h"
#include "core/entry_writer.h"
#include "core/extractor.h"
#include "core/extractor_output.h"
#include "core/growing_archive.h"
#include "core/line_process.h"
#include "core/log.h"
#include "core/manifest.h"
#include "core/path_safety.h"
#include "core/rar_extract.h"
#include "core/write_behind.h"
#include "core/zip_names.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <algorithm>
#include <cerrno>

namespace hrd {

namespace {

// "Cannot unpack <archive>: <entry>: <why>", the entry left out when there is none.
QString unpack_failure(const QString& source, const QString& entry, const QString& why)
{
    if (entry.isEmpty())
        return QStringLiteral("Cannot unpack %1: %2").arg(source, why);
    // The parts go into one arg call, which fills the places in a single pass: an entry whose own
    // name holds "%1" is not filled in again by a later part.
    return QStringLiteral("Cannot unpack %1: %2: %3").arg(source, entry, why);
}

// Shared by extract_rar_externally, which makes the staging folder, and clear_unpacking_leftovers,
// which finds it again after an ended run by this prefix alone. The leading dot is why that search
// has to ask for hidden folders.
const QString kStagingPrefix = QStringLiteral(".unpacking-");

}  // namespace

// The name alone decides, and the comparison minds case: "a.zip" is Zip, "a.ZIP" is Other. Nothing
// is read from the file.
ArchiveKind archive_kind(const QString& filename)
{
    if (filename.endsWith(QLatin1String(".zip")))
        return ArchiveKind::Zip;
    if (filename.endsWith(QLatin1String(".rar")))
        return ArchiveKind::RarSet;
    return ArchiveKind::Other;
}

// Decides whether an archive may be deleted. An unreadable, encrypted or unsupported ZIP says
// nothing against its bytes, and downloading it again would bring the same file.
bool proves_damage(ZipReader::Problem problem)
{
    return problem == ZipReader::Problem::Damaged;
}

// A missing or unreadable volume does not count, since the volumes that are there may be whole.
bool proves_damage(RarProblem problem)
{
    return problem == RarProblem::DamagedVolume || problem == RarProblem::NotRar;
}

// The switch has no default, so that a compiler can warn when a new problem is not sorted here.
// None ends up with Damaged: a failure that named no problem is reported as a damaged archive,
// though proves_damage does not let it delete anything.
RunFailure::Kind failure_kind(ZipReader::Problem problem)
{
    switch (problem) {
    case ZipReader::Problem::Unsupported:
        return RunFailure::Kind::Unsupported;
    case ZipReader::Problem::Encrypted:
        return RunFailure::Kind::Encrypted;
    case ZipReader::Problem::Unreadable:
        return RunFailure::Kind::Unreadable;
    case ZipReader::Problem::None:
    case ZipReader::Problem::Damaged:
        break;
    }
    return RunFailure::Kind::DamagedArchive;
}

// The room is the growth of all files together plus the largest old copy, because a new file is
// written whole under a temporary name while the file it replaces is still there. Example: 100
// bytes over an old 80 and a new file of 50 need 20 + 50, plus 80 for the old copy, so 150.
int64_t space_to_unpack(const QString& product_folder, const std::vector<PlannedFile>& files)
{
    int64_t needed = 0;
    int64_t largest_replaced = 0;
    for (const PlannedFile& file : files) {
        if (file.size <= 0 || is_finder_metadata(file.stored_name))
            continue;
        const QString relative = clean_entry_path(file.stored_name);
        // A name that cleans to nothing has no place on disk, so its full size is counted. A link
        // is no old copy either: its size would be that of the file it points to, which replacing
        // the link does not free.
        const QFileInfo there(relative.isEmpty() ? QString() : QDir(product_folder).filePath(relative));
        const int64_t old = there.isFile() && !there.isSymLink() ? there.size() : 0;
        // A file that shrinks counts as 0, not as a gain for the others: 30 bytes over an old 100
        // add nothing here and 30 to the largest replaced.
        needed = saturating_add(needed, std::max<int64_t>(file.size - old, 0));
        largest_replaced = std::max(largest_replaced, std::min(file.size, old));
    }
    return saturating_add(needed, largest_replaced);
}

// Goes by names only and cannot tell a leftover from a file being written now, so it must not run
// while an archive is being unpacked into the same folder.
void clear_unpacking_leftovers(const QString& product_folder)
{
    const QDir folder(product_folder);
    for (const QString& name :
         folder.entryList({kStagingPrefix + QLatin1Char('*')}, QDir::Dirs | QDir::Hidden | QDir::NoSymLinks)) {
        log(QStringLiteral("Removing what an ended run left:"), folder.filePath(name));
        QDir(folder.filePath(name)).removeRecursively();
    }
    // Files half-written under their temporary names (each has a name of its
    // own, so no later write of the same file takes its place). Links are
    // not followed: nothing outside the product folder is touched.
    QDirIterator it(product_folder, {QStringLiteral("*.hrd-unpacking"), QStringLiteral(".hrd-*.unpacking")},
                    QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        log(QStringLiteral("Removing what an ended run left:"), path);
        QFile::remove(path);
    }
}

ArchiveUnpack::ArchiveUnpack(RunContext& run, const RunLink& link)
    : run_(run), link_(link), kind_(archive_kind(link.filename)),
      source_(QDir(run.archives_dir()).filePath(link.filename)), destination_(run.product_dir())
{
}

ArchiveUnpack::~ArchiveUnpack() = default;

// The partial record goes together with its file, so that no record is left describing bytes that
// are gone. A path that does not exist is skipped along with its record.
void ArchiveUnpack::delete_damaged(const QStringList& paths, const QString& reason) const
{
    // The next attempt downloads them whole instead of trusting them by their size.
    for (const QString& path : paths) {
        if (!QFileInfo::exists(path))
            continue;
        log(QStringLiteral("Deleting damaged archive %1: %2").arg(path, reason));
        QFile::remove(path);
        remove_partial_record(path);
    }
}

// Callers return this result as their own failure, so they count on it being false.
bool ArchiveUnpack::write_failure(const QString& why, int error_code) const
{
    return run_.record_write_failure(why, error_code);
}

void ArchiveUnpack::delete_archive(const QString& filename, const QString& source)
{
    // A RAR set goes as a whole: the later volumes are of no use without the first.
    const QStringList files =
        archive_kind(filename) == ArchiveKind::RarSet ? rar_volume_files(source) : QStringList{source};
    for (const QString& path : files) {
        log(QStringLiteral("Deleting"), path);
        QFile::remove(path);
        remove_partial_record(path);
    }
}

// No value means the archive is refused and the failure is already recorded. Zero does not refuse
// it: it stands for a size that is not known, as for a RAR set left to the external extractor or
// an archive of another kind.
std::optional<int64_t> ArchiveUnpack::check()
{
    log(QStringLiteral("Checking size of"), source_);
    switch (kind_) {
    case ArchiveKind::Zip:
        return check_zip();
    case ArchiveKind::RarSet:
        return check_rar();
    case ArchiveKind::Other:
        break;
    }
    return 0;
}

// Reads the same listing as check, but records no failure, repairs nothing and deletes nothing.
// For a RAR set listed_ is set even when the listing failed, so unpack does not list it a second
// time.
bool ArchiveUnpack::list_quietly()
{
    switch (kind_) {
    case ArchiveKind::Zip:
        return zip_.open(source_);
    case ArchiveKind::RarSet:
        listing_ = list_rar_set(source_);
        listed_ = true;
        return listing_.ok;
    case ArchiveKind::Other:
        break;
    }
    return true;
}

std::optional<int64_t> ArchiveUnpack::check_zip()
{
    if (!zip_.open(source_)) {
        // Junk after the end record is cut off once; a file that could not
        // be read is not to blame.
        if (zip_.problem() == ZipReader::Problem::Damaged)
            repair_zip_file(source_);
        // The problem tested here is still that of the first open, so only a damaged file is
        // opened again, and that second open is what tells whether the repair helped. The lines
        // below report the problem of whichever open came last.
        if (zip_.problem() != ZipReader::Problem::Damaged || !zip_.open(source_)) {
            const QString why = QStringLiteral("Cannot open %1: %2").arg(source_, zip_.error());
            if (proves_damage(zip_.problem()))
                delete_damaged({source_}, zip_.error());
            run_.record_failure(failure_kind(zip_.problem()), why);
            return std::nullopt;
        }
    }
    if (zip_listing_refused())
        return std::nullopt;
    return zip_.total_uncompressed_size();
}

// True when the archive is refused, with the failure recorded: record_failure gives false, hence
// the negations. Both ways in, check_zip for a file on disk and open_growing for one still
// downloading, pass through here before the first entry is written.
bool ArchiveUnpack::zip_listing_refused()
{
    // Refused before anything is written: what would fail half way is told at once.
    std::vector<ListedName> names;
    for (const ZipEntry& entry : zip_.entries()) {
        if (entry.encrypted)
            return !run_.record_failure(
                RunFailure::Kind::Encrypted,
                unpack_failure(source_, entry.name, QStringLiteral("it is password-protected")));
        if (entry.is_other)
            return !run_.record_failure(
                RunFailure::Kind::Unsupported,
                unpack_failure(source_, entry.name, QStringLiteral("it is not a file, a folder or a link")));
        names.push_back({entry.name, entry.is_dir});
    }
    // A file and a folder of one name cannot both exist on disk, so one of the two entries would
    // fail after others were already in place.
    if (const std::optional<NameClash> clash = find_name_clash(names))
        return !run_.record_failure(
            RunFailure::Kind::Unsupported,
            unpack_failure(source_, clash->file,
                           QStringLiteral("a file and a folder have the same name (%1)").arg(clash->folder)));
    return false;
}

// The listing is kept even when it failed, because extract_rar looks at its ok flag to choose the
// extractor. Damage deletes only the volume at fault: with a bad second volume out of three, the
// first and third stay and need no new download.
std::optional<int64_t> ArchiveUnpack::check_rar()
{
    listing_ = list_rar_set(source_);
    listed_ = true;
    if (listing_.ok)
        return listing_.total_size();
    if (listing_.problem == RarProblem::Encrypted) {
        // No extractor unpacks it without its password; it is kept.
        run_.record_failure(RunFailure::Kind::Encrypted,
                            QStringLiteral("Cannot read %1: %2").arg(source_, listing_.error));
        return std::nullopt;
    }
    if (only_external_extractor(listing_.problem)) {
        // Only the external extractor may try it; its size is not known.
        log(QStringLiteral("Cannot read %1: %2").arg(source_, listing_.error));
        // Not a refusal: extract_rar finds the failed listing and goes straight to the external
        // extractor.
        return 0;
    }
    // A missing volume, or one that could not be read, deletes nothing.
    if (proves_damage(listing_.problem))
        delete_damaged({listing_.problem_volume}, listing_.error);
    RunFailure::Kind kind = RunFailure::Kind::DamagedArchive;
    if (listing_.problem == RarProblem::MissingVolume)
        kind = RunFailure::Kind::MissingVolume;
    else if (listing_.problem == RarProblem::Unreadable)
        kind = RunFailure::Kind::Unreadable;
    run_.record_failure(kind, QStringLiteral("Cannot read %1: %2").arg(source_, listing_.error));
    return std::nullopt;
}

// What space_to_unpack works from. Folders are left out, and so are a ZIP's links, whose size is
// only the length of their target. Without a usable listing the result is empty.
std::vector<PlannedFile> ArchiveUnpack::planned_files() const
{
    std::vector<PlannedFile> files;
    if (zip_.is_open()) {
        for (const ZipEntry& entry : zip_.entries())
            if (!entry.is_dir && !entry.is_symlink && !entry.is_other)
                files.push_back({entry.name, entry.size});
    } else if (listing_.ok) {
        for (const RarEntry& entry : listing_.entries)
            if (!entry.is_dir)
                files.push_back({entry.name, entry.size});
    }
    return files;
}

// A ZIP must have been opened by check or list_quietly before. The later flag is dropped here
// because only a growing archive can end that way. An archive of an unknown kind logs its line and
// still returns true, so it does not fail the run.
bool ArchiveUnpack::unpack(std::unique_ptr<TaskProgress>& progress, bool& stopped)
{
    switch (kind_) {
    case ArchiveKind::Zip: {
        bool later = false;
        return extract_zip(progress, stopped, false, later);
    }
    case ArchiveKind::RarSet:
        return extract_rar(stopped);
    case ArchiveKind::Other:
        break;
    }
    log_line(QStringLiteral("FAIL: Unknown archive."));
    return true;
}

// True lets unpack_growing follow. False with stopped set means that the run halted or the archive
// was refused; false without it means that the listing could not be read yet, which records no
// failure and leaves the archive to a pass from disk.
bool ArchiveUnpack::open_growing(const std::shared_ptr<GrowingArchive>& stream, bool& stopped)
{
    if (zip_.open_growing(stream, [this] { return run_.halted(); })) {
        if (!zip_listing_refused())
            return true;
        stopped = true;  // refused for good: no later pass
        return false;
    }
    stopped = run_.halted();
    if (!stopped)
        log(QStringLiteral("%1 is unpacked once it is on disk: %2").arg(link_.filename, zip_.error()));
    return false;
}

// When neither flag is set, a false result is a failure already recorded. The progress belongs to
// the caller and outlives this pass, so after Later the pass from disk goes on with the same bar.
ArchiveUnpack::GrowingEnd ArchiveUnpack::unpack_growing(std::unique_ptr<TaskProgress>& progress)
{
    bool stopped = false;
    bool later = false;
    const bool ok = extract_zip(progress, stopped, true, later);
    if (stopped)
        return GrowingEnd::Stopped;
    if (later)
        return GrowingEnd::Later;
    return ok ? GrowingEnd::Done : GrowingEnd::Failed;
}

// Entries are taken in listing order, and the first that does not end well ends the pass. Both
// flags stay untouched when the pass fails in the writer or in the last placing, so the caller
// must set them to false beforehand.
bool ArchiveUnpack::extract_zip(std::unique_ptr<TaskProgress>& progress, bool& stopped, bool growing, bool& later)
{
    EntryWriter writer(destination_);
    if (!writer.ok())
        return write_failure(unpack_failure(source_, QString(), writer.reason()), writer.error_code());
    const std::vector<ZipEntry> entries = zip_.entries();
    if (!progress)
        progress =
            std::make_unique<TaskProgress>(run_, extract_key(link_.filename), zip_.total_uncompressed_size(), false);
    else
        progress->retotal(zip_.total_uncompressed_size());
    // Counted as this pass writes: a pass after an earlier one of the same
    // task only adds what goes beyond it.
    int64_t written = 0;
    for (const ZipEntry& entry : entries) {
        // The count at the end of an entry is set from here instead of being added to. At 100, an
        // entry of 40 ends at 140 whether its bytes were counted while read or it was skipped and
        // wrote nothing, so the bar can still reach its total.
        const int64_t before = written;
        const EntryEnd end = extract_zip_entry(entry, writer, *progress, written, growing);
        if (end != EntryEnd::Done) {
            // The files read whole before are checked: they are put in place all the same.
            place_written(true);
            stopped = end == EntryEnd::Stopped;
            later = end == EntryEnd::Later;
            return false;
        }
        // Skipped and refused entries (Finder metadata, unsafe places) count as done.
        written = before + entry.size;
        progress->reach(on_disk(written));
    }
    // Waits for the writing thread: the last entries are decoded by now but may not be written,
    // and the bar may finish only once they are in place.
    if (!place_written(true))
        return false;
    progress->finish();
    log(QStringLiteral("Unpacked %1 with libzip.").arg(link_.filename));
    return true;
}

// Takes off the bytes handed to the writing thread but not written yet: 100 decoded with 30 in
// flight show as 70. Before the first file there is no such thread, and the count stands as it is.
int64_t ArchiveUnpack::on_disk(int64_t counted) const
{
    return behind_ ? counted - behind_->in_flight() : counted;
}

// Puts in place the files whose bytes are written: with wait it takes all that were begun, without
// it those that are ready now. pending_ and the writer's queue hold the same files in the same
// order, so the front of pending_ always belongs to the next written file; whoever adds to or
// drops from one must do so with the other.
bool ArchiveUnpack::place_written(bool wait)
{
    if (!behind_)
        return true;
    bool ok = true;
    for (WriteBehind::Written& done : behind_->take_written(wait)) {
        const PendingFile pending = pending_.front();
        pending_.pop_front();
        // finish comes before installed, so the run hears only of files that are really in place.
        // After one failure ok stays false, and the files behind it are discarded even when their
        // own bytes were written well.
        if (ok && done.ok && done.file->finish()) {
            // The reader checked the bytes against the directory's CRC and size.
            run_.installed(ManifestFile{pending.path, pending.size, pending.crc, true, false, link_.filename});
            continue;
        }
        if (ok) {
            write_failure(unpack_failure(source_, pending.name,
                                         QStringLiteral("cannot write %1: %2").arg(pending.path, done.file->error())),
                          done.file->error_code());
            ok = false;
        }
        done.file->discard();
    }
    if (!ok) {
        // The run fails: the files still on their way are not put in place.
        for (WriteBehind::Written& done : behind_->take_written(true))
            done.file->discard();
        pending_.clear();
    }
    return ok;
}

// While the archive grows, nothing is recorded or deleted: a read that failed may only have met
// bytes that are not there yet. The halt is asked about first, so that a stop is not taken for a
// reason to try again later.
ArchiveUnpack::EntryEnd ArchiveUnpack::zip_read_failed(const ZipEntry& entry, bool growing)
{
    // What cannot be read from an archive still downloading is read again once it is on disk.
    if (growing)
        return run_.halted() ? EntryEnd::Stopped : EntryEnd::Later;
    if (proves_damage(zip_.problem()))
        delete_damaged({source_}, QStringLiteral("%1: %2").arg(entry.name, zip_.error()));
    run_.record_failure(failure_kind(zip_.problem()), unpack_failure(source_, entry.name, zip_.error()));
    return EntryEnd::Failed;
}

ArchiveUnpack::EntryEnd ArchiveUnpack::extract_zip_link(const ZipEntry& entry, EntryWriter& writer, bool growing)
{
    // A link's target is its data: read and checked (method, CRC) like a file's.
    // The files before it are in place first, as they would be one by one.
    constexpr int kLongestTarget = 4096;
    if (!place_written(true))
        return EntryEnd::Failed;
    QByteArray target;
    const auto status = zip_.read_entry(
        entry,
        [&](const char* data, size_t size) {
            // Tested before appending, so the target never grows past the limit: 4000 bytes held
            // and 100 more are refused, exactly 4096 pass. Returning false comes back as
            // WriteError, which is why that status is reported below as a target that is too long.
            if (target.size() + static_cast<qint64>(size) > kLongestTarget)
                return false;
            target.append(data, static_cast<int>(size));
            return true;
        },
        [this] { return run_.halted(); });
    switch (status) {
    case ZipReader::ReadStatus::Ok:
        break;
    case ZipReader::ReadStatus::Stopped:
        return EntryEnd::Stopped;
    case ZipReader::ReadStatus::DataError:
        return zip_read_failed(entry, growing);
    case ZipReader::ReadStatus::WriteError:
        run_.record_failure(RunFailure::Kind::Unsupported,
                            unpack_failure(source_, entry.name, QStringLiteral("its link target is too long")));
        return EntryEnd::Failed;
    }
    const EntryWriter::Outcome made = writer.make_symlink(entry.name, QString::fromUtf8(target));
    if (made == EntryWriter::Outcome::Done)
        placed_link(writer.target_path());
    // An outcome that is neither Done nor Failed means the writer left the link out. That is no
    // error, but nothing is reported as installed.
    if (made != EntryWriter::Outcome::Failed)
        return EntryEnd::Done;
    write_failure(unpack_failure(source_, entry.name, writer.reason()), writer.error_code());
    return EntryEnd::Failed;
}

// Done means that the entry is decoded or was left out, not that its file is in place: the file
// waits in pending_ until a later place_written. Folders and links are made at once and never
// enter that queue.
ArchiveUnpack::EntryEnd ArchiveUnpack::extract_zip_entry(const ZipEntry& entry, EntryWriter& writer,
                                                         TaskProgress& progress, int64_t& written, bool growing)
{
    if (run_.halted())
        return EntryEnd::Stopped;
    if (entry.is_symlink)
        return extract_zip_link(entry, writer, growing);
    if (entry.is_dir) {
        if (writer.make_folder(entry.name) != EntryWriter::Outcome::Failed)
            return EntryEnd::Done;
        write_failure(unpack_failure(source_, entry.name, writer.reason()), writer.error_code());
        return EntryEnd::Failed;
    }
    // Files whose bytes are written are put in place, in the order of their
    // entries: the same name again (an entry added later) replaces the file
    // before it.
    if (!place_written(false))
        return EntryEnd::Failed;
    auto out = std::make_unique<OutputFile>();
    const EntryWriter::Outcome outcome = writer.open_file(entry.name, *out);
    if (outcome == EntryWriter::Outcome::Failed) {
        write_failure(unpack_failure(source_, entry.name, writer.reason()), writer.error_code());
        return EntryEnd::Failed;
    }
    if (outcome != EntryWriter::Outcome::Done)
        return EntryEnd::Done;
    // The bytes are written on a thread of their own while the next are
    // decoded, and the file is put in place once they are all written.
    // Counted once written, so that a complete bar means the files are on disk.
    if (!behind_)
        behind_ = std::make_unique<WriteBehind>();
    WriteBehind& behind = *behind_;
    // Queued just before begin, so that both queues gain the file together. The target path is
    // noted now, while the writer still stands at this entry.
    pending_.push_back(PendingFile{entry.name, writer.target_path(), entry.size, entry.crc});
    behind.begin(std::move(out));
    const ZipReader::ReadStatus status = zip_.read_entry(
        entry,
        [&](const char* data, size_t size) {
            if (!behind.write(data, size))
                return false;
            // Counted only after the writing thread has taken the bytes; on_disk then holds back
            // those still in flight.
            written += static_cast<int64_t>(size);
            progress.reach(on_disk(written));
            return true;
        },
        [this] { return run_.halted(); });
    if (status == ZipReader::ReadStatus::Ok) {
        behind.end();
        return EntryEnd::Done;
    }
    // This entry was added last, so it is taken from the back; the earlier files stay queued and
    // extract_zip still puts them in place. abandon gives the unfinished file back, so that its
    // error can be read before it is discarded.
    pending_.pop_back();
    const std::unique_ptr<OutputFile> dropped = behind.abandon();
    return zip_file_failed(entry, writer, *dropped, status, growing);
}

// Sorts a failed file by its side. Bad data is the archive's matter and goes to zip_read_failed,
// which may put it off or delete the archive. A refused write is the disk's matter and fails even
// while the archive grows, since waiting for more of the download would not help.
ArchiveUnpack::EntryEnd ArchiveUnpack::zip_file_failed(const ZipEntry& entry, EntryWriter& writer, OutputFile& out,
                                                       ZipReader::ReadStatus status, bool growing)
{
    if (status == ZipReader::ReadStatus::Stopped)
        return EntryEnd::Stopped;
    if (status == ZipReader::ReadStatus::DataError) {
        out.discard();
        return zip_read_failed(entry, growing);
    }
    // The reason and its code are taken before the file is discarded, because the failure is
    // recorded after that.
    const QString why = out.error();
    const int code = out.error_code();
    out.discard();
    write_failure(
        unpack_failure(source_, entry.name, QStringLiteral("cannot write %1: %2").arg(writer.target_path(), why)),
        code);
    return EntryEnd::Failed;
}

bool ArchiveUnpack::extract_rar(bool& stopped)
{
    // listed_ says that a listing was tried, not that it went well; the ok flag below decides
    // that.
    if (!listed_)
        check_rar();
    TaskProgress progress(run_, extract_key(link_.filename), listing_.total_size(), true);
    if (!listing_.ok)
        return extract_rar_externally(progress, QString(), stopped);
    EntryWriter writer(destination_);
    RarExtractHooks hooks;
    hooks.should_stop = [this] { return run_.halted(); };
    hooks.processed = [&progress](int64_t n) { progress.add(n); };
    // Called as each entry is placed. A file comes with the size and CRC-32 from the extraction; a
    // hard link does not bring its own, so its bytes are read back from disk.
    hooks.placed = [this](const RarPlaced& placed) {
        switch (placed.kind) {
        case RarPlaced::Kind::File:
            run_.installed(ManifestFile{placed.path, placed.size, placed.crc, true, false, link_.filename});
            break;
        case RarPlaced::Kind::Symlink:
            placed_link(placed.path);
            break;
        case RarPlaced::Kind::Hardlink:
            placed_from_disk(placed.path);  // a file of the product with another entry's bytes
            break;
        }
    };
    const RarExtractResult result = extract_rar_set(listing_, writer, hooks);
    const QString at = result.entry.isEmpty() ? result.message : result.entry + QStringLiteral(": ") + result.message;
    switch (result.status) {
    case RarExtractStatus::Ok:
        progress.finish();
        log(QStringLiteral("Unpacked %1 with libarchive.").arg(link_.filename));
        log_line(QStringLiteral("Extraction finished"));
        return true;
    case RarExtractStatus::Stopped:
        stopped = true;
        return false;
    case RarExtractStatus::ReadError:
        return run_.record_failure(RunFailure::Kind::Unreadable, unpack_failure(source_, result.entry, result.message));
    case RarExtractStatus::WriteError:
        return write_failure(unpack_failure(source_, result.entry, result.message), result.error_code);
    case RarExtractStatus::Refused:
        return run_.record_failure(RunFailure::Kind::Unsupported,
                                   unpack_failure(source_, result.entry, result.message));
    case RarExtractStatus::DataError:
        // Only a failed checksum or size proves damage; other data errors may be a limit of
        // libarchive and go on to the external extractor. The failure is known here by its entry,
        // so all listed volumes are deleted, where check_rar deletes just one.
        if (result.checksum) {
            // The data fails the checksum or size its own headers give.
            delete_damaged(listing_.volumes, at);
            return run_.record_failure(RunFailure::Kind::DamagedArchive,
                                       unpack_failure(source_, result.entry, result.message));
        }
        break;
    case RarExtractStatus::Unsupported:
        break;
    }
    log(QStringLiteral("libarchive cannot unpack %1 (%2); trying unar.").arg(link_.filename, at));
    return extract_rar_externally(progress, unpack_failure(source_, result.entry, result.message), stopped);
}

// decode_error is why libarchive gave up, and empty when the set could not even be listed. It is
// logged only if this extractor fails too, since a set that unpacks here has no failure to
// explain.
bool ArchiveUnpack::extract_rar_externally(TaskProgress& progress, const QString& decode_error, bool& stopped)
{
    if (!listing_.ok)
        log(QStringLiteral("libarchive cannot unpack %1 (%2); trying unar.").arg(link_.filename, listing_.error));
    // Neither extractor unpacking a set proves its bytes damaged: it is kept.
    const auto give_up = [&](const QString& why) {
        if (!decode_error.isEmpty())
            log_line(decode_error);
        return run_.record_failure(RunFailure::Kind::ExtractorFailed, unpack_failure(source_, QString(), why));
    };
    EntryWriter writer(destination_);
    if (!writer.ok())
        return write_failure(unpack_failure(source_, QString(), writer.reason()), writer.error_code());
    // The extractor unpacks into a fresh folder of ours inside the product
    // folder; the safe writer then moves its files into place, so it never
    // writes through a link left in the product folder.
    QTemporaryDir staging(QDir(destination_).filePath(kStagingPrefix + QStringLiteral("XXXXXX")));
    // QTemporaryDir tells its error only as text, so a general input/output error stands for the
    // code.
    if (!staging.isValid())
        return write_failure(unpack_failure(source_, QString(), staging.errorString()), EIO);
    const QString into = staging.path();

    LineProcess extractor;
    extractor.set_background(run_.in_background());
    extractor.set_memory_limit(kExternalExtractorMemory);
    bool started = false;
    const RunConfig& config = run_.config();
    // The commands are tried in order until one starts. Once one has started, its exit status
    // settles the matter and no other is tried.
    for (const ExtractorCommand& command : extractor_commands(config.platform, source_, into, config.embedded_unar)) {
        if (extractor.start(command.program, command.args)) {
            log_line(command.log_line);
            started = true;
            break;
        }
    }
    if (!started)
        return give_up(QStringLiteral("cannot start the RAR extractor: %1").arg(extractor.error()));

    ExtractorOutput output(config.platform, into, listing_.entries);
    QString line;
    // The halt is asked about again after a line has been read, so that a line arriving together
    // with a stop is not acted on.
    while (extractor.read_line(line, [this] { return run_.halted(); }) && !run_.halted()) {
        const ExtractorOutput::Step step = output.take_line(line);
        if (step.kind == ExtractorOutput::Step::Unknown && step.pause)
            run_.sleep_unless_halted(config.unknown_line_pause_ms);
        else if (step.kind == ExtractorOutput::Step::Counted)
            progress.reach(output.counted(), step.percent);
    }
    // The process is waited for after the kill, so that it no longer writes into the staging
    // folder when that folder is removed on return.
    if (run_.halted()) {
        extractor.kill();
        extractor.wait_for_exit();
        stopped = true;
        return false;
    }
    const int status = extractor.wait_for_exit();
    if (status != 0)
        return give_up(QStringLiteral("the RAR extractor failed (exit status %1)").arg(status));
    // Reached only with exit status 0: until then everything lies in the staging folder, and a
    // failed extractor leaves no files among the product's own.
    if (writer.adopt_tree(into, [this](const QString& path, bool link) { placed_by_extractor(path, link); })
        == EntryWriter::Outcome::Failed)
        return write_failure(unpack_failure(source_, writer.target_path(), writer.reason()), writer.error_code());
    progress.finish();
    log(QStringLiteral("Unpacked %1 with unar.").arg(link_.filename));
    log_line(QStringLiteral("Extraction finished"));
    return true;
}

// A link has no size or CRC-32 of its own in the manifest: the zeros are fillers, and the flags
// say that there is no checksum and that it is a link.
void ArchiveUnpack::placed_link(const QString& path) const
{
    run_.installed(ManifestFile{path, 0, 0, false, true, link_.filename});
}

// Reads the whole file again for its CRC-32. If that fails, 0 is stored with the flag that says
// there is no checksum, so it cannot pass for a real one.
void ArchiveUnpack::placed_from_disk(const QString& path) const
{
    const QString full = QDir(destination_).filePath(path);
    const std::optional<uint32_t> crc = file_crc32(full);
    run_.installed(ManifestFile{path, QFileInfo(full).size(), crc.value_or(0), crc.has_value(), false, link_.filename});
}

void ArchiveUnpack::placed_by_extractor(const QString& path, bool link)
{
    if (link)
        return placed_link(path);
    // Built once, at the first file, with the names cleaned as paths so that they compare with
    // where the files were placed. After a failed listing it stays empty, and each file is read
    // from disk.
    if (listed_paths_.empty() && listing_.ok) {
        for (size_t i = 0; i < listing_.entries.size(); ++i)
            listed_paths_.emplace(clean_entry_path(listing_.entries[i].name), i);
    }
    // The listing's size and CRC-32 when it has them for this name and the
    // file has that size; otherwise (headers that could not be read, a name
    // the extractor wrote otherwise) they are taken from the file written.
    const auto found = listed_paths_.find(path);
    if (found != listed_paths_.end()) {
        const RarEntry& entry = listing_.entries[found->second];
        // Using the listed CRC-32 spares reading the file again, but only if the size on disk
        // agrees: an entry listed with 10 bytes whose file has 8 is read from disk instead.
        if (entry.has_crc && !entry.is_link && entry.size_known
            && QFileInfo(QDir(destination_).filePath(path)).size() == entry.size) {
            run_.installed(ManifestFile{path, entry.size, entry.crc, true, false, link_.filename});
            return;
        }
    }
    placed_from_disk(path);
}

}  // namespace hrd
