// The runtime side of windowed controls (see control.h).
#include <cvnkit/platform/control.h>
#include <cvnkit/platform/thread.h>
#include <cvnkit/platform/trace.h>
#include <cvnkit/platform/x11window.h>

#include <cairo-xlib.h>
#include <cairo.h>
#include <poll.h>
#include <X11/Xlib.h>

#include <algorithm>

namespace cvn::com {

using namespace cvn::platform;

namespace {

// The thread's X11 connection as a source of its run loop.
class X11Source : public LoopSource {
public:
    explicit X11Source(std::shared_ptr<X11Connection> c) : connection_(std::move(c)) {}
    int fd() const override { return connection_->fd(); }
    // Events Xlib has already read into its queue no longer make the descriptor readable, so the
    // connection itself is asked.
    bool pending() override { return connection_->prepare_wait(); }
    // Returns false once the connection is lost, either because dispatching failed or because the
    // socket turns out to be closed.
    bool dispatch() override {
        int n = connection_->dispatch_pending();
        if (n < 0) return false;
        if (n == 0) {
            // Readable without an event may be a hang-up Xlib has not seen;
            // the loop would wake for it forever.
            pollfd p{connection_->fd(), POLLIN, 0};
            // The zero timeout only looks at the socket state and never blocks the loop.
            if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
                trace("X11: connection of thread %u hung up", current_thread_id());
                return false;
            }
        }
        return true;
    }
    const std::shared_ptr<X11Connection>& connection() const { return connection_; }

private:
    std::shared_ptr<X11Connection> connection_;
};

// Ties the source to the thread's life. The destructor body runs before the member is freed, so
// the run loop drops its plain pointer while the source still exists.
struct ThreadX11 {
    std::unique_ptr<X11Source> source;
    ~ThreadX11() {
        if (source) remove_loop_source(source.get());
    }
};
thread_local ThreadX11 t_x11;

// X numbers the middle button 2 and the right one 3, hence the crossed order of the masks.
WPARAM mouse_keys(unsigned state) {
    WPARAM k = 0;
    if (state & kX11Button1Mask) k |= MK_LBUTTON;
    if (state & kX11Button3Mask) k |= MK_RBUTTON;
    if (state & kX11Button2Mask) k |= MK_MBUTTON;
    if (state & kX11ShiftMask) k |= MK_SHIFT;
    if (state & kX11ControlMask) k |= MK_CONTROL;
    return k;
}

WPARAM button_key(unsigned button) {
    switch (button) {
    case kX11ButtonLeft: return MK_LBUTTON;
    case kX11ButtonRight: return MK_RBUTTON;
    case kX11ButtonMiddle: return MK_MBUTTON;
    // A zero key leaves the caller's key state unchanged, whether it is added or masked out.
    default: return 0;
    }
}

// The message of a button event: {down, up, double click} per button.
UINT button_message(unsigned button, X11EventType type) {
    // Rows follow the X button numbers, so the middle button is the second row. Button 3 with
    // MouseUp picks row 2, column 1, which is WM_RBUTTONUP.
    static constexpr UINT table[3][3] = {
        {WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK},
        {WM_MBUTTONDOWN, WM_MBUTTONUP, WM_MBUTTONDBLCLK},
        {WM_RBUTTONDOWN, WM_RBUTTONUP, WM_RBUTTONDBLCLK},
    };
    // Other buttons have no message here; post_as_message() drops the event on 0.
    if (button < 1 || button > 3) return 0;
    // Any type other than down and up lands in the double-click column, so callers may pass only
    // the three button types.
    int column = type == X11EventType::MouseDown ? 0 : type == X11EventType::MouseUp ? 1 : 2;
    return table[button - 1][column];
}

// An X11 event of the control window as the window message it stands for,
// queued behind the messages workers posted (paints and moves coalesce).
void post_as_message(HWND hwnd, const X11Event& e) {
    // Posts instead of calling the procedure directly, so control code runs from the message loop
    // and not from inside X event dispatch.
    switch (e.type) {
    case X11EventType::Paint: PostMessageCoalesced(hwnd, WM_PAINT, 0, 0); break;
    case X11EventType::Resize:
        // MAKELPARAM packs width into the low 16 bits and height into the high 16.
        PostMessageCoalesced(hwnd, WM_SIZE, SIZE_RESTORED, MAKELPARAM(e.width, e.height));
        break;
    case X11EventType::Map: PostMessage(hwnd, WM_SHOWWINDOW, TRUE, 0); break;
    case X11EventType::Unmap: PostMessage(hwnd, WM_SHOWWINDOW, FALSE, 0); break;
    case X11EventType::MouseDown:
    case X11EventType::MouseUp:
    case X11EventType::DoubleClick: {
        UINT msg = button_message(e.button, e.type);
        if (!msg) break;
        // Windows counts the pressed button as held in a down message and
        // released in an up message.
        WPARAM keys = mouse_keys(e.state);
        // X reports the state from just before the event. A left press with nothing held arrives
        // without the button, so it is added; the release still carries it, so it is removed.
        if (e.type == X11EventType::MouseUp) keys &= ~button_key(e.button);
        else keys |= button_key(e.button);
        PostMessage(hwnd, msg, keys, MAKELPARAM(e.x, e.y));
        break;
    }
    case X11EventType::MouseMove: PostMessageCoalesced(hwnd, WM_MOUSEMOVE, mouse_keys(e.state), MAKELPARAM(e.x, e.y)); break;
    case X11EventType::Wheel:
        // Screen coordinates, as the wheel message carries them.
        PostMessage(hwnd, WM_MOUSEWHEEL, MAKEWPARAM(static_cast<int>(mouse_keys(e.state)), e.wheel_delta),
                    MAKELPARAM(e.root_x, e.root_y));
        break;
    // wParam holds the X keysym, where Windows would have a virtual-key code, so control_message()
    // has to compare against keysyms.
    case X11EventType::KeyDown: PostMessage(hwnd, WM_KEYDOWN, e.keysym, 0); break;
    case X11EventType::KeyUp: PostMessage(hwnd, WM_KEYUP, e.keysym, 0); break;
    case X11EventType::Destroyed:     // handled by the window's owner
    case X11EventType::CloseRequest:  // a control is a child: no window manager asks it to close
        break;
    }
}

}  // namespace

