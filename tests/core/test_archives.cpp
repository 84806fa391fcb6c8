// ZIP reading and repair on real archives in temporary folders, and the path
// rules that keep archive entries inside their destination.

#include "core/entry_writer.h"
#include "core/growing_archive.h"
#include "core/path_safety.h"
#include "core/zip_reader.h"
#include "test_support.h"

#include <zip.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <thread>

using namespace hrd;

namespace {

// Repeatable test data: the same size and seed give the same bytes, so a copy read back can be
// compared with the original.
QByteArray pattern(int size, int seed)
{
    QByteArray data(size, '\0');
    // The shifts below turn zero into zero for good, so the start value plus the seed must not be
    // zero.
    quint32 x = 2463534242u + static_cast<quint32>(seed);
    for (int i = 0; i < size; ++i) {
        // Compressible but not trivial: a slowly changing byte with some noise.
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // The slow part runs from 0 to 96 and moves on every 64 bytes; the noise adds 0 to 3. The
        // largest value is 99, which fits a signed char.
        data[i] = static_cast<char>((i / 64) % 97 + (x % 4));
    }
    return data;
}

// One entry to write. A name that ends in a slash makes a folder and its data is ignored; with
// deflate false the bytes are stored as they are.
struct Item {
    QString name;
    QByteArray data;
    bool deflate = true;
};

// Adding entries just records them; libzip reads the data and writes the file in zip_close. A
// false result therefore covers the writing too.
bool write_zip(const QString& path, const std::vector<Item>& items)
{
    int error = 0;
    // ZIP_TRUNCATE drops what an existing file holds, so the archive has exactly the given items.
    zip_t* archive = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive)
        return false;
    for (const Item& item : items) {
        const QByteArray name = item.name.toUtf8();
        if (item.name.endsWith('/')) {
            if (zip_dir_add(archive, name.constData(), ZIP_FL_ENC_UTF_8) < 0)
                return false;
            continue;
        }
        // The closing 0 leaves the buffer with the caller: libzip neither copies nor frees it.
        zip_source_t* source =
            zip_source_buffer(archive, item.data.constData(), static_cast<zip_uint64_t>(item.data.size()), 0);
        const zip_int64_t index = zip_file_add(archive, name.constData(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0)
            return false;
        // The compression is set by index after adding; the last 0 asks for the default level of
        // the method.
        zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                                 item.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    }
    return zip_close(archive) == 0;  // the buffers are read here, while items live
}

// A file that cannot be opened reads as empty, the same as an empty file.
QByteArray read_file(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Creates the file when it is missing, so tests also use it to write a new one. A short write
// counts as failure.
bool append(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::Append) && f.write(bytes) == bytes.size();
}

// Unpacks one entry into `file` through the writer, as the install run does.
ZipReader::ReadStatus unpack(ZipReader& reader, const ZipEntry& entry, EntryWriter& writer,
                             const std::function<bool()>& should_stop = {})
{
    // A folder entry has no data to read. Outcomes other than Failed count as success.
    if (entry.is_dir)
        return writer.make_folder(entry.name) == EntryWriter::Outcome::Failed ? ZipReader::ReadStatus::WriteError
                                                                              : ZipReader::ReadStatus::Ok;
    // Lives to the end of this function. On an early return finish is not called, and the tests
    // below expect no file to be left then.
    OutputFile out;
    if (writer.open_file(entry.name, out) != EntryWriter::Outcome::Done)
        return ZipReader::ReadStatus::WriteError;
    // The result of each write goes back to the reader, so a failed write can end the reading.
    const auto status = reader.read_entry(
        entry, [&](const char* data, size_t size) { return out.write(data, size); }, should_stop);
    // finish is called just for an entry read in full. Its own failure turns a good read into a
    // write error.
    if (status == ZipReader::ReadStatus::Ok && !out.finish())
        return ZipReader::ReadStatus::WriteError;
    return status;
}

// ZIP numbers are little-endian: 0x5821 is written as 21 58. Writing byte by byte gives the same
// result on any host.
void put16(QByteArray& b, quint16 v)
{
    b.append(char(v & 0xff)).append(char(v >> 8));
}
void put32(QByteArray& b, quint32 v)
{
    put16(b, quint16(v & 0xffff));
    put16(b, quint16(v >> 16));
}
// The low half goes first, as in put32, so the eight bytes are in little-endian order throughout.
void put64(QByteArray& b, quint64 v)
{
    put32(b, quint32(v & 0xffffffffu));
    put32(b, quint32(v >> 32));
}

// The casts to quint8 matter: a plain char of 0xff may be negative, and its sign bits would spoil
// the higher bytes.
quint32 u16_at(const QByteArray& b, int at)
{
    return quint8(b[at]) | quint32(quint8(b[at + 1])) << 8;
}

// Reads what put32 writes. The caller must make sure that four bytes exist at this place.
quint32 u32_at(const QByteArray& b, int at)
{
    return u16_at(b, at) | u16_at(b, at + 2) << 16;
}

QByteArray le32(quint32 v)
{
    QByteArray b;
    put32(b, v);
    return b;
}

// A stored ZIP of one 3-byte entry whose headers declare `declared` bytes
// unpacked (through a ZIP64 field), as a damaged or hostile archive might.
QByteArray zip_declaring(quint64 declared)
{
    const QByteArray name = "big.bin";
    const QByteArray data = "abc";
    const quint32 crc = 0x352441c2u;  // CRC32 of "abc"
    QByteArray zip;
    // Local file header. Its fixed part is 30 bytes long: signature, version, flags, method, time,
    // date, CRC, two sizes and two lengths.
    put32(zip, 0x04034b50u);
    // Version 45 is the first with ZIP64 fields, which this header relies on.
    put16(zip, 45);
    put16(zip, 0);
    put16(zip, 0);  // stored
    put16(zip, 0);
    put16(zip, 0x5821);
    put32(zip, crc);
    put32(zip, 3);
    // All ones in the 32-bit size send the reader to the ZIP64 field. The packed size before it
    // stays a truthful 3, so that field carries one value.
    put32(zip, 0xffffffffu);
    put16(zip, quint16(name.size()));
    // Length of the extra field: 2 bytes of id, 2 of length and 8 for the declared size.
    put16(zip, 12);
    zip += name;
    put16(zip, 1);
    put16(zip, 8);
    put64(zip, declared);
    zip += data;
    // The directory starts after 30 + 7 + 12 + 3 = 52 bytes. The end record has to name this
    // place.
    const int central = zip.size();
    // Directory entry, with a fixed part of 46 bytes. It repeats the values of the local header,
    // so the two agree on the false size.
    put32(zip, 0x02014b50u);
    put16(zip, 45);
    put16(zip, 45);
    put16(zip, 0);
    put16(zip, 0);
    put16(zip, 0);
    put16(zip, 0x5821);
    put32(zip, crc);
    put32(zip, 3);
    put32(zip, 0xffffffffu);
    put16(zip, quint16(name.size()));
    put16(zip, 12);
    put16(zip, 0);
    put16(zip, 0);
    put16(zip, 0);
    put32(zip, 0);
    // Offset of the local header: the single entry begins the file.
    put32(zip, 0);
    zip += name;
    put16(zip, 1);
    put16(zip, 8);
    put64(zip, declared);
    // 46 + 7 + 12 = 65 bytes, taken before the end record is added.
    const int central_size = zip.size() - central;
    // End record of 22 bytes: disk numbers, entry counts, size and place of the directory, and an
    // empty comment. The archive is 139 bytes long in all.
    put32(zip, 0x06054b50u);
    put16(zip, 0);
    put16(zip, 0);
    put16(zip, 1);
    put16(zip, 1);
    put32(zip, quint32(central_size));
    put32(zip, quint32(central));
    put16(zip, 0);
    return zip;
}

}  // namespace

