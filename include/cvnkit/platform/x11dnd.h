// Drops from other X clients: the target side of XDND version 5
// (freedesktop.org's drag-and-drop protocol).
//
// Windows of one connection are registered with a handler. The top-level
// ancestor of a registered window is marked XdndAware and points (XdndProxy)
// at a hidden window of this connection, so the source's messages reach the
// connection whoever owns the top-level window. Each position goes to the
// deepest registered window under the pointer; its handler hears enter,
// over, leave and drop and narrows the action. The dragged data comes
// through the XdndSelection on request (X11DragData::fetch), converted by
// the source to one of the types it offered.
//
// Everything runs on the thread that dispatches the connection.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <cvnkit/platform/x11window.h>

namespace cvn::platform {

// Drop actions, numbered as OLE's drop effects.
inline constexpr unsigned kX11DropNone = 0;
inline constexpr unsigned kX11DropCopy = 1;
inline constexpr unsigned kX11DropMove = 2;
inline constexpr unsigned kX11DropLink = 4;

// The data of the drag in progress.
class X11DragData {
public:
    virtual ~X11DragData() = default;
    // The types the source offers (MIME types, or ICCCM targets such as
    // UTF8_STRING), in its order of preference.
    virtual const std::vector<std::string>& types() const = 0;
    bool offers(std::string_view type) const;
    // The data in `type`; nullopt when the source refuses, does not answer
    // within the time-out, or sends more than kMaxBytes (or in pieces, INCR).
    virtual std::optional<std::string> fetch(const std::string& type) = 0;
    static constexpr std::size_t kMaxBytes = 16u << 20;
    static constexpr int kFetchTimeoutMs = 3000;
};

// What a registered window hears. Points are screen (root) coordinates;
// *action comes in as the source's proposal and goes out as the answer
// (kX11DropNone refuses).
class X11DropHandler {
public:
    virtual ~X11DropHandler() = default;
    virtual void enter(X11DragData& data, int root_x, int root_y, unsigned* action) = 0;
    virtual void over(int root_x, int root_y, unsigned* action) = 0;
    virtual void leave() = 0;
    virtual void drop(X11DragData& data, int root_x, int root_y, unsigned* action) = 0;
};

// False when the window is registered already or is not a window of the
// server. The handler must stay until the window is revoked.
bool x11_register_drop(X11Connection& connection, X11WindowId window, X11DropHandler* handler);
// False when it was not registered. The top-level window stops being
// XdndAware with its last registered descendant.
bool x11_revoke_drop(X11Connection& connection, X11WindowId window);
bool x11_drop_registered(X11Connection& connection, X11WindowId window);

}  // namespace cvn::platform
