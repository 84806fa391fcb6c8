// Renders the main window's screens to PNG files without a display:
//   hrd-screenshots DIR [WIDTHxHEIGHT] [NAME...]
// Runs with the resource root as working directory and offscreen (the
// scripts/screenshots wrapper arranges both, and a throw-away HOME). The size
// is the screen's available area (1920x1080 when not given): the window takes
// the size it would take on that screen. With names, only those pictures are
// rendered.
//
// The window talks to an in-process demo service on loopback with its
// default catalogue (generated into a temporary folder), so the catalogue,
// progress and card pictures show real sign-in answers and a real install.
//
// Adding a picture: append a Shot to shots() below. Its prepare step gets
// the window (and anything set up in Session) and puts it into the state to
// show; Session::settle() lets layouts, animations and network replies
// finish. Anything the window needs before it is built (a local service, the
// HRD_* environment variables pointing at it) goes into Session::start().

#include "catalogue_grid.h"
#include "catalogue_page.h"
#include "config.h"
#include "core/app_rules.h"
#include "core/manifest.h"
#include "core/session_request.h"
#include "demo/demo_service.h"
#include "demo/large_catalogue.h"
#include "icon_label.h"
#include "library_actions.h"
#include "login_page.h"
#include "main_window.h"
#include "product.h"
#include "product_card.h"
#include "progress_window.h"
#include "run_controls.h"
#include "run_settings_panel.h"
#include "settings_window.h"
#include "toggle.h"
#include "utils.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QDoubleSpinBox>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

namespace {

// The product installed for the run pictures, and the archive slowed down so
// that the bars stop half-way for the picture.
const char* const RUN_PRODUCT = "Nordlys Grand";
const char* const SLOW_ARCHIVE = "Nordlys_Grand.part3.rar";
// Pressed while the run goes on: it waits for it.
const char* const WAITING_PRODUCT = "Aurora Felt Piano";
// Its archive answers with an error status: the run stops and says why.
const char* const FAILING_PRODUCT = "Velvet Marimba";
const char* const FAILING_ARCHIVE = "Velvet_Marimba.zip";
// Its archive's connection drops, again and again: the retries are spent.
const char* const LOST_PRODUCT = "Fj\u00f6rd Strings Ensemble";
const char* const LOST_ARCHIVE = "Fjord Strings Ensemble.zip";
// The product of the pictures of a card starting, counting its retries,
// downloaded only and with an update pending (one picture per run of the tool).
const char* const CARD_PRODUCT = "Ember Cello";
const char* const CARD_ARCHIVE = "Ember_Cello_1.0.zip";
// A title with a character no folder name here may hold: its card says why.
const char* const FORBIDDEN_PRODUCT = "Choir A/B Sessions";
// Of the 2,000 generated products: installed slowly while the customer
// scrolls away and back, so that its card is a reused one.
const char* const REUSED_PRODUCT = "Library 01000";
const char* const REUSED_ARCHIVE = "library-01000.zip";

// Answers every question of the window with Ok.
int answer_ok(QWidget*, const QString&, const QString&)
{
    return int(QMessageBox::Ok);
}

struct Session {
    QString out_dir;
    QTemporaryDir data;  // the service's catalogue and the content directory
    std::unique_ptr<hrd::demo::DemoService> service;
    std::unique_ptr<MainWindow> window;
    bool run_started = false;
    bool grown = false;

    // Everything that must exist before the window is built: the demo
    // service with its default catalogue, the client pointed at it, and a
    // content directory of our own.
    bool start()
    {
        if (!data.isValid())
            return false;
        service = std::make_unique<hrd::demo::DemoService>(data.filePath(QStringLiteral("service")));
        if (!service->generate_default_catalogue() || !service->start(0)) {
            std::fprintf(stderr, "cannot start the demo service\n");
            return false;
        }
        const hrd::demo::DemoAccount account = service->account();
        qputenv("HRD_ENVIRONMENT", "DEV");
        qputenv("HRD_API_URL", service->api_url().toUtf8());
        qputenv("HRD_SITE_URL", service->base_url().toUtf8());
        qputenv("HRD_CLIENT_USER", account.client_user.toUtf8());
        qputenv("HRD_CLIENT_PASSWORD", account.client_password.toUtf8());
        open_settings()->setValue(QStringLiteral("save_dir_path"), data.filePath(QStringLiteral("Contents")));
        return true;
    }

