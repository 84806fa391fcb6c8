// Entry: the application object with its style, dark palette and tooltip
// look, then the main window and the event loop.

#include "command_line.h"
#include "main_window.h"
#include "product.h"
#include "stop_signals.h"
#include "utils.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    if (const std::optional<int> status = handle_command_line(argc, argv))
        return *status;
    QApplication app(argc, argv);
    setup_application(app);

    MainWindow window;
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
