// RTP over UDP (RFC 3550), unicast or multicast: the UDP transport of
// axisrtpstreamer. SETUP asks for a client port pair (unicast) or for the
// server's group (multicast, joined source-specifically when IGMPMode is
// set), and one receive thread per medium hands the datagrams on.
#include "axisrtpstreamer.h"

#include <vector>

#include <arpa/inet.h>

#include <brevik.h>
#include <ipv4text.h>
#include <cvnkit/platform/random.h>
#include <cvnkit/platform/registry.h>
#include <cvnkit/platform/trace.h>

#include "rtspdetail.h"
#include "text.h"

namespace cvn::tarnel {

using namespace rtspdetail;

namespace {

// The client's RTP/RTCP port pair (RFC 3550 §11): an even port from 20000
// up, chosen at random so that two clients on one host rarely collide; a
// port in use moves to the next even one, wrapping from above 65000.
int bind_port_pair(CVN_UDPClient& udp, const std::string& address, int timeoutMs) {
    unsigned int r = 0;
    if (cvn::platform::rand_s(&r) != 0) return 0;
    int port = 20000 + 2 * static_cast<int>(static_cast<unsigned long long>(r) * 22500ULL / 4294967295ULL);
    for (int tries = 0; tries <= 22500; ++tries) {
        int rc = udp.Connect(address.c_str(), port, timeoutMs, nullptr);
        if (rc == 0) return port;
        if (rc != -3) return 0;
        port += 2;
        if (port > 65000) port = 20000;
    }
    return 0;
}

// IGMPMode under the live view's settings key: non-zero makes multicast
// joins source-specific (RFC 4607) with the camera as the source.
DWORD igmp_mode() {
    using namespace cvn::platform;
    return reg_get_dword(HKEY_LOCAL_MACHINE, "software\\corvane\\Sorbin", "IGMPMode").value_or(0);
}

}  // namespace

int axisrtpstreamer::SetupTransport(bool video, std::string& transport) {
    auto udp = std::make_unique<CVN_UDPClient>();
    int port = bind_port_pair(*udp, m_cameraAddress.empty() ? "0.0.0.0" : m_cameraAddress, m_socketTimeout);
    if (!port) {
        ilog_error("RTSP: no local port pair for %s", video ? "video" : "audio");
        return 0;
    }
    if (m_multicast) udp->Disconnect();  // only asked for a free pair; the group port comes back
    transport += (m_multicast ? ";multicast;client_port=" : ";unicast;client_port=") + std::to_string(port) + "-" +
                 std::to_string(port + 1);
    std::lock_guard l(m_clientLock);
    if (_stoprequested()) return 0;
    (video ? m_videoUdp : m_audioUdp) = std::move(udp);
    return 1;
}

int axisrtpstreamer::AdoptTransport(bool video, const std::string& reply) {
    if (!m_multicast) {
        // The server's ports are not used, but its address is: media come
        // from the RTSP server, or from the "source" the reply names (RFC
        // 2326 §12.39), and from nobody else.
        std::string from = m_cameraAddress;
        if (auto source = transport_param(reply, "source")) {
            std::string named = cvn::net::dotted_ipv4(*source);
            if (!named.empty()) from = named;
        }
        in_addr a{};
        (video ? m_videoSource : m_audioSource) =
            !from.empty() && inet_pton(AF_INET, from.c_str(), &a) == 1 ? a.s_addr : 0;
        return 1;
    }
    CVN_UDPClient* u = (video ? m_videoUdp : m_audioUdp).get();
    auto portText = transport_param(reply, "port");
    if (!portText) {
        ilog_error("No Port in Response");
        return 0;
    }
    int port = 0;
    if (!parse_int(*portText, &port) || port <= 0 || port > 65535) {
        ilog_error("Bad Port in Response");
        return 0;
    }
    auto destination = transport_param(reply, "destination");
    if (!destination) {
        ilog_error("No destination in Response");
        return 0;
    }
    bool sourceSpecific = igmp_mode() != 0;
    if (sourceSpecific && m_cameraAddress.empty()) {
        ilog_error("RTSP: no IPv4 address for %s to join from", m_videoHost.c_str());
        return 0;
    }
    if (!u || u->Connect(destination->c_str(), port, m_socketTimeout,
                         sourceSpecific ? m_cameraAddress.c_str() : nullptr) != 0) {
        ilog_error("RTSP: cannot join %s:%d", destination->c_str(), port);
        return 0;
    }
    return 1;
}

int axisrtpstreamer::StartReceivers() {
    using cvn::platform::kDefaultStackSize;
    if (m_videoUdp && !m_videoThread.start([this] { UDPReceiveproc(true); }, kDefaultStackSize)) return 0;
    if (m_audioUdp && !m_audioThread.start([this] { UDPReceiveproc(false); }, kDefaultStackSize)) return 0;
    return 1;
}

void axisrtpstreamer::StopReceivers() {
    m_stopEvent.set();
    {
        std::lock_guard l(m_controlTurnLock);
    }
    m_controlTurn.notify_all();
    m_audioThread.join();
    m_videoThread.join();
    m_keepAliveThread.join();
    m_controlWatchThread.join();
}

void axisrtpstreamer::UDPReceiveproc(bool video) {
    cvn::platform::set_time_critical_priority();
    const int media = video ? MEDIA_VIDEO : MEDIA_AUDIO;
    _notify(SC_STARTED, media);
    std::vector<std::uint8_t> buf(kMaxDatagram);
    CVN_UDPClient* udp = (video ? m_videoUdp : m_audioUdp).get();
    const std::uint32_t server = video ? m_videoSource : m_audioSource;
    ForeignSenderLog foreign;
    int event = SC_ENDED;
    for (;;) {
        int n = udp->receive(buf.data(), kMaxDatagram);
        // 0: the socket was closed by Disconnect, or because the control
        // connection was lost.
        if (n == 0 || m_stopEvent.is_set()) {
            if (m_controlLost && !m_stopEvent.is_set()) event = SC_ERROR;
            break;
        }
        std::uint32_t address;
        std::uint16_t port;
        if (n > 0 && server && udp->LastSender(address, port) && address != server) {
            // Anyone can aim datagrams at an open port: only the server's
            // reach the parser.
            foreign.dropped(video ? "video" : "audio", server, address, port);
            continue;
        }
        if (n < 0 || (video ? DeliverVideo(buf.data(), n) : DeliverAudio(buf.data(), n)) != 0) {
            if (m_stopEvent.is_set()) break;
            if (trace_enabled()) trace(!video ? "ERROR3\n" : n < 0 ? "ERROR2.1\n" : "ERROR2\n");
            event = SC_ERROR;
            break;
        }
    }
    if (video && event == SC_ERROR) SetConnected(false);
    _notify(event, media);
}

}  // namespace cvn::tarnel
