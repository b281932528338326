/*
 * A recursive mutex with timeouts: m_ guards owner_ and depth_ and is held only briefly, while cv_
 * parks threads until depth_ falls to 0. A thread must unlock once for each successful lock.
 */
#include <cvnkit/platform/event.h>
#include <cvnkit/platform/mutex.h>
#include <cvnkit/platform/trace.h>

namespace cvn::platform {

void TimedMutex::lock() { lock_until(std::chrono::steady_clock::time_point::max()); }

bool TimedMutex::lock(int timeoutMs) {
    if (timeoutMs < 0) {
        lock();
        return true;
    }
    // With 0 the deadline has already passed, so a mutex held by another thread gives false
    // without a real wait.
    return lock_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs));
}

bool TimedMutex::lock_until(std::chrono::steady_clock::time_point deadline) {
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock lk(m_);
    if (owner_ == self) {
        ++depth_;
        return true;
    }
    while (depth_ != 0) {
        // A release that races with the timeout still counts: the lock fails only if depth_ is
        // still above 0.
        if (deadline == std::chrono::steady_clock::time_point::max()) cv_.wait(lk);
        else if (cv_.wait_until(lk, deadline) == std::cv_status::timeout && depth_ != 0) return false;
    }
    owner_ = self;
    depth_ = 1;
    return true;
}

void TimedMutex::unlock() {
    std::unique_lock lk(m_);
    if (depth_ == 0 || owner_ != std::this_thread::get_id()) {
        lk.unlock();
        trace("TimedMutex %p: unlock by a thread that does not hold it", static_cast<void*>(this));
        return;
    }
    if (--depth_ == 0) {
        owner_ = {};
        // Notified under the lock: the next owner may destroy the mutex as
        // soon as it holds it.
        cv_.notify_one();
    }
}

}  // namespace cvn::platform
