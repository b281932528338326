// Critical sections and Win32-style mutexes: both recursive; the mutex can
// also be taken with a time-out (WaitForSingleObject on a mutex handle).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace cvn::platform {

using CriticalSection = std::recursive_mutex;

// Recursive, with a timed lock. Meets the standard TimedLockable
// requirements, so std::lock_guard and std::unique_lock work with it.
class TimedMutex {
public:
    TimedMutex() = default;
    TimedMutex(const TimedMutex&) = delete;
    TimedMutex& operator=(const TimedMutex&) = delete;

    void lock();
    // False when another thread still holds it after timeoutMs (kInfinite
    // waits without limit).
    bool lock(int timeoutMs);
    bool try_lock() { return lock(0); }
    // Ignored (with a trace line) when the caller does not hold it.
    void unlock();

    template <class Rep, class Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period>& d) {
        if (d > std::chrono::hours(24 * 365 * 100)) return lock_until(std::chrono::steady_clock::time_point::max());
        return lock_until(std::chrono::steady_clock::now() +
                          std::chrono::ceil<std::chrono::steady_clock::duration>(d));
    }
    template <class Clock, class Duration>
    bool try_lock_until(const std::chrono::time_point<Clock, Duration>& t) {
        return try_lock_for(t - Clock::now());
    }

private:
    bool lock_until(std::chrono::steady_clock::time_point deadline);

    std::mutex m_;
    std::condition_variable cv_;
    std::thread::id owner_{};
    unsigned depth_ = 0;
};

}  // namespace cvn::platform
