#include "core/run_locks.h"

#include "core/path_safety.h"

#include <QDir>
#include <QFile>
#include <QLockFile>
#include <algorithm>
#include <atomic>
#include <chrono>

#ifndef _WIN32
#include <sys/time.h>
#endif

namespace hrd {

namespace {

// A lock not refreshed for this long is taken for one whose holder has ended.
constexpr int kStaleAfterMs = 5 * 60 * 1000;
constexpr auto kRefreshEvery = std::chrono::minutes(1);
constexpr int kLockingThreads = 8;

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
                    QString& held, bool& unwritable)
{
    unwritable = false;
    QDir().mkpath(archives_dir);
    QStringList paths{product_lock(archives_dir, product_title)};
    for (const QString& name : archives)
        paths << archive_lock(archives_dir, name);
    paths.removeAll(QString());  // a name that would leave the folder: its download fails on its own
    // Each lock is synced to the disk as it is taken: thousands of archives
    // take theirs a few at a time, so that the syncs overlap.
    std::vector<std::unique_ptr<QLockFile>> taken(static_cast<size_t>(paths.size()));
    std::atomic<int> next{0};
    std::atomic<int> refused{-1};
    std::atomic<bool> cannot_write{false};
    const auto take_some = [&] {
        for (int i = next++; i < paths.size() && refused.load() < 0; i = next++) {
            auto lock = std::make_unique<QLockFile>(paths.at(i));
            lock->setStaleLockTime(kStaleAfterMs);
            if (!lock->tryLock(wait_ms)) {
                int none = -1;
                if (refused.compare_exchange_strong(none, i))
                    cannot_write = lock->error() != QLockFile::LockFailedError;
                return;
            }
            taken[static_cast<size_t>(i)] = std::move(lock);
        }
    };
    std::vector<std::thread> helpers;
    for (int h = 1; h < std::min(kLockingThreads, static_cast<int>(paths.size())); ++h)
        helpers.emplace_back(take_some);
    take_some();
    for (std::thread& helper : helpers)
        helper.join();
    if (refused.load() >= 0) {
        held = paths.at(refused.load());
        unwritable = cannot_write.load();
        return false;  // those taken unlock as `taken` goes
    }
    for (auto& lock : taken)
        locks_.push_back(std::move(lock));
    paths_ = paths;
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
