// VARIANT life cycle and coercion by the Automation rules.
#include <cvnkit/platform/dispatch.h>
#include <cvnkit/platform/unicode.h>
#include <cvnkit/platform/variant.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace {

// VT_VARIANT isn't listed because valid_type treats it apart.
bool valid_base(VARTYPE t) {
    switch (t) {
    case VT_EMPTY: case VT_NULL: case VT_I2: case VT_I4: case VT_R4: case VT_R8: case VT_CY:
    case VT_DATE: case VT_BSTR: case VT_DISPATCH: case VT_ERROR: case VT_BOOL: case VT_UNKNOWN:
    case VT_DECIMAL: case VT_I1: case VT_UI1: case VT_UI2: case VT_UI4: case VT_I8: case VT_UI8:
    case VT_INT: case VT_UINT:
        return true;
    default:
        return false;
    }
}

bool valid_type(VARTYPE vt) {
    // Flags beyond array and reference, such as VT_VECTOR, are refused whatever the base type.
    if (vt & ~(VT_TYPEMASK | VT_ARRAY | VT_BYREF)) return false;
    VARTYPE base = vt & VT_TYPEMASK;
    // VT_VARIANT only behind a reference or as array elements.
    if (base == VT_VARIANT) return (vt & (VT_BYREF | VT_ARRAY)) != 0;
    // VT_EMPTY and VT_NULL carry no value, so there is nothing to point at or to put in an array.
    if ((vt & VT_ARRAY) || (vt & VT_BYREF)) return valid_base(base) && base != VT_EMPTY && base != VT_NULL;
    return valid_base(base);
}

// Copies the value a reference points at into `view`, without ownership.
HRESULT follow(const VARIANT& v, VARIANT* view) {
    // The view shares the source's string, array or interface pointer. It must not go through
    // VariantClear, which would free what the source still owns, and it is good only as long as
    // the source lives.
    if (!(v.vt & VT_BYREF)) {
        *view = v;
        return S_OK;
    }
    if (!v.byref) return E_INVALIDARG;
    const VARTYPE base = v.vt & ~VT_BYREF;
    if (base == VT_VARIANT) {
        const VARIANT& inner = *v.pvarVal;
        // A reference to a reference to a variant is refused, as VariantCopyInd does.
        if (inner.vt == (VT_BYREF | VT_VARIANT)) return E_INVALIDARG;
        // This recurses at most once: the inner variant is a reference, but the test above has
        // ruled out one that points at yet another variant.
        if (inner.vt & VT_BYREF) return follow(inner, view);
        *view = inner;
        return S_OK;
    }
    // Zeroed first, because the copies below may fill as little as one byte of the value.
    VariantInit(view);
    view->vt = base;
    // Comes before the switch because base still carries the array bit and would match no case
    // there.
    if (base & VT_ARRAY) {
        view->parray = *v.pparray;
        return S_OK;
    }
    switch (base) {
    // Types are grouped by width alone. Members of the union start at the same address, so signed,
    // unsigned and real values of one size can share a copy.
    case VT_I1: case VT_UI1: std::memcpy(&view->bVal, v.byref, 1); break;
    case VT_I2: case VT_UI2: case VT_BOOL: std::memcpy(&view->iVal, v.byref, 2); break;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_R4: case VT_ERROR:
        std::memcpy(&view->lVal, v.byref, 4);
        break;
    case VT_I8: case VT_UI8: case VT_R8: case VT_CY: case VT_DATE: std::memcpy(&view->llVal, v.byref, 8); break;
    case VT_BSTR: view->bstrVal = *v.pbstrVal; break;
    case VT_DISPATCH: view->pdispVal = *v.ppdispVal; break;
    case VT_UNKNOWN: view->punkVal = *v.ppunkVal; break;
    // VT_DECIMAL passes valid_type but isn't followed through a reference, so it ends here.
    default: return DISP_E_BADVARTYPE;
    }
    return S_OK;
}

// A number on its way between types: exact integers as sign and magnitude,
// everything else as a double.
struct Number {
    // Selects the half that counts: d when true, negative and magnitude when false.
    bool real = false;
    double d = 0;
    bool negative = false;
    std::uint64_t magnitude = 0;

    static Number from_signed(std::int64_t v) {
        Number n;
        n.negative = v < 0;
        // Negates in unsigned arithmetic, since the lowest 64-bit value has no positive
        // counterpart: its magnitude comes out as 2^63 without signed overflow.
        n.magnitude = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
        return n;
    }
    static Number from_unsigned(std::uint64_t v) {
        Number n;
        n.magnitude = v;
        return n;
    }
    static Number from_real(double v) {
        Number n;
        n.real = true;
        n.d = v;
        return n;
    }
    double as_double() const {
        if (real) return d;
        // Above 2^53 this may round: 9007199254740993 becomes 9007199254740992.
        double m = static_cast<double>(magnitude);
        return negative ? -m : m;
    }
    bool is_zero() const { return real ? d == 0 : magnitude == 0; }
};

