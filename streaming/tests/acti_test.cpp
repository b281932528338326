// The ACTi TCP streamer made by the factory for brand 15, transport 5,
// against a camera stand-in that sends a real ffmpeg clip as the raw
// bitstream split down to single bytes: the login record, the stream
// events, and frames that the parser the live view would make decode to
// ffmpeg's own per-frame MD5s of the clip.
#include <gtest/gtest.h>

#include <thread>

#include "ACTI_TCP.h"
#include "makerpeers.h"

namespace cvn::tarnel {
namespace {

using namespace makers;

// tests/peers/acti_stub.py sending the given file as the bitstream.
struct ActiStub : StubPeer {
    ActiStub(const std::string& stream, std::vector<std::string> extra = {})
        : StubPeer("acti_stub.py", with_stream(stream, std::move(extra))) {}
    std::string url(const std::string& path) const { return StubPeer::url("tcp", path); }
    std::string logins() const { return log(); }
};

struct StreamCase {
    const char* name;
    cvn::testing::ClipCodec codec;
    const char* query;  // of the stream URL
    int videocodec;
    const char* decoder;
    const char* piece;
};

class ActiStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(ActiStream, FactoryStreamerLogsInAndDeliversFramesThatDecodeToTheSourcePictures) {
    const StreamCase& c = GetParam();
    Clip clip(c.codec);
    ActiStub stub(clip.path, {"--piece", c.piece});
    CVN_Tarnel* s = CreateTarnel(TB_ACTI, TT_HTTP_JPEG);
    // The same transport constant serves every codec here, so the cast proves that the brand chose
    // the class. ASSERT stops the test before a null pointer is used.
    ASSERT_NE(dynamic_cast<ACTI_TCP*>(s), nullptr);
    FrameSink sink;
    s->SetStreamControl(&FrameSink::event, &sink);
    s->SetHTTPProxy(nullptr);
    ASSERT_NE(s->Connect(stub.url(std::string("/") + c.query).c_str(), nullptr, "admin", "123456", TF_VIDEO, 5000),
              0);
    EXPECT_EQ(s->IsVideoEnabled(), 1);
    EXPECT_EQ(s->IsAudioEnabled(), 0);
    _tarnelproperties p;
    s->GetProperties(&p);
    EXPECT_EQ(p.streamkind, TSK_BITSTREAM);
    EXPECT_EQ(p.videocodec, c.videocodec);
    // Nothing in this test starts, stops or deletes the streamer, yet the next line expects both
    // events. The helper therefore has to run the stream to its end, and `s` must not be used
    // after it.
    expect_frames_decode(s, sink, clip, c.decoder);
    EXPECT_EQ(sink.events, (std::vector<int>{SC_STARTED, SC_ENDED})) << "a requested stop ends with 18";
    // The queries say CAMERA=2 and the record must say 1: the parameter counts from one, the
    // record from zero.
    EXPECT_NE(stub.logins().find("\"user\": \"admin\", \"password\": \"123456\", \"camera\": 1"),
              std::string::npos)
        << stub.logins();
}

// The rows vary the query as well as the codec: VFMT before or after CAMERA, in upper or lower
// case, and left out, which must give JPEG. Names are limited to letters, digits and underscores,
// as googletest requires of a parameter suffix.
INSTANTIATE_TEST_SUITE_P(
    Codecs, ActiStream,
    ::testing::Values(StreamCase{"h264_bytewise", cvn::testing::ClipCodec::H264, "?VFMT=h264&CAMERA=2", TC_H264,
                                 "h264", "1"},
                      StreamCase{"jpeg_without_vfmt", cvn::testing::ClipCodec::MJPEG, "?CAMERA=2", TC_JPEG, "mjpeg",
                                 "700"},
                      StreamCase{"mpeg4", cvn::testing::ClipCodec::MPEG4, "?CAMERA=2&vfmt=MPEG4", TC_MPEG4,
                                 "mpeg4", "333"}),
    [](const auto& info) { return std::string(info.param.name); });

// Pins the record's layout: the user name in bytes 0 to 59, the camera index at 60, the password
// in bytes 64 to 127. Each text field gives its last byte to the NUL, so 80 characters are cut to
// 59 and 90 to 63.
TEST(ActiLogin, LongNamesAreCutSoTheTerminatingNulFitsEachField) {
    const std::string user(80, 'u'), password(90, 'p');
    const auto r = ACTI_TCP::login_record(user, password, 3);
    // Building the string from a bare pointer stops at the first NUL, so this checks the cut and
    // the terminator together.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data())), std::string(59, 'u'));
    EXPECT_EQ(r[60], 3);
    EXPECT_EQ(r[63], 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data() + 64)), std::string(63, 'p'));
    EXPECT_EQ(r[127], 0);
    // Names that just fill their fields must keep their last character, which guards against
    // cutting one too early.
    const auto exact = ACTI_TCP::login_record(std::string(59, 'a'), std::string(63, 'b'), 0);
    EXPECT_EQ(exact[58], 'a');
    EXPECT_EQ(exact[59], 0);
    EXPECT_EQ(exact[126], 'b');
    EXPECT_EQ(exact[127], 0);
}

