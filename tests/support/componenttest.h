// What the component tests share: a registry store of their own with the
// components registered into it, the threads a process runs, and the names
// a component's IDispatch must know. Header-only: only these tests use it.
#pragma once

#include <cvnkit/platform/dispatch.h>

#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdlib>
#include <initializer_list>
#include <stdexcept>
#include <string>

#include "testsupport.h"

namespace cvn::testing {

// A registry store with component libraries registered into it by their own
// DllRegisterServer (through cvnregsvr), so a test creates them by ProgID
// exactly as a host does and may write settings without disturbing other
// tests; child processes started afterwards (which inherit CVN_REGISTRY) see
// the same registrations.

// Path of a library the build made: "Pavesk" -> <build>/lib/libPavesk.so.
inline std::string built_library(const std::string& name) { return binary_dir() + "/lib/lib" + name + ".so"; }

class ComponentRegistry {
public:
    explicit ComponentRegistry(std::initializer_list<const char*> libraries) : path_(dir_.file("registry")) {
        ::setenv("CVN_REGISTRY", path_.c_str(), 1);
        for (const char* lib : libraries) {
            const auto r = run_command(binary_dir() + "/bin/cvnregsvr /s " + built_library(lib));
            if (r.status != 0) throw std::runtime_error("cannot register " + std::string(lib) + ": " + r.out);
        }
    }
    ComponentRegistry(const ComponentRegistry&) = delete;
    ComponentRegistry& operator=(const ComponentRegistry&) = delete;

    const std::string& path() const { return path_; }
    // "CVN_REGISTRY=..." for child processes that must see these entries.
    std::string env() const { return "CVN_REGISTRY=" + path_; }

private:
    TempDir dir_;
    std::string path_;
};

// Threads of this process now (a component's threads come and go with it).
inline int thread_count() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

// Each name resolves to its DISPID (names match without regard to case);
// each of `unknown` is no member.
struct NameId {
    const char* name;
    DISPID id;
};
inline void expect_dispids(IDispatch* d, std::initializer_list<NameId> names, std::initializer_list<const char*> unknown) {
    for (const NameId& n : names) {
        DISPID id = DISPID_UNKNOWN;
        EXPECT_EQ(cvn::com::dispid_of(d, n.name, &id), S_OK) << n.name;
        EXPECT_EQ(id, n.id) << n.name;
    }
    for (const char* name : unknown) {
        DISPID id = 0;
        EXPECT_EQ(cvn::com::dispid_of(d, name, &id), DISP_E_UNKNOWNNAME) << name;
    }
}

}  // namespace cvn::testing
