// Recorded streams with packets dropped, reordered or duplicated: duplicates
// change nothing; after a loss the parser delivers nothing broken and
// resumes at a key frame (JPEG at the next picture, MPEG-4 at the next start
// code, as their formats allow).
#include "capture_run.h"

#include <framemd5.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace cvn::parsertest {
namespace {

using namespace cvn::tarnel;

struct LossCase {
    CaptureCase capture;
    bool waitsForKey;   // resumes only at a key frame
    bool decodesClean;  // closed groups of pictures: what is delivered decodes exactly
};

const LossCase kCases[] = {
    {{"h264_ffmpeg_bframes", "h264", TC_H264, "h264", Form::kRtsp, true}, true, true},
    {{"h264_gst_stapa", "h264", TC_H264, "h264", Form::kRtsp, false}, true, true},
    {{"h264_ffmpeg_1080p", "h264", TC_H264, "h264", Form::kRtsp, true}, true, true},
    // x265 and ffmpeg's MPEG-2 encoder use open groups: pictures after the
    // key frame may still miss a reference.
    {{"h265_gst_ap", "h265", TC_H265, "hevc", Form::kRtsp, false}, true, false},
    {{"h265_ffmpeg", "h265", TC_H265, "hevc", Form::kRtsp, true}, true, false},
    {{"mjpeg_ffmpeg_420", "jpeg", TC_JPEG, "mjpeg", Form::kRtsp, false}, true, true},
    {{"mjpeg_gst_422", "jpeg", TC_JPEG, "mjpeg", Form::kRtsp, false}, true, true},
    {{"mpeg4_ffmpeg", "mpeg4", TC_MPEG4, "mpeg4", Form::kRtsp, true}, false, false},
    {{"mpeg2_ffmpeg", "mpeg2", TC_MPEG2, "mpeg2video", Form::kRtsp, false}, true, false},
    {{"mpeg2_gst", "mpeg2", TC_MPEG2, "mpeg2video", Form::kRtsp, false}, true, false},
    {{"h263_gst_rfc2190", "h263", TC_H263, "h263", Form::kBoschH263, false}, true, true},
};

enum class Change { kDrop, kDropBurst, kDuplicate, kSwap, kJoinLate };

struct Damage {
    const char* what;
    Change change;
    int permille;  // where in the capture
};

const Damage kDamage[] = {
    {"drop", Change::kDrop, 400},        {"drop", Change::kDrop, 700},
    {"drop-5", Change::kDropBurst, 550}, {"duplicate", Change::kDuplicate, 300},
    {"duplicate", Change::kDuplicate, 650}, {"swap", Change::kSwap, 450},
    {"swap", Change::kSwap, 800},        {"join-late", Change::kJoinLate, 330},
};

std::vector<Bytes> damaged(std::vector<Bytes> p, const Damage& d) {
    const std::size_t at = std::max<std::size_t>(1, p.size() * d.permille / 1000);
    switch (d.change) {
        case Change::kDrop: p.erase(p.begin() + at); break;
        case Change::kDropBurst: p.erase(p.begin() + at, p.begin() + std::min(p.size() - 1, at + 5)); break;
        case Change::kDuplicate: p.insert(p.begin() + at, p[at]); break;
        case Change::kSwap: std::swap(p[at], p[at + 1]); break;
        case Change::kJoinLate: p.erase(p.begin(), p.begin() + at); break;
    }
    return p;
}

class PacketLoss : public ::testing::TestWithParam<LossCase> {};

TEST_P(PacketLoss, RecoversAsTheFormatAllows) {
    const LossCase& lc = GetParam();
    const CaptureCase& c = lc.capture;
    const auto packets = capture_packets(c);
    const auto clean = frame_bytes(run_capture(c, packets));
    ASSERT_FALSE(clean.empty());
    // What the parser may put in front of a frame after a loss: the
    // stream's parameter sets or configuration.
    const Bytes block = capture_block(c, capture_sdp(c));
    const Bytes prefix = block.size() > 4 ? block.substr(4) : Bytes();
    const auto reference = cvn::testing::read_framemd5(capture_reference(c));
    const std::set<std::string> pictures(reference.begin(), reference.end());

    for (const auto& d : kDamage) {
        SCOPED_TRACE(std::string(d.what) + " at " + std::to_string(d.permille) + "/1000");
        const auto frames = run_capture(c, damaged(packets, d));
        if (d.change == Change::kDuplicate) {
            EXPECT_TRUE(frame_bytes(frames) == clean) << "duplicates are appended once";
            continue;
        }
        // Every delivered frame is a frame of the clean run, in order; where
        // frames were skipped the next one can start decoding on its own.
        std::size_t next = 0;
        bool skipped = false;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const Bytes& f = frames[i].data;
            std::size_t j = next;
            while (j < clean.size() && f != clean[j] && !(!prefix.empty() && f == prefix + clean[j])) ++j;
            ASSERT_LT(j, clean.size()) << "frame " << i << " is not a frame of the undamaged stream";
            if (j > next || (i == 0 && d.change == Change::kJoinLate)) skipped = true;
            if (skipped && lc.waitsForKey) {
                EXPECT_LE(frames[i].sampletype, 1) << "frame " << i << " follows a loss";
            }
            skipped = false;
            next = j + 1;
        }
        EXPECT_LT(frames.size(), clean.size());

        const auto decoded = cvn::testing::decode_framemd5(c.decoder, frame_bytes(frames));
        if (lc.decodesClean) {
            EXPECT_EQ(decoded.errors, 0);
            for (const auto& md5 : decoded.md5) EXPECT_TRUE(pictures.count(md5)) << "a picture the source never had";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Captures, PacketLoss, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.capture.name); });

}  // namespace
}  // namespace cvn::parsertest
