// One gSOAP context for one camera connection: connect, send, receive and
// whole-transfer time-outs on every context, and a way for another thread to
// end the exchange that runs in it at once.
//
// The context itself is used by one thread at a time (the caller serialises
// open, close and the calls); interrupt and allow may come from any thread.
#pragma once

#include <string>

#include <soapchannel.h>
#include <stdsoap2.h>

namespace pelcosoap {

class SoapChannel {
public:
    SoapChannel() = default;
    ~SoapChannel();
    SoapChannel(const SoapChannel&) = delete;
    SoapChannel& operator=(const SoapChannel&) = delete;

    // A fresh context (an old one is closed first); false when none can be made.
    bool open(int timeoutMs);
    // Frees everything the context's calls allocated, then the context.
    void close();
    // Frees what the calls allocated (their answers); the context stays.
    void end();
    struct soap* get() const { return m_soap; }

    // The channel's abort switch (cvn::net::SoapAbort).
    void interrupt() { m_abort.interrupt(); }
    void allow() { m_abort.allow(); }

    // The last call's fault as one line, for the log.
    std::string fault() const;

private:
    static SOAP_SOCKET open_hook(struct soap* s, const char* endpoint, const char* host, int port);
    static int close_hook(struct soap* s);

    struct soap* m_soap = nullptr;
    int (*m_close)(struct soap*) = nullptr;
    cvn::net::SoapAbort m_abort;
};

}  // namespace pelcosoap
