#include "core/rar_listing.h"

#include <zlib.h>

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <limits>
#include <optional>

namespace hrd {

namespace {

constexpr int kMaxVolumes = 100000;
constexpr qint64 kSignatureSearch = qint64{1024} * 1024;  // a self-extracting stub may come first
constexpr quint64 kMaxHeaderSize = quint64{2} * 1024 * 1024;

const QRegularExpression& part_pattern()
{
    static const QRegularExpression re(QStringLiteral("^(.*\\.part)(\\d+)(\\.rar)$"),
                                       QRegularExpression::CaseInsensitiveOption);
    return re;
}

// "0099" -> "0100", "9" -> "10": the number as text, never as an integer.
QString increment_digits(const QString& digits)
{
    QString out = digits;
    for (int i = out.size() - 1; i >= 0; --i) {
        if (out[i] != QLatin1Char('9')) {
            out[i] = QChar(out[i].unicode() + 1);
            return out;
        }
        out[i] = QLatin1Char('0');
    }
    return QLatin1Char('1') + out;
}

quint32 u16(const QByteArray& b, int at)
{
    return static_cast<quint8>(b[at]) | (static_cast<quint32>(static_cast<quint8>(b[at + 1])) << 8);
}

quint32 u32(const QByteArray& b, int at)
{
    return u16(b, at) | (u16(b, at + 2) << 16);
}

quint32 crc_of(const char* data, int size)
{
    return static_cast<quint32>(
        crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(data), static_cast<uInt>(size)));
}

// A RAR 5 variable-length number at b[at], advancing at.
std::optional<quint64> vint(const QByteArray& b, int& at, int end = -1)
{
    if (end < 0)
        end = b.size();
    quint64 value = 0;
    for (int shift = 0; shift < 64 && at < end; shift += 7) {
        const quint8 byte = static_cast<quint8>(b[at++]);
        value |= static_cast<quint64>(byte & 0x7f) << shift;
        if (!(byte & 0x80))
            return value;
    }
    return std::nullopt;
}

// A name without a Unicode form: UTF-8 when it reads as such, else one byte a character.
QString eight_bit_name(const QByteArray& raw)
{
    QString utf8 = QString::fromUtf8(raw);
    if (!utf8.contains(QChar(QChar::ReplacementCharacter)))
        return utf8;
    return QString::fromLatin1(raw);
}

// A RAR 4 file name. With the Unicode flag the field holds an 8-bit name, a
// zero byte, then the UTF-16 name packed against the 8-bit one: a high byte,
// then groups of four 2-bit operations, each group led by a flag byte (most
// significant bits first): 0 = a byte with high byte 0, 1 = a byte with the
// stored high byte, 2 = two bytes low then high, 3 = a run copied from the
// 8-bit name (length byte; with its top bit, a correction byte added to each
// copied byte and the stored high byte). Without a zero byte the name is UTF-8.
QString rar4_name(const QByteArray& raw, bool unicode)
{
    if (!unicode)
        return eight_bit_name(raw);
    const int zero = raw.indexOf('\0');
    if (zero < 0)
        return QString::fromUtf8(raw);
    const QByteArray plain = raw.left(zero);
    const auto* enc = reinterpret_cast<const quint8*>(raw.constData()) + zero + 1;
    const int n = raw.size() - zero - 1;
    if (n <= 0)
        return eight_bit_name(plain);
    std::vector<char16_t> out;
    int i = 0;
    const quint8 high = enc[i++];
    int flags = 0;
    int bits = 0;
    const auto plain_at = [&](size_t pos) -> quint8 {
        return pos < static_cast<size_t>(plain.size()) ? static_cast<quint8>(plain[static_cast<int>(pos)]) : 0;
    };
    while (i < n && out.size() < 0x10000) {
        if (bits == 0) {
            flags = enc[i++];
            bits = 8;
            if (i >= n)
                break;
        }
        bits -= 2;
        const int op = (flags >> bits) & 3;
        if (op == 0) {
            out.push_back(enc[i++]);
        } else if (op == 1) {
            out.push_back(static_cast<char16_t>(enc[i++] | (high << 8)));
        } else if (op == 2) {
            if (i + 1 >= n)
                break;
            out.push_back(static_cast<char16_t>(enc[i] | (enc[i + 1] << 8)));
            i += 2;
        } else {
            const int length = enc[i++];
            if (length & 0x80) {
                if (i >= n)
                    break;
                const quint8 correction = enc[i++];
                for (int k = 0; k < (length & 0x7f) + 2; ++k)
                    out.push_back(static_cast<char16_t>(((plain_at(out.size()) + correction) & 0xff) | (high << 8)));
            } else {
                for (int k = 0; k < length + 2; ++k)
                    out.push_back(plain_at(out.size()));
            }
        }
    }
    while (!out.empty() && out.back() == 0)
        out.pop_back();
    return QString::fromUtf16(out.data(), static_cast<int>(out.size()));
}

struct Piece {
    RarEntry entry;
    bool split_before = false;
    bool split_after = false;
};

enum class VolumeEnd { Last, Continues, Damaged, NotRar, Encrypted, OldFormat, Unreadable };

struct VolumeInfo {
    VolumeEnd end = VolumeEnd::Damaged;
    QString why;  // what is wrong with a damaged volume
    int format = 0;
    bool is_volume = false;  // the main header says the archive is a volume of a set
    bool solid = false;
    qint64 volume_number = -1;  // RAR 5, when the main header gives it (0 for the first)
    qint64 stream_end = 0;
    std::vector<Piece> pieces;
};

// Reads the block headers of one volume.
class VolumeWalker {
public:
    explicit VolumeWalker(const QString& path) : file_(path) {}

