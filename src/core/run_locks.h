#pragma once

// The locks an install run holds while it may write: one on its product
// folder and one on each of its archives, as lock files in the archives
// folder. Two runs, of this program or of another copy (also on another
// machine sharing the folder), never write the same product or archive: the
// second one does not get the locks and writes nothing. A lock left by a
// program that was ended is taken over (on this machine at once, from
// another machine once it has not been refreshed for a few minutes: a
// holder refreshes its locks every minute).

#include <QString>
#include <QStringList>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class QLockFile;

namespace hrd {

class RunLocks {
public:
    RunLocks();
    ~RunLocks();  // releases every lock
    RunLocks(const RunLocks&) = delete;
    RunLocks& operator=(const RunLocks&) = delete;

    // The lock files of a product and of an archive, in the archives folder.
    static QString product_lock(const QString& archives_dir, const QString& product_title);
    static QString archive_lock(const QString& archives_dir, const QString& filename);

    // Takes the product's lock and every archive's, waiting at most `wait_ms`
    // for each. False when one is held by another run, or cannot be written
    // (`unwritable`: no room, no permission): what was taken is released and
    // `held` names the lock file.
    bool take(const QString& archives_dir, const QString& product_title, const QStringList& archives, int wait_ms,
              QString& held, bool& unwritable);
    void release();

private:
    void refresh_until_released();

    std::vector<std::unique_ptr<QLockFile>> locks_;
    QStringList paths_;
    std::mutex mutex_;
    std::condition_variable released_;
    bool releasing_ = false;
    std::thread refresher_;
};

}  // namespace hrd
