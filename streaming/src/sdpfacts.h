// What the RTSP streamers take from a session description: codec numbers
// and clock rates from the rtpmap texts, and the parameter-set block handed
// to the video callback as aux.
#pragma once

#include <cstdint>
#include <string_view>

#include <cvnkit/tarnel.h>

namespace cvn::net {
class SDP;
}

namespace cvn::tarnel {

// A 32-bit little-endian length word, then the parameter sets, each behind
// 00 00 00 01 (H.264, H.265: the word counts the whole block), or the MPEG-4
// configuration bytes (the word counts only them).
struct ParameterSetBlock {
    alignas(4) std::uint8_t bytes[kParameterSetBlockMax] = {};
    int size = 0;  // bytes in use, length word included; 0 = no block built

    std::uint32_t word() const {
        return std::uint32_t{bytes[0]} | (std::uint32_t{bytes[1]} << 8) | (std::uint32_t{bytes[2]} << 16) |
               (std::uint32_t{bytes[3]} << 24);
    }
};

// "96 H264/90000" -> TC_H264, ...; anything unknown is MPEG-4 part 2.
int video_codec_from_rtpmap(std::string_view rtpmap);
// The number behind the first '/', 0 when there is none.
int clock_from_rtpmap(std::string_view rtpmap);

struct AudioFacts {
    int codec;  // TarnelCodec (audio)
    int clock;  // samples per second, 8000 when the rtpmap names none
};
AudioFacts audio_from_rtpmap(std::string_view rtpmap);

// Sets of more than this many Base64 characters are left out.
inline constexpr std::size_t kMaxBase64Set = 511;

// H.264: the first two sets of sprop-parameter-sets; only one set gives an
// empty block; an empty second set means SPS and PPS were glued into the
// first, which is split before its last 0x68 byte (a PPS NAL header).
void build_h264_block(std::string_view sprop, ParameterSetBlock& out);
// H.265: every set of the joined VPS, SPS and PPS list.
void build_h265_block(std::string_view sets, ParameterSetBlock& out);
// MPEG-4 part 2: the hexadecimal "config" text, two digits per byte. A text
// of odd length or with a non-hex character gives an empty configuration.
bool build_mpeg4_block(std::string_view hex, ParameterSetBlock& out);
// The block for the stream's video codec (empty for codecs without one).
void build_parameter_sets(int videoCodec, const cvn::net::SDP& sdp, ParameterSetBlock& out);

// What the video callback gets as aux: the block, or null to pass the RTP
// payload itself. H.264 only when the block holds a set, H.265 only when it
// also starts with a VPS, MPEG-4 part 2 always.
const std::uint8_t* aux_block(int videoCodec, const ParameterSetBlock& block);

}  // namespace cvn::tarnel
