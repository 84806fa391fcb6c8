#pragma once

// The progress page: one row widget (a label, a bar and a figures line) per
// unfinished row of the progress table, in a scroll area. Rows of a product's
// runs stand together under the product's title, the product with the newest
// run on top and, inside it, the newest run's rows first. The main window
// builds the rows.

#include <QMap>
#include <QWidget>
#include <functional>
#include <map>

class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

class ProgressWidget : public QWidget {
    Q_OBJECT

public:
    explicit ProgressWidget(QWidget* parent = nullptr);

    // Appends a row widget to the container (a row of no product).
    void add_progress(QWidget* widget);
    // Puts a row widget into its product's group, made on first use: the
    // group moves above every group of older runs, and the row above the rows
    // of older runs of the product.
    void add_row(QWidget* widget, const QString& product, int run);
    // The line under a product's title (why its last run stopped); empty
    // hides it. Nothing when the product has no group on the page.
    void set_group_status(const QString& product, const QString& text);
    // Takes one row widget off the page (deleted later); a product's group
    // left without rows goes too.
    void remove_row(QWidget* widget);
    // Removes every item of the container; the widgets are deleted later.
    void clear_progress();

    // Row widgets now on the page, top to bottom.
    QList<QWidget*> rows() const;
    // Products with a group on the page, top to bottom.
    QStringList groups() const;
    QString group_status(const QString& product) const;
    // The rows of one product's group, top to bottom.
    QList<QWidget*> group_rows(const QString& product) const;

    QLabel* title = nullptr;
    // Beside the title: every run paused (their bytes kept), and taken up again.
    QPushButton* pause_all_button = nullptr;
    QPushButton* resume_all_button = nullptr;
    QScrollArea* scroll_area = nullptr;
    QWidget* container = nullptr;
    QVBoxLayout* container_layout = nullptr;

private:
    struct Group {
        QWidget* box = nullptr;
        QVBoxLayout* layout = nullptr;
        QLabel* heading = nullptr;
        QLabel* status = nullptr;
        int newest_run = 0;
        std::map<int, int, std::greater<int>> rows_of_run;  // run -> its rows on the page, newest run first
    };
    static constexpr int kRowsFrom = 2;  // a group's layout: heading, status, then its rows
    Group& group_for(const QString& product);
    void place_group(Group& group);

    QMap<QString, Group> groups_;
};
