#pragma once

// The program's only top-level window: the sign-in page and the main screen
// (menu column, connection banner, content pages, footer) in a stacked layout,
// the menu and page switching, the customer's session (sign-in, the catalogue
// of product cards, refresh, logout, saving state at close), the progress
// bookkeeping of the runs and the connectivity watch. The pages themselves
// live in units of their own.

#include "core/ordered_map.h"
#include "core/progress.h"
#include "product.h"

#include <QElapsedTimer>
#include <QList>
#include <QMainWindow>
#include <QMap>
#include <QPointer>
#include <QSettings>
#include <QString>
#include <functional>
#include <memory>

#include "core/catalogue.h"
#include "core/figures.h"
#include "core/run_queue.h"

#include <QSet>
#include <map>

namespace hrd {
struct CatalogueOutcome;
struct CatalogueQuery;
}  // namespace hrd

class AboutWidget;
class CardPictures;
class CataloguePage;
class CatalogueRequest;
class DesktopNotifier;
class IconLabel;
class InternetChecker;
class KeyboardHelp;
class LibraryActions;
class QLineEdit;
class LoginPage;
class ProgressWidget;
class QCloseEvent;
class QResizeEvent;
class QLabel;
class QMouseEvent;
class QProgressBar;
class QStackedLayout;
class QStackedWidget;
class QVBoxLayout;
class RepeatedTimer;
class RunControls;
class SettingsWidget;
class QTimer;

class MainWindow : public QMainWindow, public ProductHost {
    // A catalogue answer being turned into cards.
    struct CatalogueBuild {
        hrd::Catalogue catalogue;
        bool keep_running_cards = false;              // a refresh
        int next = 0;                                 // the next product to make a card for
        hrd::OrderedMap<QString, Product*> previous;  // the earlier catalogue
        QSet<Product*> kept;                          // its cards kept (runs under way)
        ArchivesOnDisk archives;                      // what the archives folder held at the start
        QElapsedTimer shown;                          // since the grid last took the products made
        QVector<Product*> made;                       // products made since the grid last took them
        QVector<Product*> replaced;                   // pairs: a product the grid may show, the one replacing it
    };

    Q_OBJECT

public:
    // The cards' runs use `services` (the system's own unless a test gives others).
    explicit MainWindow(QWidget* parent = nullptr, CardServices services = CardServices::system());
    ~MainWindow() override;

    // Seconds between two probes of the connectivity watch of windows created
    // from now on (5 by default).
    static double& watch_interval();

    // ---- page switching (the mouse event is ignored; may be null) ----
    void activate_products_page(QMouseEvent* event = nullptr);
    void activate_down_page(QMouseEvent* event = nullptr);
    void activate_settings_page(QMouseEvent* event = nullptr);
    void activate_about_page(QMouseEvent* event = nullptr);
    void deactivate_current();
    // The menu item of a key: the pages' "products", "progress", "settings",
    // "about", and "profile", "logout"; null for any other key.
    IconLabel* menu_item(const QString& key) const;
    // Key of the active menu item, or empty for none. The menu's own page
    // switching sets it; checks may set any text.
    QString current_activated() const { return current_activated_; }
    void set_current_activated(const QString& key) { current_activated_ = key; }

    // Opens SITE_URL() + "/users/profile/" in the default browser.
    void open_profile_settings_web(QMouseEvent* event = nullptr);

    // ---- session ----
    // Sign In button and Return in either field: the probe and the sign-in
    // request run on a worker while the page shows that it is working; a
    // good answer fills the pages and shows the main screen on the catalogue
    // page, a failure says on the sign-in page what went wrong.
    void load_main_screen();
    // Turns a sign-in answer into the catalogue of cards, a slice of cards
    // per turn of the event loop (the grid fills as they come). A refresh
    // keeps the cards whose runs are under way (keep_running_cards).
    bool make_request_user(hrd::Catalogue catalogue, const QString& typed_username, bool keep_running_cards);
    // The refresh button: the catalogue asked for again with the kept
    // credentials, on a worker. The cards stay until the answer has arrived;
    // a failed refresh keeps them and says why on the catalogue page.
    void refresh_products();
    // The menu heading greets the customer by the first word of the name.
    void setup(const QString& name);
    void set_menu_update_count();
    // A card finished installing its update.
    void single_update_finished();
    // Logout: asks first while a run is busy; saves every product's state.
    void return_to_login(QMouseEvent* event = nullptr);
    // SIGTERM / SIGINT: the window closes as on a close request, without the
    // question (the state is saved and the workers stopped).
    void close_without_question();

