#include "main_window.h"

#include "about_window.h"
#include "card_pictures.h"
#include "catalogue_grid.h"
#include "catalogue_page.h"
#include "catalogue_request.h"
#include "config.h"
#include "core/app_rules.h"
#include "core/catalogue.h"
#include "core/log.h"
#include "core/session_request.h"
#include "desktop_open.h"
#include "icon_label.h"
#include "keyboard.h"
#include "library_actions.h"
#include "login_page.h"
#include "notifications.h"
#include "progress_window.h"
#include "repeated_timer.h"
#include "run_controls.h"
#include "settings_window.h"
#include "utils.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QFontDatabase>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSet>
#include <QShortcut>
#include <QStackedLayout>
#include <QStackedWidget>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>

using hrd::log;
using hrd::log_line;

namespace {

const char* const NO_CONNECTION_MESSAGE = "No internet connection.";
// Cards are made in slices of about this many milliseconds, so that the
// window keeps answering while a large catalogue is built.
constexpr int kCardSliceMs = 6;
constexpr int kCardShowIntervalMs = 300;
// Cards made ahead while the sign-in page waits: a screen of a large window.
constexpr int kCardsAhead = 20;
// Below this height the menu column gives up its margins and spacing.
constexpr int kShortWindowHeight = 700;
// The figures lines of the progress page are written again this often (a
// stalled download's speed falls even when no bytes come).
constexpr int kRowFiguresIntervalMs = 1000;
const char* const kRowFiguresStyle = "color: #D0D0D0;";
const char* const kRowStoppedStyle = "color: #F2B8A0;";
const char* const kRowBarStyle =
    "QProgressBar {border: 3px solid #696969; background-color: #696969; border-radius: 15px; text-align: center;} "
    "QProgressBar::chunk {margin-left: 10px; margin-right: 10px; background-color: #7B7B7B; border-radius: 15px;}";
const char* const kRowFinishedBarStyle =
    "QProgressBar {border: 3px solid #686868; background-color: #43767E; border-radius: 15px; text-align: center;} "
    "QProgressBar::chunk {margin-left: 10px; margin-right: 10px; background-color: #43767E; border-radius: 15px;}";

}  // namespace

double& MainWindow::watch_interval()
{
    static double seconds = 5.0;
    return seconds;
}

MainWindow::MainWindow(QWidget* parent, CardServices services) : QMainWindow(parent), services_(std::move(services))
{
    qRegisterMetaType<hrd::ProgressEvent>();
    confirm_ = [this](QWidget* box_parent, const QString& title, const QString& text) {
        return question_box(box_parent, title, text, question_action_);
    };

    // 1. State and the settings store.
    progresses_.clear();
    progress_bars_.clear();
    products_in_progress_ = 0;
    app_settings_ = open_settings();
    pictures_ = std::make_unique<CardPictures>();
    notifier_ = std::make_unique<DesktopNotifier>();
    DesktopNotifier* notifier = notifier_.get();
    notify_ = [notifier](const QString& summary, const QString& body) { notifier->notify(summary, body); };
    figures_timer_ = new QTimer(this);
    figures_timer_->setInterval(kRowFiguresIntervalMs);
    connect(figures_timer_, &QTimer::timeout, this, &MainWindow::refresh_row_figures);
    library_actions_ = std::make_unique<LibraryActions>(this, this);

    // 2. Window frame: as large as the screen allows, resizable, centred.
    setWindowIcon(QIcon(resource_path(QStringLiteral("./images/halvorn_logo.png"))));
    setWindowTitle(QStringLiteral("Halvorn Razarudo Downloader"));
    place_on_screen();

    // 3. Fonts.
    register_fonts();

    // 4. Top-level stack.
    auto* stack_holder = new QWidget(this);
    top_stack_ = new QStackedLayout(stack_holder);

    // 5. Connectivity watch.
    start_connectivity_watch();

    // 6. Sign-in page (position 0).
    login_page_ = new LoginPage();
    connect(login_page_, &LoginPage::sign_in_requested, this, &MainWindow::load_main_screen);
    login_page_->fill_username(setting_username(*app_settings_));
    top_stack_->addWidget(login_page_);

    // 7. Main screen (position 1).
    main_screen_ = build_main_screen();
    top_stack_->addWidget(main_screen_);
    run_controls_ = new RunControls(this, progress_page_);

    // 8. Show the sign-in page.
    top_stack_->setCurrentIndex(0);
    setCentralWidget(stack_holder);
    // The main screen takes its looks now rather than when a sign-in shows
    // it, and the catalogue's first cards are made while the sign-in page
    // waits.
    main_screen_->ensurePolished();
    QTimer::singleShot(0, catalogue_page_->grid(),
                       [grid = catalogue_page_->grid()] { grid->prepare_cards(kCardsAhead); });

    install_keyboard();
}

void MainWindow::install_keyboard()
{
    keyboard_ = new KeyboardHelp(this);
    auto shortcut = [this](const QKeySequence& keys, const std::function<void()>& act) {
        connect(new QShortcut(keys, this), &QShortcut::activated, this, act);
    };
    // Ctrl+F: the catalogue's search; Esc there empties it.
    shortcut(QKeySequence(QStringLiteral("Ctrl+F")), [this] {
        if (!main_screen_shown())
            return;
        activate_products_page(nullptr);
        if (QLineEdit* search = catalogue_search()) {
            search->setFocus(Qt::ShortcutFocusReason);
            search->selectAll();
        }
    });
    shortcut(QKeySequence(Qt::Key_Escape), [this] {
        QLineEdit* search = catalogue_search();
        if (main_screen_shown() && search && search->hasFocus() && !search->text().isEmpty()) {
            search->clear();
            catalogue_page_->update_products(QString());
        }
    });
    shortcut(QKeySequence(Qt::Key_F5), [this] { refresh_products(); });
    // Ctrl+Q closes the window as its close button does (asking first while a run is busy).
    shortcut(QKeySequence(QStringLiteral("Ctrl+Q")), [this] { close(); });
}

