// RAR set listing with libarchive on real volume sets, the completeness check
// of the volume headers, and the size-table keys against a real unar run.

#include "core/extractor.h"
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
        QTest::addColumn<int>("removed");        // volume number removed (1-based)
        QTest::addColumn<bool>("drop_end_block"); // also cut the end block off the last present volume
        QTest::addColumn<QString>("missing");     // suffix of the volume named in the error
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
    }

    // The names the listing gives become the size-table keys; a real unar run
    // over the same set must name exactly those keys, folders included.
    void keys_match_unar_output()
    {
        if (QStandardPaths::findExecutable("unar").isEmpty())
            QSKIP("unar is not installed");
        QTemporaryDir dir;
        const auto items = sample_items();
        const QStringList volumes = demo::write_rar_set(dir.path(), "Piano", items, 60000, 1);
        const RarListing listing = list_rar_set(volumes.first());
        QVERIFY2(listing.ok, qPrintable(listing.error));
        const QString dest = dir.filePath("Library/Piano");
        std::map<QString, int64_t> table;
        for (const RarEntry& entry : listing.entries)
            table[extractor_entry_key(dest, entry.name)] = entry.size;

        const auto commands = extractor_commands(Platform::Linux, volumes.first(), dest, "unused");
        LineProcess process;
        QVERIFY2(process.start(commands[0].program, commands[0].args), qPrintable(process.error()));
        std::map<QString, int64_t> counted;
        QString line;
        while (process.read_line(line)) {
            line = line.trimmed();
            const auto file = extractor_line_file(Platform::Linux, line);
            if (!file)
                continue;
            const QString key = extractor_file_key(Platform::Linux, *file, dest);
            QVERIFY2(table.count(key), qPrintable("Not in " + key));
            counted[key] = table[key];
        }
        QCOMPARE(process.wait_for_exit(), 0);
        QCOMPARE(counted, table);
        for (const RarItem& item : items)
            if (!item.is_dir)
                QCOMPARE(QFileInfo(dest + '/' + item.name).size(), qint64(item.data.size()));
    }
};

QTEST_GUILESS_MAIN(TestRarListing)
#include "test_rar_listing.moc"
