// Frames of 10 ms (80 samples) through the mu-law codec, with the bytes of
// an unfinished frame carried from one call into the next.
#include "USC_Encoder.h"

#include <algorithm>
#include <cstring>

namespace cvn::quillon {

namespace {
constexpr int kCodecRate = 8000;
constexpr int kCodecChannels = 1;
constexpr int kCodecBits = 16;
// Mu-law uses one byte for a sample: 8000 samples a second at 8 bits make 64000 bits a second.
constexpr int kCodecBitrate = 64000;
}  // namespace

USC_Encoder::USC_Encoder() { SetEncFormat(ENC_G711_MULAW); }

USC_Encoder::~USC_Encoder() = default;

// Starts a new stream. The carry is emptied so that leftover bytes of an earlier stream do not end
// up in front of the new one. The result is 0 even for a width that Encode will refuse later.
int USC_Encoder::Initialize(cvn::audio::AU_PCMTYPE format) {
    m_codec = Codec{};
    m_carryCount = 0;
    m_codec.bitrate = kCodecBitrate;
    m_codec.started = true;
    m_pcm = {kCodecBits, kCodecChannels, kCodecRate};
    // Channels and rate are always the codec's; only the sample width is
    // the caller's, and a width other than 16 makes every frame refused.
    m_input = {format.bitspersample, kCodecChannels, kCodecRate, kCodecBitrate};
    return 0;
}

bool USC_Encoder::EncodeFrame(const unsigned char* pcm, unsigned char* out) const {
    if (!m_codec.started || m_input.bitspersample != kCodecBits) return false;
    for (int i = 0; i < kFrameCodeBytes; ++i) {
        // Samples are read low byte first, whatever the host's byte order: the bytes 0x34 0x12
        // give 0x1234.
        const auto sample = static_cast<std::int16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8));
        out[i] = linear_to_mulaw(sample);
    }
    return true;
}

// With a null output this only sets outCount to an upper bound and leaves the carry alone. With
// 100 bytes carried and 200 given, 300 rounds up to two frames of 160, so it answers 160. The real
// call then encodes one frame into 80 bytes and carries 140. The output size is not checked, so
// the caller must provide that much room.
int USC_Encoder::Encode(const void* input, int count, void* output, int* outCount) {
    if (!outCount || count < 0 || (!input && count > 0)) return QUILLON_BADARGS;
    if (!output) {
        const long total = static_cast<long>(count) + m_carryCount;
        // Less than one frame is reported as too small without touching outCount. The real call
        // accepts the same input and just carries it.
        if (total < kFramePcmBytes) return QUILLON_TOOSMALL;
        *outCount = static_cast<int>((total + kFramePcmBytes - 1) / kFramePcmBytes * kFrameCodeBytes);
        return QUILLON_OK;
    }
    *outCount = 0;
    auto* in = static_cast<const unsigned char*>(input);
    auto* out = static_cast<unsigned char*>(output);
    if (m_carryCount > 0) {
        // Tops up the unfinished frame first, since its bytes come earlier in the stream than this
        // input.
        const int take = std::min(count, kFramePcmBytes - m_carryCount);
        std::memcpy(m_carry + m_carryCount, in, static_cast<std::size_t>(take));
        m_carryCount += take;
        in += take;
        count -= take;
        if (m_carryCount < kFramePcmBytes) return QUILLON_OK;
        // Emptied before encoding, so a refused frame is dropped and not tried again on the next
        // call.
        m_carryCount = 0;
        if (!EncodeFrame(m_carry, out)) return QUILLON_REFUSED;
        out += kFrameCodeBytes;
        *outCount += kFrameCodeBytes;
    }
    for (; count >= kFramePcmBytes; count -= kFramePcmBytes, in += kFramePcmBytes) {
        if (!EncodeFrame(in, out)) return QUILLON_REFUSED;
        out += kFrameCodeBytes;
        *outCount += kFrameCodeBytes;
    }
    // Fewer bytes than a frame remain and the carry is empty by now, so they fit and go in at its
    // start.
    if (count > 0) std::memcpy(m_carry, in, static_cast<std::size_t>(count));
    m_carryCount = count;
    return QUILLON_OK;
}

// Returns null for other formats. The caller owns the encoder and gives it back through
// DeleteQuillon, which accepts null.
CVN_Quillon* CreateQuillon(_encodingformats format) {
    if (format != ENC_G711_MULAW) return nullptr;
    return new USC_Encoder();
}

void DeleteQuillon(CVN_Quillon* encoder) { delete encoder; }

}  // namespace cvn::quillon
