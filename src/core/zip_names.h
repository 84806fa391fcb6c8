#pragma once

// What a ZIP entry's central directory record says about its name and its
// kind, decided in one place from the record's own facts, without any
// guessing from the bytes of the name alone:
//
// - Encoding: the UTF-8 flag (general purpose bit 11) makes the name UTF-8;
//   otherwise an Info-ZIP Unicode path field (extra 0x7075, version 1) whose
//   CRC-32 matches the stored name gives it in UTF-8; otherwise the name is in
//   the code page of the system that wrote it: for MS-DOS, OS/2 and Windows
//   hosts the legacy code page (IBM 437 unless the caller knows better), for
//   the others (Unix, macOS, ...) their locale's encoding, UTF-8, when the
//   bytes are UTF-8, else the legacy code page too.
// - Separators: "/" always; the byte 0x5C ("\") only in names written on a
//   system that uses it (MS-DOS, OS/2, Windows), and then only where it is a
//   character of its own, not the second byte of a double-byte character.
//   Elsewhere a "\" is part of the name; no file system we write to keeps it
//   in every product folder alike, so it becomes "_".
// - Kind: a folder when the name ends in "/", or when its attributes say so
//   (a Unix mode of a folder, or, with no Unix file type given, the MS-DOS
//   folder attribute); a symbolic link when a Unix mode says so; a file when
//   a Unix mode says so or gives no file type at all; anything else (a device,
//   a pipe, a socket) is of a kind we do not make.

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

namespace hrd {

// The facts of one central directory record that names and kinds are decided from.
struct ZipNameFacts {
    QByteArray raw_name;       // as stored
    uint16_t flags = 0;        // general purpose bit flags
    uint8_t host = 0;          // "version made by", high byte: 0 MS-DOS, 3 Unix, 11 NTFS, 19 macOS, ...
    uint32_t external = 0;     // external attributes (Unix mode in the high 16 bits, MS-DOS in the low byte)
    QByteArray unicode_field;  // the data of an extra field 0x7075, when there is one
};

// The legacy code page a name in neither UTF-8 form is read in. IBM437 is
// the format's own; a caller may know the one its archives are made with.
enum class LegacyCodePage { Ibm437, ShiftJis };

// True for hosts whose paths use "\" as a separator (MS-DOS/FAT, OS/2 HPFS, NTFS, VFAT).
bool zip_host_uses_backslash(uint8_t host);

// The entry's name with "/" separators (a folder's trailing "/" kept), as
// the rules above decide; not yet cleaned for writing (see clean_entry_path).
QString zip_entry_name(const ZipNameFacts& facts, LegacyCodePage legacy = LegacyCodePage::Ibm437);

enum class ZipEntryKind { File, Folder, Symlink, Other };
ZipEntryKind zip_entry_kind(const ZipNameFacts& facts, const QString& name);

// Two entries of one archive that cannot both be written: a file whose path
// is also a folder of another entry (itself, or a folder above another
// entry's path). Paths are cleaned (clean_entry_path) before they are compared.
struct NameClash {
    QString file;
    QString folder;
};
struct ListedName {
    QString name;
    bool is_folder = false;
};
std::optional<NameClash> find_name_clash(const std::vector<ListedName>& entries);

}  // namespace hrd
