// The Bosch streamer made by the factory for brand 7, fed by the device
// stand-in: stream events, audio, and video that the parser the live view
// would make (CreateSnedra) cuts into frames decoding to the same pictures
// as ffmpeg's decode of the source clip.
#include "rcp_device.h"

#include <framemd5.h>
#include <cvnkit/snedra.h>
#include <cvnkit/tarnel.h>

#include <gtest/gtest.h>

using namespace cvn::tarnel;
using namespace rcptest;

namespace {

// Collects what the streamer and parser report through plain function pointers, with the Sink
// itself passed as context. Callbacks may come from other threads, so each one changes the fields
// under lock and wakes wait.
struct Sink {
    static int Event(void* ctx, int event, int media) {
        auto* s = static_cast<Sink*>(ctx);
        std::lock_guard lk(s->lock);
        s->events.emplace_back(event, media);
        s->cv.notify_all();
        return 0;
    }
    static int Audio(void* ctx, void* aux, void* data, int length) {
        auto* s = static_cast<Sink*>(ctx);
        std::lock_guard lk(s->lock);
        // Counts a packet only if its data starts 12 bytes after aux, the size of an RTP header
        // without extras, and is not empty. Packets that fail this show up as a missing count in
        // the test.
        if (static_cast<std::uint8_t*>(data) - static_cast<std::uint8_t*>(aux) == 12 && length > 0) ++s->audio;
        s->cv.notify_all();
        return 0;
    }
    static void Frame(void* user, void* data, int length, int ms) {
        auto* s = static_cast<Sink*>(user);
        std::lock_guard lk(s->lock);
        // The bytes are copied because decoding happens only after the parser and streamer are
        // gone.
        s->frames.emplace_back(static_cast<const char*>(data), static_cast<std::size_t>(length));
        s->cv.notify_all();
    }
    bool wait(const std::function<bool()>& f, std::chrono::milliseconds t = 20s) {
        // The predicate runs with lock held, so it can read the fields directly but must not lock
        // again, which would deadlock. On timeout the result is the predicate's last value.
        std::unique_lock lk(lock);
        return cv.wait_for(lk, t, f);
    }
    std::mutex lock;
    std::condition_variable cv;
    std::vector<std::pair<int, int>> events;
    std::vector<std::string> frames;
    int audio = 0;
};

// One clip and what the streamer must report for it. The name picks the capture and the reference
// and also ends the test's name, so it may hold only letters, digits and underscores.
struct Case {
    const char* name;
    const char* folder;
    const char* path;     // codec marker of the URL
    int codec;
    int payloadType;
    const char* decoder;
};

const Case kCases[] = {
    {"h264_ffmpeg_baseline", "h264", "/h264?coder=1&camera=1", TC_H264, 35, "h264"},
    {"h263_ffmpeg_rfc2190", "h263", "/mpeg4?coder=1&camera=1", TC_H263, 34, "h263"},
};

}  // namespace

class BoschStreamer : public ::testing::TestWithParam<Case> {};

