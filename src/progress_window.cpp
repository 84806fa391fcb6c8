/*
 * Builds the progress page and keeps its rows in two levels of box layouts: the container holds
 * the group boxes first and loose rows after them, and a box holds a heading, a status line and
 * then its rows by run. add_row finds or makes the group, slots the row in by run number and has
 * the box moved when its newest run changes; remove_row undoes this and drops an emptied group.
 * The groups_ map and the layouts describe the same widgets, so both must change together.
 */
#include "progress_window.h"

#include "config.h"
#include "utils.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QVariant>
#include <algorithm>

namespace {

// Marks a group's box, so a walk over the container can tell it from a loose row.
const char* const kGroupProperty = "progress_group";
// Holds a row's run number, which remove_row reads back to lower the right count in rows_of_run.
const char* const kRunProperty = "progress_run";
const char* const kHeadingStyle = "color: #E9E9E9;";
const char* const kGroupStatusStyle = "color: #F2B8A0;";
const char* const kRunButtonStyle = "QPushButton {background-color: #387A83; color: #FFFFFF; border-radius: 15px;} "
                                    "QPushButton:disabled {background-color: #4F4F4F; color: #9A9A9A;}";

QPushButton* make_run_button(const QString& text, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setFont(scaled_font(12, true));
    button->setStyleSheet(QString::fromLatin1(kRunButtonStyle));
    button->setFixedSize(150, 44);
    button->setAccessibleName(text);
    button->setEnabled(false);  // until something runs or is paused
    return button;
}

}  // namespace

ProgressWidget::ProgressWidget(QWidget* parent) : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 40, 20, 20);
    layout->setSpacing(50);

    auto* title_row = new QHBoxLayout();
    title_row->setContentsMargins(0, 0, 60, 0);
    title = make_page_title(QStringLiteral("Progress"), this);
    title_row->addWidget(title, 1, Qt::AlignLeft);
    pause_all_button = make_run_button(QStringLiteral("Pause all"), this);
    resume_all_button = make_run_button(QStringLiteral("Resume all"), this);
    auto* run_buttons = new QHBoxLayout();
    run_buttons->setSpacing(16);
    run_buttons->addWidget(pause_all_button);
    run_buttons->addWidget(resume_all_button);
    title_row->addLayout(run_buttons);
    layout->addLayout(title_row);

    scroll_area = new QScrollArea(this);
    scroll_area->setWidgetResizable(true);
    scroll_area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll_area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_area->setStyleSheet(QStringLiteral("border: none;"));

    // Made without a parent because setWidget below hands it to the scroll area, which then owns
    // it.
    container = new QWidget();
    container->setStyleSheet(QStringLiteral("background-color: #414141; border-radius: 15%;"));
    container_layout = new QVBoxLayout(container);
    container_layout->setAlignment(Qt::AlignTop);
    container_layout->setContentsMargins(25, 25, 25, 25);
    container_layout->setDirection(QBoxLayout::TopToBottom);
    scroll_area->setWidget(container);
    layout->addWidget(scroll_area);
}

void ProgressWidget::add_progress(QWidget* widget)
{
    container_layout->addWidget(widget);
}

// The reference points into groups_, so it must not be used after that entry is erased. The box of
// a new group is not in the container yet; add_row places it.
ProgressWidget::Group& ProgressWidget::group_for(const QString& product)
{
    auto it = groups_.find(product);
    if (it != groups_.end())
        return it.value();
    Group group;
    group.box = new QWidget();
    group.box->setProperty(kGroupProperty, true);
    group.box->setAccessibleName(product);
    group.layout = new QVBoxLayout(group.box);
    group.layout->setContentsMargins(0, 0, 0, 18);
    group.layout->setSpacing(8);
    group.heading = new QLabel(group.box);
    // Set before the title, so that markup characters in a title show as they are.
    group.heading->setTextFormat(Qt::PlainText);
    group.heading->setText(product);
    group.heading->setFont(scaled_font(14, true));
    group.heading->setStyleSheet(QString::fromLatin1(kHeadingStyle));
    group.layout->addWidget(group.heading);
    group.status = new QLabel(group.box);
    group.status->setTextFormat(Qt::PlainText);
    group.status->setWordWrap(true);
    group.status->setFont(scaled_font(11, true));
    group.status->setStyleSheet(QString::fromLatin1(kGroupStatusStyle));
    group.status->hide();
    group.layout->addWidget(group.status);
    // Below every run number from 0 up, so the first such row counts as the newest run in add_row.
    group.newest_run = -1;
    return groups_.insert(product, group).value();
}