    VolumeInfo walk()
    {
        if (!file_.open(QIODevice::ReadOnly))
            return damaged(QStringLiteral("cannot be opened"));
        size_ = file_.size();
        info_.stream_end = size_;
        static const QByteArray rar4("Rar!\x1a\x07\x00", 7);
        static const QByteArray rar5("Rar!\x1a\x07\x01\x00", 8);
        // Almost always at the start; only a self-extracting stub puts it later.
        QByteArray head = read_at(0, 8);
        if (!head.startsWith(rar4) && !head.startsWith(rar5))
            head = read_at(0, std::min<qint64>(size_, kSignatureSearch));
        const int at5 = head.indexOf(rar5);
        const int at4 = head.indexOf(rar4);
        if (at5 >= 0 && (at4 < 0 || at5 <= at4))
            return walk_rar5(at5 + rar5.size());
        if (at4 >= 0)
            return walk_rar4(at4 + rar4.size());
        if (file_.error() != QFileDevice::NoError)
            return damaged(QStringLiteral("cannot be read"));
        info_.end = head.startsWith(QByteArray("RE~^", 4)) ? VolumeEnd::OldFormat : VolumeEnd::NotRar;
        return info_;
    }

private:
    QByteArray read_at(qint64 pos, qint64 count)
    {
        if (pos < 0 || count <= 0 || !file_.seek(pos))
            return {};
        return file_.read(count);
    }

    // A volume that stops making sense; when the file itself failed to be
    // read, its bytes are not to blame.
    VolumeInfo damaged(const QString& why)
    {
        if (file_.error() != QFileDevice::NoError) {
            info_.end = VolumeEnd::Unreadable;
            info_.why = file_.errorString();
            return info_;
        }
        info_.end = VolumeEnd::Damaged;
        info_.why = why;
        return info_;
    }

    VolumeInfo finish(bool continues)
    {
        info_.end = continues ? VolumeEnd::Continues : VolumeEnd::Last;
        return info_;
    }