TEST(ActiLogin, CameraIndexIsTheParameterMinusOneAndZeroWithoutIt) {
    const std::string stream(4096, 'x');
    cvn::testing::TempDir d;
    cvn::testing::write_file(d.file("s.bin"), stream);
    ActiStub stub(d.file("s.bin"));
    for (const char* path : {"/?CAMERA=4", "/"}) {
        CVN_Tarnel* s = CreateTarnel(TB_ACTI, TT_HTTP_JPEG);
        ASSERT_NE(s->Connect(stub.url(path).c_str(), nullptr, "admin", "123456", TF_VIDEO, 5000), 0);
        s->Disconnect();
        DeleteTarnel(s);
    }
    const std::string log = stub.logins();
    EXPECT_NE(log.find("\"camera\": 3"), std::string::npos) << log;
    EXPECT_NE(log.find("\"camera\": 0"), std::string::npos) << log;
}

TEST(ActiLogin, ARefusedOrShortAnswerFailsConnect) {
    cvn::testing::TempDir d;
    cvn::testing::write_file(d.file("s.bin"), "x");
    {
        ActiStub stub(d.file("s.bin"));
        CVN_Tarnel* s = CreateTarnel(TB_ACTI, TT_HTTP_JPEG);
        EXPECT_EQ(s->Connect(stub.url("/").c_str(), nullptr, "admin", "wrong", TF_VIDEO, 5000), 0);
        DeleteTarnel(s);
    }
    {
        ActiStub stub(d.file("s.bin"), {"--short-reply", "--piece", "1"});
        CVN_Tarnel* s = CreateTarnel(TB_ACTI, TT_HTTP_JPEG);
        EXPECT_EQ(s->Connect(stub.url("/").c_str(), nullptr, "admin", "123456", TF_VIDEO, 5000), 0);
        DeleteTarnel(s);
    }
    EXPECT_FALSE(ACTI_TCP::login_accepted(nullptr, 128));
    // A zeroed answer of the full 128 bytes counts as acceptance, while the same bytes with a
    // length of 127 do not: the length is judged as well as the content.
    const std::uint8_t ok[128] = {};
    EXPECT_FALSE(ACTI_TCP::login_accepted(ok, 127));
    EXPECT_TRUE(ACTI_TCP::login_accepted(ok, 128));
}

TEST(ActiStreamEnd, AKilledCameraEndsTheStreamAndTheLastBlockHasLengthZero) {
    cvn::testing::TempDir d;
    cvn::testing::write_file(d.file("s.bin"), std::string(10000, 'x'));
    ActiStub stub(d.file("s.bin"));
    CVN_Tarnel* s = CreateTarnel(TB_ACTI, TT_HTTP_JPEG);
    FrameSink sink;
    s->SetStreamControl(&FrameSink::event, &sink);
    s->SetVideoRecivedCallback(&FrameSink::raw, &sink);
    ASSERT_NE(s->Connect(stub.url("/").c_str(), nullptr, "admin", "123456", TF_VIDEO, 5000), 0);
    s->Start();
    // The kill must come after the start event; otherwise the second event awaited below might not
    // be the end.
    ASSERT_TRUE(sink.wait([&] { return !sink.events.empty(); }));
    stub.proc->kill();
    // The camera's socket is closed by its kernel: a close by the remote side.
    EXPECT_TRUE(sink.wait([&] { return sink.events.size() >= 2; }));
    EXPECT_EQ(sink.end_event(), SC_REMOTE_STOP);
    // Disconnect comes first, then the callbacks are cleared, then the streamer is deleted. `sink`
    // is a local that the callbacks point into, and its counters are read only once the streamer
    // is gone.
    s->Disconnect();
    s->SetVideoRecivedCallback(nullptr, nullptr);
    s->SetStreamControl(nullptr, nullptr);
    DeleteTarnel(s);
    EXPECT_EQ(sink.negative, 0);
    EXPECT_EQ(sink.empty, 1) << "one final empty block";
}

TEST(ActiSnapshot, SnapshotUrlsPlayThroughTheMultipartStreamerWithCallbacksFromBeforeConnect) {
    HttpCamera camera("{}");
    CVN_Tarnel* s = CreateTarnel(TB_ACTI, TT_HTTP_JPEG);
    FrameSink sink;
    s->SetStreamControl(&FrameSink::event, &sink);
    s->SetHTTPProxy(nullptr);
    s->SetVideoRecivedCallback(&FrameSink::raw, &sink);
    ASSERT_NE(s->Connect(camera.url("/cgi-bin/cmd/encoder?SNAPSHOT").c_str(), nullptr, nullptr, nullptr, TF_VIDEO,
                         5000),
              0);
    s->Start();
    // Waits for data and an event together, since either may come first. Closing after only one of
    // them could leave the other check without its evidence.
    EXPECT_TRUE(sink.wait([&] { return sink.bytes.size() >= 1000 && !sink.events.empty(); }));
    close_streamer(s);
    std::lock_guard l(sink.m);
    EXPECT_EQ(sink.events, (std::vector<int>{SC_STARTED, SC_ENDED}));
    EXPECT_EQ(camera.requests().front().path, "/cgi-bin/cmd/encoder?SNAPSHOT");
}

TEST(ActiStreamEnd, DisconnectDuringConnectReturnsAndLeavesNothingRunning) {
    cvn::testing::TempDir d;
    cvn::testing::write_file(d.file("s.bin"), std::string(100000, 'x'));
    ActiStub stub(d.file("s.bin"), {"--piece", "1"});
    disconnect_during_connect(TB_ACTI, TT_HTTP_JPEG, stub.url("/"));
}

}  // namespace
}  // namespace cvn::tarnel
