/*
 * Keeps one shared atomic pointer to the clock in use, starting with the system clock.
 */
#include "StreamClock.h"

#include <atomic>

namespace cvn::tarnel {

namespace {
class SystemClock final : public StreamClock {
public:
    bool wait_stop(cvn::platform::Event& stop, int ms) override { return stop.wait(ms); }
};
SystemClock g_system;
std::atomic<StreamClock*> g_clock{&g_system};
}  // namespace

StreamClock& stream_clock() { return *g_clock.load(std::memory_order_acquire); }
// The pointer is not owned, so the clock must outlive its users.
void set_stream_clock(StreamClock* clock) { g_clock.store(clock ? clock : &g_system, std::memory_order_release); }

}  // namespace cvn::tarnel
