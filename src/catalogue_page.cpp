/*
 * Builds the "My Products" page and turns the tool row's choices into the ordered list of products
 * that the grid shows. Sorting, filtering, searching and repopulate() meet in populate_products,
 * which remembers its arguments, describes the catalogue to the shared ordering rules and gives
 * the grid the products at the positions they return. The current_ members follow the two
 * selection boxes, while the shown_ members hold what was last listed, so the two sets can differ.
 * add_products goes to the grid directly when the shown list is in plain catalogue order. Resizing
 * only rearranges the tool row between one line and two.
 */
#include "catalogue_page.h"

#include "catalogue_grid.h"
#include "config.h"
#include "core/app_rules.h"
#include "core/log.h"
#include "core/ordering.h"
#include "core/platform.h"
#include "product.h"
#include "utils.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QToolButton>
#include <QVBoxLayout>

using hrd::log;

namespace {

// A selection box that has an accessible name is announced by it ("Sort By")
// with its choice as the value, rather than by the choice alone.
class NamedComboBoxAccessible : public QAccessibleWidget {
public:
    explicit NamedComboBoxAccessible(QComboBox* box) : QAccessibleWidget(box, QAccessible::ComboBox) {}

    // With the accessible name "Sort By" and the choice "Recent", Name gives "Sort By" and Value
    // gives "Recent". A box without an accessible name gives its choice for both.
    QString text(QAccessible::Text t) const override
    {
        switch (t) {
        case QAccessible::Name:
            return box()->accessibleName().isEmpty() ? box()->currentText() : box()->accessibleName();
        case QAccessible::Value:
            return box()->currentText();
        default:
            return QAccessibleWidget::text(t);
        }
    }
    // The one child is the popup's list view. This count, child() and indexOfChild() have to
    // agree, because assistive tools walk the tree through all three.
    int childCount() const override { return 1; }
    QAccessibleInterface* child(int index) const override
    {
        return index == 0 ? QAccessible::queryAccessibleInterface(box()->view()) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override
    {
        // Compares the objects described rather than the interface pointers, and answers -1, Qt's
        // value for "not a child", for null or a foreign interface.
        return child && child->object() == box()->view() ? 0 : -1;
    }
    QStringList actionNames() const override
    {
        // Both names are put before the inherited ones, and doAction() opens the popup for either.
        return QStringList{showMenuAction(), pressAction()} + QAccessibleWidget::actionNames();
    }
    void doAction(const QString& action_name) override
    {
        if (action_name == showMenuAction() || action_name == pressAction())
            box()->showPopup();
        else
            QAccessibleWidget::doAction(action_name);
    }

private:
    // The cast holds because the constructor accepts nothing but a QComboBox.
    QComboBox* box() const { return static_cast<QComboBox*>(widget()); }
};

// Qt asks its factories with the class names of an object, from the most derived upwards. A null
// answer lets it go on to the next factory or class name, so other widgets keep their usual
// descriptions. The name compared must stay equal to the class name of ChoiceBox, or its boxes
// fall back to Qt's own description.
QAccessibleInterface* named_combo_box_accessible(const QString& class_name, QObject* object)
{
    if (class_name != QLatin1String("ChoiceBox") || !object || !object->isWidgetType())
        return nullptr;
    return new NamedComboBoxAccessible(static_cast<QComboBox*>(object));
}

}  // namespace

ChoiceBox::ChoiceBox(QWidget* parent) : QComboBox(parent)
{
    // A static initializer runs once per process, so the second box on the page does not install
    // the factory again.
    static const bool factory_installed = [] {
        QAccessible::installFactory(named_combo_box_accessible);
        return true;
    }();
    Q_UNUSED(factory_installed);
    // The box may have been described while it was only a QComboBox (during
    // its construction); that description goes so that ours is made.
    if (QAccessibleInterface* made = QAccessible::queryAccessibleInterface(this))
        if (made->role() == QAccessible::ComboBox && !dynamic_cast<NamedComboBoxAccessible*>(made))
            QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
}

// The catalogue is kept by reference and must outlive the page. The widgets belong to the page as
// their parent. The grid gets no products here; that waits for the first populate_products or
// add_products.
CataloguePage::CataloguePage(const Catalogue& catalogue, CardPictures* pictures, QWidget* parent)
    : QWidget(parent), catalogue_(catalogue)
{
    auto* page = this;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(20, 40, 20, 20);
    layout->setSpacing(20);

    // 1. Title.
    QLabel* products_title = make_page_title(QStringLiteral("My Products"), page, CATALOGUE_TITLE_STYLE);
    layout->addWidget(products_title, 0, Qt::AlignLeft);

    // 2. Tool row. A window too narrow for the whole row puts the refresh
    //    button and the search field on a second row below it.
    auto* tools = new QHBoxLayout();
    tools->setContentsMargins(0, 0, 0, 20);
    tools_ = tools;

    sort_label_ = new QLabel(QStringLiteral("Sort By:"), page);
    QLabel* sort_label = sort_label_;
    sort_label->setFont(scaled_font(14, true));
    sort_label->setStyleSheet(QStringLiteral("QLabel::hover {color: #E9E9E9};"));
    sort_label->setAlignment(Qt::AlignCenter);
    tools->addWidget(sort_label, 1);

    // The placeholder is the right margin: 30 sets the sort box apart from the filter label, and
    // the filter box takes 0.
    const QString box_style =
        QStringLiteral("QComboBox::drop-down {border-width: 0px;} QComboBox::down-arrow {border-width: 0px;}"
                       "QComboBox{margin-right: %1; color: #377781; border: none; background-color: #353535}");
    sort_box_ = new ChoiceBox(page);
    sort_box_->addItems(hrd::sort_box_items(hrd::current_platform()));
    sort_box_->setFont(scaled_font(14, true));
    sort_box_->setStyleSheet(box_style.arg(30));
    sort_box_->setAccessibleName(QStringLiteral("Sort By"));
    sort_label->setBuddy(sort_box_);
    tools->addWidget(sort_box_, 1);

    filter_label_ = new QLabel(QStringLiteral("Filter By:"), page);
    QLabel* filter_label = filter_label_;
    filter_label->setFont(scaled_font(14, true));
    filter_label->setStyleSheet(QStringLiteral("QLabel::hover {color: #9D9D9D;};"));
    filter_label->setAlignment(Qt::AlignCenter);
    tools->addWidget(filter_label, 1);

    filter_box_ = new ChoiceBox(page);
    filter_box_->addItems(
        {QStringLiteral("All"), QStringLiteral("Installed"), QStringLiteral("Available"), QStringLiteral("Updates")});
    filter_box_->setFont(scaled_font(14, true));
    filter_box_->setStyleSheet(box_style.arg(0));
    filter_box_->setAccessibleName(QStringLiteral("Filter By"));
    filter_label->setBuddy(filter_box_);
    tools->addWidget(filter_box_, 1);

    // An empty label whose stretch of 5, against 1 for its neighbours, takes up most of the spare
    // width and keeps the filter controls apart from the refresh button.
    tools_gap_ = new QLabel(page);
    tools->addWidget(tools_gap_, 5);

    refresh_button_ = new QPushButton(page);
    refresh_button_->setIcon(QIcon(resource_path(QStringLiteral("refresh.png"))));
    refresh_button_->setIconSize(QSize(40, 40));
    refresh_button_->setStyleSheet(QStringLiteral("background-color: #377781"));
    refresh_button_->setAccessibleName(QStringLiteral("Refresh"));
    refresh_button_->setToolTip(QStringLiteral("Refresh"));
    tools->addWidget(refresh_button_, 1);

    search_field_ = new QLineEdit(page);
    search_field_->setPlaceholderText(QStringLiteral("Search"));
    search_field_->setAccessibleName(QStringLiteral("Search"));
    search_field_->setStyleSheet(QStringLiteral("background-color: #494949; color: white; padding-left: 36"));
    search_field_->setFont(scaled_font(12, true));
    search_field_->setFixedSize(360, 50);
    search_field_->setClearButtonEnabled(true);
    // The clear button is an inner child of the line edit that exists only once it has been
    // enabled, so this search has to follow setClearButtonEnabled.
    for (QToolButton* clear : search_field_->findChildren<QToolButton*>())
        clear->setAccessibleName(QStringLiteral("Clear Search"));
    tools->addWidget(search_field_, 1, Qt::AlignLeft);
    layout->addLayout(tools);
    // Stays empty until arrange_tools() finds the page too narrow.
    tools_below_ = new QHBoxLayout();
    tools_below_->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(tools_below_);

    // Why the last refresh failed, when it did.
    refresh_message_ = new QLabel(page);
    refresh_message_->setTextFormat(Qt::PlainText);
    refresh_message_->setWordWrap(true);
    refresh_message_->setAlignment(Qt::AlignCenter);
    refresh_message_->setFont(scaled_font(10, true));
    refresh_message_->setStyleSheet(QStringLiteral("color: red;"));
    refresh_message_->hide();
    layout->addWidget(refresh_message_);

    // 3. The empty-catalogue message.
    no_products_message_ = new QLabel(QStringLiteral("No products found for this user."), page);
    no_products_message_->setFixedSize(380, 40);
    no_products_message_->setAlignment(Qt::AlignCenter);
    no_products_message_->setFont(scaled_font(12, true));
    no_products_message_->setStyleSheet(QStringLiteral("text-align: center;"));
    no_products_message_->hide();
    layout->addWidget(no_products_message_, 0, Qt::AlignHCenter);

    // 4. The grid in its scroll area.
    grid_ = new CatalogueGrid(pictures, page);
    layout->addWidget(grid_);

    // Connected after the boxes are filled: adding the first items selects one and emits
    // currentTextChanged, which would otherwise list the catalogue during construction.
    connect(sort_box_, &QComboBox::currentTextChanged, this, &CataloguePage::sort_products);
    connect(filter_box_, &QComboBox::currentTextChanged, this, &CataloguePage::filter_products);
    // textEdited is not emitted when code calls clear() or setText(), so reset_tools() can empty
    // the field without starting a new listing.
    connect(search_field_, &QLineEdit::textEdited, this, &CataloguePage::update_products);
    connect(refresh_button_, &QPushButton::clicked, this, &CataloguePage::refresh_requested);
}

void CataloguePage::populate_products(const QString& contains_substring, const QString& category,
                                      const QString& sort_by)
{
    // repopulate() passes these same members by reference, so the assignments may be
    // self-assignments, which leave the strings as they are.
    shown_substring_ = contains_substring;
    shown_category_ = category;
    shown_sort_ = sort_by;

    // The products to show, in order, from the catalogue; the grid places
    // them and makes cards for those in sight.
    QVector<hrd::CatalogueEntry> entries;
    // Runs parallel to entries: index i means the same product in both, so each append to one
    // needs its append to the other. If the positions come back as 2, 0, the grid gets the third
    // product of the catalogue and then the first.
    QVector<Product*> products;
    entries.reserve(catalogue_.size());
    products.reserve(catalogue_.size());
    for (const QString& title : catalogue_.keys()) {
        Product* product = catalogue_.value(title);
        entries.append(hrd::CatalogueEntry{title, product->done, product->to_be_updated});
        products.append(product);
    }
    // The choices of the sort box depend on the platform, so the name is looked up in the same
    // list that filled the box. Index 0 is the catalogue's own order, as shows_catalogue_order()
    // relies on.
    const int sort_index = hrd::sort_index_of(sort_by, hrd::sort_box_items(hrd::current_platform()));
    const QVector<int> positions = hrd::visible_positions(entries, sort_index, category, contains_substring);
    QVector<Product*> shown;
    shown.reserve(positions.size());
    for (const int i : positions)
        shown.append(products.at(i));
    grid_->set_products(shown);
}

bool CataloguePage::shows_catalogue_order() const
{
    // An empty category counts as "all" here.
    return shown_substring_.isEmpty() && (shown_category_.isEmpty() || shown_category_ == QLatin1String("all"))
           && hrd::sort_index_of(shown_sort_, hrd::sort_box_items(hrd::current_platform())) == 0;
}

void CataloguePage::add_products(const QVector<Product*>& made, const QVector<Product*>& replaced)
{
    // In the catalogue's own order, unfiltered, the products made go after
    // those shown and one that replaced another of its title takes its place:
    // nothing else moves.
    if (!shows_catalogue_order()) {
        // This reads everything from the catalogue again and uses neither argument, so the
        // catalogue must already hold the new products when add_products is called.
        repopulate();
        return;
    }
    // The list is flat, old then new: a, a2, b, b2 replaces a by a2 and b by b2. The bound i + 1
    // leaves out a last entry that has no partner.
    for (int i = 0; i + 1 < replaced.size(); i += 2)
        grid_->replace_product(replaced.at(i), replaced.at(i + 1));
    grid_->append_products(made);
}

void CataloguePage::sort_products(const QString& value)
{
    log(QStringLiteral("Sorting products by"), value);
    // populate_products expects lower case, while the box gives its item as displayed, for example
    // "Recent".
    current_sort_by_ = value.toLower();
    populate_products(QString(), current_filter_by_, current_sort_by_);
}

void CataloguePage::filter_products(const QString& value)
{
    log(QStringLiteral("Filtering in category"), value);
    current_filter_by_ = value.toLower();
    populate_products(QString(), current_filter_by_, current_sort_by_);
}

void CataloguePage::update_products(const QString& text)
{
    populate_products(text);
}

void CataloguePage::reset_tools()
{
    for (QComboBox* box : {sort_box_, filter_box_}) {
        // Without the blocker each setCurrentIndex that changes a box would call sort_products or
        // filter_products and list the catalogue again. Since those slots do not run, the current_
        // members are set by hand below. The grid and the shown_ members stay as they were until
        // the caller populates the page.
        const QSignalBlocker blocker(box);
        box->setCurrentIndex(0);
    }
    current_sort_by_ = QStringLiteral("recent");
    current_filter_by_ = QStringLiteral("all");
    search_field_->clear();
}

void CataloguePage::repopulate()
{
    populate_products(shown_substring_, shown_category_, shown_sort_);
}

int CataloguePage::columns() const
{
    return grid_->columns();
}

const QVector<Product*>& CataloguePage::shown_products() const
{
    return grid_->products();
}

ProductCard* CataloguePage::card_for(const Product* product) const
{
    return grid_->card_for(product);
}

void CataloguePage::set_no_products_shown(bool shown)
{
    no_products_message_->setVisible(shown);
}

bool CataloguePage::no_products_shown() const
{
    // isHidden() tells whether the message itself was hidden, so the answer is right even while
    // the page is not on screen; isVisible() would be false then.
    return !no_products_message_->isHidden();
}

void CataloguePage::set_refreshing(bool refreshing)
{
    refresh_button_->setEnabled(!refreshing);
}

void CataloguePage::set_refresh_message(const QString& text)
{
    refresh_message_->setText(text);
    refresh_message_->setVisible(!text.isEmpty());
}

QString CataloguePage::refresh_message() const
{
    return refresh_message_->text();
}

void CataloguePage::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // Runs at every resize, but returns early unless the row has to change.
    arrange_tools();
}

