// Download speed of the install run against curl, how many events a 1 GiB
// download sends towards the card, and the GUI thread's longest stall while a
// full-speed download feeds a card-like receiver through queued signals.
//
//   bench_download <scratch folder> <results file>

#include "bench_common.h"

#include "core/install_run.h"
#include "core/progress.h"
#include "demo/demo_service.h"

#include <QApplication>
#include <QEventLoop>
#include <QLabel>
#include <QProgressBar>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <cmath>
#include <map>
#include <mutex>

using namespace hrd;
using namespace bench;

namespace {

// 1,073,741,824 bytes. The cast makes the constant 64 bits wide, like the byte totals it is
// compared with. A round counts as complete only when it matches this size exactly.
constexpr int64_t kFileSize = int64_t(1) << 30;
const char* const kFileName = "speed.bin";
constexpr int kRounds = 3;

// Counts what a run hands to its sink, as the card would receive it.
struct Counter {
    // Held while the sink writes the phase times and byte counts, because events can arrive on the
    // run's worker threads while another thread owns the counter.
    std::mutex m;
    // Shared so that main can keep the row log in another Counter after the round's own one is
    // gone. The mutex makes Counter itself uncopyable, so its fields are handed over one by one.
    std::shared_ptr<RowLog> rows = std::make_shared<RowLog>();
    int byte_calls = 0;
    int64_t bytes = 0;
    std::vector<double> call_times;

    double transfer_began = 0;  // when the run entered Transferring
    double ended = 0;           // when it reached its final phase
    bool succeeded = false;
    // Stays -1 until a download total arrives, so a run that never announces one fails the
    // comparison with kFileSize.
    int64_t total = -1;

    // The returned function holds a bare pointer to this counter, so the counter must outlive the
    // run that uses it. Declaring it before the InstallRun gives that order of destruction.
    RunEventSink sink()
    {
        // An event holds one alternative at a time and get_if gives null for the others, so an
        // event that matches no test passes through without effect.
        return [this](const RunEvent& event) {
            if (const auto* row = std::get_if<run_events::RowProgress>(&event))
                rows->add(row->event);
            if (const auto* phase = std::get_if<run_events::Phase>(&event)) {
                std::lock_guard<std::mutex> l(m);
                if (phase->phase == RunPhase::Transferring)
                    transfer_began = now_s();
                // The end time is taken here, inside the event, so the time wait() needs to return
                // is not part of the measured transfer.
                if (is_final(phase->phase)) {
                    ended = now_s();
                    succeeded = phase->phase == RunPhase::Succeeded;
                }
            }
            if (const auto* totals = std::get_if<run_events::Totals>(&event);
                totals && totals->stage == RunStage::Download)
                total = totals->total;
            const auto* counted = std::get_if<run_events::Bytes>(&event);
            // Byte counts of other stages would spoil both the sum and the gaps between calls, so
            // they are dropped before the lock is taken.
            if (!counted || counted->stage != RunStage::Download)
                return;
            std::lock_guard<std::mutex> l(m);
            ++byte_calls;
            bytes += counted->amount;
            call_times.push_back(now_s());
        };
    }
    // Shortest gap between two byte counts, the final flush left out.
    double min_gap_ms() const
    {
        // -1 means there was no gap to measure, which happens with fewer than three counts. Counts
        // at 0, 50, 101 and 103 ms give gaps of 50 and 51; the last one, 2 ms, is skipped, and the
        // result is 50.
        double best = -1;
        // Written as i + 1 < size() because size() - 1 would wrap around to a huge number for an
        // empty list.
        for (size_t i = 1; i + 1 < call_times.size(); ++i) {
            const double g = (call_times[i] - call_times[i - 1]) * 1000.0;
            if (best < 0 || g < best)
                best = g;
        }
        return best;
    }
};

// Settings for a run that fetches one file and stops before unpacking. Both the throughput rounds
// and the GUI test use them, so their downloads are set up alike.
RunConfig download_config(const QString& content, const QString& url)
{
    RunConfig config;
    config.product_title = QStringLiteral("Speed Test");
    config.links = {RunLink{QString::fromLatin1(kFileName), url}};
    config.only_download = true;
    // The path is captured by value because the config outlives this function's reference
    // parameter.
    config.content_dir = [content] { return content; };
    config.del_archives = [] { return false; };
    config.processors = 2;
    return config;
}

// The card's side of a run: signals emitted on the worker threads, received
// on the GUI thread through queued connections.
class CardSignals : public QObject {
    Q_OBJECT
signals:
    // The arguments are copied into the receiver's event queue, which needs the event type to be
    // known to Qt's meta-type system; main registers it before the first emission.
    void progress(const hrd::ProgressEvent& event);
    void finished(const QString& key);
    void prog_down(qint64 amount);
    void total(qint64 total);
    void ended(bool ok);
};

class CardReceiver : public QObject {
    Q_OBJECT
public:
    // Builds the widgets as children of the window, which therefore deletes them. The receiver
    // only keeps pointers, so its slots must not run once the window is gone.
    explicit CardReceiver(QWidget* window)
    {
        const QString sheet =
            QStringLiteral("QProgressBar {border : 3px solid #585858; background-color: #585858; border-radius: 15px; "
                           "margin: 0px 10px 0px 10px;} QProgressBar::chunk {margin-left: 5px; margin-right: 5px; "
                           "background-color: #707070; border-radius :15px;}");
        auto* layout = new QVBoxLayout(window);
        layout->addWidget(new QLabel(QStringLiteral("Speed Test"), window));
        down_bar = new QProgressBar(window);
        down_bar->setStyleSheet(sheet);
        down_bar->setAlignment(Qt::AlignCenter);
        down_bar->setFormat(QStringLiteral("Downloading 0% done"));
        layout->addWidget(down_bar);
        row_label = new QLabel(QString::fromLatin1(kFileName), window);
        layout->addWidget(row_label);
        row_bar = new QProgressBar(window);
        layout->addWidget(row_bar);
    }

