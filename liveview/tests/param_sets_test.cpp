// Decoder configurations cut out of key frames.
#include "param_sets.h"

#include <gtest/gtest.h>

#include <string>

#include "clips.h"
#include <kalvor.h>

using namespace cvn::sorbin;
using cvn::testing::ClipCodec;

namespace {

// Checks how decoder configurations are cut out of key frames, from hand-written byte rows up to
// real encoder output. Rows are spelled as int lists and narrowed to bytes, then passed to the
// H.264, H.265 or MPEG-4 extractor. H.264 and H.265 give a list of groups, and the short helpers
// look at the first group alone, while the table test compares whole lists. The last test hands
// the extracted bytes to a decoder and reads the picture size back. The tests share no state, so
// they can run in whatever order.
std::vector<std::uint8_t> bytes(std::initializer_list<int> v) { return {v.begin(), v.end()}; }

// The first group: what a frame with one set of each kind gives.
std::vector<std::uint8_t> first_group(const ParameterSetGroups& groups) {
    // No group becomes an empty vector, because front() on an empty list is undefined. The tests
    // can then ask for empty() without looking at the list first.
    return groups.empty() ? std::vector<std::uint8_t>{} : groups.front();
}
std::vector<std::uint8_t> h264(const std::vector<std::uint8_t>& f) {
    return first_group(H264ParameterSetGroups(f.data(), f.size()));
}
std::vector<std::uint8_t> h265(const std::vector<std::uint8_t>& f) {
    return first_group(H265ParameterSetGroups(f.data(), f.size()));
}

// The low five bits of the byte after a start code give the H.264 unit type: 0x67 is 7 (SPS), 0x68
// is 8 (PPS), 0x65 is 5 (IDR slice). The group runs from the SPS up to the slice's start code, so
// neither that code nor its leading zero is in the result.
TEST(ParameterSets, H264SpsThenPps) {
    // SPS, PPS, PPS, IDR slice
    auto f = bytes({0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0x68, 4, 0, 0, 0, 1, 0x65, 9, 9});
    EXPECT_EQ(h264(f), bytes({0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0x68, 4}));
    // Three-byte start codes end the copy just the same.
    f = bytes({0, 0, 0, 1, 0x67, 1, 0, 0, 1, 0x68, 3, 0, 0, 1, 0x65, 9});
    // Start codes are copied at the length they had, three bytes here, and not rewritten to four.
    EXPECT_EQ(h264(f), bytes({0, 0, 0, 1, 0x67, 1, 0, 0, 1, 0x68, 3}));
    // A frame of parameter sets alone is copied whole.
    f = bytes({0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 3});
    EXPECT_EQ(h264(f), f);
}

TEST(ParameterSets, H264NeedsAnSpsFirst) {
    EXPECT_TRUE(h264(bytes({0, 0, 0, 1, 0x65, 1, 2})).empty());
    // A delimiter (0x09, type 9) in front of the SPS means no group at all, although an SPS
    // follows. Once a frame has begun with an SPS, a later one does open another group, as the
    // table below shows.
    EXPECT_TRUE(h264(bytes({0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x67, 1})).empty());
    EXPECT_TRUE(h264(bytes({0, 0, 0, 1})).empty());
    EXPECT_TRUE(h264(bytes({})).empty());
    // The null pointer comes with a length of 10, so the pointer itself has to be tested, not just
    // the size.
    EXPECT_TRUE(H264ParameterSetGroups(nullptr, 10).empty());
    // A unit header cut off at the end of the frame is no unit.
    EXPECT_EQ(h264(bytes({0, 0, 0, 1, 0x67, 1, 0, 0, 1})), bytes({0, 0, 0, 1, 0x67, 1, 0, 0, 1}));
}

// H.265 keeps the unit type in bits 1 to 6 of the first header byte: 0x40 is 32 (VPS), 0x42 is 33
// (SPS), 0x44 is 34 (PPS), 0x4E is 39 (SEI) and 0x26 is 19 (IDR slice). The SEI after the sets
// stays in the group here, whereas in H.264 it ends one.
TEST(ParameterSets, H265VpsSpsPpsSei) {
    auto f = bytes({0, 0, 0, 1, 0x40, 1, 7, 0, 0, 0, 1, 0x42, 1, 8, 0, 0, 0, 1, 0x44, 1, 9, 0, 0, 0, 1, 0x4E,
                    1, 5, 0, 0, 0, 1, 0x26, 1, 0xAA});
    EXPECT_EQ(h265(f),
              bytes({0, 0, 0, 1, 0x40, 1, 7, 0, 0, 0, 1, 0x42, 1, 8, 0, 0, 0, 1, 0x44, 1, 9, 0, 0, 0, 1, 0x4E, 1, 5}));
    // An SPS without a VPS before it opens no H.265 group.
    auto g = bytes({0, 0, 0, 1, 0x42, 1, 8});
    EXPECT_TRUE(H265ParameterSetGroups(g.data(), g.size()).empty());
}

// The SDP's sets in front of the stream's own: one group each, in order;
// units between them (an SEI) and the slices after them belong to none.
TEST(ParameterSets, EveryGroupOfAKeyFrameInOrder) {
    // Grouping goes by unit type alone and does not ask for a complete set: the second H.265 group
    // below holds a VPS and a PPS but no SPS.
    const struct {
        const char* name;
        bool hevc;
        std::vector<std::uint8_t> frame;
        ParameterSetGroups groups;
    } rows[] = {
        {"H.264 SDP sets, then in-band",
         false,
         bytes({0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2, 0, 0, 0, 1, 0x67, 3, 0, 0, 0, 1, 0x68, 4, 0, 0, 1, 0x65, 9}),
         {bytes({0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2}), bytes({0, 0, 0, 1, 0x67, 3, 0, 0, 0, 1, 0x68, 4})}},
        {"H.264 an SEI between",
         false,
         bytes({0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x06, 5, 0, 0, 0, 1, 0x67, 3, 0, 0, 1, 0x65, 9}),
         {bytes({0, 0, 0, 1, 0x67, 1}), bytes({0, 0, 0, 1, 0x67, 3})}},
        {"H.264 an SPS after the slice",
         false,
         bytes({0, 0, 0, 1, 0x67, 1, 0, 0, 1, 0x65, 9, 0, 0, 0, 1, 0x67, 3}),
         {bytes({0, 0, 0, 1, 0x67, 1}), bytes({0, 0, 0, 1, 0x67, 3})}},
        {"H.265 SDP sets, then in-band",
         true,
         bytes({0, 0, 0, 1, 0x40, 1, 0, 0, 0, 1, 0x42, 1, 0, 0, 0, 1, 0x40, 2, 0, 0, 0, 1, 0x44, 2, 0, 0, 1, 0x26, 1}),
         {bytes({0, 0, 0, 1, 0x40, 1, 0, 0, 0, 1, 0x42, 1}), bytes({0, 0, 0, 1, 0x40, 2, 0, 0, 0, 1, 0x44, 2})}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const ParameterSetGroups got = row.hevc ? H265ParameterSetGroups(row.frame.data(), row.frame.size())
                                                : H264ParameterSetGroups(row.frame.data(), row.frame.size());
        EXPECT_EQ(got, row.groups);
    }
}

// The copy ends at the first start code that no longer belongs to the headers, here 0xB3 (group of
// pictures), so neither it nor the 0xB6 picture is taken.
TEST(ParameterSets, Mpeg4Headers) {
    auto f = bytes({0, 0, 1, 0xB0, 1, 0, 0, 1, 0xB5, 2, 0, 0, 1, 0xB3, 3, 0, 0, 1, 0xB6, 4});
    EXPECT_EQ(Mpeg4Headers(f.data(), f.size()), bytes({0, 0, 1, 0xB0, 1, 0, 0, 1, 0xB5, 2}));
    // With no further start code to end the copy, only the first 6 of these 10 bytes are expected
    // back.
    auto g = bytes({0, 0, 1, 0x20, 5, 6, 7, 8, 9, 10});
    EXPECT_EQ(Mpeg4Headers(g.data(), g.size()), bytes({0, 0, 1, 0x20, 5, 6}));
    auto h = bytes({1, 2, 3, 4});
    EXPECT_TRUE(Mpeg4Headers(h.data(), h.size()).empty());
}

// The first access unit of real encoder output yields a configuration the
// decoder sets itself up from.
TEST(ParameterSets, EncoderOutput) {
    cvn::testing::ClipCache clips;
    for (ClipCodec codec : {ClipCodec::H264, ClipCodec::H265, ClipCodec::MPEG4}) {
        // The reference points into the clip cache, and so does p below, so the cache has to
        // outlive both.
        const auto& clip = clips.get({.codec = codec, .width = 176, .height = 144, .frames = 2, .rate = 25, .b_frames = 0, .extra = ""});
        const std::string& first = clip.frames.at(0);
        const auto* p = reinterpret_cast<const std::uint8_t*>(first.data());
        std::vector<std::uint8_t> config =
            codec == ClipCodec::H264   ? first_group(H264ParameterSetGroups(p, first.size()))
            : codec == ClipCodec::H265 ? first_group(H265ParameterSetGroups(p, first.size()))
                                       : Mpeg4Headers(p, first.size());
        const char* name = cvn::testing::clip_codec_name(codec);
        ASSERT_FALSE(config.empty()) << name;
        const int format = codec == ClipCodec::H264   ? cvn::kalvor::KLR_FORMAT_H264
                           : codec == ClipCodec::H265 ? cvn::kalvor::KLR_FORMAT_H265
                                                      : cvn::kalvor::KLR_FORMAT_MPEG4;
        cvn::kalvor::CVN_Kalvor* d = cvn::kalvor::CreateKalvor(format);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->Initialize(config.data(), static_cast<int>(config.size()), cvn::kalvor::KLR_COLOR_YV12, 0, 0),
                  cvn::kalvor::KLR_SUCCESS)
            << name;
        // No frame has been decoded at this point, so the 176 x 144 can only come from the
        // configuration bytes.
        BITMAPINFO bi{};
        d->GetBitmapInfo(&bi);
        EXPECT_EQ(bi.bmiHeader.biWidth, 176) << name;
        EXPECT_EQ(bi.bmiHeader.biHeight, 144) << name;
        cvn::kalvor::DeleteDecoder(d);
    }
}

}  // namespace
