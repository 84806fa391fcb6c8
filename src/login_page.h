#pragma once

// The sign-in page: the heading, the user name and password fields, the
// Sign In button, the message line, the picture, the sign-up and password
// links, and the picture panel beside them.

#include <QPixmap>
#include <QString>
#include <QWidget>

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

// A picture drawn as large as its room allows, up to its own size, with its
// aspect kept: it gives way when the window is short.
class FittedPicture : public QWidget {
    Q_OBJECT

public:
    explicit FittedPicture(const QPixmap& picture, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPixmap picture_;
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

// Sign In and Return in either field emit sign_in_requested(); the main
// window does the signing in and writes the message line.
class LoginPage : public QWidget {
    Q_OBJECT

public:
    explicit LoginPage(QWidget* parent = nullptr);

    QString username() const;
    QString password() const;
    void clear_fields();
    // Fills in a remembered user name; the password field takes the focus.
    void fill_username(const QString& username);

    // The message line (plain text), e.g. why the last sign-in failed.
    QString message() const;
    void set_message(const QString& text);

    // While a sign-in is under way Sign In is disabled and reads "Signing in…".
    void set_busy(bool busy);
    bool busy() const { return busy_; }

signals:
    void sign_in_requested();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    bool busy_ = false;
    bool password_first_ = false;
    QVBoxLayout* column_ = nullptr;
    QLineEdit* username_input_ = nullptr;
    QLineEdit* password_input_ = nullptr;
    QPushButton* sign_in_button_ = nullptr;
    QLabel* login_message_ = nullptr;
};
