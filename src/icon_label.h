#pragma once

#include <QLabel>
#include <QSize>
#include <QString>

class QEvent;
class QFocusEvent;
class QKeyEvent;
class QMouseEvent;
class QResizeEvent;

// A menu item: a Font Awesome icon and a text side by side. Pressing it (or
// Space / Return while it has focus, or the accessibility "press" action)
// emits clicked(). For assistive tools it is a button named by its text.
// Focus from the keyboard shows a frame around the item.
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

    QString qta_id() const { return qta_id_; }  // icon name in the Font Awesome 5 Solid set
    bool activated() const { return activated_; }

    // Current looks, for checks.
    QString icon_tint() const { return icon_tint_; }
    QLabel* icon_label() const { return icon_label_; }
    QLabel* text_label() const { return text_label_; }
    bool focus_frame_shown() const;

signals:
    void clicked();

protected:
    void enterEvent(QEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void set_icon_tint(const QString& tint);

    QString qta_id_;
    bool activated_ = false;
    QString icon_tint_;
    QLabel* icon_label_ = nullptr;
    QLabel* text_label_ = nullptr;
    QWidget* focus_frame_ = nullptr;
    bool keyboard_focus_ = false;  // the item's focus came from the keyboard
};
