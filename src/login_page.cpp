/*
 * Lays out the sign-in page, a column of controls beside a painted background, and turns the
 * button and the Return key in either field into one signal, sign_in_requested. The page does not
 * sign in by itself: the receiver reads username() and password(), and reports back through
 * set_busy and set_message. A name given to fill_username also decides where the focus goes at the
 * next show.
 */
#include "login_page.h"

#include "config.h"
#include "utils.h"

#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QToolButton>
#include <QVBoxLayout>

// Shrinks with its layout but is not enlarged: the picture's own size is the maximum. A null
// picture gets a maximum of 0 by 0 and so takes up no room.
FittedPicture::FittedPicture(const QPixmap& picture, QWidget* parent) : QWidget(parent), picture_(picture)
{
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    setMaximumSize(picture_.isNull() ? QSize(0, 0) : picture_.size());
}

QSize FittedPicture::sizeHint() const
{
    return picture_.size();
}

// Lets the layout squeeze the picture down to 60 by 60, or less if it is smaller: 250x125 gives
// 60x60, 40x30 stays 40x30.
QSize FittedPicture::minimumSizeHint() const
{
    return picture_.size().boundedTo(QSize(60, 60));
}

void FittedPicture::paintEvent(QPaintEvent*)
{
    if (picture_.isNull())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // Fits the picture inside the widget and centres it: 250x125 in a 100x100 widget is drawn as
    // 100x50 at (0, 25).
    const QSize size = picture_.size().scaled(this->size(), Qt::KeepAspectRatio);
    const QRect target(QPoint((width() - size.width()) / 2, (height() - size.height()) / 2), size);
    painter.drawPixmap(target, picture_);
}

LoginWidget::LoginWidget(QWidget* parent)
    : QWidget(parent), background_(resource_path(QStringLiteral("./images/login_back.png")))
{
}

void LoginWidget::paintEvent(QPaintEvent* event)
{
    {
        // The inner block ends this painter before the base class handles the event, as a widget
        // may have just one active painter at a time.
        QPainter painter(this);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        // Stretched to the whole widget, without keeping the picture's proportions.
        painter.drawPixmap(rect(), background_);
    }
    QWidget::paintEvent(event);
}

