// A product of 3,000 small archives installed through the application's own
// window and card against the demo service on loopback: how long the GUI
// event loop stalls from Install to Open, and how much time the run spends
// beyond the transfers themselves (the same archives fetched by two plain
// connections), per hundred archives.
//
//   bench_many <scratch folder> <results file>

#include "bench_window.h"

#include "core/http.h"
#include "core/log.h"
#include "demo/fixtures.h"
#include "product.h"

#include <atomic>
#include <thread>

using namespace bench;

namespace {

// The result titles below spell out 3,000 as text, so a change here has to be made there too; the
// overhead sum follows by itself.
constexpr int kArchives = 3000;
constexpr int kEntryBytes = 2000;
const char* const kTitle = "Many Archives";

// Pads the index to four digits: 7 gives "Many 0007.zip". The source file, the product's file list
// and the plain download all take their name from here, so they agree.
QString archive_name(int i)
{
    return QStringLiteral("Many %1.zip").arg(i, 4, 10, QLatin1Char('0'));
}

// The transfers alone: every archive fetched whole and written to a file, on
// two connections at once (as the run downloads), nothing else.
double bare_transfers(const QString& base, const QString& folder)
{
    fresh_dir(folder);
    // Both lanes draw from this one counter. next++ hands out each value once, so no archive is
    // fetched twice, and a lane ends when it draws 3000 or more.
    std::atomic<int> next{0};
    std::atomic<bool> ok{true};
    auto lane = [&] {
        // One session per lane, made inside the lambda, so the two threads share only the counter
        // and the flag.
        hrd::http::Session session;
        for (int i = next++; i < kArchives; i = next++) {
            const QString name = archive_name(i);
            QFile out(folder + QLatin1Char('/') + name);
            if (!out.open(QIODevice::WriteOnly)) {
                ok = false;
                return;
            }
            // The space in the name travels as '+', as in /files/Many+0007.zip. The first callback
            // accepts only status 200; the second reports a short write as false, so a full disk
            // does not pass for a stored archive.
            const hrd::http::Response r = session.get_stream(
                (base + QStringLiteral("/files/") + QString(name).replace(' ', '+')).toStdString(), {},
                [](const hrd::http::Response& head) { return head.status == 200; },
                [&out](const char* data, size_t size) { return out.write(data, qint64(size)) == qint64(size); });
            ok = ok && r.ok();
        }
    };
    const double t0 = now_s();
    // The calling thread is the second lane. The clock is read after the join, so the time covers
    // whichever lane finishes last.
    std::thread other(lane);
    lane();
    other.join();
    const double took = now_s() - t0;
    // A negative time marks failure; main() tests for transfers > 0 before it reports any figure
    // as good.
    return ok ? took : -1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_many <scratch folder> <results file>\n");
        return 2;
    }
    const QString scratch = QString::fromLocal8Bit(argv[1]) + QStringLiteral("/many");
    const Results results(QString::fromLocal8Bit(argv[2]));
    fresh_dir(scratch);
    QDir().mkpath(scratch + QStringLiteral("/source"));
    isolate_in(scratch);
    // isolate_in() leaves this variable alone, so it is set here, also before the application is
    // made.
    qputenv("XDG_STATE_HOME", (scratch + QStringLiteral("/data")).toUtf8());
    QApplication app(argc, argv);
    set_up(app);

    note("writing %d archives", kArchives);
    hrd::demo::ProductSpec product;
    product.title = QString::fromLatin1(kTitle);
    product.versions = QStringList{QStringLiteral("1.0")};
    product.id = QStringLiteral("900");
    for (int i = 0; i < kArchives; ++i) {
        const QString path = scratch + QStringLiteral("/source/") + archive_name(i);
        // Entry names run from Many/0.bin to Many/2999.bin, so no archive unpacks over another's
        // file.
        if (!hrd::demo::write_zip(path, {{QStringLiteral("Many/%1.bin").arg(i), noise_bytes(kEntryBytes, i + 1)}},
                                  false))
            return 1;
        product.main_files.push_back(
            hrd::demo::FileSpec{archive_name(i), path, QStringLiteral("1.0"), QStringLiteral("0"), QString()});
    }
    hrd::demo::DemoService service(scratch + QStringLiteral("/service"));
    service.set_products({product});
    if (!serve(service, scratch + QStringLiteral("/content")))
        return 1;
    const hrd::demo::DemoAccount account = service.account();

