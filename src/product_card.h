#pragma once

// A card of the catalogue: the picture, title and controls of one product,
// 370 x 320, with the bars and figures of its run. The grid keeps a few
// cards for what is on screen and near it and binds each to a product as the
// customer scrolls; everything a card shows comes from its product (Product),
// so a card can be bound to another product at any time, and a product's run
// goes on while no card shows it.

#include "core/card_state.h"

#include <QPointer>
#include <QString>
#include <QWidget>

class CardPictures;
class Product;
class QImage;
class QHBoxLayout;
class QLabel;
class QProgressBar;
class QPushButton;
class QSpacerItem;
class QToolButton;
class QAction;
class QVBoxLayout;

class ProductCard : public QWidget {
    Q_OBJECT

public:
    // `pictures` brings the products' pictures (null: the placeholder only).
    explicit ProductCard(CardPictures* pictures, QWidget* parent = nullptr);
    ~ProductCard() override;

    // Shows `product` from now on (null: none; the card holds no picture).
    void bind(Product* product);
    Product* product() const { return product_; }
    // True once the card has been shown (its layout worked out).
    bool shown_before() const { return shown_before_; }

    // The parts of the card, for tests and tools that look at one (the
    // buttons are also found by their accessible names, "Install <title>").
    enum class Part {
        Picture,
        Title,
        StatusLine,
        Resume,
        InstallRow,
        Install,
        DownloadOnly,
        OpenRow,  // Open, and Update beside it when an update is pending
        Open,
        Update,
        WaitingRow,
        WaitingLine,  // "Waiting", or "Starting…" while the site is probed before the run
        RunTitleRow,
        RunTitle,
        Cancel,
        DownloadBar,
        ExtractBar,
        Figures,
        Repair,  // beside Open when a check found files missing or damaged
        Manage,  // the menu of Verify, Repair and Uninstall
    };
    QWidget* part(Part which) const;

    // The drop shadow of a card (RGB 47, 47, 47, blurred by 5, 5 pixels
    // down), and where it goes from the card's top left corner.
    static const QImage& shadow();
    static QPoint shadow_offset();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void build();
    // Pressing `button` does `action` to the product the card shows.
    void act_on(QPushButton* button, void (*action)(Product*));
    // The one place the card takes the looks of its product's state.
    void apply_state();
    // The bars and the figures line, which move during a run.
    void apply_progress();
    void show_picture();
    void picture_ready(const QString& url);
    void place_cancel_button(bool running);
    void set_status_line(const QString& text);
    void hold_focus();
    void pass_focus(QWidget* to);
    QWidget* primary_control(hrd::CardState state) const;
    void fit_picture();

    QPointer<CardPictures> pictures_;  // gone before the cards at the window's end
    QPointer<Product> product_;
    QString picture_url_;          // the picture this card asked for
    bool has_picture_ = false;     // the product's picture is shown (not the placeholder)
    bool cancel_running_ = false;  // Cancel sits on the run's title line
    bool fit_pending_ = false;     // the picture is fitted when the card shows
    bool shown_before_ = false;
    bool down_finished_ = false;  // the bars wear their finished style
    bool extract_finished_ = false;

    QWidget* panel_ = nullptr;
    QVBoxLayout* panel_layout_ = nullptr;
    QLabel* picture_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* status_line_ = nullptr;
    QPushButton* resume_button_ = nullptr;
    QWidget* install_row_ = nullptr;
    QPushButton* install_button_ = nullptr;
    QPushButton* download_only_button_ = nullptr;
    QWidget* open_row_ = nullptr;
    QPushButton* open_button_ = nullptr;
    QPushButton* update_button_ = nullptr;
    QWidget* waiting_row_ = nullptr;
    QLabel* waiting_label_ = nullptr;
    QSpacerItem* gap_ = nullptr;  // above the run's lines, which sit at the bottom
    QWidget* run_title_row_ = nullptr;
    QLabel* run_title_ = nullptr;
    QPushButton* cancel_button_ = nullptr;
    QProgressBar* down_prog_ = nullptr;
    QProgressBar* extract_prog_ = nullptr;
    QLabel* figures_ = nullptr;
    QPushButton* repair_button_ = nullptr;
    QToolButton* manage_button_ = nullptr;
    QAction* verify_action_ = nullptr;
    QAction* repair_action_ = nullptr;
    QAction* uninstall_action_ = nullptr;
};
