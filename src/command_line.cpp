/*
 * Decides, before the application object exists, whether the program runs at all, and prepares
 * logging and an optional screenshot. handle_command_line answers help, version and wrong options
 * with an exit status; for a normal run it opens the log and remembers the screenshot's path. It
 * then registers a routine that Qt calls as the application object is constructed, so it has to
 * run before that. Two timers later save_main_window stores the picture and ends the event loop.
 */
#include "command_line.h"

#include "build_config.h"
#include "core/app_rules.h"
#include "core/command_line.h"
#include "core/log.h"
#include "core/platform.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QMainWindow>
#include <QTimer>
#include <cstdio>

namespace {

// Time the shown window gets to lay itself out and load its pictures before
// a screenshot.
constexpr int SCREENSHOT_SETTLE_MS = 500;

// One string shared through a reference: handle_command_line writes it, the others read it, and
// empty means that no screenshot was asked for.
QString& screenshot_file()
{
    static QString file;
    return file;
}

void print(std::FILE* stream, const QString& text)
{
    // Converted to the system's local encoding, which a terminal expects, and flushed at once.
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

void save_main_window()
{
    // Takes the first visible QMainWindow, so dialogs and other top-level widgets are passed over.
    QWidget* window = nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->isVisible() && qobject_cast<QMainWindow*>(widget)) {
            window = widget;
            break;
        }
    }
    // Without such a window nothing is grabbed, and the program ends with status 1, as it does
    // when the file cannot be written.
    const bool saved = window && window->grab().save(screenshot_file(), "PNG");
    hrd::log(saved ? QStringLiteral("Screenshot saved to") : QStringLiteral("Screenshot could not be saved to"),
             screenshot_file());
    QCoreApplication::exit(saved ? 0 : 1);
}

// Called by the application object's constructor: the timer fires once the
// event loop runs, when the main window has been shown.
void arrange_screenshot()
{
    QTimer::singleShot(0, [] {
        // A steady text caret, so that two pictures of the same window are
        // equal whatever the moment they are taken.
        QApplication::setCursorFlashTime(0);
        QTimer::singleShot(SCREENSHOT_SETTLE_MS, save_main_window);
    });
}

}  // namespace

bool screenshot_requested()
{
    return !screenshot_file().isEmpty();
}

QString help_text()
{
    return QStringLiteral("Usage: halvorn-razarudo-downloader [options]\n"
                          "Download and install the sampled instrument libraries you own.\n"
                          "\n"
                          "Options:\n"
                          "  -h, --help     Print this help and exit.\n"
                          "  -v, --version  Print the version and exit.\n"
                          "\n"
                          "Other arguments are left to Qt (for example -platform offscreen).\n"
                          "Log file: %1\n")
        .arg(QDir::toNativeSeparators(default_log_file()));
}

QString version_text()
{
    return QStringLiteral("Halvorn Razarudo Downloader ") + QStringLiteral(HRD_BUILD_VERSION);
}

QString default_log_file()
{
    return hrd::log_file_location(hrd::current_platform(), QDir::homePath(), qEnvironmentVariable("XDG_STATE_HOME"),
                                  qEnvironmentVariable("LOCALAPPDATA"));
}

std::optional<int> handle_command_line(int argc, char* argv[])
{
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const hrd::CommandLine command_line = hrd::parse_command_line(arguments);
    switch (command_line.action) {
    case hrd::CommandLine::Action::Help:
        print(stdout, help_text());
        return 0;
    case hrd::CommandLine::Action::Version:
        print(stdout, version_text() + QLatin1Char('\n'));
        return 0;
    case hrd::CommandLine::Action::Error:
        print(stderr, QStringLiteral("halvorn-razarudo-downloader: %1\nTry --help.\n").arg(command_line.error));
        // Distinct from 1, the status of a failed screenshot.
        return 2;
    case hrd::CommandLine::Action::Run:
        break;
    }

    // Only a normal run gets here, so --help and --version leave the log file alone. Failing to
    // open it does not stop the program.
    const QString log_file = default_log_file();
    if (!hrd::open_log_file(log_file))
        hrd::log(QStringLiteral("Cannot write the log file"), log_file);
    hrd::log(version_text());

    if (!command_line.screenshot_file.isEmpty()) {
        // Made absolute now, so that a later change of the working directory does not move the
        // file.
        screenshot_file() = QFileInfo(command_line.screenshot_file).absoluteFilePath();
        qAddPreRoutine(arrange_screenshot);
    }
    return std::nullopt;
}
