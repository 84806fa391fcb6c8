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

// The UTF-16 half of a RAR 4 Unicode name (see rar4_name), decoded one
// 2-bit operation at a time. A field that ends inside an operation ends the
// name there.
class PackedName {
public:
    PackedName(const QByteArray& plain, const quint8* packed, int size) : plain_(plain), in_(packed), size_(size) {}

    QString decode()
    {
        high_ = in_[at_++];
        int flags = 0;
        int bits = 0;
        while (at_ < size_ && out_.size() < 0x10000) {
            if (bits == 0) {
                flags = in_[at_++];
                bits = 8;
                if (at_ >= size_)
                    break;
            }
            bits -= 2;
            if (!apply((flags >> bits) & 3))
                break;
        }
        while (!out_.empty() && out_.back() == 0)
            out_.pop_back();
        return QString::fromUtf16(out_.data(), static_cast<int>(out_.size()));
    }

private:
    // One operation, at least one byte of it present; false when the field
    // ends inside it.
    bool apply(int op)
    {
        switch (op) {
        case 0:
            out_.push_back(in_[at_++]);
            return true;
        case 1:
            out_.push_back(static_cast<char16_t>(in_[at_++] | (high_ << 8)));
            return true;
        case 2:
            if (at_ + 1 >= size_)
                return false;
            out_.push_back(static_cast<char16_t>(in_[at_] | (in_[at_ + 1] << 8)));
            at_ += 2;
            return true;
        default:
            return copy_run();
        }
    }

    // A run of the 8-bit name's bytes at the same positions; with a
    // correction, each byte is shifted by it and put in the stored high byte.
    bool copy_run()
    {
        const int length = in_[at_++];
        if (!(length & 0x80)) {
            for (int k = 0; k < length + 2; ++k)
                out_.push_back(plain_at(out_.size()));
            return true;
        }
        if (at_ >= size_)
            return false;
        const quint8 correction = in_[at_++];
        for (int k = 0; k < (length & 0x7f) + 2; ++k)
            out_.push_back(static_cast<char16_t>(((plain_at(out_.size()) + correction) & 0xff) | (high_ << 8)));
        return true;
    }

    quint8 plain_at(size_t pos) const
    {
        return pos < static_cast<size_t>(plain_.size()) ? static_cast<quint8>(plain_[static_cast<int>(pos)]) : 0;
    }

    const QByteArray& plain_;
    const quint8* in_;
    const int size_;
    int at_ = 0;
    quint8 high_ = 0;
    std::vector<char16_t> out_;
};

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
    const int n = raw.size() - zero - 1;
    if (n <= 0)
        return eight_bit_name(plain);
    return PackedName(plain, reinterpret_cast<const quint8*>(raw.constData()) + zero + 1, n).decode();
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

// What is wrong with the bytes of a volume, as its error says.
enum class Damage { None, CutShort, BadHeader };

// One RAR 4 block header and the size of the data after it.
struct Rar4Block {
    quint8 type = 0;
    quint32 flags = 0;
    QByteArray header;      // the whole header, from HEAD_CRC on
    quint64 data_size = 0;  // ADD_SIZE, or the packed size of a file or service header
};

// One RAR 5 block header, read up to the fields of its type.
struct Rar5Block {
    quint64 type = 0;
    quint64 flags = 0;
    QByteArray header;   // from Type to the end of the extra area
    int fields = 0;      // where the fields of the type begin in header
    int fields_end = 0;  // where they end (the extra area follows)
    quint64 data_size = 0;
    qint64 end = 0;  // the position in the file just after the header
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