    void show_sign_in_page();
    void show_main_screen();
    bool main_screen_shown() const;
    // Index of the visible content page (0 catalogue, 1 progress, 2 settings, 3 about).
    int current_page() const;

    // True from Sign In (refresh) until the catalogue's last card is made.
    bool signing_in() const;
    bool refreshing() const;

    // The question asked before logout or close while a run is busy:
    // (parent, window title, informative text) -> QMessageBox::Ok or
    // QMessageBox::Cancel. By default a question box (question_box) whose
    // buttons name the action ("Quit", "Log Out") and "Keep Downloading",
    // the default; tests answer it.
    using Confirm = std::function<int(QWidget*, const QString&, const QString&)>;
    void set_confirm(Confirm confirm) { confirm_ = std::move(confirm); }
    // The default question: a question box with the buttons `action` and
    // "Keep Downloading" (the default); QMessageBox::Ok when `action` was
    // pressed, else QMessageBox::Cancel.
    static int question_box(QWidget* parent, const QString& title, const QString& text, const QString& action);

    // The catalogue: product title -> card, in the order of the service's answer.
    const hrd::OrderedMap<QString, Product*>& products() const { return PRODUCTS_; }
    Product* product(const QString& title) const { return PRODUCTS_.value(title, nullptr); }
    int updates_count() const { return updates_count_; }
    QString user_name() const { return user_name_; }
    // True while the credentials typed at sign-in are kept (for refresh).
    bool keeps_credentials() const { return !username_.isEmpty() || !password_.isEmpty(); }

    // ---- progress ----
    int busy_count() const override { return products_in_progress_; }
    // The count back at 0 lets the next waiting run start.
    void set_busy_count(int count) override;
    hrd::ProgressTable& progress_table() override { return progresses_; }
    bool queue_run(Product* card) override;
    void unqueue_run(Product* card) override;
    void queued_start_failed(Product* card) override;
    int begin_run(Product* card, const QStringList& keys) override;
    // Cards waiting for the busy run, next first.
    QList<Product*> waiting_cards() const;
    // Adds a row widget to the progress page for every unfinished row.
    void populate_progress() override;
    void connect_run_signals(Product* card) override;
    const CardServices& services() const override { return services_; }
    // Services for the cards' runs from now on (tests).
    void set_services(CardServices services) { services_ = std::move(services); }
    void update_progress(const hrd::ProgressEvent& event);
    void progress_finished(const QString& key);
    void paused_progress();
    // A run retries a lost connection (the banner shows; the page and the
    // card's bars stay), or its transfers go on again (the banner goes).
    void connection_trouble(bool trouble);
    // A row's bytes (from its card's run): its figures line follows them.
    void update_row_figures(const QString& key, qint64 done, qint64 total);
    // A card's run ended: a stopped run's line goes on its row (or under the
    // product's title on the progress page), and a notification tells the
    // customer when the window is not the active one.
    void run_concluded(Product* card, RunOutcome outcome, const QString& line, const QString& key);
    // Row key -> bar on the progress page.
    const QMap<QString, QProgressBar*>& progress_bars() const { return progress_bars_; }
    // The figures line of a row on the progress page (its stop line once its
    // run stopped on it); empty when the row is not shown.
    QString row_figures(const QString& key) const;

    // Desktop notifications of runs that end while the window is not active;
    // tests may replace how they are sent (summary, body).
    using Notify = std::function<void(const QString& summary, const QString& body)>;
    void set_notify(Notify notify) { notify_ = std::move(notify); }

    // ---- connectivity watch ----
    void check_internet(bool has_internet);
    const RepeatedTimer* internet_timer() const { return internet_timer_.get(); }
    // The control the keyboard's focus ring is drawn around; null while none.
    QWidget* focus_ring_target() const;

