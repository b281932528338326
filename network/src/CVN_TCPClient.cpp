#include <cvnkit/wirrel_clients.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <brevik.h>
#include <cvnkit/platform/errors.h>
#include <cvnkit/platform/failureslot.h>
#include <urltext.h>

#include "sockethandle.h"

namespace cvn::net {

using detail::SocketHandle;

std::uint16_t CVN_htons(std::uint16_t v) { return htons(v); }
std::uint16_t CVN_ntohs(std::uint16_t v) { return ntohs(v); }
std::uint32_t CVN_htonl(std::uint32_t v) { return htonl(v); }
std::uint32_t CVN_ntohl(std::uint32_t v) { return ntohl(v); }

CVN_NetClient::~CVN_NetClient() = default;
void CVN_NetClient::setbuff(const void*, int) {}
int CVN_NetClient::GetState() { return 0; }
void CVN_NetClient::WaitToComplete() {}
int CVN_NetClient::receive_within(void* buffer, int size, int) { return receive(buffer, size); }
int CVN_NetClient::GetTimeout() { return CVN_DEFAULT_TIMEOUT; }

CVN_TCPClient::CVN_TCPClient() { detail::log_startup(); }

CVN_TCPClient::~CVN_TCPClient() {
    _close();
    detail::log_cleanup();
}

void CVN_TCPClient::_close() {
    m_state.store(0);
    std::shared_ptr<SocketHandle> s = m_socket.take();
    // Forgotten before the shutdown, so a call woken by it sees that it was
    // ended from here and not by the peer.
    if (s) {
        s->wake();
        cvn::log::ilog_info("Connection closed");
    }
    std::lock_guard lk(m_lock);
    std::vector<char>().swap(m_pb);
    m_pbread = 0;
    m_pbinsert = 0;
}

void CVN_TCPClient::Disconnect() { _close(); }

int CVN_TCPClient::GetState() { return m_state.load(); }

int CVN_TCPClient::Connect(const char* host, int port, int timeoutMs, const char* /*source*/) {
    using clock = std::chrono::steady_clock;
    Disconnect();
    const auto start = clock::now();
    // The caller's thread learns why, as a value (failureslot.h).
    const auto fail = [&](cvn::ConnectCause cause, std::string detail = {}) {
        const std::string_view name = host ? host : "";
        std::string address = !name.empty() && name.front() == '[' ? std::string(name) : cvn::url_host(name);
        if (port > 0) address += ":" + std::to_string(port);
        cvn::platform::note_connect_failure({cause, std::move(address), std::move(detail)});
    };
    const std::vector<detail::PeerAddress> addrs = detail::resolve_stream_peers(host);
    if (addrs.empty()) {
        const int code = cvn::platform::WSAGetLastError();
        if (code == cvn::platform::WSATRY_AGAIN)
            fail(cvn::ConnectCause::ResolverUnreachable);
        else if (code == cvn::platform::WSAHOST_NOT_FOUND || code == cvn::platform::WSANO_DATA)
            fail(cvn::ConnectCause::UnknownHost, host ? host : "");
        else
            fail(cvn::ConnectCause::Other, "the host name cannot be looked up");
        return -1;
    }
    if (port < 0 || port > 65535) {
        cvn::log::ilog_info("Bad port %d for %s", port, host);
        fail(cvn::ConnectCause::BadPort, std::to_string(port));
        return -1;
    }
    timeoutMs = CVN_EffectiveTimeout(timeoutMs);
    m_timeout.store(timeoutMs);
    // The time-out bounds the whole call: each address gets what is left. A
    // full listen queue drops SYNs without an answer, and the system's own
    // retries would hold a blocking connect for minutes.
    const auto deadline = start + std::chrono::milliseconds(timeoutMs);
    int err = ETIMEDOUT;
    for (const detail::PeerAddress& addr : addrs) {
        auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (rest <= 0) break;
        const int left = static_cast<int>(rest);
        auto sock = detail::open_socket(SOCK_STREAM, addr.addr.ss_family);
        if (!sock) return -1;
        // Published before connecting, so Disconnect from another thread can
        // end a connect that waits for an answer to its SYN.
        m_socket.set(sock);
        err = _connectone(sock, addr, port, left);
        if (err == 0) break;
        // Disconnect came first: do not go on to the next address.
        if (!m_socket.holds(sock)) break;
    }
    if (err != 0) {
        detail::log_socket_error(err);
        if (err == ECONNREFUSED)
            fail(cvn::ConnectCause::ConnectionRefused);
        else if (err == ETIMEDOUT)
            fail(cvn::ConnectCause::TimedOut);
        else if (err != ECONNABORTED)  // not Disconnect's own doing
            fail(cvn::ConnectCause::Other, std::strerror(err));
        return -2;
    }
    m_state.store(1);
    // A refusal before (another port, another try) is no cause any more.
    cvn::platform::clear_connect_failure();
    cvn::log::ilog_info("Connected to %s", host);
    return 0;
}

// Non-blocking connect and poll for at most timeoutMs,
// then back to blocking. 0 when connected, else the errno (ETIMEDOUT when
// the time ran out, ECONNABORTED when Disconnect took the socket).
int CVN_TCPClient::_connectone(const std::shared_ptr<SocketHandle>& sock, const detail::PeerAddress& addr, int port,
                               int timeoutMs) {
    const int fd = sock->fd();
    detail::PeerAddress to = addr;
    if (to.addr.ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6*>(&to.addr)->sin6_port = htons(static_cast<std::uint16_t>(port));
    else
        reinterpret_cast<sockaddr_in*>(&to.addr)->sin_port = htons(static_cast<std::uint16_t>(port));
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int err = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to.addr), to.size) != 0) {
        err = errno;
        if (err == EINPROGRESS) {
            int ev = detail::wait_fd(fd, POLLOUT, timeoutMs);
            if (ev < 0) {
                err = errno;
            } else if (ev == 0) {
                err = ETIMEDOUT;
            } else {
                socklen_t len = sizeof err;
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
            }
        }
    }
    if (!m_socket.holds(sock)) err = ECONNABORTED;  // Disconnect came first
    ::fcntl(fd, F_SETFL, flags);
    return err;
}

