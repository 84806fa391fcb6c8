// SIGTERM and SIGINT end the program as a window close does, without the
// question: the state is saved and the workers stop. One case runs this test
// program a second time as a child (the entry's own wiring: a signed-in
// window with a finished install and a download under way) and sends it
// SIGTERM; the other raises SIGINT here while the question box is open.

#include "run_fixture.h"
#include "stop_signals.h"
#include "utils.h"

#include <QApplication>
#include <QMessageBox>
#include <QProcess>
#include <QTimer>
#include <QtTest>
#include <csignal>
#include <cstdio>

using hrd::demo::ProductSpec;
using hrd::test::wait_until;

namespace {

const char* const CHILD_VARIABLE = "HRD_STOP_SIGNAL_CHILD";
const char* const READY_LINE = "child: ready";

// The child: signs in through the window's own fields, installs "Harp",
// refreshes, starts installing "Strings" (slowed down by the service) and
// then runs the event loop as the entry does, until a signal ends it.
int child_main(int argc, char** argv)
{
    QApplication app(argc, argv);
    setup_application(app);
    auto fail = [](const char* what) {
        std::printf("child: %s\n", what);
        std::fflush(stdout);
        return 3;
    };

    MainWindow window;
    StopSignals stop_signals;
    QObject::connect(&stop_signals, &StopSignals::received, &window, &MainWindow::close_without_question);
    window.set_confirm([](QWidget*, const QString&, const QString&) {
        std::printf("child: asked\n");
        return int(QMessageBox::Cancel);
    });
    window.show();

    if (!hrd::test::sign_in(window, QStringLiteral("demo"), QStringLiteral("demo1234")) || !window.main_screen_shown())
        return fail("sign-in failed");
    Product* harp = window.product(QStringLiteral("Harp"));
    if (!harp)
        return fail("no Harp");
    if (!hrd::test::press(window, harp, QStringLiteral("Install")))
        return fail("no Install on Harp");
    if (!wait_until([&] { return hrd::test::shows_open(window, harp) && window.busy_count() == 0; }, 60000))
        return fail("Harp not installed");
    if (!hrd::test::refresh(window))
        return fail("refresh failed");
    Product* strings = window.product(QStringLiteral("Strings"));
    if (!strings)
        return fail("no Strings");
    if (!hrd::test::press(window, strings, QStringLiteral("Install")))
        return fail("no Install on Strings");
    if (!wait_until([&] { return strings->processed_down_size > 0; }, 60000))
        return fail("Strings not downloading");

    std::printf("%s\n", READY_LINE);
    std::fflush(stdout);
    const int code = app.exec();
    Product::wait_for_all_runs();
    return code;
}

}  // namespace

class TestStopSignal : public QObject, public hrd::test::RunFixture {
    Q_OBJECT

private:
    ProductSpec harp;
    ProductSpec strings;

private slots:
    void initTestCase()
    {
        QVERIFY(set_up());

        QVERIFY(hrd::demo::write_zip(fixtures + "/Harp.zip", {{"Harp/A4.wav", hrd::demo::make_wav_tone(440, 0.5)}}));
        harp = one_archive("Harp", "Harp.zip");
        QVERIFY(hrd::demo::write_zip(fixtures + "/Strings.zip", {{"Strings/noise.bin", hrd::test::noise(400000, 7)}},
                                     false));
        strings = one_archive("Strings", "Strings.zip");
    }

    void init()
    {
        reset();
        open_settings()->sync();  // the child reads the store
        backend->service->set_products({harp, strings});
    }

    void sigterm_saves_the_session_and_ends_the_program()
    {
        hrd::demo::Fault slow;
        slow.kind = hrd::demo::Fault::Trickle;
        slow.bytes_per_second = 20000;
        backend->service->set_fault("Strings.zip", slow);

        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(CHILD_VARIABLE, "1");
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::MergedChannels);
        QByteArray output;
        connect(&child, &QProcess::readyRead, [&] { output += child.readAll(); });
        child.start(QCoreApplication::applicationFilePath(), QStringList());
        QVERIFY(child.waitForStarted());
        QVERIFY2(
            wait_until([&] { return output.contains(READY_LINE) || child.state() == QProcess::NotRunning; }, 120000),
            output.right(2000).constData());
        QVERIFY2(output.contains(READY_LINE), output.right(2000).constData());

        ::kill(static_cast<pid_t>(child.processId()), SIGTERM);
        QVERIFY(wait_until([&] { return child.state() == QProcess::NotRunning; }, 30000));
        output += child.readAll();
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QVERIFY2(child.exitCode() == 0, output.right(2000).constData());
        QVERIFY(output.contains("Received stop signal 15"));
        QVERIFY(output.contains("Closing application."));
        QVERIFY(output.contains("Saving settings for Strings"));
        QVERIFY(!output.contains("child: asked"));

        // The store says what the session left: Harp installed, Strings not.
        {
            auto settings = open_settings();
            settings->sync();
            QVERIFY(product_done(*settings, "Harp"));
            QVERIFY(!product_done(*settings, "Strings"));
            QCOMPARE(product_versions(*settings, "Strings"), QStringList{"1"});
        }
        // Started again: Open for Harp, Resume for the interrupted download.
        backend->service->clear_faults();
        MainWindow window;
        QVERIFY(sign_in(window));
        QCOMPARE(hrd::test::shown_controls(window, "Harp"), QStringLiteral("Open"));
        QCOMPARE(hrd::test::shown_controls(window, "Strings"), QStringLiteral("Resume"));
    }

    // A signal while the question box is open: the box goes and the window
    // closes as if OK had been pressed.
    void sigint_while_the_question_is_open()
    {
        StopSignals stop_signals;
        QVERIFY(stop_signals.installed());
        MainWindow window;
        connect(&stop_signals, &StopSignals::received, &window, &MainWindow::close_without_question);
        window.show();
        QVERIFY(sign_in(window));
        window.set_busy_count(2);  // a run is busy: closing asks first

        bool box_seen = false;
        QTimer::singleShot(300, [&] {
            box_seen = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()) != nullptr;
            ::raise(SIGINT);
        });
        const bool closed = window.close();
        QVERIFY(box_seen);
        QVERIFY(closed);
        QVERIFY(!window.isVisible());
        QVERIFY(hrd::test::card(window, "Harp")->flags->app_exited);
        QVERIFY(open_settings()->contains("Harp/done"));
        QVERIFY(!QApplication::activeModalWidget());
    }
};

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsSet(CHILD_VARIABLE))
        return child_main(argc, argv);
    QApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    TestStopSignal test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_stop_signal.moc"
