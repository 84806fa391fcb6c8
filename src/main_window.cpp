#include "main_window.h"

#include "about_window.h"
#include "config.h"
#include "core/app_rules.h"
#include "core/catalogue.h"
#include "core/log.h"
#include "core/ordering.h"
#include "core/platform.h"
#include "core/service_client.h"
#include "desktop_open.h"
#include "progress_window.h"
#include "settings_window.h"
#include "utils.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QFile>
#include <QFontDatabase>
#include <QGraphicsDropShadowEffect>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSpacerItem>
#include <QStackedLayout>
#include <QStackedWidget>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>

using hrd::log;
using hrd::log_line;

// ============================================================================
// RepeatedTimer
// ============================================================================

RepeatedTimer::~RepeatedTimer()
{
    std::list<Tick> ticks;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        shutting_down_ = true;
        ++generation_;
        is_running_ = false;
        ticks.swap(ticks_);  // list nodes keep their addresses
    }
    cancelled_.notify_all();
    for (Tick& tick : ticks)
        if (tick.thread.joinable())
            tick.thread.join();
}

void RepeatedTimer::start()
{
    std::lock_guard<std::mutex> lock(mutex_);
    start_locked();
}

void RepeatedTimer::start_locked()
{
    if (is_running_ || shutting_down_)
        return;
    // Threads of earlier ticks that have ended are collected here.
    for (auto it = ticks_.begin(); it != ticks_.end();) {
        if (it->ended) {
            it->thread.join();
            it = ticks_.erase(it);
        } else {
            ++it;
        }
    }
    is_running_ = true;
    ticks_.emplace_back();
    Tick* tick = &ticks_.back();
    tick->thread = std::thread(&RepeatedTimer::run_tick, this, tick, generation_);
}

void RepeatedTimer::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++generation_;
        is_running_ = false;
    }
    cancelled_.notify_all();
}

bool RepeatedTimer::is_running() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return is_running_;
}

void RepeatedTimer::run_tick(Tick* tick, std::uint64_t generation)
{
    std::unique_lock<std::mutex> lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now()
                          + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(interval));
    const bool cancelled = cancelled_.wait_until(
        lock, deadline, [&] { return shutting_down_ || generation_ != generation; });
    if (!cancelled) {
        is_running_ = false;
        start_locked();  // the next wait begins now
        lock.unlock();
        function_();
        lock.lock();
    }
    tick->ended = true;
}

// ============================================================================
// IconLabel
// ============================================================================

namespace {

const char* const TINT_INACTIVE = "#9D9D9D";
const char* const TINT_ACTIVE = "#E9E9E9";
const char* const ITEM_STYLE_INACTIVE = "background-color: none; border-radius: 15%;";
const char* const ITEM_STYLE_ACTIVE = "background-color: #397B84; border-radius: 15%;";
const char* const ITEM_STYLE_HOVER = "background-color: #8D8D8D; border-radius: 15%;";
const char* const TEXT_STYLE_INITIAL =
    "QLabel {color: #9D9D9D; border: none; outline: none; text-align: left;}:hover {color: #E9E9E9;}";
const char* const TEXT_STYLE_INACTIVE = "color: #9D9D9D;";
const char* const TEXT_STYLE_ACTIVE = "color: #E9E9E9;";

// Assistive tools see a menu item as a button named by its text, with a
// "press" action.
class IconLabelAccessible : public QAccessibleWidget {
public:
    explicit IconLabelAccessible(IconLabel* item) : QAccessibleWidget(item, QAccessible::Button) {}

    QStringList actionNames() const override
    {
        return QStringList{pressAction()} + QAccessibleWidget::actionNames();
    }

    void doAction(const QString& action_name) override
    {
        if (action_name == pressAction())
            static_cast<IconLabel*>(widget())->trigger();
        else
            QAccessibleWidget::doAction(action_name);
    }
};

QAccessibleInterface* icon_label_accessible(const QString& class_name, QObject* object)
{
    if (class_name == QLatin1String("IconLabel") && object && object->isWidgetType())
        return new IconLabelAccessible(static_cast<IconLabel*>(object));
    return nullptr;
}

}  // namespace

const QSize IconLabel::IconSize(36, 36);

IconLabel::IconLabel(const QString& icon_name, const QString& text, bool activated_init, QWidget* parent)
    : QLabel(parent), qta_id(icon_name)
{
    static const bool factory_installed = [] {
        QAccessible::installFactory(icon_label_accessible);
        return true;
    }();
    Q_UNUSED(factory_installed);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(10, 0, 0, 0);
    setStyleSheet(QString::fromLatin1(ITEM_STYLE_INACTIVE));

    icon_label_ = new QLabel(this);
    icon_label_->setAlignment(Qt::AlignCenter);
    set_icon_tint(QString::fromLatin1(TINT_INACTIVE));
    layout->addWidget(icon_label_, 30);

    text_label_ = new QLabel(text, this);
    text_label_->setTextFormat(Qt::PlainText);
    text_label_->setFont(scaled_font(13, true));
    text_label_->setStyleSheet(QString::fromLatin1(TEXT_STYLE_INITIAL));
    layout->addWidget(text_label_, 70);

    setAccessibleName(text);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);

    if (activated_init)
        activate();
}

