// VARIANT and SAFEARRAY with the types late-bound callers pass: empty, null,
// the integer family, R4, R8, BOOL, BSTR, IDispatch, IUnknown, error codes
// (missing optional arguments), one-dimensional arrays of fixed-size
// elements (byte arrays with any lower bound) and references to all of these.
// Coercion follows the Automation rules (VariantChangeType): empty is 0, ""
// or FALSE; null converts to nothing but null; TRUE is -1; reals round to
// the nearest integer, halves to even; out-of-range values give
// DISP_E_OVERFLOW; objects convert through their value property (DISPID 0).
// Currency, dates and decimals are not supported (DISP_E_BADVARTYPE).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <cvnkit/platform/bstr.h>
#include <cvnkit/platform/com.h>

using VARTYPE = std::uint16_t;

enum VARENUM : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_CY = 6,
    VT_DATE = 7,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_UNKNOWN = 13,
    VT_DECIMAL = 14,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
    VT_ARRAY = 0x2000,
    VT_BYREF = 0x4000,
    VT_TYPEMASK = 0x0FFF,
};

// A distinct type (not a plain short) so that the dispatch tables can tell a
// BOOL argument from an I2 one; it converts to int like the Windows typedef.
enum VARIANT_BOOL : std::int16_t { VARIANT_FALSE = 0, VARIANT_TRUE = -1 };

inline constexpr USHORT VARIANT_NOVALUEPROP = 0x01;
inline constexpr USHORT VARIANT_ALPHABOOL = 0x02;

struct IDispatch;

struct SAFEARRAYBOUND {
    ULONG cElements;
    LONG lLbound;
};

struct SAFEARRAY {
    USHORT cDims;
    USHORT fFeatures;
    ULONG cbElements;
    ULONG cLocks;
    void* pvData;
    SAFEARRAYBOUND rgsabound[1];
};

inline constexpr USHORT FADF_HAVEVARTYPE = 0x0080;

struct VARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        LONGLONG llVal;
        ULONGLONG ullVal;
        LONG lVal;
        ULONG ulVal;
        INT intVal;
        UINT uintVal;
        BYTE bVal;
        CHAR cVal;
        SHORT iVal;
        USHORT uiVal;
        FLOAT fltVal;
        DOUBLE dblVal;
        VARIANT_BOOL boolVal;
        SCODE scode;
        BSTR bstrVal;
        IUnknown* punkVal;
        IDispatch* pdispVal;
        SAFEARRAY* parray;
        BYTE* pbVal;
        CHAR* pcVal;
        SHORT* piVal;
        USHORT* puiVal;
        LONG* plVal;
        ULONG* pulVal;
        INT* pintVal;
        UINT* puintVal;
        LONGLONG* pllVal;
        ULONGLONG* pullVal;
        FLOAT* pfltVal;
        DOUBLE* pdblVal;
        VARIANT_BOOL* pboolVal;
        SCODE* pscode;
        BSTR* pbstrVal;
        IUnknown** ppunkVal;
        IDispatch** ppdispVal;
        SAFEARRAY** pparray;
        VARIANT* pvarVal;
        void* byref;
    };
};
using VARIANTARG = VARIANT;

void VariantInit(VARIANT* v);
// Frees what the variant owns (string, array, interface reference) and leaves
// it VT_EMPTY. DISP_E_BADVARTYPE for an unknown type, DISP_E_ARRAYISLOCKED
// for an array still accessed; the variant is left as it was then.
HRESULT VariantClear(VARIANT* v);
// Deep copy; references (VT_BYREF) are copied as pointers.
HRESULT VariantCopy(VARIANT* dest, const VARIANT* src);
// Deep copy of what a reference points at.
HRESULT VariantCopyInd(VARIANT* dest, const VARIANT* src);
// dest may be src (converted in place). A reference is followed first.
HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, USHORT flags, VARTYPE vt);
HRESULT VariantChangeTypeEx(VARIANT* dest, const VARIANT* src, LCID lcid, USHORT flags, VARTYPE vt);

