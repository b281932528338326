// IDispatch driven by a static member table per class: names, DISPIDs and
// argument types come from the C++ member functions themselves, so a
// component lists each member once and late-bound callers reach the same
// code as early-bound ones. There are no type libraries: GetTypeInfoCount
// answers 0 and GetTypeInfo E_NOTIMPL; IDispatchTables hands the tables to
// hosts that want names (the test container prints events with them).
//
//   const cvn::com::DispatchTable& CThing::dispatch_table() {
//       using D = cvn::com::Disp<CThing>;
//       static constexpr cvn::com::Member members[] = {
//           D::propget<&CThing::get_Port>(1, "Port"),
//           D::propput<&CThing::put_Port>(1, "Port"),
//           D::retval_method<&CThing::Send>(4, "Send", "MsgType,Data,RetVal"),
//       };
//       static const cvn::com::DispatchTable table{IID_IThing, members};
//       return table;
//   }
//
// Argument types: SHORT (I2), LONG and 32-bit enums (I4), LONGLONG, ULONGLONG,
// FLOAT, DOUBLE, VARIANT_BOOL, BYTE, BSTR, VARIANT (by value), IDispatch*,
// IUnknown* and interfaces derived from them; a pointer to any of these is an
// [out] (or [in,out]) argument, and with retval_method the last pointer is
// the [out,retval] value handed back in Invoke's result.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <cvnkit/platform/variant.h>

using DISPID = LONG;

inline constexpr DISPID DISPID_UNKNOWN = -1;
inline constexpr DISPID DISPID_VALUE = 0;
inline constexpr DISPID DISPID_PROPERTYPUT = -3;
inline constexpr DISPID DISPID_NEWENUM = -4;

inline constexpr WORD DISPATCH_METHOD = 0x1;
inline constexpr WORD DISPATCH_PROPERTYGET = 0x2;
inline constexpr WORD DISPATCH_PROPERTYPUT = 0x4;
inline constexpr WORD DISPATCH_PROPERTYPUTREF = 0x8;

inline constexpr LCID LOCALE_USER_DEFAULT = 0x400;
inline constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x800;

struct DISPPARAMS {
    VARIANTARG* rgvarg;        // arguments in reverse order
    DISPID* rgdispidNamedArgs;  // DISPIDs of the first cNamedArgs entries of rgvarg
    UINT cArgs;
    UINT cNamedArgs;
};

struct EXCEPINFO {
    WORD wCode;
    WORD wReserved;
    BSTR bstrSource;
    BSTR bstrDescription;
    BSTR bstrHelpFile;
    DWORD dwHelpContext;
    void* pvReserved;
    HRESULT (*pfnDeferredFillIn)(EXCEPINFO*);
    SCODE scode;
};

struct ITypeInfo;  // never implemented: there are no type libraries

struct IDispatch : IUnknown {
    static constexpr IID iid = cvn::com::guid("00020400-0000-0000-C000-000000000046");
    using base = IUnknown;
    virtual HRESULT GetTypeInfoCount(UINT* count) = 0;
    virtual HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) = 0;
    virtual HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) = 0;
    virtual HRESULT Invoke(DISPID member, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params,
                           VARIANT* result, EXCEPINFO* excep, UINT* arg_err) = 0;
};
inline constexpr IID IID_IDispatch = IDispatch::iid;

struct IProvideClassInfo : IUnknown {
    static constexpr IID iid = cvn::com::guid("B196B283-BAB4-101A-B69C-00AA00341D07");
    using base = IUnknown;
    virtual HRESULT GetClassInfo(ITypeInfo** info) = 0;
};

inline constexpr DWORD GUIDKIND_DEFAULT_SOURCE_DISP_IID = 1;

struct IProvideClassInfo2 : IProvideClassInfo {
    static constexpr IID iid = cvn::com::guid("A6BC3AC0-DBAA-11CE-9DE3-00AA004BB851");
    using base = IProvideClassInfo;
    virtual HRESULT GetGUID(DWORD kind, GUID* guid) = 0;
};