// Each test builds its archives in a temporary folder of its own. Slots ending in _data fill the
// table for the slot of the same name, which then runs once per row.
class TestArchives : public QObject {
    Q_OBJECT

private:
    // Filled once before the first test and just read afterwards, so the order of the tests does
    // not matter.
    std::vector<Item> items_;

private slots:
    void initTestCase()
    {
        test::isolate_user_folders();
        // A folder, a large deflated file, a stored one, an empty one and a name outside ASCII.
        // Tests below take the WAV by its index 1, so the order must stay. The last name is split
        // into two literals because the escape \x9c would otherwise swallow the letters "be" as
        // hex digits.
        items_ = {
            {"Samples/", {}},
            {"Samples/Low/a.wav", pattern(3 * 1024 * 1024 + 17, 1)},  // several read buffers
            {"Samples/notes.txt", "stored text\n", false},
            {"empty.bin", {}},
            {QString::fromUtf8("Kl\xc3\xa4nge/\xc3\x9c"
                               "ber.txt"),
             "umlaut"},
        };
    }

    void list_and_extract()
    {
        QTemporaryDir dir;
        const QString zip = dir.filePath("Piano Instruments.zip");
        QVERIFY(write_zip(zip, items_));

        ZipReader reader;
        QVERIFY2(reader.open(zip), qPrintable(reader.error()));
        const std::vector<ZipEntry> entries = reader.entries();
        QCOMPARE(entries.size(), items_.size());
        int64_t total = 0;
        // Entries are compared by position, so the reader must list them in the order they were
        // written.
        for (size_t i = 0; i < items_.size(); ++i) {
            QCOMPARE(entries[i].name, items_[i].name);
            QCOMPARE(entries[i].size, int64_t(items_[i].data.size()));
            QCOMPARE(entries[i].is_dir, items_[i].name.endsWith('/'));
            total += items_[i].data.size();
        }
        // Folders and empty files add nothing: 3145745 + 12 + 6 = 3145763 bytes.
        QCOMPARE(reader.total_uncompressed_size(), total);

        // An older, longer file in the way is replaced, not appended to.
        const QString dest = dir.filePath("Library/Piano");
        // The folder exists before unpacking, so its entry also shows that making a folder again
        // is no failure.
        QVERIFY(QDir().mkpath(dest + "/Samples"));
        QFile old(dest + "/Samples/notes.txt");
        QVERIFY(old.open(QIODevice::WriteOnly) && old.write(QByteArray(100000, 'o')) == 100000);
        old.close();

        // One writer serves the whole archive and makes the parent folders of entries that have no
        // folder entry of their own, such as Low.
        EntryWriter writer(dest);
        for (const ZipEntry& entry : entries)
            QVERIFY2(unpack(reader, entry, writer) == ZipReader::ReadStatus::Ok, qPrintable(reader.error()));
        for (const Item& item : items_) {
            const QString path = dest + '/' + item.name;
            if (item.name.endsWith('/'))
                QVERIFY(QFileInfo(path).isDir());
            else
                QCOMPARE(read_file(path), item.data);
        }
    }

