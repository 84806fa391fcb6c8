/*
 * Passes queued download reports to the service one at a time on a worker thread, which the first
 * send() starts. One mutex guards the queue and the busy and closed flags, and one condition
 * variable announces their changes to the worker, to wait_idle() and to a pause between attempts.
 * Closing is final: the destructor does it too, so the worker has ended before the members it uses
 * are destroyed.
 */
#include "core/report_sender.h"

#include "core/log.h"

#include <chrono>

namespace hrd {

ReportSender::~ReportSender()
{
    close();
}

void ReportSender::send(Report report)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_)
        return;
    queue_.push_back(std::move(report));
    if (!thread_.joinable())
        thread_ = std::thread([this] { work(); });
    changed_.notify_all();
}

bool ReportSender::wait_idle(int ms)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(ms),
                             [this] { return closed_ || (queue_.empty() && !busy_); });
}

void ReportSender::close()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!queue_.empty())
            log(QStringLiteral("Download reports not sent:"), static_cast<int>(queue_.size()));
        closed_ = true;
        queue_.clear();
    }
    changed_.notify_all();
    // Joined after the lock is let go: the worker needs the mutex to see closed_, so joining
    // inside the block above would deadlock.
    if (thread_.joinable())
        thread_.join();
}

bool ReportSender::deliver(const Report& report, bool& accepted)
{
    // Takes the mutex itself, so it must not be called while mutex_ is held; the wait below reads
    // closed_ directly.
    const auto closed = [this] {
        std::lock_guard<std::mutex> lock(mutex_);
        return closed_;
    };
    // With n pauses there are at most n + 1 attempts; stopping at attempt n also keeps the index
    // into the pauses in range.
    for (size_t attempt = 0;; ++attempt) {
        bool unsent = false;
        bool unanswered = false;
        accepted = service::report_download(report.url, report.client, report.key, closed, &unsent, &unanswered);
        if (unanswered)
            log(QStringLiteral("The download report for %1 went out but got no answer; it is not sent again, "
                               "so that it is never counted twice.")
                    .arg(report.filename));
        // Sent again only when the service cannot have seen it (no
        // connection), so that it is never counted twice; a few times, then
        // given up.
        if (!unsent || attempt >= kUnsentPausesMs.size())
            return !closed();
        log(QStringLiteral("The download report for %1 could not be sent; trying again in %2 ms.")
                .arg(report.filename)
                .arg(kUnsentPausesMs[attempt]));
        std::unique_lock<std::mutex> lock(mutex_);
        if (changed_.wait_for(lock, std::chrono::milliseconds(kUnsentPausesMs[attempt]), [this] { return closed_; }))
            return false;
    }
}

void ReportSender::work()
{
    for (;;) {
        Report report;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // Cleared only after the sent callback has returned, so on an open sender wait_idle()
            // does not report idle while it still runs.
            busy_ = false;
            changed_.notify_all();
            changed_.wait(lock, [this] { return closed_ || !queue_.empty(); });
            if (closed_)
                return;
            report = std::move(queue_.front());
            queue_.pop_front();
            busy_ = true;
        }
        bool accepted = false;
        if (!deliver(report, accepted))
            return;  // abandoned: nobody waits to hear of it
        if (!accepted)
            log(QStringLiteral("The download report for %1 was not accepted.").arg(report.filename));
        if (report.sent)
            report.sent(accepted);
    }
}

}  // namespace hrd
