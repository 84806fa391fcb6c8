// Entry: the application object with its style, dark palette and tooltip
// look, then the main window and the event loop.

#include "main_window.h"
#include "utils.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    setup_application(app);

    MainWindow window;
    window.show();
    return app.exec();
}
