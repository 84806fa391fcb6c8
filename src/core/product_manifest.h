#pragma once

// A product's manifest as the install keeps it and as the card asks for it.
//
// The install records every file it puts in place and writes the product's
// manifest merged with the one already there (an update adds to it; a later
// record of a path replaces the earlier one). It writes it early and again
// every few seconds while files come (marked incomplete), and whole at the
// end of the run, however the run ends: a stopped or failed install leaves
// a manifest marked incomplete that lists every file it wrote, so that an
// uninstall removes them and a check does not call a half-installed product
// sound. A program that is killed loses at most the last few seconds of
// records.
//
// The card gets a product's manifest with one call: the one kept, or for a
// product installed before manifests existed one built from its archives
// still on disk, or else from its folder, saved for next time.

#include "core/manifest.h"

#include <QString>
#include <QStringList>
#include <chrono>
#include <mutex>
#include <optional>

namespace hrd {

// The manifest an install leaves: `existing` (the product's manifest before
// the run, if any) with the files the run `recorded` added to it, a recorded
// file replacing the existing record of its path. It is complete when the
// run ended well and the existing one was complete too, or when the run
// unpacked again every archive the existing one names (so it wrote all its
// files again: a Resume after a stopped install). The source stays the
// existing one's (its files' origins are what it says).
Manifest merge_install(const std::optional<Manifest>& existing, const Manifest& recorded, bool ended_well,
                       const QStringList& unpacked_archives);

// The manifest of one install run, recorded from any of its threads and
// written to `path`.
class InstallManifest {
public:
    // `unpacked_archives`: the file names of the archives the run unpacks (a
    // RAR set by its first volume). The product's manifest at `path` is read
    // now; one that cannot be read is set aside (renamed "<path>.unreadable")
    // when the first write comes, so it is never lost.
    InstallManifest(QString path, QString product_title, QStringList unpacked_archives,
                    std::chrono::milliseconds checkpoint_every = std::chrono::seconds(5));

    // A file is in place. Writes the manifest (incomplete) at the first
    // record and then at most every `checkpoint_every`.
    void record(ManifestFile file);
    // The run has ended, its threads with it: writes the merged manifest, or
    // nothing when the run wrote no file and did not end well (the product's
    // manifest stays as it was). False with the reason when it cannot be written.
    bool finish(bool ended_well, QString* error = nullptr);
    int recorded() const;

private:
    bool write(const Manifest& manifest, QString* error);

    const QString path_;
    const QStringList unpacked_archives_;
    const std::chrono::milliseconds checkpoint_every_;
    std::optional<Manifest> existing_;
    bool set_aside_ = false;  // an unreadable manifest is at path_, to be renamed before the first write
    ManifestRecorder recorder_;
    mutable std::mutex mutex_;  // the count and the time of the last write
    int count_ = 0;
    std::optional<std::chrono::steady_clock::time_point> last_write_;
    std::mutex write_mutex_;  // one write at a time, in order
};

// Where a product's manifest comes from when the card asks for it.
enum class ManifestOrigin {
    Kept,          // read as the install (or an earlier call) wrote it
    FromArchives,  // built now from the product's archives on disk
    FromDisk,      // built now from the files in the product folder (taken as sound)
    None           // not installed: no manifest and no product folder
};

// What the card knows when it asks: whether a manifest could be read,
// whether every archive the product was installed from is complete on disk,
// and whether the product folder is there.
struct ManifestFacts {
    bool kept_readable = false;
    bool archives_complete = false;  // every archive of the extraction set, all volumes of each set
    bool folder_exists = false;
};
ManifestOrigin choose_manifest_origin(const ManifestFacts& facts);

struct ProductManifest {
    std::optional<Manifest> manifest;
    ManifestOrigin origin = ManifestOrigin::None;
    QString note;  // why it was built, or why there is none (for the log)
};

// The product's manifest: the kept one; else, for a product installed
// before manifests existed (or whose manifest is unreadable, which is set
// aside), one built from `archive_paths` (every archive file of the product
// in the catalogue's order, volumes included; used when all are complete on
// disk) or else from `product_folder`, and saved at `manifest_path` for the
// next time. `origin` says which. Reads every file of the folder in the
// last case: call it on a worker thread.
ProductManifest product_manifest(const QString& manifest_path, const QString& product_title,
                                 const QString& product_folder, const QStringList& archive_paths);

// An archive file complete on disk: its record says so, or it has no record
// (kept by an older version, which only left complete archives behind).
bool archive_complete_on_disk(const QString& path);

}  // namespace hrd