    // Signs in through the sign-in page, once.
    bool sign_in()
    {
        if (window->main_screen_shown())
            return true;
        return type_sign_in() && window->main_screen_shown() && pictures_ready();
    }

    // Types the account's credentials into the sign-in page's fields and
    // signs in; true once the sign-in has ended.
    bool type_sign_in()
    {
        const hrd::demo::DemoAccount account = service->account();
        for (QLineEdit* edit : window->findChildren<QLineEdit*>()) {
            if (edit->accessibleName() == QLatin1String("Username"))
                edit->setText(account.user);
            else if (edit->accessibleName() == QLatin1String("Password"))
                edit->setText(account.password);
        }
        window->load_main_screen();
        return wait_for([&] { return !window->signing_in(); }, 30000);
    }

    // A sign-in with the account's credentials through the page's own
    // fields, expected to fail.
    bool failed_sign_in()
    {
        window->show_sign_in_page();
        return type_sign_in() && !window->main_screen_shown();
    }

    // Every card on screen has its picture (not the placeholder).
    bool pictures_shown() const
    {
        for (const ProductCard* card : window->catalogue_page()->grid()->cards()) {
            const auto* picture = qobject_cast<const QLabel*>(card->part(ProductCard::Part::Picture));
            if (picture->pixmap(Qt::ReturnByValue).toImage().pixel(PRODUCT_WIDTH / 2, 10) == qRgb(0x52, 0x52, 0x52))
                return false;
        }
        return true;
    }

    // Waits until every card on screen has its picture.
    bool pictures_ready()
    {
        return wait_for([&] { return pictures_shown(); }, 30000);
    }

    // Presses a button of the product's card (scrolled into sight first).
    void press(Product* product, ProductCard::Part which) const
    {
        if (ProductCard* card = window->catalogue_page()->card_for(product))
            if (auto* button = qobject_cast<QPushButton*>(card->part(which)))
                button->click();
    }

    Product* run_card() const { return window->product(QString::fromLatin1(RUN_PRODUCT)); }

    // The service sends that archive at `bytes_per_second`.
    void slow_down(const char* archive, int bytes_per_second)
    {
        hrd::demo::Fault slow;
        slow.kind = hrd::demo::Fault::Trickle;
        slow.bytes_per_second = bytes_per_second;
        service->set_fault(QString::fromLatin1(archive), slow);
    }

    // The download bar of that archive on the progress page (null before it shows).
    QProgressBar* download_bar(const char* archive) const
    {
        return window->progress_bars().value(QStringLiteral("download-") + QString::fromLatin1(archive));
    }

    // The pauses between a run's attempts from now on.
    void set_retry_pauses(std::vector<int> pauses_ms)
    {
        CardServices services = window->services();
        services.retry_pauses_ms = std::move(pauses_ms);
        window->set_services(std::move(services));
    }

    // Presses Install on the run product, once, and waits until its slowed
    // archive is part-way down.
    bool start_run()
    {
        if (!sign_in())
            return false;
        Product* card = run_card();
        if (!card)
            return false;
        if (!run_started) {
            run_started = true;
            slow_down(SLOW_ARCHIVE, 250000);
            press(card, ProductCard::Part::Install);
        }
        return wait_for([&] {
            QProgressBar* bar = download_bar(SLOW_ARCHIVE);
            return bar && bar->value() >= 40;
        });
    }

    // Presses Install on a second product while the run goes on: it waits.
    bool queue_second()
    {
        if (!start_run())
            return false;
        Product* card = window->product(QString::fromLatin1(WAITING_PRODUCT));
        if (!card)
            return false;
        if (!card->waiting() && !card->done)
            press(card, ProductCard::Part::Install);
        return card->waiting();
    }

