#pragma once

// Helpers of the window tests: a demo service on loopback that the client is
// pointed at, signing a window in through its own fields, and reading the
// catalogue grid back.

#include "catalogue_page.h"
#include "config.h"
#include "demo/demo_service.h"
#include "demo/fixtures.h"
#include "icon_label.h"
#include "main_window.h"
#include "product.h"
#include "test_support.h"
#include "widget_lookup.h"

#include <QFile>
#include <QGridLayout>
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
    const QGridLayout* grid = window.catalogue_page()->grid();
    QStringList cells;
    for (int i = 0; i < grid->count(); ++i) {
        auto* product = qobject_cast<Product*>(grid->itemAt(i)->widget());
        if (!product)
            continue;
        int row = 0, column = 0, row_span = 0, column_span = 0;
        grid->getItemPosition(i, &row, &column, &row_span, &column_span);
        cells << QStringLiteral("%1@%2,%3").arg(product->product_name).arg(row).arg(column);
    }
    return cells;
}

// The titles of the cards in the grid, in grid order.
inline QStringList grid_titles(const MainWindow& window)
{
    const QGridLayout* grid = window.catalogue_page()->grid();
    QStringList titles;
    for (int i = 0; i < grid->count(); ++i)
        if (auto* product = qobject_cast<Product*>(grid->itemAt(i)->widget()))
            titles << product->product_name;
    return titles;
}

// Which of the card's controls are shown: "Install" (the install row),
// "Resume", "Open", "Update", or "" when none.
inline QString shown_controls(const Product* product)
{
    QStringList shown;
    if (!product->resume_button->isHidden())
        shown << QStringLiteral("Resume");
    if (!product->install_row->isHidden())
        shown << QStringLiteral("Install");
    if (!product->open_button->isHidden())
        shown << QStringLiteral("Open");
    if (!product->update_button->isHidden())
        shown << QStringLiteral("Update");
    return shown.join(QLatin1Char('+'));
}

inline void clear_store()
{
    auto settings = open_settings();
    settings->clear();
    settings->sync();
}

}  // namespace hrd::test
