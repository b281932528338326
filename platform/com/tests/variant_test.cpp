// BSTR, SAFEARRAY and VARIANT against the Automation rules.
#include <cvnkit/platform/dispatch.h>
#include <cvnkit/platform/variant.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

using cvn::com::Bstr;
using cvn::com::Variant;

namespace {

// Checks strings, arrays and variants, mostly by calling the Automation functions and comparing
// result codes, types and contents. The small builders make variants of an exact type, which feed
// a table of conversions whose results same() compares. ValueObject stands in for a dispatch
// object and counts its references, so the table test can also detect a leaked one. The remaining
// tests cover ownership and locking: who frees a value, what is copied, and which calls are
// refused while an array is being accessed.
Variant str(const char* s) { return Variant(s); }
// The parameter type, not the literal, decides which Variant constructor runs, so i2(0) and i4(0)
// differ in vt. same() relies on that when it compares types.
Variant i2(SHORT v) { return Variant(v); }
Variant i4(LONG v) { return Variant(v); }
Variant i8(LONGLONG v) { return Variant(v); }
Variant ui8(ULONGLONG v) { return Variant(v); }
Variant r4(FLOAT v) { return Variant(v); }
Variant r8(DOUBLE v) { return Variant(v); }
Variant boolean(bool v) { return Variant(v); }
Variant ui1(BYTE v) { return Variant(v); }

// One conversion: in is converted to the type to with flags, and hr is the expected result. Rows
// that expect a failure leave out empty.
struct Case {
    const char* what;
    Variant in;
    VARTYPE to;
    USHORT flags;
    HRESULT hr;
    Variant out;  // compared when hr is S_OK
};

// Types must match before values are looked at, so an I2 of 0 does not equal an I4 of 0. Signed
// and unsigned types of one width share a member, which is enough once vt is equal. Floating-point
// values are compared exactly.
bool same(const VARIANT& a, const VARIANT& b) {
    if (a.vt != b.vt) return false;
    switch (a.vt) {
    case VT_EMPTY: case VT_NULL: return true;
    case VT_I1: case VT_UI1: return a.bVal == b.bVal;
    case VT_I2: case VT_UI2: case VT_BOOL: return a.iVal == b.iVal;
    case VT_I4: case VT_UI4: case VT_ERROR: return a.lVal == b.lVal;
    case VT_I8: case VT_UI8: return a.llVal == b.llVal;
    case VT_R4: return a.fltVal == b.fltVal;
    case VT_R8: return a.dblVal == b.dblVal;
    case VT_BSTR: return cvn::com::bstr_view(a.bstrVal) == cvn::com::bstr_view(b.bstrVal);
    // A type without a rule counts as different, so a new table row of such a type fails visibly.
    default: return false;
    }
}

// A dispatch object whose value property (DISPID 0) is 41.
class ValueObject : public IDispatch {
public:
    // Follows the COM contract: a returned pointer carries a new reference, and a refused request
    // sets the pointer to null.
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_IDispatch) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    // Does not delete at zero, because the test keeps the object on the stack.
    ULONG Release() override { return --refs; }
    HRESULT GetTypeInfoCount(UINT* n) override { *n = 0; return S_OK; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return DISP_E_UNKNOWNNAME; }
    // Answers only a property read of DISPID 0. It writes into result without clearing it, so the
    // caller must pass an empty, non-null variant.
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS*, VARIANT* result, EXCEPINFO*, UINT*) override {
        if (id != DISPID_VALUE || !(flags & DISPATCH_PROPERTYGET)) return DISP_E_MEMBERNOTFOUND;
        result->vt = VT_I4;
        result->lVal = 41;
        return S_OK;
    }
    // The first reference belongs to the test, so a balanced run ends at 1 again.
    ULONG refs = 1;
};

}  // namespace

