// The Sony UDP streamer made by the factory for brand 8, transports 1 and 2,
// against a camera stand-in that answers the inquiry in single bytes and
// sends real ffmpeg clips as RTP over UDP: the requests it reads, frames
// that the parser the live view would make decode to ffmpeg's own per-frame
// MD5s, G.711 audio byte for byte, the stream events, and in a network
// namespace of the test's own the multicast join with its receiver reports
// and BYE.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

#include <cvnkit/byteio.h>

#include "SonyUDPstreamer.h"
#include "makerpeers.h"

namespace cvn::tarnel {
namespace {

using namespace makers;

constexpr const char* kGroup = "239.255.42.43";

struct SonyStub : StubPeer {
    int ucVideo, ucAudio;
    // The default ports are picked anew for each stub. A test passes 0 for a medium that the
    // camera should not offer. The base class is built before the members, so args() must be given
    // the parameters and not ucVideo and ucAudio, which have no value yet.
    SonyStub(const std::string& video, std::vector<std::string> extra = {},
             int ucVideo_ = cvn::testing::free_udp_port(), int ucAudio_ = cvn::testing::free_udp_port())
        : StubPeer("sony_stub.py", args(video, ucVideo_, ucAudio_, std::move(extra))),
          ucVideo(ucVideo_),
          ucAudio(ucAudio_) {}
    // Static because it runs before the object exists. The extra options come last, after the
    // fixed ones.
    static std::vector<std::string> args(const std::string& video, int v, int a, std::vector<std::string> extra) {
        std::vector<std::string> r = {"--video", video, "--uc-video-port", std::to_string(v), "--uc-audio-port",
                                      std::to_string(a)};
        r.insert(r.end(), extra.begin(), extra.end());
        return r;
    }
    std::string url(const std::string& path) const { return StubPeer::url("http", path); }
};

// One second of a 1 kHz tone as G.711 mu-law, by ffmpeg.
std::string mulaw_tone(const cvn::testing::TempDir& dir) {
    const std::string path = dir.file("tone.ul");
    // 8000 samples a second for one second at one byte each make 8000 bytes, the size that the
    // audio test insists on.
    auto r = cvn::testing::run_command("ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=1000:sample_rate=8000 "
                                       "-t 1 -c:a pcm_mulaw -f mulaw " + path);
    EXPECT_EQ(r.status, 0) << r.out;
    return path;
}

// The stream of the tests that need one to flow but compare no frames,
// made once: every ffmpeg run is seconds on a loaded machine.
const Clip& any_stream() {
    // Built on the first call, so a run whose selected tests do not need it never makes the clip.
    static const Clip clip(cvn::testing::ClipCodec::MPEG4);
    return clip;
}

struct StreamCase {
    const char* name;
    cvn::testing::ClipCodec codec;
    // What the user gives to Connect; it differs from uri because the streamer takes the codec out
    // and adds the port.
    const char* path;
    const char* uri;  // the video request the camera must see (%d: UcVideoPort)
    int streamkind;
    const char* decoder;
    std::vector<std::string> extra;
    int width = 176, height = 144;
};

class SonyStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(SonyStream, FactoryStreamerAsksThePortsAndDeliversFramesThatDecodeToTheSourcePictures) {
    const StreamCase& c = GetParam();
    Clip clip(c.codec, 8, c.width, c.height);
    // The shared options: the answer in single bytes, so that the reader must join its pieces, and
    // --hold, which goes with the signal sent below.
    std::vector<std::string> extra = {"--codec", c.codec == cvn::testing::ClipCodec::H264 ? "h264" : "mpeg4",
                                      "--piece", "1", "--hold"};
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    SonyStub stub(clip.path, extra);
    CVN_Tarnel* s = CreateTarnel(TB_SONY, TT_UDP_UNICAST);
    ASSERT_NE(dynamic_cast<SonyUDPstreamer*>(s), nullptr);
    FrameSink sink;
    s->SetStreamControl(&FrameSink::event, &sink);
    s->SetHTTPProxy(nullptr);
    ASSERT_NE(s->Connect(stub.url(c.path).c_str(), nullptr, "admin", "secret", TF_VIDEO, 5000), 0)
        << stub.log() << stub.errors();
    EXPECT_EQ(s->IsVideoEnabled(), 1);
    EXPECT_EQ(s->IsAudioEnabled(), 0);
    _tarnelproperties p;
    s->GetProperties(&p);
    EXPECT_EQ(p.streamkind, c.streamkind);
    EXPECT_EQ(p.videocodec, 0) << "the parser is chosen by the stream kind";
    // UDP does not resend, so a frame sent before the sink is ready would be missing from the
    // comparison. The helper is therefore given the signal to the held stub, to send when it is
    // ready.
    expect_frames_decode(s, sink, clip, c.decoder, [&] { stub.proc->signal(SIGUSR1); });
    // The whole list is compared, so a second start or an error fails too. Nothing in this body
    // closes the streamer: the check relies on the helper having stopped it before returning.
    EXPECT_EQ(sink.events, (std::vector<int>{SC_STARTED, SC_ENDED})) << "a requested stop ends with 18";
    const std::string log = stub.log();
    EXPECT_NE(log.find("\"method\": \"POST\", \"target\": \"/command/inquiry.cgi\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"body\": \"" + std::string(SonyUDPstreamer::kInquiryBody) + "\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"cache-control\": \"no-cache\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"authorization\": \"Basic YWRtaW46c2VjcmV0\""), std::string::npos) << log;
    char uri[128];
    // The case's uri is the format string, so it must hold exactly one %d, and any other percent
    // sign in it would have to be doubled.
    std::snprintf(uri, sizeof uri, c.uri, stub.ucVideo);
    // One unbroken match from the method to the first header, so the user agent must also be the
    // first header logged for this request.
    EXPECT_NE(log.find("\"method\": \"GET\", \"target\": \"" + std::string(uri) +
                       "\", \"headers\": {\"user-agent\": \"SNC ActiveX Viewer\""),
              std::string::npos)
        << log;
}

// In the H.264 case "/image1?videocodec=h264" loses its query, and the port is still joined with
// '&', giving "/image1&UdpPort=...". A speed setting stays in the request. Each case with another
// codec or kind needs its decoder name to match, since the frames are decoded with it.
INSTANTIATE_TEST_SUITE_P(
    Codecs, SonyStream,
    ::testing::Values(StreamCase{"mpeg4_rtp", cvn::testing::ClipCodec::MPEG4, "/image1?speed=25",
                                 "/image1?speed=25&UdpPort=%d", TSK_SONY_UDP, "mpeg4", {}},
                      StreamCase{"h264_bitstream", cvn::testing::ClipCodec::H264, "/image1?videocodec=h264",
                                 "/image1&UdpPort=%d", TSK_SONY_H264, "h264", {"--chunk", "700"}},
                      StreamCase{"mpeg4_after_datagrams_that_are_no_rtp", cvn::testing::ClipCodec::MPEG4,
                                 "/image2", "/image2&UdpPort=%d", TSK_SONY_UDP, "mpeg4", {"--bad-datagrams"}},
                      // Every datagram fits, however large: pictures of 720p in datagrams of 20 kB.
                      StreamCase{"mpeg4_in_datagrams_over_8_kb", cvn::testing::ClipCodec::MPEG4, "/image1",
                                 "/image1&UdpPort=%d", TSK_SONY_UDP, "mpeg4", {"--rtp-payload", "20000"}, 1280, 720}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SonyAudio, G711PayloadsReachTheAudioCallbackByteForByte) {
    cvn::testing::TempDir d;
    const std::string tone = mulaw_tone(d);
    const Clip& clip = any_stream();
    SonyStub stub(clip.path, {"--audio", tone, "--loop"});
    CVN_Tarnel* s = CreateTarnel(TB_SONY, TT_UDP_UNICAST);
    // Two sinks keep the media apart. The video sink also takes the events of both media, which is
    // why two starts and two ends are counted below.
    FrameSink video, audio;
    s->SetStreamControl(&FrameSink::event, &video);
    // This test needs to know only that video packets come, so the call used here is one whose
    // progress shows in video.audio, despite that name.
    s->SetVideoRecivedCallback(&FrameSink::audio_call, &video);
    s->SetAudioRecivedCallback(&FrameSink::raw, &audio);
    // There is no Start() after this: the data and the start events are expected from Connect
    // alone.
    ASSERT_NE(s->Connect(stub.url("/image1").c_str(), nullptr, nullptr, nullptr, TF_VIDEO | TF_AUDIO, 5000), 0);
    EXPECT_EQ(s->IsAudioEnabled(), 1);
    _tarnelproperties p;
    s->GetProperties(&p);
    EXPECT_EQ(p.audiocodec, TC_G711U);
    const std::string source = cvn::testing::read_file(tone);
    ASSERT_EQ(source.size(), 8000u);
    EXPECT_TRUE(audio.wait([&] { return audio.bytes.size() >= source.size(); }));
    EXPECT_TRUE(video.wait([&] { return video.audio > 0; })) << "video packets too";
    close_streamer(s);
    // With --loop more than one tone may have arrived, so only the first 8000 bytes are compared.
    // They must begin at the first byte of the tone, so a lost first packet would fail here.
    EXPECT_EQ(audio.bytes.substr(0, source.size()), source);
    std::lock_guard l(video.m);
    // Both media started and both ended by the request.
    EXPECT_EQ(std::count(video.events.begin(), video.events.end(), SC_STARTED), 2);
    EXPECT_EQ(std::count(video.events.begin(), video.events.end(), SC_ENDED), 2);
    // An error in place of a requested end would leave the count of ends short; this also rules
    // out an error in addition to them.
    EXPECT_EQ(std::count(video.events.begin(), video.events.end(), SC_ERROR), 0);
    EXPECT_NE(stub.log().find("\"target\": \"/audio?UdpMode=unicast&UdpPort=" + std::to_string(stub.ucAudio)),
              std::string::npos)
        << stub.log();
}

TEST(SonyStreamEnd, AKilledCameraEndsTheStreamWithAnError) {
    const Clip& clip = any_stream();
    SonyStub stub(clip.path, {"--loop"});
    CVN_Tarnel* s = CreateTarnel(TB_SONY, TT_UDP_UNICAST);
    // UDP learns nothing of the camera's end: the receive time-out tells.
    static_cast<SonyUDPstreamer*>(s)->SetReceiveTimeout(1500);
    FrameSink sink;
    s->SetStreamControl(&FrameSink::event, &sink);
    s->SetVideoRecivedCallback(&FrameSink::raw, &sink);
    ASSERT_NE(s->Connect(stub.url("/image1").c_str(), nullptr, nullptr, nullptr, TF_VIDEO, 5000), 0);
    s->Start();
    // Wait for data first, so that the error ends a stream that was really running and not one
    // that never began.
    ASSERT_TRUE(sink.wait([&] { return !sink.bytes.empty(); }));
    stub.proc->kill();
    EXPECT_TRUE(sink.wait([&] { return sink.ended() != 0; }));
    // The end event is what tells a lost camera from a requested stop, which gives SC_ENDED.
    EXPECT_EQ(sink.end_event(), SC_ERROR);
    close_streamer(s);
    EXPECT_EQ(sink.negative, 0);
}

TEST(SonyStreamEnd, ACallbackThatAsksToStopEndsTheStreamWith18) {
    const Clip& clip = any_stream();
    SonyStub stub(clip.path, {"--loop"});
    CVN_Tarnel* s = CreateTarnel(TB_SONY, TT_UDP_UNICAST);
    FrameSink sink;
    s->SetStreamControl(&FrameSink::event, &sink);
    // A return value other than 0 asks the streamer to stop. The lambda captures nothing, so it
    // converts to the plain callback pointer, and it needs no user pointer.
    s->SetVideoRecivedCallback([](void*, void*, void*, int) { return 1; }, nullptr);
    ASSERT_NE(s->Connect(stub.url("/image1").c_str(), nullptr, nullptr, nullptr, TF_VIDEO, 5000), 0);
    EXPECT_TRUE(sink.wait([&] { return sink.ended() != 0; }));
    EXPECT_EQ(sink.end_event(), SC_ENDED);
    // The stream has ended by itself, but the streamer must still be released.
    close_streamer(s);
}

TEST(SonyStreamEnd, DisconnectDuringConnectReturnsAndLeavesNothingRunning) {
    const Clip& clip = any_stream();
    // An answer sent in single bytes draws out the inquiry, which gives the disconnect time to
    // fall inside Connect.
    SonyStub stub(clip.path, {"--loop", "--piece", "1"});
    disconnect_during_connect(TB_SONY, TT_UDP_UNICAST, stub.url("/image1"));
}

TEST(SonyConnect, NoInquiryAnswerOrNoVideoPortFailsConnect) {
    // No camera answers here. The object lives to the end of the test, so the port number stays
    // taken while Connect tries it.
    const cvn::testing::BoundTcpPort closed;
    CVN_Tarnel* s = CreateTarnel(TB_SONY, TT_UDP_UNICAST);
    EXPECT_EQ(s->Connect(("http://127.0.0.1:" + std::to_string(closed.port()) + "/image1").c_str(), nullptr, nullptr, nullptr,
                         TF_VIDEO, 2000),
              0);
    // A failed Connect leaves an object that can still be asked for its state and that the caller
    // must still delete.
    EXPECT_EQ(s->IsVideoEnabled(), 0);
    DeleteTarnel(s);
    const Clip& clip = any_stream();
    // Here the inquiry is answered, but both ports are 0, so Connect has to fail on the content of
    // the answer.
    SonyStub stub(clip.path, {}, 0, 0);
    s = CreateTarnel(TB_SONY, TT_UDP_UNICAST);
    EXPECT_EQ(s->Connect(stub.url("/image1").c_str(), nullptr, nullptr, nullptr, TF_VIDEO, 2000), 0);
    DeleteTarnel(s);
    EXPECT_EQ(stub.log().find("\"method\": \"GET\""), std::string::npos) << "no video request without a port";
}

TEST(SonyConnect, AudioThatTheCameraDoesNotOfferLeavesAudioOffAndVideoRunning) {
    const Clip& clip = any_stream();
    // A real video port with an audio port of 0: the camera offers video only.
    SonyStub stub(clip.path, {"--loop"}, cvn::testing::free_udp_port(), 0);
    CVN_Tarnel* s = CreateTarnel(TB_SONY, TT_UDP_UNICAST);
    FrameSink sink;
    s->SetStreamControl(&FrameSink::event, &sink);
    s->SetVideoRecivedCallback(&FrameSink::raw, &sink);
    // Audio was asked for and is missing, yet Connect reports success, so a caller has to look at
    // IsAudioEnabled() to learn of it.
    ASSERT_NE(s->Connect(stub.url("/image1").c_str(), nullptr, nullptr, nullptr, TF_VIDEO | TF_AUDIO, 5000), 0);
    EXPECT_EQ(s->IsAudioEnabled(), 0);
    EXPECT_EQ(s->IsVideoEnabled(), 1);
    EXPECT_TRUE(sink.wait([&] { return sink.bytes.size() > 1000; }));
    close_streamer(s);
    // One start and one end, where the test with both media gets two of each: a medium that is not
    // offered sends no events.
    EXPECT_EQ(sink.events, (std::vector<int>{SC_STARTED, SC_ENDED}));
    EXPECT_EQ(stub.log().find("/audio"), std::string::npos) << "no audio request without an audio port";
}

TEST(SonySettings, EachSettingIsReadWhereTheTextFirstHoldsItsName) {
    // The search for "UcVideoPort" stops at "UcVideoPort1=6001", so both names read 6001 and the
    // later 6000 is not used. With the two settings in the other order UcVideoPort would be 6000.
    // A name that is absent, such as UcVideoPort2, gives 0.
    auto s = SonyUDPstreamer::parse_settings(
        "UcVideoPort1=6001&UcVideoPort=6000&McAddress=239.1.2.3&McVideoPort=7000&McAudioPort=7002");
    EXPECT_EQ(s.UcVideoPort, 6001) << "a longer name that begins with it comes first";
    EXPECT_EQ(s.UcVideoPort1, 6001);
    EXPECT_EQ(s.UcVideoPort2, 0);
    EXPECT_EQ(s.UcAudioPort, 0);
    EXPECT_EQ(s.McAddress, "239.1.2.3");
    EXPECT_EQ(s.McVideoPort, 7000);
    EXPECT_EQ(s.McAudioPort, 7002);
    // The 19 digits are cut to 15, the length of the longest dotted IPv4 address. A value that
    // does not begin with a digit gives 0, the same as a missing setting, so the two cannot be
    // told apart afterwards.
    s = SonyUDPstreamer::parse_settings("McAddress=1234567890123456789&UcVideoPort=x1&UcAudioPort");
    EXPECT_EQ(s.McAddress, "123456789012345") << "at most 15 characters";
    EXPECT_EQ(s.UcVideoPort, 0);
    EXPECT_EQ(s.UcAudioPort, 0) << "no '=' after the name";
    EXPECT_EQ(SonyUDPstreamer::parse_settings("").McAddress, "");
}

TEST(SonySettings, VideoRequestsAndMulticastPortsFollowThePath) {
    struct Row {
        const char* path;
        bool unicast;
        const char* uri;
        int kind;
    };
    // The request is cut where the codec setting begins, together with the '?' or '&' before it,
    // so the "&x=1" behind it is lost as well. If nothing stands before it, the request is empty.
    // The port is passed for every row but appears only in the unicast ones.
    const Row rows[] = {
        {"/image1?videocodec=h264", false, "/image1", TSK_SONY_H264},
        {"/image1?speed=5&videocodec=h264&x=1", true, "/image1?speed=5&UdpPort=5004", TSK_SONY_H264},
        {"/image1", true, "/image1&UdpPort=5004", TSK_SONY_UDP},
        {"/image2?speed=5", false, "/image2?speed=5", TSK_SONY_UDP},
        {"videocodec=h264", false, "", TSK_SONY_H264},
    };
    for (const Row& r : rows) {
        auto v = SonyUDPstreamer::video_request(r.path, r.unicast, 5004);
        EXPECT_EQ(v.uri, r.uri) << r.path;
        EXPECT_EQ(v.streamkind, r.kind) << r.path;
    }
    // A request is limited to 127 characters, and a longer path is cut without an error.
    EXPECT_EQ(SonyUDPstreamer::video_request(std::string(300, 'a'), false, 0).uri.size(), 127u);
    SonyUDPstreamer::Settings s;
    // Three different values, so that a port taken from the wrong field shows. /image1 picks
    // McVideoPort1, /image2 picks McVideoPort2 whatever query follows, and other paths fall back
    // to McVideoPort.
    s.McVideoPort = 1;
    s.McVideoPort1 = 2;
    s.McVideoPort2 = 3;
    EXPECT_EQ(SonyUDPstreamer::multicast_video_port("/image2?x", s), 3);
    EXPECT_EQ(SonyUDPstreamer::multicast_video_port("/image1", s), 2);
    EXPECT_EQ(SonyUDPstreamer::multicast_video_port("/mpeg4", s), 1);
}

TEST(SonyPackets, ReportsAndByeHaveTheirRfc3550Layout) {
    std::uint8_t rr[SonyUDPstreamer::kReportSize];
    SonyUDPstreamer::receiver_report(0x01020304, 0xBEEF, rr);
    // The length field counts 32-bit words less one, so 7 means (7 + 1) * 4 = 32 bytes. The
    // sender's own SSRC stays 0, the reported SSRC follows in network order, and 0xBEEF fills the
    // low half of the highest sequence number. The initialiser leaves the last 12 bytes 0, so the
    // loss, jitter and timing fields there must be 0 too.
    std::uint8_t want[32] = {0x81, 0xC9, 0x00, 0x07, 0, 0, 0, 0, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0xBE, 0xEF};
    EXPECT_EQ(0, std::memcmp(rr, want, sizeof want));
    std::uint8_t b[SonyUDPstreamer::kByeSize];
    SonyUDPstreamer::bye(b);
    // Length 1 means (1 + 1) * 4 = 8 bytes, with the same SSRC of 0 as in the report.
    const std::uint8_t wantBye[8] = {0x81, 0xCB, 0x00, 0x01, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(b, wantBye, sizeof wantBye));
}

TEST(SonyPackets, NothingIsTakenFromADatagramShorterThanItsHeader) {
    struct Row {
        std::vector<std::uint8_t> d;
        bool ok;
        int header, payload;
    };
    // The base that the accepted rows are made from: version 2, sequence 0x1234, SSRC 0xAA000000,
    // a header of 12 bytes and 8 bytes of payload.
    std::vector<std::uint8_t> good(20, 0);
    good[0] = 0x80;
    good[2] = 0x12;
    good[3] = 0x34;
    good[8] = 0xAA;
    std::vector<std::uint8_t> csrc = good;
    // One CSRC entry adds 4 bytes: the header grows to 16 and the payload shrinks to 4.
    csrc[0] = 0x81;
    std::vector<std::uint8_t> tooManyCsrc = good;
    // Three entries would need a header of 12 + 3 * 4 = 24 bytes, more than the 20 there are.
    tooManyCsrc[0] = 0x83;
    std::vector<std::uint8_t> padded = good;
    // The padding bit is set and the last byte says 3, so 8 - 3 = 5 bytes of payload remain.
    padded[0] = 0xA0;
    padded[19] = 3;
    // The rows of 11 and 12 bytes mark the limit: 12 is accepted with an empty payload. The empty
    // row must be refused before a byte is read, since its data pointer may be null. The last row
    // has the right length but version 1.
    const Row rows[] = {
        {{}, false, 0, 0},
        {std::vector<std::uint8_t>(good.begin(), good.begin() + 11), false, 0, 0},
        {std::vector<std::uint8_t>(good.begin(), good.begin() + 12), true, 12, 0},
        {good, true, 12, 8},
        {csrc, true, 16, 4},
        {tooManyCsrc, false, 0, 0},
        {padded, true, 12, 5},
        {std::vector<std::uint8_t>{0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false, 0, 0},
    };
    for (const Row& r : rows) {
        SonyUDPstreamer::Datagram g;
        ASSERT_EQ(SonyUDPstreamer::read_datagram(r.d.data(), static_cast<int>(r.d.size()), g), r.ok) << r.d.size();
        // The fields of a refused datagram are not checked, so the zeros in those rows mean
        // nothing.
        if (!r.ok) continue;
        EXPECT_EQ(g.header, r.header);
        EXPECT_EQ(g.payload, r.payload);
        // The same for all accepted rows, because they are copies of one datagram; a new row has
        // to keep these bytes.
        EXPECT_EQ(g.sequence, 0x1234);
        EXPECT_EQ(g.ssrc, 0xAA000000u);
    }
}

// Multicast in a network namespace of the test's own.
bool inside() { return cvn::testing::in_test_netns(); }

TEST(SonyMulticast, InOwnNetworkNamespace) {
    if (inside()) GTEST_SKIP() << "the outer run only";
    if (!cvn::testing::netns_permitted()) GTEST_SKIP() << "no permission to make a network namespace";
    auto r = cvn::testing::rerun_in_test_netns("SonyMulticastInside.*");
    EXPECT_EQ(r.status, 0) << r.out;
    // A run that matched no test, or skipped it, would also exit with 0, so the output must say
    // that one test really passed.
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // The search goes on one character after each hit, so overlapping matches count as well.
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(SonyMulticastInside, JoinsTheGroupReportsWhatItReceivedAndSaysByeAtTheEnd) {
    if (!inside()) GTEST_SKIP() << "runs inside the namespace only";
    const Clip& clip = any_stream();
    // Pairs, because RTCP uses the port after the media port, and both numbers must be free.
    const int port = cvn::testing::free_udp_port_pair();
    const int port1 = cvn::testing::free_udp_port_pair();
    SonyStub stub(clip.path,
                  {"--loop", "--mc-address", kGroup, "--mc-video-port", std::to_string(port), "--mc-video-port1",
                   std::to_string(port1)});
    // The report's header, the zero sender SSRC and the SSRC that the stub sends with. The text
    // stops before the sequence number, which differs from report to report.
    const std::string report = "\"rtcp\": \"81c90007000000005d1e0001";
    // The complete BYE and the port it arrived at, so one sent to the media port or to the other
    // pair does not count.
    const std::string bye = "\"rtcp\": \"81cb000100000000\", \"port\": " + std::to_string(port1 + 1);
    // The stub writes its log in another process, so entries can appear late. This asks up to 200
    // times at 50 ms, about 10 seconds, and then returns the log whether or not the condition
    // holds; the caller has to check it.
    auto wait_log = [&](const std::function<bool(const std::string&)>& done) {
        std::string log = stub.log();
        for (int i = 0; i < 200 && !done(log); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            log = stub.log();
        }
        return log;
    };
    // reportMs 0: the default period, longer than the stream runs.
    auto run = [&](int reportMs) {
        // A failed ASSERT leaves only this lambda, and the test goes on with the checks after the
        // call.
        CVN_Tarnel* s = CreateTarnel(TB_SONY, TT_UDP_MULTICAST);
        ASSERT_FALSE(static_cast<SonyUDPstreamer*>(s)->Unicast());
        if (reportMs) static_cast<SonyUDPstreamer*>(s)->SetReportInterval(reportMs);
        FrameSink sink;
        s->SetStreamControl(&FrameSink::event, &sink);
        s->SetVideoRecivedCallback(&FrameSink::raw, &sink);
        ASSERT_NE(s->Connect(stub.url("/image1").c_str(), nullptr, nullptr, nullptr, TF_VIDEO, 5000), 0)
            << stub.log();
        ASSERT_TRUE(sink.wait([&] { return sink.bytes.size() > 5000; }));
        // Without this wait the stream could be closed before its first report is due. The result
        // is not used here, as the reports are counted after the run.
        if (reportMs) wait_log([&](const std::string& l) { return l.find(report) != std::string::npos; });
        close_streamer(s);
        EXPECT_EQ(sink.events, (std::vector<int>{SC_STARTED, SC_ENDED}));
    };
    run(300);
    std::string log = wait_log([&](const std::string& l) { return occurrences(l, bye) == 1; });
    // Counted after the BYE of this run has been logged, and kept as the base for the second run,
    // which adds to the same log.
    const std::size_t reports = occurrences(log, report);
    EXPECT_GE(reports, 1u) << "a report with the camera's SSRC\n" << log;
    EXPECT_EQ(occurrences(log, bye), 1u) << log;
    // The stub offers both ports, and /image1 has to use McVideoPort1.
    EXPECT_NE(log.find("\"stream\": \"video\", \"to\": " + std::to_string(port1)), std::string::npos) << log;
    EXPECT_EQ(log.find("\"port\": " + std::to_string(port + 1)), std::string::npos) << "the /image1 port only";

    run(0);
    log = wait_log([&](const std::string& l) { return occurrences(l, bye) == 2; });
    // One BYE from each run. An unchanged number of reports then means that the second run sent
    // none.
    EXPECT_EQ(occurrences(log, bye), 2u) << log;
    EXPECT_EQ(occurrences(log, report), reports) << "a stream shorter than 10 s sends only the BYE";
}

}  // namespace
}  // namespace cvn::tarnel
