// OLE drop targets over XDND: the registration table, the IDataObject that
// converts the source's data to clipboard formats, and memory blocks.
#include <cvnkit/platform/dragdrop.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

#include <urltext.h>

#include <cvnkit/platform/control.h>
#include <cvnkit/platform/trace.h>
#include <cvnkit/platform/unicode.h>
#include <cvnkit/platform/x11dnd.h>

using namespace cvn::platform;
using cvn::com::ComObject;
using cvn::com::ComPtr;
using cvn::com::Interfaces;

// ---------------------------------------------------------------- blocks

namespace {

// Lets an IDropTarget receive X11 drags. RegisterDragDrop ties a window to a Registration, which
// the X11 side calls on enter, over, leave and drop; it forwards each call to the target and maps
// failures to DROPEFFECT_NONE. During a drag the target sees a DropData, which fetches the
// source's bytes on request and returns them in blocks from GlobalAlloc. That object borrows the
// drag's data, so it is detached when the drag ends. The registration table is guarded by g_lock.
struct alignas(std::max_align_t) BlockHead {
    std::size_t size;
};

BlockHead* head_of(HGLOBAL block) { return static_cast<BlockHead*>(block); }

}  // namespace

// The handle points at the head and the data follows it. If the head takes 16 bytes, a request for
// 10 allocates 26, and GlobalLock returns the handle plus 16. The head's alignment keeps the data
// suitably aligned for ordinary types.
HGLOBAL GlobalAlloc(UINT flags, std::size_t bytes) {
    const std::size_t whole = sizeof(BlockHead) + bytes;
    void* p = (flags & GMEM_ZEROINIT) ? std::calloc(1, whole) : std::malloc(whole);
    if (!p) return nullptr;
    head_of(p)->size = bytes;
    return p;
}

// The handle and the data pointer differ, so only the handle may be passed to GlobalSize or
// GlobalFree.
void* GlobalLock(HGLOBAL block) { return block ? static_cast<void*>(head_of(block) + 1) : nullptr; }
BOOL GlobalUnlock(HGLOBAL) { return FALSE; }  // no lock count: FALSE says "unlocked"
std::size_t GlobalSize(HGLOBAL block) { return block ? head_of(block)->size : 0; }
HGLOBAL GlobalFree(HGLOBAL block) {
    std::free(block);
    return nullptr;
}

void ReleaseStgMedium(STGMEDIUM* medium) {
    if (!medium) return;
    // When pUnkForRelease is set, that object is responsible for the storage, so the block must
    // not be freed here as well. Resetting the medium afterwards makes a second call harmless.
    if (medium->pUnkForRelease) {
        medium->pUnkForRelease->Release();
    } else if (medium->tymed == TYMED_HGLOBAL) {
        GlobalFree(medium->hGlobal);
    }
    *medium = STGMEDIUM{TYMED_NULL, nullptr, nullptr};
}

// ---------------------------------------------------------------- data

namespace {

// The source types each format is made from, best first. STRING is
// Latin-1 (ICCCM); the others are UTF-8 (or ASCII).
constexpr const char* kTextTypes[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "STRING", "TEXT"};
constexpr const char* kFileTypes[] = {"text/uri-list"};

// Code points 0x80 to 0xFF become two bytes: 0xE9 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
// ASCII passes through unchanged.
std::string latin1_to_utf8(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The paths of the file:// entries of a text/uri-list (RFC 2483): one URI a
// line, "#" lines are comments; a host part (file://host/path) is dropped.
std::vector<std::string> file_paths(const std::string& list) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < list.size()) {
        std::size_t end = list.find('\n', pos);
        // A last line without a newline still counts; pos then moves past the end and the loop
        // stops.
        if (end == std::string::npos) end = list.size();
        std::string line = list.substr(pos, end - pos);
        pos = end + 1;
        // Lines in this format end in CR LF, and a CR left in place would become part of the file
        // name.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("file://", 0) != 0) continue;
        const std::size_t slash = line.find('/', 7);
        if (slash == std::string::npos) continue;
        const std::string path = cvn::percent_decode_lenient(std::string_view(line).substr(slash));
        // A decoded %00 would end the name early in the NUL-separated list built for CF_HDROP, so
        // such a path is left out.
        if (path.find('\0') == std::string::npos) out.push_back(path);
    }
    return out;
}

// Copies the bytes into a new block that the caller owns. Null means the allocation failed, which
// GetData reports as E_OUTOFMEMORY.
HGLOBAL block_of(const void* data, std::size_t size) {
    HGLOBAL h = GlobalAlloc(GHND, size);
    if (h && size) std::memcpy(GlobalLock(h), data, size);
    return h;
}

