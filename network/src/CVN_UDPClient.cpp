#include <cvnkit/wirrel_clients.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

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

// Asks for the receive buffer: SO_RCVBUF is capped by net.core.rmem_max,
// SO_RCVBUFFORCE is not but needs CAP_NET_ADMIN. Linux reports twice the
// size it books (the rest covers its own overhead).
void size_receive_buffer(int fd) {
    constexpr int want = CVN_UDPClient::kReceiveBuffer;
    set_option(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
    int got = 0;
    socklen_t len = sizeof got;
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &len) != 0 || got / 2 >= want) return;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) == 0) return;
    static std::once_flag logged;
    std::call_once(logged, [got] {
        cvn::log::ilog_info("UDP receive buffer is %d bytes, not %d: net.core.rmem_max caps it", got / 2, want);
    });
}

}  // namespace

namespace detail {

// recvmmsg slots. Each holds the largest IPv4 datagram, so the system never
// cuts one; whether it fits the caller's buffer is decided when it is handed
// out. The storage is not zeroed: only the pages the system writes are used.
struct DatagramBatch {
    static constexpr int kSlots = 16;
    static constexpr int kSlotSize = 65536;

    DatagramBatch() : storage(new char[size_t(kSlots) * kSlotSize]) {
        for (int i = 0; i < kSlots; ++i) {
            iov[i].iov_base = storage.get() + size_t(i) * kSlotSize;
            iov[i].iov_len = kSlotSize;
        }
    }
    void clear() { count = next = 0; }
    bool from(const std::shared_ptr<SocketHandle>& s) const {
        return !owner.owner_before(s) && !s.owner_before(owner);
    }

    std::unique_ptr<char[]> storage;
    iovec iov[kSlots];
    mmsghdr msgs[kSlots];
    sockaddr_in senders[kSlots];
    int count = 0;  // datagrams read into the slots
    int next = 0;   // the next one to hand out
    // The socket they came from: datagrams of a socket since closed are
    // never handed out. Weak, so the batch does not keep a socket open.
    std::weak_ptr<SocketHandle> owner;
};

}  // namespace detail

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

    // A zero SO_RCVTIMEO would wait for ever: 0 or less is the default.
    timeoutMs = CVN_EffectiveTimeout(timeoutMs);
    timeval tv{};
    tv.tv_sec = timeoutMs / 1000;
    tv.tv_usec = (timeoutMs % 1000) * 1000;
    set_option(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    set_option(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    size_receive_buffer(fd);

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

// Waits for the next datagram and reads it together with whatever else is
// queued, in one system call: a picture of a high-rate stream arrives as a
// burst of datagrams. Returns the number read, or receive's result when
// there is nothing to hand out.
int CVN_UDPClient::_fill(const std::shared_ptr<SocketHandle>& sock) {
    auto& b = *m_batch;
    b.clear();
    b.owner = sock;
    for (int i = 0; i < detail::DatagramBatch::kSlots; ++i) {
        msghdr& h = b.msgs[i].msg_hdr;
        h = msghdr{};
        h.msg_name = &b.senders[i];
        h.msg_namelen = sizeof b.senders[i];
        h.msg_iov = &b.iov[i];
        h.msg_iovlen = 1;
        b.msgs[i].msg_len = 0;
    }
    for (;;) {
        // MSG_WAITFORONE: block (up to SO_RCVTIMEO) for the first datagram
        // only, then take what is already there.
        int n = ::recvmmsg(sock->fd(), b.msgs, detail::DatagramBatch::kSlots, MSG_WAITFORONE | MSG_TRUNC, nullptr);
        if (n > 0) {
            b.count = n;
            return n;
        }
        int e = n < 0 ? errno : 0;
        if (!m_socket.holds(sock)) return 0;  // ended by Disconnect
        if (n == 0 || e == EINTR) continue;
        if (e == EAGAIN || e == ETIMEDOUT) return CVN_UDP_TIMEOUT;
        return -1;
    }
}

int CVN_UDPClient::receive(void* buffer, int size) {
    auto sock = m_socket.get();
    if (!sock) {
        if (m_batch) m_batch->clear();
        return -1;
    }
    if (!buffer || size <= 0) return -1;
    if (!m_batch) m_batch = std::make_unique<detail::DatagramBatch>();
    auto& b = *m_batch;
    if (!b.from(sock)) b.clear();
    for (;;) {
        if (b.next == b.count) {
            int r = _fill(sock);
            if (r <= 0) return r;
        }
        const int i = b.next++;
        const mmsghdr& m = b.msgs[i];
        // With MSG_TRUNC msg_len is the datagram's real length.
        const auto len = static_cast<size_t>(m.msg_len);
        if (len == 0) {
            // A shut-down socket reads as empty datagrams.
            if (!m_socket.holds(sock)) {
                b.clear();
                return 0;
            }
            continue;  // an empty datagram carries nothing: drop it
        }
        if ((m.msg_hdr.msg_flags & MSG_TRUNC) || len > static_cast<size_t>(size)) return -1;
        std::memcpy(buffer, b.iov[i].iov_base, len);
        m_lastaddr = b.senders[i].sin_addr.s_addr;
        m_lastport = ntohs(b.senders[i].sin_port);
        m_haslast = true;
        return static_cast<int>(len);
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
