// Memory streams and the property-map stream layout (see persist.h).
#include <cvnkit/platform/persist.h>
#include <cvnkit/platform/trace.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace cvn::com {

using cvn::platform::trace;

namespace {

// Sizes and positions stay below 2^31, so they fit a ULONG count and a signed 64-bit seek sum.
constexpr std::size_t kMaxStreamBytes = 0x7FFFFFF0u;

// A growable byte buffer with one position shared by reads and writes. pos_ may lie beyond the
// end, after a Seek or a shrinking SetSize: reads there yield nothing, and a write fills the gap.
class MemoryStream : public IStream {
public:
    using interfaces = Interfaces<IStream>;
    explicit MemoryStream(std::span<const BYTE> initial) : data_(initial.begin(), initial.end()) {}

    HRESULT Read(void* buffer, ULONG bytes, ULONG* read) override {
        if (!buffer && bytes) return STG_E_INVALIDPOINTER;
        // A short read is still S_OK: with 10 bytes held and the position at 8, asking for 4 gives
        // 2. Callers have to check the count, as read_all does.
        std::size_t n = pos_ < data_.size() ? std::min<std::size_t>(bytes, data_.size() - pos_) : 0;
        if (n) std::memcpy(buffer, data_.data() + pos_, n);
        pos_ += n;
        if (read) *read = static_cast<ULONG>(n);
        return S_OK;
    }
    HRESULT Write(const void* buffer, ULONG bytes, ULONG* written) override {
        if (written) *written = 0;
        if (!buffer && bytes) return STG_E_INVALIDPOINTER;
        if (pos_ + bytes > kMaxStreamBytes) return STG_E_MEDIUMFULL;
        // resize fills a gap with zeros: at size 4 and position 10, writing 2 bytes gives size 12
        // with bytes 4 to 9 zero. The limit was checked before, so a refused write changes
        // nothing.
        if (pos_ + bytes > data_.size()) data_.resize(pos_ + bytes);
        if (bytes) std::memcpy(data_.data() + pos_, buffer, bytes);
        pos_ += bytes;
        if (written) *written = bytes;
        return S_OK;
    }
    HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) override {
        std::int64_t base;
        switch (origin) {
        case STREAM_SEEK_SET: base = 0; break;
        case STREAM_SEEK_CUR: base = static_cast<std::int64_t>(pos_); break;
        case STREAM_SEEK_END: base = static_cast<std::int64_t>(data_.size()); break;
        default: return STG_E_INVALIDFUNCTION;
        }
        std::int64_t to = base + move.QuadPart;
        // Seeking past the end is allowed up to the limit and does not grow the data. A refused
        // seek leaves the position as it was.
        if (to < 0 || to > static_cast<std::int64_t>(kMaxStreamBytes)) return STG_E_INVALIDFUNCTION;
        pos_ = static_cast<std::size_t>(to);
        if (position) position->QuadPart = pos_;
        return S_OK;
    }
    HRESULT SetSize(ULARGE_INTEGER size) override {
        if (size.QuadPart > kMaxStreamBytes) return STG_E_MEDIUMFULL;
        // The position is not moved, even when the data now ends before it.
        data_.resize(static_cast<std::size_t>(size.QuadPart));
        return S_OK;
    }
    HRESULT CopyTo(IStream* to, ULARGE_INTEGER bytes, ULARGE_INTEGER* read, ULARGE_INTEGER* written) override {
        if (!to) return STG_E_INVALIDPOINTER;
        // Compared in 64 bits before narrowing, so a huge count simply means the rest of the
        // stream.
        std::size_t n = pos_ < data_.size() ? std::min<std::uint64_t>(bytes.QuadPart, data_.size() - pos_) : 0;
        ULONG done = 0;
        HRESULT hr = to->Write(data_.data() + pos_, static_cast<ULONG>(n), &done);
        pos_ += n;
        if (read) read->QuadPart = n;
        if (written) written->QuadPart = done;
        return hr;
    }
    HRESULT Commit(DWORD) override { return S_OK; }
    HRESULT Revert() override { return S_OK; }
    HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    HRESULT Stat(STATSTG* stat, DWORD) override {
        if (!stat) return STG_E_INVALIDPOINTER;
        // Zeroing also leaves the name pointer null, so the caller has no name to free.
        std::memset(stat, 0, sizeof *stat);
        stat->type = STGTY_STREAM;
        stat->cbSize.QuadPart = data_.size();
        return S_OK;
    }
    HRESULT Clone(IStream** out) override {
        if (!out) return STG_E_INVALIDPOINTER;
        ComPtr<MemoryStream> copy;
        // The clone gets its own copy of the bytes: later writes to one stream do not show in the
        // other.
        HRESULT hr = ComObject<MemoryStream>::create(&copy, std::span<const BYTE>(data_));
        if (FAILED(hr)) return hr;
        copy->pos_ = pos_;
        *out = copy.detach();
        return S_OK;
    }

private:
    std::vector<BYTE> data_;
    std::size_t pos_ = 0;
};

