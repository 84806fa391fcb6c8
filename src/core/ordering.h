#pragma once

// Ordering, filtering and placing of the catalogue's cards.

#include <QString>
#include <QStringList>
#include <QVector>

namespace hrd {

struct CatalogueEntry {
    QString title;
    bool done = false;
    bool to_be_updated = false;
};

// The titles to show, in order. sort_index is the item's position in the sort
// box: 0 catalogue order, 1 by title descending, 2 ascending (case-insensitive,
// stable). category is "all", "installed", "available" or "updates"; a
// non-empty search keeps titles containing it, case-insensitively.
QStringList visible_titles(const QVector<CatalogueEntry>& catalogue, int sort_index, const QString& category,
                           const QString& search);
// The same as positions in `catalogue` (what the page shows, without looking
// each title up again).
QVector<int> visible_positions(const QVector<CatalogueEntry>& catalogue, int sort_index, const QString& category,
                               const QString& search);

// The position in the sort box of a sort value as the box's text lower-cased.
int sort_index_of(const QString& sort_value, const QStringList& sort_items);

struct GridCell {
    int row = 0;
    int column = 0;
};

// Cells filled row by row, `columns` to a row (three unless told).
GridCell grid_cell(int position, int columns = 3);

// How many cards of card_width fit side by side in a grid of that width with
// `spacing` between them and `margins` on each side; at least one.
int grid_columns(int width, int card_width, int spacing, int margins);

}  // namespace hrd
