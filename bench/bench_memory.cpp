// Peak resident memory of a process that installs a 1 GiB ZIP archive with
// the install run: size probe, download over loopback, download report, ZIP
// extraction. The archive is written by one child process and served by
// another, so that only the installing process is measured.
//
//   bench_memory <scratch folder> <results file>

#include "bench_common.h"

#include "core/catalogue.h"
#include "core/install_run.h"
#include "demo/demo_service.h"
#include "demo/fixtures.h"

#include <QCoreApplication>

#include <atomic>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

using namespace hrd;
using namespace bench;

namespace {

constexpr int kEntries = 256;
constexpr int kEntrySize = 4 << 20;  // 256 x 4 MiB = 1 GiB
const char* const kArchive = "Memory Test.zip";
const char* const kTitle = "Memory Test";

// Child: writes the stored archive (its own memory does not count).
int write_archive(const QString& path)
{
    std::vector<std::pair<QString, QByteArray>> entries;
    // A folder entry without data; it adds nothing to the byte count that main expects on disk.
    entries.emplace_back(QStringLiteral("Library/"), QByteArray());
    // All the entries are held in memory at once, about 1 GiB, which is why this runs in a child.
    // Folders change every 32 files: i = 100 becomes "Samples 3/Sample 100.wav". The argument 7000
    // + i varies the noise from file to file.
    for (int i = 0; i < kEntries; ++i)
        entries.emplace_back(
            QStringLiteral("Library/Samples %1/Sample %2.wav").arg(i / 32).arg(i, 3, 10, QLatin1Char('0')),
            noise_bytes(kEntrySize, uint64_t(7000) + uint64_t(i)));
    return demo::write_zip(path, entries, false) ? 0 : 1;
}

// The title, the archive name and the key have to agree with the RunConfig that main builds, since
// the service and the run live in different processes and share only these constants.
demo::ProductSpec product_spec(const QString& archive)
{
    demo::ProductSpec p;
    p.title = QString::fromLatin1(kTitle);
    p.versions = QStringList{QStringLiteral("1")};
    p.main_files.push_back(demo::FileSpec{QString::fromLatin1(kArchive), archive, QStringLiteral("1"),
                                          QStringLiteral("0"), QStringLiteral("memory-key")});
    return p;
}

// Child: serves the archive until the parent closes its end of the pipe.
int serve(const QString& root, const QString& archive, int port_fd, int hold_fd)
{
    demo::DemoService service(root + QStringLiteral("/service"));
    service.set_products({product_spec(archive)});
    int port = service.start(0) ? service.port() : 0;
    // The port is sent even when the start failed, as 0, so the parent's read returns in both
    // cases and 0 serves as the error sign.
    if (::write(port_fd, &port, sizeof port) != sizeof port || port == 0)
        return 1;
    char c;
    // No byte is ever written to this pipe. The read blocks until the last write end is closed and
    // then returns 0, so the service also ends if the parent dies.
    while (::read(hold_fd, &c, 1) > 0) {
    }
    service.stop();
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_memory <scratch folder> <results file>\n");
        return 2;
    }
    const QString root = QDir(QString::fromLocal8Bit(argv[1])).filePath(QStringLiteral("memory"));
    const Results results(QString::fromLocal8Bit(argv[2]));
    fresh_dir(root);
    const QString archive = root + QStringLiteral("/source/") + QString::fromLatin1(kArchive);
    QDir().mkpath(QFileInfo(archive).absolutePath());

