// The catalogue of a customer who owns many products, in the program's own
// window (offscreen), against the demo service in a process of its own so
// that only the client's memory is measured. Each case runs in a fresh
// process of this program:
//   - the sign-in page alone: resident memory, and what takes it;
//   - 60, 500 and 2,000 products (pictures of 185 x 160): cards on screen
//     after the sign-in answer, the longest GUI stall during the sign-in and
//     while scrolling from the top to the bottom (every picture shown once on
//     the way), a search keystroke, a sort and a filter change shown, and
//     the resident memory at the bottom;
//   - 20,000 products of a hostile answer (long titles, titles given twice,
//     missing and broken pictures, 2 archives and 5 versions each): the same
//     figures, memory against the 2,000 products' figure;
//   - 40 products whose pictures are 4096 x 4096: memory once all are shown.
//
//   bench_catalogue <scratch folder> <results file> [--case NAME]

#include "bench_common.h"
#include "bench_window.h"

#include "catalogue_grid.h"
#include "catalogue_page.h"
#include "config.h"
#include "core/log.h"
#include "demo/demo_service.h"
#include "demo/large_catalogue.h"
#include "main_window.h"
#include "product.h"
#include "product_card.h"
#include "utils.h"

#include <QApplication>
#include <QComboBox>
#include <QEventLoop>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QScrollBar>
#include <QTimer>

#include <csignal>
#include <ctime>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

using namespace bench;