HRESULT write_all(IStream* s, const void* data, ULONG bytes) {
    ULONG done = 0;
    HRESULT hr = s->Write(data, bytes, &done);
    if (FAILED(hr)) return hr;
    // Turns a short write, which a stream may report as success, into an error, so callers need to
    // test only the HRESULT.
    return done == bytes ? S_OK : STG_E_MEDIUMFULL;
}

HRESULT read_all(IStream* s, void* data, ULONG bytes) {
    ULONG done = 0;
    HRESULT hr = s->Read(data, bytes, &done);
    if (FAILED(hr)) return hr;
    return done == bytes ? S_OK : STG_E_READFAULT;
}

// Writes the lowest byte first by shifting, independent of the host's byte order: a 16-bit 0x1234
// goes out as 34 12.
template <class T>
HRESULT write_le(IStream* s, T value) {
    BYTE b[sizeof(T)];
    for (std::size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<BYTE>(static_cast<std::uint64_t>(value) >> (8 * i));
    return write_all(s, b, sizeof b);
}

// Reverses write_le; *value is left untouched when the read fails.
template <class T>
HRESULT read_le(IStream* s, T* value) {
    BYTE b[sizeof(T)];
    HRESULT hr = read_all(s, b, sizeof b);
    if (FAILED(hr)) return hr;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<std::uint64_t>(b[i]) << (8 * i);
    *value = static_cast<T>(v);
    return S_OK;
}

// Raw size of the fixed-size types; 0 for the others.
ULONG fixed_size(VARTYPE vt) {
    switch (vt) {
    case VT_UI1: case VT_I1: return 1;
    case VT_I2: case VT_UI2: case VT_BOOL: return 2;
    case VT_I4: case VT_UI4: case VT_R4: case VT_INT: case VT_UINT: case VT_ERROR: return 4;
    case VT_I8: case VT_UI8: case VT_R8: return 8;
    // Callers use 0 as the test for "not fixed-size". A type missing above and not handled by name
    // is refused with DISP_E_BADVARTYPE.
    default: return 0;
    }
}

HRESULT write_bstr(IStream* s, BSTR str) {
    // The count includes the NUL: "ab" is written as 6 and then 6 bytes. A null string is a count
    // of 0 with nothing after it, while a non-null empty one is 2 and the NUL.
    ULONG bytes = str ? SysStringByteLen(str) + sizeof(OLECHAR) : 0;
    HRESULT hr = write_le<ULONG>(s, bytes);
    if (FAILED(hr) || !bytes) return hr;
    // UTF-16 little-endian, with the terminating NUL.
    std::vector<BYTE> b(bytes);
    std::memcpy(b.data(), str, bytes);
    return write_all(s, b.data(), bytes);
}

HRESULT read_bstr(IStream* s, BSTR* out) {
    *out = nullptr;
    ULONG bytes = 0;
    HRESULT hr = read_le<ULONG>(s, &bytes);
    if (FAILED(hr)) return hr;
    if (bytes == 0) return S_OK;
    // Past this test the count is even and at least 2, which the look at the last two bytes below
    // relies on.
    if (bytes % sizeof(OLECHAR) != 0) return E_FAIL;
    // Read in pieces so that a corrupt count costs no more memory than the
    // stream really holds.
    std::vector<BYTE> data;
    constexpr ULONG kPiece = 64 * 1024;
    while (data.size() < bytes) {
        // A count of 150000 is read as 65536, 65536 and 18928 bytes.
        ULONG n = std::min<ULONG>(kPiece, bytes - static_cast<ULONG>(data.size()));
        std::size_t at = data.size();
        data.resize(at + n);
        hr = read_all(s, data.data() + at, n);
        if (FAILED(hr)) return hr;
    }
    // The stored NUL is checked and then left out of the length, since SysAllocStringByteLen adds
    // its own.
    if (data[bytes - 1] != 0 || data[bytes - 2] != 0) return E_FAIL;
    *out = SysAllocStringByteLen(reinterpret_cast<const char*>(data.data()), bytes - sizeof(OLECHAR));
    return *out ? S_OK : E_OUTOFMEMORY;
}

}  // namespace

