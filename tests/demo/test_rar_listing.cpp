// The header pass over RAR sets (ours and ones the RAR archiver wrote): the
// entries, the completeness check of the volume headers, volume names, and
// the size table that follows unar's output lines (a real run and a recorded one).

#include "core/extractor.h"
#include "core/extractor_output.h"
#include "core/line_process.h"
#include "core/rar_listing.h"
#include "demo/rar_writer.h"
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <map>

#include <zlib.h>

using namespace hrd;
using demo::RarItem;

namespace {

QByteArray pattern(int size, int seed)
{
    QByteArray data(size, '\0');
    for (int i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 7 + seed * 13 + i / 251) & 0xff);
    return data;
}

std::vector<RarItem> sample_items()
{
    return {
        {"Samples", {}, true},
        {"Samples/Low", {}, true},
        {"Samples/Low/a.wav", pattern(1234, 1), false},
        {"Samples/Low/big.wav", pattern(250000, 2), false},  // spans several volumes
        {QString::fromUtf8("Samples/Caf\xc3\xa9 \xc3\x9cn\xc3\xaf.wav"), pattern(800, 3), false},
        {"Samples/empty.txt", {}, false},
        {"Samples/High/b.wav", pattern(70000, 4), false},
    };
}

// Entry name as listed: "/" separators, folders with a trailing "/".
QString listed_name(const RarItem& item)
{
    return item.is_dir ? item.name + '/' : item.name;
}

void put16(QByteArray& out, quint32 v)
{
    out.append(char(v & 0xff));
    out.append(char((v >> 8) & 0xff));
}

void put32(QByteArray& out, quint32 v)
{
    put16(out, v & 0xffff);
    put16(out, v >> 16);
}

// A RAR 4 block: HEAD_CRC (low half of the CRC32 from HEAD_TYPE on), type, flags, size, fields.
QByteArray rar4_block(quint8 type, quint32 flags, const QByteArray& fields)
{
    QByteArray h;
    h.append(char(type));
    put16(h, flags);
    put16(h, quint32(7 + fields.size()));
    h += fields;
    QByteArray out;
    put16(out, crc32(0, reinterpret_cast<const Bytef*>(h.constData()), uInt(h.size())) & 0xffff);
    return out + h;
}

// A RAR 4 archive of one stored file header with a 64-bit packed size and
// the given raw name (flags: more file header flags), and no data after it.
QByteArray rar4_with_file_header(quint64 packed_size, const QByteArray& name, quint32 flags = 0)
{
    QByteArray fields;
    put32(fields, quint32(packed_size));        // PACK_SIZE
    put32(fields, 4);                           // UNP_SIZE
    fields.append(char(2));                     // HOST_OS
    put32(fields, 0);                           // FILE_CRC
    put32(fields, 0);                           // FTIME
    fields.append(char(20));                    // UNP_VER
    fields.append(char(0x30));                  // METHOD: stored
    put16(fields, quint32(name.size()));        // NAME_SIZE
    put32(fields, 0x20);                        // ATTR
    put32(fields, quint32(packed_size >> 32));  // HIGH_PACK_SIZE
    put32(fields, 0);                           // HIGH_UNP_SIZE
    fields += name;
    return QByteArray("Rar!\x1a\x07\x00", 7) + rar4_block(0x73, 0, QByteArray(6, '\0'))
           + rar4_block(0x74, 0x8000 | 0x100 | flags, fields);
}

QByteArray byte_string(std::initializer_list<int> values)
{
    QByteArray out;
    for (const int value : values)
        out.append(char(value));
    return out;
}

bool truncate_by(const QString& path, qint64 bytes)
{
    QFile f(path);
    return f.open(QIODevice::ReadWrite) && f.resize(f.size() - bytes);
}

}  // namespace

