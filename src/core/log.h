#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <string>

namespace hrd {

// The program's log: plain lines on standard output, no levels, no time
// stamps. Safe to call from any thread; each line is written whole.
void log_line(const QString& line);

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
