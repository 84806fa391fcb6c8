#pragma once

// The program's few command-line options, read before any window exists.

#include <QString>
#include <QStringList>

namespace hrd {

struct CommandLine {
    enum class Action { Run, Help, Version, Error };
    Action action = Action::Run;
    // Hidden option --screenshot FILE: the window is saved to FILE once it is
    // shown, then the program ends (used to check an installed copy).
    QString screenshot_file;
    QString error;  // what was wrong, for Action::Error
};

// Reads the arguments that follow the program's name: -h/--help (wins over
// everything), -v/--version, --screenshot FILE or --screenshot=FILE. Every
// other argument is left to Qt (-platform offscreen, -style ...) and ignored
// here.
CommandLine parse_command_line(const QStringList& arguments);

}  // namespace hrd
