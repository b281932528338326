// Process-wide X error handling and the connections that use it.
//
// Xlib's default handlers end the process: the protocol error handler prints
// and calls exit(1), and so does the I/O error path when the server goes
// away. A library inside a host must never do that, so one handler pair is
// installed once for the process. Protocol errors are recorded per display
// (the thread driving that display asks about them afterwards); I/O errors
// mark the display lost, and the per-display exit handler of libX11 1.7+
// (XSetIOErrorExitHandler) returns instead of exiting. After that Xlib sets
// XlibDisplayIOError on the display and its calls return at once.
#include <cvnkit/platform/x11window.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xlibint.h>  // LockDisplay, for the I/O error exit handler

#include <cvnkit/platform/trace.h>

namespace cvn::platform {

static_assert(kX11BadWindow == BadWindow && kX11BadDrawable == BadDrawable);

namespace {

struct DisplayState {
    bool has_error = false;
    X11Error last;
    bool lost = false;
};

// Guards the states of all displays: handlers run on whichever thread drives
// the display that got the error.
std::mutex g_states_mutex;
std::unordered_map<Display*, DisplayState> g_states;

// Opening and closing touch Xlib globals (the Xrm and locale set-up, the
// extension list) that have no lock without XInitThreads.
std::mutex g_open_mutex;

int on_x_error(Display* display, XErrorEvent* e) {
    {
        std::lock_guard lock(g_states_mutex);
        DisplayState& s = g_states[display];
        s.has_error = true;
        s.last.error_code = e->error_code;
        s.last.request_code = e->request_code;
        s.last.minor_code = e->minor_code;
        s.last.serial = e->serial;
        s.last.resource_id = e->resourceid;
    }
    if (trace_enabled())
        trace("X11: error %d on request %d.%d (serial %lu, resource 0x%lx)", e->error_code,
              e->request_code, e->minor_code, e->serial, e->resourceid);
    return 0;
}

void mark_lost(Display* display) {
    std::lock_guard lock(g_states_mutex);
    g_states[display].lost = true;
}

int on_io_error(Display* display) {
    mark_lost(display);
    trace("X11: connection to the server lost");
    return 0;
}

void on_io_error_exit(Display* display, void*) {
    mark_lost(display);
    // libX11 (1.8 takes the locks of XInitThreads on every display) wrote
    // _XIOError for exit handlers that end the process: it takes the user
    // lock (XLockDisplay's) for good and releases the display mutex that its
    // caller, under LockDisplay, releases again on return. Give the user
    // lock back and take the mutex again, so the display's locks stay
    // balanced for the calls that now fail at once and for XCloseDisplay.
    XUnlockDisplay(display);
    LockDisplay(display);
}

void install_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        XSetErrorHandler(on_x_error);
        XSetIOErrorHandler(on_io_error);
    });
}

}  // namespace

namespace {

// A server that resets when its last client leaves (the X default) drops
// the connections that arrive meanwhile: XOpenDisplay then fails, or a
// connection that got its set-up reply is closed with the others before its
// first request. The server is back within a second; an open that met a
// reset is made again. A server that is not there is not waited for.
constexpr int kOpenAttempts = 5;
constexpr auto kOpenRetryPause = std::chrono::milliseconds(20);

// Whether anything listens on a local display's socket, asked with a
// connect of our own: the errno a failed XOpenDisplay leaves says nothing
// about it. A connection the server closes during its set-up ends in a
// plain end of file, which sets no errno, so what is left there is that of
// an earlier call inside Xlib (ECONNREFUSED from a refused first try of the
// other socket, ENOENT from a missing ~/.Xauthority), and taken for "no
// server" it gave up on a server that was only resetting.
enum class Listener { Yes, No, Unknown };

bool connects(const sockaddr_un& a, socklen_t len, bool& refused) {
    // Non-blocking: a listener with a full backlog (a server busy
    // resetting) answers EAGAIN at once instead of holding us.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), len) == 0 || errno == EAGAIN;
    refused = !ok && (errno == ECONNREFUSED || errno == ENOENT);
    ::close(fd);
    return ok;
}

Listener local_listener(const char* name) {
    if (!name) name = std::getenv("DISPLAY");
    if (!name) return Listener::Unknown;
    // "[unix]:N[.S]"; any other host is reached over TCP.
    const char* colon = std::strrchr(name, ':');
    if (!colon) return Listener::Unknown;
    const std::string_view host(name, static_cast<std::size_t>(colon - name));
    if (!host.empty() && host != "unix") return Listener::Unknown;
    char* end = nullptr;
    const long number = std::strtol(colon + 1, &end, 10);
    if (end == colon + 1 || number < 0 || (*end && *end != '.')) return Listener::Unknown;
    // As libxcb connects on Linux: the abstract socket, then the file.
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const int n = std::snprintf(a.sun_path + 1, sizeof a.sun_path - 1, "/tmp/.X11-unix/X%ld", number);
    bool refused_abstract = false, refused_file = false;
    if (connects(a, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n), refused_abstract))
        return Listener::Yes;
    a = sockaddr_un{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "/tmp/.X11-unix/X%ld", number);
    if (connects(a, sizeof a, refused_file)) return Listener::Yes;
    return refused_abstract && refused_file ? Listener::No : Listener::Unknown;
}

