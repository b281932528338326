// RTP MPEG-4 part 2 (RFC 3016) to an elementary stream, one VOP per frame.
#pragma once

#include "RtpSnedra.h"

namespace cvn::snedra {

class RTPMPEG4Snedra final : public RtpSnedra {
public:
    RTPMPEG4Snedra();
    ~RTPMPEG4Snedra() override;

    int ReceiveSample(void* aux, void* data, int length) override;
    int GetSampleFormat() override { return KLR_VF_MPEG4; }

    // 1 configuration headers first, 2 group of VOPs or I-VOP first, 3 other.
    static int frame_type(const std::uint8_t* data, int length);
    // 0 for frame type 1, 1 for type 2, else 2.
    static int sample_type(const CBufferedFrame& frame);

private:
    void _onreset() override { m_inFrame = false; }

    bool m_inFrame = false;  // a frame began at a start code and nothing was lost since
};

}  // namespace cvn::snedra
