/*
 * Writes log lines to standard output, to a log file once one is open, and to a hook if one is
 * set, in that order. One mutex guards all three, so lines from several threads do not mix.
 * open_log_file swaps in a new LogFile, and write_to_file starts the file anew when the next write
 * would pass its limit. The log_text overloads turn single values into the text that log joins
 * into a line.
 */
#include "core/log.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cstdio>
#include <memory>
#include <mutex>

namespace hrd {

namespace {
// A static inside a function is made at its first use, so logging also works while other static
// objects are still being set up.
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

// The log file; guarded by log_mutex().
struct LogFile {
    QString path;
    qint64 max_bytes = LOG_FILE_MAX_BYTES;
    QFile file;
};
std::unique_ptr<LogFile>& log_file()
{
    static std::unique_ptr<LogFile> file;
    return file;
}

bool open_for_append(QFile& file)
{
    // Asked before the open, which creates the file; afterwards it would always exist. An existing
    // file keeps the permissions it has.
    const bool is_new = !file.exists();
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return false;
    if (is_new)
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return true;
}

// Appends one line (with its newline) to the log file, first moving a file
// that would grow past its limit to "<path>.1".
void write_to_file(LogFile& log, const QByteArray& line)
{
    if (!log.file.isOpen())
        return;
    const qint64 size = log.file.size();
    // With a limit of 100 bytes, 80 in the file and a line of 20 still fit, 90 and 20 do not. An
    // empty file takes a line of any length, since moving it away would gain nothing.
    if (size > 0 && size + line.size() > log.max_bytes) {
        log.file.close();
        const QString older = log.path + QStringLiteral(".1");
        // QFile::rename does not replace an existing file, so the older copy has to go first.
        QFile::remove(older);
        if (!QFile::rename(log.path, older))
            QFile::remove(log.path);  // keep the limit even if the older copy cannot be made
        if (!open_for_append(log.file))
            return;  // standard output still has every line
    }
    log.file.write(line);
    log.file.flush();
}

}  // namespace

void log_line(const QString& line)
{
    const QByteArray bytes = line.toUtf8();
    std::lock_guard<std::mutex> lock(log_mutex());
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    if (log_file())
        write_to_file(*log_file(), bytes + '\n');
    // The hook runs with the mutex held, so it must not log or call another function here that
    // takes the lock: std::mutex cannot be locked twice by one thread.
    if (log_hook())
        log_hook()(line);
}

void log_lines(const QStringList& lines)
{
    if (lines.isEmpty())
        return;
    QByteArray bytes;
    for (const QString& line : lines) {
        bytes += line.toUtf8();
        bytes += '\n';
    }
    std::lock_guard<std::mutex> lock(log_mutex());
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fflush(stdout);
    // The limit is checked once for the whole block, so a batch is not split between the old file
    // and the new one.
    if (log_file())
        write_to_file(*log_file(), bytes);
    if (log_hook())
        for (const QString& line : lines)
            log_hook()(line);
}

bool open_log_file(const QString& path, qint64 max_bytes)
{
    auto log = std::make_unique<LogFile>();
    log->path = QFileInfo(path).absoluteFilePath();
    log->max_bytes = max_bytes;
    log->file.setFileName(log->path);
    const bool opened = QDir().mkpath(QFileInfo(log->path).absolutePath()) && open_for_append(log->file);
    std::lock_guard<std::mutex> lock(log_mutex());
    // The earlier file is closed even when the new one could not be opened.
    log_file().reset();
    if (!opened)
        return false;
    // Local time with its offset from UTC, e.g. 2026-12-14T11:38:46+01:00.
    const QDateTime now = QDateTime::currentDateTime();
    // Qt::ISODate prints an offset only for a time that carries one; plain local time would come
    // out without it.
    const QString stamp = now.toOffsetFromUtc(now.offsetFromUtc()).toString(Qt::ISODate);
    write_to_file(*log, QStringLiteral("---- %1 ----\n").arg(stamp).toUtf8());
    log_file() = std::move(log);
    return true;
}

void close_log_file()
{
    std::lock_guard<std::mutex> lock(log_mutex());
    log_file().reset();
}

QString log_file_path()
{
    std::lock_guard<std::mutex> lock(log_mutex());
    return log_file() ? log_file()->path : QString();
}

void set_log_hook(LogHook hook)
{
    std::lock_guard<std::mutex> lock(log_mutex());
    log_hook() = std::move(hook);
}

QString log_text(const QString& v)
{
    return v;
}
// Without this overload a string literal would pick the bool one, because pointer to bool is a
// built-in conversion and ranks before the one to QString.
QString log_text(const char* v)
{
    return QString::fromUtf8(v);
}
QString log_text(const std::string& v)
{
    return QString::fromStdString(v);
}
QString log_text(const QStringList& v)
{
    QStringList quoted;
    for (const QString& s : v)
        quoted << QLatin1Char('\'') + s + QLatin1Char('\'');
    return QLatin1Char('[') + quoted.join(QStringLiteral(", ")) + QLatin1Char(']');
}
QString log_text(bool v)
{
    return v ? QStringLiteral("True") : QStringLiteral("False");
}
QString log_text(int v)
{
    return QString::number(v);
}
QString log_text(long v)
{
    return QString::number(v);
}
QString log_text(long long v)
{
    return QString::number(v);
}
QString log_text(unsigned v)
{
    return QString::number(v);
}
QString log_text(unsigned long v)
{
    return QString::number(v);
}
QString log_text(unsigned long long v)
{
    return QString::number(v);
}
QString log_text(double v)
{
    // The default format keeps six significant digits: 1234567.0 becomes 1.23457e+06.
    return QString::number(v);
}

}  // namespace hrd
