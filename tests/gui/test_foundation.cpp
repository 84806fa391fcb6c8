// The application shell: configuration and settings defaults, resource
// lookup, the main window's pages and menu looks, the toggle switch and the
// settings page.

#include "about_window.h"
#include "build_config.h"
#include "catalogue_page.h"
#include "config.h"
#include "core/app_rules.h"
#include "icon_label.h"
#include "login_page.h"
#include "main_window.h"
#include "progress_window.h"
#include "repeated_timer.h"
#include "settings_window.h"
#include "test_support.h"
#include "toggle.h"
#include "utils.h"
#include "widget_lookup.h"

#include <QAccessible>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScreen>
#include <QSequentialAnimationGroup>
#include <QStackedWidget>
#include <QtTest>

using hrd::test::accessible_name;
using hrd::test::LogCapture;
using hrd::test::named;

// Receives the URLs that would go to the browser.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    // Addresses in the order they were opened; init empties the list before each test.
    QList<QUrl> urls;
public slots:
    // QDesktopServices calls this by its name, "open", so it has to remain a slot that takes a
    // QUrl.
    void open(const QUrl& url) { urls << url; }
};

using Activate = void (MainWindow::*)(QMouseEvent*);
Q_DECLARE_METATYPE(Activate)

namespace {

// The looks are compared as exact text, so a change of colour or even of spacing in the program's
// style sheets has to be made here too.
const char* const ACTIVE_ITEM = "background-color: #397B84; border-radius: 15%;";
const char* const INACTIVE_ITEM = "background-color: none; border-radius: 15%;";
const char* const HOVER_ITEM = "background-color: #8D8D8D; border-radius: 15%;";

// Writes the empty state out at once, so that settings objects opened later start from nothing.
void clear_store()
{
    auto settings = open_settings();
    settings->clear();
    settings->sync();
}

// The look consists of four parts that have to change together: the flag, the tint of the icon,
// the background and the colour of the text.
bool has_active_look(IconLabel* item)
{
    return item->activated() && item->icon_tint() == QLatin1String("#E9E9E9")
           && item->styleSheet() == QLatin1String(ACTIVE_ITEM)
           && item->text_label()->styleSheet() == QLatin1String("color: #E9E9E9;");
}

// Leaves out the colour of the text, which pointer_enter_and_leave checks separately after the
// pointer has left.
bool has_inactive_look(IconLabel* item)
{
    return !item->activated() && item->icon_tint() == QLatin1String("#9D9D9D")
           && item->styleSheet() == QLatin1String(INACTIVE_ITEM);
}

// "products" has to stay first: it is the item active at the start, and
// window_starts_on_the_sign_in_page takes the rest of the list as the inactive ones.
const QStringList MENU_KEYS{"products", "progress", "settings", "profile", "about", "logout"};

// Where a content page sits in the window's page stack.
int stack_index(QWidget* page)
{
    // A stacked widget becomes the parent of the pages added to it, so the parent is the stack
    // itself. A page with another parent, or with none, gives -1.
    auto* stack = qobject_cast<QStackedWidget*>(page->parentWidget());
    return stack ? stack->indexOf(page) : -1;
}

}  // namespace

// The tests share one settings store, one environment and one URL catcher, which init resets
// before every test function and data row. Windows and pages are made anew in the tests that need
// them.
class TestFoundation : public QObject {
    Q_OBJECT

private:
    // A member of the test object, so that it lives until cleanupTestCase has taken the handlers
    // away.
    UrlCatcher browser;

private slots:
    void initTestCase()
    {
        // Comes before the application is set up, so that nothing is read from or written to the
        // real user's folders.
        hrd::test::isolate_user_folders();
        setup_application(*qApp);
        // After the application's own routing of web links, which it replaces.
        QDesktopServices::setUrlHandler(QStringLiteral("http"), &browser, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &browser, "open");
    }

    void init()
    {
        // Nothing listens on the discard port: every probe of the site fails
        // at once, and no window here ever reaches a real host.
        qputenv("HRD_SITE_URL", "http://127.0.0.1:9");
        // Settings saved by one test would otherwise show up as defaults in the next.
        clear_store();
        browser.urls.clear();
    }

