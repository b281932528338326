// Every picture-size reader on arbitrary bytes: no read outside the input,
// and a size it reports is one a caller may size buffers from.
#include <cstdint>
#include <cstdlib>

#include <cvnkit/frameformat.h>

#include "h263_picture_reader.h"
#include "h264_sps_reader.h"
#include "h265_sps_reader.h"
#include "jpeg_sof_reader.h"
#include "mpeg2_sequence_reader.h"
#include "mpeg4_vol_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace cvn::kalvor;
    constexpr HeaderReader kReaders[] = {read_h264_sps, read_h265_sps, read_mpeg4_vol,
                                         read_jpeg_sof, read_mpeg2_sequence, read_h263_picture};
    for (HeaderReader reader : kReaders) {
        const auto h = reader(data, size);
        if (h && (h->width <= 0 || h->height <= 0 || h->width > cvn::frame::kMaxSide ||
                  h->height > cvn::frame::kMaxSide))
            std::abort();
    }
    return 0;
}
