// Recorded streams, fed one packet at a time: where access units end, what
// survives a loss, and what the parser puts in front of the key picture that
// ends the wait after one. Decoded by libavcodec and compared with ffmpeg's
// decode of the source clip.
#include "capture_run.h"

#include <framemd5.h>

#include <gtest/gtest.h>

#include <set>

namespace cvn::parsertest {
namespace {

using namespace cvn::tarnel;
using namespace std::chrono_literals;

bool marked(const Bytes& p) { return (std::uint8_t(p[1]) & 0x80) != 0; }

// A parser for the capture's stream, fed from the test's thread.
class Feed {
public:
    explicit Feed(const CaptureCase& c) : c_(c), sdp_(capture_sdp(c)), block_(capture_block(c, sdp_)),
          streamer_(TSK_RTP, c.codec, sdp_.payloadType, sdp_.clock) {
        parser_ = cvn::snedra::CreateSnedra(&streamer_, 0);
        collector_.parser = parser_;
        parser_->SetOnNewSampleCallBack(&Collector::callback, &collector_);
    }
    ~Feed() {
        parser_->Stop();
        cvn::snedra::DeleteSnedra(parser_);
    }
    void feed(const Bytes& p) { streamer_.feed(c_.form, p, &block_); }
    // Waits up to a second for at least n frames; how many there are.
    std::size_t wait(std::size_t n) {
        std::unique_lock lock(collector_.mutex);
        collector_.cv.wait_for(lock, 1s, [&] { return collector_.frames.size() >= n; });
        return collector_.frames.size();
    }
    std::vector<Delivered> frames() {
        std::lock_guard lock(collector_.mutex);
        return collector_.frames;
    }
    const Bytes& block() const { return block_; }

private:
    CaptureCase c_;
    Sdp sdp_;
    Bytes block_;
    FakeStreamer streamer_;
    cvn::snedra::CVN_Snedra* parser_ = nullptr;
    Collector collector_;
};

// Streams whose senders set the marker bit on the last packet of every
// access unit.
const CaptureCase kMarked[] = {
    {"h264_ffmpeg_bframes", "h264", TC_H264, "h264", Form::kRtsp, true},
    {"h264_ffmpeg_baseline", "h264", TC_H264, "h264", Form::kRtsp, false},
    {"h264_ffmpeg_oneheader", "h264", TC_H264, "h264", Form::kRtsp, false},
    {"h264_gst_stapa", "h264", TC_H264, "h264", Form::kRtsp, false},
    {"h264_gst_stapa", "h264", TC_H264, "h264", Form::kBoschH264, false},
    {"h264_gst_slices", "h264", TC_H264, "h264", Form::kRtsp, false},
    {"h265_gst_ap", "h265", TC_H265, "hevc", Form::kRtsp, false},
    {"h265_ffmpeg", "h265", TC_H265, "hevc", Form::kRtsp, true},
};

class MarkedStream : public ::testing::TestWithParam<CaptureCase> {};

TEST_P(MarkedStream, EveryUnitIsDeliveredAtItsMarkerTheLastIncluded) {
    const CaptureCase& c = GetParam();
    const auto packets = capture_packets(c);
    ASSERT_FALSE(packets.empty());
    Feed feed(c);
    std::size_t markers = 0;
    for (const auto& p : packets) {
        feed.feed(p);
        if (!marked(p)) continue;
        ++markers;
        // Every unit, the first included, goes at its own marker, with no
        // packet after it.
        ASSERT_EQ(feed.wait(markers), markers) << c << ": unit " << markers << " held back";
    }
    const auto frames = feed.frames();
    const auto decoded = cvn::testing::decode_framemd5(c.decoder, frame_bytes(frames));
    EXPECT_EQ(decoded.errors, 0) << c;
    EXPECT_EQ(decoded.md5, cvn::testing::read_framemd5(capture_reference(c))) << c;
}

TEST_P(MarkedStream, AUnitSurvivesTheLossOfTheNextUnitsFirstPacket) {
    const CaptureCase& c = GetParam();
    const auto packets = capture_packets(c);
    const auto clean = frame_bytes(run_capture(c, packets));
    for (int permille : {300, 500, 700}) {
        // The first packet of a unit, about there in the capture.
        std::size_t at = packets.size() * permille / 1000;
        while (at + 1 < packets.size() && !marked(packets[at - 1])) ++at;
        std::size_t before = 0;  // units complete before the lost packet
        for (std::size_t i = 0; i < at; ++i) before += marked(packets[i]);
        auto damaged = packets;
        damaged.erase(damaged.begin() + static_cast<std::ptrdiff_t>(at));
        Feed feed(c);
        for (const auto& p : damaged) feed.feed(p);
        feed.wait(before);
        const auto frames = frame_bytes(feed.frames());
        ASSERT_GE(frames.size(), before) << c << " loss at packet " << at;
        for (std::size_t i = 0; i < before; ++i)
            EXPECT_TRUE(frames[i] == clean[i]) << c << ": unit " << i << " of " << before << " before the loss";
    }
}

INSTANTIATE_TEST_SUITE_P(Captures, MarkedStream, ::testing::ValuesIn(kMarked),
                         [](const auto& info) { return case_name(info.param); });

TEST(SliceMarkers, ACameraThatMarksEverySliceGetsWholePictures) {
    // The three-slice stream as a camera that sets the marker on the last
    // packet of every slice sends it.
    const CaptureCase c{"h264_gst_slices", "h264", TC_H264, "h264", Form::kRtsp, false};
    auto packets = capture_packets(c);
    std::size_t extra = 0;
    for (auto& p : packets) {
        const std::size_t h = rtp_header_length(p);
        const int type = std::uint8_t(p[h]) & 0x1F;
        const bool sliceEnd = type == 1 || type == 5 || (type == 28 && (std::uint8_t(p[h + 1]) & 0x40));
        if (sliceEnd && !marked(p)) {
            p[1] = char(std::uint8_t(p[1]) | 0x80);
            ++extra;
        }
    }
    ASSERT_GT(extra, 10u) << "the capture has several slices a picture";
    const auto frames = run_capture(c, packets);
    const auto reference = cvn::testing::read_framemd5(capture_reference(c));
    // The first marker is taken at its word (a first picture is not held
    // back for the next): its first slice goes alone, then the picture
    // again whole, then one frame a picture.
    ASSERT_EQ(frames.size(), reference.size() + 1) << "one frame a picture after the first slice";
    const auto all = frame_bytes(frames);
    EXPECT_EQ(all[1].compare(0, all[0].size(), all[0]), 0) << "the whole picture starts with the slice sent alone";
    const auto decoded = cvn::testing::decode_framemd5(c.decoder, {all.begin() + 1, all.end()});
    EXPECT_EQ(decoded.errors, 0);
    EXPECT_EQ(decoded.md5, reference);
}

// Streams whose parameter sets come in band only with their first key
// picture (no session description sets); the loss damages that picture.
struct InBandCase {
    CaptureCase capture;
    int keyUnit;  // NAL type of the first key picture's slices
};

class InBandSets : public ::testing::TestWithParam<InBandCase> {};

TEST_P(InBandSets, FramesAfterALossInTheFirstKeyPictureDecode) {
    const CaptureCase& c = GetParam().capture;
    const bool hevc = c.codec == TC_H265;
    auto packets = capture_packets(c);
    // The second packet of the first key picture's slice data.
    std::size_t at = 0, seen = 0;
    for (std::size_t i = 0; i < packets.size() && !at; ++i) {
        const std::size_t h = rtp_header_length(packets[i]);
        const auto* p = reinterpret_cast<const std::uint8_t*>(packets[i].data()) + h;
        const int outer = hevc ? (p[0] >> 1) & 0x3F : p[0] & 0x1F;
        const int inner = hevc ? (outer == 49 ? p[2] & 0x3F : outer) : (outer == 28 ? p[1] & 0x1F : outer);
        if (inner == GetParam().keyUnit && ++seen == 2) at = i;
    }
    ASSERT_GT(at, 0u);
    packets.erase(packets.begin() + static_cast<std::ptrdiff_t>(at));
    const auto frames = run_capture(c, packets);
    const auto reference = cvn::testing::read_framemd5(capture_reference(c));
    const std::set<std::string> pictures(reference.begin(), reference.end());
    // Everything from the next key picture on.
    ASSERT_GE(frames.size(), reference.size() / 2) << c;
    EXPECT_LE(frames.front().sampletype, 1);
    const auto decoded = cvn::testing::decode_framemd5(c.decoder, frame_bytes(frames));
    EXPECT_EQ(decoded.errors, 0) << c;
    EXPECT_GE(decoded.md5.size(), reference.size() / 2) << c;
    for (const auto& md5 : decoded.md5) EXPECT_TRUE(pictures.count(md5)) << "a picture the source never had";
}

const InBandCase kInBand[] = {
    {{"h264_ffmpeg_oneheader", "h264", TC_H264, "h264", Form::kRtsp, false}, 5},
    // GStreamer sends VPS, SPS and PPS once, in an aggregation packet.
    {{"h265_gst_ap", "h265", TC_H265, "hevc", Form::kRtsp, false}, 20},
};

INSTANTIATE_TEST_SUITE_P(Captures, InBandSets, ::testing::ValuesIn(kInBand),
                         [](const auto& info) { return std::string(info.param.capture.name); });

TEST(InBandSets, WithNoneSeenAfterALossTheParserKeepsWaiting) {
    // The first key picture's sets are lost: the key pictures after it come
    // without any, and nothing the decoder could start from is delivered.
    const CaptureCase c{"h265_gst_ap", "h265", TC_H265, "hevc", Form::kRtsp, false};
    auto packets = capture_packets(c);
    // A packet before the aggregation packet, then the gap.
    Bytes first = packets[0];
    set_rtp_seq(first, static_cast<std::uint16_t>(rtp_seq(packets[0]) - 2));
    first.resize(rtp_header_length(first));
    first += Bytes{char(1 << 1), 1, char(0x80), 0x11};  // a TRAIL_R slice: waiting, dropped
    packets[0] = first;
    const auto frames = run_capture(c, packets);
    EXPECT_TRUE(frames.empty());
}

TEST(InBandSets, JoinedAfterTheOnlyParameterSetsTheParserKeepsWaiting) {
    // The receiver joins right after the packet that carried the stream's
    // only VPS, SPS and PPS: no loss can be seen, yet the key pictures that
    // follow cannot be decoded, so nothing is delivered.
    const CaptureCase c{"h265_gst_ap", "h265", TC_H265, "hevc", Form::kRtsp, false};
    const bool hevc = true;
    auto packets = capture_packets(c);
    std::size_t last = 0;  // the last packet holding a parameter set
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const std::size_t h = rtp_header_length(packets[i]);
        const auto* p = reinterpret_cast<const std::uint8_t*>(packets[i].data()) + h;
        const int outer = hevc ? (p[0] >> 1) & 0x3F : p[0] & 0x1F;
        const bool sets = hevc ? (outer == 48 || (outer >= 32 && outer <= 34)) : (outer == 24 || outer == 7 || outer == 8);
        if (sets) last = i;
    }
    ASSERT_LT(last + 1, packets.size()) << c;
    packets.erase(packets.begin(), packets.begin() + static_cast<std::ptrdiff_t>(last + 1));
    const auto frames = run_capture(c, packets);
    EXPECT_TRUE(frames.empty()) << c << ": " << frames.size() << " frames without parameter sets";
}

// MPEG-4 part 2 with its configuration in the session description only.
const CaptureCase kMpeg4{"mpeg4_ffmpeg", "mpeg4", TC_MPEG4, "mpeg4", Form::kRtsp, true};

int first_vop_type(const Bytes& f) {
    for (std::size_t i = 0; i + 4 < f.size(); ++i)
        if (f[i] == 0 && f[i + 1] == 0 && f[i + 2] == 1 && std::uint8_t(f[i + 3]) == 0xB6)
            return std::uint8_t(f[i + 4]) >> 6;
    return -1;
}

TEST(Mpeg4, NoPictureButAnIVopFollowsALoss) {
    const auto packets = capture_packets(kMpeg4);
    const auto clean = frame_bytes(run_capture(kMpeg4, packets));
    for (int permille : {150, 350, 550, 750}) {
        auto damaged = packets;
        damaged.erase(damaged.begin() + static_cast<std::ptrdiff_t>(damaged.size() * permille / 1000));
        const auto frames = run_capture(kMpeg4, damaged);
        ASSERT_FALSE(frames.empty());
        std::size_t next = 0;
        bool resumed = false;
        for (const auto& f : frames) {
            std::size_t j = next;
            while (j < clean.size() && clean[j] != f.data && f.data.find(clean[j]) == Bytes::npos) ++j;
            ASSERT_LT(j, clean.size()) << "a frame the stream never had";
            if (j > next) {
                resumed = true;
                EXPECT_EQ(first_vop_type(f.data), 0) << "the first picture after the loss at " << permille;
                EXPECT_LE(f.sampletype, 1);
            } else if (first_vop_type(f.data) != 0) {
                EXPECT_EQ(f.sampletype, 2) << "a P or B picture is never a start";
            }
            next = j + 1;
        }
        EXPECT_TRUE(resumed) << permille;
    }
}

TEST(Mpeg4, FramesJoinedMidGroupAreStampedFromTheirOwnPackets) {
    auto packets = capture_packets(kMpeg4);
    // Joined a third of the way in: the configuration block goes in front
    // of the first frame.
    packets.erase(packets.begin(), packets.begin() + static_cast<std::ptrdiff_t>(packets.size() / 3));
    std::vector<std::uint32_t> ends;  // time stamp of each frame's last packet
    for (const auto& p : packets)
        if (marked(p)) ends.push_back(rtp_ts(p));
    const auto frames = run_capture(kMpeg4, packets);
    ASSERT_FALSE(frames.empty());
    ASSERT_LE(frames.size(), ends.size());
    // The delivered frames are the last ones of the capture.
    const std::size_t first = ends.size() - frames.size();
    for (std::size_t i = 0; i < frames.size(); ++i)
        EXPECT_EQ(frames[i].ms, ts_step(ends[first + i], ends[first]) / 90) << "frame " << i;
}

}  // namespace
}  // namespace cvn::parsertest
