// Every recorded stream, depacketised and decoded with libavcodec, gives the
// same pictures as `ffmpeg -f framemd5` of the clip it was sent from.
#include "capture_run.h"

#include <framemd5.h>

#include <gtest/gtest.h>

namespace cvn::parsertest {
namespace {

using cvn::tarnel::TC_H263;
using cvn::tarnel::TC_H264;
using cvn::tarnel::TC_H265;
using cvn::tarnel::TC_JPEG;
using cvn::tarnel::TC_MPEG2;
using cvn::tarnel::TC_MPEG4;

const CaptureCase kCaptures[] = {
    // B-frames, parameter sets only in the session description, FU-A.
    {"h264_ffmpeg_bframes", "h264", TC_H264, "h264", Form::kRtsp, true},
    // Baseline, in-band parameter sets, single NAL unit packets; with and
    // without the session description's block.
    {"h264_ffmpeg_baseline", "h264", TC_H264, "h264", Form::kRtsp, false},
    {"h264_ffmpeg_baseline", "h264", TC_H264, "h264", Form::kRtsp, true},
    // STAP-A with the parameter sets before every IDR; also as the Bosch
    // streamer passes H.264 (aux null).
    {"h264_gst_stapa", "h264", TC_H264, "h264", Form::kRtsp, false},
    {"h264_gst_stapa", "h264", TC_H264, "h264", Form::kBoschH264, false},
    // Three slices a picture, the parameter sets repeated before every IDR
    // slice: one frame a picture all the same.
    {"h264_gst_slices", "h264", TC_H264, "h264", Form::kRtsp, false},
    {"h264_ffmpeg_1080p", "h264", TC_H264, "h264", Form::kRtsp, true},
    // Aggregation packets with VPS, SPS and PPS; fragmentation units.
    {"h265_gst_ap", "h265", TC_H265, "hevc", Form::kRtsp, false},
    {"h265_ffmpeg", "h265", TC_H265, "hevc", Form::kRtsp, true},
    // Rebuilt JPEG headers: 4:2:0 with in-band tables on type 26, 4:2:2 on a
    // dynamic payload type.
    {"mjpeg_ffmpeg_420", "jpeg", TC_JPEG, "mjpeg", Form::kRtsp, false},
    {"mjpeg_gst_422", "jpeg", TC_JPEG, "mjpeg", Form::kRtsp, false},
    {"mpeg4_ffmpeg", "mpeg4", TC_MPEG4, "mpeg4", Form::kRtsp, true},
    {"mpeg4_gst", "mpeg4", TC_MPEG4, "mpeg4", Form::kRtsp, true},
    {"mpeg2_ffmpeg", "mpeg2", TC_MPEG2, "mpeg2video", Form::kRtsp, false},
    // GStreamer leaves the MPEG video-specific header's flags zero.
    {"mpeg2_gst", "mpeg2", TC_MPEG2, "mpeg2video", Form::kRtsp, false},
    {"h263_ffmpeg_rfc2190", "h263", TC_H263, "h263", Form::kBoschH263, false},
    {"h263_gst_rfc2190", "h263", TC_H263, "h263", Form::kBoschH263, false},
    // The same as the RTSP family hands them over, payload headers in place.
    {"h263_ffmpeg_rfc2190", "h263", TC_H263, "h263", Form::kRtsp, false},
    {"h263_gst_rfc2190", "h263", TC_H263, "h263", Form::kRtsp, false},
    {"h263_ffmpeg_rfc4629", "h263", TC_H263, "h263", Form::kRtsp, false},
};

class CaptureMd5 : public ::testing::TestWithParam<CaptureCase> {};

TEST_P(CaptureMd5, DecodesToTheSourcePictures) {
    const CaptureCase& c = GetParam();
    const auto packets = capture_packets(c);
    ASSERT_FALSE(packets.empty()) << c;
    const auto frames = run_capture(c, packets);
    ASSERT_FALSE(frames.empty());
    // The first frame can start decoding on its own.
    EXPECT_LE(frames.front().sampletype, 1) << c;

    const auto decoded = cvn::testing::decode_framemd5(c.decoder, frame_bytes(frames));
    const auto reference = cvn::testing::read_framemd5(capture_reference(c));
    ASSERT_FALSE(reference.empty());
    EXPECT_EQ(decoded.errors, 0) << c;
    EXPECT_EQ(decoded.md5, reference) << c;
}

INSTANTIATE_TEST_SUITE_P(Captures, CaptureMd5, ::testing::ValuesIn(kCaptures),
                         [](const auto& info) { return case_name(info.param); });

}  // namespace
}  // namespace cvn::parsertest
