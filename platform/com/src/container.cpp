// The host side of components (see <platform/container.h>): site objects,
// event sink and the container itself.
#include <cvnkit/platform/container.h>

#include <cvnkit/platform/connpoint.h>
#include <cvnkit/platform/msgwindow.h>
#include <cvnkit/platform/olecontrol.h>
#include <cvnkit/platform/persist.h>
#include <cvnkit/platform/tick.h>
#include <cvnkit/platform/trace.h>

#include <cairo.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstring>
#include <strings.h>

namespace cvn::container {

using namespace cvn::com;
using namespace cvn::platform;

// ---------------------------------------------------------------- site objects

// The control's client site, in-place site and ambient properties.
class Site : public IOleClientSite, public IOleInPlaceSite, public IDispatch {
public:
    using interfaces = Interfaces<IOleClientSite, IOleInPlaceSite, IDispatch>;
    // Keeps a plain back pointer and no reference. The control may hold the site longer than the
    // container keeps its objects, so forget() has to cut the link first.
    explicit Site(Container* c) : c_(c) {}
    // After this each callback answers without a container: no window, an empty rectangle and user
    // mode off.
    void forget() { c_ = nullptr; }

    // IOleClientSite
    HRESULT SaveObject() override { return S_OK; }
    HRESULT GetMoniker(DWORD, DWORD, IMoniker** m) override {
        if (m) *m = nullptr;
        return E_NOTIMPL;
    }
    // Reports that there is no enclosing container, so a control cannot enumerate sibling objects
    // through its site.
    HRESULT GetContainer(IOleContainer** out) override {
        if (out) *out = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT ShowObject() override { return S_OK; }
    HRESULT OnShowWindow(BOOL) override { return S_OK; }
    HRESULT RequestNewObjectLayout() override { return E_NOTIMPL; }
    // IOleWindow
    HRESULT GetWindow(HWND* hwnd) override {
        if (!hwnd) return E_POINTER;
        *hwnd = c_ ? c_->container_window() : 0;
        // The handle becomes the control window's parent. With no window the result is E_FAIL, on
        // which ControlBase::activate() backs out.
        return *hwnd ? S_OK : E_FAIL;
    }
    HRESULT ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }
    // IOleInPlaceSite
    HRESULT CanInPlaceActivate() override { return c_ ? S_OK : S_FALSE; }
    HRESULT OnInPlaceActivate() override { return S_OK; }
    HRESULT OnUIActivate() override { return S_OK; }
    // Gives no frame or document window, so a control has nothing to register as its active object
    // with. Each out pointer may be null and is then skipped.
    HRESULT GetWindowContext(IOleInPlaceFrame** frame, IOleInPlaceUIWindow** doc, RECT* pos, RECT* clip,
                             OLEINPLACEFRAMEINFO* info) override {
        if (frame) *frame = nullptr;
        if (doc) *doc = nullptr;
        // Position and clip are the same rectangle, so the control is never clipped inside its own
        // area.
        RECT r = c_ ? c_->control_rect() : RECT{};
        if (pos) *pos = r;
        if (clip) *clip = r;
        if (info) {
            info->fMDIApp = FALSE;
            info->hwndFrame = c_ ? c_->container_window() : 0;
            info->haccel = nullptr;
            info->cAccelEntries = 0;
        }
        return S_OK;
    }
    HRESULT Scroll(SIZE) override { return E_NOTIMPL; }
    HRESULT OnUIDeactivate(BOOL) override { return S_OK; }
    HRESULT OnInPlaceDeactivate() override { return S_OK; }
    HRESULT DiscardUndoState() override { return S_OK; }
    HRESULT DeactivateAndUndo() override { return E_NOTIMPL; }
    HRESULT OnPosRectChange(LPCRECT) override { return S_OK; }
    // IDispatch: the ambient properties
    HRESULT GetTypeInfoCount(UINT* n) override {
        if (n) *n = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return DISP_E_UNKNOWNNAME; }
    // Answers property reads of two ambient properties and refuses everything else, which lets the
    // control fall back to its own defaults. The result is overwritten without being cleared, so
    // the caller passes an initialised VARIANT, as ControlBase::get_ambient() does.
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS*, VARIANT* result, EXCEPINFO*, UINT*) override {
        if (!(flags & DISPATCH_PROPERTYGET) || !result) return DISP_E_MEMBERNOTFOUND;
        switch (id) {
        case DISPID_AMBIENT_USERMODE:
            result->vt = VT_BOOL;
            // The && binds before the ?:, so a forgotten site reports VARIANT_FALSE, not an error.
            result->boolVal = c_ && c_->user_mode() ? VARIANT_TRUE : VARIANT_FALSE;
            return S_OK;
        case DISPID_AMBIENT_UIDEAD:
            result->vt = VT_BOOL;
            result->boolVal = VARIANT_FALSE;
            return S_OK;
        default:
            return DISP_E_MEMBERNOTFOUND;
        }
    }

private:
    Container* c_;
};

