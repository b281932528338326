// The property-map stream: exact layout, round trip, and streams that are
// cut short or corrupt change nothing.
#include <cvnkit/platform/persist.h>

#include <gtest/gtest.h>

#include <cstring>

using namespace cvn::com;

namespace {

// Defines a small persistable COM object, saves it to a memory stream, and loads exact, damaged
// and older byte streams back into it. The tests set the fields directly, while save() and load()
// move the object through its IPersistStreamInit interface. The property map fixes the order of
// the stream, and its numbers match those of the dispatch table. state() turns the fields into one
// string, so a test can show that a failed load left the object as it was.
struct IProps : IDispatch {
    static constexpr IID iid = guid("EBA216BA-E02F-4587-BF76-0CEB3B771325");
    using base = IDispatch;
};

class Props : public DispatchImpl<Props, IProps>, public PersistStreamInitImpl<Props> {
public:
    using interfaces = Interfaces<IProps, IPersistStreamInit>;
    static const DispatchTable& dispatch_table();
    static std::span<const PropertyEntry> property_map();
    static CLSID class_id() { return guid("6FD91F61-2908-4286-8322-8BCAFE417C92"); }

    HRESULT get_Url(BSTR* v) { *v = url.copy(); return S_OK; }
    // The field keeps its own copy, because the caller still owns v and frees it. The string
    // getters likewise hand out copies that the caller must free.
    HRESULT put_Url(BSTR v) { url = Bstr::copy_of(v); set_dirty(); return S_OK; }
    HRESULT get_Timeout(LONG* v) { *v = timeout; return S_OK; }
    HRESULT put_Timeout(LONG v) { timeout = v; set_dirty(); return S_OK; }
    HRESULT get_Auto(VARIANT_BOOL* v) { *v = autostart; return S_OK; }
    HRESULT put_Auto(VARIANT_BOOL v) { autostart = v; set_dirty(); return S_OK; }
    HRESULT get_User(BSTR* v) { *v = user.copy(); return S_OK; }
    HRESULT put_User(BSTR v) { user = Bstr::copy_of(v); set_dirty(); return S_OK; }

    Bstr url;
    Bstr user;  // never set: persisted as a null string
    LONG timeout = 30000;
    VARIANT_BOOL autostart = VARIANT_FALSE;
    SIZE extent_{2540, 1905};
};

const DispatchTable& Props::dispatch_table() {
    using D = Disp<Props>;
    static constexpr Member members[] = {
        D::propget<&Props::get_Url>(4, "Url"),         D::propput<&Props::put_Url>(4, "Url"),
        D::propget<&Props::get_Timeout>(5, "Timeout"), D::propput<&Props::put_Timeout>(5, "Timeout"),
        D::propget<&Props::get_Auto>(7, "Auto"),       D::propput<&Props::put_Auto>(7, "Auto"),
        D::propget<&Props::get_User>(2, "User"),       D::propput<&Props::put_User>(2, "User"),
    };
    static const DispatchTable table{IProps::iid, members};
    return table;
}

// The order here is the stream order: User comes before Url although the dispatch table lists it
// last. Moving an entry changes the saved bytes and breaks both the layout test and the offsets
// used in the corruption test.
std::span<const PropertyEntry> Props::property_map() {
    static constexpr PropertyEntry map[] = {
        PropertyEntry::extent_x(), PropertyEntry::extent_y(), {"User", 2}, {"Url", 4}, {"Timeout", 5}, {"Auto", 7},
    };
    return map;
}

ComPtr<Props> make() {
    ComPtr<Props> p;
    EXPECT_EQ(ComObject<Props>::create(&p), S_OK);
    return p;
}

std::vector<BYTE> save(Props* p) {
    ComPtr<IStream> s;
    EXPECT_EQ(create_memory_stream({}, s.put()), S_OK);
    // TRUE asks Save to clear the dirty flag. The cast picks the persistence interface, since the
    // class has several COM bases.
    EXPECT_EQ(static_cast<IPersistStreamInit*>(p)->Save(s.get(), TRUE), S_OK);
    return stream_bytes(s.get());
}

// Returns the result of Load unchecked, because several callers expect it to fail. A new stream is
// built for each call, so no read position carries over from an earlier load.
HRESULT load(Props* p, const std::vector<BYTE>& bytes) {
    ComPtr<IStream> s;
    EXPECT_EQ(create_memory_stream(bytes, s.put()), S_OK);
    return static_cast<IPersistStreamInit*>(p)->Load(s.get());
}

// A null user reads as "null" and an empty one as "user:", so the two cannot be confused in a
// comparison.
std::string state(Props* p) {
    return p->url.utf8() + "|" + (p->user.get() ? "user:" + p->user.utf8() : "null") + "|" +
           std::to_string(p->timeout) + "|" + std::to_string(p->autostart) + "|" + std::to_string(p->extent_.cx) +
           "x" + std::to_string(p->extent_.cy);
}

}  // namespace

TEST(PropertyStream, LayoutIsVersionExtentThenTypedValuesInMapOrder) {
    auto p = make();
    p->url = Bstr("ab");
    // Four different bytes make the byte order visible: the stream must hold 04 03 02 01.
    p->timeout = 0x01020304;
    p->autostart = VARIANT_TRUE;
    // String counts are in bytes and include the NUL, so "ab" takes (2 + 1) * 2 = 6. A null string
    // has count 0 and no NUL, which keeps it apart from an empty one.
    const std::vector<BYTE> expected = {
        0x00, 0x0E, 0x00, 0x00,                          // version
        0xEC, 0x09, 0x00, 0x00, 0x71, 0x07, 0x00, 0x00,  // _cx 2540, _cy 1905
        0x08, 0x00, 0x00, 0x00, 0x00, 0x00,              // User: VT_BSTR, null (count 0)
        0x08, 0x00, 0x06, 0x00, 0x00, 0x00,              // Url: VT_BSTR, 6 bytes
        'a', 0x00, 'b', 0x00, 0x00, 0x00,                //   "ab" and the NUL
        0x03, 0x00, 0x04, 0x03, 0x02, 0x01,              // Timeout: VT_I4
        0x0B, 0x00, 0xFF, 0xFF,                          // Auto: VT_BOOL TRUE
    };
    EXPECT_EQ(save(p.get()), expected);
}

