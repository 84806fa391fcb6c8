#pragma once

// What an installed product is made of: every file an install wrote (its path
// inside the product folder, size, CRC-32 and the archive it came from). It
// is kept with the program's state, not in the product folder, so that
// verifying, repairing and uninstalling know the product's own files from
// those the customer added.
//
// A manifest is written as a whole (a temporary file renamed over the old
// one) and read back exactly; a file that cannot be read, or holds a path
// that would leave the product folder, gives no manifest at all rather than
// part of one. Products installed before manifests existed get one from
// their archives when these are still on disk (sizes and CRC-32s from the
// archives' own headers), or else from the files found in the product folder
// (marked as such: damage done before that moment cannot be seen).

#include "core/platform.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace hrd {

struct ManifestFile {
    QString path;      // relative to the product folder, "/" separators, cleaned (no "..", not absolute)
    int64_t size = 0;  // bytes (a link: 0)
    uint32_t crc = 0;  // CRC-32 of the file's bytes, when crc_known
    bool crc_known = false;
    bool link = false;  // a symbolic link: only its presence is checked
    QString archive;    // file name of the archive it came from (the first volume of a RAR set); empty: unknown
};

struct Manifest {
    enum class Source {
        Install,   // written by the install that unpacked the files
        Archives,  // built later from the product's archives on disk
        Disk       // built later from the files in the product folder: they are taken as sound
    };
    QString product;  // the product's title
    Source source = Source::Install;
    std::vector<ManifestFile> files;  // each path once
    // False while an install that wrote into the product folder has not
    // ended well (stopped, failed, or still running): the files it lists
    // are on disk, but the product may lack others.
    bool complete = true;

    int64_t total_size() const;  // saturates instead of overflowing
};

// The manifest an install builds as it writes, from any of its threads:
// each file is recorded once it is in place; a later record of the same path
// (an update's file replacing the older one) replaces the earlier record.
class ManifestRecorder {
public:
    explicit ManifestRecorder(QString product_title);
    // Refuses (false) a path a manifest may not hold.
    bool record(ManifestFile file);
    // What was recorded so far, in the order each path was first recorded.
    Manifest manifest() const;

private:
    mutable std::mutex mutex_;
    Manifest manifest_;
    std::map<QString, size_t> index_;
};

// The folder the manifests live in: beside the log file, in the program's
// state folder ("halvorn_razarudo/manifests" under $XDG_STATE_HOME or
// <home>/.local/state on Linux, <home>/Library/Application Support on macOS,
// %LOCALAPPDATA% or <home>/AppData/Local on Windows).
QString manifest_folder(Platform platform, const QString& home, const QString& state_home,
                        const QString& local_app_data);

// The manifest file of a product in `folder`: the title percent-encoded (any
// title gives a safe, distinct file name), or its SHA-1 when that would be
// too long for a file name; ".json" appended.
QString manifest_path(const QString& folder, const QString& product_title);

// Writes the manifest whole or not at all; false with the reason in `error`.
bool write_manifest(const QString& path, const Manifest& manifest, QString* error = nullptr);
// Reads a manifest back; nothing (with the reason) when the file is missing,
// is not a manifest of this program, or names an unsafe path.
std::optional<Manifest> read_manifest(const QString& path, QString* error = nullptr);

// The manifest of a product installed from `archives` (paths of ZIP archives
// and first volumes of RAR sets, in the order they were unpacked: a later
// archive's file replaces an earlier one's). Nothing, with the reason, when
// an archive is missing or cannot be listed. Folders and Finder metadata are
// left out, as the install leaves them.
std::optional<Manifest> manifest_from_archives(const QString& product_title, const QStringList& archives,
                                               QString* error = nullptr);

// The manifest of what is in the product folder now (regular files and
// links; files an install left half-written are not counted), each file's
// CRC-32 computed from its bytes. Nothing, with the reason, when the folder
// is missing or a file cannot be read.
std::optional<Manifest> manifest_from_disk(const QString& product_title, const QString& product_folder,
                                           QString* error = nullptr);

// The CRC-32 of a file's bytes; nothing when it cannot be read.
std::optional<uint32_t> file_crc32(const QString& path);

}  // namespace hrd