namespace {

// One row of the table below. A count of 0 measures the sign-in page alone, and a picture_side
// above 0 selects the large-picture report in run_case. The name is also the argument of --case
// and part of the case's folder and memory file names.
struct Case {
    const char* name;
    int products = 0;
    bool hostile = false;
    int picture_side = 0;
};

// main runs these in this order and looks up the memory files of "2000" and "20000-hostile" by
// name, so renaming either row means changing main too.
const Case kCases[] = {
    {"signin-page", 0, false, 0},
    {"60", 60, false, 0},
    {"500", 500, false, 0},
    {"2000", 2000, false, 0},
    {"20000-hostile", 20000, true, 0},
    {"40-large-pictures", 40, false, 4096},
};

// The limits are in the unit their suffix gives: the on-screen goal is in seconds (0.5, printed as
// 500 ms), the stall and shown goals in milliseconds. The memory goals are compared with kB /
// 1024.
constexpr double kStallGoalMs = 50;
constexpr double kShownGoalMs = 100;
constexpr double kOnScreenGoalS = 0.5;
constexpr double kMemoryGoalMb = 200;
constexpr double kSignInPageGoalMb = 80;

double rss_mb()
{
    return proc_status_kb("VmRSS") / 1024.0;
}

double peak_mb()
{
    // VmHWM is the highest resident size since the program was started, so it also covers the
    // sign-in and is not reset between steps.
    return proc_status_kb("VmHWM") / 1024.0;
}

// Everything the event loop has to do now (layouts, paints).
void settle()
{
    // Handling a layout request can post a paint, which a later round then delivers. This settle()
    // hides bench::settle(), which writes dirty pages to disk instead.
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
}

// Milliseconds from an action to the window showing its result.
double shown_ms(const std::function<void()>& action)
{
    // The clock stops after settle(), so layouts and paints that the action merely posted are
    // counted, but work that arrives later, from a timer for instance, is not.
    const double t0 = now_s();
    action();
    settle();
    return (now_s() - t0) * 1000.0;
}

// The cards on screen show their own pictures (or their product has none
// to show: the service has no picture at that address).
bool pictures_on_screen(const MainWindow& window, const QSet<QString>& without)
{
    for (const ProductCard* card : window.catalogue_page()->grid()->cards()) {
        if (!card->product() || without.contains(card->product()->image_url))
            continue;
        // One pixel near the top centre tells the state: the grey 0x525252 there is taken to mean
        // that the card is still waiting for its picture. A change of that grey in the card's
        // drawing has to be made here as well.
        const auto* picture = qobject_cast<const QLabel*>(card->part(ProductCard::Part::Picture));
        if (picture->pixmap(Qt::ReturnByValue).toImage().pixel(PRODUCT_WIDTH / 2, 10) == qRgb(0x52, 0x52, 0x52))
            return false;
    }
    return true;
}

// The service in a child process: returns its port, or 0.
int start_service(const QString& root, const Case& c, pid_t& child, int& hold)
{
    // The first pipe carries the port from the child to the parent. Nothing is ever written to the
    // second: the child lives until the parent's end of it closes.
    int port_pipe[2], hold_pipe[2];
    if (pipe(port_pipe) != 0 || pipe(hold_pipe) != 0)
        return 0;
    child = fork();
    if (child == 0) {
        close(port_pipe[0]);
        // The child has to drop its own copy of the writing end, or its read below would never see
        // the end of the pipe and the service would never stop.
        close(hold_pipe[1]);
        hrd::demo::DemoService service(root + QStringLiteral("/service"));
        hrd::demo::LargeCatalogue options;
        options.products = c.products;
        options.hostile = c.hostile;
        options.picture_side = c.picture_side;
        options.distinct_pictures = c.picture_side > 0 ? 4 : 24;
        service.set_products(hrd::demo::large_catalogue(root + QStringLiteral("/catalogue"), options));
        int port = service.start(0) ? service.port() : 0;
        // A port of 0 is still sent when the service cannot start, so the parent gets its answer
        // at once instead of waiting.
        if (::write(port_pipe[1], &port, sizeof port) != sizeof port || port == 0)
            _exit(1);
        char byte;
        // Blocks until the parent closes its end. The system also closes it if the parent dies, so
        // the service does not outlive a crashed benchmark.
        while (::read(hold_pipe[0], &byte, 1) > 0) {
        }
        service.stop();
        // _exit leaves without running the exit handlers and static destructors copied from the
        // parent, or flushing its buffered output a second time.
        _exit(0);
    }
    // With the parent's copy closed, a child that dies before sending a port, or a fork that
    // failed, ends the read below with 0 bytes rather than blocking it.
    close(port_pipe[1]);
    close(hold_pipe[0]);
    // Handed out before the port is read, so that the caller can release and reap the child even
    // when 0 is returned.
    hold = hold_pipe[1];
    int port = 0;
    if (::read(port_pipe[0], &port, sizeof port) != sizeof port)
        return 0;
    close(port_pipe[0]);
    return port;
}

// Times and sizes stay at -1 until measured. ok turns true only at the very end of
// measure_catalogue, so an early return is reported as a failed case.
struct Figures {
    double answer_to_cards_s = -1;
    double sign_in_stall_ms = -1;
    double scroll_stall_ms = -1;
    double search_ms = -1;
    double sort_ms = -1;
    double filter_ms = -1;
    double rss_mb = -1;
    double peak_mb = -1;
    int cards = 0;  // cards the grid made
    bool ok = false;
};

// Signs in, scrolls from the top to the bottom (waiting at each screen for
// its pictures when `all_pictures`), then searches, sorts and filters.
Figures measure_catalogue(MainWindow& window, const hrd::demo::DemoAccount& account, int products, bool all_pictures,
                          const QSet<QString>& without_pictures)
{
    Figures f;
    StallMeter meter;
    double answered = 0;
    // The sign-in answer is timed by the first log line that starts with "Current versions:";
    // later ones leave the time alone. The hook refers to a local variable, so it is removed
    // before the function can return.
    hrd::set_log_hook([&answered](const QString& line) {
        if (answered == 0 && line.startsWith(QLatin1String("Current versions:")))
            answered = now_s();
    });
    CataloguePage* page = window.catalogue_page();
    CatalogueGrid* grid = page->grid();
    meter.start();
    press_sign_in(window, account.user, account.password);
    const bool on_screen = run_until([&] { return !grid->cards().isEmpty(); }, 120000);
    settle();
    // Taken after settle(), so the time includes laying out and painting the first cards, not just
    // creating them.
    const double cards_at = now_s();
    // The meter keeps running until the sign-in has ended, so stalls while the rest of the
    // catalogue is built count too.
    const bool built = run_until([&] { return !window.signing_in(); }, 300000);
    f.sign_in_stall_ms = meter.stop_ms();
    hrd::set_log_hook({});
    if (!on_screen || !built || answered == 0 || window.products().size() == 0)
        return f;
    f.answer_to_cards_s = cards_at - answered;

    // From the top to the bottom, a screen at a time.
    QScrollBar* bar = grid->verticalScrollBar();
    // Starting again clears the longest gap, which keeps the sign-in's stall out of the scrolling
    // figure.
    meter.start();
    for (;;) {
        // A wait that times out is not an error; the scrolling simply goes on. Waiting comes
        // before the test for the bottom, so the last screen gets its pictures as well.
        if (all_pictures)
            run_until([&] { return pictures_on_screen(window, without_pictures); }, 10000);
        else
            settle();
        if (bar->value() >= bar->maximum())
            break;
        // The scroll bar clamps the value to its maximum. With a viewport of 800 and a maximum of
        // 1000 the stops are 0, 800 and 1000, and the loop ends after the third.
        bar->setValue(bar->value() + grid->viewport()->height());
        settle();
    }
    f.scroll_stall_ms = meter.stop_ms();
    if (qEnvironmentVariableIsSet("HRD_BENCH_PROFILE")) {
        auto cpu_ms = [] {
            // This clock counts the processor time of the calling thread alone, so waiting and the
            // work of other threads stay out of the profile.
            timespec ts{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
            return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
        };
        double t0 = cpu_ms();
        // repaint() paints before it returns, whereas update() would only schedule a paint that
        // falls outside the timing.
        for (int i = 0; i < 20; ++i)
            window.repaint();
        std::fprintf(stderr, "PROFILE repaint of the window: %.1f ms cpu each\n", (cpu_ms() - t0) / 20);
        t0 = cpu_ms();
        for (int i = 0; i < 20; ++i)
            grid->viewport()->repaint();
        std::fprintf(stderr, "PROFILE repaint of the grid: %.1f ms cpu each\n", (cpu_ms() - t0) / 20);
        bar->setValue(0);
        settle();
        t0 = cpu_ms();
        double places = 0;
        for (int i = 0; i < 20; ++i) {
            const double p0 = cpu_ms();
            bar->setValue(bar->value() + grid->viewport()->height());
            // Sums the scrolling step apart from the repaint after it, so the two costs can be
            // told from each other in the line printed below.
            places += cpu_ms() - p0;
            grid->viewport()->repaint();
        }
        std::fprintf(stderr, "PROFILE page step: %.1f ms cpu each (rebinding %.1f)\n", (cpu_ms() - t0) / 20,
                     places / 20);
        ProductCard* card = grid->cards().first();
        const QVector<Product*>& all = grid->products();
        t0 = cpu_ms();
        // Steps through the products by 7 so that successive binds get different ones: with 60
        // products the indexes run 0, 7, ... 56, then 63 % 60 = 3.
        for (int i = 0; i < 200; ++i)
            card->bind(all[i * 7 % all.size()]);
        std::fprintf(stderr, "PROFILE bind: %.2f ms cpu each\n", (cpu_ms() - t0) / 200);
    }
    // Searches the whole page for card widgets, including any that grid->cards() does not list.
    f.cards = window.catalogue_page()->findChildren<ProductCard*>().size();
    // Read before the search, sort and filter, so that those do not add to the memory figures.
    f.rss_mb = rss_mb();
    f.peak_mb = peak_mb();

    // A keystroke in the search field, then a sort and a filter.
    QLineEdit* search = nullptr;
    // The controls are found by their accessible names. If one of those names changes, the control
    // is not found and the case is reported as failed.
    for (QLineEdit* edit : page->findChildren<QLineEdit*>())
        if (edit->accessibleName() == QLatin1String("Search"))
            search = edit;
    QComboBox* sort = nullptr;
    QComboBox* filter = nullptr;
    for (QComboBox* box : page->findChildren<QComboBox*>()) {
        if (box->accessibleName() == QLatin1String("Sort By"))
            sort = box;
        else if (box->accessibleName() == QLatin1String("Filter By"))
            filter = box;
    }
    if (!search || !sort || !filter)
        return f;
    search->setFocus();
    f.search_ms = shown_ms([&] {
        // A line edit inserts the text carried by the event, so "7" is needed besides the key
        // code. sendEvent delivers it before returning, which keeps the handling inside the timed
        // action.
        QKeyEvent press(QEvent::KeyPress, Qt::Key_7, Qt::NoModifier, QStringLiteral("7"));
        QCoreApplication::sendEvent(search, &press);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_7, Qt::NoModifier, QStringLiteral("7"));
        QCoreApplication::sendEvent(search, &release);
    });
    // Proof that the search took effect: fewer products than the total must be listed by now, for
    // example under 60 of 60. Catalogues of fewer than 7 products are exempt. It has to be checked
    // before the sort and filter change the list.
    const bool searched = page->shown_products().size() < products || products < 7;
    // Entries are chosen by position, and a combo box signals only a real change, so entry 2 must
    // not be the current one already. The "7" stays in the search field, so sort and filter work
    // on the narrowed list.
    f.sort_ms = shown_ms([&] { sort->setCurrentIndex(2); });
    f.filter_ms = shown_ms([&] { filter->setCurrentIndex(2); });
    f.ok = searched && !page->shown_products().isEmpty();
    return f;
}

// With HRD_BENCH_PROFILE set, events that hold the GUI thread over 15 ms are
// printed with their receiver.
class TracingApp : public QApplication {
public:
    using QApplication::QApplication;
    // Times are wall-clock and include events sent from within the handler. A slow paint inside a
    // layout can therefore print a line for both.
    bool notify(QObject* receiver, QEvent* event) override
    {
        if (!profile_)
            return QApplication::notify(receiver, event);
        const double t0 = now_s();
        const int type = event->type();
        const bool handled = QApplication::notify(receiver, event);
        const double ms = (now_s() - t0) * 1000;
        if (ms > 15)
            std::fprintf(stderr, "SLOW %.1f ms event %d to %s %s\n", ms, type, receiver->metaObject()->className(),
                         qPrintable(receiver->objectName()));
        return handled;
    }

private:
    const bool profile_ = qEnvironmentVariableIsSet("HRD_BENCH_PROFILE");
};

// Runs one case from start to end in this process. The order matters: the service is forked first,
// its port then goes into the environment, and only after that are the application and window
// made.
int run_case(const Case& c, const QString& scratch, const Results& results, int argc, char** argv)
{
    const QString root = scratch + QStringLiteral("/catalogue-") + QString::fromLatin1(c.name);
    fresh_dir(root);
    isolate_in(root);

    // The service is forked before this process starts any thread.
    pid_t child = 0;
    int hold = -1;
    const int port = start_service(root, c, child, hold);
    // Closing the pipe is what tells the service to stop, so it must come before waitpid, which
    // would otherwise wait forever. The test for a positive child matters after a failed fork, as
    // waitpid(-1) means any child.
    auto stop_service = [&] {
        if (hold >= 0)
            close(hold);
        int status = 0;
        if (child > 0)
            waitpid(child, &status, 0);
    };
    if (port == 0) {
        std::fprintf(stderr, "cannot start the demo service\n");
        stop_service();
        return 1;
    }
    // The service object lives in the other process and cannot be asked for its account, so a
    // default one is used; it must match the service's for the sign-in to work.
    const hrd::demo::DemoAccount account;
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(port);
    qputenv("HRD_ENVIRONMENT", "DEV");
    qputenv("HRD_API_URL", (base + QStringLiteral("/api")).toUtf8());
    qputenv("HRD_SITE_URL", base.toUtf8());
    qputenv("HRD_CLIENT_USER", account.client_user.toUtf8());
    qputenv("HRD_CLIENT_PASSWORD", account.client_password.toUtf8());

    // Read before the application object exists, as the share of the program and its libraries.
    const double before_app = rss_mb();
    int status = 0;
    {
        // The inner block destroys the window and the application before the service is stopped
        // below, so the client never loses its server while still running.
        TracingApp app(argc, argv);
        set_up(app);
        const double with_app = rss_mb();
        open_settings()->setValue(QStringLiteral("save_dir_path"), root + QStringLiteral("/content"));
        MainWindow window;
        // The window size decides how many cards fit on a screen, and so affects the scrolling and
        // memory figures; results are comparable only at the same size.
        window.resize(1720, 900);
        window.show();
        // The condition is never true, so the event loop runs for the whole limit and the window
        // has been laid out and painted before memory is read.
        run_until([] { return false; }, 500);

        if (c.products == 0) {
            // The three parts add up to the total: readings of 30, 50 and 70 MB are shown as 30
            // for the program, 20 for the application and 20 for the window.
            const double page = rss_mb();
            results.add(
                QStringLiteral("catalogue: sign-in page, resident memory"),
                QStringLiteral("%1 MB (program and libraries %2, application and fonts %3, window %4)")
                    .arg(num(page, 1), num(before_app, 1), num(with_app - before_app, 1), num(page - with_app, 1)),
                QStringLiteral("<= %1 MB").arg(kSignInPageGoalMb), page <= kSignInPageGoalMb);
        } else {
            QSet<QString> without_pictures;
            if (c.hostile)
                for (int i = 1; i <= c.products; ++i)
                    if (i % 4 == 1 || i % 9 == 2)
                        without_pictures << base
                                                + QStringLiteral("/media/library-%1%2.png")
                                                      .arg(i, 5, 10, QLatin1Char('0'))
                                                      .arg(i % 4 == 1 ? QStringLiteral("-missing") : QString());
            // The hostile answer has missing and broken pictures, so its scrolling only settles
            // each screen and does not wait for pictures.
            const bool all_pictures = !c.hostile;
            const Figures f = measure_catalogue(window, account, c.products, all_pictures, without_pictures);
            const QString n =
                c.hostile ? QStringLiteral("20,000 products (hostile answer)")
                : c.picture_side > 0
                    ? QStringLiteral("%1 products, pictures of %2 x %2").arg(c.products).arg(c.picture_side)
                    : QStringLiteral("%1 products").arg(c.products);
            if (!f.ok) {
                // A failed case still gets a row, marked as not met, and makes the exit status 1.
                results.add(QStringLiteral("catalogue: ") + n, QStringLiteral("failed"), QStringLiteral("-"), false);
                status = 1;
            } else if (c.picture_side > 0) {
                results.add(QStringLiteral("catalogue: %1, resident memory once all were shown").arg(n),
                            QStringLiteral("%1 MB (peak %2 MB)").arg(num(f.rss_mb, 1), num(f.peak_mb, 1)),
                            QStringLiteral("<= %1 MB").arg(kMemoryGoalMb), f.rss_mb <= kMemoryGoalMb);
            } else {
                // The cases of 60 and 500 products are for information: their goal is "-" and
                // their verdict empty, which Results::add writes as "-".
                const bool goals = c.products == 2000 || c.hostile;
                auto goal = [goals](double limit, const char* unit) {
                    return goals ? QStringLiteral("<= %1 %2").arg(limit).arg(QLatin1String(unit)) : QStringLiteral("-");
                };
                auto met = [goals](bool ok) {
                    return goals ? (ok ? QStringLiteral("yes") : QStringLiteral("no")) : QString();
                };
                if (!c.hostile)
                    results.add(QStringLiteral("catalogue: %1, cards on screen after the sign-in answer").arg(n),
                                num(f.answer_to_cards_s * 1000, 0) + QStringLiteral(" ms"),
                                goal(kOnScreenGoalS * 1000, "ms"), met(f.answer_to_cards_s <= kOnScreenGoalS));
                results.add(
                    QStringLiteral("catalogue: %1, longest GUI stall: sign-in / scrolling to the bottom").arg(n),
                    QStringLiteral("%1 / %2 ms").arg(num(f.sign_in_stall_ms, 1), num(f.scroll_stall_ms, 1)),
                    goal(kStallGoalMs, "ms"),
                    met(f.sign_in_stall_ms <= kStallGoalMs && f.scroll_stall_ms <= kStallGoalMs));
                results.add(
                    QStringLiteral("catalogue: %1, search keystroke / sort / filter shown").arg(n),
                    QStringLiteral("%1 / %2 / %3 ms").arg(num(f.search_ms, 1), num(f.sort_ms, 1), num(f.filter_ms, 1)),
                    goal(kShownGoalMs, "ms"),
                    met(f.search_ms <= kShownGoalMs && f.sort_ms <= kShownGoalMs && f.filter_ms <= kShownGoalMs));
                // The hostile case gets no verdict here, because its limit depends on another
                // process's figure; main adds that comparison once all cases have run.
                results.add(QStringLiteral("catalogue: %1, resident memory at the bottom%2")
                                .arg(n, c.hostile ? QString() : QStringLiteral(" (every picture shown once)")),
                            QStringLiteral("%1 MB (peak %2 MB; %3 cards made)")
                                .arg(num(f.rss_mb, 1), num(f.peak_mb, 1))
                                .arg(f.cards),
                            c.hostile ? QStringLiteral("<= 2 x the 2,000 figure") : goal(kMemoryGoalMb, "MB"),
                            c.hostile ? QString() : met(f.rss_mb <= kMemoryGoalMb));
                // The memory figure for the comparison of the hostile case.
                QFile figure(scratch + QStringLiteral("/catalogue-rss-") + QString::fromLatin1(c.name));
                // The file lies in the scratch folder itself, outside this case's own folder,
                // where main reads it after this process has ended.
                if (figure.open(QIODevice::WriteOnly))
                    figure.write(QByteArray::number(f.rss_mb));
            }
        }
        window.close();
        // Waits while the application object still exists and the service still answers.
        Product::wait_for_all_runs();
    }
    stop_service();
    return status;
}

}  // namespace

