// What the live view tests share: a registry store and an X server of the
// test binary's own, the test camera, and a host (the test container with
// the control in it) with the waits and pixel checks the tests use.
#pragma once

#include <cvnkit/platform/com.h>
#include <cvnkit/platform/variant.h>

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "container.h"
#include <cvnkit/sorbin.h>
#include "testsupport.h"
#include "xvfb.h"

namespace cvn::sorbin::test {

// Once per test binary, before any component or X connection: a copy of
// the build's registry store (the tests write the settings key into it) and
// a private Xvfb as $DISPLAY, so no other test's window covers the pixels
// read back.
class Environment {
public:
    static Environment& get();
    const std::string& registry() const { return registry_; }
    // The RenderMode value of the settings key; nullopt removes the value,
    // and with drop_key the key itself.
    void set_render_setting(std::optional<std::uint32_t> value, bool drop_key = false);

private:
    Environment();
    cvn::testing::TempDir dir_;
    std::string registry_;
    std::unique_ptr<cvn::testing::XvfbServer> xvfb_;
};

// liveview/tests/peers/camera.py (the shared GStreamer test camera with the
// colour bars on every mount) on a free loopback port.
class Camera {
public:
    explicit Camera(std::vector<std::string> args = {});
    ~Camera();
    int port() const { return port_; }
    // scheme://127.0.0.1:port/mount, or scheme://[::1]:port/mount for a
    // camera started with --address ::1
    std::string url(const std::string& mount, const std::string& scheme = "rtsp") const;
    std::string log() const;
    void signal(int sig);
    // Stops (true) or resumes the media; connections stay up. Returns once
    // the camera has done it.
    bool freeze(bool frozen);
    // SIGKILL; restart() brings it back on the same port.
    void kill();
    bool restart();

private:
    bool start();
    cvn::testing::TempDir dir_;
    std::vector<std::string> args_;
    std::unique_ptr<cvn::testing::Process> proc_;
    int port_ = 0;
};

// The control in the test container, in user mode unless asked otherwise.
class Host {
public:
    explicit Host(int width = 320, int height = 240, bool user_mode = true);
    ~Host();
    cvn::container::Container& container() { return *container_; }
    ISorbin* sorbin() const { return sorbin_.get(); }
    IDispatch* dispatch() const { return container_->dispatch(); }

    HRESULT set(const std::string& name, const cvn::com::Variant& v) { return container_->set(name, v); }
    cvn::com::Variant get(const std::string& name);
    void play(const std::string& url);
    // Runs the loop until `count` more events of that name came.
    bool wait_more(const std::string& event, std::size_t count, int timeoutMs);
    std::size_t count(const std::string& event) const;
    // Every event of that name with the tick count it arrived at.
    std::vector<std::uint64_t> times(const std::string& event) const;
    void pump(int ms) { container_->pump(ms); }
    // Called with each event as it is fired (the host's handler).
    void on_event(std::function<void(const cvn::container::EventRecord&)> hook) { hook_ = std::move(hook); }

    struct Pixels {
        int width = 0;
        int height = 0;
        std::vector<std::uint32_t> rgb;  // 0x00RRGGBB
        std::uint32_t at(int x, int y) const { return rgb[static_cast<std::size_t>(y) * width + x]; }
    };
    Pixels capture();
    // GetCurrentImage with a non-zero format: the 24-bit picture.
    Pixels current_image();

private:
    std::unique_ptr<cvn::container::Container> container_;
    cvn::com::ComPtr<ISorbin> sorbin_;
    std::vector<std::uint64_t> arrivals_;
    std::function<void(const cvn::container::EventRecord&)> hook_;
};

// The colour bars' seven colours, sampled across the picture's upper third;
// empty when all match within `tolerance` per channel, else what differs.
std::string check_bars(const Host::Pixels& p, int tolerance = 40);
// Largest per-channel difference met by all but `outliers` (a fraction) of
// the pixels of two pictures of one size, over their upper three quarters
// (the bars' lower right corner is noise that changes with every picture);
// -1 for different sizes.
int difference(const Host::Pixels& a, const Host::Pixels& b, double outliers = 0.01);

// The gaps between consecutive event times against the reconnect back-off
// (5, 10, 20, 40, 80, 80 ... s, divided by `divisor`): empty when no gap was
// shorter than nine tenths of its delay, else the gaps that were.
std::string sooner_than_back_off(const std::vector<std::uint64_t>& times, int divisor);

// A button press and release (or a motion) sent to a window.
void send_button(Display* d, unsigned long window, int x, int y, unsigned button, bool shift, bool press);
void send_motion(Display* d, unsigned long window, int x, int y, unsigned state);

// Every line of the log library while it lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::string text();
    void clear();

private:
    std::mutex lock_;
    std::string text_;
};

// The component's test seams (see liveview/src/test_seams.h).
void set_reconnect_divisor(int divisor);
void set_connect_hold(int ms);
void set_set_up_hold(int ms);

}  // namespace cvn::sorbin::test
