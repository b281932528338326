// The in-process component runtime: GUIDs, HRESULTs, IUnknown, class
// factories, creation by class id or ProgID through the registered entries,
// and the C++ helpers that implement reference counting and QueryInterface.
//
// Everything runs in one process; there is no marshalling and no apartment
// bookkeeping. Interfaces are C++ abstract classes laid out exactly as the
// component's interface definition orders its members. The Windows names
// (IUnknown, HRESULT, CoCreateInstance...) stay global, so code written
// against the component interfaces reads as it would on Windows; the helpers
// live in cvn::com.
#pragma once

#include <atomic>
#include <cstddef>
#include <new>
#include <tuple>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <cvnkit/byteio.h>

#include <cvnkit/platform/wintypes.h>

using OLECHAR = char16_t;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;
using SCODE = LONG;
using LCID = DWORD;
using SHORT = std::int16_t;
using USHORT = std::uint16_t;
using CHAR = char;
using INT = std::int32_t;
using FLOAT = float;
using DOUBLE = double;

struct GUID {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];

    friend constexpr bool operator==(const GUID& a, const GUID& b) {
        if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
        for (int i = 0; i < 8; ++i)
            if (a.Data4[i] != b.Data4[i]) return false;
        return true;
    }
};
static_assert(sizeof(GUID) == 16);
using IID = GUID;
using CLSID = GUID;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

inline constexpr GUID GUID_NULL{};
inline constexpr IID IID_NULL{};

namespace cvn::com {

namespace detail {
// The registry text of a GUID, with or without braces; false when it is none.
constexpr bool read_guid(std::string_view s, GUID* out) {
    if (s.size() == 38) {
        if (s.front() != '{' || s.back() != '}') return false;
        s = s.substr(1, 36);
    }
    if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return false;
    bool ok = true;
    auto field = [&](std::size_t pos, std::size_t digits) {
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < digits; ++i) {
            int d = cvn::hex_digit(s[pos + i]);
            if (d < 0) ok = false;
            v = (v << 4) | static_cast<std::uint32_t>(d < 0 ? 0 : d);
        }
        return v;
    };
    GUID g{};
    g.Data1 = field(0, 8);
    g.Data2 = static_cast<std::uint16_t>(field(9, 4));
    g.Data3 = static_cast<std::uint16_t>(field(14, 4));
    g.Data4[0] = static_cast<std::uint8_t>(field(19, 2));
    g.Data4[1] = static_cast<std::uint8_t>(field(21, 2));
    for (int i = 0; i < 6; ++i) g.Data4[2 + i] = static_cast<std::uint8_t>(field(24 + 2 * i, 2));
    if (ok) *out = g;
    return ok;
}
}  // namespace detail

// A GUID from its registry text, with or without braces, checked at compile
// time: guid("5C88B8E8-C3BE-4B4C-9641-D5C2BE703E37").
consteval GUID guid(std::string_view s) {
    GUID g{};
    if (!detail::read_guid(s, &g)) throw "not a GUID";
    return g;
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case, as the registry holds it.
std::string guid_to_string(const GUID& g);
// Accepts the braced and the bare form, either case.
std::optional<GUID> parse_guid(std::string_view text);

}  // namespace cvn::com

// ---------------------------------------------------------------- HRESULT

