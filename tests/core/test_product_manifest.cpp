// A product's manifest as the install keeps it and the card asks for it: the
// merge of a run's records with the manifest before it (a table), the choice
// of where a missing manifest comes from (a table), the install's writes
// while it runs and at its end, and the one call the card makes, on a real
// temporary disk with real ZIP archives and RAR sets.

#include "core/partial_download.h"
#include "core/product_manifest.h"
#include "test_support.h"

#include <zip.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace hrd;

Q_DECLARE_METATYPE(hrd::ManifestOrigin)

namespace {

ManifestFile file_of(const QString& path, int64_t size, const QString& archive)
{
    return ManifestFile{path, size, static_cast<uint32_t>(size * 7), true, false, archive};
}

// "path:size:archive" for each file in order.
QStringList described(const Manifest& manifest)
{
    QStringList out;
    for (const ManifestFile& file : manifest.files)
        out << QStringLiteral("%1:%2:%3").arg(file.path).arg(file.size).arg(file.archive);
    return out;
}

bool put(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

bool write_zip(const QString& path, const std::vector<std::pair<QString, QByteArray>>& items)
{
    int error = 0;
    zip_t* archive = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive)
        return false;
    for (const auto& [name, data] : items) {
        zip_source_t* source = zip_source_buffer(archive, data.constData(), zip_uint64_t(data.size()), 0);
        if (!source || zip_file_add(archive, name.toUtf8().constData(), source, ZIP_FL_ENC_UTF_8) < 0) {
            zip_source_free(source);
            zip_discard(archive);
            return false;
        }
    }
    return zip_close(archive) == 0;
}

}  // namespace

