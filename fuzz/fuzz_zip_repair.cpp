// The ZIP repair on a file of any bytes: it cuts what follows the last
// end-of-central-directory record (not at the very start) and the comment
// that record declares, when anything follows, or leaves the file exactly as
// it was; the ZIP reader then
// opens whatever is left or says why not. The same bytes are then read as an
// archive still downloading: where its directory begins is found from its last
// bytes (never outside the file), and the reader over the growing file opens
// them and reads every entry, within a bound, or says why not.

#include "core/growing_archive.h"
#include "core/zip_reader.h"
#include "fuzz_support.h"

#include <QFile>

#include <algorithm>
#include <memory>
#include <optional>

using namespace hrd;

namespace {

// More unpacked bytes than this end the reading (a small input can inflate a lot).
constexpr int64_t kReadLimit = int64_t{32} * 1024 * 1024;

QByteArray read_all(const QString& path)
{
    QFile file(path);
    fuzz::require(file.open(QIODevice::ReadOnly), "the repaired file can be read", path);
    return file.readAll();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Sandbox box;
    const QString path = box.root() + QStringLiteral("/set.zip");
    const QByteArray before = fuzz::bytes_of(data, size);
    fuzz::write_file(path, before.constData(), size);

    const bool cut = repair_zip_file(path);
    const QByteArray after = read_all(path);
    const int found = before.lastIndexOf(QByteArray("PK\x05\x06", 4));
    // Where the record and its comment end; the whole file when the record is cut short.
    int end = before.size();
    if (found > 0 && found + 22 <= before.size())
        end = found + 22 + (static_cast<uint8_t>(before[found + 20]) | (static_cast<uint8_t>(before[found + 21]) << 8));
    const bool trailing = found > 0 && end < before.size();
    fuzz::require(cut == trailing, "a file is repaired exactly when bytes follow its last record and comment");
    fuzz::require(after == (cut ? before.left(end) : before),
                  "a repaired file ends with the record's comment; any other stays as it was");

    ZipReader zip;
    if (zip.open(path)) {
        fuzz::require(zip.total_uncompressed_size() >= 0, "the total size is not negative");
        for (const ZipEntry& e : zip.entries())
            fuzz::require(e.size >= 0 && e.size <= kMaxZipEntrySize, "an entry's size is within limits");
    } else {
        fuzz::require(!zip.error().isEmpty(), "a refused archive says why");
    }

    // Its end fetched ahead, asking again for more as told (at most three times).
    const auto total = static_cast<int64_t>(size);
    const QString ahead = box.root() + QStringLiteral("/ahead.zip");
    fuzz::write_file(ahead, before.constData(), size);
    int64_t from = std::max<int64_t>(0, total - 300);
    std::optional<int64_t> start = zip_directory_start(before.mid(static_cast<int>(from)), from, total);
    for (int round = 0; start && *start < from && round < 3; ++round) {
        fuzz::require(*start >= 0, "the directory does not begin before the file");
        from = *start;
        start = zip_directory_start(before.mid(static_cast<int>(from)), from, total);
    }
    if (!start)
        return 0;
    fuzz::require(*start >= 0 && *start <= total, "the directory begins inside the file");
    from = std::min(from, *start);
    auto growing = std::make_shared<GrowingArchive>(ahead, total, from, before.mid(static_cast<int>(from)));
    growing->grew(total);
    ZipReader reader;
    if (!reader.open_growing(growing, {}))
        return 0;
    int64_t read = 0;
    for (const ZipEntry& e : reader.entries()) {
        if (read > kReadLimit)
            break;
        reader.read_entry(e, [&](const char*, size_t n) {
            read += static_cast<int64_t>(n);
            return read <= kReadLimit;
        });
    }
    return 0;
}
