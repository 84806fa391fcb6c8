#pragma once

// The program's only top-level window: the sign-in page and the main screen
// (menu column, connection banner, content pages, footer) in a stacked layout,
// the menu items and page switching; the customer's session (sign-in, the
// catalogue of product cards, refresh, logout, saving state at close), the
// catalogue page, the progress bookkeeping of the runs and the connectivity
// watch.

#include "core/ordered_map.h"
#include "core/progress.h"
#include "product.h"

#include <QLabel>
#include <QList>
#include <QMainWindow>
#include <QMap>
#include <QPixmap>
#include <QPointer>
#include <QSettings>
#include <QSize>
#include <QString>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

class AboutWidget;
class InternetChecker;
class ProgressWidget;
class QCloseEvent;
class QComboBox;
class QGridLayout;
class QHBoxLayout;
class QLineEdit;
class QMouseEvent;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QStackedLayout;
class QStackedWidget;
class QVBoxLayout;
class SettingsWidget;

// Calls a function every `interval` seconds: each wait is a one-shot timer on
// a thread of its own, and each tick starts the next wait before it calls the
// function on its own thread, so a slow call never delays the next one (slow
// calls overlap). Starts at once.
//
// stop() cancels the pending wait at once; a call already under way goes on
// to its end. The destructor stops and then waits for every tick thread, so
// the function may use objects that outlive the timer.
class RepeatedTimer {
public:
    template <typename F, typename... Args>
    RepeatedTimer(double interval_s, F&& function, Args&&... args)
        : interval(interval_s),
          function_([f = std::forward<F>(function), args...]() mutable { f(args...); })
    {
        start();
    }
    ~RepeatedTimer();
    RepeatedTimer(const RepeatedTimer&) = delete;
    RepeatedTimer& operator=(const RepeatedTimer&) = delete;

    void start();
    void stop();
    bool is_running() const;

    const double interval;  // seconds

private:
    struct Tick {
        std::thread thread;
        bool ended = false;  // set (under mutex_) as the thread's last step
    };
    void start_locked();
    void run_tick(Tick* tick, std::uint64_t generation);

    std::function<void()> function_;
    mutable std::mutex mutex_;
    std::condition_variable cancelled_;
    bool is_running_ = false;
    bool shutting_down_ = false;
    std::uint64_t generation_ = 0;  // names the pending wait; stop() moves it on
    std::list<Tick> ticks_;
};

// A menu item: a Font Awesome icon and a text side by side. Pressing it (or
// Space / Return while it has focus, or the accessibility "press" action)
// emits clicked(). For assistive tools it is a button named by its text.
class IconLabel : public QLabel {
    Q_OBJECT

public:
    static const QSize IconSize;  // 36 x 36

    IconLabel(const QString& qta_id, const QString& text, bool activated_init = false, QWidget* parent = nullptr);

    void change_text(const QString& new_text);
    void activate();    // active look; activated = true
    void deactivate();  // inactive look; activated = false
    // What a press does: emits clicked().
    void trigger();

    QString qta_id;  // icon name in the Font Awesome 5 Solid set
    bool activated = false;

    // Current looks, for checks.
    QString icon_tint() const { return icon_tint_; }
    QLabel* icon_label() const { return icon_label_; }
    QLabel* text_label() const { return text_label_; }

signals:
    void clicked();

protected:
    void enterEvent(QEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void set_icon_tint(const QString& tint);

    QString icon_tint_;
    QLabel* icon_label_ = nullptr;
    QLabel* text_label_ = nullptr;
};

// The picture panel of the sign-in page: the background picture stretched over
// the whole widget.
class LoginWidget : public QWidget {
    Q_OBJECT

public:
    explicit LoginWidget(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPixmap background_;
};

class MainWindow : public QMainWindow, public ProductHost {
    Q_OBJECT

public:
    explicit MainWindow(QWidget* parent = nullptr);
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
    // The menu item of a page key ("products", "progress", "settings",
    // "about"), or null.
    IconLabel* menu_item(const QString& key) const;

    // Opens SITE_URL() + "/users/profile/" in the default browser.
    void open_profile_settings_web(QMouseEvent* event = nullptr);

    // ---- session ----
    // Sign In button and Return in either field: probe, sign in, fill the
    // pages and show the main screen on the catalogue page.
    void load_main_screen();
    // Sends the sign-in request and rebuilds the catalogue. False (with the
    // sign-in message set) when the service refused.
    bool make_request_user(const QString& username, const QString& password);
    // The refresh button: the catalogue asked for again with the kept
    // credentials.
    void refresh_products();
    // The menu heading greets the customer by the first word of the name.
    void setup(const QString& name);
    void set_menu_update_count();
    // A card finished installing its update.
    void single_update_finished();
    // Logout: asks first while a run is busy; saves every product's state.
    void return_to_login(QMouseEvent* event = nullptr);

    void show_sign_in_page();
    void show_main_screen();

    // The question asked before logout or close while a run is busy:
    // (parent, window title, informative text) -> QMessageBox::Ok or
    // QMessageBox::Cancel. A question box by default; tests answer it.
    std::function<int(QWidget*, const QString&, const QString&)> confirm;

