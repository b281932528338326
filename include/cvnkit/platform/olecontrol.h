// The OLE interfaces between a windowed control and its container, in the
// member order of their definitions: the object (IOleObject, IOleControl,
// in-place activation, view, quick activation, property pages) and the site
// (IOleClientSite, IOleInPlaceSite, frame and document windows).
//
// On this platform an HWND is an X11 window id (see msgwindow.h): the site's
// GetWindow gives the X11 window the control's window becomes a child of.
// An HDC handed to IViewObject::Draw is a cairo_t*.
#pragma once

#include <cvnkit/platform/connpoint.h>
#include <cvnkit/platform/dispatch.h>
#include <cvnkit/platform/msgwindow.h>
#include <cvnkit/platform/persist.h>

using HWND = cvn::platform::HWND;
using MSG = cvn::platform::MSG;
using WPARAM = cvn::platform::WPARAM;
using LPARAM = cvn::platform::LPARAM;
using LRESULT = cvn::platform::LRESULT;
using HDC = void*;  // cairo_t*
using HMENU = void*;
using HACCEL = void*;
using HOLEMENU = void*;
using HPALETTE = void*;
using RECTL = RECT;
using SIZEL = SIZE;
using LPCRECT = const RECT*;
using LPCRECTL = const RECTL*;
using OLE_COLOR = DWORD;
using ULONG_PTR = std::uintptr_t;

struct POINTL {
    LONG x;
    LONG y;
};
struct POINTF {
    FLOAT x;
    FLOAT y;
};

// Pointers to these types are all that the signatures below need, so the incomplete declarations
// suffice here. Code that calls a method through one of them or reads a field must have the full
// definition in scope.
struct IMoniker;
struct IOleContainer;
struct IDataObject;
struct IDropTarget;
struct IEnumOLEVERB;
struct IEnumSTATDATA;
struct IFont;
struct IOleUndoManager;
struct IBindHost;
struct IServiceProvider;
struct IOleControlSite;
struct DVTARGETDEVICE;
struct LOGPALETTE;
struct FORMATETC;
struct STGMEDIUM;
struct DVEXTENTINFO;

using BORDERWIDTHS = RECT;
using LPCBORDERWIDTHS = const RECT*;

// The counts alternate between the two parties that build a shared menu bar: the container fills
// elements 0, 2 and 4, the object 1, 3 and 5. Both must keep to their own slots, or the menu
// commands go to the wrong side.
struct OLEMENUGROUPWIDTHS {
    LONG width[6];
};

// The caller sets cb before the call. haccel and cAccelEntries describe the container's
// accelerators, so that an object with the focus can leave those keys to the frame.
struct OLEINPLACEFRAMEINFO {
    UINT cb;
    BOOL fMDIApp;
    HWND hwndFrame;
    HACCEL haccel;
    UINT cAccelEntries;
};

struct CONTROLINFO {
    ULONG cb;
    HACCEL hAccel;
    USHORT cAccel;
    DWORD dwFlags;
};

// A counted array under the COM ownership rule: the callee allocates pElems with the task
// allocator and the caller frees it after reading cElems entries.
struct CAUUID {
    ULONG cElems;
    GUID* pElems;
};

// Verbs of IOleObject::DoVerb.
inline constexpr LONG OLEIVERB_PRIMARY = 0;
// The predefined verbs are zero or negative; positive numbers are left for verbs that an object
// defines itself.
inline constexpr LONG OLEIVERB_SHOW = -1;
inline constexpr LONG OLEIVERB_OPEN = -2;
inline constexpr LONG OLEIVERB_HIDE = -3;
inline constexpr LONG OLEIVERB_UIACTIVATE = -4;
inline constexpr LONG OLEIVERB_INPLACEACTIVATE = -5;
inline constexpr LONG OLEIVERB_DISCARDUNDOSTATE = -6;
inline constexpr LONG OLEIVERB_PROPERTIES = -7;

inline constexpr DWORD OLECLOSE_SAVEIFDIRTY = 0;
inline constexpr DWORD OLECLOSE_NOSAVE = 1;
inline constexpr DWORD OLECLOSE_PROMPTSAVE = 2;

inline constexpr DWORD DVASPECT_CONTENT = 1;
inline constexpr DWORD USERCLASSTYPE_FULL = 1;

