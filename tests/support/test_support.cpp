#include "test_support.h"

#include "core/log.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QStandardPaths>
#include <QThread>

namespace hrd::test {

namespace {
// Removed when the test process ends.
std::unique_ptr<QTemporaryDir>& sandbox()
{
    static std::unique_ptr<QTemporaryDir> dir;
    return dir;
}
}  // namespace

QString isolate_user_folders()
{
    if (!sandbox()) {
        sandbox() = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/hrd-test-XXXXXX"));
        const QString root = sandbox()->path();
        for (const char* sub : {"home", "config", "data", "cache"})
            QDir().mkpath(root + QLatin1Char('/') + QLatin1String(sub));
        qputenv("HOME", (root + QStringLiteral("/home")).toUtf8());
        qputenv("XDG_CONFIG_HOME", (root + QStringLiteral("/config")).toUtf8());
        qputenv("XDG_DATA_HOME", (root + QStringLiteral("/data")).toUtf8());
        qputenv("XDG_CACHE_HOME", (root + QStringLiteral("/cache")).toUtf8());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, root + QStringLiteral("/config"));
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, root + QStringLiteral("/config"));
        QStandardPaths::setTestModeEnabled(true);
    }
    return sandbox()->path();
}

QString sandbox_root()
{
    return sandbox() ? sandbox()->path() : QString();
}

LogCapture::LogCapture()
{
    set_log_hook([this](const QString& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_ << line;
    });
}

LogCapture::~LogCapture()
{
    set_log_hook({});
}

QStringList LogCapture::lines() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

bool LogCapture::contains(const QString& line) const
{
    return lines().contains(line);
}

bool LogCapture::contains_prefix(const QString& prefix) const
{
    for (const QString& l : lines())
        if (l.startsWith(prefix))
            return true;
    return false;
}

void LogCapture::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
}

QByteArray file_bytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QByteArray noise(int size, int seed)
{
    QByteArray data(size, Qt::Uninitialized);
    quint32 x = static_cast<quint32>(seed) * 2654435761u + 1;
    for (int i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        data[i] = static_cast<char>(x >> 24);
    }
    return data;
}

bool wait_until(const std::function<bool()>& cond, int timeout_ms)
{
    QDeadlineTimer deadline(timeout_ms);
    while (!cond()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

}  // namespace hrd::test
