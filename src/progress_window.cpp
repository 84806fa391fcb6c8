#include "progress_window.h"

#include "utils.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

ProgressWidget::ProgressWidget(QWidget* parent) : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 40, 20, 20);
    layout->setSpacing(50);

    auto* title_row = new QHBoxLayout();
    title_row->setContentsMargins(0, 0, 60, 0);
    title = make_page_title(QStringLiteral("Progress"), this);
    title_row->addWidget(title, 1, Qt::AlignLeft);
    layout->addLayout(title_row);

    scroll_area = new QScrollArea(this);
    scroll_area->setWidgetResizable(true);
    scroll_area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll_area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_area->setStyleSheet(QStringLiteral("border: none;"));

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

void ProgressWidget::clear_progress()
{
    for (int i = container_layout->count() - 1; i >= 0; --i) {
        QLayoutItem* item = container_layout->takeAt(i);
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
}

QList<QWidget*> ProgressWidget::rows() const
{
    QList<QWidget*> widgets;
    for (int i = 0; i < container_layout->count(); ++i)
        if (QWidget* widget = container_layout->itemAt(i)->widget())
            widgets << widget;
    return widgets;
}
