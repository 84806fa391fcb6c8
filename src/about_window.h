#pragma once

// The about page: the program's version, a link to the vendor's help page and
// where the log file is (to send to support).

#include <QWidget>

class QLabel;

class AboutWidget : public QWidget {
    Q_OBJECT

public:
    explicit AboutWidget(QWidget* parent = nullptr);

    QLabel* title = nullptr;
    QLabel* version_label = nullptr;
    QLabel* help_link = nullptr;       // opens SITE_URL() + "/contacts/" in the browser
    QLabel* log_file_label = nullptr;  // "Log file: <path>", plain text the user can select and copy
};
