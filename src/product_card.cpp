#include "product_card.h"

#include "card_pictures.h"
#include "config.h"
#include "product.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QRegion>
#include <QSpacerItem>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

using hrd::CardState;
using hrd::StopCause;

namespace {

const char* const kBarStyle =
    "QProgressBar {border : 3px solid #585858; background-color: #585858; border-radius: 15px; margin: 0px 10px 0px "
    "10px;} QProgressBar::chunk {margin-left: 5px; margin-right: 5px; background-color: #707070; border-radius "
    ":15px;}";

QString finished_bar_style()
{
    return QString::fromLatin1(kBarStyle).replace(QStringLiteral("#707070"), QStringLiteral("#387C86"));
}

const char* const kResumeStyle = "margin-top: 10; background-color: #387A83; color: #FFFFFF; border-radius: 15px;";

// Looks of what the card shows beside its buttons and bars: the reason line
// under the title, the waiting row, the title line above the bars, Cancel and
// the figures line under the bars.
const char* const kStatusStyle = "color: #F2B8A0;";
const char* const kWaitingStyle = "color: #D0D0D0;";
const char* const kRunTitleStyle = "color: #E9E9E9;";
const char* const kCancelStyle = "background-color: #5C5C5C; color: #FFFFFF; border-radius: %1px;";
const char* const kFiguresStyle = "color: #D0D0D0;";
// A check that found nothing wrong is told in a calm colour.
const char* const kGoodStatusStyle = "color: #A8D8C8;";
const char* const kManageStyle =
    "QToolButton {margin-top: 10; background-color: #5C5C5C; color: #FFFFFF; border-radius: 15px;} "
    "QToolButton::menu-indicator {image: none; width: 0px;}";

// The neutral picture a card shows until its own arrives (or when it has none).
const QPixmap& placeholder_picture()
{
    static const QPixmap pixmap = [] {
        QPixmap p(PRODUCT_WIDTH, PRODUCT_HEIGHT);
        p.fill(QColor(0x52, 0x52, 0x52));
        return p;
    }();
    return pixmap;
}

QPushButton* make_button(const QString& text, const QSize& size, const char* style, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setFont(scaled_font(12, true));
    button->setFixedSize(size);
    button->setStyleSheet(QString::fromLatin1(style));
    button->setAccessibleName(text);
    return button;
}

QProgressBar* make_bar(QWidget* parent)
{
    auto* bar = new QProgressBar(parent);
    bar->setAlignment(Qt::AlignCenter);
    bar->setFont(scaled_font(9));
    bar->setStyleSheet(QString::fromLatin1(kBarStyle));
    bar->hide();
    return bar;
}

// A bar as its product's run has it: the value, and the text, which is also
// its accessible name, so that assistive tools read the value as it changes.
void show_bar(QProgressBar* bar, const BarLook& look, bool& finished_style)
{
    bar->setVisible(look.shown);
    if (!look.shown)
        return;
    if (bar->value() != look.value)
        bar->setValue(look.value);
    if (bar->format() != look.text)
        bar->setFormat(look.text);
    if (bar->accessibleName() != look.text)
        bar->setAccessibleName(look.text);
    if (finished_style != look.finished) {
        finished_style = look.finished;
        bar->setStyleSheet(look.finished ? finished_bar_style() : QString::fromLatin1(kBarStyle));
    }
}

}  // namespace

ProductCard::ProductCard(CardPictures* pictures, QWidget* parent) : QWidget(parent), pictures_(pictures)
{
    // The card's drop shadow is drawn by the grid beneath it (see
    // ProductCard::shadow), far cheaper than a graphics effect per card.
    setFixedSize(PRODUCT_WIDTH, PRODUCT_HEIGHT);
    build();
    if (pictures_)
        connect(pictures_, &CardPictures::ready, this, &ProductCard::picture_ready);
}

ProductCard::~ProductCard()
{
    if (pictures_ && !picture_url_.isEmpty())
        pictures_->release(picture_url_);
}