bool is_space(char16_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Returns a view into the caller's text, so that text has to outlive it.
std::u16string_view trim(std::u16string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Decimal numbers with optional sign, fraction and exponent, surrounded by
// white space (as much of the Automation number syntax as the components'
// callers use; no thousands separators, currency signs or hex).
HRESULT parse_number(std::u16string_view text, Number* out) {
    // Characters are checked one by one and copied to ascii. The conversions below therefore see
    // only digits, a point and an exponent, and words like "inf" or "nan", which from_chars would
    // take, fail for want of digits.
    std::u16string_view s = trim(text);
    std::string ascii;
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        // The sign is kept apart because from_chars doesn't accept a leading plus.
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    // digits turns true on either side of the point, so "5." and ".5" pass while "." alone is
    // refused.
    bool digits = false, integral = true, exponent_digits = true;
    std::size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, digits = true) ascii.push_back(static_cast<char>(s[i]));
    if (i < s.size() && s[i] == '.') {
        integral = false;
        ascii.push_back('.');
        for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, digits = true)
            ascii.push_back(static_cast<char>(s[i]));
    }
    if (!digits) return DISP_E_TYPEMISMATCH;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E' || s[i] == 'd' || s[i] == 'D')) {
        integral = false;
        // A 'd' exponent is rewritten as 'e', the only letter from_chars knows: "1d3" is read as
        // 1e3, which is 1000.
        ascii.push_back('e');
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ascii.push_back(static_cast<char>(s[i++]));
        // Reset so that an exponent has to bring digits of its own; "1e" and "1e+" are refused.
        exponent_digits = false;
        for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, exponent_digits = true)
            ascii.push_back(static_cast<char>(s[i]));
    }
    // Anything left over, as in "12x" or "1 2", makes the whole text invalid instead of yielding
    // its first part.
    if (i != s.size() || !exponent_digits) return DISP_E_TYPEMISMATCH;
    const char* first = ascii.data();
    const char* last = ascii.data() + ascii.size();
    // Whole numbers stay exact up to 18446744073709551615. A larger one fails in from_chars here
    // and falls through to the double below.
    if (integral) {
        std::uint64_t m = 0;
        auto r = std::from_chars(first, last, m);
        if (r.ec == std::errc()) {
            out->real = false;
            // "-0" becomes plain zero, otherwise to_integer would refuse it for unsigned targets.
            out->negative = negative && m != 0;
            out->magnitude = m;
            return S_OK;
        }
    }
    double d = 0;
    auto r = std::from_chars(first, last, d);
    if (r.ec == std::errc::result_out_of_range) {
        // Underflow is a zero; only too large a magnitude overflows.
        if (std::strtod(ascii.c_str(), nullptr) == 0) d = 0;
        else return DISP_E_OVERFLOW;
    } else if (r.ec != std::errc()) {
        return DISP_E_TYPEMISMATCH;
    }
    *out = Number::from_real(negative ? -d : d);
    return S_OK;
}

// Reads an object's default property without arguments. Failures of the call come back as a type
// mismatch. The result is overwritten, not cleared, so it has to be empty on entry, and on success
// the caller owns what it holds.
HRESULT value_property(IDispatch* disp, USHORT flags, VARIANT* out) {
    if (!disp || (flags & VARIANT_NOVALUEPROP)) return DISP_E_TYPEMISMATCH;
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    VariantInit(out);
    HRESULT hr = disp->Invoke(DISPID_VALUE, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, out,
                              nullptr, nullptr);
    if (FAILED(hr)) return DISP_E_TYPEMISMATCH;
    return S_OK;
}

HRESULT convert_view(const VARIANT& src, USHORT flags, VARTYPE vt, VARIANT* out, int depth);

