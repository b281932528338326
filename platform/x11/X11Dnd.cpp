// XDND version 5, target side: https://www.freedesktop.org/wiki/Specifications/XDND/
#include <cvnkit/platform/x11dnd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <poll.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cvnkit/platform/trace.h>

namespace cvn::platform {

namespace {

constexpr long kXdndVersion = 5;

// The action atoms of the messages, and the effects they stand for.
struct ActionName {
    const char* atom;
    unsigned effect;
};
// Order matters to action_of(), which takes the first match: an effect with both the copy and the
// move bit is answered as a copy.
constexpr ActionName kActions[] = {
    {"XdndActionCopy", kX11DropCopy}, {"XdndActionMove", kX11DropMove}, {"XdndActionLink", kX11DropLink}};

}  // namespace

// Compares whole names exactly, so a type with a parameter such as a charset does not match its
// bare form.
bool X11DragData::offers(std::string_view type) const {
    const auto& t = types();
    return std::find(t.begin(), t.end(), type) != t.end();
}

// Holds the drop state of one connection. Top-levels with registered windows carry an XdndProxy
// property naming one hidden window, so sources send their messages there; handle() turns them
// into calls on the handler under the pointer. Only one drag is tracked at a time.
struct X11Connection::DropSite {
    explicit DropSite(X11Connection& c) : conn(c), d(c.display()) {
        // Each XInternAtom is a round trip to the server, so the names needed during a drag are
        // looked up once here; atom() adds others, such as data types, on first use.
        for (const char* name : {"XdndAware", "XdndProxy", "XdndEnter", "XdndPosition", "XdndStatus", "XdndLeave",
                                 "XdndDrop", "XdndFinished", "XdndSelection", "XdndTypeList", "INCR",
                                 "CVN_XDND_DATA"})
            atoms[name] = XInternAtom(d, name, False);
        XSetWindowAttributes a{};
        a.override_redirect = True;
        // Never mapped, and override-redirect keeps window managers away from it. It also receives
        // the selection data in fetch().
        proxy = XCreateWindow(d, c.root(), -10, -10, 1, 1, 0, 0, InputOnly, CopyFromParent, CWOverrideRedirect, &a);
        // A proxy has to name itself in its own XdndProxy property, or sources take the pointer to
        // it for a stale one and ignore it.
        set_window_property(proxy, "XdndProxy", proxy);
        set_aware(proxy);
    }
    // Talks to the server, so it must run while the display is still open; the connection's
    // destructor drops the site before closing it.
    ~DropSite() {
        for (const auto& [top, count] : toplevels) unmark(top);
        XDestroyWindow(d, proxy);
        XFlush(d);
    }