void ProductCard::build()
{
    panel_ = new QWidget(this);
    panel_->setFixedSize(PRODUCT_WIDTH, PRODUCT_HEIGHT);
    panel_->setStyleSheet(QStringLiteral("color: white;  background-color: #464646;"));
    QPainterPath rounded;
    rounded.addRoundedRect(QRectF(0, 0, PRODUCT_WIDTH, PRODUCT_HEIGHT), 15, 15);
    panel_->setMask(QRegion(rounded.toFillPolygon().toPolygon()));

    panel_layout_ = new QVBoxLayout(panel_);
    panel_layout_->setSpacing(0);
    panel_layout_->setContentsMargins(0, 0, 0, 20);

    picture_ = new QLabel(panel_);
    picture_->setPixmap(placeholder_picture());
    picture_->setStyleSheet(QStringLiteral("padding: 0 0 0 0;"));
    picture_->setCursor(Qt::PointingHandCursor);
    picture_->setAlignment(Qt::AlignCenter);
    picture_->installEventFilter(this);
    panel_layout_->addWidget(picture_, 0, Qt::AlignCenter);

    title_ = new QLabel(panel_);
    title_->setTextFormat(Qt::PlainText);
    title_->setFont(scaled_font(10, true));
    title_->setStyleSheet(QStringLiteral("margin-top: 10;"));
    panel_layout_->addWidget(title_, 0, Qt::AlignCenter);

    // Why the last run stopped, or why nothing can be started.
    status_line_ = new QLabel(panel_);
    status_line_->setTextFormat(Qt::PlainText);
    status_line_->setWordWrap(true);
    status_line_->setAlignment(Qt::AlignCenter);
    status_line_->setFont(scaled_font(9, true));
    status_line_->setStyleSheet(QString::fromLatin1(kStatusStyle));
    status_line_->setContentsMargins(10, 2, 10, 0);
    status_line_->hide();
    panel_layout_->addWidget(status_line_);

    resume_button_ = make_button(QStringLiteral("Resume"), QSize(120, 50), kResumeStyle, panel_);
    resume_button_->hide();
    act_on(resume_button_, [](Product* product) { product->resume(); });
    panel_layout_->addWidget(resume_button_, 0, Qt::AlignCenter);

    install_row_ = new QWidget(panel_);
    auto* row = new QHBoxLayout(install_row_);
    row->setSpacing(0);
    row->setContentsMargins(10, 10, 10, 10);
    install_row_->setFixedHeight(50);
    install_button_ =
        make_button(QStringLiteral("Install"), QSize(130, 40),
                    "background-color: #387A83; color: #FFFFFF; border-radius: 15px; margin-right: 10;", install_row_);
    download_only_button_ =
        make_button(QStringLiteral("Download only"), QSize(220, 40),
                    "background-color: #387A83; color: #FFFFFF; border-radius: 15px; margin-left: 10;", install_row_);
    row->addWidget(install_button_);
    row->addWidget(download_only_button_);
    act_on(install_button_, [](Product* product) { product->download_product(); });
    act_on(download_only_button_, [](Product* product) { product->download_product(true); });
    install_row_->hide();
    panel_layout_->addWidget(install_row_, 0, Qt::AlignCenter);

    // Open, and beside it Update when versions were added since the install:
    // the installed version opens without updating first.
    open_row_ = new QWidget(panel_);
    auto* open_row = new QHBoxLayout(open_row_);
    open_row->setSpacing(10);
    open_row->setContentsMargins(0, 0, 0, 0);
    open_button_ = make_button(QStringLiteral("Open"), QSize(120, 50), kResumeStyle, open_row_);
    act_on(open_button_, [](Product* product) { product->open_product(); });
    open_row->addWidget(open_button_);
    update_button_ =
        make_button(QStringLiteral("Update"), QSize(120, 50),
                    "margin-top: 10; background-color: #ffbc1f; color: #FFFFFF; border-radius: 15px;", open_row_);
    update_button_->hide();
    act_on(update_button_, [](Product* product) { product->update_product(); });
    open_row->addWidget(update_button_);
    // Repair, when a check found files missing or damaged, and the menu of
    // what can be done to an installed product (its Repair checks first when
    // nothing is known of the files yet).
    repair_button_ = make_button(QStringLiteral("Repair"), QSize(120, 50), kResumeStyle, open_row_);
    repair_button_->hide();
    act_on(repair_button_, [](Product* product) { product->request_care(Product::Care::Repair); });
    open_row->addWidget(repair_button_);
    manage_button_ = new QToolButton(open_row_);
    manage_button_->setText(QStringLiteral("\u2022\u2022\u2022"));
    manage_button_->setFont(scaled_font(10, true));
    manage_button_->setFixedSize(56, 50);
    manage_button_->setStyleSheet(QString::fromLatin1(kManageStyle));
    manage_button_->setCursor(Qt::PointingHandCursor);
    manage_button_->setToolTip(QStringLiteral("Verify, repair or uninstall"));
    manage_button_->setPopupMode(QToolButton::InstantPopup);
    auto* menu = new QMenu(manage_button_);
    verify_action_ = menu->addAction(QStringLiteral("Verify"));
    repair_action_ = menu->addAction(QStringLiteral("Repair"));
    menu->addSeparator();
    uninstall_action_ = menu->addAction(QStringLiteral("Uninstall"));
    auto care = [this](QAction* action, Product::Care what) {
        connect(action, &QAction::triggered, this, [this, what] {
            if (product_)
                product_->request_care(what);
        });
    };
    care(verify_action_, Product::Care::Verify);
    care(repair_action_, Product::Care::Repair);
    care(uninstall_action_, Product::Care::Uninstall);
    manage_button_->setMenu(menu);
    open_row->addWidget(manage_button_);
    open_row_->hide();
    panel_layout_->addWidget(open_row_, 0, Qt::AlignCenter);

    // A run waiting for the busy one: "Waiting" and Cancel.
    waiting_row_ = new QWidget(panel_);
    auto* waiting = new QHBoxLayout(waiting_row_);
    waiting->setSpacing(0);
    waiting->setContentsMargins(10, 10, 10, 10);
    waiting_row_->setFixedHeight(50);
    waiting_label_ = new QLabel(QStringLiteral("Waiting"), waiting_row_);
    waiting_label_->setFont(scaled_font(12, true));
    waiting_label_->setStyleSheet(QString::fromLatin1(kWaitingStyle));
    waiting_label_->setAlignment(Qt::AlignCenter);
    waiting->addWidget(waiting_label_, 1);
    waiting_row_->hide();
    panel_layout_->addWidget(waiting_row_, 0, Qt::AlignCenter);

    // During a run the run's lines sit at the bottom of the card.
    gap_ = new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Fixed);
    panel_layout_->addItem(gap_);

    // During a run: the title in a small line above the bars, with Cancel.
    run_title_row_ = new QWidget(panel_);
    auto* run_row = new QHBoxLayout(run_title_row_);
    run_row->setSpacing(8);
    run_row->setContentsMargins(14, 0, 14, 0);
    run_title_ = new QLabel(run_title_row_);
    run_title_->setTextFormat(Qt::PlainText);
    run_title_->setFont(scaled_font(9, true));
    run_title_->setStyleSheet(QString::fromLatin1(kRunTitleStyle));
    run_row->addWidget(run_title_, 1);
    run_title_row_->hide();
    panel_layout_->addWidget(run_title_row_);

    cancel_button_ = new QPushButton(QStringLiteral("Cancel"), waiting_row_);
    cancel_button_->setCursor(Qt::PointingHandCursor);
    act_on(cancel_button_, [](Product* product) { product->cancel_run(); });
    place_cancel_button(true);
    cancel_button_->hide();

    down_prog_ = make_bar(panel_);
    panel_layout_->addWidget(down_prog_);
    extract_prog_ = make_bar(panel_);
    panel_layout_->addWidget(extract_prog_);

    // Under the bars: sizes, speed and time left.
    figures_ = new QLabel(panel_);
    figures_->setTextFormat(Qt::PlainText);
    figures_->setAlignment(Qt::AlignCenter);
    figures_->setFont(scaled_font(8));
    figures_->setStyleSheet(QString::fromLatin1(kFiguresStyle));
    figures_->setContentsMargins(4, 0, 4, 0);
    figures_->hide();
    panel_layout_->addWidget(figures_);
}

