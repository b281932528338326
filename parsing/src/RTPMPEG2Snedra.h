// RTP MPEG video (RFC 2250, MPEG-1 and MPEG-2 video) to an elementary
// stream, one picture per frame.
#pragma once

#include "RtpSnedra.h"

namespace cvn::snedra {

class RTPMPEG2Snedra final : public RtpSnedra {
public:
    RTPMPEG2Snedra();
    ~RTPMPEG2Snedra() override;

    int GetSampleFormat() override { return m_usersampleformat; }

    // Fields of the MPEG video-specific header (RFC 2250 3.4).
    struct VideoHeader {
        int t = 0, tr = 0, an = 0, n = 0, s = 0, b = 0, e = 0, p = 0;
        int fbv = 0, bfc = 0, ffv = 0, ffc = 0;
    };
    // 1 for frame type 2 (I picture), else 2.
    static int sample_type(const CBufferedFrame& frame);

private:
    void _onreset() override;
    void _onloss() override { m_frameType = -1; }
    // Any payload type: MPEG video has the static type 32, and senders use
    // dynamic ones as well.
    bool _payloadtypeok(const RtpPacket&) override { return true; }
    int _packet(RtpPacket& pkt) override;
    // Pushes the picture, unless it ends a wait and is no I picture.
    void _pushpicture();

    VideoHeader m_header;
    bool m_fromKey = false;  // the frame being assembled ended a wait for a key
    int m_frameType = -1;  // of the frame being assembled: 2 I picture, 3 other, -1 not known yet
};

}  // namespace cvn::snedra