constexpr HRESULT make_hresult(std::uint32_t v) { return static_cast<HRESULT>(v); }
constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }
constexpr HRESULT HRESULT_FROM_WIN32(DWORD e) {
    return e == 0 ? 0 : make_hresult((e & 0xFFFFu) | 0x80070000u);
}

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = make_hresult(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = make_hresult(0x80004002);
inline constexpr HRESULT E_POINTER = make_hresult(0x80004003);
inline constexpr HRESULT E_ABORT = make_hresult(0x80004004);
inline constexpr HRESULT E_FAIL = make_hresult(0x80004005);
inline constexpr HRESULT E_PENDING = make_hresult(0x8000000A);
inline constexpr HRESULT E_UNEXPECTED = make_hresult(0x8000FFFF);
inline constexpr HRESULT E_ACCESSDENIED = make_hresult(0x80070005);
inline constexpr HRESULT E_HANDLE = make_hresult(0x80070006);
inline constexpr HRESULT E_OUTOFMEMORY = make_hresult(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = make_hresult(0x80070057);

inline constexpr HRESULT CLASS_E_NOAGGREGATION = make_hresult(0x80040110);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = make_hresult(0x80040111);
inline constexpr HRESULT REGDB_E_READREGDB = make_hresult(0x80040150);
inline constexpr HRESULT REGDB_E_WRITEREGDB = make_hresult(0x80040151);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = make_hresult(0x80040154);
inline constexpr HRESULT CO_E_NOTINITIALIZED = make_hresult(0x800401F0);
inline constexpr HRESULT CO_E_CLASSSTRING = make_hresult(0x800401F3);
inline constexpr HRESULT CO_E_DLLNOTFOUND = make_hresult(0x800401F8);
inline constexpr HRESULT CO_E_ERRORINDLL = make_hresult(0x800401F9);
inline constexpr HRESULT SELFREG_E_TYPELIB = make_hresult(0x80040200);
inline constexpr HRESULT SELFREG_E_CLASS = make_hresult(0x80040201);

inline constexpr HRESULT DISP_E_UNKNOWNINTERFACE = make_hresult(0x80020001);
inline constexpr HRESULT DISP_E_MEMBERNOTFOUND = make_hresult(0x80020003);
inline constexpr HRESULT DISP_E_PARAMNOTFOUND = make_hresult(0x80020004);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = make_hresult(0x80020005);
inline constexpr HRESULT DISP_E_UNKNOWNNAME = make_hresult(0x80020006);
inline constexpr HRESULT DISP_E_NONAMEDARGS = make_hresult(0x80020007);
inline constexpr HRESULT DISP_E_BADVARTYPE = make_hresult(0x80020008);
inline constexpr HRESULT DISP_E_EXCEPTION = make_hresult(0x80020009);
inline constexpr HRESULT DISP_E_OVERFLOW = make_hresult(0x8002000A);
inline constexpr HRESULT DISP_E_BADINDEX = make_hresult(0x8002000B);
inline constexpr HRESULT DISP_E_ARRAYISLOCKED = make_hresult(0x8002000D);
inline constexpr HRESULT DISP_E_BADPARAMCOUNT = make_hresult(0x8002000E);
inline constexpr HRESULT DISP_E_PARAMNOTOPTIONAL = make_hresult(0x8002000F);

inline constexpr HRESULT CONNECT_E_NOCONNECTION = make_hresult(0x80040200);
inline constexpr HRESULT CONNECT_E_ADVISELIMIT = make_hresult(0x80040201);
inline constexpr HRESULT CONNECT_E_CANNOTCONNECT = make_hresult(0x80040202);

inline constexpr HRESULT OLE_S_USEREG = make_hresult(0x00040000);
inline constexpr HRESULT OLE_E_NOCONNECTION = make_hresult(0x80040004);
inline constexpr HRESULT OLE_E_NOTRUNNING = make_hresult(0x80040005);
inline constexpr HRESULT OLE_E_INVALIDRECT = make_hresult(0x8004000D);
inline constexpr HRESULT OLE_E_NOT_INPLACEACTIVE = make_hresult(0x80040010);
inline constexpr HRESULT OLEOBJ_S_INVALIDVERB = make_hresult(0x00040180);
inline constexpr HRESULT OLEOBJ_E_NOVERBS = make_hresult(0x80040180);
inline constexpr HRESULT OLEOBJ_E_INVALIDVERB = make_hresult(0x80040181);
inline constexpr HRESULT DV_E_LINDEX = make_hresult(0x80040068);
inline constexpr HRESULT DV_E_DVASPECT = make_hresult(0x8004006B);
inline constexpr HRESULT VIEW_E_DRAW = make_hresult(0x80040140);

inline constexpr HRESULT STG_E_INVALIDFUNCTION = make_hresult(0x80030001);
inline constexpr HRESULT STG_E_INVALIDPOINTER = make_hresult(0x80030009);
inline constexpr HRESULT STG_E_WRITEFAULT = make_hresult(0x8003001D);
inline constexpr HRESULT STG_E_READFAULT = make_hresult(0x8003001E);
inline constexpr HRESULT STG_E_INVALIDPARAMETER = make_hresult(0x80030057);
inline constexpr HRESULT STG_E_MEDIUMFULL = make_hresult(0x80030070);

// ---------------------------------------------------------------- interfaces
//
// Each interface names its IID as `iid` and its parent interface as `base`,
// which is all QueryInterface needs to answer for the whole chain.

struct IUnknown {
    static constexpr IID iid = cvn::com::guid("00000000-0000-0000-C000-000000000046");
    virtual HRESULT QueryInterface(REFIID riid, void** ppv) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;
};

struct IClassFactory : IUnknown {
    static constexpr IID iid = cvn::com::guid("00000001-0000-0000-C000-000000000046");
    using base = IUnknown;
    virtual HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) = 0;
    virtual HRESULT LockServer(BOOL lock) = 0;
};

inline constexpr IID IID_IUnknown = IUnknown::iid;
inline constexpr IID IID_IClassFactory = IClassFactory::iid;

// ---------------------------------------------------------------- creation

inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
inline constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
inline constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
inline constexpr DWORD CLSCTX_SERVER = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;
inline constexpr DWORD CLSCTX_ALL = CLSCTX_SERVER | CLSCTX_INPROC_HANDLER;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
inline constexpr DWORD COINIT_MULTITHREADED = 0x0;

// Counted per thread only so that a nested call answers S_FALSE as on
// Windows; creation works without it.
HRESULT CoInitialize(void* reserved);
HRESULT CoInitializeEx(void* reserved, DWORD flags);
void CoUninitialize();

// Reads HKCR\<ProgID>\CLSID; CO_E_CLASSSTRING when the ProgID is unknown.
HRESULT CLSIDFromProgID(LPCOLESTR progid, CLSID* clsid);
// "{...}" text, or a registered ProgID, as on Windows.
HRESULT CLSIDFromString(LPCOLESTR text, CLSID* clsid);
// HKCR\CLSID\{clsid}\ProgID, allocated with CoTaskMemAlloc.
HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* progid);
int StringFromGUID2(REFGUID guid, LPOLESTR buffer, int chars);

