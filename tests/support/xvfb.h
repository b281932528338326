// X servers for tests. Ordinary tests use the display the test runner
// started (xvfb-run sets DISPLAY); a test that changes server-wide state
// (xrandr monitors, killing the server) starts a private Xvfb of its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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
    bool start(int width, int height, const std::vector<std::string>& extra_args);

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
// A display number of its own in front of a running server, standing for
// that server while it resets: the first `drop` connections it accepts
// (whoever makes them) are shut for writing at once, so that their set-up
// meets an end of file as a server resetting under them gives it; later
// ones are relayed to the server.
//
// While it lives, $XAUTHORITY names a pipe of its own, which Xlib reads
// between its connect and its set-up request: each client is let through
// it only once its connection has been dealt with, so the end of file is
// there before the client looks. The front listens on the socket file
// only, so the client's first connect (to the abstract socket, as clients
// on Linux try first) is refused: the errno Xlib leaves after the end of
// file is ECONNREFUSED, though the server listens. The number is held with
// an X lock file, as servers hold theirs.
class DroppingFront {
public:
    DroppingFront(const XvfbServer& server, int drop);
    ~DroppingFront();
    DroppingFront(const DroppingFront&) = delete;
    DroppingFront& operator=(const DroppingFront&) = delete;

    bool ok() const { return number_ >= 0 && gate_.joinable(); }
    std::string display() const { return ":" + std::to_string(number_); }
    // Connections accepted so far, dropped ones included.
    int connections() const { return accepted_.load(); }

private:
    void run();
    void let_through();

    TempDir dir_;
    std::string authority_;
    bool had_authority_ = false;
    std::string authority_before_;
    int target_;
    int drop_;
    int number_ = -1;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    std::atomic<int> accepted_{0};
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable handled_;
    int pending_ = 0;  // connections dealt with whose client is not let through yet
    std::thread thread_;
    std::thread gate_;
};

}  // namespace cvn::testing
