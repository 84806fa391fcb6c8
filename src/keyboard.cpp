/*
 * Shows a ring around the focused control of one window while the keyboard is in use, and lets
 * Return click buttons. An application-wide event filter switches keyboard_in_use_ on at a key
 * press and off at a mouse press, while focusChanged supplies target_. These changes end in
 * place_ring, which alone decides whether the ring shows and where.
 */
#include "keyboard.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QPainter>
#include <QVariant>

namespace {

const char* const kOwnFocusProperty = "draws_own_focus";
// The ring stands this far outside the control.
constexpr int kRingGap = 3;
const char* const kRingColour = "#E9E9E9";

}  // namespace

FocusRing::FocusRing(QWidget* parent) : QWidget(parent)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
}

void FocusRing::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(QString::fromLatin1(kRingColour)), 2));
    painter.setBrush(Qt::NoBrush);
    // The inset of 1 keeps the 2-pixel stroke inside the widget; with kRingGap at 3, 1 pixel stays
    // free between stroke and control.
    painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 8, 8);
}

KeyboardHelp::KeyboardHelp(QWidget* window) : QObject(window), window_(window)
{
    qApp->installEventFilter(this);
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) { focus_changed(now); });
}

KeyboardHelp::~KeyboardHelp()
{
    qApp->removeEventFilter(this);
    // The ring belongs to the control's parent widget, not to this object, so it could outlive it.
    delete ring_.data();
}

void KeyboardHelp::set_draws_own_focus(QWidget* control)
{
    control->setProperty(kOwnFocusProperty, true);
}

QWidget* KeyboardHelp::ring_target() const
{
    return ring_ && !ring_->isHidden() ? target_.data() : nullptr;
}

bool KeyboardHelp::serves(const QWidget* widget) const
{
    return widget && widget->window() == window_ && !qobject_cast<const QDialog*>(widget->window());
}

bool KeyboardHelp::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::KeyPress: {
        // Seen once per delivery, and a key goes up to the parents: act only
        // where it starts, at the focused control.
        auto* focus = QApplication::focusWidget();
        if (watched != focus || !serves(focus))
            break;
        if (!keyboard_in_use_) {
            keyboard_in_use_ = true;
            target_ = focus;
            place_ring();
        }
        auto* key = static_cast<QKeyEvent*>(event);
        auto* button = qobject_cast<QAbstractButton*>(focus);
        const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
        if (enter && button && button->isEnabled() && key->modifiers() == Qt::NoModifier) {
            // A held key clicks once: its repeats are swallowed too. A slot may destroy the
            // button, so nothing touches it after click().
            if (!key->isAutoRepeat())
                button->click();
            return true;
        }
        break;
    }
    case QEvent::MouseButtonPress:
        if (keyboard_in_use_ && serves(qobject_cast<QWidget*>(watched))) {
            keyboard_in_use_ = false;
            place_ring();
        }
        break;
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::ParentChange:
    case QEvent::EnabledChange:
        if (watched == target_)
            place_ring();
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

void KeyboardHelp::focus_changed(QWidget* now)
{
    target_ = serves(now) ? now : nullptr;
    place_ring();
}

void KeyboardHelp::place_ring()
{
    QWidget* target = target_.data();
    // The control needs a parent to hold the ring, must be reachable by Tab, and must not draw its
    // own focus as IconLabel does.
    const bool shown = keyboard_in_use_ && target && target->isVisible() && target->parentWidget()
                       && (target->focusPolicy() & Qt::TabFocus) && !target->property(kOwnFocusProperty).toBool();
    if (!shown) {
        if (ring_)
            ring_->hide();
        return;
    }
    // geometry() is in the parent's coordinates, so the ring must be a sibling of the control and
    // is rebuilt when focus enters another parent. A control at 10,10 sized 100x30 gets a ring at
    // 7,7 sized 106x36.
    if (!ring_ || ring_->parentWidget() != target->parentWidget()) {
        delete ring_.data();
        ring_ = new FocusRing(target->parentWidget());
    }
    ring_->setGeometry(target->geometry().adjusted(-kRingGap, -kRingGap, kRingGap, kRingGap));
    ring_->raise();
    ring_->show();
}
