// Class objects and self-registration of component libraries.
#include "library_record.h"

#include <cvnkit/platform/comserver.h>
#include <cvnkit/platform/registry.h>
#include <cvnkit/platform/trace.h>

#include <dlfcn.h>
#include <climits>
#include <cstdlib>
#include <string>

namespace cvn::com {

using namespace cvn::platform;

namespace {

std::string clsid_key(const CLSID& clsid) { return "CLSID\\" + guid_to_string(clsid); }

bool set_string(const std::string& path, const char* name, const std::string& value) {
    LONG rc = reg_set_string(HKEY_CLASSES_ROOT, path, name, value);
    if (rc != 0) trace("registration: cannot write HKCR\\%s (%s): error %d", path.c_str(), name, static_cast<int>(rc));
    return rc == 0;
}

// Used for keys whose mere presence counts; the handle is closed at once because no value is
// written through it.
bool create_key(const std::string& path) {
    HKEY key = nullptr;
    LONG rc = RegCreateKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
    if (rc != 0) {
        trace("registration: cannot create HKCR\\%s: error %d", path.c_str(), static_cast<int>(rc));
        return false;
    }
    RegCloseKey(key);
    return true;
}

// Writes one class under HKEY_CLASSES_ROOT. The `ok = ok && ...` chain stops writing at the first
// failure, and server_register then removes what was already there. Null optional fields leave
// their entries out.
bool register_class(const ClassInfo& c, const std::string& path) {
    const std::string clsid = guid_to_string(c.clsid);
    const std::string key = clsid_key(c.clsid);
    bool ok = set_string(key, "", c.friendly_name);
    if (c.progid) ok = ok && set_string(key + "\\ProgID", "", c.progid);
    if (c.version_independent_progid)
        ok = ok && set_string(key + "\\VersionIndependentProgID", "", c.version_independent_progid);
    ok = ok && create_key(key + "\\Programmable");
    if (c.control) ok = ok && create_key(key + "\\Control");
    // The path is what library_record returned, so it may be relative to the runtime's folder;
    // library_from_record turns it back into a full path.
    ok = ok && set_string(key + "\\InprocServer32", "", path);
    ok = ok && set_string(key + "\\InprocServer32", "ThreadingModel", c.threading_model);
    if (c.typelib) {
        ok = ok && set_string(key + "\\TypeLib", "", guid_to_string(*c.typelib));
        if (c.typelib_version) ok = ok && set_string(key + "\\Version", "", c.typelib_version);
    }
    if (c.appid) {
        // The link is stored in three places: the class names its AppID, the AppID key carries the
        // display name, and the module's file name leads to the AppID.
        const std::string appid = guid_to_string(*c.appid);
        ok = ok && set_string(key, "AppID", appid);
        ok = ok && set_string("AppID\\" + appid, "", c.appid_name ? c.appid_name : "");
        if (c.module_file) ok = ok && set_string(std::string("AppID\\") + c.module_file, "AppID", appid);
    }
    // Both names get their own CLSID subkey, so either one alone leads to the class.
    for (const char* progid : {c.progid, c.version_independent_progid}) {
        if (!progid) continue;
        ok = ok && set_string(progid, "", c.friendly_name);
        ok = ok && set_string(std::string(progid) + "\\CLSID", "", clsid);
    }
    if (c.progid && c.version_independent_progid)
        ok = ok && set_string(std::string(c.version_independent_progid) + "\\CurVer", "", c.progid);
    return ok;
}

// Doesn't look at the results of the deletions, so it also works through a registration that
// stopped halfway and has some keys absent.
void unregister_class(const ClassInfo& c) {
    reg_delete_tree(HKEY_CLASSES_ROOT, clsid_key(c.clsid));
    for (const char* progid : {c.progid, c.version_independent_progid})
        if (progid) reg_delete_tree(HKEY_CLASSES_ROOT, progid);
    if (c.appid) {
        reg_delete_tree(HKEY_CLASSES_ROOT, "AppID\\" + guid_to_string(*c.appid));
        if (c.module_file) reg_delete_tree(HKEY_CLASSES_ROOT, std::string("AppID\\") + c.module_file);
    }
}

}  // namespace

// Asks the loader which loaded object contains the address, then resolves links with realpath. If
// that fails the loader's own name is returned, which may be relative; an address in no known
// object gives an empty string.
std::string module_path(const void* address_in_module) {
    Dl_info info{};
    if (!dladdr(address_in_module, &info) || !info.dli_fname) return {};
    char resolved[PATH_MAX];
    if (!realpath(info.dli_fname, resolved)) return info.dli_fname;
    return resolved;
}

namespace {

// The folder of this runtime library as loaded, "" when unknown.
std::string runtime_folder() {
    // The function's own address identifies this library, wherever the process loaded it from.
    const std::string self = module_path(reinterpret_cast<const void*>(&runtime_folder));
    // A library directly under the root directory has its slash at position 0 and counts as
    // unknown, like a name with no slash.
    const std::size_t cut = self.rfind('/');
    return cut == std::string::npos || cut == 0 ? std::string() : self.substr(0, cut);
}

}  // namespace

// Shortens the path of a library in the component folder beside this runtime to a relative one,
// which stays valid if the whole tree moves. With base /opt/rt, the record is the part after
// "/opt/rt/". The slash that ends the prefix keeps out sibling folders whose names merely start
// the same, and paths elsewhere stay as they are.
std::string library_record(const std::string& path) {
    const std::string base = runtime_folder();
    if (base.empty()) return path;
    const std::string components = base + "/" + kComponentFolder + "/";
    if (path.size() > components.size() && path.compare(0, components.size(), components) == 0)
        return path.substr(base.size() + 1);
    return path;
}

// Reverses library_record. Empty and absolute records pass through; a relative one is joined to
// the folder of the runtime now loaded, and gives an empty string when that folder is unknown.
std::string library_from_record(const std::string& record) {
    if (record.empty() || record.front() == '/') return record;
    const std::string base = runtime_folder();
    return base.empty() ? std::string() : base + "/" + record;
}

// Clears *ppv before searching, so an unknown class leaves it null. The first matching entry
// decides, and its factory's result is returned unchanged.
HRESULT server_get_class_object(std::span<const ClassEntry> classes, REFCLSID clsid, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    for (const ClassEntry& e : classes)
        if (e.info->clsid == clsid) return e.get_factory(riid, ppv);
    return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT server_register(std::span<const ClassEntry> classes, const void* address_in_module) {
    const std::string path = module_path(address_in_module);
    if (path.empty()) return SELFREG_E_CLASS;
    // One record serves every entry, as the classes are taken to live in the module that holds
    // address_in_module.
    const std::string record = library_record(path);
    for (const ClassEntry& e : classes) {
        if (!register_class(*e.info, record)) {
            // Half a registration is worse than none.
            unregister_class(*e.info);
            return SELFREG_E_CLASS;
        }
    }
    return S_OK;
}

HRESULT server_unregister(std::span<const ClassEntry> classes) {
    for (const ClassEntry& e : classes) unregister_class(*e.info);
    return S_OK;
}

}  // namespace cvn::com