// One-dimensional arrays of fixed-size elements: VT_I1, VT_UI1, VT_I2, VT_UI2,
// VT_I4, VT_UI4, VT_INT, VT_UINT, VT_R4, VT_R8, VT_BOOL, VT_I8, VT_UI8,
// VT_ERROR. Elements start zeroed.
SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT dims, const SAFEARRAYBOUND* bounds);
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lbound, ULONG elements);
HRESULT SafeArrayDestroy(SAFEARRAY* psa);
HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** out);
UINT SafeArrayGetDim(SAFEARRAY* psa);
UINT SafeArrayGetElemsize(SAFEARRAY* psa);
HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* vt);
HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT dim, LONG* lbound);
HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT dim, LONG* ubound);
HRESULT SafeArrayLock(SAFEARRAY* psa);
HRESULT SafeArrayUnlock(SAFEARRAY* psa);
HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** data);
HRESULT SafeArrayUnaccessData(SAFEARRAY* psa);
HRESULT SafeArrayGetElement(SAFEARRAY* psa, const LONG* indices, void* value);
HRESULT SafeArrayPutElement(SAFEARRAY* psa, const LONG* indices, const void* value);

namespace cvn::com {

// The VARTYPE that carries a C++ argument type in a dispatch table.
template <class T>
struct vt_of;
template <> struct vt_of<CHAR> { static constexpr VARTYPE value = VT_I1; };
template <> struct vt_of<BYTE> { static constexpr VARTYPE value = VT_UI1; };
template <> struct vt_of<SHORT> { static constexpr VARTYPE value = VT_I2; };
template <> struct vt_of<USHORT> { static constexpr VARTYPE value = VT_UI2; };
template <> struct vt_of<LONG> { static constexpr VARTYPE value = VT_I4; };
template <> struct vt_of<ULONG> { static constexpr VARTYPE value = VT_UI4; };
template <> struct vt_of<LONGLONG> { static constexpr VARTYPE value = VT_I8; };
template <> struct vt_of<ULONGLONG> { static constexpr VARTYPE value = VT_UI8; };
template <> struct vt_of<FLOAT> { static constexpr VARTYPE value = VT_R4; };
template <> struct vt_of<DOUBLE> { static constexpr VARTYPE value = VT_R8; };
template <> struct vt_of<VARIANT_BOOL> { static constexpr VARTYPE value = VT_BOOL; };
template <> struct vt_of<BSTR> { static constexpr VARTYPE value = VT_BSTR; };
template <> struct vt_of<VARIANT> { static constexpr VARTYPE value = VT_VARIANT; };

// Bytes of a one-dimensional VT_UI1 array, held accessed (locked) for the
// life of the view. Empty and invalid when the variant is no byte array; a
// by-reference argument is followed by the caller first.
class ByteArrayView {
public:
    explicit ByteArrayView(const VARIANT& v);
    explicit ByteArrayView(SAFEARRAY* psa);
    ~ByteArrayView();
    ByteArrayView(const ByteArrayView&) = delete;
    ByteArrayView& operator=(const ByteArrayView&) = delete;

    bool valid() const { return psa_ != nullptr; }
    const BYTE* data() const { return data_; }
    std::size_t size() const { return size_; }
    LONG lower_bound() const { return lbound_; }
    std::span<const BYTE> bytes() const { return {data_, size_}; }

private:
    void init(SAFEARRAY* psa);