    // Children are forked before this process starts any thread.
    note("writing a stored 1 GiB ZIP archive");
    pid_t writer = fork();
    // _exit leaves the child without running exit handlers or flushing stdio buffers copied from
    // the parent.
    if (writer == 0)
        _exit(write_archive(archive));
    int status = 0;
    waitpid(writer, &status, 0);
    // Both tests are needed: a child killed by a signal, for example for lack of memory, has no
    // exit code to look at.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "cannot write the archive\n");
        return 1;
    }
    settle();

    // The port pipe carries one int from the child to the parent; the hold pipe carries nothing
    // and only tells the child, by being closed, that it may stop.
    int port_pipe[2], hold_pipe[2];
    if (pipe(port_pipe) != 0 || pipe(hold_pipe) != 0)
        return 1;
    pid_t server = fork();
    if (server == 0) {
        close(port_pipe[0]);
        // Without this the child would hold a write end of its own, its read would never see the
        // end of the pipe, and the parent's waitpid would hang.
        close(hold_pipe[1]);
        _exit(serve(root, archive, port_pipe[1], hold_pipe[0]));
    }
    // With the parent's copy closed, a child that dies before sending its port makes the read
    // below return 0 instead of blocking.
    close(port_pipe[1]);
    close(hold_pipe[0]);
    int port = 0;
    if (::read(port_pipe[0], &port, sizeof port) != sizeof port || port == 0) {
        std::fprintf(stderr, "the demo service cannot start\n");
        return 1;
    }

    QCoreApplication app(argc, argv);
    // VmHWM is a high-water mark and does not fall when memory is freed. This first reading shows
    // what the process had used before the run; the target applies to the later one, which
    // includes it.
    const long before_kb = proc_status_kb("VmHWM");
    note("installing it through the run");
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(port);
    const QString content = root + QStringLiteral("/content");
    QDir().mkpath(content + QStringLiteral("/Archives"));
    RunConfig config;
    config.product_title = QString::fromLatin1(kTitle);
    config.links = {RunLink{QString::fromLatin1(kArchive), base + QStringLiteral("/files/Memory+Test.zip")}};
    config.entries = {FileEntry{QString::fromLatin1(kArchive), QString(), QStringLiteral("memory-key"),
                                QStringLiteral("0"), QStringLiteral("1")}};
    config.content_dir = [content] { return QString(content); };
    // Keeps the archive after extraction, so that the run's own download is not removed in the
    // measured time.
    config.del_archives = [] { return false; };
    config.processors = 2;
    config.report_url = (base + QStringLiteral("/api/download")).toStdString();
    // The service object is in the child, so its account cannot be asked for here; a
    // default-constructed account supplies the client's name and password.
    const demo::DemoAccount account;
    config.client_auth = std::make_pair(account.client_user.toStdString(), account.client_password.toStdString());

    // Atomic, so that the totals hold whichever thread the run reports its events from.
    std::atomic<int64_t> down{0}, extracted{0}, extract_total{0};
    std::atomic<bool> done{false}, failed{false};
    RunEventSink sink = [&](const RunEvent& event) {
        using namespace hrd::run_events;
        // Amounts are increments, not running totals. Bytes of any stage other than Download are
        // counted as extracted.
        if (const auto* bytes = std::get_if<Bytes>(&event)) {
            (bytes->stage == RunStage::Download ? down : extracted) += bytes->amount;
        } else if (const auto* totals = std::get_if<Totals>(&event)) {
            if (totals->stage == RunStage::Unpack)
                extract_total = totals->total;
        } else if (const auto* phase = std::get_if<Phase>(&event)) {
            done = done || phase->phase == RunPhase::Succeeded;
            if (phase->phase == RunPhase::Failed) {
                failed = true;
                std::fprintf(stderr, "the run failed: %s\n", qPrintable(phase->failure.detail));
            }
        }
    };
    const double t0 = now_s();
    {
        // The run is destroyed at the end of this block, before the time and the peak are read.
        // The sink refers to the locals above, which outlive it.
        InstallRun run(std::move(config), std::move(sink), std::make_shared<StopFlags>());
        run.start();
        run.wait();
    }
    const double took = now_s() - t0;
    const long peak_kb = proc_status_kb("VmHWM");

    // Closing the last write end releases the server's read; only then can waitpid return.
    close(hold_pipe[1]);
    waitpid(server, &status, 0);
    const int64_t on_disk = tree_bytes(content + QStringLiteral("/") + QString::fromLatin1(kTitle));
    // Byte counts must match exactly: the download equals the archive file, the extraction equals
    // its announced total, and the installed tree holds 256 x 4,194,304 = 1,073,741,824 bytes. A
    // run that reports success but leaves a file short fails here.
    const bool ok = done && !failed && down == QFileInfo(archive).size() && extracted == extract_total
                    && on_disk == int64_t(kEntries) * kEntrySize;
    if (!ok)
        std::fprintf(stderr, "the install went wrong (downloaded %lld, extracted %lld of %lld, on disk %lld)\n",
                     (long long)down.load(), (long long)extracted.load(), (long long)extract_total.load(),
                     (long long)on_disk);
    // The value is in kB, so 102,400 becomes 100.0 MB. A peak of 0 is not accepted as a reading,
    // so it cannot pass as a small one.
    const double peak_mb = peak_kb / 1024.0;
    results.add(QStringLiteral("memory: peak RSS (VmHWM), 1 GiB ZIP download + extraction"),
                QStringLiteral("%1 MB (%2 MB before the run; install took %3 s)")
                    .arg(num(peak_mb, 1), num(before_kb / 1024.0, 1), num(took, 1)),
                QStringLiteral("< 150 MB"), ok && peak_kb > 0 && peak_mb < 150);
    QDir(root).removeRecursively();
    return ok ? 0 : 1;
}
