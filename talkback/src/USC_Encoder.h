// The G.711 mu-law encoder behind CreateQuillon.
#pragma once

#include <cvnkit/quillon.h>

namespace cvn::quillon {

class USC_Encoder : public CVN_BaseQuillon {
public:
    USC_Encoder();
    ~USC_Encoder() override;

    int Initialize(cvn::audio::AU_PCMTYPE format) override;
    int Encode(const void* input, int count, void* output, int* outCount) override;

    // Bytes held for the next call (fewer than one frame).
    int carried() const { return m_carryCount; }

private:
    // The codec's state: set up by Initialize, released by the next one.
    struct Codec {
        bool started = false;
        int bitrate = 0;
    };
    // The input every frame is described with.
    struct FrameInput {
        int bitspersample = 16;
        int channels = 1;
        int samplerate = 8000;
        int bitrate = 64000;
    };
    static constexpr int kCarryCapacity = 1024;

    // One frame of 160 bytes into 80 code words; false when the codec
    // refuses it.
    bool EncodeFrame(const unsigned char* pcm, unsigned char* out) const;

    Codec m_codec;
    FrameInput m_input;
    unsigned char m_carry[kCarryCapacity] = {};
    int m_carryCount = 0;
};

}  // namespace cvn::quillon
