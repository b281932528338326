// Quillon: the talk-back audio encoder. Turns 16-bit little-endian mono PCM
// at 8000 Hz into G.711 mu-law (ITU-T G.711, 64000 bit/s) in whole frames
// of 10 ms: 160 input bytes give 80 output bytes; bytes that do not fill a
// frame are carried into the next Encode call. No thread, no lock, no log;
// one thread at a time per encoder.
#pragma once

#include <cstdint>

#include <cvnkit/au_pcmtype.h>

namespace cvn::quillon {

enum _encodingformats : int {
    ENC_G711_MULAW = 0,
};

inline constexpr int kFramePcmBytes = 160;
inline constexpr int kFrameCodeBytes = 80;

// Encode results.
inline constexpr int QUILLON_OK = 0;
inline constexpr int QUILLON_BADARGS = -1;   // no count pointer, negative count, or null input with count > 0
inline constexpr int QUILLON_TOOSMALL = -2;  // size query: fewer than one frame's bytes
inline constexpr int QUILLON_REFUSED = -3;   // the codec refused a frame

class CVN_IQuillon {
public:
    virtual _encodingformats GetEncFormat() = 0;
    // 0 ready; 1 to 4 when the codec set-up fails.
    virtual int Initialize(cvn::audio::AU_PCMTYPE format) = 0;
    // output null: size query, *outCount receives 80 per started frame.
    // Otherwise encodes every frame the carried bytes and `input` complete
    // into output (the caller sizes it: 80 bytes per completed frame).
    virtual int Encode(const void* input, int count, void* output, int* outCount) = 0;
    virtual cvn::audio::AU_PCMTYPE& GetPCMFormat() = 0;
};

class CVN_Quillon : public CVN_IQuillon {
public:
    _encodingformats GetEncFormat() override = 0;
    int Initialize(cvn::audio::AU_PCMTYPE format) override = 0;
    int Encode(const void* input, int count, void* output, int* outCount) override = 0;
    cvn::audio::AU_PCMTYPE& GetPCMFormat() override = 0;
    virtual ~CVN_Quillon() = default;
};

class CVN_BaseQuillon : public CVN_Quillon {
public:
    _encodingformats GetEncFormat() override { return m_encoding; }
    cvn::audio::AU_PCMTYPE& GetPCMFormat() override { return m_pcm; }

protected:
    void SetEncFormat(_encodingformats encoding) { m_encoding = encoding; }
    _encodingformats m_encoding = ENC_G711_MULAW;
    cvn::audio::AU_PCMTYPE m_pcm{0, 0, 0};
};

// A new mu-law encoder for 0; null for any other value.
CVN_Quillon* CreateQuillon(_encodingformats format);
// Null is ignored.
void DeleteQuillon(CVN_Quillon* encoder);
inline void DeleteQuillon(CVN_IQuillon* encoder) { DeleteQuillon(static_cast<CVN_Quillon*>(encoder)); }

// One 16-bit linear sample as a G.711 mu-law code word.
std::uint8_t linear_to_mulaw(std::int16_t sample);

}  // namespace cvn::quillon
