#pragma once

// ZIP reading over libzip: list entries and write single entries to disk.

#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

namespace hrd {

struct ZipEntry {
    int64_t index = 0;
    QString name;        // stored name as in the archive (UTF-8 decoded)
    int64_t size = 0;    // uncompressed size
    bool is_dir = false; // stored name ends in "/"
};

class ZipReader {
public:
    ZipReader() = default;
    ~ZipReader();
    ZipReader(const ZipReader&) = delete;
    ZipReader& operator=(const ZipReader&) = delete;

    bool open(const QString& path);  // false on failure; error() says why
    void close();
    bool is_open() const { return archive_ != nullptr; }
    QString error() const { return error_; }

    std::vector<ZipEntry> entries() const;
    int64_t total_uncompressed_size() const;

    // Writes one entry to dest_file (parent folders created, file replaced),
    // reading and writing in large buffers. A folder entry creates the folder.
    // should_stop is polled between buffers; false on failure or stop (error() says why).
    bool extract_entry(const ZipEntry& entry, const QString& dest_file,
                       const std::function<bool()>& should_stop = {});

private:
    void* archive_ = nullptr;       // zip_t*
    std::vector<char> read_buffer_;  // stdio buffer under the archive's file while it is open
    QString error_;
};

// Repairs a ZIP file in place whose end-of-central-directory record is followed
// by junk: cuts the file 22 bytes after the last "PK\x05\x06" and appends two
// zero bytes. Logs "Trancating file at location <n>." or "Still an issue with
// zipfile". Returns true when the file was cut.
bool repair_zip_file(const QString& path);

}  // namespace hrd
