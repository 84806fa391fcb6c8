/*
 * Builds the two rows for the runs and stores each change as it happens. The constructor fills the
 * widgets through load() and only then connects them; from there a change goes from the widget to
 * its slot, into the store, and for the speed limit on to the shared limiter. While load() sets
 * the widgets, loading_ keeps the slots from storing anything. The settings are held by reference,
 * so the caller's object has to stay alive while the panel is in use.
 */
#include "run_settings_panel.h"

#include "config.h"
#include "core/log.h"
#include "run_settings.h"
#include "toggle.h"

#include <QDoubleSpinBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QSettings>
#include <QVBoxLayout>

namespace {

const char* const kLimitBoxStyle = "QDoubleSpinBox {background-color: #585858; color: #FFFFFF; border: none; "
                                   "border-radius: 8px; padding: 4px 12px;} "
                                   "QDoubleSpinBox:disabled {background-color: #4A4A4A; color: #8A8A8A;}";

AnimatedToggle* make_switch(QWidget* parent)
{
    auto* toggle = new AnimatedToggle(parent);
    toggle->setFixedSize(76, 55);
    toggle->setFont(scaled_font(12, true));
    toggle->setStyleSheet(QStringLiteral("QCheckBox{margin-left: 20;}"));
    return toggle;
}

QLabel* make_label(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setFont(scaled_font(12, true));
    return label;
}

}  // namespace

RunSettingsPanel::RunSettingsPanel(QSettings& settings, QWidget* parent) : QWidget(parent), settings_(settings)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // As far apart as the page's rows, and the switches' labels as far from
    // their switches as the archive deletion's label is from its own.
    layout->setSpacing(24);
    constexpr int kLabelGap = 50;

    auto* limit_row = new QHBoxLayout();
    limit_row->setSpacing(0);
    limit_check = make_switch(this);
    limit_row->addWidget(limit_check);
    limit_row->addSpacing(kLabelGap);
    limit_label = make_label(QStringLiteral("Limit download speed"), this);
    limit_row->addWidget(limit_label);
    limit_check->setAccessibleName(limit_label->text());
    limit_box = new QDoubleSpinBox(this);
    // The box clamps what it is given to its range, so the range has to be in place before load()
    // sets the stored limit.
    limit_box->setRange(hrd::kSpeedLimitMinMB, hrd::kSpeedLimitMaxMB);
    // Rounds the value itself, not just its display: 2.34 put into the box reads back as 2.3.
    limit_box->setDecimals(1);
    limit_box->setSingleStep(0.5);
    limit_box->setSuffix(QStringLiteral(" MB/s"));
    limit_box->setFont(scaled_font(12, true));
    limit_box->setStyleSheet(QString::fromLatin1(kLimitBoxStyle));
    limit_box->setMinimumWidth(140);
    // Typed, or stepped with the arrow keys and the wheel; the small arrow
    // buttons would not take the page's looks.
    limit_box->setButtonSymbols(QAbstractSpinBox::NoButtons);
    // Typing "25" is one change, not a limit of 2 MB/s on the way.
    limit_box->setKeyboardTracking(false);
    limit_box->setAccessibleName(QStringLiteral("Download speed limit in MB/s"));
    limit_row->addSpacing(16);
    limit_row->addWidget(limit_box);
    limit_row->addStretch();
    layout->addLayout(limit_row);

    auto* background_row = new QHBoxLayout();
    background_row->setSpacing(0);
    background_check = make_switch(this);
    background_row->addWidget(background_check);
    background_row->addSpacing(kLabelGap);
    auto* background_text = new QVBoxLayout();
    background_text->setSpacing(2);
    background_label = make_label(QStringLiteral("Install in the background"), this);
    background_text->addWidget(background_label);
    background_hint = new QLabel(QStringLiteral("Gives way to your other programs while you record and play."), this);
    background_hint->setFont(scaled_font(10));
    background_hint->setStyleSheet(QStringLiteral("color: #BDBDBD"));
    background_hint->setWordWrap(true);
    background_hint->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Two lines at least: a page short of height would otherwise squeeze the
    // wrapped text into one line's room.
    background_hint->setMinimumHeight(2 * background_hint->fontMetrics().lineSpacing());
    background_text->addWidget(background_hint);
    background_row->addLayout(background_text, 1);
    background_check->setAccessibleName(background_label->text());
    background_check->setAccessibleDescription(background_hint->text());
    layout->addLayout(background_row);

    // Never shorter than its rows: the page's stretches give way first.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    // Taken once, with both rows already in the layout; rows added after this line would not
    // count.
    setMinimumHeight(sizeHint().height());

    load();
    connect(limit_check, &QCheckBox::toggled, this, &RunSettingsPanel::limit_changed);
    connect(limit_box, qOverload<double>(&QDoubleSpinBox::valueChanged), this, &RunSettingsPanel::limit_changed);
    connect(background_check, &QCheckBox::toggled, this, &RunSettingsPanel::background_changed);
}

void RunSettingsPanel::load()
{
    // Setting a widget to a different value emits its signal. Without the flag, the switch
    // changing first would store the box's old number before the new one is read: with 10 in the
    // store and 5 in the box, 5 would overwrite 10.
    loading_ = true;
    limit_check->setChecked(setting_speed_limit_on(settings_));
    limit_box->setValue(setting_speed_limit_mb(settings_));
    // Needed here too: the constructor loads before the signals are connected, and a switch that
    // keeps its state emits none.
    limit_box->setEnabled(limit_check->isChecked());
    background_check->setChecked(setting_in_background(settings_));
    loading_ = false;
    // Works from the store, not the widgets, so clamping or rounding in the box does not alter the
    // limit applied.
    apply_speed_limit(settings_);
}

void RunSettingsPanel::limit_changed()
{
    // Ahead of the loading_ test, so the box follows the switch during a load as well.
    limit_box->setEnabled(limit_check->isChecked());
    if (loading_)
        return;
    // Both values are written whichever one changed, so the number is kept while the limit is off.
    settings_.setValue(QStringLiteral("speed_limit_on"), limit_check->isChecked());
    settings_.setValue(QStringLiteral("speed_limit_mb"), limit_box->value());
    settings_.sync();
    apply_speed_limit(settings_);
}

void RunSettingsPanel::background_changed()
{
    if (loading_)
        return;
    settings_.setValue(QStringLiteral("in_background"), background_check->isChecked());
    // Writes the change out now, where another copy of the program can read it. No run has to be
    // told: install_in_background() reads the store whenever it is asked.
    settings_.sync();
    hrd::log(QStringLiteral("Install in the background:"), background_check->isChecked());
}