    // Both runs (the one under way and the one waiting for it) have ended.
    bool finish_run()
    {
        if (!start_run())
            return false;
        Product* card = run_card();
        // Taken up again after the paused runs' picture.
        if (card->paused())
            window->run_controls()->resume_all();
        return wait_for([&] { return card->done && window->busy_count() == 0 && window->waiting_cards().isEmpty(); });
    }

    // Installs `product` (once), its archive answering with `fault`, after
    // the runs above; waits until the card offers Resume.
    bool stop_with(const QString& product, const char* archive, const hrd::demo::Fault& fault)
    {
        Product* card = window->product(product);
        if (!card)
            return false;
        if (card->state() != hrd::CardState::Stopped) {
            service->set_fault(QString::fromLatin1(archive), fault);
            press(card, ProductCard::Part::Install);
        }
        return wait_for([&] { return card->state() == hrd::CardState::Stopped && window->busy_count() == 0; });
    }

    // A run that stops on a server error: the card offers Resume and says why.
    bool stop_run()
    {
        hrd::demo::Fault failing;
        failing.kind = hrd::demo::Fault::ErrorStatus;
        failing.status = 500;
        return finish_run() && stop_with(QString::fromLatin1(FAILING_PRODUCT), FAILING_ARCHIVE, failing);
    }

    // A run whose connection drops until the retries are spent, after the
    // runs above: the progress page keeps every row.
    bool lose_run()
    {
        set_retry_pauses({100, 100});
        hrd::demo::Fault drop;
        drop.kind = hrd::demo::Fault::DropAfter;
        drop.bytes = 2000;
        return stop_run() && stop_with(QString::fromUtf8(LOST_PRODUCT), LOST_ARCHIVE, drop);
    }

    // The installed run product with a file deleted and one cut short,
    // checked from its card's menu: the card says so and offers Repair.
    bool damaged = false;
    bool check_damaged()
    {
        if (!finish_run())
            return false;
        Product* card = run_card();
        if (!damaged) {
            damaged = true;
            const auto manifest = hrd::read_manifest(
                hrd::manifest_path(LibraryActions::manifests_folder(), QString::fromLatin1(RUN_PRODUCT)));
            if (!manifest || manifest->files.size() < 2)
                return false;
            const QString folder = data.filePath(QStringLiteral("Contents/")) + QString::fromLatin1(RUN_PRODUCT);
            QFile::remove(folder + QLatin1Char('/') + manifest->files[0].path);
            QFile(folder + QLatin1Char('/') + manifest->files[1].path).resize(100);
            damaged_archive = manifest->files[0].archive;
            card->request_care(Product::Care::Verify);
        }
        return wait_for([&] { return !card->care_busy() && !window->library_actions()->busy(card); });
    }
    QString damaged_archive;

    // A question of the card's care (repair, uninstall), drawn over the
    // window and answered with Cancel.
    bool ask_care(Product::Care what)
    {
        Product* card = run_card();
        window->library_actions()->set_ask(
            [this](QWidget* parent, const QString& title, const QString& text, const QString& action) {
                grab_next_question();
                return LibraryActions::question_box(parent, title, text, action);
            });
        card->request_care(what);
        const bool asked = wait_for([&] { return !overlay.isNull(); }, 60000);
        window->library_actions()->set_ask(&LibraryActions::question_box);
        return asked && wait_for([&] { return !card->care_busy(); });
    }

    // The question box about to open: drawn over the window's picture
    // (see save()) and answered with Cancel.
    void grab_next_question()
    {
        QTimer::singleShot(500, [this] {
            for (QWidget* top : QApplication::topLevelWidgets()) {
                if (auto* box = qobject_cast<QMessageBox*>(top); box && box->isVisible()) {
                    overlay = box->grab();
                    box->reject();
                }
            }
        });
    }

    // Keys pressed as the customer would: the window active, each key sent
    // to the control that has the focus.
    void press(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QApplication::setActiveWindow(window.get());
        settle(50);
        QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : window.get();
        QKeyEvent down(QEvent::KeyPress, key, modifiers);
        QApplication::sendEvent(target, &down);
        QKeyEvent up(QEvent::KeyRelease, key, modifiers);
        QApplication::sendEvent(QApplication::focusWidget() ? QApplication::focusWidget() : window.get(), &up);
    }