const QImage& ProductCard::shadow()
{
    // The card's rounded shape in RGB 47, 47, 47, blurred by a radius of 5
    // (three box blurs come close to a Gaussian), drawn 5 pixels lower.
    static const QImage image = [] {
        constexpr int blur = 5;
        const int width = PRODUCT_WIDTH + 4 * blur;
        const int height = PRODUCT_HEIGHT + 4 * blur;
        QImage alpha(width, height, QImage::Format_Alpha8);
        alpha.fill(0);
        {
            QPainter p(&alpha);
            p.setRenderHint(QPainter::Antialiasing);
            p.setPen(Qt::NoPen);
            p.setBrush(Qt::black);
            p.drawRoundedRect(QRectF(2 * blur, 2 * blur, PRODUCT_WIDTH, PRODUCT_HEIGHT), 15, 15);
        }
        auto box = [&](bool across) {
            const QImage source = alpha;
            const int reach = 2;  // a box of 5 pixels
            for (int y = 0; y < height; ++y) {
                for (int x = 0; x < width; ++x) {
                    int sum = 0;
                    for (int d = -reach; d <= reach; ++d) {
                        const int sx = across ? std::clamp(x + d, 0, width - 1) : x;
                        const int sy = across ? y : std::clamp(y + d, 0, height - 1);
                        sum += source.constScanLine(sy)[sx];
                    }
                    alpha.scanLine(y)[x] = uchar(sum / (2 * reach + 1));
                }
            }
        };
        for (int pass = 0; pass < 3; ++pass) {
            box(true);
            box(false);
        }
        QImage shadow(width, height, QImage::Format_ARGB32_Premultiplied);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const int a = alpha.constScanLine(y)[x];
                reinterpret_cast<QRgb*>(shadow.scanLine(y))[x] = qPremultiply(qRgba(47, 47, 47, a));
            }
        return shadow;
    }();
    return image;
}

