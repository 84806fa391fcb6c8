#pragma once

// Helpers of the window tests: a demo service on loopback that the client is
// pointed at, signing a window in through its own fields, and reading the
// catalogue grid back.

#include "catalogue_grid.h"
#include "catalogue_page.h"
#include "config.h"
#include "demo/demo_service.h"
#include "demo/fixtures.h"
#include "icon_label.h"
#include "main_window.h"
#include "product.h"
#include "product_card.h"
#include "test_support.h"
#include "widget_lookup.h"

#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <memory>
#include <vector>

namespace hrd::test {

// A demo service on 127.0.0.1 with the HRD_* variables pointing the client at
// it (the configuration reads them at every call).
class Backend {
public:
    explicit Backend(const QString& data_dir, const hrd::demo::DemoAccount& account = {})
        : service(std::make_unique<hrd::demo::DemoService>(data_dir, account))
    {
    }

    bool start()
    {
        if (!service->start(0))
            return false;
        point_client();
        return true;
    }

    void point_client() const
    {
        const hrd::demo::DemoAccount a = service->account();
        qputenv("HRD_ENVIRONMENT", "DEV");
        qputenv("HRD_API_URL", service->api_url().toUtf8());
        qputenv("HRD_SITE_URL", service->base_url().toUtf8());
        qputenv("HRD_CLIENT_USER", a.client_user.toUtf8());
        qputenv("HRD_CLIENT_PASSWORD", a.client_password.toUtf8());
    }

    QString user() const { return service->account().user; }
    QString password() const { return service->account().password; }

