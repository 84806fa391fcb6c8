#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <functional>
#include <string>

namespace hrd {

// The program's log: plain lines on standard output, no levels, no time
// stamps, and the same lines in the log file once one is open. Safe to call
// from any thread; each line is written whole.
void log_line(const QString& line);
// Many lines at once, as log_line writes them one by one but with one
// write: a list of thousands costs its caller no more than a few lines.
void log_lines(const QStringList& lines);

// About the size at which the log file starts anew.
inline constexpr qint64 LOG_FILE_MAX_BYTES = qint64{5} * 1024 * 1024;

// From now on every log line also goes to the file at `path` (appended;
// its folder is made; the file is readable by its owner only). Opening it
// writes a line with the date and time, so that each start of the program can
// be told apart in the file. When the next line would take the file past
// max_bytes, the full file becomes "<path>.1" (replacing an older one) and a
// new file is started. Returns false, and the log stays on standard output
// only, when the file cannot be opened. Opening another file closes the first.
bool open_log_file(const QString& path, qint64 max_bytes = LOG_FILE_MAX_BYTES);
void close_log_file();
// The open log file, or empty.
QString log_file_path();

QString log_text(const QString& v);
QString log_text(const char* v);
QString log_text(const std::string& v);
QString log_text(const QStringList& v);
QString log_text(bool v);
QString log_text(int v);
QString log_text(long v);
QString log_text(long long v);
QString log_text(unsigned v);
QString log_text(unsigned long v);
QString log_text(unsigned long long v);
QString log_text(double v);

// Joins the values with one space, as every multi-value log line does.
template <typename... Args>
void log(const Args&... args)
{
    QStringList parts;
    (parts << ... << log_text(args));
    log_line(parts.join(QLatin1Char(' ')));
}

// Tests observe the log through a hook; it sees every line after it is printed.
using LogHook = std::function<void(const QString&)>;
void set_log_hook(LogHook hook);

}  // namespace hrd
