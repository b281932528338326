// Creation by class id or ProgID through the registered entries. Each
// component library is loaded once per process and stays loaded until
// CoFreeUnusedLibraries finds that none of its objects is alive.
#include "library_record.h"

#include <cvnkit/platform/bstr.h>
#include <cvnkit/platform/com.h>
#include <cvnkit/platform/errors.h>
#include <cvnkit/platform/registry.h>
#include <cvnkit/platform/trace.h>
#include <cvnkit/platform/unicode.h>

#include <dlfcn.h>
#include <map>
#include <mutex>
#include <string>

using namespace cvn::platform;

namespace {

// Turns a ProgID or class id into a live object. Registry lookups under HKEY_CLASSES_ROOT give the
// class id and then the server record, library_from_record makes a path of that record, and
// load_library hands back the library's DllGetClassObject, which produces the factory.
// CoCreateInstance and create_instance are layers over CoGetClassObject. The table of loaded
// libraries is shared by all threads and is touched only with libraries_mutex held, while the
// initialization count is kept per thread.
struct Library {
    void* handle;
    PFN_DllGetClassObject get_class_object;
    PFN_DllCanUnloadNow can_unload;
};

std::mutex& libraries_mutex() {
    static std::mutex m;
    return m;
}

// Built on first use, so it works even when called from another file's static initializer. The
// caller must hold libraries_mutex for as long as it uses the reference or an iterator into the
// map.
std::map<std::string, Library>& libraries() {
    static auto* libs = new std::map<std::string, Library>;  // outlives static destruction
    return *libs;
}

thread_local int t_init_count = 0;

// A null string becomes an empty one, because a u16string_view cannot be built from a null
// pointer.
std::string narrow(LPCOLESTR s) { return s ? utf16_to_utf8(std::u16string_view(s)) : std::string(); }

// Libraries are keyed by the exact path string. Failures are not recorded, so a later call for the
// same path tries again. The mutex is held across dlopen, which keeps two threads from adding the
// same path at once.
HRESULT load_library(const std::string& path, PFN_DllGetClassObject* out) {
    std::lock_guard lk(libraries_mutex());
    auto it = libraries().find(path);
    if (it == libraries().end()) {
        // RTLD_NOW makes unresolved symbols fail here rather than in the middle of a later call.
        // RTLD_LOCAL keeps the symbols out of the global scope, which matters because each
        // component library exports the same entry point names.
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* why = dlerror();
            trace("CoGetClassObject: cannot load %s: %s", path.c_str(), why ? why : "?");
            return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
        }
        auto get = reinterpret_cast<PFN_DllGetClassObject>(dlsym(handle, "DllGetClassObject"));
        // This export is optional: the entry then holds null, and CoFreeUnusedLibraries leaves
        // that library loaded.
        auto can = reinterpret_cast<PFN_DllCanUnloadNow>(dlsym(handle, "DllCanUnloadNow"));
        if (!get) {
            trace("CoGetClassObject: %s exports no DllGetClassObject", path.c_str());
            dlclose(handle);
            return CO_E_ERRORINDLL;
        }
        it = libraries().emplace(path, Library{handle, get, can}).first;
    }
    *out = it->second.get_class_object;
    return S_OK;
}

}  // namespace