// Bits of one mask, reported by IOleObject::GetMiscStatus and again in QACONTROL::dwMiscStatus, so
// both answers must agree. All five together give 0x20191.
inline constexpr DWORD OLEMISC_RECOMPOSEONRESIZE = 0x1;
inline constexpr DWORD OLEMISC_CANTLINKINSIDE = 0x10;
inline constexpr DWORD OLEMISC_INSIDEOUT = 0x80;
inline constexpr DWORD OLEMISC_ACTIVATEWHENVISIBLE = 0x100;
// Asks the container to call SetClientSite before it loads or initialises the object, because
// ambient properties can be read only through a site.
inline constexpr DWORD OLEMISC_SETCLIENTSITEFIRST = 0x20000;

inline constexpr DWORD VIEWSTATUS_OPAQUE = 1;
inline constexpr DWORD VIEWSTATUS_SOLIDBKGND = 2;

// Codes, not bits: compare them with ==. The HRESULT of a hit query says only whether the query
// worked; the hit itself is in *result.
inline constexpr DWORD HITRESULT_OUTSIDE = 0;
inline constexpr DWORD HITRESULT_HIT = 3;

// dwAmbientFlags of QACONTAINER.
inline constexpr DWORD QACONTAINER_SHOWHATCHING = 0x01;
// These combine into one mask, for example USERMODE with UIDEAD gives 0x14, so test single bits
// with &.
inline constexpr DWORD QACONTAINER_SHOWGRABHANDLES = 0x02;
inline constexpr DWORD QACONTAINER_USERMODE = 0x04;
inline constexpr DWORD QACONTAINER_DISPLAYASDEFAULT = 0x08;
inline constexpr DWORD QACONTAINER_UIDEAD = 0x10;
inline constexpr DWORD QACONTAINER_AUTOCLIP = 0x20;
inline constexpr DWORD QACONTAINER_MESSAGEREFLECT = 0x40;
inline constexpr DWORD QACONTAINER_SUPPORTSMNEMONICS = 0x80;

// Ambient properties a container answers through its site's IDispatch.
inline constexpr DISPID DISPID_AMBIENT_BACKCOLOR = -701;
// Negative ids are reserved for standard members, which keeps them apart from the positive ids of
// a container's own properties. The same numbers come back through
// IOleControl::OnAmbientPropertyChange.
inline constexpr DISPID DISPID_AMBIENT_DISPLAYNAME = -702;
inline constexpr DISPID DISPID_AMBIENT_FORECOLOR = -704;
inline constexpr DISPID DISPID_AMBIENT_LOCALEID = -705;
inline constexpr DISPID DISPID_AMBIENT_MESSAGEREFLECT = -706;
inline constexpr DISPID DISPID_AMBIENT_USERMODE = -709;
inline constexpr DISPID DISPID_AMBIENT_UIDEAD = -710;

// The notifications return nothing, so a sink cannot veto or report a failure to the object that
// calls it.
struct IAdviseSink : IUnknown {
    // The iid is the published identity that QueryInterface compares, so it must not change. base
    // has to name the direct parent in the inheritance clause, here and in the interfaces below.
    static constexpr IID iid = cvn::com::guid("0000010F-0000-0000-C000-000000000046");
    using base = IUnknown;
    // Declaration order fixes the vtable slots. Inserting, removing or reordering a virtual
    // function shifts the later ones, and a caller built against the old order then calls the
    // wrong method.
    virtual void OnDataChange(FORMATETC* format, STGMEDIUM* medium) = 0;
    virtual void OnViewChange(DWORD aspect, LONG index) = 0;
    virtual void OnRename(IMoniker* moniker) = 0;
    virtual void OnSave() = 0;
    virtual void OnClose() = 0;
};

struct IOleWindow : IUnknown {
    static constexpr IID iid = cvn::com::guid("00000114-0000-0000-C000-000000000046");
    using base = IUnknown;
    virtual HRESULT GetWindow(HWND* hwnd) = 0;
    virtual HRESULT ContextSensitiveHelp(BOOL enter) = 0;
};

// Declared early because the two interfaces refer to each other: SetActiveObject takes this type,
// and its ResizeBorder takes an IOleInPlaceUIWindow.
struct IOleInPlaceActiveObject;

