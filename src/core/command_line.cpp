/*
 * Walks the arguments once, collecting flags, a file name and an error, and picks the action only
 * at the end. That makes the outcome independent of the order of the options: help beats an error,
 * and an error beats version.
 */
#include "core/command_line.h"

namespace hrd {

CommandLine parse_command_line(const QStringList& arguments)
{
    CommandLine result;
    bool help = false;
    bool version = false;
    for (int i = 0; i < arguments.size(); ++i) {
        const QString& arg = arguments.at(i);
        if (arg == QLatin1String("-h") || arg == QLatin1String("--help")) {
            help = true;
        } else if (arg == QLatin1String("-v") || arg == QLatin1String("--version")) {
            version = true;
        } else if (arg == QLatin1String("--screenshot")) {
            // A following option is not taken for the file.
            if (i + 1 >= arguments.size() || arguments.at(i + 1).isEmpty() || arguments.at(i + 1).startsWith('-')) {
                // The next argument is not consumed, so it is still read as an option:
                // "--screenshot --help" records this error and yet ends as Help.
                result.error = QStringLiteral("--screenshot needs the file to write");
            } else {
                // The increment steps over the file name, so the loop doesn't read it as an
                // argument of its own.
                result.screenshot_file = arguments.at(++i);
            }
        } else if (arg.startsWith(QLatin1String("--screenshot="))) {
            result.screenshot_file = arg.mid(int(qstrlen("--screenshot=")));
            if (result.screenshot_file.isEmpty())
                result.error = QStringLiteral("--screenshot needs the file to write");
        }
    }
    if (help)
        result.action = CommandLine::Action::Help;
    else if (!result.error.isEmpty())
        result.action = CommandLine::Action::Error;
    else if (version)
        result.action = CommandLine::Action::Version;
    return result;
}

}  // namespace hrd
