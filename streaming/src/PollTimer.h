// The schedule of the single-picture pollers: a period from a frame rate
// that can never be zero, and waits that keep the pictures on that period
// however long each exchange took.
#pragma once

#include <chrono>

#include <cvnkit/platform/event.h>

#include "StreamClock.h"

namespace cvn::tarnel {

// 1000 / fps milliseconds; a rate <= 0 (or absent) polls at `fallback`, a
// rate above 1000 at 1000, so the period is never 0 (a busy loop).
int poll_period_ms(int fps, int fallback = 25);

class PollTimer {
public:
    PollTimer(StreamClock* clock, int periodMs) : clock_(clock ? clock : &stream_clock()), period_(periodMs) {}
    int period() const { return period_; }
    // Marks the start of one exchange.
    void tick() { start_ = std::chrono::steady_clock::now(); }
    // Waits for the rest of the period since tick (at least 1 ms); true when
    // stop was set.
    bool wait_next(cvn::platform::Event& stop);

private:
    StreamClock* clock_;
    int period_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace cvn::tarnel
