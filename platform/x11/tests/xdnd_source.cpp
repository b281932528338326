// A drag source for the drop tests: drags data of the given types onto the
// XdndAware window under a screen point and drops it there, speaking XDND
// version 5 as a file manager or browser does (honouring XdndProxy), and
// serves the target's conversions of the XdndSelection.
//
//   xdnd_source --at X Y [--offer TYPE TEXT]... [--action copy|move|link]
//               [--positions N]
//
// Prints one line per answer: "status <accepted> <action>", "request
// <type>", "finished <accepted> <action>". Exit 0 after XdndFinished, 2 when
// no XdndAware window is under the point, 3 when the target does not answer.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// One connection shared by the helpers here; main opens it before calling any of them.
Display* d;

Atom atom(const char* name) { return XInternAtom(d, name, False); }

std::string name_of(Atom a) {
    if (!a) return "None";
    char* n = XGetAtomName(d, a);
    std::string s = n ? n : "?";
    if (n) XFree(n);
    return s;
}

// Reads the first 32-bit item of a property. The result is 0 when the property is absent, has
// another type or is empty, so callers treat 0 as "not set".
long window_property(Window w, const char* name, Atom type) {
    Atom actual;
    int format;
    unsigned long count, rest;
    unsigned char* p = nullptr;
    long v = 0;
    if (XGetWindowProperty(d, w, atom(name), 0, 1, False, type, &actual, &format, &count, &rest, &p) == Success &&
        p) {
        // Xlib hands format 32 data back as an array of long, even where long has 64 bits, hence
        // the cast to long.
        if (count == 1 && format == 32) v = *reinterpret_cast<long*>(p);
        XFree(p);
    }
    return v;
}

// The receiver and the window named inside the message are separate, because with a proxy the
// event goes to the proxy while its window field still names the target.
void send(Window to, Window window_field, const char* type, long l0, long l1, long l2, long l3, long l4) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = window_field;
    ev.xclient.message_type = atom(type);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = l0;
    ev.xclient.data.l[1] = l1;
    ev.xclient.data.l[2] = l2;
    ev.xclient.data.l[3] = l3;
    ev.xclient.data.l[4] = l4;
    // With an empty event mask the server delivers the event to the client that created the
    // window, whatever events that client selected.
    XSendEvent(d, to, False, NoEventMask, &ev);
    XFlush(d);
}