    QProgressBar* down_bar = nullptr;
    QProgressBar* row_bar = nullptr;
    QLabel* row_label = nullptr;
    // Zero stands for "total not known yet" and keeps on_prog_down from dividing by it.
    int64_t total_down = 0;
    int64_t processed_down = 0;
    int progress_events = 0;
    int byte_calls = 0;
    bool ok = false;

public slots:
    void on_progress(const hrd::ProgressEvent& e)
    {
        ++progress_events;
        row_bar->setValue(int(e.percent));
        row_label->setText(QStringLiteral("%1 %2%").arg(QString::fromLatin1(kFileName), percent_text(e)));
    }
    void on_finished(const QString& key) { row_label->setText(key + QStringLiteral(" done")); }
    void on_total(qint64 t) { total_down = t; }
    void on_prog_down(qint64 amount)
    {
        ++byte_calls;
        // Added before the check for a known total, so bytes that arrive early are not lost: the
        // next count after the total shows them too.
        processed_down += amount;
        if (total_down == 0)
            return;
        // Rounds to the nearest whole percent: 536,870,912 of 1,073,741,824 bytes gives 50. From
        // just above 99.5 % the bar already shows 100, which is why main also compares the exact
        // byte count.
        const int value = int(std::nearbyint(double(processed_down) / double(total_down) * 100.0));
        down_bar->setValue(value);
        down_bar->setFormat(QStringLiteral("Downloading %1% done").arg(value));
    }
};

// Waits by running an event loop, so painting, timers and queued signals go on meanwhile; a plain
// sleep would block the GUI thread.
void idle_for(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

}  // namespace

// The offscreen platform's notes about window hints are noise here.
static void quiet_messages(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    if (type == QtWarningMsg
        && (text.contains(QLatin1String("propagateSizeHints")) || text.contains(QLatin1String("XDG_RUNTIME_DIR"))))
        return;
    std::fprintf(stderr, "%s\n", qPrintable(text));
}

int main(int argc, char** argv)
{
    // Installed before the application object exists so that messages from loading the platform
    // plugin pass through the filter as well.
    qInstallMessageHandler(quiet_messages);
    // Qt reads this variable while QApplication is constructed, so it has to be set first. A value
    // from the environment wins, which lets the test run on a real display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_download <scratch folder> <results file>\n");
        return 2;
    }
    qRegisterMetaType<hrd::ProgressEvent>();
    const QString root = QDir(QString::fromLocal8Bit(argv[1])).filePath(QStringLiteral("download"));
    const Results results(QString::fromLocal8Bit(argv[2]));
    fresh_dir(root);

