#include <wirrel_clients.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <brevik.h>

#include "sockethandle.h"

namespace cvn::net {

using detail::SocketHandle;

namespace {

void set_option(int fd, int level, int name, const void* value, socklen_t len) {
    if (::setsockopt(fd, level, name, value, len) != 0) {
        int e = errno;
        detail::log_socket_error(e);
    }
}

// A dotted IPv4 text, no name resolution; empty or null is no address.
bool dotted(const char* text, in_addr& out) {
    return text && *text && ::inet_pton(AF_INET, text, &out) == 1;
}

}  // namespace

CVN_UDPClient::CVN_UDPClient() { detail::log_startup(); }

CVN_UDPClient::~CVN_UDPClient() {
    _close();
    detail::log_cleanup();
}

void CVN_UDPClient::_close() {
    std::shared_ptr<SocketHandle> s = m_socket.take();
    if (s) {
        s->wake();
        cvn::log::ilog_info("UDP Socket closed");
    }
    m_state.store(0);
}

void CVN_UDPClient::Disconnect() { _close(); }

int CVN_UDPClient::GetState() { return m_state.load(); }

int CVN_UDPClient::Connect(const char* address, int port, int timeoutMs, const char* source) {
    Disconnect();
    in_addr addr{};
    const bool hasaddr = dotted(address, addr);
    const bool group = hasaddr && IN_MULTICAST(ntohl(addr.s_addr));
    in_addr src{};
    const bool hassource = source && *source;
    // A source or group we cannot read must not turn into a join of
    // 255.255.255.255, which would silently receive nothing.
    if (hassource && !dotted(source, src)) {
        cvn::log::ilog_info("UDP source %s is not a dotted IPv4 address", source);
        return -1;
    }
    if (port < 0 || port > 65535) {
        cvn::log::ilog_info("Bad UDP port %d", port);
        return -1;
    }
    auto sock = detail::open_socket(SOCK_DGRAM);
    if (!sock) return -1;
    const int fd = sock->fd();

    timeval tv{};
    if (timeoutMs > 0) {
        tv.tv_sec = timeoutMs / 1000;
        tv.tv_usec = (timeoutMs % 1000) * 1000;
    }
    set_option(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    set_option(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int rcvbuf = 0x20000;
    set_option(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);

    if (group) {
        int one = 1;
        if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
            int e = errno;
            detail::log_socket_error(e);
            return -1;
        }
        // Linux hands a socket bound to the any-address the datagrams of
        // every group joined on the host for its port; receive only our own.
        int zero = 0;
        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
    }

    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        int e = errno;
        detail::log_socket_error(e);
        return e == EADDRINUSE ? -3 : -1;
    }

    if (group) {
        int rc;
        if (!hassource || src.s_addr == 0) {
            ip_mreq mreq{};
            mreq.imr_multiaddr = addr;
            mreq.imr_interface.s_addr = htonl(INADDR_ANY);
            rc = ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq);
        } else {
            // Filled by name: the field order differs from the Windows record.
            ip_mreq_source mreq{};
            mreq.imr_multiaddr = addr;
            mreq.imr_sourceaddr = src;
            mreq.imr_interface.s_addr = htonl(INADDR_ANY);
            rc = ::setsockopt(fd, IPPROTO_IP, IP_ADD_SOURCE_MEMBERSHIP, &mreq, sizeof mreq);
        }
        if (rc != 0) {
            int e = errno;
            detail::log_socket_error(e);
            return -1;
        }
    }

    {
        std::lock_guard lk(m_lock);
        m_hasdest = hasaddr;
        m_destaddr = addr.s_addr;
        m_destport = htons(static_cast<std::uint16_t>(port));
    }
    m_socket.set(sock);
    m_state.store(1);
    cvn::log::ilog_info("UDP Socket to %s", address ? address : "");
    return 0;
}

int CVN_UDPClient::send(const void* data, int length) {
    std::lock_guard lk(m_lock);
    auto sock = m_socket.get();
    if (!sock || !m_hasdest || length < 0 || (!data && length > 0)) return -1;
    pollfd p{sock->fd(), POLLOUT, 0};
    timespec wait{0, 100 * 1000};
    int r;
    do {
        r = ::ppoll(&p, 1, &wait, nullptr);
    } while (r < 0 && errno == EINTR);
    if (r <= 0 || !(p.revents & POLLOUT)) return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = m_destaddr;
    to.sin_port = m_destport;
    for (;;) {
        ssize_t n = ::sendto(sock->fd(), data, static_cast<size_t>(length), MSG_NOSIGNAL,
                             reinterpret_cast<sockaddr*>(&to), sizeof to);
        if (n >= 0) return static_cast<int>(n);
        int e = errno;
        if (e == EINTR) continue;
        return (e == EAGAIN || e == ETIMEDOUT) ? -2 : -1;
    }
}

int CVN_UDPClient::receive(void* buffer, int size) {
    auto sock = m_socket.get();
    if (!sock || !buffer || size <= 0) return -1;
    for (;;) {
        // MSG_TRUNC makes recv report the datagram's real length, so a cut
        // datagram is seen and reported instead of passed on short.
        sockaddr_in from{};
        socklen_t fromlen = sizeof from;
        ssize_t n = ::recvfrom(sock->fd(), buffer, static_cast<size_t>(size), MSG_TRUNC,
                               reinterpret_cast<sockaddr*>(&from), &fromlen);
        if (n > size) return -1;
        if (n > 0) {
            m_lastaddr = from.sin_addr.s_addr;
            m_lastport = ntohs(from.sin_port);
            m_haslast = true;
            return static_cast<int>(n);
        }
        int e = n < 0 ? errno : 0;
        if (!m_socket.holds(sock)) return 0;  // ended by Disconnect
        if (n == 0) continue;           // an empty datagram carries nothing: drop it
        if (e == EINTR) continue;
        if (e == EAGAIN || e == ETIMEDOUT) return CVN_UDP_TIMEOUT;
        return -1;
    }
}

bool CVN_UDPClient::LastSender(std::uint32_t& address, std::uint16_t& port) const {
    if (!m_haslast) return false;
    address = m_lastaddr;
    port = m_lastport;
    return true;
}

int CVN_UDPClient::GetPort() {
    auto sock = m_socket.get();
    if (!sock) return 0;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(sock->fd(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        int e = errno;
        detail::log_socket_error(e);
        return 0;
    }
    return ntohs(a.sin_port);
}

}  // namespace cvn::net
