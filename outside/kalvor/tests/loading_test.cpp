// FFmpeg is loaded by the first frame that needs it: a JPEG stream that
// libjpeg-turbo decodes leaves libavcodec unmapped, an H.264 stream maps
// it. The decoding runs in kalvor_loading_probe, which links no FFmpeg.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clips.h"
#include "testsupport.h"

namespace {

using cvn::testing::ClipCodec;
using cvn::testing::ClipRecipe;

// One stream and what the probe must report for it. The codec and extra fields shape the generated
// clip, format is the probe's first argument, and the libavcodec and info fields are matched
// against the text after "libavcodec=" and "info=" in its output.
struct Row {
    const char* name;
    ClipCodec codec;
    const char* format;
    std::string extra;
    const char* libavcodec;
    const char* info;  // what the stream's description starts with
};

// Each row runs the probe as a process of its own, because a library that one stream maps would
// still show in /proc/self/maps for the next.
TEST(KalvorLoading, OnlyAFrameThatNeedsLibavcodecLoadsIt) {
    const std::vector<Row> rows = {
        {"4:2:0 JPEG, libjpeg-turbo's", ClipCodec::MJPEG, "jpeg", "", "absent", "JPEG Baseline 176x144"},
        {"4:2:2 JPEG, libavcodec's", ClipCodec::MJPEG, "jpeg", "-pix_fmt yuvj422p", "mapped", "JPEG Baseline 176x144"},
        {"H.264", ClipCodec::H264, "h264", "", "mapped", "H.264 "},
    };
    cvn::testing::TempDir dir;
    std::vector<ClipRecipe> recipes;
    for (const Row& row : rows) recipes.push_back({row.codec, 176, 144, 4, 25, 0, row.extra});
    const std::vector<std::string> paths = cvn::testing::make_clips(dir, recipes);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        SCOPED_TRACE(rows[r].name);
        const auto frames = cvn::testing::split_frames(rows[r].codec, cvn::testing::read_file(paths[r]));
        ASSERT_EQ(frames.size(), 4u);
        // The size repeats the recipe's, since the probe allocates its YV12 buffer from these
        // arguments: 176 * 144 * 3 / 2 = 38016 bytes.
        std::string command = cvn::testing::binary_dir() + "/bin/kalvor_loading_probe " + rows[r].format + " 176 144";
        const std::string config = dir.file(std::to_string(r) + "-config");
        cvn::testing::write_file(config, cvn::testing::decoder_config(rows[r].codec, frames));
        command += " " + config;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            // The row number keeps the rows' files apart in the shared directory: row 1 writes
            // 1-config and 1-0 to 1-3.
            const std::string path = dir.file(std::to_string(r) + "-" + std::to_string(i));
            cvn::testing::write_file(path, frames[i]);
            command += " " + path;
        }
        const auto result = cvn::testing::run_command(command);
        ASSERT_EQ(result.status, 0) << result.out;
        // The probe exits with 0 even when frames fail to decode, so the counts have to be read
        // from its output. The space after the 4 keeps a longer number such as 40 from matching.
        EXPECT_NE(result.out.find("initialize=0 decoded=4 "), std::string::npos) << result.out;
        EXPECT_NE(result.out.find(std::string("libavcodec=") + rows[r].libavcodec), std::string::npos) << result.out;
        EXPECT_NE(result.out.find(std::string("info=") + rows[r].info), std::string::npos) << result.out;
    }
}

}  // namespace
