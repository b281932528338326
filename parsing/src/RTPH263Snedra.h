// H.263 pictures from RTP whose RFC 2190 payload header the streamer has
// already removed (the Bosch form: aux the RTP packet, data the bitstream).
#pragma once

#include "RtpSnedra.h"

namespace cvn::snedra {

class RTPH263Snedra final : public RtpSnedra {
public:
    RTPH263Snedra();
    ~RTPH263Snedra() override;

    int ReceiveSample(void* aux, void* data, int length) override;
    int GetSampleFormat() override { return m_usersampleformat; }

    // 1 for intra pictures (frame type 2), 2 for inter pictures, as the
    // other H.263 parsers report them.
    static int sample_type(const CBufferedFrame& frame);

private:
    void _onreset() override { m_waitIntra = true; }

    bool m_waitIntra = true;  // at the start and after a loss
};

}  // namespace cvn::snedra
