/*
 * Draws a check box as a sliding switch. A state change moves the handle's position between 0
 * (left, off) and 1 (right, on), at once in the plain switch and by animation in the animated one.
 * Each new position or pulse radius asks for a repaint, and paintEvent() works out the bar and
 * handle from the widget's current size.
 */
#include "toggle.h"

#include <QEasingCurve>
#include <QPainter>
#include <QPropertyAnimation>
#include <QSequentialAnimationGroup>
#include <cmath>

Toggle::Toggle(QWidget* parent, const QColor& bar_color, const QColor& checked_color, const QColor& handle_color)
    : QCheckBox(parent), transparent_pen(Qt::transparent), light_grey_pen(Qt::lightGray), bar_brush(bar_color),
      bar_checked_brush(checked_color.lighter()), handle_brush(handle_color), handle_checked_brush(checked_color)
{
    setContentsMargins(8, 0, 8, 0);
    connect(this, &QCheckBox::stateChanged, this, &Toggle::handle_state_change);
}

QSize Toggle::sizeHint() const
{
    return QSize(58, 45);
}

bool Toggle::hitButton(const QPoint& pos) const
{
    // The whole area inside the margins takes clicks, not just the part where a plain check box
    // has its indicator and text.
    return contentsRect().contains(pos);
}

void Toggle::set_handle_position(qreal position)
{
    handle_position_ = position;
    update();
}

void Toggle::set_pulse_radius(qreal radius)
{
    pulse_radius_ = radius;
    update();
}

void Toggle::handle_state_change(int value)
{
    set_handle_position(value ? 1 : 0);
}

void Toggle::paint_pulse(QPainter&, const QPointF&) {}

void Toggle::paintEvent(QPaintEvent*)
{
    const QRect r = contentsRect();
    // Rounded to the nearest whole number, halves to even.
    const qreal h = std::nearbyint(0.24 * r.height());

    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(transparent_pen);

    QRectF bar(0, 0, r.width() - h, 0.40 * r.height());
    bar.moveCenter(QRectF(r).center());
    const qreal rounding = bar.height() / 2;

    // Keeps the handle inside at both ends: with contents 60 wide and 55 high, h is 13, so the
    // centre travels 34, from 13 to 47.
    const qreal trail_length = r.width() - 2 * h;
    const QPointF handle_centre(r.x() + h + trail_length * handle_position_, bar.center().y());

    // Painted first, so the bar and the handle cover the middle of the pulse.
    paint_pulse(painter, handle_centre);

    if (isChecked()) {
        painter.setBrush(bar_checked_brush);
        painter.drawRoundedRect(bar, rounding, rounding);
        painter.setBrush(handle_checked_brush);
    } else {
        painter.setBrush(bar_brush);
        painter.drawRoundedRect(bar, rounding, rounding);
        painter.setPen(light_grey_pen);
        painter.setBrush(handle_brush);
    }
    painter.drawEllipse(handle_centre, h, h);
}

AnimatedToggle::AnimatedToggle(QWidget* parent, const QColor& pulse_unchecked_color, const QColor& pulse_checked_color,
                               const QColor& bar_color, const QColor& checked_color, const QColor& handle_color)
    : Toggle(parent, bar_color, checked_color, handle_color), pulse_unchecked_brush(pulse_unchecked_color),
      pulse_checked_brush(pulse_checked_color), animation(new QPropertyAnimation(this, "handle_position", this)),
      pulse_anim(new QPropertyAnimation(this, "pulse_radius", this)),
      animations_group(new QSequentialAnimationGroup(this))
{
    set_pulse_radius(0);

    animation->setEasingCurve(QEasingCurve::InOutCubic);
    animation->setDuration(200);

    pulse_anim->setDuration(350);
    pulse_anim->setStartValue(10.0);
    pulse_anim->setEndValue(20.0);

    // The group plays them in this order: the 200 ms slide, then the 350 ms pulse.
    animations_group->addAnimation(animation);
    animations_group->addAnimation(pulse_anim);
}

void AnimatedToggle::handle_state_change(int value)
{
    // A switch flipped back in mid-slide turns round where it is: stopped at 0.6, it runs from 0.6
    // to 0.
    animations_group->stop();
    animation->setEndValue(value ? 1.0 : 0.0);
    // No start value: the slide begins at the handle's current position.
    animations_group->start();
}

void AnimatedToggle::paint_pulse(QPainter& painter, const QPointF& handle_centre)
{
    // The radius keeps its last value when the pulse ends, so without this test a circle would
    // stay around the handle.
    if (pulse_anim->state() != QAbstractAnimation::Running)
        return;
    painter.setBrush(isChecked() ? pulse_checked_brush : pulse_unchecked_brush);
    painter.drawEllipse(handle_centre, pulse_radius(), pulse_radius());
}
