// In-process RAR extraction on real volume sets (the RAR archiver's RAR 5 and
// RAR 4 sets, our own stored sets): byte for byte, volumes ending on file
// boundaries, damaged data caught by the size and CRC checks, link entries,
// and stopping.

#include "core/decoder_memory.h"
#include "core/entry_writer.h"
#include "core/rar_extract.h"
#include "core/rar_listing.h"
#include "demo/rar_writer.h"
#include "test_support.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <thread>

using namespace hrd;
using demo::RarItem;

Q_DECLARE_METATYPE(hrd::RarExtractStatus)

namespace {

struct Unpacked {
    RarExtractResult result;
    int64_t processed = 0;
    int64_t total = 0;
};

Unpacked unpack(const QString& first_volume, const QString& into, const std::function<bool()>& should_stop = {})
{
    Unpacked out;
    const RarListing listing = list_rar_set(first_volume);
    if (!listing.ok) {
        out.result = {RarExtractStatus::ReadError, QString(), listing.error};
        return out;
    }
    out.total = listing.total_size();
    EntryWriter writer(into);
    RarExtractHooks hooks;
    hooks.should_stop = should_stop;
    hooks.processed = [&out](int64_t n) { out.processed += n; };
    out.result = extract_rar_set(listing, writer, hooks);
    return out;
}

bool flip_byte(const QString& path, qint64 at)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadWrite) || !f.seek(at))
        return false;
    char c = 0;
    if (f.read(&c, 1) != 1 || !f.seek(at))
        return false;
    c = static_cast<char>(c ^ 0x5a);
    return f.write(&c, 1) == 1;
}

// One file of `size` zero bytes coded by the RAR 2.9 method as a single
// PPMd block that asks for a model of `model_mib` MiB.
RarItem model_coded_file(const QString& name, int model_mib)
{
    RarItem item(name, QByteArray(4, '\0'));
    // PPMd block, a new model of order 6, its size in MiB less one; then the
    // range coder's start, which reads as zeros.
    item.packed = QByteArray("\xa5", 1) + char(model_mib - 1) + QByteArray(8, '\0');
    return item;
}

using test::files_below;

}  // namespace

