// IAudioDec: turns the recording's audio code words into 16-bit samples,
// one sample per code word. Codec numbers are the low byte of the
// recording's audio format: 0 G.711 mu-law (8-bit codes), 1 G.726 at
// 32 kbit/s (4-bit codes), 2 at 24 (3-bit), 3 at 40 (5-bit), 4 at 16 (2-bit).
#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace cvn::selvik {
class CVN_Selvik;
}

namespace cvn::halvin {

class IAudioDec {
public:
    virtual ~IAudioDec() = default;
    // False for a codec it does not decode.
    virtual bool SetCodec(std::uint8_t codec) = 0;
    // Back to the decoder's initial state (G.726 is adaptive).
    virtual void Reset() = 0;
    // Decodes `codes` (one code word per element, in its low bits) into
    // `samples` (as many); the decoder's state runs on across calls. G.726
    // codes are decoded in whole bytes' worth: a count whose bits do not
    // fill whole bytes leaves the last samples silent. False on a decoder
    // error (the samples are then silent).
    virtual bool DecodeCodes(std::span<const std::uint8_t> codes, std::span<std::int16_t> samples) = 0;
};

// On the audio decoder component (Selvik): mu-law by table, G.726 through
// libavcodec, fed the codes repacked into its bit order.
class SelvikAudioDec final : public IAudioDec {
public:
    SelvikAudioDec();
    ~SelvikAudioDec() override;
    bool SetCodec(std::uint8_t codec) override;
    void Reset() override;
    bool DecodeCodes(std::span<const std::uint8_t> codes, std::span<std::int16_t> samples) override;

private:
    struct Deleter {
        void operator()(selvik::CVN_Selvik* d) const;
    };
    std::unique_ptr<selvik::CVN_Selvik, Deleter> dec_;
    std::int32_t codec_ = -1;
    int bits_ = 0;
};

// Bits per code word of codecs 0-4 (0 for others).
int code_bits(std::uint8_t codec);

}  // namespace cvn::halvin
