// Worker threads as the Win32 code creates them: a chosen stack reservation,
// optionally created suspended (held at a start gate until resume), a
// waitable "done" object, and a join with a time-out that refuses to join
// the calling thread itself.
#pragma once

#include <cvnkit/platform/event.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace cvn::platform {

constexpr std::size_t kDefaultStackSize = 128 * 1024;

class Thread {
public:
    Thread();
    // Joins a thread that is still joinable; one still held at its start
    // gate is let go without running its function.
    ~Thread();
    Thread(Thread&&) noexcept;
    Thread& operator=(Thread&&) = delete;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // False when a thread is already running (or not yet joined) or the
    // system refuses a new one. stack 0 takes the system's default size.
    bool start(std::function<void()> fn, std::size_t stack = kDefaultStackSize,
               bool suspended = false);
    // Opens the start gate of a thread started suspended.
    void resume();
    // True once the function has returned and the thread is reaped (also
    // when it was joined before). False on time-out, when never started,
    // and when called from the thread itself (which would never end).
    bool join(int timeoutMs = kInfinite);
    bool joinable() const;
    // The function has returned.
    bool finished() const;
    // Signalled (manual reset) when the function has returned.
    Waitable& done();
    // The system thread id; 0 when never started.
    std::uint32_t id() const;

private:
    struct State;
    static void* entry(void* state);
    std::unique_ptr<State> s_;
};

std::uint32_t current_thread_id();
// Best effort: SCHED_FIFO for the calling thread; ignored when not allowed.
void set_time_critical_priority();
// 0 yields the processor.
void sleep_ms(int ms);

}  // namespace cvn::platform
