/*
 * Hands out decoders that the caller owns and gives back through DeleteDecoder, or null on
 * failure.
 */
#include <kalvor.h>

#include <memory>
#include <new>

#include <brevik.h>

#include "kalvor_decoder.h"

namespace cvn::kalvor {

CVN_Kalvor* CreateKalvor(int KalvorFormats) {
    const CodecRow* codec = find_codec(KalvorFormats);
    if (!codec) return nullptr;
    std::unique_ptr<KalvorDecoder> decoder(new (std::nothrow) KalvorDecoder(*codec));
    // The constructor cannot report a failed frame allocation, so usable() is asked before
    // ownership leaves.
    if (!decoder || !decoder->usable()) {
        log::ilog_error("Kalvor: no %s decoder available", codec->name);
        return nullptr;
    }
    return decoder.release();
}

void DeleteDecoder(CVN_Kalvor* decoder) { delete decoder; }

}  // namespace cvn::kalvor
