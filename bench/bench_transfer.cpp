// Downloads that go on, against the demo service on loopback:
//  - resume: a 1 GiB download cut at 90 % is resumed; the bytes the service
//    sends for it against the missing part;
//  - outage: the service refuses connections for 20 s in the middle of an
//    install; the install ends by itself and the bytes sent against the
//    product's size;
//  - overlap: an install of 4 deflated ZIP archives served at a rate where
//    downloading takes about as long as unpacking, against the download-only
//    time plus the unpacking time;
//  - parallel: 4 archives with every connection held to a rate R; the
//    download speed against R.
//
//   bench_transfer <scratch folder> <results file>

#include "bench_common.h"

#include "core/install_run.h"
#include "core/log.h"
#include "core/zip_reader.h"
#include "demo/demo_service.h"
#include "demo/fixtures.h"

#include <QCoreApplication>
#include <QCryptographicHash>

#include <atomic>
#include <cmath>
#include <thread>

using namespace hrd;
using namespace bench;

namespace {

constexpr int64_t kResumeSize = int64_t(1) << 30;
constexpr int64_t kMiB = int64_t(1) << 20;
// At 16 MB/s a file of 192 MiB takes about 12.6 s, so the outage that begins after 4 s falls
// inside the download.
constexpr int64_t kOutageFileSize = 192 * kMiB;  // two of them
constexpr int kOutageRate = 16000000;            // bytes per second and connection
constexpr int kOutageMs = 20000;
constexpr int kOverlapArchives = 4;
constexpr int kOverlapTones = 40;  // WAV tones of about 3 MB in each archive
constexpr double kToneSeconds = 34.0;
constexpr int kParallelArchives = 4;
// At R = 8 MB/s one file takes about 3.1 s, long enough for the start of a connection to weigh
// little in the speed.
constexpr int64_t kParallelFileSize = 24 * kMiB;
constexpr int kParallelRate = 8000000;  // R

// What a run told the card, and how it ended.
struct Outcome {
    std::atomic<bool> done{false};  // download_only_finished or extraction_finished
    std::atomic<bool> failed{false};
    // Counts only failures of the kind LostConnection, the ones that leave the run waiting for the
    // user.
    std::atomic<int> paused{0};
    std::atomic<int> trouble_on{0};
    std::atomic<int> trouble_off{0};
    std::atomic<int64_t> down_bytes{0};
    // Not atomic: the sink writes it before it sets failed, and the scenarios read it only after
    // the run has returned.
    QString failure;

    // The sink keeps a pointer to this object, so an Outcome has to stay in place until its run is
    // over. Bench::run waits for that.
    RunEventSink sink()
    {
        return [this](const RunEvent& event) {
            using namespace hrd::run_events;
            if (const auto* bytes = std::get_if<Bytes>(&event)) {
                if (bytes->stage == RunStage::Download)
                    down_bytes += bytes->amount;
            } else if (const auto* trouble = std::get_if<Trouble>(&event)) {
                // Picks one of the two counters by reference and raises it, so the starts and the
                // ends of trouble are counted apart.
                ++(trouble->on ? trouble_on : trouble_off);
            } else if (const auto* phase = std::get_if<Phase>(&event)) {
                done = done || phase->phase == RunPhase::Succeeded;
                if (phase->phase == RunPhase::Failed) {
                    paused += phase->failure.kind == RunFailure::Kind::LostConnection ? 1 : 0;
                    failure = phase->failure.detail;
                    failed = true;
                }
            }
        };
    }
};

// Holds one service for all scenarios. Each of them writes its source files, serves them, empties
// the archive folder, runs an install, checks the files or byte counts, reports, and deletes what
// it made. A run that goes wrong raises failures and so the exit code; a missed target shows only
// in the results.
class Bench {
public:
    Bench(const QString& root, const Results& results) : root_(root), results_(results) {}

    // Has to succeed before any scenario, since service_ is null until then. The product list
    // starts empty and is filled by serve().
    bool start()
    {
        service_ = std::make_unique<demo::DemoService>(root_ + QStringLiteral("/service"));
        service_->set_products({});
        return service_->start(0);
    }