    void cleanupTestCase()
    {
        // The handlers point at a member of this object and have to be removed before it is
        // destroyed.
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    }

    // ---- configuration --------------------------------------------------

    void settings_defaults_from_an_empty_store()
    {
        auto settings = open_settings();
        QCOMPARE(settings->organizationName(), QStringLiteral("halvorn_razarudo"));
        QCOMPARE(settings->applicationName(), QStringLiteral("downloader"));
        // Shows that the values below come from the defaults and not from something stored.
        QVERIFY(settings->allKeys().isEmpty());

        const QString contents = QDir::homePath() + QStringLiteral("/Halvorn Razarudo Downloader Data/Contents");
        QCOMPARE(CONTENTS_DIRECTORY(), contents);
        QCOMPARE(setting_save_dir_path(*settings), contents);
        QCOMPARE(setting_del_archives(*settings), false);
        QCOMPARE(setting_core_num(*settings), 4);
        const QString title = QStringLiteral("Grand Piano");
        QCOMPARE(product_done(*settings, title), false);
        QCOMPARE(product_versions(*settings, title), QStringList());
        // Without a path of its own, a product is taken to lie in the contents folder.
        QCOMPARE(product_path(*settings, title), contents);

        // A product's path defaults to the save_dir_path of the moment.
        settings->setValue(QStringLiteral("save_dir_path"), QStringLiteral("/data/library"));
        // Nothing was stored for the product when its path was first asked for, so the answer
        // follows the new save_dir_path. It is read through a second settings object, which has to
        // see the change too.
        QCOMPARE(product_path(*open_settings(), title), QStringLiteral("/data/library"));
    }

    // The second row ends in a slash: "./Contents/" becomes "./Contents/Archives", without a
    // doubled slash and without being made absolute.
    void derived_folders_data()
    {
        QTest::addColumn<QString>("content_dir");
        QTest::addColumn<QString>("archives");
        QTest::addColumn<QString>("product");
        QTest::newRow("absolute") << "/data/library"
                                  << "/data/library/Archives"
                                  << "/data/library/Grand Piano";
        QTest::newRow("windows default") << "./Contents/"
                                         << "./Contents/Archives"
                                         << "./Contents/Grand Piano";
    }
    void derived_folders()
    {
        QFETCH(QString, content_dir);
        QFETCH(QString, archives);
        QFETCH(QString, product);
        QCOMPARE(archives_directory(content_dir), archives);
        QCOMPARE(product_folder(content_dir, QStringLiteral("Grand Piano")), product);
    }

