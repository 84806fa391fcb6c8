#pragma once

// The start of the program, before the application object (and so any
// window or display) exists: the command line and the log file.

#include <QString>
#include <optional>

// Reads the command line. --help and --version print to standard output, a
// wrong option prints to standard error; the program then ends with the
// status returned. Otherwise nothing is returned and the program goes on: the
// log file is opened (default_log_file()) and, when --screenshot FILE was
// given, the main window is saved to FILE once shown and the program ends.
std::optional<int> handle_command_line(int argc, char* argv[]);

// True when --screenshot FILE was given (handle_command_line has run).
bool screenshot_requested();

QString help_text();
QString version_text();  // "Halvorn Razarudo Downloader <version>"

// The log file of this user on this system (hrd::log_file_location).
QString default_log_file();
