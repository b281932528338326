// The clock the keep-alive threads wait on. Tests put their own in place to
// check the schedule without waiting for it.
#pragma once

#include <cvnkit/platform/event.h>

namespace cvn::tarnel {

class StreamClock {
public:
    virtual ~StreamClock() = default;
    // Waits ms milliseconds or until stop is set; true when stop was set.
    virtual bool wait_stop(cvn::platform::Event& stop, int ms) = 0;
};

StreamClock& stream_clock();
// Null puts the system clock back.
void set_stream_clock(StreamClock* clock);

}  // namespace cvn::tarnel