QWidget* MainWindow::focus_ring_target() const
{
    return keyboard_->ring_target();
}

QLineEdit* MainWindow::catalogue_search() const
{
    for (QLineEdit* field : catalogue_page_->findChildren<QLineEdit*>())
        if (field->accessibleName() == QLatin1String("Search"))
            return field;
    return nullptr;
}

int MainWindow::question_box(QWidget* parent, const QString& title, const QString& text, const QString& action)
{
    QMessageBox box(parent);
    box.setIcon(QMessageBox::Question);
    box.setWindowTitle(title);
    box.setTextFormat(Qt::PlainText);
    box.setInformativeText(text);
    QPushButton* act = box.addButton(action, QMessageBox::AcceptRole);
    QPushButton* keep = box.addButton(QStringLiteral("Keep Downloading"), QMessageBox::RejectRole);
    box.setDefaultButton(keep);
    box.setEscapeButton(keep);
    box.exec();
    return box.clickedButton() == act ? int(QMessageBox::Ok) : int(QMessageBox::Cancel);
}

MainWindow::~MainWindow()
{
    // Checks and repairs under way stop and end before their products go.
    library_actions_.reset();
    // Requests under way are abandoned; the watch's ticks and the picture
    // workers end before the window goes.
    sign_in_request_.reset();
    refresh_request_.reset();
    cancel_build();
    internet_timer_.reset();
    // Products are not widgets: every one is deleted here, after the grid
    // shows none of them. One whose run is still going on stops it and waits
    // for its workers.
    QList<Product*> cards;
    for (const QString& title : PRODUCTS_.keys())
        cards << PRODUCTS_.value(title);
    PRODUCTS_.clear();
    catalogue_page_->repopulate();
    pictures_.reset();
    for (const QPointer<Product>& card : retired_cards_)
        if (card)
            cards << card.data();
    retired_cards_.clear();
    for (Product* card : cards) {
        card->set_app_exited();
        delete card;
    }
}

void MainWindow::place_on_screen()
{
    QScreen* screen = this->screen();
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen) {
        resize(hrd::kWindowPreferredSize);
        return;
    }
    // The frame is not known before the window is shown: leave room for a
    // usual title bar and border.
    QSize frame = frameGeometry().size() - geometry().size();
    if (frame.isEmpty())
        frame = QSize(16, 40);
    const hrd::WindowPlacement placement = hrd::place_window(screen->availableGeometry(), frame);
    setMinimumSize(placement.minimum);
    resize(placement.client);
    move(placement.frame_top_left);
}

void MainWindow::resizeEvent(QResizeEvent* event)
{
    QMainWindow::resizeEvent(event);
    // A short window (a small screen, or a large scale) keeps every menu
    // item whole by giving up the menu's air rather than its items.
    const bool short_window = height() < kShortWindowHeight;
    menu_layout_->setContentsMargins(20, short_window ? 10 : 40, 20, short_window ? 10 : 50);
    menu_layout_->setSpacing(short_window ? 4 : 20);
}

void MainWindow::register_fonts()
{
    for (const char* file : {"Roboto-Regular.ttf", "Roboto-Bold.ttf"}) {
        const int id = QFontDatabase::addApplicationFont(resource_path(QString::fromLatin1(file)));
        hrd::log(QFontDatabase::applicationFontFamilies(id));
    }
}

void MainWindow::start_connectivity_watch()
{
    internet_checker_ = std::make_unique<InternetChecker>();
    connect(internet_checker_->internet_signals.get(), &InternetSignals::has_internet, this,
            &MainWindow::check_internet, Qt::QueuedConnection);
    InternetChecker* checker = internet_checker_.get();
    internet_timer_ =
        std::make_unique<RepeatedTimer>(watch_interval(), [checker] { checker->has_internet_connection(); });
}

void MainWindow::check_internet(bool has_internet)
{
    // The watch writes the sign-in page's message line only when it is empty
    // and clears only its own message: what a sign-in said stays until the
    // next attempt.
    if (has_internet) {
        if (watch_message_shown_) {
            login_page_->set_message(QString());
            watch_message_shown_ = false;
        }
        message_label_->hide();
        // The waiting runs go on once the connection is back, and so do the
        // runs a lost connection stopped.
        // The queue's head goes first; the resumed runs line up behind it.
        if (queue_waits_for_connection_) {
            queue_waits_for_connection_ = false;
            start_next_run();
        }
        resume_lost_runs();
    } else {
        if (login_page_->message().isEmpty() && !login_page_->busy()) {
            login_page_->set_message(QString::fromLatin1(NO_CONNECTION_MESSAGE));
            watch_message_shown_ = true;
        }
        message_label_->show();
    }
}

void MainWindow::resume_lost_runs()
{
    if (closed_ || !main_screen_shown() || build_)
        return;
    // In catalogue order: the first starts (once its probe finds the site),
    // the others wait their turn behind it.
    const QVector<QString> titles = PRODUCTS_.keys();
    for (const QString& title : titles)
        if (Product* card = PRODUCTS_.value(title, nullptr))
            card->resume_after_lost_connection();
}

QWidget* MainWindow::build_main_screen()
{
    auto* screen = new QWidget();
    auto* outer = new QVBoxLayout(screen);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* row = new QHBoxLayout();
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    outer->addLayout(row);

    row->addWidget(build_menu(), 23);
    row->addLayout(build_right_column(), 77);
    return screen;
}