    VolumeInfo damaged(Damage damage)
    {
        return damaged(damage == Damage::CutShort ? QStringLiteral("is cut short")
                                                  : QStringLiteral("has a damaged header"));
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
            Rar4Block block;
            if (const Damage damage = read_rar4_block(pos, block); damage != Damage::None)
                return damaged(damage);
            if (std::optional<VolumeInfo> ended = take_rar4_block(block, pos, split_after))
                return std::move(*ended);
            // Compared without adding: a data size near 2^64 must not wrap around.
            const auto head_size = static_cast<quint64>(block.header.size());
            const auto left = static_cast<quint64>(size_ - pos);
            if (head_size > left || block.data_size > left - head_size)
                return damaged(Damage::CutShort);
            pos += block.header.size() + static_cast<qint64>(block.data_size);
        }
        return finish(split_after);
    }

    Damage read_rar4_block(qint64 pos, Rar4Block& block)
    {
        const QByteArray base = read_at(pos, 7);
        if (base.size() < 7)
            return Damage::CutShort;
        block.type = static_cast<quint8>(base[2]);
        block.flags = u16(base, 3);
        const int head_size = static_cast<int>(u16(base, 5));
        if (head_size < 7)
            return Damage::BadHeader;
        block.header = read_at(pos, head_size);
        if (block.header.size() < head_size)
            return Damage::CutShort;
        const bool large = block.flags & 0x100;
        if (block.type == 0x74 || block.type == 0x7a) {
            if (head_size < 32 || (large && head_size < 40))
                return Damage::BadHeader;
            block.data_size = u32(block.header, 7);
            if (large)
                block.data_size |= static_cast<quint64>(u32(block.header, 32)) << 32;
        } else if (block.flags & 0x8000) {
            if (head_size < 11)
                return Damage::BadHeader;
            block.data_size = u32(block.header, 7);
        }
        return Damage::None;
    }

    // What a RAR 4 block at pos says: nothing when the walk goes on to the
    // next block, else how the volume ends. split_after follows the last file.
    std::optional<VolumeInfo> take_rar4_block(const Rar4Block& block, qint64 pos, bool& split_after)
    {
        const QByteArray& h = block.header;
        switch (block.type) {
        case 0x73:  // archive header
            info_.is_volume = block.flags & 0x0001;
            info_.solid = block.flags & 0x0008;
            if (block.flags & 0x0080)  // headers encrypted
                return encrypted();
            return std::nullopt;
        case 0x74:  // file header
            if ((crc_of(h.constData() + 2, h.size() - 2) & 0xffff) != u16(h, 0) || !rar4_file(h, block.flags))
                return damaged(Damage::BadHeader);
            if (block.flags & 0x0004)  // encrypted file
                return encrypted();
            split_after = (block.flags & 0x02) != 0;
            return std::nullopt;
        case 0x7b:  // end of archive; 0x0001: the set continues in the next volume
            info_.stream_end = pos;
            return finish((block.flags & 0x0001) || split_after);
        default:
            return std::nullopt;
        }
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
            Rar5Block block;
            if (const Damage damage = read_rar5_block(pos, block); damage != Damage::None)
                return damaged(damage);
            if (std::optional<VolumeInfo> ended = take_rar5_block(block, split_after))
                return std::move(*ended);
            if (block.data_size > static_cast<quint64>(size_ - block.end))
                return damaged(Damage::CutShort);
            pos = block.end + static_cast<qint64>(block.data_size);
        }
        return finish(split_after);
    }

    // The header at pos, its CRC checked.
    Damage read_rar5_block(qint64 pos, Rar5Block& block)
    {
        const QByteArray start = read_at(pos, 4 + 3);
        int at = 4;
        const auto header_size = vint(start, at);
        if (!header_size)
            return start.size() < 7 ? Damage::CutShort : Damage::BadHeader;
        if (*header_size == 0 || *header_size > kMaxHeaderSize)
            return Damage::BadHeader;
        const int length = static_cast<int>(*header_size);
        block.header = read_at(pos + at, length);
        if (block.header.size() != length)
            return Damage::CutShort;
        const QByteArray checked = start.mid(4, at - 4) + block.header;
        if (crc_of(checked.constData(), checked.size()) != u32(start, 0))
            return Damage::BadHeader;
        block.end = pos + at + length;
        return read_rar5_common_fields(block);
    }

    // Type, Flags, and the sizes the flags announce.
    static Damage read_rar5_common_fields(Rar5Block& block)
    {
        const QByteArray& h = block.header;
        int p = 0;
        const auto type = vint(h, p);
        const auto flags = vint(h, p);
        if (!type || !flags)
            return Damage::BadHeader;
        quint64 extra_size = 0;
        if (*flags & 0x0001) {
            const auto e = vint(h, p);
            if (!e || *e > static_cast<quint64>(h.size()))
                return Damage::BadHeader;
            extra_size = *e;
        }
        if (*flags & 0x0002) {
            const auto d = vint(h, p);
            if (!d)
                return Damage::BadHeader;
            block.data_size = *d;
        }
        block.type = *type;
        block.flags = *flags;
        block.fields = p;
        block.fields_end = h.size() - static_cast<int>(extra_size);
        return p > block.fields_end ? Damage::BadHeader : Damage::None;
    }

    // What a RAR 5 block says: nothing when the walk goes on to the next
    // block, else how the volume ends. split_after follows the last file.
    std::optional<VolumeInfo> take_rar5_block(const Rar5Block& block, bool& split_after)
    {
        switch (block.type) {
        case 1:  // archive header
            if (!rar5_archive(block))
                return damaged(Damage::BadHeader);
            return std::nullopt;
        case 2: {  // file header
            bool is_encrypted = false;
            if (!rar5_file(block.header, block.fields, block.fields_end, block.flags, is_encrypted))
                return damaged(Damage::BadHeader);
            if (is_encrypted)
                return encrypted();
            split_after = (block.flags & 0x0010) != 0;
            return std::nullopt;
        }
        case 4:  // archive encryption header: the rest cannot be read
            return encrypted();
        case 5: {  // end of archive; 0x0001: not the last volume
            int p = block.fields;
            const auto end_flags = vint(block.header, p, block.fields_end);
            if (!end_flags)
                return damaged(Damage::BadHeader);
            return finish((*end_flags & 0x0001) || split_after);
        }
        default:
            return std::nullopt;
        }
    }

    // The main archive header: whether the archive is a volume of a set,
    // solid, and which volume it is. False when its fields are damaged.
    bool rar5_archive(const Rar5Block& block)
    {
        int p = block.fields;
        const auto archive_flags = vint(block.header, p, block.fields_end);
        if (!archive_flags)
            return false;
        info_.is_volume = *archive_flags & 0x0001;
        info_.solid = *archive_flags & 0x0004;
        if (!(*archive_flags & 0x0002)) {
            info_.volume_number = 0;
            return true;
        }
        const auto number = vint(block.header, p, block.fields_end);
        if (!number || *number > static_cast<quint64>(kMaxVolumes))
            return false;
        info_.volume_number = static_cast<qint64>(*number);
        return true;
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

// Why a set cannot be listed, naming the volume.
struct SetFault {
    RarProblem problem = RarProblem::None;
    QString volume;
    QString error;
};

RarListing failed(RarListing listing, const SetFault& fault)
{
    return failed(std::move(listing), fault.problem, fault.volume, fault.error);
}

SetFault not_continued(const QString& volume, const QString& entry)
{
    return {RarProblem::DamagedVolume, volume,
            QStringLiteral("damaged volume %1: %2 is not continued").arg(volume, entry)};
}

// Why a volume's walk ends the listing, if it does.
std::optional<SetFault> walk_fault(const VolumeInfo& info, bool first, const QString& volume)
{
    switch (info.end) {
    case VolumeEnd::NotRar:
        if (first)
            return SetFault{RarProblem::NotRar, volume, QStringLiteral("%1 is not a RAR archive").arg(volume)};
        return SetFault{RarProblem::DamagedVolume, volume,
                        QStringLiteral("damaged volume %1: it is not a RAR volume").arg(volume)};
    case VolumeEnd::Damaged:
        return SetFault{RarProblem::DamagedVolume, volume,
                        QStringLiteral("damaged or incomplete volume %1: it %2").arg(volume, info.why)};
    case VolumeEnd::Encrypted:
        return SetFault{RarProblem::Encrypted, volume, QStringLiteral("%1 is encrypted").arg(volume)};
    case VolumeEnd::Unreadable:
        return SetFault{RarProblem::Unreadable, volume,
                        QStringLiteral("cannot read volume %1: %2").arg(volume, info.why)};
    case VolumeEnd::OldFormat:
        return SetFault{RarProblem::OldFormat, volume, QStringLiteral("%1 is in the RAR 1.4 format").arg(volume)};
    case VolumeEnd::Last:
    case VolumeEnd::Continues:
        break;
    }
    return std::nullopt;
}

// Whether volume `index` (from 0) after the first belongs to the set the
// first one began: the same format, marked as a volume, and numbered as
// `index` when its header gives a number.
bool belongs_to_set(const VolumeInfo& info, const RarListing& listing, int index)
{
    return info.format == listing.format && info.is_volume && (info.volume_number < 0 || info.volume_number == index);
}

// Adds the files of a volume to entries: a file split across volumes is
// listed once, with the checksum its last part carries. open_split says
// whether the last entry continues in the next volume, before and after.
std::optional<SetFault> add_pieces(std::vector<RarEntry>& entries, bool& open_split, const std::vector<Piece>& pieces,
                                   const QString& volume)
{
    for (const Piece& piece : pieces) {
        if (!piece.split_before) {
            if (open_split)
                return not_continued(volume, entries.back().name);
            entries.push_back(piece.entry);
            if (piece.split_after)
                entries.back().has_crc = false;  // until its last part
        } else if (open_split && !entries.empty() && entries.back().name == piece.entry.name) {
            // The rest of the file the previous volume ended in; its last part
            // carries the checksum of the whole file.
            if (!piece.split_after) {
                entries.back().has_crc = piece.entry.has_crc;
                entries.back().crc = piece.entry.crc;
            }
        } else {
            const QString what = entries.empty() ? QStringLiteral("the set") : entries.back().name;
            return SetFault{RarProblem::DamagedVolume, volume,
                            QStringLiteral("damaged volume %1: it does not continue %2").arg(volume, what)};
        }
        open_split = piece.split_after;
    }
    return std::nullopt;
}

// How much of each volume makes up the set's stream: only RAR 4 readers stop
// at an end block (later formats keep every byte), and the last volume is
// read to its end in any case.
void settle_stream_ends(RarListing& listing)
{
    if (listing.format != 4)
        for (int i = 0; i < listing.volumes.size(); ++i)
            listing.stream_ends[static_cast<size_t>(i)] = QFileInfo(listing.volumes.at(i)).size();
    listing.stream_ends.back() = QFileInfo(listing.volumes.last()).size();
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
        if (const auto fault = walk_fault(info, index == 0, volume))
            return failed(listing, *fault);
        if (index == 0) {
            listing.format = info.format;
            listing.solid = info.solid;
        } else if (!belongs_to_set(info, listing, index)) {
            return failed(
                listing, RarProblem::DamagedVolume, volume,
                QStringLiteral("damaged volume %1: it is not volume %2 of this set").arg(volume).arg(index + 1));
        }
        if (const auto fault = add_pieces(listing.entries, open_split, info.pieces, volume))
            return failed(listing, *fault);
        if (info.end == VolumeEnd::Last) {
            if (open_split)
                return failed(listing, not_continued(volume, listing.entries.back().name));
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
    settle_stream_ends(listing);
    listing.ok = true;
    return listing;
}

}  // namespace hrd
