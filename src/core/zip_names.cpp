#include "core/zip_names.h"

#include "core/path_safety.h"

#include <QSet>
#include <QTextCodec>
#include <zlib.h>

namespace hrd {

namespace {

constexpr uint16_t kUtf8Flag = 0x0800;
constexpr uint8_t kBackslash = 0x5C;

// IBM code page 437, bytes 0x80 to 0xFF.
constexpr char16_t kIbm437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

bool is_utf8(const QByteArray& bytes)
{
    QTextCodec::ConverterState state;
    QTextCodec::codecForMib(106)->toUnicode(bytes.constData(), bytes.size(), &state);
    return state.invalidChars == 0 && state.remainingChars == 0;
}

// The Unicode path field's name, when it is of version 1 and made for this
// very stored name (its CRC-32 matches); a field left over from an older
// name is ignored.
std::optional<QString> unicode_field_name(const ZipNameFacts& facts)
{
    const QByteArray& field = facts.unicode_field;
    if (field.size() < 5 || static_cast<uint8_t>(field[0]) != 1)
        return std::nullopt;
    uint32_t crc = 0;
    for (int i = 4; i >= 1; --i)
        crc = (crc << 8) | static_cast<uint8_t>(field[i]);
    const auto actual =
        static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(facts.raw_name.constData()),
                                    static_cast<uInt>(facts.raw_name.size())));
    const QByteArray name = field.mid(5);
    if (crc != actual || !is_utf8(name))
        return std::nullopt;
    return QString::fromUtf8(name);
}

// A byte that leads a double-byte character in the East Asian code pages
// (Shift_JIS, GBK, Big5, UHC) and one that may follow it.
bool leads_double_byte(uint8_t byte)
{
    return byte >= 0x81 && byte <= 0xFE;
}
bool may_trail(uint8_t byte)
{
    return byte >= 0x40 && byte <= 0xFE && byte != 0x7F;
}

// The name in IBM437. A "\" that is the second byte of what would be a
// double-byte character elsewhere is marked by a zero character (kept, not
// a separator): a name in such a code page stays one name, though its
// letters are not read right.
QString from_ibm437(const QByteArray& raw)
{
    QString name;
    name.reserve(raw.size());
    for (int i = 0; i < raw.size(); ++i) {
        const auto byte = static_cast<uint8_t>(raw[i]);
        name += byte < 0x80 ? QChar(byte) : QChar(kIbm437High[byte - 0x80]);
        if (leads_double_byte(byte) && i + 1 < raw.size() && may_trail(static_cast<uint8_t>(raw[i + 1]))) {
            const auto trail = static_cast<uint8_t>(raw[++i]);
            name += trail == kBackslash ? QChar(0) : (trail < 0x80 ? QChar(trail) : QChar(kIbm437High[trail - 0x80]));
        }
    }
    return name;
}

QString from_legacy(const QByteArray& raw, LegacyCodePage legacy)
{
    if (legacy == LegacyCodePage::ShiftJis) {
        // Windows' variant: 0x5C is the backslash there, not the yen sign.
        QTextCodec* codec = QTextCodec::codecForName("windows-31j");
        if (!codec)
            codec = QTextCodec::codecForName("Shift_JIS");
        if (codec)
            return codec->toUnicode(raw);
    }
    return from_ibm437(raw);
}

// "/" stays, "\" becomes "/" where it separates and "_" where it is part of a
// name, and the marks of from_ibm437 become "_".
QString with_separators(QString name, bool backslash_separates)
{
    name.replace(QLatin1Char('\\'), backslash_separates ? QLatin1Char('/') : QLatin1Char('_'));
    name.replace(QChar(0), QLatin1Char('_'));
    return name;
}

constexpr uint32_t kTypeMask = 0170000;
constexpr uint32_t kFolderType = 0040000;
constexpr uint32_t kFileType = 0100000;
constexpr uint32_t kLinkType = 0120000;
constexpr uint32_t kDosFolder = 0x10;

}  // namespace

bool zip_host_uses_backslash(uint8_t host)
{
    return host == 0 || host == 6 || host == 11 || host == 14;
}

QString zip_entry_name(const ZipNameFacts& facts, LegacyCodePage legacy)
{
    const bool windows_like = zip_host_uses_backslash(facts.host);
    if (facts.flags & kUtf8Flag)
        return with_separators(QString::fromUtf8(facts.raw_name), windows_like);
    if (const std::optional<QString> unicode = unicode_field_name(facts))
        return with_separators(*unicode, windows_like);
    if (!windows_like && is_utf8(facts.raw_name))
        return with_separators(QString::fromUtf8(facts.raw_name), false);
    return with_separators(from_legacy(facts.raw_name, legacy), windows_like);
}

ZipEntryKind zip_entry_kind(const ZipNameFacts& facts, const QString& name)
{
    if (name.endsWith(QLatin1Char('/')))
        return ZipEntryKind::Folder;
    // Hosts other than the MS-DOS family keep a Unix mode in the high bits
    // when they keep one at all (Info-ZIP, macOS, ...).
    const uint32_t mode = zip_host_uses_backslash(facts.host) ? 0 : facts.external >> 16;
    switch (mode & kTypeMask) {
    case kFolderType:
        return ZipEntryKind::Folder;
    case kLinkType:
        return ZipEntryKind::Symlink;
    case kFileType:
        return ZipEntryKind::File;
    case 0:
        return (facts.external & kDosFolder) ? ZipEntryKind::Folder : ZipEntryKind::File;
    default:
        return ZipEntryKind::Other;
    }
}

std::optional<NameClash> find_name_clash(const std::vector<ListedName>& entries)
{
    // Every folder a path needs: the entry itself when it is one, and every
    // folder above it.
    QHash<QString, QString> folders;  // cleaned folder path -> the entry that needs it
    for (const ListedName& entry : entries) {
        QString path = clean_entry_path(entry.name);
        if (path.endsWith(QLatin1Char('/')))
            path.chop(1);
        if (path.isEmpty())
            continue;
        if (entry.is_folder)
            folders.insert(path, entry.name);
        for (int slash = path.indexOf(QLatin1Char('/')); slash > 0; slash = path.indexOf(QLatin1Char('/'), slash + 1))
            folders.insert(path.left(slash), entry.name);
    }
    for (const ListedName& entry : entries) {
        if (entry.is_folder)
            continue;
        const auto it = folders.constFind(clean_entry_path(entry.name));
        if (it != folders.constEnd())
            return NameClash{entry.name, it.value()};
    }
    return std::nullopt;
}

}  // namespace hrd
