// Pelco cameras' RTP over UDP, set up through the Pelco SOAP services:
// VideoOutput Query lists the streams, VideoOutput Connect opens a session
// (to our RTP port for unicast, to the camera's group for multicast),
// StreamControl Play starts it and VideoOutput Disconnect ends a session
// that was played. MPEG-4 video only; one gSOAP context per connection.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include <cvnkit/platform/thread.h>
#include <cvnkit/wirrel.h>

#include <cvnkit/tarnel.h>

namespace pelcosoap {
class SoapChannel;
class vo__QueryResponse;
class vo__ConnectResponse;
class vo__StreamParameters;
}  // namespace pelcosoap

namespace cvn::tarnel {

class PelcoUDPStreamer : public CVN_Tarnel {
public:
    explicit PelcoUDPStreamer(bool multicast);
    ~PelcoUDPStreamer() override;

    int IsAudioEnabled() override { return 0; }
    int IsVideoEnabled() override { return 1; }

    static constexpr int kDefaultPort = 49152;
    static constexpr int kChannel = 1;
    static constexpr int kFirstLocalPort = 30000;
    static constexpr int kLastLocalPort = 65000;
    static constexpr int kPlaySpeed = 1;
    static constexpr int kPlayMaxBytes = 52488;

    // The catalog entry Connect asks for: "encoder" = N picks the N-th
    // (from 1) when there is one; otherwise the first entry whose video size
    // is the first entry's and whose format begins with "Mpeg-4"; else the
    // first entry. Null for an empty catalog.
    static pelcosoap::vo__StreamParameters* choose_entry(const pelcosoap::vo__QueryResponse& catalog, int encoder);
    // "rtp://host:port" of a multicast answer: port 0 when absent, host the
    // whole text when it has no "scheme://".
    static void transport_address(const std::string& url, std::string& host, int& port);
    // The local IPv4 address the system would use to reach host; empty when
    // the host does not resolve or no route leads there.
    static std::string local_address_for(const std::string& host);

    bool Multicast() const { return m_multicast; }
    int LocalRtpPort();

protected:
    int OnConnect() override;
    void OnDisconnect() override;
    int OnStart() override;

    // The teardown of OnDisconnect; the caller holds m_soapLock.
    void _teardown();
    int _connect();
    int _play();
    bool _bindunicast();
    std::string _endpoint(const char* service) const;
    void PelcoRTPReceiveproc();

    const bool m_multicast;
    cvn::net::CVN_UDPClient m_rtp;
    // Held by every SOAP call and by the teardown, so that the context is
    // never ended or freed while a call runs in it on another thread.
    std::mutex m_soapLock;
    std::unique_ptr<pelcosoap::SoapChannel> m_soap;
    pelcosoap::vo__QueryResponse* m_query = nullptr;      // in the context's memory
    pelcosoap::vo__ConnectResponse* m_session = nullptr;  // in the context's memory
    std::string m_sessionId;
    std::atomic<int> m_playing{0};
    std::atomic<bool> m_stopping{false};  // set while the teardown runs

    DataRecivedCallback m_threadCallback = nullptr;  // copies taken at OnStart
    void* m_threadContext = nullptr;
    cvn::platform::Thread m_thread;
};

}  // namespace cvn::tarnel