class TestProductManifest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { test::isolate_user_folders(); }

    void merge_data()
    {
        QTest::addColumn<int>("existing");  // 0: none, 1: complete, 2: incomplete, 3: built from the disk
        QTest::addColumn<bool>("ended_well");
        QTest::addColumn<QStringList>("unpacked");  // the run's archives
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<bool>("complete");
        const QStringList fresh{"a.wav:10:A.zip", "b.wav:20:A.zip"};
        const QStringList merged{"a.wav:11:U.zip", "b.wav:20:A.zip", "c.wav:30:U.zip"};
        QTest::newRow("first install") << 0 << true << QStringList{"A.zip"} << fresh << true;
        QTest::newRow("first install stopped") << 0 << false << QStringList{"A.zip"} << fresh << false;
        QTest::newRow("update: a later file replaces the earlier record")
            << 1 << true << QStringList{"U.zip"} << merged << true;
        QTest::newRow("update stopped") << 1 << false << QStringList{"U.zip"} << merged << false;
        QTest::newRow("resume of a stopped install, every archive again")
            << 2 << true << QStringList{"A.zip", "U.zip"} << merged << true;
        QTest::newRow("a run that did not unpack the rest of a stopped install")
            << 2 << true << QStringList{"U.zip"} << merged << false;
        QTest::newRow("update of a product whose manifest came from its folder")
            << 3 << true << QStringList{"U.zip"} << QStringList{"a.wav:11:U.zip", "b.wav:20:", "c.wav:30:U.zip"}
            << true;
    }
    void merge()
    {
        QFETCH(int, existing);
        QFETCH(bool, ended_well);
        QFETCH(QStringList, unpacked);
        QFETCH(QStringList, files);
        QFETCH(bool, complete);
        std::optional<Manifest> before;
        if (existing > 0) {
            const QString archive = existing == 3 ? QString() : QStringLiteral("A.zip");
            before = Manifest{"Keys",
                              existing == 3 ? Manifest::Source::Disk : Manifest::Source::Install,
                              {file_of("a.wav", 10, archive), file_of("b.wav", 20, archive)},
                              existing != 2};
        }
        Manifest recorded{"Keys", Manifest::Source::Install, {}, true};
        if (existing == 0)
            recorded.files = {file_of("a.wav", 10, "A.zip"), file_of("b.wav", 20, "A.zip")};
        else
            recorded.files = {file_of("c.wav", 30, "U.zip"), file_of("a.wav", 11, "U.zip")};
        const Manifest out = merge_install(before, recorded, ended_well, unpacked);
        QCOMPARE(described(out), files);
        QCOMPARE(out.complete, complete);
        QCOMPARE(out.source, existing == 3 ? Manifest::Source::Disk : Manifest::Source::Install);
    }

    void origin_data()
    {
        QTest::addColumn<bool>("kept");
        QTest::addColumn<bool>("archives");
        QTest::addColumn<bool>("folder");
        QTest::addColumn<ManifestOrigin>("origin");
        QTest::newRow("kept") << true << false << true << ManifestOrigin::Kept;
        QTest::newRow("kept, even with archives") << true << true << true << ManifestOrigin::Kept;
        QTest::newRow("installed before manifests, archives on disk")
            << false << true << true << ManifestOrigin::FromArchives;
        QTest::newRow("installed before manifests, archives gone")
            << false << false << true << ManifestOrigin::FromDisk;
        QTest::newRow("not installed, archives downloaded only") << false << true << false << ManifestOrigin::None;
        QTest::newRow("nothing") << false << false << false << ManifestOrigin::None;
    }
    void origin()
    {
        QFETCH(bool, kept);
        QFETCH(bool, archives);
        QFETCH(bool, folder);
        QFETCH(ManifestOrigin, origin);
        QCOMPARE(choose_manifest_origin(ManifestFacts{kept, archives, folder}), origin);
    }

    // The install writes early (incomplete), then at its end whole; an
    // unreadable manifest in the way is set aside, never lost; a run that
    // wrote nothing and failed leaves the manifest as it was.
    void install_manifest_writes()
    {
        QTemporaryDir dir;
        const QString path = manifest_path(dir.path(), "Keys");
        QVERIFY(put(path, "{ damaged"));
        {
            InstallManifest keeper(path, "Keys", {"A.zip"}, std::chrono::hours(1));
            keeper.record(file_of("a.wav", 10, "A.zip"));
            const auto early = read_manifest(path);
            QVERIFY(early);
            QVERIFY(!early->complete);
            QCOMPARE(described(*early), QStringList{"a.wav:10:A.zip"});
            QCOMPARE(test::file_bytes(path + ".unreadable"), QByteArray("{ damaged"));
            keeper.record(file_of("b.wav", 20, "A.zip"));
            QCOMPARE(read_manifest(path)->files.size(), size_t(1));  // not yet: within the interval
            keeper.record(file_of("../out.wav", 1, "A.zip"));        // never a path out of the product folder
            QVERIFY(keeper.finish(true));
        }
        const auto done = read_manifest(path);
        QVERIFY(done);
        QVERIFY(done->complete);
        QCOMPARE(described(*done), (QStringList{"a.wav:10:A.zip", "b.wav:20:A.zip"}));

        // A later run that failed before writing anything: untouched.
        InstallManifest failed(path, "Keys", {"A.zip"});
        QVERIFY(failed.finish(false));
        QVERIFY(read_manifest(path)->complete);
    }

    // The one call: the kept manifest; for a product installed before
    // manifests, one from its archives when all are on disk (volumes too),
    // else from its folder; saved, so the next call reads it.
    void product_manifest_from_where_it_can()
    {
        QTemporaryDir dir;
        const QString archives = dir.filePath("Archives");
        const QString folder = dir.filePath("Choir");
        const QString manifests = dir.filePath("manifests");
        QVERIFY(QDir().mkpath(archives));
        const QStringList volumes = test::copy_real_set("rar4", archives, "Choir");
        QVERIFY(!volumes.isEmpty());
        const QByteArray extra = test::noise(3000, 9);
        QVERIFY(write_zip(archives + "/Choir Extras.zip", {{"Extras/", {}}, {"Extras/Breath.wav", extra}}));
        QStringList paths;
        for (const QString& v : volumes)
            paths << archives + "/" + v;
        paths << archives + "/Choir Extras.zip";
        const auto digests = test::real_set_digests("rar4");
        for (auto it = digests.cbegin(); it != digests.cend(); ++it)
            QVERIFY(put(folder + "/" + it.key(), "stand-in bytes"));  // the manifest comes from the headers
        QVERIFY(put(folder + "/Extras/Breath.wav", extra));
        QVERIFY(put(folder + "/Mine.txt", "the customer's"));
        const QString path = manifest_path(manifests, "Choir");

        ProductManifest got = product_manifest(path, "Choir", folder, paths);
        QCOMPARE(got.origin, ManifestOrigin::FromArchives);
        QVERIFY(got.manifest);
        QCOMPARE(got.manifest->source, Manifest::Source::Archives);
        QCOMPARE(int(got.manifest->files.size()), digests.size() + 1);  // not the customer's file
        QCOMPARE(got.manifest->files.back().archive, QString("Choir Extras.zip"));
        QCOMPARE(got.manifest->files.back().size, int64_t(extra.size()));
        QCOMPARE(got.manifest->files.front().archive, volumes.first());
        QVERIFY(got.note.contains("from its archives"));
        QVERIFY(QFile::exists(path));

        // Saved: read back as kept, even with the archives gone.
        QVERIFY(QFile::remove(paths.first()));
        got = product_manifest(path, "Choir", folder, paths);
        QCOMPARE(got.origin, ManifestOrigin::Kept);
        QCOMPARE(int(got.manifest->files.size()), digests.size() + 1);

        // A later volume partly downloaded: not all on disk, so from the folder.
        QVERIFY(QFile::remove(path));
        QVERIFY(test::copy_real_set("rar4", archives, "Choir") == volumes);
        PartialRecord partial;
        partial.size = QFileInfo(paths[1]).size() + 100;
        partial.etag = "\"x\"";
        QVERIFY(write_partial_record(paths[1], partial));
        got = product_manifest(path, "Choir", folder, paths);
        QCOMPARE(got.origin, ManifestOrigin::FromDisk);
        QCOMPARE(got.manifest->source, Manifest::Source::Disk);
        QCOMPARE(int(got.manifest->files.size()), digests.size() + 2);  // the customer's too: it cannot be told
        QVERIFY(got.note.contains("from the files in its folder"));

        // An unreadable manifest is set aside and a new one built.
        QVERIFY(put(path, "not json"));
        got = product_manifest(path, "Choir", folder, paths);
        QCOMPARE(got.origin, ManifestOrigin::FromDisk);
        QCOMPARE(test::file_bytes(path + ".unreadable"), QByteArray("not json"));
        QVERIFY(read_manifest(path));

        // Not installed: nothing, and nothing written.
        const QString other = manifest_path(manifests, "Other");
        got = product_manifest(other, "Other", dir.filePath("Other"), paths);
        QCOMPARE(got.origin, ManifestOrigin::None);
        QVERIFY(!got.manifest);
        QVERIFY(!QFile::exists(other));
    }
};

QTEST_GUILESS_MAIN(TestProductManifest)
#include "test_product_manifest.moc"
