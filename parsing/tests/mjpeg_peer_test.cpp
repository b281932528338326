// Multipart JPEG from real servers through the multipart streamer and the
// cutter: every picture decodes to ffmpeg's own per-frame MD5 of the source.
#include <gtest/gtest.h>

#include <thread>

#include <cvnkit/snedra.h>
#include <cvnkit/tarnel.h>

#include "cutter_feed.h"
#include "framemd5.h"
#include "httppeers.h"

namespace {

using namespace cvn::tarnel;
using namespace cvn::snedra;
using namespace std::chrono_literals;

const char* kUser = "viewer";
const char* kPassword = "pw-for-digest";

// Streamer and parser as the live view builds them; frames collected.
struct Pipeline {
    // Pointers released by hand in the destructor. The parser and the sink stay null until
    // connect() succeeds.
    CVN_Tarnel* streamer = CreateTarnel(TB_AXIS, TT_HTTP_JPEG);
    CVN_Snedra* parser = nullptr;
    std::unique_ptr<cvn::parsertest::Sink> sink;
    std::vector<std::pair<int, int>> events;
    std::mutex lock;

    // Static, so that it fits a plain callback; self brings the object back. The lock allows calls
    // from a thread other than the test's.
    static int on_event(void* self, int event, int media) {
        auto* p = static_cast<Pipeline*>(self);
        std::lock_guard l(p->lock);
        p->events.emplace_back(event, media);
        return 0;
    }
    // Pauses 100 ms between attempts but not after the last, so 50 tries add at most 4.9 s of
    // pauses. On false there may be no parser or sink, and md5s() must not be called.
    bool connect(const std::string& url, const char* user, const char* password, int tries = 1) {
        // Registered before Connect so that events raised while connecting are recorded too.
        streamer->SetStreamControl(&on_event, this);
        streamer->SetHTTPProxy(nullptr);
        for (int i = 0; i < tries; ++i) {
            if (streamer->Connect(url.c_str(), nullptr, user, password, TF_VIDEO, 5000)) break;
            if (i + 1 == tries) return false;
            std::this_thread::sleep_for(100ms);
        }
        parser = CreateSnedra(streamer, 0);
        if (!parser) return false;
        // The sink is attached before Start, otherwise the first pictures could pass before anyone
        // collects them.
        sink = std::make_unique<cvn::parsertest::Sink>(parser);
        streamer->Start();
        return true;
    }
    // Stops the parser and the connection first, then takes the callbacks away, and only then
    // deletes the objects they refer to. The parser is tested because a failed connect() leaves it
    // null.
    ~Pipeline() {
        if (parser) parser->Stop();
        streamer->Disconnect();
        streamer->SetVideoRecivedCallback(nullptr, nullptr);
        streamer->SetStreamControl(nullptr, nullptr);
        DeleteSnedra(parser);
        DeleteTarnel(streamer);
    }
    // Decodes all frames collected so far in one run, so the result is in delivery order and can
    // be compared by index with the clip's list.
    std::vector<std::string> md5s() {
        std::vector<std::string> packets;
        for (auto& f : sink->frames()) packets.push_back(f.data);
        return cvn::testing::decode_framemd5("mjpeg", packets).md5;
    }
};

TEST(MultipartPeers, FfmpegMpjpegFramesDecodeToTheSourceMd5s) {
    cvn::testing::TempDir dir;
    auto clip = cvn::testpeers::make_mjpeg_clip(dir, 320, 240, 20);
    ASSERT_EQ(clip.frames.size(), 20u);
    cvn::testpeers::MpjpegServer server(clip.path, 25);
    Pipeline p;
    // The repeated tries give the server, started just above, time to begin listening.
    ASSERT_TRUE(p.connect(server.url(), nullptr, nullptr, 50)) << server.log();
    // The muxer writes a boundary in front of each part only: the last
    // picture ends with the connection, not with a boundary.
    p.sink->wait(clip.frames.size() - 1, 20s);
    auto md5 = p.md5s();
    // The result of the wait is not tested; a timeout shows up here, where fewer than 19 of the 20
    // pictures fail with the server's log.
    ASSERT_GE(md5.size(), clip.md5.size() - 1) << server.log();
    for (std::size_t i = 0; i < clip.md5.size() - 1; ++i) EXPECT_EQ(md5[i], clip.md5[i]) << i;
}

TEST(MultipartPeers, LighttpdDigestCgiFramesDecodeToTheSourceMd5s) {
    cvn::testing::TempDir dir;
    auto clip = cvn::testpeers::make_mjpeg_clip(dir, 320, 240, 12);
    ASSERT_EQ(clip.frames.size(), 12u);
    cvn::testpeers::Lighttpd server(kUser, kPassword);
    server.add_stream("digest", clip.frames);
    Pipeline p;
    ASSERT_TRUE(p.connect(server.url("/digest/stream.py"), kUser, kPassword)) << server.error_log();
    // Unlike the test above, this one waits for all 12 pictures, so the MD5 lists can be compared
    // whole.
    ASSERT_TRUE(p.sink->wait(clip.frames.size(), 20s)) << p.sink->count() << server.error_log();
    EXPECT_EQ(p.md5s(), clip.md5);
    // The first request was refused once (the answered one is logged only
    // when its endless response ends).
    const std::string log = server.access_log();
    // Equal first and last positions mean at most one 401. Both are npos when there is none, so
    // the next check is needed to prove exactly one.
    EXPECT_EQ(log.find(" 401 "), log.rfind(" 401 ")) << log;
    EXPECT_NE(log.find(" 401 "), std::string::npos) << log;
}

TEST(MultipartPeers, AWrongDigestPasswordFailsTheConnection) {
    cvn::testing::TempDir dir;
    cvn::testpeers::Lighttpd server(kUser, kPassword);
    // The smallest possible picture, SOI and EOI, is enough because no connection here gets as far
    // as reading it.
    server.add_stream("digest", {std::string("\xFF\xD8\xFF\xD9", 4)});
    CVN_Tarnel* s = CreateTarnel(TB_AXIS, TT_HTTP_JPEG);
    s->SetStreamControl(nullptr, nullptr);
    EXPECT_EQ(s->Connect(server.url("/digest/stream.py").c_str(), nullptr, kUser, "wrong", TF_VIDEO, 5000), 0);
    // Without credentials the result must be 0 as well, on the same streamer that has just failed
    // with the wrong password.
    EXPECT_EQ(s->Connect(server.url("/digest/stream.py").c_str(), nullptr, nullptr, nullptr, TF_VIDEO, 5000), 0);
    s->Disconnect();
    DeleteTarnel(s);
}

}  // namespace
