// The runtime side of a windowed control (as the ActiveX control framework
// gives it): site handling, in-place activation into an X11 child window of
// the site's window, the control window's messages, ambient properties,
// events and property-change notices through connection points, drawing and
// persistence of the property map.
//
//   class CThing : public cvn::com::DispatchImpl<CThing, IThing>,
//                  public cvn::com::Control<CThing> {
//   public:
//       using interfaces = cvn::com::ControlInterfaces<IThing>;
//       static const cvn::com::ControlClass& control_class();  // ids, tables, property map
//       static const cvn::com::DispatchTable& dispatch_table();
//       // Optional hooks:
//       LRESULT on_message(UINT msg, WPARAM w, LPARAM l, bool& handled);  // the window procedure
//       void on_draw(cairo_t* cr, const RECT& bounds);   // the framework's drawing (WM_PAINT, Draw)
//       void on_ambient_changed(DISPID dispid);
//       void on_final_release();                          // after the window is gone
//   };
//
// The control window is created on the container's thread when the site
// activates the control in place; its messages (WM_CREATE, WM_SIZE,
// WM_PAINT, WM_SHOWWINDOW, mouse and wheel messages, WM_TIMER, private
// WM_USER messages posted or sent by workers, WM_DESTROY) reach on_message
// through that thread's run loop. Its HWND is its X11 window id.
#pragma once

#include <memory>
#include <optional>

#include <cvnkit/platform/connpoint.h>
#include <cvnkit/platform/dispatch.h>
#include <cvnkit/platform/olecontrol.h>
#include <cvnkit/platform/persist.h>

typedef struct _cairo cairo_t;
typedef struct _XDisplay Display;  // the same typedef as <X11/Xlib.h>

namespace cvn::platform {
class X11Window;
class X11Connection;
}  // namespace cvn::platform