TEST_P(BoschStreamer, FactoryStreamerDeliversVideoThatDecodesToTheSourcePicturesAndAudio) {
    const Case& c = GetParam();
    // The raw strings join into one JSON object; the quote opened after "video" is closed at the
    // start of the next piece. The payload type given to the device is the one expected back from
    // GetProperties.
    RcpDevice dev(R"({"video": ")" + capture(c.folder, c.name) +
                  R"(", "pt": )" + std::to_string(c.payloadType) +
                  R"(, "audio": true, "media_delay_ms": 800, "user": "op", "password": "pw"})");
    CVN_Tarnel* s = CreateTarnel(TB_BOSCH, TT_HTTP);
    ASSERT_NE(s, nullptr);
    Sink sink;
    s->SetStreamControl(&Sink::Event, &sink);
    s->SetHTTPProxy(nullptr);
    const std::string url = "http://127.0.0.1:" + std::to_string(dev.port()) + c.path;
    // Nonzero is success here, the reverse of CVN_RCPCLient::Connect, which returns 0.
    ASSERT_NE(s->Connect(url.c_str(), nullptr, "op", "pw", TF_VIDEO | TF_AUDIO, 3000), 0);
    EXPECT_EQ(s->IsVideoEnabled(), 1);
    EXPECT_EQ(s->IsAudioEnabled(), 1);
    _tarnelproperties p;
    s->GetProperties(&p);
    EXPECT_EQ(p.streamkind, TSK_RTP);
    EXPECT_EQ(p.videocodec, c.codec);
    EXPECT_EQ(p.videopayloadtype, c.payloadType);
    EXPECT_EQ(p.videoclockrate, 90000);
    // Fatal on purpose: the next line reads the second 32-bit value, bytes 4 to 7.
    ASSERT_EQ(p.videoformatsize, 8);
    EXPECT_EQ(static_cast<std::int32_t*>(p.videoformat)[1], 1);  // the stand-in reports resolution code 8

    auto* parser = cvn::snedra::CreateSnedra(s, 0);
    ASSERT_NE(parser, nullptr);
    // Both callbacks are in place before Start because the pictures are compared from the very
    // first frame; one lost at the beginning would shift the whole list.
    parser->SetOnNewSampleCallBack(&Sink::Frame, &sink);
    s->SetAudioRecivedCallback(&Sink::Audio, &sink);
    s->Start();

    const auto reference = cvn::testing::read_framemd5(reference_path(c.name));
    // An empty reference would let the frame condition hold with no frames at all.
    ASSERT_FALSE(reference.empty());
    EXPECT_TRUE(sink.wait([&] { return sink.frames.size() >= reference.size() && sink.audio >= 10; }))
        << sink.frames.size() << " frames, " << sink.audio << " audio packets";
    // The streamer stops first, then the parser, and the callbacks are cleared before anything is
    // deleted. The parser was created on the streamer, so it is deleted first. From here on sink
    // is read without its lock, which relies on no callback still running.
    s->Disconnect();
    parser->Stop();
    s->SetAudioRecivedCallback(nullptr, nullptr);
    s->SetVideoRecivedCallback(nullptr, nullptr);
    s->SetStreamControl(nullptr, nullptr);
    cvn::snedra::DeleteSnedra(parser);
    DeleteTarnel(s);

    // More frames than the reference may have arrived before the stop, so the surplus is cut off.
    // If the wait timed out with fewer, the minimum keeps the range valid and the comparison below
    // fails instead.
    std::vector<std::string> frames(sink.frames.begin(),
                                    sink.frames.begin() + std::min(sink.frames.size(), reference.size()));
    const auto decoded = cvn::testing::decode_framemd5(c.decoder, frames);
    EXPECT_EQ(decoded.errors, 0);
    EXPECT_EQ(decoded.md5, reference);
    const std::vector<std::pair<int, int>> started = {{SC_STARTED, MEDIA_VIDEO}, {SC_STARTED, MEDIA_AUDIO}};
    // Must be fatal, since the next line takes two elements from the vector.
    ASSERT_GE(sink.events.size(), 2u);
    const std::vector<std::pair<int, int>> first(sink.events.begin(), sink.events.begin() + 2);
    EXPECT_EQ(first, started);
    // The end calls of the media threads come after the streamer counts
    // itself disconnected: no end events.
    EXPECT_EQ(sink.events.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Captures, BoschStreamer, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BoschStreamerEvents, DeviceThatClosesTheTunnelGivesRemoteStopForVideo) {
    RcpDevice dev(R"({"video": ")" + capture("h264", "h264_ffmpeg_baseline") + R"("})");
    CVN_Tarnel* s = CreateTarnel(TB_BOSCH, TT_RTSP_TCP);
    ASSERT_NE(s, nullptr);
    Sink sink;
    s->SetStreamControl(&Sink::Event, &sink);
    const std::string url = "http://127.0.0.1:" + std::to_string(dev.port()) + "/h264?coder=1";
    ASSERT_NE(s->Connect(url.c_str(), nullptr, "u", "p", TF_VIDEO, 3000), 0);
    s->Start();
    // Gives the stream time to get going, so that the kill hits a running connection.
    std::this_thread::sleep_for(500ms);
    dev.kill();
    // Searches the whole list because other events, such as the start of video, may come before
    // the stop. The int casts make the pair the same type as the stored ones.
    EXPECT_TRUE(sink.wait([&] {
        for (auto& e : sink.events)
            if (e == std::make_pair(int(SC_REMOTE_STOP), int(MEDIA_VIDEO))) return true;
        return false;
    }, 5s));
    s->Disconnect();
    s->SetStreamControl(nullptr, nullptr);
    DeleteTarnel(s);
}