class TestRarExtract : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { test::isolate_user_folders(); }

    void real_sets_data()
    {
        QTest::addColumn<QString>("which");
        QTest::newRow("RAR 5, volumes starting inside files") << "rar5";
        QTest::newRow("RAR 4") << "rar4";
    }
    void real_sets()
    {
        QFETCH(QString, which);
        QTemporaryDir dir;
        const QStringList names = test::copy_real_set(which, dir.path(), "Keys");
        const QString product = dir.filePath("Library/Keys");
        const Unpacked u = unpack(dir.filePath(names.first()), product);
        QVERIFY2(u.result.status == RarExtractStatus::Ok, qPrintable(u.result.entry + ": " + u.result.message));
        QCOMPARE(u.processed, u.total);
        const QMap<QString, QByteArray> digests = test::real_set_digests(which);
        QCOMPARE(files_below(product), QStringList(digests.keys()));
        for (auto it = digests.cbegin(); it != digests.cend(); ++it)
            QCOMPARE(test::sha256_of(product + "/" + it.key()), it.value());
    }

    // Our stored sets, including volumes that end exactly where a file ends
    // (a reader given the plain volumes stops there), folders, an empty file,
    // non-ASCII names and two-digit part numbers.
    void stored_sets_data()
    {
        QTest::addColumn<qint64>("volume_size");
        QTest::addColumn<int>("digits");
        QTest::newRow("files end on volume boundaries") << qint64(1000) << 1;
        QTest::newRow("files across volumes, part01") << qint64(700) << 2;
        QTest::newRow("one volume") << qint64(1) << 0;
    }
    void stored_sets()
    {
        QFETCH(qint64, volume_size);
        QFETCH(int, digits);
        std::vector<RarItem> items{{"Samples", {}, true}, {"Samples/Low", {}, true}};
        for (int i = 0; i < 5; ++i)
            items.push_back({QStringLiteral("Samples/Low/f%1.wav").arg(i), test::noise(1000, i)});
        items.push_back({QString::fromUtf8("Samples/Kl\xc3\xa4nge \xe2\x99\xab.wav"), test::noise(2500, 9)});
        items.push_back({"Samples/empty.txt", {}});
        QTemporaryDir dir;
        QString first;
        if (digits == 0) {
            first = dir.filePath("Single.rar");
            QVERIFY(demo::write_rar(first, items));
        } else {
            const QStringList volumes = demo::write_rar_set(dir.path(), "Set", items, volume_size, digits);
            QVERIFY(volumes.size() > 3);
            first = volumes.first();
        }
        const QString product = dir.filePath("Product");
        const Unpacked u = unpack(first, product);
        QVERIFY2(u.result.status == RarExtractStatus::Ok, qPrintable(u.result.entry + ": " + u.result.message));
        QCOMPARE(u.processed, u.total);
        for (const RarItem& item : items) {
            if (item.is_dir)
                QVERIFY(QFileInfo(product + "/" + item.name).isDir());
            else
                QCOMPARE(test::file_bytes(product + "/" + item.name), item.data);
        }
    }

    // A changed byte in a file's data is found (CRC or size, whichever the
    // reader trips on first), the entry is named, and no partial file stays.
    // Only a failed CRC or size of the headers' is told as proof of damage.
    void damage_found_data()
    {
        QTest::addColumn<QString>("which");  // "ours" or a real set
        QTest::addColumn<int>("volume");     // 1-based
        QTest::addColumn<qint64>("at");
        QTest::addColumn<bool>("checksum");  // the headers' CRC or size proves it (not a reader's decoding failure)
        QTest::newRow("ours, stored data in a middle volume") << "ours" << 2 << qint64(500) << true;
        QTest::newRow("RAR 5, compressed data") << "rar5" << 2 << qint64(12000) << false;
        QTest::newRow("RAR 5, last part of a file") << "rar5" << 4 << qint64(3000) << true;
        QTest::newRow("RAR 4, compressed data") << "rar4" << 2 << qint64(3000) << true;
    }
    void damage_found()
    {
        QFETCH(QString, which);
        QFETCH(int, volume);
        QFETCH(qint64, at);
        QTemporaryDir dir;
        QStringList volumes;
        if (which == "ours") {
            volumes = demo::write_rar_set(dir.path(), "Set",
                                          {{"a.wav", test::noise(5000, 1)}, {"b.wav", test::noise(100, 2)}}, 2000);
        } else {
            for (const QString& name : test::copy_real_set(which, dir.path(), "Keys"))
                volumes << dir.filePath(name);
        }
        QVERIFY(flip_byte(volumes.at(volume - 1), at));
        const QString product = dir.filePath("Product");
        const Unpacked u = unpack(volumes.first(), product);
        QCOMPARE(u.result.status, RarExtractStatus::DataError);
        QTEST(u.result.checksum, "checksum");
        QVERIFY(!u.result.entry.isEmpty());
        QVERIFY(!QFileInfo::exists(product + "/" + u.result.entry));
    }

    // Link entries: made when the target stays inside the product folder,
    // otherwise skipped with a log line; nothing is written through a link,
    // whether this archive made it or it was there before.
    void links()
    {
        QTemporaryDir dir;
        const QString outside = dir.filePath("Outside");
        const QString product = dir.filePath("Product");
        QVERIFY(QDir().mkpath(outside) && QDir().mkpath(product));
        QVERIFY(QFile::link(outside, product + "/Before"));  // left by an earlier run
        const QString archive = dir.filePath("Links.rar");
        QVERIFY(demo::write_rar(archive, {{"Samples", {}, true},
                                          {"Samples/a.wav", "wave"},
                                          RarItem::link("Samples/Same", "a.wav"),
                                          RarItem::link("Samples/Up", "../Samples/a.wav"),
                                          RarItem::link("Escape", "../Outside"),
                                          RarItem::link("Abs", outside),
                                          RarItem::link("Inner", "Samples"),
                                          {"Inner/through.wav", "through an inner link"},
                                          {"Escape/evil.txt", "not through a refused link"},
                                          {"Before/evil.txt", "through an older link"}}));
        test::LogCapture log;
        const Unpacked u = unpack(archive, product);
        QVERIFY2(u.result.status == RarExtractStatus::Ok, qPrintable(u.result.entry + ": " + u.result.message));
        QCOMPARE(u.processed, u.total);
        QVERIFY(QFileInfo(product + "/Samples/Same").isSymLink());
        QCOMPARE(test::file_bytes(product + "/Samples/Up"), QByteArray("wave"));
        QVERIFY(!QFileInfo(product + "/Escape").isSymLink());
        QVERIFY(!QFileInfo(product + "/Abs").exists());
        QVERIFY(log.contains("Skipped Escape: the link's target ../Outside is outside the product folder"));
        QVERIFY(log.contains_prefix("Skipped Abs: the link's target"));
        QVERIFY(QFileInfo(product + "/Inner").isSymLink());
        QVERIFY(!QFileInfo::exists(product + "/Samples/through.wav"));
        QVERIFY(log.contains("Skipped Inner/through.wav: Inner is a symbolic link"));
        QVERIFY(log.contains("Skipped Before/evil.txt: Before is a symbolic link"));
        // The refused link left a real folder in its place for the entry below it.
        QCOMPARE(test::file_bytes(product + "/Escape/evil.txt"), QByteArray("not through a refused link"));
        QVERIFY(QDir(outside).isEmpty());
    }

    // Which sets may build a PPMd model: RAR 2.9 compressed data only, not
    // stored data, RAR 5 or folders alone.
    void model_coded_sets_data()
    {
        QTest::addColumn<QString>("archive");  // a foreign archive, or "stored" / "folder" / "model" made here
        QTest::addColumn<bool>("model");
        QTest::newRow("RAR 2.9 compressed (foreign)") << "la-read_format_rar_compress_normal.rar" << true;
        QTest::newRow("RAR 2.9, a PPMd block of 256 MiB") << "model" << true;
        QTest::newRow("stored RAR 4") << "stored" << false;
        QTest::newRow("a folder alone") << "folder" << false;
        QTest::newRow("RAR 5 compressed (foreign)") << "la-read_format_rar5_compressed.rar" << false;
    }
    void model_coded_sets()
    {
        QFETCH(QString, archive);
        QFETCH(bool, model);
        QTemporaryDir dir;
        QString path = test::test_data("foreign-archives/" + archive);
        if (!archive.endsWith(".rar")) {
            path = dir.filePath("Made.rar");
            std::vector<RarItem> items;
            if (archive == "model")
                items = {model_coded_file("a.bin", 256)};
            else
                items = {RarItem("Samples", {}, archive == "folder")};
            QVERIFY(demo::write_rar(path, items));
        }
        const RarListing listing = list_rar_set(path);
        QVERIFY2(listing.ok, qPrintable(listing.error));
        QCOMPARE(needs_rar_model(listing), model);
    }

    // Sets that may build a model of up to 256 MiB take turns: however many
    // unpack at once, at most kLargeDecoderTurns of them are inside the reader.
    // Each unpacks what it claims (the model is asked for, not filled).
    void model_coded_sets_take_turns()
    {
        QTemporaryDir dir;
        constexpr int kSets = 4;
        for (int i = 0; i < kSets; ++i)
            QVERIFY(demo::write_rar(dir.filePath(QString("Set %1.rar").arg(i)), {model_coded_file("a.bin", 256)}));
        large_decoder_peak(true);
        std::atomic<int> inside{0};
        std::atomic<int> most{0};
        std::vector<RarExtractStatus> statuses(kSets, RarExtractStatus::DataError);
        std::vector<std::thread> threads;
        threads.reserve(kSets);
        for (int i = 0; i < kSets; ++i)
            threads.emplace_back([&, i] {
                const RarListing listing = list_rar_set(dir.filePath(QString("Set %1.rar").arg(i)));
                EntryWriter writer(dir.filePath(QString("Product %1").arg(i)));
                RarExtractHooks hooks;
                bool counted = false;
                // Held inside the reader a while, so that sets without turns would meet.
                hooks.processed = [&](int64_t) {
                    if (!counted) {
                        counted = true;
                        const int now = ++inside;
                        int seen = most.load();
                        while (now > seen && !most.compare_exchange_weak(seen, now)) {
                        }
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                };
                // Its one file in place, still inside the reader: it leaves
                // before its turn goes to the next set.
                bool left = false;
                hooks.placed = [&](const RarPlaced&) {
                    if (counted && !left)
                        --inside;
                    left = true;
                };
                statuses[size_t(i)] = extract_rar_set(listing, writer, hooks).status;
            });
        for (std::thread& t : threads)
            t.join();
        for (int i = 0; i < kSets; ++i) {
            QCOMPARE(statuses[size_t(i)], RarExtractStatus::Ok);
            QCOMPARE(test::file_bytes(dir.filePath(QString("Product %1/a.bin").arg(i))), QByteArray(4, '\0'));
        }
        QCOMPARE(most.load(), kLargeDecoderTurns);
        QCOMPARE(large_decoder_peak(), kLargeDecoderTurns);
    }

    void stop_between_blocks()
    {
        QTemporaryDir dir;
        const QStringList volumes =
            demo::write_rar_set(dir.path(), "Big", {{"big.wav", test::noise(4 << 20, 3)}}, 3 << 20);
        int polls = 0;
        const Unpacked u = unpack(volumes.first(), dir.filePath("Product"), [&] { return ++polls > 2; });
        QCOMPARE(u.result.status, RarExtractStatus::Stopped);
        QVERIFY(!QFileInfo::exists(dir.filePath("Product/big.wav")));
    }

    // A set the reader reads otherwise than its headers say (a folder of a
    // host system it does not know as one) is left to another extractor.
    void reader_disagrees()
    {
        QTemporaryDir dir;
        RarItem folder("Samples", {}, true);
        folder.host_os = 5;
        RarItem file("Samples/a.wav", "wave");
        file.host_os = 5;
        QVERIFY(demo::write_rar(dir.filePath("Other.rar"), {folder, file}));
        const Unpacked u = unpack(dir.filePath("Other.rar"), dir.filePath("Product"));
        QCOMPARE(u.result.status, RarExtractStatus::Unsupported);
    }
};

QTEST_GUILESS_MAIN(TestRarExtract)
#include "test_rar_extract.moc"
