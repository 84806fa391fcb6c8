#include "core/ordering.h"

#include <algorithm>

namespace hrd {

QStringList visible_titles(const QVector<CatalogueEntry>& catalogue, int sort_index, const QString& category,
                           const QString& search)
{
    QVector<CatalogueEntry> ordered = catalogue;
    if (sort_index == 1 || sort_index == 2) {
        const bool descending = sort_index == 1;
        std::stable_sort(ordered.begin(), ordered.end(),
                         [descending](const CatalogueEntry& a, const CatalogueEntry& b) {
                             const int c = QString::compare(a.title, b.title, Qt::CaseInsensitive);
                             return descending ? c > 0 : c < 0;
                         });
    }
    QStringList titles;
    for (const CatalogueEntry& card : ordered) {
        if (!search.isEmpty() && !card.title.toLower().contains(search.toLower()))
            continue;
        if (category == QLatin1String("installed") && !card.done)
            continue;
        if (category == QLatin1String("available") && card.done)
            continue;
        if (category == QLatin1String("updates") && !card.to_be_updated)
            continue;
        titles << card.title;
    }
    return titles;
}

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
    const int room = width - 2 * margins + spacing;
    const int step = card_width + spacing;
    return step > 0 ? std::max(1, room / step) : 1;
}

}  // namespace hrd
