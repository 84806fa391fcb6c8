#pragma once

// The about page: the program's version and a link to the vendor's help page.

#include <QWidget>

class QLabel;

class AboutWidget : public QWidget {
    Q_OBJECT

public:
    explicit AboutWidget(QWidget* parent = nullptr);

    QLabel* title = nullptr;
    QLabel* version_label = nullptr;
    QLabel* help_link = nullptr;  // opens SITE_URL() + "/contacts/" in the browser
};
