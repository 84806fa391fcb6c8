#pragma once

// Lists the entries of a RAR archive set (single file or all volumes of
// "<name>.partN.rar") with libarchive, and proves the set complete.

#include <QString>
#include <QStringList>
#include <cstdint>
#include <vector>

namespace hrd {

struct RarEntry {
    QString name;      // stored name; folders end in "/", separators as stored ("\" possible)
    int64_t size = 0;  // uncompressed size
    bool is_dir = false;
};

struct RarListing {
    bool ok = false;
    QString error;             // why the listing failed (missing volume, unreadable, ...)
    QStringList volumes;       // the volume files, in order
    std::vector<RarEntry> entries;
    int64_t total_size() const;
};

// Volumes of the set that first_volume starts: "X.part1.rar" -> X.part1.rar,
// X.part2.rar, ... as long as they exist (same digit width: part01, part02 ...);
// a name without a part number is a single volume.
QStringList rar_volume_files(const QString& first_volume);

// Lists all entries across the set. A set whose last present volume says that
// another volume follows (checked from the volume headers, since libarchive
// silently lists fewer entries) is reported as a failure naming the missing volume.
RarListing list_rar_set(const QString& first_volume);

}  // namespace hrd