// Gives each thread one shared connection, opened on first use and served by that thread's run
// loop. Null means no X server could be reached; nothing is stored then, so the next call tries
// again.
std::shared_ptr<X11Connection> thread_x11_connection() {
    if (t_x11.source && !t_x11.source->connection()->lost()) return t_x11.source->connection();
    if (t_x11.source) {
        // The lost source must leave the loop before it is freed. Windows created on the old
        // connection keep it through their own shared pointers.
        remove_loop_source(t_x11.source.get());
        t_x11.source.reset();
    }
    auto c = X11Connection::open();
    if (!c) return nullptr;
    t_x11.source = std::make_unique<X11Source>(c);
    add_loop_source(t_x11.source.get());
    return c;
}

// ---------------------------------------------------------------- ControlBase

ControlBase::ControlBase(const ControlClass& cls)
    : extent_(cls.extent),
      cls_(cls),
      events_(this, cls.events->iid),
      notify_(this, IID_IPropertyNotifySink),
      points_{&events_, &notify_} {}

// Does no teardown of its own: ending activation, destroying the window and dropping references is
// the work of shut_down().
ControlBase::~ControlBase() = default;

HWND ControlBase::hwnd() const { return hwnd_; }

Display* ControlBase::display() const { return window_ ? window_->display() : nullptr; }

// Asks the window for its current size; no window or a failed query both give 0 by 0, which
// paint() takes as nothing to draw.
SIZE ControlBase::window_size() const {
    if (!window_) return {0, 0};
    auto s = window_->client_size();
    return s ? SIZE{s->width, s->height} : SIZE{0, 0};
}

// Only queues a paint. Several calls before the loop runs merge into one WM_PAINT, so this is
// cheap to call after each change.
void ControlBase::invalidate() {
    if (hwnd_) PostMessageCoalesced(hwnd_, WM_PAINT, 0, 0);
}

// Reads one ambient property from the site's IDispatch. The value is initialised before anything
// can fail, so the caller gets a valid VARIANT on all errors but a null pointer.
HRESULT ControlBase::get_ambient(DISPID dispid, VARIANT* value) const {
    if (!value) return E_POINTER;
    VariantInit(value);
    if (!client_site_) return E_FAIL;
    ComPtr<IDispatch> ambient = client_site_.as<IDispatch>();
    if (!ambient) return E_NOINTERFACE;
    return invoke(ambient.get(), dispid, DISPATCH_PROPERTYGET, std::span<const VARIANT>(), value);
}

