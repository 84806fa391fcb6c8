#pragma once

// The settings page's rows for the runs: "Limit download speed" (a switch and
// the limit in MB/s) and "Install in the background". Unlike the page's other
// fields they are stored and take effect the moment they change: a customer
// who limits the speed wants the line back now, not after "Save Changes".

#include <QWidget>

class AnimatedToggle;
class QDoubleSpinBox;
class QLabel;
class QSettings;

class RunSettingsPanel : public QWidget {
    Q_OBJECT

public:
    explicit RunSettingsPanel(QSettings& settings, QWidget* parent = nullptr);

    // Shows what the store holds and applies its limit.
    void load();

    AnimatedToggle* limit_check = nullptr;
    QLabel* limit_label = nullptr;
    QDoubleSpinBox* limit_box = nullptr;  // MB/s; enabled while the limit is on
    AnimatedToggle* background_check = nullptr;
    QLabel* background_label = nullptr;
    QLabel* background_hint = nullptr;

private:
    void limit_changed();
    void background_changed();

    QSettings& settings_;
    bool loading_ = false;
};
