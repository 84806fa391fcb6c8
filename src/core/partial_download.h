#pragma once

// What an archive download needs to go on where it stopped, and to know a
// complete archive again: a small record kept beside the file, the
// validators that tell whether the server still has the same file, and the
// reading of a Content-Range answer.
//
// The record is written before the first byte of a download and marked
// complete once the last byte is on disk: an archive whose record is not
// marked complete is partial, whatever its size, so a partial file is never
// taken for a complete one. A complete record keeps the validators, so that
// a file the server has replaced (even by one of the same size) is fetched
// again. An archive without a record (kept before records existed) is
// complete when its size is the server's.

#include "core/http.h"

#include <QString>
#include <cstdint>
#include <optional>
#include <string>

namespace hrd {

struct PartialRecord {
    int64_t size = -1;          // the whole file's size when the download began; -1: not announced
    std::string etag;           // a strong entity tag, or empty
    std::string last_modified;  // a Last-Modified date strong enough to validate a range, or empty
    bool complete = false;      // every byte is on disk

    // The If-Range value that asks for the rest of this file only: the entity
    // tag, else the date; empty when neither can be used (then the download
    // starts again from zero).
    std::string if_range() const { return !etag.empty() ? etag : last_modified; }
    bool same_file(const PartialRecord& other) const
    {
        return size == other.size && !if_range().empty() && if_range() == other.if_range();
    }
};

// "<archive path>.resume": the record of an archive.
QString partial_record_path(const QString& archive_path);

// The record beside the archive; nothing when there is none or it cannot be read.
std::optional<PartialRecord> read_partial_record(const QString& archive_path);
// Writes the record beside the archive (whole or not at all). False with the
// reason in `error` and, when given, the system's error code in `error_code`
// (ENOSPC when the disk is full) when it cannot be written.
bool write_partial_record(const QString& archive_path, const PartialRecord& record, QString* error = nullptr,
                          int* error_code = nullptr);
// True when no record is left beside the archive.
bool remove_partial_record(const QString& archive_path);

// The validators of an answer: a strong ETag (a weak one cannot ask for a
// range), and Last-Modified only when the answer's Date is at least 60
// seconds later (a file changed twice within the same second would otherwise
// pass for the same file).
PartialRecord record_from_head(const http::Response& head, int64_t size);

// A Content-Range header of a 206 or 416 answer: "bytes 100-199/1000",
// "bytes 100-199/*", "bytes */1000".
struct ContentRange {
    int64_t first = -1;  // -1 with "*" (a 416 answer)
    int64_t last = -1;
    int64_t total = -1;  // -1: "*", the size is not told
};
std::optional<ContentRange> parse_content_range(const std::string& value);

// The size of the file an answer to a range request of the first byte tells:
// a 206's Content-Range total, a 416's "bytes */N", a 200's Content-Length.
std::optional<int64_t> probed_size(const http::Response& head);

}  // namespace hrd
