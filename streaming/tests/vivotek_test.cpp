// The Vivotek streamer made by the factory for brands 14 and 37, transport
// 4: the VCM/1.0 tunnel against a camera stand-in that sends ffmpeg clips
// in media packets split down to single bytes, and the hand-over of other
// URLs to the RTSP-over-HTTP streamer.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <cstring>

#include "CVN_VIVOTEK.h"
#include "makerpeers.h"
#include "peers.h"

namespace cvn::tarnel {
namespace {

using namespace makers;

struct VivotekStub : StubPeer {
    VivotekStub(const std::string& stream, std::vector<std::string> extra = {})
        : StubPeer("vivotek_stub.py", with_stream(stream, std::move(extra))) {}
    std::string url(const std::string& path) const { return StubPeer::url("http", path); }
};

struct VcmCase {
    const char* name;
    int brand;
    cvn::testing::ClipCodec codec;
    const char* path;
    int videocodec;
    const char* accept;
    const char* decoder;
    const char* piece;
};

class VivotekVcm : public ::testing::TestWithParam<VcmCase> {};

TEST_P(VivotekVcm, TunnelDeliversMediaThatDecodesToTheSourcePicturesAndClosesWithStopAndClose) {
    const VcmCase& c = GetParam();
    Clip clip(c.codec);
    VivotekStub stub(clip.path, {"--piece", c.piece});
    // The factory has to pick the class from brand and transport. The cast proves that it did,
    // since the rest would say little about this streamer if another class had been returned.
    CVN_Tarnel* s = CreateTarnel(c.brand, TT_HTTP);
    ASSERT_NE(dynamic_cast<CVN_VIVOTEK*>(s), nullptr);
    FrameSink sink;
    s->SetStreamControl(&FrameSink::event, &sink);
    // Comes after SetStreamControl, which clears the proxy too.
    s->SetHTTPProxy(nullptr);
    ASSERT_NE(s->Connect(stub.url(c.path).c_str(), nullptr, "root", "pw", TF_VIDEO, 5000), 0) << stub.log();
    EXPECT_EQ(s->IsVideoEnabled(), 1);
    EXPECT_EQ(s->IsAudioEnabled(), 0);
    // Read after Connect, because the codec is known only once the tunnel has been set up.
    _tarnelproperties p;
    s->GetProperties(&p);
    EXPECT_EQ(p.streamkind, TSK_BITSTREAM);
    EXPECT_EQ(p.videocodec, c.videocodec);
    expect_frames_decode(s, sink, clip, c.decoder);
    // The exact list matters: one start and one end, with no error event between them and no
    // second end.
    EXPECT_EQ(sink.events, (std::vector<int>{SC_STARTED, SC_ENDED})) << "a requested stop ends with 18";
    // The stub logs STOP_STREAM and CLOSE as it reads them, which may be
    // after Disconnect has returned.
    std::string log = stub.log();
    // Polls up to 100 times with 50 ms between, about 5 s in all, and leaves early once CLOSE is
    // in the log. If it never appears, the checks below fail and print the log.
    for (int i = 0; i < 100 && log.find("CLOSE  VCM/1.0") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        log = stub.log();
    }
    EXPECT_NE(log.find("\"command\": \"SETUP  VCM/1.0\", \"headers\": {\"CSeq\": \"1\", \"ChDir\": \"downstream\", "
                       "\"Accept\": \"" + std::string(c.accept) +
                       "\", \"ChNo\": \"vonly\", \"Transport\": \"HTTP\"}"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("\"command\": \"START_STREAM  VCM/1.0\", \"headers\": {\"CSeq\": \"2\", \"ChDir\": "
                       "\"downstream\", \"Session\": \"77\"}"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("\"command\": \"STOP_STREAM  VCM/1.0\", \"headers\": {\"CSeq\": \"3\""), std::string::npos)
        << log;
    EXPECT_NE(log.find("\"command\": \"CLOSE  VCM/1.0\""), std::string::npos) << log;
    EXPECT_EQ(log.find("KEEP_ALIVE"), std::string::npos) << "no keep-alive within 30 s";
    EXPECT_NE(log.find("\"path\": \"/cgi-bin/downstream.cgi?SID=4711\""), std::string::npos) << log;
    // Basic authentication sends the user and password given to Connect, joined by a colon and
    // encoded as Base64.
    EXPECT_NE(log.find("\"authorization\": \"Basic cm9vdDpwdw==\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"content-length\": \"32767\""), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, VivotekVcm,
    ::testing::Values(VcmCase{"jpeg_bytewise", TB_VIVOTEK, cvn::testing::ClipCodec::MJPEG, "/downstream.cgi",
                              TC_JPEG, "video/jpeg", "mjpeg", "1"},
                      VcmCase{"mpeg4_dlink", TB_DLINK, cvn::testing::ClipCodec::MPEG4,
                              "/Downstream.cgi?VFMT=mpeg4", TC_MPEG4, "video/mp4v", "mpeg4", "500"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VivotekPackets, MediaHeaderIsSkippedOnlyWhenThePayloadHoldsIt) {
    std::uint8_t payload[40] = {};
    // Byte 19 is the last of the 20-byte fixed part, and its value sets the full header length.
    // With 2 there the header covers 28 bytes, so 12 of the 40 are media.
    payload[19] = 2;
    const std::uint8_t* d = nullptr;
    int n = 0;
    ASSERT_TRUE(CVN_VIVOTEK::media_data(0x21, payload, 40, &d, &n));
    EXPECT_EQ(d, payload + 28);
    EXPECT_EQ(n, 12);
    // For this packet type nothing is skipped and the whole payload of 40 bytes counts as media,
    // although byte 19 is still 2.
    ASSERT_TRUE(CVN_VIVOTEK::media_data(0x22, payload, 40, &d, &n));
    EXPECT_EQ(n, 40);
    // With 19 bytes, byte 19 itself lies outside the payload, so the length must be checked before
    // it is read.
    EXPECT_FALSE(CVN_VIVOTEK::media_data(0x20, payload, 19, &d, &n)) << "shorter than the fixed header";
    // Byte 19 can be read here, but it announces 28 bytes and only 27 are present.
    EXPECT_FALSE(CVN_VIVOTEK::media_data(0x21, payload, 27, &d, &n)) << "shorter than its announced header";
    EXPECT_EQ(CVN_VIVOTEK::message_status("REPLY VCM/1.0 200 OK"), 200);
    // A reply without a status number gives -1, which cannot be mistaken for a real status. The
    // missing session below works the same way.
    EXPECT_EQ(CVN_VIVOTEK::message_status("REPLY VCM/1.0"), -1);
    EXPECT_EQ(CVN_VIVOTEK::message_session("X VCM/1.0 200\r\nSession: 12"), 12);
    EXPECT_EQ(CVN_VIVOTEK::message_session("X VCM/1.0 200"), -1);
}

struct FailCase {
    const char* name;
    std::vector<std::string> args;
    int endEvent;
};
class VivotekFailure : public ::testing::TestWithParam<FailCase> {};

TEST_P(VivotekFailure, EndsWithAnErrorEventAndDeliversNothingUnchecked) {
    cvn::testing::TempDir d;
    // The content is plain filler. It need not decode, because no byte of it may reach the
    // callback.
    cvn::testing::write_file(d.file("s.bin"), std::string(5000, 'x'));
    VivotekStub stub(d.file("s.bin"), GetParam().args);
    CVN_Tarnel* s = CreateTarnel(TB_VIVOTEK, TT_HTTP);
    FrameSink sink;
    s->SetStreamControl(&FrameSink::event, &sink);
    s->SetVideoRecivedCallback(&FrameSink::raw, &sink);
    // Connect still succeeds in both failure cases. The fault shows only after Start, as an end
    // event and not as a return value.
    ASSERT_NE(s->Connect(stub.url("/downstream.cgi").c_str(), nullptr, "root", "pw", TF_VIDEO, 5000), 0)
        << stub.errors();
    s->Start();
    EXPECT_TRUE(sink.wait([&] { return sink.ended() != 0; }));
    EXPECT_EQ(sink.end_event(), GetParam().endEvent);
    // A refused start or a packet that fails its length check must not leak even a partial payload
    // to the callback.
    EXPECT_EQ(sink.bytes.size(), 0u);
    // Disconnect comes first so that streaming has stopped before the callbacks are cleared. The
    // sink is a local object, so the streamer must let go of it before the test returns.
    s->Disconnect();
    s->SetVideoRecivedCallback(nullptr, nullptr);
    s->SetStreamControl(nullptr, nullptr);
    DeleteTarnel(s);
}

INSTANTIATE_TEST_SUITE_P(Cases, VivotekFailure,
                         ::testing::Values(FailCase{"start_stream_refused", {"--fail-start"}, SC_ERROR},
                                           FailCase{"payload_shorter_than_media_header", {"--bad-packet"}, SC_ERROR}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VivotekStreamEnd, AKilledCameraEndsTheStreamAsClosedByTheRemoteSide) {
    Clip clip(cvn::testing::ClipCodec::MJPEG, 30);
    VivotekStub stub(clip.path, {"--piece", "50"});
    CVN_Tarnel* s = CreateTarnel(TB_VIVOTEK, TT_HTTP);
    FrameSink sink;
    s->SetStreamControl(&FrameSink::event, &sink);
    s->SetVideoRecivedCallback(&FrameSink::raw, &sink);
    ASSERT_NE(s->Connect(stub.url("/downstream.cgi").c_str(), nullptr, "root", "pw", TF_VIDEO, 5000), 0)
        << stub.errors();
    s->Start();
    // Waits for the first media bytes, so that the kill hits a running stream and not the set-up.
    ASSERT_TRUE(sink.wait([&] { return !sink.bytes.empty(); }));
    stub.proc->kill();
    EXPECT_TRUE(sink.wait([&] { return sink.ended() != 0; }));
    const int e = sink.end_event();
    // The death of a process can show as an orderly close or as a broken connection, depending on
    // the moment it strikes, so both events are accepted.
    EXPECT_TRUE(e == SC_REMOTE_STOP || e == SC_ERROR) << e;
    s->Disconnect();
    s->SetVideoRecivedCallback(nullptr, nullptr);
    s->SetStreamControl(nullptr, nullptr);
    DeleteTarnel(s);
}

TEST(VivotekStreamEnd, DisconnectDuringConnectReturnsAndLeavesNothingRunning) {
    Clip clip(cvn::testing::ClipCodec::MJPEG, 30);
    VivotekStub stub(clip.path, {"--piece", "1"});
    disconnect_during_connect(TB_VIVOTEK, TT_HTTP, stub.url("/downstream.cgi"));
}

TEST(VivotekPassThrough, OtherPathsPlayThroughTheRtspOverHttpStreamerWithItsProperties) {
    testpeers::RtspServer server({"--mounts", "h264"});
    CVN_Tarnel* s = CreateTarnel(TB_VIVOTEK, TT_HTTP);
    FrameSink sink;
    s->SetStreamControl(&FrameSink::event, &sink);
    s->SetHTTPProxy(nullptr);
    ASSERT_NE(s->Connect(server.url("h264").c_str(), nullptr, nullptr, nullptr, TF_VIDEO, 5000), 0);
    // A path other than downstream.cgi is handed to an inner streamer. The properties must then be
    // the inner one's: RTP with a 90000 Hz clock instead of the tunnel's bit stream.
    EXPECT_TRUE(static_cast<CVN_VIVOTEK*>(s)->PassThrough());
    _tarnelproperties p;
    s->GetProperties(&p);
    EXPECT_EQ(p.streamkind, TSK_RTP);
    EXPECT_EQ(p.videocodec, TC_H264);
    EXPECT_EQ(p.videoclockrate, 90000);
    // Set after Connect, when the inner streamer already exists, so the setter has to pass the
    // callback on. The test at the end of the file covers the opposite order.
    s->SetVideoRecivedCallback(&FrameSink::raw, &sink);
    s->Start();
    EXPECT_TRUE(sink.wait([&] { return sink.bytes.size() > 1000; }));
    s->Disconnect();
    s->SetVideoRecivedCallback(nullptr, nullptr);
    s->SetStreamControl(nullptr, nullptr);
    DeleteTarnel(s);
}

TEST(VivotekVcmKeepAlive, OneGoesOutEveryThirtySecondsOfStreaming) {
    Clip clip(cvn::testing::ClipCodec::MPEG4);
    VivotekStub stub(clip.path);
    testpeers::FakeClock clock;
    auto* s = dynamic_cast<CVN_VIVOTEK*>(CreateTarnel(TB_VIVOTEK, TT_HTTP));
    ASSERT_NE(s, nullptr);
    // The clock is replaced before Connect, so no wait of this streamer can use real time.
    s->SetClock(&clock);
    FrameSink sink;
    s->SetStreamControl(&FrameSink::event, &sink);
    s->SetHTTPProxy(nullptr);
    s->SetVideoRecivedCallback(&FrameSink::raw, &sink);
    // A long time-out: the stand-in holds the data connection open, silent,
    // once its file is sent, and the stream must outlive the clock's steps.
    ASSERT_NE(s->Connect(stub.url("/downstream.cgi?VFMT=MPEG4").c_str(), nullptr, "root", "pw", TF_VIDEO, 60000), 0)
        << stub.log();
    // Start pauses 100 ms on the clock between the receive and the
    // keep-alive thread.
    int started = 0;
    // Start blocks until the fake clock moves, so it runs on its own thread while this one
    // advances the clock.
    std::thread start([&] { started = s->Start(); });
    // Time may move only once Start is waiting on the clock. Advancing earlier would leave its 100
    // ms still to run with nobody to move the clock on.
    ASSERT_TRUE(clock.wait_for_waits(1));
    clock.advance(100);
    // The join also makes it safe to read the plain int that the thread wrote.
    start.join();
    ASSERT_EQ(started, 1);
    auto keepalives = [&] { return testpeers::count(stub.log(), "\"command\": \"KEEP_ALIVE  VCM/1.0\""); };
    for (int n = 1; n <= 3; ++n) {
        // The clock also counts Start's pause, hence n + 1: before the first keep-alive there are
        // two waits, the 100 ms one and the first of 30 s. Reaching the count shows that the
        // keep-alive thread is waiting again before time moves.
        ASSERT_TRUE(clock.wait_for_waits(static_cast<std::size_t>(n) + 1));
        EXPECT_EQ(keepalives(), n - 1) << "none before its 30 s";
        clock.advance(30000);
        EXPECT_TRUE(testpeers::eventually([&] { return keepalives() == n; })) << stub.log();
    }
    const auto waits = clock.waits();
    // Entry 0 is Start's 100 ms pause and is skipped. Every later wait must be the full 30 s.
    for (std::size_t i = 1; i < waits.size(); ++i) EXPECT_EQ(waits[i], 30000) << i;
    close_streamer(s);
}

TEST(VivotekPassThrough, CallbacksInstalledBeforeConnectReachTheInnerStreamer) {
    testpeers::RtspServer server({"--mounts", "h264"});
    CVN_Tarnel* s = CreateTarnel(TB_VIVOTEK, TT_HTTP);
    FrameSink sink;
    // The live view's order: every callback before Connect.
    s->SetStreamControl(&FrameSink::event, &sink);
    s->SetHTTPProxy(nullptr);
    s->SetVideoRecivedCallback(&FrameSink::raw, &sink);
    ASSERT_NE(s->Connect(server.url("h264").c_str(), nullptr, nullptr, nullptr, TF_VIDEO, 5000), 0);
    ASSERT_TRUE(static_cast<CVN_VIVOTEK*>(s)->PassThrough());
    s->Start();
    EXPECT_TRUE(sink.wait([&] { return sink.bytes.size() > 1000 && !sink.events.empty(); }));
    // Closing first guarantees that the end event is in the list when it is compared.
    close_streamer(s);
    std::lock_guard l(sink.m);
    // Each event must arrive once. The outer and the inner streamer may not both report the same
    // start or end.
    EXPECT_EQ(sink.events, (std::vector<int>{SC_STARTED, SC_ENDED}));
}

}  // namespace
}  // namespace cvn::tarnel