void IconLabel::change_text(const QString& new_text)
{
    text_label_->setText(new_text);
    setAccessibleName(new_text);
}

void IconLabel::activate()
{
    set_icon_tint(QString::fromLatin1(TINT_ACTIVE));
    setStyleSheet(QString::fromLatin1(ITEM_STYLE_ACTIVE));
    text_label_->setStyleSheet(QString::fromLatin1(TEXT_STYLE_ACTIVE));
    activated = true;
}

void IconLabel::deactivate()
{
    set_icon_tint(QString::fromLatin1(TINT_INACTIVE));
    setStyleSheet(QString::fromLatin1(ITEM_STYLE_INACTIVE));
    text_label_->setStyleSheet(QString::fromLatin1(TEXT_STYLE_INACTIVE));
    activated = false;
}

void IconLabel::trigger()
{
    emit clicked();
}

void IconLabel::set_icon_tint(const QString& tint)
{
    icon_tint_ = tint;
    icon_label_->setPixmap(tinted_icon(qta_id, QColor(tint), IconSize));
}

void IconLabel::enterEvent(QEvent* event)
{
    set_icon_tint(QString::fromLatin1(TINT_ACTIVE));
    setStyleSheet(QString::fromLatin1(activated ? ITEM_STYLE_ACTIVE : ITEM_STYLE_HOVER));
    text_label_->setStyleSheet(QString::fromLatin1(TEXT_STYLE_ACTIVE));
    QLabel::enterEvent(event);
}

void IconLabel::leaveEvent(QEvent* event)
{
    if (!activated)
        deactivate();
    QLabel::leaveEvent(event);
}

void IconLabel::mousePressEvent(QMouseEvent* event)
{
    trigger();
    event->accept();
}

void IconLabel::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Space:
    case Qt::Key_Return:
    case Qt::Key_Enter:
        trigger();
        event->accept();
        return;
    default:
        QLabel::keyPressEvent(event);
    }
}

// ============================================================================
// LoginWidget
// ============================================================================

LoginWidget::LoginWidget(QWidget* parent)
    : QWidget(parent), background_(resource_path(QStringLiteral("./images/login_back.png")))
{
}

void LoginWidget::paintEvent(QPaintEvent* event)
{
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawPixmap(rect(), background_);
    }
    QWidget::paintEvent(event);
}

// ============================================================================
// MainWindow
// ============================================================================

double& MainWindow::watch_interval()
{
    static double seconds = 5.0;
    return seconds;
}

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent)
{
    qRegisterMetaType<hrd::ProgressEvent>();
    confirm = [](QWidget* box_parent, const QString& title, const QString& text) {
        QMessageBox box(box_parent);
        box.setIcon(QMessageBox::Question);
        box.setWindowTitle(title);
        box.setInformativeText(text);
        box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
        return box.exec();
    };

    // 1. State and the settings store.
    progresses.clear();
    progress_bars.clear();
    products_in_progress = 0;
    app_settings = open_settings();

    // 2. Window frame.
    setWindowIcon(QIcon(resource_path(QStringLiteral("./images/halvorn_logo.png"))));
    setWindowTitle(QStringLiteral("Halvorn Razarudo Downloader"));
    setFixedSize(1720, 900);
    if (QScreen* screen = this->screen()) {
        QRect frame = frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }

    // 3. Fonts.
    register_fonts();

    // 4. Top-level stack.
    stack_holder = new QWidget(this);
    top_stack = new QStackedLayout(stack_holder);

    // 5. Connectivity watch.
    start_connectivity_watch();

    // 6. Sign-in page (position 0).
    login_page = build_login_page();
    top_stack->addWidget(login_page);

    // 7. Main screen (position 1).
    main_screen = build_main_screen();
    top_stack->addWidget(main_screen);

    // 8. Show the sign-in page.
    top_stack->setCurrentIndex(0);
    setCentralWidget(stack_holder);
}

MainWindow::~MainWindow()
{
    // The watch's ticks may still report; they end before the window goes.
    internet_timer.reset();
    // Cards that are not in the grid have no parent: delete every card here.
    // A card whose run is still going on stops it and waits for its workers.
    QList<Product*> cards;
    for (const QString& title : PRODUCTS.keys())
        cards << PRODUCTS.value(title);
    PRODUCTS.clear();
    for (const QPointer<Product>& card : retired_cards)
        if (card)
            cards << card.data();
    retired_cards.clear();
    for (Product* card : cards) {
        card->set_app_exited();
        delete card;
    }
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
    internet_checker = std::make_unique<InternetChecker>();
    connect(internet_checker->internet_signals.get(), &InternetSignals::has_internet, this,
            &MainWindow::check_internet, Qt::QueuedConnection);
    InternetChecker* checker = internet_checker.get();
    internet_timer = std::make_unique<RepeatedTimer>(watch_interval(),
                                                     [checker] { checker->has_internet_connection(); });
}

