// cvnregsvr [/u] [/s] <library>...
// Loads each component library and runs its DllRegisterServer (or, with /u,
// DllUnregisterServer) against the registry store named by CVN_REGISTRY.
// /s prints nothing on success. Exit status 0 when every library succeeded.
// Unregistering runs the library's own DllUnregisterServer, so it needs the
// library file: remove the registration before the file.
#include <cvnkit/platform/com.h>

#include <dlfcn.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* kUsage =
    "usage: cvnregsvr [/u] [/s] <library>...\n"
    "Registers each component library (its DllRegisterServer) in the registry folder\n"
    "the environment's CVN_REGISTRY names; a library named without a '/' is one in the\n"
    "current folder.\n"
    "  /u, -u   unregister instead (DllUnregisterServer: needs the library file)\n"
    "  /s, -s   print nothing on success\n"
    "  -h, --help  this text\n"
    "Example: CVN_REGISTRY=build/registry cvnregsvr build/lib/libVexal.so\n"
    "Exit status: 0 when every library succeeded, 1 when one failed, 2 without a library.\n";

}  // namespace

int main(int argc, char** argv) {
    bool unregister = false, silent = false;
    std::vector<std::string> libraries;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h" || a == "/?") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == "/u" || a == "-u") unregister = true;
        else if (a == "/s" || a == "-s") silent = true;
        else libraries.push_back(a);
    }
    if (libraries.empty()) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
    int status = 0;
    for (const std::string& lib : libraries) {
        // Kept mapped after dlclose: some libraries a component pulls in (libgomp,
        // through FFmpeg's libswresample and libsoxr) cannot be unloaded
        // cleanly, and LeakSanitizer reports what they lose when they are.
        // A bare file name is one in the current folder, as a user typing it
        // means, not one for dlopen to look up along the library path.
        const std::string path = lib.find('/') == std::string::npos ? "./" + lib : lib;
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (!handle) {
            const char* why = dlerror();
            std::fprintf(stderr, "%s: cannot load: %s\n", lib.c_str(), why ? why : "?");
            if (unregister)
                std::fprintf(stderr, "%s: unregistering needs the library itself; its keys stay in the store\n",
                             lib.c_str());
            status = 1;
            continue;
        }
        auto fn = reinterpret_cast<PFN_DllRegisterServer>(dlsym(handle, entry));
        if (!fn) {
            std::fprintf(stderr, "%s: no %s entry point\n", lib.c_str(), entry);
            status = 1;
        } else if (HRESULT hr = fn(); FAILED(hr)) {
            std::fprintf(stderr, "%s: %s failed: 0x%08X\n", lib.c_str(), entry, static_cast<unsigned>(hr));
            status = 1;
        } else if (!silent) {
            std::printf("%s in %s succeeded.\n", entry, lib.c_str());
        }
        dlclose(handle);
    }
    return status;
}