    std::unique_ptr<hrd::demo::DemoService> service;
};

// A product whose files are small placeholders written into `folder` (they are
// served but not meant to be unpacked).
inline hrd::demo::ProductSpec plain_product(const QString& folder, const QString& title, const QStringList& versions,
                                            const std::vector<hrd::demo::FileSpec>& main_files = {})
{
    hrd::demo::ProductSpec p;
    p.title = title;
    p.versions = versions;
    p.main_files = main_files;
    p.id = QStringLiteral("7");
    for (hrd::demo::FileSpec& f : p.main_files) {
        if (f.source_path.isEmpty()) {
            f.source_path = folder + QLatin1Char('/') + f.filename;
            QFile file(f.source_path);
            if (file.open(QIODevice::WriteOnly))
                file.write(QByteArray("placeholder of ") + f.filename.toUtf8());
        }
        if (f.version_id.isEmpty())
            f.version_id = versions.value(0);
    }
    return p;
}

inline hrd::demo::FileSpec file_spec(const QString& name, const QString& count = QStringLiteral("0"),
                                     const QString& version = QString())
{
    hrd::demo::FileSpec f;
    f.filename = name;
    f.download_count = count;
    f.version_id = version;
    return f;
}

// Types the credentials into the sign-in page and presses Sign In; returns
// once the sign-in has ended (false if it never did).
inline bool sign_in(MainWindow& window, const QString& user, const QString& password, int timeout_ms = 30000)
{
    named<QLineEdit>(&window, QStringLiteral("Username"))->setText(user);
    named<QLineEdit>(&window, QStringLiteral("Password"))->setText(password);
    QTest::mouseClick(named<QPushButton>(&window, QStringLiteral("Sign In")), Qt::LeftButton);
    return wait_until([&] { return !window.signing_in(); }, timeout_ms);
}

// Presses the refresh button and waits for the answer.
inline bool refresh(MainWindow& window, int timeout_ms = 30000)
{
    QTest::mouseClick(named<QPushButton>(&window, QStringLiteral("Refresh")), Qt::LeftButton);
    return wait_until([&] { return !window.refreshing(); }, timeout_ms);
}

inline bool on_main_screen(const MainWindow& window)
{
    return window.main_screen_shown();
}

// The catalogue's titles, in catalogue order.
inline QStringList catalogue_titles(const MainWindow& window)
{
    const QVector<QString>& keys = window.products().keys();
    return QStringList(keys.begin(), keys.end());
}

inline Product* card(const MainWindow& window, const QString& title)
{
    return window.product(title);
}

// The cards in the grid as "title@row,column", in grid order.
inline QStringList grid_cells(const MainWindow& window)
{
    const CatalogueGrid* grid = window.catalogue_page()->grid();
    QStringList cells;
    for (const Product* product : grid->products()) {
        const hrd::GridCell cell = grid->cell_of(product);
        cells << QStringLiteral("%1@%2,%3").arg(product->product_name).arg(cell.row).arg(cell.column);
    }
    return cells;
}

// The titles of the products in the grid, in grid order.
inline QStringList grid_titles(const MainWindow& window)
{
    QStringList titles;
    for (const Product* product : window.catalogue_page()->shown_products())
        titles << product->product_name;
    return titles;
}

// The card that shows `product`, scrolled into sight; null when the grid
// does not show it.
inline ProductCard* card_view(const MainWindow& window, const Product* product)
{
    return product ? window.catalogue_page()->card_for(product) : nullptr;
}
inline ProductCard* card_view(const MainWindow& window, const QString& title)
{
    return card_view(window, window.product(title));
}

// A part of the product's card (see ProductCard::Part); null without a card.
template <typename T = QWidget>
T* part(const MainWindow& window, const Product* product, ProductCard::Part which)
{
    ProductCard* view = card_view(window, product);
    return view ? qobject_cast<T*>(view->part(which)) : nullptr;
}
template <typename T = QWidget>
T* part(const MainWindow& window, const QString& title, ProductCard::Part which)
{
    return part<T>(window, window.product(title), which);
}

// The button "<action> <title>" of the product's card (Install, Download
// only, Resume, Open, Update, Cancel), as assistive tools find it.
inline QPushButton* button(const MainWindow& window, const Product* product, const QString& action)
{
    ProductCard* view = card_view(window, product);
    return view ? named<QPushButton>(view, action + QLatin1Char(' ') + product->product_name) : nullptr;
}

// Presses that button; false when the card does not show it.
inline bool press(const MainWindow& window, const Product* product, const QString& action)
{
    QPushButton* pressed = button(window, product, action);
    if (!pressed || !pressed->isVisibleTo(card_view(window, product)))
        return false;
    QTest::mouseClick(pressed, Qt::LeftButton);
    // A start probes the site on a worker first ("Starting…"): the press is
    // over once the run has started, waits or could not start.
    return wait_until([&] { return product->state() != hrd::CardState::Starting; });
}
inline bool press(const MainWindow& window, const QString& title, const QString& action)
{
    return press(window, window.product(title), action);
}

// Which of the card's controls are shown: "Install" (the install row),
// "Resume", "Open", "Update", or "" when none.
inline QString shown_controls(const MainWindow& window, const Product* product)
{
    QStringList shown;
    ProductCard* view = card_view(window, product);
    for (const char* action : {"Resume", "Install", "Open", "Update"}) {
        QPushButton* control = button(window, product, QString::fromLatin1(action));
        if (control && control->isVisibleTo(view))
            shown << QString::fromLatin1(action);
    }
    return shown.join(QLatin1Char('+'));
}
inline QString shown_controls(const MainWindow& window, const QString& title)
{
    return shown_controls(window, window.product(title));
}

// True when the card shows the product installed: its title and Open.
inline bool shows_open(const MainWindow& window, const Product* product)
{
    QWidget* title_label = part(window, product, ProductCard::Part::Title);
    return shown_controls(window, product) == QLatin1String("Open") && title_label && !title_label->isHidden();
}

// True when the card offers Resume.
inline bool shows_resume(const MainWindow& window, const Product* product)
{
    return shown_controls(window, product) == QLatin1String("Resume");
}

inline void clear_store()
{
    auto settings = open_settings();
    settings->clear();
    settings->sync();
}

}  // namespace hrd::test