    // ---- catalogue page ----
    // Rebuilds the grid: the cards of `category` ("all", "installed",
    // "available", "updates") whose title contains `contains_substring`
    // (ignoring case; empty: all), in the order of `sort_by` (a sort box item
    // in lower case; "recent" is catalogue order).
    void populate_products(const QString& contains_substring = QString(),
                           const QString& category = QStringLiteral("all"),
                           const QString& sort_by = QStringLiteral("recent"));
    void sort_products(const QString& value);
    void filter_products(const QString& value);
    void update_products(const QString& text);

    // ---- progress ----
    int busy_count() const override { return products_in_progress; }
    void set_busy_count(int count) override { products_in_progress = count; }
    hrd::ProgressTable& progress_table() override { return progresses; }
    // Adds a row widget to the progress page for every unfinished row.
    void populate_progress() override;
    void update_progress(const hrd::ProgressEvent& event);
    void progress_finished(const QString& key);
    void paused_progress();

    // ---- connectivity watch ----
    void check_internet(bool has_internet);

    // ---- state ----
    std::unique_ptr<QSettings> app_settings;
    hrd::ProgressTable progresses;
    QMap<QString, QProgressBar*> progress_bars;  // row key -> bar on the progress page
    int products_in_progress = 0;                // the busy count
    // Key of the active menu item: "products", "progress", "settings",
    // "about", or empty for none.
    QString current_activated;

    // The catalogue: product title -> card, in the order of the service's
    // answer. Cards are owned here (see retire_card).
    hrd::OrderedMap<QString, Product*> PRODUCTS;
    // Typed at the last sign-in; kept in memory for refresh only.
    QString username;
    QString password;
    QString user_name;  // display name (the typed user name when the answer has none)
    int updates_count = 0;
    QString current_sort_by = QStringLiteral("recent");
    QString current_filter_by = QStringLiteral("all");

    std::unique_ptr<InternetChecker> internet_checker;
    std::unique_ptr<RepeatedTimer> internet_timer;

    // ---- top level ----
    QWidget* stack_holder = nullptr;  // central widget
    QStackedLayout* top_stack = nullptr;  // 0: sign-in page, 1: main screen

    // ---- sign-in page ----
    QWidget* login_page = nullptr;
    QWidget* login_column = nullptr;
    QLabel* login_heading = nullptr;
    QLineEdit* username_input = nullptr;
    QLineEdit* password_input = nullptr;
    QPushButton* sign_in_button = nullptr;
    QLabel* login_message = nullptr;
    QLabel* login_picture = nullptr;
    QLabel* sign_up_link = nullptr;
    QLabel* forgot_password_link = nullptr;
    LoginWidget* login_widget = nullptr;

    // ---- main screen ----
    QWidget* main_screen = nullptr;
    QWidget* menu_column = nullptr;
    QVBoxLayout* menu_layout = nullptr;
    QLabel* title_label = nullptr;  // menu heading; plain text
    QVBoxLayout* right_column = nullptr;
    QHBoxLayout* banner_row = nullptr;
    QLabel* message_label = nullptr;  // "Network connection issues." banner
    QStackedWidget* content_stack = nullptr;
    QLabel* footer_label = nullptr;

    IconLabel* products_item = nullptr;
    IconLabel* progress_item = nullptr;
    IconLabel* settings_item = nullptr;
    IconLabel* profile_item = nullptr;
    IconLabel* about_item = nullptr;
    IconLabel* logout_item = nullptr;

    // Content pages, in stack order.
    QWidget* products_page = nullptr;  // 0
    ProgressWidget* progress_page = nullptr;  // 1
    SettingsWidget* settings_page = nullptr;  // 2
    AboutWidget* about_page = nullptr;  // 3

    // ---- catalogue page widgets ----
    QLabel* products_title = nullptr;
    QLabel* sort_label = nullptr;
    QComboBox* sort_box = nullptr;
    QLabel* filter_label = nullptr;
    QComboBox* filter_box = nullptr;
    QPushButton* refresh_button = nullptr;
    QLineEdit* search_field = nullptr;
    QLabel* no_products_message = nullptr;
    QScrollArea* products_scroll = nullptr;
    QWidget* grid_holder = nullptr;  // the scroll area's content
    QGridLayout* grid = nullptr;

protected:
    // Window close: asks first while a run is busy; saves every product's
    // state and stops the connectivity watch.
    void closeEvent(QCloseEvent* event) override;

private:
    void register_fonts();
    void start_connectivity_watch();
    QWidget* build_login_page();
    QWidget* build_main_screen();
    QWidget* build_menu();
    QVBoxLayout* build_right_column();
    QStackedWidget* build_content_stack();
    QWidget* build_products_page();
    QWidget* set_content();
    ProgressWidget* build_progress_page();
    void switch_page(int index, const QString& key, IconLabel* item);

    // Empties the catalogue; its cards leave the grid and are deleted once
    // their runs have ended.
    void clear_catalogue();
    void retire_card(Product* card);
    // Raises the stop flag of every card, in the catalogue or not, and stores
    // the state of the catalogue's cards (session end).
    void save_products(bool exiting);

    // Cards taken out of the catalogue whose runs may still be going on.
    QList<QPointer<Product>> retired_cards;
};