// Receives the object's events (answering its event IID, known only at run
// time) and its property notices.
class EventSink : public IDispatch, public IPropertyNotifySink {
public:
    using interfaces = Interfaces<IDispatch, IPropertyNotifySink>;
    // The IID is copied, so the sink goes on answering to it whatever later happens to the
    // container's event_iid_.
    EventSink(Container* c, const IID& events) : c_(c), events_(events) {}
    void forget() { c_ = nullptr; }
    // Answers a query for the event interface, which the fixed interfaces list cannot name. The
    // pointer is the ordinary IDispatch, because events arrive through Invoke() whichever IID was
    // asked for.
    HRESULT query_extra(REFIID riid, void** ppv) {
        if (riid == events_) {
            *ppv = static_cast<IDispatch*>(this);
            // The reference belongs to the caller, as after QueryInterface.
            static_cast<IDispatch*>(this)->AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    HRESULT GetTypeInfoCount(UINT* n) override {
        if (n) *n = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return DISP_E_UNKNOWNNAME; }
    // Hands the event to the container and reports success even after forget(), so an object that
    // fires late sees no error.
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override {
        if (c_) c_->on_event(id, params);
        return S_OK;
    }
    HRESULT OnChanged(DISPID id) override {
        if (c_) c_->on_changed(id);
        return S_OK;
    }
    // S_OK permits the change; the container vetoes no property edit.
    HRESULT OnRequestEdit(DISPID) override { return S_OK; }

private:
    Container* c_;
    IID events_;
};

// ---------------------------------------------------------------- Container

Container::Container(Options options)
    : options_(std::move(options)), width_(options_.width), height_(options_.height), user_mode_(options_.user_mode) {}

// Going through release() matters here: it makes the sink and site forget this container before
// its memory goes.
Container::~Container() { release(); }

void Container::print(const std::string& line) const {
    if (options_.print) options_.print(line);
}

// Creates the object, connects its events and, if it is an OLE object, gives it a window and a
// site and activates it in place. An object without IOleObject is still a success: it can be
// called and can fire events, but has no window.
HRESULT Container::create(const std::string& progid) {
    // Lets one container be used for several objects in turn; the previous one is fully let go
    // first.
    release();
    HRESULT hr = create_instance(progid, IID_IUnknown, object_.put_void());
    if (FAILED(hr)) return hr;
    dispatch_ = object_.as<IDispatch>();
    // The table is a bare pointer that is used only while the object is held; release() clears it
    // together with the object.
    if (auto tables = object_.as<IDispatchTables>()) methods_ = tables->GetDispatchTable(IID_IDispatch);

    // Events: the default source interface the class names.
    if (auto info = object_.as<IProvideClassInfo2>();
        info && SUCCEEDED(info->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &event_iid_))) {
        if (auto tables = object_.as<IDispatchTables>()) event_table_ = tables->GetDispatchTable(event_iid_);
        // Without a default source interface there is no sink at all, so neither events nor
        // property notices are received.
        ComObject<EventSink>::create(&sink_, this, event_iid_);
    }
    ole_object_ = object_.as<IOleObject>();
    ComPtr<IQuickActivate> quick = options_.quick_activate ? object_.as<IQuickActivate>() : nullptr;
    // With quick activation the sinks travel in QACONTAINER below, and connecting them here as
    // well would deliver each event twice. Without IOleObject the quick path is never reached, so
    // the sinks are connected here even if the object offers IQuickActivate.
    if (sink_ && !(ole_object_ && quick)) {
        advise(object_.get(), event_iid_, static_cast<IDispatch*>(sink_.get()), &event_cookie_);
        advise(object_.get(), IID_IPropertyNotifySink, static_cast<IPropertyNotifySink*>(sink_.get()),
               &notify_cookie_);
    }
    if (!ole_object_) return S_OK;
    connection_ = thread_x11_connection();
    if (!connection_) {
        trace("container: no X server for the container window");
        release();
        return E_FAIL;
    }
    if (options_.parent) {
        // The caller's window is only borrowed: release() forgets its handle but does not destroy
        // it.
        host_window_ = options_.parent;
    } else {
        X11WindowOptions wo;
        wo.width = width_;
        wo.height = height_;
        wo.visible = true;
        window_ = X11Window::create(connection_, wo);
        if (!window_) {
            release();
            return E_FAIL;
        }
    }
    // The site must exist before activation, since the control asks it for the parent window and
    // the rectangle.
    ComObject<Site>::create(&site_, this);
    if (quick) {
        QACONTAINER qc{};
        qc.cbSize = sizeof qc;
        qc.pClientSite = static_cast<IOleClientSite*>(site_.get());
        if (sink_) {
            qc.pUnkEventSink = static_cast<IDispatch*>(sink_.get());
            qc.pPropertyNotifySink = static_cast<IPropertyNotifySink*>(sink_.get());
        }
        // The mode goes along in the flags, so the control need not ask the site for it.
        qc.dwAmbientFlags = user_mode_ ? QACONTAINER_USERMODE : 0;
        QACONTROL qctl{};
        qctl.cbSize = sizeof qctl;
        hr = quick->QuickActivate(&qc, &qctl);
        if (FAILED(hr)) return hr;
        // Keeps the cookies the control handed out, so release() disconnects in the same way as
        // after advise().
        event_cookie_ = qctl.dwEventCookie;
        notify_cookie_ = qctl.dwPropNotifyCookie;
    } else {
        hr = ole_object_->SetClientSite(static_cast<IOleClientSite*>(site_.get()));
        if (FAILED(hr)) return hr;
    }
    // Both branches have set the site by now, so the object can read ambient properties while it
    // initialises.
    if (auto persist = object_.as<IPersistStreamInit>()) persist->InitNew();
    // OLE extents are in HIMETRIC, units of 0.01 mm, while window rectangles are in pixels; the
    // control gets its size in both forms.
    SIZEL extent{pixels_to_himetric(width_), pixels_to_himetric(height_)};
    ole_object_->SetExtent(DVASPECT_CONTENT, &extent);
    RECT r = control_rect();
    hr = ole_object_->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, static_cast<IOleClientSite*>(site_.get()), 0,
                             container_window(), &r);
    // Xlib buffers requests, so without a flush the new windows might not appear until some later
    // call.
    connection_->flush();
    return hr;
}