QWidget* MainWindow::build_menu()
{
    auto* menu_column = new QWidget();
    menu_column->setStyleSheet(QStringLiteral("background-color: #5B5B5B;"));
    auto* menu_layout = new QVBoxLayout(menu_column);
    menu_layout_ = menu_layout;
    menu_layout->setContentsMargins(20, 40, 20, 50);
    menu_layout->setSpacing(20);

    auto* heading = new QHBoxLayout();
    auto* logo = new QLabel(menu_column);
    logo->setPixmap(svg_pixmap(resource_path(QStringLiteral("./images/halvorn_logo_vector.svg")), QSize(80, 80)));
    heading->addWidget(logo, 30);
    title_label_ = new QLabel(QStringLiteral("Halvorn Razarudo"), menu_column);
    title_label_->setTextFormat(Qt::PlainText);
    title_label_->setFont(scaled_font(12, true));
    heading->addWidget(title_label_, 70);
    menu_layout->addLayout(heading, 1);

    menu_layout->addStretch(1);

    products_item_ = new IconLabel(QStringLiteral("th-large"), QStringLiteral("My Products"), true, menu_column);
    progress_item_ = new IconLabel(QStringLiteral("download"), QStringLiteral("Progress"), false, menu_column);
    menu_layout->addWidget(products_item_, 1);
    menu_layout->addWidget(progress_item_, 1);

    menu_layout->addStretch(4);

    settings_item_ = new IconLabel(QStringLiteral("cog"), QStringLiteral("Settings"), false, menu_column);
    profile_item_ = new IconLabel(QStringLiteral("user"), QStringLiteral("My profile"), false, menu_column);
    about_item_ = new IconLabel(QStringLiteral("info-circle"), QStringLiteral("About"), false, menu_column);
    logout_item_ = new IconLabel(QStringLiteral("sign-out-alt"), QStringLiteral("Logout"), false, menu_column);
    for (IconLabel* item : {settings_item_, profile_item_, about_item_, logout_item_})
        menu_layout->addWidget(item, 1);

    connect(products_item_, &IconLabel::clicked, this, [this] { activate_products_page(nullptr); });
    connect(progress_item_, &IconLabel::clicked, this, [this] { activate_down_page(nullptr); });
    connect(settings_item_, &IconLabel::clicked, this, [this] { activate_settings_page(nullptr); });
    connect(profile_item_, &IconLabel::clicked, this, [this] { open_profile_settings_web(nullptr); });
    connect(about_item_, &IconLabel::clicked, this, [this] { activate_about_page(nullptr); });
    connect(logout_item_, &IconLabel::clicked, this, [this] { return_to_login(nullptr); });

    current_activated_ = QStringLiteral("products");
    return menu_column;
}

QVBoxLayout* MainWindow::build_right_column()
{
    auto* right_column = new QVBoxLayout();

    auto* banner_row = new QHBoxLayout();
    banner_row->setContentsMargins(0, 0, 0, 0);
    banner_row->setSpacing(0);
    message_label_ = new QLabel(QStringLiteral("Network connection issues."));
    message_label_->setTextFormat(Qt::PlainText);
    message_label_->setFont(scaled_font(8));
    message_label_->setStyleSheet(
        QStringLiteral("background-color: red; color: black; font-weight: bold; border-radius: 5%;"));
    message_label_->setAlignment(Qt::AlignCenter);
    message_label_->hide();
    banner_row->addWidget(message_label_);
    right_column->addLayout(banner_row, 2);

    right_column->addWidget(build_content_stack(), 98);

    auto* footer = new QHBoxLayout();
    footer->setContentsMargins(0, 0, 0, 0);
    auto* footer_label = new QLabel(QStringLiteral("\u00A9 ") + COMPANY_NAME());
    footer_label->setTextFormat(Qt::PlainText);
    footer_label->setFont(scaled_font(7));
    footer_label->setStyleSheet(QStringLiteral("color: #9D9D9D;"));
    footer_label->setAlignment(Qt::AlignCenter);
    footer->addWidget(footer_label);
    right_column->addLayout(footer, 2);
    return right_column;
}

QStackedWidget* MainWindow::build_content_stack()
{
    content_stack_ = new QStackedWidget();
    catalogue_page_ = new CataloguePage(PRODUCTS_, pictures_.get());
    progress_page_ = new ProgressWidget();
    settings_page_ = new SettingsWidget();
    about_page_ = new AboutWidget();
    content_stack_->addWidget(catalogue_page_);  // 0
    content_stack_->addWidget(progress_page_);   // 1
    content_stack_->addWidget(settings_page_);   // 2
    content_stack_->addWidget(about_page_);      // 3
    connect(catalogue_page_, &CataloguePage::refresh_requested, this, &MainWindow::refresh_products);
    connect(settings_page_, &SettingsWidget::verify_all_requested, this, [this] {
        QList<Product*> installed;
        for (const QString& title : PRODUCTS_.keys())
            installed << PRODUCTS_.value(title);
        library_actions_->verify_all(installed);
    });
    return content_stack_;
}

// ---- session ----------------------------------------------------------------

hrd::CatalogueQuery MainWindow::catalogue_query(bool probe_first) const
{
    hrd::CatalogueQuery query;
    query.login_url = LOGIN_URL();
    query.site_url = SITE_URL();
    query.client = {CLIENT_USER().toStdString(), CLIENT_PASSWORD().toStdString()};
    query.username = username_;
    query.password = password_;
    query.probe_first = probe_first;
    return query;
}

bool MainWindow::signing_in() const
{
    return sign_in_request_ != nullptr || (build_ && !build_->keep_running_cards);
}

bool MainWindow::refreshing() const
{
    return refresh_request_ != nullptr || (build_ && build_->keep_running_cards);
}

void MainWindow::load_main_screen()
{
    if (signing_in())
        return;
    watch_message_shown_ = false;
    // Nothing is sent without a user name and a password.
    if (!hrd::sign_in_fields_filled(login_page_->username(), login_page_->password())) {
        login_page_->set_message(hrd::sign_in_message(hrd::SignInFailure::MissingFields));
        return;
    }
    // A new attempt: the last message goes, the page shows that it works.
    login_page_->set_message(QString());
    login_page_->set_busy(true);
    username_ = login_page_->username();
    password_ = login_page_->password();
    sign_in_request_ = std::make_unique<CatalogueRequest>(
        catalogue_query(true), [this](hrd::CatalogueOutcome& outcome) { finish_sign_in(outcome); });
}

