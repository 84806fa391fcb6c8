#include "demo/rar_writer.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

#include <algorithm>
#include <array>

// Layout of what is written (RAR 1.50 to 4.x block format, all values little
// endian). Every block starts with HEAD_CRC (2), HEAD_TYPE (1), HEAD_FLAGS (2),
// HEAD_SIZE (2); HEAD_CRC is the low 16 bits of the CRC32 of the header bytes
// from HEAD_TYPE to the end of the header.
//
//   marker block     52 61 72 21 1A 07 00
//   archive header   type 0x73, 6 reserved bytes
//   file header      type 0x74, PACK_SIZE, UNP_SIZE, HOST_OS, FILE_CRC, FTIME,
//                    UNP_VER, METHOD, NAME_SIZE, ATTR, name; followed by the
//                    PACK_SIZE data bytes (stored, so the file's bytes as is)
//   end block        type 0x7B
//
// A file split over volumes has a header in every volume it touches: the
// split-before / split-after flags tell where it continues, UNP_SIZE is the
// whole file's size in every part and PACK_SIZE the part's own share. FILE_CRC
// is the CRC32 of the part's data in parts continued in the next volume, and
// the CRC32 of the whole file in its last part.

namespace hrd::demo {

namespace {

constexpr quint8 kTypeMain = 0x73;
constexpr quint8 kTypeFile = 0x74;
constexpr quint8 kTypeEnd = 0x7B;

constexpr quint16 kMainVolume = 0x0001;
constexpr quint16 kMainNewNaming = 0x0010;
constexpr quint16 kMainFirstVolume = 0x0100;

constexpr quint16 kFileSplitBefore = 0x0001;
constexpr quint16 kFileSplitAfter = 0x0002;
constexpr quint16 kFileDirectory = 0x00E0;
constexpr quint16 kFileUnicode = 0x0200;
constexpr quint16 kLongBlock = 0x8000;

constexpr quint16 kEndNextVolume = 0x0001;

constexpr quint8 kHostUnix = 3;
constexpr quint32 kUnixLinkMode = 0120777;
constexpr quint32 kUnixFileMode = 0100644;
constexpr quint32 kUnixDirMode = 0040755;
constexpr quint8 kUnpackVersion = 20;
constexpr quint8 kMethodStore = 0x30;
constexpr quint8 kPackedVersion = 29;
constexpr quint8 kMethodPacked = 0x33;
constexpr quint32 kAttrFile = 0x20;
constexpr quint32 kAttrDirectory = 0x10;

// 2024-03-01 12:00:00 in MS-DOS form: a fixed stamp keeps the output reproducible.
constexpr quint32 kDosTime = (quint32(2024 - 1980) << 25) | (3u << 21) | (1u << 16) | (12u << 11);

const std::array<quint32, 256>& crc_table()
{
    static const std::array<quint32, 256> table = [] {
        std::array<quint32, 256> t{};
        for (quint32 i = 0; i < 256; ++i) {
            quint32 c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    return table;
}

quint32 crc32(const char* data, qint64 size)
{
    const auto& table = crc_table();
    quint32 c = 0xFFFFFFFFu;
    for (qint64 i = 0; i < size; ++i)
        c = table[(c ^ quint8(data[i])) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

void put16(QByteArray& out, quint16 v)
{
    out.append(char(v & 0xFF));
    out.append(char((v >> 8) & 0xFF));
}

void put32(QByteArray& out, quint32 v)
{
    for (int i = 0; i < 4; ++i)
        out.append(char((v >> (8 * i)) & 0xFF));
}

// A whole block header: CRC, type, flags, size, then the type's own fields.
QByteArray block(quint8 type, quint16 flags, const QByteArray& fields)
{
    QByteArray h;
    h.append(char(type));
    put16(h, flags);
    put16(h, quint16(7 + fields.size()));
    h += fields;
    QByteArray out;
    put16(out, quint16(crc32(h.constData(), h.size()) & 0xFFFF));
    out += h;
    return out;
}

QByteArray marker_block()
{
    return QByteArray("\x52\x61\x72\x21\x1A\x07\x00", 7);
}

QByteArray main_header(quint16 flags)
{
    return block(kTypeMain, flags, QByteArray(6, '\0'));
}

QByteArray end_block(quint16 flags)
{
    return block(kTypeEnd, flags, QByteArray());
}

// The stored name: "\" separators; a plain ASCII name as is, otherwise an
// ASCII stand-in, a zero byte and the UTF-16 name in RAR's packed form (a high
// byte, then per four characters a byte of 2-bit opcodes: 0 = one byte with
// high byte 0, 2 = two bytes little endian).
QByteArray encode_name(const QString& name, bool* unicode)
{
    QString stored = name;
    stored.replace(QLatin1Char('/'), QLatin1Char('\\'));
    bool ascii = true;
    for (QChar c : stored)
        if (c.unicode() >= 0x80)
            ascii = false;
    *unicode = !ascii;
    if (ascii)
        return stored.toLatin1();

    QByteArray out;
    for (QChar c : stored)
        out.append(c.unicode() < 0x80 ? char(c.unicode()) : '_');
    out.append('\0');
    out.append('\0');  // high byte, unused by opcode 0 and 2
    const int n = stored.size();
    for (int i = 0; i < n; i += 4) {
        const int flag_pos = out.size();
        out.append('\0');
        quint8 flags = 0;
        for (int j = 0; j < 4 && i + j < n; ++j) {
            const ushort u = stored.at(i + j).unicode();
            if (u < 0x100) {
                out.append(char(u));
            } else {
                flags |= quint8(2u << (6 - 2 * j));
                out.append(char(u & 0xFF));
                out.append(char(u >> 8));
            }
        }
        out[flag_pos] = char(flags);
    }
    return out;
}

// The bytes an item stores: a link stores its target.
const QByteArray& item_data(const RarItem& item, QByteArray& scratch)
{
    if (item.link_target.isEmpty())
        return item.data;
    scratch = item.link_target.toUtf8();
    return scratch;
}

QByteArray file_header(const RarItem& item, quint16 split_flags, quint32 pack_size, quint32 crc)
{
    bool unicode = false;
    const QByteArray name = encode_name(item.name, &unicode);
    quint16 flags = kLongBlock | split_flags;
    if (item.is_dir)
        flags |= kFileDirectory;
    if (unicode)
        flags |= kFileUnicode;

    QByteArray scratch;
    const QByteArray& data = item_data(item, scratch);
    const bool link = !item.link_target.isEmpty();
    const quint8 host = link ? kHostUnix : quint8(item.host_os);
    quint32 attributes = item.is_dir ? kAttrDirectory : kAttrFile;
    if (link)
        attributes = kUnixLinkMode;
    else if (host == kHostUnix)
        attributes = item.is_dir ? kUnixDirMode : kUnixFileMode;
    if (item.attributes)
        attributes = *item.attributes;

    QByteArray f;
    put32(f, pack_size);
    put32(f, item.is_dir ? 0u : quint32(data.size()));
    f.append(char(host));
    put32(f, crc);
    put32(f, kDosTime);
    f.append(char(item.packed ? kPackedVersion : kUnpackVersion));
    f.append(char(item.packed ? kMethodPacked : kMethodStore));
    put16(f, quint16(name.size()));
    put32(f, attributes);
    f += name;
    return block(kTypeFile, flags, f);
}

// One file header with its data (a piece of the item's data for split files).
struct Piece {
    int item = 0;
    qint64 offset = 0;
    qint64 length = 0;
    bool split_before = false;
    bool split_after = false;
};

QByteArray piece_bytes(const std::vector<RarItem>& items, const Piece& p)
{
    const RarItem& item = items[size_t(p.item)];
    QByteArray scratch;
    const QByteArray& whole = item_data(item, scratch);
    const char* data = whole.constData() + p.offset;
    quint32 crc = 0;
    if (!item.is_dir)
        crc = p.split_after ? crc32(data, p.length) : crc32(whole.constData(), whole.size());
    quint16 split = 0;
    if (p.split_before)
        split |= kFileSplitBefore;
    if (p.split_after)
        split |= kFileSplitAfter;
    if (item.packed) {
        QByteArray out = file_header(item, split, quint32(item.packed->size()), crc);
        return out + *item.packed;
    }
    QByteArray out = file_header(item, split, quint32(p.length), crc);
    out.append(data, int(p.length));
    return out;
}

bool write_volume(const QString& path, quint16 main_flags, quint16 end_flags, const std::vector<RarItem>& items,
                  const std::vector<Piece>& pieces)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(marker_block());
    file.write(main_header(main_flags));
    for (const Piece& p : pieces)
        file.write(piece_bytes(items, p));
    file.write(end_block(end_flags));
    return file.commit();
}

bool items_fit(const std::vector<RarItem>& items)
{
    for (const RarItem& item : items)
        if (item.name.isEmpty())
            return false;
    return true;
}

}  // namespace

bool write_rar(const QString& path, const std::vector<RarItem>& items)
{
    if (!items_fit(items))
        return false;
    std::vector<Piece> pieces;
    for (size_t i = 0; i < items.size(); ++i) {
        QByteArray scratch;
        pieces.push_back({int(i), 0, items[i].is_dir ? 0 : item_data(items[i], scratch).size(), false, false});
    }
    return write_volume(path, 0, 0, items, pieces);
}

QStringList write_rar_set(const QString& dir, const QString& base, const std::vector<RarItem>& items,
                          qint64 volume_size, int digits)
{
    if (volume_size <= 0 || digits < 1 || !items_fit(items))
        return {};

    std::vector<std::vector<Piece>> volumes(1);
    qint64 used = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        const RarItem& item = items[i];
        QByteArray scratch;
        const qint64 size = item.is_dir ? 0 : item_data(item, scratch).size();
        if (size == 0) {
            volumes.back().push_back({int(i), 0, 0, false, false});
            continue;
        }
        qint64 offset = 0;
        while (offset < size) {
            if (used >= volume_size) {
                volumes.emplace_back();
                used = 0;
            }
            const qint64 length = std::min(size - offset, volume_size - used);
            volumes.back().push_back({int(i), offset, length, offset > 0, offset + length < size});
            offset += length;
            used += length;
        }
    }

    QStringList paths;
    const int count = int(volumes.size());
    // Every volume number has the width of the largest one, as extractors
    // expect: a set of 12 volumes named with 1 digit runs part01 ... part12.
    const int width = std::max(digits, int(QString::number(count).size()));
    for (int v = 0; v < count; ++v) {
        const QString number = QStringLiteral("%1").arg(v + 1, width, 10, QLatin1Char('0'));
        const QString path = QDir(dir).filePath(base + QStringLiteral(".part") + number + QStringLiteral(".rar"));
        quint16 main_flags = kMainVolume | kMainNewNaming;
        if (v == 0)
            main_flags |= kMainFirstVolume;
        const quint16 end_flags = v + 1 < count ? kEndNextVolume : 0;
        if (!write_volume(path, main_flags, end_flags, items, volumes[size_t(v)]))
            return {};
        paths << path;
    }
    return paths;
}

}  // namespace hrd::demo