// The data of the drag in progress, as clipboard formats; detached (and
// answering nothing) once the drag has left or dropped.
class DropData : public IDataObject {
public:
    using interfaces = Interfaces<IDataObject>;
    // The pointer is borrowed: the Registration must call detach before the drag's data goes away.
    explicit DropData(X11DragData* data) : data_(data) {}
    void detach() { data_ = nullptr; }

    HRESULT GetData(FORMATETC* format, STGMEDIUM* medium) override {
        if (!medium) return E_INVALIDARG;
        *medium = STGMEDIUM{TYMED_NULL, nullptr, nullptr};
        const char* type = nullptr;
        // source_type must come first: it rejects a null format and a detached object, both of
        // which are dereferenced below.
        if (HRESULT hr = source_type(format, &type); FAILED(hr)) return hr;
        std::optional<std::string> bytes = data_->fetch(type);
        if (!bytes) return DV_E_FORMATETC;
        HGLOBAL h = nullptr;
        switch (format->cfFormat) {
        case CF_TEXT: {
            // The text is delivered as UTF-8; only the STRING type needs converting. One byte is
            // added for the terminator.
            std::string text = std::strcmp(type, "STRING") == 0 ? latin1_to_utf8(*bytes) : *bytes;
            h = block_of(text.c_str(), text.size() + 1);
            break;
        }
        case CF_UNICODETEXT: {
            std::u16string text = utf8_to_utf16(std::strcmp(type, "STRING") == 0 ? latin1_to_utf8(*bytes) : *bytes);
            // The size is in bytes and includes the terminator: 5 units take (5 + 1) * 2 = 12
            // bytes.
            h = block_of(text.c_str(), (text.size() + 1) * sizeof(char16_t));
            break;
        }
        case CF_HDROP: {
            const std::vector<std::string> paths = file_paths(*bytes);
            if (paths.empty()) return DV_E_FORMATETC;
            std::u16string names;
            // Each name ends in a NUL and one more NUL closes the list. For "/a" and "/b" that is
            // 3 + 3 + 1 = 7 units, or 14 bytes after the header.
            for (const std::string& p : paths) names += utf8_to_utf16(p) + u'\0';
            names += u'\0';
            // The first field is the offset of the names, which start right after the header; the
            // final TRUE marks them as wide characters.
            const DROPFILES head{sizeof(DROPFILES), {0, 0}, FALSE, TRUE};
            h = GlobalAlloc(GHND, sizeof head + names.size() * sizeof(char16_t));
            if (h) {
                auto* p = static_cast<unsigned char*>(GlobalLock(h));
                std::memcpy(p, &head, sizeof head);
                std::memcpy(p + sizeof head, names.data(), names.size() * sizeof(char16_t));
            }
            break;
        }
        default: return DV_E_FORMATETC;
        }
        if (!h) return E_OUTOFMEMORY;
        *medium = STGMEDIUM{TYMED_HGLOBAL, h, nullptr};
        return S_OK;
    }
    HRESULT GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
    // Runs the same checks as GetData but fetches nothing from the source, so a target can ask
    // cheaply. A later GetData may still fail if the fetch does or if a file list holds no usable
    // path.
    HRESULT QueryGetData(FORMATETC* format) override {
        const char* type = nullptr;
        return source_type(format, &type);
    }
    HRESULT GetCanonicalFormatEtc(FORMATETC*, FORMATETC* out) override {
        if (out) out->ptd = nullptr;
        return E_NOTIMPL;
    }
    HRESULT SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
    HRESULT EnumFormatEtc(DWORD, IEnumFORMATETC** formats) override {
        if (formats) *formats = nullptr;
        return E_NOTIMPL;
    }
    HRESULT DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override { return OLE_E_ADVISENOTSUPPORTED; }
    HRESULT DUnadvise(DWORD) override { return OLE_E_ADVISENOTSUPPORTED; }
    HRESULT EnumDAdvise(IEnumSTATDATA**) override { return OLE_E_ADVISENOTSUPPORTED; }

private:
    HRESULT source_type(const FORMATETC* format, const char** type) const {
        if (!format) return E_INVALIDARG;
        if (!data_) return E_UNEXPECTED;
        if (format->dwAspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
        if (!(format->tymed & TYMED_HGLOBAL)) return DV_E_TYMED;
        std::span<const char* const> candidates;
        if (format->cfFormat == CF_TEXT || format->cfFormat == CF_UNICODETEXT) candidates = kTextTypes;
        else if (format->cfFormat == CF_HDROP) candidates = kFileTypes;
        // The first candidate the source offers wins, so the order of the type arrays is the order
        // of preference. An unsupported format leaves the list empty and falls through to
        // DV_E_FORMATETC.
        for (const char* t : candidates)
            if (data_->offers(t)) {
                *type = t;
                return S_OK;
            }
        return DV_E_FORMATETC;
    }

    X11DragData* data_;
};

// One registered window: XDND's calls turned into the target's.
class Registration : public X11DropHandler {
public:
    // Shares ownership of the connection and holds a reference to the target, so both last as long
    // as the registration.
    Registration(std::shared_ptr<X11Connection> connection, ComPtr<IDropTarget> target)
        : connection_(std::move(connection)), target_(std::move(target)) {}
    ~Registration() override { forget(); }
    X11Connection& connection() { return *connection_; }

