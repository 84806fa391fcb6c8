#include "core/log.h"

#include <cstdio>
#include <mutex>

namespace hrd {

namespace {
std::mutex& log_mutex()
{
    static std::mutex m;
    return m;
}
LogHook& log_hook()
{
    static LogHook hook;
    return hook;
}
}  // namespace

void log_line(const QString& line)
{
    const QByteArray bytes = line.toUtf8();
    std::lock_guard<std::mutex> lock(log_mutex());
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    if (log_hook())
        log_hook()(line);
}

void set_log_hook(LogHook hook)
{
    std::lock_guard<std::mutex> lock(log_mutex());
    log_hook() = std::move(hook);
}

QString log_text(const QString& v) { return v; }
QString log_text(const char* v) { return QString::fromUtf8(v); }
QString log_text(const std::string& v) { return QString::fromStdString(v); }
QString log_text(const QStringList& v)
{
    QStringList quoted;
    for (const QString& s : v)
        quoted << QLatin1Char('\'') + s + QLatin1Char('\'');
    return QLatin1Char('[') + quoted.join(QStringLiteral(", ")) + QLatin1Char(']');
}
QString log_text(bool v) { return v ? QStringLiteral("True") : QStringLiteral("False"); }
QString log_text(int v) { return QString::number(v); }
QString log_text(long v) { return QString::number(v); }
QString log_text(long long v) { return QString::number(v); }
QString log_text(unsigned v) { return QString::number(v); }
QString log_text(unsigned long v) { return QString::number(v); }
QString log_text(unsigned long long v) { return QString::number(v); }
QString log_text(double v) { return QString::number(v); }

}  // namespace hrd
