/*
 * Worker threads take picture requests from one queue, ask the server for each and hand the scaled
 * image to a callback. fetch() queues a job and starts threads as needed; each thread runs work(),
 * which passes its jobs one by one to load(). That sends the cached entry's validators along and,
 * depending on the answer, uses the cached picture, take_download() or take_failure(). One mutex
 * guards the queue, the thread list and the idle count; it is not held during transfers, decoding
 * or the callback. The destructor must run before the shared state goes, since it joins the
 * threads that use it.
 */
#include "core/picture_loader.h"

#include "core/http.h"
#include "core/log.h"

#include <QBuffer>
#include <QImageReader>
#include <algorithm>

#ifdef Q_OS_LINUX
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace hrd {

namespace {

// A body up to this size is cached as served; a larger one as the picture
// the card shows, re-encoded at its size.
constexpr int kCachedBodyMaxBytes = 256 * 1024;

// Pictures whose format cannot be decoded straight to a smaller size are
// decoded whole one at a time: at most one full-size picture in memory.
std::mutex& full_size_decode()
{
    // Being a function-local static, this one lock is shared by all loaders in the process.
    static std::mutex mutex;
    return mutex;
}

// The picture as the card shows it, in few bytes: JPEG when it is opaque,
// PNG when it has transparency.
QByteArray rendition(const QImage& image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // The test looks at the pixel format, not the pixels: an opaque picture in a format with an
    // alpha channel still becomes a PNG. JPEG cannot hold transparency.
    if (image.hasAlphaChannel())
        image.save(&buffer, "PNG");
    else
        image.save(&buffer, "JPEG", 90);
    return bytes;
}

// Acts on the calling thread, so each worker must call it itself. On systems other than Linux it
// does nothing, and a refused setpriority() just leaves the thread at its old priority.
void lower_thread_priority()
{
#ifdef Q_OS_LINUX
    // A thread is a task of its own here: its nice value is its own.
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 10);
#endif
}

// New log lines that name a picture's URL should use this too, so that the URL is redacted first.
QString log_url(const std::string& url)
{
    return QString::fromStdString(http::redacted_url(url));
}

}  // namespace

// ---- decoding ----------------------------------------------------------------

QImage decode_picture(const QByteArray& bytes, int max_side, const QSize& fit, QString* why)
{
    auto fail = [why](const QString& reason) {
        if (why)
            *why = reason;
        return QImage();
    };
    if (bytes.isEmpty())
        return fail(QStringLiteral("empty body"));
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // The size comes before any pixels are decoded, so an oversized picture is refused without
    // allocating its image. A format that reports no size is refused as well.
    const QSize declared = reader.size();
    if (!declared.isValid())
        return fail(QStringLiteral("no picture size declared (%1)").arg(reader.errorString()));
    if (declared.width() > max_side || declared.height() > max_side)
        return fail(QStringLiteral("picture of %1 x %2 is larger than %3 x %3")
                        .arg(declared.width())
                        .arg(declared.height())
                        .arg(max_side));
    // With a fit of 200 x 200, a picture of 4000 x 3000 gives 200 x 150. One of 5000 x 2 would
    // give 200 x 0, which expandedTo() raises to 200 x 1. A picture smaller than the fit is
    // enlarged: 100 x 50 gives 200 x 100.
    const QSize target = fit.isEmpty() ? declared : declared.scaled(fit, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
    const bool smaller = target.width() < declared.width() || target.height() < declared.height();
    QImage image;
    if (smaller && reader.supportsOption(QImageIOHandler::ScaledSize)) {
        reader.setScaledSize(target);
        image = reader.read();
    } else if (smaller) {
        const std::lock_guard<std::mutex> one_at_a_time(full_size_decode());
        image = reader.read();
    } else {
        image = reader.read();
    }
    if (image.isNull())
        return fail(QStringLiteral("cannot decode (%1)").arg(reader.errorString()));
    // Reached by pictures that were read whole or are to be enlarged. The target already has the
    // right aspect, hence IgnoreAspectRatio.
    if (image.size() != target)
        image = image.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return image;
}

// ---- loader ------------------------------------------------------------------

PictureLoader::PictureLoader(Options options, Done done) : options_(std::move(options)), done_(std::move(done))
{
    if (!options_.cache_dir.isEmpty())
        cache_ = std::make_unique<PictureCache>(options_.cache_dir, options_.cache_max_bytes);
    // With a limit of 0 or less, fetch() would never start a worker and requests would wait
    // forever.
    options_.max_parallel = std::max(1, options_.max_parallel);
}

PictureLoader::~PictureLoader()
{
    // The threads are moved out under the lock but joined after it is released, because a worker
    // needs the mutex to wake up and see stopping_. Do not destroy the loader from within Done:
    // that runs on a worker, and a thread cannot join itself.
    std::list<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        waiting_.clear();
        workers.swap(workers_);
    }
    // Makes should_stop true for transfers under way, so the joins need not wait for whole
    // downloads.
    abandon_ = true;
    wake_.notify_all();
    for (std::thread& worker : workers)
        worker.join();
}

