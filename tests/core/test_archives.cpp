// ZIP reading and repair on real archives in temporary folders, and the path
// rules that keep archive entries inside their destination.

#include "core/path_safety.h"
#include "core/zip_reader.h"
#include "test_support.h"

#include <zip.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <map>

using namespace hrd;

namespace {

QByteArray pattern(int size, int seed)
{
    QByteArray data(size, '\0');
    quint32 x = 2463534242u + static_cast<quint32>(seed);
    for (int i = 0; i < size; ++i) {
        // Compressible but not trivial: a slowly changing byte with some noise.
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        data[i] = static_cast<char>((i / 64) % 97 + (x % 4));
    }
    return data;
}

struct Item {
    QString name;
    QByteArray data;
    bool deflate = true;
};

bool write_zip(const QString& path, const std::vector<Item>& items)
{
    int error = 0;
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
        zip_source_t* source = zip_source_buffer(archive, item.data.constData(),
                                                 static_cast<zip_uint64_t>(item.data.size()), 0);
        const zip_int64_t index = zip_file_add(archive, name.constData(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0)
            return false;
        zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                                 item.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    }
    return zip_close(archive) == 0;  // the buffers are read here, while items live
}

QByteArray read_file(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool append(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::Append) && f.write(bytes) == bytes.size();
}

}  // namespace

class TestArchives : public QObject {
    Q_OBJECT

private:
    std::vector<Item> items_;

private slots:
    void initTestCase()
    {
        test::isolate_user_folders();
        items_ = {
            {"Samples/", {}},
            {"Samples/Low/a.wav", pattern(3 * 1024 * 1024 + 17, 1)},  // several read buffers
            {"Samples/notes.txt", "stored text\n", false},
            {"empty.bin", {}},
            {QString::fromUtf8("Kl\xc3\xa4nge/\xc3\x9c""ber.txt"), "umlaut"},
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
        for (size_t i = 0; i < items_.size(); ++i) {
            QCOMPARE(entries[i].name, items_[i].name);
            QCOMPARE(entries[i].size, int64_t(items_[i].data.size()));
            QCOMPARE(entries[i].is_dir, items_[i].name.endsWith('/'));
            total += items_[i].data.size();
        }
        QCOMPARE(reader.total_uncompressed_size(), total);

        // An older, longer file in the way is replaced, not appended to.
        const QString dest = dir.filePath("Library/Piano");
        QVERIFY(QDir().mkpath(dest + "/Samples"));
        QFile old(dest + "/Samples/notes.txt");
        QVERIFY(old.open(QIODevice::WriteOnly) && old.write(QByteArray(100000, 'o')) == 100000);
        old.close();

        for (const ZipEntry& entry : entries)
            QVERIFY2(reader.extract_entry(entry, dest + '/' + clean_entry_path(entry.name)),
                     qPrintable(reader.error()));
        for (const Item& item : items_) {
            const QString path = dest + '/' + item.name;
            if (item.name.endsWith('/'))
                QVERIFY(QFileInfo(path).isDir());
            else
                QCOMPARE(read_file(path), item.data);
        }
    }

    void extract_failures_leave_no_partial_file_data()
    {
        QTest::addColumn<bool>("corrupt");
        QTest::newRow("stopped") << false;
        QTest::newRow("stored data damaged") << true;
    }
    void extract_failures_leave_no_partial_file()
    {
        QFETCH(bool, corrupt);
        QTemporaryDir dir;
        const QString zip = dir.filePath("a.zip");
        const QByteArray data = QByteArray(2 * 1024 * 1024, 'A') + "tail";
        QVERIFY(write_zip(zip, {{"big.bin", data, false}}));
        if (corrupt) {
            // Change one byte of the stored data: the CRC check must catch it.
            QByteArray raw = read_file(zip);
            const int at = raw.indexOf("tail");
            QVERIFY(at > 0);
            raw[at] = 'T';
            QFile f(zip);
            QVERIFY(f.open(QIODevice::WriteOnly) && f.write(raw) == raw.size());
        }
        ZipReader reader;
        QVERIFY(reader.open(zip));
        const QString dest = dir.filePath("out/big.bin");
        int checks = 0;
        const bool ok = reader.extract_entry(reader.entries().at(0), dest,
                                             [&] { return !corrupt && ++checks > 1; });
        QVERIFY(!ok);
        QVERIFY(!reader.error().isEmpty());
        QVERIFY(!QFile::exists(dest));
    }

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
        QTest::addColumn<int>("junk_size");
        QTest::newRow("short junk") << 100;
        // The record straddles the boundary of the blocks scanned from the end.
        QTest::newRow("record across blocks") << 1024 * 1024 - 20;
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
        QVERIFY(append(zip, QByteArray(junk_size, '\x11')));

        test::LogCapture log;
        QVERIFY(repair_zip_file(zip));
        QVERIFY(log.contains(QStringLiteral("Trancating file at location %1.").arg(good_size)));
        QCOMPARE(read_file(zip), good + QByteArray(2, '\0'));

        ZipReader reader;
        QVERIFY2(reader.open(zip), qPrintable(reader.error()));
        QCOMPARE(reader.entries().size(), items_.size());
        const ZipEntry wav = reader.entries().at(1);
        QVERIFY(reader.extract_entry(wav, dir.filePath("a.wav")));
        QCOMPARE(read_file(dir.filePath("a.wav")), items_[1].data);
    }