    note("the transfers alone");
    settle();
    const double transfers = bare_transfers(service.base_url(), scratch + QStringLiteral("/bare"));
    QDir(scratch + QStringLiteral("/bare")).removeRecursively();

    MainWindow window;
    window.resize(1720, 900);
    window.show();
    press_sign_in(window, account.user, account.password);
    // Waits for the product as well as the screen, so the lookup below finds a card.
    if (!run_until([&] { return window.main_screen_shown() && window.product(product.title); }, 60000)) {
        std::fprintf(stderr, "the sign-in failed\n");
        return 1;
    }
    Product* card = window.product(product.title);
    // A condition that never holds turns run_until() into a pause during which events are still
    // handled.
    run_until([] { return false; }, 300);

    note("installing %d archives through the card", kArchives);
    settle();
    bool installed = false;
    bool concluded = false;
    // Connected before the press so that the end of the run cannot be missed. The flags are
    // captured by reference and polled by the wait below.
    QObject::connect(card, &Product::run_concluded, card,
                     [&](Product*, RunOutcome outcome, const QString& line, const QString&) {
                         concluded = true;
                         installed = outcome == RunOutcome::Installed;
                         if (!installed)
                             std::fprintf(stderr, "the run ended otherwise: %s\n", qPrintable(line));
                     });
    StallMeter meter;
    meter.start();
    run_until([] { return false; }, 100);  // the meter ticking
    const double t0 = now_s();
    if (qEnvironmentVariableIntValue("HRD_BENCH_STALLS") != 0)
        note("the install starts at %.3f s of the monotonic clock", t0);
    // The run's phases as they come, for the person waiting.
    hrd::set_log_hook([t0](const QString& line) {
        if (line.startsWith(QLatin1String("Run phase:")) || line.startsWith(QLatin1String("Total size of chunk"))
            || line.startsWith(QLatin1String("Sizes:")) || line.startsWith(QLatin1String("Holding the locks")))
            note("%5.1f s  %s", now_s() - t0, qPrintable(line.left(60)));
    });
    // Pressed as the customer would: from the event loop, whose stalls are measured.
    QTimer::singleShot(0, card, [card] { card->download_product(); });
    // Gives up after 15 minutes; the condition is looked at again after roughly each millisecond
    // of event loop.
    const bool ended = run_until([&] { return concluded; }, 900000);
    const double took = now_s() - t0;
    hrd::set_log_hook({});
    note("%5.1f s  Open", took);
    // The meter runs on for 50 ms, so a stall right after the conclusion still counts, while the
    // time taken is already fixed.
    run_until([] { return false; }, 50);
    const double stall = meter.stop_ms();
    const bool ok = ended && installed && transfers > 0 && card->state() == hrd::CardState::Installed;
    // 3,000 archives are 30 hundreds: a run of 40 s against bare transfers of 16 s gives 24 / 30 =
    // 0.8 s, within the limit.
    const double overhead = (took - transfers) / (kArchives / 100.0);
    results.add(QStringLiteral("3,000 archives: Install to Open (the transfers alone)"),
                ok ? QStringLiteral("%1 s (%2 s)").arg(num(took, 1), num(transfers, 1)) : QStringLiteral("failed"));
    results.add(QStringLiteral("3,000 archives: the run beyond the transfers, per 100 archives"),
                ok ? num(overhead, 2) + QStringLiteral(" s") : QStringLiteral("failed"), QStringLiteral("< 1 s"),
                ok && overhead < 1.0);
    results.add(QStringLiteral("3,000 archives: longest GUI stall, Install to Open (GUI thread on the processor)"),
                QStringLiteral("%1 ms (%2 ms)").arg(num(stall, 1), num(meter.longest_cpu_ms(), 1)),
                QStringLiteral("<= 50 ms"), ok && stall <= 50);
    window.close();
    // After a time-out a run may still be going, so runs are waited for before the service stops
    // and the folder goes.
    Product::wait_for_all_runs();
    service.stop();
    QDir(scratch).removeRecursively();
    // The exit code tells whether the install worked, not whether the limits were met: an overhead
    // of 1.5 s still returns 0.
    return ok ? 0 : 1;
}
