// RTP H.265 (RFC 7798, without DONL) to Annex B access units.
#pragma once

#include "RtpNalSnedra.h"

namespace cvn::snedra {

class RTPH265Snedra final : public RtpNalSnedra {
public:
    RTPH265Snedra();
    ~RTPH265Snedra() override;

    int GetSampleFormat() override { return m_usersampleformat; }

    // 1 starts with a VPS, 2 with an IRAP picture (IDR, CRA, BLA), 3 with
    // another picture, -1 anything else.
    static int frame_type(int firstNal);
    // 0 VPS first, 1 IRAP picture first, else 2.
    static int sample_type(const CBufferedFrame& frame);

private:
    int _packet(RtpPacket& pkt) override;
    void _push() override;
    // One NAL unit (header: its two header bytes, rebuilt for a first
    // fragment).
    void _nal(const std::uint8_t* header, const std::uint8_t* body, int bodyLength, bool fragmentStart,
              const RtpPacket& pkt);
};

}  // namespace cvn::snedra
