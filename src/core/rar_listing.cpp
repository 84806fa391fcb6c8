#include "core/rar_listing.h"

#include <locale.h>

#include <archive.h>
#include <archive_entry.h>

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

#include <memory>
#include <optional>

namespace hrd {

namespace {

const QRegularExpression& part_pattern()
{
    static const QRegularExpression re(QStringLiteral("^(.*\\.part)(\\d+)(\\.rar)$"),
                                       QRegularExpression::CaseInsensitiveOption);
    return re;
}

// The volume that follows `volume` in its set, by name.
QString next_volume_name(const QString& volume)
{
    const QRegularExpressionMatch m = part_pattern().match(volume);
    if (m.hasMatch()) {
        const QString digits = m.captured(2);
        const QString next = QString::number(digits.toLongLong() + 1).rightJustified(digits.size(), QLatin1Char('0'));
        return m.captured(1) + next + m.captured(3);
    }
    // Old style names: X.rar, X.r00, X.r01, ...
    static const QRegularExpression old_style(QStringLiteral("^(.*\\.)(rar|r(\\d\\d))$"),
                                              QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch o = old_style.match(volume);
    if (o.hasMatch()) {
        const int n = o.captured(3).isEmpty() ? 0 : o.captured(3).toInt() + 1;
        return o.captured(1) + QStringLiteral("r%1").arg(n, 2, 10, QLatin1Char('0'));
    }
    return volume + QStringLiteral(" (next volume)");
}

// Reads the block headers of one volume to see whether another volume follows.
class VolumeWalker {
public:
    explicit VolumeWalker(const QString& path) : file_(path) {}

    enum class Result { Last, ContinuesInNext, Damaged, Unknown };

    Result walk()
    {
        if (!file_.open(QIODevice::ReadOnly))
            return Result::Damaged;
        size_ = file_.size();
        const QByteArray head = read_at(0, std::min<qint64>(size_, 1024 * 1024));
        static const QByteArray rar4("Rar!\x1a\x07\x00", 7);
        static const QByteArray rar5("Rar!\x1a\x07\x01\x00", 8);
        const int at5 = head.indexOf(rar5);
        const int at4 = head.indexOf(rar4);
        if (at5 >= 0 && (at4 < 0 || at5 <= at4))
            return walk_rar5(at5 + rar5.size());
        if (at4 >= 0)
            return walk_rar4(at4 + rar4.size());
        return Result::Damaged;
    }

private:
    QByteArray read_at(qint64 pos, qint64 count)
    {
        if (pos < 0 || count <= 0 || !file_.seek(pos))
            return {};
        return file_.read(count);
    }

    static quint32 u16(const QByteArray& b, int at)
    {
        return static_cast<quint8>(b[at]) | (static_cast<quint8>(b[at + 1]) << 8);
    }
    static quint32 u32(const QByteArray& b, int at)
    {
        return u16(b, at) | (u16(b, at + 2) << 16);
    }

    // RAR 1.5 - 4.x: blocks of HEAD_CRC(2) HEAD_TYPE(1) HEAD_FLAGS(2) HEAD_SIZE(2)
    // followed by ADD_SIZE(4) when the flags have 0x8000; file and service
    // headers always carry PACK_SIZE, plus HIGH_PACK_SIZE with flag 0x100.
    Result walk_rar4(qint64 pos)
    {
        bool last_file_split_after = false;
        while (pos < size_) {
            const QByteArray h = read_at(pos, 36);
            if (h.size() < 7)
                return Result::Damaged;
            const quint8 type = static_cast<quint8>(h[2]);
            const quint32 flags = u16(h, 3);
            const quint32 head_size = u16(h, 5);
            if (head_size < 7)
                return Result::Damaged;
            quint64 add = 0;
            if (type == 0x74 || type == 0x7a) {
                if (h.size() < 11)
                    return Result::Damaged;
                add = u32(h, 7);
                if (flags & 0x100) {
                    if (h.size() < 36)
                        return Result::Damaged;
                    add |= static_cast<quint64>(u32(h, 32)) << 32;
                }
            } else if (flags & 0x8000) {
                if (h.size() < 11)
                    return Result::Damaged;
                add = u32(h, 7);
            }
            if (type == 0x74)
                last_file_split_after = (flags & 0x02) != 0;
            if (type == 0x7b)  // end of archive; 0x0001: the set continues in the next volume
                return (flags & 0x0001) || last_file_split_after ? Result::ContinuesInNext : Result::Last;
            pos += static_cast<qint64>(head_size + add);
        }
        if (pos > size_)
            return Result::Damaged;  // the last block runs past the end of the file
        return last_file_split_after ? Result::ContinuesInNext : Result::Last;
    }

    // Reads a RAR 5 variable-length number at b[at], advancing at.
    static std::optional<quint64> vint(const QByteArray& b, int& at)
    {
        quint64 value = 0;
        for (int shift = 0; shift < 70 && at < b.size(); shift += 7) {
            const quint8 byte = static_cast<quint8>(b[at++]);
            value |= static_cast<quint64>(byte & 0x7f) << shift;
            if (!(byte & 0x80))
                return value;
        }
        return std::nullopt;
    }

    // RAR 5: blocks of CRC32(4) HeaderSize(vint) then HeaderSize bytes of
    // Type, Flags, [ExtraSize], [DataSize], ..., then DataSize bytes.
    Result walk_rar5(qint64 pos)
    {
        bool last_file_split_after = false;
        while (pos < size_) {
            const QByteArray start = read_at(pos, 4 + 10);
            int at = 4;
            const auto header_size = vint(start, at);
            if (!header_size || *header_size == 0 || *header_size > 2 * 1024 * 1024)
                return Result::Damaged;
            const qint64 header_start = pos + at;
            const QByteArray h = read_at(header_start, static_cast<qint64>(*header_size));
            if (h.size() != static_cast<int>(*header_size))
                return Result::Damaged;
            int p = 0;
            const auto type = vint(h, p);
            const auto flags = vint(h, p);
            if (!type || !flags)
                return Result::Damaged;
            if (*flags & 0x0001 && !vint(h, p))
                return Result::Damaged;
            quint64 data_size = 0;
            if (*flags & 0x0002) {
                const auto d = vint(h, p);
                if (!d)
                    return Result::Damaged;
                data_size = *d;
            }
            if (*type == 4)  // encrypted headers: the rest cannot be read
                return Result::Unknown;
            if (*type == 2)  // file header; 0x0010: data continues in the next volume
                last_file_split_after = (*flags & 0x0010) != 0;
            if (*type == 5) {  // end of archive; 0x0001: not the last volume
                const auto end_flags = vint(h, p);
                if (!end_flags)
                    return Result::Damaged;
                return (*end_flags & 0x0001) || last_file_split_after ? Result::ContinuesInNext
                                                                       : Result::Last;
            }
            pos = header_start + static_cast<qint64>(*header_size) + static_cast<qint64>(data_size);
        }
        if (pos > size_)
            return Result::Damaged;
        return last_file_split_after ? Result::ContinuesInNext : Result::Last;
    }

    QFile file_;
    qint64 size_ = 0;
};

#ifndef _WIN32
// libarchive hands out entry names converted through the thread's character
// set; under the "C" locale non-ASCII names would come back empty. List with a
// UTF-8 character set on this thread only.
class Utf8NamesOnThisThread {
public:
    Utf8NamesOnThisThread()
    {
        utf8_ = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        if (utf8_)
            previous_ = uselocale(utf8_);
    }
    ~Utf8NamesOnThisThread()
    {
        if (utf8_) {
            uselocale(previous_);
            freelocale(utf8_);
        }
    }
    Utf8NamesOnThisThread(const Utf8NamesOnThisThread&) = delete;
    Utf8NamesOnThisThread& operator=(const Utf8NamesOnThisThread&) = delete;

private:
    locale_t utf8_ = static_cast<locale_t>(nullptr);
    locale_t previous_ = static_cast<locale_t>(nullptr);
};
#endif

QString entry_name(archive_entry* entry)
{
    if (const char* utf8 = archive_entry_pathname_utf8(entry))
        return QString::fromUtf8(utf8);
    if (const char* local = archive_entry_pathname(entry))
        return QString::fromLocal8Bit(local);
    return {};
}

}  // namespace

int64_t RarListing::total_size() const
{
    int64_t total = 0;
    for (const RarEntry& entry : entries)
        total += entry.size;
    return total;
}

QStringList rar_volume_files(const QString& first_volume)
{
    if (!QFileInfo(first_volume).isFile())
        return {};
    QStringList volumes{first_volume};
    if (!part_pattern().match(first_volume).hasMatch())
        return volumes;
    for (QString next = next_volume_name(first_volume); QFileInfo(next).isFile();
         next = next_volume_name(next))
        volumes << next;
    return volumes;
}

RarListing list_rar_set(const QString& first_volume)
{
    RarListing listing;
    listing.volumes = rar_volume_files(first_volume);
    if (listing.volumes.isEmpty()) {
        listing.error = QStringLiteral("cannot read %1").arg(first_volume);
        return listing;
    }

#ifndef _WIN32
    const Utf8NamesOnThisThread utf8_names;
#endif
    // Each volume is listed on its own: given the whole set, libarchive stops at
    // the end of a volume that ends exactly where a file ends. A file split
    // across volumes shows up in each of them; it is listed once.
    QSet<QString> seen;
    for (const QString& volume : listing.volumes) {
        std::unique_ptr<archive, int (*)(archive*)> reader(archive_read_new(), &archive_read_free);
        archive_read_support_format_rar(reader.get());
        archive_read_support_format_rar5(reader.get());
        if (archive_read_open_filename(reader.get(), QFile::encodeName(volume).constData(), 64 * 1024) != ARCHIVE_OK) {
            listing.error = QStringLiteral("cannot read %1: %2")
                                .arg(volume, QString::fromUtf8(archive_error_string(reader.get())));
            listing.entries.clear();
            return listing;
        }
        for (;;) {
            archive_entry* entry = nullptr;
            const int r = archive_read_next_header(reader.get(), &entry);
            if (r == ARCHIVE_EOF)
                break;
            if (r < ARCHIVE_WARN) {
                const char* why = archive_error_string(reader.get());
                listing.error = QStringLiteral("cannot list %1: %2")
                                    .arg(volume, why ? QString::fromUtf8(why) : QStringLiteral("read error"));
                listing.entries.clear();
                return listing;
            }
            RarEntry item;
            item.name = entry_name(entry);
            item.is_dir = archive_entry_filetype(entry) == AE_IFDIR;
            if (item.is_dir && !item.name.endsWith(QLatin1Char('/')) && !item.name.endsWith(QLatin1Char('\\')))
                item.name += QLatin1Char('/');
            item.size = item.is_dir || !archive_entry_size_is_set(entry) ? 0 : archive_entry_size(entry);
            if (seen.contains(item.name))
                continue;
            seen.insert(item.name);
            listing.entries.push_back(item);
        }
    }

    // libarchive lists a set with a missing volume without complaint: the last
    // present volume's own headers tell whether another one should follow.
    const QString last = listing.volumes.last();
    switch (VolumeWalker(last).walk()) {
    case VolumeWalker::Result::ContinuesInNext:
        listing.error = QStringLiteral("missing volume %1").arg(next_volume_name(last));
        listing.entries.clear();
        return listing;
    case VolumeWalker::Result::Damaged:
        listing.error = QStringLiteral("damaged or incomplete volume %1").arg(last);
        listing.entries.clear();
        return listing;
    case VolumeWalker::Result::Last:
    case VolumeWalker::Result::Unknown:
        break;
    }
    listing.ok = true;
    return listing;
}

}  // namespace hrd