    // Presses Tab until the control of that accessible name has the focus.
    bool tab_to(const QString& name)
    {
        for (int i = 0; i < 40; ++i) {
            press(Qt::Key_Tab);
            QWidget* focus = QApplication::focusWidget();
            auto* button = qobject_cast<QAbstractButton*>(focus);
            if (focus && (focus->accessibleName() == name || (button && button->text() == name)))
                return true;
        }
        return false;
    }

    // The demo catalogue, a product whose title cannot be a folder name
    // here and 2,000 generated products, shown by a refresh (once).
    bool grow_catalogue()
    {
        if (!sign_in())
            return false;
        if (grown)
            return true;
        grown = true;
        std::vector<hrd::demo::ProductSpec> products = service->products();
        hrd::demo::ProductSpec forbidden = products.front();
        forbidden.title = QString::fromLatin1(FORBIDDEN_PRODUCT);
        forbidden.id = QStringLiteral("90001");
        products.push_back(forbidden);
        for (hrd::demo::ProductSpec& p : hrd::demo::large_catalogue(data.filePath(QStringLiteral("large")), {}))
            products.push_back(std::move(p));
        service->set_products(std::move(products));
        window->refresh_products();
        return wait_for([&] { return !window->refreshing(); }, 60000) && window->products().size() > 2000;
    }

    // Scrolls the catalogue so that the named card is in sight (small screens).
    void show_card(const char* title)
    {
        Product* card = window->product(QString::fromLatin1(title));
        if (!card)
            return;
        settle(50);  // let the grid lay the card out first
        window->catalogue_page()->card_for(card);
    }

    // A state reached by `step` (one of the steps above).
    using Step = bool (Session::*)();

    // Reaches the state, then shows the products page, scrolled to the card
    // of `title` when one is given.
    bool on_products(Step step, const char* title = nullptr)
    {
        if (!(this->*step)())
            return false;
        window->activate_products_page();
        if (title)
            show_card(title);
        return true;
    }

    // Reaches the state, then shows the progress page.
    bool on_progress(Step step)
    {
        if (!(this->*step)())
            return false;
        window->activate_down_page();
        return true;
    }

    // Reaches the state, then shows the products page searched for `text`
    // (the whole catalogue when empty).
    bool searched(Step step, const QString& text)
    {
        if (!on_products(step))
            return false;
        window->catalogue_page()->update_products(text);
        return true;
    }

    // Signed in, on the products page: the product of the single-card
    // pictures (null when the catalogue lacks it).
    Product* card_product()
    {
        if (!on_products(&Session::sign_in))
            return nullptr;
        return window->product(QString::fromLatin1(CARD_PRODUCT));
    }

    static bool wait_for(const std::function<bool()>& ready, int timeout_ms = 120000)
    {
        QDeadlineTimer deadline(timeout_ms);
        while (!ready()) {
            if (deadline.hasExpired())
                return false;
            settle(20);
        }
        return true;
    }

    // Processes events for `ms` milliseconds.
    static void settle(int ms = 600)
    {
        QEventLoop loop;
        QTimer::singleShot(ms, &loop, &QEventLoop::quit);
        loop.exec();
    }

    // A window of its own (a question box) drawn over the main window's picture.
    QPixmap overlay;

