// What the TCP and UDP clients share: the socket handle that closes itself
// when the last call using it has left, and the small socket helpers.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

namespace cvn::net::detail {

// One socket descriptor. Disconnect forgets the client's reference and shuts
// the socket down, which wakes every call blocked on it; the descriptor is
// closed only when the last call holding a reference has returned, so a
// number reused by the system never reaches a call meant for the old socket.
class SocketHandle {
public:
    explicit SocketHandle(int fd) : fd_(fd) {}
    ~SocketHandle();
    SocketHandle(const SocketHandle&) = delete;
    SocketHandle& operator=(const SocketHandle&) = delete;
    int fd() const { return fd_; }
    // shutdown(SHUT_RDWR): ends blocked recv, poll and connect calls.
    void wake() const;

private:
    int fd_;
};

// Maps errno (read right after the failing call) to its Windows Sockets
// code, stores it as the thread's last error and logs it; returns the code.
std::uint32_t log_socket_error(int err);

// A new socket of the type (SOCK_STREAM, SOCK_DGRAM) and family (AF_INET,
// AF_INET6), close-on-exec; null with the error logged when the system
// gives none.
std::shared_ptr<SocketHandle> open_socket(int type, int family = AF_INET);

// The log lines of the Windows Sockets start-up and clean-up of each client.
void log_startup();
void log_cleanup();

// Host name or dotted text to its IPv4 addresses (network order), in the
// resolver's order; each address a name resolves to is logged. Empty (and the
// error logged and stored as the thread's last error) when it cannot be
// resolved.
std::vector<in_addr> resolve_ipv4(const char* host);

// An address a stream connects to, its port still 0.
struct PeerAddress {
    sockaddr_storage addr{};
    socklen_t size = 0;
};
// An IPv6 literal, bare or in the brackets a URL writes it in (RFC 3986
// section 3.2.2), is its one address; any other host resolves as
// resolve_ipv4 does.
std::vector<PeerAddress> resolve_stream_peers(const char* host);

// Waits for the events on fd at most timeoutMs (negative: no limit), retrying
// EINTR with the time that is left. Returns poll's revents, 0 on time-out, -1
// on error (errno set).
int wait_fd(int fd, short events, int timeoutMs);

}  // namespace cvn::net::detail
