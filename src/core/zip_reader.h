#pragma once

// ZIP reading over libzip: list entries and write single entries to disk.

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
    QString name;             // stored name as in the archive (UTF-8 decoded)
    int64_t size = 0;         // uncompressed size, within 0 .. kMaxZipEntrySize
    bool is_dir = false;      // stored name ends in "/"
    bool is_symlink = false;  // made on Unix with a link's mode: its data is the target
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
    enum class Problem { None, Damaged, Unsupported, Unreadable };
    Problem problem() const { return problem_; }

    // False on failure (error() and problem() say why), also when an entry
    // declares an impossible size.
    bool open(const QString& path);
    // The same over an archive that is still downloading: reads of bytes not
    // yet on disk wait for them (polling should_stop); a broken archive or a
    // stop makes them fail (an open failure or a DataError).
    bool open_growing(const std::shared_ptr<const GrowingArchive>& archive, std::function<bool()> should_stop);
    void close();
    bool is_open() const { return archive_ != nullptr; }
    QString error() const { return error_; }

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

private:
    bool check_sizes(const QString& path);
    void* archive_ = nullptr;        // zip_t*
    std::vector<char> read_buffer_;  // stdio buffer under the archive's file while it is open
    QString error_;
    Problem problem_ = Problem::None;
};

// Where the part of a ZIP file that opening it reads begins (its central
// directory, a ZIP64 end record, and the last 64 KiB where the end record is
// looked for), from the last bytes of the file: `end`
// holds the file's bytes from `end_offset` to its end (`file_size`). When the
// answer lies before end_offset, the bytes from there on are needed to know
// more (a ZIP64 end record out of reach): ask again with them. Nothing when
// the bytes hold no end-of-central-directory record.
std::optional<int64_t> zip_directory_start(const QByteArray& end, int64_t end_offset, int64_t file_size);

// Repairs a ZIP file in place whose end-of-central-directory record is followed
// by junk: cuts the file 22 bytes after the last "PK\x05\x06" and appends two
// zero bytes. Logs "Trancating file at location <n>." or "Still an issue with
// zipfile". Returns true when the file was cut.
bool repair_zip_file(const QString& path);

}  // namespace hrd
