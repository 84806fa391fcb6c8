#pragma once

// Product pictures for the cards: fetched by a few worker threads over
// reused connections, kept in a disk cache and revalidated with the
// validators the server gave (ETag, Last-Modified), so that an unchanged
// picture is never downloaded twice.

#include "core/picture_cache.h"
#include "core/service_client.h"

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace hrd {

namespace http {
class Session;
struct Options;
struct Response;
}  // namespace http

// Decodes a picture only when its header declares a size of at most max_side
// on each side, scaled to fit `fit` (aspect kept, smooth) unless fit is empty.
// A larger picture is decoded straight to that size where its format allows
// (PNG, JPEG), so that its full size is never held in memory; other formats
// are decoded whole one at a time. A null image otherwise, with `why` saying
// what was wrong.
QImage decode_picture(const QByteArray& bytes, int max_side, const QSize& fit, QString* why = nullptr);

class PictureLoader {
public:
    struct Options {
        QString cache_dir;  // empty: no disk cache
        qint64 cache_max_bytes = PictureCache::kDefaultMaxBytes;
        int max_parallel = 6;
        long long max_body_bytes = service::kPictureMaxBytes;
        int max_side = service::kPictureMaxSide;
        long total_timeout_ms = service::kPictureLoadTimeoutMs;
        long connect_timeout_ms = service::kConnectTimeoutMs;
        QSize fit;                                  // pictures are scaled to fit this; empty: kept as they are
        std::chrono::hours cache_max_age{24 * 60};  // entries unused this long are removed
    };

    struct Request {
        std::string url;
        // The client's credentials go with the request only when the picture
        // has the same origin as this API address.
        std::string api_url;
        service::ClientCredentials client;
    };

    enum class Source {
        Downloaded,   // a new body arrived
        NotModified,  // the server confirmed the cached picture
        Cached,       // the server could not be asked; the cached picture is shown
        None,         // no picture
    };

    struct Result {
        std::uint64_t ticket = 0;
        QImage image;  // null when there is no picture
        Source source = Source::None;
    };

    // Called on a worker thread, once per request that was not dropped.
    using Done = std::function<void(const Result&)>;

    PictureLoader(Options options, Done done);
    // Forgets the waiting requests, abandons the transfers under way and
    // waits for the workers.
    ~PictureLoader();
    PictureLoader(const PictureLoader&) = delete;
    PictureLoader& operator=(const PictureLoader&) = delete;

    // Queues a request; returns the ticket its Result will carry.
    std::uint64_t fetch(Request request);
    // Forgets the requests still waiting for a worker; returns their tickets.
    std::vector<std::uint64_t> drop_waiting();
    // Forgets one request if it still waits for a worker; true if it did.
    bool cancel(std::uint64_t ticket);

    struct Stats {
        int downloaded = 0;
        int not_modified = 0;
        int cached = 0;
        int failed = 0;
    };
    Stats stats() const;

private:
    struct Job {
        std::uint64_t ticket;
        Request request;
    };
    void work();
    Result load(http::Session& session, const Job& job);
    http::Options request_options(const Request& request, const std::optional<CachedPicture>& cached) const;
    // A picture that arrived: shown and kept in the cache, or counted as failed.
    Result take_download(const std::string& url, const http::Response& r, Result result);
    // No usable answer. While the server cannot be asked (no connection,
    // time-out, a server error) the cached picture is shown; a refusal or a
    // missing picture shows none.
    Result take_failure(const std::string& url, const http::Response& r, const std::optional<CachedPicture>& cached,
                        Result result);

    Options options_;
    Done done_;
    std::unique_ptr<PictureCache> cache_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> waiting_;
    std::list<std::thread> workers_;
    int idle_workers_ = 0;
    bool stopping_ = false;
    bool pruned_ = false;
    std::atomic<bool> abandon_{false};
    std::uint64_t next_ticket_ = 1;

    std::atomic<int> downloaded_{0};
    std::atomic<int> not_modified_{0};
    std::atomic<int> cached_{0};
    std::atomic<int> failed_{0};
};

}  // namespace hrd
