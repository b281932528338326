// TCP and UDP socket clients of the network library. Every call runs on the
// caller's thread; the clients start no thread of their own.
//
// Result codes (0 or a byte count on success):
//   TCP receive: -100 time-out, -101 no socket or ended by Disconnect from
//                another thread, -102 connection closed by the peer, -1 other.
//   TCP Connect: -1 host not resolvable or no socket, -2 connection refused,
//                failed or not made within the time-out (also when
//                Disconnect from another thread ends a connect that is still
//                waiting for the peer).
//   A time-out of 0 or less given to Connect (TCP or UDP) is the default of
//   10 s (CVN_DEFAULT_TIMEOUT), for the connect and every later receive.
//   UDP receive: -2 time-out, 0 ended by Disconnect, -1 no socket, datagram
//                longer than the buffer, or other error. Empty datagrams are
//                dropped, so 0 always means "disconnected".
//   UDP Connect: -1 failure (also a group or source that is not dotted IPv4
//                text), -3 local port already in use.
//
// Disconnect may be called from another thread while receive (or the TCP
// Connect) is blocked in this object; it wakes the blocked call at once. The
// socket is closed when the last call using it has left.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace cvn::log {
class RateLimit;
}

namespace cvn::net {

namespace detail {
class SocketHandle;
struct DatagramBatch;
struct PeerAddress;

// A client's current socket. Each call takes a reference for its duration;
// Disconnect takes the socket out, so a call woken by the shutdown can tell
// it was ended from this side.
class SocketSlot {
public:
    std::shared_ptr<SocketHandle> get() const;
    bool holds(const std::shared_ptr<SocketHandle>& s) const;
    void set(std::shared_ptr<SocketHandle> s);
    std::shared_ptr<SocketHandle> take();

private:
    mutable std::mutex m_lock;  // never held across a socket call
    std::shared_ptr<SocketHandle> m_socket;
};
}  // namespace detail

inline constexpr int CVN_TCP_TIMEOUT = -100;
inline constexpr int CVN_TCP_NOTCONNECTED = -101;
inline constexpr int CVN_TCP_PEERCLOSED = -102;
inline constexpr int CVN_UDP_TIMEOUT = -2;

// Every wait on the network has a deadline: a time-out of 0 or less, given
// to a client's Connect or to anything built on the clients (streamers, the
// RCP+ client), means this one, the clients' time-out after construction.
inline constexpr int CVN_DEFAULT_TIMEOUT = 10000;
inline int CVN_EffectiveTimeout(int timeoutMs) { return timeoutMs > 0 ? timeoutMs : CVN_DEFAULT_TIMEOUT; }

std::uint16_t CVN_htons(std::uint16_t v);
std::uint16_t CVN_ntohs(std::uint16_t v);
std::uint32_t CVN_htonl(std::uint32_t v);
std::uint32_t CVN_ntohl(std::uint32_t v);

class CVN_NetClient {
public:
    CVN_NetClient() = default;
    CVN_NetClient(const CVN_NetClient&) = delete;
    CVN_NetClient& operator=(const CVN_NetClient&) = delete;

    virtual ~CVN_NetClient();
    // host: name or dotted IPv4 text; source: UDP source-specific join, may be null.
    virtual int Connect(const char* host, int port, int timeoutMs, const char* source) = 0;
    virtual int send(const void* data, int length) = 0;
    virtual int receive(void* buffer, int size) = 0;
    // As receive, but waiting at most waitMs (and never longer than the
    // receive time-out) for data: a reader that spreads one deadline over
    // several receives. The base waits as receive does.
    virtual int receive_within(void* buffer, int size, int waitMs);
    // Hands bytes back to the client; the next receive calls return them first.
    virtual void setbuff(const void* data, int length);
    virtual void Disconnect() = 0;
    virtual int GetState();
    virtual void WaitToComplete();
    // The receive time-out in milliseconds (that of the last Connect).
    virtual int GetTimeout();
};

class CVN_TCPClient : public CVN_NetClient {
public:
    CVN_TCPClient();
    ~CVN_TCPClient() override;

