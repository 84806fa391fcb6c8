// The customer's session against the demo service on loopback: sign-in and
// its answers, the greeting, the version comparison across sign-ins, refresh,
// logout and close with their question and the saving of each product's
// state, and the connectivity watch with its timer.

#include "gui_session.h"
#include "icon_label.h"
#include "login_page.h"
#include "repeated_timer.h"
#include "settings_window.h"
#include "toggle.h"

#include <httplib.h>

#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QTimer>
#include <QtTest>
#include <atomic>
#include <thread>

using hrd::demo::ProductSpec;
using hrd::test::Backend;
using hrd::test::LogCapture;
using hrd::test::wait_until;

namespace {

// What the question box was asked, and the answer it gives.
struct Question {
    // Ok by default, so a test that only wants to record the questions lets the window go ahead.
    int answer = QMessageBox::Ok;
    // In the order asked. Comparing the whole list also proves how many questions there were; it
    // stays empty when the window asked nothing.
    QStringList asked;  // "title|text"

    // The callback stored in the window captures this object's address, so the Question must not
    // be moved or destroyed while the window can still ask. Each question is recorded before the
    // answer is returned, whichever answer that is.
    void install(MainWindow& window)
    {
        window.set_confirm([this](QWidget*, const QString& title, const QString& text) {
            asked << title + QLatin1Char('|') + text;
            return answer;
        });
    }
};

// An HTTPS server on loopback whose certificate nobody trusts (made by openssl
// for the test run); the site's root page and the sign-in answer.
class TlsServer {
public:
    // Only remembers the folder for the certificate and key; nothing listens until start().
    explicit TlsServer(const QString& dir) : dir_(dir) {}
    // stop() makes listen_after_bind() return, which lets join() end; joining first would wait
    // forever. Both guards are needed because start() can fail before the server or the thread
    // exists.
    ~TlsServer()
    {
        if (server_)
            server_->stop();
        if (thread_.joinable())
            thread_.join();
    }

    // Returns true only once the server is accepting connections, and false when openssl fails,
    // the certificate cannot be loaded or no port can be bound. url() is meaningful only after
    // true.
    bool start()
    {
        const QString cert = dir_ + "/tls-cert.pem";
        const QString key = dir_ + "/tls-key.pem";
        // The certificate is made once per folder. The first row that needs a TLS server pays for
        // generating the key; later rows given the same folder reuse the pair.
        if (!QFile::exists(cert)) {
            QProcess openssl;
            openssl.setProcessChannelMode(QProcess::MergedChannels);
            // The certificate is self-signed, so no chain leads to a trusted root. Its
            // subjectAltName matches the address clients use, which leaves the missing trust, not
            // a wrong host name, as the reason to reject it. Without -nodes openssl would want a
            // passphrase for the key.
            openssl.start("openssl",
                          {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days", "2",
                           "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
            // waitForFinished() is also false when openssl could not be started at all, so a
            // machine without it ends here too.
            if (!openssl.waitForFinished(60000) || openssl.exitCode() != 0)
                return false;
        }
        server_ = std::make_unique<httplib::SSLServer>(cert.toLocal8Bit().constData(), key.toLocal8Bit().constData());
        // An SSLServer whose certificate or key did not load is still constructed; this is where
        // that shows.
        if (!server_->is_valid())
            return false;
        server_->Get("/",
                     [](const httplib::Request&, httplib::Response& res) { res.set_content("site", "text/html"); });
        // This body would count as a good sign-in with an empty catalogue, so a client that
        // ignored the certificate would reach the main screen and fail the test.
        server_->Post("/api/login", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"products": []})", "application/json");
        });
        // Binding happens here and listening on the thread, so the port is known to url() before
        // any other thread runs.
        port_ = server_->bind_to_any_port("127.0.0.1");
        if (port_ <= 0)
            return false;
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        // Waiting here means that the caller's first request, and a stop() from the destructor,
        // meet a server that is already running.
        return hrd::test::wait_until([this] { return server_->is_running(); });
    }

    QString url() const { return QStringLiteral("https://127.0.0.1:%1").arg(port_); }

private:
    QString dir_;
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    // 0 until start() has bound a port.
    int port_ = 0;
};

// Expected both for service-side statuses such as 429 and 503 and for a 200 answer that cannot be
// used.
const char* const NOT_ANSWERING = "The service is not answering right now. Try again in a few minutes.";

// The logout and close texts differ only in their opening question. Each is compared whole, so a
// change of wording in the window has to be repeated here.
const char* const LOGOUT_TEXT = "Are you sure you want to log out? There are download/extract processes that will be "
                                "terminated. Resume goes on later where the download stopped.";
const char* const CLOSE_TEXT = "Are you sure you want to leave? There are download/extract processes that will be "
                               "terminated. Resume goes on later where the download stopped.";

}  // namespace

// One service and one set of folders serve all the tests, and init() resets the store, the library
// folder, the login override and the catalogue between them. It does not reset the login delay or
// restart a stopped service: a test that changes either must put it back itself.
class TestSession : public QObject {
    Q_OBJECT

private:
    // Made once in initTestCase(). Tests that stop it start it again on the same port, where the
    // client still looks for it.
    std::unique_ptr<Backend> backend;
    QString root;
    QString files;
    // The library folder of the current test. Assigning a new one in init() deletes the previous
    // folder with its contents.
    std::unique_ptr<QTemporaryDir> content;

    // Replaces the whole catalogue. A window notices only at its next sign-in or refresh.
    void serve(const std::vector<ProductSpec>& products) { backend->service->set_products(products); }
    // The product's single archive is named after the title: "Nordlys Grand" gives
    // Nordlys_Grand.zip. Two products with the same title therefore get the same file name unless
    // the test changes one. The title is copied first because replace() works in place.
    ProductSpec product(const QString& title, const QStringList& versions)
    {
        return hrd::test::plain_product(files, title, versions,
                                        {hrd::test::file_spec(QString(title).replace(' ', '_') + ".zip")});
    }

private slots:
    void initTestCase()
    {
        // Comes before anything opens the settings or starts the service, so that both work under
        // the test's own root.
        root = hrd::test::isolate_user_folders();
        files = root + "/files";
        QDir().mkpath(files);
        // Several tests show and close a window. Without this, closing the last visible one would
        // ask the application to quit in the middle of the run.
        qApp->setQuitOnLastWindowClosed(false);
        backend = std::make_unique<Backend>(root + "/service");
        QVERIFY(backend->start());
    }

