// Lines about what repeats (a dropped packet, a refused datagram, a
// library's complaint about every frame of a broken stream): at most a few
// lines a period for each reason, each line carrying how many occurrences
// it stands for. One RateLimit per reason; not thread-safe: one owner, or
// under the owner's lock.
#pragma once

#include <chrono>

namespace cvn::log {

class RateLimit {
public:
    using Clock = std::chrono::steady_clock;

    // At most `lines` lines in each `period` (the first occurrence opens
    // one; the first after it has run out opens the next).
    explicit RateLimit(int lines = 1, Clock::duration period = std::chrono::seconds(1))
        : m_lines(lines < 1 ? 1 : lines), m_period(period) {}

    struct Due {
        bool write = false;   // write a line for this occurrence
        unsigned count = 0;   // occurrences since the last line, this one included
        explicit operator bool() const { return write; }
        // Those the lines left out before this one.
        unsigned suppressed() const { return count ? count - 1 : 0; }
    };

    // Notes one occurrence at `now`.
    Due note(Clock::time_point now = Clock::now()) {
        ++m_unlogged;
        if (!m_open || now - m_start >= m_period) {
            m_open = true;
            m_start = now;
            m_written = 0;
        }
        if (m_written >= m_lines) return {};
        ++m_written;
        Due due{true, m_unlogged};
        m_unlogged = 0;
        return due;
    }
    // Occurrences noted since the last line.
    unsigned pending() const { return m_unlogged; }
    // Forgets everything (a new stream starts).
    void reset() { *this = RateLimit(m_lines, m_period); }

private:
    int m_lines;
    Clock::duration m_period;
    bool m_open = false;
    Clock::time_point m_start{};
    int m_written = 0;
    unsigned m_unlogged = 0;
};

}  // namespace cvn::log
