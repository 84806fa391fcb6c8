/*
 * Turns a stored speed setting into bytes per second and holds callers to that rate with a token
 * bucket. Callers share one balance under a mutex: a request is charged at once, may push the
 * balance below zero, and then waits until the debt has refilled.
 */
#include "core/rate_limit.h"

#include <algorithm>
#include <cmath>

namespace hrd {

namespace {

constexpr double kMinimumBurst = 64 * 1024;
constexpr auto kPollInterval = std::chrono::milliseconds(50);

double burst_of(int64_t limit)
{
    // Below 655,360 bytes per second the 64 KiB floor applies; above that the burst is a tenth of
    // a second's worth.
    return std::max(kMinimumBurst, static_cast<double>(limit) / 10.0);
}

}  // namespace

double speed_limit_megabytes(const QString& stored)
{
    bool ok = false;
    const double value = stored.trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(value))
        return kSpeedLimitDefaultMB;
    return std::clamp(std::round(value * 10.0) / 10.0, kSpeedLimitMinMB, kSpeedLimitMaxMB);
}

int64_t speed_limit_bytes(bool on, double megabytes)
{
    if (!on || !std::isfinite(megabytes))
        return 0;
    return std::llround(std::clamp(megabytes, kSpeedLimitMinMB, kSpeedLimitMaxMB) * 1e6);
}

RateLimiter::RateLimiter(int64_t bytes_per_second) : last_(Clock::now())
{
    set_limit(bytes_per_second);
}

void RateLimiter::set_limit(int64_t bytes_per_second)
{
    std::lock_guard<std::mutex> lock(mutex_);
    limit_ = std::max<int64_t>(0, bytes_per_second);
    tokens_ = limit_ > 0 ? burst_of(limit_) : 0;
    last_ = Clock::now();
    // Lets waiters in take() tell a new limit from a spurious wake-up.
    ++generation_;
    changed_.notify_all();
}

int64_t RateLimiter::limit() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return limit_;
}

void RateLimiter::refill(Clock::time_point now)
{
    const double seconds = std::chrono::duration<double>(now - last_).count();
    last_ = now;
    tokens_ = std::min(burst_of(limit_), tokens_ + seconds * static_cast<double>(limit_));
}

bool RateLimiter::take(size_t bytes, const std::function<bool()>& should_stop)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (limit_ <= 0)
        return true;
    const auto now = Clock::now();
    refill(now);
    // Charged before waiting, so a request larger than the burst still passes and later callers
    // queue behind its debt: at 1,000,000 with a full balance of 100,000, taking 300,000 leaves
    // -200,000, a wait of 0.2 s.
    tokens_ -= static_cast<double>(bytes);
    if (tokens_ >= 0)
        return true;
    // Paid for once the debt up to and including these bytes has refilled.
    const auto paid = now
                      + std::chrono::duration_cast<Clock::duration>(
                          std::chrono::duration<double>(-tokens_ / static_cast<double>(limit_)));
    const uint64_t generation = generation_;
    while (Clock::now() < paid) {
        if (should_stop) {
            // The callback runs unlocked, so it may call limit() or set_limit() without deadlock.
            lock.unlock();
            const bool stop = should_stop();
            lock.lock();
            if (stop)
                return false;
        }
        const auto until = std::min(paid, Clock::now() + kPollInterval);
        changed_.wait_until(lock, until, [&] { return generation_ != generation; });
        if (generation_ != generation)
            return true;  // a new limit (or none): these bytes are forgiven
    }
    return true;
}

}  // namespace hrd