void CataloguePage::arrange_tools()
{
    // The room the whole row needs: every control at its smallest, the
    // search field at its fixed width.
    int needed = layout()->contentsMargins().left() + layout()->contentsMargins().right();
    for (QWidget* w :
         std::initializer_list<QWidget*>{sort_label_, sort_box_, filter_label_, filter_box_, refresh_button_})
        needed += w->minimumSizeHint().width() + tools_->spacing();
    needed += search_field_->width() + tools_->spacing();
    // The sum does not depend on the row the controls are in now, so the page does not flip
    // between the two forms at one width.
    const bool below = width() < needed;
    if (below == tools_wrapped_)
        return;
    tools_wrapped_ = below;
    // Removing a widget from a layout that does not hold it does nothing, so both directions can
    // share these four calls. The widgets remain children of the page.
    tools_->removeWidget(refresh_button_);
    tools_->removeWidget(search_field_);
    tools_below_->removeWidget(refresh_button_);
    tools_below_->removeWidget(search_field_);
    // What is left here is the stretch from an earlier wrap. takeAt() passes ownership to the
    // caller, hence the delete; without this loop each wrap would add another stretch.
    while (QLayoutItem* item = tools_below_->takeAt(0))
        delete item;
    if (below) {
        // The bottom margin of 20 goes with whichever row is the last one in use.
        tools_->setContentsMargins(0, 0, 0, 0);
        tools_below_->setContentsMargins(0, 0, 0, 20);
        tools_below_->addWidget(refresh_button_);
        tools_below_->addWidget(search_field_, 0, Qt::AlignLeft);
        // Takes the spare width, so that both controls stay at the left.
        tools_below_->addStretch(1);
    } else {
        tools_below_->setContentsMargins(0, 0, 0, 0);
        tools_->setContentsMargins(0, 0, 0, 20);
        // Appended after the gap label with the stretch factors of the constructor, refresh button
        // first, which restores the original row.
        tools_->addWidget(refresh_button_, 1);
        tools_->addWidget(search_field_, 1, Qt::AlignLeft);
    }
}