QPoint ProductCard::shadow_offset()
{
    return QPoint(-10, 5 - 10);
}

void ProductCard::act_on(QPushButton* button, void (*action)(Product*))
{
    connect(button, &QPushButton::clicked, this, [this, action] {
        if (product_)
            action(product_);
    });
}

QWidget* ProductCard::part(Part which) const
{
    switch (which) {
    case Part::Picture:
        return picture_;
    case Part::Title:
        return title_;
    case Part::StatusLine:
        return status_line_;
    case Part::Resume:
        return resume_button_;
    case Part::InstallRow:
        return install_row_;
    case Part::Install:
        return install_button_;
    case Part::DownloadOnly:
        return download_only_button_;
    case Part::OpenRow:
        return open_row_;
    case Part::Open:
        return open_button_;
    case Part::Update:
        return update_button_;
    case Part::WaitingRow:
        return waiting_row_;
    case Part::WaitingLine:
        return waiting_label_;
    case Part::RunTitleRow:
        return run_title_row_;
    case Part::RunTitle:
        return run_title_;
    case Part::Cancel:
        return cancel_button_;
    case Part::DownloadBar:
        return down_prog_;
    case Part::ExtractBar:
        return extract_prog_;
    case Part::Figures:
        return figures_;
    case Part::Repair:
        return repair_button_;
    case Part::Manage:
        return manage_button_;
    }
    return nullptr;
}

