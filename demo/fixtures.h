#pragma once

// Fixture builders shared by the demo service and the tests: generated audio
// files, ZIP archives written with libzip and product pictures. Everything
// here is deterministic: the same arguments give the same bytes.

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace hrd::demo {

// A 16-bit mono PCM WAV file holding a plucked-sounding tone at freq_hz
// (fundamental plus a few decaying harmonics) lasting seconds.
QByteArray make_wav_tone(double freq_hz, double seconds, int sample_rate = 44100);

// Writes a ZIP archive at path (replaced if present) with the entries in order.
// A name ending in "/" is a folder entry; every name is stored exactly as given,
// unsafe ones ("../evil.txt", "/abs.txt") included. Entries are deflated
// unless deflate is false (stored). Names are marked UTF-8 when not ASCII.
// Every entry carries the same fixed time stamp. Returns false on failure.
bool write_zip(const QString& path, const std::vector<std::pair<QString, QByteArray>>& entries, bool deflate = true);

// One entry of a ZIP archive written byte by byte, as other archivers make
// them: any name bytes, host, flags, attributes, extra fields and method.
struct RawZipEntry {
    QByteArray name;
    QByteArray data;              // uncompressed
    uint16_t method = 0;          // 0 stored, 8 deflate, 12 bzip2, 14 LZMA, 93 Zstandard, 95 XZ; others stored as given
    uint8_t host = 3;             // "version made by" high byte (0 MS-DOS, 3 Unix, 11 NTFS)
    uint16_t flags = 0;           // general purpose flags (0x800: UTF-8 name, 1: encrypted)
    uint32_t external = 0;        // external attributes (Unix mode << 16, MS-DOS attributes)
    QByteArray extra;             // central directory extra fields
    std::optional<uint32_t> crc;  // a wrong one on purpose; the data's own when not set
    int compression_level = 1;
};

// The entry's data compressed with its method (nothing when the method is
// not one of those above or its library is missing here).
std::optional<QByteArray> compress_for_zip(const QByteArray& data, uint16_t method, int level = 1);

// Writes the entries as a ZIP archive after `prefix` (the bytes of a
// self-extracting program, say). The archive's offsets count from its own
// start, or from the file's when `offsets_from_file` (as archivers adjust them).
bool write_raw_zip(const QString& path, const std::vector<RawZipEntry>& entries, const QByteArray& prefix = {},
                   bool offsets_from_file = false);

// An Info-ZIP Unicode path extra field (0x7075) naming `utf8` for a stored name `raw`.
QByteArray unicode_path_field(const QByteArray& raw, const QByteArray& utf8);

// A PNG picture of width x height made of gradients and shapes; variant picks
// the colours and the layout. Needs no display.
QByteArray make_picture_png(int variant, int width = 370, int height = 320);

}  // namespace hrd::demo
