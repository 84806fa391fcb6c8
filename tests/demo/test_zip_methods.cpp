// ZIP archives as other archivers make them, read by our reader: every
// method libarchive reads, entries that fail their checks or cannot be read
// by anyone here, and archives with bytes in front of them.

#include "core/growing_archive.h"
#include "core/zip_reader.h"
#include "demo/fixtures.h"

#include <QCryptographicHash>
#include <QTemporaryDir>
#include <QtTest>

#include <lzma.h>
#include <zlib.h>

using namespace hrd;
using hrd::demo::RawZipEntry;

namespace {

// Text-like bytes that compress, with some noise that does not.
QByteArray sample(int size, int seed)
{
    QByteArray data;
    data.reserve(size);
    // The sequence depends on the seed alone, so a failing row gives the same bytes on each run.
    // Seed 0, which the stored row passes, starts from 1.
    quint32 x = quint32(seed) * 2654435761u + 1;
    while (data.size() < size) {
        x = x * 1103515245u + 12345u;
        // About one draw in four adds a single noise byte; the others add the 23-byte phrase.
        if ((x >> 24) % 4 == 0)
            data.append(char(x >> 16));
        else
            data.append("legato sustain release ");
    }
    // The last phrase may run up to 22 bytes past the wanted size, so the tail is cut off here;
    // sample(10, 1) relies on this cut for its length.
    data.resize(size);
    return data;
}

// A file that cannot be opened gives an empty array, the same as an empty file.
QByteArray file_bytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// What one read left behind: the status it returned, the problem and error text the reader then
// reported, and the bytes handed over until it ended.
struct Read {
    ZipReader::ReadStatus status = ZipReader::ReadStatus::Ok;
    ZipReader::Problem problem = ZipReader::Problem::None;
    QByteArray data;
    QString error;
};

// Reads the entry at this index of the reader's list and gathers its chunks in order. Problem and
// error are taken from the reader after the read, as they describe its outcome; on a failure the
// data may hold only the part delivered before it.
Read read_entry(ZipReader& reader, int index)
{
    Read read;
    const ZipEntry entry = reader.entries().at(size_t(index));
    read.status = reader.read_entry(entry, [&](const char* data, size_t size) {
        read.data.append(data, int(size));
        return true;
    });
    read.problem = reader.problem();
    read.error = reader.error();
    return read;
}

}  // namespace

// Qt Test runs each slot once for every row of its _data partner. The tests write an archive with
// demo::write_raw_zip, patch its bytes where a case needs something the writer does not make, and
// read it back through ZipReader. Each row works in a temporary directory of its own, so no row
// depends on another.
class TestZipMethods : public QObject {
    Q_OBJECT

private slots:
    void methods_data()
    {
        QTest::addColumn<int>("method");
        QTest::newRow("stored") << 0;
        QTest::newRow("deflate") << 8;
        QTest::newRow("bzip2") << 12;
        QTest::newRow("LZMA") << 14;
        QTest::newRow("Zstandard") << 93;
        QTest::newRow("XZ") << 95;
    }
    // Round trip for one method: three entries are packed into one archive and must come back byte
    // for byte, in the order they were written.
    void methods()
    {
        QFETCH(int, method);
        // A trial with one byte shows whether this build can make the method; if it cannot, only
        // this row is skipped.
        if (!demo::compress_for_zip("x", uint16_t(method)))
            QSKIP("this build cannot make the method");
        QTemporaryDir dir;
        const QString path = dir.filePath("methods.zip");
        // A large entry, an empty one and one of 10 bytes, so that entries with no data or hardly
        // any go through each decoder too.
        const std::vector<QByteArray> data{sample(700000, method), QByteArray(), sample(10, 1)};
        std::vector<RawZipEntry> entries;
        for (size_t i = 0; i < data.size(); ++i) {
            RawZipEntry entry;
            entry.name = QByteArray("Samples/") + QByteArray::number(int(i)) + ".bin";
            entry.data = data[i];
            entry.method = uint16_t(method);
            // The upper 16 bits of the external attributes hold the Unix mode, here a regular file
            // with rw-r--r--.
            entry.external = 0100644u << 16;
            entries.push_back(entry);
        }
        QVERIFY(demo::write_raw_zip(path, entries));
        ZipReader reader;
        QVERIFY2(reader.open(path), qPrintable(reader.error()));
        // The loop below pairs entries with data by index, so the counts must agree first.
        QCOMPARE(reader.entries().size(), data.size());
        for (size_t i = 0; i < data.size(); ++i) {
            const Read read = read_entry(reader, int(i));
            QVERIFY2(read.status == ZipReader::ReadStatus::Ok, qPrintable(read.error));
            QVERIFY(read.data == data[i]);
        }
    }