HRESULT CoInitialize(void* reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

// The first call on a thread gives S_OK and nested ones give S_FALSE, which is still a success
// code, so callers should test with FAILED or SUCCEEDED. Both arguments are ignored.
HRESULT CoInitializeEx(void*, DWORD) { return t_init_count++ == 0 ? S_OK : S_FALSE; }

void CoUninitialize() {
    // The count stops at zero, so a surplus call cannot make the next CoInitializeEx report the
    // wrong state.
    if (t_init_count > 0) --t_init_count;
}

namespace cvn::com {

std::optional<CLSID> clsid_from_progid(std::string_view progid) {
    if (progid.empty()) return std::nullopt;
    std::optional<std::string> text = reg_get_string(HKEY_CLASSES_ROOT, std::string(progid) + "\\CLSID", "");
    if (!text) return std::nullopt;
    return parse_guid(*text);
}

HRESULT create_instance(std::string_view progid_or_clsid, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // GUID text is tried first, so the registry is searched for a ProgID only when the text does
    // not parse as a GUID.
    std::optional<CLSID> clsid = parse_guid(progid_or_clsid);
    if (!clsid) clsid = clsid_from_progid(progid_or_clsid);
    if (!clsid) return CO_E_CLASSSTRING;
    return CoCreateInstance(*clsid, nullptr, CLSCTX_INPROC_SERVER, riid, ppv);
}

}  // namespace cvn::com

HRESULT CLSIDFromProgID(LPCOLESTR progid, CLSID* clsid) {
    if (!progid || !clsid) return E_INVALIDARG;
    std::optional<CLSID> found = cvn::com::clsid_from_progid(narrow(progid));
    if (!found) {
        *clsid = GUID_NULL;
        return CO_E_CLASSSTRING;
    }
    *clsid = *found;
    return S_OK;
}

HRESULT CLSIDFromString(LPCOLESTR text, CLSID* clsid) {
    if (!clsid) return E_INVALIDARG;
    // Null text is not an error: it yields GUID_NULL and S_OK.
    if (!text) {
        *clsid = GUID_NULL;
        return S_OK;
    }
    std::optional<CLSID> g = cvn::com::parse_guid(narrow(text));
    // Only a GUID in braces counts as a class id here. Any other text, even if it parses, goes on
    // to the ProgID lookup, which sets GUID_NULL when it finds nothing.
    if (g && narrow(text).front() == '{') {
        *clsid = *g;
        return S_OK;
    }
    return CLSIDFromProgID(text, clsid);
}

HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* progid) {
    if (!progid) return E_INVALIDARG;
    *progid = nullptr;
    std::optional<std::string> text =
        reg_get_string(HKEY_CLASSES_ROOT, "CLSID\\" + cvn::com::guid_to_string(clsid) + "\\ProgID", "");
    if (!text) return REGDB_E_CLASSNOTREG;
    std::u16string wide = utf8_to_utf16(*text);
    // The caller owns this string and frees it with CoTaskMemFree. The extra element holds the
    // terminator: a ProgID of 3 units takes 4 * 2 = 8 bytes.
    auto* out = static_cast<LPOLESTR>(CoTaskMemAlloc((wide.size() + 1) * sizeof(OLECHAR)));
    if (!out) return E_OUTOFMEMORY;
    std::copy(wide.begin(), wide.end(), out);
    out[wide.size()] = 0;
    *progid = out;
    return S_OK;
}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void*, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // Only in-process servers can be created, so a context without that bit is answered as if the
    // class were not registered.
    if (!(context & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
    const std::string key = "CLSID\\" + cvn::com::guid_to_string(clsid) + "\\InprocServer32";
    std::optional<std::string> record = reg_get_string(HKEY_CLASSES_ROOT, key, "");
    if (!record || record->empty()) return REGDB_E_CLASSNOTREG;
    const std::string path = cvn::com::library_from_record(*record);
    if (path.empty()) {
        trace("CoGetClassObject: cannot place %s: the runtime's own folder is unknown", record->c_str());
        return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
    }
    PFN_DllGetClassObject get = nullptr;
    HRESULT hr = load_library(path, &get);
    if (FAILED(hr)) return hr;
    return get(clsid, riid, ppv);
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    cvn::com::ComPtr<IClassFactory> factory;
    // The factory is needed only for this one call; the ComPtr releases it on every return path.
    HRESULT hr = CoGetClassObject(clsid, context, nullptr, IID_IClassFactory, factory.put_void());
    if (FAILED(hr)) return hr;
    return factory->CreateInstance(outer, riid, ppv);
}

void CoFreeUnusedLibraries() {
    std::lock_guard lk(libraries_mutex());
    for (auto it = libraries().begin(); it != libraries().end();) {
        // Only S_OK permits unloading; S_FALSE means the library is still in use. The iterator
        // advances through erase or through the increment, never both, since erase invalidates the
        // erased position.
        if (it->second.can_unload && it->second.can_unload() == S_OK) {
            dlclose(it->second.handle);
            it = libraries().erase(it);
        } else {
            ++it;
        }
    }
}
