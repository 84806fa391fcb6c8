#pragma once

// ZIP reading: the directory read by us (names, kinds, methods, where the
// archive begins in its file), stored and deflated data read over libzip
// with our own inflate loop, every other method libarchive reads (LZMA, XZ,
// Zstandard, BZip2, PPMd, ...) through libarchive in-process, each entry's
// CRC and size checked against the directory either way.

#include "core/zip_directory.h"
#include <QByteArray>
#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace hrd {

class GrowingArchive;

struct ZipEntry {
    int64_t index = 0;
    QString name;             // as zip_entry_name decides it ("/" separators)
    int64_t size = 0;         // uncompressed size, within 0 .. kMaxZipEntrySize
    bool is_dir = false;      // a folder (trailing "/", or its attributes say so)
    bool is_symlink = false;  // made on Unix with a link's mode: its data is the target
    bool is_other = false;    // a device, a pipe, ...: a kind we do not make
    uint16_t method = 0;
    bool encrypted = false;
    uint32_t crc = 0;  // CRC-32 of the uncompressed data, as the directory gives it
};

// Largest uncompressed size an entry may declare; an archive whose entries
// declare more is taken as damaged.
constexpr int64_t kMaxZipEntrySize = int64_t(1) << 50;

class ZipReader {
public:
    ZipReader() = default;
    ~ZipReader();
    ZipReader(const ZipReader&) = delete;
    ZipReader& operator=(const ZipReader&) = delete;

    // What a failure to open or read was: the archive's bytes are damaged
    // (its structure, a checksum), it uses something this reader does not
    // unpack (a method, encryption), or the file could not be read (EIO,
    // EMFILE, ...). Only damage is a reason to fetch the archive again.
    enum class Problem { None, Damaged, Unsupported, Encrypted, Unreadable };
    Problem problem() const { return problem_; }

    // False on failure (error() and problem() say why), also when an entry
    // declares an impossible size. Bytes before the archive (a
    // self-extracting program) are passed over; the file is never changed.
    bool open(const QString& path);
    // The same over an archive that is still downloading: reads of bytes not
    // yet on disk wait for them (polling should_stop); a broken archive or a
    // stop makes them fail (an open failure or a DataError).
    bool open_growing(const std::shared_ptr<const GrowingArchive>& archive, std::function<bool()> should_stop);
    void close();
    bool is_open() const { return archive_ != nullptr; }
    QString error() const { return error_; }
    // Bytes in front of the archive that its offsets do not count.
    int64_t prefix() const { return layout_.prefix; }

    std::vector<ZipEntry> entries() const;
    int64_t total_uncompressed_size() const;  // saturates instead of overflowing

    enum class ReadStatus { Ok, Stopped, DataError, WriteError };
    // Hands one entry's uncompressed bytes to sink in large blocks (sink
    // returns false when it cannot take them: WriteError). The CRC and size
    // are checked: damaged data is a DataError, and so is an entry that
    // cannot be read (problem() tells which). should_stop is polled between
    // blocks. error() says what went wrong.
    ReadStatus read_entry(const ZipEntry& entry, const std::function<bool(const char*, size_t)>& sink,
                          const std::function<bool()>& should_stop = {});

    // The archive file's bytes (a file on disk, or one still downloading).
    struct Source;

private:
    bool read_directory(Source& source);
    bool open_libzip(void* source, const QString& path);  // zip_source_t*
    bool check_entries(const QString& path);
    bool failed(Problem problem, const QString& why);
    // What an entry's local header at `local` in the file says, and the
    // first bytes of its compressed data (empty when they cannot be read).
    struct LocalHead {
        bool read = false;  // the header was there
        uint16_t flags = 0;
        uint16_t method = 0;
        uint32_t crc = 0;
        int64_t data_offset = 0;  // where the compressed data starts in the file
        QByteArray data;
    };
    LocalHead local_head(int64_t local, uint64_t compressed) const;
    // An XZ entry whose stream could not be walked: a read that failed (or
    // a stop), or damaged data.
    ReadStatus xz_unreadable(const ZipEntry& entry, bool read_failed, const std::function<bool()>& should_stop);
    ReadStatus read_with_libarchive(const ZipEntry& entry, const std::function<bool(const char*, size_t)>& sink,
                                    const std::function<bool()>& should_stop);
    void* archive_ = nullptr;         // zip_t*
    std::shared_ptr<Source> source_;  // the file's bytes, for libarchive
    ZipLayout layout_;
    std::vector<ZipRecord> records_;
    std::vector<char> read_buffer_;  // stdio buffer under the archive's file while it is open
    std::vector<char> feed_buffer_;  // compressed bytes on their way to libarchive, kept from entry to entry
    QString error_;
    Problem problem_ = Problem::None;
};

// Repairs a ZIP file in place whose end-of-central-directory record is followed
// by junk: cuts the file after the last "PK\x05\x06" record and the comment it
// declares. A file that ends there (or in the middle of the comment) is left
// unchanged. Logs "Trancating file at location <n>." or "Still an issue with
// zipfile". Returns true when the file was cut.
bool repair_zip_file(const QString& path);

}  // namespace hrd