TEST(PropertyStream, ReloadsToTheSameProperties) {
    auto a = make();
    a->url = Bstr("rtsp://camera/stream \xC3\xBC");
    a->timeout = 1234;
    a->autostart = VARIANT_TRUE;
    a->extent_ = {1000, 2000};
    auto bytes = save(a.get());
    auto b = make();
    // The saved object has a null user, so the load must overwrite this one and not merely skip
    // it.
    b->user = Bstr("someone");
    EXPECT_EQ(load(b.get(), bytes), S_OK);
    EXPECT_EQ(state(b.get()), state(a.get()));
    EXPECT_EQ(static_cast<IPersistStreamInit*>(b.get())->IsDirty(), S_FALSE);
}

TEST(PropertyStream, TruncatedOrCorruptStreamsFailAndChangeNothing) {
    auto a = make();
    a->url = Bstr("http://x");
    a->timeout = 5;
    a->autostart = VARIANT_TRUE;
    auto bytes = save(a.get());

    auto b = make();
    b->url = Bstr("before");
    const std::string before = state(b.get());
    // Tries each proper prefix, from no bytes at all to all but the last. The same b is reused, so
    // a value applied by a failed load shows up in the state check.
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
        std::vector<BYTE> part(bytes.begin(), bytes.begin() + cut);
        EXPECT_TRUE(FAILED(load(b.get(), part))) << "cut at " << cut;
        EXPECT_EQ(state(b.get()), before) << "cut at " << cut;
    }

    auto corrupt = [&](std::size_t at, BYTE value) {
        std::vector<BYTE> c = bytes;
        c[at] = value;
        return c;
    };
    // A newer framework version, an unknown type, an odd string count, a
    // string without its NUL, a huge string count, a value of the wrong type.
    const std::size_t url_count = 4 + 8 + 6 + 2;
    // Changing one byte of the count 0x12 gives 0x11, which is odd, or 0x7F000012, far more than
    // the stream holds.
    const std::vector<std::vector<BYTE>> bad = {
        corrupt(1, 0x0F),
        corrupt(12, 0x0D),
        corrupt(url_count, 0x11),
        corrupt(url_count + 4 + 16, 'x'),
        corrupt(url_count + 3, 0x7F),
        corrupt(url_count + 4 + 18 + 0, 0x0D),
    };
    for (std::size_t i = 0; i < bad.size(); ++i) {
        EXPECT_TRUE(FAILED(load(b.get(), bad[i]))) << "case " << i;
        EXPECT_EQ(state(b.get()), before) << "case " << i;
    }
    // Timeout stored as a string that is no number.
    std::vector<BYTE> text = bytes;
    const std::size_t timeout_at = url_count + 4 + 18;
    // Swaps the 6 bytes of the VT_I4 value for a 10-byte string: type 2, count 4, one character
    // and its NUL. Url in front of it is still valid, so a loader that applied values while
    // reading would be caught here.
    text.erase(text.begin() + timeout_at, text.begin() + timeout_at + 6);
    const BYTE as_string[] = {0x08, 0x00, 0x04, 0x00, 0x00, 0x00, 'x', 0x00, 0x00, 0x00};
    text.insert(text.begin() + timeout_at, std::begin(as_string), std::end(as_string));
    EXPECT_EQ(load(b.get(), text), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(state(b.get()), before);
    // A string that is a number converts, as it does when a host sets it.
    text[timeout_at + 6] = '7';
    EXPECT_EQ(load(b.get(), text), S_OK);
    EXPECT_EQ(b->timeout, 7);
}

TEST(PropertyStream, OlderVersionsLoadAndEmptyValuesRoundTrip) {
    auto a = make();
    auto bytes = save(a.get());
    // Turns the version 0x0E00 into 0x0300 and leaves the rest of the layout alone.
    bytes[1] = 0x03;  // written by an older framework
    auto b = make();
    b->url = Bstr("x");
    EXPECT_EQ(load(b.get(), bytes), S_OK);
    EXPECT_EQ(b->url.get(), nullptr);

    ComPtr<IStream> s;
    ASSERT_EQ(create_memory_stream({}, s.put()), S_OK);
    Variant empty;
    ASSERT_EQ(write_variant(s.get(), empty), S_OK);
    EXPECT_EQ(stream_bytes(s.get()), (std::vector<BYTE>{0, 0, 2, 0, 0, 0, 0, 0})) << "empty as the empty string";
    LARGE_INTEGER zero{};
    // Writing left the position at the end of the stream, so it has to go back before the read.
    s->Seek(zero, STREAM_SEEK_SET, nullptr);
    // Starts as a string so that VT_EMPTY afterwards proves the old value was replaced.
    Variant back = Variant("junk");
    ASSERT_EQ(read_variant(s.get(), &back), S_OK);
    EXPECT_EQ(back.vt, VT_EMPTY);
    EXPECT_EQ(write_variant(s.get(), Variant(static_cast<IDispatch*>(nullptr))), DISP_E_BADVARTYPE);
}