void ProductCard::bind(Product* product)
{
    if (product && product == product_)
        return;
    if (product_)
        disconnect(product_, nullptr, this, nullptr);
    if (pictures_ && !picture_url_.isEmpty())
        pictures_->release(picture_url_);
    picture_url_.clear();
    product_ = product;
    // A card of another product starts from its resting looks.
    hold_focus();
    if (!product) {
        picture_->setPixmap(placeholder_picture());
        has_picture_ = false;
        setAccessibleName(QString());
        for (QPushButton* button : {install_button_, download_only_button_, resume_button_, open_button_,
                                    update_button_, cancel_button_, repair_button_})
            button->setAccessibleName(button->text());
        manage_button_->setAccessibleName(QStringLiteral("Manage"));
        manage_button_->menu()->setAccessibleName(QStringLiteral("Manage"));
        return;
    }
    connect(product, &Product::changed, this, &ProductCard::apply_state);
    connect(product, &Product::progress_changed, this, &ProductCard::apply_progress);
    connect(product, &QObject::destroyed, this, [this] { bind(nullptr); });

    const QString& name = product->product_name;
    title_->setText(name);
    picture_->setAccessibleName(name);
    // Assistive tools hear which product a button acts on; the buttons still
    // read "Install", "Open", ...
    for (QPushButton* button : {install_button_, download_only_button_, resume_button_, open_button_, update_button_,
                                cancel_button_, repair_button_})
        button->setAccessibleName(button->text() + QLatin1Char(' ') + name);
    manage_button_->setAccessibleName(QStringLiteral("Manage ") + name);
    manage_button_->menu()->setAccessibleName(QStringLiteral("Manage ") + name);
    // The title stays readable in a small line above the bars, beside Cancel.
    run_title_->setText(run_title_->fontMetrics().elidedText(name, Qt::ElideRight, PRODUCT_WIDTH - 130));
    run_title_->setToolTip(name);

    picture_url_ = product->image_url;
    has_picture_ = false;
    if (pictures_ && !picture_url_.isEmpty())
        pictures_->want(picture_url_);
    show_picture();
    apply_state();
}

void ProductCard::show_picture()
{
    const QPixmap pixmap = pictures_ && !picture_url_.isEmpty() ? pictures_->pixmap(picture_url_) : QPixmap();
    if (pixmap.isNull()) {
        if (has_picture_ || picture_->pixmap(Qt::ReturnByValue).isNull()) {
            picture_->setPixmap(placeholder_picture());
            fit_picture();
        }
        has_picture_ = false;
        return;
    }
    has_picture_ = true;
    picture_->setPixmap(pixmap);
    fit_picture();
}

void ProductCard::picture_ready(const QString& url)
{
    if (product_ && url == picture_url_ && !has_picture_)
        show_picture();
}