    // An empty override counts as none, so the first two rows get the addresses built in for their
    // environment. In the last row the slash at the end is dropped, which keeps the paths appended
    // later from starting with two.
    void service_addresses_data()
    {
        QTest::addColumn<QString>("environment");
        QTest::addColumn<QString>("api_override");
        QTest::addColumn<QString>("site_override");
        QTest::addColumn<QString>("api");
        QTest::addColumn<QString>("site");
        QTest::newRow("production build values") << "PROD"
                                                 << ""
                                                 << "" << HRD_BUILD_PROD_API_URL << HRD_BUILD_PROD_SITE_URL;
        QTest::newRow("development build values") << "DEV"
                                                  << ""
                                                  << "" << HRD_BUILD_DEV_API_URL << HRD_BUILD_DEV_SITE_URL;
        QTest::newRow("overrides win in development") << "DEV"
                                                      << "http://127.0.0.1:9123/api"
                                                      << "http://127.0.0.1:9123"
                                                      << "http://127.0.0.1:9123/api"
                                                      << "http://127.0.0.1:9123";
        QTest::newRow("overrides win in production, trailing slash dropped") << "PROD"
                                                                             << "http://127.0.0.1:9124/api/"
                                                                             << "http://127.0.0.1:9124/"
                                                                             << "http://127.0.0.1:9124/api"
                                                                             << "http://127.0.0.1:9124";
    }
    void service_addresses()
    {
        QFETCH(QString, environment);
        QFETCH(QString, api_override);
        QFETCH(QString, site_override);
        QFETCH(QString, api);
        QFETCH(QString, site);
        // Set before the functions are called; they look at the environment on every call, as the
        // change of answers further down shows.
        qputenv("HRD_ENVIRONMENT", environment.toUtf8());
        qputenv("HRD_API_URL", api_override.toUtf8());
        qputenv("HRD_SITE_URL", site_override.toUtf8());
        qputenv("HRD_CLIENT_USER", "client-a");
        qputenv("HRD_CLIENT_PASSWORD", "secret-a");

        QCOMPARE(ENVIRONMENT(), environment);
        QCOMPARE(API_URL(), api);
        QCOMPARE(LOGIN_URL(), api + QStringLiteral("/login"));
        QCOMPARE(DOWNLOAD_REQUEST_URL(), api + QStringLiteral("/download"));
        QCOMPARE(SITE_URL(), site);
        QCOMPARE(CLIENT_USER(), QStringLiteral("client-a"));
        QCOMPARE(CLIENT_PASSWORD(), QStringLiteral("secret-a"));

        // With the variables gone, the same functions have to return to the values of the build.
        for (const char* name :
             {"HRD_ENVIRONMENT", "HRD_API_URL", "HRD_SITE_URL", "HRD_CLIENT_USER", "HRD_CLIENT_PASSWORD"})
            qunsetenv(name);
        QCOMPARE(ENVIRONMENT(), QStringLiteral(HRD_BUILD_ENVIRONMENT));
        QCOMPARE(CLIENT_USER(), QStringLiteral(HRD_BUILD_CLIENT_USER));
    }

    void resource_path_on_missing_and_present_files()
    {
        // Tests run from the resource root.
        LogCapture log;
        // A relative name comes back as an absolute path to a file that exists, with links
        // resolved.
        const QString present = resource_path(QStringLiteral("Roboto-Bold.ttf"));
        QVERIFY(QFileInfo(present).isAbsolute());
        QVERIFY(QFileInfo(present).isFile());
        QCOMPARE(present, QFileInfo(QStringLiteral("Roboto-Bold.ttf")).canonicalFilePath());

        const QString missing = resource_path(QStringLiteral("./images/no_such_picture.png"));
        // The leading "./" disappears from the result even though there is no file whose path
        // could be resolved.
        QCOMPARE(missing, QDir::current().canonicalPath() + QStringLiteral("/images/no_such_picture.png"));
        QVERIFY(!QFileInfo::exists(missing));

        // The first and the last line are compared and those between left open, since a resource
        // that is not found may add a line of its own before its path.
        QCOMPARE(log.lines().first(), present);
        QCOMPARE(log.lines().last(), missing);
    }

    // ---- main window ----------------------------------------------------

