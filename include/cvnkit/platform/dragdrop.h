// OLE drag and drop, target side: IDropTarget, IDataObject with memory
// blocks (HGLOBAL), and the registration of windows as drop targets.
//
// Drops come from other X clients by XDND (x11dnd.h). A registered window's
// IDropTarget hears DragEnter, DragOver, DragLeave and Drop with screen
// points; the IDataObject it is handed converts the source's data on
// request:
//   CF_TEXT         text (UTF-8, the ANSI code page here), NUL-terminated
//   CF_UNICODETEXT  the same text in UTF-16, NUL-terminated
//   CF_HDROP        a DROPFILES block of the file:// entries of text/uri-list
// Only TYMED_HGLOBAL and DVASPECT_CONTENT are answered.
#pragma once

#include <cstddef>

#include <cvnkit/platform/com.h>
#include <cvnkit/platform/msgwindow.h>
#include <cvnkit/platform/olecontrol.h>

// As the OLE interfaces of olecontrol.h, in the global namespace.

// ---- memory blocks
using HGLOBAL = void*;
inline constexpr UINT GMEM_MOVEABLE = 0x0002;
inline constexpr UINT GMEM_ZEROINIT = 0x0040;
inline constexpr UINT GHND = GMEM_MOVEABLE | GMEM_ZEROINIT;
// Blocks keep their size; null when out of memory.
HGLOBAL GlobalAlloc(UINT flags, std::size_t bytes);
void* GlobalLock(HGLOBAL block);
BOOL GlobalUnlock(HGLOBAL block);
std::size_t GlobalSize(HGLOBAL block);
HGLOBAL GlobalFree(HGLOBAL block);

// ---- formats and media
using CLIPFORMAT = WORD;
inline constexpr CLIPFORMAT CF_TEXT = 1;
inline constexpr CLIPFORMAT CF_UNICODETEXT = 13;
inline constexpr CLIPFORMAT CF_HDROP = 15;

inline constexpr DWORD TYMED_HGLOBAL = 1;
inline constexpr DWORD TYMED_NULL = 0;

struct FORMATETC {
    CLIPFORMAT cfFormat;
    DVTARGETDEVICE* ptd;
    DWORD dwAspect;
    LONG lindex;
    DWORD tymed;
};

struct STGMEDIUM {
    DWORD tymed;
    HGLOBAL hGlobal;
    IUnknown* pUnkForRelease;
};
// Frees the block (or releases pUnkForRelease instead) and empties the medium.
void ReleaseStgMedium(STGMEDIUM* medium);

// The head of a CF_HDROP block; the names follow at pFiles, each
// NUL-terminated, with one more NUL after the last.
struct DROPFILES {
    DWORD pFiles;
    POINT pt;
    BOOL fNC;
    BOOL fWide;  // names in UTF-16
};
static_assert(sizeof(DROPFILES) == 20);

inline constexpr DWORD DROPEFFECT_NONE = 0;
inline constexpr DWORD DROPEFFECT_COPY = 1;
inline constexpr DWORD DROPEFFECT_MOVE = 2;
inline constexpr DWORD DROPEFFECT_LINK = 4;

inline constexpr HRESULT DV_E_FORMATETC = make_hresult(0x80040064);
inline constexpr HRESULT DV_E_TYMED = make_hresult(0x80040069);
inline constexpr HRESULT OLE_E_ADVISENOTSUPPORTED = make_hresult(0x80040003);
inline constexpr HRESULT DRAGDROP_E_NOTREGISTERED = make_hresult(0x80040100);
inline constexpr HRESULT DRAGDROP_E_ALREADYREGISTERED = make_hresult(0x80040101);
inline constexpr HRESULT DRAGDROP_E_INVALIDHWND = make_hresult(0x80040102);

struct IEnumFORMATETC;

struct IDataObject : IUnknown {
    static constexpr IID iid = cvn::com::guid("0000010E-0000-0000-C000-000000000046");
    using base = IUnknown;
    virtual HRESULT GetData(FORMATETC* format, STGMEDIUM* medium) = 0;
    virtual HRESULT GetDataHere(FORMATETC* format, STGMEDIUM* medium) = 0;
    virtual HRESULT QueryGetData(FORMATETC* format) = 0;
    virtual HRESULT GetCanonicalFormatEtc(FORMATETC* in, FORMATETC* out) = 0;
    virtual HRESULT SetData(FORMATETC* format, STGMEDIUM* medium, BOOL release) = 0;
    virtual HRESULT EnumFormatEtc(DWORD direction, IEnumFORMATETC** formats) = 0;
    virtual HRESULT DAdvise(FORMATETC* format, DWORD flags, IAdviseSink* sink, DWORD* connection) = 0;
    virtual HRESULT DUnadvise(DWORD connection) = 0;
    virtual HRESULT EnumDAdvise(IEnumSTATDATA** advise) = 0;
};
inline constexpr IID IID_IDataObject = IDataObject::iid;

struct IDropTarget : IUnknown {
    static constexpr IID iid = cvn::com::guid("00000122-0000-0000-C000-000000000046");
    using base = IUnknown;
    virtual HRESULT DragEnter(IDataObject* data, DWORD key_state, POINTL pt, DWORD* effect) = 0;
    virtual HRESULT DragOver(DWORD key_state, POINTL pt, DWORD* effect) = 0;
    virtual HRESULT DragLeave() = 0;
    virtual HRESULT Drop(IDataObject* data, DWORD key_state, POINTL pt, DWORD* effect) = 0;
};
inline constexpr IID IID_IDropTarget = IDropTarget::iid;

// On the thread that owns the window (an X11 window of the thread's
// connection). The registration holds a reference to the target until
// RevokeDragDrop.
HRESULT RegisterDragDrop(HWND hwnd, IDropTarget* target);
HRESULT RevokeDragDrop(HWND hwnd);
// Whether the window is registered now (for tests and diagnostics).
bool IsDropTargetRegistered(HWND hwnd);