// Resolves a member to its DISPID, either by name or as "#number". Base 0 lets strtol take the
// usual prefixes: "#12" gives 12, "#0x10" gives 16 and "#010" gives 8.
HRESULT Container::member_id(const std::string& member, DISPID* id) const {
    if (!member.empty() && member[0] == '#') {
        char* end = nullptr;
        long v = std::strtol(member.c_str() + 1, &end, 0);
        // Text left after the number, as in "#12x", makes the whole name unknown instead of being
        // cut off.
        if (!end || *end) return DISP_E_UNKNOWNNAME;
        *id = static_cast<DISPID>(v);
        return S_OK;
    }
    if (!dispatch_) return E_POINTER;
    return dispid_of(dispatch_.get(), member, id);
}

// An id without a name becomes "#id", for example "#-5", a form that member_id() accepts back.
std::string Container::member_name(DISPID id) const {
    const char* n = methods_ ? methods_->name_of(id) : "";
    return *n ? n : "#" + std::to_string(id);
}

HRESULT Container::set(const std::string& member, const VARIANT& value) {
    DISPID id;
    HRESULT hr = member_id(member, &id);
    if (FAILED(hr)) return hr;
    return invoke(dispatch_.get(), id, DISPATCH_PROPERTYPUT, std::span<const VARIANT>(&value, 1), nullptr);
}

