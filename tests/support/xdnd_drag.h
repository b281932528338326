// Runs the tests' drag source (xdnd_source) against a screen point while
// the caller's loop turns (`pump` handles what is pending for a moment);
// the source's output lines.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "testsupport.h"

namespace cvn::testing {

inline std::string run_xdnd_source(std::pair<int, int> at, const std::vector<std::string>& args,
                                   const std::function<void()>& pump) {
    TempDir dir;
    std::vector<std::string> argv{binary_dir() + "/bin/xdnd_source", "--at", std::to_string(at.first),
                                  std::to_string(at.second)};
    argv.insert(argv.end(), args.begin(), args.end());
    Process source(argv, {}, dir.file("out"), dir.file("err"));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (source.running() && std::chrono::steady_clock::now() < end) pump();
    source.wait(std::chrono::seconds(5));
    return read_file(dir.file("out"));
}

}  // namespace cvn::testing
