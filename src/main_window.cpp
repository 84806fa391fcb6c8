#include "main_window.h"

#include "about_window.h"
#include "config.h"
#include "core/log.h"
#include "settings_window.h"
#include "utils.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QDesktopServices>
#include <QFile>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QStackedLayout>
#include <QStackedWidget>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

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

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent)
{
    // 1. State and the settings store.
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

MainWindow::~MainWindow() = default;

void MainWindow::register_fonts()
{
    for (const char* file : {"Roboto-Regular.ttf", "Roboto-Bold.ttf"}) {
        const int id = QFontDatabase::addApplicationFont(resource_path(QString::fromLatin1(file)));
        hrd::log(QFontDatabase::applicationFontFamilies(id));
    }
}

void MainWindow::start_connectivity_watch()
{
    // The 5-second connectivity watch (RepeatedTimer driving the
    // InternetChecker, whose has_internet signal reaches check_internet)
    // starts here, before the pages are built.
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
    // The catalogue page (tool row, grid of cards) is built here; until then
    // the page holds its title.
    auto* page = new QWidget();
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(20, 40, 20, 20);
    layout->setSpacing(20);
    layout->addWidget(make_page_title(QStringLiteral("My Products"), page, CATALOGUE_TITLE_STYLE), 0, Qt::AlignLeft);
    layout->addStretch();
    return page;
}

QWidget* MainWindow::build_progress_page()
{
    // The progress page (one bar per unfinished row) is built here; until
    // then the page holds its title.
    auto* page = new QWidget();
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(20, 40, 20, 20);
    layout->setSpacing(50);
    auto* title_row = new QHBoxLayout();
    title_row->setContentsMargins(0, 0, 60, 0);
    title_row->addWidget(make_page_title(QStringLiteral("Progress"), page), 1, Qt::AlignLeft);
    layout->addLayout(title_row);
    layout->addStretch();
    return page;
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
    QDesktopServices::openUrl(QUrl(SITE_URL() + QStringLiteral("/users/profile/")));
}

void MainWindow::load_main_screen()
{
    show_main_screen();
    activate_products_page(nullptr);
}

void MainWindow::return_to_login(QMouseEvent*)
{
    show_sign_in_page();
}

void MainWindow::show_sign_in_page()
{
    top_stack->setCurrentIndex(0);
}

void MainWindow::show_main_screen()
{
    top_stack->setCurrentIndex(1);
}
