// H.263 pictures from RTP: from the Bosch streamer, which has removed the
// RFC 2190 payload header already (aux the RTP packet, data the bitstream),
// and from the RTSP family (data the RTP packet, aux its payload), whose
// RFC 2190 header is removed here.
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

    // The RTSP form's RFC 2190 header removed; false for a payload too
    // short for its header. A payload whose first byte continues the last
    // byte of the picture (SBIT) is merged into it.
    bool _strip2190(const std::uint8_t*& d, int& n);

    bool m_waitIntra = true;  // at the start and after a loss
    int m_sbit = 0;
    bool m_sbitMerge = false;
};

}  // namespace cvn::snedra
