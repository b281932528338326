// libavcodec's own messages (a corrupt slice, a missing reference, ...) go
// to the log library instead of standard error: a broken stream makes
// libavcodec complain for every packet, so lines are rate-limited and the
// dropped ones counted in one summary line.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include <brevik_ratelimit.h>

namespace cvn::kalvor {

// At most `per_second` lines in each one-second window; the first line of a
// later window is preceded by "suppressed K lines" when K were dropped. The
// log's rate limit, under a lock: every decoder thread writes here.
class LineRateLimiter {
public:
    using Clock = cvn::log::RateLimit::Clock;
    explicit LineRateLimiter(int per_second) : limit_(per_second) {}

    struct Verdict {
        bool pass = false;            // write this line
        std::uint64_t suppressed = 0; // lines dropped before it, to report first
    };
    Verdict admit(Clock::time_point now);

private:
    std::mutex lock_;
    cvn::log::RateLimit limit_;
};

// Lines libavcodec may write per second before the rest are counted only.
inline constexpr int kAvLogLinesPerSecond = 20;

// Installs the route once per process (any thread, any number of calls).
void route_av_log();

// One message of libavcodec at its level, already formatted; the callback
// feeds complete lines here (exposed for tests).
void write_av_line(int av_level, const std::string& line);

}  // namespace cvn::kalvor
