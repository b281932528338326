// One captured block of talk-back through the encoder and the transmitter.
#pragma once

namespace cvn::quillon {
class CVN_IQuillon;
}
namespace cvn::jorvel {
class CVN_IJorvel;
}

namespace cvn::sorbin {

// The output buffer of one send. A captured block is encoded in pieces of at
// most kTalkPieceBytes: with the most the encoder carries (159 bytes) a
// piece completes at most 25 frames, 2000 bytes, so a block of any size is
// never encoded past the buffer.
inline constexpr int kTalkOutputBytes = 2048;
inline constexpr int kTalkPieceBytes = kTalkOutputBytes / 80 * 160;

enum class TalkSend {
    Sent,     // every piece went (or nothing was due yet)
    Skipped,  // the encoder refused the block
    Dropped,  // the transmitter dropped a piece: the rest of the block goes too, talk-back goes on
    Failed,   // the connection is gone
};

TalkSend EncodeAndSend(cvn::quillon::CVN_IQuillon& encoder, cvn::jorvel::CVN_IJorvel& transmitter,
                       const unsigned char* pcm, int bytes, unsigned char (&out)[kTalkOutputBytes]);

}  // namespace cvn::sorbin
