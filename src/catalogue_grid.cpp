#include "catalogue_grid.h"

#include "config.h"
#include "product.h"
#include "product_card.h"

#include <QApplication>
#include <QPaintEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOption>
#include <QTimer>
#include <algorithm>

namespace {

constexpr int kRowStep = PRODUCT_HEIGHT + CatalogueGrid::kSpacing;
constexpr int kColumnStep = PRODUCT_WIDTH + CatalogueGrid::kSpacing;
constexpr int kFreshCardsPerTurn = 4;
// Placements in a row while the sight keeps moving, before the next turn of
// the event loop is left to place the cards.
constexpr int kPlacementPasses = 3;

// The grid's surface: its styled background, and the drop shadow of each
// card shown, beneath the cards.
class GridContent : public QWidget {
public:
    explicit GridContent(const QVector<ProductCard*>& cards) : cards_(cards) {}

protected:
    void paintEvent(QPaintEvent* event) override
    {
        QStyleOption option;
        option.initFrom(this);
        QPainter painter(this);
        style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, this);
        const QImage& shadow = ProductCard::shadow();
        for (const ProductCard* card : cards_) {
            const QRect place(card->pos() + ProductCard::shadow_offset(), shadow.size());
            if (!card->isHidden() && place.intersects(event->rect()))
                painter.drawImage(place.topLeft(), shadow);
        }
    }

private:
    const QVector<ProductCard*>& cards_;
};

}  // namespace

CatalogueGrid::CatalogueGrid(CardPictures* pictures, QWidget* parent) : QScrollArea(parent), pictures_(pictures)
{
    setWidgetResizable(false);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setStyleSheet(QStringLiteral("QScrollArea {border: none;}"));
    verticalScrollBar()->setSingleStep(kRowStep / 4);

    content_ = new GridContent(order_);
    content_->setStyleSheet(QStringLiteral("background-color: #414141; border-radius: 15%;"));
    head_ = new QWidget(content_);
    head_->setFixedSize(0, 0);
    head_->setFocusPolicy(Qt::NoFocus);
    setWidget(content_);
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, &CatalogueGrid::place_cards);
    relayout();
}

void CatalogueGrid::set_products(const QVector<Product*>& products)
{
    products_ = products;
    positions_.clear();
    positions_.reserve(products_.size());
    for (int i = 0; i < products_.size(); ++i)
        positions_.insert(products_[i], i);
    relayout();
}

void CatalogueGrid::append_products(const QVector<Product*>& more)
{
    if (more.isEmpty())
        return;
    for (Product* product : more) {
        if (positions_.contains(product))
            continue;  // placed already (the page was populated meanwhile)
        positions_.insert(product, products_.size());
        products_.append(product);
    }
    relayout();
}

void CatalogueGrid::replace_product(Product* old, Product* now)
{
    if (!positions_.contains(old) || positions_.contains(now))
        return;
    const int index = positions_.take(old);
    products_[index] = now;
    positions_.insert(now, index);
    relayout();
}

hrd::GridCell CatalogueGrid::cell_of(const Product* product) const
{
    const int index = positions_.value(product, -1);
    if (index < 0)
        return hrd::GridCell{-1, -1};
    return hrd::grid_cell(index, columns_);
}

QRect CatalogueGrid::cell_rect(int index) const
{
    const hrd::GridCell cell = hrd::grid_cell(index, columns_);
    return QRect(kMargins + cell.column * kColumnStep, kMargins + cell.row * kRowStep, PRODUCT_WIDTH, PRODUCT_HEIGHT);
}

ProductCard* CatalogueGrid::card_for(const Product* product)
{
    const int index = positions_.value(product, -1);
    if (index < 0)
        return nullptr;
    const QRect cell = cell_rect(index);
    ensureVisible(cell.center().x(), cell.center().y(), PRODUCT_WIDTH / 2, PRODUCT_HEIGHT / 2);
    place_cards();
    return bound_.value(product, nullptr);
}

QVector<ProductCard*> CatalogueGrid::cards() const
{
    return order_;
}

void CatalogueGrid::resizeEvent(QResizeEvent* event)
{
    QScrollArea::resizeEvent(event);
    relayout();
}

void CatalogueGrid::relayout()
{
    const int width = viewport()->width();
    const int columns = hrd::grid_columns(width, PRODUCT_WIDTH, kSpacing, kMargins);
    const bool reflowed = columns != columns_;
    columns_ = columns;
    const int rows = products_.isEmpty() ? 0 : hrd::grid_cell(products_.size() - 1, columns_).row + 1;
    const int height = 2 * kMargins + std::max(0, rows * kRowStep - kSpacing);
    content_->resize(width, std::max(height, viewport()->height()));
    place_cards();
    if (reflowed)
        emit columns_changed(columns_);
}

void CatalogueGrid::prepare_cards(int count)
{
    // One card per turn of the event loop, while the program waits anyway.
    if (pool_.size() >= count)
        return;
    auto* card = new ProductCard(pictures_, content_);
    card->hide();
    card->ensurePolished();
    pool_ << card;
    QTimer::singleShot(0, this, [this, count] { prepare_cards(count); });
}

