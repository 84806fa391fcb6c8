// Looking after an installed library:
//  - limit: two connections drawing from one speed limit of L for 20 s
//    against the demo service; the run's average against L;
//  - verify: a 2 GB product read and checked at normal priority and with the
//    thread's priority lowered, against `cat` of the same files, all from a
//    cold page cache (the files' pages are dropped before each pass), the
//    better of two passes each, the passes taking turns; and `cat` at the
//    lowered priority, to tell what the priority alone costs;
//  - repair: one deleted file written again from a 1 GB ZIP archive on disk;
//    the bytes the process wrote against the file's size.
//
//   bench_care <scratch folder> <results file>

#include "bench_common.h"

#include "core/background_priority.h"
#include "core/http.h"
#include "core/library_care.h"
#include "core/manifest.h"
#include "core/rate_limit.h"
#include "core/verify.h"
#include "demo/demo_service.h"

#include <QCoreApplication>

#include <fcntl.h>
#include <zip.h>
#include <zlib.h>

#include <atomic>
#include <cmath>
#include <thread>

using namespace hrd;
using namespace bench;

namespace {

// Runs three measurements one after another in a single process and appends their figures to the
// results file. The speed-limit run makes its own two files and demo service; verify and repair
// share one product folder and the Manifest that write_product returns with it. Their order
// matters: repair deletes a file from that folder, while verify needs the product whole. The work
// takes place below one scratch subfolder, which main empties first and removes last.
constexpr int64_t kPiece = int64_t(128) * 1000 * 1000;
// 16 pieces of 128,000,000 bytes make 2,048,000,000. repair archives the first kPieces / 2 = 8 of
// them and deletes index 3, so that index has to stay inside the archived half.
constexpr int kPieces = 16;  // 2 GB

// Writes the file out and drops its pages, so the next read comes from the disk.
void drop_pages(const QString& path)
{
    // The sync has to come before the advice: the kernel keeps dirty pages when told to drop a
    // file's cache, and the next read would then come from memory. A file that cannot be opened is
    // skipped.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

// Bytes this process has handed to write() and its kin so far.
int64_t written_so_far()
{
    QFile io(QStringLiteral("/proc/self/io"));
    if (!io.open(QIODevice::ReadOnly))
        return -1;
    // The counter covers the whole process and counts bytes passed to write calls, whether or not
    // they have reached the disk. Callers use the difference of two readings.
    for (const QByteArray& line : io.readAll().split('\n')) {
        if (line.startsWith("wchar:"))
            return line.mid(6).trimmed().toLongLong();
    }
    return -1;
}

void limit(const QString& root, const Results& results)
{
    const int64_t rate = int64_t(10) * 1000 * 1000;
    const double span = 20.0;
    demo::ProductSpec product;
    product.title = QStringLiteral("Limited");
    product.versions = QStringList{QStringLiteral("1")};
    for (const char* name : {"one.bin", "two.bin"}) {
        const QString path = root + QLatin1Char('/') + QLatin1String(name);
        // Each file holds 20 s x 10,000,000 = 200,000,000 bytes, enough to use up the whole limit
        // alone. Neither connection can therefore run dry before the time is over, however
        // unevenly they share.
        write_noise_file(path, int64_t(span * double(rate)), 3);
        product.main_files.push_back(
            demo::FileSpec{QLatin1String(name), path, QStringLiteral("1"), QStringLiteral("0"), QString()});
    }
    demo::DemoService service(root + QStringLiteral("/service"));
    service.set_products({product});
    if (!service.start(0)) {
        note("the demo service cannot start");
        return;
    }
    // Both sessions get the address of this one limiter, so the limit applies to their sum. It
    // lives until both threads are joined.
    RateLimiter limiter(rate);
    std::atomic<int64_t> bytes{0};
    const double start = now_s();
    auto fetch = [&](const QString& name) {
        http::Session session;
        http::Options options;
        options.basic_auth = std::make_pair(service.account().client_user.toStdString(),
                                            service.account().client_password.toStdString());
        options.rate_limiter = &limiter;
        // Time is counted from the common start, not from each connection's own, so both stop at
        // the same moment.
        options.should_stop = [&] { return now_s() - start >= span; };
        session.get_stream((service.base_url() + QStringLiteral("/files/") + name).toStdString(), options,
                           [](const http::Response&) { return true; },
                           [&](const char*, size_t size) {
                               bytes += int64_t(size);
                               return true;
                           });
    };
    std::thread a(fetch, QStringLiteral("one.bin"));
    std::thread b(fetch, QStringLiteral("two.bin"));
    a.join();
    b.join();
    const double elapsed = now_s() - start;
    const double average = double(bytes) / elapsed;
    // The time is taken after both joins, so a slow stop lowers the average. 200,000,000 bytes in
    // 20.5 s give 9.76 MB/s, 2.4 % off, which passes; a run too fast by over 5 % fails as well.
    const double off = std::abs(average - double(rate)) / double(rate) * 100.0;
    results.add(QStringLiteral("speed limit of %1 MB/s, two connections for %2 s: the run's average")
                    .arg(num(rate / 1e6, 0), num(elapsed, 1)),
                QStringLiteral("%1 MB/s (%2 % off)").arg(num(average / 1e6, 2), num(off, 1)),
                QStringLiteral("within 5 % of L"), off <= 5.0);
}

// The product of the verify and repair figures: files of noise with their CRCs.
Manifest write_product(const QString& folder)
{
    QDir().mkpath(folder);
    Manifest manifest{QStringLiteral("Big"), Manifest::Source::Install, {}, true};
    for (int i = 0; i < kPieces; ++i) {
        const QString name = QStringLiteral("Samples/part %1.wav").arg(i);
        const QString path = folder + QLatin1Char('/') + name;
        QDir().mkpath(QFileInfo(path).absolutePath());
        // A seed per piece gives the files different contents, and the CRC is then computed from
        // the written file rather than from the generator.
        write_noise_file(path, kPiece, uint64_t(i) + 11);
        ManifestFile file{name, kPiece, *file_crc32(path), true, false, QStringLiteral("Big.zip")};
        manifest.files.push_back(file);
    }
    return manifest;
}

// `cat` of the files into nothing; with `background`, at the priority a
// background verification lowers its thread to. The seconds it took.
class Cat : public QProcess {
public:
    explicit Cat(bool background) : background_(background) { setStandardOutputFile(QProcess::nullDevice()); }

protected:
    void setupChildProcess() override
    {
        if (background_)
            lower_priority_in_forked_child();
    }

private:
    bool background_;
};

double cat_files(const QStringList& paths, bool background)
{
    const double start = now_s();
    Cat cat(background);
    cat.start(QStringLiteral("cat"), paths);
    cat.waitForFinished(-1);
    return now_s() - start;
}

void verify(const QString& folder, const Manifest& manifest, const Results& results)
{
    QStringList paths;
    for (const ManifestFile& file : manifest.files)
        paths << folder + QLatin1Char('/') + file.path;
    settle();
    // Two rounds of four passes (cat, then verify at normal priority, then
    // cat and verify at idle priority), each pass from a cold page cache;
    // each figure is its better pass, so that a moment of load on the machine
    // weighs on none of them more than on the others. Verify is held to cat
    // at normal priority in both rows; cat at idle priority shows what the
    // lowered priority alone costs on the machine as loaded.
    double cat_s[2] = {0, 0};
    double verify_s[2] = {0, 0};
    bool sound[2] = {true, true};
    auto better = [](double& best, double took, int round) { best = round == 0 ? took : std::min(best, took); };
    for (int round = 0; round < 2; ++round) {
        for (const int background : {0, 1}) {
            for (const QString& p : paths)
                drop_pages(p);
            better(cat_s[background], cat_files(paths, background != 0), round);
            for (const QString& p : paths)
                drop_pages(p);
            const double start = now_s();
            VerifyTask task(folder, manifest, background != 0);
            const VerifyResult& result = task.wait();
            better(verify_s[background], now_s() - start, round);
            sound[background] = sound[background] && result.problems.empty() && task.priority_failures().isEmpty();
        }
    }
    const int64_t total = manifest.total_size();
    for (const int background : {0, 1}) {
        const double ratio = cat_s[0] / verify_s[background];
        results.add(
            QStringLiteral("verify a %1 GB product, %2 (%3), against cat of the same files (better of 2 passes each)")
                .arg(num(total / 1e9, 1),
                     background != 0 ? QStringLiteral("CPU and I/O priority idle") : QStringLiteral("normal priority"),
                     sound[background] ? QStringLiteral("all fine") : QStringLiteral("FAILED")),
            QStringLiteral("%1 MB/s vs %2 MB/s: %3")
                .arg(num(mb_per_s(total, verify_s[background]), 0), num(mb_per_s(total, cat_s[0]), 0), num(ratio, 2)),
            QStringLiteral(">= 0.8"), ratio >= 0.8 && sound[background]);
    }
    results.add(QStringLiteral("cat of the same files at CPU and I/O priority idle, against cat at normal priority"),
                QStringLiteral("%1 MB/s: %2").arg(num(mb_per_s(total, cat_s[1]), 0), num(cat_s[0] / cat_s[1], 2)));
}

void repair(const QString& root, const QString& folder, const Manifest& manifest, const Results& results)
{
    // A stored archive of half the product's files: 1 GB.
    const QString archive = root + QStringLiteral("/Big.zip");
    int error = 0;
    zip_t* zip = zip_open(QFile::encodeName(archive).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    for (int i = 0; zip && i < kPieces / 2; ++i) {
        const ManifestFile& file = manifest.files[size_t(i)];
        // libzip reads the source file only in zip_close, so the product's files must stay in
        // place until then; the deletion below comes after it.
        zip_source_t* source =
            zip_source_file(zip, QFile::encodeName(folder + QLatin1Char('/') + file.path).constData(), 0, -1);
        const zip_int64_t index = zip_file_add(zip, file.path.toUtf8().constData(), source, ZIP_FL_ENC_UTF_8);
        zip_set_file_compression(zip, zip_uint64_t(index), ZIP_CM_STORE, 0);
    }
    if (!zip || zip_close(zip) != 0) {
        note("the archive cannot be written");
        return;
    }
    const ManifestFile& lost = manifest.files[3];
    QFile::remove(folder + QLatin1Char('/') + lost.path);
    settle();
    const int64_t before = written_so_far();
    QString why;
    const bool ok = repair_from_zip(archive, folder, {lost.path}, &why);
    const int64_t written = written_so_far() - before;
    // Success as reported is not enough: the restored file is read back and its CRC compared with
    // the one taken when it was made.
    const bool sound = ok && file_crc32(folder + QLatin1Char('/') + lost.path) == lost.crc;
    results.add(QStringLiteral("repair one deleted file of %1 MB from a %2 GB ZIP on disk: bytes written (%3)")
                    .arg(num(lost.size / 1e6, 0), num(QFileInfo(archive).size() / 1e9, 1),
                         sound ? QStringLiteral("restored") : QStringLiteral("FAILED: ") + why),
                QStringLiteral("%1 MB").arg(num(written / 1e6, 1)), QStringLiteral("only that file"),
                sound && written <= lost.size + int64_t(64) * 1024);
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_care <scratch folder> <results file>\n");
        return 2;
    }
    const QString root = QDir(QString::fromLocal8Bit(argv[1])).filePath(QStringLiteral("care"));
    const Results results(QString::fromLocal8Bit(argv[2]));
    fresh_dir(root);
    note("speed limit (20 s)");
    limit(root, results);
    note("writing a 2 GB product");
    const QString folder = root + QStringLiteral("/Big");
    const Manifest manifest = write_product(folder);
    note("verify");
    verify(folder, manifest, results);
    note("repair");
    repair(root, folder, manifest, results);
    QDir(root).removeRecursively();
    // A missed goal shows in the results file only; the exit status stays 0.
    return 0;
}
