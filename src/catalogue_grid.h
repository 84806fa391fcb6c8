#pragma once

// The catalogue's grid of cards in a scroll area, virtualized: it is as tall
// as every product's row together, but cards exist only for the rows on
// screen and one row beyond each edge. As the customer scrolls, the cards of
// rows that leave are bound to the products of rows that come; a card out of
// sight shows nothing and holds no picture. Cards pack to the top left, as
// many columns as the width holds, each cell a card's size with 36 pixels
// between cells and 25 around them.

#include "core/ordering.h"

#include <QHash>
#include <QMap>
#include <QScrollArea>
#include <QVector>

class CardPictures;
class Product;
class ProductCard;

class CatalogueGrid : public QScrollArea {
    Q_OBJECT

public:
    static constexpr int kMargins = 25;
    static constexpr int kSpacing = 36;

    explicit CatalogueGrid(CardPictures* pictures, QWidget* parent = nullptr);

    // The products to show, in order.
    void set_products(const QVector<Product*>& products);
    // More products after those placed; a product in the place of another.
    void append_products(const QVector<Product*>& more);
    void replace_product(Product* old, Product* now);
    const QVector<Product*>& products() const { return products_; }
    int columns() const { return columns_; }
    // The cell of a product; row and column -1 when it is not shown.
    hrd::GridCell cell_of(const Product* product) const;
    // The card that shows `product`, scrolled into sight first; null when the
    // grid does not show it.
    ProductCard* card_for(const Product* product);
    // The cards bound to products now, in the grid's order.
    QVector<ProductCard*> cards() const;
    // Makes cards ahead, up to `count` in all, one per turn of the event
    // loop (while the sign-in page waits), so that the first screen of a
    // catalogue has its cards at once.
    void prepare_cards(int count);

signals:
    void columns_changed(int columns);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    // The content's height for the products, and the cards for what is in
    // sight and near it.
    void relayout();
    void place_cards();
    void place_cards_once();
    void schedule_placement();
    void link_order(const QVector<ProductCard*>& shown);
    void move_card(ProductCard* card, const QPoint& to);
    QRect shadow_rect(const QPoint& card) const;
    QRect cell_rect(int index) const;

    CardPictures* pictures_ = nullptr;
    QWidget* content_ = nullptr;
    QWidget* head_ = nullptr;  // where the cards' place in the keyboard's order starts
    QVector<Product*> products_;
    QHash<const Product*, int> positions_;
    QVector<ProductCard*> pool_;
    QHash<const Product*, ProductCard*> bound_;
    QVector<ProductCard*> order_;  // the bound cards as last linked
    int columns_ = 3;
    bool more_scheduled_ = false;  // a placement waits for the next turn
    bool placing_ = false;         // cards are being placed now
    bool place_again_ = false;     // the sight moved while they were
};
