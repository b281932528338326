/*
 * Loads the analytics library at run time and fills each wrapper's function pointers. The order is
 * Load, which also finds the version function, then Init, which agrees a version and calls the
 * wrapper's own LoadFunctions. Unload undoes this, clearing the pointers before the module goes.
 */
#include "CVNDLL.h"

#include <dlfcn.h>

#include <algorithm>

#include <cvnkit/platform/trace.h>

namespace cvn::lumeral {

using platform::trace;

CVNDLLBase::CVNDLLBase(const char* path, const int* lowest, const int* highest)
    : m_path(path ? path : kOrlithLibrary), m_lowest(lowest), m_highest(highest) {}

// Only the base's own ReleaseFunctions runs here; the function sets clear
// their pointers in their own ReleaseFunctions (called by Unload).
CVNDLLBase::~CVNDLLBase() {
    CVNDLLBase::ReleaseFunctions();
    if (m_module) dlclose(m_module);
}

int CVNDLLBase::Load() {
    if (!m_module) {
        // RTLD_NOW makes unresolved functions fail here instead of at a first call; RTLD_LOCAL
        // keeps the library's symbols out of later lookups by other libraries.
        m_module = dlopen(m_path, RTLD_NOW | RTLD_LOCAL);
        if (!m_module) {
            const char* why = dlerror();
            trace("Analytics library %s not loaded: %s", m_path, why ? why : "unknown error");
            return 1;
        }
    }
    // If the lookup fails the module stays open, so another Load retries only the lookup.
    if (!m_getversion && !find(m_getversion, "CVN_DLLAPI_GetVersion")) return 1;
    return 0;
}

int CVNDLLBase::GetVersion(int* low, int* high) {
    if (!m_getversion) return 1;
    return m_getversion(low, high) == 0 ? 0 : 1;
}

bool CVNDLLBase::CheckVersion() {
    // Starts as an empty range: a library that returns 0 but fills nothing fails the overlap test
    // below.
    int low = 0, high = -1;
    if (GetVersion(&low, &high) != 0) {
        trace("Analytics library %s gave no version range", m_path);
        return false;
    }
    if (*m_lowest > high || *m_highest < low) {
        trace("Analytics library %s offers versions %d..%d, we take %d..%d", m_path, low, high, *m_lowest,
              *m_highest);
        return false;
    }
    // For our 1..1 against a library's 0..3 the ranges overlap and min(1, 3) gives 1.
    m_version = std::min(*m_highest, high);
    return true;
}

int CVNDLLBase::Unload() {
    // A virtual call, so the derived set drops its pointers while the code they point into is
    // still mapped.
    ReleaseFunctions();
    if (!m_module) return 0;
    const int failed = dlclose(m_module) != 0;
    m_module = nullptr;
    m_getversion = nullptr;
    return failed;
}

int CVNDLLBase::Init(int version) {
    if (version == -1) {
        // An agreed version is kept, so a later Init(-1) does not ask the library again.
        if (m_version == -1 && !CheckVersion()) return 1;
        version = m_version;
    }
    return LoadFunctions(version);
}

int CVNDLLBase::ReleaseFunctions() { return 0; }
int CVNDLLBase::LoadFunctions(int) { return 0; }

void* CVNDLLBase::symbol(const char* name) const {
    void* f = m_module ? dlsym(m_module, name) : nullptr;
    if (!f) trace("Analytics library %s lacks %s", m_path, name);
    return f;
}

const int MottionDet_DLL::kLowest = 1, MottionDet_DLL::kHighest = 1;
MottionDet_DLL::MottionDet_DLL(const char* path) : CVNDLLBase(path, &kLowest, &kHighest) {}

const int VirtualBarrier_DLL::kLowest = 1, VirtualBarrier_DLL::kHighest = 1;
VirtualBarrier_DLL::VirtualBarrier_DLL(const char* path) : CVNDLLBase(path, &kLowest, &kHighest) {}

int IMOTTDET::ReleaseFunctions() {
    clear_all([this](auto f) { each(f); });
    return 0;
}

int IMOTTDET::LoadFunctions(int) {
    return find_all([this](auto f) { each(f); });
}

int IVBARRIER::ReleaseFunctions() {
    clear_all([this](auto f) { each(f); });
    return 0;
}

int IVBARRIER::LoadFunctions(int) {
    return find_all([this](auto f) { each(f); });
}

// Init runs only after a successful Load, since it needs the version function; if Init fails, the
// library stays loaded.
int bind(ICVNDLL& wrapper) { return wrapper.Load() != 0 || wrapper.Init(-1) != 0 ? 1 : 0; }

}  // namespace cvn::lumeral
