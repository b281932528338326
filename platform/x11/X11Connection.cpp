#include <cvnkit/platform/x11window.h>

#include <cerrno>
#include <chrono>

#include <poll.h>

#include <X11/Xlib.h>

#include <cvnkit/platform/trace.h>

namespace cvn::platform {

std::shared_ptr<X11Connection> X11Connection::open(const std::string& name) {
    Display* display = x11_open_display(name.c_str());
    if (!display) return nullptr;
    return std::make_shared<X11Connection>(Private{}, display);
}

X11Connection::X11Connection(Private, Display* display)
    : display_(display), fd_(ConnectionNumber(display)) {}

X11Connection::~X11Connection() {
    drop_site_.reset();  // its hidden window goes while the display is open
    x11_close_display(display_);
}

int X11Connection::screen() const { return DefaultScreen(display_); }

X11WindowId X11Connection::root() const { return RootWindow(display_, DefaultScreen(display_)); }

bool X11Connection::lost() const { return hung_up_ || x11_display_lost(display_); }

// Each of these may write what the display holds to a server that is gone.
void X11Connection::flush() {
    X11SigpipeGuard pipe;
    if (!lost()) XFlush(display_);
}

bool X11Connection::prepare_wait() {
    if (lost()) return false;
    X11SigpipeGuard pipe;
    XFlush(display_);
    return XEventsQueued(display_, QueuedAlready) > 0;
}

int X11Connection::dispatch_pending() {
    if (lost()) return -1;
    // A handler may drop the last reference to this connection.
    auto keep = shared_from_this();
    int taken = 0;
    XEvent ev;
    // XPending reads what the socket holds without blocking. XNextEvent only
    // while the queue is not empty: a handler may take events itself, and on
    // an empty queue of a lost display XNextEvent would read a null entry.
    // XPending flushes first; the handlers run without the guard.
    auto pending = [this] {
        X11SigpipeGuard pipe;
        return XPending(display_);
    };
    while (!lost() && pending() > 0) {
        while (!lost() && XEventsQueued(display_, QueuedAlready) > 0) {
            XNextEvent(display_, &ev);
            ++taken;
            route(&ev);
        }
    }
    if (lost()) return -1;
    return taken;
}

int X11Connection::wait_and_dispatch(int timeoutMs) {
    int n = dispatch_pending();
    if (n != 0) return n;
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        int wait = -1;
        if (timeoutMs >= 0) {
            // Rounded up, so a sub-millisecond rest still waits instead of spinning.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, wait);
        if (r < 0) {
            if (errno == EINTR) continue;
            trace("X11: poll on the connection failed (errno %d)", errno);
            return -1;
        }
        if (r == 0) return 0;
        n = dispatch_pending();
        if (n != 0) return n;
        // Readable but no whole event: a reply fragment, or a hang-up Xlib
        // has not noticed; the latter would make poll return at once forever.
        if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) {
            hung_up_ = true;
            trace("X11: connection hung up");
            return -1;
        }
    }
}

void X11Connection::attach(X11WindowId id, X11Window* window) { windows_[id] = window; }

void X11Connection::detach(X11WindowId id) { windows_.erase(id); }

void X11Connection::route(void* xevent) {
    auto* ev = static_cast<XEvent*>(xevent);
    if (drop_site_ && drop_site_event(*drop_site_, xevent)) return;
    // For structure events xany.window is the window that selected them
    // (the parent, for SubstructureNotify); route by the window described.
    X11WindowId target = ev->xany.window;
    switch (ev->type) {
    case ConfigureNotify: target = ev->xconfigure.window; break;
    case MapNotify: target = ev->xmap.window; break;
    case UnmapNotify: target = ev->xunmap.window; break;
    case DestroyNotify: target = ev->xdestroywindow.window; break;
    default: break;
    }
    auto it = windows_.find(target);
    if (it != windows_.end()) it->second->handle(ev);
}

}  // namespace cvn::platform
