// IDispatch from member tables, and events through connection points.
#include <cvnkit/platform/connpoint.h>
#include <cvnkit/platform/dispatch.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace cvn::com;

namespace {

// The fixed 32-bit underlying type gives the enumeration the size of a LONG, which matches its
// travelling as VT_I4.
enum Color : std::int32_t { kRed = 0, kGreen = 1, kBlue = 2 };

// The interface under test. Its members are picked for their signatures: property pairs, a narrow
// integer, one and two results, VARIANT parameters, an enumeration, an in-out string, an interface
// pointer, and members that return something other than S_OK.
struct ITester : IDispatch {
    static constexpr IID iid = guid("E0080747-0DE5-445E-AE36-BEC384418D10");
    using base = IDispatch;
    virtual HRESULT get_Count(LONG* v) = 0;
    virtual HRESULT put_Count(LONG v) = 0;
    virtual HRESULT get_Name(BSTR* v) = 0;
    virtual HRESULT put_Name(BSTR v) = 0;
    virtual HRESULT get_Flag(VARIANT_BOOL* v) = 0;
    virtual HRESULT put_Flag(VARIANT_BOOL v) = 0;
    virtual HRESULT Add(LONG a, SHORT b, LONG* sum) = 0;
    virtual HRESULT Split(LONG value, LONG* high, LONG* low) = 0;
    virtual HRESULT Describe(VARIANT value, VARIANT extra, BSTR* text) = 0;
    virtual HRESULT Fail() = 0;
    virtual HRESULT Maybe() = 0;
    virtual HRESULT Paint(Color c) = 0;
    virtual HRESULT Append(BSTR tail, BSTR* text) = 0;
    virtual HRESULT Hold(IDispatch* other, VARIANT_BOOL* held) = 0;
    virtual HRESULT Fire(LONG code, BSTR text) = 0;
};

// Names the event interface. No C++ class stands behind it: a sink is an IDispatch that answers
// this IID, and the event is described by event_table().
constexpr IID DIID_TesterEvents = guid("05C3DC52-2C5E-4141-B4D0-38BB6DBC4E5E");

// The object most tests call. Invoke reaches the plain members below through dispatch_table(), and
// Fire sends its event out through events_. The fields are public so that a test can check what a
// call stored without going through the dispatcher a second time.
class Tester : public DispatchImpl<Tester, ITester>,
               public ConnectionPointContainerImpl<Tester>,
               public ClassInfoImpl<Tester>,
               public SupportErrorInfoImpl<Tester> {
public:
    using interfaces =
        Interfaces<ITester, IConnectionPointContainer, IProvideClassInfo2, IDispatchTables, ISupportErrorInfo>;
    static const DispatchTable& dispatch_table();
    static const DispatchTable& event_table();
    std::span<ConnectionPoint* const> connection_points() { return points_; }

    HRESULT get_Count(LONG* v) override { *v = count; return S_OK; }
    HRESULT put_Count(LONG v) override { count = v; return S_OK; }
    // The caller receives a copy that it must free. Handing out the member's own string would let
    // the caller free memory that name still owns.
    HRESULT get_Name(BSTR* v) override { *v = name.copy(); return S_OK; }
    // An incoming BSTR stays the property of the caller, so a copy is kept.
    HRESULT put_Name(BSTR v) override { name = Bstr::copy_of(v); return S_OK; }
    HRESULT get_Flag(VARIANT_BOOL* v) override { *v = flag; return S_OK; }
    HRESULT put_Flag(VARIANT_BOOL v) override { flag = v; return S_OK; }
    HRESULT Add(LONG a, SHORT b, LONG* sum) override { *sum = a + b; return S_OK; }
    // The shift keeps the sign and the mask does not: 0x00030004 gives 3 and 4, while -1 gives
    // high = -1 and low = 65535.
    HRESULT Split(LONG value, LONG* high, LONG* low) override {
        *high = value >> 16;
        *low = value & 0xFFFF;
        return S_OK;
    }
    // Answers with the types it was given, which lets a test see how the dispatcher passed the
    // arguments on.
    HRESULT Describe(VARIANT value, VARIANT extra, BSTR* text) override {
        std::string s = vartype_name(value.vt) + "/" + vartype_name(extra.vt);
        // VT_ERROR with DISP_E_PARAMNOTFOUND is the Automation convention for an optional argument
        // the caller left out. Another error code is a real argument and is marked differently.
        if (extra.vt == VT_ERROR) s += extra.scode == DISP_E_PARAMNOTFOUND ? "(missing)" : "(error)";
        *text = bstr_from_utf8(s);
        return S_OK;
    }
    HRESULT Fail() override { return E_FAIL; }
    HRESULT Maybe() override { return S_FALSE; }
    HRESULT Paint(Color c) override { color = c; return S_OK; }
    // For an in-out string the callee frees the old value and stores a new one. The old text is
    // copied into s first, because it is gone after SysFreeString; the caller then owns the new
    // string.
    HRESULT Append(BSTR tail, BSTR* text) override {
        std::u16string s(bstr_view(*text));
        s += bstr_view(tail);
        SysFreeString(*text);
        *text = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
        return S_OK;
    }
    // Reports whether a pointer arrived. Despite its name it keeps neither the pointer nor a
    // reference to it.
    HRESULT Hold(IDispatch* other, VARIANT_BOOL* held) override {
        *held = other ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    // The arguments are given in declaration order, Code then Text. The result is S_OK whatever
    // the sinks answer, which is why a failing sink goes unnoticed by the caller of Fire.
    HRESULT Fire(LONG code, BSTR text) override {
        events_.fire(1, {Variant(code), Variant(text)});
        return S_OK;
    }

    LONG count = 0;
    Bstr name;
    VARIANT_BOOL flag = VARIANT_FALSE;
    Color color = kRed;
    ConnectionPoint events_{this, DIID_TesterEvents};
    ConnectionPoint notify_{this, IID_IPropertyNotifySink};
    // Holds addresses of this object's own members, so it is valid just for this object and as
    // long as it lives. The enumeration test counts these two entries.
    ConnectionPoint* points_[2] = {&events_, &notify_};
};

const DispatchTable& Tester::dispatch_table() {
    using D = Disp<Tester>;
    // A property takes two rows with the same DISPID, one for get and one for put. With
    // retval_method the last pointer parameter becomes the result of Invoke, so callers pass two
    // arguments to Add; with method the pointers remain arguments, so Split takes three. The final
    // 1 on Describe makes its last input, extra, optional.
    static constexpr Member members[] = {
        D::propget<&Tester::get_Count>(1, "Count"),
        D::propput<&Tester::put_Count>(1, "Count"),
        D::propget<&Tester::get_Name>(2, "Name"),
        D::propput<&Tester::put_Name>(2, "Name"),
        D::propget<&Tester::get_Flag>(3, "Flag"),
        D::propput<&Tester::put_Flag>(3, "Flag"),
        D::retval_method<&Tester::Add>(4, "Add", "a,b,sum"),
        D::method<&Tester::Split>(5, "Split", "value,high,low"),
        D::retval_method<&Tester::Describe>(6, "Describe", "value,extra,text", 1),
        D::method<&Tester::Fail>(7, "Fail"),
        D::method<&Tester::Maybe>(8, "Maybe"),
        D::method<&Tester::Paint>(9, "Paint"),
        D::method<&Tester::Append>(10, "Append"),
        D::retval_method<&Tester::Hold>(11, "Hold"),
        D::method<&Tester::Fire>(12, "Fire"),
    };
    // A further name for DISPID 1. It is found by GetIDsOfNames just like "Count".
    static constexpr NameAlias aliases[] = {{"get_Count", 1}};
    static const DispatchTable table{ITester::iid, members, {}, aliases};
    return table;
}

const DispatchTable& Tester::event_table() {
    // An event has no member function to take its signature from, so the argument types are
    // spelled out here in the order of the names.
    static constexpr Member members[] = {event<VT_I4, VT_BSTR>(1, "OnSomething", "Code,Text")};
    static const DispatchTable table{DIID_TesterEvents, members};
    return table;
}

// Uses EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so do
// not compile in a function that returns one.
ComPtr<Tester> make_tester() {
    ComPtr<Tester> t;
    EXPECT_EQ(ComObject<Tester>::create(&t), S_OK);
    return t;
}

// Borrows the pointer without adding a reference. It may be used as long as the ComPtr it came
// from holds the object.
IDispatch* disp(const ComPtr<Tester>& t) { return static_cast<ITester*>(t.get()); }

DISPID id_of(IDispatch* d, const char16_t* name) {
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    // A start value that is none of the table's ids, so a call that leaves the output untouched
    // cannot pass for a match. The HRESULT is dropped; callers judge by the id.
    DISPID id = 12345;
    d->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
    return id;
}

// A sink that records every event it receives.
class Sink : public IDispatch {
public:
    using interfaces = Interfaces<IDispatch>;
    HRESULT query_extra(REFIID riid, void** ppv) {
        // The event IID has no C++ type to list in interfaces, so it is answered here with the
        // IDispatch pointer. Without this, Advise refuses the sink with CONNECT_E_CANNOTCONNECT.
        if (riid == DIID_TesterEvents) {
            *ppv = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    HRESULT GetTypeInfoCount(UINT* n) override { *n = 0; return S_OK; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* dp, VARIANT*, EXCEPINFO*, UINT*) override {
        std::string line = std::to_string(id) + ":";
        // rgvarg holds the arguments last first, so walking it backwards restores the declared
        // order: Fire(7, "hi") is recorded as 1: 7 "hi". The test before the decrement lets the
        // unsigned index stop at zero, and an event without arguments leaves just the id and
        // colon.
        for (UINT i = dp->cArgs; i-- > 0;) line += " " + describe(dp->rgvarg[i]);
        seen.push_back(line);
        // Runs after the event is recorded and while the fire is still under way, so a test can
        // change the connections at that moment.
        if (on_event) on_event();
        return fail ? E_FAIL : S_OK;
    }
    std::vector<std::string> seen;
    std::function<void()> on_event;
    bool fail = false;
};

}  // namespace

TEST(Dispatch, NamesAreCaseInsensitiveAndParametersNumberedByPosition) {
    auto t = make_tester();
    IDispatch* d = disp(t);
    EXPECT_EQ(id_of(d, u"count"), 1);
    EXPECT_EQ(id_of(d, u"ADD"), 4);
    EXPECT_EQ(id_of(d, u"get_Count"), 1) << "an alias";
    LPOLESTR unknown[] = {const_cast<LPOLESTR>(u"Nope")};
    DISPID id = 0;
    EXPECT_EQ(d->GetIDsOfNames(IID_NULL, unknown, 1, 0, &id), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(id, DISPID_UNKNOWN);
    // The first name is the member, the rest are its parameters. Split has value = 0, high = 1,
    // low = 2, so "LOW" yields 2. One unknown name fails the call as a whole, yet the names that
    // were found still get their ids.
    LPOLESTR with_args[] = {const_cast<LPOLESTR>(u"Split"), const_cast<LPOLESTR>(u"LOW"),
                            const_cast<LPOLESTR>(u"value"), const_cast<LPOLESTR>(u"other")};
    DISPID ids[4];
    EXPECT_EQ(d->GetIDsOfNames(IID_NULL, with_args, 4, 0, ids), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(ids[0], 5);
    EXPECT_EQ(ids[1], 2);
    EXPECT_EQ(ids[2], 0);
    EXPECT_EQ(ids[3], DISPID_UNKNOWN);
    UINT n = 9;
    EXPECT_EQ(d->GetTypeInfoCount(&n), S_OK);
    EXPECT_EQ(n, 0u);
    ITypeInfo* ti = nullptr;
    EXPECT_EQ(d->GetTypeInfo(0, 0, &ti), E_NOTIMPL);
}

TEST(Dispatch, PropertiesGetAndPutWithConversion) {
    auto t = make_tester();
    IDispatch* d = disp(t);
    Variant r;
    EXPECT_EQ(invoke(d, 1, DISPATCH_PROPERTYPUT, {Variant("42")}, nullptr), S_OK) << "string converted to I4";
    EXPECT_EQ(t->count, 42);
    EXPECT_EQ(invoke(d, 1, DISPATCH_PROPERTYGET, {}, &r), S_OK);
    EXPECT_EQ(r.vt, VT_I4);
    EXPECT_EQ(r.lVal, 42);
    // VB's combined flags reach the getter too.
    EXPECT_EQ(invoke(d, 1, DISPATCH_METHOD | DISPATCH_PROPERTYGET, {}, &r), S_OK);
    EXPECT_EQ(r.lVal, 42);
    // A property is no method.
    EXPECT_EQ(invoke(d, 1, DISPATCH_METHOD, {}, &r), DISP_E_MEMBERNOTFOUND);

    // The conversion in the other direction: the number 7 is stored as the text "7".
    EXPECT_EQ(invoke(d, 2, DISPATCH_PROPERTYPUT, {Variant(LONG(7))}, nullptr), S_OK);
    EXPECT_EQ(t->name.utf8(), "7");
    EXPECT_EQ(invoke(d, 2, DISPATCH_PROPERTYGET, {}, &r), S_OK);
    EXPECT_EQ(r.vt, VT_BSTR);
    EXPECT_EQ(bstr_view(r.bstrVal), u"7");

    // BOOL and I2 are told apart: 5 becomes TRUE, not 5.
    EXPECT_EQ(invoke(d, 3, DISPATCH_PROPERTYPUT, {Variant(LONG(5))}, nullptr), S_OK);
    EXPECT_EQ(t->flag, VARIANT_TRUE);
    EXPECT_EQ(invoke(d, 3, DISPATCH_PROPERTYPUT, {Variant("False")}, nullptr), S_OK);
    EXPECT_EQ(t->flag, VARIANT_FALSE);

    // A put without the named DISPID_PROPERTYPUT is taken as well.
    VARIANT value = Variant(LONG(9));
    // One argument and no named ones. A regular put names its value DISPID_PROPERTYPUT, as COM
    // callers usually do.
    DISPPARAMS plain{&value, nullptr, 1, 0};
    EXPECT_EQ(d->Invoke(1, IID_NULL, 0, DISPATCH_PROPERTYPUT, &plain, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(t->count, 9);
}

TEST(Dispatch, MethodsRetvalOutAndInOutArguments) {
    auto t = make_tester();
    IDispatch* d = disp(t);
    Variant r;
    EXPECT_EQ(invoke(d, 4, DISPATCH_METHOD, {Variant(LONG(40)), Variant(SHORT(2))}, &r), S_OK);
    EXPECT_EQ(r.vt, VT_I4);
    EXPECT_EQ(r.lVal, 42);
    // The result may be unwanted.
    EXPECT_EQ(invoke(d, 4, DISPATCH_METHOD, {Variant(LONG(1)), Variant(SHORT(2))}, nullptr), S_OK);

    // [out] through typed references and through VT_BYREF|VT_VARIANT.
    LONG high = 0;
    // Starts as a string to show that the call replaces both the type and the value of the variant
    // behind the reference.
    Variant low_holder = Variant("old");
    EXPECT_EQ(invoke(d, 5, DISPATCH_METHOD,
                     {Variant(LONG(0x00030004)), Variant::ref(&high), Variant::ref(static_cast<VARIANT*>(&low_holder))},
                     nullptr),
              S_OK);
    EXPECT_EQ(high, 3);
    EXPECT_EQ(low_holder.vt, VT_I4);
    EXPECT_EQ(low_holder.lVal, 4);
    // An [out] argument passed by value cannot receive anything.
    UINT arg_err = 99;
    // Read from the back: value = 1, high = 0, low = 0. The first [out] parameter, high, is
    // therefore at rgvarg index 1, the index expected in arg_err.
    std::vector<VARIANT> args = {Variant(LONG(0)), Variant(LONG(0)), Variant(LONG(1))};  // reversed
    DISPPARAMS dp{args.data(), nullptr, 3, 0};
    EXPECT_EQ(d->Invoke(5, IID_NULL, 0, DISPATCH_METHOD, &dp, nullptr, nullptr, &arg_err), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(arg_err, 1u) << "rgvarg index of the first [out]";

    // [in,out] BSTR: both reference forms start from the caller's value.
    BSTR text = SysAllocString(u"ab");
    EXPECT_EQ(invoke(d, 10, DISPATCH_METHOD, {Variant("cd"), Variant::ref(&text)}, nullptr), S_OK);
    EXPECT_EQ(bstr_view(text), u"abcd");
    // Append has freed the original "ab" and put a new string in its place, so this frees "abcd".
    // In the variant form below, holder owns the new string and frees it itself.
    SysFreeString(text);
    Variant holder = Variant("x");
    EXPECT_EQ(invoke(d, 10, DISPATCH_METHOD, {Variant("y"), Variant::ref(static_cast<VARIANT*>(&holder))}, nullptr),
              S_OK);
    EXPECT_EQ(bstr_view(holder.bstrVal), u"xy");

    // Enumerations travel as I4.
    EXPECT_EQ(invoke(d, 9, DISPATCH_METHOD, {Variant(SHORT(2))}, nullptr), S_OK);
    EXPECT_EQ(t->color, kBlue);

    // Interface arguments.
    auto other = make_tester();
    EXPECT_EQ(invoke(d, 11, DISPATCH_METHOD, {Variant(disp(other))}, &r), S_OK);
    EXPECT_EQ(r.boolVal, VARIANT_TRUE);
    // A number has no conversion to an interface pointer, unlike the conversions between numbers,
    // strings and booleans tested above.
    EXPECT_EQ(invoke(d, 11, DISPATCH_METHOD, {Variant(LONG(3))}, &r), DISP_E_TYPEMISMATCH);
}

TEST(Dispatch, OptionalVariantsAndNamedArguments) {
    auto t = make_tester();
    IDispatch* d = disp(t);
    Variant r;
    EXPECT_EQ(invoke(d, 6, DISPATCH_METHOD, {Variant(LONG(1))}, &r), S_OK);
    EXPECT_EQ(bstr_view(r.bstrVal), u"VT_I4/VT_ERROR(missing)");
    EXPECT_EQ(invoke(d, 6, DISPATCH_METHOD, {Variant(LONG(1)), Variant("s")}, &r), S_OK);
    EXPECT_EQ(bstr_view(r.bstrVal), u"VT_I4/VT_BSTR");
    // A reference to a variant reaches an [in] VARIANT as the reference itself.
    Variant inner("v");
    EXPECT_EQ(invoke(d, 6, DISPATCH_METHOD, {Variant::ref(static_cast<VARIANT*>(&inner))}, &r), S_OK);
    EXPECT_EQ(bstr_view(r.bstrVal), u"VT_BYREF|VT_VARIANT/VT_ERROR(missing)");

    // Frees the string of the previous call before r is passed to Invoke directly as the place for
    // a new result.
    r.clear();
    // Add(b:=2, a:=40): named arguments first in rgvarg, by position.
    std::vector<VARIANT> args = {Variant(SHORT(2)), Variant(LONG(40))};
    // Entry i names the argument in rgvarg[i]: position 1 (b) gets 2 and position 0 (a) gets 40,
    // which gives 42.
    DISPID names[] = {1, 0};
    DISPPARAMS dp{args.data(), names, 2, 2};
    EXPECT_EQ(d->Invoke(4, IID_NULL, 0, DISPATCH_METHOD, &dp, &r, nullptr, nullptr), S_OK);
    EXPECT_EQ(r.lVal, 42);
    // One positional argument, one named.
    std::vector<VARIANT> mixed = {Variant(SHORT(5)), Variant(LONG(10))};
    // Named arguments come first, so the 5 at index 0 goes to b and the remaining 10 is the
    // positional a: 10 + 5 = 15.
    DISPID second[] = {1};
    DISPPARAMS dp2{mixed.data(), second, 2, 1};
    EXPECT_EQ(d->Invoke(4, IID_NULL, 0, DISPATCH_METHOD, &dp2, &r, nullptr, nullptr), S_OK);
    EXPECT_EQ(r.lVal, 15);
    // Add has no parameter at position 7. The error index 0 points to the entry in rgvarg that
    // carries the wrong name, not to a parameter position.
    DISPID beyond[] = {7};
    UINT arg_err = 99;
    DISPPARAMS dp3{mixed.data(), beyond, 2, 1};
    EXPECT_EQ(d->Invoke(4, IID_NULL, 0, DISPATCH_METHOD, &dp3, &r, nullptr, &arg_err), DISP_E_PARAMNOTFOUND);
    EXPECT_EQ(arg_err, 0u);
}

TEST(Dispatch, ErrorAnswers) {
    auto t = make_tester();
    IDispatch* d = disp(t);
    Variant r;
    UINT arg_err = 99;
    EXPECT_EQ(d->Invoke(4, IID_NULL, 0, DISPATCH_METHOD, nullptr, &r, nullptr, nullptr), DISP_E_BADVARTYPE)
        << "missing DISPPARAMS";
    EXPECT_EQ(invoke(d, 99, DISPATCH_METHOD, {}, &r), DISP_E_MEMBERNOTFOUND);
    // Add counts two arguments, since its sum is the return value. One is too few, and a third is
    // refused rather than taken as the place for the sum.
    EXPECT_EQ(invoke(d, 4, DISPATCH_METHOD, {Variant(LONG(1))}, &r), DISP_E_BADPARAMCOUNT) << "too few";
    EXPECT_EQ(invoke(d, 4, DISPATCH_METHOD, {Variant(LONG(1)), Variant(LONG(1)), Variant(LONG(1))}, &r),
              DISP_E_BADPARAMCOUNT)
        << "too many";
    // Kept in a variable of its own because args holds plain VARIANT copies, which share the
    // string without owning it. forty must live until the call is done, and overwriting args[1]
    // later loses nothing.
    Variant forty("forty");
    std::vector<VARIANT> args = {Variant(SHORT(1)), forty};  // Add("forty", 1)
    DISPPARAMS dp{args.data(), nullptr, 2, 0};
    EXPECT_EQ(d->Invoke(4, IID_NULL, 0, DISPATCH_METHOD, &dp, &r, nullptr, &arg_err), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(arg_err, 1u) << "rgvarg index of the first argument";
    // 100000 is beyond the largest SHORT, 32767, so the conversion must fail instead of cutting
    // the value down. b is the last parameter and sits at index 0.
    args[0] = Variant(LONG(100000));  // Add(40, 100000): b is I2
    args[1] = Variant(LONG(40));
    EXPECT_EQ(d->Invoke(4, IID_NULL, 0, DISPATCH_METHOD, &dp, &r, nullptr, &arg_err), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(arg_err, 0u);
    EXCEPINFO ei{};
    // With an EXCEPINFO the member's failure travels inside it and Invoke itself answers
    // DISP_E_EXCEPTION. Member 7 is Fail, which returns E_FAIL.
    EXPECT_EQ(invoke(d, 7, DISPATCH_METHOD, {}, &r, &ei), DISP_E_EXCEPTION);
    EXPECT_EQ(ei.scode, E_FAIL);
    EXPECT_EQ(invoke(d, 7, DISPATCH_METHOD, {}, &r), E_FAIL) << "without EXCEPINFO the member's own result";
    EXPECT_EQ(invoke(d, 8, DISPATCH_METHOD, {}, &r), S_FALSE) << "success codes pass through";
    // The riid argument of Invoke is reserved and must be IID_NULL; a different GUID is refused
    // even for a member that exists.
    GUID other = guid("2224FF29-7715-4521-A807-C212E4579AA0");
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    EXPECT_EQ(d->Invoke(7, other, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr), DISP_E_UNKNOWNINTERFACE);
}

namespace {
// A second implementation of the same interface whose table turns named arguments off and has
// variant references followed. Describe is its one dispatched member; the others just fill in the
// pure virtual functions so that the class can be created.
class Strict : public DispatchImpl<Strict, ITester> {
public:
    using interfaces = Interfaces<ITester>;
    static const DispatchTable& dispatch_table() {
        using D = Disp<Strict>;
        static constexpr Member members[] = {D::retval_method<&Strict::Describe>(6, "Describe", "value,extra", 1)};
        static const DispatchTable table{ITester::iid, members, {.named_args = false, .deref_variants = true}};
        return table;
    }
    HRESULT get_Count(LONG*) override { return E_NOTIMPL; }
    HRESULT put_Count(LONG) override { return E_NOTIMPL; }
    HRESULT get_Name(BSTR*) override { return E_NOTIMPL; }
    HRESULT put_Name(BSTR) override { return E_NOTIMPL; }
    HRESULT get_Flag(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT put_Flag(VARIANT_BOOL) override { return E_NOTIMPL; }
    HRESULT Add(LONG, SHORT, LONG*) override { return E_NOTIMPL; }
    HRESULT Split(LONG, LONG*, LONG*) override { return E_NOTIMPL; }
    HRESULT Describe(VARIANT value, VARIANT, BSTR* text) override {
        *text = bstr_from_utf8(vartype_name(value.vt));
        return S_OK;
    }
    HRESULT Fail() override { return E_NOTIMPL; }
    HRESULT Maybe() override { return E_NOTIMPL; }
    HRESULT Paint(Color) override { return E_NOTIMPL; }
    HRESULT Append(BSTR, BSTR*) override { return E_NOTIMPL; }
    HRESULT Hold(IDispatch*, VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT Fire(LONG, BSTR) override { return E_NOTIMPL; }
};
}  // namespace

TEST(Dispatch, TableOptionsRefuseNamesAndFollowVariantReferences) {
    ComPtr<Strict> s;
    ASSERT_EQ(ComObject<Strict>::create(&s), S_OK);
    IDispatch* d = static_cast<ITester*>(s.get());
    Variant r;
    // With deref_variants the member sees the byte array behind the reference, VT_ARRAY|VT_UI1.
    // Tester, with the default options, sees VT_BYREF|VT_VARIANT in the same case.
    Variant inner = Variant::bytes("ab", 2);
    EXPECT_EQ(invoke(d, 6, DISPATCH_METHOD, {Variant::ref(static_cast<VARIANT*>(&inner))}, &r), S_OK);
    EXPECT_EQ(bstr_view(r.bstrVal), u"VT_ARRAY|VT_UI1");
    std::vector<VARIANT> args = {Variant(LONG(1))};
    // Position 0 is a correct name for value, so the refusal comes from the table's option and not
    // from a wrong position.
    DISPID named[] = {0};
    DISPPARAMS dp{args.data(), named, 1, 1};
    EXPECT_EQ(d->Invoke(6, IID_NULL, 0, DISPATCH_METHOD, &dp, &r, nullptr, nullptr), DISP_E_NONAMEDARGS);
}

TEST(ComObject, QueryInterfaceIdentityAndParents) {
    auto t = make_tester();
    ComPtr<IUnknown> u1 = t.as<IUnknown>();
    ComPtr<IConnectionPointContainer> cpc = t.as<IConnectionPointContainer>();
    ASSERT_TRUE(cpc);
    ComPtr<IUnknown> u2 = cpc.as<IUnknown>();
    // COM compares objects by their IUnknown pointer, so asking through different interfaces has
    // to lead to the same address.
    EXPECT_EQ(u1.get(), u2.get()) << "one identity";
    EXPECT_TRUE(t.as<IDispatch>()) << "parent of ITester";
    EXPECT_TRUE(t.as<IProvideClassInfo>()) << "parent of IProvideClassInfo2";
    // The object calls this interface through notify_ but does not implement it, so the query must
    // fail.
    EXPECT_FALSE(t.as<IPropertyNotifySink>());
    GUID events{};
    EXPECT_EQ(t.as<IProvideClassInfo2>()->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &events), S_OK);
    EXPECT_EQ(events, DIID_TesterEvents);
    // The table is a static of event_table(), not a COM object, so there is nothing to release.
    const DispatchTable* et = t.as<IDispatchTables>()->GetDispatchTable(events);
    ASSERT_NE(et, nullptr);
    EXPECT_STREQ(et->name_of(1), "OnSomething");
    EXPECT_EQ(t.as<ISupportErrorInfo>()->InterfaceSupportsErrorInfo(ITester::iid), S_OK);
    EXPECT_EQ(t.as<ISupportErrorInfo>()->InterfaceSupportsErrorInfo(IID_IDispatch), S_FALSE);
}

TEST(ConnectionPoints, EventsReachEverySinkAndTheListMayChangeDuringAFire) {
    auto t = make_tester();
    ComPtr<Sink> a, b, c;
    ASSERT_EQ(ComObject<Sink>::create(&a), S_OK);
    ASSERT_EQ(ComObject<Sink>::create(&b), S_OK);
    ASSERT_EQ(ComObject<Sink>::create(&c), S_OK);
    IUnknown* tu = static_cast<ITester*>(t.get());
    DWORD ca = 0, cb = 0, cc = 0;
    ASSERT_EQ(advise(tu, DIID_TesterEvents, static_cast<IDispatch*>(a.get()), &ca), S_OK);
    ASSERT_EQ(advise(tu, DIID_TesterEvents, static_cast<IDispatch*>(b.get()), &cb), S_OK);
    EXPECT_NE(ca, cb);
    // a fails, which stops nobody; b unadvises itself and connects c during the fire.
    a->fail = true;
    // The change happens inside a's and b's fire. c joins too late for event 7, because that fire
    // works from a copy of the list, but gets event 8. b is the reverse: it receives 7 and misses
    // 8.
    b->on_event = [&] {
        unadvise(tu, DIID_TesterEvents, cb);
        advise(tu, DIID_TesterEvents, static_cast<IDispatch*>(c.get()), &cc);
        b->on_event = nullptr;
    };
    EXPECT_EQ(invoke(static_cast<ITester*>(t.get()), 12, DISPATCH_METHOD, {Variant(LONG(7)), Variant("hi")}, nullptr),
              S_OK);
    EXPECT_EQ(a->seen, std::vector<std::string>{"1: 7 \"hi\""});
    EXPECT_EQ(b->seen, std::vector<std::string>{"1: 7 \"hi\""});
    EXPECT_TRUE(c->seen.empty()) << "joined after the list was copied";
    // Calls the member directly instead of through Invoke. The null BSTR stands for an empty
    // string and is recorded as "".
    t->Fire(8, nullptr);
    EXPECT_EQ(a->seen.size(), 2u);
    EXPECT_EQ(b->seen.size(), 1u);
    EXPECT_EQ(c->seen, std::vector<std::string>{"1: 8 \"\""});

    // b gave up this cookie during the fire, so a second use of it finds no connection.
    EXPECT_EQ(unadvise(tu, DIID_TesterEvents, cb), CONNECT_E_NOCONNECTION);
    ComPtr<IConnectionPoint> cp;
    ASSERT_EQ(t.as<IConnectionPointContainer>()->FindConnectionPoint(DIID_TesterEvents, cp.put()), S_OK);
    GUID iid{};
    cp->GetConnectionInterface(&iid);
    EXPECT_EQ(iid, DIID_TesterEvents);
    DWORD bad = 0;
    // The temporary Tester is a full COM object with an IDispatch, but it does not answer the
    // event IID, and that is what Advise asks for.
    EXPECT_EQ(cp->Advise(static_cast<ITester*>(make_tester().get()), &bad), CONNECT_E_CANNOTCONNECT)
        << "a sink must answer the event IID";
    ComPtr<IConnectionPoint> none;
    EXPECT_EQ(t.as<IConnectionPointContainer>()->FindConnectionPoint(ITester::iid, none.put()), CONNECT_E_NOCONNECTION);

    ComPtr<IEnumConnections> conns;
    ASSERT_EQ(cp->EnumConnections(conns.put()), S_OK);
    CONNECTDATA cd[4];
    ULONG fetched = 0;
    // Four entries are requested and two are connected, a and c. Next then answers S_FALSE and
    // reports in fetched how many entries are filled.
    EXPECT_EQ(conns->Next(4, cd, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 2u);
    // Next hands out each pointer with a reference that belongs to the caller. Without the release
    // the sinks would outlive the test. The same holds for the connection points below.
    for (ULONG i = 0; i < fetched; ++i) cd[i].pUnk->Release();
    ComPtr<IEnumConnectionPoints> points;
    ASSERT_EQ(t.as<IConnectionPointContainer>()->EnumConnectionPoints(points.put()), S_OK);
    IConnectionPoint* p[3];
    EXPECT_EQ(points->Next(3, p, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 2u);
    for (ULONG i = 0; i < fetched; ++i) p[i]->Release();
    // Disconnects the two sinks that are still connected; b left during the first fire.
    unadvise(tu, DIID_TesterEvents, ca);
    unadvise(tu, DIID_TesterEvents, cc);
}

TEST(Guid, RegistryTextBothWays) {
    constexpr GUID g = guid("{5C88B8E8-C3BE-4B4C-9641-D5C2BE703E37}");
    // Checked at compile time, which proves that guid() works in constant expressions. Data4[7] is
    // the last pair of digits, 37.
    static_assert(g.Data1 == 0x5C88B8E8 && g.Data2 == 0xC3BE && g.Data4[7] == 0x37);
    EXPECT_EQ(guid_to_string(g), "{5C88B8E8-C3BE-4B4C-9641-D5C2BE703E37}");
    EXPECT_EQ(parse_guid("5c88b8e8-c3be-4b4c-9641-d5c2be703e37"), g) << "bare and lower case";
    EXPECT_EQ(parse_guid(guid_to_string(g)), g);
    // In order: empty text, a missing closing brace, a digit that is not hexadecimal, hyphens in
    // the wrong places, and the wrong kind of bracket.
    for (const char* bad : {"", "{5C88B8E8-C3BE-4B4C-9641-D5C2BE703E37", "5C88B8E8-C3BE-4B4C-9641-D5C2BE703E3G",
                            "5C88B8E8C3BE-4B4C-9641-D5C2BE703E37-", "(5C88B8E8-C3BE-4B4C-9641-D5C2BE703E37)"})
        EXPECT_FALSE(parse_guid(bad)) << bad;
    // The text form takes 38 characters, braces and hyphens included, plus the terminating null.
    // StringFromGUID2 counts the null in its result, so a buffer of 39 is just enough and 38 fails
    // with 0.
    OLECHAR text[39];
    EXPECT_EQ(StringFromGUID2(g, text, 39), 39);
    EXPECT_EQ(std::u16string_view(text), u"{5C88B8E8-C3BE-4B4C-9641-D5C2BE703E37}");
    EXPECT_EQ(StringFromGUID2(g, text, 38), 0) << "too short a buffer";
    CLSID back{};
    // Reads the buffer filled by the first call, so the failed call in between must have left the
    // text as it was.
    EXPECT_EQ(CLSIDFromString(text, &back), S_OK);
    EXPECT_EQ(back, g);
}