    // ---- parts ----
    LoginPage* login_page() const { return login_page_; }
    CataloguePage* catalogue_page() const { return catalogue_page_; }
    ProgressWidget* progress_page() const { return progress_page_; }
    SettingsWidget* settings_page() const { return settings_page_; }
    AboutWidget* about_page() const { return about_page_; }
    // Verify, Repair and Uninstall of the cards.
    LibraryActions* library_actions() const { return library_actions_.get(); }
    RunControls* run_controls() const { return run_controls_; }  // Pause all, Resume all, the launcher icon
    QLabel* banner() const { return message_label_; }            // "Network connection issues."
    QLabel* title_label() const { return title_label_; }         // the menu heading

protected:
    // Window close: asks first while a run is busy; saves every product's
    // state and stops the connectivity watch.
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void register_fonts();
    void place_on_screen();
    void start_connectivity_watch();
    QWidget* build_main_screen();
    QWidget* build_menu();
    QVBoxLayout* build_right_column();
    QStackedWidget* build_content_stack();
    void switch_page(int index, const QString& key, IconLabel* item);

    void build_some_cards();
    void add_card(const hrd::ProductInfo& info);
    void finish_catalogue();
    // Stops a build under way; the earlier catalogue's cards it still held go.
    void cancel_build();
    // Hands the grid the products made (`last`: the catalogue is complete).
    void show_made_cards(bool last);

    hrd::CatalogueQuery catalogue_query(bool probe_first) const;
    void finish_sign_in(hrd::CatalogueOutcome& outcome);
    void finish_refresh(hrd::CatalogueOutcome& outcome);
    // Asks the question while a run is busy; a stop signal meanwhile counts as OK.
    int ask(const QString& text, const QString& action);
    // Return presses a focused button, the focus shows a ring; Ctrl+F, Esc,
    // F5 and Ctrl+Q.
    void install_keyboard();
    QLineEdit* catalogue_search() const;

    // Empties the catalogue; its cards leave the grid and are deleted once
    // their runs have ended.
    void clear_catalogue();
    void retire_card(Product* card);
    // Raises the stop flag of every card, in the catalogue or not, and stores
    // the state of the catalogue's cards (session end).
    void save_products(bool exiting);

    // The watch sees the site again: the runs a lost connection stopped
    // resume by themselves (not those cancelled or stopped otherwise).
    void resume_lost_runs();
    // Starts the next waiting run once nothing is busy.
    void schedule_next_run();
    void start_next_run();
    // Logout and close: no waiting run starts any more.
    void empty_queue();
    // False when the key's row of this run is on the page already; a row of
    // an earlier run under the same key leaves the page (true).
    bool take_row_place(const QString& key, int run);
    // A stopped or cancelled run: its unfinished rows get `others`, the row of
    // `key` gets `line`.
    void mark_stopped_rows(const QString& title, const QString& key, const QString& line, const QString& others);
    QString row_figures_text(const QString& key) const;
    void show_row_figures(const QString& key);
    void refresh_row_figures();
    // Builds the widgets of the rows waiting for them, a few milliseconds'
    // worth at a time, and comes back on the next turn of the event loop for
    // the rest: a run of thousands of rows never holds the window.
    void build_waiting_rows();
    void build_row(const QString& key, const hrd::ProgressRow& row);
    struct ShownRow;
    // Shows a row in a row widget (new, or one another row of its run gave up).
    void bind_row(const ShownRow& place, const QString& key, const hrd::ProgressRow& row);
    // A row of a large run gets its widget when something happens on it; the
    // widget of the row of that run idle longest gives way when too many show.
    void show_lazy_row(const QString& key);
    void forget_rows();  // the page was emptied

