// The window with the keyboard alone: Tab and Shift+Tab through every control
// of the sign-in page and of the main screen, a ring around the focused one,
// Return and Space pressing a focused button, the shortcuts, and the close
// and logout questions with their buttons.

#include "gui_session.h"
#include "icon_label.h"
#include "login_page.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

using hrd::test::Backend;
using hrd::test::wait_until;

namespace {

QString describe(QWidget* widget)
{
    if (!widget)
        return QStringLiteral("(none)");
    const QString name = hrd::test::accessible_name(widget);
    return name.isEmpty() ? QString::fromLatin1(widget->metaObject()->className()) : name;
}

QMessageBox* open_message_box()
{
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible())
            return box;
    return nullptr;
}

QStringList button_texts(const QMessageBox* box)
{
    QStringList texts;
    for (const QAbstractButton* button : box->buttons())
        texts << button->text();
    texts.sort();
    return texts;
}

}  // namespace

class TestKeyboard : public QObject {
    Q_OBJECT

    std::unique_ptr<Backend> backend;
    QString root;

    // Presses Tab (or Shift+Tab) until the focus is back where it started;
    // the controls it went through, in order, the start last. Each one shows
    // that it has the focus: the ring around it, or a menu item's own frame.
    QStringList walk(MainWindow& window, bool backwards)
    {
        QWidget* start = QApplication::focusWidget();
        QStringList names;
        for (int i = 0; i < 60; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, backwards ? Qt::ShiftModifier : Qt::NoModifier);
            QWidget* now = QApplication::focusWidget();
            names << describe(now);
            if (auto* item = qobject_cast<IconLabel*>(now)) {
                if (!item->focus_frame_shown())
                    return names << QStringLiteral("no frame on ") + describe(now);
            } else if (window.focus_ring_target() != now) {
                return names << QStringLiteral("no ring on ") + describe(now);
            }
            if (now == start)
                return names;
        }
        return names << QStringLiteral("(never back)");
    }

    // The forward walk and the backward walk visit the same controls in
    // opposite orders.
    void walk_both_ways(MainWindow& window, QWidget* start, const QStringList& expected)
    {
        start->setFocus(Qt::TabFocusReason);
        const QStringList forward = walk(window, false);
        QCOMPARE(forward.last(), describe(start));
        for (const QString& control : expected)
            QVERIFY2(forward.contains(control), qPrintable(control + " not in " + forward.join(", ")));
        const QStringList backward = walk(window, true);
        QStringList reversed;
        for (int i = forward.size() - 2; i >= 0; --i)
            reversed << forward[i];
        reversed << forward.last();
        QVERIFY2(backward == reversed, qPrintable(forward.join(", ") + " / " + backward.join(", ")));
    }

    std::unique_ptr<MainWindow> active_window()
    {
        auto window = std::make_unique<MainWindow>();
        window->show();
        QApplication::setActiveWindow(window.get());
        if (!QTest::qWaitForWindowActive(window.get()))
            return nullptr;
        return window;
    }