std::uint64_t PictureLoader::fetch(Request request)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    // This ticket gets no Result, as the job is not queued.
    if (stopping_)
        return ticket;
    // A worker counts as idle until it wakes and takes a job. With one idle worker, a first
    // request gives 1 > 1 and starts nothing; a second one arriving before it wakes gives 2 > 1
    // and starts a thread.
    waiting_.push_back(Job{ticket, std::move(request)});
    // Idle workers take waiting requests; while there are more requests than
    // idle workers a new worker starts, up to the limit (beyond it requests
    // wait for the next worker that becomes free).
    if (static_cast<int>(waiting_.size()) > idle_workers_ && static_cast<int>(workers_.size()) < options_.max_parallel)
        workers_.emplace_back(&PictureLoader::work, this);
    wake_.notify_one();
    return ticket;
}

// Jobs a worker has already taken go on and still report; the returned tickets get no Result.
std::vector<std::uint64_t> PictureLoader::drop_waiting()
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::uint64_t> dropped;
    for (const Job& job : waiting_)
        dropped.push_back(job.ticket);
    waiting_.clear();
    return dropped;
}

// False also covers a job under way or finished, whose Result may still arrive or already has.
bool PictureLoader::cancel(std::uint64_t ticket)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it =
        std::find_if(waiting_.begin(), waiting_.end(), [ticket](const Job& job) { return job.ticket == ticket; });
    if (it == waiting_.end())
        return false;
    waiting_.erase(it);
    return true;
}

// The counters are read one after another without the lock, so they may not belong to the same
// moment. Dropped and aborted requests appear in none of them.
PictureLoader::Stats PictureLoader::stats() const
{
    Stats s;
    s.downloaded = downloaded_;
    s.not_modified = not_modified_;
    s.cached = cached_;
    s.failed = failed_;
    return s;
}

void PictureLoader::work()
{
    // Decoding pictures must never take the processor from the window: the
    // workers yield to every thread of normal priority.
    lower_thread_priority();
    // Each worker keeps one session: consecutive pictures from the same host
    // reuse its connection.
    http::Session session;
    bool prune = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The first worker to get here prunes, outside the lock, so neither fetch() nor the other
        // workers wait for it on this mutex.
        prune = cache_ && !pruned_;
        pruned_ = true;
    }
    if (prune) {
        const int removed = cache_->prune(options_.cache_max_age);
        if (removed > 0)
            log(QStringLiteral("Removed unused pictures from the cache:"), removed);
    }
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ++idle_workers_;
            wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
            --idle_workers_;
            if (stopping_)
                return;
            job = std::move(waiting_.front());
            waiting_.pop_front();
        }
        const Result result = load(session, job);
        // Once the destructor has set abandon_, a finished result is discarded instead of
        // reported.
        if (abandon_)
            return;
        // Several workers may call this at the same time, and results can arrive out of ticket
        // order. No lock is held, so the callback may call fetch() or cancel().
        if (done_)
            done_(result);
    }
}