HRESULT create_memory_stream(std::span<const BYTE> initial, IStream** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    ComPtr<MemoryStream> s;
    HRESULT hr = ComObject<MemoryStream>::create(&s, initial);
    if (FAILED(hr)) return hr;
    *out = s.detach();
    return S_OK;
}

// Copies the whole stream from its start, wherever the position is, and puts the position back
// afterwards. A failing seek gives an empty result; a failing read ends the copy with what was
// read up to then.
std::vector<BYTE> stream_bytes(IStream* stream) {
    std::vector<BYTE> out;
    if (!stream) return out;
    ULARGE_INTEGER here{};
    LARGE_INTEGER zero{};
    if (FAILED(stream->Seek(zero, STREAM_SEEK_CUR, &here)) || FAILED(stream->Seek(zero, STREAM_SEEK_SET, nullptr)))
        return out;
    BYTE buf[4096];
    ULONG n = 0;
    while (SUCCEEDED(stream->Read(buf, sizeof buf, &n)) && n > 0) out.insert(out.end(), buf, buf + n);
    LARGE_INTEGER back{};
    back.QuadPart = static_cast<LONGLONG>(here.QuadPart);
    stream->Seek(back, STREAM_SEEK_SET, nullptr);
    return out;
}

// Writes the two-byte type, then the value: raw bytes for fixed-size types, a counted string for
// VT_BSTR. Other types are refused before anything is written.
HRESULT write_variant(IStream* stream, const VARIANT& v) {
    if (!stream) return E_POINTER;
    if (ULONG size = fixed_size(v.vt)) {
        HRESULT hr = write_le<VARTYPE>(stream, v.vt);
        if (FAILED(hr)) return hr;
        BYTE b[8];
        std::memcpy(b, &v.llVal, 8);  // little-endian host: the low bytes are the value
        return write_all(stream, b, size);
    }
    if (v.vt == VT_BSTR) {
        HRESULT hr = write_le<VARTYPE>(stream, v.vt);
        return FAILED(hr) ? hr : write_bstr(stream, v.bstrVal);
    }
    if (v.vt == VT_EMPTY) {
        HRESULT hr = write_le<VARTYPE>(stream, v.vt);
        if (FAILED(hr)) return hr;
        // An empty value carries a string as well, which read_variant reads and discards to stay
        // in step.
        Bstr empty(std::u16string_view{});
        return write_bstr(stream, empty);
    }
    return DISP_E_BADVARTYPE;
}

HRESULT read_variant(IStream* stream, VARIANT* v) {
    if (!stream || !v) return E_POINTER;
    // *v has to be a valid VARIANT on entry because its old content is released here. If reading
    // fails later, it stays empty.
    HRESULT hr = VariantClear(v);
    if (FAILED(hr)) return hr;
    VARTYPE vt = 0;
    hr = read_le<VARTYPE>(stream, &vt);
    if (FAILED(hr)) return hr;
    if (ULONG size = fixed_size(vt)) {
        // Zeroed because all 8 bytes are copied below: a VT_I2 fills two and leaves the other six
        // zero.
        BYTE b[8] = {};
        hr = read_all(stream, b, size);
        if (FAILED(hr)) return hr;
        std::memcpy(&v->llVal, b, 8);
        v->vt = vt;
        return S_OK;
    }
    if (vt != VT_BSTR && vt != VT_EMPTY) return DISP_E_BADVARTYPE;
    BSTR s = nullptr;
    hr = read_bstr(stream, &s);
    if (FAILED(hr)) return hr;
    if (vt == VT_EMPTY) {
        SysFreeString(s);
        return S_OK;
    }
    v->vt = VT_BSTR;
    v->bstrVal = s;
    return S_OK;
}