// Looks up HKCR\CLSID\{clsid}\InprocServer32 (a relative path is taken
// from the folder of this runtime library), loads that library once per
// process and asks its DllGetClassObject. REGDB_E_CLASSNOTREG for a class that
// is not registered (or a context without CLSCTX_INPROC_SERVER).
HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void* server_info, REFIID riid, void** ppv);
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, void** ppv);
// Unloads every loaded component library whose DllCanUnloadNow answers S_OK.
void CoFreeUnusedLibraries();

void* CoTaskMemAlloc(std::size_t bytes);
void CoTaskMemFree(void* p);

// The four entry points every component library exports (see comserver.h).
using PFN_DllGetClassObject = HRESULT (*)(REFCLSID, REFIID, void**);
using PFN_DllCanUnloadNow = HRESULT (*)();
using PFN_DllRegisterServer = HRESULT (*)();
using PFN_DllUnregisterServer = HRESULT (*)();

namespace cvn::com {

// Creation from UTF-8 text: a ProgID ("Brisel.Brisel.1") or a braced CLSID.
HRESULT create_instance(std::string_view progid_or_clsid, REFIID riid, void** ppv);
std::optional<CLSID> clsid_from_progid(std::string_view progid);

template <class... I>
struct Interfaces {};

namespace detail {
template <class I>
bool iid_in_chain(REFIID riid) {
    if (riid == I::iid) return true;
    if constexpr (requires { typename I::base; })
        return iid_in_chain<typename I::base>(riid);
    else
        return false;
}

template <class T, class First, class... Rest>
void* find_interface(T* self, REFIID riid) {
    if (iid_in_chain<First>(riid)) return static_cast<First*>(self);
    if constexpr (sizeof...(Rest) > 0)
        return find_interface<T, Rest...>(self, riid);
    else
        return nullptr;
}

template <class T, class... I>
void* query_table(T* self, REFIID riid, Interfaces<I...>*) {
    if (riid == IID_IUnknown) {
        // The identity: always the first interface of the list.
        return static_cast<IUnknown*>(static_cast<std::tuple_element_t<0, std::tuple<I...>>*>(self));
    }
    return find_interface<T, I...>(self, riid);
}
// The IUnknown to count and query through: an implementation class (which
// derives from several interfaces) goes through its identity.
template <class T>
IUnknown* unknown_of(T* p) {
    if constexpr (requires { typename T::interfaces; })
        return static_cast<IUnknown*>(query_table(p, IID_IUnknown, static_cast<typename T::interfaces*>(nullptr)));
    else
        return static_cast<IUnknown*>(p);
}
}  // namespace detail


// ---------------------------------------------------------------- ComPtr

template <class T>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(std::nullptr_t) {}
    ComPtr(T* p) : p_(p) {  // NOLINT: adopts with AddRef, like CComPtr
        if (p_) detail::unknown_of(p_)->AddRef();
    }
    ComPtr(const ComPtr& o) : ComPtr(o.p_) {}
    ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    ~ComPtr() { reset(); }
    ComPtr& operator=(const ComPtr& o) {
        ComPtr(o).swap(*this);
        return *this;
    }
    ComPtr& operator=(ComPtr&& o) noexcept {
        ComPtr(std::move(o)).swap(*this);
        return *this;
    }
    ComPtr& operator=(T* p) {
        ComPtr(p).swap(*this);
        return *this;
    }
    ComPtr& operator=(std::nullptr_t) {
        reset();
        return *this;
    }

