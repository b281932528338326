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
    // The same from the RTSP family, RFC 2190 headers still on.
    {"h263_ffmpeg_rfc2190", "h263", TC_H263, "h263", Form::kRtsp, false},
    {"h263_gst_rfc2190", "h263", TC_H263, "h263", Form::kRtsp, false},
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

// RFC 2190 payloads that split a byte between two packets (EBIT, SBIT): each
// mode A packet of the capture cut in two mode B packets three bits into a
// byte decodes to the same pictures.
TEST(CaptureH263, PayloadsSplitInsideAByte) {
    const CaptureCase c{"h263_gst_rfc2190", "h263", TC_H263, "h263", Form::kRtsp, false};
    std::vector<Bytes> split;
    std::uint16_t seq = 1000;
    for (const Bytes& p : capture_packets(c)) {
        const std::size_t header = rtp_header_length(p);
        const Bytes rtp = p.substr(0, header);
        const Bytes bits = p.substr(header + 4);  // the capture sends mode A only
        ASSERT_EQ(std::uint8_t(p[header]) & 0x80, 0);
        const std::size_t cut = bits.size() / 2;
        Bytes first = rtp, second = rtp;
        first[1] = char(std::uint8_t(first[1]) & 0x7F);  // the marker goes with the second half
        set_rtp_seq(first, seq++);
        set_rtp_seq(second, seq++);
        // mode B: F = 1, P = 0, SBIT, EBIT; the other fields stay zero
        first += Bytes{char(0x80 | 3), 0, 0, 0, 0, 0, 0, 0};
        first += bits.substr(0, cut);
        first += char(std::uint8_t(bits[cut]) & 0xF8);  // its first five bits
        second += Bytes{char(0x80 | 5 << 3), 0, 0, 0, 0, 0, 0, 0};
        second += char(std::uint8_t(bits[cut]) & 0x07);  // the last three
        second += bits.substr(cut + 1);
        split.push_back(first);
        split.push_back(second);
    }
    const auto frames = run_capture(c, split);
    ASSERT_FALSE(frames.empty());
    const auto decoded = cvn::testing::decode_framemd5(c.decoder, frame_bytes(frames));
    EXPECT_EQ(decoded.errors, 0);
    EXPECT_EQ(decoded.md5, cvn::testing::read_framemd5(capture_reference(c)));
}

INSTANTIATE_TEST_SUITE_P(Captures, CaptureMd5, ::testing::ValuesIn(kCaptures),
                         [](const auto& info) {
                             std::string n = info.param.name;
                             if (info.param.block) n += "_block";
                             if (info.param.form == Form::kBoschH264) n += "_bosch";
                             if (info.param.codec == TC_H263 && info.param.form == Form::kRtsp) n += "_rtsp";
                             return n;
                         });

}  // namespace
}  // namespace cvn::parsertest