class TestRarListing : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { test::isolate_user_folders(); }

    void complete_set_data()
    {
        QTest::addColumn<qint64>("volume_size");
        QTest::addColumn<int>("digits");
        QTest::newRow("part1 naming") << qint64(60000) << 1;
        QTest::newRow("part01 naming") << qint64(60000) << 2;
        QTest::newRow("one volume") << qint64(10000000) << 1;
        QTest::newRow("ten volumes and more") << qint64(30000) << 1;
    }
    void complete_set()
    {
        QFETCH(qint64, volume_size);
        QFETCH(int, digits);
        QTemporaryDir dir;
        const auto items = sample_items();
        const QStringList volumes = demo::write_rar_set(dir.path(), "Piano", items, volume_size, digits);
        QVERIFY(!volumes.isEmpty());
        // A file of another set beside it is not taken in.
        QVERIFY(!demo::write_rar_set(dir.path(), "Piano Extra", items, volume_size, digits).isEmpty());

        QCOMPARE(rar_volume_files(volumes.first()), volumes);
        const RarListing listing = list_rar_set(volumes.first());
        QVERIFY2(listing.ok, qPrintable(listing.error));
        QCOMPARE(listing.volumes, volumes);
        std::map<QString, int64_t> expected;
        int64_t total = 0;
        for (const RarItem& item : items) {
            expected[listed_name(item)] = item.data.size();
            total += item.data.size();
        }
        std::map<QString, int64_t> listed;
        for (const RarEntry& entry : listing.entries) {
            QVERIFY2(listed.emplace(entry.name, entry.size).second, qPrintable("listed twice: " + entry.name));
            QCOMPARE(entry.is_dir, entry.name.endsWith('/'));
        }
        QCOMPARE(listed, expected);
        QCOMPARE(listing.total_size(), total);
    }

    // A volume that ends exactly where a file ends: listing the set as one
    // stream stops there, so every volume must still be read.
    void volumes_ending_on_file_boundaries()
    {
        QTemporaryDir dir;
        std::vector<RarItem> items;
        items.reserve(6);
        for (int i = 0; i < 6; ++i)
            items.push_back({QStringLiteral("Samples/f%1.wav").arg(i), pattern(1000, i), false});
        const QStringList volumes = demo::write_rar_set(dir.path(), "Even", items, 2000);
        QCOMPARE(volumes.size(), 3);
        const RarListing listing = list_rar_set(volumes.first());
        QVERIFY2(listing.ok, qPrintable(listing.error));
        QCOMPARE(int(listing.entries.size()), 6);
        QCOMPARE(listing.total_size(), int64_t(6000));
    }

    void single_archive()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("Departure Strings.rar");
        QVERIFY(demo::write_rar(path, sample_items()));
        QCOMPARE(rar_volume_files(path), QStringList{path});
        const RarListing listing = list_rar_set(path);
        QVERIFY2(listing.ok, qPrintable(listing.error));
        QCOMPARE(listing.entries.size(), sample_items().size());
    }

    // libarchive alone lists an incomplete set without complaint; the listing
    // must fail and name the volume that is missing.
    void incomplete_set_data()
    {
        QTest::addColumn<int>("removed");          // volume number removed (1-based)
        QTest::addColumn<bool>("drop_end_block");  // also cut the end block off the last present volume
        QTest::addColumn<QString>("missing");      // suffix of the volume named in the error
        QTest::newRow("last volume") << 5 << false << ".part5.rar";
        QTest::newRow("middle volume") << 3 << false << ".part3.rar";
        QTest::newRow("second volume") << 2 << false << ".part2.rar";
        QTest::newRow("no end block, split file") << 3 << true << ".part3.rar";
    }
    void incomplete_set()
    {
        QFETCH(int, removed);
        QFETCH(bool, drop_end_block);
        QFETCH(QString, missing);
        QTemporaryDir dir;
        const QStringList volumes = demo::write_rar_set(dir.path(), "Piano", sample_items(), 70000, 1);
        QCOMPARE(volumes.size(), 5);
        QVERIFY(QFile::remove(volumes.at(removed - 1)));
        if (drop_end_block)
            QVERIFY(truncate_by(volumes.at(removed - 2), 7));

        QCOMPARE(rar_volume_files(volumes.first()), volumes.mid(0, removed - 1));
        const RarListing listing = list_rar_set(volumes.first());
        QVERIFY(!listing.ok);
        QCOMPARE(listing.problem, RarProblem::MissingVolume);
        QCOMPARE(listing.problem_volume, dir.filePath("Piano" + missing));
        QVERIFY2(listing.error.contains(dir.filePath("Piano" + missing)), qPrintable(listing.error));
    }

    void unreadable_sets_data()
    {
        QTest::addColumn<int>("damage");  // 0: first volume missing, 1: not a RAR file, 2: last volume cut short
        QTest::newRow("first volume missing") << 0;
        QTest::newRow("not a RAR file") << 1;
        QTest::newRow("last volume cut short") << 2;
    }
    void unreadable_sets()
    {
        QFETCH(int, damage);
        QTemporaryDir dir;
        const QStringList volumes = demo::write_rar_set(dir.path(), "Piano", sample_items(), 60000, 1);
        QVERIFY(!volumes.isEmpty());
        if (damage == 0) {
            QVERIFY(QFile::remove(volumes.first()));
        } else if (damage == 1) {
            QFile f(volumes.first());
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(QByteArray(4096, 'x'));
        } else {
            QVERIFY(truncate_by(volumes.last(), 5000));
        }
        const RarListing listing = list_rar_set(volumes.first());
        QVERIFY(!listing.ok);
        QVERIFY(!listing.error.isEmpty());
        const RarProblem expected[] = {RarProblem::MissingVolume, RarProblem::NotRar, RarProblem::DamagedVolume};
        QCOMPARE(listing.problem, expected[damage]);
        QCOMPARE(listing.problem_volume, damage == 2 ? volumes.last() : volumes.first());
    }

    // A volume of another set under this set's name is named as damaged.
    void foreign_volume()
    {
        QTemporaryDir dir;
        const QStringList volumes = demo::write_rar_set(dir.path(), "Piano", sample_items(), 60000, 1);
        QTemporaryDir other;
        std::vector<RarItem> items = sample_items();
        for (RarItem& item : items)
            item.name.replace("Samples", "Other");
        const QStringList foreign = demo::write_rar_set(other.path(), "Piano", items, 60000, 1);
        QVERIFY(QFile::remove(volumes.at(2)) && QFile::copy(foreign.at(2), volumes.at(2)));
        const RarListing listing = list_rar_set(volumes.first());
        QVERIFY(!listing.ok);
        QCOMPARE(listing.problem, RarProblem::DamagedVolume);
        QCOMPARE(listing.problem_volume, volumes.at(2));
    }

    // Headers that declare the impossible are damaged, not listed: a packed
    // size near 2^64 (the next block would seem to lie 7 bytes back, on an end
    // block hidden in the name), and a name that decodes to nothing.
    void impossible_headers_data()
    {
        QTest::addColumn<QByteArray>("archive");
        QTest::addColumn<QString>("why");
        const QByteArray end_block = rar4_block(0x7b, 0, QByteArray());
        QTest::newRow("packed size wraps around")
            << rar4_with_file_header(~quint64(0) - 6, end_block) << "is cut short";
        QTest::newRow("name of zero bytes")
            << rar4_with_file_header(0, QByteArray(3, '\0') + "abc") << "has a damaged header";
    }
    void impossible_headers()
    {
        QFETCH(QByteArray, archive);
        QFETCH(QString, why);
        QTemporaryDir dir;
        const QString path = dir.filePath("Broken.rar");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write(archive) == archive.size());
        f.close();
        const RarListing listing = list_rar_set(path);
        QVERIFY(!listing.ok);
        QCOMPARE(listing.problem, RarProblem::DamagedVolume);
        QVERIFY2(listing.error.endsWith(why), qPrintable(listing.error));
        QVERIFY(listing.entries.empty());
    }

    // RAR 4 names with the Unicode flag: an 8-bit name, a zero byte, then a
    // high byte and groups of four 2-bit operations, each group led by its
    // flag byte (0: a byte, 1: a byte with the high byte, 2: two bytes, 3: a
    // run of the 8-bit name, shifted by a correction byte when the length
    // has its top bit).
    void unicode_names_data()
    {
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<QString>("name");
        const QByteArray zero(1, '\0');
        QTest::newRow("no packed half: UTF-8") << QByteArray("Caf\xc3\xa9.wav") << QStringLiteral("Caf\u00e9.wav");
        QTest::newRow("nothing after the zero byte: the 8-bit name")
            << QByteArray("Piano\\a.wav") + zero << "Piano/a.wav";
        // High byte 0x04 (Cyrillic); ops 1, 1, 0, 2: U+0416 twice, "a", U+00E9.
        QTest::newRow("bytes with and without the high byte, and pairs")
            << QByteArray("__a_") + zero + byte_string({0x04, 0b01'01'00'10, 0x16, 0x16, 'a', 0xe9, 0x00})
            << QStringLiteral("\u0416\u0416a\u00e9");
        // Ops 3, 0, 3: runs of 1 + 2 and 3 + 2 from the 8-bit name at the same
        // places ("Caf", "\\Keys") around U+00E9.
        QTest::newRow("runs from the 8-bit name")
            << QByteArray("Caf_\\Keys") + zero + byte_string({0x00, 0b11'00'11'00, 1, 0xe9, 3})
            << QStringLiteral("Caf\u00e9/Keys");
        // A run of 0 + 2 with the correction 0x80 and high byte 0x03: "12" becomes U+03B1 U+03B2.
        QTest::newRow("run with a correction")
            << QByteArray("12") + zero + byte_string({0x03, 0b11'00'00'00, 0x80, 0x80})
            << QStringLiteral("\u03b1\u03b2");
        // A run reaching past the 8-bit name copies zero bytes, which end the name.
        QTest::newRow("run past the 8-bit name")
            << QByteArray("ab") + zero + byte_string({0x00, 0b11'00'00'00, 2}) << "ab";
        // A field that ends inside an operation ends the name before it.
        QTest::newRow("pair cut short") << QByteArray("ab") + zero + byte_string({0x00, 0b00'10'00'00, 'a', 0x41})
                                        << "a";
        QTest::newRow("correction byte missing")
            << QByteArray("ab") + zero + byte_string({0x00, 0b00'11'00'00, 'a', 0x80}) << "a";
    }
    void unicode_names()
    {
        QFETCH(QByteArray, raw);
        QFETCH(QString, name);
        QTemporaryDir dir;
        const QString path = dir.filePath("Names.rar");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        const QByteArray archive = rar4_with_file_header(0, raw, 0x200);
        QVERIFY(f.write(archive) == archive.size());
        f.close();
        const RarListing listing = list_rar_set(path);
        QVERIFY2(listing.ok, qPrintable(listing.error));
        QCOMPARE(int(listing.entries.size()), 1);
        QCOMPARE(listing.entries.front().name, name);
    }

    void volume_names_data()
    {
        QTest::addColumn<QString>("volume");
        QTest::addColumn<QString>("next");
        QTest::newRow("part1") << "Piano.part1.rar"
                               << "Piano.part2.rar";
        QTest::newRow("part9") << "Piano.part9.rar"
                               << "Piano.part10.rar";
        QTest::newRow("part09") << "Piano.part09.rar"
                                << "Piano.part10.rar";
        QTest::newRow("part099") << "Piano.part099.rar"
                                 << "Piano.part100.rar";
        QTest::newRow("largest 64-bit number") << "Set.part9223372036854775807.rar"
                                               << "Set.part9223372036854775808.rar";
        QTest::newRow("beyond 64 bits") << "Set.part99999999999999999999.rar"
                                        << "Set.part100000000000000000000.rar";
        QTest::newRow("upper case") << "P.PART1.RAR"
                                    << "P.PART2.RAR";
        QTest::newRow("old style first") << "Piano.rar"
                                         << "Piano.r00";
        QTest::newRow("old style next") << "Piano.r09"
                                        << "Piano.r10";
        QTest::newRow("old style after r99") << "Piano.r99"
                                             << "Piano.s00";
    }
    void volume_names()
    {
        QFETCH(QString, volume);
        QFETCH(QString, next);
        QCOMPARE(next_volume_name(volume), next);
    }

    // The sets the RAR archiver wrote: RAR 5 volumes starting inside files, and RAR 4.
    void real_sets_data()
    {
        QTest::addColumn<QString>("which");
        QTest::addColumn<int>("format");
        QTest::newRow("RAR 5") << "rar5" << 5;
        QTest::newRow("RAR 4") << "rar4" << 4;
    }
    void real_sets()
    {
        QFETCH(QString, which);
        QFETCH(int, format);
        QTemporaryDir dir;
        const QStringList names = test::copy_real_set(which, dir.path(), "Keys");
        QVERIFY(!names.isEmpty());
        const RarListing listing = list_rar_set(dir.filePath(names.first()));
        QVERIFY2(listing.ok, qPrintable(listing.error));
        QCOMPARE(listing.format, format);
        QCOMPARE(listing.volumes.size(), names.size());
        QStringList files;
        for (const RarEntry& e : listing.entries) {
            if (!e.is_dir) {
                files << e.name;
                QVERIFY2(e.has_crc, qPrintable(e.name));
            }
        }
        files.sort();
        QCOMPARE(files, QStringList(test::real_set_digests(which).keys()));
        QCOMPARE(listing.total_size(), which == "rar5" ? int64_t(144608 + 365672) : int64_t(2 * 20111));
        // Only RAR 4 volumes are cut before their end blocks.
        for (int i = 0; i < names.size(); ++i) {
            const qint64 size = QFileInfo(dir.filePath(names.at(i))).size();
            const bool cut = format == 4 && i + 1 < names.size();
            QCOMPARE(listing.stream_ends[size_t(i)] < size, cut);
        }
    }

    // The size table the run builds from the listing follows a real unar run
    // over the same set: every line maps onto a key, every key is named.
    void size_table_follows_unar()
    {
        if (QStandardPaths::findExecutable("unar").isEmpty())
            QSKIP("unar is not installed");
        QTemporaryDir dir;
        const auto items = sample_items();
        const QStringList volumes = demo::write_rar_set(dir.path(), "Piano", items, 60000, 1);
        const RarListing listing = list_rar_set(volumes.first());
        QVERIFY2(listing.ok, qPrintable(listing.error));
        const QString dest = dir.filePath("Library/Piano");
        ExtractorOutput output(Platform::Linux, dest, listing.entries);
        QCOMPARE(output.total(), listing.total_size());

        const auto commands = extractor_commands(Platform::Linux, volumes.first(), dest, "unused");
        LineProcess process;
        QVERIFY2(process.start(commands[0].program, commands[0].args), qPrintable(process.error()));
        test::LogCapture log;
        QString line;
        while (process.read_line(line))
            QVERIFY2(output.take_line(line).kind != ExtractorOutput::Step::Unknown, qPrintable(line));
        QCOMPARE(process.wait_for_exit(), 0);
        QCOMPARE(output.counted(), output.total());
        QVERIFY(!log.contains_prefix("Not in"));
        for (const RarItem& item : items)
            if (!item.is_dir)
                QCOMPARE(QFileInfo(dest + '/' + item.name).size(), qint64(item.data.size()));
    }

    // A recorded unar run over a set of the same names, replayed through the
    // size table: no line names a file the table lacks.
    void recorded_unar_output()
    {
        QFile file(test::test_data("unar_output_set.txt"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QTemporaryDir dir;
        const QStringList volumes = demo::write_rar_set(dir.path(), "Piano", sample_items(), 60000, 1);
        const RarListing listing = list_rar_set(volumes.first());
        QVERIFY2(listing.ok, qPrintable(listing.error));
        ExtractorOutput output(Platform::Linux, "/tmp/hrd-record/Content/Piano", listing.entries);
        test::LogCapture log;
        int named = 0;
        for (const QByteArray& raw : file.readAll().split('\n')) {
            const auto step = output.take_line(QString::fromUtf8(raw));
            QVERIFY2(step.kind != ExtractorOutput::Step::Unknown, raw.constData());
            named += step.kind == ExtractorOutput::Step::Counted ? 1 : 0;
        }
        QCOMPARE(named, int(listing.entries.size()));
        QCOMPARE(output.counted(), output.total());
        QVERIFY(!log.contains_prefix("Not in"));
    }
};

QTEST_GUILESS_MAIN(TestRarListing)
#include "test_rar_listing.moc"