// The source as a number, for numeric and BOOL targets.
HRESULT number_of(const VARIANT& v, USHORT flags, Number* n, int depth) {
    switch (v.vt) {
    // Empty counts as zero, unlike VT_NULL, which falls to the default and is refused.
    case VT_EMPTY: *n = Number::from_signed(0); return S_OK;
    case VT_I1: *n = Number::from_signed(v.cVal); return S_OK;
    case VT_I2: *n = Number::from_signed(v.iVal); return S_OK;
    case VT_I4: case VT_INT: *n = Number::from_signed(v.lVal); return S_OK;
    case VT_I8: *n = Number::from_signed(v.llVal); return S_OK;
    case VT_UI1: *n = Number::from_unsigned(v.bVal); return S_OK;
    case VT_UI2: *n = Number::from_unsigned(v.uiVal); return S_OK;
    case VT_UI4: case VT_UINT: *n = Number::from_unsigned(v.ulVal); return S_OK;
    case VT_UI8: *n = Number::from_unsigned(v.ullVal); return S_OK;
    case VT_R4: *n = Number::from_real(v.fltVal); return S_OK;
    case VT_R8: *n = Number::from_real(v.dblVal); return S_OK;
    // VARIANT_TRUE is -1, so a true value becomes -1 in signed and real targets, not 1.
    case VT_BOOL: *n = Number::from_signed(v.boolVal); return S_OK;
    case VT_BSTR: return parse_number(cvn::com::bstr_view(v.bstrVal), n);
    case VT_DISPATCH: {
        // The default property is followed one level deep. An object whose value is again an
        // object is refused, which also ends the recursion for one that returns itself.
        if (depth > 0) return DISP_E_TYPEMISMATCH;
        cvn::com::Variant value;
        HRESULT hr = value_property(v.pdispVal, flags, &value);
        if (FAILED(hr)) return hr;
        VARIANT view;
        // The property may have answered with a reference. The view borrows from value, so value
        // has to stay in scope until the nested call returns.
        hr = follow(value, &view);
        if (FAILED(hr)) return hr;
        return number_of(view, flags, n, depth + 1);
    }
    case VT_CY: case VT_DATE: case VT_DECIMAL: return DISP_E_BADVARTYPE;
    default: return DISP_E_TYPEMISMATCH;  // null, errors, interfaces, arrays
    }
}

// Round half to even, as Automation does when a real becomes an integer.
double round_even(double d) {
    // floor makes diff lie between 0 and 1 for negative input too, so a tie is the same test on
    // both sides of zero: 2.5 gives 2, 3.5 gives 4, and -2.5 has floor -3, which is odd, and gives
    // -2.
    double f = std::floor(d);
    double diff = d - f;
    if (diff > 0.5) return f + 1;
    if (diff < 0.5) return f;
    return std::fmod(f, 2.0) == 0 ? f : f + 1;
}

// Integer in [lo, hi] (as signed 64-bit) or, for unsigned targets, [0, umax].
HRESULT to_integer(const Number& n, bool is_unsigned, std::int64_t lo, std::uint64_t hi, std::uint64_t* bits) {
    if (n.real) {
        // NaN compares false with everything, so it would slip through the range test below.
        if (std::isnan(n.d)) return DISP_E_OVERFLOW;
        // Rounding comes before the range test. For an unsigned byte 255.4 becomes 255 and fits,
        // 255.5 becomes 256 and overflows, and -0.5 becomes 0 and is accepted.
        double r = round_even(n.d);
        // hi + 1 and lo are powers of two, exact as doubles.
        double upper = static_cast<double>(hi) + 1.0;
        // The upper limit is exclusive because the largest 64-bit integers aren't exact doubles:
        // for VT_I8 hi already rounds to 2^63, adding 1 changes nothing, and a value of 2^63 is
        // still refused.
        if (r >= upper || r < static_cast<double>(lo)) return DISP_E_OVERFLOW;
        // Converting a negative double straight to an unsigned type is undefined, so it goes
        // through int64_t.
        if (r < 0) *bits = static_cast<std::uint64_t>(static_cast<std::int64_t>(r));
        else *bits = static_cast<std::uint64_t>(r);
        return S_OK;
    }
    if (n.negative) {
        if (is_unsigned) return DISP_E_OVERFLOW;
        // magnitude of lo is 2^(bits-1)
        std::uint64_t lo_mag = 0 - static_cast<std::uint64_t>(lo);
        // For VT_I1 lo is -128 and lo_mag 128, so -128 fits and -129 overflows. The result is
        // stored in two's complement, and numeric_into's cast then keeps just the low bytes.
        if (n.magnitude > lo_mag) return DISP_E_OVERFLOW;
        *bits = 0 - n.magnitude;
        return S_OK;
    }
    if (n.magnitude > hi) return DISP_E_OVERFLOW;
    *bits = n.magnitude;
    return S_OK;
}

// Widens char by char, which is right only for ASCII such as the formatted numbers passed here.
std::u16string ascii16(std::string_view s) { return std::u16string(s.begin(), s.end()); }

std::string format_real(double d, int precision) {
    if (d == 0) return "0";
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d < 0 ? "-Infinity" : "Infinity";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general, precision);
    std::string s(buf, r.ptr);
    for (char& c : s)
        if (c == 'e') c = 'E';
    return s;
}

