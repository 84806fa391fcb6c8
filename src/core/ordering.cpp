/*
 * Works out which catalogue cards are shown, in what order and in which grid cell. Sorting and
 * filtering move positions rather than entries, so the catalogue stays untouched and
 * visible_titles() only has to look up what visible_positions() returns. Everything here depends
 * on the arguments alone.
 */
#include "core/ordering.h"

#include <algorithm>

namespace hrd {

QVector<int> visible_positions(const QVector<CatalogueEntry>& catalogue, int sort_index, const QString& category,
                               const QString& search)
{
    QVector<int> order(catalogue.size());
    for (int i = 0; i < order.size(); ++i)
        order[i] = i;
    // Any other index leaves the catalogue order. Descending swaps the comparison instead of
    // reversing the result, so equal titles keep their catalogue order both ways.
    if (sort_index == 1 || sort_index == 2) {
        const bool descending = sort_index == 1;
        std::stable_sort(order.begin(), order.end(), [&catalogue, descending](int a, int b) {
            const int c = QString::compare(catalogue.at(a).title, catalogue.at(b).title, Qt::CaseInsensitive);
            return descending ? c > 0 : c < 0;
        });
    }
    const QString wanted = search.toLower();
    QVector<int> shown;
    shown.reserve(order.size());
    for (const int i : order) {
        const CatalogueEntry& card = catalogue.at(i);
        if (!wanted.isEmpty() && !card.title.toLower().contains(wanted))
            continue;
        // "all", or a category not named here, meets none of these tests and keeps the card. A
        // card both done and to be updated shows under "installed" and "updates".
        if (category == QLatin1String("installed") && !card.done)
            continue;
        if (category == QLatin1String("available") && card.done)
            continue;
        if (category == QLatin1String("updates") && !card.to_be_updated)
            continue;
        shown << i;
    }
    return shown;
}

QStringList visible_titles(const QVector<CatalogueEntry>& catalogue, int sort_index, const QString& category,
                           const QString& search)
{
    QStringList titles;
    for (const int i : visible_positions(catalogue, sort_index, category, search))
        titles << catalogue.at(i).title;
    return titles;
}

// sort_value must already be lower-case, since only the items are lowered. No match gives 0, the
// catalogue order.
int sort_index_of(const QString& sort_value, const QStringList& sort_items)
{
    for (int i = 0; i < sort_items.size(); ++i)
        if (sort_items[i].toLower() == sort_value)
            return i;
    return 0;
}

GridCell grid_cell(int position, int columns)
{
    columns = std::max(1, columns);
    return GridCell{position / columns, position % columns};
}

int grid_columns(int width, int card_width, int spacing, int margins)
{
    // n cards need only n - 1 gaps; the extra spacing lets each card count as one full step. Width
    // 1000, cards 300, spacing 20, margins 10: room 1000, step 320, 3 columns.
    const int room = width - 2 * margins + spacing;
    const int step = card_width + spacing;
    return step > 0 ? std::max(1, room / step) : 1;
}

}  // namespace hrd
