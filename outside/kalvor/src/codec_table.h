// One row per compressed format the decoder takes: which libavcodec decoder
// serves it, which header reader finds its picture size, and whether the
// configuration bytes are handed to libavcodec as its extradata.
#pragma once

#include <cvnkit/frameformat.h>

#include <cstddef>
#include <cstdint>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include "stream_header.h"

namespace cvn::kalvor {

struct CodecRow {
    KalvorFormats format;
    const char* name;
    AVCodecID codec;
    HeaderReader read_header;
    // Parameter sets and layer headers travel apart from the pictures and
    // must reach the decoder; the other formats configure with a whole
    // frame that the caller decodes again.
    bool config_is_extradata;
    // Start code (00 00 01 xx) at which the extradata ends, -1 for none: an
    // MPEG-4 configuration may run on into the first picture.
    int extradata_stop;
    // Whether a NAL unit (its first byte) carries a slice, for the formats
    // whose pictures may be one slice or several (H.264, H.265): slice
    // threads are asked for only when the first picture has several. Null:
    // the thread count goes by picture size alone.
    bool (*is_slice)(std::uint8_t nal_header);
};

// The slices (VCL NAL units) of an Annex B frame, counted up to `limit`.
int count_slices(const CodecRow& codec, const std::uint8_t* frame, std::size_t length, int limit);

// The row for a KalvorFormats code, or null when the code names no decodable format.
const CodecRow* find_codec(int format);

}  // namespace cvn::kalvor
