#include "xvfb.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <cstddef>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace cvn::testing {

std::string ambient_display() {
    const char* d = std::getenv("DISPLAY");
    return d && *d ? d : "";
}

namespace {

constexpr auto kStartTimeout = std::chrono::seconds(15);

// The descriptor Xvfb is given for -displayfd.
constexpr int kDisplayFd = 3;

// Reads the display number Xvfb writes, once it is ready, to -displayfd.
// Says in `why` what went wrong otherwise.
int read_display_number(int fd, std::string& why) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (text.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            why = "no display number within " + std::to_string(kStartTimeout.count()) + " s";
            return -1;
        }
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            why = std::string("poll: ") + std::strerror(errno);
            return -1;
        }
        if (r == 0) continue;  // the deadline is checked above
        char buf[32];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            why = "the server ended before it was ready";
            return -1;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    char* end = nullptr;
    long number = std::strtol(text.c_str(), &end, 10);
    if (end != text.c_str() && number >= 0) return static_cast<int>(number);
    why = "not a display number: " + text;
    return -1;
}

bool connects(const sockaddr_un& a, socklen_t len) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), len) == 0;
    ::close(fd);
    return ok;
}

// As X clients connect on Linux: the abstract socket first, then the
// socket file. The file alone is not enough to go by: a server ending on
// the same number closes its sockets before it unlinks its file, and a
// server started in between (-displayfd takes the lowest free number, so
// often the one just freed) binds its own file there first and then loses
// it to that unlink, while its abstract socket serves every client.
bool accepts_connections(int number) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const int n = std::snprintf(a.sun_path + 1, sizeof a.sun_path - 1, "/tmp/.X11-unix/X%d", number);
    if (connects(a, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n))) return true;
    std::snprintf(a.sun_path, sizeof a.sun_path, "/tmp/.X11-unix/X%d", number);
    return connects(a, sizeof a);
}

}  // namespace

XvfbServer::XvfbServer(int width, int height, std::vector<std::string> extra_args) {
    // Both ends close-on-exec from the start: the write end reaches the
    // server only (as kDisplayFd), never a child another thread spawns
    // meanwhile, which would keep it open and hide the server's end (no
    // end of file) until the time-out.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        failure_ = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    std::vector<std::string> argv{"Xvfb",        "-displayfd", std::to_string(kDisplayFd),
                                  "-screen",     "0",
                                  std::to_string(width) + "x" + std::to_string(height) + "x24",
                                  "-nolisten",   "tcp",        "-noreset"};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    try {
        process_ = std::make_unique<Process>(argv, std::vector<std::string>{}, "/dev/null",
                                             dir_.file("xvfb.log"), std::vector<int>{fds[1]});
    } catch (const std::exception& e) {
        failure_ = e.what();
        ::close(fds[0]);
        ::close(fds[1]);
        return;
    }
    ::close(fds[1]);
    int number = read_display_number(fds[0], failure_);
    ::close(fds[0]);
    if (number >= 0 && !accepts_connections(number))
        failure_ = "display :" + std::to_string(number) + " does not accept connections";
    else if (number >= 0) number_ = number;
    if (number_ < 0) {
        const bool ended = !process_->running();
        process_.reset();
        if (ended) failure_ += " (Xvfb had ended)";
    }
}

XvfbServer::~XvfbServer() { kill(); }

void XvfbServer::kill() {
    if (process_) process_->kill();
}

std::string XvfbServer::log() const {
    std::string text = read_file(dir_.file("xvfb.log"));
    if (!failure_.empty()) text = "XvfbServer: " + failure_ + "\n" + text;
    return text;
}

OwnServer::OwnServer(int width, int height, std::vector<std::string> extra_args)
    : XvfbServer(width, height, std::move(extra_args)) {
    if (const char* d = std::getenv("DISPLAY")) {
        had_display_ = true;
        display_before_ = d;
    }
    if (ok()) setenv("DISPLAY", display().c_str(), 1);
}

OwnServer::~OwnServer() {
    if (had_display_) setenv("DISPLAY", display_before_.c_str(), 1);
    else unsetenv("DISPLAY");
}

}  // namespace cvn::testing
