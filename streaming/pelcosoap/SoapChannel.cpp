#include "SoapChannel.h"

#include <sys/socket.h>

#include <climits>

extern SOAP_NMAC struct Namespace namespaces[];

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
    soap_set_namespaces(s, namespaces);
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
    m_open = s->fopen;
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

SOAP_SOCKET SoapChannel::open_hook(struct soap* s, const char* endpoint, const char* host, int port) {
    auto* self = static_cast<SoapChannel*>(s->user);
    {
        std::lock_guard l(self->m_socketLock);
        if (self->m_interrupted) {
            s->error = SOAP_TCP_ERROR;
            return SOAP_INVALID_SOCKET;
        }
    }
    SOAP_SOCKET fd = self->m_open(s, endpoint, host, port);
    std::lock_guard l(self->m_socketLock);
    self->m_socket = fd;
    // An interrupt that came while the connection was being made.
    if (self->m_interrupted && soap_valid_socket(fd)) ::shutdown(fd, SHUT_RDWR);
    return fd;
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