struct ISupportErrorInfo : IUnknown {
    static constexpr IID iid = cvn::com::guid("DF0B3D60-548F-101B-8E65-08002B2BA6E4");
    using base = IUnknown;
    virtual HRESULT InterfaceSupportsErrorInfo(REFIID riid) = 0;
};

namespace cvn::com {

inline constexpr std::size_t kMaxDispArgs = 16;

enum class Dir : std::uint8_t { in, out, retval };

struct ParamInfo {
    VARTYPE vt;  // VT_BYREF|... for [out] and [out,retval]
    Dir dir;
};

// Converted arguments reach the member through this signature: args holds one
// entry per non-retval parameter in declaration order (null: an optional
// argument left out); on a conversion failure *bad_param is the parameter's
// index.
using InvokeThunk = HRESULT (*)(void* self, const VARIANT* const* args, VARIANT* result, UINT* bad_param);

struct Member {
    DISPID dispid;
    const char* name;
    WORD kind;  // DISPATCH_METHOD, DISPATCH_PROPERTYGET or DISPATCH_PROPERTYPUT
    const ParamInfo* params;
    std::uint8_t param_count;  // with the retval
    std::uint8_t optional;     // trailing [in] VARIANT parameters that may be left out
    const char* param_names;   // "Code,Info" (for named arguments), or null
    InvokeThunk invoke;        // null in event tables

    constexpr bool has_retval() const { return param_count > 0 && params[param_count - 1].dir == Dir::retval; }
    constexpr unsigned arg_count() const { return param_count - (has_retval() ? 1u : 0u); }
    // Position of a parameter name (case-insensitive), or -1.
    int param_index(std::u16string_view name) const;
};

// An extra name GetIDsOfNames accepts (get_Port, an argument name...).
struct NameAlias {
    const char* name;
    DISPID dispid;
};

struct DispatchOptions {
    // Named arguments map by position (as a type library's parameter ids do);
    // without them any named argument but DISPID_PROPERTYPUT gives
    // DISP_E_NONAMEDARGS.
    bool named_args = true;
    // An [in] VARIANT passed as VT_BYREF|VT_VARIANT reaches the member as the
    // variant it points at (otherwise as the reference itself).
    bool deref_variants = false;
};

struct DispatchTable {
    IID iid;
    std::span<const Member> members;
    DispatchOptions options{};
    std::span<const NameAlias> aliases{};

    // A member of this DISPID whose kind is one of `kinds`.
    const Member* find(DISPID dispid, WORD kinds) const;
    // The first member of that name (case-insensitive).
    const Member* find(std::string_view name) const;
    const Member* find(std::u16string_view name) const;
    // Name of a DISPID for traces and the test container; "" when unknown.
    const char* name_of(DISPID dispid) const;