void ProgressWidget::place_group(Group& group)
{
    // Groups stand newest run first, above the rows of no product.
    container_layout->removeWidget(group.box);
    // The box is out of the layout by now, so it is compared with other groups only. With groups
    // at runs 9, 6 and 4, a group now at run 7 passes 9 and stops before 6, at index 1. A group
    // with an equal run is passed; a loose row ends the scan.
    int at = 0;
    for (; at < container_layout->count(); ++at) {
        QWidget* other = container_layout->itemAt(at)->widget();
        if (!other || !other->property(kGroupProperty).toBool())
            break;
        const auto found =
            std::find_if(groups_.cbegin(), groups_.cend(), [other](const Group& g) { return g.box == other; });
        if (found != groups_.cend() && found->newest_run < group.newest_run)
            break;
    }
    container_layout->insertWidget(at, group.box);
}

void ProgressWidget::add_row(QWidget* widget, const QString& product, int run)
{
    Group& group = group_for(product);
    widget->setProperty(kRunProperty, run);
    // Above the rows of older runs, after the rows of this run already there.
    int at = kRowsFrom;
    // The map runs from the newest run down. With two rows of run 7 and one of run 5, a row of run
    // 6 gets 2 + 2 = 4, and another of run 5 gets 2 + 2 + 1 = 5.
    for (const auto& [other_run, rows] : group.rows_of_run) {
        if (other_run < run)
            break;
        at += rows;
    }
    ++group.rows_of_run[run];
    // The clamp keeps the index within the layout even if the counts add up to more than it holds.
    group.layout->insertWidget(std::min(at, group.layout->count()), widget);
    // A box without a parent has never been placed. Testing for that puts a new group on the page
    // even when its run is not above the starting -1.
    if (run > group.newest_run || !group.box->parentWidget()) {
        group.newest_run = std::max(run, group.newest_run);
        place_group(group);
    }
}

void ProgressWidget::set_group_status(const QString& product, const QString& text)
{
    auto it = groups_.find(product);
    if (it == groups_.end())
        return;
    it->status->setText(text);
    it->status->setVisible(!text.isEmpty());
}

void ProgressWidget::remove_row(QWidget* widget)
{
    for (auto it = groups_.begin(); it != groups_.end(); ++it) {
        // The layout itself tells which group holds the row; a loose row matches none and falls
        // through to the container below.
        if (it->layout->indexOf(widget) < 0)
            continue;
        it->layout->removeWidget(widget);
        const int run = widget->property(kRunProperty).toInt();
        if (--it->rows_of_run[run] <= 0)
            it->rows_of_run.erase(run);
        // Only the heading and the status line are left, so the group goes. Its entry is erased
        // with the box, and the next add_row for the product makes a new one.
        if (it->layout->count() == kRowsFrom) {
            container_layout->removeWidget(it->box);
            it->box->hide();
            it->box->deleteLater();
            groups_.erase(it);
        }
        break;
    }
    // Takes out a loose row; for a row that stood in a group this does nothing.
    container_layout->removeWidget(widget);
    // Deletion waits for the event loop, so the widget is hidden to vanish from the page at once.
    widget->hide();
    widget->deleteLater();
}

void ProgressWidget::clear_progress()
{
    // Going from the end keeps the remaining indexes valid while items are taken out.
    for (int i = container_layout->count() - 1; i >= 0; --i) {
        QLayoutItem* item = container_layout->takeAt(i);
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        // takeAt gives up the layout item but not its widget, so the two are freed separately.
        // Rows inside a group go with their box, being its children.
        delete item;
    }
    // The boxes are about to be deleted, so no entry may go on pointing at them.
    groups_.clear();
}

QList<QWidget*> ProgressWidget::rows() const
{
    QList<QWidget*> widgets;
    for (int i = 0; i < container_layout->count(); ++i) {
        QWidget* widget = container_layout->itemAt(i)->widget();
        if (!widget)
            continue;
        if (!widget->property(kGroupProperty).toBool()) {
            widgets << widget;
            continue;
        }
        // Starting at kRowsFrom leaves out the heading and the status line.
        const QLayout* rows = widget->layout();
        for (int r = kRowsFrom; r < rows->count(); ++r)
            if (QWidget* row = rows->itemAt(r)->widget())
                widgets << row;
    }
    return widgets;
}

QStringList ProgressWidget::groups() const
{
    QStringList products;
    for (int i = 0; i < container_layout->count(); ++i) {
        QWidget* widget = container_layout->itemAt(i)->widget();
        if (widget && widget->property(kGroupProperty).toBool())
            products << widget->accessibleName();
    }
    return products;
}

QString ProgressWidget::group_status(const QString& product) const
{
    const auto it = groups_.find(product);
    // isHidden looks at the label's own flag, so the text is still returned while the page itself
    // is not on screen.
    return it == groups_.end() || it->status->isHidden() ? QString() : it->status->text();
}

QList<QWidget*> ProgressWidget::group_rows(const QString& product) const
{
    QList<QWidget*> widgets;
    const auto it = groups_.find(product);
    if (it == groups_.end())
        return widgets;
    for (int r = kRowsFrom; r < it->layout->count(); ++r)
        if (QWidget* row = it->layout->itemAt(r)->widget())
            widgets << row;
    return widgets;
}
