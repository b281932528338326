// One gSOAP context for one camera connection: connect, send, receive and
// whole-transfer time-outs on every context, and a way for another thread to
// end the exchange that runs in it at once.
//
// The context itself is used by one thread at a time (the caller serialises
// open, close and the calls); interrupt and allow may come from any thread.
#pragma once

#include <mutex>
#include <string>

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

    // Shuts down the socket of a running exchange, so that it fails at once
    // (a connection still being made gives up within a few milliseconds),
    // and refuses every later connection until allow().
    void interrupt();
    void allow();

    // The last call's fault as one line, for the log.
    std::string fault() const;

    // gSOAP takes negative time-outs as microseconds: what fits in an int
    // goes that way, longer ones in whole seconds.
    static int soap_timeout(int timeoutMs);

private:
    static SOAP_SOCKET open_hook(struct soap* s, const char* endpoint, const char* host, int port);
    static int close_hook(struct soap* s);
    // A non-blocking connect watched in short slices, so that interrupt()
    // ends it while the camera has not answered yet.
    SOAP_SOCKET connect_sliced(struct soap* s, const char* host, int port);
    bool interrupted();

    struct soap* m_soap = nullptr;
    int (*m_close)(struct soap*) = nullptr;

    std::mutex m_socketLock;  // guards the two below, never held across a call
    SOAP_SOCKET m_socket = SOAP_INVALID_SOCKET;
    bool m_interrupted = false;
};

}  // namespace pelcosoap