void MainWindow::finish_sign_in(hrd::CatalogueOutcome& outcome)
{
    sign_in_request_.release()->deleteLater();
    if (outcome.failure != hrd::SignInFailure::None) {
        login_page_->set_busy(false);
        // Nothing of an earlier session stays in the catalogue.
        clear_catalogue();
        username_.clear();
        password_.clear();
        login_page_->set_message(hrd::sign_in_message(outcome.failure, outcome.proxy));
        watch_message_shown_ = false;
        return;
    }

    // The user name is filled in at the next start (the password never is).
    store_username(*app_settings_, username_);

    // A new session starts with an empty progress page and table and the
    // catalogue page's tool row at its defaults.
    progress_page_->clear_progress();
    progresses_.clear();
    forget_rows();
    row_figures_.clear();
    group_status_.clear();
    catalogue_page_->reset_tools();
    catalogue_page_->set_refresh_message(QString());
    catalogue_page_->set_no_products_shown(false);
    catalogue_page_->populate_products();

    // The main screen shows at once; the cards fill the grid as they are made.
    make_request_user(std::move(*outcome.catalogue), username_, false);
    setup(user_name_);
    show_main_screen();
    activate_products_page(nullptr);
}

bool MainWindow::make_request_user(hrd::Catalogue catalogue, const QString& typed_username, bool keep_running_cards)
{
    cancel_build();
    // 1. Empty the catalogue; its cards are replaced as the new ones are made.
    build_ = std::make_unique<CatalogueBuild>();
    build_->catalogue = std::move(catalogue);
    build_->keep_running_cards = keep_running_cards;
    // What the archives folder holds, read once for every product.
    build_->archives = ArchivesOnDisk::list(archives_directory(setting_save_dir_path(*app_settings_)));
    std::swap(build_->previous, PRODUCTS_);

    // 2. Counts and the display name.
    updates_count_ = 0;
    user_name_ = build_->catalogue.user_name ? *build_->catalogue.user_name : typed_username;

    // 3. The cards, a slice at a time.
    build_some_cards();
    return true;
}

void MainWindow::build_some_cards()
{
    CatalogueBuild& build = *build_;
    QElapsedTimer slice;
    slice.start();
    QVector<hrd::ProductInfo>& products = build.catalogue.products;  // held by the build alone: no copy on write
    while (build.next < products.size()) {
        // What the card does not keep of the answer's product goes now.
        const hrd::ProductInfo info = std::move(products[build.next++]);
        add_card(info);
        if (slice.elapsed() >= kCardSliceMs)
            break;
    }
    // The grid takes the products made: the first ones at once (on screen
    // right after the answer), then at the end of each slice, after those
    // shown, while the page shows the catalogue's order unfiltered; in
    // another order it orders every product again, which costs the whole
    // catalogue, so only a few times a second (and at once when a product
    // was replaced: the one replaced is deleted on a later turn).
    show_made_cards(false);
    if (build.next < build.catalogue.products.size()) {
        CatalogueBuild* current = build_.get();
        QTimer::singleShot(0, this, [this, current] {
            if (build_.get() == current)
                build_some_cards();
        });
        return;
    }
    finish_catalogue();
}

void MainWindow::show_made_cards(bool last)
{
    CatalogueBuild& build = *build_;
    if (build.shown.isValid() && catalogue_page_->shows_catalogue_order()) {
        catalogue_page_->add_products(build.made, build.replaced);
    } else if (last || !build.shown.isValid() || build.shown.elapsed() >= kCardShowIntervalMs
               || !build.replaced.isEmpty()) {
        catalogue_page_->repopulate();
        build.shown.start();
    } else {
        return;
    }
    build.made.clear();
    build.replaced.clear();
}

void MainWindow::add_card(const hrd::ProductInfo& info)
{
    CatalogueBuild& build = *build_;
    const QString& title = info.product_title;
    Product* card = nullptr;
    if (build.keep_running_cards) {
        // A refresh keeps a card whose run is under way: its bars go on where
        // the customer sees them.
        Product* live = build.previous.value(title, nullptr);
        if (live && (live->run_active() || live->waiting() || live->starting()) && !build.kept.contains(live)) {
            log(QStringLiteral("Keeping the running card of"), title);
            card = live;
            build.kept.insert(live);
            if (card->to_be_updated)
                ++updates_count_;
        }
    }
    if (!card) {
        // The store holds each product's state as of its last change.
        const QStringList stored = product_versions(*app_settings_, title);
        log(QStringLiteral("Current versions:"), info.versions);
        log(QStringLiteral("Prev versions:"), stored);
        const hrd::VersionChange change = hrd::compare_versions(info.versions, stored);
        if (change.to_be_updated)
            ++updates_count_;
        log(title + QStringLiteral(" needs to add versions:"), change.to_add);

        card = new Product(info.product_image, info.id, title, this, info.product_url, info.files, info.versions,
                           change.to_add, change.to_be_updated, stored, app_settings_.get(), &build.archives);
        log(QStringLiteral("Update %1?:").arg(title), change.to_be_updated, info.versions);

        connect(card, &Product::run_concluded, this, &MainWindow::run_concluded);
        library_actions_->attach(card);
        run_controls_->watch(card);
    }

    // A second product of the same title takes the first one's place.
    if (Product* earlier = PRODUCTS_.value(title, nullptr)) {
        build.kept.remove(earlier);
        retire_card(earlier);
        const int made = build.made.indexOf(earlier);
        if (made >= 0)
            build.made[made] = card;
        else
            build.replaced << earlier << card;
    } else {
        build.made << card;
    }
    PRODUCTS_.insert(title, card);
}

void MainWindow::connect_run_signals(Product* card)
{
    WorkerSignals* run = card->worker_signals();
    connect(run, &WorkerSignals::progress, this, &MainWindow::update_progress);
    connect(run, &WorkerSignals::finished, this, &MainWindow::progress_finished);
    connect(run, &WorkerSignals::paused, this, &MainWindow::paused_progress);
    connect(run, &WorkerSignals::connection_trouble, this, &MainWindow::connection_trouble);
    connect(run, &WorkerSignals::row_bytes, this, &MainWindow::update_row_figures);
    connect(card->info_main_signals(), &InfoMain::updated_product, this, &MainWindow::single_update_finished);
}