LoginPage::LoginPage(QWidget* parent) : QWidget(parent)
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // Left column: heading, fields, button, message, picture, links.
    auto* login_column = new QWidget(this);
    // A style without a selector also reaches the child widgets, which is why the fields and the
    // button set their own background.
    login_column->setStyleSheet(QStringLiteral("background-color: #5B5B5B;"));
    auto* column = new QVBoxLayout(login_column);
    column->setSpacing(30);
    // Kept because resizeEvent changes the spacing of this layout later.
    column_ = column;

    auto* heading = new QHBoxLayout();
    auto* logo = new QLabel(login_column);
    logo->setPixmap(svg_pixmap(resource_path(QStringLiteral("./images/halvorn_logo_vector.svg")), QSize(80, 80)));
    logo->setAlignment(Qt::AlignCenter);
    heading->addWidget(logo, 25);
    auto* login_heading = new QLabel(QStringLiteral("HALVORN RAZARUDO DOWNLOADER"), login_column);
    login_heading->setFont(scaled_font(7));
    login_heading->setStyleSheet(QStringLiteral("color: #BFBFBF;"));
    heading->addWidget(login_heading, 75);
    column->addLayout(heading);

    const QString field_style =
        QStringLiteral("background-color: white; color: black; padding-left: 6; border-radius: 10%;");
    // Builds both fields alike. The placeholder doubles as the accessible name, since no separate
    // label stands beside a field.
    auto make_field = [&](const QString& placeholder) {
        auto* field = new QLineEdit(login_column);
        field->setPlaceholderText(placeholder);
        field->setAccessibleName(placeholder);
        field->setStyleSheet(field_style);
        field->setFont(scaled_font(12, true));
        field->setFixedSize(360, 40);
        // Creates the tool button that the search below looks for, so it has to come first.
        field->setClearButtonEnabled(true);
        // The clear button has no text of its own: name it for assistive tools.
        for (QToolButton* clear : field->findChildren<QToolButton*>())
            clear->setAccessibleName(QStringLiteral("Clear ") + placeholder);
        column->addWidget(field, 0, Qt::AlignHCenter);
        return field;
    };
    username_input_ = make_field(QStringLiteral("Username"));
    password_input_ = make_field(QStringLiteral("Password"));
    password_input_->setEchoMode(QLineEdit::Password);

    sign_in_button_ = new QPushButton(QStringLiteral("Sign In"), login_column);
    sign_in_button_->setFixedSize(360, 40);
    sign_in_button_->setFont(scaled_font(10, true));
    sign_in_button_->setStyleSheet(QStringLiteral("background-color: #3B7179; border-radius: 10%;"));
    column->addWidget(sign_in_button_, 0, Qt::AlignHCenter);

    login_message_ = new QLabel(QString(), login_column);
    // Plain text, so markup in a message is shown as written and not interpreted.
    login_message_->setTextFormat(Qt::PlainText);
    // As wide as the fields; a long message wraps rather than being cut.
    login_message_->setFixedWidth(360);
    // Room for a short message is reserved even while there is none, so the controls below do not
    // jump when one appears.
    login_message_->setMinimumHeight(40);
    login_message_->setWordWrap(true);
    login_message_->setAlignment(Qt::AlignCenter);
    login_message_->setFont(scaled_font(7, true));
    login_message_->setStyleSheet(QStringLiteral("color: red; text-align: center;"));
    column->addWidget(login_message_, 0, Qt::AlignHCenter);

    // This stretch and the one after the picture share the spare height, which keeps the picture
    // midway between the message and the links.
    column->addStretch();
    QFile picture_file(resource_path(QStringLiteral("./images/login_logo.png")));
    QPixmap picture;
    // A file that cannot be opened or decoded leaves the picture null, and the page is shown
    // without it. Otherwise it is fitted into 250 by 250: 500x250 becomes 250x125.
    if (picture_file.open(QIODevice::ReadOnly) && picture.loadFromData(picture_file.readAll()))
        picture = picture.scaled(250, 250, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    auto* login_picture = new FittedPicture(picture, login_column);
    column->addWidget(login_picture, 0, Qt::AlignHCenter);
    column->addStretch();

    // Escaped for use inside the links' HTML; the plain address passed as the second argument must
    // stay unescaped.
    const QString site = SITE_URL().toHtmlEscaped();
    auto* sign_up_link = new LinkLabel(QStringLiteral("Don't have an account? <a href=\"%1/users/register/\" "
                                                      "style=\"color: white; text-decoration: none;\">Sign up</a>")
                                           .arg(site),
                                       SITE_URL() + QStringLiteral("/users/register/"), login_column);
    sign_up_link->setFont(scaled_font(10, true));
    sign_up_link->setStyleSheet(QStringLiteral("text-decoration: none; margin-left: 25%; color: #BFBFBF;"));
    sign_up_link->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // Named explicitly, because the label's own text contains markup.
    sign_up_link->setAccessibleName(QStringLiteral("Don't have an account? Sign up"));
    column->addWidget(sign_up_link);

    auto* forgot_password_link = new LinkLabel(QStringLiteral("<a href=\"%1/users/changepassword/\" style=\"color: "
                                                              "#BFBFBF; text-decoration: none;\">Forgot password?</a>")
                                                   .arg(site),
                                               SITE_URL() + QStringLiteral("/users/changepassword/"), login_column);
    forgot_password_link->setFont(scaled_font(10, true));
    forgot_password_link->setStyleSheet(QStringLiteral("text-decoration: none; margin-left: 25%;"));
    forgot_password_link->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    forgot_password_link->setAccessibleName(QStringLiteral("Forgot password?"));
    column->addWidget(forgot_password_link);

    // The two empty widgets keep the links off the bottom edge, as each brings one more layout
    // spacing with it.
    column->addWidget(new QWidget(login_column));
    column->addWidget(new QWidget(login_column));

    // The stretches share the width 25 to 75, about 400 and 1200 of 1600 pixels. The fixed 360
    // pixel fields keep the column from getting narrower than they are.
    layout->addWidget(login_column, 25);

    // Right column: the background picture.
    auto* login_widget = new LoginWidget(this);
    layout->addWidget(login_widget, 75);

    connect(sign_in_button_, &QPushButton::clicked, this, &LoginPage::sign_in_requested);
    connect(username_input_, &QLineEdit::returnPressed, this, &LoginPage::sign_in_requested);
    connect(password_input_, &QLineEdit::returnPressed, this, &LoginPage::sign_in_requested);
}

// The limit is a height of 700: at 699 the spacing is 10, at 700 it is 30 again.
void LoginPage::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // A short window keeps the controls whole by giving up the air between them.
    column_->setSpacing(height() < 700 ? 10 : 30);
}

QString LoginPage::username() const
{
    return username_input_->text();
}

QString LoginPage::password() const
{
    return password_input_->text();
}

// Empties the fields alone; a message on the page stays until set_message replaces it.
void LoginPage::clear_fields()
{
    username_input_->clear();
    password_input_->clear();
}

// Does not move the focus on a page already visible; that waits for the next showEvent. An empty
// name cancels an earlier request.
void LoginPage::fill_username(const QString& username)
{
    username_input_->setText(username);
    // The focus goes to the password when the page is shown.
    password_first_ = !username.isEmpty();
}

void LoginPage::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Works once per fill_username: the flag is cleared here, so later shows leave the focus where
    // it is.
    if (password_first_) {
        password_first_ = false;
        password_input_->setFocus(Qt::OtherFocusReason);
    }
}

QString LoginPage::message() const
{
    return login_message_->text();
}

void LoginPage::set_message(const QString& text)
{
    login_message_->setText(text);
}

// The accessible name was not derived from the text once set, so both are changed together.
void LoginPage::set_busy(bool busy)
{
    busy_ = busy;
    const QString text = busy ? QStringLiteral("Signing in\u2026") : QStringLiteral("Sign In");
    sign_in_button_->setText(text);
    sign_in_button_->setAccessibleName(text);
    sign_in_button_->setEnabled(!busy);
}
