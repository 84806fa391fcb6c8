#pragma once

// A painted on/off switch used in place of a check box: a rounded bar with a
// round handle. AnimatedToggle slides the handle and then shows a short
// translucent pulse around it.

#include <QBrush>
#include <QCheckBox>
#include <QColor>
#include <QPen>

class QParallelAnimationGroup;
class QPropertyAnimation;
class QSequentialAnimationGroup;

class Toggle : public QCheckBox {
    Q_OBJECT
    Q_PROPERTY(qreal handle_position READ handle_position WRITE set_handle_position)
    Q_PROPERTY(qreal pulse_radius READ pulse_radius WRITE set_pulse_radius)

public:
    explicit Toggle(QWidget* parent = nullptr, const QColor& bar_color = Qt::gray,
                    const QColor& checked_color = QColor(QStringLiteral("#387C86")),
                    const QColor& handle_color = Qt::white);

    QSize sizeHint() const override;                   // 58 x 45
    bool hitButton(const QPoint& pos) const override;  // the whole contents rectangle

    // 0 at the off end, 1 at the on end.
    qreal handle_position() const { return handle_position_; }
    void set_handle_position(qreal position);
    qreal pulse_radius() const { return pulse_radius_; }
    void set_pulse_radius(qreal radius);

public slots:
    // Connected to the check box's state change.
    virtual void handle_state_change(int value);

protected:
    void paintEvent(QPaintEvent* event) override;
    // Between placing the handle and filling the bar: room for a pulse.
    virtual void paint_pulse(QPainter& painter, const QPointF& handle_centre);

    QPen transparent_pen;
    QPen light_grey_pen;
    QBrush bar_brush;
    QBrush bar_checked_brush;
    QBrush handle_brush;
    QBrush handle_checked_brush;

private:
    qreal handle_position_ = 0;
    qreal pulse_radius_ = 0;
};

class AnimatedToggle : public Toggle {
    Q_OBJECT

public:
    explicit AnimatedToggle(QWidget* parent = nullptr,
                            const QColor& pulse_unchecked_color = QColor(QStringLiteral("#44999999")),
                            const QColor& pulse_checked_color = QColor(QStringLiteral("#4400B0EE")),
                            const QColor& bar_color = Qt::gray,
                            const QColor& checked_color = QColor(QStringLiteral("#387C86")),
                            const QColor& handle_color = Qt::white);

    QBrush pulse_unchecked_brush;
    QBrush pulse_checked_brush;
    QPropertyAnimation* animation;                // handle_position, in-out cubic, 200 ms
    QPropertyAnimation* pulse_anim;               // pulse_radius 10 -> 20, 350 ms
    QSequentialAnimationGroup* animations_group;  // slide, then pulse

public slots:
    // Stops the group, aims the slide at the new end and starts it again from
    // where the handle is.
    void handle_state_change(int value) override;

protected:
    void paint_pulse(QPainter& painter, const QPointF& handle_centre) override;
};