// Waits for the next event; false after the time-out.
bool next_event(XEvent* ev, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // Events may already sit in Xlib's own queue, where poll on the socket would not show them, so
    // XPending is asked before each wait.
    while (!XPending(d)) {
        if (std::chrono::steady_clock::now() >= end) return false;
        pollfd p{ConnectionNumber(d), POLLIN, 0};
        // Waits in slices of 50 ms so that the deadline is checked again even when nothing
        // arrives.
        poll(&p, 1, 50);
    }
    XNextEvent(d, ev);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int x = -1, y = -1, positions = 2;
    std::vector<std::pair<std::string, std::string>> offers;
    std::string action = "copy";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option with too few values after it fails this test and ends in the unknown argument
        // branch, with exit code 1.
        if (a == "--at" && i + 2 < argc) {
            x = std::atoi(argv[++i]);
            y = std::atoi(argv[++i]);
        } else if (a == "--offer" && i + 2 < argc) {
            offers.emplace_back(argv[i + 1], argv[i + 2]);
            i += 2;
        } else if (a == "--action" && i + 1 < argc) {
            action = argv[++i];
        } else if (a == "--positions" && i + 1 < argc) {
            positions = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "unknown argument %s\n", a.c_str());
            return 1;
        }
    }
    d = XOpenDisplay(nullptr);
    if (!d) return 1;
    const Window root = DefaultRootWindow(d);
    const Window source = XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0);
    // The selection is owned before XdndEnter goes out, so a target that converts it finds this
    // window as the owner.
    XSetSelectionOwner(d, atom("XdndSelection"), source, CurrentTime);

    // The window under the point, and the nearest XdndAware one above it.
    std::vector<Window> path{root};
    // Each call yields the child of w that holds the point. The walk goes one level down at a time
    // and ends at the deepest window, leaving path ordered from the root to that window.
    for (Window w = root;;) {
        int cx, cy;
        Window child = 0;
        if (!XTranslateCoordinates(d, root, w, x, y, &cx, &cy, &child) || !child) break;
        path.push_back(w = child);
    }
    Window target = 0;
    // Searching from the deepest window up lets an inner aware window win over its ancestors. A
    // missing property reads as 0 and fails the version test.
    for (auto it = path.rbegin(); it != path.rend() && !target; ++it)
        if (window_property(*it, "XdndAware", XA_ATOM) >= 3) target = *it;
    if (!target) {
        std::printf("no XdndAware window\n");
        return 2;
    }
    Window to = target;
    // A proxy counts only when its own XdndProxy names itself; otherwise the messages go straight
    // to the target.
    if (const Window proxy = static_cast<Window>(window_property(target, "XdndProxy", XA_WINDOW)))
        if (static_cast<Window>(window_property(proxy, "XdndProxy", XA_WINDOW)) == proxy) to = proxy;

    std::vector<Atom> types;
    for (const auto& o : offers) types.push_back(atom(o.first.c_str()));
    // XdndEnter has room for three types. A longer list is put on the source window before the
    // message that tells the target to look there.
    if (types.size() > 3)
        XChangeProperty(d, source, atom("XdndTypeList"), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(types.data()), static_cast<int>(types.size()));
    // Gives 0 for an unused slot, and for all three slots when the list is in the property.
    auto type_at = [&](std::size_t i) { return i < types.size() && types.size() <= 3 ? long(types[i]) : 0L; };
    // The top byte carries the version and bit 0 says that the type list must be read: 0x05000000
    // for two types, 0x05000001 for four.
    send(to, target, "XdndEnter", long(source), (5L << 24) | (types.size() > 3 ? 1 : 0), type_at(0), type_at(1),
         type_at(2));
    // Any value other than move or link means copy.
    const std::string action_name = action == "move" ? "XdndActionMove" : action == "link" ? "XdndActionLink"
                                                                                           : "XdndActionCopy";
    XEvent ev;
    for (int i = 0; i < positions; ++i) {
        // The point is packed as x in the high half and y in the low: 300, 200 gives 0x012C00C8.
        // The mask keeps the sign bits of a negative y out of the x half.
        send(to, target, "XdndPosition", long(source), 0, (long(x) << 16) | (y & 0xFFFF), CurrentTime,
             long(atom(action_name.c_str())));
        // The next position waits for the answer to this one. The time-out starts anew with each
        // event read.
        for (;;) {
            if (!next_event(&ev, 10000)) {
                std::printf("no status\n");
                return 3;
            }
            if (ev.type == ClientMessage && ev.xclient.message_type == atom("XdndStatus")) {
                std::printf("status %ld %s\n", ev.xclient.data.l[1] & 1, name_of(ev.xclient.data.l[4]).c_str());
                break;
            }
        }
    }
    send(to, target, "XdndDrop", long(source), 0, CurrentTime, 0, 0);
    // A target may convert several types, or none, before it finishes, so requests are served
    // until XdndFinished arrives.
    for (;;) {
        if (!next_event(&ev, 15000)) {
            std::printf("not finished\n");
            return 3;
        }
        if (ev.type == SelectionRequest) {
            const XSelectionRequestEvent& r = ev.xselectionrequest;
            XEvent reply{};
            reply.xselection.type = SelectionNotify;
            reply.xselection.requestor = r.requestor;
            reply.xselection.selection = r.selection;
            reply.xselection.target = r.target;
            reply.xselection.time = r.time;
            // Property 0 tells the requestor that the conversion was refused; it stays so when no
            // offer has the wanted type.
            reply.xselection.property = 0;
            const std::string wanted = name_of(r.target);
            std::printf("request %s\n", wanted.c_str());
            // The loop runs through all offers, so when a type is given twice the later text
            // replaces the earlier.
            for (const auto& o : offers)
                if (o.first == wanted) {
                    // The data must be on the requestor's window before the notify is sent, since
                    // the notify tells it to read. The length counts the text's bytes without a
                    // closing NUL.
                    XChangeProperty(d, r.requestor, r.property, r.target, 8, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(o.second.data()),
                                    static_cast<int>(o.second.size()));
                    reply.xselection.property = r.property;
                }
            XSendEvent(d, r.requestor, False, NoEventMask, &reply);
            XFlush(d);
        } else if (ev.type == ClientMessage && ev.xclient.message_type == atom("XdndFinished")) {
            std::printf("finished %ld %s\n", ev.xclient.data.l[1] & 1, name_of(ev.xclient.data.l[2]).c_str());
            std::fflush(stdout);
            return 0;
        }
        // Flushed after each event so that a test reading through a pipe sees the request lines as
        // they happen.
        std::fflush(stdout);
    }
}