    // RAR 1.5 - 4.x: blocks of HEAD_CRC(2) HEAD_TYPE(1) HEAD_FLAGS(2) HEAD_SIZE(2),
    // with ADD_SIZE(4) after them when the flags have 0x8000. File and service
    // headers always carry their data size (PACK_SIZE, plus HIGH_PACK_SIZE with 0x100).
    VolumeInfo walk_rar4(qint64 pos)
    {
        info_.format = 4;
        bool split_after = false;
        while (pos < size_) {
            const QByteArray base = read_at(pos, 7);
            if (base.size() < 7)
                return damaged(QStringLiteral("is cut short"));
            const quint8 type = static_cast<quint8>(base[2]);
            const quint32 flags = u16(base, 3);
            const int head_size = static_cast<int>(u16(base, 5));
            if (head_size < 7)
                return damaged(QStringLiteral("has a damaged header"));
            const QByteArray h = read_at(pos, head_size);
            if (h.size() < head_size)
                return damaged(QStringLiteral("is cut short"));
            quint64 add = 0;
            if (type == 0x74 || type == 0x7a) {
                if (head_size < 32 || ((flags & 0x100) && head_size < 40))
                    return damaged(QStringLiteral("has a damaged header"));
                add = u32(h, 7);
                if (flags & 0x100)
                    add |= static_cast<quint64>(u32(h, 32)) << 32;
            } else if (flags & 0x8000) {
                if (head_size < 11)
                    return damaged(QStringLiteral("has a damaged header"));
                add = u32(h, 7);
            }
            if (type == 0x73) {  // archive header
                info_.is_volume = flags & 0x0001;
                info_.solid = flags & 0x0008;
                if (flags & 0x0080)  // headers encrypted
                    return encrypted();
            } else if (type == 0x74) {  // file header
                if ((crc_of(h.constData() + 2, head_size - 2) & 0xffff) != u16(h, 0))
                    return damaged(QStringLiteral("has a damaged header"));
                if (!rar4_file(h, flags))
                    return damaged(QStringLiteral("has a damaged header"));
                if (flags & 0x0004)  // encrypted file
                    return encrypted();
                split_after = (flags & 0x02) != 0;
            } else if (type == 0x7b) {  // end of archive; 0x0001: the set continues in the next volume
                info_.stream_end = pos;
                return finish((flags & 0x0001) || split_after);
            }
            // Compared without adding: a data size near 2^64 must not wrap around.
            const quint64 left = static_cast<quint64>(size_ - pos);
            if (static_cast<quint64>(head_size) > left || add > left - static_cast<quint64>(head_size))
                return damaged(QStringLiteral("is cut short"));
            pos += head_size + static_cast<qint64>(add);
        }
        return finish(split_after);
    }

    bool rar4_file(const QByteArray& h, quint32 flags)
    {
        const bool large = flags & 0x100;
        quint64 size = u32(h, 11);
        if (large)
            size |= static_cast<quint64>(u32(h, 36)) << 32;
        const quint8 host = static_cast<quint8>(h[15]);
        const quint32 crc = u32(h, 16);
        const int name_size = static_cast<int>(u16(h, 26));
        const quint32 attributes = u32(h, 28);
        const int name_at = large ? 40 : 32;
        if (name_at + name_size > h.size() || name_size == 0 || size > static_cast<quint64>(kMaxRarEntrySize))
            return false;
        Piece piece;
        piece.split_before = flags & 0x01;
        piece.split_after = flags & 0x02;
        RarEntry& e = piece.entry;
        e.name = rar4_name(h.mid(name_at, name_size), flags & 0x200).replace(QLatin1Char('\\'), QLatin1Char('/'));
        if (e.name.isEmpty())
            return false;  // a name that decodes to nothing (it starts with a zero byte)
        e.is_dir = (flags & 0xE0) == 0xE0;
        e.is_link = host == 3 && (attributes & 0xF000) == 0xA000;
        e.size = e.is_dir ? 0 : static_cast<int64_t>(size);
        e.has_crc = !e.is_dir;
        e.crc = crc;
        if (e.is_dir && !e.name.endsWith(QLatin1Char('/')))
            e.name += QLatin1Char('/');
        info_.pieces.push_back(piece);
        return true;
    }

    VolumeInfo encrypted()
    {
        info_.end = VolumeEnd::Encrypted;
        return info_;
    }