// Prefers the cached mode and otherwise asks the site without storing the answer. The fallback is
// used when the site does not answer or its value cannot be converted to a boolean.
bool ControlBase::ambient_user_mode(bool fallback) const {
    if (user_mode_) return *user_mode_;
    Variant v;
    if (FAILED(get_ambient(DISPID_AMBIENT_USERMODE, &v)) || FAILED(v.change_type(VT_BOOL))) return fallback;
    return v.boolVal != VARIANT_FALSE;
}

void ControlBase::refresh_user_mode() {
    // Empties the cache first, so a site that gives no answer leaves the mode unknown and the old
    // value is not kept.
    user_mode_.reset();
    Variant v;
    if (SUCCEEDED(get_ambient(DISPID_AMBIENT_USERMODE, &v)) && SUCCEEDED(v.change_type(VT_BOOL)))
        user_mode_ = v.boolVal != VARIANT_FALSE;
}

void ControlBase::fire_event(DISPID dispid, std::initializer_list<Variant> args) const { events_.fire(dispid, args); }

void ControlBase::fire_event(DISPID dispid, std::span<const VARIANT> args) const { events_.fire(dispid, args); }

void ControlBase::fire_on_changed(DISPID dispid) {
    // Set before the notice goes out, so a sink that asks IsDirty() in its callback already gets
    // S_OK.
    dirty_ = true;
    notify_.fire_changed(dispid);
}

// Cuts all ties to the outside. Deactivation comes first because it still calls the site; dropping
// the sinks afterwards breaks the reference cycles between control and container.
void ControlBase::shut_down() {
    InPlaceDeactivate();
    destroy_window();
    client_site_.reset();
    view_sink_.reset();
    events_.clear();
    notify_.clear();
}

// ---- IPersistStreamInit

HRESULT ControlBase::GetClassID(CLSID* clsid) {
    if (!clsid) return E_POINTER;
    *clsid = cls_.clsid;
    return S_OK;
}

HRESULT ControlBase::IsDirty() { return dirty_ ? S_OK : S_FALSE; }

HRESULT ControlBase::Load(IStream* stream) {
    if (!stream) return E_POINTER;
    // The extent is read along with the properties, just as Save() writes it. A failed load leaves
    // the dirty flag as it was.
    HRESULT hr = load_properties(stream, *cls_.dispatch, table_self(), cls_.property_map, &extent_);
    if (SUCCEEDED(hr)) dirty_ = false;
    return hr;
}

HRESULT ControlBase::Save(IStream* stream, BOOL clear_dirty) {
    if (!stream) return E_POINTER;
    HRESULT hr = save_properties(stream, *cls_.dispatch, table_self(), cls_.property_map, extent_);
    // The flag is kept when saving fails or when the caller asked for a mere copy.
    if (SUCCEEDED(hr) && clear_dirty) dirty_ = false;
    return hr;
}

HRESULT ControlBase::GetSizeMax(ULARGE_INTEGER* size) {
    if (size) size->QuadPart = 0;
    return E_NOTIMPL;
}

HRESULT ControlBase::InitNew() { return S_OK; }

// ---- IOleControl

HRESULT ControlBase::GetControlInfo(CONTROLINFO*) { return E_NOTIMPL; }
HRESULT ControlBase::OnMnemonic(MSG*) { return E_NOTIMPL; }

HRESULT ControlBase::OnAmbientPropertyChange(DISPID dispid) {
    // DISPID_UNKNOWN means that more than one property may have changed, so the cached mode is
    // read again then too. This happens before the hook below, which therefore sees the new mode.
    if (dispid == DISPID_AMBIENT_USERMODE || dispid == DISPID_UNKNOWN) refresh_user_mode();
    control_ambient_changed(dispid);
    return S_OK;
}

HRESULT ControlBase::FreezeEvents(BOOL freeze) {
    // Freezes nest, so each needs its own unfreeze; a surplus unfreeze leaves the count at 0.
    if (freeze) ++freeze_count_;
    else if (freeze_count_ > 0) --freeze_count_;
    return S_OK;
}

// ---- IOleObject

HRESULT ControlBase::SetClientSite(IOleClientSite* site) {
    client_site_ = site;
    // The cached mode belongs to the previous site. With a null site the query fails and the cache
    // is left empty.
    refresh_user_mode();
    return S_OK;
}

HRESULT ControlBase::GetClientSite(IOleClientSite** site) {
    if (!site) return E_POINTER;
    return client_site_.copy_to(site);
}

