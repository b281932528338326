#include "sockethandle.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <brevik.h>

#include "netplatform.h"

namespace cvn::net::detail {

SocketHandle::~SocketHandle() {
    if (fd_ >= 0) ::close(fd_);
}

void SocketHandle::wake() const {
    // ENOTCONN on an unconnected UDP socket still marks it shut down and
    // wakes its waiters, which is all we need here.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void log_startup() {
    // Sockets need no start-up here; the code path and its log line stay so
    // logs read the same on every platform.
    if (cvn::log::ilog_win32apierror(0, 1) == 0) cvn::log::ilog_info("winsockets initialized");
}

void log_cleanup() {
    cvn::log::ilog_win32apierror(0, 1);
    cvn::log::ilog_info("winsockets Finalized");
}

bool resolve_ipv4(const char* host, in_addr& out) {
    if (!host || !*host) {
        cvn::log::ilog_win32apierror(kWSAHOST_NOT_FOUND, 1);
        return false;
    }
    cvn::log::ilog_info("Resolving address %s", host);
    if (::inet_pton(AF_INET, host, &out) == 1) return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host, nullptr, &hints, &res);
    if (rc != 0 || !res) {
        if (res) ::freeaddrinfo(res);
        cvn::log::ilog_win32apierror(kWSAHOST_NOT_FOUND, 1);
        return false;
    }
    out = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    ::freeaddrinfo(res);
    const auto* b = reinterpret_cast<const unsigned char*>(&out.s_addr);
    cvn::log::ilog_info("%i.%i.%i.%i", b[0], b[1], b[2], b[3]);
    return true;
}

int wait_fd(int fd, short events, int timeoutMs) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        int left = -1;
        if (timeoutMs >= 0) {
            auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
            left = rest.count() > 0 ? static_cast<int>(rest.count()) : 0;
        }
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, left);
        if (r > 0) return p.revents;
        if (r == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

}  // namespace cvn::net::detail