    // RAR 5: blocks of CRC32(4) HeaderSize(vint), then HeaderSize bytes of
    // Type, Flags, [ExtraSize], [DataSize], the type's fields and the extra
    // area, then DataSize bytes of data.
    VolumeInfo walk_rar5(qint64 pos)
    {
        info_.format = 5;
        bool split_after = false;
        while (pos < size_) {
            const QByteArray start = read_at(pos, 4 + 3);
            int at = 4;
            const auto header_size = vint(start, at);
            if (!header_size)
                return damaged(start.size() < 7 ? QStringLiteral("is cut short")
                                                : QStringLiteral("has a damaged header"));
            if (*header_size == 0 || *header_size > kMaxHeaderSize)
                return damaged(QStringLiteral("has a damaged header"));
            const qint64 header_start = pos + at;
            const int length = static_cast<int>(*header_size);
            const QByteArray h = read_at(header_start, length);
            if (h.size() != length)
                return damaged(QStringLiteral("is cut short"));
            const QByteArray checked = start.mid(4, at - 4) + h;
            if (crc_of(checked.constData(), checked.size()) != u32(start, 0))
                return damaged(QStringLiteral("has a damaged header"));
            int p = 0;
            const auto type = vint(h, p);
            const auto flags = vint(h, p);
            if (!type || !flags)
                return damaged(QStringLiteral("has a damaged header"));
            quint64 extra_size = 0;
            quint64 data_size = 0;
            if (*flags & 0x0001) {
                const auto e = vint(h, p);
                if (!e || *e > static_cast<quint64>(h.size()))
                    return damaged(QStringLiteral("has a damaged header"));
                extra_size = *e;
            }
            if (*flags & 0x0002) {
                const auto d = vint(h, p);
                if (!d)
                    return damaged(QStringLiteral("has a damaged header"));
                data_size = *d;
            }
            const int fields_end = h.size() - static_cast<int>(extra_size);
            if (p > fields_end)
                return damaged(QStringLiteral("has a damaged header"));
            if (*type == 1) {  // archive header
                const auto archive_flags = vint(h, p, fields_end);
                if (!archive_flags)
                    return damaged(QStringLiteral("has a damaged header"));
                info_.is_volume = *archive_flags & 0x0001;
                info_.solid = *archive_flags & 0x0004;
                if (*archive_flags & 0x0002) {
                    const auto number = vint(h, p, fields_end);
                    if (!number || *number > static_cast<quint64>(kMaxVolumes))
                        return damaged(QStringLiteral("has a damaged header"));
                    info_.volume_number = static_cast<qint64>(*number);
                } else {
                    info_.volume_number = 0;
                }
            } else if (*type == 2) {  // file header
                bool is_encrypted = false;
                if (!rar5_file(h, p, fields_end, *flags, is_encrypted))
                    return damaged(QStringLiteral("has a damaged header"));
                if (is_encrypted)
                    return encrypted();
                split_after = (*flags & 0x0010) != 0;
            } else if (*type == 4) {  // archive encryption header: the rest cannot be read
                return encrypted();
            } else if (*type == 5) {  // end of archive; 0x0001: not the last volume
                const auto end_flags = vint(h, p, fields_end);
                if (!end_flags)
                    return damaged(QStringLiteral("has a damaged header"));
                return finish((*end_flags & 0x0001) || split_after);
            }
            const quint64 left = static_cast<quint64>(size_ - header_start - length);
            if (data_size > left)
                return damaged(QStringLiteral("is cut short"));
            pos = header_start + length + static_cast<qint64>(data_size);
        }
        return finish(split_after);
    }

