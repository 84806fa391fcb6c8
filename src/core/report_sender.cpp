/*
 * Feeds queued reports to one worker thread, which the first send starts and close joins. The
 * mutex guards queue_, busy_ and closed_; changed_ serves both directions, waking the worker for
 * new work and wait_idle when the worker runs out of it. closed_ is never reset, so a closed
 * sender stays closed.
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
    // Started under the lock, so two first senders cannot both create the thread.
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
    // Joined with the mutex released, because the worker needs it to see closed_ and return.
    if (thread_.joinable())
        thread_.join();
}

void ReportSender::work()
{
    for (;;) {
        Report report;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // Cleared only after the previous report's callback has returned, so wait_idle covers
            // the callback too.
            busy_ = false;
            changed_.notify_all();
            changed_.wait(lock, [this] { return closed_ || !queue_.empty(); });
            if (closed_)
                return;
            report = std::move(queue_.front());
            queue_.pop_front();
            busy_ = true;
        }
        const bool accepted = service::report_download(report.url, report.client, report.key, [this] {
            std::lock_guard<std::mutex> lock(mutex_);
            return closed_;
        });
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (closed_)
                return;  // abandoned: nobody waits to hear of it
        }
        if (!accepted)
            log(QStringLiteral("The download report for %1 was not accepted.").arg(report.filename));
        if (report.sent)
            report.sent(accepted);
    }
}

}  // namespace hrd
