#include <cvnkit/platform/timer.h>

#include <algorithm>

namespace cvn::platform {

namespace {
// Keeps far-off due times from overflowing the clock's range.
constexpr std::int64_t kMaxDueMs = std::int64_t{100} * 365 * 24 * 3600 * 1000;
}  // namespace

WaitableTimer::WaitableTimer(bool manualReset) : Waitable(manualReset, false) {}

bool WaitableTimer::set(std::int64_t dueMs, int periodMs) {
    if (periodMs < 0) return false;
    const Clock::time_point now = Clock::now();
    std::lock_guard lk(mutex_);
    state_ = false;
    active_ = true;
    due_ = now + std::chrono::milliseconds(std::clamp<std::int64_t>(dueMs, 0, kMaxDueMs));
    period_ = std::chrono::milliseconds(periodMs);
    // Waiters asleep until the old due time must look at the new one.
    wake_waiters_locked();
    return true;
}

void WaitableTimer::cancel() {
    std::lock_guard lk(mutex_);
    active_ = false;
}

void WaitableTimer::update_locked(Clock::time_point now) {
    if (!active_ || now < due_) return;
    state_ = true;
    if (period_.count() > 0) {
        // Missed periods do not pile up: the timer is signalled once and the
        // next expiry is the first one still ahead, on the original grid.
        const auto late = (now - due_) / period_;
        due_ += period_ * (late + 1);
    } else {
        active_ = false;
    }
}

Waitable::Clock::time_point WaitableTimer::next_due_locked() const {
    return active_ ? due_ : Clock::time_point::max();
}

}  // namespace cvn::platform