void MainWindow::finish_catalogue()
{
    show_made_cards(true);
    std::unique_ptr<CatalogueBuild> build = std::move(build_);
    // 4. The cards of the earlier catalogue that were not kept.
    for (const QString& title : build->previous.keys()) {
        Product* card = build->previous.value(title);
        if (!build->kept.contains(card))
            retire_card(card);
    }
    catalogue_page_->set_no_products_shown(PRODUCTS_.isEmpty());
    set_menu_update_count();
    if (build->keep_running_cards) {
        // A refresh: rows a lost connection took off the progress page come
        // back; rows still shown are not added a second time.
        if (progress_bars_.isEmpty())
            populate_progress();
    } else {
        populate_progress();
        login_page_->set_busy(false);
    }
}

void MainWindow::cancel_build()
{
    if (!build_)
        return;
    std::unique_ptr<CatalogueBuild> build = std::move(build_);
    for (const QString& title : build->previous.keys()) {
        Product* card = build->previous.value(title);
        if (!build->kept.contains(card))
            retire_card(card);
    }
    catalogue_page_->repopulate();
    login_page_->set_busy(false);
}

void MainWindow::refresh_products()
{
    if (refreshing() || signing_in() || !main_screen_shown())
        return;
    catalogue_page_->set_refreshing(true);
    catalogue_page_->set_refresh_message(QString());
    refresh_request_ = std::make_unique<CatalogueRequest>(
        catalogue_query(false), [this](hrd::CatalogueOutcome& outcome) { finish_refresh(outcome); });
}

void MainWindow::finish_refresh(hrd::CatalogueOutcome& outcome)
{
    refresh_request_.release()->deleteLater();
    catalogue_page_->set_refreshing(false);
    if (outcome.failure != hrd::SignInFailure::None) {
        // The cards stay as they were.
        const QString why = hrd::sign_in_message(outcome.failure, outcome.proxy);
        log(QStringLiteral("Refresh failed:"), why);
        catalogue_page_->set_refresh_message(QStringLiteral("The catalogue could not be refreshed. ") + why);
        return;
    }
    // Pictures still waiting for the cards about to be replaced are not needed.
    pictures_->drop_waiting();
    catalogue_page_->populate_products();
    make_request_user(std::move(*outcome.catalogue), username_, true);
}

void MainWindow::setup(const QString& name)
{
    title_label_->setText(QStringLiteral("Welcome, ") + hrd::greeting_name(name, username_));
}

void MainWindow::set_menu_update_count()
{
    products_item_->change_text(updates_count_ > 0 ? QStringLiteral("My Products (%1)").arg(updates_count_)
                                                   : QStringLiteral("My Products"));
}

void MainWindow::single_update_finished()
{
    --updates_count_;
    log(QStringLiteral("Finished, left with:"), updates_count_);
    set_menu_update_count();
}

int MainWindow::ask(const QString& text, const QString& action)
{
    asking_ = true;
    question_action_ = action;
    const int answer = confirm_(this, QStringLiteral("Are you sure?"), text);
    asking_ = false;
    // A stop signal while the question was open ends the program as asked.
    return stop_requested_ ? int(QMessageBox::Ok) : answer;
}

void MainWindow::return_to_login(QMouseEvent*)
{
    if (products_in_progress_ > 0) {
        const int answer = ask(QStringLiteral("Are you sure you want to log out? There are download/extract "
                                              "processes that will be terminated. Resume goes on later where the "
                                              "download stopped."),
                               QStringLiteral("Log Out"));
        if (answer != QMessageBox::Ok)
            return;
        products_in_progress_ = 0;
    }
    empty_queue();
    refresh_request_.reset();  // an answer for this session is no longer wanted
    cancel_build();
    catalogue_page_->set_refreshing(false);
    show_sign_in_page();
    login_page_->clear_fields();
    log_line(QStringLiteral("Logging out."));
    save_products(false);
    settings_page_->update_settings();
    pictures_->drop_waiting();
    // The credentials are kept for refresh only, which needs a session.
    username_.clear();
    password_.clear();
}

void MainWindow::close_without_question()
{
    stop_requested_ = true;
    if (asking_) {
        // The question box goes; the logout or close it asked for goes on as
        // if confirmed, and the window closes after it.
        if (QWidget* box = QApplication::activeModalWidget())
            box->close();
        QMetaObject::invokeMethod(
            this, [this] { close(); }, Qt::QueuedConnection);
        return;
    }
    close();
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    if (closed_) {
        event->accept();
        return;
    }
    log_line(QStringLiteral("Closing application."));
    log(QStringLiteral("Is there anything running:"), products_in_progress_);
    if (products_in_progress_ > 0 && !stop_requested_) {
        const int answer = ask(QStringLiteral("Are you sure you want to leave? There are download/extract "
                                              "processes that will be terminated. Resume goes on later where the "
                                              "download stopped."),
                               QStringLiteral("Quit"));
        if (answer != QMessageBox::Ok) {
            event->ignore();
            return;
        }
    }
    closed_ = true;
    empty_queue();
    sign_in_request_.reset();
    refresh_request_.reset();
    cancel_build();
    save_products(true);
    settings_page_->update_settings();
    if (internet_timer_)
        internet_timer_->stop();
    // A probe under way is abandoned, so that the program can end at once.
    if (internet_checker_)
        internet_checker_->stop();
    pictures_->drop_waiting();
    event->accept();
}

void MainWindow::save_products(bool exiting)
{
    library_actions_->stop_all();
    // One store for every card, synced once before and once after: a sync
    // per card reads and writes the whole store each time, which takes
    // minutes with thousands of products.
    auto settings = open_settings();
    settings->sync();
    for (const QString& title : PRODUCTS_.keys()) {
        Product* card = PRODUCTS_.value(title);
        log(QStringLiteral("Saving settings for"), title);
        if (exiting)
            card->set_app_exited();
        else
            card->set_app_logged_out();
        card->save_state(settings.get());
    }
    settings->sync();
    // Cards already out of the catalogue may still run: they stop too.
    for (const QPointer<Product>& card : retired_cards_) {
        if (!card)
            continue;
        if (exiting)
            card->set_app_exited();
        else
            card->set_app_logged_out();
    }
}