    SAFEARRAY* psa_ = nullptr;
    const BYTE* data_ = nullptr;
    std::size_t size_ = 0;
    LONG lbound_ = 0;
};

// A new VT_UI1 array holding a copy of the bytes; null when memory runs out.
SAFEARRAY* make_byte_array(const void* data, std::size_t size, LONG lbound = 0);

// The name of a type for traces and the test container ("VT_I4",
// "VT_ARRAY|VT_UI1", "VT_BYREF|VT_VARIANT").
std::string vartype_name(VARTYPE vt);
// A readable rendering of a value: 42, "text", TRUE, [3 bytes: 01 02 03].
std::string describe(const VARIANT& v);

// Owns one VARIANT (as CComVariant): cleared on destruction, copied deeply.
// Passes as VARIANT* / const VARIANT& where the interfaces take one.
class Variant : public VARIANT {
public:
    Variant() { VariantInit(this); }
    Variant(SHORT v) : Variant() { vt = VT_I2; iVal = v; }              // NOLINT
    Variant(LONG v) : Variant() { vt = VT_I4; lVal = v; }               // NOLINT
    Variant(LONGLONG v) : Variant() { vt = VT_I8; llVal = v; }          // NOLINT
    Variant(ULONGLONG v) : Variant() { vt = VT_UI8; ullVal = v; }       // NOLINT
    Variant(FLOAT v) : Variant() { vt = VT_R4; fltVal = v; }            // NOLINT
    Variant(DOUBLE v) : Variant() { vt = VT_R8; dblVal = v; }           // NOLINT
    Variant(VARIANT_BOOL v) : Variant() { vt = VT_BOOL; boolVal = v; }  // NOLINT
    Variant(bool v) : Variant(v ? VARIANT_TRUE : VARIANT_FALSE) {}      // NOLINT
    Variant(BYTE v) : Variant() { vt = VT_UI1; bVal = v; }              // NOLINT
    // Copies the string; a null BSTR stays a null VT_BSTR.
    Variant(const OLECHAR* s) : Variant() { vt = VT_BSTR; bstrVal = s ? SysAllocString(s) : nullptr; }  // NOLINT
    Variant(std::string_view utf8) : Variant() { vt = VT_BSTR; bstrVal = bstr_from_utf8(utf8); }      // NOLINT
    Variant(const char* utf8) : Variant(std::string_view(utf8 ? utf8 : "")) {}                          // NOLINT
    Variant(IDispatch* p);                                                                              // NOLINT
    Variant(IUnknown* p);                                                                               // NOLINT
    Variant(const VARIANT& v) : Variant() { VariantCopy(this, &v); }                                    // NOLINT
    Variant(const Variant& v) : Variant() { VariantCopy(this, &v); }
    Variant(Variant&& v) noexcept : Variant() { std::swap(*static_cast<VARIANT*>(this), static_cast<VARIANT&>(v)); }
    ~Variant() { VariantClear(this); }
    Variant& operator=(const Variant& v) {
        if (this != &v) VariantCopy(this, &v);
        return *this;
    }
    Variant& operator=(Variant&& v) noexcept {
        std::swap(*static_cast<VARIANT*>(this), static_cast<VARIANT&>(v));
        return *this;
    }

    // A VT_ERROR DISP_E_PARAMNOTFOUND: an optional argument left out.
    static Variant missing();
    static Variant null();
    static Variant error(SCODE code);
    // A byte array (VT_ARRAY|VT_UI1) holding a copy of the bytes.
    static Variant bytes(const void* data, std::size_t size, LONG lbound = 0);
    static Variant bytes(std::span<const BYTE> b, LONG lbound = 0) { return bytes(b.data(), b.size(), lbound); }
    // Takes ownership of an array, or of everything a VARIANT holds.
    static Variant adopt(SAFEARRAY* psa, VARTYPE element_vt = VT_UI1);
    static Variant adopt(VARIANT& v);
    // References (VT_BYREF) to caller-owned storage, for [in,out] arguments.
    static Variant ref(LONG* p);
    static Variant ref(SHORT* p);
    static Variant ref(VARIANT_BOOL* p);
    static Variant ref(DOUBLE* p);
    static Variant ref(FLOAT* p);
    static Variant ref(BSTR* p);
    static Variant ref(VARIANT* p);

    // Hands the content to *out (which must not own anything) and empties this.
    void detach(VARIANT* out);
    HRESULT clear() { return VariantClear(this); }
    HRESULT change_type(VARTYPE to, USHORT flags = 0) { return VariantChangeType(this, this, flags, to); }
    // Converted copies; nullopt-like defaults are the caller's to choose.
    HRESULT to_long(LONG* out) const;
    HRESULT to_double(DOUBLE* out) const;
    HRESULT to_string(std::string* utf8) const;
};

}  // namespace cvn::com