// Without a socket to ask (a display over TCP), by the errno left.
bool no_server(const char* name, int error) {
    switch (local_listener(name)) {
        case Listener::Yes: return false;
        case Listener::No: return true;
        case Listener::Unknown: break;
    }
    return error == ECONNREFUSED || error == ENOENT || error == EACCES;
}

Display* open_once(const char* name, int& error) {
    errno = 0;
    Display* display;
    {
        std::lock_guard lock(g_open_mutex);
        display = XOpenDisplay(name);
    }
    error = errno;
    if (!display) return nullptr;
    XSetIOErrorExitHandler(display, on_io_error_exit, nullptr);
    {
        // A new Display may reuse the address of a closed one.
        std::lock_guard lock(g_states_mutex);
        g_states[display] = DisplayState{};
    }
    return display;
}

}  // namespace

Display* x11_open_display(const char* name) {
    install_handlers();
    // The set-up and the first round trip write to a socket that a
    // resetting server may already have closed.
    X11SigpipeGuard pipe;
    const char* wanted = name && *name ? name : nullptr;
    for (int attempt = 1; attempt <= kOpenAttempts; ++attempt) {
        int error = 0;
        Display* display = open_once(wanted, error);
        if (display) {
            // One round trip: the server counts this client from now on and
            // does not reset under it.
            XSync(display, False);
            if (!x11_display_lost(display)) return display;
            trace("X11: connection to \"%s\" closed at once (server reset?), attempt %d",
                  wanted ? wanted : "$DISPLAY", attempt);
            x11_close_display(display);
        } else if (no_server(wanted, error)) {
            trace("X11: no server listens on \"%s\" (errno %d)", wanted ? wanted : "$DISPLAY", error);
            break;
        } else {
            trace("X11: opening \"%s\" failed (errno %d, server reset?), attempt %d",
                  wanted ? wanted : "$DISPLAY", error, attempt);
        }
        if (attempt < kOpenAttempts) std::this_thread::sleep_for(kOpenRetryPause);
    }
    trace("X11: cannot open display \"%s\"", wanted ? wanted : "$DISPLAY");
    return nullptr;
}

void x11_close_display(Display* display) {
    if (!display) return;
    {
        std::lock_guard lock(g_open_mutex);
        XCloseDisplay(display);
    }
    std::lock_guard lock(g_states_mutex);
    g_states.erase(display);
}

bool x11_display_lost(Display* display) {
    std::lock_guard lock(g_states_mutex);
    auto it = g_states.find(display);
    return it != g_states.end() && it->second.lost;
}

std::optional<X11Error> x11_last_error(Display* display) {
    std::lock_guard lock(g_states_mutex);
    auto it = g_states.find(display);
    if (it == g_states.end() || !it->second.has_error) return std::nullopt;
    return it->second.last;
}

void x11_clear_last_error(Display* display) {
    std::lock_guard lock(g_states_mutex);
    auto it = g_states.find(display);
    if (it != g_states.end()) it->second.has_error = false;
}

static bool is_window_gone(int code) { return code == BadWindow || code == BadDrawable; }

bool x11_last_request_failed_bad_window(Display* display) {
    unsigned long last = NextRequest(display) - 1;
    XSync(display, False);
    if (x11_display_lost(display)) return true;
    auto e = x11_last_error(display);
    return e && e->serial == last && is_window_gone(e->error_code);
}

X11SigpipeGuard::X11SigpipeGuard() {
    sigset_t pipe, old;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    if (pthread_sigmask(SIG_BLOCK, &pipe, &old) != 0 || sigismember(&old, SIGPIPE)) return;
    blocked_here_ = true;
    sigset_t pending;
    was_pending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE);
}

X11SigpipeGuard::~X11SigpipeGuard() {
    if (!blocked_here_) return;
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    if (!was_pending_) {
        sigset_t pending;
        if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
            const timespec now{0, 0};
            sigtimedwait(&pipe, nullptr, &now);
        }
    }
    pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
}

X11ErrorTrap::X11ErrorTrap(Display* display)
    : display_(display), first_serial_(NextRequest(display)) {}

int X11ErrorTrap::check() {
    {
        X11SigpipeGuard pipe;
        XSync(display_, False);
    }
    if (x11_display_lost(display_)) return -1;
    auto e = x11_last_error(display_);
    // Serials are 64-bit on LP64 (Xlib widens the wire's 16 bits), so they
    // do not wrap within a connection's life.
    if (!e || e->serial < first_serial_) return 0;
    return e->error_code;
}

bool X11ErrorTrap::window_gone() {
    int code = check();
    return code == -1 || is_window_gone(code);
}

}  // namespace cvn::platform
