#pragma once

// The catalogue page ("My Products"): the catalogue's products as cards in a
// grid inside a scroll area, with a tool row to sort, filter, search and
// refresh. Sorting, filtering and searching work on the catalogue (the main
// window's, which owns the products); the grid makes cards only for what is
// on screen and near it, as many columns as its width holds.

#include "core/ordered_map.h"

#include <QString>
#include <QVector>
#include <QWidget>

class CardPictures;
class CatalogueGrid;
class Product;
class ProductCard;
class QComboBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;

#include <QComboBox>

// The page's selection boxes: assistive tools hear them by their accessible
// name ("Sort By") with the choice as their value.
class ChoiceBox : public QComboBox {
    Q_OBJECT

public:
    explicit ChoiceBox(QWidget* parent = nullptr);
};

class CataloguePage : public QWidget {
    Q_OBJECT

public:
    using Catalogue = hrd::OrderedMap<QString, Product*>;

    explicit CataloguePage(const Catalogue& catalogue, CardPictures* pictures = nullptr, QWidget* parent = nullptr);

    // Shows in the grid the products of `category` ("all", "installed",
    // "available", "updates") whose title contains `contains_substring`
    // (ignoring case; empty: all), in the order of `sort_by` (a sort box item
    // in lower case; "recent" is catalogue order).
    void populate_products(const QString& contains_substring = QString(),
                           const QString& category = QStringLiteral("all"),
                           const QString& sort_by = QStringLiteral("recent"));
    void sort_products(const QString& value);
    void filter_products(const QString& value);
    void update_products(const QString& text);

    // populate_products again with the choices of its last call (the
    // catalogue changed).
    void repopulate();
    // While the catalogue is built: the products made since the last call, and
    // pairs of a product and the one of its title that replaced it. Cheap when
    // the page shows the catalogue's order unfiltered, else a repopulate.
    void add_products(const QVector<Product*>& made, const QVector<Product*>& replaced);
    // No search, no filter, the catalogue's own order.
    bool shows_catalogue_order() const;

    // The tool row as a new session starts: "Recent", "All", no search.
    void reset_tools();

    void set_no_products_shown(bool shown);
    bool no_products_shown() const;

    // While a refresh is under way the refresh button is disabled.
    void set_refreshing(bool refreshing);
    // A line above the grid saying why the last refresh failed; empty hides it.
    void set_refresh_message(const QString& text);
    QString refresh_message() const;

    QString current_sort_by() const { return current_sort_by_; }
    QString current_filter_by() const { return current_filter_by_; }
    // Columns of cards the grid now has.
    int columns() const;
    CatalogueGrid* grid() const { return grid_; }
    // The products the grid shows, in order.
    const QVector<Product*>& shown_products() const;
    // The card that shows `product`, scrolled into sight; null when the grid
    // does not show it.
    ProductCard* card_for(const Product* product) const;

signals:
    void refresh_requested();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    // Moves the refresh button and the search field to a row of their own
    // when the page is too narrow for one row, and back.
    void arrange_tools();
    const Catalogue& catalogue_;
    QString current_sort_by_ = QStringLiteral("recent");
    QString current_filter_by_ = QStringLiteral("all");
    // The last populate_products call, repeated when the catalogue changes.
    QString shown_substring_;
    QString shown_category_ = QStringLiteral("all");
    QString shown_sort_ = QStringLiteral("recent");

    QHBoxLayout* tools_ = nullptr;
    QHBoxLayout* tools_below_ = nullptr;
    bool tools_wrapped_ = false;
    QLabel* sort_label_ = nullptr;
    QLabel* filter_label_ = nullptr;
    QLabel* tools_gap_ = nullptr;
    QComboBox* sort_box_ = nullptr;
    QComboBox* filter_box_ = nullptr;
    QPushButton* refresh_button_ = nullptr;
    QLineEdit* search_field_ = nullptr;
    QLabel* refresh_message_ = nullptr;
    QLabel* no_products_message_ = nullptr;
    CatalogueGrid* grid_ = nullptr;
};
