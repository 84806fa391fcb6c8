#pragma once

// Unpacking one archive of a run into the product folder, by its kind: a
// ZIP archive with our reader over libzip (also while it still downloads), a
// RAR set in-process with libarchive and, for a set that reader cannot
// unpack, once with the external extractor. The kind is decided once; the
// archive is opened once, and its check (the listing that gives its
// unpacked size) and its unpacking share it.
//
// An archive is deleted only when its own bytes are proven damaged (a
// checksum or its structure); a limit of ours (a method, encryption, the
// external extractor missing or failing) or an error of the machine (a
// read error, too many open files) keeps it, so that Resume does not spend
// a download on it. Every deletion is logged with its reason.

#include "core/rar_listing.h"
#include "core/run_context.h"
#include "core/zip_reader.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace hrd {

class GrowingArchive;
class OutputFile;
class WriteBehind;
class EntryWriter;

enum class ArchiveKind {
    Zip,     // ".zip"
    RarSet,  // ".rar": a single archive or the first volume of a set (later volumes are never unpacked alone)
    Other    // anything else: nothing to unpack
};
ArchiveKind archive_kind(const QString& filename);

// Whether a failure to read a ZIP archive proves its bytes damaged.
bool proves_damage(ZipReader::Problem problem);
// The same for a RAR listing's problem.
bool proves_damage(RarProblem problem);
// The run's failure kind for a ZIP archive that cannot be read.
RunFailure::Kind failure_kind(ZipReader::Problem problem);

// The disk space unpacking needs beyond what is there: for each file its
// size less that of the file it replaces, and room for the largest file
// being written beside the one it replaces.
struct PlannedFile {
    QString stored_name;
    int64_t size = 0;
};
int64_t space_to_unpack(const QString& product_folder, const std::vector<PlannedFile>& files);

// Removes what an earlier run ended in the middle of unpacking left in the
// product folder: the external extractor's staging folders.
void clear_unpacking_leftovers(const QString& product_folder);

// One archive of the extraction set, as a task unpacks it.
class ArchiveUnpack {
public:
    ArchiveUnpack(RunContext& run, const RunLink& link);
    ~ArchiveUnpack();
    ArchiveUnpack(const ArchiveUnpack&) = delete;
    ArchiveUnpack& operator=(const ArchiveUnpack&) = delete;

    ArchiveKind kind() const { return kind_; }
    QString source() const { return source_; }

    // Opens the archive on disk (a ZIP that cannot be opened is repaired
    // once) and reads its listing: its unpacked size, or nothing with the
    // failure recorded.
    std::optional<int64_t> check();
    // Reads the listing alone, quietly: false when it cannot (nothing is
    // recorded or deleted; the task's check tells later).
    bool list_quietly();
    // The files the listing plans to write (after check or open_growing).
    std::vector<PlannedFile> planned_files() const;
    // Unpacks the checked archive. False on failure (recorded) or a stop
    // (`stopped` set). `progress` is made on first use and kept by the caller.
    bool unpack(std::unique_ptr<TaskProgress>& progress, bool& stopped);

    // A ZIP archive still downloading: reads its directory (fetched ahead).
    // False when it cannot (`stopped` when a stop came or its listing is
    // refused, recorded; otherwise it is unpacked once it is on disk).
    bool open_growing(const std::shared_ptr<GrowingArchive>& stream, bool& stopped);
    enum class GrowingEnd { Done, Later, Failed, Stopped };
    // Unpacks it as its bytes arrive. Later: something could not be read
    // meanwhile; it is unpacked again once it is on disk.
    GrowingEnd unpack_growing(std::unique_ptr<TaskProgress>& progress);

    // Deletes the archive (every volume of a RAR set), as the deletion
    // setting asks once it is unpacked.
    static void delete_archive(const QString& filename, const QString& source);

private:
    std::optional<int64_t> check_zip();
    // An encrypted entry, one of a kind we do not make, or a file and a
    // folder of the same name: true with the failure recorded.
    bool zip_listing_refused();
    std::optional<int64_t> check_rar();
    bool extract_zip(std::unique_ptr<TaskProgress>& progress, bool& stopped, bool growing, bool& later);
    enum class EntryEnd { Done, Stopped, Later, Failed };
    EntryEnd extract_zip_entry(const ZipEntry& entry, EntryWriter& writer, TaskProgress& progress, int64_t& written,
                               bool growing);
    // A file entry whose bytes could not all be read (or written): what went
    // wrong recorded, the partial file removed.
    EntryEnd zip_file_failed(const ZipEntry& entry, EntryWriter& writer, OutputFile& out, ZipReader::ReadStatus status,
                             bool growing);
    // Puts in place the files whose bytes are all written (with wait: after
    // waiting for all of them) and records them; false with the failure
    // recorded when one could not be written or put in place (the others
    // still on their way are then removed).
    bool place_written(bool wait);
    // What of `counted` bytes handed to the files is written.
    int64_t on_disk(int64_t counted) const;
    EntryEnd extract_zip_link(const ZipEntry& entry, EntryWriter& writer, bool growing);
    EntryEnd zip_read_failed(const ZipEntry& entry, bool growing);
    bool extract_rar(bool& stopped);
    bool extract_rar_externally(TaskProgress& progress, const QString& decode_error, bool& stopped);
    void delete_damaged(const QStringList& paths, const QString& reason) const;
    // A file or link is in place below the product folder: recorded in the install's manifest.
    void placed_link(const QString& path) const;
    void placed_from_disk(const QString& path) const;
    void placed_by_extractor(const QString& path, bool link);
    bool write_failure(const QString& why, int error_code) const;

    RunContext& run_;
    RunLink link_;
    ArchiveKind kind_;
    QString source_;
    QString destination_;
    ZipReader zip_;
    std::unique_ptr<WriteBehind> behind_;  // writes a ZIP entry's bytes while the next are decoded
    struct PendingFile {
        QString name;  // stored
        QString path;  // below the product folder
        int64_t size = 0;
        uint32_t crc = 0;
    };
    std::deque<PendingFile> pending_;  // the files behind_ holds, in order
    RarListing listing_;
    bool listed_ = false;                     // listing_ read (ok or not)
    std::map<QString, size_t> listed_paths_;  // cleaned entry name -> index in listing_, made when needed
};

}  // namespace hrd