HRESULT string_of(const VARIANT& v, USHORT flags, std::u16string* s, int depth) {
    // Holds the longest integer, 20 characters for a 64-bit value, with room for the terminator.
    char buf[32];
    switch (v.vt) {
    case VT_EMPTY: s->clear(); return S_OK;
    case VT_I1: std::snprintf(buf, sizeof buf, "%d", v.cVal); break;
    case VT_I2: std::snprintf(buf, sizeof buf, "%d", v.iVal); break;
    case VT_I4: case VT_INT: std::snprintf(buf, sizeof buf, "%d", v.lVal); break;
    case VT_I8: std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v.llVal)); break;
    case VT_UI1: std::snprintf(buf, sizeof buf, "%u", v.bVal); break;
    case VT_UI2: std::snprintf(buf, sizeof buf, "%u", v.uiVal); break;
    case VT_UI4: case VT_UINT: std::snprintf(buf, sizeof buf, "%u", v.ulVal); break;
    case VT_UI8: std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(v.ullVal)); break;
    case VT_R4: *s = ascii16(format_real(v.fltVal, 7)); return S_OK;
    case VT_R8: *s = ascii16(format_real(v.dblVal, 15)); return S_OK;
    case VT_BOOL:
        // "True"/"False" only on request; otherwise the value as an I2 ("-1", "0").
        if (flags & VARIANT_ALPHABOOL) {
            *s = v.boolVal ? u"True" : u"False";
            return S_OK;
        }
        std::snprintf(buf, sizeof buf, "%d", static_cast<int>(v.boolVal));
        break;
    case VT_BSTR: *s = cvn::com::bstr_view(v.bstrVal); return S_OK;
    case VT_DISPATCH: {
        // Same one-level limit as in number_of.
        if (depth > 0) return DISP_E_TYPEMISMATCH;
        cvn::com::Variant value;
        HRESULT hr = value_property(v.pdispVal, flags, &value);
        if (FAILED(hr)) return hr;
        VARIANT view;
        hr = follow(value, &view);
        if (FAILED(hr)) return hr;
        return string_of(view, flags, s, depth + 1);
    }
    case VT_CY: case VT_DATE: case VT_DECIMAL: return DISP_E_BADVARTYPE;
    default: return DISP_E_TYPEMISMATCH;
    }
    *s = ascii16(buf);
    return S_OK;
}

// Folds just A to Z, so the comparison doesn't depend on a locale.
bool ascii_iequal(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = x - 'A' + 'a';
        if (y >= 'A' && y <= 'Z') y = y - 'A' + 'a';
        if (x != y) return false;
    }
    return true;
}

HRESULT bool_of(const VARIANT& v, USHORT flags, VARIANT_BOOL* b, int depth) {
    // The words are tried first, in any case and with white space around them. Other text must
    // parse as a number: "0" is false, "-1" is true, and "yes" is a type mismatch.
    if (v.vt == VT_BSTR) {
        std::u16string_view s = trim(cvn::com::bstr_view(v.bstrVal));
        if (ascii_iequal(s, u"true")) {
            *b = VARIANT_TRUE;
            return S_OK;
        }
        if (ascii_iequal(s, u"false")) {
            *b = VARIANT_FALSE;
            return S_OK;
        }
    }
    // The number is tested without rounding, so 0.4 is true although it would become 0 as an
    // integer.
    Number n;
    HRESULT hr = number_of(v, flags, &n, depth);
    if (FAILED(hr)) return hr;
    *b = n.is_zero() ? VARIANT_FALSE : VARIANT_TRUE;
    return S_OK;
}

// Stores a number in the field for vt, range-checked for the integer types. The type tag is set
// last, so after a failure the variant still reads as VT_EMPTY and owns nothing.
HRESULT numeric_into(const Number& n, VARTYPE vt, VARIANT* out) {
    std::uint64_t bits = 0;
    HRESULT hr = S_OK;
    switch (vt) {
    case VT_I1: hr = to_integer(n, false, INT8_MIN, INT8_MAX, &bits); out->cVal = static_cast<CHAR>(bits); break;
    case VT_UI1: hr = to_integer(n, true, 0, UINT8_MAX, &bits); out->bVal = static_cast<BYTE>(bits); break;
    case VT_I2: hr = to_integer(n, false, INT16_MIN, INT16_MAX, &bits); out->iVal = static_cast<SHORT>(bits); break;
    case VT_UI2: hr = to_integer(n, true, 0, UINT16_MAX, &bits); out->uiVal = static_cast<USHORT>(bits); break;
    case VT_I4: case VT_INT:
        hr = to_integer(n, false, INT32_MIN, INT32_MAX, &bits);
        out->lVal = static_cast<LONG>(bits);
        break;
    case VT_UI4: case VT_UINT: hr = to_integer(n, true, 0, UINT32_MAX, &bits); out->ulVal = static_cast<ULONG>(bits); break;
    case VT_I8: hr = to_integer(n, false, INT64_MIN, INT64_MAX, &bits); out->llVal = static_cast<LONGLONG>(bits); break;
    case VT_UI8: hr = to_integer(n, true, 0, UINT64_MAX, &bits); out->ullVal = bits; break;
    case VT_R8: out->dblVal = n.as_double(); break;
    case VT_R4: {
        double d = n.as_double();
        // Infinity and NaN carry over to float; a finite value beyond its range, such as 1e39, is
        // an overflow.
        if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) return DISP_E_OVERFLOW;
        out->fltVal = static_cast<float>(d);
        break;
    }
    default: return DISP_E_BADVARTYPE;
    }
    if (FAILED(hr)) return hr;
    out->vt = vt;
    return S_OK;
}

