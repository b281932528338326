// The server side of in-process components: class factories, the four
// exported entry points, and self-registration under HKEY_CLASSES_ROOT of the
// registry store.
//
// A component library lists its creatable classes once:
//
//   static const cvn::com::ClassInfo kBriselClass{
//       .clsid = cvn::com::guid("5C88B8E8-C3BE-4B4C-9641-D5C2BE703E37"),
//       .progid = "Brisel.Brisel.1",
//       .version_independent_progid = "Brisel.Brisel",
//       .friendly_name = "CBrisel Object",
//   };
//   static const cvn::com::ClassEntry kClasses[] = {cvn::com::class_entry<CBrisel>(kBriselClass)};
//   CVN_COM_SERVER(kClasses)
//
// Registration writes, for each class:
//   HKCR\CLSID\{clsid}                  = friendly name
//     ProgID                            = progid
//     VersionIndependentProgID          = version-independent progid
//     Programmable                        (key)
//     Control                             (key, for controls)
//     InprocServer32                    = absolute path of the library,
//                                         ThreadingModel = "Apartment"
//                                         (a library in the components folder
//                                         beside the runtime, P/lib/cvnkit/ next
//                                         to P/lib/libcvncom.so, is named
//                                         relative to the runtime's folder:
//                                         "cvnkit/libSorbin.so")
//     TypeLib, Version                  = when given
//     AppID (value)                     = when given
//   HKCR\<progid>                       = friendly name, CLSID = {clsid}
//   HKCR\<version-independent progid>   = friendly name, CLSID = {clsid}, CurVer = progid
//   HKCR\AppID\{appid}                  = AppID name, HKCR\AppID\<module file> AppID = {appid}
// and unregistration removes those keys again (never HKCR\AppID itself).
#pragma once

#include <span>

#include <cvnkit/platform/com.h>

namespace cvn::com {

struct ClassInfo {
    CLSID clsid{};
    const char* progid = nullptr;
    const char* version_independent_progid = nullptr;
    const char* friendly_name = "";
    const char* threading_model = "Apartment";
    bool control = false;
    const GUID* typelib = nullptr;
    const char* typelib_version = nullptr;
    const GUID* appid = nullptr;
    const char* appid_name = nullptr;
    const char* module_file = nullptr;  // "Brisel.DLL" under HKCR\AppID
};

struct ClassEntry {
    const ClassInfo* info;
    HRESULT (*get_factory)(REFIID riid, void** ppv);
};

// IClassFactory for ComObject<T>. Aggregation is refused
// (CLASS_E_NOAGGREGATION): no host of these components aggregates them.
template <class T>
class ClassFactory : public IClassFactory {
public:
    using interfaces = Interfaces<IClassFactory>;
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        return ComObject<T>::create_as(riid, ppv);
    }
    HRESULT LockServer(BOOL lock) override {
        if (lock) g_module_count.fetch_add(1);
        else g_module_count.fetch_sub(1);
        return S_OK;
    }
};

template <class T>
HRESULT factory_of(REFIID riid, void** ppv) {
    return ComObject<ClassFactory<T>>::create_as(riid, ppv);
}

template <class T>
constexpr ClassEntry class_entry(const ClassInfo& info) {
    return {&info, &factory_of<T>};
}

HRESULT server_get_class_object(std::span<const ClassEntry> classes, REFCLSID clsid, REFIID riid, void** ppv);
// address_in_module: any address inside the component library (its path
// comes from dladdr).
HRESULT server_register(std::span<const ClassEntry> classes, const void* address_in_module);
HRESULT server_unregister(std::span<const ClassEntry> classes);

// Absolute path of the shared object holding the address; "" when unknown.
std::string module_path(const void* address_in_module);

}  // namespace cvn::com

// The four entry points of an in-process server, exported under their usual
// names, over the library's class list.
#define CVN_COM_SERVER(classes)                                                                          \
    namespace {                                                                                          \
    [[maybe_unused]] void cvn_com_module_anchor() {}                                                     \
    }                                                                                                    \
    extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, \
                                                                               void** ppv) {             \
        return cvn::com::server_get_class_object(classes, clsid, riid, ppv);                             \
    }                                                                                                    \
    extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {                        \
        return cvn::com::module_count() == 0 ? S_OK : S_FALSE;                                           \
    }                                                                                                    \
    extern "C" __attribute__((visibility("default"))) HRESULT DllRegisterServer() {                      \
        return cvn::com::server_register(classes, reinterpret_cast<const void*>(&cvn_com_module_anchor)); \
    }                                                                                                    \
    extern "C" __attribute__((visibility("default"))) HRESULT DllUnregisterServer() {                    \
        return cvn::com::server_unregister(classes);                                                     \
    }
