// Waitable timers, one-shot or periodic, manual- or auto-reset, as Win32
// waitable timers behave. The timer has no thread of its own: its state
// turns signalled when a waiter or a query looks at it after the due time,
// and waiters sleep exactly until the earliest due time of what they wait on.
#pragma once

#include <cvnkit/platform/event.h>

#include <cstdint>

namespace cvn::platform {

class WaitableTimer : public Waitable {
public:
    // A manual-reset timer stays signalled from its due time until set()
    // arms it again; an auto-reset one releases one waiter per expiry.
    explicit WaitableTimer(bool manualReset);

    // Arms the timer dueMs milliseconds from now (0 or less: at once), then
    // every periodMs milliseconds when periodMs > 0. Clears the signalled
    // state first, as re-arming a Win32 timer does. False for periodMs < 0.
    bool set(std::int64_t dueMs, int periodMs = 0);
    // Stops the timer; its current state stays as it is.
    void cancel();

private:
    void update_locked(Clock::time_point now) override;
    Clock::time_point next_due_locked() const override;

    bool active_ = false;
    Clock::time_point due_{};
    Clock::duration period_{};
};

}  // namespace cvn::platform