// Deep copy of a non-reference value into an empty variant.
HRESULT copy_value(const VARIANT& v, VARIANT* out) {
    VariantInit(out);
    // A null array pointer copies to a null one and keeps the array type, since SafeArrayCopy
    // reports success for it.
    if (v.vt & VT_ARRAY) {
        SAFEARRAY* copy = nullptr;
        HRESULT hr = SafeArrayCopy(v.parray, &copy);
        if (FAILED(hr)) return hr;
        out->vt = v.vt;
        out->parray = copy;
        return S_OK;
    }
    *out = v;
    // The assignment above copied pointers too. For a string or interface the new variant needs a
    // share of its own, or clearing both would free the same thing twice.
    switch (v.vt) {
    case VT_BSTR:
        if (v.bstrVal) {
            // Copies by byte length, which keeps embedded nulls and an odd trailing byte.
            out->bstrVal = SysAllocStringByteLen(reinterpret_cast<const char*>(v.bstrVal), SysStringByteLen(v.bstrVal));
            if (!out->bstrVal) {
                out->vt = VT_EMPTY;
                return E_OUTOFMEMORY;
            }
        }
        break;
    case VT_DISPATCH:
    case VT_UNKNOWN:
        // punkVal serves both interface types, as IDispatch derives from IUnknown and the two
        // pointers share the union's storage.
        if (v.punkVal) v.punkVal->AddRef();
        break;
    default: break;
    }
    return S_OK;
}

// Expects a source already run through follow, so no reference flag is left on it. The result is a
// new value that shares no ownership with the source. On failure it is left as VT_EMPTY, so
// callers have nothing to release.
HRESULT convert_view(const VARIANT& src, USHORT flags, VARTYPE vt, VARIANT* out, int depth) {
    VariantInit(out);
    if (vt == VT_EMPTY) return S_OK;
    // Must precede the array test, since this is how an array reaches a target of its own type. It
    // also carries types with no conversion here, such as VT_CY and VT_DATE, to themselves.
    if (src.vt == vt) return copy_value(src, out);
    if ((vt & VT_ARRAY) || (src.vt & VT_ARRAY)) return DISP_E_TYPEMISMATCH;
    switch (vt) {
    case VT_I1: case VT_UI1: case VT_I2: case VT_UI2: case VT_I4: case VT_UI4: case VT_INT: case VT_UINT:
    case VT_I8: case VT_UI8: case VT_R4: case VT_R8: {
        Number n;
        HRESULT hr = number_of(src, flags, &n, depth);
        if (FAILED(hr)) return hr;
        return numeric_into(n, vt, out);
    }
    case VT_BOOL: {
        VARIANT_BOOL b;
        HRESULT hr = bool_of(src, flags, &b, depth);
        if (FAILED(hr)) return hr;
        out->vt = VT_BOOL;
        out->boolVal = b;
        return S_OK;
    }
    case VT_BSTR: {
        std::u16string s;
        HRESULT hr = string_of(src, flags, &s, depth);
        if (FAILED(hr)) return hr;
        out->bstrVal = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
        if (!out->bstrVal) return E_OUTOFMEMORY;
        out->vt = VT_BSTR;
        return S_OK;
    }
    case VT_DISPATCH:
    case VT_UNKNOWN: {
        // Between the two interface types only; a null pointer stays null.
        if (src.vt != (vt == VT_DISPATCH ? VT_UNKNOWN : VT_DISPATCH)) return DISP_E_TYPEMISMATCH;
        // Stays null when the source pointer is null, giving a typed null interface. Otherwise
        // QueryInterface has already added the reference that the result owns, so no AddRef
        // follows.
        void* p = nullptr;
        if (src.punkVal && FAILED(src.punkVal->QueryInterface(vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown, &p)))
            return DISP_E_TYPEMISMATCH;
        if (vt == VT_DISPATCH) out->pdispVal = static_cast<IDispatch*>(p);
        else out->punkVal = static_cast<IUnknown*>(p);
        out->vt = vt;
        return S_OK;
    }
    // Reached only from a different source type, because equal types were copied above.
    case VT_NULL:
    case VT_ERROR:
        return DISP_E_TYPEMISMATCH;
    default:
        return DISP_E_BADVARTYPE;
    }
}

}  // namespace