    // The product "<title>" of the given files (in the source folder), served.
    QVector<RunLink> serve(const QString& title, const QStringList& files)
    {
        demo::ProductSpec product;
        product.title = title;
        product.versions = QStringList{QStringLiteral("1")};
        QVector<RunLink> links;
        for (const QString& name : files) {
            // The key joins title and file name, so equal file names in two products stay apart.
            product.main_files.push_back(demo::FileSpec{name, source(name), QStringLiteral("1"), QStringLiteral("0"),
                                                        title + QLatin1Char('-') + name});
            // The link uses '+' for each space, while RunLink keeps the plain name that the
            // scenarios later look for in the archive folder.
            links << RunLink{name, service_->base_url() + QStringLiteral("/files/") + QString(name).replace(' ', '+')};
        }
        // Replaces the whole list, so only the files of the current scenario are on offer.
        service_->set_products({product});
        return links;
    }

    QString source(const QString& name) const { return root_ + QStringLiteral("/source/") + name; }
    QString content() const { return root_ + QStringLiteral("/content"); }
    QString archives() const { return content() + QStringLiteral("/Archives"); }

    RunConfig config(const QString& title, const QVector<RunLink>& links, bool only_download) const
    {
        RunConfig c;
        c.product_title = title;
        c.links = links;
        c.only_download = only_download;
        const QString dir = content();
        // Captures a copy of the path and not this, so the callback does not depend on the Bench
        // object.
        c.content_dir = [dir] { return QString(dir); };
        // Archives must survive the run, because the scenarios compare them with their sources
        // afterwards.
        c.del_archives = [] { return false; };
        c.processors = 2;
        c.core_num = 4;
        return c;
    }

    // Runs to its end; wall seconds.
    static double run(const RunConfig& config, Outcome& outcome)
    {
        // Every run gets new StopFlags, so a stop in one cannot carry over to the next.
        InstallRun r(config, outcome.sink(), std::make_shared<StopFlags>());
        const double t0 = now_s();
        r.start();
        r.wait();
        return now_s() - t0;
    }