void MainWindow::clear_catalogue()
{
    for (const QString& title : PRODUCTS_.keys())
        retire_card(PRODUCTS_.value(title));
    PRODUCTS_.clear();
    catalogue_page_->repopulate();
}

void MainWindow::retire_card(Product* card)
{
    // The product leaves the catalogue (the grid is told by the caller) and
    // goes once its run has ended.
    if (queue_.remove(card))
        card->leave_queue();
    // Forget cards already deleted.
    retired_cards_.erase(std::remove_if(retired_cards_.begin(), retired_cards_.end(),
                                        [](const QPointer<Product>& p) { return p.isNull(); }),
                         retired_cards_.end());
    retired_cards_.append(card);
    card->delete_when_idle();
}

// ---- progress ---------------------------------------------------------------

void MainWindow::populate_progress()
{
    log_line(QStringLiteral("Called populate."));
    message_label_->hide();
    // A run of more rows than the page can hold shows the rows that move.
    QHash<QPair<QString, int>, int> rows_of_run;
    for (const QString& key : progresses_.keys()) {
        const hrd::ProgressRow* row = progresses_.find(key);
        if (!row->product.isEmpty())
            ++rows_of_run[qMakePair(row->product, row->run)];
    }
    for (const QString& key : progresses_.keys()) {
        const hrd::ProgressRow* row = progresses_.find(key);
        if (!row->product.isEmpty() && rows_of_run.value(qMakePair(row->product, row->run)) > kLargeRunRows)
            lazy_rows_.insert(key);
        else
            rows_to_build_ << key;
    }
    build_waiting_rows();
}

void MainWindow::show_lazy_row(const QString& key)
{
    if (!lazy_rows_.contains(key))
        return;
    if (lazy_shown_.contains(key)) {
        lazy_shown_[key] = ++lazy_tick_;
        return;
    }
    const hrd::ProgressRow* row = progresses_.find(key);
    if (!row || row->done)
        return;
    QStringList& shown = lazy_by_group_[row->product];
    ShownRow freed;  // the widget of the row that gave way, shown again for this one
    if (shown.size() >= kLargeRunRows) {
        const auto idle = std::min_element(shown.begin(), shown.end(), [this](const QString& a, const QString& b) {
            return lazy_shown_.value(a) < lazy_shown_.value(b);
        });
        const QString gone = *idle;
        shown.erase(idle);
        lazy_shown_.remove(gone);
        moving_rows_.remove(gone);
        freed = shown_rows_.take(gone);
        progress_bars_.remove(gone);
        figure_labels_.remove(gone);
    }
    const bool placed = take_row_place(key, row->run);
    if (freed.holder && (!placed || freed.run != row->run)) {
        // Its place is that of another run: this row is built in its own.
        progress_page_->remove_row(freed.holder);
        freed = ShownRow{};
    }
    if (!placed)
        return;
    shown << key;
    lazy_shown_.insert(key, ++lazy_tick_);
    if (freed.holder)
        bind_row(freed, key, *row);  // a run of thousands of rows builds no widget per row
    else
        build_row(key, *row);
    if (!figures_timer_->isActive())
        figures_timer_->start();
}

void MainWindow::forget_rows()
{
    progress_bars_.clear();
    figure_labels_.clear();
    moving_rows_.clear();
    rows_to_build_.clear();
    rows_built_ = 0;
    lazy_rows_.clear();
    lazy_shown_.clear();
    lazy_by_group_.clear();
    shown_rows_.clear();
}

void MainWindow::build_waiting_rows()
{
    // A slice of the event loop's time; the rest on its next turns. A few rows
    // are always built at once, however busy the machine: a page of a few
    // rows shows whole the moment it is filled.
    constexpr qint64 kSliceMs = 8;
    constexpr int kRowsAtLeast = 16;
    QElapsedTimer slice;
    slice.start();
    for (int built = 0; rows_built_ < rows_to_build_.size() && (built < kRowsAtLeast || slice.elapsed() < kSliceMs);
         ++built) {
        const QString key = rows_to_build_.at(rows_built_++);
        const hrd::ProgressRow row = progresses_.value(key);
        log(row.type, key);
        if (!row.done && take_row_place(key, row.run))
            build_row(key, row);
    }
    if (!figure_labels_.isEmpty() && !figures_timer_->isActive())
        figures_timer_->start();
    if (rows_built_ >= rows_to_build_.size()) {
        rows_to_build_.clear();
        rows_built_ = 0;
        return;
    }
    if (rows_build_scheduled_)
        return;
    rows_build_scheduled_ = true;
    QTimer::singleShot(0, this, [this] {
        rows_build_scheduled_ = false;
        build_waiting_rows();
    });
}

void MainWindow::build_row(const QString& key, const hrd::ProgressRow& row)
{
    auto* holder = new QWidget();
    holder->setStyleSheet(QStringLiteral("background-color: #585858; border-radius: 15%; color: #A9A9A9"));
    auto* layout = new QVBoxLayout(holder);

    auto* label = new QLabel(holder);
    label->setTextFormat(Qt::PlainText);
    label->setFont(scaled_font(12, true));
    label->setStyleSheet(QStringLiteral("color: #A7A7A7"));
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    layout->addWidget(label);

    auto* bar = new QProgressBar(holder);
    layout->addWidget(bar);

    // A second line: sizes, speed and time left, or why the run stopped here.
    auto* figures = new QLabel(holder);
    figures->setTextFormat(Qt::PlainText);
    figures->setFont(scaled_font(10, true));
    figures->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    layout->addWidget(figures);

    if (row.product.isEmpty())
        progress_page_->add_progress(holder);
    else
        progress_page_->add_row(holder, row.product, row.run);
    bind_row(ShownRow{holder, row.run, label, bar, figures}, key, row);
    if (!row.product.isEmpty())
        progress_page_->set_group_status(row.product, group_status_.value(row.product));
}