    void reset() {
        if (T* p = std::exchange(p_, nullptr)) detail::unknown_of(p)->Release();
    }
    void swap(ComPtr& o) noexcept { std::swap(p_, o.p_); }
    // Takes over a reference the caller already owns.
    void attach(T* p) {
        reset();
        p_ = p;
    }
    T* detach() { return std::exchange(p_, nullptr); }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // For out-parameters: releases what is held and hands out the slot.
    T** put() {
        reset();
        return &p_;
    }
    void** put_void() { return reinterpret_cast<void**>(put()); }

    template <class U>
    HRESULT query(ComPtr<U>* out) const {
        if (!p_) return E_POINTER;
        return detail::unknown_of(p_)->QueryInterface(U::iid, out->put_void());
    }
    template <class U>
    ComPtr<U> as() const {
        ComPtr<U> out;
        if (p_) detail::unknown_of(p_)->QueryInterface(U::iid, out.put_void());
        return out;
    }
    // Hands out a new reference.
    HRESULT copy_to(T** out) const {
        if (!out) return E_POINTER;
        *out = p_;
        if (p_) detail::unknown_of(p_)->AddRef();
        return S_OK;
    }

private:
    T* p_ = nullptr;
};

// ---------------------------------------------------------------- objects

// Objects, class factories and LockServer counts alive in the library that
// holds this copy: hidden visibility gives every component library its own
// counter, which its DllCanUnloadNow reports.
inline __attribute__((visibility("hidden"))) std::atomic<long> g_module_count{0};
inline long module_count() { return g_module_count.load(); }


// The concrete object around an implementation class T (as CComObject<T>):
// T lists what it answers for in `using interfaces = cvn::com::Interfaces<...>`
// (each interface's parents are answered too) and may define
//   HRESULT final_construct();             run once after construction
//   void final_release();                  run before deletion
//   HRESULT query_extra(REFIID, void**);   further identities (e.g. a sink IID
//                                          known only at run time)
// Reference counts are atomic; objects are deleted on the last Release.
template <class T>
class ComObject final : public T {
public:
    template <class... A>
    explicit ComObject(A&&... a) : T(std::forward<A>(a)...) {
        g_module_count.fetch_add(1);
    }
    ~ComObject() { g_module_count.fetch_sub(1); }

    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = detail::query_table(static_cast<T*>(this), riid,
                                   static_cast<typename T::interfaces*>(nullptr));
        if (!*ppv) {
            if constexpr (requires(T& t) { t.query_extra(riid, ppv); }) {
                HRESULT hr = this->query_extra(riid, ppv);
                if (SUCCEEDED(hr) && *ppv) return hr;
            }
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return static_cast<ULONG>(refs_.fetch_add(1) + 1); }
    ULONG Release() override {
        long left = refs_.fetch_sub(1) - 1;
        if (left == 0) {
            // Guards against a Release from inside final_release.
            refs_.store(1);
            if constexpr (requires(T& t) { t.final_release(); }) this->final_release();
            delete this;
        }
        return static_cast<ULONG>(left);
    }

    // Creates the object with one reference held by *out.
    template <class... A>
    static HRESULT create(ComPtr<T>* out, A&&... a) {
        auto* obj = new (std::nothrow) ComObject<T>(std::forward<A>(a)...);
        if (!obj) return E_OUTOFMEMORY;
        obj->refs_.store(1);
        if constexpr (requires(T& t) { t.final_construct(); }) {
            HRESULT hr = obj->T::final_construct();
            if (FAILED(hr)) {
                obj->Release();
                return hr;
            }
        }
        out->attach(obj);
        return S_OK;
    }
    // Creates the object and answers riid.
    template <class... A>
    static HRESULT create_as(REFIID riid, void** ppv, A&&... a) {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        ComPtr<T> obj;
        HRESULT hr = create(&obj, std::forward<A>(a)...);
        if (FAILED(hr)) return hr;
        return detail::unknown_of(obj.get())->QueryInterface(riid, ppv);
    }

private:
    std::atomic<long> refs_{0};
};

// The object's own IUnknown (the identity) from inside an implementation class.
template <class T>
IUnknown* identity(T* self) {
    return detail::unknown_of(self);
}

}  // namespace cvn::com