// Zero is VT_EMPTY, so wiping the bytes makes the variant empty. Nothing is released: use it on
// raw storage, or after the contents have passed to another owner.
void VariantInit(VARIANT* v) {
    if (!v) return;
    std::memset(v, 0, sizeof *v);
}

HRESULT VariantClear(VARIANT* v) {
    if (!v) return E_INVALIDARG;
    // An uninitialised variant often has a type that fails here, before its pointer is touched.
    if (!valid_type(v->vt)) return DISP_E_BADVARTYPE;
    // A reference owns nothing; it is just reset, and the variable it points at stays as it was.
    if (!(v->vt & VT_BYREF)) {
        if (v->vt & VT_ARRAY) {
            HRESULT hr = SafeArrayDestroy(v->parray);
            // A locked array can't be freed, so the variant keeps its contents and the caller gets
            // the error.
            if (FAILED(hr)) return hr;
        } else if (v->vt == VT_BSTR) {
            SysFreeString(v->bstrVal);
        } else if (v->vt == VT_DISPATCH || v->vt == VT_UNKNOWN) {
            if (v->punkVal) v->punkVal->Release();
        }
    }
    VariantInit(v);
    return S_OK;
}

HRESULT VariantCopy(VARIANT* dest, const VARIANT* src) {
    if (!dest || !src) return E_INVALIDARG;
    // Clearing the destination would otherwise free the value about to be copied.
    if (dest == src) return S_OK;
    if (!valid_type(src->vt)) return DISP_E_BADVARTYPE;
    HRESULT hr = VariantClear(dest);
    if (FAILED(hr)) return hr;
    // A reference is copied as a reference, so both variants point at the same variable;
    // VariantCopyInd copies the value behind it instead.
    if (src->vt & VT_BYREF) {
        *dest = *src;
        return S_OK;
    }
    return copy_value(*src, dest);
}

HRESULT VariantCopyInd(VARIANT* dest, const VARIANT* src) {
    if (!dest || !src) return E_INVALIDARG;
    if (!valid_type(src->vt)) return DISP_E_BADVARTYPE;
    VARIANT view;
    HRESULT hr = follow(*src, &view);
    if (FAILED(hr)) return hr;
    // The copy is finished before the destination is cleared, because the source may be the
    // destination itself or refer to it.
    VARIANT copy;
    hr = copy_value(view, &copy);
    if (FAILED(hr)) return hr;
    hr = VariantClear(dest);
    if (FAILED(hr)) {
        // The destination refused to let go, for instance of a locked array, so the new copy is
        // released and the destination stays as it was.
        VariantClear(&copy);
        return hr;
    }
    *dest = copy;
    return S_OK;
}

// The locale is ignored: numbers are read and written with a point whatever the caller passes.
// Source and destination may be the same variant, and when a conversion fails the destination
// keeps its old value.
HRESULT VariantChangeTypeEx(VARIANT* dest, const VARIANT* src, LCID, USHORT flags, VARTYPE vt) {
    if (!dest || !src) return E_INVALIDARG;
    if (!valid_type(src->vt)) return DISP_E_BADVARTYPE;
    if (vt & VT_BYREF) return DISP_E_TYPEMISMATCH;
    if (!valid_type(vt)) return DISP_E_BADVARTYPE;
    VARIANT view;
    HRESULT hr = follow(*src, &view);
    if (FAILED(hr)) return hr;
    VARIANT result;
    hr = convert_view(view, flags, vt, &result, 0);
    if (FAILED(hr)) return hr;
    // Cleared only now: in place, the source's string or array was the input.
    hr = VariantClear(dest);
    if (FAILED(hr)) {
        VariantClear(&result);
        return hr;
    }
    *dest = result;
    return S_OK;
}

HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, USHORT flags, VARTYPE vt) {
    return VariantChangeTypeEx(dest, src, LOCALE_USER_DEFAULT, flags, vt);
}

