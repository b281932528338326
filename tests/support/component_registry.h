// A registry store of a test's own with component libraries registered into
// it by their own DllRegisterServer (through cvnregsvr), so a test creates
// them by ProgID exactly as a host does, may write settings without
// disturbing other tests, and child processes started afterwards (which
// inherit CVN_REGISTRY) see the same registrations. Header-only: only the
// component tests need it.
#pragma once

#include <cstdlib>
#include <initializer_list>
#include <stdexcept>
#include <string>

#include "testsupport.h"

namespace cvn::testing {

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

}  // namespace cvn::testing
