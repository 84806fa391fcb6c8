/*
 * Builds the settings page, whose fields are stored in two ways. The folder and the archive
 * deletion change only on screen until update_settings() stores them, while the run settings panel
 * stores its own rows through the same settings object. The last values read or saved are kept in
 * stored_dir_ and stored_delete_, and update_settings() hands them to the store step beside the
 * values shown. Verify all is passed on as a signal, with no work done here.
 */
#include "settings_window.h"

#include "config.h"
#include "core/log.h"
#include "run_settings_panel.h"
#include "toggle.h"
#include "utils.h"

#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

// The folder dialog sits behind dir_picker, so putting another function there lets
// open_dir_select() run without a modal dialog.
SettingsWidget::SettingsWidget(QWidget* parent)
    : QWidget(parent), dir_picker([](QWidget* owner, const QString& caption, const QString& start) {
          return QFileDialog::getExistingDirectory(owner, caption, start);
      }),
      app_settings(open_settings())
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 40, 20, 20);
    layout->setSpacing(50);

    auto* title_row = new QHBoxLayout();
    title_row->setContentsMargins(0, 0, 60, 0);
    title = make_page_title(QStringLiteral("Settings"), this);
    title_row->addWidget(title, 1, Qt::AlignLeft);
    layout->addLayout(title_row, 1);

    auto* panel = new QVBoxLayout();

    auto* dir_row = new QHBoxLayout();
    auto* saving_label = new QLabel(QStringLiteral("Saving files to:"), this);
    saving_label->setFont(scaled_font(12, true));
    dir_row->addWidget(saving_label, 0, Qt::AlignLeft);
    const QString stored = setting_save_dir_path(*app_settings);
    // A relative path is resolved against the working directory and tidied: "content" with /home/u
    // as the working directory is shown as /home/u/content.
    dir_path = new QLabel(QDir::cleanPath(QDir::current().absoluteFilePath(stored)), this);
    // A label otherwise guesses whether its text is markup, and a folder name may contain angle
    // brackets.
    dir_path->setTextFormat(Qt::PlainText);
    dir_path->setFont(scaled_font(11, true));
    dir_path->setStyleSheet(QStringLiteral("color: #FFFFFF"));
    // A long path gives way in a narrow window (the whole path is its tooltip)
    // rather than pushing Change out of sight.
    dir_path->setMinimumWidth(80);
    dir_path->setToolTip(dir_path->text());
    dir_row->addWidget(dir_path, 0, Qt::AlignLeft);
    dir_row->addStretch();
    change_button = new QPushButton(QStringLiteral("Change"), this);
    change_button->setFont(scaled_font(12, true));
    connect(change_button, &QPushButton::clicked, this, &SettingsWidget::open_dir_select);
    dir_row->addWidget(change_button, 0, Qt::AlignRight);
    panel->addLayout(dir_row);

    auto* delete_row = new QHBoxLayout();
    delete_check = new AnimatedToggle(this);
    delete_check->setFixedSize(76, 55);
    delete_check->setFont(scaled_font(12, true));
    delete_check->setStyleSheet(QStringLiteral("QCheckBox{margin-left: 20;}"));
    delete_row->addWidget(delete_check);
    delete_label = new QLabel(QStringLiteral("Delete .rar / .zip files after download is complete"), this);
    delete_label->setFont(scaled_font(12, true));
    delete_label->setWordWrap(true);
    delete_row->addWidget(delete_label);
    delete_check->setAccessibleName(delete_label->text());
    panel->addLayout(delete_row);

    // The speed limit and the background switch take effect as they change.
    run_settings = new RunSettingsPanel(*app_settings, this);
    // The panel works through a reference to *app_settings, so that object must not be replaced
    // while the page is in use.
    panel->addWidget(run_settings);
    // Reads every installed product's files and compares them with what was installed.
    auto* verify_row = new QHBoxLayout();
    verify_row->setContentsMargins(0, 0, 0, 0);
    auto* verify_label = new QLabel(QStringLiteral("Check the files of every installed product"), this);
    verify_label->setFont(scaled_font(12, true));
    verify_row->addWidget(verify_label);
    verify_row->addStretch();
    verify_all_button = new QPushButton(QStringLiteral("Verify all"), this);
    verify_all_button->setFont(scaled_font(12, true));
    connect(verify_all_button, &QPushButton::clicked, this, &SettingsWidget::verify_all_requested);
    verify_row->addWidget(verify_all_button, 0, Qt::AlignRight);
    panel->addLayout(verify_row);

    panel->addStretch(2);

    save_button = new QPushButton(QStringLiteral("Save Changes"), this);
    save_button->setFixedSize(250, 70);
    save_button->setFont(scaled_font(12, true));
    save_button->setStyleSheet(QStringLiteral("background-color: #387A83; color: #FFFFFF;"));
    connect(save_button, &QPushButton::clicked, this, &SettingsWidget::update_settings);
    panel->addWidget(save_button, 0, Qt::AlignCenter);

    panel->addStretch();
    // Stretch 9 against the title row's 1 gives the panel about nine tenths of the height.
    layout->addLayout(panel, 9);

    // Comes last because it needs delete_check to exist.
    load_settings();
}

void SettingsWidget::load_settings()
{
    stored_delete_ = setting_del_archives(*app_settings);
    stored_dir_ = setting_save_dir_path(*app_settings);
    delete_check->setChecked(stored_delete_);
}

void SettingsWidget::open_dir_select()
{
    // The picker opens at the home folder, not at the folder shown. An empty answer leaves the
    // label as it was.
    const QString chosen = dir_picker(this, QStringLiteral("Select Gearloft Output Directory"), QDir::homePath());
    if (!chosen.isEmpty()) {
        dir_path->setText(chosen);
        dir_path->setToolTip(chosen);
    }
}

void SettingsWidget::update_settings()
{
    hrd::log("Saving new settings...");
    // A field left as it was read does not overwrite what another copy of
    // the program saved meanwhile.
    app_settings->sync();
    // The earlier value goes in beside the new one: if the page read false and still shows false
    // while another copy saved true, the store keeps true.
    store_if_changed(*app_settings, QStringLiteral("del_archives"), stored_delete_, delete_check->isChecked());
    store_if_changed(*app_settings, QStringLiteral("save_dir_path"), stored_dir_, dir_path->text());
    // The sync above took in what others had saved; this one writes the new values out.
    app_settings->sync();
    // What was just saved becomes the basis for the next comparison. Otherwise a second save would
    // see the same difference again and could overwrite what another copy stored in between.
    stored_delete_ = delete_check->isChecked();
    stored_dir_ = dir_path->text();
    hrd::log("New settings saved.");
}