namespace cvn::com {

namespace detail {
// Overflow, bad types and the rest are reported as a type mismatch; only lack of memory keeps its
// own code. The target is cleared on the way, so it must be an initialised variant.
HRESULT coerce_arg(const VARIANT* arg, VARTYPE vt, VARIANT* out) {
    HRESULT hr = VariantChangeType(out, arg, 0, vt);
    if (FAILED(hr) && hr != E_OUTOFMEMORY) return DISP_E_TYPEMISMATCH;
    return hr;
}
}  // namespace detail

ByteArrayView::ByteArrayView(const VARIANT& v) {
    // Only a direct byte array is taken; a reference to one is not followed.
    if (v.vt == (VT_ARRAY | VT_UI1)) init(v.parray);
}

ByteArrayView::ByteArrayView(SAFEARRAY* psa) { init(psa); }

// Holds the array's lock for the life of the view, so SafeArrayDestroy refuses to free the bytes
// under it. psa_ is set only once the lock is held, and the destructor uses it to decide whether
// there is a lock to give back.
void ByteArrayView::init(SAFEARRAY* psa) {
    if (!psa || psa->cDims != 1 || psa->cbElements != 1) return;
    VARTYPE vt;
    // An array that records no type is accepted on its one-byte element size; one that records
    // another type, such as VT_I1, is refused.
    if (SUCCEEDED(SafeArrayGetVartype(psa, &vt)) && vt != VT_UI1) return;
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(psa, &data))) return;
    psa_ = psa;
    data_ = static_cast<const BYTE*>(data);
    size_ = psa->rgsabound[0].cElements;
    lbound_ = psa->rgsabound[0].lLbound;
}

ByteArrayView::~ByteArrayView() {
    if (psa_) SafeArrayUnaccessData(psa_);
}

std::string vartype_name(VARTYPE vt) {
    // Indexed by the type number, so the order matters; "VT_15" fills the gap between VT_DECIMAL
    // at 14 and VT_I1 at 16.
    static const char* const names[] = {"VT_EMPTY", "VT_NULL", "VT_I2", "VT_I4", "VT_R4", "VT_R8", "VT_CY",
                                        "VT_DATE", "VT_BSTR", "VT_DISPATCH", "VT_ERROR", "VT_BOOL",
                                        "VT_VARIANT", "VT_UNKNOWN", "VT_DECIMAL", "VT_15", "VT_I1", "VT_UI1",
                                        "VT_UI2", "VT_UI4", "VT_I8", "VT_UI8", "VT_INT", "VT_UINT"};
    std::string s;
    if (vt & VT_BYREF) s += "VT_BYREF|";
    if (vt & VT_ARRAY) s += "VT_ARRAY|";
    VARTYPE base = vt & VT_TYPEMASK;
    // Numbers past the table are spelled out: 24 gives "VT_24".
    if (base < std::size(names)) s += names[base];
    else s += "VT_" + std::to_string(base);
    return s;
}

std::string describe(const VARIANT& v) {
    if (v.vt & VT_BYREF) {
        VARIANT view;
        if (FAILED(follow(v, &view))) return "&?";
        // follow never leaves a reference in the view, so this goes one level deep.
        return "&" + describe(view);
    }
    if (v.vt == (VT_ARRAY | VT_UI1)) {
        ByteArrayView bytes(v.parray);
        if (!bytes.valid()) return "[bad array]";
        std::string s = "[" + std::to_string(bytes.size()) + " bytes";
        // Shows at most 16 bytes: the two bytes 01 FF print as "[2 bytes: 01 FF]", and longer
        // arrays end in " ...".
        for (std::size_t i = 0; i < bytes.size() && i < 16; ++i) {
            char b[8];
            std::snprintf(b, sizeof b, "%s%02X", i ? " " : ": ", bytes.data()[i]);
            s += b;
        }
        if (bytes.size() > 16) s += " ...";
        return s + "]";
    }
    switch (v.vt) {
    case VT_EMPTY: return "EMPTY";
    case VT_NULL: return "NULL";
    case VT_BOOL: return v.boolVal ? "TRUE" : "FALSE";
    case VT_ERROR: {
        char b[24];
        std::snprintf(b, sizeof b, "ERROR 0x%08X", static_cast<unsigned>(v.scode));
        return b;
    }
    case VT_BSTR: {
        std::string s = "\"";
        for (char c : utf8_from_bstr(v.bstrVal, SysStringLen(v.bstrVal))) {
            if (c == '"' || c == '\\') s += '\\';
            // The cast matters where char is signed: bytes of multi-byte UTF-8 characters would be
            // negative and be escaped as control characters.
            if (static_cast<unsigned char>(c) < 0x20) {
                char b[8];
                std::snprintf(b, sizeof b, "\\x%02X", static_cast<unsigned char>(c));
                s += b;
            } else {
                s += c;
            }
        }
        return s + "\"";
    }
    case VT_DISPATCH:
    case VT_UNKNOWN: {
        char b[48];
        std::snprintf(b, sizeof b, "%s@%p", v.vt == VT_DISPATCH ? "IDispatch" : "IUnknown",
                      static_cast<void*>(v.punkVal));
        return b;
    }
    default: {
        std::u16string s;
        // Numbers print as their string conversion would; types string_of refuses show their name,
        // such as "<VT_DATE>".
        if (SUCCEEDED(string_of(v, 0, &s, 1))) return cvn::platform::utf16_to_utf8(s);
        return "<" + vartype_name(v.vt) + ">";
    }
    }
}