HRESULT Container::get(const std::string& member, VARIANT* value) {
    DISPID id;
    HRESULT hr = member_id(member, &id);
    if (FAILED(hr)) return hr;
    return invoke(dispatch_.get(), id, DISPATCH_PROPERTYGET, std::span<const VARIANT>(), value);
}

HRESULT Container::call(const std::string& member, std::vector<Variant>& args, VARIANT* result) {
    DISPID id;
    HRESULT hr = member_id(member, &id);
    if (FAILED(hr)) return hr;
    // invoke() takes a contiguous span of VARIANT, which a vector of Variant does not provide, so
    // the elements are copied into one.
    std::vector<VARIANT> plain(args.begin(), args.end());
    EXCEPINFO ei{};
    // Both flags are passed so that one call reaches a method as well as a property read with
    // arguments, as automation clients commonly do.
    hr = invoke(dispatch_.get(), id, DISPATCH_METHOD | DISPATCH_PROPERTYGET, plain, result, &ei);
    // Replaces the general "exception" code with the object's own error code, which tells the
    // caller more.
    if (hr == DISP_E_EXCEPTION) hr = ei.scode;
    return hr;
}

// Turns a fired event into a record and a line of text, reports both, then counts and stores the
// record. Null params count as no arguments.
void Container::on_event(DISPID dispid, DISPPARAMS* params) {
    EventRecord e;
    e.dispid = dispid;
    const char* n = event_table_ ? event_table_->name_of(dispid) : "";
    e.name = *n ? n : "#" + std::to_string(dispid);
    e.text = "event " + std::to_string(dispid) + " " + e.name + "(";
    const UINT count = params ? params->cArgs : 0;
    // Automation passes arguments last first, so the loop runs backwards. With two arguments,
    // rgvarg[1] is written first and followed by a comma, then rgvarg[0], giving "event 3
    // Name(first, second)".
    for (UINT i = count; i-- > 0;) {
        e.args.emplace_back(params->rgvarg[i]);
        e.text += describe(params->rgvarg[i]);
        if (i) e.text += ", ";
    }
    e.text += ")";
    print(e.text);
    // The callback runs before the event is counted or stored, so event_count() asked from inside
    // it does not include this event yet.
    if (options_.on_event) options_.on_event(e);
    // Must come before the move below, which empties e.name.
    ++event_counts_[e.name];
    events_.push_back(std::move(e));
    // A kept_events of 0 keeps all records. Otherwise the oldest is dropped, while its count stays
    // in event_counts_.
    if (options_.kept_events && events_.size() > options_.kept_events) events_.pop_front();
}

// Orders the names without regard to case, so "Click" and "click" share one counter.
bool Container::NoCase::operator()(const std::string& a, const std::string& b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
}

std::size_t Container::event_count(const std::string& name) const {
    auto it = event_counts_.find(name);
    return it == event_counts_.end() ? 0 : it->second;
}