    void enter(X11DragData& data, int x, int y, unsigned* action) override {
        // Detaches the object of an earlier drag before current_ is filled again, in case no leave
        // or drop came in between.
        forget();
        ComObject<DropData>::create(&current_, &data);
        // action carries the proposed effect in and the target's choice out. A local DWORD is used
        // because DragEnter takes a DWORD pointer while action is an unsigned pointer.
        DWORD effect = *action;
        if (!current_ || FAILED(target_->DragEnter(current_.get(), 0, POINTL{x, y}, &effect))) effect = DROPEFFECT_NONE;
        *action = effect;
    }
    void over(int x, int y, unsigned* action) override {
        DWORD effect = *action;
        if (FAILED(target_->DragOver(0, POINTL{x, y}, &effect))) effect = DROPEFFECT_NONE;
        *action = effect;
    }
    void leave() override {
        // The target is told first, so its data object still answers during DragLeave; only then
        // is it detached.
        target_->DragLeave();
        forget();
    }
    void drop(X11DragData& data, int x, int y, unsigned* action) override {
        // Normally the object from enter is reused; a new one is made only if enter did not leave
        // one behind.
        if (!current_) ComObject<DropData>::create(&current_, &data);
        DWORD effect = *action;
        if (!current_ || FAILED(target_->Drop(current_.get(), 0, POINTL{x, y}, &effect))) effect = DROPEFFECT_NONE;
        *action = effect;
        forget();
    }

private:
    // A target that kept the data object finds nothing in it afterwards.
    void forget() {
        // Detaching comes before the release, because the target may hold its own reference and
        // keep the object alive after ours is gone.
        if (current_) current_->detach();
        current_.reset();
    }

    std::shared_ptr<X11Connection> connection_;
    ComPtr<IDropTarget> target_;
    ComPtr<DropData> current_;
};

std::mutex g_lock;
// The table is never destroyed, so no registration is torn down during static destruction. Callers
// must hold g_lock.
std::map<HWND, std::unique_ptr<Registration>>& registrations() {
    static auto* table = new std::map<HWND, std::unique_ptr<Registration>>;
    return *table;
}

}  // namespace

HRESULT RegisterDragDrop(HWND hwnd, IDropTarget* target) {
    if (!target) return E_INVALIDARG;
    std::lock_guard hold(g_lock);
    // A window has at most one target; it must be revoked before another can be registered.
    if (registrations().count(hwnd)) return DRAGDROP_E_ALREADYREGISTERED;
    std::shared_ptr<X11Connection> connection = cvn::com::thread_x11_connection();
    if (!connection || !hwnd) return DRAGDROP_E_INVALIDHWND;
    auto r = std::make_unique<Registration>(connection, ComPtr<IDropTarget>(target));
    // The X11 side receives a raw pointer. Moving the unique_ptr into the table afterwards does
    // not move the Registration, so that pointer stays valid. On failure, r releases the target on
    // return.
    if (!x11_register_drop(*connection, hwnd, r.get())) {
        trace("RegisterDragDrop: window 0x%lx cannot take drops", hwnd);
        return DRAGDROP_E_INVALIDHWND;
    }
    registrations()[hwnd] = std::move(r);
    return S_OK;
}

HRESULT RevokeDragDrop(HWND hwnd) {
    std::unique_ptr<Registration> r;
    {
        std::lock_guard hold(g_lock);
        auto it = registrations().find(hwnd);
        if (it == registrations().end()) return DRAGDROP_E_NOTREGISTERED;
        // Ownership leaves the table under the lock, but the X11 call and the target's release
        // happen after it is dropped. A target whose release calls back into these functions
        // therefore does not block on g_lock.
        r = std::move(it->second);
        registrations().erase(it);
    }
    // Uses the connection saved at registration, not the calling thread's. The Registration must
    // still exist here, since the X11 side was given its address; it is destroyed only when r goes
    // out of scope.
    x11_revoke_drop(r->connection(), hwnd);
    return S_OK;  // the target's reference goes with r
}

bool IsDropTargetRegistered(HWND hwnd) {
    std::lock_guard hold(g_lock);
    return registrations().count(hwnd) != 0;
}