void MainWindow::bind_row(const ShownRow& place, const QString& key, const hrd::ProgressRow& row)
{
    place.label->setText(hrd::progress_row_label(row));
    const QString style = QString::fromLatin1(kRowBarStyle);
    if (place.bar->styleSheet() != style)
        place.bar->setStyleSheet(style);
    place.bar->setValue(row.progress);
    const QString text = hrd::progress_bar_text(row.type, QString::number(row.progress));
    if (text.isEmpty())
        log_line(QStringLiteral("Unknown progress type."));
    else
        place.bar->setFormat(text);
    place.bar->setAccessibleName(place.label->text());
    place.bar->setAccessibleDescription(place.bar->text());

    progress_bars_.insert(key, place.bar);
    figure_labels_.insert(key, place.figures);
    shown_rows_.insert(key, place);
    show_row_figures(key);
}

void MainWindow::update_progress(const hrd::ProgressEvent& event)
{
    show_lazy_row(event.key);
    QProgressBar* bar = progress_bars_.value(event.key, nullptr);
    if (!bar) {
        // A row whose widget is still to be built starts from the event's percent.
        hrd::ProgressRow* row = progresses_.find(event.key);
        if (row && !row->done && (rows_built_ < rows_to_build_.size() || lazy_rows_.contains(event.key))) {
            row->progress = static_cast<int>(event.percent);
            return;
        }
        log(QStringLiteral("Not in:"), event.key);
        return;
    }
    bar->setValue(static_cast<int>(event.percent));
    const QString text = hrd::progress_bar_text(event.type, hrd::percent_text(event));
    if (text.isEmpty()) {
        log_line(QStringLiteral("Unknown progress type."));
    } else {
        bar->setFormat(text);
        // The bar's name says which row it is; its description follows the value.
        bar->setAccessibleDescription(text);
    }
}

void MainWindow::progress_finished(const QString& key)
{
    // A finished row of a large run is the first to give its place.
    if (lazy_shown_.contains(key))
        lazy_shown_[key] = 0;
    if (QProgressBar* bar = progress_bars_.value(key, nullptr))
        bar->setStyleSheet(QString::fromLatin1(kRowFinishedBarStyle));
    if (hrd::ProgressRow* row = progresses_.find(key))
        row->done = true;
    moving_rows_.remove(key);
    show_row_figures(key);  // no speed once the row is done
    if (products_in_progress_ == 0)
        log_line(QStringLiteral("Allowed next download/extract."));
}

void MainWindow::paused_progress()
{
    // The rows stay, every product's: the run's end marks those it stopped.
    message_label_->show();
}

bool MainWindow::take_row_place(const QString& key, int run)
{
    const auto shown = shown_rows_.find(key);
    if (shown == shown_rows_.end())
        return true;
    if (shown->holder && shown->run == run)
        return false;  // already on the page
    // A new run of the same archive: its row takes the old one's place.
    if (shown->holder)
        progress_page_->remove_row(shown->holder);
    shown_rows_.erase(shown);
    progress_bars_.remove(key);
    figure_labels_.remove(key);
    return true;
}

void MainWindow::mark_stopped_rows(const QString& title, const QString& key, const QString& line, const QString& others)
{
    // The rows of the product's latest run that did not finish: the one it
    // stopped on says why, the others that they stopped with it.
    int run = -1;
    for (const QString& k : progresses_.keys())
        if (const hrd::ProgressRow* row = progresses_.find(k); row->product == title)
            run = std::max(run, row->run);
    for (const QString& k : progresses_.keys()) {
        hrd::ProgressRow* row = progresses_.find(k);
        if (row->product != title || row->run != run || row->done)
            continue;
        row->stopped = k == key ? line : others;
        show_row_figures(k);
    }
}

void MainWindow::connection_trouble(bool trouble)
{
    message_label_->setVisible(trouble);
}

void MainWindow::update_row_figures(const QString& key, qint64 done, qint64 total)
{
    show_lazy_row(key);
    RowFigures& figures = row_figures_[key];
    figures.meter.report(key, done, services_.clock());
    figures.done = done;
    figures.total = total;
    const hrd::ProgressRow* row = progresses_.find(key);
    if (row && !row->done && (row->type == QLatin1String("d") || row->type == QLatin1String("v")))
        moving_rows_.insert(key);
    show_row_figures(key);
}

QString MainWindow::row_figures_text(const QString& key) const
{
    const hrd::ProgressRow* row = progresses_.find(key);
    if (row && !row->stopped.isEmpty())
        return row->stopped;
    const auto it = row_figures_.find(key);
    if (it == row_figures_.end() || it->second.done < 0)
        return QString();
    const RowFigures& figures = it->second;
    if (row && row->type == QLatin1String("e"))
        return hrd::unpack_figures(figures.done, figures.total);
    // A finished download tells its size without a speed.
    const bool finished = row && row->done;
    return hrd::download_figures(figures.done, figures.total,
                                 finished ? std::nullopt : figures.meter.speed(services_.clock()));
}

void MainWindow::show_row_figures(const QString& key)
{
    QLabel* label = figure_labels_.value(key, nullptr);
    if (!label)
        return;
    const hrd::ProgressRow* row = progresses_.find(key);
    const bool stopped = row && !row->stopped.isEmpty();
    const QString style = QString::fromLatin1(stopped ? kRowStoppedStyle : kRowFiguresStyle);
    if (label->styleSheet() != style)
        label->setStyleSheet(style);
    const QString text = row_figures_text(key);
    if (label->text() != text)
        label->setText(text);
}

void MainWindow::refresh_row_figures()
{
    if (figure_labels_.isEmpty()) {
        figures_timer_->stop();
        return;
    }
    // Only the rows whose figures move: a run of thousands of rows has a few at a time.
    const QSet<QString> moving = moving_rows_;
    for (const QString& key : moving) {
        const hrd::ProgressRow* row = progresses_.find(key);
        if (row && !row->done)
            show_row_figures(key);
        else
            moving_rows_.remove(key);
    }
}

