// RTP JPEG (RFC 2435): rebuilds a complete JPEG file for every picture.
#pragma once

#include "RtpSnedra.h"

namespace cvn::snedra {

class RTPMJPEGSnedra final : public RtpSnedra {
public:
    RTPMJPEGSnedra();
    ~RTPMJPEGSnedra() override;

    int GetSampleFormat() override { return KLR_VF_JPG; }

    // The two quantisation tables (luminance, chrominance; 64 bytes each in
    // zig-zag order) for Q 1..99 (RFC 2435 appendix A).
    static void make_tables(int q, std::uint8_t* out128);

private:
    void _onreset() override;
    void _onloss() override { m_inPicture = false; }
    bool _payloadtypeok(const RtpPacket& pkt) override;
    int _packet(RtpPacket& pkt) override;
    // Writes SOI to SOS for a picture of the given RTP JPEG type, size (in
    // 8-pixel units) and restart interval, with the current tables.
    bool _writeheader(int type, int width8, int height8, int restartInterval);

    // In-band or computed tables: up to two, 8- or 16-bit entries.
    std::uint8_t m_tables[256] = {};
    int m_tableLength = 0;     // 0 = none yet
    int m_tableCount = 0;      // 1: one table serves all components
    int m_tablePrecision = 0;  // bit i set: table i has 16-bit entries
    std::uint32_t m_scanBytes = 0;  // scan bytes received for this picture
    bool m_inPicture = false;       // its fragments are arriving in order
};

}  // namespace cvn::snedra
