// Streams and the persistence of a control's properties.
//
// The persisted layout is the property-map stream of the ActiveX control
// framework that stored files of these controls were written with:
//   DWORD version (kPropertyStreamVersion; a newer version is refused)
//   then each entry of the class's property map, in map order:
//     extent entries ("_cx", "_cy"): the raw 32-bit value
//     properties: VARTYPE (16 bits), then the value: 1, 2, 4 or 8 raw bytes
//       for the fixed-size types; for VT_BSTR a 32-bit byte count that
//       includes the terminating NUL character (0 for a null string) and the
//       UTF-16 characters with that NUL; VT_EMPTY is written as the empty
//       string and read back as VT_EMPTY.
// All multi-byte values are little-endian.
//
// Loading reads and checks the whole stream (length, version, every type and
// count, every value converted to its property's type) before it sets any
// property, so a truncated or corrupt stream fails and changes nothing.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <cvnkit/platform/dispatch.h>

// The halves are reached as .u.LowPart / .u.HighPart (the Windows headers'
// named member): an anonymous struct in a union is not standard C++, and a
// host compiling with -Wpedantic would be warned about it.
union LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};
union ULARGE_INTEGER {
    struct {
        DWORD LowPart;
        DWORD HighPart;
    } u;
    ULONGLONG QuadPart;
};

struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};

struct STATSTG {
    LPOLESTR pwcsName;
    DWORD type;
    ULARGE_INTEGER cbSize;
    FILETIME mtime;
    FILETIME ctime;
    FILETIME atime;
    DWORD grfMode;
    DWORD grfLocksSupported;
    CLSID clsid;
    DWORD grfStateBits;
    DWORD reserved;
};

inline constexpr DWORD STREAM_SEEK_SET = 0;
inline constexpr DWORD STREAM_SEEK_CUR = 1;
inline constexpr DWORD STREAM_SEEK_END = 2;
inline constexpr DWORD STGTY_STREAM = 2;
inline constexpr DWORD STATFLAG_DEFAULT = 0;
inline constexpr DWORD STATFLAG_NONAME = 1;

struct ISequentialStream : IUnknown {
    static constexpr IID iid = cvn::com::guid("0C733A30-2A1C-11CE-ADE5-00AA0044773D");
    using base = IUnknown;
    // S_OK also when fewer bytes remain; *read says how many came.
    virtual HRESULT Read(void* buffer, ULONG bytes, ULONG* read) = 0;
    virtual HRESULT Write(const void* buffer, ULONG bytes, ULONG* written) = 0;
};

struct IStream : ISequentialStream {
    static constexpr IID iid = cvn::com::guid("0000000C-0000-0000-C000-000000000046");
    using base = ISequentialStream;
    virtual HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) = 0;
    virtual HRESULT SetSize(ULARGE_INTEGER size) = 0;
    virtual HRESULT CopyTo(IStream* to, ULARGE_INTEGER bytes, ULARGE_INTEGER* read, ULARGE_INTEGER* written) = 0;
    virtual HRESULT Commit(DWORD flags) = 0;
    virtual HRESULT Revert() = 0;
    virtual HRESULT LockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER bytes, DWORD type) = 0;
    virtual HRESULT UnlockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER bytes, DWORD type) = 0;
    virtual HRESULT Stat(STATSTG* stat, DWORD flags) = 0;
    virtual HRESULT Clone(IStream** out) = 0;
};

struct IPersist : IUnknown {
    static constexpr IID iid = cvn::com::guid("0000010C-0000-0000-C000-000000000046");
    using base = IUnknown;
    virtual HRESULT GetClassID(CLSID* clsid) = 0;
};

struct IPersistStreamInit : IPersist {
    static constexpr IID iid = cvn::com::guid("7FD52380-4E07-101B-AE2D-08002B2EC713");
    using base = IPersist;
    virtual HRESULT IsDirty() = 0;
    virtual HRESULT Load(IStream* stream) = 0;
    virtual HRESULT Save(IStream* stream, BOOL clear_dirty) = 0;
    virtual HRESULT GetSizeMax(ULARGE_INTEGER* size) = 0;
    virtual HRESULT InitNew() = 0;
};

namespace cvn::com {

// The framework version written at the head of the stream (and the newest
// one accepted).
inline constexpr DWORD kPropertyStreamVersion = 0x0E00;

// A growable stream in memory, starting with a copy of `initial`.
HRESULT create_memory_stream(std::span<const BYTE> initial, IStream** out);
// Everything in a stream from its start (the seek position is restored).
std::vector<BYTE> stream_bytes(IStream* stream);

// One row of a property map.
struct PropertyEntry {
    enum class Kind : std::uint8_t { property, extent_cx, extent_cy };
    const char* name;
    DISPID dispid;
    Kind kind = Kind::property;

    static constexpr PropertyEntry extent_x() { return {"_cx", 0, Kind::extent_cx}; }
    static constexpr PropertyEntry extent_y() { return {"_cy", 0, Kind::extent_cy}; }
};

// One value in the stream layout above; read_variant clears *v first.
HRESULT write_variant(IStream* stream, const VARIANT& v);
HRESULT read_variant(IStream* stream, VARIANT* v);

// Properties are read and written through the member table's getters and
// setters of the object `self`.
HRESULT save_properties(IStream* stream, const DispatchTable& table, void* self, std::span<const PropertyEntry> map,
                        SIZE extent);
HRESULT load_properties(IStream* stream, const DispatchTable& table, void* self, std::span<const PropertyEntry> map,
                        SIZE* extent);

// IPersistStreamInit for class T from T::property_map() (a span of
// PropertyEntry), T::dispatch_table(), T::class_id() and the extent T keeps
// (`SIZE extent_`, HIMETRIC units). T calls set_dirty() from its setters.
template <class T>
class PersistStreamInitImpl : public IPersistStreamInit {
public:
    HRESULT GetClassID(CLSID* clsid) override {
        if (!clsid) return E_POINTER;
        *clsid = T::class_id();
        return S_OK;
    }
    HRESULT IsDirty() override { return dirty_ ? S_OK : S_FALSE; }
    HRESULT Load(IStream* stream) override {
        if (!stream) return E_POINTER;
        T* self = static_cast<T*>(this);
        HRESULT hr = load_properties(stream, T::dispatch_table(), self, T::property_map(), &self->extent_);
        if (SUCCEEDED(hr)) dirty_ = false;
        return hr;
    }
    HRESULT Save(IStream* stream, BOOL clear_dirty) override {
        if (!stream) return E_POINTER;
        T* self = static_cast<T*>(this);
        HRESULT hr = save_properties(stream, T::dispatch_table(), self, T::property_map(), self->extent_);
        if (SUCCEEDED(hr) && clear_dirty) dirty_ = false;
        return hr;
    }
    HRESULT GetSizeMax(ULARGE_INTEGER* size) override {
        if (size) size->QuadPart = 0;
        return E_NOTIMPL;
    }
    HRESULT InitNew() override { return S_OK; }

    void set_dirty(bool dirty = true) { dirty_ = dirty; }

private:
    bool dirty_ = false;
};

}  // namespace cvn::com
