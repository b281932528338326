// The relay parser: header lines, time stamps and frame types; and a
// two-hop relay through the relay host whose pictures decode to the
// camera's own MD5s while its audio parts arrive beside them.
#include "DispatcherParser.h"
#include "cutter_feed.h"

#include <gtest/gtest.h>

#include <thread>

#include "framemd5.h"
#include "httppeers.h"

namespace cvn::snedra {
namespace {

using namespace cvn::tarnel;
using namespace cvn::parsertest;
using namespace std::chrono_literals;

struct Relay {
    FakeStreamer streamer{TSK_BITSTREAM, TC_H264, 0, 1000};
    CVN_Snedra* parser;
    std::unique_ptr<Sink> sink;
    // The codec and the dispatcher flag are set before CreateSnedra sees the streamer, as they
    // describe the stream it is to parse. The member initialiser's TC_H264 is just a placeholder
    // until then.
    explicit Relay(int codec) {
        streamer.props().videocodec = codec;
        streamer.props().dispatcher = 1;
        parser = CreateSnedra(&streamer, 0);
        sink = std::make_unique<Sink>(parser);
    }
    ~Relay() {
        parser->Stop();
        DeleteSnedra(parser);
    }
    // One call hands over one complete part. The cast only satisfies raw(), which takes a
    // non-const pointer.
    void part(const std::string& bytes) { streamer.raw(nullptr, const_cast<char*>(bytes.data()), static_cast<int>(bytes.size())); }
};

// The lengths are given because the start code begins with NULs, which would end a C string at
// once. The low five bits of the byte after it are the H.264 unit type: 0x67 gives 7, a sequence
// parameter set.
const std::string kSps = std::string("\0\0\0\1\x67\x42\xC0\x1E\xDA\x02\x80\xBF\xE5", 13);
// 0x41 gives type 1, a slice of a picture that is not an IDR.
const std::string kP = std::string("\0\0\0\1\x41\x9A\x02\x03\x04\x05\x06\x07", 12);

TEST(RelayParser, TakesTheTimestampHeaderAndDropsTheHeaderLines) {
    // Delivered stamps count from the first frame (the paced buffer rebases
    // them, and takes steps of more than a second out of the time line).
    Relay r(TC_H264);
    r.part("Content-Type: image/h264\r\nx-cvn-timestamp: 1000\r\n\r\n" + kSps);
    r.part("Content-Type: image/h264\r\nx-cvn-timestamp: 1500\r\n\r\n" + kSps);
    r.part(kSps);  // no header lines: delivered whole
    ASSERT_TRUE(r.sink->wait(3));
    auto f = r.sink->frames();
    EXPECT_EQ(f[0].data, kSps);
    // Only the difference is compared: 1500 - 1000 = 500 holds whatever base the buffer subtracts.
    EXPECT_EQ(f[1].timestamp - f[0].timestamp, 500);
    EXPECT_EQ(f[0].sampletype, 0) << "an SPS starts decoding";
    EXPECT_EQ(f[2].data, kSps);
}

// The bits decide, not the length: in H.265 0x40 is type 32, a parameter set, and 0x02 is type 1,
// an ordinary picture. In MPEG-4 the top two bits after B6 are 00 for 0x10 (I) and 01 for 0x50
// (P). In MPEG-2 0x0F carries coding type 1 (I) and 0x17 type 2 (P). The last row has the same
// 0x65 as the second but only five bytes, and must count as needing a reference.
TEST(RelayParser, PicturesThatNeedAReferenceDoNotSurviveAResynchronisation) {
    struct Case {
        int format;
        std::string picture;
        int type;
    } cases[] = {
        {KLR_VF_H264, kSps, 0},
        {KLR_VF_H264, std::string("\0\0\0\1\x65\x88\x84\x21\x22\x23\x24", 11), 1},
        {KLR_VF_H264, kP, 3},
        {KLR_VF_H265, std::string("\0\0\0\1\x40\x01\x0C\x01\xFF\xFF\x01", 11), 0},
        {KLR_VF_H265, std::string("\0\0\0\1\x02\x01\xD0\x01\xFF\xFF\x01", 11), 3},
        {KLR_VF_MPEG4, std::string("\0\0\1\xB6\x10\x01\x02\x03\x04\x05\x06", 11), 1},
        {KLR_VF_MPEG4, std::string("\0\0\1\xB6\x50\x01\x02\x03\x04\x05\x06", 11), 3},
        {KLR_VF_MPEG2, std::string("\0\0\1\0\x00\x0F\xFF\xF8\x01\x02\x03", 11), 1},
        {KLR_VF_MPEG2, std::string("\0\0\1\0\x00\x17\xFF\xF8\x01\x02\x03", 11), 3},
        {KLR_VF_JPG, std::string("\xFF\xD8\xFF\xE0\0\0\0\0\0\0\0", 11), 0},
        {KLR_VF_H264, std::string("\0\0\0\1\x65", 5), 3},
    };
    // frame_type is called without a parser object, so these rows check the classification alone,
    // before any buffering.
    for (auto& c : cases)
        EXPECT_EQ(DispatcherParser::frame_type(c.format, reinterpret_cast<const std::uint8_t*>(c.picture.data()),
                                               static_cast<int>(c.picture.size())),
                  c.type)
            << c.format;
    // Delivered, a picture that needs its reference reports sample type 2.
    Relay r(TC_H264);
    r.part(kP);
    ASSERT_TRUE(r.sink->wait(1));
    EXPECT_EQ(r.sink->frames()[0].sampletype, 2);
}

TEST(RelayParser, HeaderLinesEndAtAnEmptyLineWhateverTheLineEnds) {
    // A picture that holds two line feeds is no header.
    const std::string binary = kP + "\n\n" + kP;
    // The third row mixes both line ends: the header line closes with LF and the empty line is
    // CRLF.
    const struct {
        std::string part;
        std::string picture;
        std::int64_t timestamp;
    } cases[] = {
        {"Content-Type: image/h264\r\nx-cvn-timestamp: 1000\r\n\r\n" + kSps, kSps, 1000},
        {"Content-Type: image/h264\nx-cvn-timestamp: 1200\n\n" + kSps, kSps, 1200},
        {"Content-Type: image/h264\nx-cvn-timestamp: 1400\n\r\n" + kSps, kSps, 1400},
        {"x-cvn-timestamp: 1600\r\n\r\n" + binary, binary, 1600},
        {binary, binary, 0},
    };
    for (const auto& c : cases) {
        // A fresh relay for each row makes its picture the first frame, so one row cannot disturb
        // the next. The timestamp only labels a failure here.
        Relay r(TC_H264);
        r.part(c.part);
        ASSERT_TRUE(r.sink->wait(1));
        const auto f = r.sink->frames();
        EXPECT_EQ(f[0].data, c.picture) << c.timestamp;
    }
    // The stamps themselves, relative to the first (the buffer rebases them).
    Relay r(TC_H264);
    for (const auto& c : cases) r.part(c.part);
    // All five parts go in, but only the first three are awaited and compared: 1200 - 1000 = 200
    // and 1400 - 1000 = 400.
    ASSERT_TRUE(r.sink->wait(3));
    const auto f = r.sink->frames();
    EXPECT_EQ(f[1].timestamp - f[0].timestamp, 200);
    EXPECT_EQ(f[2].timestamp - f[0].timestamp, 400);
}

TEST(RelayParser, AnUnreadableTimestampCountsAsZero) {
    Relay r(TC_H264);
    // The value is too large for 32 bits; the next is negative. Both pictures must still be
    // delivered, with the stamp as the only thing lost.
    r.part("x-cvn-timestamp: 99999999999999\r\n\r\n" + kSps);
    r.part("x-cvn-timestamp: -5\r\n\r\n" + kSps);
    ASSERT_TRUE(r.sink->wait(2));
    for (auto& f : r.sink->frames()) EXPECT_EQ(f.timestamp, 0);
}

// Two relay hosts between the client and lighttpd (Digest).
TEST(RelayPeers, ATwoHopRelayDeliversVideoAndAudio) {
    cvn::testing::TempDir dir;
    auto clip = cvn::testpeers::make_mjpeg_clip(dir, 320, 240, 12);
    ASSERT_EQ(clip.frames.size(), 12u);
    cvn::testpeers::Lighttpd camera("cam", "cam-pw");
    camera.add_stream("digest", clip.frames);
    cvn::testpeers::RelayHost near, far;
    CVN_Tarnel* s = CreateTarnel(TB_DISPATCHER, TT_HTTP_JPEG);
    std::mutex lock;
    std::vector<std::string> audio;
    // Captures nothing, so that it converts to a plain function pointer; the mutex and the list
    // come in through ctx. The bytes are copied into a string, so nothing here depends on the
    // buffer after the call.
    auto onAudio = [](void* ctx, void*, void* data, int n) {
        auto* a = static_cast<std::pair<std::mutex*, std::vector<std::string>*>*>(ctx);
        std::lock_guard l(*a->first);
        a->second->emplace_back(static_cast<char*>(data), static_cast<std::size_t>(n));
        return 0;
    };
    // Has to outlive the registration, as the callback dereferences it; it is unregistered before
    // the function ends.
    std::pair<std::mutex*, std::vector<std::string>*> actx{&lock, &audio};
    s->SetStreamControl(nullptr, nullptr);
    // The hosts are listed in the order of the path, nearest first, joined by a bar. The 6 is the
    // brand that reaches the far host, as its request shows below, while the near host is given
    // brand 2.
    s->SetDispatcher((near.entry() + "|" + far.entry()).c_str(), 6);
    s->SetHTTPProxy(nullptr);
    s->SetAudioRecivedCallback(onAudio, &actx);
    ASSERT_NE(s->Connect(camera.url("/digest/stream.py").c_str(), nullptr, "cam", "cam-pw", TF_VIDEO | TF_AUDIO, 5000),
              0)
        << near.requests() << far.requests();
    CVN_Snedra* parser = CreateSnedra(s, 0);
    // Proves that CreateSnedra picked the relay parser for this streamer, although the transport
    // is a JPEG one.
    ASSERT_NE(dynamic_cast<DispatcherParser*>(parser), nullptr);
    Sink sink(parser);
    s->Start();
    ASSERT_TRUE(sink.wait(clip.frames.size(), 20s)) << sink.count() << near.requests() << far.requests();
    std::vector<std::string> packets;
    std::vector<int> stamps;
    for (auto& f : sink.frames()) {
        packets.push_back(f.data);
        stamps.push_back(f.timestamp);
    }
    EXPECT_EQ(cvn::testing::decode_framemd5("mjpeg", packets).md5, clip.md5);
    // 40 ms between neighbours is 25 pictures a second. Differences are used because the stamps
    // count from the first frame.
    for (std::size_t i = 1; i < stamps.size(); ++i) EXPECT_EQ(stamps[i] - stamps[i - 1], 40) << i;
    {
        // The block ends the lock before the teardown, so an audio callback still waiting for it
        // can finish while the streamer disconnects.
        std::lock_guard l(lock);
        ASSERT_GE(audio.size(), clip.frames.size() - 1);
        EXPECT_NE(audio[0].find("audio/basic"), std::string::npos);
        // The audio callback receives the part with its header lines: the 4 skips CR LF CR LF, and
        // 160 bytes of sound remain.
        EXPECT_EQ(audio[0].substr(audio[0].find("\r\n\r\n") + 4).size(), 160u);
    }
    // The near host was asked for the far host's URL, the far one for the
    // camera with its credentials.
    EXPECT_NE(near.requests().find("\"url\": \"http://" + far.entry() + "/dispatcher.cgi?"), std::string::npos)
        << near.requests();
    // The camera's user and password are not in the fields for the near host's own target, which
    // is the far host.
    EXPECT_NE(near.requests().find("\"user\": \"\", \"password\": \"\", \"brand\": \"2\""), std::string::npos);
    EXPECT_NE(far.requests().find("\"user\": \"cam\", \"password\": \"cam-pw\", \"brand\": \"6\""), std::string::npos)
        << far.requests();
    // The parser stops first, then the streamer; the callbacks are cleared while the parser and
    // actx still exist, and the objects are deleted last.
    parser->Stop();
    s->Disconnect();
    s->SetVideoRecivedCallback(nullptr, nullptr);
    s->SetAudioRecivedCallback(nullptr, nullptr);
    DeleteSnedra(parser);
    DeleteTarnel(s);
}

}  // namespace
}  // namespace cvn::snedra