    void window_starts_on_the_sign_in_page()
    {
        MainWindow window;
        // Sized and placed for the screen it is on, and resizable.
        const QRect available = window.screen()->availableGeometry();
        // Works out the same placement as the window, from the same screen and a frame allowance
        // of 16 by 40, so the test holds on a screen of any size.
        const hrd::WindowPlacement placement = hrd::place_window(available, QSize(16, 40));
        QCOMPARE(window.size(), placement.client);
        QCOMPARE(window.minimumSize(), placement.minimum);
        // A window of fixed size would have equal maximum and current sizes.
        QVERIFY(window.maximumSize().width() > window.size().width());
        QCOMPARE(window.windowTitle(), QStringLiteral("Halvorn Razarudo Downloader"));
        QVERIFY(!window.main_screen_shown());
        QCOMPARE(window.current_activated(), QStringLiteral("products"));
        QCOMPARE(window.busy_count(), 0);
        QVERIFY(has_active_look(window.menu_item("products")));
        // Skips "products", the first key, which was just found active.
        for (const QString& key : MENU_KEYS.mid(1))
            QVERIFY2(has_inactive_look(window.menu_item(key)), qPrintable(key));
        // These positions are the numbers that current_page() returns, and page_switching uses the
        // same ones for its rows.
        QCOMPARE(stack_index(window.catalogue_page()), 0);
        QCOMPARE(stack_index(window.progress_page()), 1);
        QCOMPARE(stack_index(window.settings_page()), 2);
        QCOMPARE(stack_index(window.about_page()), 3);
        // The window has not been shown, so isVisible() would be false for any child. isHidden()
        // tells whether the banner itself was hidden.
        QVERIFY(window.banner()->isHidden());
        QCOMPARE(window.banner()->text(), QStringLiteral("Network connection issues."));

        // Sign In and Return in either field try to sign in: with the site
        // unreachable the sign-in page says so and stays. Logout leads back.
        auto* button = named<QPushButton>(&window, "Sign In");
        QVERIFY(button);
        named<QLineEdit>(&window, "Username")->setText("demo");
        named<QLineEdit>(&window, "Password")->setText("demo1234");
        // The three ways to start a sign-in go through the same checks: a click on the button, and
        // Return in either field.
        for (QWidget* source :
             {static_cast<QWidget*>(button), static_cast<QWidget*>(named<QLineEdit>(&window, "Username")),
              static_cast<QWidget*>(named<QLineEdit>(&window, "Password"))}) {
            // Clears the message of the round before, so that the one checked below comes from
            // this attempt.
            window.login_page()->set_message(QString());
            if (source == button)
                QTest::mouseClick(button, Qt::LeftButton);
            else
                QTest::keyClick(source, Qt::Key_Return);
            // The attempt runs in the background: right after the click or key it is still under
            // way, and the wait below lets it fail.
            QVERIFY(window.signing_in());
            QVERIFY(hrd::test::wait_until([&] { return !window.signing_in(); }));
            QCOMPARE(window.login_page()->message(), QStringLiteral("Internet connection error."));
            QVERIFY(!window.main_screen_shown());
        }
        // Goes to the main screen without a sign-in, since logging out is all that is left to
        // test.
        window.show_main_screen();
        QTest::mouseClick(window.menu_item("logout"), Qt::LeftButton);
        QVERIFY(!window.main_screen_shown());
    }

    // The window takes the preferred size when the screen allows, else what
    // fits, centred; it is never smaller than what fits nor placed off the area.
    void window_placement_data()
    {
        // The frame is the space that borders and title bar add around the client area; top_left
        // is the corner of the whole window, frame included.
        QTest::addColumn<QRect>("available");
        QTest::addColumn<QSize>("frame");
        QTest::addColumn<QSize>("client");
        QTest::addColumn<QSize>("minimum");
        QTest::addColumn<QPoint>("top_left");
        // The preferred 1720x900 fits. With its frame it takes 1736x940, which leaves 184 by 100
        // of the 1920x1040 area, and half of that is the corner at 92, 50.
        QTest::newRow("1920x1080") << QRect(0, 0, 1920, 1040) << QSize(16, 40) << QSize(1720, 900) << QSize(1024, 640)
                                   << QPoint(92, 50);
        // Too small for the preferred size, so the client gets what the frame leaves: 1366 - 16 =
        // 1350 and 738 - 40 = 698. The window fills the area and starts at its corner.
        QTest::newRow("1366x768 laptop") << QRect(0, 0, 1366, 738) << QSize(16, 40) << QSize(1350, 698)
                                         << QSize(1024, 640) << QPoint(0, 0);
        // What fits, 960 - 16 = 944 by 510 - 40 = 470, is below the usual minimum of 1024x640, so
        // the minimum shrinks with it. Otherwise the window could not be made small enough for the
        // screen.
        QTest::newRow("1080p at 200 %") << QRect(0, 0, 960, 510) << QSize(16, 40) << QSize(944, 470) << QSize(944, 470)
                                        << QPoint(0, 0);
        // The area starts at x 1920, and that offset has to be added to the centring: (2560 -
        // 1720) / 2 = 420 across and (1440 - 900) / 2 = 270 down.
        QTest::newRow("second screen, panel on the left")
            << QRect(1920, 0, 2560, 1440) << QSize(0, 0) << QSize(1720, 900) << QSize(1024, 640)
            << QPoint(1920 + 420, 270);
        // 1720 + 16 = 1736 and 900 + 40 = 940 leave nothing over, so the corner is that of the
        // area, 30 down. This is the edge between the preferred size and a reduced one.
        QTest::newRow("exactly the preferred size")
            << QRect(0, 30, 1736, 940) << QSize(16, 40) << QSize(1720, 900) << QSize(1024, 640) << QPoint(0, 30);
    }
    void window_placement()
    {
        QFETCH(QRect, available);
        QFETCH(QSize, frame);
        QFETCH(QSize, client);
        QFETCH(QSize, minimum);
        QFETCH(QPoint, top_left);
        const hrd::WindowPlacement placement = hrd::place_window(available, frame);
        QCOMPARE(placement.client, client);
        QCOMPARE(placement.minimum, minimum);
        QCOMPARE(placement.frame_top_left, top_left);
        // Holds for every row: the window with its frame lies wholly inside the available area.
        QVERIFY(available.contains(QRect(placement.frame_top_left, placement.client + frame)));
    }