struct IOleInPlaceUIWindow : IOleWindow {
    static constexpr IID iid = cvn::com::guid("00000115-0000-0000-C000-000000000046");
    using base = IOleWindow;
    virtual HRESULT GetBorder(RECT* border) = 0;
    // The widths use the RECT layout but are thicknesses along the edges, not coordinates: {0, 24,
    // 0, 0} asks for 24 pixels at the top and none elsewhere. This call only asks; SetBorderSpace
    // then claims the space.
    virtual HRESULT RequestBorderSpace(LPCBORDERWIDTHS widths) = 0;
    virtual HRESULT SetBorderSpace(LPCBORDERWIDTHS widths) = 0;
    // The active object registers itself here so that the window can pass it keystrokes and
    // activation changes; it passes null when it deactivates, or the window would keep a stale
    // object.
    virtual HRESULT SetActiveObject(IOleInPlaceActiveObject* object, LPCOLESTR name) = 0;
};

struct IOleInPlaceFrame : IOleInPlaceUIWindow {
    static constexpr IID iid = cvn::com::guid("00000116-0000-0000-C000-000000000046");
    using base = IOleInPlaceUIWindow;
    // The first step of menu merging: the container adds its groups to the shared menu, the object
    // adds its own, SetMenu installs the result, and RemoveMenus takes the container's groups out
    // again on deactivation.
    virtual HRESULT InsertMenus(HMENU shared, OLEMENUGROUPWIDTHS* widths) = 0;
    virtual HRESULT SetMenu(HMENU shared, HOLEMENU ole_menu, HWND active_object) = 0;
    virtual HRESULT RemoveMenus(HMENU shared) = 0;
    virtual HRESULT SetStatusText(LPCOLESTR text) = 0;
    virtual HRESULT EnableModeless(BOOL enable) = 0;
    virtual HRESULT TranslateAccelerator(MSG* msg, WORD id) = 0;
};

struct IOleClientSite : IUnknown {
    static constexpr IID iid = cvn::com::guid("00000118-0000-0000-C000-000000000046");
    using base = IUnknown;
    virtual HRESULT SaveObject() = 0;
    virtual HRESULT GetMoniker(DWORD assign, DWORD which, IMoniker** moniker) = 0;
    virtual HRESULT GetContainer(IOleContainer** container) = 0;
    virtual HRESULT ShowObject() = 0;
    virtual HRESULT OnShowWindow(BOOL show) = 0;
    virtual HRESULT RequestNewObjectLayout() = 0;
};

struct IOleInPlaceSite : IOleWindow {
    static constexpr IID iid = cvn::com::guid("00000119-0000-0000-C000-000000000046");
    using base = IOleWindow;
    // A refusal is S_FALSE, which SUCCEEDED also accepts, so compare the result with S_OK.
    virtual HRESULT CanInPlaceActivate() = 0;
    // Activation goes in steps: CanInPlaceActivate, this call, then OnUIActivate if the object
    // also takes the user interface. Deactivation runs backwards, OnUIDeactivate before
    // OnInPlaceDeactivate.
    virtual HRESULT OnInPlaceActivate() = 0;
    virtual HRESULT OnUIActivate() = 0;
    // frame and doc come back as references that the caller releases; doc is null when the
    // document window is the frame itself. The caller sets info->cb first.
    virtual HRESULT GetWindowContext(IOleInPlaceFrame** frame, IOleInPlaceUIWindow** doc, RECT* pos, RECT* clip,
                                     OLEINPLACEFRAMEINFO* info) = 0;
    virtual HRESULT Scroll(SIZE extent) = 0;
    virtual HRESULT OnUIDeactivate(BOOL undoable) = 0;
    virtual HRESULT OnInPlaceDeactivate() = 0;
    virtual HRESULT DiscardUndoState() = 0;
    virtual HRESULT DeactivateAndUndo() = 0;
    // A request from the object, which does not move itself: the site decides and answers through
    // IOleInPlaceObject::SetObjectRects.
    virtual HRESULT OnPosRectChange(LPCRECT pos) = 0;
};

