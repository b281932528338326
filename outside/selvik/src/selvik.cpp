// CreateSelvik: the decoder for a codec number.
#include <selvik.h>

#include <brevik.h>

#include <memory>
#include <new>

#include "decoders.h"
#include "g711.h"

namespace cvn::selvik {

namespace {
// 0 marks a number that is not G.726, which CreateSelvik tests as false.
int g726_kbits(int codec) {
    switch (codec) {
    case SLV_G726_32: return 32;
    case SLV_G726_24: return 24;
    case SLV_G726_16: return 16;
    case SLV_G726_40: return 40;
    default: return 0;
    }
}
}  // namespace

CVN_Selvik* CreateSelvik(int codec) {
    // The packing flag is split off before the lookup: SLV_G726_32 with the flag becomes base 1
    // and msbFirst true. G.711 and raw PCM ignore the flag.
    const bool msbFirst = (codec & SLV_G726_MSB_FIRST) != 0;
    const int base = codec & ~SLV_G726_MSB_FIRST;
    switch (base) {
    case SLV_G711U: return new (std::nothrow) G711Decoder(mulaw_table());
    case SLV_G711A: return new (std::nothrow) G711Decoder(alaw_table());
    case SLV_PCM: return new (std::nothrow) PcmPassThrough();
    default: break;
    }
    if (const int kbits = g726_kbits(base)) {
        // The unique_ptr frees the decoder when Open fails; release hands it to the caller, who
        // ends it with DeleteSelvik.
        std::unique_ptr<G726Decoder> decoder(new (std::nothrow) G726Decoder());
        if (decoder && decoder->Open(kbits, msbFirst)) return decoder.release();
        return nullptr;
    }
    cvn::log::ilog_info("Selvik: no decoder for audio codec %d", codec);
    return nullptr;
}

// Callers need this function because the destructor of CVN_Selvik is protected.
void DeleteSelvik(CVN_Selvik* decoder) { delete decoder; }

}  // namespace cvn::selvik