    bool save(const QString& name)
    {
        settle();
        const QString path = QDir(out_dir).filePath(name + QStringLiteral(".png"));
        QPixmap picture = window->grab();
        if (!overlay.isNull()) {
            QPainter painter(&picture);
            painter.fillRect(picture.rect(), QColor(0, 0, 0, 90));
            painter.drawPixmap((picture.width() - overlay.width()) / 2, (picture.height() - overlay.height()) / 2,
                               overlay);
            overlay = QPixmap();
        }
        const bool ok = picture.save(path);
        std::printf("%s %s\n", ok ? "wrote" : "FAILED to write", qPrintable(path));
        return ok;
    }
};

struct Shot {
    QString name;  // file name without ".png"
    std::function<bool(Session&)> prepare;
};

// The products page in the state `step` reaches, scrolled to the card of
// `title` when one is given.
Shot products_after(const QString& name, Session::Step step, const char* title = nullptr)
{
    return {name, [step, title](Session& s) { return s.on_products(step, title); }};
}

// The progress page in the state `step` reaches.
Shot progress_after(const QString& name, Session::Step step)
{
    return {name, [step](Session& s) { return s.on_progress(step); }};
}

std::vector<Shot> shots()
{
    return {
        {QStringLiteral("login"),
         [](Session& s) {
             s.window->show_sign_in_page();
             return true;
         }},
        {QStringLiteral("login-empty"),
         [](Session& s) {
             // Sign In pressed from the keyboard with nothing typed: the
             // message, and the ring around the focused button.
             s.window->show_sign_in_page();
             s.window->login_page()->clear_fields();
             if (!s.tab_to(QStringLiteral("Sign In")))
                 return false;
             s.press(Qt::Key_Return);
             return true;
         }},
        {QStringLiteral("login-not-answering"),
         [](Session& s) {
             s.service->set_login_override(503, "{}");
             const bool failed = s.failed_sign_in();
             s.service->clear_login_override();
             return failed;
         }},
        {QStringLiteral("login-proxy"),
         [](Session& s) {
             qputenv("http_proxy", "http://localhost:9");
             const bool failed = s.failed_sign_in();
             qunsetenv("http_proxy");
             return failed;
         }},
        {QStringLiteral("login-proxy-credentials"),
         [](Session& s) {
             // The longest message: the window's own words, shown as a 407 gives them.
             s.window->show_sign_in_page();
             s.window->login_page()->set_message(hrd::sign_in_message(hrd::SignInFailure::ProxyNeedsCredentials,
                                                                      QStringLiteral("proxy.office.example")));
             return true;
         }},
        products_after(QStringLiteral("products"), &Session::sign_in),
        progress_after(QStringLiteral("progress"), &Session::start_run),
        products_after(QStringLiteral("card-running"), &Session::start_run),
        products_after(QStringLiteral("card-waiting"), &Session::queue_second),
        {QStringLiteral("progress-paused"),
         [](Session& s) {
             // Pause all with one run under way and one waiting: both keep
             // their rows, marked "Paused", and Resume all is offered.
             if (!s.on_progress(&Session::queue_second))
                 return false;
             s.window->progress_page()->pause_all_button->click();
             return s.wait_for([&] { return s.window->busy_count() == 0; })
                    && s.window->progress_page()->resume_all_button->isEnabled();
         }},
        products_after(QStringLiteral("card-done"), &Session::finish_run),
        products_after(QStringLiteral("card-stopped"), &Session::stop_run, FAILING_PRODUCT),
        progress_after(QStringLiteral("progress-stopped"), &Session::stop_run),
        {QStringLiteral("products-focus"),
         [](Session& s) {
             // The keyboard on the tool row: the ring around the Sort By box.
             if (!s.on_products(&Session::sign_in))
                 return false;
             s.window->menu_item(QStringLiteral("logout"))->setFocus(Qt::TabFocusReason);
             return s.tab_to(QStringLiteral("Sort By"));
         }},
        {QStringLiteral("question-quit"),
         [](Session& s) {
             // Closing while a run is busy: the question, drawn over the window.
             if (!s.on_products(&Session::sign_in))
                 return false;
             const int busy = s.window->busy_count();
             s.window->set_busy_count(4);
             s.window->set_confirm([&s](QWidget* parent, const QString& title, const QString& text) {
                 s.grab_next_question();
                 return MainWindow::question_box(parent, title, text, QStringLiteral("Quit"));
             });
             s.window->close();
             s.window->set_confirm(&answer_ok);
             s.window->set_busy_count(busy);
             return s.window->isVisible() && !s.overlay.isNull();
         }},
        {QStringLiteral("card-quota"),
         [](Session& s) {
             // The product whose download quota is used up, found by search:
             // the card is disabled and says why.
             return s.searched(&Session::sign_in, QStringLiteral("Glasswing"));
         }},
        {QStringLiteral("settings"),
         [](Session& s) {
             if (!s.sign_in())
                 return false;
             s.window->catalogue_page()->update_products(QString());
             s.window->activate_settings_page();
             return true;
         }},
        {QStringLiteral("about"),
         [](Session& s) {
             if (!s.sign_in())
                 return false;
             s.window->activate_about_page();
             return true;
         }},
        {QStringLiteral("card-forbidden"),
         [](Session& s) {
             // Found by search: the card of a title that cannot be a folder
             // name here, with the reason and no install buttons.
             return s.searched(&Session::grow_catalogue, QStringLiteral("Choir")) && s.pictures_ready();
         }},
        {QStringLiteral("card-starting"),
         [](Session& s) {
             // Install while the web site takes its time: "Starting…".
             Product* card = s.card_product();
             if (!card)
                 return false;
             s.service->set_site_delay(4000);
             s.press(card, ProductCard::Part::Install);
             s.show_card(CARD_PRODUCT);
             return card->state() == hrd::CardState::Starting;
         }},
        {QStringLiteral("card-retry"),
         [](Session& s) {
             // The connection goes away during a download: the card counts
             // the next attempt down.
             Product* card = s.card_product();
             if (!card)
                 return false;
             s.set_retry_pauses({1000, 8000, 16000});
             s.slow_down(CARD_ARCHIVE, 20000);
             s.press(card, ProductCard::Part::Install);
             if (!s.wait_for([&] { return card->processed_down_size > 0; }))
                 return false;
             s.service->refuse_connections_for(120000);
             s.show_card(CARD_PRODUCT);
             return s.wait_for([&] { return card->last_trouble().on && card->last_trouble().retry == 2; });
         }},
        {QStringLiteral("card-downloaded"),
         [](Session& s) {
             // After Download only: the title again, and Install.
             Product* card = s.card_product();
             if (!card)
                 return false;
             s.press(card, ProductCard::Part::DownloadOnly);
             s.show_card(CARD_PRODUCT);
             return s.wait_for(
                 [&] { return card->stop_cause() == hrd::StopCause::Downloaded && s.window->busy_count() == 0; });
         }},
        {QStringLiteral("card-update-open"),
         [](Session& s) {
             // Installed, then an update released: Open beside Update.
             Product* card = s.card_product();
             if (!card)
                 return false;
             s.press(card, ProductCard::Part::Install);
             if (!s.wait_for([&] { return card->done && s.window->busy_count() == 0; }))
                 return false;
             if (!s.service->release_update())
                 return false;
             s.window->refresh_products();
             if (!s.wait_for([&] { return !s.window->refreshing(); }, 60000))
                 return false;
             Product* updated = s.window->product(QString::fromLatin1(CARD_PRODUCT));
             s.show_card(CARD_PRODUCT);
             return updated && updated->state() == hrd::CardState::UpdateReady && s.pictures_ready();
         }},
        {QStringLiteral("products-many"),
         [](Session& s) {
             // A catalogue of over 2,000 products, scrolled half-way.
             if (!s.searched(&Session::grow_catalogue, QString()))
                 return false;
             CatalogueGrid* grid = s.window->catalogue_page()->grid();
             Session::settle(50);
             grid->verticalScrollBar()->setValue(grid->verticalScrollBar()->maximum() / 2);
             return s.pictures_ready();
         }},
        {QStringLiteral("card-reused"),
         [](Session& s) {
             // A run started, the customer scrolls to the top (the card
             // shows another product meanwhile) and back: the card that shows
             // it now shows the run going on.
             if (!s.searched(&Session::grow_catalogue, QString()))
                 return false;
             Product* product = s.window->product(QString::fromLatin1(REUSED_PRODUCT));
             if (!product)
                 return false;
             s.slow_down(REUSED_ARCHIVE, 1500);
             s.press(product, ProductCard::Part::Install);
             ProductCard* before = s.window->catalogue_page()->card_for(product);
             CatalogueGrid* grid = s.window->catalogue_page()->grid();
             grid->verticalScrollBar()->setValue(0);
             Session::settle(200);
             const bool reused = before && before->product() != product;
             s.window->catalogue_page()->card_for(product);
             return reused && s.wait_for([&] {
                 QProgressBar* down = s.download_bar(REUSED_ARCHIVE);
                 return down && down->value() >= 30 && s.pictures_shown();
             });
         }},
        products_after(QStringLiteral("card-verify"), &Session::check_damaged, RUN_PRODUCT),
        {QStringLiteral("question-repair"),
         [](Session& s) {
             // The archive of a damaged file is no longer on disk: the repair
             // asks before it downloads it again.
             if (!s.on_products(&Session::check_damaged, RUN_PRODUCT))
                 return false;
             QFile::remove(s.data.filePath(QStringLiteral("Contents/Archives/")) + s.damaged_archive);
             return s.ask_care(Product::Care::Repair);
         }},
        {QStringLiteral("question-uninstall"),
         [](Session& s) {
             return s.on_products(&Session::finish_run, RUN_PRODUCT) && s.ask_care(Product::Care::Uninstall);
         }},
        // Last: the lost connection's banner stays until the watch's next probe.
        progress_after(QStringLiteral("progress-lost"), &Session::lose_run),
        // After every run: the limit holds for the program from now on.
        {QStringLiteral("settings-limit"),
         [](Session& s) {
             // The speed limit switched on at 5 MB/s; the background switch on (its default).
             if (!s.sign_in())
                 return false;
             s.window->check_internet(true);  // as the watch's next probe finds the site
             s.window->activate_settings_page();
             RunSettingsPanel* panel = s.window->settings_page()->run_settings;
             panel->limit_box->setValue(5);
             if (!panel->limit_check->isChecked())
                 panel->limit_check->click();
             return panel->limit_box->isEnabled();
         }},
    };
}

}  // namespace