    // The items are given by the text a user sees, along with the page number and the key expected
    // after the click.
    void page_switching_data()
    {
        QTest::addColumn<QString>("item_text");
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("key");
        QTest::newRow("progress") << "Progress" << 1 << "progress";
        QTest::newRow("settings") << "Settings" << 2 << "settings";
        QTest::newRow("about") << "About" << 3 << "about";
        QTest::newRow("products") << "My Products" << 0 << "products";
    }
    void page_switching()
    {
        QFETCH(QString, item_text);
        QFETCH(int, index);
        QFETCH(QString, key);
        MainWindow window;
        window.show_main_screen();
        // Start from another page so that every row really switches.
        window.activate_about_page();
        // For the about row the starting page would be the target itself, so the window moves on
        // to another one first.
        if (key == QLatin1String("about"))
            window.activate_down_page();

        QList<IconLabel*> items;
        for (const QString& item_key : MENU_KEYS)
            items << window.menu_item(item_key);
        IconLabel* pressed = nullptr;
        // Looks the item up by its visible text. The later comparison with menu_item(key) then
        // ties the text, the key and the clicked item together.
        for (IconLabel* item : items)
            if (item->text_label()->text() == item_text)
                pressed = item;
        QVERIFY(pressed);
        QTest::mouseClick(pressed, Qt::LeftButton);

        QCOMPARE(window.current_page(), index);
        QCOMPARE(window.current_activated(), key);
        QCOMPARE(window.menu_item(key), pressed);
        // Goes through the whole menu, so a second item that stayed lit would be noticed as well
        // as a pressed one that did not light up.
        for (IconLabel* item : items)
            QVERIFY2(item == pressed ? has_active_look(item) : has_inactive_look(item),
                     qPrintable(item->text_label()->text()));
    }

    void my_profile_opens_the_browser_only()
    {
        qputenv("HRD_SITE_URL", "http://127.0.0.1:9125");
        MainWindow window;
        window.show_main_screen();
        // Begins on a page other than the first, so that a wrong jump back to "products" would
        // show.
        window.activate_settings_page();

        QTest::mouseClick(window.menu_item("profile"), Qt::LeftButton);
        // The click has already passed its address on, so the variable can go before the checks,
        // which leave the function when they fail.
        qunsetenv("HRD_SITE_URL");
        QCOMPARE(browser.urls, (QList<QUrl>{QUrl(QStringLiteral("http://127.0.0.1:9125/users/profile/"))}));
        // Still page 2, the settings: "profile" is a menu entry without a page and must not take
        // over the active look.
        QCOMPARE(window.current_page(), 2);
        QCOMPARE(window.current_activated(), QStringLiteral("settings"));
        QVERIFY(has_active_look(window.menu_item("settings")));
        QVERIFY(has_inactive_look(window.menu_item("profile")));
    }