    // An archive still downloading: its end (the directory) in memory, the
    // file growing from its start. Where the directory begins is found from the
    // last bytes alone (asking again for more when a record is out of reach);
    // opening needs nothing from disk, and every entry is read as its bytes
    // arrive, byte for byte the same.
    void read_while_it_downloads_data()
    {
        // The rows differ in what stands at the end of the file: an end record alone, one followed
        // by a comment, and one that needs ZIP64 records before it.
        QTest::addColumn<QString>("kind");
        QTest::newRow("plain") << "plain";
        QTest::newRow("archive comment") << "comment";
        QTest::newRow("ZIP64 end record, directory of 3 MB") << "zip64";
    }
    void read_while_it_downloads()
    {
        QFETCH(QString, kind);
        QTemporaryDir dir;
        const QString source = dir.filePath("source.zip");
        std::vector<Item> items = items_;
        // The classic record counts entries in 16 bits, so 65535 is its limit. The 65600 added
        // here pass it.
        if (kind == "zip64") {
            // More entries than the classic end record can count: the writer adds a ZIP64 one.
            for (int i = 0; i < 65600; ++i)
                items.push_back({QStringLiteral("Many/%1").arg(i, 5, 10, QLatin1Char('0')), "x", false});
        }
        QVERIFY(write_zip(source, items));
        if (kind == "comment") {
            int error = 0;
            // Without ZIP_TRUNCATE the existing archive is opened for changes and keeps its
            // entries.
            zip_t* archive = zip_open(QFile::encodeName(source).constData(), 0, &error);
            QVERIFY(archive);
            // 17 is the length of the comment. It moves the end record forward by as much, which
            // the first value of `from` takes into account.
            QVERIFY(zip_set_archive_comment(archive, "made for the test", 17) == 0);
            QVERIFY(zip_close(archive) == 0);
        }
        const QByteArray whole = read_file(source);
        const int64_t size = whole.size();

        // From the last 22 bytes on, asking again as told.
        int64_t from = size - 22 - (kind == "comment" ? 17 : 0);
        // The function gets the tail, the place of the tail in the file and the full size. A
        // result before `from` asks for a longer tail; no value means that the end is unusable.
        std::optional<int64_t> start = zip_directory_start(whole.mid(int(from)), from, size);
        // Each round reads on from the place asked for. A plain archive is settled after one,
        // since the end record names the directory; ZIP64 records can take more, and three is the
        // bound.
        for (int round = 0; start && *start < from && round < 3; ++round) {
            from = *start;
            start = zip_directory_start(whole.mid(int(from)), from, size);
        }
        // Settled means that the answer equals the start of the tail, so the tail is exactly the
        // directory and what follows.
        QVERIFY(start && *start == from);
        // Some data must lie before the directory, or nothing would be left to arrive through the
        // growing file.
        QVERIFY(from > 0 && from < size);

        // The finished file read in the usual way gives the names and the order to compare with.
        ZipReader on_disk;
        QVERIFY2(on_disk.open(source), qPrintable(on_disk.error()));
        const std::vector<ZipEntry> expected = on_disk.entries();

        const QString path = dir.filePath("growing.zip");
        QFile growing_file(path);
        QVERIFY(growing_file.open(QIODevice::WriteOnly));
        // Gets the final size, the start of the directory and its bytes. The file on disk is still
        // empty at this point.
        auto archive = std::make_shared<GrowingArchive>(path, size, from, whole.mid(int(from)));
        ZipReader reader;
        // The stop answers true from the start, so a reader that had to wait for bytes would give
        // up. Success shows that the tail in memory was enough.
        QVERIFY2(reader.open_growing(archive, [] { return true; }), qPrintable(reader.error()));  // no wait
        const std::vector<ZipEntry> entries = reader.entries();
        QCOMPARE(entries.size(), expected.size());
        for (size_t i = 0; i < entries.size(); ++i)
            QCOMPARE(entries[i].name, expected[i].name);
        // Opened again without a stop, so the reads below wait for the download. The entries
        // listed before stay in use, as the archive is the same.
        QVERIFY2(reader.open_growing(archive, {}), qPrintable(reader.error()));

        // The download: pieces of 64 KiB, told as they are flushed.
        std::thread download([&] {
            // Just the part before the directory is written; the tail never reaches the disk. The
            // last piece is shorter, hence the minimum.
            for (int64_t at = 0; at < from; at += 65536) {
                const QByteArray piece = whole.mid(int(at), int(std::min<int64_t>(65536, from - at)));
                if (growing_file.write(piece) != piece.size() || !growing_file.flush())
                    break;
                // Tells the total on disk, not the size of the piece: 65536, then 131072. It must
                // follow the flush, or the reader could look for bytes that are still in the
                // buffer of this file.
                archive->grew(at + piece.size());
                // A short pause per piece lets the reader catch up, so that it really has to wait.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        const QString dest = dir.filePath("Library");
        EntryWriter writer(dest);
        // The many small entries are there to force ZIP64 records. Unpacking them would add 65600
        // files and test nothing new.
        for (const ZipEntry& entry : entries)
            if (entry.name.startsWith(QLatin1String("Many/")) == false)
                QVERIFY2(unpack(reader, entry, writer) == ZipReader::ReadStatus::Ok, qPrintable(reader.error()));
        // The thread uses the archive, the file and the local values by reference, so it has to
        // end before they do.
        download.join();
        for (const Item& item : items_)
            if (!item.name.endsWith('/'))
                QCOMPARE(read_file(dest + '/' + item.name), item.data);
    }

    // A reader waiting for bytes gives up at once when the archive breaks
    // (the download starts again) or a stop comes, instead of waiting on.
    void growing_archive_breaks_or_stops_data()
    {
        QTest::addColumn<bool>("stop");
        QTest::newRow("broken") << false;
        QTest::newRow("stopped") << true;
    }
    void growing_archive_breaks_or_stops()
    {
        QFETCH(bool, stop);
        QTemporaryDir dir;
        const QString source = dir.filePath("source.zip");
        QVERIFY(write_zip(source, items_));
        const QByteArray whole = read_file(source);
        // The whole file is passed as the tail, so the first answer is final and needs no further
        // round.
        const auto start = zip_directory_start(whole, 0, whole.size());
        QVERIFY(start);
        const QString path = dir.filePath("growing.zip");
        QFile growing_file(path);
        // The first 1000 bytes reach just the beginning of the WAV's data, so reading it is bound
        // to run out of bytes.
        QVERIFY(growing_file.open(QIODevice::WriteOnly) && growing_file.write(whole.left(1000)) == 1000
                && growing_file.flush());
        auto archive = std::make_shared<GrowingArchive>(path, whole.size(), *start, whole.mid(int(*start)));
        archive->grew(1000);
        std::atomic<bool> stopping{false};
        ZipReader reader;
        // The stop is false at this time. Opening works from memory, as in the test before.
        QVERIFY2(reader.open_growing(archive, [&] { return stopping.load(); }), qPrintable(reader.error()));
        // Acts after 150 ms, by when the reader should be waiting. One row raises the stop, the
        // other declares the archive broken.
        std::thread end([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            if (stop)
                stopping = true;
            else
                archive->broken();
        });
        QElapsedTimer timer;
        timer.start();
        const ZipEntry large = reader.entries()[1];  // several MB, mostly not on disk
        // The receiver accepts all data, so the result can come from the waiting alone and not
        // from a failed write.
        const auto status = reader.read_entry(
            large, [](const char*, size_t) { return true; }, [&] { return stopping.load(); });
        end.join();
        // Either status is accepted in both rows; the last check tells the two cases apart.
        QVERIFY(status == ZipReader::ReadStatus::DataError || status == ZipReader::ReadStatus::Stopped);
        // The limit is far above the 150 ms, so a slow machine passes while a reader stuck in its
        // wait does not.
        QVERIFY2(timer.elapsed() < 5000, "the reader went on waiting");
        // A stop must not mark the archive as broken, and a break must be visible as one.
        QVERIFY(archive->is_broken() != stop);
    }

    // Last bytes that tell nothing usable are refused; declared places that
    // cannot be right fall back to the whole file, never outside it.
    void directory_start_of_odd_ends_data()
    {
        QTest::addColumn<QByteArray>("end");
        QTest::addColumn<qint64>("file_size");
        QTest::addColumn<qint64>("expected");  // -1: refused
        // The smallest end record: signature and 18 zero bytes, 22 in all. Size and place of the
        // directory are 0; the rows below change single bytes of it.
        QByteArray record("PK\x05\x06", 4);
        record += QByteArray(18, '\0');
        QTest::newRow("no end record") << QByteArray(4096, 'x') << qint64(4096) << qint64(-1);
        // Two bytes short of a full record, so its fields cannot be relied on even though the
        // signature is there.
        QTest::newRow("end record cut short") << record.left(20) << qint64(100) << qint64(-1);
        QByteArray far = record;
        far[16] = char(0xff);  // directory at 255, past the end of a 22-byte file
        QTest::newRow("directory past the end") << far << qint64(22) << qint64(0);
        QByteArray big = record;
        big[12] = char(0xff);  // a directory of 255 bytes before a record at 0
        // The directory would have to begin 255 bytes before the record, and so before the file.
        // This is refused, while a wrong place alone gives 0, which asks for the whole file.
        QTest::newRow("directory larger than the file") << big << qint64(22) << qint64(-1);
        QByteArray zip64 = record;
        zip64[10] = zip64[11] = char(0xff);  // a ZIP64 archive without its locator
        // An entry count of all ones points to ZIP64 records. With no room for a locator before
        // the record, the answer is the start of the file.
        QTest::newRow("ZIP64 without locator") << zip64 << qint64(22) << qint64(0);
    }
    void directory_start_of_odd_ends()
    {
        QFETCH(QByteArray, end);
        QFETCH(qint64, file_size);
        QFETCH(qint64, expected);
        // The tail sits at the end of the file: 20 bytes of 100 start at 80, and a 22-byte record
        // in a file of 22 starts at 0.
        const std::optional<int64_t> start = zip_directory_start(end, file_size - end.size(), file_size);
        QCOMPARE(start ? *start : -1, expected);
    }

    // A read that ends early leaves no partial file and says why: a stop
    // (between the blocks copied or the pieces inflated), stored data that
    // fails its CRC, and deflated data whose stream, size or CRC does not
    // match what the directory says.
    void extract_failures_leave_no_partial_file_data()
    {
        // The expected status is kept as an int, which needs no registration with the test
        // library. An empty damage stands for the rows that stop the read.
        QTest::addColumn<bool>("deflate");
        QTest::addColumn<QString>("damage");
        QTest::addColumn<int>("status");  // ZipReader::ReadStatus
        QTest::addColumn<QString>("error");
        const int stopped = int(ZipReader::ReadStatus::Stopped);
        const int damaged = int(ZipReader::ReadStatus::DataError);
        QTest::newRow("stopped") << false << "" << stopped << "stopped";
        QTest::newRow("stopped while inflating") << true << "" << stopped << "stopped";
        // The message for stored data is checked just for the name of the entry, the deflated ones
        // for their reason.
        QTest::newRow("stored data damaged") << false << "data" << damaged << "big.bin";
        QTest::newRow("deflated stream damaged") << true << "data" << damaged << "cannot inflate big.bin: damaged data";
        QTest::newRow("deflated, CRC differs") << true << "crc" << damaged << "damaged data (CRC or size mismatch)";
        QTest::newRow("deflated, size declared larger")
            << true << "larger" << damaged << "damaged data (CRC or size mismatch)";
        QTest::newRow("deflated, size declared smaller") << true << "smaller" << damaged << "more data than its size";
    }
    void extract_failures_leave_no_partial_file()
    {
        QFETCH(bool, deflate);
        QFETCH(QString, damage);
        QFETCH(int, status);
        QFETCH(QString, error);
        QTemporaryDir dir;
        const QString zip = dir.filePath("a.zip");
        // Noise, so that the deflated stream is as long as the data: several pieces to inflate.
        QByteArray data(2 * 1024 * 1024, '\0');
        quint32 x = 2463534242u;
        for (char& c : data) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = char(x);
        }
        // The word at the end marks a place that can be found again in stored data.
        QVERIFY(write_zip(zip, {{"big.bin", data + "tail", deflate}}));
        QByteArray raw = read_file(zip);
        // The archive has one entry, so the last signature of this kind is its directory header.
        // Noise that happened to look the same would come earlier.
        const int central = raw.lastIndexOf(QByteArray("PK\x01\x02", 4));
        QVERIFY(central > 0);
        // Stored bytes appear in the file as they are, so one letter can be changed in place. For
        // deflated data the start is computed: 30 bytes of header plus the lengths of the name and
        // the extra field, read at 26 and 28.
        if (damage == "data" && !deflate) {
            raw[raw.lastIndexOf("tail")] = 'T';
        } else if (damage == "data") {
            // The first block of the stream: final, of the reserved type 3.
            raw[30 + int(u16_at(raw, 26)) + int(u16_at(raw, 28))] = char(0x07);
        } else if (damage == "crc") {
            // The CRC is at offset 16 of the directory header. Flipping one bit is sure to make it
            // differ.
            raw[central + 16] = char(raw[central + 16] ^ 1);
        } else if (!damage.isEmpty()) {  // the unpacked size in the directory
            // The true size is 2097152 + 4 = 2097156, so the rows declare 2097157 and 2097155. The
            // -1 wraps in unsigned arithmetic and still takes one off.
            const quint32 size = u32_at(raw, central + 24) + (damage == "larger" ? 1 : -1);
            // Replaces the four bytes from 24 to 27. The length stays the same, so the places
            // named in the end record remain right.
            raw = raw.left(central + 24) + le32(size) + raw.mid(central + 28);
        }
        QFile f(zip);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write(raw) == raw.size());
        f.close();

        ZipReader reader;
        // The directory is still well formed, so opening succeeds. The damage must come out when
        // the entry is read.
        QVERIFY(reader.open(zip));
        EntryWriter writer(dir.filePath("out"));
        int checks = 0;
        // Passes the first check and stops at the second, so the read has begun by then. Rows with
        // damage never stop.
        const auto stop = [&] { return damage.isEmpty() && ++checks > 1; };
        QCOMPARE(int(unpack(reader, reader.entries().at(0), writer, stop)), status);
        QVERIFY2(reader.error().contains(error), qPrintable(reader.error()));
        // Whatever was written before the failure has to be gone.
        QVERIFY(!QFile::exists(dir.filePath("out/big.bin")));
    }

    // Declared sizes are validated: one far beyond any disk makes the archive
    // unreadable instead of a negative or overflowing total.
    void declared_sizes_data()
    {
        QTest::addColumn<quint64>("declared");
        QTest::addColumn<bool>("opens");
        // As a signed 64-bit number this would be -1.
        QTest::newRow("2^64 - 1") << ~quint64(0) << false;
        // The first value that no longer fits a signed 64-bit number; it would turn into the
        // lowest negative one.
        QTest::newRow("2^63") << (quint64(1) << 63) << false;
        // One step beyond the limit, so a comparison off by one shows up here.
        QTest::newRow("just above the limit") << quint64(kMaxZipEntrySize) + 1 << false;
        QTest::newRow("large but possible") << (quint64(1) << 40) << true;
    }
    void declared_sizes()
    {
        QFETCH(quint64, declared);
        QFETCH(bool, opens);
        QTemporaryDir dir;
        const QString path = dir.filePath("lying.zip");
        // Appending to a file that does not exist yet creates it.
        QVERIFY(append(path, zip_declaring(declared)));
        ZipReader reader;
        QCOMPARE(reader.open(path), opens);
        if (!opens) {
            QVERIFY2(reader.error().contains("impossible size"), qPrintable(reader.error()));
            return;
        }
        // The declared size is reported as it stands; the three real bytes play no part until the
        // entry is read.
        QCOMPARE(reader.total_uncompressed_size(), int64_t(declared));
        // Its data does not match what it declares: damaged, nothing left behind.
        EntryWriter writer(dir.filePath("out"));
        // Three bytes arrive where 2^40 are declared, and the CRC of those three is right. The
        // size check has to catch it.
        QCOMPARE(unpack(reader, reader.entries().at(0), writer), ZipReader::ReadStatus::DataError);
        QVERIFY(!QFile::exists(dir.filePath("out/big.bin")));
    }

    // A failed open leaves the reader closed and with a reason. The same reader is then used for a
    // missing file, so a failure must not spoil the next attempt.
    void open_refuses_non_zip()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("not.zip");
        QVERIFY(append(path, "this is not an archive"));
        ZipReader reader;
        QVERIFY(!reader.open(path));
        QVERIFY(!reader.is_open());
        QVERIFY(!reader.error().isEmpty());
        QVERIFY(!reader.open(dir.filePath("absent.zip")));
    }