void ProductCard::apply_state()
{
    if (!product_)
        return;
    const CardState state = product_->state();
    // After Download only the archives are on disk: Install unpacks them.
    const bool downloaded = state == CardState::Stopped && product_->stop_cause() == StopCause::Downloaded;
    // A run's looks: its lines at the bottom of the card, the picture above.
    const bool run_looks = state == CardState::Running;
    const bool starting = state == CardState::Starting;

    hold_focus();
    title_->setVisible(state != CardState::Running);
    resume_button_->setVisible(state == CardState::Stopped && !downloaded);
    install_row_->setVisible(state == CardState::Available || downloaded);
    download_only_button_->setVisible(!downloaded);
    open_row_->setVisible(state == CardState::Installed || state == CardState::UpdateReady);
    update_button_->setVisible(state == CardState::UpdateReady);
    // Repair beside Open (in the menu only when Update takes that place).
    repair_button_->setVisible(state == CardState::Installed && product_->repair_offered());
    // While the site is probed before a run, the card says so and offers no button.
    waiting_row_->setVisible(state == CardState::Waiting || starting);
    waiting_label_->setText(starting ? QStringLiteral("Starting\u2026") : QStringLiteral("Waiting"));
    run_title_row_->setVisible(state == CardState::Running);
    if (state == CardState::Running || state == CardState::Waiting) {
        place_cancel_button(state == CardState::Running);
        cancel_button_->show();
    } else {
        cancel_button_->hide();
    }
    gap_->changeSize(0, 0, QSizePolicy::Minimum, run_looks ? QSizePolicy::Expanding : QSizePolicy::Fixed);
    panel_layout_->setContentsMargins(0, 0, 0, run_looks ? 12 : 20);
    panel_layout_->setSpacing(run_looks ? 10 : 0);
    panel_layout_->invalidate();

    const bool disabled = state == CardState::Disabled;
    setEnabled(!disabled);
    const QString status = product_->status_text();
    setToolTip(disabled ? status : QString());
    set_status_line(status);
    // The card's description for assistive tools: the line under its title,
    // or that it waits.
    const QString description = state == CardState::Waiting || starting ? waiting_label_->text() : status;
    setAccessibleDescription(description);
    panel_->setAccessibleDescription(description);

    apply_progress();
    fit_picture();
    pass_focus(primary_control(state));
}

void ProductCard::apply_progress()
{
    if (!product_)
        return;
    const bool run_looks = product_->state() == CardState::Running;
    BarLook down = product_->download_bar();
    BarLook extract = product_->extract_bar();
    down.shown = down.shown && run_looks;
    extract.shown = extract.shown && run_looks;
    const bool bars_changed = down_prog_->isHidden() == down.shown || extract_prog_->isHidden() == extract.shown;
    show_bar(down_prog_, down, down_finished_);
    show_bar(extract_prog_, extract, extract_finished_);

    const QString text = product_->figures_text();
    figures_->setVisible(run_looks);
    // The whole line for assistive tools and the tooltip; on the card as much
    // as its width holds.
    const QString shown = figures_->fontMetrics().elidedText(text, Qt::ElideRight,
                                                             PRODUCT_WIDTH - figures_->contentsMargins().left() * 2);
    if (figures_->text() != shown)
        figures_->setText(shown);
    if (figures_->accessibleName() != text) {
        figures_->setAccessibleName(text);
        figures_->setToolTip(text);
    }
    // The bar that moves carries the figures for assistive tools.
    QProgressBar* moving = product_->unpacking() ? extract_prog_ : down_prog_;
    QProgressBar* still = moving == down_prog_ ? extract_prog_ : down_prog_;
    if (moving->accessibleDescription() != text)
        moving->setAccessibleDescription(text);
    if (!still->accessibleDescription().isEmpty() && still->isHidden())
        still->setAccessibleDescription(QString());
    if (bars_changed)
        fit_picture();
}

QWidget* ProductCard::primary_control(CardState state) const
{
    switch (state) {
    case CardState::Available:
        return install_button_;
    case CardState::Installed:
        return open_button_;
    case CardState::UpdateReady:
        return update_button_;
    case CardState::Waiting:
    case CardState::Running:
        return cancel_button_;
    case CardState::Stopped:
        return product_ && product_->stop_cause() == StopCause::Downloaded ? install_button_ : resume_button_;
    case CardState::Starting:
    case CardState::Disabled:
        return nullptr;
    }
    return nullptr;
}

