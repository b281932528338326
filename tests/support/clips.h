// Test video: short clips made with the ffmpeg CLI, elementary streams cut
// into whole frames as a camera parser would deliver them, and libavcodec's
// own decode of a clip for comparison.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <cvnkit/frameformat.h>

#include "testsupport.h"

namespace cvn::testing {

enum class ClipCodec { H264, H265, MPEG4, H263, H263P, MJPEG, MPEG2 };

// "h264", "h265", "mpeg4", "h263", "h263p", "mjpeg", "mpeg2".
const char* clip_codec_name(ClipCodec codec);

struct ClipRecipe {
    ClipCodec codec = ClipCodec::H264;
    int width = 176;
    int height = 144;
    int frames = 5;
    int rate = 25;
    int b_frames = 0;
    // More ffmpeg output options, e.g. "-pix_fmt yuv422p" or "-g 2"; they
    // come after the defaults, so they win.
    std::string extra;
};

// Makes a raw elementary stream of testsrc2 pictures in `dir` and returns
// its path. Throws std::runtime_error with ffmpeg's output on failure.
std::string make_clip(const TempDir& dir, const ClipRecipe& recipe);
// The same for many clips with one ffmpeg run (starting ffmpeg costs more
// than encoding a small clip); paths in the order of the specs.
std::vector<std::string> make_clips(const TempDir& dir, const std::vector<ClipRecipe>& specs);

// One compressed frame per entry, start codes and markers included.
std::vector<std::string> split_h264(const std::string& stream);   // access units
std::vector<std::string> split_h265(const std::string& stream);   // access units
std::vector<std::string> split_mpeg4(const std::string& stream);  // headers + VOP
std::vector<std::string> split_mpeg2(const std::string& stream);  // headers + picture
std::vector<std::string> split_h263(const std::string& stream);   // pictures
std::vector<std::string> split_mjpeg(const std::string& stream);  // SOI..EOI
std::vector<std::string> split_frames(ClipCodec codec, const std::string& stream);

// The decoder configuration a live view keeps for a codec: H.264 the SPS
// and PPS units at the start of the first frame, H.265 its VPS, SPS, PPS and
// prefix SEI units (empty when the frame starts otherwise); MPEG-4 the
// headers before the first group of VOPs or VOP; every other codec the whole
// first frame.
std::string decoder_config(ClipCodec codec, const std::vector<std::string>& frames);

// A picture as libavcodec decoded it, in its own pixel format, each plane
// packed without line padding.
struct RefPicture {
    int width = 0;
    int height = 0;
    int format = -1;       // AVPixelFormat
    int color_range = 0;   // AVColorRange
    int colorspace = 2;    // AVColorSpace
    std::vector<std::string> planes;
    std::vector<int> plane_bytes_per_line;
    std::vector<int> plane_lines;
};

// ffmpeg's own decode of a clip file as packed bgr24 pictures (the CLI's
// libswscale conversion), one string of width * height * 3 bytes each.
std::vector<std::string> ffmpeg_bgr24(const std::string& clip, int width, int height);

// Every picture of a clip file in display order, decoded with libavformat
// and libavcodec at their defaults on one thread (flushed at the end).
std::vector<RefPicture> reference_decode(const std::string& path);

// Where the samples of each plane of an output picture lie in its buffer
// (frameformat.h): one plane for the packed codes; Y, V, U for YV12.
struct PlaneRegion {
    std::size_t offset, stride, bytes_per_row, rows;
};
std::vector<PlaneRegion> plane_regions(const cvn::frame::Layout& layout);
// The samples of each plane of an output picture, packed without padding.
std::vector<std::string> output_planes(const std::uint8_t* buffer, const cvn::frame::Layout& layout);

// A reference picture as an output code should hold it, planes as
// output_planes gives them: libswscale's conversion (bilinear, range from
// the picture, the given colour matrix; YUV output keeps the picture's
// range), except that 8-bit 4:2:0 into YV12 is the planes themselves.
std::vector<std::string> swscale_output_planes(const RefPicture& picture, std::uint32_t code, int colorspace);
std::vector<std::string> reference_output_planes(const RefPicture& picture, std::uint32_t code);
// Largest difference of two samples at the same place; 1 << 20 when the
// plane sets differ in shape.
int max_plane_difference(const std::vector<std::string>& a, const std::vector<std::string>& b);

// A clip cut into frames, with its decoder configuration and reference decode.
struct DecodedClip {
    std::string path;
    std::vector<std::string> frames;
    std::string config;  // decoder_config()
    std::vector<RefPicture> pictures;
};

// Clips made on first use and kept for the cache's lifetime. prepare()
// makes all the clips a test binary needs with one ffmpeg run.
class ClipCache {
public:
    void prepare(const std::vector<ClipRecipe>& specs);
    const DecodedClip& get(const ClipRecipe& recipe);

private:
    static std::string key(const ClipRecipe& recipe);
    TempDir dir_;
    std::map<std::string, DecodedClip> clips_;
};

}  // namespace cvn::testing
