// The analytics filters with the real library (loaded by name) on clips
// ffmpeg draws: a grey scene with a little noise and a white box that enters
// and stops (one abandoned-object event), or that crosses the middle (one
// barrier crossing). Every picture goes through a chain to the metadata
// callback, in each pixel code the chain takes.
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

constexpr int kW = 320, kH = 240;

bool have_ffmpeg() {
    static const bool have = std::system("ffmpeg -version >/dev/null 2>&1") == 0;
    return have;
}

// `frames` pictures (visible bytes in our plane order) of a 32 x 32 white box
// at x = `x` (an ffmpeg expression of the frame number n), y = 104.
std::vector<std::vector<std::uint8_t>> clip(std::uint32_t code, const std::string& x, int frames) {
    cvn::testing::TempDir dir;
    const std::string out = dir.file("clip.raw");
    const std::string cmd =
        "ffmpeg -nostdin -v error -f lavfi -i color=c=gray:s=320x240:r=25 -f lavfi -i color=c=white:s=32x32:r=25 "
        "-filter_complex \"[0]noise=alls=4:allf=t[bg];[bg][1]overlay=x='" + x + "':y=104\" -frames:v " +
        std::to_string(frames) + " -f rawvideo -pix_fmt " + lumeral_test::ffmpeg_format(code) + " -y '" + out + "'";
    if (cvn::testing::run_command(cmd).status != 0) return {};
    const std::string raw = cvn::testing::read_file(out);
    const std::size_t each = cvn::frame::frame_bytes(code, kW, kH);
    std::vector<std::vector<std::uint8_t>> pictures;
    for (std::size_t o = 0; o + each <= raw.size(); o += each)
        pictures.push_back(lumeral_test::swap_yv12_chroma(
            code, kW, kH, std::vector<std::uint8_t>(raw.begin() + o, raw.begin() + o + each)));
    return pictures;
}

struct Seen {
    std::vector<std::pair<std::int32_t, std::int16_t>> events;  // type, payload
};

int collect(void* user, void* record, int size) {
    MetaDataRecord r{};
    std::memcpy(&r, record, static_cast<std::size_t>(size < 12 ? size : 12));
    if (size == kMetaDataSizeShort && r.length == 2) static_cast<Seen*>(user)->events.push_back({r.type, r.payload.value});
    return 0;
}

struct Record {
    std::vector<std::uint8_t> bytes;
    Record& i16(int v) {
        bytes.push_back(static_cast<std::uint8_t>(v));
        bytes.push_back(static_cast<std::uint8_t>(static_cast<unsigned>(v) >> 8));
        return *this;
    }
    Record& i32(int v) { return i16(v & 0xFFFF).i16((v >> 16) & 0xFFFF); }
};

Seen run(IVideoFilter& filter, Record& record, std::uint32_t code, const std::vector<std::vector<std::uint8_t>>& pictures) {
    Seen seen;
    CVN_Lumeral chain;
    chain.SetMetaDataCallback(collect, &seen);
    chain.AddFilter(&filter);
    EXPECT_EQ(filter.SetFilterProps(record.bytes.data(), static_cast<int>(record.bytes.size())), 0);
    Picture p(code, kW, kH, cvn::frame::tight_pitch(code, kW) + 8);
    BITMAPINFO bi = p.info();
    EXPECT_EQ(chain.Initialize(&bi), 0) << "libOrlith.so loads by name";
    chain.SetPitch(static_cast<int>(p.layout.pitch));
    for (const auto& visible : pictures) {
        p.set_visible(visible);
        chain.SetDestination(p.data());
        EXPECT_EQ(chain.Transform(), 0);
    }
    return seen;
}

// The clip through the filter in every code the chain takes: exactly one
// record, of this type and payload.
template <class Filter>
void expect_one_event(const std::string& x, int frames, Record& record, std::int32_t type, std::int16_t payload) {
    if (!have_ffmpeg()) GTEST_SKIP() << "no ffmpeg";
    for (std::uint32_t code : {5u, 4u, 0u}) {
        const auto pictures = clip(code, x, frames);
        ASSERT_EQ(pictures.size(), static_cast<std::size_t>(frames));
        Filter filter;
        const Seen seen = run(filter, record, code, pictures);
        ASSERT_EQ(seen.events.size(), 1u) << "code " << code;
        EXPECT_EQ(seen.events[0].first, type);
        EXPECT_EQ(seen.events[0].second, payload);
    }
}

TEST(AnalyticsFfmpeg, ABoxThatEntersAndStopsIsOneAbandonedObject) {
    // Threshold 12, adapt 20, warm-up 8, absorb 400; kept after 25 pictures;
    // event code 77.
    Record r;
    r.i32(12).i32(20).i16(8).i16(400).i32(0).i16(0).i16(77).i16(25);
    r.bytes.resize(28, 0);
    // In from the left at 4 pixels a picture (the first picture is the empty
    // scene), standing at x = 160 from picture 56.
    expect_one_event<CVN_FIAbandonedObjs>("min(-64+n*4,160)", 130, r, MDT_ABANDONED_OBJECT, 77);
}

TEST(AnalyticsFfmpeg, ABoxCrossingTheBarrierIsOneCrossing) {
    // Regions 1 (left half) and 2 (right half); condition 31 from 1 to 2,
    // condition 32 from 2 to 1.
    Record r;
    r.i32(12).i32(20).i16(8).i16(200).i32(0).i16(0);
    r.i16(2);
    r.i16(1).i16(4).i16(0).i16(0).i16(500).i16(0).i16(500).i16(1000).i16(0).i16(1000);
    r.i16(2).i16(4).i16(500).i16(0).i16(1000).i16(0).i16(1000).i16(1000).i16(500).i16(1000);
    r.i16(2).i16(31).i16(1).i16(2).i16(32).i16(2).i16(1);
    expect_one_event<CVN_FIVirtualBarrier>("-64+n*4", 100, r, MDT_BARRIER_CONDITION, 31);
}

}  // namespace