PictureLoader::Result PictureLoader::load(http::Session& session, const Job& job)
{
    const std::string& url = job.request.url;
    Result result;
    result.ticket = job.ticket;

    // An entry without validators is still useful: the request goes out unconditionally, and the
    // entry remains the fallback if the server fails.
    std::optional<CachedPicture> cached = cache_ ? cache_->load(url) : std::nullopt;
    // A cached picture that no longer decodes is fetched again, once, without
    // validators.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const http::Response r = session.get(url, request_options(job.request, cached));
        if (r.error == http::ErrorKind::Aborted)
            return result;
        if (r.ok() && r.status == 304 && cached) {
            QString why;
            result.image = decode_picture(cached->bytes, options_.max_side, options_.fit, &why);
            if (!result.image.isNull()) {
                cache_->touch(url);
                result.source = Source::NotModified;
                ++not_modified_;
                return result;
            }
            log(QStringLiteral("Cached picture unusable, fetching it again:"), log_url(url), why);
            cache_->remove(url);
            // With no entry left, request_options() adds no validators, so the second attempt asks
            // for the full body. A 304 to that attempt counts as a failure.
            cached.reset();
            continue;
        }
        if (r.ok() && r.status >= 200 && r.status < 300)
            return take_download(url, r, result);
        return take_failure(url, r, cached, result);
    }
    ++failed_;
    return result;
}

http::Options PictureLoader::request_options(const Request& request, const std::optional<CachedPicture>& cached) const
{
    http::Options options;
    options.connect_timeout_ms = options_.connect_timeout_ms;
    options.total_timeout_ms = options_.total_timeout_ms;
    options.max_body_bytes = options_.max_body_bytes;
    // The lambda holds this, which stays valid because the destructor joins the workers before the
    // members go.
    options.should_stop = [this] { return abandon_.load(); };
    if (http::same_origin(request.url, request.api_url))
        options.headers.push_back("Authorization: "
                                  + http::basic_auth_header(request.client.user, request.client.password));
    if (cached && !cached->etag.empty())
        options.headers.push_back("If-None-Match: " + cached->etag);
    if (cached && !cached->last_modified.empty())
        options.headers.push_back("If-Modified-Since: " + cached->last_modified);
    return options;
}

PictureLoader::Result PictureLoader::take_download(const std::string& url, const http::Response& r, Result result)
{
    QString why;
    result.image = decode_picture(r.body, options_.max_side, options_.fit, &why);
    // A body that does not decode is not stored, so an older cache entry for the URL is left
    // alone.
    if (result.image.isNull()) {
        log(QStringLiteral("Cannot load picture"), log_url(url), why);
        ++failed_;
        return result;
    }
    if (cache_) {
        CachedPicture fresh;
        // A large picture is kept at the size it is shown at.
        const bool large = r.body.size() > kCachedBodyMaxBytes && !options_.fit.isEmpty();
        // With a fit set, a body of 300,000 bytes is stored re-encoded, while one of exactly
        // 262,144 is stored as served. The validators kept beside a re-encoded picture are still
        // those of the server's body, so a later 304 confirms it.
        fresh.bytes = large ? rendition(result.image) : r.body;
        const auto etag = r.headers.find("etag");
        if (etag != r.headers.end())
            fresh.etag = etag->second;
        const auto modified = r.headers.find("last-modified");
        if (modified != r.headers.end())
            fresh.last_modified = modified->second;
        // A failed store only costs a later download; the picture is still returned.
        if (!cache_->store(url, fresh))
            log(QStringLiteral("Cannot write the picture cache in"), cache_->dir());
    }
    result.source = Source::Downloaded;
    ++downloaded_;
    return result;
}

PictureLoader::Result PictureLoader::take_failure(const std::string& url, const http::Response& r,
                                                  const std::optional<CachedPicture>& cached, Result result)
{
    const QString reason = r.ok() ? QStringLiteral("(status %1)").arg(r.status) : QString::fromStdString(r.error_text);
    log(QStringLiteral("Cannot load picture"), log_url(url), reason);
    // A time-out or a 503 falls back to the cached picture. A 404 or a body over the limit does
    // not, though the entry stays on disk.
    const bool server_unavailable = (!r.ok() && r.error != http::ErrorKind::TooLarge) || (r.ok() && r.status >= 500);
    if (server_unavailable && cached) {
        QString why;
        result.image = decode_picture(cached->bytes, options_.max_side, options_.fit, &why);
        if (!result.image.isNull()) {
            // Counts as a use, so pictures shown while the server is down are not pruned as
            // unused.
            cache_->touch(url);
            result.source = Source::Cached;
            ++cached_;
            return result;
        }
    }
    ++failed_;
    return result;
}

}  // namespace hrd
