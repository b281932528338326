// The motion detection filter on pictures ffmpeg draws: a grey scene with a
// white box moving left to right, through the chain to the metadata callback.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <cvnkit/lumeral.h>
#include <testsupport.h>

#include "picture.h"

using namespace cvn::lumeral;
using lumeral_test::Picture;

namespace {

// The same 320 x 240 is written out in the ffmpeg command and must change together with these. At
// 4 pixels a picture the box's left edge reaches 320 at picture 80, so the last eight of the 88
// show plain grey.
constexpr int kW = 320, kH = 240, kFrames = 88;  // the box moves 4 pixels a frame

// The static runs the shell command once per process and keeps the answer for later tests. A
// missing ffmpeg makes the clip tests skip, not fail.
bool have_ffmpeg() {
    static const bool have = std::system("ffmpeg -version >/dev/null 2>&1") == 0;
    return have;
}

// kFrames YV12 pictures (visible bytes, our plane order): a 32 x 32 white box
// at x = 4n, y = 104 over mid grey.
std::vector<std::vector<std::uint8_t>> moving_box_clip() {
    cvn::testing::TempDir dir;
    const std::string out = dir.file("clip.yuv");
    const std::string cmd =
        "ffmpeg -nostdin -v error -f lavfi -i color=c=gray:s=320x240:r=25 -f lavfi -i color=c=white:s=32x32:r=25 "
        "-filter_complex \"[0][1]overlay=x='n*4':y=104\" -frames:v " +
        std::to_string(kFrames) + " -f rawvideo -pix_fmt yuv420p -y '" + out + "'";
    // An empty clip signals the failure; both callers assert on the clip size before they use a
    // picture.
    if (cvn::testing::run_command(cmd).status != 0) return {};
    const std::string raw = cvn::testing::read_file(out);
    // 4:2:0 takes one and a half bytes a pixel: 320 * 240 * 3 / 2 = 115200.
    const std::size_t each = kW * kH * 3 / 2;
    std::vector<std::vector<std::uint8_t>> frames;
    // A cut-off last picture is dropped, so truncated output shows up as a wrong clip size. ffmpeg
    // writes U before V in yuv420p, hence the swap of the chroma planes.
    for (std::size_t o = 0; o + each <= raw.size(); o += each)
        frames.push_back(lumeral_test::swap_yv12_chroma(
            5, kW, kH, std::vector<std::uint8_t>(raw.begin() + o, raw.begin() + o + each)));
    return frames;
}

// What the callback gathers in one run: a level per record, in order of arrival, and a flag that
// stays false once one record has the wrong size, type or length.
struct Seen {
    std::vector<float> levels;
    bool well_formed = true;
};

int collect(void* user, void* record, int size) {
    auto* seen = static_cast<Seen*>(user);
    MetaDataRecord r;
    std::memcpy(&r, record, sizeof r);
    seen->well_formed = seen->well_formed && size == kMetaDataSizeLevel && r.type == MDT_MOTION_LEVEL && r.length == 4;
    seen->levels.push_back(r.payload.level);
    return 0;
}

// The clock handed to the filter under test. run() sets it to 1000 and adds 40 after each picture,
// so which pictures get evaluated depends on these numbers and not on the speed of the machine.
std::uint32_t g_now = 0;
std::uint32_t fake_clock() { return g_now; }

// Runs the clip through a chain holding one motion filter with the given
// record; every picture 40 ms after the one before. With stamps, each
// picture also gets its time stamp.
Seen run(const std::vector<std::vector<std::uint8_t>>& clip, const std::vector<std::uint8_t>& props, bool stamps,
         std::vector<int>* evaluated = nullptr) {
    Seen seen;
    CVN_Lumeral chain;
    chain.SetMetaDataCallback(collect, &seen);
    CVN_FIMotDetection f(fake_clock);
    chain.AddFilter(&f);
    // The record goes in before Initialize. An empty vector passes size 0, which is the "no
    // record" case. The cast only satisfies the non-const parameter.
    f.SetFilterProps(const_cast<std::uint8_t*>(props.data()), static_cast<int>(props.size()));
    Picture p(5, kW, kH);
    BITMAPINFO bi = p.info();
    EXPECT_EQ(chain.Initialize(&bi), 0);
    g_now = 1000;
    for (std::size_t n = 0; n < clip.size(); ++n, g_now += 40) {
        p.set_visible(clip[n]);
        chain.SetDestination(p.data());
        // Records arrive during Transform itself, so a longer list after the call means that this
        // very picture was evaluated.
        const auto before = seen.levels.size();
        if (stamps) f.SetTimeStamp(0x01D9'0000'0000'0000ull + n * 400000ull);
        EXPECT_EQ(chain.Transform(), 0);
        EXPECT_EQ(p.visible(), clip[n]) << "the picture is left alone";
        if (evaluated && seen.levels.size() > before) evaluated->push_back(static_cast<int>(n));
    }
    return seen;
}

// Builds the filter's record: the number of areas in byte 0, the rate in byte 3, then from offset
// 4 the areas at 16 bytes each, in thousandths of the frame. Two areas give 4 + 32 = 36 bytes.
std::vector<std::uint8_t> props_with(std::uint8_t rate, std::vector<RECT> areas) {
    std::vector<std::uint8_t> b(4 + 16 * areas.size());
    b[0] = static_cast<std::uint8_t>(areas.size());
    b[3] = rate;
    std::memcpy(b.data() + 4, areas.data(), 16 * areas.size());
    return b;
}

// The box overlaps columns 160..255 (thousandths 500..800) for frames 33..63.
bool box_inside(int n) { return 4 * n + 32 > 160 && 4 * n < 256; }

TEST(LumeralMotion, LevelRisesOnlyWhileTheBoxIsInsideTheAreaAtTheRequestedRate) {
    if (!have_ffmpeg()) GTEST_SKIP() << "no ffmpeg";
    const auto clip = moving_box_clip();
    ASSERT_EQ(clip.size(), std::size_t(kFrames));
    std::vector<int> at;
    const Seen seen = run(clip, props_with(0, {{500, 0, 800, 1000}}), false, &at);
    EXPECT_TRUE(seen.well_formed);
    // Default rate 2: the first picture, then every 13th (520 ms >= 500 ms).
    std::vector<int> expected;
    // Gives pictures 0, 13, 26, 39, 52, 65 and 78. The box touches the area only at 39 and 52, so
    // three evaluations come before it and two after.
    for (int n = 0; n < kFrames; n += 13) expected.push_back(n);
    EXPECT_EQ(at, expected);
    float peak = 0;
    bool entered = false;
    for (std::size_t i = 0; i < at.size(); ++i) {
        const float m = seen.levels[i];
        if (box_inside(at[i])) {
            entered = true;
            EXPECT_GT(m, 30.0f) << "frame " << at[i];
            peak = std::max(peak, m);
        } else if (!entered) {
            EXPECT_EQ(m, 0.0f) << "frame " << at[i] << ": before the box reaches the area";
        } else {
            // What the average took in of the box fades by half an evaluation.
            EXPECT_LE(m, peak / 2 + 1) << "frame " << at[i] << ": after the box left";
            // Lowering the bound each time demands that the level keeps falling: after a peak of
            // 100 the next may be at most 51, and if it is 51, the one after at most 26.5.
            peak = m;
        }
    }
    // Without this the test could pass with no evaluation while the box was in the area.
    EXPECT_TRUE(entered);
}

TEST(LumeralMotion, AreaRatesAndStampsDecideWhatIsEvaluated) {
    if (!have_ffmpeg()) GTEST_SKIP() << "no ffmpeg";
    const auto clip = moving_box_clip();
    ASSERT_EQ(clip.size(), std::size_t(kFrames));
    struct Case {
        const char* what;
        std::vector<std::uint8_t> props;
        bool stamps;
        std::size_t records;
        bool any_motion;
    };
    std::vector<std::uint8_t> twenty_five = props_with(10, std::vector<RECT>(20, RECT{0, 0, 1000, 300}));
    // Only 20 areas follow the header. The rate in byte 3 must still count, which the 30 expected
    // records show.
    twenty_five[0] = 25;  // claims more than the record holds and more than 20
    // Over 88 pictures the default rate evaluates 0, 13 ... 78, so 7 records; every third picture,
    // 0 to 87, gives 30. Areas ending at 300 thousandths stop at row 72, above the box's rows 104
    // to 135. When all areas are skipped, records still come but with no motion, unlike an empty
    // record, which watches the whole frame.
    const Case cases[] = {
        {"an area above the box's path", props_with(0, {{0, 0, 1000, 300}}), false, 7, false},
        {"no record: the whole frame", {}, false, 7, true},
        {"rate 10: every 3rd picture", props_with(10, {{0, 0, 1000, 1000}}), false, 30, true},
        {"time stamps: every picture", props_with(0, {{500, 0, 800, 1000}}), true, kFrames, true},
        {"25 areas claimed, all above the path", twenty_five, false, 30, false},
        {"inverted and out-of-range areas skipped",
         props_with(0, {{800, 0, 500, 1000}, {0, 1000, 1000, 0}, {-500, -500, 0, 2000}}), false, 7, false},
        {"an area clamped to the frame", props_with(0, {{-100, -100, 5000, 5000}}), false, 7, true},
    };
    for (const Case& c : cases) {
        const Seen seen = run(clip, c.props, c.stamps);
        EXPECT_TRUE(seen.well_formed) << c.what;
        EXPECT_EQ(seen.levels.size(), c.records) << c.what;
        float most = 0;
        for (float m : seen.levels) most = std::max(most, m);
        EXPECT_EQ(most > 10.0f, c.any_motion) << c.what << ": largest level " << most;
    }
}

TEST(LumeralMotion, WorkingImageIsAtMost160WideAndAtLeastOneLineHigh) {
    struct Case {
        int w, h, ww, wh;
    };
    // Widths above 160 shrink to 160 and the height follows in proportion: 480 * 160 / 640 = 120.
    // A 120 wide picture keeps its size. For 1920 x 2 the height works out at 0.17 and is raised
    // to 1.
    const Case cases[] = {{640, 480, 160, 120}, {120, 90, 120, 90}, {1920, 2, 160, 1}, {1000, 1, 160, 1}};
    for (const Case& c : cases) {
        CVN_FIMotDetection f;
        Picture p(4, c.w, c.h);
        BITMAPINFO bi = p.info();
        ASSERT_EQ(lumeral_test::apply(f, p), 0) << c.w << "x" << c.h;
        EXPECT_EQ(f.work_width(), c.ww) << c.w << "x" << c.h;
        EXPECT_EQ(f.work_height(), c.wh) << c.w << "x" << c.h;
        // The header otherwise still describes the picture just accepted, so the compression code
        // alone causes the refusal.
        bi.bmiHeader.biCompression = 3;
        EXPECT_EQ(f.Initialize(&bi), 1);
    }
}

}  // namespace
