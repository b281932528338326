/*
 * Runs the control under test against real peers and turns what it shows and fires into values a
 * test can compare. Host starts the shared environment, creates the control in a container and
 * notes a tick count as event lines are printed. Camera runs the test camera as a child process
 * and learns its state through files in a temporary directory. The picture checks take the Pixels
 * that Host reads back, and the back-off check takes the times Host collected. The seam setters
 * call into the loaded component, so a control must have been created before them.
 */
#include "harness.h"

#include <cvnkit/platform/registry.h>
#include <cvnkit/platform/tick.h>
#include <urltext.h>

#include <X11/Xlib.h>
#include <dlfcn.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "test_seams.h"

#include <brevik_capture.h>

namespace cvn::sorbin::test {

using namespace std::chrono_literals;
using cvn::com::Variant;

// ---------------------------------------------------------------- environment

Environment& Environment::get() {
    // A constructor that throws leaves the static uninitialised, so the next call tries the whole
    // set-up again.
    static Environment env;
    return env;
}

Environment::Environment() {
    const std::string built = cvn::testing::binary_dir() + "/registry";
    registry_ = dir_.file("registry");
    cvn::testing::write_file(registry_, cvn::testing::read_file(built));
    // The last argument replaces a value inherited from the shell, here and for DISPLAY below;
    // otherwise the tests would use the caller's own store and screen.
    setenv("CVN_REGISTRY", registry_.c_str(), 1);
    xvfb_ = std::make_unique<cvn::testing::XvfbServer>(1280, 1024);
    if (!xvfb_->ok()) throw std::runtime_error("Xvfb did not start: " + xvfb_->log());
    setenv("DISPLAY", xvfb_->display().c_str(), 1);
}

// drop_key is looked at first and wins over value. Without it the key is created when absent, so
// nullopt leaves a key that lacks the value, a different state from no key.
void Environment::set_render_setting(std::optional<std::uint32_t> value, bool drop_key) {
    using namespace cvn::platform;
    constexpr const char* kKey = "software\\corvane\\Sorbin";
    if (drop_key) {
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, kKey);
        return;
    }
    HKEY key = nullptr;
    RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (!key) return;
    if (value) {
        const DWORD v = *value;
        RegSetValueExA(key, "RenderMode", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
    } else {
        RegDeleteValueA(key, "RenderMode");
    }
    RegCloseKey(key);
}

// ---------------------------------------------------------------- camera

Camera::Camera(std::vector<std::string> args) : args_(std::move(args)) {
    // Port 0: the camera binds a port the system picks and announces it.
    if (!start()) throw std::runtime_error("test camera did not start: " + cvn::testing::read_file(dir_.file("err")));
}

// Members go in reverse order of declaration: proc_ is destroyed before dir_, which holds the
// files the camera writes.
Camera::~Camera() = default;

// Shared by the constructor and restart(). port_ is 0 until the first success; from then on it is
// passed as --port. A failed start drops the process and leaves port_ as it was, so the call can
// be repeated.
bool Camera::start() {
    std::vector<std::string> argv = {cvn::testing::python(),
                                     cvn::testing::source_dir() + "/liveview/tests/peers/camera.py",
                                     "--port", std::to_string(port_), "--port-file", dir_.file("port"),
                                     "--log", dir_.file("log")};
    argv.insert(argv.end(), args_.begin(), args_.end());
    // A restart must not read the port the last camera wrote.
    std::remove(dir_.file("port").c_str());
    proc_ = std::make_unique<cvn::testing::Process>(argv, std::vector<std::string>{}, dir_.file("out"),
                                                    dir_.file("err"));
    const int port = cvn::testing::wait_for_port_file(dir_.file("port"), *proc_, 30s);
    // A restarted camera on another port counts as a failure: with port_ at 40000 an answer of
    // 40001 is refused, since URLs already handed out name 40000.
    if (port > 0 && (port_ == 0 || port == port_)) {
        port_ = port;
        return true;
    }
    proc_.reset();
    return false;
}

// The host is taken from the camera's own arguments, and the last --address wins. mount comes
// without a leading slash, which is added here.
std::string Camera::url(const std::string& mount, const std::string& scheme) const {
    std::string host = "127.0.0.1";
    // The bound keeps i + 1 inside the list, so an --address with no value after it is ignored.
    for (std::size_t i = 0; i + 1 < args_.size(); ++i)
        if (args_[i] == "--address") host = cvn::url_host(args_[i + 1]);
    return scheme + "://" + host + ":" + std::to_string(port_) + "/" + mount;
}

std::string Camera::log() const { return cvn::testing::read_file(dir_.file("log")); }

void Camera::signal(int sig) {
    if (proc_) proc_->signal(sig);
}

// The signal flips the state whatever `frozen` says, so call this only to change the state:
// freeze(true) on a frozen camera thaws it and returns false. It also returns false when no toggle
// is logged within 10 s.
bool Camera::freeze(bool frozen) {
    // The camera toggles on SIGUSR2 and logs each toggle. Two signals that
    // reach it before its loop runs are seen as one (GLib keeps a flag, not
    // a count), so each toggle is waited for before the next is sent.
    auto toggles = [this] {
        const std::string text = log();
        int n = 0;
        for (const char* word : {"FROZEN\n", "THAWED\n"})
            for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
        return n;
    };
    // Counted before the signal goes out. Counted after it, a quick toggle would already be
    // included and the loop would wait for one that does not come.
    const int before = toggles();
    signal(SIGUSR2);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (toggles() > before) {
            // Request lines come between the toggles: the later word says the state.
            const std::string text = log();
            const auto f = text.rfind("FROZEN\n"), t = text.rfind("THAWED\n");
            const bool now_frozen = f != std::string::npos && (t == std::string::npos || f > t);
            return now_frozen == frozen;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

void Camera::kill() {
    if (!proc_) return;
    proc_->signal(SIGKILL);
    // Waits for the process to end before its object is dropped, so that a restart does not
    // compete with it for the port.
    proc_->wait(5s);
    proc_.reset();
}

bool Camera::restart() {
    kill();
    cvn::testing::write_file(dir_.file("out"), "");
    // The old listening socket may linger for a moment.
    for (int i = 0; i < 20; ++i) {
        if (start()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// ---------------------------------------------------------------- host

Host::Host(int width, int height, bool user_mode) {
    Environment::get();
    cvn::container::Options options;
    options.width = width;
    options.height = height;
    options.user_mode = user_mode;
    // times() pairs each kept event with its arrival: a test's run is short
    // enough to keep them all.
    options.kept_events = 0;
    // Other printed lines must be filtered out: times() takes arrivals_[i] as the arrival of
    // events()[i], and one extra entry would shift the later pairs.
    options.print = [this](const std::string& line) {
        if (line.rfind("event ", 0) == 0) arrivals_.push_back(cvn::platform::GetTickCount64());
    };
    options.on_event = [this](const cvn::container::EventRecord& e) {
        // hook_ is read when the event fires, so a handler given to on_event() after construction
        // still takes effect.
        if (hook_) hook_(e);
    };
    container_ = std::make_unique<cvn::container::Container>(options);
    HRESULT hr = container_->create("Sorbin.Sorbin.1");
    if (FAILED(hr)) throw std::runtime_error("cannot create Sorbin.Sorbin.1");
    container_->object()->QueryInterface(IID_ISorbin, sorbin_.put_void());
    if (!sorbin_) throw std::runtime_error("no ISorbin");
}

Host::~Host() {
    // The interface pointer is given up before the container releases the control. Doing both
    // here, not in the member destructors, keeps arrivals_ and hook_ alive for events fired during
    // the release; both are declared after container_ and would be gone before it.
    sorbin_.reset();
    container_->release();
}

Variant Host::get(const std::string& name) {
    Variant v;
    container_->get(name, &v);
    return v;
}

void Host::play(const std::string& url) {
    set("MediaURL", Variant(url));
    sorbin_->Play();
}

std::size_t Host::count(const std::string& event) const { return container_->event_count(event); }

// The target is fixed at the call: with 12 events counted and more = 10 it waits for the 22nd.
// Events that came earlier do not help.
bool Host::wait_more(const std::string& event, std::size_t more, int timeoutMs) {
    return container_->wait_event(event, count(event) + more, timeoutMs);
}

std::vector<std::uint64_t> Host::times(const std::string& event) const {
    std::vector<std::uint64_t> out;
    const auto& events = container_->events();
    // Bounded by both lists, so an event without a noted arrival is left out.
    for (std::size_t i = 0; i < events.size() && i < arrivals_.size(); ++i)
        if (events[i].name == event) out.push_back(arrivals_[i]);
    return out;
}

Host::Pixels Host::capture() {
    // Whatever the renderer sent must be drawn before it is read back.
    pump(50);
    Pixels p;
    container_->capture(&p.rgb, &p.width, &p.height);
    return p;
}

// A failed call or a malformed buffer gives an empty Pixels, which check_bars() reports as "no
// picture" and difference() as -1 when passed first.
Host::Pixels Host::current_image() {
    Pixels p;
    Variant buffer;
    LONG size = 0;
    if (sorbin_->GetCurrentImage(1, &buffer, &size) != S_OK) return p;
    cvn::com::ByteArrayView bytes(buffer);
    // The size is checked before the header is copied out, so the copy stays inside the buffer.
    if (!bytes.valid() || bytes.size() < sizeof(BITMAPINFO)) return p;
    BITMAPINFOHEADER h;
    std::memcpy(&h, bytes.data(), sizeof h);
    const std::size_t need = sizeof(BITMAPINFO) + static_cast<std::size_t>(h.biWidth) * h.biHeight * 3;
    if (h.biWidth <= 0 || h.biHeight <= 0 || bytes.size() < need) return p;
    p.width = h.biWidth;
    p.height = h.biHeight;
    p.rgb.resize(static_cast<std::size_t>(p.width) * p.height);
    // Pixels start after the BITMAPINFO, whose single colour entry makes it 44 bytes, not the
    // header's 40. They are read as blue, green, red with no gap between rows: bytes 10 20 30
    // (hex) become 0x302010.
    const std::uint8_t* px = bytes.data() + sizeof(BITMAPINFO);
    for (std::size_t i = 0; i < p.rgb.size(); ++i)
        p.rgb[i] = std::uint32_t(px[i * 3 + 2]) << 16 | std::uint32_t(px[i * 3 + 1]) << 8 | px[i * 3];
    return p;
}

// ---------------------------------------------------------------- pictures

std::string check_bars(const Host::Pixels& p, int tolerance) {
    static constexpr std::uint32_t kBars[7] = {0xFFFFFF, 0xFFFF00, 0x00FFFF, 0x00FF00, 0xFF00FF, 0xFF0000, 0x0000FF};
    if (p.width <= 0 || p.height <= 0) return "no picture";
    std::string bad;
    for (int i = 0; i < 7; ++i) {
        // The middle of bar i, away from the blurred edges: at width 320 the samples are at x =
        // 22, 68, 114, 160, 205, 251 and 297.
        const int x = (2 * i + 1) * p.width / 14;
        for (int y : {p.height / 6, p.height / 3}) {
            const std::uint32_t got = p.at(x, y);
            for (int shift : {16, 8, 0}) {
                const int a = static_cast<int>((got >> shift) & 0xFF), b = static_cast<int>((kBars[i] >> shift) & 0xFF);
                if (std::abs(a - b) > tolerance) {
                    char line[96];
                    std::snprintf(line, sizeof line, "bar %d at (%d,%d): %06X, want %06X; ", i, x, y, got, kBars[i]);
                    bad += line;
                    // One bad channel is enough to report the point; going on would list it again.
                    break;
                }
            }
        }
    }
    return bad;
}

// Fewer than two times give no gap and so an empty result. With divisor 50 the delays are 100,
// 200, 400, 800 and then 1600 ms, and a first gap of 89 ms is reported while 90 ms passes.
std::string sooner_than_back_off(const std::vector<std::uint64_t>& times, int divisor) {
    std::string bad;
    long delay = 5000;
    for (std::size_t i = 1; i < times.size(); ++i) {
        const long want = delay / divisor;
        const long got = static_cast<long>(times[i] - times[i - 1]);
        if (got < want * 9 / 10) bad += "gap " + std::to_string(i) + ": " + std::to_string(got) + " ms, want " +
                                       std::to_string(want) + "; ";
        if (delay < 80000) delay *= 2;
    }
    return bad;
}

// An empty first picture also gives -1, so test for a result below zero before comparing it with a
// limit.
int difference(const Host::Pixels& a, const Host::Pixels& b, double outliers) {
    if (a.width != b.width || a.height != b.height || a.rgb.empty()) return -1;
    std::vector<int> histogram(256, 0);
    const std::size_t compared = static_cast<std::size_t>(a.width) * (a.height * 3 / 4);
    for (std::size_t i = 0; i < compared; ++i) {
        int worst = 0;
        for (int shift : {16, 8, 0})
            worst = std::max(worst, std::abs(static_cast<int>((a.rgb[i] >> shift) & 0xFF) -
                                             static_cast<int>((b.rgb[i] >> shift) & 0xFF)));
        ++histogram[worst];
    }
    const std::size_t allowed = static_cast<std::size_t>(outliers * static_cast<double>(compared));
    std::size_t above = 0;
    // Walks down from the largest difference until more pixels than allowed have been passed. At
    // 320x240, 57600 pixels are compared and 576 may be outliers: 500 pixels off by 200 are
    // skipped, and 100 more off by 12 make the result 12.
    for (int d = 255; d >= 0; --d) {
        above += histogram[d];
        if (above > allowed) return d;
    }
    return 0;
}

namespace {

// The pointer fields every button and motion event carries.
template <class E>
void pointer_fields(E& e, Display* d, unsigned long window, int x, int y) {
    e.display = d;
    e.window = window;
    e.root = DefaultRootWindow(d);
    e.x = x;
    e.y = y;
    Window child;
    // The root coordinates must agree with x and y for code that reads either pair. The child
    // window is a required output that is not used.
    XTranslateCoordinates(d, window, DefaultRootWindow(d), x, y, &e.x_root, &e.y_root, &child);
    e.time = CurrentTime;
    e.same_screen = True;
}

}  // namespace

void send_button(Display* d, unsigned long window, int x, int y, unsigned button, bool shift, bool press) {
    XEvent ev{};
    ev.xbutton.type = press ? ButtonPress : ButtonRelease;
    pointer_fields(ev.xbutton, d, window, x, y);
    ev.xbutton.button = button;
    // X reports the state just before the event, so a press leaves its own button out and a
    // release includes it. The shift turns button 3 into Button3Mask; button must be 1 to 5.
    ev.xbutton.state = (shift ? ShiftMask : 0) | (press ? 0 : (Button1Mask << (button - 1)));
    XSendEvent(d, window, False, press ? ButtonPressMask : ButtonReleaseMask, &ev);
    // XSendEvent only queues the request; the flush sends it without waiting for the next X call.
    XFlush(d);
}

void send_motion(Display* d, unsigned long window, int x, int y, unsigned state) {
    XEvent ev{};
    ev.xmotion.type = MotionNotify;
    pointer_fields(ev.xmotion, d, window, x, y);
    ev.xmotion.state = state;
    XSendEvent(d, window, False, PointerMotionMask, &ev);
    XFlush(d);
}

LogCapture::LogCapture() {
    cvn::log::set_capture_sink([this](const std::string& line) {
        std::lock_guard l(lock_);
        text_ += line + "\n";
    });
}

// The sink holds a pointer to this object, so it must be removed before text_ and lock_ are
// destroyed.
LogCapture::~LogCapture() { cvn::log::set_capture_sink(nullptr); }

std::string LogCapture::text() {
    std::lock_guard l(lock_);
    return text_;
}

void LogCapture::clear() {
    std::lock_guard l(lock_);
    text_.clear();
}

namespace {

// A seam function of the loaded component (test_seams.h).
template <class Fn>
Fn seam(const char* name) {
    // The component is loaded once a control was created.
    void* lib = dlopen((cvn::testing::binary_dir() + "/lib/libSorbin.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!lib) throw std::runtime_error("the component is not loaded");
    auto fn = reinterpret_cast<Fn>(dlsym(lib, name));
    // Gives back the reference the dlopen above took. The function stays valid because RTLD_NOLOAD
    // succeeds only while something else holds the library.
    dlclose(lib);
    if (!fn) throw std::runtime_error("the component was built without its test seams");
    return fn;
}

}  // namespace

// The divisor is kept in the component, not in a Host, so a test that changes it sets it back to 1
// for the tests that follow.
void set_reconnect_divisor(int divisor) { seam<SorbinSetReconnectDivisorFn>(kSorbinReconnectDivisorSeam)(divisor); }

void set_connect_hold(int ms) { seam<SorbinSetConnectHoldFn>(kSorbinConnectHoldSeam)(ms); }

void set_set_up_hold(int ms) { seam<SorbinSetSetUpHoldFn>(kSorbinSetUpHoldSeam)(ms); }

}  // namespace cvn::sorbin::test
