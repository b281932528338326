// A session description through the SDP reader to the codec numbers and the
// parameter-set block that the video callback hands on as aux.
#include <cstdint>
#include <cstring>

#include <cvnkit/wirrel_sdp.h>

#include "sdpfacts.h"

using namespace cvn::tarnel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 64 * 1024) return 0;
    cvn::net::SDP sdp;
    if (sdp.LoadSDP(reinterpret_cast<const char*>(data), static_cast<int>(size)) != 0) return 0;
    (void)audio_from_rtpmap(sdp.GetAudioFormat());
    (void)clock_from_rtpmap(sdp.GetVideoFormat());
    const int codecs[] = {video_codec_from_rtpmap(sdp.GetVideoFormat()), TC_H264, TC_H265, TC_MPEG4, TC_JPEG};
    for (int codec : codecs) {
        ParameterSetBlock block;
        build_parameter_sets(codec, sdp, block);
        if (block.size < 0 || block.size > kParameterSetBlockMax) __builtin_trap();
        const std::uint8_t* aux = aux_block(codec, block);
        if (!aux) continue;
        if (codec == TC_MPEG4) {
            if (block.word() + 4 != static_cast<std::uint32_t>(block.size)) __builtin_trap();
            continue;
        }
        if (block.word() != static_cast<std::uint32_t>(block.size) || block.size <= 4) __builtin_trap();
        // Every unit sits behind a start code inside the block.
        static const std::uint8_t start[4] = {0, 0, 0, 1};
        if (std::memcmp(block.bytes + 4, start, 4) != 0) __builtin_trap();
    }
    return 0;
}