    void links_open_the_browser()
    {
        qputenv("HRD_SITE_URL", "http://127.0.0.1:9126");
        MainWindow window;
        // The labels have to be in a visible window to take the keyboard focus.
        window.show();
        const QList<QPair<QLabel*, QString>> links{
            {named<QLabel>(&window, "Don't have an account? Sign up"),
             QStringLiteral("http://127.0.0.1:9126/users/register/")},
            {named<QLabel>(&window, "Forgot password?"), QStringLiteral("http://127.0.0.1:9126/users/changepassword/")},
            {window.about_page()->help_link, QStringLiteral("http://127.0.0.1:9126/contacts/")},
        };
        for (const auto& [label, url] : links) {
            QVERIFY(label);
            browser.urls.clear();
            // The help link sits on the about page of the main screen and the other two links on
            // the sign-in page. The screen that holds the label has to be in front before it is
            // given the focus.
            if (label == window.about_page()->help_link)
                window.show_main_screen();
            else
                window.show_sign_in_page();
            window.activate_about_page();
            // Keyboard: Return on the focused label follows its link.
            label->setFocus();
            QTest::keyClick(label, Qt::Key_Return);
            // The list was emptied at the start of the round, so this also shows that one key
            // press opens one page and not two.
            QCOMPARE(browser.urls, (QList<QUrl>{QUrl(url)}));
        }
        qunsetenv("HRD_SITE_URL");
    }

    void deactivate_current_with_unknown_or_no_key()
    {
        MainWindow window;
        LogCapture log;
        // A key that no menu item has. The window reports it, then forgets the key, so the next
        // call has nothing to deactivate and stays silent.
        window.set_current_activated(QStringLiteral("downloads"));
        window.deactivate_current();
        QVERIFY(log.contains(QStringLiteral("Error: no matching activated menu item.")));
        QVERIFY(window.current_activated().isEmpty());

        log.clear();
        window.deactivate_current();
        QVERIFY(log.lines().isEmpty());
        QVERIFY(has_active_look(window.menu_item("products")));  // untouched
    }

    void pointer_enter_and_leave()
    {
        MainWindow window;
        // The events are sent to the items directly, so the test needs neither a real pointer nor
        // a visible window.
        QEvent enter(QEvent::Enter);
        QEvent leave(QEvent::Leave);

        // The active item keeps its look.
        IconLabel* products = window.menu_item("products");
        QApplication::sendEvent(products, &enter);
        QVERIFY(has_active_look(products));
        QApplication::sendEvent(products, &leave);
        QVERIFY(has_active_look(products));

        // An inactive item lights up while the pointer is over it.
        IconLabel* item = window.menu_item("about");
        QApplication::sendEvent(item, &enter);
        QCOMPARE(item->icon_tint(), QStringLiteral("#E9E9E9"));
        QCOMPARE(item->styleSheet(), QString::fromLatin1(HOVER_ITEM));
        QCOMPARE(item->text_label()->styleSheet(), QStringLiteral("color: #E9E9E9;"));
        // Hovering borrows the colours of the active item, but the flag must stay off; leaving
        // would otherwise not bring the inactive look back.
        QVERIFY(!item->activated());
        QApplication::sendEvent(item, &leave);
        QVERIFY(has_inactive_look(item));
        QCOMPARE(item->text_label()->styleSheet(), QStringLiteral("color: #9D9D9D;"));
    }

    void menu_item_text_and_accessibility()
    {
        MainWindow window;
        // Titles are shown literally, even if they contain markup characters.
        QCOMPARE(window.title_label()->textFormat(), Qt::PlainText);
        IconLabel* profile = window.menu_item("profile");
        // A new text has to reach the accessible name too, or a screen reader would go on saying
        // the old one.
        profile->change_text(QStringLiteral("Account"));
        QCOMPARE(profile->text_label()->text(), QStringLiteral("Account"));
        QCOMPARE(accessible_name(profile), QStringLiteral("Account"));

        // This is the view an assistive tool has of the item: a button with a name that can be
        // pressed.
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(window.menu_item("about"));
        QVERIFY(iface);
        QCOMPARE(iface->role(), QAccessible::Button);
        QCOMPARE(iface->text(QAccessible::Name), QStringLiteral("About"));
        window.show_main_screen();
        // Pressing through the accessibility interface must have the effect of a click, here
        // switching to the about page.
        iface->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        QCOMPARE(window.current_activated(), QStringLiteral("about"));

        // The sign-in page's controls, each found by its name.
        QVERIFY(named<QLineEdit>(&window, "Username"));
        QVERIFY(named<QLineEdit>(&window, "Password"));
        QVERIFY(named<QPushButton>(&window, "Sign In"));
        QVERIFY(named<QLabel>(&window, "Forgot password?"));
        QVERIFY(named<QLabel>(&window, "Don't have an account? Sign up"));
        // The check box takes its name from the label beside it, so the two have to stay in step.
        QCOMPARE(accessible_name(window.settings_page()->delete_check), window.settings_page()->delete_label->text());
        QCOMPARE(accessible_name(window.about_page()->help_link), QStringLiteral("Need help?"));
        // While a sign-in is under way the button says so, by its name too.
        window.login_page()->set_busy(true);
        // The name ends in the single ellipsis character, not in three dots. Disabling the button
        // keeps a second sign-in from being started with it.
        auto* busy = named<QPushButton>(&window, "Signing in\u2026");
        QVERIFY(busy);
        QVERIFY(!busy->isEnabled());
        window.login_page()->set_busy(false);
        QVERIFY(named<QPushButton>(&window, "Sign In")->isEnabled());
    }

