/*
 * Holds the socket plumbing of the network clients: shared ownership of a descriptor, name
 * resolution and timed waiting. A SocketSlot guards the current SocketHandle with a lock; a call
 * takes its own reference with get() and works on that outside the lock. To end a connection, the
 * reference is removed from the slot and wake() releases blocked calls, while the descriptor
 * closes with the last reference.
 */
#include "sockethandle.h"

#include <cvnkit/wirrel_clients.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <brevik.h>
#include <cvnkit/platform/errors.h>

namespace cvn::net::detail {

SocketHandle::~SocketHandle() {
    if (fd_ >= 0) ::close(fd_);
}

// The returned copy keeps the descriptor open even if another thread empties the slot meanwhile.
std::shared_ptr<SocketHandle> SocketSlot::get() const {
    std::lock_guard lk(m_lock);
    return m_socket;
}

// Tells a call whether the socket it started with is still the current one.
bool SocketSlot::holds(const std::shared_ptr<SocketHandle>& s) const {
    std::lock_guard lk(m_lock);
    return m_socket == s;
}

void SocketSlot::set(std::shared_ptr<SocketHandle> s) {
    std::lock_guard lk(m_lock);
    // The previous handle's reference is released under the lock, so if it was the last one the
    // descriptor is closed here.
    m_socket = std::move(s);
}

std::shared_ptr<SocketHandle> SocketSlot::take() {
    std::lock_guard lk(m_lock);
    // Moving out leaves the slot null, so of several concurrent callers only one receives the
    // handle.
    return std::move(m_socket);
}

void SocketHandle::wake() const {
    // ENOTCONN on an unconnected UDP socket still marks it shut down and
    // wakes its waiters, which is all we need here.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

std::uint32_t log_socket_error(int err) {
    int code = cvn::platform::wsa_error_from_errno(err);
    cvn::platform::WSASetLastError(code);
    return cvn::log::ilog_win32apierror(static_cast<std::uint32_t>(code), 1);
}

std::shared_ptr<SocketHandle> open_socket(int type, int family) {
    int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        // Saved at once, because later calls may overwrite errno.
        int e = errno;
        log_socket_error(e);
        return nullptr;
    }
    return std::make_shared<SocketHandle>(fd);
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

std::vector<in_addr> resolve_ipv4(const char* host) {
    std::vector<in_addr> out;
    if (!host || !*host) {
        cvn::platform::WSASetLastError(cvn::platform::WSAHOST_NOT_FOUND);
        cvn::log::ilog_win32apierror(cvn::platform::WSAHOST_NOT_FOUND, 1);
        return out;
    }
    cvn::log::ilog_info("Resolving address %s", host);
    in_addr one{};
    // A dotted address is its own answer and needs no resolver.
    if (::inet_pton(AF_INET, host, &one) == 1) {
        out.push_back(one);
        return out;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Naming one socket type keeps getaddrinfo from listing the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host, nullptr, &hints, &res);
    if (rc != 0 || !res) {
        int code = rc != 0 ? cvn::platform::wsa_error_from_gai(rc) : cvn::platform::WSAHOST_NOT_FOUND;
        if (res) ::freeaddrinfo(res);
        cvn::platform::WSASetLastError(code);
        cvn::log::ilog_win32apierror(static_cast<std::uint32_t>(code), 1);
        return out;
    }
    for (addrinfo* a = res; a; a = a->ai_next) {
        if (a->ai_family != AF_INET || !a->ai_addr) continue;
        in_addr v = reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr;
        const auto* b = reinterpret_cast<const unsigned char*>(&v.s_addr);
        cvn::log::ilog_info("%i.%i.%i.%i", b[0], b[1], b[2], b[3]);
        out.push_back(v);
    }
    ::freeaddrinfo(res);
    return out;
}

namespace {
template <typename SocketAddress>
PeerAddress peer_of(const SocketAddress& sa) {
    // The port stays 0 from the caller's zeroed address; size records which family's structure was
    // copied.
    PeerAddress a;
    std::memcpy(&a.addr, &sa, sizeof sa);
    a.size = sizeof sa;
    return a;
}
}  // namespace

std::vector<PeerAddress> resolve_stream_peers(const char* host) {
    std::vector<PeerAddress> out;
    std::string_view text = host ? host : "";
    // "[::1]" becomes "::1" for the IPv6 test only; resolve_ipv4 below still receives host as it
    // was given.
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    sockaddr_in6 v6{};
    // The copy supplies the terminating zero inet_pton needs, as the view may end at the bracket.
    if (text.find(':') != std::string_view::npos && ::inet_pton(AF_INET6, std::string(text).c_str(), &v6.sin6_addr) == 1) {
        cvn::log::ilog_info("Resolving address %s", host);
        v6.sin6_family = AF_INET6;
        out.push_back(peer_of(v6));
        return out;
    }
    for (const in_addr& addr : resolve_ipv4(host)) {
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_addr = addr;
        out.push_back(peer_of(v4));
    }
    return out;
}

int wait_fd(int fd, short events, int timeoutMs) {
    using clock = std::chrono::steady_clock;
    // A fixed deadline keeps signals from stretching the wait: if 500 ms are interrupted after
    // 200, the next poll gets about 300.
    const auto deadline = clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        int left = -1;
        if (timeoutMs >= 0) {
            auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
            left = rest.count() > 0 ? static_cast<int>(rest.count()) : 0;
        }
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, left);
        // May be POLLERR, POLLHUP or POLLNVAL without having been asked for, so a positive result
        // alone does not mean the wanted event happened.
        if (r > 0) return p.revents;
        if (r == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

}  // namespace cvn::net::detail
