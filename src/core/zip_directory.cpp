#include "core/zip_directory.h"

#include <algorithm>

namespace hrd {

namespace {

uint64_t little_endian(const QByteArray& bytes, int at, int width)
{
    uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i)
        value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
    return value;
}

constexpr int kEndRecord = 22;
constexpr int kLocator = 20;
constexpr int kZip64Record = 56;

bool has_signature(const QByteArray& bytes, int at, char third, char fourth)
{
    return bytes[at] == 'P' && bytes[at + 1] == 'K' && bytes[at + 2] == third && bytes[at + 3] == fourth;
}

// Where in `end` the end-of-central-directory record is: the one whose
// comment reaches the end of the bytes, else the last one; -1 when none.
int find_end_record(const QByteArray& end)
{
    int at = -1;
    for (int i = end.size() - kEndRecord; i >= 0; --i) {
        if (!has_signature(end, i, 5, 6))
            continue;
        if (i + kEndRecord + static_cast<int>(little_endian(end, i + 20, 2)) == end.size())
            return i;
        if (at < 0)
            at = i;
    }
    return at;
}

// The answer for a directory that starts at `start`: nothing when that lies
// outside the file, and never later than the part that opening reads at
// once anyway (the last 64 KiB and a little more, where it looks for the end record).
std::optional<int64_t> settled_start(int64_t start, int64_t file_size)
{
    constexpr int64_t kEndSearch = 65536 + kEndRecord + kLocator;
    if (start < 0 || start > file_size)
        return std::nullopt;
    return std::min(start, std::max<int64_t>(0, file_size - kEndSearch));
}

// The answer for a ZIP64 archive, whose end record at `at` in `end` (the
// bytes from end_offset on) only says that a ZIP64 record holds the figures:
// the locator before the end record tells where that record is, and the
// record where the directory is.
std::optional<int64_t> zip64_directory_start(const QByteArray& end, int64_t end_offset, int64_t file_size, int at)
{
    const int64_t record = end_offset + at;
    const int locator = at - kLocator;
    if (locator < 0)  // ask again with the locator and the record before it
        return std::max<int64_t>(0, record - kLocator - kZip64Record);
    if (!has_signature(end, locator, 6, 7))
        return std::nullopt;
    const auto zip64_record =
        static_cast<int64_t>(std::min<uint64_t>(little_endian(end, locator + 8, 8), static_cast<uint64_t>(file_size)));
    const int64_t start = std::min<int64_t>(zip64_record, end_offset + locator - kZip64Record);
    const int64_t in_end = start - end_offset;
    if (in_end < 0 || in_end + kZip64Record > end.size())
        return std::max<int64_t>(start, 0);  // ask again with the bytes from there
    const int r = static_cast<int>(in_end);
    if (!has_signature(end, r, 6, 6))
        return std::nullopt;
    const auto size64 = little_endian(end, r + 40, 8);
    const auto offset64 = little_endian(end, r + 48, 8);
    if (size64 > static_cast<uint64_t>(file_size) || offset64 > static_cast<uint64_t>(file_size))
        return std::nullopt;
    return settled_start(
        std::min({start, static_cast<int64_t>(offset64), end_offset + r - static_cast<int64_t>(size64)}), file_size);
}

}  // namespace

std::optional<int64_t> zip_directory_start(const QByteArray& end, int64_t end_offset, int64_t file_size)
{
    if (end_offset < 0 || end_offset + end.size() != file_size || end.size() < kEndRecord)
        return std::nullopt;
    const int at = find_end_record(end);
    if (at < 0)
        return std::nullopt;
    const auto entries = little_endian(end, at + 10, 2);
    const auto directory_size = little_endian(end, at + 12, 4);
    const auto directory_offset = little_endian(end, at + 16, 4);
    if (entries == 0xFFFF || directory_size == 0xFFFFFFFF || directory_offset == 0xFFFFFFFF)
        return zip64_directory_start(end, end_offset, file_size, at);
    // The directory ends where the end record begins (a file with bytes put
    // before the archive has its offsets shifted by them).
    const int64_t record = end_offset + at;
    return settled_start(
        std::min<int64_t>(static_cast<int64_t>(directory_offset), record - static_cast<int64_t>(directory_size)),
        file_size);
}