    // ---- toggle ---------------------------------------------------------

    void toggle_geometry_and_hit_area_data()
    {
        QTest::addColumn<QPoint>("point");
        QTest::addColumn<bool>("toggles");
        // A 76 x 55 switch: contents rectangle from x 8 to x 67.
        QTest::newRow("inside, left end") << QPoint(8, 27) << true;
        // A rectangle 60 wide from x 8 has its last column at 8 + 60 - 1 = 67, so this is the
        // outermost point that still toggles.
        QTest::newRow("inside, right end") << QPoint(67, 50) << true;
        // x 4 lies before the 8 where the contents begin, and x 72 in the next row lies after 67.
        // Both are on the widget but outside the switch.
        QTest::newRow("left margin") << QPoint(4, 27) << false;
        QTest::newRow("right margin") << QPoint(72, 27) << false;
    }
    void toggle_geometry_and_hit_area()
    {
        QFETCH(QPoint, point);
        QFETCH(bool, toggles);
        AnimatedToggle toggle;
        QCOMPARE(toggle.sizeHint(), QSize(58, 45));
        toggle.setFixedSize(76, 55);
        // The margins take 8 on either side: 76 - 2 * 8 = 60. The height is used in full.
        QCOMPARE(toggle.contentsRect(), QRect(8, 0, 60, 55));
        QTest::mouseClick(&toggle, Qt::LeftButton, Qt::NoModifier, point);
        QCOMPARE(toggle.isChecked(), toggles);
    }

    void toggle_slides_and_restarts_from_the_handle()
    {
        // The plain switch has no slide, so its handle is at the end as soon as it is checked.
        Toggle plain;
        plain.setChecked(true);
        QCOMPARE(plain.handle_position(), 1.0);

        AnimatedToggle toggle;
        QCOMPARE(toggle.pulse_radius(), 0.0);
        // Set from code: the same slide as a click, not a jump.
        toggle.setChecked(true);
        QCOMPARE(toggle.animations_group->state(), QAbstractAnimation::Running);
        QCOMPARE(toggle.handle_position(), 0.0);
        // Paused, so that the clock cannot move the handle between the steps; the test sets the
        // time itself.
        toggle.animations_group->pause();
        toggle.animations_group->setCurrentTime(100);  // half-way: in-out cubic gives 0.5
        QCOMPARE(toggle.handle_position(), 0.5);

        // Toggling during the slide starts again from where the handle is.
        toggle.setChecked(false);
        QCOMPARE(toggle.animations_group->state(), QAbstractAnimation::Running);
        // The change of direction must not make the handle jump to an end first.
        QCOMPARE(toggle.handle_position(), 0.5);
        toggle.animations_group->pause();
        toggle.animations_group->setCurrentTime(100);
        // The new slide runs from 0.5 to 0 and is half done at 100 of its 200 ms: 0.5 - 0.5 * 0.5
        // = 0.25.
        QCOMPARE(toggle.handle_position(), 0.25);

        // Then the pulse grows from 10 to 20 and the group ends on the off end.
        toggle.animations_group->setCurrentTime(200 + 175);
        // At 375 ms the slide's 200 ms are over and the pulse has run for 175 ms. The radius is
        // then 15, the middle between 10 and 20.
        QCOMPARE(toggle.handle_position(), 0.0);
        // The child animation that is current takes on the state of its group, so it is paused
        // too.
        QCOMPARE(toggle.pulse_anim->state(), QAbstractAnimation::Paused);
        QCOMPARE(toggle.pulse_radius(), 15.0);
        toggle.animations_group->resume();
        // From here the animation runs in real time, and the wait ends when the group has finished
        // by itself.
        QVERIFY(hrd::test::wait_until([&] { return toggle.animations_group->state() == QAbstractAnimation::Stopped; }));
        QCOMPARE(toggle.handle_position(), 0.0);
        // The radius keeps its final value after the group has stopped and does not fall back to
        // 0.
        QCOMPARE(toggle.pulse_radius(), 20.0);
    }