// The layout is the version, then the entries in map order, with no names, ids or count. The map
// is thus part of the format: reordering, inserting or removing entries makes existing streams
// unreadable or misread.
HRESULT save_properties(IStream* stream, const DispatchTable& table, void* self, std::span<const PropertyEntry> map,
                        SIZE extent) {
    if (!stream) return E_POINTER;
    HRESULT hr = write_le<DWORD>(stream, kPropertyStreamVersion);
    for (const PropertyEntry& e : map) {
        if (FAILED(hr)) return hr;
        if (e.kind == PropertyEntry::Kind::extent_cx) {
            // Extents are bare 4-byte values without a type in front. The result is tested at the
            // top of the next pass, or returned after the last one.
            hr = write_le<ULONG>(stream, static_cast<ULONG>(extent.cx));
            continue;
        }
        if (e.kind == PropertyEntry::Kind::extent_cy) {
            hr = write_le<ULONG>(stream, static_cast<ULONG>(extent.cy));
            continue;
        }
        Variant value;
        DISPPARAMS none{nullptr, nullptr, 0, 0};
        // An empty argument list: the property is read through the same table that serves
        // IDispatch callers.
        hr = table.invoke(self, e.dispid, DISPATCH_PROPERTYGET, &none, &value, nullptr, nullptr);
        if (FAILED(hr)) {
            trace("persistence: cannot read property %s (%d): 0x%08X", e.name, static_cast<int>(e.dispid),
                  static_cast<unsigned>(hr));
            return hr;
        }
        hr = write_variant(stream, value);
    }
    return hr;
}

HRESULT load_properties(IStream* stream, const DispatchTable& table, void* self, std::span<const PropertyEntry> map,
                        SIZE* extent) {
    if (!stream) return E_POINTER;
    DWORD version = 0;
    HRESULT hr = read_le<DWORD>(stream, &version);
    if (FAILED(hr)) return hr;
    // Older versions are accepted and read with the same layout; only newer ones are refused.
    if (version > kPropertyStreamVersion) {
        trace("persistence: stream version 0x%X is newer than 0x%X", static_cast<unsigned>(version),
              static_cast<unsigned>(kPropertyStreamVersion));
        return E_FAIL;
    }
    // Everything is read and converted first; nothing is set before the
    // whole stream proved sound.
    SIZE new_extent = extent ? *extent : SIZE{};
    std::vector<std::pair<const PropertyEntry*, Variant>> values;
    values.reserve(map.size());
    for (const PropertyEntry& e : map) {
        // The cast back to LONG restores negative extents: 0xFFFFFFFF becomes -1.
        if (e.kind != PropertyEntry::Kind::property) {
            ULONG raw = 0;
            hr = read_le<ULONG>(stream, &raw);
            if (FAILED(hr)) return hr;
            (e.kind == PropertyEntry::Kind::extent_cx ? new_extent.cx : new_extent.cy) = static_cast<LONG>(raw);
            continue;
        }
        Variant value;
        hr = read_variant(stream, &value);
        if (FAILED(hr)) {
            trace("persistence: property %s unreadable: 0x%08X", e.name, static_cast<unsigned>(hr));
            return hr;
        }
        // The put member is looked up before anything is set, so a property without a plain
        // one-argument setter fails the load while the object is still unchanged.
        const Member* put = table.find(e.dispid, DISPATCH_PROPERTYPUT);
        if (!put || put->param_count != 1) return E_FAIL;
        // The value is converted to the setter's type, so a stream that stored another convertible
        // type still loads. A VT_VARIANT parameter takes it as read.
        if (put->params[0].vt != VT_VARIANT) {
            hr = value.change_type(put->params[0].vt);
            if (FAILED(hr)) {
                trace("persistence: property %s has a value of the wrong type", e.name);
                return DISP_E_TYPEMISMATCH;
            }
        }
        values.emplace_back(&e, std::move(value));
    }
    if (extent) *extent = new_extent;
    // Setters run in map order, after the extent is stored. If one fails, the load stops there,
    // and the extent and the properties already set keep their new values.
    for (auto& [e, value] : values) {
        // A property put passes its value as an argument named DISPID_PROPERTYPUT, hence one
        // argument and one name.
        DISPID put_id = DISPID_PROPERTYPUT;
        DISPPARAMS dp{&value, &put_id, 1, 1};
        hr = table.invoke(self, e->dispid, DISPATCH_PROPERTYPUT, &dp, nullptr, nullptr, nullptr);
        if (FAILED(hr)) {
            trace("persistence: setting %s failed: 0x%08X", e->name, static_cast<unsigned>(hr));
            return hr;
        }
    }
    return S_OK;
}

}  // namespace cvn::com
