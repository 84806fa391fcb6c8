#pragma once

// Sends download reports (`/api/download`) beside the runs, one after
// another on a thread of its own, so that a slow or silent service never
// holds a run: each report waits for its answer a bounded time (the report
// request's own limits). Every report handed over is sent once. Closing the
// sender (at program end) waits for none: the report being sent is
// abandoned at once and those still queued are dropped.

#include "core/service_client.h"

#include <QString>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace hrd {

class ReportSender {
public:
    ReportSender() = default;
    ~ReportSender();  // closes
    ReportSender(const ReportSender&) = delete;
    ReportSender& operator=(const ReportSender&) = delete;

    struct Report {
        QString filename;  // for the log
        QString url;
        service::ClientCredentials client;
        QString key;
        // Called on the sender's thread once the report went out (accepted
        // or not); not called for a report dropped by close().
        std::function<void(bool accepted)> sent;
    };
    void send(Report report);
    // Waits until every report handed over went out, at most `ms`; true when it did.
    bool wait_idle(int ms);
    // Abandons the report being sent and drops the others; later ones are dropped too.
    void close();

private:
    void work();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Report> queue_;
    bool busy_ = false;
    bool closed_ = false;
    std::thread thread_;
};

}  // namespace hrd
