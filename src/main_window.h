#pragma once

// The program's only top-level window: the sign-in page and the main screen
// (menu column, connection banner, content pages, footer) in a stacked layout,
// the menu items and page switching.

#include <QLabel>
#include <QMainWindow>
#include <QPixmap>
#include <QSettings>
#include <QSize>
#include <QString>
#include <memory>

class AboutWidget;
class QHBoxLayout;
class QLineEdit;
class QMouseEvent;
class QPushButton;
class QStackedLayout;
class QStackedWidget;
class QVBoxLayout;
class SettingsWidget;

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

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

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
    // Sign In button and Return in either field. For now: shows the main
    // screen on the catalogue page.
    void load_main_screen();
    // Logout. For now: shows the sign-in page.
    void return_to_login(QMouseEvent* event = nullptr);

    void show_sign_in_page();
    void show_main_screen();

    // ---- state ----
    std::unique_ptr<QSettings> app_settings;
    // (The progress table and the progress page's bars join here with
    // progress tracking.)
    int products_in_progress = 0;
    // Key of the active menu item: "products", "progress", "settings",
    // "about", or empty for none.
    QString current_activated;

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
    QWidget* progress_page = nullptr;  // 1
    SettingsWidget* settings_page = nullptr;  // 2
    AboutWidget* about_page = nullptr;  // 3

private:
    void register_fonts();
    void start_connectivity_watch();
    QWidget* build_login_page();
    QWidget* build_main_screen();
    QWidget* build_menu();
    QVBoxLayout* build_right_column();
    QStackedWidget* build_content_stack();
    QWidget* build_products_page();
    QWidget* build_progress_page();
    void switch_page(int index, const QString& key, IconLabel* item);
};