int CVN_TCPClient::send(const void* data, int length) {
    auto sock = m_socket.get();
    if (!sock) return -1;
    if (!data || length <= 0) return 0;
    int ev = detail::wait_fd(sock->fd(), POLLOUT, 1);
    if (ev <= 0 || !(ev & POLLOUT)) return -1;
    for (;;) {
        ssize_t n = ::send(sock->fd(), data, static_cast<size_t>(length), MSG_NOSIGNAL);
        if (n >= 0) return static_cast<int>(n);
        int e = errno;
        if (e == EINTR) continue;
        return e == ETIMEDOUT ? -2 : 0;
    }
}

int CVN_TCPClient::receive(void* buffer, int size) { return _receive(buffer, size, m_timeout.load()); }

int CVN_TCPClient::receive_within(void* buffer, int size, int waitMs) {
    return _receive(buffer, size, std::max(0, std::min(waitMs, m_timeout.load())));
}

int CVN_TCPClient::_receive(void* buffer, int size, int waitMs) {
    auto sock = m_socket.get();
    if (!sock) return CVN_TCP_NOTCONNECTED;
    // A zero-byte recv would read as "closed by the peer".
    if (!buffer || size <= 0) return 0;
    {
        std::lock_guard lk(m_lock);
        int unread = static_cast<int>(m_pb.size()) - m_pbread;
        if (unread > 0) {
            int n = std::min(unread, size);
            std::memcpy(buffer, m_pb.data() + m_pbread, static_cast<size_t>(n));
            m_pbread += n;
            m_pbinsert = 0;
            if (m_pbread == static_cast<int>(m_pb.size())) {
                m_pb.clear();
                m_pbread = 0;
            }
            return n;
        }
        m_pbinsert = 0;
    }

    // Bytes already queued are read without a poll first: a media stream
    // finds data waiting on most calls, and the poll would be a second
    // system call for each of them.
    for (bool waited = false;;) {
        ssize_t n = ::recv(sock->fd(), buffer, static_cast<size_t>(size), waited ? 0 : MSG_DONTWAIT);
        if (n > 0) {
            cvn::log::ilog_infomem(buffer, static_cast<int>(n), 10);
            return static_cast<int>(n);
        }
        int e = n < 0 ? errno : 0;
        if (e == EINTR) continue;
        if (!waited && n < 0 && (e == EAGAIN || e == EWOULDBLOCK)) {
            int ev = detail::wait_fd(sock->fd(), POLLIN, waitMs);
            if (ev <= 0) return m_socket.holds(sock) ? CVN_TCP_TIMEOUT : CVN_TCP_NOTCONNECTED;
            waited = true;
            continue;
        }
        if (!m_socket.holds(sock)) return CVN_TCP_NOTCONNECTED;
        if (n == 0) return m_state.load() == 1 ? CVN_TCP_PEERCLOSED : -1;
        if (e == ETIMEDOUT || e == EAGAIN) return CVN_TCP_TIMEOUT;
        return -1;
    }
}

void CVN_TCPClient::setbuff(const void* data, int length) {
    if (!data || length <= 0) return;
    std::lock_guard lk(m_lock);
    if (m_pbread == static_cast<int>(m_pb.size())) {
        m_pb.clear();
        m_pbread = 0;
        m_pbinsert = 0;
    }
    const char* p = static_cast<const char*>(data);
    m_pb.insert(m_pb.begin() + m_pbread + m_pbinsert, p, p + length);
    m_pbinsert += length;
}

void CVN_TCPClient::WaitToComplete() {
    if (auto sock = m_socket.get()) detail::wait_fd(sock->fd(), POLLOUT, 5);
}

}  // namespace cvn::net
