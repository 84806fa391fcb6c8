#pragma once

// Keyboard use of a window, for every control in it, whatever unit made it:
// Return and Enter press a focused button as Space does, and the control
// that has the keyboard focus shows a ring around it while the keyboard is
// in use (a press of the mouse hides it until the next key). Controls that
// draw their own focus frame (the menu items) are left to it.

#include <QObject>
#include <QPointer>
#include <QWidget>

// A light rounded frame drawn around (or over) the focused control, above its
// neighbours; mouse presses go through it.
class FocusRing : public QWidget {
    Q_OBJECT

public:
    explicit FocusRing(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

class KeyboardHelp : public QObject {
    Q_OBJECT

public:
    // Serves `window` and the widgets inside it (not its dialogs); installs
    // itself on the application.
    explicit KeyboardHelp(QWidget* window);
    ~KeyboardHelp() override;

    // Marks a control that draws its own focus frame: no ring around it.
    static void set_draws_own_focus(QWidget* control);

    // The control the ring is drawn around now; null while no ring shows.
    QWidget* ring_target() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void focus_changed(QWidget* now);
    void place_ring();
    bool serves(const QWidget* widget) const;

    QWidget* window_;
    QPointer<QWidget> target_;
    QPointer<FocusRing> ring_;
    bool keyboard_in_use_ = false;
};
