/*
 * Decodes audio code words to 16-bit samples through the Selvik component. A table gives each
 * codec its code width and decoder type; SetCodec looks the codec up and has Reset build a new
 * decoder for it. DecodeCodes then packs the codes into bytes, feeds them in parts and copies out
 * the samples. Until SetCodec has succeeded it returns false and leaves silence.
 */
#include "audiodec.h"

#include <cvnkit/platform/trace.h>
#include <selvik.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace cvn::halvin {

namespace {
struct CodecRow {
    std::uint8_t codec;
    int bits;
    int selvik;
};
// Reset takes any row under 8 bits for G.726 and adds the bit order flag, so another narrow codec
// would need its own case there.
constexpr CodecRow kCodecs[] = {
    {0, 8, selvik::SLV_G711U},
    {1, 4, selvik::SLV_G726_32},
    {2, 3, selvik::SLV_G726_24},
    {3, 5, selvik::SLV_G726_40},
    {4, 2, selvik::SLV_G726_16},
};
const CodecRow* row_of(std::uint8_t codec) {
    for (const CodecRow& r : kCodecs)
        if (r.codec == codec) return &r;
    return nullptr;
}
}  // namespace

int code_bits(std::uint8_t codec) {
    const CodecRow* r = row_of(codec);
    return r ? r->bits : 0;
}

void SelvikAudioDec::Deleter::operator()(selvik::CVN_Selvik* d) const { selvik::DeleteSelvik(d); }

SelvikAudioDec::SelvikAudioDec() = default;
SelvikAudioDec::~SelvikAudioDec() = default;

bool SelvikAudioDec::SetCodec(std::uint8_t codec) {
    const CodecRow* r = row_of(codec);
    // codec_ is wider than a byte so that -1 can mean no codec. Reset then drops the previous
    // decoder as well.
    codec_ = r ? codec : -1;
    bits_ = r ? r->bits : 0;
    Reset();
    return dec_ != nullptr;
}

void SelvikAudioDec::Reset() {
    dec_.reset();
    const CodecRow* r = codec_ >= 0 ? row_of(static_cast<std::uint8_t>(codec_)) : nullptr;
    if (!r) return;
    // MSB first is libavcodec's "g726" order: the codes read as one bit
    // string from the top of each byte down.
    dec_.reset(selvik::CreateSelvik(r->selvik | (r->bits < 8 ? selvik::SLV_G726_MSB_FIRST : 0)));
    if (!dec_) cvn::platform::trace("halvin: no audio decoder for codec %d\n", int(codec_));
}

bool SelvikAudioDec::DecodeCodes(std::span<const std::uint8_t> codes, std::span<std::int16_t> samples) {
    // Silence first, so samples that the decoder does not reach stay zero.
    std::fill(samples.begin(), samples.end(), std::int16_t{0});
    if (!dec_ || codes.empty()) return dec_ != nullptr;
    const std::size_t n = std::min(codes.size(), samples.size());
    std::vector<std::uint8_t> packed;
    if (bits_ == 8) {
        packed.assign(codes.begin(), codes.begin() + static_cast<std::ptrdiff_t>(n));
    } else {
        // Ten 3-bit codes are 30 bits: 3 bytes are kept, whole is 8, and the last two samples stay
        // silent.
        packed.assign(n * static_cast<std::size_t>(bits_) / 8, 0);
        std::size_t bit = 0;
        const std::size_t whole = packed.size() * 8 / static_cast<std::size_t>(bits_);
        for (std::size_t i = 0; i < whole; ++i) {
            const unsigned code = codes[i] & ((1u << bits_) - 1);
            // Top bit of the code first: a 3-bit code 5 at the start sets 0x80 and 0x20, giving
            // 0xA0.
            for (int b = bits_ - 1; b >= 0; --b, ++bit)
                if (code >> b & 1u) packed[bit / 8] |= static_cast<std::uint8_t>(0x80u >> (bit % 8));
        }
    }
    // The decoder component takes at most kMaxInputBytes at once; a part
    // ends on a whole group of codes (bits_ bytes hold 8 of them).
    const std::size_t step = bits_ < 8 ? static_cast<std::size_t>(bits_) : 1;
    // Rounded down to a multiple of step; otherwise a part could end inside a code and the next
    // would start in its middle.
    const std::size_t cap = selvik::kMaxInputBytes / 2 / step * step;
    std::size_t out = 0;
    for (std::size_t at = 0; at < packed.size();) {
        const std::size_t part = std::min(packed.size() - at, cap);
        if (dec_->Decode(packed.data() + at, static_cast<int>(part)) != 0) {
            cvn::platform::trace("halvin: audio decoder refused %zu code bytes\n", part);
            return false;
        }
        const std::size_t got = static_cast<std::size_t>(*dec_->GetPCMSZ()) / 2;
        // The limit keeps a decoder that returns more than one sample per code from writing past
        // the end of samples.
        const std::size_t take = std::min(got, n - out);
        std::memcpy(samples.data() + out, dec_->GetPCM(), take * 2);
        out += take;
        at += part;
    }
    return true;
}

}  // namespace cvn::halvin
