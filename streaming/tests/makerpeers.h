// Shared pieces of the camera-maker streamer tests: a stand-in script on a
// free port, an ffmpeg clip with its per-frame MD5s, and a sink for what the
// streamer and the parser the live view would make hand out.
#pragma once

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <clips.h>
#include <framemd5.h>
#include <cvnkit/snedra.h>

#include <cvnkit/tarnel.h>
#include "testsupport.h"

namespace cvn::tarnel::makers {

using namespace std::chrono_literals;

struct FrameSink {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> frames;
    std::vector<int> events;
    std::vector<std::pair<int, int>> mediaEvents;  // (event, media), in order
    // Set once the streamer was told to stop for good: callbacks after it
    // are counted as late.
    bool closed = false;
    int late = 0;
    int negative = 0;  // data calls with a negative length
    int empty = 0;     // data calls with length 0
    std::string bytes;  // what the raw callback received
    int audio = 0;
    static int event(void* self, int e, int media) {
        auto* s = static_cast<FrameSink*>(self);
        std::lock_guard l(s->m);
        s->events.push_back(e);
        s->mediaEvents.emplace_back(e, media);
        if (s->closed) ++s->late;
        s->cv.notify_all();
        return 0;
    }
    static int raw(void* self, void*, void* data, int length) {
        auto* s = static_cast<FrameSink*>(self);
        std::lock_guard l(s->m);
        if (s->closed) ++s->late;
        if (length < 0) ++s->negative;
        else if (length == 0) ++s->empty;
        else s->bytes.append(static_cast<const char*>(data), static_cast<std::size_t>(length));
        s->cv.notify_all();
        return 0;
    }
    static int audio_call(void* self, void*, void*, int length) {
        auto* s = static_cast<FrameSink*>(self);
        std::lock_guard l(s->m);
        if (length > 0) ++s->audio;
        s->cv.notify_all();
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
    // The first event other than 17; the caller holds m (wait predicates do).
    int ended() const {
        for (int e : events)
            if (e != SC_STARTED) return e;
        return 0;
    }
    int end_event() {
        std::lock_guard l(m);
        return ended();
    }
};

// tests/peers/<script> on a free TCP port, with --port, --log and the
// arguments given.
struct StubPeer {
    cvn::testing::TempDir dir;
    std::unique_ptr<cvn::testing::Process> proc;
    int port = -1;  // the system picks it; the stand-in reports it
    StubPeer(const std::string& script, std::vector<std::string> extra) {
        std::vector<std::string> argv = {cvn::testing::python(),
                                         cvn::testing::source_dir() + "/tests/peers/" + script,
                                         "--port",
                                         "0",
                                         "--port-file",
                                         dir.file("port"),
                                         "--log",
                                         dir.file("peer.log")};
        argv.insert(argv.end(), extra.begin(), extra.end());
        proc = std::make_unique<cvn::testing::Process>(argv, std::vector<std::string>{}, dir.file("out.log"),
                                                       dir.file("err.log"));
        port = cvn::testing::wait_for_port_file(dir.file("port"), *proc, 10s);
        EXPECT_GT(port, 0) << errors();
    }
    std::string url(const std::string& scheme, const std::string& path) const {
        return scheme + "://127.0.0.1:" + std::to_string(port) + path;
    }
    // The stand-ins that send a media file take it as --stream.
    static std::vector<std::string> with_stream(const std::string& stream, std::vector<std::string> extra) {
        extra.insert(extra.begin(), {"--stream", stream});
        return extra;
    }
    std::string log() const { return cvn::testing::read_file(dir.file("peer.log")); }
    std::string errors() const { return cvn::testing::read_file(dir.file("err.log")); }
};

// tests/peers/http_camera.py with a JSON script, and the requests it logged.
struct HttpCamera {
    struct Request {
        int t = 0;     // ms since the camera started
        int conn = 0;  // connection number
        std::string path;
        std::string authorization;
    };
    cvn::testing::TempDir dir;
    std::unique_ptr<StubPeer> peer;
    explicit HttpCamera(const std::string& script) {
        cvn::testing::write_file(dir.file("script.json"), script);
        peer = std::make_unique<StubPeer>("http_camera.py", std::vector<std::string>{"--script", dir.file("script.json")});
    }
    std::string url(const std::string& path) const { return peer->url("http", path); }
    std::vector<Request> requests() const {
        auto text = [](const std::string& line, const std::string& key) {
            const std::string k = "\"" + key + "\": \"";
            const std::size_t at = line.find(k);
            std::string out;
            if (at == std::string::npos) return out;
            for (std::size_t i = at + k.size(); i < line.size() && line[i] != '"'; ++i) {
                if (line[i] == '\\' && i + 1 < line.size()) ++i;
                out += line[i];
            }
            return out;
        };
        auto number = [](const std::string& line, const std::string& key) {
            const std::size_t at = line.find("\"" + key + "\": ");
            return at == std::string::npos ? -1 : std::atoi(line.c_str() + at + key.size() + 4);
        };
        std::vector<Request> out;
        std::istringstream in(peer->log());
        for (std::string line; std::getline(in, line);)
            out.push_back({number(line, "t"), number(line, "conn"), text(line, "path"), text(line, "authorization")});
        return out;
    }
};

// An ffmpeg clip. ffmpeg's own decode of it is made where a test compares
// frames (expect_frames_decode): most tests only need a stream to send, and
// one ffmpeg run less each counts on a loaded machine.
struct Clip {
    cvn::testing::TempDir dir;
    std::string path;
    int frames;
    explicit Clip(cvn::testing::ClipCodec codec, int frames_ = 8, int width = 176, int height = 144)
        : frames(frames_) {
        cvn::testing::ClipRecipe r;
        r.codec = codec;
        r.frames = frames;
        r.width = width;
        r.height = height;
        path = cvn::testing::make_clip(dir, r);
    }
};

// Puts the parser the live view would make on a connected streamer, starts
// it, waits for all frames but the last (the cutter hands a frame on when the
// next one begins), stops and deletes both, and checks that the frames
// decode to the clip's MD5s (all but the last decoded picture).
// before_start runs once the parser is in place (a source that streams from
// Connect on is released there).
inline void expect_frames_decode(CVN_Tarnel* s, FrameSink& sink, const Clip& clip, const std::string& decoder,
                                 const std::function<void()>& before_start = {}) {
    auto* parser = cvn::snedra::CreateSnedra(s, 0);
    ASSERT_NE(parser, nullptr);
    parser->SetOnNewSampleCallBack(&FrameSink::frame, &sink);
    if (before_start) before_start();
    s->Start();
    const std::size_t want = static_cast<std::size_t>(clip.frames) - 1;
    EXPECT_TRUE(sink.wait([&] { return sink.frames.size() >= want; })) << sink.frames.size() << " frames";
    parser->Stop();
    s->Disconnect();
    s->SetAudioRecivedCallback(nullptr, nullptr);
    s->SetVideoRecivedCallback(nullptr, nullptr);
    s->SetStreamControl(nullptr, nullptr);
    cvn::snedra::DeleteSnedra(parser);
    DeleteTarnel(s);
    std::lock_guard l(sink.m);
    std::vector<std::string> frames(sink.frames.begin(), sink.frames.begin() + std::min(want, sink.frames.size()));
    // ffmpeg's decode once the stream is over: nothing waits on it.
    const std::vector<std::string> md5 = cvn::testing::ffmpeg_framemd5(clip.path);
    ASSERT_EQ(md5.size(), static_cast<std::size_t>(clip.frames));
    const auto decoded = cvn::testing::decode_framemd5(decoder, frames, true);
    EXPECT_EQ(decoded.errors, 0);
    ASSERT_GE(decoded.md5.size(), want - 1);
    EXPECT_EQ(std::vector<std::string>(decoded.md5.begin(), decoded.md5.begin() + (want - 1)),
              std::vector<std::string>(md5.begin(), md5.begin() + (want - 1)));
}

// The live view's teardown order: Disconnect, clear the callbacks, delete.
inline void close_streamer(CVN_Tarnel* s) {
    s->Disconnect();
    s->SetAudioRecivedCallback(nullptr, nullptr);
    s->SetVideoRecivedCallback(nullptr, nullptr);
    s->SetStreamControl(nullptr, nullptr);
    DeleteTarnel(s);
}

// Disconnect from another thread at staggered moments of Connect and Start:
// every medium that started ends exactly once, and nothing reaches a
// callback once the last Disconnect has returned.
inline void disconnect_during_connect(int brand, int transport, const std::string& url) {
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        CVN_Tarnel* s = CreateTarnel(brand, transport);
        ASSERT_NE(s, nullptr);
        FrameSink sink;
        s->SetStreamControl(&FrameSink::event, &sink);
        s->SetVideoRecivedCallback(&FrameSink::raw, &sink);
        std::thread t([&] {
            if (s->Connect(url.c_str(), nullptr, "admin", "123456", TF_VIDEO, 5000)) s->Start();
        });
        std::this_thread::sleep_for(std::chrono::microseconds(500 * i));
        s->Disconnect();
        t.join();
        s->Disconnect();
        {
            std::lock_guard l(sink.m);
            sink.closed = true;
        }
        // The streamer's threads are gone once it is deleted: a late call
        // would have come by then. The callbacks stay installed until then.
        DeleteTarnel(s);
        std::lock_guard l(sink.m);
        EXPECT_EQ(sink.late, 0) << "a callback after Disconnect returned";
        for (int media : {MEDIA_VIDEO, MEDIA_AUDIO}) {
            int started = 0, ends = 0;
            for (const auto& [e, m] : sink.mediaEvents) {
                if (m != media) continue;
                (e == SC_STARTED ? started : ends) += 1;
            }
            EXPECT_LE(started, 1) << media;
            EXPECT_EQ(ends, started) << "medium " << media << ": one end event per start";
        }
    }
}

}  // namespace cvn::tarnel::makers
