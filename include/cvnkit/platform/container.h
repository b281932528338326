// The host side of a component: creates it by ProgID or class id, connects
// to its events and property notices, and for a control provides the client
// site, the in-place site (whose window is the container's X11 window, or
// one the host made) and the ambient properties (UserMode). Events are
// reported with the names of the class's member table. cvncontainer and the
// kit's tests host every component through it; a program shows a control in
// its own window like this:
//
//   cvn::container::Options o;
//   o.parent = window;            // an X11 window of the host's own
//   o.width = 640, o.height = 480;
//   o.print = [](const std::string& line) { std::puts(line.c_str()); };
//   cvn::container::Container host(o);
//   host.create("Sorbin.Sorbin.1");
//   host.set("MediaURL", cvn::com::Variant("rtsp://CAMERA-ADDRESS/stream"));
//   std::vector<cvn::com::Variant> none;
//   host.call("Play", none, nullptr);
//   host.wait_event("OnNewImage", 25, 10000);   // runs the thread's loop
//
// Threads: one object is used on the thread that made it, which runs the
// loop (wait_event, pump, or its own msg_wait_any/pump_messages) for events
// to arrive.
#pragma once

#include <cvnkit/platform/com.h>
#include <cvnkit/platform/control.h>
#include <cvnkit/platform/dispatch.h>
#include <cvnkit/platform/variant.h>
#include <cvnkit/platform/x11window.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace cvn::container {

struct EventRecord;

struct Options {
    int width = 320;      // container window, pixels
    int height = 240;
    // A window of the host's (any X11 connection to the display of
    // $DISPLAY) to place a control in, at its top left; 0: the container
    // makes a top-level window of its own. The host keeps its window and
    // its size: resize() moves only the control.
    HWND parent = 0;
    bool user_mode = true;
    // Hand the site, sinks and ambients over in one IQuickActivate call, as
    // form-based hosts do, instead of SetClientSite and two Advise calls.
    bool quick_activate = false;
    // Each line the container reports (events, notices).
    std::function<void(const std::string&)> print;
    // Each event while it is being fired (arguments by reference still
    // point at the object's values).
    std::function<void(const EventRecord&)> on_event;
    // The latest events events() keeps (0: every one). A live view fires an
    // event per picture, so a host that runs for days keeps only the latest
    // few; event_count and wait_event count every event all the same.
    std::size_t kept_events = 1000;
};

struct EventRecord {
    DISPID dispid;
    std::string name;
    std::vector<com::Variant> args;  // in declaration order
    std::string text;                // as printed
};

class Site;
class EventSink;

class Container {
public:
    explicit Container(Options options);
    ~Container();
    Container(const Container&) = delete;
    Container& operator=(const Container&) = delete;

    // Creates the object; a control is placed in the container window and
    // activated in place.
    HRESULT create(const std::string& progid_or_clsid);
    bool is_control() const { return static_cast<bool>(ole_object_); }
    IDispatch* dispatch() const { return dispatch_.get(); }
    IUnknown* object() const { return object_.get(); }

    // Member by name (case-insensitive) or "#<dispid>".
    HRESULT member_id(const std::string& member, DISPID* id) const;
    std::string member_name(DISPID id) const;
    HRESULT set(const std::string& member, const VARIANT& value);
    HRESULT get(const std::string& member, VARIANT* value);
    HRESULT call(const std::string& member, std::vector<com::Variant>& args, VARIANT* result);

    // The latest events received (Options::kept_events of them), oldest
    // first; the loop runs while waiting.
    const std::deque<EventRecord>& events() const { return events_; }
    // Every event of that name (case-insensitive) received so far.
    std::size_t event_count(const std::string& name) const;
    bool wait_event(const std::string& name, std::size_t count, int timeoutMs);
    void pump(int ms);

    // The control's rectangle in the container window.
    HRESULT resize(int width, int height);
    HRESULT set_user_mode(bool on);
    HRESULT save(std::vector<BYTE>* bytes);
    HRESULT load(const std::vector<BYTE>& bytes);
    HRESULT deactivate();
    HRESULT activate();
    void release();

    HWND container_window() const;
    HWND control_window() const;
    Display* display() const;
    // Pixels of the control window (0x00RRGGBB per pixel, rows top-down).
    bool capture(std::vector<std::uint32_t>* pixels, int* width, int* height) const;
    bool write_png(const std::string& path) const;

    // Called by the site and sinks.
    void on_event(DISPID dispid, DISPPARAMS* params);
    void on_changed(DISPID dispid);
    RECT control_rect() const { return {0, 0, width_, height_}; }
    bool user_mode() const { return user_mode_; }

private:
    void print(const std::string& line) const;
    void release_object();

    Options options_;
    int width_;
    int height_;
    bool user_mode_;
    std::shared_ptr<platform::X11Connection> connection_;
    std::unique_ptr<platform::X11Window> window_;  // the container's own window
    HWND host_window_ = 0;                          // or the host's
    com::ComPtr<IUnknown> object_;
    com::ComPtr<IDispatch> dispatch_;
    com::ComPtr<IOleObject> ole_object_;
    com::ComPtr<Site> site_;
    com::ComPtr<EventSink> sink_;
    const com::DispatchTable* methods_ = nullptr;
    const com::DispatchTable* event_table_ = nullptr;
    IID event_iid_{};
    DWORD event_cookie_ = 0;
    DWORD notify_cookie_ = 0;
    std::deque<EventRecord> events_;
    // Event names match case-insensitively, as member names do.
    struct NoCase {
        bool operator()(const std::string& a, const std::string& b) const;
    };
    // One entry per event name the object fires.
    std::map<std::string, std::size_t, NoCase> event_counts_;
};

}  // namespace cvn::container
