// The audio decoder: turns one audio sample of a camera's stream into
// 16-bit signed PCM in host byte order (mono 8 kHz for G.711 and G.726).
// One object per stream, used from one thread at a time.
#pragma once

namespace cvn::selvik {

// Codec numbers (the streamer's TarnelCodec audio values).
enum SelvikCodec : int {
    SLV_G711U = 0,
    SLV_G726_32 = 1,
    SLV_G726_24 = 2,
    SLV_G726_16 = 3,
    SLV_G726_40 = 4,
    SLV_G711A = 5,
    SLV_PCM = 33,  // raw PCM: passed through unchanged
};

// Added to a G.726 codec number: the codewords are packed from the most
// significant bit of each byte down (ITU-T I.366.2 / AAL2 order), as Sony
// and Cisco cameras send them; without it, from the least significant bit
// up (RFC 3551 §4.5.4).
inline constexpr int SLV_G726_MSB_FIRST = 1 << 28;

// No decoded sample grows beyond this; a longer input is refused.
inline constexpr int kMaxInputBytes = 64 * 1024;

class CVN_Selvik {
public:
    // Decodes one sample. 0: PCM ready in GetPCM; -1: nothing decoded (empty
    // or overlong input, a decoder error), and the byte count is 0.
    virtual int Decode(const void* data, int size) = 0;
    // The decoded PCM of the last Decode; valid until the next one.
    virtual void* GetPCM() = 0;
    // Address of the decoded byte count.
    virtual int* GetPCMSZ() = 0;

protected:
    virtual ~CVN_Selvik() = default;
    friend void DeleteSelvik(CVN_Selvik* decoder);
};

// A decoder for the codec number, or null when it is not decodable (6,
// unknown numbers, a G.726 decoder libavcodec cannot open).
CVN_Selvik* CreateSelvik(int codec);
// Null is ignored.
void DeleteSelvik(CVN_Selvik* decoder);

}  // namespace cvn::selvik
