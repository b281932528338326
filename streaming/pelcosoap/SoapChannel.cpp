#include "SoapChannel.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

// The services' table under a name of this library (namespaces.cpp).
extern struct Namespace pelcosoap_namespaces[];

namespace pelcosoap {

SoapChannel::~SoapChannel() { close(); }

int SoapChannel::soap_timeout(int timeoutMs) {
    if (timeoutMs <= 0) return 0;  // no limit
    if (timeoutMs <= INT_MAX / 1000) return -timeoutMs * 1000;
    return timeoutMs / 1000;
}

bool SoapChannel::open(int timeoutMs) {
    close();
    struct soap* s = soap_new1(SOAP_C_UTFSTRING);
    if (!s) return false;
    soap_set_namespaces(s, pelcosoap_namespaces);
    const int t = soap_timeout(timeoutMs);
    s->connect_timeout = t;
    s->send_timeout = t;
    s->recv_timeout = t;
    // A peer that trickles its answer a byte at a time must not outlast
    // the time-out either.
    s->transfer_timeout = t;
    // A send on a socket that interrupt() shut down, or that the camera
    // closed, must fail with EPIPE, not raise SIGPIPE in the host process.
    s->socket_flags = MSG_NOSIGNAL;
    s->user = this;
    m_close = s->fclose;
    s->fopen = &SoapChannel::open_hook;
    s->fclose = &SoapChannel::close_hook;
    m_soap = s;
    return true;
}

void SoapChannel::end() {
    if (!m_soap) return;
    soap_destroy(m_soap);
    soap_end(m_soap);
}

void SoapChannel::close() {
    if (!m_soap) return;
    end();
    soap_free(m_soap);
    m_soap = nullptr;
}

void SoapChannel::interrupt() {
    std::lock_guard l(m_socketLock);
    m_interrupted = true;
    // Only shut down, never closed here: the calling thread still owns the
    // descriptor and closes it through close_hook.
    if (soap_valid_socket(m_socket)) ::shutdown(m_socket, SHUT_RDWR);
}

void SoapChannel::allow() {
    std::lock_guard l(m_socketLock);
    m_interrupted = false;
}

std::string SoapChannel::fault() const {
    if (!m_soap) return "no SOAP context";
    char text[512] = {};
    soap_sprint_fault(m_soap, text, sizeof text);
    std::string line(text);
    for (char& c : line)
        if (c == '\r' || c == '\n') c = ' ';
    return line;
}

bool SoapChannel::interrupted() {
    std::lock_guard l(m_socketLock);
    return m_interrupted;
}

SOAP_SOCKET SoapChannel::open_hook(struct soap* s, const char* /*endpoint*/, const char* host, int port) {
    auto* self = static_cast<SoapChannel*>(s->user);
    if (self->interrupted()) {
        s->error = SOAP_TCP_ERROR;
        return SOAP_INVALID_SOCKET;
    }
    SOAP_SOCKET fd = self->connect_sliced(s, host, port);
    std::lock_guard l(self->m_socketLock);
    self->m_socket = fd;
    // An interrupt that came while the connection was being made.
    if (self->m_interrupted && soap_valid_socket(fd)) ::shutdown(fd, SHUT_RDWR);
    return fd;
}

SOAP_SOCKET SoapChannel::connect_sliced(struct soap* s, const char* host, int port) {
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
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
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

int SoapChannel::close_hook(struct soap* s) {
    auto* self = static_cast<SoapChannel*>(s->user);
    {
        std::lock_guard l(self->m_socketLock);
        self->m_socket = SOAP_INVALID_SOCKET;
    }
    return self->m_close(s);
}

}  // namespace pelcosoap