struct IOleObject : IUnknown {
    static constexpr IID iid = cvn::com::guid("00000112-0000-0000-C000-000000000046");
    using base = IUnknown;
    // Object and site usually hold references to each other, so the container passes null at the
    // end to break the cycle.
    virtual HRESULT SetClientSite(IOleClientSite* site) = 0;
    virtual HRESULT GetClientSite(IOleClientSite** site) = 0;
    virtual HRESULT SetHostNames(LPCOLESTR app, LPCOLESTR object) = 0;
    virtual HRESULT Close(DWORD save_option) = 0;
    virtual HRESULT SetMoniker(DWORD which, IMoniker* moniker) = 0;
    virtual HRESULT GetMoniker(DWORD assign, DWORD which, IMoniker** moniker) = 0;
    virtual HRESULT InitFromData(IDataObject* data, BOOL creation, DWORD reserved) = 0;
    virtual HRESULT GetClipboardData(DWORD reserved, IDataObject** data) = 0;
    // pos is in the coordinates of parent, the window that the object's own window is placed in.
    virtual HRESULT DoVerb(LONG verb, MSG* msg, IOleClientSite* active_site, LONG index, HWND parent,
                           LPCRECT pos) = 0;
    virtual HRESULT EnumVerbs(IEnumOLEVERB** verbs) = 0;
    virtual HRESULT Update() = 0;
    virtual HRESULT IsUpToDate() = 0;
    virtual HRESULT GetUserClassID(CLSID* clsid) = 0;
    virtual HRESULT GetUserType(DWORD form, LPOLESTR* type) = 0;
    // Sizes are in HIMETRIC units of 0.01 mm, not pixels: at 96 dpi, 96 pixels are one inch, or
    // 2540 units.
    virtual HRESULT SetExtent(DWORD aspect, SIZEL* size) = 0;
    virtual HRESULT GetExtent(DWORD aspect, SIZEL* size) = 0;
    // *connection receives the token that Unadvise needs later, so the caller must keep it for as
    // long as the sink is registered.
    virtual HRESULT Advise(IAdviseSink* sink, DWORD* connection) = 0;
    virtual HRESULT Unadvise(DWORD connection) = 0;
    virtual HRESULT EnumAdvise(IEnumSTATDATA** advise) = 0;
    virtual HRESULT GetMiscStatus(DWORD aspect, DWORD* status) = 0;
    virtual HRESULT SetColorScheme(LOGPALETTE* palette) = 0;
};

struct IOleControl : IUnknown {
    static constexpr IID iid = cvn::com::guid("B196B288-BAB4-101A-B69C-00AA00341D07");
    using base = IUnknown;
    virtual HRESULT GetControlInfo(CONTROLINFO* info) = 0;
    virtual HRESULT OnMnemonic(MSG* msg) = 0;
    virtual HRESULT OnAmbientPropertyChange(DISPID dispid) = 0;
    // Calls nest: after two calls with TRUE, events flow again only at the second call with FALSE.
    virtual HRESULT FreezeEvents(BOOL freeze) = 0;
};

struct IOleInPlaceObject : IOleWindow {
    static constexpr IID iid = cvn::com::guid("00000113-0000-0000-C000-000000000046");
    using base = IOleWindow;
    virtual HRESULT InPlaceDeactivate() = 0;
    virtual HRESULT UIDeactivate() = 0;
    // The visible part is the intersection of both rectangles: pos {10, 10, 110, 60} with clip {0,
    // 0, 80, 100} leaves {10, 10, 80, 60}. Scaling follows pos alone, so clipping must not shrink
    // the content.
    virtual HRESULT SetObjectRects(LPCRECT pos, LPCRECT clip) = 0;
    virtual HRESULT ReactivateAndUndo() = 0;
};

struct IOleInPlaceObjectWindowless : IOleInPlaceObject {
    static constexpr IID iid = cvn::com::guid("1C2056CC-5EF4-101B-8BC8-00AA003E3B29");
    using base = IOleInPlaceObject;
    // S_FALSE means the object did not handle the message and the caller applies the default;
    // *result counts only with S_OK.
    virtual HRESULT OnWindowMessage(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) = 0;
    virtual HRESULT GetDropTarget(IDropTarget** target) = 0;
};

struct IOleInPlaceActiveObject : IOleWindow {
    static constexpr IID iid = cvn::com::guid("00000117-0000-0000-C000-000000000046");
    using base = IOleWindow;
    // S_OK means the key was used up; after S_FALSE the caller goes on with its normal handling of
    // the message.
    virtual HRESULT TranslateAccelerator(MSG* msg) = 0;
    virtual HRESULT OnFrameWindowActivate(BOOL activate) = 0;
    virtual HRESULT OnDocWindowActivate(BOOL activate) = 0;
    virtual HRESULT ResizeBorder(LPCRECT border, IOleInPlaceUIWindow* window, BOOL frame) = 0;
    virtual HRESULT EnableModeless(BOOL enable) = 0;
};

