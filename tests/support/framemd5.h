// Per-frame MD5s of decoded pictures in the form `ffmpeg -f framemd5`
// prints them: each picture's planes packed without padding, in output
// order. Decoders run bit-exact with the simple IDCT, as the references are
// made (`ffmpeg -flags +bitexact -idct simple -i SRC -f framemd5 OUT`).
#pragma once

#include <string>
#include <vector>

namespace cvn::testing {

struct DecodedFrames {
    std::vector<std::string> md5;  // lower-case hex, one per output picture
    int errors = 0;                // packets the decoder refused
    int width = 0, height = 0;     // of the last picture
};

// Decodes each entry of `packets` as one compressed frame with the
// libavcodec decoder named `codec` ("h264", "hevc", "mjpeg", "mpeg4",
// "mpeg2video", "h263"), then drains the decoder. With `chunks` the entries
// may be parts of frames (H.264/H.265 NAL units) that the decoder joins.
DecodedFrames decode_framemd5(const std::string& codec, const std::vector<std::string>& packets,
                              bool chunks = false);

// The hash column of a framemd5 listing.
std::vector<std::string> read_framemd5(const std::string& path);
// Runs ffmpeg on a media file and returns its framemd5 hashes.
std::vector<std::string> ffmpeg_framemd5(const std::string& path);

}  // namespace cvn::testing