    void resume();
    void outage();
    void overlap();
    void parallel();
    int failures = 0;

private:
    QString root_;
    // A reference: the Results object has to outlive the Bench, which main ensures by declaring it
    // first.
    const Results& results_;
    std::unique_ptr<demo::DemoService> service_;
};

// Reads the file through the hash instead of loading it whole, which matters at 1 GiB. An
// unreadable file gives an empty array.
QByteArray sha256_of(const QString& path)
{
    QFile f(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!f.open(QIODevice::ReadOnly) || !hash.addData(&f))
        return {};
    return hash.result().toHex();
}

void Bench::resume()
{
    note("resume: writing a 1 GiB file");
    const QString name = QStringLiteral("Resume Test.bin");
    if (!write_noise_file(source(name), kResumeSize, 91)) {
        std::fprintf(stderr, "cannot write the resume file\n");
        ++failures;
        return;
    }
    const QVector<RunLink> links = serve(QStringLiteral("Resume Test"), {name});
    fresh_dir(archives());
    // Divides first, so the cut is 107,374,182 x 9 = 966,367,638 bytes and 107,374,186 bytes,
    // about 102.4 MiB, are left to fetch.
    const int64_t cut = kResumeSize / 10 * 9;
    service_->set_fault(name, demo::Fault{demo::Fault::DropAfter, cut});
    RunConfig first = config(QStringLiteral("Resume Test"), links, true);
    first.retry_pauses_ms = {};  // the cut ends the run: Resume follows
    Outcome cut_run;
    note("resume: download cut at 90 %%");
    run(first, cut_run);
    // What the cut run left on disk. The check below demands exactly the cut, so a partial file
    // that was deleted, or that lost its last bytes, fails.
    const int64_t kept = QFileInfo(archives() + QLatin1Char('/') + name).size();

    // The fault would cut the second run as well. The counters are reset after the first run so
    // that they hold only what Resume caused to be sent.
    service_->clear_faults();
    service_->reset_transfer_stats();
    settle();
    note("resume: Resume");
    Outcome resumed;
    const double took = run(config(QStringLiteral("Resume Test"), links, true), resumed);
    const int64_t missing = kResumeSize - kept;
    // Size alone would not show a part joined at the wrong offset, so the whole file is compared
    // by its hash.
    const bool whole = sha256_of(archives() + QLatin1Char('/') + name) == sha256_of(source(name));
    const int64_t sent = service_->bytes_served(name);  // read late: the count may trail the client a moment
    const bool ok = cut_run.failed && kept == cut && resumed.done && !resumed.failed && whole;
    if (!ok) {
        std::fprintf(stderr, "resume went wrong (kept %lld, done %d, same file %d: %s)\n", (long long)kept,
                     int(resumed.done), int(whole), qPrintable(resumed.failure));
        ++failures;
    }
    // With 102.4 MiB missing, up to 103.4 MiB may be sent. A Resume that began again from zero
    // would send 1024 MiB.
    results_.add(
        QStringLiteral("resume 1 GiB cut at 90 %: sent for Resume / missing part"),
        QStringLiteral("%1 / %2 MiB in %3 s").arg(num(double(sent) / kMiB), num(double(missing) / kMiB), num(took)),
        QStringLiteral("<= missing + 1 MiB"), ok && sent <= missing + kMiB);
    QFile::remove(source(name));
    QDir(content()).removeRecursively();
}

void Bench::outage()
{
    note("outage: writing two files of %lld MiB", (long long)(kOutageFileSize / kMiB));
    const QStringList names{QStringLiteral("Outage A.bin"), QStringLiteral("Outage B.bin")};
    for (int i = 0; i < names.size(); ++i)
        if (!write_noise_file(source(names[i]), kOutageFileSize, uint64_t(200) + uint64_t(i))) {
            std::fprintf(stderr, "cannot write the outage files\n");
            ++failures;
            return;
        }
    const QVector<RunLink> links = serve(QStringLiteral("Outage Test"), names);
    fresh_dir(archives());
    // Set before the run starts, so that the download is slow enough to be interrupted; it is
    // cleared after the join.
    service_->set_default_trickle(kOutageRate);
    service_->reset_transfer_stats();
    settle();
    // An install with the program's own retry pauses; the files are no
    // archives, so unpacking only names them.
    const RunConfig c = config(QStringLiteral("Outage Test"), links, false);
    Outcome outcome;
    // Read by this thread while the runner may be writing it, hence atomic. The plain took is read
    // only after the join.
    std::atomic<bool> ended{false};
    double took = 0;
    note("outage: install, the service refuses connections for %d s after 4 s", kOutageMs / 1000);
    std::thread runner([&] {
        took = run(c, outcome);
        ended = true;
    });
    std::this_thread::sleep_for(std::chrono::seconds(4));
    // Sampled before the service begins to refuse. In 4 s two connections at 16 MB/s bring about
    // 128 MB of 403 MB, so this normally holds; if it does not, the outage hit nothing and the
    // result is not accepted.
    const bool mid_download = !ended && outcome.down_bytes > 0 && outcome.down_bytes < 2 * kOutageFileSize;
    service_->refuse_connections_for(kOutageMs);
    runner.join();
    service_->set_default_trickle(0);
    const int64_t product = 2 * kOutageFileSize;
    bool same = true;
    for (const QString& name : names)
        same = same && sha256_of(archives() + QLatin1Char('/') + name) == sha256_of(source(name));
    const int64_t sent = service_->bytes_served_total();  // read late: the count may trail the client a moment
    // trouble_on above 0 shows that the run did meet the outage, and paused at 0 that it got over
    // it without a click.
    const bool ok =
        mid_download && outcome.done && !outcome.failed && outcome.paused == 0 && outcome.trouble_on > 0 && same;
    if (!ok) {
        std::fprintf(stderr,
                     "outage went wrong (cut mid-download %d, done %d, paused %d, retried %d, same files %d: %s)\n",
                     int(mid_download), int(outcome.done), outcome.paused.load(), outcome.trouble_on.load(), int(same),
                     qPrintable(outcome.failure));
        ++failures;
    }
    // The product is 384 MiB, so 1 % allows about 3.8 MiB to be sent twice, for instance data on
    // its way when the connections broke.
    const double extra = 100.0 * double(sent - product) / double(product);
    results_.add(QStringLiteral("outage 20 s mid-install: ends with no click / sent beyond the product"),
                 QStringLiteral("%1 in %2 s / %3 % (%4 of %5 MiB)")
                     .arg(ok ? QStringLiteral("yes") : QStringLiteral("no"), num(took, 1), num(extra, 3),
                          num(double(sent) / kMiB, 1), num(double(product) / kMiB, 0)),
                 QStringLiteral("yes / <= 1 %"), ok && extra <= 1.0);
    for (const QString& name : names)
        QFile::remove(source(name));
    QDir(content()).removeRecursively();
}

// A deflated archive "<name>.zip" of WAV tones in folder "<name>/".
bool write_tone_archive(const QString& path, const QString& name, double base_hz)
{
    std::vector<std::pair<QString, QByteArray>> entries;
    entries.emplace_back(name + QStringLiteral("/"), QByteArray());
    for (int i = 0; i < kOverlapTones; ++i) {
        // Each step of i is a semitone, and the last factor detunes it slightly. With a base of 55
        // Hz, i = 12 gives 55 x 2 x 1.003 = 110.33 Hz, so the files of an archive differ.
        const double hz = base_hz * std::pow(2.0, (i % 48) / 12.0) * (1.0 + i / 4000.0);
        entries.emplace_back(QStringLiteral("%1/Tone %2.wav").arg(name).arg(i + 1, 3, 10, QLatin1Char('0')),
                             demo::make_wav_tone(hz, kToneSeconds));
    }
    return demo::write_zip(path, entries, true);
}

void Bench::overlap()
{
    note("overlap: writing %d deflated archives", kOverlapArchives);
    QStringList names;
    int64_t compressed = 0;
    int64_t unpacked = 0;
    for (int i = 0; i < kOverlapArchives; ++i) {
        const QString name = QStringLiteral("Tones %1.zip").arg(QChar('A' + i));
        // chopped(4) takes ".zip" off for the folder name. The base rises by a seventh of 55 Hz
        // from archive to archive, from 55 to about 78.6 Hz, so their contents differ too.
        if (!write_tone_archive(source(name), name.chopped(4), 55.0 * (1.0 + i / 7.0))) {
            std::fprintf(stderr, "cannot write the overlap archives\n");
            ++failures;
            return;
        }
        names << name;
        compressed += QFileInfo(source(name)).size();
        ZipReader zip;
        // An archive that cannot be opened adds 0, and the size check in check() then fails
        // instead of passing unnoticed.
        unpacked += zip.open(source(name)) ? zip.total_uncompressed_size() : 0;
    }
    const QString title = QStringLiteral("Overlap Test");
    const QVector<RunLink> links = serve(title, names);
    const QString product = content() + QLatin1Char('/') + title;
    // For an install the unpacked tree must also have the exact size of all entries; a
    // download-only run leaves no such tree to measure.
    auto check = [&](const Outcome& o, bool installed, const char* what) {
        const bool ok = o.done && !o.failed && (!installed || tree_bytes(product) == unpacked);
        if (!ok) {
            std::fprintf(stderr, "overlap: the %s went wrong (%s)\n", what, qPrintable(o.failure));
            ++failures;
        }
        return ok;
    };

    // Unpacking alone: the archives already on disk, the run's pool.
    fresh_dir(archives());
    // QFile::copy does not overwrite, so the folder is emptied first.
    for (const QString& name : names)
        QFile::copy(source(name), archives() + QLatin1Char('/') + name);
    warm(QStringList{archives()} + names);
    Best unpack;
    bool ok = true;
    for (int round = 0; round < 2; ++round) {
        note("overlap: unpacking alone, round %d of 2", round + 1);
        // Each round has to unpack into an empty place, or files left by the one before could
        // shorten it.
        QDir(product).removeRecursively();
        settle();
        Outcome o;
        const double t = run(config(title, links, false), o);
        // check() stands before the && so that it runs and counts a failure even when an earlier
        // round went wrong.
        ok = check(o, true, "unpacking") && ok;
        unpack.take(t);
    }
    // Downloading takes about as long as unpacking: two connections at R each.
    const int rate = int(std::llround(double(compressed) / 2.0 / unpack.value));
    service_->set_default_trickle(rate);

    note("overlap: download only at %.1f MB/s per connection", rate / 1e6);
    fresh_dir(archives());
    QDir(product).removeRecursively();
    settle();
    Outcome download_only;
    const double download = run(config(title, links, true), download_only);
    ok = check(download_only, false, "download") && ok;

    note("overlap: install");
    // Without this the archives of the download-only run would still be there and the install
    // would have nothing to fetch.
    fresh_dir(archives());
    QDir(product).removeRecursively();
    settle();
    Outcome install_outcome;
    const double install = run(config(title, links, false), install_outcome);
    ok = check(install_outcome, true, "install") && ok;
    service_->set_default_trickle(0);

    // With 10 s for each part, an install that does one after the other takes 20 s and gives 1.0,
    // while a full overlap comes near 0.5. The limit of 0.7 allows 14 s.
    const double ratio = install / (download + unpack.value);
    results_.add(QStringLiteral("overlap: 4 ZIPs %1 -> %2 MB").arg(num(compressed / 1e6, 0), num(unpacked / 1e6, 0)),
                 QStringLiteral("download only %1 s, unpacking %2 s, install %3 s")
                     .arg(num(download), num(unpack.value), num(install)));
    results_.add(QStringLiteral("overlap: install / (download only + unpacking)"), num(ratio), QStringLiteral("<= 0.7"),
                 ok && ratio <= 0.7);
    for (const QString& name : names)
        QFile::remove(source(name));
    QDir(content()).removeRecursively();
}

void Bench::parallel()
{
    note("parallel: writing %d files of %lld MiB", kParallelArchives, (long long)(kParallelFileSize / kMiB));
    QStringList names;
    for (int i = 0; i < kParallelArchives; ++i) {
        names << QStringLiteral("Parallel %1.bin").arg(i + 1);
        if (!write_noise_file(source(names.last()), kParallelFileSize, uint64_t(300) + uint64_t(i))) {
            std::fprintf(stderr, "cannot write the parallel files\n");
            ++failures;
            return;
        }
    }
    const QVector<RunLink> links = serve(QStringLiteral("Parallel Test"), names);
    service_->set_default_trickle(kParallelRate);
    fresh_dir(archives());
    settle();
    service_->reset_transfer_stats();
    note("parallel: download only at R = %.0f MB/s per connection", kParallelRate / 1e6);
    Outcome o;
    const double took = run(config(QStringLiteral("Parallel Test"), links, true), o);
    service_->set_default_trickle(0);
    const int64_t total = kParallelArchives * kParallelFileSize;
    // The bytes reported must equal the 4 x 24 MiB exactly, so a part fetched twice fails the
    // check.
    const bool ok = o.done && !o.failed && o.down_bytes == total;
    if (!ok) {
        std::fprintf(stderr, "parallel went wrong (%s)\n", qPrintable(o.failure));
        ++failures;
    }
    // The total is 100.7 MB. Two connections at 8 MB/s need about 6.3 s, which is 2 R; the limit
    // of 1.8 R, 14.4 MB/s, allows about 7 s. One connection would take 12.6 s.
    const double speed = double(total) / took;
    results_.add(
        QStringLiteral("parallel: 4 archives, each connection at R = %1 MB/s").arg(num(kParallelRate / 1e6, 0)),
        QStringLiteral("%1 MB/s = %2 R (%3 at once)")
            .arg(num(speed / 1e6, 1), num(speed / kParallelRate), QString::number(service_->most_files_at_once())),
        QStringLiteral(">= 1.8 R"), ok && speed >= 1.8 * kParallelRate);
    for (const QString& name : names)
        QFile::remove(source(name));
    QDir(content()).removeRecursively();
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_transfer <scratch folder> <results file>\n");
        return 2;
    }
    const QString root = QDir(QString::fromLocal8Bit(argv[1])).filePath(QStringLiteral("transfer"));
    const Results results(QString::fromLocal8Bit(argv[2]));
    fresh_dir(root);
    // The scenarios write their files here; the content folder is made anew by each of them.
    QDir().mkpath(root + QStringLiteral("/source"));
    Bench bench(root, results);
    if (!bench.start()) {
        std::fprintf(stderr, "the demo service cannot start\n");
        return 1;
    }
    // The scenarios share the service one after another. Each that limits the rate lifts the limit
    // again, and their early returns come before it is set, so the next one starts at full speed.
    bench.parallel();
    bench.overlap();
    bench.resume();
    bench.outage();
    QDir(root).removeRecursively();
    return bench.failures == 0 ? 0 : 1;
}
