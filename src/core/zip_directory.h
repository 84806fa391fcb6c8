#pragma once

// Our own read of a ZIP archive's central directory: where the archive
// begins in its file (self-extracting programs and other prefixes put bytes
// before it, with its offsets counted from the archive's start or from the
// file's), and each entry's record as stored (raw name, flags, host, method,
// checksum, sizes, where its data lies). The reader takes names, kinds,
// encryption and methods from here; libzip and libarchive read the data.

#include "core/zip_names.h"

#include <QByteArray>
#include <cstdint>
#include <optional>
#include <vector>

namespace hrd {

struct ZipRecord {
    ZipNameFacts facts;
    uint16_t method = 0;
    uint32_t crc = 0;
    uint64_t compressed = 0;
    uint64_t size = 0;
    uint64_t local_offset = 0;  // from the archive's start (add ZipLayout::prefix for the file)
    bool encrypted() const { return (facts.flags & 0x0001) != 0; }
};

struct ZipLayout {
    // Bytes before the archive that its offsets do not count (0 when there
    // are none, or when the offsets count them).
    int64_t prefix = 0;
    int64_t directory_start = 0;  // in the file
    int64_t directory_size = 0;
    uint64_t entries = 0;
};

// Where the part of a ZIP file that opening it reads begins (its central
// directory, a ZIP64 end record, and the last 64 KiB where the end record is
// looked for), from the last bytes of the file: `end`
// holds the file's bytes from `end_offset` to its end (`file_size`). When the
// answer lies before end_offset, the bytes from there on are needed to know
// more (a ZIP64 end record out of reach): ask again with them. Nothing when
// the bytes hold no end-of-central-directory record.
std::optional<int64_t> zip_directory_start(const QByteArray& end, int64_t end_offset, int64_t file_size);

// The layout from the last bytes of the file (`end`: the bytes from
// `end_offset` to `file_size`), which must reach back to the directory's
// start (zip_directory_start tells where that is). Nothing when they hold
// no usable end record.
std::optional<ZipLayout> zip_layout(const QByteArray& end, int64_t end_offset, int64_t file_size);

// The records of a directory whose bytes are `directory` (layout.entries of
// them, in order); nothing when they are not what the layout says.
std::optional<std::vector<ZipRecord>> parse_zip_directory(const QByteArray& directory, uint64_t entries);

}  // namespace hrd