    bool rar5_file(const QByteArray& h, int p, int fields_end, quint64 header_flags, bool& is_encrypted)
    {
        const auto file_flags = vint(h, p, fields_end);
        const auto size = vint(h, p, fields_end);
        const auto attributes = vint(h, p, fields_end);
        if (!file_flags || !size || !attributes)
            return false;
        if (*file_flags & 0x0002)
            p += 4;  // modification time
        std::optional<quint32> crc;
        if (*file_flags & 0x0004) {
            if (p + 4 > fields_end)
                return false;
            crc = u32(h, p);
            p += 4;
        }
        const auto compression = vint(h, p, fields_end);
        const auto host = vint(h, p, fields_end);
        const auto name_length = vint(h, p, fields_end);
        if (!compression || !host || !name_length || *name_length == 0
            || *name_length > static_cast<quint64>(fields_end - p))
            return false;
        Piece piece;
        piece.split_before = header_flags & 0x0008;
        piece.split_after = header_flags & 0x0010;
        RarEntry& e = piece.entry;
        e.name = QString::fromUtf8(h.constData() + p, static_cast<int>(*name_length))
                     .replace(QLatin1Char('\\'), QLatin1Char('/'));
        e.is_dir = *file_flags & 0x0001;
        const bool size_unknown = *file_flags & 0x0008;
        if (!size_unknown && *size > static_cast<quint64>(kMaxRarEntrySize))
            return false;
        e.size = e.is_dir || size_unknown ? 0 : static_cast<int64_t>(*size);
        e.size_known = !size_unknown;
        e.has_crc = crc.has_value() && !e.is_dir;
        e.crc = crc.value_or(0);
        e.is_link = *host == 1 && (*attributes & 0xF000) == 0xA000;
        // Extra records: Size(vint) then Size bytes of Type(vint) and data.
        int x = fields_end;
        while (x < h.size()) {
            const auto record_size = vint(h, x);
            if (!record_size || *record_size == 0 || *record_size > static_cast<quint64>(h.size() - x))
                return false;
            const int record_end = x + static_cast<int>(*record_size);
            int r = x;
            const auto record_type = vint(h, r, record_end);
            if (!record_type)
                return false;
            if (*record_type == 0x01)  // encryption
                is_encrypted = true;
            else if (*record_type == 0x05)  // file system redirection: a link of some kind
                e.is_link = true;
            x = record_end;
        }
        if (e.is_dir && !e.name.endsWith(QLatin1Char('/')))
            e.name += QLatin1Char('/');
        info_.pieces.push_back(piece);
        return true;
    }

    QFile file_;
    qint64 size_ = 0;
    VolumeInfo info_;
};

RarListing failed(RarListing listing, RarProblem problem, const QString& volume, const QString& error)
{
    listing.ok = false;
    listing.problem = problem;
    listing.problem_volume = volume;
    listing.error = error;
    listing.entries.clear();
    return listing;
}

}  // namespace

int64_t RarListing::total_size() const
{
    int64_t total = 0;
    for (const RarEntry& entry : entries) {
        if (entry.size > std::numeric_limits<int64_t>::max() - total)
            return std::numeric_limits<int64_t>::max();
        total += entry.size;
    }
    return total;
}