HRESULT ControlBase::SetHostNames(LPCOLESTR, LPCOLESTR) { return S_OK; }

HRESULT ControlBase::Close(DWORD save_option) {
    // The client site is kept, so the control can be activated again. A container that is finished
    // with it also calls SetClientSite(nullptr).
    InPlaceDeactivate();
    // Only this option leads to a save request; the other close options leave unsaved changes
    // alone.
    if (dirty_ && client_site_ && save_option == OLECLOSE_SAVEIFDIRTY) client_site_->SaveObject();
    return S_OK;
}

HRESULT ControlBase::SetMoniker(DWORD, IMoniker*) { return E_NOTIMPL; }

HRESULT ControlBase::GetMoniker(DWORD, DWORD, IMoniker** moniker) {
    if (moniker) *moniker = nullptr;
    return E_NOTIMPL;
}

HRESULT ControlBase::InitFromData(IDataObject*, BOOL, DWORD) { return E_NOTIMPL; }

HRESULT ControlBase::GetClipboardData(DWORD, IDataObject** data) {
    if (data) *data = nullptr;
    return E_NOTIMPL;
}

// Sends the showing verbs to activate(), which also makes the control UI active for two of them.
HRESULT ControlBase::DoVerb(LONG verb, MSG*, IOleClientSite* active_site, LONG, HWND, LPCRECT pos) {
    switch (verb) {
    case OLEIVERB_PRIMARY:
    case OLEIVERB_SHOW:
    case OLEIVERB_INPLACEACTIVATE:
    case OLEIVERB_UIACTIVATE:
        return activate(verb, active_site, pos);
    case OLEIVERB_HIDE:
        UIDeactivate();
        // Hiding keeps the window and the in-place state, so the next showing verb only has to
        // move and show the window.
        if (window_) window_->hide();
        return S_OK;
    case OLEIVERB_DISCARDUNDOSTATE:
        return S_OK;
    default:
        // Unknown positive verbs are an object's own, and their answer is a success code; FAILED()
        // does not catch it. Unknown negative ones are standard verbs and fail.
        return verb > 0 ? OLEOBJ_S_INVALIDVERB : E_NOTIMPL;
    }
}

HRESULT ControlBase::EnumVerbs(IEnumOLEVERB** verbs) {
    if (verbs) *verbs = nullptr;
    // Tells the caller to look the verbs up in the registry.
    return OLE_S_USEREG;
}

HRESULT ControlBase::Update() { return S_OK; }
HRESULT ControlBase::IsUpToDate() { return S_OK; }

HRESULT ControlBase::GetUserClassID(CLSID* clsid) { return GetClassID(clsid); }

HRESULT ControlBase::GetUserType(DWORD, LPOLESTR* type) {
    if (type) *type = nullptr;
    return OLE_S_USEREG;
}