struct IViewObject : IUnknown {
    static constexpr IID iid = cvn::com::guid("0000010D-0000-0000-C000-000000000046");
    using base = IUnknown;
    // window_bounds matters only when drawing into a metafile and is null otherwise. cont may be
    // null; if given, a long drawing calls it with cont_arg now and then and stops when it returns
    // FALSE.
    virtual HRESULT Draw(DWORD aspect, LONG index, void* aspect_info, DVTARGETDEVICE* device, HDC target_dc,
                         HDC draw_dc, LPCRECTL bounds, LPCRECTL window_bounds, BOOL (*cont)(ULONG_PTR),
                         ULONG_PTR cont_arg) = 0;
    virtual HRESULT GetColorSet(DWORD aspect, LONG index, void* aspect_info, DVTARGETDEVICE* device, HDC target_dc,
                                LOGPALETTE** colors) = 0;
    virtual HRESULT Freeze(DWORD aspect, LONG index, void* aspect_info, DWORD* freeze) = 0;
    virtual HRESULT Unfreeze(DWORD freeze) = 0;
    // Holds a single sink, unlike IOleObject::Advise: a new one replaces the old, and null removes
    // it.
    virtual HRESULT SetAdvise(DWORD aspects, DWORD flags, IAdviseSink* sink) = 0;
    virtual HRESULT GetAdvise(DWORD* aspects, DWORD* flags, IAdviseSink** sink) = 0;
};

struct IViewObject2 : IViewObject {
    static constexpr IID iid = cvn::com::guid("00000127-0000-0000-C000-000000000046");
    using base = IViewObject;
    // Has other parameters than IOleObject::GetExtent, so a class that implements both interfaces
    // must override both and keep their answers consistent.
    virtual HRESULT GetExtent(DWORD aspect, LONG index, DVTARGETDEVICE* device, SIZEL* size) = 0;
};

struct IViewObjectEx : IViewObject2 {
    static constexpr IID iid = cvn::com::guid("3AF24292-0C96-11CE-A0CF-00AA00600AB8");
    using base = IViewObject2;
    virtual HRESULT GetRect(DWORD aspect, RECTL* rect) = 0;
    virtual HRESULT GetViewStatus(DWORD* status) = 0;
    virtual HRESULT QueryHitPoint(DWORD aspect, LPCRECT bounds, POINT location, LONG close_hint, DWORD* result) = 0;
    virtual HRESULT QueryHitRect(DWORD aspect, LPCRECT bounds, LPCRECT location, LONG close_hint,
                                 DWORD* result) = 0;
    virtual HRESULT GetNaturalExtent(DWORD aspect, LONG index, DVTARGETDEVICE* device, HDC target_dc,
                                     DVEXTENTINFO* info, SIZEL* size) = 0;
};

// Input of QuickActivate. The pointers are lent for the call, so a control takes its own reference
// on whatever it keeps.
struct QACONTAINER {
    ULONG cbSize;
    IOleClientSite* pClientSite;
    IAdviseSink* pAdviseSink;
    IPropertyNotifySink* pPropertyNotifySink;
    IUnknown* pUnkEventSink;
    DWORD dwAmbientFlags;
    OLE_COLOR colorFore;
    OLE_COLOR colorBack;
    IFont* pFont;
    IOleUndoManager* pUndoMgr;
    DWORD dwAppearance;
    LONG lcid;
    HPALETTE hpal;
    IBindHost* pBindHost;
    IOleControlSite* pOleControlSite;
    IServiceProvider* pServiceProvider;
};

// Output of QuickActivate, except that the container sets cbSize first. The two cookies let it
// disconnect its event and property sinks later.
struct QACONTROL {
    ULONG cbSize;
    DWORD dwMiscStatus;
    DWORD dwViewStatus;
    DWORD dwEventCookie;
    DWORD dwPropNotifyCookie;
    DWORD dwPointerActivationPolicy;
};

struct IQuickActivate : IUnknown {
    static constexpr IID iid = cvn::com::guid("CF51ED10-62FE-11CF-BF86-00A0C9034836");
    using base = IUnknown;
    // Joins the setting of the site, the sinks and the ambient values with the status queries in
    // one call. It comes before the control's state is loaded or initialised.
    virtual HRESULT QuickActivate(QACONTAINER* container, QACONTROL* control) = 0;
    virtual HRESULT SetContentExtent(SIZEL* size) = 0;
    virtual HRESULT GetContentExtent(SIZEL* size) = 0;
};

struct ISpecifyPropertyPages : IUnknown {
    static constexpr IID iid = cvn::com::guid("B196B28B-BAB4-101A-B69C-00AA00341D07");
    using base = IUnknown;
    virtual HRESULT GetPages(CAUUID* pages) = 0;
};
