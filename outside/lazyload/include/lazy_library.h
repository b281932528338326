// A shared library opened on the first call into it. A library that links
// one of the forwarders of this folder (ffmpeg.cpp, sdl.cpp) in place of the
// real library gets the functions it calls defined, hidden, each opening
// the real library (dlopen) the first time it runs and calling through to
// it. A process that never calls one of them never maps the library nor
// what it pulls in.
#pragma once

#include <dlfcn.h>

#include <mutex>
#include <type_traits>

#include <brevik.h>

namespace cvn::lazy {

class Library {
public:
    // `soname` is the versioned name the headers were built for, so that a
    // newer build with another ABI is not opened in its place.
    Library(const char* what, const char* soname) : what_(what), soname_(soname) {}

    // The function's address, or null (said once per library and name) when
    // the library cannot be opened or lacks it. Never closed: the libraries
    // opened this way keep threads and tables that do not survive unloading.
    void* symbol(const char* name) {
        std::call_once(once_, [this] {
            handle_ = dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
            if (!handle_) {
                const char* why = dlerror();
                cvn::log::ilog_error("%s: %s cannot be loaded: %s", what_, soname_, why ? why : "unknown error");
            }
        });
        if (!handle_) return nullptr;
        void* address = dlsym(handle_, name);
        if (!address) cvn::log::ilog_error("%s: %s has no %s", what_, soname_, name);
        return address;
    }

private:
    const char* what_;
    const char* soname_;
    void* handle_ = nullptr;
    std::once_flag once_;
};

// The value a forwarder gives when its function cannot be reached: nothing,
// a null pointer, or `number` (the library's own failure status).
template <class R>
R missing(long long number) {
    if constexpr (std::is_void_v<R>) {
        (void)number;
    } else if constexpr (std::is_pointer_v<R>) {
        return nullptr;
    } else {
        return static_cast<R>(number);
    }
}

}  // namespace cvn::lazy

#define CVN_LAZY_STR2(x) #x
#define CVN_LAZY_STR(x) CVN_LAZY_STR2(x)

// Defines `ret name params` to call `name` of `library` (a cvn::lazy::Library)
// with `args`; when that cannot be reached it returns unavailable<ret>(),
// which the forwarder's file defines as its library's own failure value.
#define CVN_LAZY_FORWARD(library, ret, name, params, args)                                             \
    ret name params {                                                                                  \
        using Real = ret(*) params;                                                                    \
        static const Real real = reinterpret_cast<Real>(library.symbol(#name));                        \
        if (!real) return unavailable<ret>();                                                          \
        return real args;                                                                              \
    }
