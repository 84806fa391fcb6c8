#pragma once

// The header-only pass over a RAR set (a single file, or every volume of
// "<name>.partN.rar"): reads the block headers of RAR 4 and RAR 5 volumes
// without touching the packed data, and gives the entries (names, unpacked
// sizes, checksums), proof that the set is complete, and how much of each
// volume the in-process reader is to be given.

#include <QString>
#include <QStringList>
#include <cstdint>
#include <vector>

namespace hrd {

struct RarEntry {
    QString name;      // stored name with "/" separators; folders end in "/"
    int64_t size = 0;  // unpacked size (0 when the header does not know it)
    bool size_known = true;
    bool is_dir = false;
    bool is_link = false;  // a symbolic or hard link (its data is the target)
    bool has_crc = false;  // crc holds the CRC32 of the whole unpacked file
    uint32_t crc = 0;
};

enum class RarProblem {
    None,
    MissingVolume,  // a volume the set needs is not on disk (problem_volume names it)
    DamagedVolume,  // a volume is cut short, its headers are damaged, or it is not of this set
    NotRar,         // the first volume is not a RAR archive at all
    Encrypted,      // headers or files are encrypted: only an external extractor may try
    OldFormat,      // a RAR 1.4 archive, whose headers are not read here: only an external extractor may try
    Unreadable      // a volume could not be opened or read (EIO, EMFILE, ...): its bytes are not judged
};

// True when the set may still be given to an external extractor although
// its headers could not be listed.
inline bool only_external_extractor(RarProblem problem)
{
    return problem == RarProblem::Encrypted || problem == RarProblem::OldFormat;
}

struct RarListing {
    bool ok = false;
    QString error;  // why the listing failed, naming the volume
    RarProblem problem = RarProblem::None;
    QString problem_volume;  // the volume the problem is about
    int format = 0;          // 4 (RAR 1.5 - 4.x) or 5
    bool solid = false;
    QStringList volumes;  // the volume files, in order
    // Bytes of each volume that make up the set's stream: a RAR 4 volume that
    // is not the last one ends before its end-of-archive block (readers stop
    // at that block even when another volume follows).
    std::vector<int64_t> stream_ends;
    std::vector<RarEntry> entries;  // once each, in archive order (split files merged)
    int64_t total_size() const;     // saturates instead of overflowing
};

// Largest unpacked size an entry may declare before its header counts as damaged.
constexpr int64_t kMaxRarEntrySize = int64_t(1) << 50;

// The name of the volume after `volume` in its set: "X.part9.rar" -> "X.part10.rar",
// "X.part09.rar" -> "X.part10.rar" (digits kept as text, so any length works);
// old style "X.rar" -> "X.r00" -> "X.r01" ... "X.r99" -> "X.s00".
QString next_volume_name(const QString& volume);

// Volumes of the set that first_volume starts, by name only: "X.part1.rar" ->
// X.part1.rar, X.part2.rar, ... as long as they exist; a name without a part
// number is a single volume. Used to delete a set.
QStringList rar_volume_files(const QString& first_volume);

// Reads the headers of the set that first_volume starts, following the
// volumes' own "continued in the next volume" marks, so a missing or cut
// short volume is named.
RarListing list_rar_set(const QString& first_volume);

}  // namespace hrd