namespace cvn::com {

// What the framework needs to know of a control class.
struct ControlClass {
    CLSID clsid;
    const DispatchTable* dispatch;  // the dual interface
    const DispatchTable* events;    // the default source (event) interface
    std::span<const PropertyEntry> property_map;
    DWORD misc_status = OLEMISC_RECOMPOSEONRESIZE | OLEMISC_CANTLINKINSIDE | OLEMISC_INSIDEOUT |
                        OLEMISC_ACTIVATEWHENVISIBLE | OLEMISC_SETCLIENTSITEFIRST;
    SIZE extent = {5080, 5080};  // initial extent, HIMETRIC (0.01 mm)
};

// HIMETRIC extents and pixels at 96 dots per inch.
constexpr LONG himetric_to_pixels(LONG himetric) { return (himetric * 96 + 1270) / 2540; }
constexpr LONG pixels_to_himetric(LONG pixels) { return (pixels * 2540 + 48) / 96; }

template <class Dual, class... Extra>
using ControlInterfaces =
    Interfaces<Dual, IPersistStreamInit, IOleControl, IOleObject, IOleInPlaceActiveObject, IViewObjectEx,
               IOleInPlaceObjectWindowless, ISpecifyPropertyPages, IQuickActivate, IConnectionPointContainer,
               IProvideClassInfo2, IDispatchTables, Extra...>;

// The interfaces' behaviour, compiled once; Control<T> connects it to T.
class ControlBase : public IPersistStreamInit,
                    public IOleControl,
                    public IOleObject,
                    public IOleInPlaceActiveObject,
                    public IViewObjectEx,
                    public IOleInPlaceObjectWindowless,
                    public ISpecifyPropertyPages,
                    public IQuickActivate,
                    public IConnectionPointContainer,
                    public IProvideClassInfo2,
                    public IDispatchTables {
public:
    // ---- for the control class
    HWND hwnd() const;
    bool in_place_active() const { return in_place_active_; }
    // Client size of the control window in pixels (0 x 0 without one).
    SIZE window_size() const;
    // Asks for a WM_PAINT.
    void invalidate();
    Display* display() const;
    IOleClientSite* client_site() const { return client_site_.get(); }
    // An ambient property through the site's IDispatch.
    HRESULT get_ambient(DISPID dispid, VARIANT* value) const;
    // The container's ambient UserMode; `fallback` when it does not say.
    bool ambient_user_mode(bool fallback = true) const;
    // Events to every sink of the event interface, in declaration order.
    void fire_event(DISPID dispid, std::initializer_list<Variant> args) const;
    void fire_event(DISPID dispid, std::span<const VARIANT> args) const;
    // IPropertyNotifySink::OnChanged, and the stream becomes dirty.
    void fire_on_changed(DISPID dispid);
    bool events_frozen() const { return freeze_count_ > 0; }
    void set_dirty(bool dirty = true) { dirty_ = dirty; }
    ConnectionPoint& event_point() { return events_; }
    ConnectionPoint& notify_point() { return notify_; }
    SIZE extent_;  // HIMETRIC

    // ---- IPersistStreamInit
    HRESULT GetClassID(CLSID* clsid) override;
    HRESULT IsDirty() override;
    HRESULT Load(IStream* stream) override;
    HRESULT Save(IStream* stream, BOOL clear_dirty) override;
    HRESULT GetSizeMax(ULARGE_INTEGER* size) override;
    HRESULT InitNew() override;
    // ---- IOleControl
    HRESULT GetControlInfo(CONTROLINFO* info) override;
    HRESULT OnMnemonic(MSG* msg) override;
    HRESULT OnAmbientPropertyChange(DISPID dispid) override;
    HRESULT FreezeEvents(BOOL freeze) override;
    // ---- IOleObject
    HRESULT SetClientSite(IOleClientSite* site) override;
    HRESULT GetClientSite(IOleClientSite** site) override;
    HRESULT SetHostNames(LPCOLESTR app, LPCOLESTR object) override;
    HRESULT Close(DWORD save_option) override;
    HRESULT SetMoniker(DWORD which, IMoniker* moniker) override;
    HRESULT GetMoniker(DWORD assign, DWORD which, IMoniker** moniker) override;
    HRESULT InitFromData(IDataObject* data, BOOL creation, DWORD reserved) override;
    HRESULT GetClipboardData(DWORD reserved, IDataObject** data) override;
    HRESULT DoVerb(LONG verb, MSG* msg, IOleClientSite* active_site, LONG index, HWND parent, LPCRECT pos) override;
    HRESULT EnumVerbs(IEnumOLEVERB** verbs) override;
    HRESULT Update() override;
    HRESULT IsUpToDate() override;
    HRESULT GetUserClassID(CLSID* clsid) override;
    HRESULT GetUserType(DWORD form, LPOLESTR* type) override;
    HRESULT SetExtent(DWORD aspect, SIZEL* size) override;
    HRESULT GetExtent(DWORD aspect, SIZEL* size) override;
    HRESULT Advise(IAdviseSink* sink, DWORD* connection) override;
    HRESULT Unadvise(DWORD connection) override;
    HRESULT EnumAdvise(IEnumSTATDATA** advise) override;
    HRESULT GetMiscStatus(DWORD aspect, DWORD* status) override;
    HRESULT SetColorScheme(LOGPALETTE* palette) override;
    // ---- IOleWindow, IOleInPlaceObject(Windowless), IOleInPlaceActiveObject
    HRESULT GetWindow(HWND* hwnd) override;
    HRESULT ContextSensitiveHelp(BOOL enter) override;
    HRESULT InPlaceDeactivate() override;
    HRESULT UIDeactivate() override;
    HRESULT SetObjectRects(LPCRECT pos, LPCRECT clip) override;
    HRESULT ReactivateAndUndo() override;
    HRESULT OnWindowMessage(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
    HRESULT GetDropTarget(IDropTarget** target) override;
    HRESULT TranslateAccelerator(MSG* msg) override;
    HRESULT OnFrameWindowActivate(BOOL activate) override;
    HRESULT OnDocWindowActivate(BOOL activate) override;
    HRESULT ResizeBorder(LPCRECT border, IOleInPlaceUIWindow* window, BOOL frame) override;
    HRESULT EnableModeless(BOOL enable) override;
    // ---- IViewObjectEx
    HRESULT Draw(DWORD aspect, LONG index, void* aspect_info, DVTARGETDEVICE* device, HDC target_dc, HDC draw_dc,
                 LPCRECTL bounds, LPCRECTL window_bounds, BOOL (*cont)(ULONG_PTR), ULONG_PTR cont_arg) override;
    HRESULT GetColorSet(DWORD aspect, LONG index, void* aspect_info, DVTARGETDEVICE* device, HDC target_dc,
                        LOGPALETTE** colors) override;
    HRESULT Freeze(DWORD aspect, LONG index, void* aspect_info, DWORD* freeze) override;
    HRESULT Unfreeze(DWORD freeze) override;
    HRESULT SetAdvise(DWORD aspects, DWORD flags, IAdviseSink* sink) override;
    HRESULT GetAdvise(DWORD* aspects, DWORD* flags, IAdviseSink** sink) override;
    HRESULT GetExtent(DWORD aspect, LONG index, DVTARGETDEVICE* device, SIZEL* size) override;
    HRESULT GetRect(DWORD aspect, RECTL* rect) override;
    HRESULT GetViewStatus(DWORD* status) override;
    HRESULT QueryHitPoint(DWORD aspect, LPCRECT bounds, POINT location, LONG close_hint, DWORD* result) override;
    HRESULT QueryHitRect(DWORD aspect, LPCRECT bounds, LPCRECT location, LONG close_hint, DWORD* result) override;
    HRESULT GetNaturalExtent(DWORD aspect, LONG index, DVTARGETDEVICE* device, HDC target_dc, DVEXTENTINFO* info,
                             SIZEL* size) override;
    // ---- ISpecifyPropertyPages (no pages)
    HRESULT GetPages(CAUUID* pages) override;
    // ---- IQuickActivate
    HRESULT QuickActivate(QACONTAINER* container, QACONTROL* control) override;
    HRESULT SetContentExtent(SIZEL* size) override;
    HRESULT GetContentExtent(SIZEL* size) override;
    // ---- IConnectionPointContainer: the event interface and IPropertyNotifySink
    HRESULT EnumConnectionPoints(IEnumConnectionPoints** out) override;
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** out) override;
    // ---- IProvideClassInfo2, IDispatchTables
    HRESULT GetClassInfo(ITypeInfo** info) override;
    HRESULT GetGUID(DWORD kind, GUID* guid) override;
    const DispatchTable* GetDispatchTable(REFIID riid) override;

protected:
    explicit ControlBase(const ControlClass& cls);
    virtual ~ControlBase();

    // Hooks Control<T> fills in.
    virtual void* table_self() = 0;
    virtual LRESULT control_message(UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) = 0;
    virtual void control_draw(cairo_t* cr, const RECT& bounds) = 0;
    virtual void control_ambient_changed(DISPID dispid) = 0;

    // Destroys the window and drops site and sinks (final release).
    void shut_down();

private:
    HRESULT activate(LONG verb, IOleClientSite* site, LPCRECT pos);
    bool create_window(HWND parent, const RECT& pos);
    void destroy_window();
    LRESULT window_proc(UINT msg, WPARAM wParam, LPARAM lParam);
    void paint();
    void refresh_user_mode();
    IUnknown* self_unknown() { return static_cast<IOleObject*>(this); }

    const ControlClass& cls_;
    ComPtr<IOleClientSite> client_site_;
    ComPtr<IOleInPlaceSite> in_place_site_;
    ComPtr<IOleInPlaceFrame> frame_;
    ComPtr<IOleInPlaceUIWindow> doc_;
    ComPtr<IAdviseSink> view_sink_;
    DWORD view_aspects_ = 0;
    DWORD view_flags_ = 0;
    std::shared_ptr<cvn::platform::X11Connection> connection_;
    std::unique_ptr<cvn::platform::X11Window> window_;
    HWND hwnd_ = 0;
    RECT pos_{};
    bool in_place_active_ = false;
    bool ui_active_ = false;
    bool dirty_ = false;
    int freeze_count_ = 0;
    std::optional<bool> user_mode_;
    ConnectionPoint events_;
    ConnectionPoint notify_;
    ConnectionPoint* points_[2];
};

template <class T>
class Control : public ControlBase {
protected:
    Control() : ControlBase(T::control_class()) {}

public:
    // Run by ComObject<T> before deletion, while T is whole: the window goes
    // first (its WM_DESTROY reaches T), then T's own clean-up.
    void final_release() {
        shut_down();
        if constexpr (requires(T& t) { t.on_final_release(); }) static_cast<T*>(this)->on_final_release();
    }

private:
    void* table_self() override { return static_cast<T*>(this); }
    LRESULT control_message(UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) override {
        if constexpr (requires(T& t, bool& h) { t.on_message(msg, wParam, lParam, h); })
            return static_cast<T*>(this)->on_message(msg, wParam, lParam, handled);
        handled = false;
        return 0;
    }
    void control_draw(cairo_t* cr, const RECT& bounds) override {
        if constexpr (requires(T& t) { t.on_draw(cr, bounds); }) static_cast<T*>(this)->on_draw(cr, bounds);
    }
    void control_ambient_changed(DISPID dispid) override {
        if constexpr (requires(T& t) { t.on_ambient_changed(dispid); })
            static_cast<T*>(this)->on_ambient_changed(dispid);
    }
};

// The X11 connection of the calling thread, opened on first use (on
// $DISPLAY) and dispatched by the thread's run loop; null without a server.
std::shared_ptr<cvn::platform::X11Connection> thread_x11_connection();

}  // namespace cvn::com
