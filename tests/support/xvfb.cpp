#include "xvfb.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>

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

// Reads the display number Xvfb writes, once it is ready, to -displayfd.
int read_display_number(int fd) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (text.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return -1;
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return -1;
        char buf[32];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;  // the server ended before it was ready
        text.append(buf, static_cast<size_t>(n));
    }
    char* end = nullptr;
    long number = std::strtol(text.c_str(), &end, 10);
    return end != text.c_str() && number >= 0 ? static_cast<int>(number) : -1;
}

bool accepts_connections(int number) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "/tmp/.X11-unix/X%d", number);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

XvfbServer::XvfbServer(int width, int height, std::vector<std::string> extra_args) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    // Only the write end goes to the server.
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    // The write end is the server's descriptor 3 (Process passes it on).
    std::vector<std::string> argv{"Xvfb",        "-displayfd", "3",
                                  "-screen",     "0",
                                  std::to_string(width) + "x" + std::to_string(height) + "x24",
                                  "-nolisten",   "tcp",        "-noreset"};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    try {
        process_ = std::make_unique<Process>(argv, std::vector<std::string>{}, "/dev/null",
                                             dir_.file("xvfb.log"), std::vector<int>{fds[1]});
    } catch (const std::exception&) {
        ::close(fds[0]);
        ::close(fds[1]);
        return;
    }
    ::close(fds[1]);
    int number = read_display_number(fds[0]);
    ::close(fds[0]);
    if (number >= 0 && accepts_connections(number)) number_ = number;
    else process_.reset();
}

XvfbServer::~XvfbServer() { kill(); }

void XvfbServer::kill() {
    if (process_) process_->kill();
}

std::string XvfbServer::log() const { return read_file(dir_.file("xvfb.log")); }

}  // namespace cvn::testing
