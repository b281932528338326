// Loopback peers for the network tests, and the log guard every test binary
// of this folder links: it captures each log line and fails the run when a
// registered secret appears in one.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace cvn::nettest {

// Registers a secret (a password, or its Base64 form) that must never
// appear in a log line; returns it for convenience.
const std::string& secret(const std::string& s);
// Registers a user's password and the Base64 of "user:password".
void secret_credentials(const std::string& user, const std::string& password);
// Log lines captured so far.
std::string captured_log();

// A TCP listener on 127.0.0.1 (or ::1) with a port chosen by the system.
class TcpListener {
public:
    explicit TcpListener(int backlog = 16, bool ipv6 = false);
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;
    int port() const { return port_; }
    int fd() const { return fd_; }
    // An accepted connection's descriptor, or -1 after the time-out.
    int accept(std::chrono::milliseconds timeout = std::chrono::seconds(5));

private:
    int fd_ = -1;
    int port_ = 0;
};

// A listener that never accepts, with its queue full (backlog 0, filled by
// a few connections): the kernel drops further SYNs without an answer, so
// the next connect waits in SYN_SENT until its own time-out.
class FullListener {
public:
    FullListener();
    ~FullListener();
    FullListener(const FullListener&) = delete;
    FullListener& operator=(const FullListener&) = delete;
    int port() const { return listener_.port(); }

private:
    TcpListener listener_{0};
    std::vector<int> fillers_;
};

bool send_all(int fd, const std::string& bytes);
// Reads until the text holds "\r\n\r\n" (a request header) or the time-out.
std::string read_header(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(5));
// Closes with an RST instead of a FIN (SO_LINGER 0).
void close_with_reset(int fd);

}  // namespace cvn::nettest