    void repair_without_signature_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("no signature") << QByteArray(5000, 'z');
        QTest::newRow("signature at the start only") << QByteArray("PK\x05\x06", 4) + QByteArray(40, '\0');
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
        QCOMPARE(read_file(path), content);
    }

    void safe_path_names_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("safe");
        QTest::newRow("plain") << "Grand Piano" << true;
        QTest::newRow("file") << "Piano.part1.rar" << true;
        QTest::newRow("dots inside a name") << "Vol..2" << true;
        QTest::newRow("nested") << "a/b" << true;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("dot") << "." << false;
        QTest::newRow("dot dot") << ".." << false;
        QTest::newRow("climbs") << "a/../../b" << false;
        QTest::newRow("climbs with backslash") << "a\\..\\b" << false;
        QTest::newRow("absolute") << "/etc/x" << false;
        QTest::newRow("backslash root") << "\\x" << false;
        QTest::newRow("drive") << "C:\\x\\y" << false;
        QTest::newRow("drive slash") << "C:/x" << false;
        QTest::newRow("drive relative") << "c:x" << false;
        QTest::newRow("drive after a dot") << "./C:/Windows/x" << false;
        QTest::newRow("two drives") << "C:C:/x" << false;
        QTest::newRow("drive inside") << "a/C:/x" << false;
        QTest::newRow("resource path") << ":x" << false;
        QTest::newRow("colon in a title") << "Strings: Legato" << false;
    }
    void safe_path_names()
    {
        QFETCH(QString, name);
        QFETCH(bool, safe);
        QCOMPARE(is_safe_path_name(name), safe);
    }

    void clean_entry_paths_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("clean");
        QTest::newRow("plain") << "Samples/Low/a.wav" << "Samples/Low/a.wav";
        QTest::newRow("backslashes") << "Samples\\Low\\a.wav" << "Samples/Low/a.wav";
        QTest::newRow("folder keeps its slash") << "Samples/Low/" << "Samples/Low/";
        QTest::newRow("climbs") << "a/../../b" << "a/b";
        QTest::newRow("only climbs") << "../../x" << "x";
        QTest::newRow("absolute") << "/etc/x" << "etc/x";
        QTest::newRow("backslash root") << "\\x" << "x";
        QTest::newRow("drive") << "C:\\x\\y" << "x/y";
        QTest::newRow("drive slash") << "C:/x" << "x";
        QTest::newRow("root then drive") << "/C:/x" << "x";
        QTest::newRow("dot parts") << "a/./b" << "a/b";
        QTest::newRow("doubled separators") << "a//b" << "a/b";
        QTest::newRow("dot dot only") << ".." << "";
        QTest::newRow("root only") << "/" << "";
        QTest::newRow("empty") << "" << "";
        QTest::newRow("drive after a dot") << "./C:/Windows/x" << "Windows/x";
        QTest::newRow("drive after a backslash dot") << ".\\C:\\Windows\\x" << "Windows/x";
        QTest::newRow("two drives") << "C:C:/x" << "x";
        QTest::newRow("drive relative") << "C:x" << "x";
        QTest::newRow("climb then drive") << "../D:/x" << "x";
        QTest::newRow("resource path") << ":x" << "_x";
        QTest::newRow("resource folder") << ":/icons/" << "_/icons/";
        QTest::newRow("drive inside") << "a/C:/b" << "a/C_/b";
        QTest::newRow("colon in a name") << "Notes/Take 1: Legato.wav" << "Notes/Take 1_ Legato.wav";
        QTest::newRow("data stream") << "a.wav:stream" << "a.wav_stream";
    }
    void clean_entry_paths()
    {
        QFETCH(QString, stored);
        QFETCH(QString, clean);
        QCOMPARE(clean_entry_path(stored), clean);
        // One rule: what cleaning keeps is a safe name, and joins under its destination.
        if (!clean.isEmpty()) {
            QVERIFY(is_safe_path_name(clean));
            QVERIFY(path_under(QStringLiteral("/dest"), clean).startsWith(QStringLiteral("/dest/")));
        }
    }

    void paths_under_a_folder_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("path");  // empty: refused
        QTest::newRow("plain") << "/dest" << "a/b.zip" << "/dest/a/b.zip";
        QTest::newRow("folder with a slash") << "/dest/" << "x.zip" << "/dest/x.zip";
        QTest::newRow("relative folder") << "./Contents/" << "x.zip" << "./Contents/x.zip";
        QTest::newRow("climbs") << "/dest" << "../x.zip" << "";
        QTest::newRow("absolute") << "/dest" << "/etc/x" << "";
        QTest::newRow("drive") << "/dest" << "C:/x" << "";
        // QDir(folder).filePath(":x") is ":x", a Qt resource, not a file in the folder.
        QTest::newRow("resource path") << "/dest" << ":x" << "";
        QTest::newRow("the folder itself") << "/dest" << "." << "";
        QTest::newRow("no folder") << "" << "x.zip" << "";
    }
    void paths_under_a_folder()
    {
        QFETCH(QString, folder);
        QFETCH(QString, name);
        QFETCH(QString, path);
        QCOMPARE(path_under(folder, name), path);
    }
};

QTEST_GUILESS_MAIN(TestArchives)
#include "test_archives.moc"