HRESULT ControlBase::SetExtent(DWORD aspect, SIZEL* size) {
    if (aspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
    if (!size) return E_POINTER;
    // Setting the same extent again does not mark the control as changed. The window is not
    // resized here; that is done by SetObjectRects().
    if (size->cx != extent_.cx || size->cy != extent_.cy) dirty_ = true;
    extent_ = *size;
    return S_OK;
}

HRESULT ControlBase::GetExtent(DWORD aspect, SIZEL* size) {
    if (aspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
    if (!size) return E_POINTER;
    *size = extent_;
    return S_OK;
}

HRESULT ControlBase::Advise(IAdviseSink*, DWORD* connection) {
    if (connection) *connection = 0;
    return E_NOTIMPL;
}
HRESULT ControlBase::Unadvise(DWORD) { return E_NOTIMPL; }
HRESULT ControlBase::EnumAdvise(IEnumSTATDATA** advise) {
    if (advise) *advise = nullptr;
    return E_NOTIMPL;
}

HRESULT ControlBase::GetMiscStatus(DWORD, DWORD* status) {
    if (!status) return E_POINTER;
    *status = cls_.misc_status;
    return S_OK;
}

HRESULT ControlBase::SetColorScheme(LOGPALETTE*) { return E_NOTIMPL; }

// ---- in-place activation

HRESULT ControlBase::activate(LONG verb, IOleClientSite* active_site, LPCRECT pos) {
    // The site passed with the verb is used only when none has been set.
    if (!client_site_ && active_site) client_site_ = active_site;
    if (!client_site_) return E_UNEXPECTED;
    // The site is asked only when activity starts. Later verbs skip this and go on to the window
    // and the UI state.
    if (!in_place_active_) {
        ComPtr<IOleInPlaceSite> site = client_site_.as<IOleInPlaceSite>();
        if (!site) return E_NOINTERFACE;
        // A refusal is S_FALSE, which is a success code, so FAILED() would miss it.
        if (site->CanInPlaceActivate() != S_OK) return E_FAIL;
        HRESULT hr = site->OnInPlaceActivate();
        if (FAILED(hr)) return hr;
        // Stored only after the site has accepted, so OnInPlaceDeactivate is sent only to a site
        // that agreed to OnInPlaceActivate.
        in_place_site_ = site;
        in_place_active_ = true;
    }
    HWND parent = 0;
    if (FAILED(in_place_site_->GetWindow(&parent)) || parent == 0) {
        trace("control: the site gives no parent window");
        // The site already believes the control is active; deactivating sends it the matching
        // notice and resets the state.
        InPlaceDeactivate();
        return E_FAIL;
    }
    RECT site_pos{}, clip{};
    OLEINPLACEFRAMEINFO info{sizeof(OLEINPLACEFRAMEINFO), FALSE, 0, nullptr, 0};
    // Lets go of the pointers from an earlier activation before put() receives new ones.
    frame_.reset();
    doc_.reset();
    in_place_site_->GetWindowContext(frame_.put(), doc_.put(), &site_pos, &clip, &info);
    // The caller's rectangle wins over the one the site reported, which serves only when pos is
    // null.
    const RECT& where = pos ? *pos : site_pos;
    if (!window_) {
        if (!create_window(parent, where)) {
            InPlaceDeactivate();
            return E_FAIL;
        }
    } else {
        SetObjectRects(&where, &clip);
        window_->show();
    }
    if ((verb == OLEIVERB_UIACTIVATE || verb == OLEIVERB_PRIMARY) && !ui_active_) {
        // Set before the callbacks, so a verb that comes in from one of them does not announce UI
        // activation twice.
        ui_active_ = true;
        in_place_site_->OnUIActivate();
        if (frame_) frame_->SetActiveObject(static_cast<IOleInPlaceActiveObject*>(this), nullptr);
        if (doc_) doc_->SetActiveObject(static_cast<IOleInPlaceActiveObject*>(this), nullptr);
    }
    client_site_->ShowObject();
    return S_OK;
}

// Creates the hidden child window, connects its X events to the message queue, runs the creation
// messages and only then shows it. It returns false if any step fails or if the control destroys
// the window while handling those messages.
bool ControlBase::create_window(HWND parent, const RECT& pos) {
    connection_ = thread_x11_connection();
    if (!connection_) {
        trace("control: no X server for the control window");
        return false;
    }
    X11WindowOptions opts;
    opts.parent = parent;
    opts.x = pos.left;
    opts.y = pos.top;
    // X refuses windows of zero width or height, so an empty or inverted rectangle becomes 1 by 1.
    opts.width = std::max<LONG>(1, pos.right - pos.left);
    opts.height = std::max<LONG>(1, pos.bottom - pos.top);
    opts.visible = false;
    window_ = X11Window::create(connection_, opts);
    if (!window_) {
        trace("control: cannot create a child of window 0x%lx", parent);
        return false;
    }
    pos_ = pos;
    // Both this procedure and the event handler below capture this, so destroy_window() has to run
    // before the control is gone.
    hwnd_ = attach_message_window(window_->id(), [this](HWND, UINT m, WPARAM w, LPARAM l) {
        return window_proc(m, w, l);
    });
    if (!hwnd_) {
        window_.reset();
        return false;
    }
    // Remembers which window these callbacks were made for; hwnd_ may be 0 or belong to a newer
    // window by the time they run.
    const HWND self = hwnd_;
    window_->set_handler([this, self](X11Window&, const X11Event& e) {
        if (e.type == X11EventType::Destroyed) {
            // Gone with its parent: the control still hears WM_DESTROY.
            if (hwnd_ == self) destroy_window();
            return;
        }
        post_as_message(self, e);
    });
    // As CreateWindow does: WM_CREATE, then the first WM_SIZE; X reports no
    // size for a new window.
    window_proc(WM_CREATE, 0, 0);
    // The WM_CREATE handler may have destroyed the window again, in which case there is nothing
    // left to size.
    if (hwnd_ == self)
        window_proc(WM_SIZE, SIZE_RESTORED, MAKELPARAM(static_cast<int>(opts.width), static_cast<int>(opts.height)));
    if (!window_) return false;
    window_->show();
    connection_->flush();
    return true;
}

// Ends the message window first and the X window second, and does nothing when no window is
// attached.
void ControlBase::destroy_window() {
    if (!hwnd_) return;
    const HWND h = hwnd_;
    // hwnd_ and window_ are still set here, so a WM_DESTROY handler can use the window one last
    // time.
    DestroyWindow(h);  // the procedure gets WM_DESTROY
    hwnd_ = 0;
    if (window_) {
        // Without the handler, the Destroyed event of this very window cannot come back into the
        // control.
        window_->set_handler(nullptr);
        window_.reset();
    }
    if (connection_) connection_->flush();
}

LRESULT ControlBase::window_proc(UINT msg, WPARAM wParam, LPARAM lParam) {
    // A handler may release the last reference to the control.
    ComPtr<IUnknown> keep(self_unknown());
    // The control's own handler goes first. It sets handled to stop the default treatment, which
    // covers only painting and resizing.
    bool handled = false;
    LRESULT r = control_message(msg, wParam, lParam, handled);
    if (handled) return r;
    switch (msg) {
    case WM_PAINT: paint(); return 0;
    // A new size queues a full repaint instead of drawing at once, so a run of size messages can
    // end in a single paint.
    case WM_SIZE: invalidate(); return 0;
    default: return 0;
    }
}

// Draws the whole client area straight onto the window through cairo. It quits quietly when the
// window is gone or has no area.
void ControlBase::paint() {
    if (!window_ || !window_->alive()) return;
    SIZE size = window_size();
    if (size.cx <= 0 || size.cy <= 0) return;
    Display* d = window_->display();
    // The surface is described with the screen's default visual, so the window has to be using
    // that visual too.
    cairo_surface_t* surface =
        cairo_xlib_surface_create(d, window_->id(), DefaultVisual(d, DefaultScreen(d)), size.cx, size.cy);
    cairo_t* cr = cairo_create(surface);
    control_draw(cr, RECT{0, 0, size.cx, size.cy});
    cairo_destroy(cr);
    // Drawing still held by cairo must reach Xlib before XFlush can send it to the server.
    cairo_surface_flush(surface);
    cairo_surface_destroy(surface);
    XFlush(d);
}

// ---- IOleWindow, IOleInPlaceObject, IOleInPlaceActiveObject

HRESULT ControlBase::GetWindow(HWND* hwnd) {
    if (!hwnd) return E_POINTER;
    *hwnd = hwnd_;
    // Fails whenever the control has no window, which includes the time before activation and
    // after deactivation.
    return hwnd_ ? S_OK : E_FAIL;
}

HRESULT ControlBase::ContextSensitiveHelp(BOOL) { return E_NOTIMPL; }

// Undoes activate() in reverse: UI state, window, then the in-place state, with the site told
// last. A second call returns at once.
HRESULT ControlBase::InPlaceDeactivate() {
    if (!in_place_active_) return S_OK;
    UIDeactivate();
    destroy_window();
    in_place_active_ = false;
    // Takes the site out of the member before calling it, so a callback that leads back here finds
    // the control already inactive. The local reference keeps the site alive during the call.
    ComPtr<IOleInPlaceSite> site = std::move(in_place_site_);
    frame_.reset();
    doc_.reset();
    if (site) site->OnInPlaceDeactivate();
    return S_OK;
}

HRESULT ControlBase::UIDeactivate() {
    if (!ui_active_) return S_OK;
    // Cleared before the callbacks, so calling this again from one of them does nothing.
    ui_active_ = false;
    if (frame_) frame_->SetActiveObject(nullptr, nullptr);
    if (doc_) doc_->SetActiveObject(nullptr, nullptr);
    // FALSE means that no undo information is kept.
    if (in_place_site_) in_place_site_->OnUIDeactivate(FALSE);
    return S_OK;
}

// Moves the window within its parent, with the same 1 by 1 minimum as at creation. The clip
// rectangle is not applied; without a window the position is only stored.
HRESULT ControlBase::SetObjectRects(LPCRECT pos, LPCRECT) {
    if (!pos) return E_POINTER;
    pos_ = *pos;
    if (window_)
        window_->move_resize(pos->left, pos->top, std::max<LONG>(1, pos->right - pos->left),
                             std::max<LONG>(1, pos->bottom - pos->top));
    return S_OK;
}

HRESULT ControlBase::ReactivateAndUndo() { return E_NOTIMPL; }

HRESULT ControlBase::OnWindowMessage(UINT, WPARAM, LPARAM, LRESULT* result) {
    if (result) *result = 0;
    return S_FALSE;  // never windowless: the messages go to the window
}

HRESULT ControlBase::GetDropTarget(IDropTarget** target) {
    if (target) *target = nullptr;
    return E_NOTIMPL;
}

// S_FALSE means the key was not used, so the container goes on handling it.
HRESULT ControlBase::TranslateAccelerator(MSG*) { return S_FALSE; }
HRESULT ControlBase::OnFrameWindowActivate(BOOL) { return S_OK; }
HRESULT ControlBase::OnDocWindowActivate(BOOL) { return S_OK; }
HRESULT ControlBase::ResizeBorder(LPCRECT, IOleInPlaceUIWindow*, BOOL) { return S_OK; }
HRESULT ControlBase::EnableModeless(BOOL) { return S_OK; }

// ---- IViewObjectEx

HRESULT ControlBase::Draw(DWORD aspect, LONG, void*, DVTARGETDEVICE*, HDC, HDC draw_dc, LPCRECTL bounds, LPCRECTL,
                          BOOL (*)(ULONG_PTR), ULONG_PTR) {
    // Draws the control into a caller's context with the same control_draw() that paint() uses, so
    // a printed or copied view matches the window.
    if (aspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
    if (!draw_dc) return E_INVALIDARG;
    RECT r = bounds ? *bounds : RECT{0, 0, window_size().cx, window_size().cy};
    // The device context parameter carries a cairo context here, and nothing but a cairo_t may be
    // passed.
    auto* cr = static_cast<cairo_t*>(draw_dc);
    // Save and restore confine the clip to this call; otherwise the caller's later drawing would
    // be cut to these bounds.
    cairo_save(cr);
    cairo_rectangle(cr, r.left, r.top, r.right - r.left, r.bottom - r.top);
    cairo_clip(cr);
    control_draw(cr, r);
    cairo_restore(cr);
    return S_OK;
}

HRESULT ControlBase::GetColorSet(DWORD, LONG, void*, DVTARGETDEVICE*, HDC, LOGPALETTE** colors) {
    if (colors) *colors = nullptr;
    return E_NOTIMPL;
}
HRESULT ControlBase::Freeze(DWORD, LONG, void*, DWORD*) { return E_NOTIMPL; }
HRESULT ControlBase::Unfreeze(DWORD) { return E_NOTIMPL; }

HRESULT ControlBase::SetAdvise(DWORD aspects, DWORD flags, IAdviseSink* sink) {
    view_aspects_ = aspects;
    view_flags_ = flags;
    // There is room for one view sink, so a new one replaces the old and null removes it.
    view_sink_ = sink;
    return S_OK;
}

HRESULT ControlBase::GetAdvise(DWORD* aspects, DWORD* flags, IAdviseSink** sink) {
    if (aspects) *aspects = view_aspects_;
    if (flags) *flags = view_flags_;
    if (sink) view_sink_.copy_to(sink);
    return S_OK;
}

HRESULT ControlBase::GetExtent(DWORD aspect, LONG, DVTARGETDEVICE*, SIZEL* size) { return GetExtent(aspect, size); }

HRESULT ControlBase::GetRect(DWORD, RECTL*) { return E_NOTIMPL; }

HRESULT ControlBase::GetViewStatus(DWORD* status) {
    if (!status) return E_POINTER;
    *status = VIEWSTATUS_OPAQUE | VIEWSTATUS_SOLIDBKGND;
    return S_OK;
}

// Left and top edges belong to the control, right and bottom do not: with bounds from 0 to 10, x =
// 9 is a hit and x = 10 is outside.
HRESULT ControlBase::QueryHitPoint(DWORD aspect, LPCRECT bounds, POINT p, LONG, DWORD* result) {
    if (!bounds || !result) return E_POINTER;
    if (aspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
    *result = (p.x >= bounds->left && p.x < bounds->right && p.y >= bounds->top && p.y < bounds->bottom)
                  ? HITRESULT_HIT
                  : HITRESULT_OUTSIDE;
    return S_OK;
}

HRESULT ControlBase::QueryHitRect(DWORD aspect, LPCRECT bounds, LPCRECT loc, LONG, DWORD* result) {
    if (!bounds || !loc || !result) return E_POINTER;
    if (aspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
    // Rectangles that only share an edge do not overlap: with bounds ending at 10, a loc starting
    // at 10 is outside.
    bool overlap = loc->left < bounds->right && loc->right > bounds->left && loc->top < bounds->bottom &&
                   loc->bottom > bounds->top;
    *result = overlap ? HITRESULT_HIT : HITRESULT_OUTSIDE;
    return S_OK;
}

HRESULT ControlBase::GetNaturalExtent(DWORD, LONG, DVTARGETDEVICE*, HDC, DVEXTENTINFO*, SIZEL*) { return E_NOTIMPL; }

// ---- ISpecifyPropertyPages

HRESULT ControlBase::GetPages(CAUUID* pages) {
    if (!pages) return E_POINTER;
    // An empty list with S_OK says that the control has no property pages, which is not an error.
    pages->cElems = 0;
    pages->pElems = nullptr;
    return S_OK;
}

// ---- IQuickActivate

HRESULT ControlBase::QuickActivate(QACONTAINER* c, QACONTROL* q) {
    if (!c || !q) return E_POINTER;
    // Structures larger than expected are accepted, so a caller with a longer layout still works.
    if (c->cbSize < sizeof(QACONTAINER) || q->cbSize < sizeof(QACONTROL)) return E_INVALIDARG;
    SetClientSite(c->pClientSite);
    // Must follow SetClientSite(), which fills the cache by asking the site; the flag passed by
    // the container then has the last word.
    user_mode_ = (c->dwAmbientFlags & QACONTAINER_USERMODE) != 0;
    if (c->pAdviseSink) SetAdvise(DVASPECT_CONTENT, 0, c->pAdviseSink);
    // A cookie that stays 0 tells the container that this sink was not connected, and
    // Container::release() then skips the disconnect.
    q->dwEventCookie = 0;
    q->dwPropNotifyCookie = 0;
    if (c->pUnkEventSink) events_.Advise(c->pUnkEventSink, &q->dwEventCookie);
    if (c->pPropertyNotifySink) notify_.Advise(c->pPropertyNotifySink, &q->dwPropNotifyCookie);
    q->dwMiscStatus = cls_.misc_status;
    q->dwViewStatus = VIEWSTATUS_OPAQUE | VIEWSTATUS_SOLIDBKGND;
    q->dwPointerActivationPolicy = 0;
    return S_OK;
}

HRESULT ControlBase::SetContentExtent(SIZEL* size) { return SetExtent(DVASPECT_CONTENT, size); }
HRESULT ControlBase::GetContentExtent(SIZEL* size) { return GetExtent(DVASPECT_CONTENT, size); }

// ---- IConnectionPointContainer, IProvideClassInfo2, IDispatchTables

HRESULT ControlBase::EnumConnectionPoints(IEnumConnectionPoints** out) {
    return make_connection_point_enum(points_, out);
}

HRESULT ControlBase::FindConnectionPoint(REFIID riid, IConnectionPoint** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    for (ConnectionPoint* cp : points_) {
        if (cp->iid() == riid) {
            // The caller receives a counted reference and has to release it.
            cp->AddRef();
            *out = cp;
            return S_OK;
        }
    }
    return CONNECT_E_NOCONNECTION;
}

HRESULT ControlBase::GetClassInfo(ITypeInfo** info) {
    if (info) *info = nullptr;
    return E_NOTIMPL;
}

// Names the event interface, the only kind of GUID offered. Container::create() uses the answer to
// build its sink and to find the event table.
HRESULT ControlBase::GetGUID(DWORD kind, GUID* guid) {
    if (!guid) return E_POINTER;
    if (kind != GUIDKIND_DEFAULT_SOURCE_DISP_IID) {
        *guid = GUID_NULL;
        return E_INVALIDARG;
    }
    *guid = cls_.events->iid;
    return S_OK;
}

const DispatchTable* ControlBase::GetDispatchTable(REFIID riid) {
    // Plain IDispatch is answered with the main table as well, so a caller can get the member
    // names without knowing the control's own IID. An unknown IID gives null.
    if (riid == cls_.dispatch->iid || riid == IID_IDispatch) return cls_.dispatch;
    if (riid == cls_.events->iid) return cls_.events;
    return nullptr;
}

}  // namespace cvn::com
