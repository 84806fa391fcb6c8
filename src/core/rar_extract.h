#pragma once

// Unpacks a listed RAR set in-process with libarchive: the volumes are fed
// to it in order as one stream through our own reader callbacks, every entry
// goes through the EntryWriter, and every file's size and CRC32 are checked
// against the set's headers (a short or damaged file is never taken as done).

#include "core/rar_listing.h"

#include <QString>
#include <cstdint>
#include <functional>

namespace hrd {

class EntryWriter;

enum class RarExtractStatus {
    Ok,
    Stopped,      // a stop flag was seen
    Unsupported,  // the reader cannot unpack this set (method, encryption, headers it reads otherwise)
    DataError,    // damaged data: a checksum, size or decoding failure
    ReadError,    // a volume could not be read from disk
    WriteError    // the disk refused a write (full, not allowed)
};

struct RarExtractResult {
    RarExtractStatus status = RarExtractStatus::Ok;
    QString entry;    // the entry it happened at (empty when not at one)
    QString message;  // what went wrong
    // DataError: the unpacked data failed the size or CRC the headers give,
    // so the archive's bytes are damaged (not merely unreadable to this reader).
    bool checksum = false;
    int error_code = 0;  // WriteError: the system's error code (ENOSPC, ...); 0 when not told
};

struct RarExtractHooks {
    std::function<bool()> should_stop;       // polled per block written and per block read
    std::function<void(int64_t)> processed;  // bytes done: per block written; whole sizes of skipped entries
};

// listing must be ok. Entries are unpacked below the writer's root.
RarExtractResult extract_rar_set(const RarListing& listing, EntryWriter& writer, const RarExtractHooks& hooks);

}  // namespace hrd
