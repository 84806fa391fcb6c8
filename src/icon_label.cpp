/*
 * Draws a menu item as a QLabel holding an icon label and a text label, with a FocusRing laid over
 * both. Mouse, keyboard and the accessibility action meet in trigger(), which only emits
 * clicked(); the item does not activate itself, so its owner must call activate() and
 * deactivate(). activated_ decides what hovering changes and what leaving restores. The frame
 * follows a separate flag, keyboard_focus_, which outlives the loss of focus.
 */
#include "icon_label.h"

#include "keyboard.h"

#include "config.h"
#include "utils.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>

namespace {

const char* const TINT_INACTIVE = "#9D9D9D";
const char* const TINT_ACTIVE = "#E9E9E9";
const char* const ITEM_STYLE_INACTIVE = "background-color: none; border-radius: 15%;";
const char* const ITEM_STYLE_ACTIVE = "background-color: #397B84; border-radius: 15%;";
const char* const ITEM_STYLE_HOVER = "background-color: #8D8D8D; border-radius: 15%;";
// Holds only until the first hover, activate() or deactivate() replaces it; from then on
// enterEvent and leaveEvent do the work of its hover rule.
const char* const TEXT_STYLE_INITIAL =
    "QLabel {color: #9D9D9D; border: none; outline: none; text-align: left;}:hover {color: #E9E9E9;}";
const char* const TEXT_STYLE_INACTIVE = "color: #9D9D9D;";
const char* const TEXT_STYLE_ACTIVE = "color: #E9E9E9;";
// Assistive tools see a menu item as a button named by its text, with a
// "press" action.
class IconLabelAccessible : public QAccessibleWidget {
public:
    explicit IconLabelAccessible(IconLabel* item) : QAccessibleWidget(item, QAccessible::Button) {}

    QStringList actionNames() const override { return QStringList{pressAction()} + QAccessibleWidget::actionNames(); }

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
    // The class name check is what makes the cast below valid. Null means the object is not ours,
    // and Qt goes on looking elsewhere.
    if (class_name == QLatin1String("IconLabel") && object && object->isWidgetType())
        return new IconLabelAccessible(static_cast<IconLabel*>(object));
    return nullptr;
}

}  // namespace

const QSize IconLabel::IconSize(36, 36);

IconLabel::IconLabel(const QString& icon_name, const QString& text, bool activated_init, QWidget* parent)
    : QLabel(parent), qta_id_(icon_name)
{
    // The factory serves the whole process, so the static initialiser installs it once, with the
    // first item, before the calls below can ask for that item's accessible interface.
    static const bool factory_installed = [] {
        QAccessible::installFactory(icon_label_accessible);
        return true;
    }();
    Q_UNUSED(factory_installed);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(10, 0, 0, 0);
    setStyleSheet(QString::fromLatin1(ITEM_STYLE_INACTIVE));
    KeyboardHelp::set_draws_own_focus(this);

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

    // Drawn over the item (above its icon and text) while it has keyboard focus.
    focus_frame_ = new FocusRing(this);
    // Hidden explicitly, since a child left alone would appear together with the item.
    focus_frame_->hide();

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
    activated_ = true;
}

void IconLabel::deactivate()
{
    set_icon_tint(QString::fromLatin1(TINT_INACTIVE));
    setStyleSheet(QString::fromLatin1(ITEM_STYLE_INACTIVE));
    text_label_->setStyleSheet(QString::fromLatin1(TEXT_STYLE_INACTIVE));
    activated_ = false;
}

void IconLabel::trigger()
{
    emit clicked();
}

void IconLabel::set_icon_tint(const QString& tint)
{
    icon_tint_ = tint;
    icon_label_->setPixmap(tinted_icon(qta_id_, QColor(tint), IconSize));
}

void IconLabel::enterEvent(QEvent* event)
{
    // An active item keeps its own background; only an inactive one gets the hover colour.
    // activated_ stays as it is, so leaveEvent can tell them apart.
    set_icon_tint(QString::fromLatin1(TINT_ACTIVE));
    setStyleSheet(QString::fromLatin1(activated_ ? ITEM_STYLE_ACTIVE : ITEM_STYLE_HOVER));
    text_label_->setStyleSheet(QString::fromLatin1(TEXT_STYLE_ACTIVE));
    QLabel::enterEvent(event);
}

void IconLabel::leaveEvent(QEvent* event)
{
    if (!activated_)
        deactivate();
    QLabel::leaveEvent(event);
}

void IconLabel::mousePressEvent(QMouseEvent* event)
{
    // Acts on the press, not the release, and with any mouse button; accepting stops the press
    // from going on to the parent.
    trigger();
    event->accept();
}

void IconLabel::keyPressEvent(QKeyEvent* event)
{
    // KeyboardHelp clicks only QAbstractButton controls on Return, and this is a QLabel, so the
    // keys are handled here.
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

void IconLabel::focusInEvent(QFocusEvent* event)
{
    // Focus that came from the keyboard shows the frame (and again when the
    // window comes back); a press with the mouse or focus the window placed
    // needs none.
    switch (event->reason()) {
    case Qt::TabFocusReason:
    case Qt::BacktabFocusReason:
    case Qt::ShortcutFocusReason:
        keyboard_focus_ = true;
        break;
    // The flag keeps its value: after Tab it is true, focusOutEvent hides the frame when the
    // window loses focus, and coming back shows it again; after a mouse click it is false and
    // stays so.
    case Qt::ActiveWindowFocusReason:
    case Qt::PopupFocusReason:
        break;
    default:
        keyboard_focus_ = false;
        break;
    }
    if (keyboard_focus_) {
        focus_frame_->setGeometry(rect());
        focus_frame_->raise();
        focus_frame_->show();
    }
    QLabel::focusInEvent(event);
}

void IconLabel::focusOutEvent(QFocusEvent* event)
{
    focus_frame_->hide();
    QLabel::focusOutEvent(event);
}

void IconLabel::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    // No layout manages the frame, so it has to follow the item's size here.
    focus_frame_->setGeometry(rect());
}

bool IconLabel::focus_frame_shown() const
{
    // isHidden() reads the frame's own state, so the answer holds even while the window is not on
    // screen.
    return !focus_frame_->isHidden();
}
