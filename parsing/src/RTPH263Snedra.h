// H.263 pictures from RTP: from the Bosch streamer with the RFC 2190
// payload header already removed (aux the RTP packet, data the bitstream),
// or from the RTSP family as whole packets (RFC 2190 on payload type 34,
// RFC 4629 on dynamic types).
#pragma once

#include "RtpSnedra.h"

namespace cvn::snedra {

class RTPH263Snedra final : public RtpSnedra {
public:
    RTPH263Snedra();
    ~RTPH263Snedra() override;

    int GetSampleFormat() override { return m_usersampleformat; }

    // 1 for intra pictures (frame type 2), 2 for inter pictures, as the
    // other H.263 parsers report them.
    static int sample_type(const CBufferedFrame& frame);

private:
    bool _unwrap(void* aux, void* data, int length, RtpPacket& pkt) override;
    bool _payloadtypeok(const RtpPacket& pkt) override;
    int _packet(RtpPacket& pkt) override;

    bool m_bosch = false;  // the packet came in the Bosch form: its payload header is gone
};

}  // namespace cvn::snedra
