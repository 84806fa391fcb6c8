#include "core/run_locks.h"

#include "core/path_safety.h"

#include <QDir>
#include <QFile>
#include <QLockFile>
#include <chrono>

#ifndef _WIN32
#include <sys/time.h>
#endif

namespace hrd {

namespace {

// A lock not refreshed for this long is taken for one whose holder has ended.
constexpr int kStaleAfterMs = 5 * 60 * 1000;
constexpr auto kRefreshEvery = std::chrono::minutes(1);

}  // namespace

RunLocks::RunLocks() = default;

RunLocks::~RunLocks()
{
    release();
}

QString RunLocks::product_lock(const QString& archives_dir, const QString& product_title)
{
    return path_under(archives_dir, QLatin1Char('.') + product_title + QStringLiteral(".product.lock"));
}

QString RunLocks::archive_lock(const QString& archives_dir, const QString& filename)
{
    return path_under(archives_dir, filename + QStringLiteral(".lock"));
}

bool RunLocks::take(const QString& archives_dir, const QString& product_title, const QStringList& archives, int wait_ms,
                    QString& held)
{
    QDir().mkpath(archives_dir);
    QStringList paths{product_lock(archives_dir, product_title)};
    for (const QString& name : archives)
        paths << archive_lock(archives_dir, name);
    for (const QString& path : paths) {
        if (path.isEmpty())
            continue;  // a name that would leave the folder: its download fails on its own
        auto lock = std::make_unique<QLockFile>(path);
        lock->setStaleLockTime(kStaleAfterMs);
        if (!lock->tryLock(wait_ms)) {
            held = path;
            release();
            return false;
        }
        locks_.push_back(std::move(lock));
        paths_ << path;
    }
    releasing_ = false;
    refresher_ = std::thread([this] { refresh_until_released(); });
    return true;
}

void RunLocks::refresh_until_released()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (!released_.wait_for(lock, kRefreshEvery, [this] { return releasing_; })) {
#ifndef _WIN32
        for (const QString& path : paths_)
            ::utimes(QFile::encodeName(path).constData(), nullptr);
#endif
    }
}

void RunLocks::release()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        releasing_ = true;
    }
    released_.notify_all();
    if (refresher_.joinable())
        refresher_.join();
    locks_.clear();  // each unlocks as it goes
    paths_.clear();
}

}  // namespace hrd
