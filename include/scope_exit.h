// Runs a function when the scope is left by any path: one release path for a
// function with several exits, instead of a local struct with a destructor.
#pragma once

#include <utility>

namespace cvn {

template <class F>
class ScopeExit {
public:
    explicit ScopeExit(F f) : f_(std::move(f)) {}
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;
    ~ScopeExit() { f_(); }

private:
    F f_;
};

}  // namespace cvn
