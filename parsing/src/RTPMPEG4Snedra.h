// RTP MPEG-4 part 2 (RFC 3016) to an elementary stream, one VOP per frame.
#pragma once

#include "RtpSnedra.h"

namespace cvn::snedra {

class RTPMPEG4Snedra final : public RtpSnedra {
public:
    RTPMPEG4Snedra();
    ~RTPMPEG4Snedra() override;

    int GetSampleFormat() override { return KLR_VF_MPEG4; }

    // By the first VOP: 1 an I-VOP behind configuration headers, 2 another
    // I-VOP, 3 any other VOP (or none).
    static int frame_type(const std::uint8_t* data, int length);
    // 0 for frame type 1, 1 for type 2, else 2.
    static int sample_type(const CBufferedFrame& frame);

private:
    void _onreset() override;
    bool _payloadtypeok(const RtpPacket& pkt) override;
    int _packet(RtpPacket& pkt) override;

    bool m_restart = false;  // the frame being assembled ended a wait for a key
};

}  // namespace cvn::snedra
