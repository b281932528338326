// A recursive mutex that can be waited for together with other objects, as
// a Win32 mutex handle can: the frame handler waits for "the stop event or
// the render mutex", the window thread for the mutex while it keeps
// dispatching its messages.
#pragma once

#include <atomic>
#include <cstdint>

#include <cvnkit/platform/event.h>
#include <cvnkit/platform/msgwindow.h>
#include <cvnkit/platform/thread.h>

namespace cvn::sorbin {

class WaitableMutex {
public:
    WaitableMutex() = default;
    WaitableMutex(const WaitableMutex&) = delete;
    WaitableMutex& operator=(const WaitableMutex&) = delete;

    // Owns the mutex within timeoutMs (kInfinite: no limit); false on
    // time-out.
    bool lock(int timeoutMs = cvn::platform::kInfinite) { return lock_or(nullptr, timeoutMs) == 0; }
    // 0 when the mutex is owned, 1 when `stop` was signalled first (the
    // mutex is then not owned), kWaitTimeout on time-out.
    int lock_or(cvn::platform::Waitable* stop, int timeoutMs = cvn::platform::kInfinite) {
        const std::uint32_t me = cvn::platform::current_thread_id();
        if (owner_.load(std::memory_order_relaxed) == me) {
            ++depth_;
            return 0;
        }
        int r;
        if (stop) r = cvn::platform::wait_any({&free_, stop}, timeoutMs);
        else r = free_.wait(timeoutMs) ? 0 : cvn::platform::kWaitTimeout;
        if (r == 0) take(me);
        return r;
    }
    // Waits while handling the calling thread's messages (the window
    // thread's message-aware wait).
    void lock_pumping() {
        const std::uint32_t me = cvn::platform::current_thread_id();
        if (owner_.load(std::memory_order_relaxed) == me) {
            ++depth_;
            return;
        }
        while (cvn::platform::msg_wait_any({&free_}, cvn::platform::kInfinite) != 0) cvn::platform::pump_messages();
        take(me);
    }
    void unlock() {
        if (owner_.load(std::memory_order_relaxed) != cvn::platform::current_thread_id()) return;
        if (--depth_ == 0) {
            owner_.store(0, std::memory_order_relaxed);
            free_.set();
        }
    }
    bool owned_by_caller() const {
        return owner_.load(std::memory_order_relaxed) == cvn::platform::current_thread_id();
    }

private:
    void take(std::uint32_t me) {
        owner_.store(me, std::memory_order_relaxed);
        depth_ = 1;
    }

    // Auto-reset, signalled while nobody owns the mutex: each release lets
    // exactly one waiter in.
    cvn::platform::Event free_{false, true};
    std::atomic<std::uint32_t> owner_{0};
    unsigned depth_ = 0;  // touched only by the owner
};

// Holds a WaitableMutex for a scope once owned.
class MutexHold {
public:
    explicit MutexHold(WaitableMutex& m) : m_(&m) {}
    MutexHold(const MutexHold&) = delete;
    MutexHold& operator=(const MutexHold&) = delete;
    ~MutexHold() {
        if (m_) m_->unlock();
    }
    void release() {
        if (m_) m_->unlock();
        m_ = nullptr;
    }

private:
    WaitableMutex* m_;
};

}  // namespace cvn::sorbin
