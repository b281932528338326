/*
 * Encodes a captured block of PCM piece by piece and sends each piece's code before the next is
 * encoded, so one fixed buffer serves a block of any size.
 */
#include "talkback_send.h"

#include <jorvel.h>
#include <cvnkit/quillon.h>

#include <algorithm>

namespace cvn::sorbin {

static_assert(kTalkPieceBytes + cvn::quillon::kFramePcmBytes - 1 <
                  (kTalkOutputBytes / cvn::quillon::kFrameCodeBytes + 1) * cvn::quillon::kFramePcmBytes,
              "a piece with the most the encoder carries completes no frame beyond the output buffer");

TalkSend EncodeAndSend(cvn::quillon::CVN_IQuillon& encoder, cvn::jorvel::CVN_IJorvel& transmitter,
                       const unsigned char* pcm, int bytes, unsigned char (&out)[kTalkOutputBytes]) {
    if (!pcm || bytes <= 0) return TalkSend::Sent;
    while (bytes > 0) {
        const int piece = std::min(bytes, kTalkPieceBytes);
        int length = 0;
        if (encoder.Encode(pcm, piece, out, &length) != 0) return TalkSend::Skipped;
        pcm += piece;
        bytes -= piece;
        // A piece that completes no frame yields no code to send; the encoder carries its bytes
        // into a later call.
        if (length <= 0) continue;
        const int r = transmitter.Send(out, length);
        // A negative result ends the block, with its later pieces left unencoded.
        if (r >= 0) continue;
        return r == cvn::jorvel::JORVEL_DROPPED ? TalkSend::Dropped : TalkSend::Failed;
    }
    return TalkSend::Sent;
}

}  // namespace cvn::sorbin