void ProductCard::place_cancel_button(bool running)
{
    // One Cancel button, on the title line above the bars during a run and in
    // the waiting row while the product waits.
    if (running == cancel_running_ && cancel_button_->parentWidget())
        return;
    cancel_running_ = running;
    auto* waiting = static_cast<QHBoxLayout*>(waiting_row_->layout());
    auto* run_row = static_cast<QHBoxLayout*>(run_title_row_->layout());
    waiting->removeWidget(cancel_button_);
    run_row->removeWidget(cancel_button_);
    if (running) {
        cancel_button_->setParent(run_title_row_);
        cancel_button_->setFont(scaled_font(9, true));
        cancel_button_->setFixedSize(80, 26);
        cancel_button_->setStyleSheet(QString::fromLatin1(kCancelStyle).arg(10));
        run_row->addWidget(cancel_button_, 0, Qt::AlignRight | Qt::AlignVCenter);
    } else {
        cancel_button_->setParent(waiting_row_);
        cancel_button_->setFont(scaled_font(12, true));
        cancel_button_->setFixedSize(130, 40);
        cancel_button_->setStyleSheet(QString::fromLatin1(kCancelStyle).arg(15) + QStringLiteral(" margin-left: 10;"));
        waiting->addWidget(cancel_button_);
    }
}

void ProductCard::set_status_line(const QString& text)
{
    if (status_line_->text() != text)
        status_line_->setText(text);
    const QString style = QString::fromLatin1(product_ && product_->status_is_good() ? kGoodStatusStyle : kStatusStyle);
    if (status_line_->styleSheet() != style)
        status_line_->setStyleSheet(style);
    status_line_->setVisible(!text.isEmpty());
}

// Hiding the control that has the keyboard focus hands the focus to the next
// one in the window, a button of another card, and the catalogue scrolls to
// show it: the grid jumps away from the card just pressed. So while a card
// changes its controls, the card itself holds the focus, and gives it to the
// control that takes the pressed one's place.
void ProductCard::hold_focus()
{
    QWidget* focused = QApplication::focusWidget();
    if (focused && focused != this && isAncestorOf(focused))
        setFocus(Qt::OtherFocusReason);
}

void ProductCard::pass_focus(QWidget* to)
{
    if (!hasFocus() || !to || to->isHidden())
        return;
    to->setFocus(Qt::OtherFocusReason);
}

bool ProductCard::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == picture_ && event->type() == QEvent::MouseButtonPress) {
        if (product_)
            product_->open_explorer();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void ProductCard::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    shown_before_ = true;
    if (fit_pending_)
        fit_picture();
}

void ProductCard::fit_picture()
{
    // A card out of sight is fitted when it shows, in its final place and
    // looks (measuring it now would take its looks twice).
    if (!isVisible()) {
        fit_pending_ = true;
        return;
    }
    fit_pending_ = false;
    // The picture gives up height (cropped evenly at top and bottom) to the
    // lines a state adds, so that the card keeps its size.
    const QPixmap pixmap = picture_->pixmap(Qt::ReturnByValue);
    const int natural = pixmap.isNull() ? PRODUCT_HEIGHT : qRound(pixmap.height() / pixmap.devicePixelRatio());
    const QMargins margins = panel_layout_->contentsMargins();
    const int width = PRODUCT_WIDTH - margins.left() - margins.right();
    int others = margins.top() + margins.bottom();
    int shown = 0;
    for (int i = 0; i < panel_layout_->count(); ++i) {
        QLayoutItem* item = panel_layout_->itemAt(i);
        if (item->widget() == picture_) {
            ++shown;
            continue;
        }
        // Widgets hidden on purpose and the gap take no room of their own;
        // a widget just shown is counted although the layout shows it later.
        QWidget* widget = item->widget();
        if (!widget || (widget->isHidden() && widget->testAttribute(Qt::WA_WState_ExplicitShowHide)))
            continue;
        widget->ensurePolished();  // sizes with the style sheet's borders and fonts
        ++shown;
        // Asked of the widget: the layout item tells nothing of a widget it has not shown yet.
        const int hint = widget->sizeHint().expandedTo(widget->minimumSizeHint()).height();
        const int wanted = widget->hasHeightForWidth() ? widget->heightForWidth(width) : hint;
        others += std::min(std::max(wanted, widget->minimumHeight()), widget->maximumHeight());
    }
    others += panel_layout_->spacing() * std::max(shown - 1, 0);
    picture_->setFixedHeight(std::max(std::min(natural, PRODUCT_HEIGHT - others), 60));
}