void Container::on_changed(DISPID dispid) {
    print("changed " + std::to_string(dispid) + " " + member_name(dispid));
}

// Waits until the total count of the event reaches count. Events that came before the call are
// included, so waiting for one more means passing event_count(name) + 1.
bool Container::wait_event(const std::string& name, std::size_t count, int timeoutMs) {
    auto seen = [&] { return event_count(name); };
    const std::uint64_t deadline = GetTickCount64() + static_cast<std::uint64_t>(timeoutMs);
    while (seen() < count) {
        std::uint64_t now = GetTickCount64();
        if (now >= deadline) return false;
        // The check above keeps the subtraction from wrapping below zero. A wake-up may be for
        // some other message, so the loop pumps and counts again.
        msg_wait_any({}, static_cast<int>(deadline - now));
        pump_messages();
    }
    return true;
}

void Container::pump(int ms) {
    // Nothing sets this event, so the wait lasts the full time while messages are being handled.
    Event never(true, false);
    wait_pumping(never, ms);
}

HRESULT Container::resize(int width, int height) {
    width_ = width;
    height_ = height;
    // Only a window of the container's own is resized; a borrowed parent is left to its owner.
    if (window_) window_->resize(width, height);
    auto ipo = object_.as<IOleInPlaceObject>();
    // The stored size and the window have already changed at this point, even though the call
    // reports an error.
    if (!ipo) return E_NOINTERFACE;
    RECT r = control_rect();
    SIZEL extent{pixels_to_himetric(width), pixels_to_himetric(height)};
    if (ole_object_) ole_object_->SetExtent(DVASPECT_CONTENT, &extent);
    HRESULT hr = ipo->SetObjectRects(&r, &r);
    if (connection_) connection_->flush();
    return hr;
}

// Stores the mode before notifying, because the control answers the notice by reading the value
// back through Site::Invoke().
HRESULT Container::set_user_mode(bool on) {
    user_mode_ = on;
    auto control = object_.as<IOleControl>();
    if (!control) return E_NOINTERFACE;
    return control->OnAmbientPropertyChange(DISPID_AMBIENT_USERMODE);
}

HRESULT Container::save(std::vector<BYTE>* bytes) {
    auto persist = object_.as<IPersistStreamInit>();
    if (!persist) return E_NOINTERFACE;
    ComPtr<IStream> s;
    HRESULT hr = create_memory_stream({}, s.put());
    if (FAILED(hr)) return hr;
    // TRUE asks the object to clear its dirty flag once saved. The caller's bytes are replaced
    // only if saving succeeds.
    hr = persist->Save(s.get(), TRUE);
    if (SUCCEEDED(hr)) *bytes = stream_bytes(s.get());
    return hr;
}

HRESULT Container::load(const std::vector<BYTE>& bytes) {
    auto persist = object_.as<IPersistStreamInit>();
    if (!persist) return E_NOINTERFACE;
    ComPtr<IStream> s;
    HRESULT hr = create_memory_stream(bytes, s.put());
    if (FAILED(hr)) return hr;
    return persist->Load(s.get());
}

// Ends in-place activity but keeps site and sinks, so activate() can bring the control back.
HRESULT Container::deactivate() {
    auto ipo = object_.as<IOleInPlaceObject>();
    return ipo ? ipo->InPlaceDeactivate() : E_NOINTERFACE;
}

HRESULT Container::activate() {
    if (!ole_object_) return E_NOINTERFACE;
    RECT r = control_rect();
    return ole_object_->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, static_cast<IOleClientSite*>(site_.get()), 0,
                               container_window(), &r);
}