    // ---- state ----
    std::unique_ptr<QSettings> app_settings_;
    hrd::ProgressTable progresses_;
    QMap<QString, QProgressBar*> progress_bars_;
    int products_in_progress_ = 0;  // the busy count
    // Runs waiting for the busy one, in the order they were asked for.
    hrd::RunQueue<Product*> queue_;
    bool next_run_scheduled_ = false;
    bool queue_waits_for_connection_ = false;  // the next card's start found no connection
    int run_serial_ = 0;                       // numbers the runs for the progress page's order
    // The figures of each row: its bytes and their speed.
    struct RowFigures {
        hrd::ArrivalMeter meter;
        qint64 done = -1;
        qint64 total = -1;
    };
    std::map<QString, RowFigures> row_figures_;
    QMap<QString, QLabel*> figure_labels_;  // row key -> figures line on the progress page
    QStringList rows_to_build_;             // rows whose widgets populate_progress has yet to build
    int rows_built_ = 0;                    // of rows_to_build_
    bool rows_build_scheduled_ = false;
    QSet<QString> moving_rows_;  // download rows whose figures change (bytes came, not done)
    // Runs of many rows show only the rows that something happens on, at most
    // kLargeRunRows of a run at once.
    static constexpr int kLargeRunRows = 40;
    QSet<QString> lazy_rows_;                    // rows of large runs
    QHash<QString, quint64> lazy_shown_;         // a large run's row with a widget -> when it last moved
    QHash<QString, QStringList> lazy_by_group_;  // product -> its large run's rows with widgets
    quint64 lazy_tick_ = 0;
    struct ShownRow {
        QPointer<QWidget> holder;
        int run = 0;
        QLabel* label = nullptr;  // the holder's: its name line, bar and figures line
        QProgressBar* bar = nullptr;
        QLabel* figures = nullptr;
    };
    QMap<QString, ShownRow> shown_rows_;   // row key -> its widget on the progress page and the run it shows
    QMap<QString, QString> group_status_;  // product -> why its last run stopped (no row named)
    QTimer* figures_timer_ = nullptr;
    std::unique_ptr<DesktopNotifier> notifier_;
    Notify notify_;
    QString current_activated_;
    hrd::OrderedMap<QString, Product*> PRODUCTS_;  // cards owned here (see retire_card)
    // Typed at the last sign-in; kept in memory for refresh only.
    QString username_;
    QString password_;
    QString user_name_;  // display name (the typed user name when the answer has none)
    int updates_count_ = 0;
    Confirm confirm_;
    CardServices services_;

    std::unique_ptr<CatalogueRequest> sign_in_request_;
    std::unique_ptr<CatalogueRequest> refresh_request_;
    std::unique_ptr<CatalogueBuild> build_;
    // The sign-in page's message line holds "No internet connection." of the
    // watch (which may clear it) rather than a sign-in message (which stays).
    bool watch_message_shown_ = false;
    bool asking_ = false;      // the question box is open
    QString question_action_;  // the action the open question asks about
    KeyboardHelp* keyboard_ = nullptr;
    bool stop_requested_ = false;  // a stop signal arrived
    bool closed_ = false;          // the close request has been carried out

    std::unique_ptr<InternetChecker> internet_checker_;
    std::unique_ptr<RepeatedTimer> internet_timer_;
    // Declared after the catalogue: its workers end before the cards go.
    std::unique_ptr<CardPictures> pictures_;

    // ---- widgets ----
    QStackedLayout* top_stack_ = nullptr;  // 0: sign-in page, 1: main screen
    LoginPage* login_page_ = nullptr;
    QWidget* main_screen_ = nullptr;
    QLabel* title_label_ = nullptr;
    QVBoxLayout* menu_layout_ = nullptr;
    QLabel* message_label_ = nullptr;
    QStackedWidget* content_stack_ = nullptr;
    IconLabel* products_item_ = nullptr;
    IconLabel* progress_item_ = nullptr;
    IconLabel* settings_item_ = nullptr;
    IconLabel* profile_item_ = nullptr;
    IconLabel* about_item_ = nullptr;
    IconLabel* logout_item_ = nullptr;
    CataloguePage* catalogue_page_ = nullptr;  // 0
    ProgressWidget* progress_page_ = nullptr;  // 1
    SettingsWidget* settings_page_ = nullptr;  // 2
    AboutWidget* about_page_ = nullptr;        // 3
    RunControls* run_controls_ = nullptr;

    std::unique_ptr<LibraryActions> library_actions_;

    // Cards taken out of the catalogue whose runs may still be going on.
    QList<QPointer<Product>> retired_cards_;
};
