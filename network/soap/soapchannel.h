// The channel every gSOAP client of the tree talks through: a context with
// connect, send, receive and whole-transfer time-outs, and an abort switch
// with which another thread ends the exchange that runs in it at once.
//
// Header-only on purpose: each library that owns a gSOAP runtime (the
// Pelco SOAP client, the ONVIF client) compiles it with its own symbol
// visibility, so no library binds to another's copy.
//
// Threads: a context is used by one thread at a time; interrupt, allow and
// interrupted may come from any thread.
#pragma once

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <mutex>
#include <string>

#include <stdsoap2.h>

namespace cvn::net {

// gSOAP takes negative time-outs as microseconds: what fits in an int goes
// that way, longer ones in whole seconds; 0 is no limit.
inline int SoapTimeout(int timeoutMs) {
    if (timeoutMs <= 0) return 0;
    if (timeoutMs <= INT_MAX / 1000) return -timeoutMs * 1000;
    return timeoutMs / 1000;
}

// A fresh UTF-8 context for the given namespace table with every time-out
// set; null when none can be made.
inline struct soap* NewSoapContext(int timeoutMs, struct Namespace* namespaces) {
    struct soap* s = soap_new1(SOAP_C_UTFSTRING);
    if (!s) return nullptr;
    soap_set_namespaces(s, namespaces);
    const int t = SoapTimeout(timeoutMs);
    s->connect_timeout = t;
    s->send_timeout = t;
    s->recv_timeout = t;
    // A peer that trickles its answer a byte at a time must not outlast the
    // time-out either.
    s->transfer_timeout = t;
    // A send on a socket that an abort shut down, or that the peer closed,
    // must fail with EPIPE, not raise SIGPIPE in the host process.
    s->socket_flags = MSG_NOSIGNAL;
    return s;
}

// The abort switch of the exchanges one client runs. A context's fopen hook
// calls connect, its fclose hook closed.
class SoapAbort {
public:
    // Shuts down the socket of a running exchange, so that it fails at once
    // (a connection still being made gives up within a few milliseconds),
    // and refuses every later connection until allow().
    void interrupt() {
        std::lock_guard l(m_lock);
        m_interrupted = true;
        // Only shut down, never closed here: the calling thread still owns
        // the descriptor and closes it through its context.
        if (soap_valid_socket(m_socket)) ::shutdown(m_socket, SHUT_RDWR);
    }
    void allow() {
        std::lock_guard l(m_lock);
        m_interrupted = false;
    }
    bool interrupted() {
        std::lock_guard l(m_lock);
        return m_interrupted;
    }

    // The fopen hook's work: refused once interrupted, else a connection to
    // host and port within the context's connect time-out.
    SOAP_SOCKET connect(struct soap* s, const char* host, int port) {
        if (interrupted()) {
            s->error = SOAP_TCP_ERROR;
            return SOAP_INVALID_SOCKET;
        }
        SOAP_SOCKET fd = connect_sliced(s, host, port);
        std::lock_guard l(m_lock);
        m_socket = fd;
        // An interrupt that came while the connection was being made.
        if (m_interrupted && soap_valid_socket(fd)) ::shutdown(fd, SHUT_RDWR);
        return fd;
    }
    // The fclose hook's work, before the context closes the socket.
    void closed() {
        std::lock_guard l(m_lock);
        m_socket = SOAP_INVALID_SOCKET;
    }

private:
    // A non-blocking connect watched in short slices, so that interrupt()
    // ends it while the peer has not answered yet.
    SOAP_SOCKET connect_sliced(struct soap* s, const char* host, int port) {
        using Clock = std::chrono::steady_clock;
        constexpr int kSliceMs = 20;
        // gSOAP's time-outs: negative in microseconds, positive in seconds, 0 none.
        const long long limit_us = s->connect_timeout < 0 ? -static_cast<long long>(s->connect_timeout)
                                                          : s->connect_timeout * 1000000LL;
        const auto deadline = Clock::now() + std::chrono::microseconds(limit_us);
        auto fail = [s](int err) {
            s->errnum = err;
            s->error = SOAP_TCP_ERROR;
            return SOAP_INVALID_SOCKET;
        };
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (!host || getaddrinfo(host, std::to_string(port).c_str(), &hints, &found) != 0 || !found)
            return fail(EHOSTUNREACH);
        int err = ECONNREFUSED;
        SOAP_SOCKET fd = SOAP_INVALID_SOCKET;
        for (addrinfo* a = found; a && !soap_valid_socket(fd); a = a->ai_next) {
            int sock = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (sock < 0) {
                err = errno;
                continue;
            }
            int rc = ::connect(sock, a->ai_addr, a->ai_addrlen);
            err = rc == 0 ? 0 : errno;
            while (err == EINPROGRESS || err == EINTR) {
                if (interrupted()) {
                    err = ECONNABORTED;
                    break;
                }
                int wait = kSliceMs;
                if (limit_us > 0) {
                    const auto left =
                        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
                    if (left <= 0) {
                        err = ETIMEDOUT;
                        break;
                    }
                    wait = static_cast<int>(std::min<long long>(left, kSliceMs));
                }
                pollfd p{sock, POLLOUT, 0};
                rc = ::poll(&p, 1, wait);
                if (rc > 0) {
                    socklen_t len = sizeof err;
                    if (::getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
                } else if (rc < 0 && errno != EINTR) {
                    err = errno;
                }
            }
            if (err == 0) {
                // gSOAP waits for each read and write itself, with its time-outs.
                ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) & ~O_NONBLOCK);
                fd = sock;
            } else {
                ::close(sock);
                if (err == ETIMEDOUT || err == ECONNABORTED) break;
            }
        }
        freeaddrinfo(found);
        return soap_valid_socket(fd) ? fd : fail(err);
    }

    std::mutex m_lock;  // guards the two below, never held across a call
    SOAP_SOCKET m_socket = SOAP_INVALID_SOCKET;
    bool m_interrupted = false;
};

}  // namespace cvn::net
