// RTP H.264 (RFC 6184, non-interleaved mode) to Annex B access units.
#pragma once

#include "RtpNalSnedra.h"

#include <array>

namespace cvn::snedra {

class RTPH264Snedra final : public RtpNalSnedra {
public:
    RTPH264Snedra();
    ~RTPH264Snedra() override;

    int GetSampleFormat() override { return m_usersampleformat; }

    // Frame types stored with each frame (what the buffer's resynchronisation
    // looks at): 1 starts with an SPS, 2 with an IDR slice, 3 with another
    // slice, -1 anything else.
    static int frame_type(int firstNal);
    // Sample type on delivery: 0 SPS first, 1 IDR slice first, else 2.
    static int sample_type(const CBufferedFrame& frame);

private:
    // What an access-unit boundary depends on (ITU-T H.264 7.4.1.2.4).
    struct Slice {
        bool valid = false;  // first_mb_in_slice, slice_type and pps id were read
        bool known = false;  // and the rest, from a known PPS and SPS
        int nalType = 0;
        int nri = 0;
        std::uint32_t firstMb = 0;
        std::uint32_t ppsId = 0;
        std::uint32_t frameNum = 0;
        int fieldPic = 0;
        int bottomField = 0;
        std::uint32_t idrPicId = 0;
        std::uint32_t pocLsb = 0;
        std::int32_t deltaPocBottom = 0;
        std::int32_t deltaPoc0 = 0;
        std::int32_t deltaPoc1 = 0;
    };
    struct Sps {
        bool valid = false;
        bool separateColourPlane = false;
        int log2MaxFrameNum = 4;
        bool frameMbsOnly = true;
        int pocType = 0;
        int log2MaxPocLsb = 4;
        bool deltaPicOrderAlwaysZero = false;
    };
    struct Pps {
        bool valid = false;
        std::uint32_t spsId = 0;
        bool bottomFieldPicOrderInFramePresent = false;
    };

    void _onreset() override;
    int _packet(RtpPacket& pkt) override;
    void _push() override;
    void _parameterset(int type, const std::uint8_t* body, int bodyLength) override;
    // One NAL unit: a single-unit packet, an aggregated unit or the first
    // fragment of a fragmented one (header rebuilt, body = first fragment).
    void _nal(std::uint8_t header, const std::uint8_t* body, int bodyLength, bool fragmentStart,
              const RtpPacket& pkt);
    Slice _slice(std::uint8_t header, const std::uint8_t* body, int bodyLength) const;
    bool _newpicture(const Slice& prev, const Slice& cur) const;

    std::array<Sps, 32> m_sps{};
    std::array<Pps, 256> m_pps{};
    Slice m_prevSlice;
};

}  // namespace cvn::snedra
