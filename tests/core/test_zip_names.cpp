// How a ZIP entry's name and kind are decided from its directory record, and
// which pairs of entries cannot both be written.

#include "core/zip_names.h"

#include <QtTest>
#include <zlib.h>

using namespace hrd;

namespace {

// Builds the data of a ZIP Unicode Path extra field: version byte 1, the CRC-32 of the raw name,
// then the UTF-8 name. A reader uses the checksum to tell whether the field still belongs to the
// stored name. A nonzero crc_change is XORed into it, so the field then looks left over from
// another name.
QByteArray unicode_field(const QByteArray& raw, const QByteArray& utf8, uint32_t crc_change = 0)
{
    QByteArray field(1, char(1));
    const auto crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(raw.constData()), uInt(raw.size()))) ^ crc_change;
    // ZIP stores numbers with the lowest byte first, so the bytes are shifted out one by one and
    // the host's byte order does not matter.
    for (int i = 0; i < 4; ++i)
        field.append(char((crc >> (8 * i)) & 0xFF));
    return field + utf8;
}

constexpr uint8_t kDos = 0;
constexpr uint8_t kUnix = 3;
constexpr uint8_t kNtfs = 11;
// Bit 11 of an entry's general purpose flags, which declares the name to be UTF-8.
constexpr uint16_t kUtf8 = 0x800;

}  // namespace

// Each slot ending in _data fills a table, and QtTest runs the slot of the same name once per row.
// A new case is one more row there.
class TestZipNames : public QObject {
    Q_OBJECT

private slots:
    void names_data()
    {
        // The code page, flags and host travel as int, a type QtTest can already store and print;
        // names() casts them back.
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<int>("flags");
        QTest::addColumn<int>("host");
        QTest::addColumn<QByteArray>("unicode");
        QTest::addColumn<int>("legacy");
        QTest::addColumn<QString>("name");
        const int ibm = int(LegacyCodePage::Ibm437);
        const int sjis = int(LegacyCodePage::ShiftJis);
        // As UTF-8 the two bytes give U+00E9, as IBM437 they give U+251C U+2310, so the resulting
        // name shows which decoding was chosen.
        const QByteArray e_acute = "caf\xc3\xa9.txt";  // valid UTF-8, also two IBM437 letters
        QTest::newRow("UTF-8 flag") << e_acute << int(kUtf8) << int(kDos) << QByteArray() << ibm
                                    << QStringLiteral("caf\u00e9.txt");
        QTest::newRow("legacy name that is valid UTF-8, from MS-DOS")
            << e_acute << 0 << int(kDos) << QByteArray() << ibm << QStringLiteral("caf\u251c\u2310.txt");
        QTest::newRow("no flag, from Unix: its locale's UTF-8")
            << e_acute << 0 << int(kUnix) << QByteArray() << ibm << QStringLiteral("caf\u00e9.txt");
        // A lone 0x82 is a UTF-8 continuation byte with no lead byte, so the UTF-8 reading fails
        // and the name falls back to IBM437, where 0x82 is U+00E9.
        QTest::newRow("no flag, from Unix, not UTF-8: legacy")
            << QByteArray("caf\x82.txt") << 0 << int(kUnix) << QByteArray() << ibm << QStringLiteral("caf\u00e9.txt");
        QTest::newRow("Unicode path field for its name")
            << QByteArray("File \x94.txt") << 0 << int(kDos) << unicode_field("File \x94.txt", "File \xc3\xb6.txt")
            << ibm << QStringLiteral("File \u00f6.txt");
        // The change of 1 flips the lowest checksum bit, so "Other.txt" must be ignored. The name
        // comes from the raw bytes instead: 0x94 is U+00F6 in IBM437.
        QTest::newRow("Unicode path field left from another name")
            << QByteArray("File \x94.txt") << 0 << int(kDos) << unicode_field("File \x94.txt", "Other.txt", 1) << ibm
            << QStringLiteral("File \u00f6.txt");
        QTest::newRow("flag before the field") << QByteArray("a.txt") << int(kUtf8) << int(kDos)
                                               << unicode_field("a.txt", "b.txt") << ibm << QStringLiteral("a.txt");
        QTest::newRow("backslash separates on MS-DOS")
            << QByteArray("dir\\a.txt") << 0 << int(kDos) << QByteArray() << ibm << QStringLiteral("dir/a.txt");
        QTest::newRow("backslash separates on NTFS, UTF-8") << QByteArray("dir\\a.txt") << int(kUtf8) << int(kNtfs)
                                                            << QByteArray() << ibm << QStringLiteral("dir/a.txt");
        // A Unix backslash is no separator, but it is not kept either: it becomes "_", so the
        // entry stays a single file instead of gaining a folder.
        QTest::newRow("backslash is part of a Unix name")
            << QByteArray("dir\\a.txt") << 0 << int(kUnix) << QByteArray() << ibm << QStringLiteral("dir_a.txt");
        // 0x95 0x5C is one letter, U+8868, and 0x82 0xBE is U+3060. Only the last 0x5C stands
        // alone and becomes "/", so bytes must not be replaced before the letters are known.
        QTest::newRow("Shift_JIS name with 0x5C inside a letter, read as Shift_JIS")
            << QByteArray("\x95\\\x82\xbe\\a.txt") << 0 << int(kNtfs) << QByteArray() << sjis
            << QStringLiteral("\u8868\u3060/a.txt");
        // With the wrong code page the 0x5C after 0x95 becomes "_" and not "/", so no false folder
        // appears. The later 0x5C still separates.
        QTest::newRow("Shift_JIS name with 0x5C inside a letter, read as IBM437")
            << QByteArray("\x95\\\x82\xbe\\a.txt") << 0 << int(kNtfs) << QByteArray() << ibm
            << QStringLiteral("\u00f2_\u00e9\u255b/a.txt");
        // The slash must survive, because zip_entry_kind() takes a trailing slash as the sign of a
        // folder.
        QTest::newRow("folder keeps its slash")
            << QByteArray("Samples/Low/") << 0 << int(kUnix) << QByteArray() << ibm << QStringLiteral("Samples/Low/");
    }
    void names()
    {
        QFETCH(QByteArray, raw);
        QFETCH(int, flags);
        QFETCH(int, host);
        QFETCH(QByteArray, unicode);
        QFETCH(int, legacy);
        QFETCH(QString, name);
        ZipNameFacts facts;
        facts.raw_name = raw;
        facts.flags = uint16_t(flags);
        facts.host = uint8_t(host);
        facts.unicode_field = unicode;
        QCOMPARE(zip_entry_name(facts, LegacyCodePage(legacy)), name);
    }

