// Waitable objects with Win32 semantics: manual- and auto-reset events, and
// waits on one or several objects with a time-out. An auto-reset object is
// consumed only by the one waiter it releases; wait_any consumes only the
// object whose index it reports.
//
// Each waiter sleeps on a condition variable of its own, registered with
// every object it waits for; a signal wakes exactly the waiters of that
// object. Nothing polls.
#pragma once

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <span>

namespace cvn::platform {

constexpr int kInfinite = -1;      // INFINITE
constexpr int kWaitTimeout = 258;  // WAIT_TIMEOUT
constexpr int kWaitFailed = -1;    // WAIT_FAILED: bad argument list
constexpr std::size_t kMaxWaitObjects = 64;  // MAXIMUM_WAIT_OBJECTS

namespace detail {
struct WaitNode;
}

class Waitable {
public:
    using Clock = std::chrono::steady_clock;

    Waitable(const Waitable&) = delete;
    Waitable& operator=(const Waitable&) = delete;
    virtual ~Waitable();

    // True when signalled within the time-out (kInfinite: no limit, 0: poll).
    bool wait(int timeoutMs = kInfinite);

protected:
    Waitable(bool manualReset, bool initialState);

    // Sets the state and wakes every waiter of this object.
    void signal();
    void unsignal();
    bool signalled();
    // Wakes the waiters without changing the state, so they look again at
    // next_due_locked() (a timer re-armed to an earlier time). Caller holds
    // mutex_.
    void wake_waiters_locked();

    // Hooks for objects that become signalled by themselves at a due time
    // (timers). Both run with the object's lock held.
    virtual void update_locked(Clock::time_point /*now*/) {}
    virtual Clock::time_point next_due_locked() const { return Clock::time_point::max(); }

    // State, guarded by mutex_, for subclasses that set it from their hooks.
    mutable std::mutex mutex_;
    bool state_;
    const bool manual_;

private:
    friend struct WaitOps;

    detail::WaitNode* waiters_ = nullptr;  // intrusive list of registered waiters
};

class Event : public Waitable {
public:
    Event(bool manualReset, bool initialState);
    void set();
    void reset();
    bool is_set() const;
};

// Index of the first signalled object (an auto-reset one is consumed), or
// kWaitTimeout; kWaitFailed for an empty list, more than kMaxWaitObjects or a
// null entry.
int wait_any(std::span<Waitable* const> objs, int timeoutMs);
int wait_any(std::initializer_list<Waitable*> objs, int timeoutMs);
// 0 once every object is signalled at the same moment (all auto-reset ones
// are consumed together), or kWaitTimeout; kWaitFailed as wait_any, and for
// an object listed twice.
int wait_all(std::span<Waitable* const> objs, int timeoutMs);
int wait_all(std::initializer_list<Waitable*> objs, int timeoutMs);

}  // namespace cvn::platform
