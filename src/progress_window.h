#pragma once

// The progress page: one row widget (a label and a bar) per unfinished row of
// the progress table, in a scroll area. The main window builds the rows.

#include <QWidget>

class QLabel;
class QScrollArea;
class QVBoxLayout;

class ProgressWidget : public QWidget {
    Q_OBJECT

public:
    explicit ProgressWidget(QWidget* parent = nullptr);

    // Appends a row widget to the container.
    void add_progress(QWidget* widget);
    // Removes every item of the container; the widgets are deleted later.
    void clear_progress();

    // Row widgets now on the page, top to bottom.
    QList<QWidget*> rows() const;

    QLabel* title = nullptr;
    QScrollArea* scroll_area = nullptr;
    QWidget* container = nullptr;
    QVBoxLayout* container_layout = nullptr;
};