// Each row is a rule of VariantChangeType as the Automation documentation
// states it (empty and null, TRUE as -1, banker's rounding, overflow,
// string parsing and formatting, references, objects' value property).
TEST(VariantChangeType, FollowsTheAutomationRules) {
    // Declared outside the inner block, so the variants in the table release their references
    // before the count is checked at the end.
    ValueObject object;
    {
    // The reference rows point at seven and nine, so both must outlive the table.
    LONG seven = 7;
    Variant nine = str("9");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Failures come in distinct kinds: a value that does not fit is an overflow (70000 is above
    // the I2 limit of 32767, 200 above the I1 limit of 127), while text that is no number is a
    // mismatch. An empty variant converts to zero, but an empty string and a null variant do not.
    // Halves go to the even neighbour, so 1.5 and 2.5 both give 2.
    Case cases[] = {
        {"empty is 0", Variant(), VT_I4, 0, S_OK, i4(0)},
        {"empty is 0.0", Variant(), VT_R8, 0, S_OK, r8(0)},
        {"empty is \"\"", Variant(), VT_BSTR, 0, S_OK, str("")},
        {"empty is FALSE", Variant(), VT_BOOL, 0, S_OK, boolean(false)},
        {"null is no number", Variant::null(), VT_I4, 0, DISP_E_TYPEMISMATCH, {}},
        {"null is no string", Variant::null(), VT_BSTR, 0, DISP_E_TYPEMISMATCH, {}},
        {"null stays null", Variant::null(), VT_NULL, 0, S_OK, Variant::null()},
        {"anything to empty", str("x"), VT_EMPTY, 0, S_OK, Variant()},
        {"I2 widens", i2(-300), VT_I4, 0, S_OK, i4(-300)},
        {"I4 to I2 overflows", i4(70000), VT_I2, 0, DISP_E_OVERFLOW, {}},
        {"negative to UI1 overflows", i4(-1), VT_UI1, 0, DISP_E_OVERFLOW, {}},
        {"255 fits UI1", i4(255), VT_UI1, 0, S_OK, ui1(255)},
        {"256 overflows UI1", i4(256), VT_UI1, 0, DISP_E_OVERFLOW, {}},
        {"UI1 200 overflows I1", ui1(200), VT_I1, 0, DISP_E_OVERFLOW, {}},
        {"I8 beyond I4", i8(1LL << 40), VT_I4, 0, DISP_E_OVERFLOW, {}},
        {"I8 to R8", i8(1LL << 40), VT_R8, 0, S_OK, r8(1099511627776.0)},
        {"UI8 max beyond I8", ui8(~0ULL), VT_I8, 0, DISP_E_OVERFLOW, {}},
        {"0.5 rounds to 0", r8(0.5), VT_I4, 0, S_OK, i4(0)},
        {"1.5 rounds to 2", r8(1.5), VT_I4, 0, S_OK, i4(2)},
        {"2.5 rounds to 2", r8(2.5), VT_I4, 0, S_OK, i4(2)},
        {"3.5 rounds to 4", r8(3.5), VT_I4, 0, S_OK, i4(4)},
        {"-2.5 rounds to -2", r8(-2.5), VT_I4, 0, S_OK, i4(-2)},
        {"2.6 rounds to 3", r8(2.6), VT_I4, 0, S_OK, i4(3)},
        {"1e10 overflows I4", r8(1e10), VT_I4, 0, DISP_E_OVERFLOW, {}},
        {"NaN overflows", r8(nan), VT_I4, 0, DISP_E_OVERFLOW, {}},
        {"R8 beyond R4", r8(1e300), VT_R4, 0, DISP_E_OVERFLOW, {}},
        {"TRUE is -1", boolean(true), VT_I4, 0, S_OK, i4(-1)},
        {"FALSE is 0", boolean(false), VT_I2, 0, S_OK, i2(0)},
        {"TRUE prints as -1", boolean(true), VT_BSTR, 0, S_OK, str("-1")},
        {"TRUE prints True with ALPHABOOL", boolean(true), VT_BSTR, VARIANT_ALPHABOOL, S_OK, str("True")},
        {"FALSE prints False with ALPHABOOL", boolean(false), VT_BSTR, VARIANT_ALPHABOOL, S_OK, str("False")},
        {"0 is FALSE", i4(0), VT_BOOL, 0, S_OK, boolean(false)},
        {"42 is TRUE", i4(42), VT_BOOL, 0, S_OK, boolean(true)},
        {"0.1 is TRUE", r8(0.1), VT_BOOL, 0, S_OK, boolean(true)},
        {"I4 prints", i4(-7), VT_BSTR, 0, S_OK, str("-7")},
        {"R8 prints shortest", r8(0.1), VT_BSTR, 0, S_OK, str("0.1")},
        {"R8 prints 15 digits", r8(1.0 / 3), VT_BSTR, 0, S_OK, str("0.333333333333333")},
        {"R8 exponent form", r8(1e20), VT_BSTR, 0, S_OK, str("1E+20")},
        {"R8 small exponent", r8(1e-5), VT_BSTR, 0, S_OK, str("1E-05")},
        {"R4 prints 7 digits", r4(0.1f), VT_BSTR, 0, S_OK, str("0.1")},
        {"string number", str("42"), VT_I4, 0, S_OK, i4(42)},
        {"string with blanks", str("  42 "), VT_I4, 0, S_OK, i4(42)},
        {"string negative", str("-3"), VT_I2, 0, S_OK, i2(-3)},
        {"string real rounds", str("2.5"), VT_I4, 0, S_OK, i4(2)},
        {"string exponent", str("1e3"), VT_I4, 0, S_OK, i4(1000)},
        {"string to R8", str("3.75"), VT_R8, 0, S_OK, r8(3.75)},
        {"string not a number", str("abc"), VT_I4, 0, DISP_E_TYPEMISMATCH, {}},
        {"empty string not a number", str(""), VT_I4, 0, DISP_E_TYPEMISMATCH, {}},
        {"string overflow", str("99999999999"), VT_I4, 0, DISP_E_OVERFLOW, {}},
        {"string True", str("True"), VT_BOOL, 0, S_OK, boolean(true)},
        {"string false", str("false"), VT_BOOL, 0, S_OK, boolean(false)},
        {"string 0 is FALSE", str("0"), VT_BOOL, 0, S_OK, boolean(false)},
        {"string 5 is TRUE", str("5"), VT_BOOL, 0, S_OK, boolean(true)},
        {"string yes is no BOOL", str("yes"), VT_BOOL, 0, DISP_E_TYPEMISMATCH, {}},
        {"reference followed", Variant::ref(&seven), VT_BSTR, 0, S_OK, str("7")},
        {"variant reference followed", Variant::ref(static_cast<VARIANT*>(&nine)), VT_I4, 0, S_OK, i4(9)},
        {"array is no scalar", Variant::bytes("ab", 2), VT_I4, 0, DISP_E_TYPEMISMATCH, {}},
        {"object value property", Variant(static_cast<IDispatch*>(&object)), VT_I4, 0, S_OK, i4(41)},
        {"object without value property", Variant(static_cast<IDispatch*>(&object)), VT_I4, VARIANT_NOVALUEPROP,
         DISP_E_TYPEMISMATCH, {}},
        {"currency unsupported", i4(1), VT_CY, 0, DISP_E_BADVARTYPE, {}},
        {"no such type", i4(1), 0x7F, 0, DISP_E_BADVARTYPE, {}},
    };
    for (Case& c : cases) {
        Variant out;
        HRESULT hr = VariantChangeType(&out, &c.in, c.flags, c.to);
        EXPECT_EQ(hr, c.hr) << c.what;
        // Values are compared only when success was both expected and returned; a wrong result
        // code has already been reported above.
        if (hr == S_OK && c.hr == S_OK) {
            EXPECT_TRUE(same(out, c.out)) << c.what << ": got " << cvn::com::describe(out);
        }
        if (FAILED(hr)) {
            // out was empty before the call, so any other type would mean that a failed conversion
            // wrote to it.
            EXPECT_EQ(out.vt, VT_EMPTY) << c.what << ": destination untouched";
        }
    }
    }
    EXPECT_EQ(object.refs, 1u) << "every reference to the object was released";
}

TEST(VariantChangeType, ConvertsInPlace) {
    Variant v = str("12");
    // Source and destination are the same variant, so the string has to be read before it is freed
    // and replaced by the number.
    ASSERT_EQ(v.change_type(VT_I4), S_OK);
    EXPECT_EQ(v.vt, VT_I4);
    EXPECT_EQ(v.lVal, 12);
    // A failed conversion leaves the variant as it was.
    Variant w = str("x");
    EXPECT_EQ(w.change_type(VT_I4), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(w.vt, VT_BSTR);
}

TEST(VariantChangeType, ArraysCopyOnlyToTheirOwnType) {
    // Three bytes with lower bound 5, so the valid indexes are 5 to 7. The unusual bound shows
    // whether a copy keeps it.
    Variant bytes = Variant::bytes("\x01\x02\x03", 3, 5);
    Variant copy;
    ASSERT_EQ(VariantChangeType(&copy, &bytes, 0, VT_ARRAY | VT_UI1), S_OK);
    cvn::com::ByteArrayView view(copy);
    ASSERT_TRUE(view.valid());
    EXPECT_EQ(view.size(), 3u);
    EXPECT_EQ(view.lower_bound(), 5);
    // A different array pointer proves that the elements were copied and not shared; both variants
    // free their own array.
    EXPECT_NE(copy.parray, bytes.parray);
    // view still holds the array in copy locked here. The expected mismatch therefore also shows
    // that the types are checked before the destination is cleared.
    EXPECT_EQ(VariantChangeType(&copy, &bytes, 0, VT_ARRAY | VT_I4), DISP_E_TYPEMISMATCH);
}

TEST(Variant, CopyIsDeepAndReferencesAreShallow) {
    Variant s = str("hello");
    Variant c(s);
    // Each variant frees its own string, so a shared pointer would be freed twice.
    EXPECT_NE(c.bstrVal, s.bstrVal);
    EXPECT_EQ(cvn::com::bstr_view(c.bstrVal), u"hello");

    BSTR target = SysAllocString(u"ref");
    // The variant stores the address of target and does not own the string. Copying it copies that
    // address, and the test has to free the string itself.
    Variant r = Variant::ref(&target);
    Variant rc(r);
    EXPECT_EQ(rc.pbstrVal, &target);
    Variant ind;
    // Follows the reference and allocates a new string, which ind owns and which stays valid after
    // target is freed.
    ASSERT_EQ(VariantCopyInd(&ind, &r), S_OK);
    EXPECT_EQ(ind.vt, VT_BSTR);
    EXPECT_NE(ind.bstrVal, target);
    SysFreeString(target);

    // A reference to a reference to a variant is refused.
    Variant inner = i4(1);
    Variant ref1 = Variant::ref(static_cast<VARIANT*>(&inner));
    // One level would be followed: copying through ref1 would give 1. ref2 leads to another
    // reference.
    Variant ref2 = Variant::ref(static_cast<VARIANT*>(&ref1));
    EXPECT_EQ(VariantCopyInd(&ind, &ref2), E_INVALIDARG);
}

TEST(Variant, ClearRefusesALockedArrayAndUnknownTypes) {
    Variant v = Variant::bytes("abc", 3);
    void* data = nullptr;
    // Accessing the data locks the array until the matching unaccess call. Freeing it meanwhile
    // would leave data dangling, so the clear is refused and the variant keeps its type.
    ASSERT_EQ(SafeArrayAccessData(v.parray, &data), S_OK);
    EXPECT_EQ(VariantClear(&v), DISP_E_ARRAYISLOCKED);
    EXPECT_EQ(v.vt, VT_ARRAY | VT_UI1);
    ASSERT_EQ(SafeArrayUnaccessData(v.parray), S_OK);
    EXPECT_EQ(VariantClear(&v), S_OK);
    EXPECT_EQ(v.vt, VT_EMPTY);

    // A plain VARIANT has no destructor, so nothing tries to clear the invalid type again at the
    // end of the test.
    VARIANT bad;
    VariantInit(&bad);
    bad.vt = 0x7F;
    EXPECT_EQ(VariantClear(&bad), DISP_E_BADVARTYPE);
}

TEST(SafeArray, VectorBoundsAccessAndElements) {
    // Four elements from lower bound 1, so the valid indexes are 1 to 4.
    SAFEARRAY* psa = SafeArrayCreateVector(VT_UI1, 1, 4);
    ASSERT_NE(psa, nullptr);
    EXPECT_EQ(SafeArrayGetDim(psa), 1u);
    EXPECT_EQ(SafeArrayGetElemsize(psa), 1u);
    LONG lb = 0, ub = 0;
    EXPECT_EQ(SafeArrayGetLBound(psa, 1, &lb), S_OK);
    EXPECT_EQ(SafeArrayGetUBound(psa, 1, &ub), S_OK);
    EXPECT_EQ(lb, 1);
    EXPECT_EQ(ub, 4);
    // Dimensions are counted from 1, and a vector has just the one.
    EXPECT_EQ(SafeArrayGetUBound(psa, 2, &ub), DISP_E_BADINDEX);
    VARTYPE vt = 0;
    EXPECT_EQ(SafeArrayGetVartype(psa, &vt), S_OK);
    EXPECT_EQ(vt, VT_UI1);

    BYTE b = 0xAB;
    // The last valid index. It lands at byte offset 4 - 1 = 3, which is read back through the raw
    // pointer below.
    LONG at = 4;
    EXPECT_EQ(SafeArrayPutElement(psa, &at, &b), S_OK);
    // Indexes 5 and 0 lie just outside the two bounds, so an error of one at either end would be
    // noticed.
    at = 5;
    EXPECT_EQ(SafeArrayPutElement(psa, &at, &b), DISP_E_BADINDEX);
    at = 0;
    EXPECT_EQ(SafeArrayGetElement(psa, &at, &b), DISP_E_BADINDEX);
    void* data = nullptr;
    ASSERT_EQ(SafeArrayAccessData(psa, &data), S_OK);
    EXPECT_EQ(static_cast<BYTE*>(data)[3], 0xAB);
    EXPECT_EQ(static_cast<BYTE*>(data)[0], 0) << "elements start zeroed";
    // Refused while the data is accessed, so psa stays valid for the calls that follow.
    EXPECT_EQ(SafeArrayDestroy(psa), DISP_E_ARRAYISLOCKED);
    EXPECT_EQ(SafeArrayUnaccessData(psa), S_OK);
    // The single access has already been matched, so there is no lock left to undo.
    EXPECT_EQ(SafeArrayUnaccessData(psa), E_UNEXPECTED);
    EXPECT_EQ(SafeArrayDestroy(psa), S_OK);

    // An empty array answers lbound - 1 as its upper bound.
    SAFEARRAY* empty = SafeArrayCreateVector(VT_UI1, 0, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(SafeArrayGetUBound(empty, 1, &ub), S_OK);
    // The bound is lower bound + count - 1, here 0 + 0 - 1.
    EXPECT_EQ(ub, -1);
    SafeArrayDestroy(empty);

    EXPECT_EQ(SafeArrayCreateVector(VT_BSTR, 0, 1), nullptr) << "only fixed-size elements";
    SAFEARRAYBOUND two[2] = {{2, 0}, {2, 0}};
    EXPECT_EQ(SafeArrayCreate(VT_UI1, 2, two), nullptr) << "one dimension only";
    // 0x7FFFFFFF + 2 - 1 is 0x80000000, one more than a LONG can hold.
    EXPECT_EQ(SafeArrayCreateVector(VT_UI1, 0x7FFFFFFF, 2), nullptr) << "upper bound beyond LONG";
}

TEST(ByteArrayView, AcceptsOnlyByteVectors) {
    Variant bytes = Variant::bytes("xyz", 3, 1);
    {
        // The view locks the array for as long as it lives. The block ends that lock, so bytes can
        // be cleared again afterwards.
        cvn::com::ByteArrayView view(bytes);
        ASSERT_TRUE(view.valid());
        // The length is passed explicitly, because the array has no terminating NUL.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(view.data()), view.size()), "xyz");
        EXPECT_EQ(view.lower_bound(), 1);
        EXPECT_EQ(VariantClear(&bytes), DISP_E_ARRAYISLOCKED) << "held accessed by the view";
    }
    EXPECT_FALSE(cvn::com::ByteArrayView(str("xyz")).valid());
    Variant ref = Variant::ref(static_cast<VARIANT*>(&bytes));
    EXPECT_FALSE(cvn::com::ByteArrayView(ref).valid()) << "references are the caller's to follow";
    // adopt hands the new array to the variant, which then frees it. The array is a proper vector
    // and is refused only for its element type.
    Variant words = Variant::adopt(SafeArrayCreateVector(VT_I4, 0, 2), VT_I4);
    EXPECT_FALSE(cvn::com::ByteArrayView(words).valid());
}

TEST(Bstr, LengthPrefixEmbeddedNulAndByteLengths) {
    const OLECHAR text[] = {u'a', 0, u'b'};
    // The length is given because a plain copy would stop at the NUL in the middle. Three
    // characters of two bytes make the byte length 6.
    BSTR s = SysAllocStringLen(text, 3);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(SysStringLen(s), 3u);
    EXPECT_EQ(SysStringByteLen(s), 6u);
    std::uint32_t prefix;
    // Copies the bytes out, since reading a 32-bit value directly through a character pointer
    // would break the aliasing rules.
    std::memcpy(&prefix, reinterpret_cast<char*>(s) - 4, 4);
    EXPECT_EQ(prefix, 6u) << "byte count just before the characters";
    EXPECT_EQ(s[3], 0) << "NUL-terminated";
    SysFreeString(s);

    BSTR odd = SysAllocStringByteLen("abc", 3);
    // The byte length keeps the odd count of 3, while the character length rounds down: 3 / 2 = 1.
    EXPECT_EQ(SysStringByteLen(odd), 3u);
    EXPECT_EQ(SysStringLen(odd), 1u);
    SysFreeString(odd);

    // A null BSTR stands for an empty string: it has length 0 and may be freed.
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    SysFreeString(nullptr);

    // A null source reserves the given number of characters without copying any.
    BSTR blank = SysAllocStringLen(nullptr, 2);
    EXPECT_EQ(SysStringLen(blank), 2u);
    EXPECT_EQ(blank[0], 0);
    // Takes the address of blank, because the new string may lie elsewhere and the old pointer is
    // then no longer valid.
    ASSERT_TRUE(SysReAllocString(&blank, u"longer text"));
    EXPECT_EQ(cvn::com::bstr_view(blank), u"longer text");
    // Re-allocating from a part of itself is safe.
    ASSERT_TRUE(SysReAllocStringLen(&blank, blank + 7, 4));
    EXPECT_EQ(cvn::com::bstr_view(blank), u"text");
    SysFreeString(blank);
}

TEST(Bstr, Utf8RoundTrip) {
    const char* text = "Kamera \xC3\xBC \xF0\x9F\x93\xB7";  // u-umlaut and a supplementary character
    Bstr b(text);
    // "Kamera " is 7, the umlaut 1, the blank 1 and the surrogate pair 2, which makes 11 UTF-16
    // units.
    EXPECT_EQ(b.length(), 11u) << "the supplementary character is a surrogate pair";
    EXPECT_EQ(b.utf8(), text);
    Bstr copy = b;
    EXPECT_NE(copy.get(), b.get());
    EXPECT_EQ(copy.utf8(), text);
    // 0xFF cannot occur in valid UTF-8. The expected three bytes are U+FFFD itself written as
    // UTF-8.
    EXPECT_EQ(Bstr("\xFF").utf8(), "\xEF\xBF\xBD") << "invalid UTF-8 becomes U+FFFD";
}

TEST(Variant, DescribeForPrinting) {
    EXPECT_EQ(cvn::com::describe(i4(42)), "42");
    // The text a"b is printed inside quotes, with its own quote escaped by a backslash.
    EXPECT_EQ(cvn::com::describe(str("a\"b")), "\"a\\\"b\"");
    EXPECT_EQ(cvn::com::describe(boolean(true)), "TRUE");
    EXPECT_EQ(cvn::com::describe(Variant::bytes("\x01\x02", 2)), "[2 bytes: 01 02]");
    LONG v = 3;
    // The & marks a reference; the value after it is the one pointed to.
    EXPECT_EQ(cvn::com::describe(Variant::ref(&v)), "&3");
    // An omitted argument is a VT_ERROR holding DISP_E_PARAMNOTFOUND, so it prints as an error
    // code and not as an empty value.
    EXPECT_EQ(cvn::com::describe(Variant::missing()), "ERROR 0x80020004");
    EXPECT_EQ(cvn::com::vartype_name(VT_BYREF | VT_VARIANT), "VT_BYREF|VT_VARIANT");
    EXPECT_EQ(cvn::com::vartype_name(VT_ARRAY | VT_UI1), "VT_ARRAY|VT_UI1");
}
