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
    WriteError,   // the disk refused a write (full, not allowed)
    Refused       // an entry of a kind that is not made here (a device, a pipe)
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

// An entry put in place below the writer's root: `path` as the writer
// cleaned it; for a file its bytes and their CRC-32 (checked against the
// headers' when they give one).
struct RarPlaced {
    enum class Kind { File, Symlink, Hardlink } kind = Kind::File;
    QString path;
    int64_t size = 0;
    uint32_t crc = 0;
};

struct RarExtractHooks {
    std::function<bool()> should_stop;       // polled per block written and per block read
    std::function<void(int64_t)> processed;  // bytes done: per block written; whole sizes of skipped entries
    // Which entries to unpack (none: every one). The others are read past,
    // counted as processed, and nothing of them is written.
    std::function<bool(const RarEntry&)> wanted;
    std::function<void(const RarPlaced&)> placed;  // after each file or link is in place
};

// True when unpacking the listed set may build a PPMd model: any block of
// RAR 2.9 compressed data may ask for one of (n + 1) MiB, n one byte, and
// the reader allocates it whatever the file's size or window says (a
// crafted 125-byte archive of one 4-byte file asks for 256 MiB). Such a set
// takes a large decoder's turn (decoder_memory.h) before the reader opens.
bool needs_rar_model(const RarListing& listing);

// listing must be ok. Entries are unpacked below the writer's root.
RarExtractResult extract_rar_set(const RarListing& listing, EntryWriter& writer, const RarExtractHooks& hooks);

}  // namespace hrd
