/*
 * Carries out Pause all and Resume all, and keeps the two buttons and the launcher icon in step
 * with the products' runs. Signals from watched products only schedule a refresh, which works
 * everything out again from the products' present states. One timer serves both the gathered
 * refresh and the slower heartbeat. The order of the runs passes from pause_all to resume_all
 * through paused_order_.
 */
#include "run_controls.h"

#include "core/log.h"
#include "main_window.h"
#include "product.h"
#include "progress_window.h"

#include <QPushButton>
#include <QTimer>

using hrd::CardState;

namespace {

// Names the application's desktop entry to the launcher, so that the right icon is updated.
const char* const kDesktopFileId = "example.downloader.halvorn_razarudo_downloader";
// Changes are gathered this long before the buttons and the icon follow them.
constexpr int kRefreshDelayMs = 200;
// While the icon shows something it is looked at again this often (a session
// that ended, a run whose workers stopped).
constexpr int kHeartbeatMs = 1000;

bool under_way(const Product* card)
{
    const CardState state = card->state();
    return state == CardState::Running || state == CardState::Starting || state == CardState::Waiting;
}

}  // namespace

RunControls::RunControls(MainWindow* window, ProgressWidget* page) : QObject(window), window_(window), page_(page)
{
    refresh_timer_ = new QTimer(this);
    refresh_timer_->setSingleShot(true);
    connect(refresh_timer_, &QTimer::timeout, this, &RunControls::refresh);
    connect(page_->pause_all_button, &QPushButton::clicked, this, &RunControls::pause_all);
    connect(page_->resume_all_button, &QPushButton::clicked, this, &RunControls::resume_all);
}

RunControls::~RunControls()
{
    if (launcher_)
        launcher_->clear();
}

void RunControls::watch(Product* card)
{
    connect(card, &Product::changed, this, &RunControls::schedule_refresh);
    connect(card, &Product::progress_changed, this, &RunControls::schedule_refresh);
    connect(card, &Product::run_ended, this, &RunControls::schedule_refresh);
}

QList<Product*> RunControls::cards() const
{
    QList<Product*> list;
    for (const QString& title : window_->products().keys())
        if (Product* card = window_->product(title))
            list << card;
    return list;
}

// Collects the cards in the order they should resume: running or starting, then waiting, then
// those stopped by a lost connection. The pausing itself follows another order, so the two must
// stay apart.
void RunControls::pause_all()
{
    const QList<Product*> all = cards();
    QList<Product*> order;
    for (Product* card : all)
        if (card->state() == CardState::Running || card->state() == CardState::Starting)
            order << card;
    const QList<Product*> waiting = window_->waiting_cards();
    order << waiting;
    for (Product* card : all)
        if (card->state() == CardState::Stopped && card->stop_cause() == hrd::StopCause::ConnectionLost)
            order << card;

    // The waiting ones first: a stopping run's end then starts none of them.
    int paused = 0;
    for (Product* card : waiting)
        paused += card->pause() ? 1 : 0;
    for (Product* card : order)
        if (!waiting.contains(card))
            paused += card->pause() ? 1 : 0;
    // Cards whose pause() returned false are kept too; resume_all checks paused() before it uses
    // an entry.
    paused_order_.clear();
    for (Product* card : order)
        paused_order_ << card;
    hrd::log(QStringLiteral("Pause all: runs paused:"), paused);
    refresh();
}

// Takes the remembered order first, then adds products paused in other ways. If B, A and D were
// remembered, D no longer exists and C was paused on its own, the order is B, A, C.
void RunControls::resume_all()
{
    QList<Product*> order;
    for (const QPointer<Product>& card : paused_order_)
        if (card && card->paused() && !order.contains(card.data()))
            order << card.data();
    for (Product* card : cards())
        if (card->paused() && !order.contains(card))
            order << card;
    // Emptied so that an old order cannot shape a later Resume all.
    paused_order_.clear();
    hrd::log(QStringLiteral("Resume all: runs resumed:"), order.size());
    // The first starts (once its probe finds the site); the others wait their
    // turn behind it in this order.
    for (Product* card : order)
        card->resume();
    refresh();
}

void RunControls::set_launcher_bus(const QDBusConnection& bus)
{
    // The old entry is cleared before it is replaced, as nothing could reach it afterwards.
    if (launcher_)
        launcher_->clear();
    launcher_ = std::make_unique<hrd::LauncherEntry>(bus, QString::fromLatin1(kDesktopFileId));
    refresh();
}

// Outside the main screen this reports no runs and none waiting. Runs asked to stop are left out,
// and waiting ones are passed as a count only.
hrd::LauncherState RunControls::launcher_state() const
{
    std::vector<hrd::RunShare> running;
    if (!window_->main_screen_shown())
        return hrd::launcher_state(running, 0);
    for (const Product* card : cards()) {
        if (card->flags->stop_requested())
            continue;
        if (card->state() == CardState::Starting) {
            // A starting run adds a default share, so it is counted without reading its sizes.
            running.push_back(hrd::RunShare{});
        } else if (card->state() == CardState::Running) {
            running.push_back(hrd::run_share(card->processed_down_size, card->total_down_size,
                                             card->extract_bar().shown, card->processed_extract_size,
                                             card->total_extract_size));
        }
    }
    return hrd::launcher_state(running, static_cast<int>(window_->waiting_cards().size()));
}

void RunControls::schedule_refresh()
{
    // Shortens a heartbeat but never pushes back a refresh already near. With 900 ms left the
    // timer restarts at 200; with 150 left it stays, so a steady stream of progress signals cannot
    // put the refresh off forever.
    if (!refresh_timer_->isActive() || refresh_timer_->remainingTime() > kRefreshDelayMs)
        refresh_timer_->start(kRefreshDelayMs);
}

void RunControls::refresh()
{
    // A direct call also replaces the refresh still pending.
    refresh_timer_->stop();
    bool any_under_way = false;
    bool any_paused = false;
    if (window_->main_screen_shown()) {
        for (const Product* card : cards()) {
            // A run already asked to stop does not keep Pause all enabled.
            any_under_way = any_under_way || (under_way(card) && !card->flags->stop_requested());
            any_paused = any_paused || card->paused();
        }
    }
    page_->pause_all_button->setEnabled(any_under_way);
    page_->resume_all_button->setEnabled(any_paused);

    // Made on first need on the session bus, unless set_launcher_bus has already supplied an
    // entry.
    if (!launcher_)
        launcher_ =
            std::make_unique<hrd::LauncherEntry>(QDBusConnection::sessionBus(), QString::fromLatin1(kDesktopFileId));
    const hrd::LauncherState state = launcher_state();
    launcher_->update(state);
    // The heartbeat goes on only while the icon has something to show; after that, the next
    // product signal starts the timer again.
    if (state != hrd::LauncherState{})
        refresh_timer_->start(kHeartbeatMs);
}