// Takes its own reference, so the caller keeps the one it had. A null pointer gives a typed null,
// not an empty variant.
Variant::Variant(IDispatch* p) : Variant() {
    vt = VT_DISPATCH;
    pdispVal = p;
    if (p) p->AddRef();
}

Variant::Variant(IUnknown* p) : Variant() {
    vt = VT_UNKNOWN;
    punkVal = p;
    if (p) p->AddRef();
}

// This error code is how Automation marks an optional argument that was left out.
Variant Variant::missing() { return error(DISP_E_PARAMNOTFOUND); }

Variant Variant::null() {
    Variant v;
    v.vt = VT_NULL;
    return v;
}

Variant Variant::error(SCODE code) {
    Variant v;
    v.vt = VT_ERROR;
    v.scode = code;
    return v;
}

// If the array can't be made, adopt receives null and the result is an empty variant.
Variant Variant::bytes(const void* data, std::size_t size, LONG lbound) {
    return adopt(make_byte_array(data, size, lbound));
}

// Takes over the array without copying it, so the caller must not destroy it afterwards. The
// element type isn't compared with the one the array records.
Variant Variant::adopt(SAFEARRAY* psa, VARTYPE element_vt) {
    Variant v;
    if (psa) {
        v.vt = VT_ARRAY | element_vt;
        v.parray = psa;
    }
    return v;
}

Variant Variant::adopt(VARIANT& from) {
    Variant v;
    static_cast<VARIANT&>(v) = from;
    // Init, not clear: the contents now belong to v, and clearing the source would free them.
    VariantInit(&from);
    return v;
}

// Each overload stores the caller's pointer and owns nothing, so the variable must outlive the
// variant and its copies. The tag and the field must agree with the pointer type, as follow picks
// the width to read by the tag.
#define CVN_VARIANT_REF(T, VT, FIELD) \
    Variant Variant::ref(T* p) {      \
        Variant v;                    \
        v.vt = VT_BYREF | VT;         \
        v.FIELD = p;                  \
        return v;                     \
    }
CVN_VARIANT_REF(LONG, VT_I4, plVal)
CVN_VARIANT_REF(SHORT, VT_I2, piVal)
CVN_VARIANT_REF(VARIANT_BOOL, VT_BOOL, pboolVal)
CVN_VARIANT_REF(DOUBLE, VT_R8, pdblVal)
CVN_VARIANT_REF(FLOAT, VT_R4, pfltVal)
CVN_VARIANT_REF(BSTR, VT_BSTR, pbstrVal)
CVN_VARIANT_REF(VARIANT, VT_VARIANT, pvarVal)
#undef CVN_VARIANT_REF

void Variant::detach(VARIANT* out) {
    *out = *this;
    // Leaves this variant empty so that the value has one owner. The previous contents of the
    // target are overwritten without being released.
    VariantInit(this);
}

// Converts into a temporary, so the output is written only on success. A real is rounded half to
// even, making 2.5 into 2, and a value beyond 32 bits reports an overflow.
HRESULT Variant::to_long(LONG* out) const {
    Variant tmp;
    HRESULT hr = VariantChangeType(&tmp, this, 0, VT_I4);
    if (SUCCEEDED(hr)) *out = tmp.lVal;
    return hr;
}

HRESULT Variant::to_double(DOUBLE* out) const {
    Variant tmp;
    HRESULT hr = VariantChangeType(&tmp, this, 0, VT_R8);
    if (SUCCEEDED(hr)) *out = tmp.dblVal;
    return hr;
}

// Converts with no flags, so a true boolean comes out as "-1". The explicit length carries
// embedded nulls along.
HRESULT Variant::to_string(std::string* utf8) const {
    Variant tmp;
    HRESULT hr = VariantChangeType(&tmp, this, 0, VT_BSTR);
    if (SUCCEEDED(hr)) *utf8 = utf8_from_bstr(tmp.bstrVal, SysStringLen(tmp.bstrVal));
    return hr;
}

}  // namespace cvn::com
