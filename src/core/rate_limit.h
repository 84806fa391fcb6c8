#pragma once

// The download speed limit, shared by every connection of every run: one
// token bucket that each connection's receiving draws from before it takes
// in more bytes. A connection that finds the bucket empty waits (the
// system's receive buffer fills and the server slows down), so the sum of
// all connections holds the limit however many there are at the moment and
// whichever of them are idle: an idle connection leaves its share to the
// others, which a fixed per-connection cap could not do.
//
// Bytes are taken as they arrive and may leave the bucket in debt; each
// taker waits until its own bytes are paid for at the limit, so the bytes
// let in over any span of T seconds are at most limit * T plus one burst
// (a tenth of a second's worth, at least 64 KiB). A limit of 0 lets
// everything through at once; changing the limit takes effect for the
// bytes taken after the change, and waiters whose limit was lifted go on.
// Thread-safe.

#include <QString>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

namespace hrd {

// The limit as the customer sets it, in MB/s (1 MB = 1,000,000 bytes, as the
// figures lines count), from 0.1 to 1000 in steps of a tenth.
constexpr double kSpeedLimitMinMB = 0.1;
constexpr double kSpeedLimitMaxMB = 1000;
constexpr double kSpeedLimitDefaultMB = 10;

// A stored limit read back: a number is rounded to a tenth and held within
// the range; anything else (empty, not a number, infinite) is the default.
double speed_limit_megabytes(const QString& stored);
// Bytes per second for the limiter: 0 (no limit) when off.
int64_t speed_limit_bytes(bool on, double megabytes);

class RateLimiter {
public:
    explicit RateLimiter(int64_t bytes_per_second = 0);

    void set_limit(int64_t bytes_per_second);  // 0 or less: no limit
    int64_t limit() const;

    // Takes `bytes` and waits until they are paid for. False when
    // should_stop (polled every 50 ms while waiting) asked to stop.
    bool take(size_t bytes, const std::function<bool()>& should_stop = {});

private:
    using Clock = std::chrono::steady_clock;
    void refill(Clock::time_point now);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int64_t limit_ = 0;
    double tokens_ = 0;  // may go below zero: bytes taken but not yet paid for
    Clock::time_point last_;
    uint64_t generation_ = 0;  // counts limit changes
};

}  // namespace hrd