private slots:
    void initTestCase()
    {
        root = hrd::test::isolate_user_folders();
        qApp->setQuitOnLastWindowClosed(false);
        MainWindow::watch_interval() = 3600;
        backend = std::make_unique<Backend>(root + "/service");
        QVERIFY(backend->start());
        backend->service->set_products({});
    }

    void init() { hrd::test::clear_store(); }

    void sign_in_page_both_ways()
    {
        auto window = active_window();
        QVERIFY(window);
        walk_both_ways(*window, hrd::test::named<QLineEdit>(window.get(), "Username"),
                       {"Username", "Password", "Sign In", "Don't have an account? Sign up", "Forgot password?"});
    }

    void main_screen_both_ways()
    {
        auto window = active_window();
        QVERIFY(window);
        QVERIFY(hrd::test::sign_in(*window, backend->user(), backend->password()));
        QVERIFY(hrd::test::on_main_screen(*window));
        const QStringList menu{"My Products", "Progress", "Settings", "My profile", "About", "Logout"};
        walk_both_ways(*window, window->menu_item("products"),
                       menu + QStringList{"Sort By", "Filter By", "Refresh", "Search"});
        window->activate_settings_page();
        walk_both_ways(
            *window, window->menu_item("settings"),
            menu + QStringList{"Change", "Delete .rar / .zip files after download is complete", "Save Changes"});
        window->activate_about_page();
        walk_both_ways(*window, window->menu_item("about"), menu + QStringList{"Need help?"});
    }

    // Return and Space press the focused button; a mouse press hides the ring.
    void enter_and_space_press_a_focused_button()
    {
        auto window = active_window();
        QVERIFY(window);
        auto* sign_in = hrd::test::named<QPushButton>(window.get(), "Sign In");
        const QString empty = QStringLiteral("Enter your user name and password.");
        for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}) {
            window->login_page()->set_message(QString());
            sign_in->setFocus(Qt::TabFocusReason);
            QTest::keyClick(sign_in, key);
            QCOMPARE(window->login_page()->message(), empty);
            QCOMPARE(window->focus_ring_target(), sign_in);
        }
        QTest::mouseClick(hrd::test::named<QLineEdit>(window.get(), "Password"), Qt::LeftButton);
        QCOMPARE(window->focus_ring_target(), nullptr);
    }

    void shortcuts()
    {
        backend->service->set_products({hrd::test::plain_product(root, "Aurora Felt Piano", {"1.0"}),
                                        hrd::test::plain_product(root, "Nordlys Grand", {"1.0"})});
        auto window = active_window();
        QVERIFY(window);
        QVERIFY(hrd::test::sign_in(*window, backend->user(), backend->password()));
        window->activate_settings_page();

        // Ctrl+F: the catalogue page, the search field focused; Esc empties it.
        QTest::keyClick(window.get(), Qt::Key_F, Qt::ControlModifier);
        QCOMPARE(window->current_page(), 0);
        auto* search = hrd::test::named<QLineEdit>(window.get(), "Search");
        QCOMPARE(QApplication::focusWidget(), search);
        QTest::keyClicks(search, "nord");
        QCOMPARE(hrd::test::grid_titles(*window), QStringList{"Nordlys Grand"});
        QTest::keyClick(search, Qt::Key_Escape);
        QVERIFY(search->text().isEmpty());
        QCOMPARE(hrd::test::grid_titles(*window), (QStringList{"Aurora Felt Piano", "Nordlys Grand"}));

        // F5 refreshes.
        const int sign_ins = backend->service->request_count("/api/login");
        QTest::keyClick(window.get(), Qt::Key_F5);
        QVERIFY(window->refreshing());
        QVERIFY(wait_until([&] { return !window->refreshing(); }));
        QCOMPARE(backend->service->request_count("/api/login"), sign_ins + 1);

        // Ctrl+Q asks as closing does while a run is busy: the question names
        // the action on its button, and Keep Downloading (the default, so
        // Return) keeps the window.
        window->set_busy_count(4);
        QString informative;
        QStringList buttons;
        QTimer::singleShot(0, [&] {
            QVERIFY(wait_until([] { return open_message_box() != nullptr; }));
            QMessageBox* box = open_message_box();
            informative = box->informativeText();
            buttons = button_texts(box);
            QCOMPARE(box->defaultButton()->text(), QStringLiteral("Keep Downloading"));
            QTest::keyClick(box->defaultButton(), Qt::Key_Return);
        });
        QTest::keyClick(window.get(), Qt::Key_Q, Qt::ControlModifier);
        QVERIFY(window->isVisible());
        QCOMPARE(buttons, (QStringList{"Keep Downloading", "Quit"}));
        QVERIFY2(informative.endsWith("Resume goes on later where the download stopped."), qPrintable(informative));

        // Logout names its own action; pressing it logs out.
        QTimer::singleShot(0, [&] {
            QVERIFY(wait_until([] { return open_message_box() != nullptr; }));
            QMessageBox* box = open_message_box();
            buttons = button_texts(box);
            for (QAbstractButton* button : box->buttons())
                if (button->text() == QLatin1String("Log Out"))
                    QTest::mouseClick(button, Qt::LeftButton);
        });
        window->return_to_login();
        QCOMPARE(buttons, (QStringList{"Keep Downloading", "Log Out"}));
        QVERIFY(!hrd::test::on_main_screen(*window));

        // Nothing busy: Ctrl+Q closes at once.
        QApplication::setActiveWindow(window.get());
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
        QTest::keyClick(window.get(), Qt::Key_Q, Qt::ControlModifier);
        QVERIFY(!window->isVisible());
    }
};

QTEST_MAIN(TestKeyboard)
#include "test_keyboard.moc"