    // Qt Test runs this before each test function and before each of its data rows.
    void init()
    {
        // Must precede the save_dir_path written below, which clearing the store would wipe out
        // again.
        hrd::test::clear_store();
        content = std::make_unique<QTemporaryDir>(root + "/content-XXXXXX");
        open_settings()->setValue("save_dir_path", content->path());
        // A test that fails halfway returns at once and can leave its override in place; clearing
        // it here keeps the failure from spreading.
        backend->service->clear_login_override();
        // The default catalogue. Tests that do not call serve() rely on these two titles, their
        // order and their versions.
        serve({product("Aurora Felt Piano", {"1.0"}), product("Nordlys Grand", {"2.0"})});
    }

    // ---- sign-in ---------------------------------------------------------

    void sign_in_answers_data()
    {
        QTest::addColumn<int>("status");  // 0: the service answers itself
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("greeting");
        // Expected in the catalogue and, after an accepted sign-in, in the grid as well, in this
        // order.
        QTest::addColumn<QStringList>("titles");

        const QString right = QStringLiteral("demo1234");
        const QStringList none;
        // Status 0 leaves the body unused, so the titles are those that init() served.
        QTest::newRow("accepted") << 0 << QByteArray() << right << true << "Welcome, Alex"
                                  << QStringList{"Aurora Felt Piano", "Nordlys Grand"};
        QTest::newRow("wrong password") << 0 << QByteArray() << "demo4321" << false << "" << none;
        // Only the first word of the name is used: "Anna Maria Smith" is greeted as "Welcome,
        // Anna".
        QTest::newRow("products empty, three-word name")
            << 200 << QByteArray(R"({"user_name": "Anna Maria Smith", "products": []})") << right << true
            << "Welcome, Anna" << none;
        // A null list counts as an empty one, whereas a missing products field, in the last row,
        // makes the answer unusable.
        QTest::newRow("products null") << 200 << QByteArray(R"({"user_name": "Bo", "products": null})") << right << true
                                       << "Welcome, Bo" << none;
        QTest::newRow("no user_name") << 200 << QByteArray(R"({"products": []})") << right << true << "Welcome, demo"
                                      << none;
        // A name made of spaces is treated like a missing one and gets the same fallback greeting.
        QTest::newRow("blank user_name") << 200 << QByteArray(R"({"user_name": "  ", "products": []})") << right << true
                                         << "Welcome, demo" << none;
        // Refused in spite of status 200 and a usable name: the products field is what makes an
        // answer a catalogue.
        QTest::newRow("no products field")
            << 200 << QByteArray(R"({"user_name": "Bo"})") << right << false << "" << none;
    }
    void sign_in_answers()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, password);
        QFETCH(bool, accepted);
        QFETCH(QString, greeting);
        QFETCH(QStringList, titles);
        // With status 0 no override is set and the service judges the password itself.
        if (status)
            backend->service->set_login_override(status, body);

        MainWindow window;
        LogCapture log;
        // True does not mean accepted: the rows with a refused sign-in pass this check as well.
        // Acceptance is read from the screen below.
        QVERIFY(hrd::test::sign_in(window, backend->user(), password));

        QCOMPARE(hrd::test::on_main_screen(window), accepted);
        QCOMPARE(hrd::test::catalogue_titles(window), titles);
        QCOMPARE(hrd::test::grid_titles(window), accepted ? titles : QStringList());
        if (accepted) {
            QCOMPARE(window.login_page()->message(), QString());
            QCOMPARE(window.title_label()->text(), greeting);
            // The note about having no products appears exactly when an accepted catalogue is
            // empty.
            QCOMPARE(window.catalogue_page()->no_products_shown(), titles.isEmpty());
            QCOMPARE(window.current_activated(), QStringLiteral("products"));
            QCOMPARE(window.current_page(), 0);
        } else {
            QVERIFY(!window.login_page()->message().isEmpty());
            // The label that carries the greeting keeps the program's title as long as no sign-in
            // has succeeded.
            QCOMPARE(window.title_label()->text(), QStringLiteral("Halvorn Razarudo"));
        }
        // The typed password is never written to the log.
        for (const QString& line : log.lines())
            QVERIFY2(!line.contains(password), qPrintable(line));
    }

    void answer_that_cannot_be_read_says_why()
    {
        // Valid JSON, but an array where an object is expected, so the parser is content and the
        // check of the answer's shape has to catch it.
        backend->service->set_login_override(200, "[1, 2, 3]");
        MainWindow window;
        LogCapture log;
        QVERIFY(hrd::test::sign_in(window, backend->user(), backend->password()));
        // The details go to the log, while the login page shows only the general message.
        QVERIFY(log.contains_prefix("Sign-in answer not usable:"));
        QCOMPARE(window.login_page()->message(), QString::fromLatin1(NOT_ANSWERING));
    }

    void no_connection_at_sign_in()
    {
        // Kept so that the restarted service is found at the address the client already has.
        const int port = backend->service->port();
        const int sign_ins = backend->service->request_count("/api/login");
        backend->service->stop();
        MainWindow window;
        QVERIFY(hrd::test::sign_in(window, backend->user(), backend->password()));
        // Restarted before the remaining checks, because a failing check returns from the function
        // and would leave later tests without a service.
        QVERIFY(backend->service->start(port));
        // The wording for a failed connectivity probe. A probe that succeeds followed by an
        // unreachable service reads differently; see the "service not listening" row further down.
        QCOMPARE(window.login_page()->message(), QStringLiteral("Internet connection error."));
        QVERIFY(!hrd::test::on_main_screen(window));
        // The probe failed first, so no sign-in request was counted.
        QCOMPARE(backend->service->request_count("/api/login"), sign_ins);
    }

    // The probe and the sign-in request run on a worker: the window keeps
    // turning its event loop and shows that it is working.
    void sign_in_runs_beside_a_working_window()
    {
        MainWindow window;
        window.show();
        const int requests = backend->service->request_count("/api/login");
        // One second leaves room for about 50 ticks of the 20 ms ticker. Requiring only 5 of them
        // keeps the test steady on a slow machine.
        backend->service->set_login_delay(1000);
        int ticks = 0;
        // The timer belongs to the window's own thread, so it fires only while that thread's event
        // loop turns.
        QTimer ticker;
        ticker.setInterval(20);
        connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
        ticker.start();

        // The fields and the button are driven directly rather than through sign_in(), because the
        // checks below have to run while the request is still open.
        hrd::test::named<QLineEdit>(&window, "Username")->setText(backend->user());
        hrd::test::named<QLineEdit>(&window, "Password")->setText(backend->password());
        auto* button = hrd::test::named<QPushButton>(&window, "Sign In");
        QTest::mouseClick(button, Qt::LeftButton);
        // The click has returned although the service will not answer for another second, so the
        // request cannot have run inside the click handler.
        QVERIFY(window.signing_in());
        QVERIFY(!button->isEnabled());
        QCOMPARE(button->text(), QStringLiteral("Signing in\u2026"));
        // Return while it works starts nothing more.
        QTest::keyClick(hrd::test::named<QLineEdit>(&window, "Password"), Qt::Key_Return);
        QVERIFY(wait_until([&] { return !window.signing_in(); }));
        // init() does not reset the delay; left in place, it would slow down every later sign-in.
        backend->service->set_login_delay(0);

        QVERIFY(ticks >= 5);  // a frozen window would have missed them all
        // Exactly one more: had the Return key started a second attempt, the count would have gone
        // up by two.
        QCOMPARE(backend->service->request_count("/api/login"), requests + 1);
        QVERIFY(hrd::test::on_main_screen(window));
        QCOMPARE(button->text(), QStringLiteral("Sign In"));
        QVERIFY(button->isEnabled());
    }

    // Closing the window while the service has not answered abandons the
    // request at once rather than waiting for its time limit.
    void closing_during_a_sign_in_abandons_it()
    {
        // Far above the 10 second limit checked below, so the test cannot pass by simply waiting
        // for the answer.
        backend->service->set_login_delay(20000);
        // On the heap, so that the destruction can be triggered and timed at a chosen moment.
        auto window = std::make_unique<MainWindow>();
        hrd::test::named<QLineEdit>(window.get(), "Username")->setText(backend->user());
        hrd::test::named<QLineEdit>(window.get(), "Password")->setText(backend->password());
        window->load_main_screen();
        // Gives the worker time to get under way; signing_in() then confirms that the attempt is
        // still open when the window goes.
        QTest::qWait(200);
        QVERIFY(window->signing_in());
        QElapsedTimer clock;
        clock.start();
        // The destructor is what is being timed. It has to interrupt the attempt, not wait out the
        // 20 seconds.
        window.reset();
        QVERIFY(clock.elapsed() < 10000);
        backend->service->set_login_delay(0);
    }

    // ---- versions across sign-ins ----------------------------------------

    void version_comparison_data()
    {
        QTest::addColumn<QStringList>("stored");  // versions at the first sign-in; empty: none
        // What the service offers at the sign-in under test.
        QTest::addColumn<QStringList>("current");
        QTest::addColumn<bool>("to_be_updated");
        // Versions offered now that the store does not know. A withdrawn version does not appear
        // here, though it still marks the product for an update.
        QTest::addColumn<QStringList>("to_add");
        // The number in brackets counts products to be updated, not versions.
        QTest::addColumn<QString>("menu");
        // With nothing stored, version 1 is listed as one to add, yet a product never seen before
        // is not an update and the menu shows no number.
        QTest::newRow("first sign-in") << QStringList() << QStringList{"1"} << false << QStringList{"1"}
                                       << "My Products";
        QTest::newRow("a version added") << QStringList{"1", "2"} << QStringList{"1", "2", "3"} << true
                                         << QStringList{"3"} << "My Products (1)";
        // Stored 1 and 2 against current 2: nothing to add, but the lists differ, so the product
        // still counts as one update.
        QTest::newRow("a version withdrawn")
            << QStringList{"1", "2"} << QStringList{"2"} << true << QStringList() << "My Products (1)";
        QTest::newRow("unchanged") << QStringList{"1", "2"} << QStringList{"1", "2"} << false << QStringList()
                                   << "My Products";
    }
    void version_comparison()
    {
        QFETCH(QStringList, stored);
        QFETCH(QStringList, current);
        QFETCH(bool, to_be_updated);
        QFETCH(QStringList, to_add);
        QFETCH(QString, menu);

        MainWindow window;
        // Rows with stored versions go through two sessions in the same window: the first is there
        // only to fill the store that the second is compared with.
        if (!stored.isEmpty()) {
            // A first session stores the versions it saw.
            serve({product("Ember Cello", stored), product("Velvet Marimba", {"1"})});
            QVERIFY(hrd::test::sign_in(window, backend->user(), backend->password()));
            QVERIFY(hrd::test::on_main_screen(window));
            // Ending the session is what writes the versions; signing in alone is not relied on
            // for that.
            window.return_to_login();
            QCOMPARE(product_versions(*open_settings(), "Ember Cello"), stored);
        }
        // Velvet Marimba is the same in both sessions, so a count of 1 can only come from Ember
        // Cello.
        serve({product("Ember Cello", current), product("Velvet Marimba", {"1"})});
        // Started after the first session, so that the lines found below belong to the second
        // sign-in.
        LogCapture log;
        QVERIFY(hrd::test::sign_in(window, backend->user(), backend->password()));
        QVERIFY(hrd::test::on_main_screen(window));

        Product* cello = hrd::test::card(window, "Ember Cello");
        QVERIFY(cello);
        QCOMPARE(cello->to_be_updated, to_be_updated);
        // Sorted in a copy, since the order in which the missing versions are collected is not
        // part of what is tested.
        QStringList added = cello->versions_to_add;
        added.sort();
        QCOMPARE(added, to_add);
        QCOMPARE(cello->versions, current);
        QVERIFY(log.contains_prefix("Ember Cello needs to add versions:"));
        QVERIFY(log.contains_prefix(QStringLiteral("Update Ember Cello?: %1").arg(to_be_updated ? "True" : "False")));
        QCOMPARE(window.updates_count(), to_be_updated ? 1 : 0);
        QCOMPARE(window.menu_item("products")->text_label()->text(), menu);

        // An installed update lowers the count.
        if (to_be_updated) {
            // Called directly in place of a real installation. The count goes from 1 to 0, and at
            // 0 the menu drops the brackets altogether instead of showing "(0)".
            window.single_update_finished();
            QVERIFY(log.contains("Finished, left with: 0"));
            QCOMPARE(window.menu_item("products")->text_label()->text(), QStringLiteral("My Products"));
        }
    }

    void same_title_twice_keeps_the_first_place()
    {
        // The later of two entries with one title. The card keeps the position of the first entry
        // but takes its data from this one.
        ProductSpec second = product("Aurora Felt Piano", {"9.0"});
        // product() would otherwise name both archives Aurora_Felt_Piano.zip.
        second.main_files[0].filename = "Aurora_v9.zip";
        serve({product("Aurora Felt Piano", {"1.0"}), product("Nordlys Grand", {"2.0"}), second});
        MainWindow window;
        QVERIFY(hrd::test::sign_in(window, backend->user(), backend->password()));
        // Three entries were served and two are shown: the repeated title does not add a card at
        // the end.
        QCOMPARE(hrd::test::catalogue_titles(window), (QStringList{"Aurora Felt Piano", "Nordlys Grand"}));
        // The later entry wins: its 9.0 replaces 1.0 and is not merged with it.
        QCOMPARE(hrd::test::card(window, "Aurora Felt Piano")->versions, QStringList{"9.0"});
        QCOMPARE(hrd::test::grid_titles(window), (QStringList{"Aurora Felt Piano", "Nordlys Grand"}));
    }

    // ---- refresh ---------------------------------------------------------

    void refresh_keeps_the_cards_until_a_good_answer()
    {
        MainWindow window;
        QVERIFY(hrd::test::sign_in(window, backend->user(), backend->password()));
        QCOMPARE(hrd::test::grid_titles(window).size(), 2);
        CataloguePage* page = window.catalogue_page();
        auto* refresh_button = hrd::test::named<QPushButton>(page, "Refresh");

        // A new product appears after a refresh, with the kept credentials.
        // While the service takes its time the cards stay and the button
        // waits for the answer.
        serve({product("Aurora Felt Piano", {"1.0"}), product("Nordlys Grand", {"2.0"}),
               product("Glasswing Harp", {"1.0"})});
        // The cards are looked at 100 ms into this 400 ms delay, well before the answer can
        // arrive.
        backend->service->set_login_delay(400);
        // The real button is used here because its own state is checked; the later steps go
        // through the refresh() helper.
        QTest::mouseClick(refresh_button, Qt::LeftButton);
        QVERIFY(window.refreshing());
        QVERIFY(!refresh_button->isEnabled());
        QTest::qWait(100);
        QCOMPARE(hrd::test::grid_titles(window), (QStringList{"Aurora Felt Piano", "Nordlys Grand"}));
        QVERIFY(hrd::test::wait_until([&] { return !window.refreshing(); }));
        backend->service->set_login_delay(0);
        QVERIFY(refresh_button->isEnabled());
        // The grid follows the order of the served catalogue, so the new product comes last.
        QCOMPARE(hrd::test::grid_titles(window), (QStringList{"Aurora Felt Piano", "Nordlys Grand", "Glasswing Harp"}));

        // Refused, then unreachable: the cards stay and the page says why.
        const QString prefix = QStringLiteral("The catalogue could not be refreshed. ");
        // The page is expected to show its own wording for a 401, not the detail text from the
        // answer.
        backend->service->set_login_override(401, R"({"detail": "Invalid username or password."})");
        // Like sign_in(), refresh() is true here for a refused attempt as well; the outcome is
        // read from the page.
        QVERIFY(hrd::test::refresh(window));
        QCOMPARE(page->refresh_message(), prefix + "Invalid credentials.");
        // Three, not two: the cards that must survive are those of the last good answer.
        QCOMPARE(hrd::test::catalogue_titles(window).size(), 3);
        QCOMPARE(hrd::test::grid_titles(window).size(), 3);
        QCOMPARE(window.title_label()->text(), QStringLiteral("Welcome, Alex"));
        backend->service->clear_login_override();

        const int port = backend->service->port();
        backend->service->stop();
        QVERIFY(hrd::test::refresh(window));
        // Started again before the checks, so that a failing one does not leave the service down.
        QVERIFY(backend->service->start(port));
        // The same stopped service gives "Internet connection error." at sign-in; a refresh is
        // expected to name the service instead.
        QCOMPARE(page->refresh_message(), prefix + "Cannot reach the service. Check your connection and try again.");
        QCOMPARE(hrd::test::grid_titles(window).size(), 3);
        QVERIFY(hrd::test::on_main_screen(window));

        // A good answer clears the message; an empty catalogue says so.
        serve({});
        QVERIFY(hrd::test::refresh(window));
        QCOMPARE(page->refresh_message(), QString());
        QVERIFY(hrd::test::grid_titles(window).isEmpty());
        QVERIFY(page->no_products_shown());
    }

    // Each way a sign-in can fail has its own message, and it stays: the
    // connectivity watch, probing every 0.1 s here, leaves it alone. The
    // message blames what failed: the credentials, the service, the
    // connection, a certificate or the proxy (named by its host).
    void sign_in_failures_say_what_happened_data()
    {
        // Selects the setup branch in the test function. A kind that matches no branch would run
        // an ordinary, successful sign-in.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("status");  // the sign-in answer's status, for kind "status"
        QTest::addColumn<QString>("message");
        const QString refused = QStringLiteral("Invalid credentials.");
        const QString not_answering = QString::fromLatin1(NOT_ANSWERING);
        const QString unreachable = QStringLiteral("Cannot reach the service. Check your connection and try again.");
        const QString certificate = QStringLiteral("The service's certificate could not be verified.");
        const QString empty = QStringLiteral("Enter your user name and password.");
        // %1 takes the proxy's host alone, without its port.
        const QString proxy_credentials =
            QStringLiteral("The proxy %1 refused the connection: it needs a user name and password.");
        QTest::newRow("wrong password") << "wrong password" << 0 << refused;
        // These three statuses are all read as refused credentials, whatever the body says; 429
        // and the 5xx rows below put the blame on the service.
        for (int status : {400, 401, 403})
            QTest::addRow("status %d", status) << "status" << status << refused;
        for (int status : {429, 500, 502, 503})
            QTest::addRow("status %d", status) << "status" << status << not_answering;
        QTest::newRow("answer not a catalogue") << "not a catalogue" << 0 << not_answering;
        // A parser that recursed once per bracket could run out of stack here; the answer has to
        // be turned down like any other unusable one.
        QTest::newRow("JSON nested 100,000 deep") << "deep JSON" << 0 << not_answering;
        QTest::newRow("empty user name") << "empty user name" << 0 << empty;
        QTest::newRow("blank user name") << "blank user name" << 0 << empty;
        QTest::newRow("empty password") << "empty password" << 0 << empty;
        QTest::newRow("service not listening") << "connection refused" << 0 << unreachable;
        // A 302 is neither followed nor treated as an answer, so it reads the same as a service
        // that cannot be reached.
        QTest::newRow("redirect not followed") << "redirect" << 0 << unreachable;
        QTest::newRow("service certificate") << "service certificate" << 0 << certificate;
        QTest::newRow("site certificate") << "site certificate" << 0 << certificate;
        QTest::newRow("site unreachable") << "site unreachable" << 0 << "Internet connection error.";
        QTest::newRow("proxy asks for credentials") << "proxy 407" << 0 << proxy_credentials.arg("127.0.0.1");
        QTest::newRow("proxy asks for credentials to tunnel https")
            << "proxy 407 https" << 0 << proxy_credentials.arg("127.0.0.1");
        QTest::newRow("proxy refuses connections") << "proxy refused" << 0 << "The proxy localhost does not answer.";
    }
    void sign_in_failures_say_what_happened()
    {
        QFETCH(QString, kind);
        QFETCH(int, status);
        QFETCH(QString, message);

        QString user = backend->user();
        QString password = backend->password();
        // This server and the proxy are declared before the window and so destroyed after it: they
        // stay up for as long as the window can connect.
        std::unique_ptr<TlsServer> tls;
        hrd::test::CredentialsProxy proxy;
        // Proxy settings inherited from the machine could divert a row's requests, and an
        // inherited no_proxy could exempt loopback from the proxy rows. Both would change the
        // expected message.
        for (const char* name :
             {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
            qunsetenv(name);
        // Each branch spoils one thing and leaves the rest working, so that the message can be
        // traced to a single cause. The TLS and "proxy 407" kinds are set up further down.
        if (kind == "wrong password")
            password = "not-the-password";
        else if (kind == "status")
            backend->service->set_login_override(status, R"({"detail": "no"})");
        else if (kind == "not a catalogue")
            backend->service->set_login_override(200, "<html>Maintenance</html>");
        else if (kind == "deep JSON")
            backend->service->set_login_override(200, QByteArray(100000, '[') + QByteArray(100000, ']'));
        else if (kind == "empty user name")
            user.clear();
        else if (kind == "blank user name")
            user = "   ";
        else if (kind == "empty password")
            password.clear();
        else if (kind == "redirect")
            backend->service->set_login_override(302, "{}");
        else if (kind == "connection refused")
            qputenv("HRD_API_URL", "http://127.0.0.1:9/api");
        else if (kind == "site unreachable")
            qputenv("HRD_SITE_URL", "http://127.0.0.1:9");
        else if (kind == "proxy refused")
            qputenv("http_proxy", "http://localhost:9");
        // Three rows need the TLS server: both certificate rows and the proxy that has to tunnel
        // https.
        if (kind.endsWith("certificate") || kind == "proxy 407 https") {
            tls = std::make_unique<TlsServer>(root);
            QVERIFY2(tls->start(), "cannot start a TLS server (openssl)");
            // "service certificate" redirects only the API address, with /api appended, so the
            // site probe still succeeds and the sign-in request meets the bad certificate. The
            // other two redirect the site address, so the probe itself fails.
            qputenv(kind == "service certificate" ? "HRD_API_URL" : "HRD_SITE_URL",
                    (tls->url() + (kind == "service certificate" ? "/api" : "")).toUtf8());
        }
        if (kind.startsWith("proxy 407")) {
            QVERIFY(proxy.start());
            // The variable has to match the scheme of the address being requested: https_proxy for
            // the TLS server, http_proxy for the plain one.
            qputenv(kind.endsWith("https") ? "https_proxy" : "http_proxy", proxy.url().toUtf8());
        }

        // A window takes the interval when it is built. The shared value goes back to 5 seconds
        // right afterwards, so that windows in other tests do not probe ten times a second.
        MainWindow::watch_interval() = 0.1;
        MainWindow window;
        MainWindow::watch_interval() = 5.0;
        window.show();
        LogCapture log;
        const int sign_ins = backend->service->request_count("/api/login");
        QVERIFY(hrd::test::sign_in(window, user, password));
        // Taken before the client is pointed back, and compared further down with what the row's
        // failure allows.
        const bool sent = backend->service->request_count("/api/login") > sign_ins;
        // Has to come before the wait below, whose probes are meant to succeed: the message must
        // survive a healthy connection, not merely a broken one.
        backend->point_client();
        backend->service->clear_login_override();

        QCOMPARE(window.login_page()->message(), message);
        // Read whole where the line always shows: the text, as the label lays
        // it out, fits inside it, and it starts where the empty line does.
        QLabel* line = hrd::test::named<QLabel>(window.login_page(), message);
        QVERIFY(line);
        // Gives the layout time to settle before positions and sizes are read.
        QTest::qWait(50);
        const QPoint place = line->geometry().topLeft();
        // The label's own alignment and wrapping, so that the text is measured the way it is
        // drawn.
        const int flags = int(line->alignment()) | (line->wordWrap() ? Qt::TextWordWrap : Qt::TextSingleLine);
        // boundingRect() returns a rectangle larger than the one passed in when the text does not
        // fit, and that is what the next check detects.
        const QRect text = line->fontMetrics().boundingRect(line->contentsRect(), flags, message);
        QVERIFY2(line->contentsRect().contains(text), qPrintable(QStringLiteral("%1 needs %2 x %3 in %4 x %5")
                                                                     .arg(message)
                                                                     .arg(text.width())
                                                                     .arg(text.height())
                                                                     .arg(line->contentsRect().width())
                                                                     .arg(line->contentsRect().height())));
        QVERIFY(!hrd::test::on_main_screen(window));
        QVERIFY(window.products().isEmpty());
        if (kind.startsWith("proxy 407")) {
            // Without this the message might stem from a direct connection that never touched the
            // proxy.
            QVERIFY(!proxy.requests().isEmpty());
            // A plain request reaches a proxy as GET with the full address, whereas https asks for
            // a tunnel first: CONNECT with host and port.
            QVERIFY2(proxy.requests().first().startsWith(kind.endsWith("https") ? "CONNECT 127.0.0.1:" : "GET http://"),
                     qPrintable(proxy.requests().first()));
        }
        // Empty fields send nothing.
        QCOMPARE(sent, message != QLatin1String("Enter your user name and password.") && !kind.startsWith("proxy")
                           && !kind.startsWith("site") && kind != "connection refused"
                           && kind != "service certificate");
        if (kind == "site certificate")  // the probe's log names the check that failed
            QVERIFY(log.contains_prefix("The site's certificate could not be verified: SSL peer certificate"));
        // Several probes of the watch later (each one good) it is still there.
        const int ticks = 6;
        // 6 x 0.1 s comes to 600 ms, time for about six probes.
        QTest::qWait(int(ticks * 0.1 * 1000));
        QCOMPARE(window.login_page()->message(), message);
        // The empty password is left out because every string contains the empty string, so each
        // logged line would count as a leak.
        for (const QString& logged : log.lines())
            QVERIFY2(password.isEmpty() || !logged.contains(password), qPrintable(logged));
        // The two variables that this test may have set; the others were already removed at the
        // start.
        for (const char* name : {"http_proxy", "https_proxy"})
            qunsetenv(name);
        // With the message gone the label must still be where it was, so that the page does not
        // jump when a message comes or goes.
        window.login_page()->set_message(QString());
        QTest::qWait(50);
        QCOMPARE(line->geometry().topLeft(), place);
    }
    // ---- logout and close ------------------------------------------------

    void session_end_data()
    {
        QTest::addColumn<bool>("close");  // false: logout
        // The number of running downloads or extractions that the window is told about.
        QTest::addColumn<int>("busy");
        // What the question box returns. It plays no part in the rows with busy 0, where nothing
        // is asked.
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("ends");
        QTest::newRow("logout") << false << 0 << int(QMessageBox::Ok) << true;
        QTest::newRow("logout while busy, OK") << false << 4 << int(QMessageBox::Ok) << true;
        QTest::newRow("logout while busy, Cancel") << false << 4 << int(QMessageBox::Cancel) << false;
        QTest::newRow("close") << true << 0 << int(QMessageBox::Ok) << true;
        QTest::newRow("close while busy, OK") << true << 4 << int(QMessageBox::Ok) << true;
        QTest::newRow("close while busy, Cancel") << true << 4 << int(QMessageBox::Cancel) << false;
    }
    void session_end()
    {
        QFETCH(bool, close);
        QFETCH(int, busy);
        QFETCH(int, answer);
        QFETCH(bool, ends);

        // Aurora is installed in another folder; Nordlys is new.
        QTemporaryDir elsewhere(root + "/elsewhere-XXXXXX");
        QVERIFY(QDir().mkpath(elsewhere.path() + "/Aurora Felt Piano"));
        {
            // The block lets go of this settings object before the window is built and reads the
            // store.
            auto settings = open_settings();
            settings->setValue("Aurora Felt Piano/done", true);
            settings->setValue("Aurora Felt Piano/path", elsewhere.path());
            // The service offers 1.0, so Aurora starts this session as installed with an update
            // pending.
            settings->setValue("Aurora Felt Piano/versions", QStringList{"0.9"});
        }
        MainWindow window;
        Question question;
        question.answer = answer;
        question.install(window);
        window.show();
        QVERIFY(hrd::test::sign_in(window, backend->user(), backend->password()));
        QVERIFY(hrd::test::on_main_screen(window));
        QVERIFY(window.internet_timer()->is_running());

        // The settings page's fields, changed but not saved.
        const QString chosen = root + "/chosen library";
        // Set in the fields only. The store still holds the folder from init(), which makes it
        // visible whether ending the session saved them.
        window.settings_page()->dir_path->setText(chosen);
        window.settings_page()->delete_check->setChecked(true);
        // Stands in for real downloads: the count alone decides whether the question is asked.
        window.set_busy_count(busy);

        // Started after the sign-in, so that only the end of the session is captured.
        LogCapture log;
        if (close)
            QCOMPARE(window.close(), ends);
        else
            QTest::mouseClick(window.menu_item("logout"), Qt::LeftButton);

        const QString text = QString::fromLatin1(close ? CLOSE_TEXT : LOGOUT_TEXT);
        // With busy 0 the list must be empty; with 4 there is one question, not one per process.
        QCOMPARE(question.asked, busy ? QStringList{"Are you sure?|" + text} : QStringList());

        auto settings = open_settings();
        // Cards can still be looked up after a logout as well, since the window keeps them until
        // another sign-in.
        Product* aurora = hrd::test::card(window, "Aurora Felt Piano");
        Product* nordlys = hrd::test::card(window, "Nordlys Grand");
        QVERIFY(aurora && nordlys);
        if (close) {
            // Logged before the answer is known, so it appears even when the close is cancelled;
            // "Logging out." below appears only when the logout goes through.
            QVERIFY(log.contains("Closing application."));
            QVERIFY(log.contains(QStringLiteral("Is there anything running: %1").arg(busy)));
            QCOMPARE(window.isVisible(), !ends);
            QCOMPARE(window.internet_timer()->is_running(), !ends);
            // The flag is atomic. It must be set when the window really closes and stay clear
            // after Cancel.
            QCOMPARE(aurora->flags->app_exited.load(), ends);
        } else {
            QCOMPARE(hrd::test::on_main_screen(window), !ends);
            QCOMPARE(window.login_page()->username().isEmpty(), ends);
            QCOMPARE(log.contains("Logging out."), ends);
            QCOMPARE(aurora->flags->app_logged_out.load(), ends);
            // A logout that goes through resets the count from 4 to 0; a cancelled one leaves the
            // 4 running.
            QCOMPARE(window.busy_count(), ends ? 0 : busy);
        }
        // Cancel must leave the store exactly as it was before the session, including the fields
        // changed on the settings page.
        if (!ends) {
            // Nothing was saved.
            QCOMPARE(product_versions(*settings, "Aurora Felt Piano"), QStringList{"0.9"});
            QVERIFY(!settings->contains("Nordlys Grand/done"));
            QVERIFY(!settings->contains("save_dir_path") || settings->value("save_dir_path") != chosen);
            QVERIFY(!log.contains_prefix("Saving settings for"));
            return;
        }
        // The filtered list proves that each product is saved once, in catalogue order.
        QCOMPARE(log.lines().filter("Saving settings for"),
                 (QStringList{"Saving settings for Aurora Felt Piano", "Saving settings for Nordlys Grand"}));
        QCOMPARE(settings->value("Aurora Felt Piano/done").toBool(), true);
        // Its update (1.0) is not installed: the installed versions stay, so
        // that the next session offers it again.
        QCOMPARE(product_versions(*settings, "Aurora Felt Piano"), QStringList{"0.9"});
        // An installed product keeps its own folder; it does not move to the library chosen on the
        // settings page.
        QCOMPARE(settings->value("Aurora Felt Piano/path").toString(), elsewhere.path());
        QCOMPARE(settings->value("Nordlys Grand/done").toBool(), false);
        // Nordlys is not installed, yet the versions it was offered are stored. The next sign-in
        // compares against them, which is how version_comparison() gets its first session.
        QCOMPARE(product_versions(*settings, "Nordlys Grand"), QStringList{"2.0"});
        // The library folder in force at sign-in. The newly chosen one is saved as save_dir_path
        // but does not change the path of a product already listed.
        QCOMPARE(settings->value("Nordlys Grand/path").toString(), content->path());
        QCOMPARE(setting_save_dir_path(*settings), chosen);
        QCOMPARE(setting_del_archives(*settings), true);
    }

    // Writes keys into the settings store's file behind this process's back,
    // as another copy of the program does.
    void write_as_another_copy(const QMap<QString, QVariant>& values)
    {
        // The store is copied, the copy edited and its bytes written back, so keys that are not in
        // the map keep their values. Because the slot takes an argument, Qt Test does not run it
        // as a test of its own.
        const QString file = open_settings()->fileName();
        const QString copy = root + "/another-copy.conf";
        // QFile::copy() refuses to overwrite, so the copy from an earlier call has to go first.
        QFile::remove(copy);
        QVERIFY(QFile::copy(file, copy));
        {
            // The block ends this QSettings object, whose destructor writes the values to the copy
            // before its bytes are read below.
            QSettings other(copy, QSettings::IniFormat);
            for (auto it = values.cbegin(); it != values.cend(); ++it)
                other.setValue(it.key(), it.value());
        }
        QFile target(file);
        // The bytes have reached the file at the latest when target closes at the end of the
        // function, before the caller goes on.
        QVERIFY(target.open(QIODevice::WriteOnly | QIODevice::Truncate));
        target.write(hrd::test::file_bytes(copy));
    }

    // Another copy of the program installed Nordlys Grand and chose another
    // library while this window was open. Closing this window, which changed
    // neither, leaves them; what it did change (the versions it saw) is saved.
    void closing_keeps_what_another_copy_saved()
    {
        MainWindow window;
        QVERIFY(hrd::test::sign_in(window, backend->user(), backend->password()));
        QVERIFY(hrd::test::on_main_screen(window));
        // The window holds false for this product. Writing everything it holds at close would
        // overwrite the true that the other copy stores next.
        QVERIFY(!hrd::test::card(window, "Nordlys Grand")->done);

        const QString other_library = root + "/other library";
        QVERIFY(QDir().mkpath(content->path() + "/Nordlys Grand"));
        // done, save_dir_path and del_archives differ from what this window holds, so an
        // unconditional save would show in them.
        write_as_another_copy({{"Nordlys Grand/done", true},
                               {"Nordlys Grand/versions", QStringList{"2.0"}},
                               {"Nordlys Grand/path", content->path()},
                               {"save_dir_path", other_library},
                               {"del_archives", true}});

        // Nothing is busy, so the window closes without a question.
        QVERIFY(window.close());
        auto settings = open_settings();
        // Makes this settings object take in what is in the file now, not an older cached state.
        settings->sync();
        QCOMPARE(settings->value("Nordlys Grand/done").toBool(), true);
        QCOMPARE(setting_save_dir_path(*settings), other_library);
        QCOMPARE(setting_del_archives(*settings), true);
        // This window's own change: Aurora had no stored versions before, and 1.0 is what it saw.
        QCOMPARE(product_versions(*settings, "Aurora Felt Piano"), QStringList{"1.0"});
        QCOMPARE(product_done(*settings, "Aurora Felt Piano"), false);
    }

    // The user name of the last good sign-in is filled in at the next start,
    // the password field taking the focus; the password is never stored.
    void user_name_is_remembered()
    {
        {
            // The block destroys the first window before the next one is built, as between two
            // runs of the program.
            MainWindow first;
            // init() has emptied the store, so a name found later can only come from this test.
            QVERIFY(hrd::test::named<QLineEdit>(&first, "Username")->text().isEmpty());
            QVERIFY(hrd::test::sign_in(first, backend->user(), "not-the-password"));
            QVERIFY(hrd::test::sign_in(first, backend->user(), backend->password()));
            QVERIFY(hrd::test::on_main_screen(first));
        }
        MainWindow next;
        QCOMPARE(hrd::test::named<QLineEdit>(&next, "Username")->text(), backend->user());
        QVERIFY(hrd::test::named<QLineEdit>(&next, "Password")->text().isEmpty());
        next.show();
        // focusWidget() is null while no window of the application is active, so the focus can be
        // checked only after activation.
        QApplication::setActiveWindow(&next);
        QVERIFY(QTest::qWaitForWindowActive(&next));
        QCOMPARE(QApplication::focusWidget(), hrd::test::named<QLineEdit>(&next, "Password"));
        // Flushes pending changes, because the file is read as raw bytes next.
        open_settings()->sync();
        const QByteArray stored = hrd::test::file_bytes(open_settings()->fileName());
        // Proves that this is the file the sign-in wrote to; without it, the missing password in
        // the next check would say little.
        QVERIFY(stored.contains(backend->user().toUtf8()));
        QVERIFY(!stored.contains(backend->password().toUtf8()));
    }

    void logout_then_sign_in_again()
    {
        MainWindow window;
        QVERIFY(hrd::test::sign_in(window, backend->user(), backend->password()));
        // A refresh signs in again with these credentials, so they are held during the session and
        // must be gone after logout.
        QVERIFY(window.keeps_credentials());
        window.return_to_login();
        QVERIFY(window.login_page()->password().isEmpty());
        QVERIFY(!window.keeps_credentials());
        // The cards stay until the next sign-in replaces them.
        QCOMPARE(window.products().size(), 2);
        // A QPointer turns null by itself when the card is deleted, so it can be tested safely
        // after the deletion.
        QPointer<Product> old_card = hrd::test::card(window, "Nordlys Grand");

        // A catalogue with neither of the old titles, so no card has a reason to survive.
        serve({product("Velvet Marimba", {"1.0"})});
        QVERIFY(hrd::test::sign_in(window, backend->user(), backend->password()));
        QCOMPARE(hrd::test::grid_titles(window), QStringList{"Velvet Marimba"});
        // Objects given to deleteLater() go only when their DeferredDelete event is delivered;
        // this delivers it now instead of leaving it to some later turn of the event loop.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(old_card.isNull());
    }

    // ---- connectivity watch ----------------------------------------------

    void connectivity_watch_follows_the_service()
    {
        MainWindow::watch_interval() = 0.1;
        MainWindow window;
        MainWindow::watch_interval() = 5.0;
        // The window kept the 0.1 it was built with, although the shared value is 5.0 again.
        QCOMPARE(window.internet_timer()->interval(), 0.1);

        QVERIFY(hrd::test::sign_in(window, backend->user(), backend->password()));
        QVERIFY(hrd::test::on_main_screen(window));
        // This window is never shown, so isVisible() would be false in either state; isHidden()
        // tells whether the banner itself is switched off.
        QVERIFY(window.banner()->isHidden());

        // Lost: the banner, and the watch's own message on the sign-in page.
        const int port = backend->service->port();
        backend->service->stop();
        QVERIFY(wait_until([&] { return !window.banner()->isHidden(); }));
        // Set on the login page even though the main screen is in front, so it would be there
        // after a logout during the outage.
        QCOMPARE(window.login_page()->message(), QStringLiteral("No internet connection."));

        // Back: the watch takes its own message away.
        QVERIFY(backend->service->start(port));
        QVERIFY(wait_until([&] { return window.banner()->isHidden(); }));
        QCOMPARE(window.login_page()->message(), QString());

        // A sign-in's message is not the watch's: a lost connection does not
        // replace it, and its return does not blank it.
        window.return_to_login();
        // True although the password is wrong; the refusal leaves the message that the rest of the
        // test watches.
        QVERIFY(hrd::test::sign_in(window, backend->user(), "wrong"));
        QCOMPARE(window.login_page()->message(), QStringLiteral("Invalid credentials."));
        backend->service->stop();
        // The banner is the sign that the watch has noticed the loss; only then does an unchanged
        // message prove anything.
        QVERIFY(wait_until([&] { return !window.banner()->isHidden(); }));
        QCOMPARE(window.login_page()->message(), QStringLiteral("Invalid credentials."));
        QVERIFY(backend->service->start(port));
        QVERIFY(wait_until([&] { return window.banner()->isHidden(); }));
        QCOMPARE(window.login_page()->message(), QStringLiteral("Invalid credentials."));
    }

    void repeated_timer_ticks_overlap_and_stop()
    {
        // The timer's calls run on other threads and overlap, so everything they share with the
        // test is atomic. It is all declared outside the block and thus outlives the timer.
        std::atomic<int> calls{0};
        std::atomic<int> running{0};
        std::atomic<int> most_running{0};
        std::atomic<bool> release{false};
        {
            // The trailing 1 is handed to each call as step, so calls counts the ticks.
            RepeatedTimer timer(
                0.02,
                [&](int step) {
                    calls += step;
                    const int now = ++running;
                    int seen = most_running.load();
                    // Raises the maximum to now. If another thread changed it meanwhile, the
                    // exchange fails and loads the new value into seen; the loop ends once the
                    // exchange succeeds or the stored maximum is at least now.
                    while (now > seen && !most_running.compare_exchange_weak(seen, now)) {
                    }
                    // Each call stays here until the test releases it, so with a tick every 20 ms
                    // the calls pile up.
                    while (!release)
                        std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    --running;
                },
                1);
            QVERIFY(timer.is_running());
            // A slow call does not hold the next tick back.
            QVERIFY(wait_until([&] { return most_running >= 3; }));
            // The calls are still held at this point, so stop() must return without waiting for
            // them; otherwise release would never be set and the test would hang.
            timer.stop();
            QVERIFY(!timer.is_running());
            release = true;
            QVERIFY(wait_until([&] { return running == 0; }));
            // A tick that fired just before stop() may still be starting its
            // call; after that nothing more comes.
            QTest::qWait(100);
            const int after_stop = calls;
            // Ten intervals of 20 ms, enough for a timer that was still ticking to show itself.
            QTest::qWait(200);
            QCOMPARE(calls.load(), after_stop);

            // A stopped timer can be started again. release is still true, so the new calls return
            // at once.
            timer.start();
            QVERIFY(timer.is_running());
            QVERIFY(wait_until([&] { return calls > after_stop; }));
        }
        // The destructor has ended every tick.
        QCOMPARE(running.load(), 0);
    }

    void repeated_timer_destruction_waits_for_a_call_under_way()
    {
        std::atomic<bool> started{false};
        std::atomic<bool> finished{false};
        auto timer = std::make_unique<RepeatedTimer>(0.01, [&] {
            // exchange() returns the former value, so the first call goes on and every later one
            // returns immediately. Only one call is under way for the destructor to wait for.
            if (started.exchange(true))
                return;
            // Long compared with the 10 ms interval, so the call is still asleep when the timer is
            // destroyed.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            finished = true;
        });
        QVERIFY(wait_until([&] { return started.load(); }));
        // If this returned early, finished would still be false, and the sleeping call would later
        // write to variables of a function that has ended.
        timer.reset();
        QVERIFY(finished);
    }
};

// With widgets in use this creates a QApplication, which the windows and the focus checks need.
// The moc output is included below because the Q_OBJECT class is defined in a source file, not in
// a header.
QTEST_MAIN(TestSession)
#include "test_session.moc"