QString next_volume_name(const QString& volume)
{
    const QRegularExpressionMatch m = part_pattern().match(volume);
    if (m.hasMatch())
        return m.captured(1) + increment_digits(m.captured(2)) + m.captured(3);
    // Old style names: X.rar, X.r00 ... X.r99, X.s00 ...
    static const QRegularExpression old_style(QStringLiteral("^(.*\\.)(rar|([r-z])(\\d\\d))$"),
                                              QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch o = old_style.match(volume);
    if (o.hasMatch()) {
        if (o.captured(3).isEmpty())
            return o.captured(1) + QStringLiteral("r00");
        const int n = o.captured(4).toInt();
        const QChar letter = o.captured(3).at(0);
        if (n < 99)
            return o.captured(1) + letter + QStringLiteral("%1").arg(n + 1, 2, 10, QLatin1Char('0'));
        if (letter.toLower() != QLatin1Char('z'))
            return o.captured(1) + QChar(letter.unicode() + 1) + QStringLiteral("00");
    }
    return volume + QStringLiteral(" (next volume)");
}

QStringList rar_volume_files(const QString& first_volume)
{
    if (!QFileInfo(first_volume).isFile())
        return {};
    QStringList volumes{first_volume};
    if (!part_pattern().match(first_volume).hasMatch())
        return volumes;
    for (QString next = next_volume_name(first_volume); QFileInfo(next).isFile() && volumes.size() < kMaxVolumes;
         next = next_volume_name(next))
        volumes << next;
    return volumes;
}

RarListing list_rar_set(const QString& first_volume)
{
    RarListing listing;
    if (!QFileInfo(first_volume).isFile())
        return failed(listing, RarProblem::MissingVolume, first_volume,
                      QStringLiteral("missing volume %1").arg(first_volume));

    bool open_split = false;  // the last entry continues in the next volume
    QString volume = first_volume;
    for (int index = 0;; ++index) {
        const VolumeInfo info = VolumeWalker(volume).walk();
        listing.volumes << volume;
        listing.stream_ends.push_back(info.stream_end);
        switch (info.end) {
        case VolumeEnd::NotRar:
            if (index == 0)
                return failed(listing, RarProblem::NotRar, volume,
                              QStringLiteral("%1 is not a RAR archive").arg(volume));
            return failed(listing, RarProblem::DamagedVolume, volume,
                          QStringLiteral("damaged volume %1: it is not a RAR volume").arg(volume));
        case VolumeEnd::Damaged:
            return failed(listing, RarProblem::DamagedVolume, volume,
                          QStringLiteral("damaged or incomplete volume %1: it %2").arg(volume, info.why));
        case VolumeEnd::Encrypted:
            return failed(listing, RarProblem::Encrypted, volume, QStringLiteral("%1 is encrypted").arg(volume));
        case VolumeEnd::Unreadable:
            return failed(listing, RarProblem::Unreadable, volume,
                          QStringLiteral("cannot read volume %1: %2").arg(volume, info.why));
        case VolumeEnd::OldFormat:
            return failed(listing, RarProblem::OldFormat, volume,
                          QStringLiteral("%1 is in the RAR 1.4 format").arg(volume));
        case VolumeEnd::Last:
        case VolumeEnd::Continues:
            break;
        }
        if (index == 0) {
            listing.format = info.format;
            listing.solid = info.solid;
        } else if (info.format != listing.format || !info.is_volume
                   || (info.volume_number >= 0 && info.volume_number != index)) {
            return failed(
                listing, RarProblem::DamagedVolume, volume,
                QStringLiteral("damaged volume %1: it is not volume %2 of this set").arg(volume).arg(index + 1));
        }
        for (const Piece& piece : info.pieces) {
            if (piece.split_before) {
                // The rest of the file the previous volume ended in.
                if (!open_split || listing.entries.empty() || listing.entries.back().name != piece.entry.name)
                    return failed(listing, RarProblem::DamagedVolume, volume,
                                  QStringLiteral("damaged volume %1: it does not continue %2")
                                      .arg(volume, listing.entries.empty() ? QStringLiteral("the set")
                                                                           : listing.entries.back().name));
                if (!piece.split_after) {
                    // The last part carries the checksum of the whole file.
                    listing.entries.back().has_crc = piece.entry.has_crc;
                    listing.entries.back().crc = piece.entry.crc;
                }
            } else {
                if (open_split)
                    return failed(listing, RarProblem::DamagedVolume, volume,
                                  QStringLiteral("damaged volume %1: %2 is not continued")
                                      .arg(volume, listing.entries.back().name));
                listing.entries.push_back(piece.entry);
                if (piece.split_after)
                    listing.entries.back().has_crc = false;  // until its last part
            }
            open_split = piece.split_after;
        }
        if (info.end == VolumeEnd::Last) {
            if (open_split)
                return failed(
                    listing, RarProblem::DamagedVolume, volume,
                    QStringLiteral("damaged volume %1: %2 is not continued").arg(volume, listing.entries.back().name));
            break;
        }
        const QString next = next_volume_name(volume);
        if (!QFileInfo(next).isFile())
            return failed(listing, RarProblem::MissingVolume, next, QStringLiteral("missing volume %1").arg(next));
        if (index + 1 >= kMaxVolumes)
            return failed(listing, RarProblem::DamagedVolume, volume,
                          QStringLiteral("too many volumes after %1").arg(volume));
        volume = next;
    }
    // Only RAR 4 readers stop at an end block: later formats keep every byte.
    if (listing.format != 4)
        for (int i = 0; i < listing.volumes.size(); ++i)
            listing.stream_ends[static_cast<size_t>(i)] = QFileInfo(listing.volumes.at(i)).size();
    // The last volume is read to its end in any case.
    listing.stream_ends.back() = QFileInfo(listing.volumes.last()).size();
    listing.ok = true;
    return listing;
}

}  // namespace hrd
