/*
 * Wraps one gSOAP context and replaces its open and close callbacks, so that connections go
 * through the abort switch. The context's user pointer leads the static hooks back to the channel,
 * which must therefore stay at its address while the context lives.
 */
#include "SoapChannel.h"

// The services' table under a name of this library (namespaces.cpp).
extern struct Namespace pelcosoap_namespaces[];

namespace pelcosoap {

SoapChannel::~SoapChannel() { close(); }

bool SoapChannel::open(int timeoutMs) {
    close();
    struct soap* s = cvn::net::NewSoapContext(timeoutMs, pelcosoap_namespaces);
    if (!s) return false;
    s->user = this;
    // The runtime's own close function is kept before it is replaced, because close_hook still
    // needs it to close the socket.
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

std::string SoapChannel::fault() const {
    if (!m_soap) return "no SOAP context";
    char text[512] = {};
    soap_sprint_fault(m_soap, text, sizeof text);
    std::string line(text);
    for (char& c : line)
        if (c == '\r' || c == '\n') c = ' ';
    return line;
}

SOAP_SOCKET SoapChannel::open_hook(struct soap* s, const char* /*endpoint*/, const char* host, int port) {
    return static_cast<SoapChannel*>(s->user)->m_abort.connect(s, host, port);
}

int SoapChannel::close_hook(struct soap* s) {
    auto* self = static_cast<SoapChannel*>(s->user);
    // The switch forgets the descriptor first; otherwise an interrupt could shut down a number the
    // system had already reused.
    self->m_abort.closed();
    return self->m_close(s);
}

}  // namespace pelcosoap