int main(int argc, char* argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    setup_application(app);

    QStringList args = app.arguments().mid(1);
    if (args.isEmpty()) {
        std::fprintf(stderr, "usage: hrd-screenshots DIR [WIDTHxHEIGHT] [NAME...]\n");
        return 2;
    }
    Session session;
    session.out_dir = QDir(args.takeFirst()).absolutePath();
    QDir().mkpath(session.out_dir);
    QSize screen(1920, 1080);
    const QRegularExpression size_pattern(QStringLiteral("^(\\d+)x(\\d+)$"));
    if (!args.isEmpty()) {
        const QRegularExpressionMatch m = size_pattern.match(args.first());
        if (m.hasMatch()) {
            screen = QSize(m.captured(1).toInt(), m.captured(2).toInt());
            args.removeFirst();
        }
    }
    const QStringList wanted = args;

    if (!session.start())
        return 1;
    session.window = std::make_unique<MainWindow>();
    session.window->set_confirm(&answer_ok);
    // Runs end while the offscreen window is not active: no notification on
    // the desktop of whoever renders the pictures.
    session.window->set_notify(nullptr);
    // The size the window takes on a screen of that size (with the usual
    // allowance for its frame), as if it were that screen.
    const hrd::WindowPlacement placement = hrd::place_window(QRect(QPoint(0, 0), screen), QSize(16, 40));
    session.window->setMinimumSize(placement.minimum);
    session.window->resize(placement.client);
    std::printf("screen %dx%d: window %dx%d\n", screen.width(), screen.height(), placement.client.width(),
                placement.client.height());
    session.window->show();
    Session::settle();

    int failures = 0;
    for (const Shot& shot : shots()) {
        if (!wanted.isEmpty() && !wanted.contains(shot.name))
            continue;
        if (!shot.prepare(session)) {
            std::printf("FAILED to prepare %s\n", qPrintable(shot.name));
            ++failures;
        } else if (!session.save(shot.name)) {
            ++failures;
        }
    }
    // As the program ends: the cards' workers stop before the window goes.
    session.window->close();
    Product::wait_for_all_runs();
    session.window.reset();
    return failures == 0 ? 0 : 1;
}