void CatalogueGrid::place_cards()
{
    // Placing shows, hides and binds cards, and any of that can move the
    // sight before it ends (a layout pass, the keyboard focus leaving a
    // hidden card). A placement begun meanwhile would be undone by the rest of
    // this one: it is done again instead, with the sight as it is then.
    if (placing_) {
        place_again_ = true;
        return;
    }
    placing_ = true;
    for (int pass = 0; pass < kPlacementPasses; ++pass) {
        place_again_ = false;
        place_cards_once();
        if (!place_again_)
            break;
    }
    placing_ = false;
    if (place_again_)
        schedule_placement();
}

void CatalogueGrid::schedule_placement()
{
    if (more_scheduled_)
        return;
    more_scheduled_ = true;
    QTimer::singleShot(0, this, [this] {
        more_scheduled_ = false;
        place_cards();
    });
}

void CatalogueGrid::place_cards_once()
{
    // The rows in sight, and one more row above and below.
    const int top = verticalScrollBar()->value();
    const int bottom = top + std::max(viewport()->height(), 1);
    const int first_row = std::max(0, (top - kMargins) / kRowStep - 1);
    const int last_row = (bottom - kMargins) / kRowStep + 1;
    const int first = std::min<int>(first_row * columns_, products_.size());
    const int end = std::min<int>((last_row + 1) * columns_, products_.size());
    // Those in sight take a card first.
    const int seen_first = std::clamp<int>((std::max(0, top - kMargins) / kRowStep) * columns_, first, end);
    QVector<int> order;
    order.reserve(end - first);
    for (int i = seen_first; i < end; ++i)
        order << i;
    for (int i = first; i < seen_first; ++i)
        order << i;

    // Cards of products no longer near the sight are free for others.
    QVector<ProductCard*> free;
    for (auto it = bound_.begin(); it != bound_.end();) {
        const int index = positions_.value(it.key(), -1);
        if (index < first || index >= end) {
            free << it.value();
            it = bound_.erase(it);
        } else {
            ++it;
        }
    }
    for (ProductCard* card : pool_)
        if (!card->product() && !free.contains(card))
            free << card;
    // Cards shown before are taken first (from the end).
    std::stable_partition(free.begin(), free.end(), [](const ProductCard* card) { return !card->shown_before(); });

    // A card made or shown for the first time costs a millisecond or more
    // (its layout is worked out): a few are made or first shown per turn of
    // the event loop, the rest at the next turns.
    QMap<int, ProductCard*> placed;
    int fresh = 0;
    bool more = false;
    for (int i : order) {
        Product* product = products_[i];
        ProductCard* card = bound_.value(product, nullptr);
        if (!card) {
            const bool seen_card = !free.isEmpty() && free.last()->shown_before();
            if (!seen_card && fresh >= kFreshCardsPerTurn) {
                more = true;
                continue;
            }
            if (!free.isEmpty()) {
                card = free.takeLast();
            } else {
                card = new ProductCard(pictures_, content_);
                pool_ << card;
            }
            fresh += seen_card ? 0 : 1;
            bound_.insert(product, card);
        }
        move_card(card, cell_rect(i).topLeft());
        card->bind(product);
        card->show();
        placed.insert(i, card);
    }
    const QVector<ProductCard*> shown = placed.values().toVector();
    if (more)
        schedule_placement();
    for (ProductCard* card : free) {
        // Hiding the card that holds the keyboard focus would pass it to the
        // next card in the window, and the scroll area would bring that one
        // into sight: the grid would jump back to where the customer left.
        // The grid itself keeps the focus instead.
        QWidget* focused = QApplication::focusWidget();
        if (focused && (focused == card || card->isAncestorOf(focused)))
            setFocus(Qt::OtherFocusReason);
        if (!card->isHidden())
            content_->update(shadow_rect(card->pos()));
        card->hide();
        card->bind(nullptr);
    }
    if (shown != order_)
        link_order(shown);
}

QRect CatalogueGrid::shadow_rect(const QPoint& card) const
{
    return QRect(card + ProductCard::shadow_offset(), ProductCard::shadow().size());
}

void CatalogueGrid::move_card(ProductCard* card, const QPoint& to)
{
    // The shadows, which reach beyond the cards, are drawn again where a
    // card leaves and where it goes.
    if (card->pos() == to && !card->isHidden())
        return;
    if (!card->isHidden())
        content_->update(shadow_rect(card->pos()));
    card->move(to);
    content_->update(shadow_rect(to));
}

void CatalogueGrid::link_order(const QVector<ProductCard*>& shown)
{
    // Tab goes from card to card as the grid shows them, and assistive tools
    // list them in that order.
    order_ = shown;
    QWidget* before = head_;
    for (ProductCard* card : shown) {
        QWidget::setTabOrder(before, card);
        card->raise();
        before = card;
    }
}
