/*
 * Runs window tests against one demo service that lives across tests, while settings, content
 * folder and service behaviour are renewed before each. set_up() must come first, since it creates
 * the backend that reset() and the sign-in use. Its start also sets the environment variables
 * through which the windows reach the service. The idle() checks then tell a test when runs have
 * ended.
 */
#include "run_fixture.h"

#include "config.h"
#include "product.h"
#include "test_support.h"

#include <QApplication>
#include <QDir>
#include <QMessageBox>

namespace hrd::test {

bool RunFixture::set_up()
{
    root = isolate_user_folders();
    fixtures = root + QStringLiteral("/fixtures");
    QDir().mkpath(fixtures);
    qApp->setQuitOnLastWindowClosed(false);
    MainWindow::watch_interval() = 3600;
    backend = std::make_unique<Backend>(root + QStringLiteral("/service"));
    return backend->start();
}

void RunFixture::reset()
{
    // Must precede the save_dir_path write below, which it would otherwise wipe.
    clear_store();
    // Replacing the pointer also deletes the previous test's folder, so no window may still be
    // using it.
    content = std::make_unique<QTemporaryDir>(root + QStringLiteral("/content-XXXXXX"));
    open_settings()->setValue(QStringLiteral("save_dir_path"), content->path());
    backend->service->clear_faults();
    backend->service->set_default_trickle(0);
    backend->service->set_site_delay(0);
    backend->service->set_refuse_all(false);
    services = CardServices::system();
}

std::unique_ptr<MainWindow> RunFixture::open_window(bool quiet) const
{
    auto window = std::make_unique<MainWindow>(nullptr, services);
    window->set_confirm([](QWidget*, const QString&, const QString&) { return int(QMessageBox::Ok); });
    if (quiet)
        window->set_notify(nullptr);
    window->show();
    return window;
}

std::unique_ptr<MainWindow> RunFixture::signed_in(const std::vector<hrd::demo::ProductSpec>& products, bool quiet)
{
    // Set before the sign-in, so that the catalogue the window receives already holds these
    // products.
    backend->service->set_products(products);
    auto window = open_window(quiet);
    sign_in(*window);
    return window;
}

bool RunFixture::sign_in(MainWindow& window) const
{
    // Qualified because the member of the same name hides the free function.
    return hrd::test::sign_in(window, backend->user(), backend->password());
}

hrd::demo::ProductSpec RunFixture::one_archive(const QString& title, const QString& archive) const
{
    hrd::demo::ProductSpec p;
    p.title = title;
    p.versions = QStringList{QStringLiteral("1")};
    p.main_files = {hrd::demo::FileSpec{archive, fixtures + QLatin1Char('/') + archive, QStringLiteral("1"),
                                        QStringLiteral("0"), QString()}};
    return p;
}

bool idle(const MainWindow& window)
{
    if (window.busy_count() != 0 || !window.waiting_cards().isEmpty())
        return false;
    for (const QString& title : window.products().keys())
        if (window.product(title)->run_active())
            return false;
    return true;
}

bool idle(const MainWindow& window, const Product* card)
{
    // Other cards may still be waiting here, unlike in the overload above.
    return window.busy_count() == 0 && !card->run_active();
}

}  // namespace hrd::test