QString MainWindow::row_figures(const QString& key) const
{
    const QLabel* label = figure_labels_.value(key, nullptr);
    return label ? label->text() : QString();
}

void MainWindow::run_concluded(Product* card, RunOutcome outcome, const QString& line, const QString& key)
{
    const QString& title = card->product_name;
    QString summary;
    QString body;
    switch (outcome) {
    case RunOutcome::Installed:
        summary = QStringLiteral("%1 installed").arg(title);
        break;
    case RunOutcome::Downloaded:
        summary = QStringLiteral("%1 downloaded").arg(title);
        break;
    case RunOutcome::Stopped:
        summary = QStringLiteral("%1 stopped").arg(title);
        body = line;
        // The line goes on the row it happened on, or under the product's
        // title when it concerns the whole run (the free-space check).
        if (!key.isEmpty() && progresses_.find(key)) {
            mark_stopped_rows(title, key, line, QStringLiteral("Stopped"));
        } else {
            mark_stopped_rows(title, QString(), QString(), QStringLiteral("Stopped"));
            group_status_.insert(title, line);
            progress_page_->set_group_status(title, line);
        }
        break;
    case RunOutcome::Cancelled:
        mark_stopped_rows(title, QString(), QString(), line);
        group_status_.insert(title, line);
        progress_page_->set_group_status(title, line);
        break;
    }
    // The customer pressed Cancel: nothing to tell.
    if (outcome == RunOutcome::Cancelled || isActiveWindow() || !notify_)
        return;
    log(QStringLiteral("Notifying:"), summary);
    notify_(summary, body);
}

void MainWindow::set_busy_count(int count)
{
    products_in_progress_ = count;
    if (count == 0 && !queue_.empty())
        schedule_next_run();
}

bool MainWindow::queue_run(Product* card)
{
    if (!queue_.push(card))
        return false;
    log(QStringLiteral("Runs waiting:"), queue_.size());
    return true;
}

void MainWindow::unqueue_run(Product* card)
{
    queue_.remove(card);
}

void MainWindow::queued_start_failed(Product* card)
{
    queue_.put_back(card);
    queue_waits_for_connection_ = true;
}

QList<Product*> MainWindow::waiting_cards() const
{
    hrd::RunQueue<Product*> copy = queue_;
    QList<Product*> cards;
    for (Product* card : copy.take_all())
        cards << card;
    return cards;
}

int MainWindow::begin_run(Product* card, const QStringList& keys)
{
    // The rows start afresh: their figures, and the product's stop line.
    for (const QString& key : keys)
        row_figures_.erase(key);
    group_status_.remove(card->product_name);
    progress_page_->set_group_status(card->product_name, QString());
    return ++run_serial_;
}

void MainWindow::schedule_next_run()
{
    if (next_run_scheduled_)
        return;
    next_run_scheduled_ = true;
    // After the ending run's own calls on this turn of the event loop.
    QTimer::singleShot(0, this, [this] {
        next_run_scheduled_ = false;
        start_next_run();
    });
}

void MainWindow::start_next_run()
{
    // A start that found no site waits for the watch to see it again
    // (queued_start_failed); a card whose probe is under way holds the count.
    while (products_in_progress_ == 0 && !closed_ && !queue_waits_for_connection_) {
        const std::optional<Product*> next = queue_.take_next();
        if (!next)
            return;
        Product* card = *next;
        log(QStringLiteral("Starting the waiting run of"), card->product_name);
        card->start_queued_run();
    }
}

void MainWindow::empty_queue()
{
    queue_waits_for_connection_ = false;
    for (Product* card : queue_.take_all())
        card->leave_queue();
}

IconLabel* MainWindow::menu_item(const QString& key) const
{
    if (key == QLatin1String("products"))
        return products_item_;
    if (key == QLatin1String("progress"))
        return progress_item_;
    if (key == QLatin1String("settings"))
        return settings_item_;
    if (key == QLatin1String("about"))
        return about_item_;
    if (key == QLatin1String("profile"))
        return profile_item_;
    if (key == QLatin1String("logout"))
        return logout_item_;
    return nullptr;
}

void MainWindow::switch_page(int index, const QString& key, IconLabel* item)
{
    deactivate_current();
    content_stack_->setCurrentIndex(index);
    current_activated_ = key;
    item->activate();
}

void MainWindow::activate_products_page(QMouseEvent*)
{
    switch_page(0, QStringLiteral("products"), products_item_);
}

void MainWindow::activate_down_page(QMouseEvent*)
{
    switch_page(1, QStringLiteral("progress"), progress_item_);
}

void MainWindow::activate_settings_page(QMouseEvent*)
{
    switch_page(2, QStringLiteral("settings"), settings_item_);
}

void MainWindow::activate_about_page(QMouseEvent*)
{
    switch_page(3, QStringLiteral("about"), about_item_);
}

void MainWindow::deactivate_current()
{
    if (current_activated_.isEmpty())
        return;
    IconLabel* item = menu_item(current_activated_);
    const bool page_item = item && item != profile_item_ && item != logout_item_;
    if (page_item)
        item->deactivate();
    else
        hrd::log("Error: no matching activated menu item.");
    current_activated_.clear();
}

void MainWindow::open_profile_settings_web(QMouseEvent*)
{
    // Returns at once; a browser that cannot be started is told in a message box.
    open_web_page(QUrl(SITE_URL() + QStringLiteral("/users/profile/")), this);
}

void MainWindow::show_sign_in_page()
{
    top_stack_->setCurrentIndex(0);
}

void MainWindow::show_main_screen()
{
    top_stack_->setCurrentIndex(1);
}

bool MainWindow::main_screen_shown() const
{
    return top_stack_->currentWidget() == main_screen_;
}

int MainWindow::current_page() const
{
    return content_stack_->currentIndex();
}