// Works in two ways: with --case it measures that case in this process; without it, it starts
// itself once per case and then compares the memory files they left.
int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_catalogue <scratch folder> <results file> [--case NAME]\n");
        return 2;
    }
    const QString scratch = QString::fromLocal8Bit(argv[1]);
    const Results results(QString::fromLocal8Bit(argv[2]));
    if (argc >= 5 && QByteArray(argv[3]) == "--case") {
        for (const Case& c : kCases)
            if (QByteArray(argv[4]) == c.name)
                return run_case(c, scratch, results, argc, argv);
        return 2;
    }
    // Each case in a process of its own, so that none inherits another's memory.
    int status = 0;
    for (const Case& c : kCases) {
        note("catalogue: %s", c.name);
        const pid_t child = fork();
        if (child == 0) {
            // Executing the program anew replaces the memory image, where a fork alone would start
            // with the parent's pages. The list must end in a null pointer, and the cast makes
            // sure that a pointer is passed.
            execl("/proc/self/exe", argv[0], argv[1], argv[2], "--case", c.name, static_cast<char*>(nullptr));
            // Reached only when execl fails; without it the child would carry on with the loop as
            // a second parent.
            _exit(127);
        }
        int code = 0;
        // Waiting here runs the cases one at a time, so they do not compete for the processor.
        waitpid(child, &code, 0);
        // A case killed by a signal counts as failed too, and the remaining cases still run.
        if (!WIFEXITED(code) || WEXITSTATUS(code) != 0)
            status = 1;
    }
    // The hostile answer's memory against the 2,000 products'.
    auto figure = [&](const char* name) {
        QFile f(scratch + QStringLiteral("/catalogue-rss-") + QLatin1String(name));
        // A missing file gives -1 and unreadable text gives 0; the test below for values above 0
        // drops both, and then no comparison row is written.
        return f.open(QIODevice::ReadOnly) ? f.readAll().toDouble() : -1.0;
    };
    const double two_thousand = figure("2000");
    const double hostile = figure("20000-hostile");
    // For example, 150 MB and 270 MB give 1.80, which meets the goal.
    if (two_thousand > 0 && hostile > 0)
        results.add(QStringLiteral("catalogue: memory of 20,000 products (hostile) / of 2,000"),
                    num(hostile / two_thousand, 2), QStringLiteral("<= 2"), hostile <= 2 * two_thousand);
    // Tells whether the cases ran to their end. A missed goal shows in the results file and does
    // not change this status.
    return status;
}
