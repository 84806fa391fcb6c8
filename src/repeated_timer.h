#pragma once

// The timer of the connectivity watch.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

// Calls a function every `interval` seconds: each wait is a one-shot timer on
// a thread of its own, and each tick starts the next wait before it calls the
// function on its own thread, so a slow call never delays the next one (slow
// calls overlap). Starts at once.
//
// stop() cancels the pending wait at once; a call already under way goes on
// to its end. The destructor stops and then waits for every tick thread, so
// the function may use objects that outlive the timer.
class RepeatedTimer {
public:
    template <typename F, typename... Args>
    RepeatedTimer(double interval_s, F&& function, Args&&... args)
        : interval_(interval_s), function_([f = std::forward<F>(function), args...]() mutable { f(args...); })
    {
        start();
    }
    ~RepeatedTimer();
    RepeatedTimer(const RepeatedTimer&) = delete;
    RepeatedTimer& operator=(const RepeatedTimer&) = delete;

    void start();
    void stop();
    bool is_running() const;
    double interval() const { return interval_; }  // seconds

private:
    struct Tick {
        std::thread thread;
        bool ended = false;  // set (under mutex_) as the thread's last step
    };
    void start_locked();
    void run_tick(Tick* tick, std::uint64_t generation);

    const double interval_;
    std::function<void()> function_;
    mutable std::mutex mutex_;
    std::condition_variable cancelled_;
    bool is_running_ = false;
    bool shutting_down_ = false;
    std::uint64_t generation_ = 0;  // names the pending wait; stop() moves it on
    std::list<Tick> ticks_;
};