// Takes the object down in a fixed order: close it, drop its site, disconnect the sinks, then let
// go of the references. Without an object it does little more than reset members, so repeated
// calls do no harm.
void Container::release() {
    if (ole_object_) {
        ole_object_->Close(OLECLOSE_NOSAVE);
        ole_object_->SetClientSite(nullptr);
    }
    // A cookie of 0 means that no connection was made.
    if (object_ && event_cookie_) unadvise(object_.get(), event_iid_, event_cookie_);
    if (object_ && notify_cookie_) unadvise(object_.get(), IID_IPropertyNotifySink, notify_cookie_);
    event_cookie_ = notify_cookie_ = 0;
    // The object may still hold references to sink and site after the resets below, so both lose
    // their back pointer first.
    if (sink_) sink_->forget();
    if (site_) site_->forget();
    sink_.reset();
    site_.reset();
    ole_object_.reset();
    dispatch_.reset();
    object_.reset();
    methods_ = event_table_ = nullptr;
    // The outer window goes only after the object has been closed and released, since the
    // control's window is its child.
    window_.reset();
    host_window_ = 0;
    if (connection_) connection_->flush();
}

// The container's own window comes first, then the borrowed parent; 0 means neither exists.
HWND Container::container_window() const { return window_ ? window_->id() : host_window_; }

// Asks the object each time instead of storing the handle, because deactivating and reactivating
// gives the control a new window.
HWND Container::control_window() const {
    auto w = object_.as<IOleWindow>();
    HWND h = 0;
    if (w) w->GetWindow(&h);
    return h;
}

Display* Container::display() const { return connection_ ? connection_->display() : nullptr; }

// Reads the control window back from the X server as 0x00RRGGBB pixels, row by row without
// padding. The outputs are written only once the image has been fetched.
bool Container::capture(std::vector<std::uint32_t>* pixels, int* width, int* height) const {
    Display* d = display();
    HWND h = control_window();
    if (!d || !h) return false;
    auto size = x11_client_size(d, h);
    if (!size || size->width <= 0 || size->height <= 0) return false;
    XImage* img = XGetImage(d, h, 0, 0, size->width, size->height, AllPlanes, ZPixmap);
    if (!img) return false;
    auto channel = [](unsigned long pixel, unsigned long mask) -> std::uint32_t {
        // An empty mask has no lowest bit to count from and would also lead to a division by zero.
        if (!mask) return 0;
        // Scales a channel of any width to 0..255. With mask 0xF800 the shift is 11 and max is 31,
        // so a raw 31 becomes 255 and a raw 16 becomes 131.
        int shift = __builtin_ctzl(mask);
        unsigned long max = mask >> shift;
        return static_cast<std::uint32_t>(((pixel & mask) >> shift) * 255 / max);
    };
    pixels->resize(static_cast<std::size_t>(size->width) * size->height);
    for (int y = 0; y < size->height; ++y)
        for (int x = 0; x < size->width; ++x) {
            unsigned long p = XGetPixel(img, x, y);
            (*pixels)[static_cast<std::size_t>(y) * size->width + x] =
                channel(p, img->red_mask) << 16 | channel(p, img->green_mask) << 8 | channel(p, img->blue_mask);
        }
    XDestroyImage(img);
    *width = size->width;
    *height = size->height;
    return true;
}

bool Container::write_png(const std::string& path) const {
    std::vector<std::uint32_t> pixels;
    int w = 0, h = 0;
    if (!capture(&pixels, &w, &h)) return false;
    // This format also uses 32 bits per pixel with the top byte unused, so the captured rows can
    // be copied as they are.
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    // Cairo wants a flush before its pixels are accessed directly and mark_dirty afterwards, or it
    // may work from stale contents.
    cairo_surface_flush(s);
    unsigned char* data = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    // Copies row by row because cairo chooses its own stride, which need not equal w * 4.
    for (int y = 0; y < h; ++y)
        std::memcpy(data + static_cast<std::size_t>(y) * stride, &pixels[static_cast<std::size_t>(y) * w],
                    static_cast<std::size_t>(w) * 4);
    cairo_surface_mark_dirty(s);
    bool ok = cairo_surface_write_to_png(s, path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(s);
    return ok;
}

}  // namespace cvn::container
