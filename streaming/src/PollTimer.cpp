/*
 * Turns a frame rate into a polling period and waits out what an exchange left of it.
 */
#include "PollTimer.h"

#include <algorithm>

namespace cvn::tarnel {

int poll_period_ms(int fps, int fallback) {
    if (fps <= 0) fps = fallback > 0 ? fallback : 25;
    fps = std::min(fps, 1000);
    return 1000 / fps;
}

bool PollTimer::wait_next(cvn::platform::Event& stop) {
    auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
    // With a period of 40 ms, 15 ms spent leave 25; an overrun leaves 0, raised to 1 below.
    int rest = period_ - static_cast<int>(std::min<std::int64_t>(spent.count(), period_));
    return clock_->wait_stop(stop, std::max(rest, 1));
}

}  // namespace cvn::tarnel
