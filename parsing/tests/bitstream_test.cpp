// The Sony bitstream cutters on elementary streams made by ffmpeg: fed in
// blocks of any size, their frames are ffprobe's packets (same offsets, same
// sizes), and key frames are marked as such.
#include "CiscoMJPGSnedra.h"
#include "MobotixMxPEG.h"
#include "cutter_feed.h"

#include <gtest/gtest.h>

#include <sstream>

#include "testsupport.h"

namespace cvn::snedra {
namespace {

using namespace cvn::tarnel;
using namespace cvn::parsertest;

// One ffprobe packet: its byte range in the elementary stream and whether ffprobe flags it as a
// key frame.
struct Packet {
    std::size_t pos = 0, size = 0;
    bool key = false;
};

// Runs ffprobe on the file and parses one CSV line per packet; lines without two commas are
// skipped. The exit status is not looked at, so callers check the number of packets instead.
std::vector<Packet> ffprobe_packets(const std::string& path) {
    auto r = cvn::testing::run_command("ffprobe -v error -select_streams v -show_entries packet=pos,size,flags -of "
                                       "csv=p=0 " + path);
    std::vector<Packet> out;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        // size,pos,flags
        Packet p;
        // When there is no first comma, c1 + 1 wraps to 0 and the second search also finds
        // nothing, so the check below catches both.
        std::size_t c1 = line.find(','), c2 = line.find(',', c1 + 1);
        if (c1 == std::string::npos || c2 == std::string::npos) continue;
        p.size = std::stoul(line.substr(0, c1));
        p.pos = std::stoul(line.substr(c1 + 1, c2 - c1 - 1));
        p.key = line.find('K', c2) != std::string::npos;
        out.push_back(p);
    }
    return out;
}

// One encoder setup. The codec is what the fake streamer reports; name and ext form the file name,
// and name also labels the test instance.
struct Elementary {
    const char* name;
    int codec;
    const char* encode;  // ffmpeg output options
    const char* ext;
};

class SonyBitstream : public ::testing::TestWithParam<Elementary> {
protected:
    // The directory is shared by all instances of the suite, so each writes a file under its own
    // name.
    static void SetUpTestSuite() { dir_ = new cvn::testing::TempDir; }
    static void TearDownTestSuite() { delete dir_; }
    static cvn::testing::TempDir* dir_;
};
cvn::testing::TempDir* SonyBitstream::dir_ = nullptr;

// Encodes a test clip, takes ffprobe's packet list as the reference and feeds the same bytes
// through a new parser for each way of splitting them. Frame sizes, bytes and key marking must
// agree every time.
TEST_P(SonyBitstream, FramesAreFfprobesPacketsWhateverTheBlockSizes) {
    const Elementary& e = GetParam();
    const std::string path = dir_->file(std::string(e.name) + "." + e.ext);
    auto r = cvn::testing::run_command("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=352x288:rate=25 "
                                       "-frames:v 40 " + std::string(e.encode) + " " + path);
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string stream = cvn::testing::read_file(path);
    const auto packets = ffprobe_packets(path);
    // Also keeps packets.size() - 1 below from wrapping around on an empty list.
    ASSERT_GE(packets.size(), 30u);
    struct Split {
        std::vector<std::size_t> sizes;
        unsigned seed;
    } splits[] = {{{1}, 0}, {{7, 3, 4096}, 0}, {{}, 11}, {{}, 12}};
    // One-byte blocks split every start code across calls, the 7, 3, 4096 cycle mixes tiny and
    // large blocks, and the entries without sizes use random ones from their seed.
    for (auto& split : splits) {
        SCOPED_TRACE(split.sizes.empty() ? "random " + std::to_string(split.seed) : "cycle");
        FakeStreamer streamer(TSK_BITSTREAM, e.codec, 0, 0);
        CVN_Snedra* parser = CreateSnedra(&streamer, 0);
        ASSERT_NE(parser, nullptr);
        Sink sink(parser);
        feed_blocks(streamer, stream, nullptr, split.sizes, split.seed, 5000);
        // The last frame ends only with the start code of a next one.
        ASSERT_TRUE(sink.wait(packets.size() - 1)) << sink.count() << " of " << packets.size();
        auto frames = sink.frames();
        // Stops one short of the packet list, because the final picture has no start code after it
        // and is not delivered.
        for (std::size_t k = 0; k + 1 < packets.size(); ++k) {
            ASSERT_EQ(frames[k].data.size(), packets[k].size) << "frame " << k;
            ASSERT_EQ(frames[k].data, stream.substr(packets[k].pos, packets[k].size)) << "frame " << k;
            if (packets[k].key) {
                // Types 0 and 1 both count as key frames: 0 is a key frame that comes with its
                // parameter sets or sequence headers, 1 one without them.
                EXPECT_LE(frames[k].sampletype, 1) << "key frame " << k;
            } else {
                EXPECT_GE(frames[k].sampletype, 2) << "frame " << k;
            }
        }
        // The stream opens with its parameter sets, which must be joined to the first IDR slice
        // rather than delivered as frames of their own.
        if (e.codec == TC_H264) EXPECT_EQ(frames[0].sampletype, 0) << "SPS, PPS and IDR: one frame of type 0";
        parser->Stop();
        DeleteSnedra(parser);
    }
}

// The H.264 cutter delivers after each slice piece, so its frames match ffprobe's packets only
// while a picture is a single slice. A GOP limit of 12 puts several key frames into the 40
// pictures.
INSTANTIATE_TEST_SUITE_P(
    Codecs, SonyBitstream,
    ::testing::Values(
        Elementary{"h264", TC_H264, "-c:v libx264 -threads 1 -g 12 -bf 0 -x264-params sliced-threads=0 -f h264", "h264"},
        Elementary{"mpeg4", TC_MPEG4, "-c:v mpeg4 -g 12 -bf 0 -f m4v", "m4v"},
        Elementary{"mpeg2", TC_MPEG2, "-c:v mpeg2video -g 12 -bf 0 -f mpeg2video", "m2v"}),
    [](const auto& info) { return std::string(info.param.name); });

// Wraps each encoded picture in a multipart header and checks that the parser returns exactly the
// picture's bytes, without header or boundary.
TEST(SonyH263, MultipartPicturesAreCutBetweenTheirHeaderAndTheBoundary) {
    cvn::testing::TempDir dir;
    const std::string path = dir.file("a.h263");
    auto r = cvn::testing::run_command("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=352x288:rate=25 "
                                       "-frames:v 30 -c:v h263 -g 10 -f h263 " + path);
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string es = cvn::testing::read_file(path);
    const auto packets = ffprobe_packets(path);
    ASSERT_GE(packets.size(), 20u);
    std::string body;
    // The header's last bytes, "jpeg" and an empty line, are the start marker that SonyH263Snedra
    // looks for; the next part's boundary is the end marker.
    for (auto& p : packets) body += "--myboundary\r\nContent-Type: image/jpeg\r\n\r\n" + es.substr(p.pos, p.size);
    // The closing boundary ends the last picture too, so here all packets are expected and not one
    // fewer.
    body += "--myboundary";
    FakeStreamer streamer(TSK_BITSTREAM, TC_H263, 0, 0);
    CVN_Snedra* parser = CreateSnedra(&streamer, 0);
    Sink sink(parser);
    feed_blocks(streamer, body, nullptr, {}, 5, 3000);
    ASSERT_TRUE(sink.wait(packets.size()));
    auto frames = sink.frames();
    for (std::size_t k = 0; k < packets.size(); ++k) {
        ASSERT_EQ(frames[k].data, es.substr(packets[k].pos, packets[k].size)) << k;
        // ffprobe marks every H.263 packet a key: intra pictures come every 10.
        EXPECT_EQ(frames[k].sampletype, k % 10 == 0 ? 1 : 2) << k;
    }
    parser->Stop();
    DeleteSnedra(parser);
}

// A vendor block is "MJPG" plus 44 bytes, 48 in all. The picture has 2 + 100 + 48 + 50 + 48 + 30 +
// 2 = 280 bytes, and 184 remain once both blocks are cut out.
TEST(CiscoCutter, TwoVendorBlocksMakeThePicture96BytesShorter) {
    std::string pic("\xFF\xD8", 2);
    pic += std::string(100, 'a') + "MJPG" + std::string(44, 'v') + std::string(50, 'b') + "MJPG" +
           std::string(44, 'w') + std::string(30, 'c');
    pic += std::string("\xFF\xD9", 2);
    std::string clean("\xFF\xD8", 2);
    clean += std::string(100, 'a') + std::string(50, 'b') + std::string(30, 'c') + std::string("\xFF\xD9", 2);
    FakeStreamer streamer(TSK_CISCO_MJPEG, TC_JPEG, 0, 0);
    CVN_Snedra* parser = CreateSnedra(&streamer, 0);
    ASSERT_NE(dynamic_cast<CiscoMJPGSnedra*>(parser), nullptr);
    Sink sink(parser);
    // In three-byte blocks the four-byte "MJPG" mark never arrives whole in one call. Sending the
    // picture twice shows that cutting works again for the second one.
    feed_blocks(streamer, pic + pic, nullptr, {3});
    ASSERT_TRUE(sink.wait(2));
    EXPECT_EQ(sink.frames()[0].data.size(), pic.size() - 96);
    EXPECT_EQ(sink.frames()[0].data, clean);
    parser->Stop();
    DeleteSnedra(parser);
    // A block that would run past the picture stays.
    std::string tail = "xxMJPGyy";
    // Only 6 bytes are left from the mark to the end, fewer than the 48 of a block, so the length
    // comes back unchanged as 8.
    EXPECT_EQ(CiscoMJPGSnedra::remove_blocks(reinterpret_cast<std::uint8_t*>(tail.data()), 8), 8);
}

// No data is fed; only the reported format is checked. It is MxPEG at first and becomes JPEG once
// the user format is set to unknown.
TEST(MxpegCutter, ReportsMxpegOnlyWithTheFactoryFlag) {
    FakeStreamer streamer(TSK_MXPEG, TC_MXPEG, 0, 0);
    CVN_Snedra* parser = CreateSnedra(&streamer, 0);
    ASSERT_NE(dynamic_cast<MobotixMxPEG*>(parser), nullptr);
    EXPECT_EQ(parser->GetSampleFormat(), KLR_VF_MxPEG);
    parser->SetUserSampleFormat(KLR_VF_UNKNOWN);
    EXPECT_EQ(parser->GetSampleFormat(), KLR_VF_JPG);
    parser->Stop();
    DeleteSnedra(parser);
}

}  // namespace
}  // namespace cvn::snedra
