// The signed-in window against the demo service on loopback: how long the GUI
// event loop stalls while a sign-in waits 10 s for the service, how soon 60
// cards are on screen when each picture takes 100 ms and how long the loop
// stalls meanwhile, and how many picture bodies a second sign-in downloads.
//
//   bench_session <scratch folder> <results file>

#include "bench_window.h"

#include "catalogue_grid.h"
#include "catalogue_page.h"
#include "core/log.h"
#include "demo/fixtures.h"
#include "login_page.h"
#include "product.h"
#include "product_card.h"

#include <QGridLayout>
#include <QLabel>

using namespace bench;

namespace {

// The result titles and limits below repeat these three values as text and have to be changed
// along with them.
constexpr int kProducts = 60;
constexpr int kPictureDelayMs = 100;
// Serves twice: as the sign-in delay in part 1 and as the web site's delay in part 4.
constexpr int kLoginDelayMs = 10000;

int cards_in_grid(const MainWindow& window)
{
    return window.catalogue_page()->shown_products().size();
}

// Every card on screen shows its own picture rather than the placeholder.
bool pictures_shown(const MainWindow& window)
{
    // With no cards the loop has nothing to reject and the answer is true, so callers first wait
    // until the grid holds all the products.
    for (const ProductCard* card : window.catalogue_page()->grid()->cards()) {
        const auto* picture = qobject_cast<const QLabel*>(card->part(ProductCard::Part::Picture));
        // One pixel stands for the whole picture: middle column, row 10. The grey 0x525252 there
        // means the placeholder is still up, so a test picture must not have that colour at that
        // spot.
        if (picture->pixmap(Qt::ReturnByValue).toImage().pixel(PRODUCT_WIDTH / 2, 10) == qRgb(0x52, 0x52, 0x52))
            return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_session <scratch folder> <results file>\n");
        return 2;
    }
    const QString scratch = QString::fromLocal8Bit(argv[1]) + QStringLiteral("/session");
    const Results results(QString::fromLocal8Bit(argv[2]));
    fresh_dir(scratch);
    isolate_in(scratch);
    QApplication app(argc, argv);
    set_up(app);

    hrd::demo::DemoService service(scratch + QStringLiteral("/service"));
    std::vector<hrd::demo::ProductSpec> products;
    QDir().mkpath(scratch + QStringLiteral("/media"));
    for (int i = 0; i < kProducts; ++i) {
        hrd::demo::ProductSpec p;
        // Titles are padded to two digits, "Library 01" to "Library 60", and part 4 looks its card
        // up by that exact text. The picture files are numbered without padding.
        p.title = QStringLiteral("Library %1").arg(i + 1, 2, 10, QLatin1Char('0'));
        p.versions = QStringList{QStringLiteral("1.0")};
        p.id = QString::number(500 + i);
        p.image_path = scratch + QStringLiteral("/media/library-%1.png").arg(i + 1);
        // The file closes at the end of each turn, so every picture is complete on disk before the
        // service starts.
        QFile f(p.image_path);
        if (!f.open(QIODevice::WriteOnly) || f.write(hrd::demo::make_picture_png(i + 1)) <= 0)
            return 1;
        products.push_back(p);
    }
    // A single product is enough for part 1, which measures only the wait; the full list follows
    // in part 2.
    service.set_products({products.front()});
    if (!serve(service, scratch + QStringLiteral("/content")))
        return 1;
    const hrd::demo::DemoAccount account = service.account();

    // One meter serves parts 1, 2 and 4 in turn, each with its own start and stop.
    StallMeter meter;

    // 1. A sign-in whose answer takes 10 s: the window goes on answering.
    {
        note("sign-in against a service that answers after %d s", kLoginDelayMs / 1000);
        MainWindow window;
        window.resize(1720, 900);
        window.show();
        // Lets the new window handle its first events before the meter starts, so that they do not
        // count as a stall.
        run_until([] { return false; }, 300);
        service.set_login_delay(kLoginDelayMs);
        meter.start();
        const double t0 = now_s();
        press_sign_in(window, account.user, account.password);
        // The limit is the delay plus 20 s, 30 s in all, so a slow answer is not taken for a
        // failed one.
        const bool ok = run_until([&] { return window.main_screen_shown(); }, kLoginDelayMs + 20000);
        const double waited = now_s() - t0;
        const double stall = meter.stop_ms();
        // Back to none, or the sign-in of part 2 would be held up as well.
        service.set_login_delay(0);
        results.add(QStringLiteral("sign-in, service answers after 10 s: longest GUI stall"),
                    ok ? num(stall, 1) + QStringLiteral(" ms (signed in after %1 s)").arg(num(waited, 1))
                       : QStringLiteral("sign-in failed"),
                    QStringLiteral("<= 50 ms"), ok && stall <= 50);
        window.close();
    }

    // 2. 60 cards whose pictures take 100 ms each, nothing cached yet.
    service.set_products(products);
    service.set_picture_delay(kPictureDelayMs);
    // Drops what part 1 caused, so the counts read below belong to this sign-in.
    service.reset_picture_stats();
    // Declared outside the block because parts 3 and 4 go on with the same signed-in window.
    MainWindow window;
    window.resize(1720, 900);
    window.show();
    run_until([] { return false; }, 300);
    {
        note("%d cards, each picture %d ms, nothing cached", kProducts, kPictureDelayMs);
        // The answer is handed to the GUI thread when the window starts on the
        // catalogue (its first log line about the versions).
        double answered = 0;
        hrd::set_log_hook([&answered](const QString& line) {
            // Only the first such line sets the time; 0 means that none has come yet.
            if (answered == 0 && line.startsWith(QLatin1String("Current versions:")))
                answered = now_s();
        });
        meter.start();
        const double t0 = now_s();
        press_sign_in(window, account.user, account.password);
        bool ok = run_until([&] { return window.main_screen_shown() && cards_in_grid(window) == kProducts; }, 20000);
        run_until([] { return false; }, 1);  // one more turn: the grid painted
        const double on_screen = now_s();
        // Skipped when the cards never came, which saves a wait of up to 60 s.
        ok = ok && run_until([&] { return pictures_shown(window); }, 60000);
        const double pictures = now_s();
        const double stall = meter.stop_ms();
        // The hook refers to a variable of this block, so it has to be gone before the block ends.
        hrd::set_log_hook({});
        // Without the log line the start is unknown and the difference below would be the bare
        // clock reading, so the part counts as failed.
        ok = ok && answered > 0;
        // An answer at 12.30 s and cards at 12.65 s give 0.35 s, reported as 350 ms and within the
        // limit.
        const double cards_s = on_screen - answered;
        results.add(QStringLiteral("60 cards, 100 ms per picture: cards on screen after the sign-in answer"),
                    ok ? num(cards_s * 1000, 0)
                             + QStringLiteral(" ms (%1 ms after Sign In)").arg(num((on_screen - t0) * 1000, 0))
                       : QStringLiteral("failed"),
                    QStringLiteral("<= 500 ms"), ok && cards_s <= 0.5);
        // Reported without a limit. With six requests at once, 60 pictures of 100 ms need ten
        // rounds, so about 1 s is the least to expect.
        results.add(QStringLiteral("60 cards, 100 ms per picture: every picture shown after Sign In"),
                    ok ? num(pictures - t0, 2) + QStringLiteral(" s") : QStringLiteral("failed"));
        results.add(QStringLiteral("60 cards, 100 ms per picture: longest GUI stall"),
                    num(stall, 1) + QStringLiteral(" ms"), QStringLiteral("<= 50 ms"), ok && stall <= 50);
        const hrd::demo::DemoService::PictureStats first = service.picture_stats();
        results.add(QStringLiteral("60 cards: picture requests at once / connections"),
                    QStringLiteral("%1 / %2").arg(first.most_at_once).arg(first.connections),
                    QStringLiteral("<= 6 / <= 6"), first.most_at_once <= 6 && first.connections <= 6);
    }

    // 3. The second sign-in: every picture revalidated, none downloaded.
    {
        note("second sign-in");
        window.return_to_login();
        // Reset before the press, so a body counted below was sent after the first sign-in's
        // figures were taken.
        service.reset_picture_stats();
        const double t0 = now_s();
        press_sign_in(window, account.user, account.password);
        bool ok = run_until([&] { return window.main_screen_shown() && cards_in_grid(window) == kProducts; }, 20000);
        ok = ok && run_until([&] { return pictures_shown(window); }, 60000);
        const double pictures = now_s() - t0;
        const hrd::demo::DemoService::PictureStats second = service.picture_stats();
        // Only the bodies decide: 0 passes whatever the number confirmed unchanged, which is there
        // for the reader.
        results.add(QStringLiteral("second sign-in: picture bodies downloaded"),
                    ok ? QStringLiteral("%1 (%2 confirmed unchanged, all shown after %3 s)")
                             .arg(second.bodies)
                             .arg(second.not_modified)
                             .arg(num(pictures, 2))
                       : QStringLiteral("failed"),
                    QStringLiteral("0"), ok && second.bodies == 0);
    }

    // 4. Install pressed while the web site answers after 10 s: the probe
    // before the run waits on a worker (and gives up after its own 5 s).
    {
        note("Install while the web site answers after %d s", kLoginDelayMs / 1000);
        Product* card = window.product(QStringLiteral("Library 01"));
        // Set only now, after both sign-ins, so it weighs on the Install alone.
        service.set_site_delay(kLoginDelayMs);
        meter.start();
        const double t0 = now_s();
        bool ok = card != nullptr;
        if (ok) {
            card->download_product();
            // Read before the event loop turns again: the press itself must leave the card in
            // Starting and return.
            ok = card->state() == hrd::CardState::Starting;
            // The wait stands left of && so that it runs even when the state was wrong; the
            // earlier failure is still kept.
            ok = run_until([&] { return !card->starting(); }, kLoginDelayMs + 20000) && ok;
        }
        const double waited = now_s() - t0;
        const double stall = meter.stop_ms();
        service.set_site_delay(0);
        // The card's text is quoted but not judged; the row passes on the stall and on the card
        // having left its starting state.
        results.add(
            QStringLiteral("Install, web site answers after 10 s: longest GUI stall"),
            ok ? num(stall, 1)
                     + QStringLiteral(" ms (the card said \"%1\" after %2 s)").arg(card->status_text(), num(waited, 1))
               : QStringLiteral("failed"),
            QStringLiteral("<= 50 ms"), ok && stall <= 50);
    }
    window.close();
    service.stop();
    // Missed limits show only in the results file; a non-zero exit means wrong arguments or a
    // failed set-up.
    return 0;
}