    HRESULT get_ids_of_names(LPOLESTR* names, UINT count, DISPID* ids) const;
    // *result is overwritten, not freed: pass an empty VARIANT, as every
    // caller of IDispatch::Invoke does.
    HRESULT invoke(void* self, DISPID dispid, WORD flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* excep, UINT* arg_err) const;
};

// Our own interface: the member tables behind an object's IDispatch and its
// event interface, for hosts that print or look up names.
struct IDispatchTables : IUnknown {
    static constexpr IID iid = guid("59C4891D-2254-4C2E-82BA-93B5E2867258");
    using base = IUnknown;
    // Null when the object has no table for that interface.
    virtual const DispatchTable* GetDispatchTable(REFIID riid) = 0;
};

// ---------------------------------------------------------------- argument slots

namespace detail {

template <class T>
struct MethodTraits;
template <class C, class... A>
struct MethodTraits<HRESULT (C::*)(A...)> {
    using args = std::tuple<A...>;
    static constexpr std::size_t count = sizeof...(A);
};

template <class T>
using Plain = std::remove_cv_t<T>;

template <class T>
constexpr bool is_interface_ptr =
    std::is_pointer_v<T> && std::is_base_of_v<IUnknown, std::remove_pointer_t<T>>;

// A pointer parameter that is an [out] or [in,out] argument (BSTR is a
// pointer too, but an [in] string).
template <class T>
constexpr bool is_out_ptr = std::is_pointer_v<T> && !is_interface_ptr<T> && !std::is_same_v<T, BSTR>;

template <class T>
constexpr VARTYPE scalar_vt() {
    if constexpr (std::is_enum_v<T> && !std::is_same_v<T, VARIANT_BOOL>) {
        static_assert(sizeof(T) == 4, "enumerations travel as VT_I4");
        return VT_I4;
    } else {
        return vt_of<T>::value;
    }
}

template <class T>
constexpr VARTYPE in_vt() {
    if constexpr (is_interface_ptr<T>) {
        using I = std::remove_pointer_t<T>;
        return std::is_base_of_v<IDispatch, I> ? VT_DISPATCH : VT_UNKNOWN;
    } else {
        return scalar_vt<T>();
    }
}

template <class A, bool Retval>
constexpr ParamInfo param_info() {
    if constexpr (Retval) {
        static_assert(std::is_pointer_v<A>, "[out,retval] is a pointer");
        return {static_cast<VARTYPE>(VT_BYREF | scalar_vt<Plain<std::remove_pointer_t<A>>>()), Dir::retval};
    } else if constexpr (is_out_ptr<A>) {
        return {static_cast<VARTYPE>(VT_BYREF | scalar_vt<Plain<std::remove_pointer_t<A>>>()), Dir::out};
    } else {
        return {in_vt<A>(), Dir::in};
    }
}

// Reads a scalar of type T out of a variant that holds exactly vt_of<T>.
template <class T>
T read_scalar(const VARIANT& v) {
    if constexpr (std::is_enum_v<T> && !std::is_same_v<T, VARIANT_BOOL>) return static_cast<T>(v.lVal);
    else if constexpr (std::is_same_v<T, CHAR>) return v.cVal;
    else if constexpr (std::is_same_v<T, BYTE>) return v.bVal;
    else if constexpr (std::is_same_v<T, SHORT>) return v.iVal;
    else if constexpr (std::is_same_v<T, USHORT>) return v.uiVal;
    else if constexpr (std::is_same_v<T, LONG>) return v.lVal;
    else if constexpr (std::is_same_v<T, ULONG>) return v.ulVal;
    else if constexpr (std::is_same_v<T, LONGLONG>) return v.llVal;
    else if constexpr (std::is_same_v<T, ULONGLONG>) return v.ullVal;
    else if constexpr (std::is_same_v<T, FLOAT>) return v.fltVal;
    else if constexpr (std::is_same_v<T, DOUBLE>) return v.dblVal;
    else if constexpr (std::is_same_v<T, VARIANT_BOOL>) return v.boolVal;
    else static_assert(sizeof(T) == 0, "unsupported argument type");
}

// Stores a scalar (or takes ownership of a BSTR / VARIANT) into an empty variant.
template <class T>
void write_value(VARIANT* out, T& value) {
    if constexpr (std::is_same_v<T, VARIANT>) {
        *out = value;
        VariantInit(&value);
    } else if constexpr (std::is_same_v<T, BSTR>) {
        out->vt = VT_BSTR;
        out->bstrVal = std::exchange(value, nullptr);
    } else {
        out->vt = scalar_vt<T>();
        if constexpr (std::is_enum_v<T> && !std::is_same_v<T, VARIANT_BOOL>) out->lVal = static_cast<LONG>(value);
        else if constexpr (std::is_same_v<T, CHAR>) out->cVal = value;
        else if constexpr (std::is_same_v<T, BYTE>) out->bVal = value;
        else if constexpr (std::is_same_v<T, SHORT>) out->iVal = value;
        else if constexpr (std::is_same_v<T, USHORT>) out->uiVal = value;
        else if constexpr (std::is_same_v<T, LONG>) out->lVal = value;
        else if constexpr (std::is_same_v<T, ULONG>) out->ulVal = value;
        else if constexpr (std::is_same_v<T, LONGLONG>) out->llVal = value;
        else if constexpr (std::is_same_v<T, ULONGLONG>) out->ullVal = value;
        else if constexpr (std::is_same_v<T, FLOAT>) out->fltVal = value;
        else if constexpr (std::is_same_v<T, DOUBLE>) out->dblVal = value;
        else if constexpr (std::is_same_v<T, VARIANT_BOOL>) out->boolVal = value;
    }
}

// Converts an argument to `vt` into `out` (owned); DISP_E_TYPEMISMATCH when
// the Automation rules refuse it.
HRESULT coerce_arg(const VARIANT* arg, VARTYPE vt, VARIANT* out);

template <class A, bool Retval, class = void>
struct Slot;

// [in] scalars and enumerations.
template <class A>
struct Slot<A, false, std::enable_if_t<!std::is_pointer_v<A> && !std::is_same_v<A, VARIANT>>> {
    A value{};
    HRESULT load(const VARIANT* arg) {
        if (!arg) return DISP_E_PARAMNOTOPTIONAL;
        Variant tmp;
        HRESULT hr = coerce_arg(arg, scalar_vt<A>(), &tmp);
        if (SUCCEEDED(hr)) value = read_scalar<A>(tmp);
        return hr;
    }
    A get() { return value; }
    void finish(VARIANT*) {}
};

// [in] VARIANT by value: handed over as the caller's (a missing optional
// argument arrives as VT_ERROR DISP_E_PARAMNOTFOUND).
template <>
struct Slot<VARIANT, false, void> {
    VARIANT value{};
    HRESULT load(const VARIANT* arg) {
        if (arg) {
            value = *arg;
        } else {
            value.vt = VT_ERROR;
            value.scode = DISP_E_PARAMNOTFOUND;
        }
        return S_OK;
    }
    VARIANT get() { return value; }
    void finish(VARIANT*) {}
};

// [in] BSTR, borrowed from the caller when it already is one.
template <>
struct Slot<BSTR, false, void> {
    Variant owned;
    BSTR value = nullptr;
    HRESULT load(const VARIANT* arg) {
        if (!arg) return DISP_E_PARAMNOTOPTIONAL;
        if (arg->vt == VT_BSTR) {
            value = arg->bstrVal;
            return S_OK;
        }
        HRESULT hr = coerce_arg(arg, VT_BSTR, &owned);
        if (SUCCEEDED(hr)) value = owned.bstrVal;
        return hr;
    }
    BSTR get() { return value; }
    void finish(VARIANT*) {}
};

// [in] interface pointers, borrowed for the call.
template <class A>
struct Slot<A, false, std::enable_if_t<is_interface_ptr<A>>> {
    using I = std::remove_pointer_t<A>;
    Variant owned;
    ComPtr<I> typed;
    HRESULT load(const VARIANT* arg) {
        if (!arg) return DISP_E_PARAMNOTOPTIONAL;
        constexpr VARTYPE vt = in_vt<A>();
        HRESULT hr = coerce_arg(arg, vt, &owned);
        if (FAILED(hr)) return hr;
        IUnknown* p = vt == VT_DISPATCH ? static_cast<IUnknown*>(owned.pdispVal) : owned.punkVal;
        if (!p) return S_OK;
        if constexpr (std::is_same_v<I, IUnknown>) {
            typed = p;
        } else {
            if (FAILED(p->QueryInterface(I::iid, typed.put_void()))) return DISP_E_TYPEMISMATCH;
        }
        return S_OK;
    }
    A get() { return typed.get(); }
    void finish(VARIANT*) {}
};

// [out] and [in,out] pointers: the caller's storage when the reference has
// the member's type; through a local value when it is a VT_BYREF|VT_VARIANT,
// which afterwards holds the result.
template <class P>
struct Slot<P, false, std::enable_if_t<is_out_ptr<P>>> {
    using T = Plain<std::remove_pointer_t<P>>;
    T local{};
    T* target = nullptr;
    VARIANT* through = nullptr;
    HRESULT load(const VARIANT* arg) {
        if (!arg) return DISP_E_PARAMNOTOPTIONAL;
        constexpr VARTYPE want = scalar_vt<T>();
        if (arg->vt == (VT_BYREF | want) && arg->byref) {
            target = static_cast<T*>(arg->byref);
            return S_OK;
        }
        if (arg->vt != (VT_BYREF | VT_VARIANT) || !arg->pvarVal) return DISP_E_TYPEMISMATCH;
        if constexpr (std::is_same_v<T, VARIANT>) {
            target = arg->pvarVal;
        } else {
            through = arg->pvarVal;
            // An [in,out] argument starts from what the caller holds.
            Variant start;
            if (SUCCEEDED(coerce_arg(through, want, &start))) {
                if constexpr (std::is_same_v<T, BSTR>) local = std::exchange(start.bstrVal, nullptr), start.vt = VT_EMPTY;
                else local = read_scalar<T>(start);
            }
            target = &local;
        }
        return S_OK;
    }
    P get() { return target; }
    void finish(VARIANT*) {
        if (!through) return;
        VariantClear(through);
        write_value(through, local);
    }
    ~Slot() {
        if constexpr (std::is_same_v<T, BSTR>) SysFreeString(local);
    }
};

// [out,retval]: a local value moved into Invoke's result.
template <class P>
struct Slot<P, true, void> {
    using T = Plain<std::remove_pointer_t<P>>;
    T local{};
    HRESULT load(const VARIANT*) { return S_OK; }
    P get() { return &local; }
    void finish(VARIANT* result) {
        if (result) write_value(result, local);
    }
    ~Slot() {
        if constexpr (std::is_same_v<T, BSTR>) SysFreeString(local);
        else if constexpr (std::is_same_v<T, VARIANT>) VariantClear(&local);
    }
};

template <class T, auto Fn, bool Retval>
struct Thunk {
    using Traits = MethodTraits<decltype(Fn)>;
    static constexpr std::size_t n = Traits::count;
    template <std::size_t I>
    using Arg = std::tuple_element_t<I, typename Traits::args>;
    template <std::size_t I>
    static constexpr bool is_retval = Retval && I == n - 1;

