// The player core on recordings that tessel-record made from the loopback
// test camera joined after its first key frame: such a recording starts
// where the recorder joined the stream, which for H.265 is a CRA picture
// (x265 writes open groups of pictures after its first IDR picture). Each frame goes
// through the decoder component once between two set-ups: frame 1 decodes
// for the opening and shows, every frame after it decodes without a word
// of the decoder in the log, and going back to frame 1 shows it again.
#include "fakes.h"
#include "tesselrecording.h"
#include "vexaldecoder.h"

#include <brevik_capture.h>
#include <componenttest.h>
#include <peers.h>
#include <scope_exit.h>
#include <recording.h>
#include <testsupport.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>

namespace cvn::halvin {
namespace {

using namespace fakes;
namespace tst = cvn::testing;

// The NAL unit type of the first slice in an Annex B frame (-1: none).
int first_slice_type(const std::vector<std::uint8_t>& f, bool hevc) {
    for (std::size_t i = 0; i + 3 < f.size(); ++i) {
        if (f[i] != 0 || f[i + 1] != 0 || f[i + 2] != 1) continue;
        const int t = hevc ? (f[i + 3] >> 1) & 0x3F : f[i + 3] & 0x1F;
        if (hevc ? t <= 31 : (t >= 1 && t <= 5)) return t;
        i += 2;
    }
    return -1;
}

struct MountCase {
    const char* mount;
    bool hevc;
    int first_type;  // the recording's first picture: H.265 CRA (21), H.264 IDR (5)
};

class JoinedRecording : public ::testing::TestWithParam<MountCase> {};

TEST_P(JoinedRecording, EveryFrameDecodesAndTheFirstPictureShownIsNotBlack) {
    const MountCase& c = GetParam();
    static tst::ComponentRegistry registry{"Vexal"};

    // The camera's video reaches the recorder from the encoder's second key
    // picture on, as a stream joined mid-way does.
    cvn::tarnel::testpeers::RtspServer camera({"--mounts", c.mount, "--join-late"});
    tst::TempDir dir;
    const std::string dsc = dir.file("joined.dsc");
    const auto made = tst::run_recorder({"-i", camera.url(c.mount), "-o", dsc, "--frames", "30", "--timeout", "20"});
    ASSERT_EQ(made.status, 0) << made.out;

    std::int32_t error = 0;
    std::unique_ptr<IRecording> rec = open_tessel_recording(dsc, &error);
    ASSERT_TRUE(rec && error == 0);
    std::vector<std::uint8_t> first;
    rec->GetFrame(1, first);
    ASSERT_EQ(first_slice_type(first, c.hevc), c.first_type) << "the recording starts where it joined the stream";
    // What the decoder library logs (its own lines and libavcodec's), from
    // the decoder component's thread.
    std::mutex m;
    std::string logged;
    cvn::log::set_capture_sink([&](const std::string& line) {
        std::lock_guard<std::mutex> lock(m);
        logged += line + "\n";
    });
    const cvn::ScopeExit no_sink([] { cvn::log::set_capture_sink(nullptr); });

    Rig rig;
    rig.real_decoder = [] { return std::unique_ptr<IDecoder>(VexalDecoder::create()); };
    rig.opener = [&rec](const std::string&, std::int32_t* e) {
        *e = 0;
        return std::move(rec);
    };
    PlayerCore& core = *rig.core;
    const FakeView& view = rig.view;
    ASSERT_TRUE(core.LoadRecording(dsc));
    EXPECT_TRUE(rig.prompt.texts.empty());
    ASSERT_EQ(core.bitmap_index(), 1) << logged;
    ASSERT_FALSE(view.last_paint.empty());
    EXPECT_GT(*std::max_element(view.last_paint.begin(), view.last_paint.end()), 100) << "frame 1 is not black";
    const std::int32_t count = core.recording()->FrameCount();
    ASSERT_EQ(count, 30);
    for (std::int32_t n = 2; n <= count; ++n) {
        core.SetFrame(n, false, false, true);
        EXPECT_EQ(core.bitmap_index(), n) << "frame " << n << " decoded";
    }
    core.StopPlayer(true);
    EXPECT_EQ(core.bitmap_index(), 1) << "back on frame 1";
    EXPECT_GT(*std::max_element(view.last_paint.begin(), view.last_paint.end()), 100) << "frame 1 again";
    EXPECT_EQ(logged.find("not decoded"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("Duplicate POC"), std::string::npos) << logged;
}

// x264 writes an IDR picture at every key frame; x265 a CRA picture after the
// first.
const MountCase kMounts[] = {{"h265", true, 21}, {"h264v", false, 5}};
INSTANTIATE_TEST_SUITE_P(Mounts, JoinedRecording, ::testing::ValuesIn(kMounts),
                         [](const auto& info) { return std::string(info.param.mount); });

}  // namespace
}  // namespace cvn::halvin