    int Connect(const char* host, int port, int timeoutMs, const char* source) override;
    int send(const void* data, int length) override;
    int receive(void* buffer, int size) override;
    int receive_within(void* buffer, int size, int waitMs) override;
    void setbuff(const void* data, int length) override;
    void Disconnect() override;
    int GetState() override;
    void WaitToComplete() override;
    int GetTimeout() override { return m_timeout.load(); }

private:
    void _close();
    int _receive(void* buffer, int size, int waitMs);
    int _connectone(const std::shared_ptr<detail::SocketHandle>& sock, const detail::PeerAddress& addr, int port,
                    int timeoutMs);

    detail::SocketSlot m_socket;

    // Push-back buffer: unread bytes lie in [m_pbread, m_pb.size()). Bytes
    // handed back go in at m_pbread + m_pbinsert, so that bytes a reader
    // returns after draining part of the buffer come out before the rest.
    std::recursive_mutex m_lock;
    std::vector<char> m_pb;
    int m_pbread = 0;
    int m_pbinsert = 0;

    std::atomic<int> m_state{0};
    std::atomic<int> m_timeout{10000};
};

class CVN_UDPClient : public CVN_NetClient {
public:
    CVN_UDPClient();
    ~CVN_UDPClient() override;

    int Connect(const char* address, int port, int timeoutMs, const char* source) override;
    // Sends one datagram to the Connect address and port (the socket stays
    // unconnected, so datagrams from any sender are received).
    int send(const void* data, int length) override;
    int receive(void* buffer, int size) override;
    void Disconnect() override;
    int GetState() override;
    int GetPort();
    // Sender of the datagram the last successful receive returned: IPv4
    // address in network order and port in host order. False before any.
    // Only the receiving thread may ask.
    bool LastSender(std::uint32_t& address, std::uint16_t& port) const;

    // Receive buffer asked of the system for each socket; the kernel may
    // grant less (net.core.rmem_max), which is logged once per process.
    static constexpr int kReceiveBuffer = 2 * 1024 * 1024;

private:
    void _close();
    int _fill(const std::shared_ptr<detail::SocketHandle>& sock);

    detail::SocketSlot m_socket;
    // Datagrams read ahead by one system call and handed out one per
    // receive; allocated on the first receive. Receive side only.
    std::unique_ptr<detail::DatagramBatch> m_batch;
    std::uint32_t m_lastaddr = 0;  // receive side only
    std::uint16_t m_lastport = 0;
    bool m_haslast = false;
    std::mutex m_lock;  // held for the whole of send
    std::atomic<int> m_state{0};
    // Destination of send, network order; valid when m_hasdest.
    std::uint32_t m_destaddr = 0;
    std::uint16_t m_destport = 0;
    bool m_hasdest = false;
};

// Anyone can aim datagrams at an open port: a receiver that knows its
// sender keeps only that sender's datagrams. The others are counted and
// said in the log at most once a second (the first at once), naming the
// stream, the medium and the sender.
class CVN_SenderFilter {
public:
    // expected: IPv4 address in network order; 0 takes every sender.
    CVN_SenderFilter(const char* who, const char* medium, std::uint32_t expected);
    ~CVN_SenderFilter();
    CVN_SenderFilter(const CVN_SenderFilter&) = delete;
    CVN_SenderFilter& operator=(const CVN_SenderFilter&) = delete;
    // The IPv4 address (network order) of a host name or dotted text, 0
    // when it has none.
    static std::uint32_t Address(const char* host);

    // Whether the datagram the client's last receive returned may be used.
    bool accept(const CVN_UDPClient& client) {
        std::uint32_t address;
        std::uint16_t port;
        if (!m_expected || !client.LastSender(address, port)) return true;
        return accept(address, port);
    }
    bool accept(std::uint32_t address, std::uint16_t port) {
        if (!m_expected || address == m_expected) return true;
        _dropped(address, port);
        return false;
    }
    int dropped() const { return m_total; }

private:
    void _dropped(std::uint32_t address, std::uint16_t port);

    const char* m_who;
    const char* m_medium;
    std::uint32_t m_expected;
    int m_total = 0;
    std::unique_ptr<cvn::log::RateLimit> m_lines;  // made at the first drop
};

}  // namespace cvn::net
