// Bosch RCP+ devices: video and audio through the RCP+ media streamer,
// adapted to the streamer callbacks.
#pragma once

#include <cvnkit/ulmar.h>

#include <cstdint>

#include <cvnkit/tarnel.h>

namespace cvn::tarnel {

// The RCP+ media transport for a streamer transport. The two numberings
// differ: the factory's 1 is multicast and 2 unicast, ConnectVideo's 1 is
// unicast and 2 multicast; 3 and 4 both mean the HTTP media tunnel. 0 for
// transports the Bosch streamer does not take.
struct BoschTransport {
    int tarnel;
    std::uint16_t rcp;
};
inline constexpr BoschTransport kBoschTransports[] = {
    {TT_UDP_MULTICAST, rcpplus::RCP_TRANSPORT_MULTICAST},
    {TT_UDP_UNICAST, rcpplus::RCP_TRANSPORT_UDP},
    {TT_RTSP_TCP, rcpplus::RCP_TRANSPORT_TUNNEL},
    {TT_HTTP, rcpplus::RCP_TRANSPORT_TUNNEL},
};
constexpr int bosch_rcp_transport(int tarnelTransport) {
    for (const auto& t : kBoschTransports)
        if (t.tarnel == tarnelTransport) return t.rcp;
    return 0;
}

class BoschRTPStreamer : public CVN_Tarnel {
public:
    BoschRTPStreamer();
    ~BoschRTPStreamer() override;

    // An RCP+ transport code (1 unicast, 2 multicast, 4 tunnel).
    void SetTransport(int rcpTransport) { m_transport = rcpTransport; }
    int GetTransport() const { return m_transport; }

    int IsAudioEnabled() override;
    int IsVideoEnabled() override;

protected:
    int OnConnect() override;
    void OnDisconnect() override;
    int OnStart() override;

private:
    static void RCPRTPCallback(void* user, unsigned char* packet, unsigned char* payload, int length, int media);

    rcpplus::CVN_RCPRTPStreamer m_rcp;
    int m_transport = rcpplus::RCP_TRANSPORT_TUNNEL;
    std::atomic<int> m_isconnected{0};
    std::atomic<int> m_audiopresent{0};
    std::int32_t m_videoformat[2] = {8, 0};
    cvn::platform::Event m_startEvent{true, false};
};

}  // namespace cvn::tarnel