    note("writing a 1 GiB file");
    const QString source = root + QStringLiteral("/source/") + QString::fromLatin1(kFileName);
    QDir().mkpath(QFileInfo(source).absolutePath());
    if (!write_noise_file(source, kFileSize, 42)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(source));
        return 1;
    }
    demo::DemoService service(root + QStringLiteral("/service"));
    demo::ProductSpec product;
    product.title = QStringLiteral("Speed Test");
    product.versions = QStringList{QStringLiteral("1")};
    product.main_files.push_back(
        demo::FileSpec{QString::fromLatin1(kFileName), source, QStringLiteral("1"), QStringLiteral("0"), QString()});
    service.set_products({product});
    if (!service.start(0)) {
        std::fprintf(stderr, "the demo service cannot start\n");
        return 1;
    }
    // The address is asked for only after the service has started.
    const QString url = service.base_url() + QStringLiteral("/files/") + QString::fromLatin1(kFileName);
    warm({source});
    settle();
    // The result is thrown away. This fetch takes the whole path through the service once, so the
    // first timed round does not pay for a cold start.
    timed_command(QStringLiteral("curl"),
                  {QStringLiteral("-s"), QStringLiteral("-o"), QStringLiteral("/dev/null"), url});

    // 1. Throughput, curl and the run taking turns.
    Best curl_best, run_best, null_best;
    Counter last;  // the counts of the last round
    // One bad round clears this for good, and the ratio row then fails even if the other rounds
    // were fast.
    bool run_ok = true;
    const QString content = root + QStringLiteral("/content");
    const QString curl_out = root + QStringLiteral("/curl.bin");
    for (int round = 0; round < kRounds; ++round) {
        note("download round %d of %d", round + 1, kRounds);
        QFile::remove(curl_out);
        settle();
        const double tc =
            timed_command(QStringLiteral("curl"), {QStringLiteral("-s"), QStringLiteral("-o"), curl_out, url});
        // A short file would look like a fast download, so the time counts only when the size is
        // exact.
        if (QFileInfo(curl_out).size() != kFileSize)
            std::fprintf(stderr, "curl did not fetch the whole file\n");
        else
            curl_best.take(tc);
        QFile::remove(curl_out);

        fresh_dir(content + QStringLiteral("/Archives"));
        settle();
        Counter counter;
        InstallRun run(download_config(content, url), counter.sink(), std::make_shared<StopFlags>());
        // The transfer alone: from the end of the size probe to the run's end.
        run.start();
        // The counter's times and sums are read only after the run has ended.
        run.wait();
        const double tr = counter.ended - counter.transfer_began;
        settle();
        null_best.take(timed_command(QStringLiteral("curl"),
                                     {QStringLiteral("-s"), QStringLiteral("-o"), QStringLiteral("/dev/null"), url}));
        const QString saved = content + QStringLiteral("/Archives/") + QString::fromLatin1(kFileName);
        // Checks the announced total, the final phase, the size on disk and the sum of the byte
        // counts. A run that saves the file but miscounts its progress is rejected too.
        if (counter.total != kFileSize || !counter.succeeded || QFileInfo(saved).size() != kFileSize
            || counter.bytes != kFileSize) {
            std::fprintf(stderr, "the run's download went wrong (counted %lld bytes)\n", (long long)counter.bytes);
            run_ok = false;
        } else {
            run_best.take(tr);
        }
        std::lock_guard<std::mutex> l(counter.m);
        last.rows = counter.rows;
        last.byte_calls = counter.byte_calls;
        last.bytes = counter.bytes;
        last.call_times = counter.call_times;
        // Done in every round so that copies of the 1 GiB file do not pile up on the disk.
        QDir(content).removeRecursively();
    }
    const double curl_mbs = mb_per_s(kFileSize, curl_best.value);
    // Without one good round the speed is 0, which makes the ratio 0 and fails the row.
    const double run_mbs = run_best.valid() ? mb_per_s(kFileSize, run_best.value) : 0;
    const double ratio = curl_mbs > 0 ? run_mbs / curl_mbs : 0;
    results.add(QStringLiteral("download 1 GiB: curl -o (best of 3)"), num(curl_mbs, 0) + QStringLiteral(" MB/s"));
    results.add(QStringLiteral("download 1 GiB: install run (best of 3)"), num(run_mbs, 0) + QStringLiteral(" MB/s"));
    results.add(QStringLiteral("download 1 GiB: curl -o /dev/null (the server's pace)"),
                num(mb_per_s(kFileSize, null_best.value), 0) + QStringLiteral(" MB/s"));
    results.add(QStringLiteral("download: run / curl"), num(ratio), QStringLiteral(">= 0.95"), run_ok && ratio >= 0.95);

    const QString key = download_key(QString::fromLatin1(kFileName));
    results.add(QStringLiteral("download: progress events for the row"), last.rows->summary(key),
                QStringLiteral("<= 1 per whole %"), last.rows->good(key));
    const double span = last.call_times.size() > 1 ? last.call_times.back() - last.call_times.front() : 0;
    // A span of 2.01 s allows 40 + 2 = 42 calls.
    const int allowed = int(span / 0.05) + 2;  // one per 50 ms, the first and the final flush
    const double min_gap = last.min_gap_ms();
    // The limit of 45 ms leaves 5 ms for timer jitter below the nominal 50. A negative gap means
    // too few calls to judge, so only the call count decides then.
    results.add(QStringLiteral("download: byte counts (calls / min gap)"),
                QStringLiteral("%1 in %2 s / %3 ms").arg(last.byte_calls).arg(num(span)).arg(num(min_gap, 1)),
                QStringLiteral("<= 1 per ~50 ms"), last.byte_calls <= allowed && (min_gap < 0 || min_gap >= 45));

    // 2. The GUI thread's longest stall while a full-speed download runs.
    note("download with a card on the GUI thread");
    QWidget window;
    CardReceiver card(&window);
    window.resize(400, 200);
    window.show();
    CardSignals sigs;
    // The default connection type compares threads at each emission: a signal from a worker thread
    // is queued to the GUI thread, where the card lives.
    QObject::connect(&sigs, &CardSignals::progress, &card, &CardReceiver::on_progress);
    QObject::connect(&sigs, &CardSignals::finished, &card, &CardReceiver::on_finished);
    QObject::connect(&sigs, &CardSignals::prog_down, &card, &CardReceiver::on_prog_down);
    QObject::connect(&sigs, &CardSignals::total, &card, &CardReceiver::on_total);
    StallMeter meter;
    // Lets the first show and layout of the window pass before the idle stall is measured, so that
    // they don't inflate the reference.
    idle_for(200);
    meter.start();
    idle_for(500);
    const double idle_stall = meter.stop_ms();

    fresh_dir(content + QStringLiteral("/Archives"));
    RunEventSink sink = [&sigs](const RunEvent& event) {
        using namespace hrd::run_events;
        if (const auto* row = std::get_if<RowProgress>(&event))
            emit sigs.progress(row->event);
        else if (const auto* finished = std::get_if<RowFinished>(&event))
            emit sigs.finished(finished->key);
        else if (const auto* bytes = std::get_if<Bytes>(&event))
            emit sigs.prog_down(bytes->amount);
        else if (const auto* totals = std::get_if<Totals>(&event))
            emit sigs.total(totals->total);
        else if (const auto* phase = std::get_if<Phase>(&event); phase && is_final(phase->phase))
            emit sigs.ended(phase->phase == RunPhase::Succeeded);
    };
    QEventLoop loop;
    // The loop is the context object, so an emission from a worker thread is queued to the GUI
    // thread. Even a run that ends at once cannot call quit() before exec() has begun.
    QObject::connect(&sigs, &CardSignals::ended, &loop, [&](bool ok) {
        card.ok = ok;
        loop.quit();
    });
    InstallRun run(download_config(content, url), sink, std::make_shared<StopFlags>());
    meter.start();
    const double t0 = now_s();
    run.start();
    loop.exec();
    // Read before run.wait(), which blocks this thread and would otherwise count as a stall.
    const double gui_stall = meter.stop_ms();
    const double t_gui = now_s() - t0;
    run.wait();
    // Delivers signals still in the queue before the card's final state is judged.
    QCoreApplication::processEvents();
    QDir(content).removeRecursively();
    const bool gui_ok = card.ok && card.processed_down == kFileSize && card.down_bar->value() == 100;
    if (!gui_ok)
        std::fprintf(stderr, "the card did not reach 100%% (%lld bytes counted)\n", (long long)card.processed_down);
    results.add(QStringLiteral("GUI: longest event-loop stall, 1 GiB download"),
                num(gui_stall, 1) + QStringLiteral(" ms"), QStringLiteral("<= 50 ms"), gui_ok && gui_stall <= 50);
    results.add(QStringLiteral("GUI: same, idle loop for reference"), num(idle_stall, 1) + QStringLiteral(" ms"));
    results.add(QStringLiteral("GUI: events received (progress / byte counts)"),
                QStringLiteral("%1 / %2 at %3 MB/s")
                    .arg(card.progress_events)
                    .arg(card.byte_calls)
                    .arg(num(mb_per_s(kFileSize, t_gui), 0)));

    service.stop();
    QDir(root).removeRecursively();
    // A missed target or a bad round shows in the results or on stderr but leaves the exit code at
    // 0; only failed setup gives 1 and missing arguments 2.
    return 0;
}

#include "bench_download.moc"