    Atom atom(const char* name) {
        auto it = atoms.find(name);
        if (it != atoms.end()) return it->second;
        return atoms[name] = XInternAtom(d, name, False);
    }
    void set_window_property(Window w, const char* name, Window value) {
        XChangeProperty(d, w, atom(name), XA_WINDOW, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&value),
                        1);
    }
    void set_aware(Window w) {
        Atom version = kXdndVersion;
        XChangeProperty(d, w, atom("XdndAware"), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&version), 1);
    }
    void unmark(Window top) {
        X11ErrorTrap trap(d);  // the top-level may be gone already
        XDeleteProperty(d, top, atom("XdndAware"));
        XDeleteProperty(d, top, atom("XdndProxy"));
        trap.check();
    }

    // The child of root that holds w; 0 when w is no window.
    Window toplevel_of(Window w) {
        const Window root = conn.root();
        X11ErrorTrap trap(d);
        // Climbs one parent per round. For a widget inside a window that a window manager has
        // framed, the result is the frame, as that is the child of root.
        for (;;) {
            Window r = 0, parent = 0, *children = nullptr;
            unsigned n = 0;
            if (!XQueryTree(d, w, &r, &parent, &children, &n)) return 0;
            if (children) XFree(children);
            if (parent == root || parent == 0) return trap.check() == 0 ? w : 0;
            w = parent;
        }
    }

    // Refuses a null handler, a window that is already registered and an id that is no window, in
    // each case before anything is stored. The handler is kept as a bare pointer, so it must
    // outlive the registration.
    bool add(Window w, X11DropHandler* h) {
        if (!h || targets.count(w)) return false;
        const Window top = toplevel_of(w);
        if (!top) return false;
        targets[w] = {h, top};
        // Counts registrations per top-level. With two widgets in one window the first marks it,
        // the second only raises the count to 2, and the marks stay until remove() brings it back
        // to 0.
        if (toplevels[top]++ == 0) {
            set_aware(top);
            set_window_property(top, "XdndProxy", proxy);
        }
        XFlush(d);
        return true;
    }
    bool remove(Window w) {
        auto it = targets.find(w);
        if (it == targets.end()) return false;
        // The handler is told before it is forgotten, as it may be destroyed right after this
        // returns. The drag itself goes on without a target, and a later position can enter
        // another window.
        if (drag.target == w) {
            drag.handler->leave();
            drag.target = 0;
            drag.handler = nullptr;
        }
        const Window top = it->second.top;
        targets.erase(it);
        if (--toplevels[top] == 0) {
            toplevels.erase(top);
            unmark(top);
        }
        XFlush(d);
        return true;
    }

    // The deepest registered window under the root point, within `top`.
    Window target_at(Window top, int x, int y) {
        const Window root = conn.root();
        // The best match so far, starting with the top-level itself. If the pointer is over an
        // unregistered child of a registered window, that window is still the answer.
        Window found = targets.count(top) ? top : 0;
        Window w = top;
        X11ErrorTrap trap(d);
        for (int depth = 0; depth < 64; ++depth) {
            int cx, cy;
            Window child = 0;
            // Asks for the child of w under the point and descends until there is none. An X error
            // on the way, such as a window destroyed meanwhile, makes the whole result 0.
            if (!XTranslateCoordinates(d, root, w, x, y, &cx, &cy, &child) || !child) break;
            w = child;
            if (targets.count(w)) found = w;
        }
        return trap.check() == 0 ? found : 0;
    }

    unsigned effect_of(Atom action) {
        for (const ActionName& a : kActions)
            if (action == atom(a.atom)) return a.effect;
        // XdndActionAsk, XdndActionPrivate and unknown actions: a copy.
        return action ? kX11DropCopy : kX11DropNone;
    }
    Atom action_of(unsigned effect) {
        for (const ActionName& a : kActions)
            if (effect & a.effect) return atom(a.atom);
        return 0;
    }

    // Uses drag.source and drag.top, so it has to be called before the drag is reset. The first
    // field names the top-level the source addressed, not the proxy that got the message.
    void send_to_source(Atom type, long l1, long l2, long l3, long l4) {
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.display = d;
        ev.xclient.window = drag.source;
        ev.xclient.message_type = type;
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = static_cast<long>(drag.top);
        ev.xclient.data.l[1] = l1;
        ev.xclient.data.l[2] = l2;
        ev.xclient.data.l[3] = l3;
        ev.xclient.data.l[4] = l4;
        X11ErrorTrap trap(d);  // a source that went away
        XSendEvent(d, drag.source, False, NoEventMask, &ev);
        XFlush(d);
        trap.check();
    }

    // ---- the drag in progress
    class Data : public X11DragData {
    public:
        explicit Data(DropSite& s) : site_(s) {}
        const std::vector<std::string>& types() const override { return types_; }
        std::optional<std::string> fetch(const std::string& type) override { return site_.fetch(type); }
        std::vector<std::string> types_;

    private:
        DropSite& site_;
    };

    struct Drag {
        Window source = 0;
        Window top = 0;
        long version = 0;
        Window target = 0;  // registered window under the pointer, 0 none
        X11DropHandler* handler = nullptr;
        unsigned effect = kX11DropNone;  // as the handler answered last
        int x = 0, y = 0;
        Time time = CurrentTime;
        std::unique_ptr<Data> data;
    } drag;

    void enter(const XClientMessageEvent& m) {
        // A new drag can begin without an end to the last one, so the old handler gets its leave()
        // first.
        if (drag.data) leave();
        drag = Drag{};
        drag.source = static_cast<Window>(m.data.l[0]);
        // The top byte is the version and bit 0 says that a longer type list exists: 0x05000001
        // means version 5 with the list to be read from the source window.
        drag.version = (m.data.l[1] >> 24) & 0xFF;
        drag.top = m.window;
        drag.data = std::make_unique<Data>(*this);
        std::vector<Atom> types;
        if (m.data.l[1] & 1) {
            // More than three types: the list is on the source window.
            Atom type = 0;
            int format = 0;
            unsigned long count = 0, rest = 0;
            unsigned char* p = nullptr;
            X11ErrorTrap trap(d);
            if (XGetWindowProperty(d, drag.source, atom("XdndTypeList"), 0, 1024, False, XA_ATOM, &type, &format,
                                   &count, &rest, &p) == Success &&
                p) {
                // Xlib hands over 32-bit items as an array of long, which is the size of Atom,
                // whatever the width of long.
                if (format == 32)
                    for (unsigned long i = 0; i < count; ++i) types.push_back(reinterpret_cast<Atom*>(p)[i]);
                XFree(p);
            }
            trap.check();
        } else {
            for (int i = 2; i < 5; ++i)
                if (m.data.l[i]) types.push_back(static_cast<Atom>(m.data.l[i]));
        }
        for (Atom a : types) {
            // One trap per name, so a bad atom from the source costs only its own entry and the
            // rest of the list is kept.
            X11ErrorTrap trap(d);
            if (char* name = XGetAtomName(d, a)) {
                drag.data->types_.emplace_back(name);
                XFree(name);
            }
            trap.check();
        }
    }

    void position(const XClientMessageEvent& m) {
        if (!drag.data || static_cast<Window>(m.data.l[0]) != drag.source) return;
        // Both root coordinates are packed into one value: 0x012C00C8 gives x 300 and y 200.
        drag.x = static_cast<int>((m.data.l[2] >> 16) & 0xFFFF);
        drag.y = static_cast<int>(m.data.l[2] & 0xFFFF);
        if (m.data.l[3]) drag.time = static_cast<Time>(m.data.l[3]);
        // Sources below version 2 send no action. That gives no proposal here, and the handler is
        // then offered a copy.
        const unsigned proposed = effect_of(drag.version >= 2 ? static_cast<Atom>(m.data.l[4]) : 0);
        const Window target = target_at(drag.top, drag.x, drag.y);
        unsigned effect = proposed ? proposed : kX11DropCopy;
        // A change of window means leave() on the old handler and enter() on the new one, in that
        // order; over() is called only while the target stays the same.
        if (target != drag.target) {
            if (drag.handler) drag.handler->leave();
            drag.target = target;
            drag.handler = target ? targets[target].handler : nullptr;
            if (drag.handler) drag.handler->enter(*drag.data, drag.x, drag.y, &effect);
        } else if (drag.handler) {
            drag.handler->over(drag.x, drag.y, &effect);
        }
        // Tested again after the calls above, since a handler may revoke its own window inside
        // them and so clear drag.handler.
        drag.effect = drag.handler ? effect : kX11DropNone;
        // Accepted or not, positions keep coming (an empty rectangle).
        send_to_source(atom("XdndStatus"), (drag.effect ? 1 : 0) | 2, 0, 0,
                       static_cast<long>(action_of(drag.effect)));
    }

    void leave() {
        if (drag.handler) drag.handler->leave();
        drag = Drag{};
    }

    void drop(const XClientMessageEvent& m) {
        if (!drag.data || static_cast<Window>(m.data.l[0]) != drag.source) return;
        if (m.data.l[2]) drag.time = static_cast<Time>(m.data.l[2]);
        unsigned effect = drag.effect;
        // Only a target whose last answer was an effect gets the drop; one that refused gets
        // leave() instead, so it can still clean up.
        if (drag.handler && effect) drag.handler->drop(*drag.data, drag.x, drag.y, &effect);
        else if (drag.handler) drag.handler->leave();
        if (!drag.handler) effect = kX11DropNone;
        // Sent even without a target or after a refusal, because the source waits for it before it
        // ends the drag. The reset must come after, as it clears the source and frees the data.
        send_to_source(atom("XdndFinished"), effect ? 1 : 0, static_cast<long>(action_of(effect)), 0, 0);
        drag = Drag{};
    }

    std::optional<std::string> fetch(const std::string& type) {
        const Atom property = atom("CVN_XDND_DATA");
        // Asks the source to write the data into a property on the proxy window. The time is the
        // one from the latest position or drop that carried one.
        XConvertSelection(d, atom("XdndSelection"), atom(type.c_str()), property, proxy, drag.time);
        XFlush(d);
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(X11DragData::kFetchTimeoutMs);
        XEvent ev;
        for (;;) {
            // Takes only the answer meant for the proxy and leaves other events queued in order,
            // so no window handler runs in the middle of a fetch.
            if (XCheckTypedWindowEvent(d, proxy, SelectionNotify, &ev)) break;
            if (std::chrono::steady_clock::now() >= end || conn.lost()) {
                trace("XDND: no answer from the source for %s", type.c_str());
                return std::nullopt;
            }
            // Sleeps at most 20 ms at a time, so the deadline and a lost connection are noticed
            // even when the socket stays silent.
            pollfd p{conn.fd(), POLLIN, 0};
            ::poll(&p, 1, 20);
        }
        if (ev.xselection.property == 0) return std::nullopt;  // refused
        Atom actual = 0;
        int format = 0;
        unsigned long count = 0, rest = 0;
        unsigned char* p = nullptr;
        std::optional<std::string> out;
        // The length counts 32-bit units, hence the division by 4. True deletes the property only
        // if it was read to its end, so the explicit delete below covers data that was too large.
        if (XGetWindowProperty(d, proxy, property, 0, static_cast<long>(X11DragData::kMaxBytes / 4), True,
                               AnyPropertyType, &actual, &format, &count, &rest, &p) == Success) {
            if (actual == atom("INCR")) {
                trace("XDND: the source sends %s in pieces (INCR); not taken", type.c_str());
            } else if (rest != 0) {
                trace("XDND: %s is larger than %zu bytes; not taken", type.c_str(), X11DragData::kMaxBytes);
            } else if (p) {
                // Items of format 32 occupy a long each in the client's memory: where long has 8
                // bytes, three of them make 24 bytes, not 12.
                const std::size_t unit = format == 32 ? sizeof(long) : format == 16 ? 2 : 1;
                out.emplace(reinterpret_cast<const char*>(p), count * unit);
            } else {
                // No data pointer but a successful read gives an empty string, which differs from
                // the nullopt of a refusal or time-out.
                out.emplace();
            }
            if (p) XFree(p);
        }
        XDeleteProperty(d, proxy, property);
        return out;
    }

    // True tells the connection's route() that the event is used up; with false it goes on to the
    // window it belongs to.
    bool handle(XEvent* ev) {
        if (ev->type != ClientMessage) return false;
        const XClientMessageEvent& m = ev->xclient;
        if (m.format != 32) return false;
        if (m.message_type == atom("XdndEnter")) enter(m);
        else if (m.message_type == atom("XdndPosition")) position(m);
        else if (m.message_type == atom("XdndLeave")) leave();
        else if (m.message_type == atom("XdndDrop")) drop(m);
        else return false;
        return true;
    }

    struct Target {
        X11DropHandler* handler;
        Window top;
    };
    X11Connection& conn;
    Display* d;
    Window proxy = 0;
    std::map<std::string, Atom> atoms;
    std::map<Window, Target> targets;
    std::map<Window, int> toplevels;  // registered windows under each
};

X11Connection::DropSite& X11Connection::drop_site() {
    // Created on first use, so a connection without drop targets has no hidden window. Asking
    // whether a window is registered also creates it.
    if (!drop_site_) drop_site_ = std::make_shared<DropSite>(*this);
    return *drop_site_;
}

bool X11Connection::drop_site_event(DropSite& site, void* xevent) { return site.handle(static_cast<XEvent*>(xevent)); }

bool x11_register_drop(X11Connection& connection, X11WindowId window, X11DropHandler* handler) {
    return connection.drop_site().add(window, handler);
}

bool x11_revoke_drop(X11Connection& connection, X11WindowId window) {
    return connection.drop_site().remove(window);
}

bool x11_drop_registered(X11Connection& connection, X11WindowId window) {
    return connection.drop_site().targets.count(window) != 0;
}

}  // namespace cvn::platform
