/*
 * Runs a function periodically through a chain of threads, where each uncancelled wait starts its
 * successor before it makes its own call. The mutex guards the flags, the generation and the tick
 * list, but is released during the call.
 */
#include "repeated_timer.h"

#include <chrono>

RepeatedTimer::~RepeatedTimer()
{
    std::list<Tick> ticks;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        shutting_down_ = true;
        ++generation_;
        is_running_ = false;
        // Joining happens on the local list without the lock, since each thread needs the mutex to
        // finish.
        ticks.swap(ticks_);  // list nodes keep their addresses
    }
    cancelled_.notify_all();
    for (Tick& tick : ticks)
        if (tick.thread.joinable())
            tick.thread.join();
}

void RepeatedTimer::start()
{
    std::lock_guard<std::mutex> lock(mutex_);
    start_locked();
}

void RepeatedTimer::start_locked()
{
    if (is_running_ || shutting_down_)
        return;
    // Threads of earlier ticks that have ended are collected here.
    for (auto it = ticks_.begin(); it != ticks_.end();) {
        if (it->ended) {
            // Cannot deadlock under the lock: ended is set as the thread's last step, so it no
            // longer needs the mutex.
            it->thread.join();
            it = ticks_.erase(it);
        } else {
            ++it;
        }
    }
    is_running_ = true;
    ticks_.emplace_back();
    Tick* tick = &ticks_.back();
    tick->thread = std::thread(&RepeatedTimer::run_tick, this, tick, generation_);
}

void RepeatedTimer::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A wait begun as generation 0 sees 1 and ends, even if start() has already begun a new
        // one.
        ++generation_;
        is_running_ = false;
    }
    cancelled_.notify_all();
}

bool RepeatedTimer::is_running() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return is_running_;
}

void RepeatedTimer::run_tick(Tick* tick, std::uint64_t generation)
{
    std::unique_lock<std::mutex> lock(mutex_);
    const auto deadline =
        std::chrono::steady_clock::now()
        + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(interval_));
    const bool cancelled =
        cancelled_.wait_until(lock, deadline, [&] { return shutting_down_ || generation_ != generation; });
    if (!cancelled) {
        // Cleared first, or start_locked would return without starting anything.
        is_running_ = false;
        start_locked();  // the next wait begins now
        lock.unlock();
        function_();
        lock.lock();
    }
    tick->ended = true;
}