    // Damaged data is damage; a method or an encryption nobody here reads is not.
    void failures_data()
    {
        // The problem travels through the table as an int, and failures() casts the reader's value
        // the same way to compare them.
        QTest::addColumn<QString>("what");
        QTest::addColumn<int>("problem");
        QTest::newRow("XZ, CRC differs") << "crc" << int(ZipReader::Problem::Damaged);
        QTest::newRow("XZ stream damaged") << "stream" << int(ZipReader::Problem::Damaged);
        QTest::newRow("Deflate64") << "deflate64" << int(ZipReader::Problem::Unsupported);
        QTest::newRow("method 200") << "unknown" << int(ZipReader::Problem::Unsupported);
        QTest::newRow("encrypted") << "encrypted" << int(ZipReader::Problem::Encrypted);
        // Refused before the decoder allocates what the archive asks for.
        QTest::newRow("LZMA dictionary of 1 GiB") << "lzma-dictionary" << int(ZipReader::Problem::Unsupported);
        QTest::newRow("XZ dictionary of 3 GiB") << "xz-dictionary" << int(ZipReader::Problem::Unsupported);
        // Beyond the 128 MiB its decoder takes.
        QTest::newRow("Zstandard window of 256 MiB") << "zstd-dictionary" << int(ZipReader::Problem::Unsupported);
        // bzip2 in the directory, whose decoder takes little; LZMA asking for 1 GiB in the local header.
        QTest::newRow("local header gives another method") << "local-method" << int(ZipReader::Problem::Damaged);
    }
    // Makes an archive with one entry that is wrong in one way. Some cases set the entry's fields
    // before it is written, others patch the finished file. In every case the archive itself must
    // still open, and only reading the entry may fail.
    void failures()
    {
        QFETCH(QString, what);
        QFETCH(int, problem);
        QTemporaryDir dir;
        const QString path = dir.filePath("failing.zip");
        RawZipEntry entry;
        entry.name = "a.bin";
        entry.data = sample(200000, 7);
        // XZ is the default; the cases that need another method replace it below.
        entry.method = 95;
        if (what == "crc")
            entry.crc = 0x12345678;
        if (what == "deflate64" || what == "unknown") {
            entry.method = what == "deflate64" ? 9 : 200;
            entry.data = sample(1000, 3);  // kept as given
        }
        // Bit 0 of the general purpose flags marks an entry as encrypted.
        if (what == "encrypted")
            entry.flags = 1;
        if (what == "lzma-dictionary" || what == "local-method")
            entry.method = 14;
        if (what == "zstd-dictionary")
            entry.method = 93;
        // Cases that patch a method's own header need that method, so they try it. The others try
        // XZ, also the Deflate64 and method 200 rows, whose data is written as given.
        if (!demo::compress_for_zip("x", what.endsWith("-dictionary") || what == "local-method" ? entry.method : 95))
            QSKIP("this build cannot make the method");
        QVERIFY(demo::write_raw_zip(path, {entry}));
        constexpr int kData = 30 + 5;  // the local header and the name "a.bin"
        if (what.endsWith("-dictionary") || what == "local-method") {
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadWrite));
            QByteArray bytes = file.readAll();
            if (what == "local-method") {
                // LZMA data in a ZIP starts with two version bytes, a two-byte length and the
                // properties: one byte of coder settings, then the dictionary size. That puts the
                // size at 4 + 1 = 5 bytes into the data. Little-endian 00 00 00 40 is 0x40000000,
                // 1 GiB.
                bytes.replace(kData + 5, 4, QByteArray("\x00\x00\x00\x40", 4));
                // The directory comes after the data, so searching from the end finds its header
                // even if the same four bytes turn up in the compressed data.
                const int directory = bytes.lastIndexOf(QByteArray("PK\x01\x02", 4));
                // The method is at offset 10 of a directory header. Its low byte is enough, as the
                // high byte of 14 is already zero.
                bytes[directory + 10] = char(12);
            } else if (what == "lzma-dictionary") {
                bytes.replace(kData + 5, 4, QByteArray("\x00\x00\x00\x40", 4));
            } else if (what == "zstd-dictionary") {
                // One segment whose 4-byte content size is its window.
                QCOMPARE(int(uchar(bytes[kData + 4])) & 0xE3, 0xA0);
                // The check above makes sure that no window byte or dictionary id stands between
                // the descriptor and the content size, so the size starts at byte 5. Little-endian
                // 00 00 00 10 is 0x10000000, 256 MiB.
                bytes.replace(kData + 5, 4, QByteArray("\x00\x00\x00\x10", 4));
            } else {  // the LZMA2 filter's one byte of dictionary size in the first block header
                // 0x21 is the LZMA2 filter's id and 0x01 the length of its properties. The search
                // starts after the 12-byte stream header, and the bound below keeps a chance match
                // in the compressed data from being patched.
                const int filter = bytes.indexOf(QByteArray("\x21\x01", 2), kData + 12);
                QVERIFY(filter > 0 && filter < kData + 40);
                // The size is (2 + the lowest bit) shifted left by half the value plus 11: for 39
                // that is 3 << (19 + 11), 3 GiB. The block header's CRC-32 is left as it was, so
                // this row also expects the size to be judged before that CRC.
                bytes[filter + 2] = char(39);
            }
            // The patches keep the length, so writing from the start replaces the whole file. It
            // is closed at the end of this block, which puts the bytes on disk before the reader
            // opens it.
            QVERIFY(file.seek(0) && file.write(bytes) == bytes.size());
        }
        if (what == "stream") {
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadWrite) && file.seek(kData + 5000));
            QVERIFY(file.write("\xff\x00\xff\x00", 4) == 4);
        }
        ZipReader reader;
        QVERIFY2(reader.open(path), qPrintable(reader.error()));
        const Read read = read_entry(reader, 0);
        // The status is the same for every row; only the problem tells damage from a method or an
        // encryption that is not supported.
        QCOMPARE(read.status, ZipReader::ReadStatus::DataError);
        QCOMPARE(int(read.problem), problem);
        QVERIFY2(read.error.contains("a.bin"), qPrintable(read.error));
    }

    // An XZ stream of two blocks, the second with noise in it (stored in
    // uncompressed chunks): read whole with every kind of check, and refused
    // before decoding when the second block asks for more than the first.
    void xz_blocks_data()
    {
        QTest::addColumn<int>("check");
        QTest::addColumn<int>("dictionary_bits");  // of the second block; 0: as written
        QTest::addColumn<int>("problem");
        QTest::newRow("CRC-64") << int(LZMA_CHECK_CRC64) << 0 << int(ZipReader::Problem::None);
        QTest::newRow("CRC-32") << int(LZMA_CHECK_CRC32) << 0 << int(ZipReader::Problem::None);
        QTest::newRow("SHA-256") << int(LZMA_CHECK_SHA256) << 0 << int(ZipReader::Problem::None);
        QTest::newRow("no check") << int(LZMA_CHECK_NONE) << 0 << int(ZipReader::Problem::None);
        QTest::newRow("second block asks for 3 GiB")
            << int(LZMA_CHECK_CRC64) << 39 << int(ZipReader::Problem::Unsupported);
    }
    // The writer makes one block at most as far as this test can ask, so liblzma builds the stream
    // here. It goes into the archive as a stored entry, and the headers are then rewritten to call
    // it XZ with the unpacked size.
    void xz_blocks()
    {
        QFETCH(int, check);
        QFETCH(int, dictionary_bits);
        QFETCH(int, problem);
        QByteArray data = sample(400000, 11);
        for (quint32 x = 5; data.size() < 700000;) {
            x = x * 1103515245u + 12345u;
            data.append(char(x >> 23));
        }
        lzma_stream stream = LZMA_STREAM_INIT;
        QCOMPARE(lzma_easy_encoder(&stream, 1, lzma_check(check)), LZMA_OK);
        QByteArray packed(int(lzma_stream_buffer_bound(size_t(data.size()))), '\0');
        stream.next_out = reinterpret_cast<uint8_t*>(packed.data());
        stream.avail_out = size_t(packed.size());
        // The first part, then a new block for the rest.
        stream.next_in = reinterpret_cast<const uint8_t*>(data.constData());
        stream.avail_in = 300000;
        lzma_ret ret = LZMA_OK;
        // A full flush ends the current block. LZMA_STREAM_END here means that the flush is
        // complete, not the stream, so the same encoder goes on with the next block.
        while ((ret = lzma_code(&stream, LZMA_FULL_FLUSH)) == LZMA_OK) {
        }
        QCOMPARE(ret, LZMA_STREAM_END);
        // All output so far belongs to the stream header and the first block, so this is where the
        // second block's header begins.
        const int second = int(stream.total_out);
        // The encoder has already moved next_in past the first 300000 bytes, so only the count is
        // set again.
        stream.avail_in = size_t(data.size()) - 300000;
        while ((ret = lzma_code(&stream, LZMA_FINISH)) == LZMA_OK) {
        }
        QCOMPARE(ret, LZMA_STREAM_END);
        packed.resize(int(stream.total_out));
        lzma_end(&stream);
        if (dictionary_bits > 0) {
            // The second block header's LZMA2 filter, and the header's CRC-32 after it.
            const int length = (uchar(packed[second]) + 1) * 4;
            // The search skips the header's size and flags bytes. The first byte gives the
            // header's length as (value + 1) * 4, so a 2 would mean 12 bytes, of which the last
            // four are the CRC.
            const int filter = packed.indexOf(QByteArray("\x21\x01", 2), second + 2);
            QVERIFY(filter > second && filter + 2 < second + length - 4);
            packed[filter + 2] = char(dictionary_bits);
            // The CRC covers the header without its own last four bytes. It must be renewed, or
            // the header would count as damaged instead of asking for a large dictionary.
            const uint32_t crc =
                uint32_t(crc32(0, reinterpret_cast<const Bytef*>(packed.constData() + second), uInt(length - 4)));
            for (int i = 0; i < 4; ++i)
                packed[second + length - 4 + i] = char(crc >> (8 * i));
        }
        QTemporaryDir dir;
        const QString path = dir.filePath("blocks.zip");
        RawZipEntry entry;
        entry.name = "a.bin";
        entry.data = packed;  // stored as it is, then marked as XZ
        // The CRC of a ZIP entry is that of the unpacked data, so it is given here; entry.data
        // holds the packed stream.
        entry.crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(data.constData()), uInt(data.size())));
        QVERIFY(demo::write_raw_zip(path, {entry}));
        // Both headers give the method and the unpacked size.
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QByteArray bytes = file.readAll();
        const int directory = bytes.lastIndexOf(QByteArray("PK\x01\x02", 4));
        // The method is at offset 8 of the local header and 10 of the directory's. The packed size
        // needs no change, since a stored entry already gives the stream's length.
        for (const int at : {8, directory + 10})
            bytes[at] = char(95);
        // The unpacked size, little-endian, is at offset 22 of the local header and 24 of the
        // directory's: 700000 is 0x000AAE60, written as 60 AE 0A 00.
        for (const int at : {22, directory + 24})
            for (int i = 0; i < 4; ++i)
                bytes[at + i] = char(uint32_t(data.size()) >> (8 * i));
        QVERIFY(file.seek(0) && file.write(bytes) == bytes.size());
        file.close();

        ZipReader reader;
        QVERIFY2(reader.open(path), qPrintable(reader.error()));
        const Read read = read_entry(reader, 0);
        QCOMPARE(int(read.problem), problem);
        if (problem == int(ZipReader::Problem::None)) {
            QVERIFY2(read.status == ZipReader::ReadStatus::Ok, qPrintable(read.error));
            QVERIFY(read.data == data);
        } else {
            QCOMPARE(read.status, ZipReader::ReadStatus::DataError);
            // Dictionary value 39 means 3 GiB, which the message gives as 3072 MiB.
            QVERIFY2(read.error.contains("3072 MiB"), qPrintable(read.error));
        }
    }

    // Zstandard data is read by libarchive, which checks it against the
    // local header's CRC (or a descriptor's); the directory's must hold too.
    // Every case decodes without a decoder error: only a CRC tells.
    void zstd_checksums_data()
    {
        QTest::addColumn<QString>("what");
        QTest::newRow("a byte of the data changed") << "data";
        QTest::newRow("both headers give another CRC") << "both";
        QTest::newRow("only the directory's CRC differs") << "directory";
        QTest::newRow("the descriptor's CRC is the data's, the headers' differ") << "descriptor";
    }
    // Puts one wrong CRC or one changed byte into an otherwise whole archive. Whichever place
    // disagrees, the read must end as damage and name the entry.
    void zstd_checksums()
    {
        QFETCH(QString, what);
        if (!demo::compress_for_zip("x", 93))
            QSKIP("this build cannot make the method");
        QTemporaryDir dir;
        const QString path = dir.filePath("zstd.zip");
        RawZipEntry entry;
        entry.name = "a.bin";
        // Noise: stored in raw blocks, so a changed byte is decoded as it is.
        for (quint32 x = 99; entry.data.size() < 300000;) {
            x = x * 1103515245u + 12345u;
            entry.data.append(char(x >> 23));
        }
        entry.method = 93;
        const uint32_t crc =
            uint32_t(crc32(0, reinterpret_cast<const Bytef*>(entry.data.constData()), uInt(entry.data.size())));
        // One flipped bit makes a CRC that surely differs from the data's own.
        if (what == "both" || what == "descriptor")
            entry.crc = crc ^ 0x00010000u;
        // Bit 3 of the flags says that a descriptor with the CRC and sizes follows the data; the
        // descriptor itself is inserted further down.
        if (what == "descriptor")
            entry.flags = 0x0008;
        QVERIFY(demo::write_raw_zip(path, {entry}));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QByteArray bytes = file.readAll();
        constexpr int kData = 30 + 5;  // the local header and the name "a.bin"
        // The casts to uchar keep bytes from 0x80 up from being sign-extended into the higher
        // ones. Both helpers refer to bytes itself, so they also work after it is replaced by the
        // longer archive.
        const auto le32 = [&bytes](int at) {
            return uint32_t(uchar(bytes[at])) | uint32_t(uchar(bytes[at + 1])) << 8
                   | uint32_t(uchar(bytes[at + 2])) << 16 | uint32_t(uchar(bytes[at + 3])) << 24;
        };
        const auto put32 = [&bytes](int at, uint32_t v) {
            for (int i = 0; i < 4; ++i)
                bytes[at + i] = char(v >> (8 * i));
        };
        // The packed size is at offset 18 of the local header. The end record is the last 22
        // bytes, as there is no archive comment, and holds the directory's offset at 16; the
        // signature check confirms both steps.
        const int packed = int(le32(18));
        const int directory = int(le32(bytes.size() - 22 + 16));
        QCOMPARE(le32(directory), 0x02014b50u);
        if (what == "data")
            bytes[kData + packed / 2] = char(bytes[kData + packed / 2] ^ 0x20);
        // The CRC is at offset 16 of a directory header. The local header keeps the right one, so
        // a check against that alone would pass.
        if (what == "directory")
            put32(directory + 16, crc ^ 0x00000100u);
        if (what == "descriptor") {
            // After the data: signature, the data's own CRC, both sizes.
            QByteArray descriptor("PK\x07\x08", 4);
            // Room for the CRC and the packed size, filled in below; the unpacked size is copied
            // from offset 22 of the local header. With the signature that makes 16 bytes.
            descriptor.append(8, '\0');
            descriptor.append(bytes.mid(22, 4));
            QByteArray swapped = bytes;
            bytes = swapped.left(kData + packed) + descriptor + swapped.mid(kData + packed);
            put32(kData + packed + 4, crc);
            put32(kData + packed + 8, uint32_t(packed));
            // The descriptor pushes the directory back by 16 bytes, so the end record must point
            // there. Its own position comes from the new length of bytes.
            put32(bytes.size() - 22 + 16, uint32_t(directory + descriptor.size()));
        }
        QVERIFY(file.resize(0) && file.seek(0) && file.write(bytes) == bytes.size());
        file.close();

        ZipReader reader;
        QVERIFY2(reader.open(path), qPrintable(reader.error()));
        const Read read = read_entry(reader, 0);
        QCOMPARE(read.status, ZipReader::ReadStatus::DataError);
        QCOMPARE(int(read.problem), int(ZipReader::Problem::Damaged));
        QVERIFY2(read.error.contains("a.bin"), qPrintable(read.error));
    }

    // A self-extracting program in front: offsets counted from the archive's
    // start or from the file's. The archive is read where it is and the file
    // is never changed.
    void prefixed_data()
    {
        QTest::addColumn<bool>("offsets_from_file");
        QTest::addColumn<int>("method");
        QTest::newRow("offsets from the archive, deflate") << false << 8;
        QTest::newRow("offsets from the file, deflate") << true << 8;
        QTest::newRow("offsets from the archive, XZ") << false << 95;
        QTest::newRow("offsets from the file, stored") << true << 0;
    }
    // Reads an archive behind a stub twice: first as a finished file, which must stay unchanged,
    // then as a download whose directory is known before the file has any bytes.
    void prefixed()
    {
        QFETCH(bool, offsets_from_file);
        QFETCH(int, method);
        if (!demo::compress_for_zip("x", uint16_t(method)))
            QSKIP("this build cannot make the method");
        QTemporaryDir dir;
        const QString path = dir.filePath("setup.exe");
        // The end record with the longest possible comment takes 22 + 65535 = 65557 bytes, and the
        // stub is 70002.
        const QByteArray stub = QByteArray("MZ") + sample(70000, 9);  // longer than the end a reader searches
        std::vector<RawZipEntry> entries(2);
        entries[0].name = "Docs/";
        entries[0].external = 0040755u << 16;
        entries[1].name = "Docs/read me.txt";
        entries[1].data = sample(300000, 5);
        entries[1].method = uint16_t(method);
        QVERIFY(demo::write_raw_zip(path, entries, stub, offsets_from_file));
        const QByteArray before = file_bytes(path);

        ZipReader reader;
        QVERIFY2(reader.open(path), qPrintable(reader.error()));
        // Offsets that already count from the file's start need no correction, so the prefix is 0;
        // otherwise it is the stub's length, 70002.
        QCOMPARE(reader.prefix(), offsets_from_file ? qint64(0) : qint64(stub.size()));
        QCOMPARE(reader.entries().size(), size_t(2));
        QVERIFY(reader.entries().at(0).is_dir);
        const Read read = read_entry(reader, 1);
        QVERIFY2(read.status == ZipReader::ReadStatus::Ok, qPrintable(read.error));
        QVERIFY(read.data == entries[1].data);
        // Closed before the comparison, so that a change made while closing would show as well.
        reader.close();
        QVERIFY(file_bytes(path) == before);

        // The same while it downloads: its end fetched ahead, the rest as it arrives.
        const QByteArray whole = file_bytes(path);
        const std::optional<int64_t> start = zip_directory_start(whole, 0, whole.size());
        QVERIFY(start);
        const int end_from = int(*start);
        // The file is emptied, so opening can rely only on the tail passed from memory, which
        // starts at the directory.
        QFile::resize(path, 0);
        auto growing = std::make_shared<GrowingArchive>(path, whole.size(), end_from, whole.mid(end_from));
        ZipReader streaming;
        QVERIFY2(streaming.open_growing(growing, {}), qPrintable(streaming.error()));
        QFile out(path);
        QVERIFY(out.open(QIODevice::WriteOnly));
        QVERIFY(out.write(whole) == whole.size());
        // Closing flushes the bytes to disk; this must come before grew() announces them, as the
        // reader may then fetch them from the file.
        out.close();
        growing->grew(whole.size());
        // The reader opened on the empty file is used again, without being reopened.
        const Read streamed = read_entry(streaming, 1);
        QVERIFY2(streamed.status == ZipReader::ReadStatus::Ok, qPrintable(streamed.error));
        QVERIFY(streamed.data == entries[1].data);
    }
};

// Runs the slots under a QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(TestZipMethods)
#include "test_zip_methods.moc"
