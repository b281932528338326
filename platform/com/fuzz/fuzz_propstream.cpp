// The persisted property stream of a control, as a host hands it back from
// a stored file: any bytes must fail cleanly or load, and a failed load must
// leave every property as it was.
#include <cvnkit/platform/persist.h>

#include <cstdlib>
#include <cstring>

using namespace cvn::com;

namespace {

// A dispatch interface with an IID of its own and no further methods; the properties are reached
// by dispid through the table in FuzzProps.
struct IFuzzProps : IDispatch {
    static constexpr IID iid = guid("46BFE2F6-4838-44A3-A5F9-B109C5637E52");
    using base = IDispatch;
};

// A small object with one property each of string, integer, boolean and floating type.
// dispatch_table ties dispids 1 to 4 to the accessors, and property_map names the same dispids for
// the persistence base class.
class FuzzProps : public DispatchImpl<FuzzProps, IFuzzProps>, public PersistStreamInitImpl<FuzzProps> {
public:
    using interfaces = Interfaces<IFuzzProps, IPersistStreamInit>;
    static CLSID class_id() { return GUID_NULL; }
    static const DispatchTable& dispatch_table() {
        using D = Disp<FuzzProps>;
        static constexpr Member members[] = {
            D::propget<&FuzzProps::get_Text>(1, "Text"),   D::propput<&FuzzProps::put_Text>(1, "Text"),
            D::propget<&FuzzProps::get_Number>(2, "Number"), D::propput<&FuzzProps::put_Number>(2, "Number"),
            D::propget<&FuzzProps::get_Flag>(3, "Flag"),   D::propput<&FuzzProps::put_Flag>(3, "Flag"),
            D::propget<&FuzzProps::get_Level>(4, "Level"), D::propput<&FuzzProps::put_Level>(4, "Level"),
        };
        static const DispatchTable table{IFuzzProps::iid, members};
        return table;
    }
    // Text is listed twice with the same dispid, so saving and loading also meet a repeated entry.
    static std::span<const PropertyEntry> property_map() {
        static constexpr PropertyEntry map[] = {PropertyEntry::extent_x(), PropertyEntry::extent_y(), {"Text", 1},
                                                {"Number", 2}, {"Flag", 3}, {"Level", 4}, {"Text", 1}};
        return map;
    }
    HRESULT get_Text(BSTR* v) { *v = text.copy(); return S_OK; }
    // Takes a copy because the argument still belongs to the caller; get_Text likewise hands out a
    // copy.
    HRESULT put_Text(BSTR v) { text = Bstr::copy_of(v); return S_OK; }
    HRESULT get_Number(LONG* v) { *v = number; return S_OK; }
    HRESULT put_Number(LONG v) { number = v; return S_OK; }
    HRESULT get_Flag(VARIANT_BOOL* v) { *v = flag; return S_OK; }
    HRESULT put_Flag(VARIANT_BOOL v) { flag = v; return S_OK; }
    HRESULT get_Level(DOUBLE* v) { *v = level; return S_OK; }
    HRESULT put_Level(DOUBLE v) { level = v; return S_OK; }

    // These starting values are repeated in the check after a failed Load and must be changed
    // together with it.
    Bstr text{"unchanged"};
    LONG number = 17;
    VARIANT_BOOL flag = VARIANT_TRUE;
    DOUBLE level = 0.5;
    SIZE extent_{100, 200};
};

}  // namespace

// Loads the input into a fresh object. A failed load is checked for side effects; a successful one
// is saved, loaded into a second object and compared. A broken expectation calls abort, which the
// fuzzer records as a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ComPtr<FuzzProps> props;
    // Failing to set up an object or a stream says nothing about the input, so such runs end
    // quietly.
    if (FAILED(ComObject<FuzzProps>::create(&props))) return 0;
    ComPtr<IStream> stream;
    if (FAILED(create_memory_stream(std::span<const BYTE>(data, size), stream.put()))) return 0;
    HRESULT hr = static_cast<IPersistStreamInit*>(props.get())->Load(stream.get());
    if (FAILED(hr)) {
        const bool unchanged = props->text.utf8() == "unchanged" && props->number == 17 &&
                               props->flag == VARIANT_TRUE && props->level == 0.5 && props->extent_.cx == 100 &&
                               props->extent_.cy == 200;
        if (!unchanged) std::abort();
        return 0;
    }
    // What loaded must save again and load to the same values.
    ComPtr<IStream> again;
    if (FAILED(create_memory_stream({}, again.put()))) return 0;
    // The state was just accepted by Load, so a Save that fails counts as an error.
    if (FAILED(static_cast<IPersistStreamInit*>(props.get())->Save(again.get(), TRUE))) std::abort();
    ComPtr<FuzzProps> copy;
    if (FAILED(ComObject<FuzzProps>::create(&copy))) return 0;
    LARGE_INTEGER zero{};
    // Save leaves the position behind the last byte written; without going back to the start, Load
    // would find nothing to read.
    again->Seek(zero, STREAM_SEEK_SET, nullptr);
    if (FAILED(static_cast<IPersistStreamInit*>(copy.get())->Load(again.get()))) std::abort();
    // A null and an empty string have equal views, so nullness is compared separately. The doubles
    // are compared as bytes because a NaN is unequal even to itself.
    if (copy->text.view() != props->text.view() || (copy->text.get() == nullptr) != (props->text.get() == nullptr) ||
        copy->number != props->number || copy->flag != props->flag ||
        std::memcmp(&copy->level, &props->level, sizeof(DOUBLE)) != 0)
        std::abort();
    return 0;
}
