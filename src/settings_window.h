#pragma once

// The settings page: the content directory and whether archives are deleted
// after extraction. Choices are stored by "Save Changes" and at session end.

#include <QSettings>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>

class AnimatedToggle;
class QLabel;
class QPushButton;
class RunSettingsPanel;

class SettingsWidget : public QWidget {
    Q_OBJECT

public:
    explicit SettingsWidget(QWidget* parent = nullptr);

    // Opens the directory picker; a chosen folder replaces dir_path's text.
    void open_dir_select();
    // Sets delete_check from the store.
    void load_settings();
    // Stores del_archives and save_dir_path (the text of dir_path): each one
    // that differs from what the page read or last stored, or that the store
    // lacks.
    void update_settings();

    // The directory picker: (parent, title, start folder) -> chosen folder,
    // empty when cancelled. QFileDialog::getExistingDirectory by default.
    std::function<QString(QWidget*, const QString&, const QString&)> dir_picker;

    std::unique_ptr<QSettings> app_settings;
    QLabel* title = nullptr;
    QLabel* dir_path = nullptr;
    QPushButton* change_button = nullptr;
    AnimatedToggle* delete_check = nullptr;
    QLabel* delete_label = nullptr;
    QPushButton* save_button = nullptr;
    QPushButton* verify_all_button = nullptr;
    RunSettingsPanel* run_settings = nullptr;  // speed limit and background switch

signals:
    // "Verify all": every installed product is checked, one after another.
    void verify_all_requested();

private:
    // The two values as the page last read or stored them.
    bool stored_delete_ = false;
    QString stored_dir_;
};