    void repair_cuts_trailing_junk_data()
    {
        // In the second row the last block of 1 MiB begins 20 bytes before the end of the good
        // archive, while the end record begins 22 before it. The signature is cut in half, so a
        // search within single blocks would miss it.
        QTest::addColumn<int>("junk_size");
        QTest::newRow("short junk") << 100;
        // The record straddles the boundary of the blocks scanned from the end.
        QTest::newRow("record across blocks") << 1024 * 1024 - 20;
        // The last three blocks hold nothing but junk, so the search has to go on towards the
        // start.
        QTest::newRow("junk longer than a block") << 3 * 1024 * 1024 + 5;
    }
    void repair_cuts_trailing_junk()
    {
        QFETCH(int, junk_size);
        QTemporaryDir dir;
        const QString zip = dir.filePath("damaged.zip");
        QVERIFY(write_zip(zip, items_));
        const QByteArray good = read_file(zip);
        const qint64 good_size = good.size();
        // The byte 0x11 does not occur in the signature, so the junk cannot be taken for an end
        // record.
        QVERIFY(append(zip, QByteArray(junk_size, '\x11')));

        test::LogCapture log;
        QVERIFY(repair_zip_file(zip));
        // The place logged is the length of the good archive, right behind its end record.
        QVERIFY(log.contains(QStringLiteral("Trancating file at location %1.").arg(good_size)));
        // The result is the good archive with two zero bytes behind it, not the exact original.
        // The reader below has to accept them.
        QCOMPARE(read_file(zip), good + QByteArray(2, '\0'));

        ZipReader reader;
        QVERIFY2(reader.open(zip), qPrintable(reader.error()));
        QCOMPARE(reader.entries().size(), items_.size());
        const ZipEntry wav = reader.entries().at(1);
        EntryWriter writer(dir.filePath("out"));
        // Listing needs just the directory. Reading the large entry shows that the data before it
        // is still in its place.
        QCOMPARE(unpack(reader, wav, writer), ZipReader::ReadStatus::Ok);
        QCOMPARE(read_file(dir.filePath("out/Samples/Low/a.wav")), items_[1].data);
    }

