// The ACTi TCP streamer made by the factory for brand 15, transport 5,
// against a camera stand-in that sends a real ffmpeg clip as the raw
// bitstream split down to single bytes: the login record, the stream
// events, and frames that the parser the live view would make decode to
// ffmpeg's own per-frame MD5s of the clip.
#include <gtest/gtest.h>

#include <thread>

#include <clips.h>
#include <framemd5.h>
#include <snedra.h>

#include "ACTI_TCP.h"
#include "peers.h"

namespace cvn::tarnel {
namespace {

using namespace std::chrono_literals;

struct FrameSink {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> frames;
    std::vector<int> events;
    int negative = 0;  // data calls with a negative length
    static int event(void* self, int e, int) {
        auto* s = static_cast<FrameSink*>(self);
        std::lock_guard l(s->m);
        s->events.push_back(e);
        s->cv.notify_all();
        return 0;
    }
    static int raw(void* self, void*, void*, int length) {
        auto* s = static_cast<FrameSink*>(self);
        std::lock_guard l(s->m);
        if (length < 0) ++s->negative;
        return 0;
    }
    static void frame(void* self, void* data, int length, int) {
        auto* s = static_cast<FrameSink*>(self);
        std::lock_guard l(s->m);
        s->frames.emplace_back(static_cast<const char*>(data), static_cast<std::size_t>(length));
        s->cv.notify_all();
    }
    bool wait(const std::function<bool()>& f, std::chrono::milliseconds t = 20s) {
        std::unique_lock l(m);
        return cv.wait_for(l, t, f);
    }
    int end_event() {
        std::lock_guard l(m);
        for (int e : events)
            if (e != SC_STARTED) return e;
        return 0;
    }
};

// tests/peers/acti_stub.py on a free port.
struct ActiStub {
    cvn::testing::TempDir dir;
    std::unique_ptr<cvn::testing::Process> proc;
    int port = cvn::testing::free_tcp_port();
    ActiStub(const std::string& stream, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {cvn::testing::python(),
                                         cvn::testing::source_dir() + "/tests/peers/acti_stub.py",
                                         "--port", std::to_string(port), "--stream", stream,
                                         "--log", dir.file("login.log")};
        argv.insert(argv.end(), extra.begin(), extra.end());
        proc = std::make_unique<cvn::testing::Process>(argv, std::vector<std::string>{}, dir.file("out.log"),
                                                       dir.file("err.log"));
        cvn::testing::wait_for_tcp_port(port, 10s);
    }
    std::string url(const std::string& path) const { return "tcp://127.0.0.1:" + std::to_string(port) + path; }
    std::string logins() const { return cvn::testing::read_file(dir.file("login.log")); }
};

struct Clip {
    cvn::testing::TempDir dir;
    std::string path;
    std::vector<std::string> md5;
    explicit Clip(cvn::testing::ClipCodec codec) {
        cvn::testing::ClipRecipe r;
        r.codec = codec;
        r.frames = 8;
        path = cvn::testing::make_clip(dir, r);
        md5 = cvn::testing::ffmpeg_framemd5(path);
    }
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
    auto* parser = cvn::snedra::CreateSnedra(s, 0);
    ASSERT_NE(parser, nullptr);
    parser->SetOnNewSampleCallBack(&FrameSink::frame, &sink);
    s->Start();
    // The cutter hands a frame on when the next one begins: all but the last.
    const std::size_t want = clip.md5.size() - 1;
    EXPECT_TRUE(sink.wait([&] { return sink.frames.size() >= want; })) << sink.frames.size() << " frames";
    parser->Stop();
    s->Disconnect();
    s->SetVideoRecivedCallback(nullptr, nullptr);
    s->SetStreamControl(nullptr, nullptr);
    cvn::snedra::DeleteSnedra(parser);
    DeleteTarnel(s);

    std::vector<std::string> frames(sink.frames.begin(), sink.frames.begin() + std::min(want, sink.frames.size()));
    const auto decoded = cvn::testing::decode_framemd5(c.decoder, frames, true);
    EXPECT_EQ(decoded.errors, 0);
    ASSERT_GE(decoded.md5.size(), want - 1);
    EXPECT_EQ(std::vector<std::string>(decoded.md5.begin(), decoded.md5.begin() + (want - 1)),
              std::vector<std::string>(clip.md5.begin(), clip.md5.begin() + (want - 1)));
    EXPECT_EQ(sink.events, (std::vector<int>{SC_STARTED, SC_ENDED})) << "a requested stop ends with 18";
    EXPECT_NE(stub.logins().find("\"user\": \"admin\", \"password\": \"123456\", \"camera\": 1"),
              std::string::npos)
        << stub.logins();
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, ActiStream,
    ::testing::Values(StreamCase{"h264_bytewise", cvn::testing::ClipCodec::H264, "?VFMT=h264&CAMERA=2", TC_H264,
                                 "h264", "1"},
                      StreamCase{"jpeg_without_vfmt", cvn::testing::ClipCodec::MJPEG, "?CAMERA=2", TC_JPEG, "mjpeg",
                                 "700"},
                      StreamCase{"mpeg4", cvn::testing::ClipCodec::MPEG4, "?CAMERA=2&vfmt=MPEG4", TC_MPEG4,
                                 "mpeg4", "333"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ActiLogin, LongNamesAreCutSoTheTerminatingNulFitsEachField) {
    const std::string user(80, 'u'), password(90, 'p');
    const auto r = ACTI_TCP::login_record(user, password, 3);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data())), std::string(59, 'u'));
    EXPECT_EQ(r[60], 3);
    EXPECT_EQ(r[63], 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data() + 64)), std::string(63, 'p'));
    EXPECT_EQ(r[127], 0);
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
    ASSERT_TRUE(sink.wait([&] { return !sink.events.empty(); }));
    stub.proc->kill();
    // The camera's socket is closed by its kernel: a close by the remote side.
    EXPECT_TRUE(sink.wait([&] { return sink.events.size() >= 2; }));
    EXPECT_EQ(sink.end_event(), SC_REMOTE_STOP);
    s->Disconnect();
    s->SetVideoRecivedCallback(nullptr, nullptr);
    s->SetStreamControl(nullptr, nullptr);
    DeleteTarnel(s);
    EXPECT_EQ(sink.negative, 0);
}

TEST(ActiStreamEnd, DisconnectDuringConnectReturnsAndLeavesNothingRunning) {
    cvn::testing::TempDir d;
    cvn::testing::write_file(d.file("s.bin"), std::string(100000, 'x'));
    ActiStub stub(d.file("s.bin"), {"--piece", "1"});
    for (int i = 0; i < 20; ++i) {
        CVN_Tarnel* s = CreateTarnel(TB_ACTI, TT_HTTP_JPEG);
        FrameSink sink;
        s->SetStreamControl(&FrameSink::event, &sink);
        std::thread t([&] {
            if (s->Connect(stub.url("/").c_str(), nullptr, "admin", "123456", TF_VIDEO, 5000)) s->Start();
        });
        std::this_thread::sleep_for(std::chrono::microseconds(300 * i));
        s->Disconnect();
        t.join();
        s->Disconnect();
        s->SetStreamControl(nullptr, nullptr);
        DeleteTarnel(s);
    }
}

}  // namespace
}  // namespace cvn::tarnel
