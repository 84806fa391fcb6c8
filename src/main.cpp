// Entry: the application object with its style, dark palette and tooltip
// look, then the main window and the event loop.

#include "command_line.h"
#include "main_window.h"
#include "product.h"
#include "single_instance.h"
#include "stop_signals.h"
#include "utils.h"

#include <QApplication>
#include <QDir>
#include <cstdio>

int main(int argc, char* argv[])
{
    if (const std::optional<int> status = handle_command_line(argc, argv))
        return *status;
    QApplication app(argc, argv);
    setup_application(app);

    // One copy per user: a later start hands its arguments to the running
    // copy, which shows its window, and ends. A screenshot (a check of an
    // installed copy) runs on its own.
    SingleInstance instance;
    if (!screenshot_requested()) {
        switch (instance.claim(QCoreApplication::arguments().mid(1), QDir::currentPath())) {
        case SingleInstance::Claim::First:
            break;
        case SingleInstance::Claim::HandedOver:
            return 0;
        case SingleInstance::Claim::NoAnswer:
            std::fputs("halvorn-razarudo-downloader: the program is already running but does not answer.\n", stderr);
            return 1;
        }
    }

    MainWindow window;
    QObject::connect(&instance, &SingleInstance::activation_requested, &window,
                     [&window](const QStringList&, const QString&) { bring_to_front(&window); });
    // SIGTERM and SIGINT close the window as the customer would, without the question.
    StopSignals stop_signals;
    QObject::connect(&stop_signals, &StopSignals::received, &window, &MainWindow::close_without_question);
    window.show();
    const int code = app.exec();
    // Closing raised every card's exit flag: let their workers end before the
    // cards go.
    Product::wait_for_all_runs();
    return code;
}