    void repair_without_signature_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("no signature") << QByteArray(5000, 'z');
        // An end record at offset 0 has no directory before it, so there is nothing to repair.
        QTest::newRow("signature at the start only") << QByteArray("PK\x05\x06", 4) + QByteArray(40, '\0');
        // The search from the end must cope with a file that has no bytes at all.
        QTest::newRow("empty file") << QByteArray();
    }
    void repair_without_signature()
    {
        QFETCH(QByteArray, content);
        QTemporaryDir dir;
        const QString path = dir.filePath("broken.zip");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(content);
        f.close();
        test::LogCapture log;
        QVERIFY(!repair_zip_file(path));
        QVERIFY(log.contains("Still an issue with zipfile"));
        // A failed repair leaves the file as it was, byte for byte.
        QCOMPARE(read_file(path), content);
    }

    // This rule answers yes or no and changes nothing; clean_entry_path below turns a name into an
    // acceptable one instead.
    void safe_path_names_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("safe");
        QTest::newRow("plain") << "Grand Piano" << true;
        QTest::newRow("file") << "Piano.part1.rar" << true;
        // Two dots climb just when they are a whole part of the path.
        QTest::newRow("dots inside a name") << "Vol..2" << true;
        QTest::newRow("nested") << "a/b" << true;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("dot") << "." << false;
        QTest::newRow("dot dot") << ".." << false;
        QTest::newRow("climbs") << "a/../../b" << false;
        // A backslash separates parts on every host, since an archive made on Windows may be
        // unpacked elsewhere.
        QTest::newRow("climbs with backslash") << "a\\..\\b" << false;
        QTest::newRow("absolute") << "/etc/x" << false;
        QTest::newRow("backslash root") << "\\x" << false;
        QTest::newRow("drive") << "C:\\x\\y" << false;
        QTest::newRow("drive slash") << "C:/x" << false;
        QTest::newRow("drive relative") << "c:x" << false;
        // A drive is refused wherever it stands, since dropping the dot would leave an absolute
        // Windows path.
        QTest::newRow("drive after a dot") << "./C:/Windows/x" << false;
        QTest::newRow("two drives") << "C:C:/x" << false;
        QTest::newRow("drive inside") << "a/C:/x" << false;
        QTest::newRow("resource path") << ":x" << false;
        // The price of a simple rule: a harmless title with a colon is refused too.
        QTest::newRow("colon in a title") << "Strings: Legato" << false;
        QTest::newRow("zero character") << QStringLiteral("..") + QChar(0) + QStringLiteral("x") << false;
    }
    void safe_path_names()
    {
        QFETCH(QString, name);
        QFETCH(bool, safe);
        QCOMPARE(is_safe_path_name(name), safe);
    }

    // Unlike the check above, cleaning drops or replaces the parts that are not allowed and keeps
    // the rest, so an odd entry can still be unpacked.
    void clean_entry_paths_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("clean");
        QTest::newRow("plain") << "Samples/Low/a.wav"
                               << "Samples/Low/a.wav";
        QTest::newRow("backslashes") << "Samples\\Low\\a.wav"
                                     << "Samples/Low/a.wav";
        QTest::newRow("folder keeps its slash") << "Samples/Low/"
                                                << "Samples/Low/";
        // The climbing parts are dropped, not resolved. Resolving would give "../b", which leaves
        // the destination.
        QTest::newRow("climbs") << "a/../../b"
                                << "a/b";
        QTest::newRow("only climbs") << "../../x"
                                     << "x";
        QTest::newRow("absolute") << "/etc/x"
                                  << "etc/x";
        QTest::newRow("backslash root") << "\\x"
                                        << "x";
        QTest::newRow("drive") << "C:\\x\\y"
                               << "x/y";
        QTest::newRow("drive slash") << "C:/x"
                                     << "x";
        // The root is removed first, which brings the drive to the front, where it is removed as
        // well.
        QTest::newRow("root then drive") << "/C:/x"
                                         << "x";
        QTest::newRow("dot parts") << "a/./b"
                                   << "a/b";
        QTest::newRow("doubled separators") << "a//b"
                                            << "a/b";
        // An empty result means that no name is left, so there is no file to create.
        QTest::newRow("dot dot only") << ".."
                                      << "";
        QTest::newRow("root only") << "/"
                                   << "";
        QTest::newRow("empty") << ""
                               << "";
        QTest::newRow("drive after a dot") << "./C:/Windows/x"
                                           << "Windows/x";
        QTest::newRow("drive after a backslash dot") << ".\\C:\\Windows\\x"
                                                     << "Windows/x";
        // Taking away one drive uncovers the next, so the removal has to repeat.
        QTest::newRow("two drives") << "C:C:/x"
                                    << "x";
        QTest::newRow("drive relative") << "C:x"
                                        << "x";
        // The drive counts as leading because the climb before it is dropped.
        QTest::newRow("climb then drive") << "../D:/x"
                                          << "x";
        // A colon with no letter before it is no drive. It is replaced, which also keeps the name
        // from being read as a Qt resource.
        QTest::newRow("resource path") << ":x"
                                       << "_x";
        QTest::newRow("resource folder") << ":/icons/"
                                         << "_/icons/";
        // After a real part the letter is an ordinary folder name, so it stays and just the colon
        // is replaced.
        QTest::newRow("drive inside") << "a/C:/b"
                                      << "a/C_/b";
        QTest::newRow("colon in a name") << "Notes/Take 1: Legato.wav"
                                         << "Notes/Take 1_ Legato.wav";
        // On Windows the part after the colon would name a stream of a.wav instead of a file of
        // its own.
        QTest::newRow("data stream") << "a.wav:stream"
                                     << "a.wav_stream";
        // The system reads a name up to a zero character: "..<zero>x" must not become "..".
        QTest::newRow("zero after dots") << QStringLiteral("..") + QChar(0) + QStringLiteral("x/evil.txt")
                                         << ".._x/evil.txt";
        // The character is added as a QChar because a plain string literal would end at it.
        QTest::newRow("zero alone") << QString(QChar(0)) + QStringLiteral("/a") << "_/a";
    }
    void clean_entry_paths()
    {
        QFETCH(QString, stored);
        QFETCH(QString, clean);
        QCOMPARE(clean_entry_path(stored), clean);
        // One rule: what cleaning keeps is a safe name, and joins under its destination.
        if (!clean.isEmpty()) {
            QVERIFY(is_safe_path_name(clean));
            // The closing slash in the expected start rules out a neighbour such as /destination.
            QVERIFY(path_under(QStringLiteral("/dest"), clean).startsWith(QStringLiteral("/dest/")));
        }
    }

    // path_under refuses what it cannot accept instead of cleaning it: "../x.zip" gives an empty
    // path here, not "x.zip". Callers must check for empty before they use the result.
    void paths_under_a_folder_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("path");  // empty: refused
        QTest::newRow("plain") << "/dest"
                               << "a/b.zip"
                               << "/dest/a/b.zip";
        // The slash of the folder is not doubled.
        QTest::newRow("folder with a slash") << "/dest/"
                                             << "x.zip"
                                             << "/dest/x.zip";
        // A relative folder stays relative and keeps its leading "./".
        QTest::newRow("relative folder") << "./Contents/"
                                         << "x.zip"
                                         << "./Contents/x.zip";
        QTest::newRow("climbs") << "/dest"
                                << "../x.zip"
                                << "";
        QTest::newRow("absolute") << "/dest"
                                  << "/etc/x"
                                  << "";
        QTest::newRow("drive") << "/dest"
                               << "C:/x"
                               << "";
        // QDir(folder).filePath(":x") is ":x", a Qt resource, not a file in the folder.
        QTest::newRow("resource path") << "/dest"
                                       << ":x"
                                       << "";
        // The result has to lie inside the folder, so the folder itself does not count.
        QTest::newRow("the folder itself") << "/dest"
                                           << "."
                                           << "";
        // Joined without a check, an empty folder could end up meaning the working directory or
        // the root.
        QTest::newRow("no folder") << ""
                                   << "x.zip"
                                   << "";
    }
    void paths_under_a_folder()
    {
        QFETCH(QString, folder);
        QFETCH(QString, name);
        QFETCH(QString, path);
        QCOMPARE(path_under(folder, name), path);
    }
};

// A core application is enough here, so the tests run without a display.
QTEST_GUILESS_MAIN(TestArchives)
#include "test_archives.moc"