namespace {

constexpr uint32_t kDirectorySignature = 0x02014b50;
constexpr int kDirectoryRecord = 46;
constexpr uint16_t kZip64Field = 0x0001;
constexpr uint16_t kUnicodePathField = 0x7075;
constexpr uint64_t kMaxMarker = 0xFFFFFFFF;

// Where the ZIP64 end record lies in `end` (the bytes from end_offset on)
// for the end record at `at`, and what it says; the declared place first,
// else right before the locator (the archive has bytes in front of it).
struct Zip64End {
    int64_t at = 0;  // in the file
    uint64_t entries = 0;
    uint64_t size = 0;
    uint64_t offset = 0;
};
std::optional<Zip64End> zip64_end(const QByteArray& end, int64_t end_offset, int at)
{
    const int locator = at - kLocator;
    if (locator < 0 || !has_signature(end, locator, 6, 7))
        return std::nullopt;
    const uint64_t declared = little_endian(end, locator + 8, 8);
    for (const int64_t candidate :
         {static_cast<int64_t>(std::min<uint64_t>(declared, uint64_t{1} << 62)), end_offset + locator - kZip64Record}) {
        const int64_t in_end = candidate - end_offset;
        if (in_end < 0 || in_end + kZip64Record > locator)
            continue;
        const int r = static_cast<int>(in_end);
        if (!has_signature(end, r, 6, 6))
            continue;
        return Zip64End{candidate, little_endian(end, r + 32, 8), little_endian(end, r + 40, 8),
                        little_endian(end, r + 48, 8)};
    }
    return std::nullopt;
}

// Takes the ZIP64 values a record's 0x0001 field holds for its fields that are at their maximum.
bool apply_zip64_field(ZipRecord& record, const QByteArray& data)
{
    int at = 0;
    for (uint64_t* value : {&record.size, &record.compressed, &record.local_offset}) {
        if (*value != kMaxMarker)
            continue;
        if (at + 8 > data.size())
            return false;
        *value = little_endian(data, at, 8);
        at += 8;
    }
    return true;
}

bool read_extra_fields(ZipRecord& record, const QByteArray& extra)
{
    int at = 0;
    while (at + 4 <= extra.size()) {
        const auto id = static_cast<uint16_t>(little_endian(extra, at, 2));
        const auto length = static_cast<int>(little_endian(extra, at + 2, 2));
        if (at + 4 + length > extra.size())
            break;  // a cut extra field is ignored, as other readers do
        const QByteArray data = extra.mid(at + 4, length);
        if (id == kZip64Field && !apply_zip64_field(record, data))
            return false;
        if (id == kUnicodePathField)
            record.facts.unicode_field = data;
        at += 4 + length;
    }
    return true;
}

}  // namespace

std::optional<ZipLayout> zip_layout(const QByteArray& end, int64_t end_offset, int64_t file_size)
{
    if (end_offset < 0 || end_offset + end.size() != file_size || end.size() < kEndRecord)
        return std::nullopt;
    const int at = find_end_record(end);
    if (at < 0)
        return std::nullopt;
    ZipLayout layout;
    layout.entries = little_endian(end, at + 10, 2);
    layout.directory_size = static_cast<int64_t>(little_endian(end, at + 12, 4));
    uint64_t declared = little_endian(end, at + 16, 4);
    int64_t directory_end = end_offset + at;
    if (layout.entries == 0xFFFF || static_cast<uint64_t>(layout.directory_size) == kMaxMarker
        || declared == kMaxMarker) {
        const std::optional<Zip64End> zip64 = zip64_end(end, end_offset, at);
        if (!zip64 || zip64->size > static_cast<uint64_t>(file_size))
            return std::nullopt;
        layout.entries = zip64->entries;
        layout.directory_size = static_cast<int64_t>(zip64->size);
        declared = zip64->offset;
        directory_end = zip64->at;
    }
    layout.directory_start = directory_end - layout.directory_size;
    if (layout.directory_start < 0 || declared > static_cast<uint64_t>(layout.directory_start))
        return std::nullopt;
    layout.prefix = layout.directory_start - static_cast<int64_t>(declared);
    // Each record takes 46 bytes at least.
    if (layout.entries > static_cast<uint64_t>(layout.directory_size) / kDirectoryRecord)
        return std::nullopt;
    return layout;
}

std::optional<std::vector<ZipRecord>> parse_zip_directory(const QByteArray& directory, uint64_t entries)
{
    if (entries > static_cast<uint64_t>(directory.size()) / kDirectoryRecord)
        return std::nullopt;
    std::vector<ZipRecord> records;
    records.reserve(static_cast<size_t>(entries));
    int at = 0;
    for (uint64_t i = 0; i < entries; ++i) {
        if (at + kDirectoryRecord > directory.size() || little_endian(directory, at, 4) != kDirectorySignature)
            return std::nullopt;
        ZipRecord record;
        record.facts.host = static_cast<uint8_t>(directory[at + 5]);
        record.facts.flags = static_cast<uint16_t>(little_endian(directory, at + 8, 2));
        record.method = static_cast<uint16_t>(little_endian(directory, at + 10, 2));
        record.crc = static_cast<uint32_t>(little_endian(directory, at + 16, 4));
        record.compressed = little_endian(directory, at + 20, 4);
        record.size = little_endian(directory, at + 24, 4);
        const auto name_length = static_cast<int>(little_endian(directory, at + 28, 2));
        const auto extra_length = static_cast<int>(little_endian(directory, at + 30, 2));
        const auto comment_length = static_cast<int>(little_endian(directory, at + 32, 2));
        record.facts.external = static_cast<uint32_t>(little_endian(directory, at + 38, 4));
        record.local_offset = little_endian(directory, at + 42, 4);
        const int name_at = at + kDirectoryRecord;
        if (name_at + name_length + extra_length + comment_length > directory.size())
            return std::nullopt;
        record.facts.raw_name = directory.mid(name_at, name_length);
        if (!read_extra_fields(record, directory.mid(name_at + name_length, extra_length)))
            return std::nullopt;
        records.push_back(std::move(record));
        at = name_at + name_length + extra_length + comment_length;
    }
    return records;
}

}  // namespace hrd