void MainWindow::check_internet(bool has_internet)
{
    if (has_internet) {
        login_message->setText(QString());
        message_label->hide();
    } else {
        login_message->setText(QStringLiteral("No internet connection."));
        message_label->show();
    }
}

QWidget* MainWindow::build_login_page()
{
    auto* page = new QWidget();
    auto* layout = new QHBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // Left column: heading, fields, button, message, picture, links.
    login_column = new QWidget(page);
    login_column->setStyleSheet(QStringLiteral("background-color: #5B5B5B;"));
    auto* column = new QVBoxLayout(login_column);
    column->setSpacing(30);

    auto* heading = new QHBoxLayout();
    auto* logo = new QLabel(login_column);
    logo->setPixmap(svg_pixmap(resource_path(QStringLiteral("./images/halvorn_logo_vector.svg")), QSize(80, 80)));
    logo->setAlignment(Qt::AlignCenter);
    heading->addWidget(logo, 25);
    login_heading = new QLabel(QStringLiteral("HALVORN RAZARUDO DOWNLOADER"), login_column);
    login_heading->setFont(scaled_font(7));
    login_heading->setStyleSheet(QStringLiteral("color: #BFBFBF;"));
    heading->addWidget(login_heading, 75);
    column->addLayout(heading);

    const QString field_style =
        QStringLiteral("background-color: white; color: black; padding-left: 6; border-radius: 10%;");
    auto make_field = [&](const QString& placeholder) {
        auto* field = new QLineEdit(login_column);
        field->setPlaceholderText(placeholder);
        field->setAccessibleName(placeholder);
        field->setStyleSheet(field_style);
        field->setFont(scaled_font(12, true));
        field->setFixedSize(360, 40);
        field->setClearButtonEnabled(true);
        // The clear button has no text of its own: name it for assistive tools.
        for (QToolButton* clear : field->findChildren<QToolButton*>())
            clear->setAccessibleName(QStringLiteral("Clear ") + placeholder);
        column->addWidget(field, 0, Qt::AlignHCenter);
        return field;
    };
    username_input = make_field(QStringLiteral("Username"));
    password_input = make_field(QStringLiteral("Password"));
    password_input->setEchoMode(QLineEdit::Password);

    sign_in_button = new QPushButton(QStringLiteral("Sign In"), login_column);
    sign_in_button->setFixedSize(360, 40);
    sign_in_button->setFont(scaled_font(10, true));
    sign_in_button->setStyleSheet(QStringLiteral("background-color: #3B7179; border-radius: 10%;"));
    column->addWidget(sign_in_button, 0, Qt::AlignHCenter);

    login_message = new QLabel(QString(), login_column);
    login_message->setTextFormat(Qt::PlainText);
    login_message->setFixedSize(360, 40);
    login_message->setAlignment(Qt::AlignCenter);
    login_message->setFont(scaled_font(7, true));
    login_message->setStyleSheet(QStringLiteral("color: red; text-align: center;"));
    column->addWidget(login_message, 0, Qt::AlignHCenter);

    column->addStretch();
    login_picture = new QLabel(login_column);
    QFile picture_file(resource_path(QStringLiteral("./images/login_logo.png")));
    QPixmap picture;
    if (picture_file.open(QIODevice::ReadOnly) && picture.loadFromData(picture_file.readAll()))
        login_picture->setPixmap(picture.scaled(250, 250, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    login_picture->setAlignment(Qt::AlignCenter);
    column->addWidget(login_picture, 0, Qt::AlignHCenter);
    column->addStretch();

    const QString site = SITE_URL().toHtmlEscaped();
    sign_up_link = new QLabel(
        QStringLiteral("Don't have an account? <a href=\"%1/users/register/\" style=\"color: white; text-decoration: none;\">Sign up</a>")
            .arg(site),
        login_column);
    sign_up_link->setTextFormat(Qt::RichText);
    sign_up_link->setOpenExternalLinks(true);
    sign_up_link->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    sign_up_link->setFont(scaled_font(10, true));
    sign_up_link->setStyleSheet(QStringLiteral("text-decoration: none; margin-left: 25%; color: #BFBFBF;"));
    sign_up_link->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    sign_up_link->setAccessibleName(QStringLiteral("Don't have an account? Sign up"));
    column->addWidget(sign_up_link);

    forgot_password_link = new QLabel(
        QStringLiteral("<a href=\"%1/users/changepassword/\" style=\"color: #BFBFBF; text-decoration: none;\">Forgot password?</a>")
            .arg(site),
        login_column);
    forgot_password_link->setTextFormat(Qt::RichText);
    forgot_password_link->setOpenExternalLinks(true);
    forgot_password_link->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    forgot_password_link->setFont(scaled_font(10, true));
    forgot_password_link->setStyleSheet(QStringLiteral("text-decoration: none; margin-left: 25%;"));
    forgot_password_link->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    forgot_password_link->setAccessibleName(QStringLiteral("Forgot password?"));
    column->addWidget(forgot_password_link);

    column->addWidget(new QWidget(login_column));
    column->addWidget(new QWidget(login_column));

    layout->addWidget(login_column, 25);

    // Right column: the background picture.
    login_widget = new LoginWidget(page);
    layout->addWidget(login_widget, 75);

    connect(sign_in_button, &QPushButton::clicked, this, &MainWindow::load_main_screen);
    connect(username_input, &QLineEdit::returnPressed, this, &MainWindow::load_main_screen);
    connect(password_input, &QLineEdit::returnPressed, this, &MainWindow::load_main_screen);
    return page;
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
    menu_column = new QWidget();
    menu_column->setStyleSheet(QStringLiteral("background-color: #5B5B5B;"));
    menu_layout = new QVBoxLayout(menu_column);
    menu_layout->setContentsMargins(20, 40, 20, 50);
    menu_layout->setSpacing(20);

    auto* heading = new QHBoxLayout();
    auto* logo = new QLabel(menu_column);
    logo->setPixmap(svg_pixmap(resource_path(QStringLiteral("./images/halvorn_logo_vector.svg")), QSize(80, 80)));
    heading->addWidget(logo, 30);
    title_label = new QLabel(QStringLiteral("Halvorn Razarudo"), menu_column);
    title_label->setTextFormat(Qt::PlainText);
    title_label->setFont(scaled_font(12, true));
    heading->addWidget(title_label, 70);
    menu_layout->addLayout(heading, 1);

    menu_layout->addStretch(1);

    products_item = new IconLabel(QStringLiteral("th-large"), QStringLiteral("My Products"), true, menu_column);
    progress_item = new IconLabel(QStringLiteral("download"), QStringLiteral("Progress"), false, menu_column);
    menu_layout->addWidget(products_item, 1);
    menu_layout->addWidget(progress_item, 1);

    menu_layout->addStretch(4);

    settings_item = new IconLabel(QStringLiteral("cog"), QStringLiteral("Settings"), false, menu_column);
    profile_item = new IconLabel(QStringLiteral("user"), QStringLiteral("My profile"), false, menu_column);
    about_item = new IconLabel(QStringLiteral("info-circle"), QStringLiteral("About"), false, menu_column);
    logout_item = new IconLabel(QStringLiteral("sign-out-alt"), QStringLiteral("Logout"), false, menu_column);
    for (IconLabel* item : {settings_item, profile_item, about_item, logout_item})
        menu_layout->addWidget(item, 1);

    connect(products_item, &IconLabel::clicked, this, [this] { activate_products_page(nullptr); });
    connect(progress_item, &IconLabel::clicked, this, [this] { activate_down_page(nullptr); });
    connect(settings_item, &IconLabel::clicked, this, [this] { activate_settings_page(nullptr); });
    connect(profile_item, &IconLabel::clicked, this, [this] { open_profile_settings_web(nullptr); });
    connect(about_item, &IconLabel::clicked, this, [this] { activate_about_page(nullptr); });
    connect(logout_item, &IconLabel::clicked, this, [this] { return_to_login(nullptr); });

    current_activated = QStringLiteral("products");
    return menu_column;
}

QVBoxLayout* MainWindow::build_right_column()
{
    right_column = new QVBoxLayout();

    banner_row = new QHBoxLayout();
    banner_row->setContentsMargins(0, 0, 0, 0);
    banner_row->setSpacing(0);
    message_label = new QLabel(QStringLiteral("Network connection issues."));
    message_label->setTextFormat(Qt::PlainText);
    message_label->setFont(scaled_font(8));
    message_label->setStyleSheet(
        QStringLiteral("background-color: red; color: black; font-weight: bold; border-radius: 5%;"));
    message_label->setAlignment(Qt::AlignCenter);
    message_label->hide();
    banner_row->addWidget(message_label);
    right_column->addLayout(banner_row, 2);

    right_column->addWidget(build_content_stack(), 98);

    auto* footer = new QHBoxLayout();
    footer->setContentsMargins(0, 0, 0, 0);
    footer_label = new QLabel(QStringLiteral("\u00A9 ") + COMPANY_NAME());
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
    content_stack = new QStackedWidget();
    products_page = build_products_page();
    progress_page = build_progress_page();
    settings_page = new SettingsWidget();
    about_page = new AboutWidget();
    content_stack->addWidget(products_page);  // 0
    content_stack->addWidget(progress_page);  // 1
    content_stack->addWidget(settings_page);  // 2
    content_stack->addWidget(about_page);     // 3
    return content_stack;
}

QWidget* MainWindow::build_products_page()
{
    return set_content();
}

QWidget* MainWindow::set_content()
{
    auto* page = new QWidget();
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(20, 40, 20, 20);
    layout->setSpacing(20);

    // 1. Title.
    products_title = make_page_title(QStringLiteral("My Products"), page, CATALOGUE_TITLE_STYLE);
    layout->addWidget(products_title, 0, Qt::AlignLeft);

    // 2. Tool row.
    auto* tools = new QHBoxLayout();
    tools->setContentsMargins(0, 0, 0, 20);

    sort_label = new QLabel(QStringLiteral("Sort By:"), page);
    sort_label->setFont(scaled_font(14, true));
    sort_label->setStyleSheet(QStringLiteral("QLabel::hover {color: #E9E9E9};"));
    sort_label->setAlignment(Qt::AlignCenter);
    tools->addWidget(sort_label, 1);

    const QString box_style = QStringLiteral(
        "QComboBox::drop-down {border-width: 0px;} QComboBox::down-arrow {border-width: 0px;}"
        "QComboBox{margin-right: %1; color: #377781; border: none; background-color: #353535}");
    sort_box = new QComboBox(page);
    sort_box->addItems(hrd::sort_box_items(hrd::current_platform()));
    sort_box->setFont(scaled_font(14, true));
    sort_box->setStyleSheet(box_style.arg(30));
    sort_box->setAccessibleName(QStringLiteral("Sort By"));
    tools->addWidget(sort_box, 1);

    filter_label = new QLabel(QStringLiteral("Filter By:"), page);
    filter_label->setFont(scaled_font(14, true));
    filter_label->setStyleSheet(QStringLiteral("QLabel::hover {color: #9D9D9D;};"));
    filter_label->setAlignment(Qt::AlignCenter);
    tools->addWidget(filter_label, 1);

    filter_box = new QComboBox(page);
    filter_box->addItems({QStringLiteral("All"), QStringLiteral("Installed"), QStringLiteral("Available"),
                          QStringLiteral("Updates")});
    filter_box->setFont(scaled_font(14, true));
    filter_box->setStyleSheet(box_style.arg(0));
    filter_box->setAccessibleName(QStringLiteral("Filter By"));
    tools->addWidget(filter_box, 1);

    tools->addWidget(new QLabel(page), 5);

    refresh_button = new QPushButton(page);
    refresh_button->setIcon(QIcon(resource_path(QStringLiteral("refresh.png"))));
    refresh_button->setIconSize(QSize(40, 40));
    refresh_button->setStyleSheet(QStringLiteral("background-color: #377781"));
    refresh_button->setAccessibleName(QStringLiteral("Refresh"));
    refresh_button->setToolTip(QStringLiteral("Refresh"));
    tools->addWidget(refresh_button, 1);

    search_field = new QLineEdit(page);
    search_field->setPlaceholderText(QStringLiteral("Search"));
    search_field->setAccessibleName(QStringLiteral("Search"));
    search_field->setStyleSheet(QStringLiteral("background-color: #494949; color: white; padding-left: 36"));
    search_field->setFont(scaled_font(12, true));
    search_field->setFixedSize(360, 50);
    search_field->setClearButtonEnabled(true);
    for (QToolButton* clear : search_field->findChildren<QToolButton*>())
        clear->setAccessibleName(QStringLiteral("Clear Search"));
    tools->addWidget(search_field, 1, Qt::AlignLeft);
    layout->addLayout(tools);

    // 3. The empty-catalogue message.
    no_products_message = new QLabel(QStringLiteral("No products found for this user."), page);
    no_products_message->setFixedSize(380, 40);
    no_products_message->setAlignment(Qt::AlignCenter);
    no_products_message->setFont(scaled_font(12, true));
    no_products_message->setStyleSheet(QStringLiteral("text-align: center;"));
    no_products_message->hide();
    layout->addWidget(no_products_message, 0, Qt::AlignHCenter);

    // 4. The grid in its scroll area.
    products_scroll = new QScrollArea(page);
    products_scroll->setWidgetResizable(true);
    products_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    products_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    products_scroll->setStyleSheet(QStringLiteral("QScrollArea {border: none;}"));
    grid_holder = new QWidget();
    grid_holder->setStyleSheet(QStringLiteral("background-color: #414141; border-radius: 15%;"));
    grid = new QGridLayout(grid_holder);
    grid->setContentsMargins(25, 25, 25, 25);
    grid->setSpacing(36);
    grid->setColumnMinimumWidth(3, 3);
    products_scroll->setWidget(grid_holder);
    layout->addWidget(products_scroll);

    connect(sort_box, &QComboBox::currentTextChanged, this, &MainWindow::sort_products);
    connect(filter_box, &QComboBox::currentTextChanged, this, &MainWindow::filter_products);
    connect(search_field, &QLineEdit::textEdited, this, &MainWindow::update_products);
    connect(refresh_button, &QPushButton::clicked, this, &MainWindow::refresh_products);
    return page;
}

ProgressWidget* MainWindow::build_progress_page()
{
    return new ProgressWidget();
}

// ---- catalogue page ---------------------------------------------------------

void MainWindow::populate_products(const QString& contains_substring, const QString& category, const QString& sort_by)
{
    // 1. Empty the grid, last item first. Cards only leave it: the catalogue
    //    owns them.
    for (int i = grid->count() - 1; i >= 0; --i) {
        QLayoutItem* item = grid->takeAt(i);
        if (QWidget* widget = item->widget())
            widget->setParent(nullptr);
        delete item;
    }

    // 2. The titles to show, in order.
    QVector<hrd::CardState> states;
    for (const QString& title : PRODUCTS.keys()) {
        const Product* card = PRODUCTS.value(title);
        states.append(hrd::CardState{title, card->done, card->to_be_updated});
    }
    const int sort_index = hrd::sort_index_of(sort_by, hrd::sort_box_items(hrd::current_platform()));
    const QStringList titles = hrd::visible_titles(states, sort_index, category, contains_substring);

    // 3. Three columns, row by row, each card centred in its cell.
    for (int i = 0; i < titles.size(); ++i) {
        const hrd::GridCell cell = hrd::grid_cell(i);
        grid->addWidget(PRODUCTS.value(titles[i]), cell.row, cell.column, Qt::AlignCenter);
    }

    // 4. Spacers pack the cards to the top left.
    const int last_row = titles.isEmpty() ? 0 : hrd::grid_cell(titles.size() - 1).row;
    grid->addItem(new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Expanding), last_row + 1, 0, 1, -1);
    grid->addItem(new QSpacerItem(0, 0, QSizePolicy::Expanding, QSizePolicy::Minimum), 0, 3, -1, 1);
}

void MainWindow::sort_products(const QString& value)
{
    log(QStringLiteral("Sorting products by"), value);
    current_sort_by = value.toLower();
    populate_products(QString(), current_filter_by, current_sort_by);
}

void MainWindow::filter_products(const QString& value)
{
    log(QStringLiteral("Filtering in category"), value);
    current_filter_by = value.toLower();
    populate_products(QString(), current_filter_by, current_sort_by);
}

void MainWindow::update_products(const QString& text)
{
    populate_products(text);
}

// ---- session ----------------------------------------------------------------

void MainWindow::load_main_screen()
{
    // 1. One probe first, on this thread.
    if (!has_internet_connection()) {
        login_message->setText(QStringLiteral("Internet connection error."));
        return;
    }
    // 2. Sign in.
    username = username_input->text();
    password = password_input->text();
    if (!make_request_user(username, password))
        return;

    // A new session starts with an empty progress page and table and the
    // catalogue page's tool row at its defaults.
    progress_page->clear_progress();
    progresses.clear();
    progress_bars.clear();
    for (QComboBox* box : {sort_box, filter_box}) {
        const QSignalBlocker blocker(box);
        box->setCurrentIndex(0);
    }
    current_sort_by = QStringLiteral("recent");
    current_filter_by = QStringLiteral("all");
    search_field->clear();

    no_products_message->setVisible(PRODUCTS.isEmpty());
    populate_products();
    populate_progress();
    setup(user_name);
    set_menu_update_count();
    show_main_screen();
    activate_products_page(nullptr);
}

bool MainWindow::make_request_user(const QString& typed_username, const QString& typed_password)
{
    // 1. Empty the catalogue.
    clear_catalogue();

    // 2. Sign in.
    const hrd::service::SignInAnswer answer =
        hrd::service::sign_in(LOGIN_URL(), {CLIENT_USER().toStdString(), CLIENT_PASSWORD().toStdString()},
                              typed_username, typed_password);
    if (!answer.accepted) {
        if (answer.status > 0)
            log(QStringLiteral("Sign-in refused with status"), static_cast<long long>(answer.status));
        else
            log(QStringLiteral("Sign-in failed:"), answer.error);
        login_message->setText(QStringLiteral("Invalid credentials."));
        return false;
    }
    QString why;
    const std::optional<hrd::Catalogue> catalogue = hrd::parse_catalogue(answer.body, &why);
    if (!catalogue) {
        log(QStringLiteral("Sign-in answer not usable:"), why);
        login_message->setText(QStringLiteral("Invalid credentials."));
        return false;
    }

    // 3. Counts and the display name.
    updates_count = 0;
    user_name = catalogue->user_name ? *catalogue->user_name : typed_username;

    // 4.-5. One card per product, in the answer's order.
    for (const hrd::ProductInfo& info : catalogue->products) {
        const QString& title = info.product_title;
        const QStringList previous = product_versions(*app_settings, title);
        log(QStringLiteral("Current versions:"), info.versions);
        log(QStringLiteral("Prev versions:"), previous);
        const hrd::VersionChange change = hrd::compare_versions(info.versions, previous);
        if (change.to_be_updated)
            ++updates_count;
        log(title + QStringLiteral(" needs to add versions:"), change.to_add);

        auto* card = new Product(info.product_image, info.id, title, this, info.product_url, info.files,
                                 info.versions, change.to_add, change.to_be_updated);
        log(QStringLiteral("Update %1?:").arg(title), change.to_be_updated, info.versions);

        card->setFixedSize(PRODUCT_WIDTH, PRODUCT_HEIGHT);
        auto* shadow = new QGraphicsDropShadowEffect(card);
        shadow->setColor(QColor(47, 47, 47));
        shadow->setBlurRadius(5);
        shadow->setOffset(0, 5);
        card->setGraphicsEffect(shadow);

        connect(card->worker_signals, &WorkerSignals::progress, this, &MainWindow::update_progress);
        connect(card->worker_signals, &WorkerSignals::finished, this, &MainWindow::progress_finished);
        connect(card->worker_signals, &WorkerSignals::paused, this, &MainWindow::paused_progress);
        connect(card->info_main_signals, &InfoMain::updated_product, this, &MainWindow::single_update_finished);

        // A second product of the same title takes the first one's place.
        if (Product* earlier = PRODUCTS.value(title, nullptr))
            retire_card(earlier);
        PRODUCTS.insert(title, card);
    }
    return true;
}

void MainWindow::refresh_products()
{
    make_request_user(username, password);
    populate_products();
    populate_progress();
}

void MainWindow::setup(const QString& name)
{
    title_label->setText(QStringLiteral("Welcome, ") + hrd::greeting_name(name, username));
}

void MainWindow::set_menu_update_count()
{
    products_item->change_text(updates_count > 0 ? QStringLiteral("My Products (%1)").arg(updates_count)
                                                 : QStringLiteral("My Products"));
}

void MainWindow::single_update_finished()
{
    --updates_count;
    log(QStringLiteral("Finished, left with:"), updates_count);
    set_menu_update_count();
}

void MainWindow::return_to_login(QMouseEvent*)
{
    if (products_in_progress > 0) {
        const int answer = confirm(this, QStringLiteral("Are you sure?"),
                                   QStringLiteral("Are you sure you want to log out? There are download/extract "
                                                  "processes that will be terminated."));
        if (answer != QMessageBox::Ok)
            return;
        products_in_progress = 0;
    }
    show_sign_in_page();
    username_input->clear();
    password_input->clear();
    log_line(QStringLiteral("Logging out."));
    save_products(false);
    settings_page->update_settings();
    // The credentials are kept for refresh only, which needs a session.
    username.clear();
    password.clear();
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    log_line(QStringLiteral("Closing application."));
    log(QStringLiteral("Is there anything running:"), products_in_progress);
    if (products_in_progress > 0) {
        const int answer = confirm(this, QStringLiteral("Are you sure?"),
                                   QStringLiteral("Are you sure you want to leave? There are download/extract "
                                                  "processes that will be terminated."));
        if (answer != QMessageBox::Ok) {
            event->ignore();
            return;
        }
    }
    save_products(true);
    settings_page->update_settings();
    if (internet_timer)
        internet_timer->stop();
    // A probe under way is abandoned, so that the program can end at once.
    if (internet_checker)
        internet_checker->stop();
    event->accept();
}

void MainWindow::save_products(bool exiting)
{
    for (const QString& title : PRODUCTS.keys()) {
        Product* card = PRODUCTS.value(title);
        log(QStringLiteral("Saving settings for"), title);
        if (exiting)
            card->set_app_exited();
        else
            card->set_app_logged_out();
        app_settings->setValue(title + QStringLiteral("/done"), card->done);
        app_settings->setValue(title + QStringLiteral("/versions"), card->versions);
        app_settings->setValue(title + QStringLiteral("/path"), card->save_dir_path);
    }
    app_settings->sync();
    // Cards already out of the catalogue may still run: they stop too.
    for (const QPointer<Product>& card : retired_cards) {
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
    for (const QString& title : PRODUCTS.keys())
        retire_card(PRODUCTS.value(title));
    PRODUCTS.clear();
}

void MainWindow::retire_card(Product* card)
{
    grid->removeWidget(card);
    card->hide();
    card->setParent(nullptr);
    // Forget cards already deleted.
    retired_cards.erase(std::remove_if(retired_cards.begin(), retired_cards.end(),
                                       [](const QPointer<Product>& p) { return p.isNull(); }),
                        retired_cards.end());
    retired_cards.append(card);
    card->delete_when_idle();
}

// ---- progress ---------------------------------------------------------------

void MainWindow::populate_progress()
{
    log_line(QStringLiteral("Called populate."));
    message_label->hide();
    for (const QString& key : progresses.keys()) {
        const hrd::ProgressRow row = progresses.value(key);
        log(row.type, key);
        if (row.done)
            continue;

        auto* holder = new QWidget();
        holder->setStyleSheet(QStringLiteral("background-color: #585858; border-radius: 15%; color: #A9A9A9"));
        auto* layout = new QVBoxLayout(holder);

        auto* label = new QLabel(holder);
        label->setTextFormat(Qt::PlainText);
        label->setText(hrd::progress_row_label(row));
        label->setFont(scaled_font(12, true));
        label->setStyleSheet(QStringLiteral("color: #A7A7A7"));
        label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        layout->addWidget(label);

        auto* bar = new QProgressBar(holder);
        bar->setStyleSheet(QStringLiteral(
            "QProgressBar {border: 3px solid #696969; background-color: #696969; border-radius: 15px; text-align: "
            "center;} QProgressBar::chunk {margin-left: 10px; margin-right: 10px; background-color: #7B7B7B; "
            "border-radius: 15px;}"));
        bar->setValue(row.progress);
        const QString text = hrd::progress_bar_text(row.type, QString::number(row.progress));
        if (text.isEmpty())
            log_line(QStringLiteral("Unknown progress type."));
        else
            bar->setFormat(text);
        bar->setAccessibleName(label->text());
        layout->addWidget(bar);

        progress_page->add_progress(holder);
        progress_bars.insert(key, bar);
    }
}

void MainWindow::update_progress(const hrd::ProgressEvent& event)
{
    QProgressBar* bar = progress_bars.value(event.key, nullptr);
    if (!bar) {
        log(QStringLiteral("Not in:"), event.key);
        return;
    }
    bar->setValue(static_cast<int>(event.percent));
    const QString text = hrd::progress_bar_text(event.type, hrd::percent_text(event));
    if (text.isEmpty())
        log_line(QStringLiteral("Unknown progress type."));
    else
        bar->setFormat(text);
}

void MainWindow::progress_finished(const QString& key)
{
    if (QProgressBar* bar = progress_bars.value(key, nullptr))
        bar->setStyleSheet(QStringLiteral(
            "QProgressBar {border: 3px solid #686868; background-color: #43767E; border-radius: 15px; text-align: "
            "center;} QProgressBar::chunk {margin-left: 10px; margin-right: 10px; background-color: #43767E; "
            "border-radius: 15px;}"));
    if (hrd::ProgressRow* row = progresses.find(key))
        row->done = true;
    if (products_in_progress == 0)
        log_line(QStringLiteral("Allowed next download/extract."));
}

void MainWindow::paused_progress()
{
    progress_bars.clear();
    progress_page->clear_progress();
    message_label->show();
}

IconLabel* MainWindow::menu_item(const QString& key) const
{
    if (key == QLatin1String("products"))
        return products_item;
    if (key == QLatin1String("progress"))
        return progress_item;
    if (key == QLatin1String("settings"))
        return settings_item;
    if (key == QLatin1String("about"))
        return about_item;
    return nullptr;
}

void MainWindow::switch_page(int index, const QString& key, IconLabel* item)
{
    deactivate_current();
    content_stack->setCurrentIndex(index);
    current_activated = key;
    item->activate();
}

void MainWindow::activate_products_page(QMouseEvent*)
{
    switch_page(0, QStringLiteral("products"), products_item);
}

void MainWindow::activate_down_page(QMouseEvent*)
{
    switch_page(1, QStringLiteral("progress"), progress_item);
}

void MainWindow::activate_settings_page(QMouseEvent*)
{
    switch_page(2, QStringLiteral("settings"), settings_item);
}

void MainWindow::activate_about_page(QMouseEvent*)
{
    switch_page(3, QStringLiteral("about"), about_item);
}

void MainWindow::deactivate_current()
{
    if (current_activated.isEmpty())
        return;
    if (IconLabel* item = menu_item(current_activated))
        item->deactivate();
    else
        hrd::log("Error: no matching activated menu item.");
    current_activated.clear();
}

void MainWindow::open_profile_settings_web(QMouseEvent*)
{
    // Returns at once; a browser that cannot be started is told in a message box.
    open_web_page(QUrl(SITE_URL() + QStringLiteral("/users/profile/")), this);
}

void MainWindow::show_sign_in_page()
{
    top_stack->setCurrentIndex(0);
}

void MainWindow::show_main_screen()
{
    top_stack->setCurrentIndex(1);
}