    // ---- settings page --------------------------------------------------

    void settings_page_shows_and_stores_an_absolute_path()
    {
        {
            // A relative folder and a set flag, both different from the defaults, so the page can
            // only show them if it read the store. The inner block ends the use of this settings
            // object before the page is built.
            auto settings = open_settings();
            settings->setValue(QStringLiteral("save_dir_path"), QStringLiteral("./Contents/"));
            settings->setValue(QStringLiteral("del_archives"), true);
        }
        SettingsWidget page;
        const QString absolute = QDir::current().absolutePath() + QStringLiteral("/Contents");
        // "./Contents/" is shown as the working directory plus "/Contents", without the dot and
        // without the slash at the end.
        QCOMPARE(page.dir_path->text(), absolute);
        QVERIFY(page.delete_check->isChecked());

        // Changes the flag away from the stored value, so that the check after saving can tell
        // whether it was written.
        page.delete_check->setChecked(false);
        LogCapture log;
        QTest::mouseClick(page.save_button, Qt::LeftButton);
        QCOMPARE(log.lines(), (QStringList{"Saving new settings...", "New settings saved."}));
        auto settings = open_settings();
        // Saving replaces the relative folder with the absolute one that was shown, so it no
        // longer depends on where the program is started.
        QCOMPARE(setting_save_dir_path(*settings), absolute);
        QCOMPARE(setting_del_archives(*settings), false);
    }

    // An empty answer is what a folder dialog gives when it is cancelled.
    void settings_page_directory_picker_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("chosen");
        QTest::newRow("choose") << "/data/new library" << true;
        QTest::newRow("cancel") << "" << false;
    }
    void settings_page_directory_picker()
    {
        QFETCH(QString, answer);
        QFETCH(bool, chosen);
        SettingsWidget page;
        const QString before = page.dir_path->text();
        // init cleared the store, so the page begins with the default folder.
        QCOMPARE(before, CONTENTS_DIRECTORY());
        QString asked_title, asked_start;
        // Takes the place of the real dialog, which would wait for a user. It notes what it was
        // asked and gives the answer of the row.
        page.dir_picker = [&](QWidget*, const QString& title, const QString& start) {
            asked_title = title;
            asked_start = start;
            return answer;
        };
        QTest::mouseClick(page.change_button, Qt::LeftButton);
        QCOMPARE(asked_title, QStringLiteral("Select Gearloft Output Directory"));
        QCOMPARE(asked_start, QDir::homePath());
        // After a cancel the old path has to stay; the empty answer must not be put in its place.
        QCOMPARE(page.dir_path->text(), chosen ? answer : before);
        // Nothing is stored before saving.
        QVERIFY(!open_settings()->contains(QStringLiteral("save_dir_path")));

        // Saving stores the path that is shown. In the cancelled row this is the default, which
        // thereby becomes a stored value.
        page.update_settings();
        QCOMPARE(setting_save_dir_path(*open_settings()), chosen ? answer : before);
    }
};

// Makes main() with an application object for the widgets. The .moc include has to follow the
// classes, as both have Q_OBJECT and are defined in this source file.
QTEST_MAIN(TestFoundation)
#include "test_foundation.moc"