    void kinds_data()
    {
        QTest::addColumn<int>("host");
        // The upper 16 bits hold the Unix mode, and the low byte holds the MS-DOS attributes,
        // where 0x10 means a folder.
        QTest::addColumn<quint32>("external");
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("kind");
        const int file = int(ZipEntryKind::File);
        const int folder = int(ZipEntryKind::Folder);
        // The mode says regular file, yet the slash in the name wins.
        QTest::newRow("trailing slash") << int(kUnix) << quint32(0100644u << 16) << "a/" << folder;
        QTest::newRow("Unix file") << int(kUnix) << quint32(0100644u << 16) << "a" << file;
        QTest::newRow("Unix mode without type bits") << int(kUnix) << quint32(0644u << 16) << "a" << file;
        QTest::newRow("Unix folder mode, no slash") << int(kUnix) << quint32(0040755u << 16) << "a" << folder;
        QTest::newRow("Unix link") << int(kUnix) << quint32(0120777u << 16) << "a" << int(ZipEntryKind::Symlink);
        QTest::newRow("Unix pipe") << int(kUnix) << quint32(0010644u << 16) << "a" << int(ZipEntryKind::Other);
        QTest::newRow("MS-DOS folder attribute, no slash") << int(kDos) << quint32(0x10) << "def" << folder;
        QTest::newRow("MS-DOS file") << int(kDos) << quint32(0x20) << "abc" << file;
        // Without type bits the mode cannot tell a file from a folder, so the MS-DOS attribute
        // decides even for a Unix host.
        QTest::newRow("Unix mode without type bits, MS-DOS folder attribute")
            << int(kUnix) << quint32((0755u << 16) | 0x10) << "dir2" << folder;
        // The same high bits mean a link in the "Unix link" row. They count only when the host is
        // Unix.
        QTest::newRow("MS-DOS host ignores high bits") << int(kDos) << quint32(0120777u << 16) << "a" << file;
    }
    void kinds()
    {
        QFETCH(int, host);
        QFETCH(quint32, external);
        QFETCH(QString, name);
        QFETCH(int, kind);
        ZipNameFacts facts;
        facts.host = uint8_t(host);
        facts.external = external;
        QCOMPARE(int(zip_entry_kind(facts, name)), kind);
    }

    void clashes_data()
    {
        QTest::addColumn<QStringList>("names");  // a trailing "/" marks a folder entry
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("folder");
        // An empty file column means that no clash is expected; clashes() derives the expected
        // has_value() from it.
        QTest::newRow("none") << QStringList{"a/", "a/b", "c"} << ""
                              << "";
        QTest::newRow("file then folder entry") << QStringList{"a", "a/"} << "a"
                                                << "a/";
        QTest::newRow("file above another entry") << QStringList{"x/a", "x/a/b.wav"} << "x/a"
                                                  << "x/a/b.wav";
        // "./a" cleans to "a" and "a/../a/b" to "a/b", so "a" would have to be both file and
        // folder. The clash reports the names as listed, not as cleaned.
        QTest::newRow("after cleaning") << QStringList{"./a", "a/../a/b"} << "./a"
                                        << "a/../a/b";
        QTest::newRow("same file twice is no clash") << QStringList{"a", "a"} << ""
                                                     << "";
    }
    void clashes()
    {
        QFETCH(QStringList, names);
        QFETCH(QString, file);
        QFETCH(QString, folder);
        std::vector<ListedName> listed;
        for (const QString& name : names)
            listed.push_back({name, name.endsWith('/')});
        const std::optional<NameClash> clash = find_name_clash(listed);
        QCOMPARE(clash.has_value(), !file.isEmpty());
        if (clash) {
            QCOMPARE(clash->file, file);
            QCOMPARE(clash->folder, folder);
        }
    }
};

QTEST_GUILESS_MAIN(TestZipNames)
#include "test_zip_names.moc"