    template <std::size_t... I>
    static constexpr std::array<ParamInfo, n> make_params(std::index_sequence<I...>) {
        return {param_info<Arg<I>, is_retval<I>>()...};
    }
    static constexpr std::array<ParamInfo, n> params = make_params(std::make_index_sequence<n>{});

    template <std::size_t... I>
    static HRESULT call(T* obj, [[maybe_unused]] const VARIANT* const* args, [[maybe_unused]] VARIANT* result,
                        UINT* bad, std::index_sequence<I...>) {
        std::tuple<Slot<Arg<I>, is_retval<I>>...> slots;
        HRESULT hr = S_OK;
        [[maybe_unused]] auto load_one = [&](auto& slot, std::size_t index, bool retval) {
            if (FAILED(hr)) return;
            hr = slot.load(retval ? nullptr : args[index]);
            if (FAILED(hr) && bad) *bad = static_cast<UINT>(index);
        };
        (load_one(std::get<I>(slots), I, is_retval<I>), ...);
        if (FAILED(hr)) return hr;
        hr = (obj->*Fn)(std::get<I>(slots).get()...);
        if (SUCCEEDED(hr)) (std::get<I>(slots).finish(result), ...);
        return hr;
    }
    static HRESULT invoke(void* self, const VARIANT* const* args, VARIANT* result, UINT* bad) {
        return call(static_cast<T*>(self), args, result, bad, std::make_index_sequence<n>{});
    }
};

template <VARTYPE... V>
inline constexpr ParamInfo event_params[sizeof...(V) ? sizeof...(V) : 1] = {ParamInfo{V, Dir::in}...};

}  // namespace detail

// Builds the member rows of class T's table.
template <class T>
struct Disp {
    // A method without [out,retval]; param_names serve named arguments;
    // `optional` trailing VARIANT parameters may be left out.
    template <auto Fn>
    static constexpr Member method(DISPID id, const char* name, const char* param_names = nullptr,
                                   std::uint8_t optional = 0) {
        return row<Fn, false>(id, name, DISPATCH_METHOD, param_names, optional);
    }
    // A method whose last parameter is [out,retval].
    template <auto Fn>
    static constexpr Member retval_method(DISPID id, const char* name, const char* param_names = nullptr,
                                          std::uint8_t optional = 0) {
        return row<Fn, true>(id, name, DISPATCH_METHOD, param_names, optional);
    }
    template <auto Fn>
    static constexpr Member propget(DISPID id, const char* name) {
        static_assert(detail::Thunk<T, Fn, true>::n == 1, "a property getter has one [out,retval] parameter");
        return row<Fn, true>(id, name, DISPATCH_PROPERTYGET, nullptr, 0);
    }
    template <auto Fn>
    static constexpr Member propput(DISPID id, const char* name) {
        static_assert(detail::Thunk<T, Fn, false>::n == 1, "a property setter has one [in] parameter");
        return row<Fn, false>(id, name, DISPATCH_PROPERTYPUT, nullptr, 0);
    }

private:
    template <auto Fn, bool Retval>
    static constexpr Member row(DISPID id, const char* name, WORD kind, const char* param_names,
                                std::uint8_t optional) {
        using Th = detail::Thunk<T, Fn, Retval>;
        return {id, name, kind, Th::params.data(), static_cast<std::uint8_t>(Th::n), optional, param_names,
                &Th::invoke};
    }
};

// A row of an event (outgoing) interface's table: DISPID, name and the types
// the component fires with.
template <VARTYPE... V>
constexpr Member event(DISPID id, const char* name, const char* param_names = nullptr) {
    return {id, name, DISPATCH_METHOD, detail::event_params<V...>, static_cast<std::uint8_t>(sizeof...(V)), 0,
            param_names, nullptr};
}

// IDispatch of interface I from T::dispatch_table().
template <class T, class I>
class DispatchImpl : public I {
public:
    HRESULT GetTypeInfoCount(UINT* count) override {
        if (!count) return E_POINTER;
        *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
        if (info) *info = nullptr;
        return E_NOTIMPL;
    }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
        return T::dispatch_table().get_ids_of_names(names, count, ids);
    }
    HRESULT Invoke(DISPID member, REFIID riid, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* excep, UINT* arg_err) override {
        if (!(riid == IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
        return T::dispatch_table().invoke(static_cast<T*>(this), member, flags, params, result, excep, arg_err);
    }
};

// IProvideClassInfo2 (GetGUID gives the event interface's IID; GetClassInfo
// has no type information to give) and IDispatchTables, from
// T::dispatch_table() and, for a class with events, T::event_table().
template <class T>
class ClassInfoImpl : public IProvideClassInfo2, public IDispatchTables {
    static constexpr bool has_events = requires { T::event_table(); };

public:
    HRESULT GetClassInfo(ITypeInfo** info) override {
        if (info) *info = nullptr;
        return E_NOTIMPL;
    }
    HRESULT GetGUID(DWORD kind, GUID* guid) override {
        if (!guid) return E_POINTER;
        *guid = GUID_NULL;
        if (kind != GUIDKIND_DEFAULT_SOURCE_DISP_IID) return E_INVALIDARG;
        if constexpr (has_events) {
            *guid = T::event_table().iid;
            return S_OK;
        } else {
            return E_FAIL;
        }
    }
    const DispatchTable* GetDispatchTable(REFIID riid) override {
        if (riid == T::dispatch_table().iid || riid == IID_IDispatch) return &T::dispatch_table();
        if constexpr (has_events)
            if (riid == T::event_table().iid) return &T::event_table();
        return nullptr;
    }
};

// ISupportErrorInfo for the class's dual interface (T::dispatch_table().iid).
template <class T>
class SupportErrorInfoImpl : public ISupportErrorInfo {
public:
    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override {
        return riid == T::dispatch_table().iid ? S_OK : S_FALSE;
    }
};

// Invokes a member of any IDispatch by DISPID with arguments in declaration
// order (builds the reversed DISPPARAMS); for property puts pass
// DISPATCH_PROPERTYPUT and the one value. *result is cleared first.
HRESULT invoke(IDispatch* disp, DISPID id, WORD flags, std::span<const VARIANT> args, VARIANT* result,
               EXCEPINFO* excep = nullptr, UINT* arg_err = nullptr);
HRESULT invoke(IDispatch* disp, DISPID id, WORD flags, std::initializer_list<Variant> args, VARIANT* result);
// The DISPID of a name through GetIDsOfNames.
HRESULT dispid_of(IDispatch* disp, std::string_view name, DISPID* id);

}  // namespace cvn::com
