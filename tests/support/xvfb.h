// X servers for tests. Ordinary tests use the display the test runner
// started (xvfb-run sets DISPLAY); a test that changes server-wide state
// (xrandr monitors, killing the server) starts a private Xvfb of its own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "testsupport.h"

namespace cvn::testing {

// The display for ordinary tests: $DISPLAY, or empty when there is none.
std::string ambient_display();

// In a test body: declares `var` with the display to use, or skips the test.
#define CVN_DISPLAY_OR_SKIP(var)                                         \
    const std::string var = ::cvn::testing::ambient_display();           \
    if (var.empty()) GTEST_SKIP() << "no X display (run under xvfb-run)"

// A private Xvfb on a display number it picks itself (-displayfd, so two
// tests starting servers at once never race for a number), with one screen
// of width x height at depth 24. Killed on destruction.
class XvfbServer {
public:
    explicit XvfbServer(int width = 1920, int height = 1080,
                        std::vector<std::string> extra_args = {});
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    // True once the server accepts connections.
    bool ok() const { return number_ >= 0; }
    int number() const { return number_; }
    // ":N", for XOpenDisplay or DISPLAY=.
    std::string display() const { return ":" + std::to_string(number_); }
    // What the server said when it did not start, after why it was not
    // taken (time-out, end, no connection).
    std::string log() const;
    // Ends the server now (tests of a lost connection).
    void kill();

private:
    TempDir dir_;
    std::unique_ptr<Process> process_;
    int number_ = -1;
    std::string failure_;
};

// A server of the caller's own, made the process's display ($DISPLAY)
// while it lives: for tests whose windows must not be covered by other
// tests' windows or that change the server. $DISPLAY is given back on
// destruction, so that later tests (and --gtest_repeat rounds) on the
// runner's display do not reach a server that is gone, or another test's
// server that took its number since.
class OwnServer : public XvfbServer {
public:
    OwnServer(int width, int height, std::vector<std::string> extra_args = {});
    ~OwnServer();

private:
    bool had_display_ = false;
    std::string display_before_;
};
}  // namespace cvn::testing
