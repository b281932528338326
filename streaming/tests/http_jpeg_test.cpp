// The HTTP JPEG streamers (multipart, and single pictures kept-alive or one
// connection per picture) against the camera stand-in
// tests/peers/http_camera.py: credentials only for a Basic or Digest
// challenge, the strongest offered; statuses other than 200 are no
// pictures; a dripped header ends within the time-out; the multipart
// streamer's codec rules, channel lists, audio connection and retry pause.
#include <gtest/gtest.h>

#include <brevik_capture.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <sstream>

#include "GenericSPJPEGStreamer.h"
#include "httppeers.h"
#include "makerpeers.h"

namespace cvn::tarnel {
namespace {

using namespace std::chrono_literals;
using makers::FrameSink;
using makers::StubPeer;

constexpr int kPictureSize = 3000;
// Start marker, 3000 pattern bytes, end marker: 3004 bytes in all. The pattern stays within 0 to
// 250, so 0xFF never occurs inside and neither marker can appear by chance. The camera has to
// serve these same bytes, since tests compare what arrives with this string.
const std::string kPicture = [] {
    std::string p("\xFF\xD8", 2);
    for (int i = 0; i < kPictureSize; ++i) p += static_cast<char>(i * 7 % 251);
    return p + std::string("\xFF\xD9", 2);
}();

using Camera = makers::HttpCamera;
using Request = makers::HttpCamera::Request;

// Log lines of the library written while the object lives.
class LogLines {
public:
    LogLines() {
        // The callback holds a pointer to this object, so the destructor has to take it out again.
        // That also clears the sink for everyone, so two of these objects must not overlap. The
        // lock is there because streamers may log from their own threads while a test counts.
        cvn::log::set_capture_sink([this](const std::string& l) {
            std::lock_guard g(m_lock);
            m_lines.push_back(l);
        });
    }
    ~LogLines() { cvn::log::set_capture_sink(nullptr); }
    // Counts lines, not occurrences: a line that holds the text twice adds one.
    int with(const std::string& needle) {
        std::lock_guard g(m_lock);
        int n = 0;
        for (const auto& l : m_lines) n += l.find(needle) != std::string::npos;
        return n;
    }

private:
    std::mutex m_lock;
    std::vector<std::string> m_lines;
};

// Makes a streamer whose events and raw bytes go to the sink. The callbacks are set before the
// caller connects, so nothing is missed. The sink has to outlive the streamer, and the caller
// hands the streamer to makers::close_streamer when done.
CVN_Tarnel* watched(int brand, FrameSink& sink) {
    CVN_Tarnel* s = CreateTarnel(brand, TT_HTTP_JPEG);
    s->SetStreamControl(&FrameSink::event, &sink);
    s->SetHTTPProxy(nullptr);
    s->SetVideoRecivedCallback(&FrameSink::raw, &sink);
    return s;
}

struct Mode {
    const char* name;
    int brand;
    const char* path;
    // Decides where a failure shows. The multipart streamer makes its request inside Connect,
    // which then returns 0; the picture pollers connect with 1 and report the failure as an end
    // event after Start.
    bool multipart;
};
const Mode kModes[] = {
    {"multipart", TB_AXIS, "/mjpeg/video.cgi", true},
    {"picture kept alive", TB_BOSCH, "/pic.jpg?fps=50", false},
    {"picture per connection", TB_SPJPEG, "/pic.jpg?fps=50", false},
};

TEST(HttpCredentials, OnlyForABasicOrDigestChallengeAndTheStrongestOne) {
    struct Case {
        const char* name;
        // Pasted as it stands into the camera's JSON script, hence the escaped quotes inside the
        // raw strings.
        const char* challenges;  // JSON list
        const char* scheme;      // of every Authorization sent; "" for none at all
        const char* algorithm;   // that the Digest answers name, or ""
    };
    const Case cases[] = {
        {"none", "[]", "", ""},
        {"bearer", R"(["Bearer realm=\"cam\""])", "", ""},
        {"basic", R"(["Basic realm=\"cam\""])", "Basic ", ""},
        {"digest", R"(["Digest realm=\"cam\", nonce=\"n1\", qop=\"auth\""])", "Digest ", ""},
        {"basic and digest", R"(["Basic realm=\"cam\"", "Digest realm=\"cam\", nonce=\"n1\""])", "Digest ", ""},
        {"bearer, then basic", R"(["Bearer realm=\"cam\"", "Basic realm=\"cam\""])", "Basic ", ""},
        {"md5 and sha-256",
         R"(["Digest realm=\"cam\", nonce=\"n1\", qop=\"auth\", algorithm=MD5", "Digest realm=\"cam\", nonce=\"n1\", qop=\"auth\", algorithm=SHA-256"])",
         "Digest ", "algorithm=SHA-256"},
    };
    for (const Mode& m : kModes) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(m.name) + ", " + c.name);
            // A fresh camera for each pair of mode and case, so its request list starts empty and
            // the first entry is the first request of this streamer.
            Camera camera(std::string(R"({"challenges": )") + c.challenges + "}");
            FrameSink sink;
            CVN_Tarnel* s = watched(m.brand, sink);
            // True if pictures can be expected: a scheme we answer, or no challenge at all. "none"
            // has an empty scheme but the list "[]", so it is answerable; "bearer" has an empty
            // scheme and a challenge, so it is not.
            const bool answerable = *c.scheme || std::string(c.challenges) == "[]";
            const int connected = s->Connect(camera.url(m.path).c_str(), nullptr, "u", "secret", TF_VIDEO, 3000);
            EXPECT_EQ(connected, (m.multipart && !answerable) ? 0 : 1);
            if (connected) {
                s->Start();
                if (answerable) {
                    // Three pictures' worth is 9012 bytes. For the pollers this takes at least
                    // three answered requests, which the count of sent credentials below relies
                    // on.
                    EXPECT_TRUE(sink.wait([&] { return sink.bytes.size() >= 3 * kPicture.size(); }));
                } else {
                    EXPECT_TRUE(sink.wait([&] { return sink.ended() != 0; }));
                }
            }
            // Closed before the requests are fetched, so that polling is over when they are
            // counted.
            makers::close_streamer(s);
            const auto requests = camera.requests();
            ASSERT_FALSE(requests.empty());
            EXPECT_EQ(requests.front().authorization, "") << "credentials sent before the camera asked";
            int unasked = 0, sent = 0;
            for (const Request& r : requests) {
                if (r.authorization.empty()) {
                    ++unasked;
                    continue;
                }
                ++sent;
                // Searching backwards from position 0 can match only at the start, so this tests
                // for a prefix. An empty scheme matches everything; that case is covered by the
                // check that nothing was sent.
                EXPECT_EQ(r.authorization.rfind(c.scheme, 0), 0u) << r.authorization;
                if (*c.algorithm) {
                    EXPECT_NE(r.authorization.find(c.algorithm), std::string::npos) << r.authorization;
                }
            }
            if (!*c.scheme) {
                EXPECT_EQ(sent, 0) << "credentials for a challenge we do not speak";
            } else {
                // Asked once; every later request answers the last challenge.
                EXPECT_EQ(unasked, 1);
                // A multipart stream needs one authenticated request for its whole life, while the
                // pollers send one for each picture.
                EXPECT_GE(sent, m.multipart ? 1 : 3);
            }
        }
    }
}

// The camera keeps offering the same nonce, so the request counter nc has to rise by one with each
// answer. A repeated value would be a replayed answer, and a gap would mean an answer that was
// never sent.
TEST(HttpCredentials, EachPictureRequestAnswersTheDigestChallengeAfresh) {
    Camera camera(R"({"challenges": ["Digest realm=\"cam\", nonce=\"n1\", qop=\"auth\""]})");
    FrameSink sink;
    CVN_Tarnel* s = watched(TB_SPJPEG, sink);
    ASSERT_EQ(s->Connect(camera.url("/pic.jpg?fps=50").c_str(), nullptr, "u", "secret", TF_VIDEO, 3000), 1);
    s->Start();
    EXPECT_TRUE(sink.wait([&] { return sink.bytes.size() >= 5 * kPicture.size(); }));
    makers::close_streamer(s);
    std::vector<int> counts;
    for (const Request& r : camera.requests()) {
        const std::size_t at = r.authorization.find("nc=");
        // Skips the three characters of "nc=" and reads the eight hexadecimal digits after it:
        // "nc=0000000a" gives 10. The names nonce= and cnonce= do not contain "nc=", so they are
        // not mistaken for it. The first request carries no credentials and adds no count.
        if (at != std::string::npos) counts.push_back(std::stoi(r.authorization.substr(at + 3, 8), nullptr, 16));
    }
    ASSERT_GE(counts.size(), 5u);
    for (std::size_t i = 0; i < counts.size(); ++i) EXPECT_EQ(counts[i], static_cast<int>(i) + 1);
}

TEST(SinglePictures, OnlyA200IsAPictureOtherStatusesAreFailedPollsLoggedOnce) {
    for (int brand : {TB_BOSCH, TB_SPJPEG}) {
        SCOPED_TRACE(brand);
        // The first four answers are failures and pictures follow. 404 comes twice, so there are
        // four failed polls but only three different statuses to log.
        Camera camera(R"({"statuses": [302, 404, 404, 500]})");
        LogLines log;
        FrameSink sink;
        CVN_Tarnel* s = watched(brand, sink);
        ASSERT_EQ(s->Connect(camera.url("/pic.jpg?fps=50").c_str(), nullptr, nullptr, nullptr, TF_VIDEO, 3000), 1);
        s->Start();
        EXPECT_TRUE(sink.wait([&] { return sink.bytes.size() >= 3 * kPicture.size(); }));
        // The failure count is not part of the general streamer interface, hence the cast. It is
        // read while the streamer is still open.
        EXPECT_EQ(dynamic_cast<GenericSPJPEGStreamer*>(s)->GetFailedPolls(), 4u);
        makers::close_streamer(s);
        {
            std::lock_guard l(sink.m);
            // Pictures are the only thing the pollers deliver, so the total has to be a multiple
            // of 3004. An error body handed over as a picture would upset this sum, or come first
            // and fail the next comparison.
            EXPECT_EQ(sink.bytes.size() % kPicture.size(), 0u) << "a body that is no picture was delivered";
            EXPECT_EQ(sink.bytes.substr(0, kPicture.size()), kPicture);
            EXPECT_EQ(sink.ended(), SC_ENDED) << "failed polls do not end the stream";
        }
        // Logging is once per status, not once per failed poll: the second 404 must not add a
        // line.
        for (int status : {302, 404, 500}) EXPECT_EQ(log.with("answered " + std::to_string(status)), 1) << status;
    }
}

TEST(HttpStreamers, AChunkedBodyGivesThePicturesWithoutTheChunkLines) {
    for (const Mode& m : kModes) {
        SCOPED_TRACE(m.name);
        // Chunks shorter than a picture: every picture spans size lines.
        Camera camera(R"({"chunked": 1000})");
        FrameSink sink;
        CVN_Tarnel* s = watched(m.brand, sink);
        ASSERT_EQ(s->Connect(camera.url(m.path).c_str(), nullptr, nullptr, nullptr, TF_VIDEO, 3000), 1);
        s->Start();
        // Counts complete, unbroken copies of the picture. A chunk size line left inside one would
        // break the match, so the count proves more than the number of bytes does. It takes no
        // lock itself and is called only from within sink.wait.
        auto pictures = [&] {
            std::size_t n = 0;
            for (std::size_t at = sink.bytes.find(kPicture); at != std::string::npos;
                 at = sink.bytes.find(kPicture, at + kPicture.size()))
                ++n;
            return n;
        };
        EXPECT_TRUE(sink.wait([&] { return pictures() >= 3; })) << sink.bytes.size() << " bytes";
        makers::close_streamer(s);
        std::lock_guard l(sink.m);
        // The raw multipart stream also carries boundaries and part headers, so only the single
        // pictures have to add up exactly.
        if (!m.multipart) {
            EXPECT_EQ(sink.bytes.size() % kPicture.size(), 0u) << "bytes besides the pictures";
        }
    }
}

// The address has no fps parameter here, unlike the /pic.jpg entries in kModes, so the streamer
// has to fall back to its default rate.
TEST(SinglePictures, WithoutFpsThePollerRunsAtTwentyFive) {
    Camera camera("{}");
    FrameSink sink;
    auto* s = dynamic_cast<GenericSPJPEGStreamer*>(watched(TB_BOSCH, sink));
    ASSERT_EQ(s->Connect(camera.url("/pic.jpg").c_str(), nullptr, nullptr, nullptr, TF_VIDEO, 3000), 1);
    s->Start();
    EXPECT_TRUE(sink.wait([&] { return !sink.bytes.empty(); }));
    EXPECT_EQ(s->GetFrameRate(), 25);
    makers::close_streamer(s);
}

// A dripped header delivers a byte every 50 ms, so a time-out that restarts with each receive
// would never expire. The limit of 1000 ms has to cover the header as a whole, of which only some
// twenty bytes arrive in that time.
TEST(HttpStreamers, ASilentCameraOrAHeaderDrippedAByteAtATimeEndsWithinTheTimeOut) {
    const struct {
        const char* name;
        const char* script;
    } cameras[] = {
        {"dripped", R"({"drip": 0.05})"},  // a 100-byte header takes five seconds
        {"silent", R"({"silent": true})"},
    };
    for (const auto& [name, script] : cameras) {
        for (const Mode& m : kModes) {
            SCOPED_TRACE(std::string(name) + ", " + m.name);
            Camera camera(script);
            FrameSink sink;
            CVN_Tarnel* s = watched(m.brand, sink);
            // Started before Connect, so the measured time covers both ways of failing: inside
            // Connect, or in the poller after Start.
            const auto t0 = std::chrono::steady_clock::now();
            const int connected = s->Connect(camera.url(m.path).c_str(), nullptr, nullptr, nullptr, TF_VIDEO, 1000);
            if (m.multipart) {
                EXPECT_EQ(connected, 0);
            } else {
                ASSERT_EQ(connected, 1);
                s->Start();
                // The wait is longer than the 2500 ms allowed below, so a streamer that ends late
                // still ends here and fails on its time.
                EXPECT_TRUE(sink.wait([&] { return sink.ended() != 0; }, 5s));
                EXPECT_EQ(sink.end_event(), SC_ERROR);
            }
            const auto took = std::chrono::steady_clock::now() - t0;
            EXPECT_LT(took, 2500ms);
            std::printf("HTTP %s, %s: ended after %lld ms (time-out 1000 ms)\n", name, m.name,
                        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
            makers::close_streamer(s);
        }
    }
}

// A codec parameter is meant for the streamer, not the camera: the path is cut at the "?" or "&"
// in front of it, and everything behind goes too. "/mjpeg?a=1&forcecodec=h265&b=2" is requested as
// "/mjpeg?a=1", without b=2. A codec named in the path itself, as in "/h264/video.cgi?x=1", leaves
// the path whole.
TEST(Multipart, SonyCodecRulesCutThePathAndSetTheCodec) {
    struct Case {
        const char* path;
        const char* requested;
        int codec;
    } cases[] = {
        {"/h264/video.cgi?x=1", "/h264/video.cgi?x=1", TC_H264},
        {"/mjpeg?videocodec=h264&x=1", "/mjpeg", TC_H264},
        {"/mjpeg?a=1&forcecodec=h265&b=2", "/mjpeg?a=1", TC_H265},
        {"/mjpeg?videocodec=h263", "/mjpeg", TC_H263},
        {"/mjpeg?forcecodec=mjpeg", "/mjpeg", TC_JPEG},
        {"/mjpeg?x=1&forcecodec=mpeg2", "/mjpeg?x=1", TC_MPEG2},
    };
    // One camera serves all the cases, so its list keeps growing and the last entry is the request
    // of the current case.
    Camera camera("{}");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        FrameSink sink;
        CVN_Tarnel* s = watched(TB_SONY, sink);
        ASSERT_EQ(s->Connect(camera.url(c.path).c_str(), nullptr, nullptr, nullptr, TF_VIDEO, 3000), 1);
        _tarnelproperties p;
        // The codec is already known after Connect; none of these cases calls Start.
        s->GetProperties(&p);
        EXPECT_EQ(p.videocodec, c.codec);
        EXPECT_EQ(p.streamkind, TSK_BITSTREAM);
        EXPECT_EQ(p.audiocodec, TC_G711U);
        makers::close_streamer(s);
        EXPECT_EQ(camera.requests().back().path, c.requested);
    }
}

// The list in the camera's response decides what is enabled, not the flags passed to Connect: the
// call asks for TF_VIDEO alone, yet audio is on wherever the list has an audio field. Letter case
// does not matter, as 40KADPCM shows. An audio type that is not recognised leaves audio enabled
// with an unknown codec and does not fail the connection.
TEST(Multipart, TheChannelListSetsTheMediaAndTheAudioCodec) {
    struct Case {
        int brand;
        const char* channels;
        int audioEnabled;
        int audioCodec;
    } cases[] = {
        {TB_AXIS, "video=image/jpeg;audio=audio/32kadpcm", 1, TC_G726_32},
        {TB_AXIS, "video=image/jpeg;audio=audio/G723", 1, TC_G726_24},
        {TB_AXIS, "video=image/jpeg;audio=audio/basic", 1, TC_G711U},
        {TB_AXIS, "video=image/jpeg;audio=audio/16kadpcm", 1, TC_G726_16},
        {TB_AXIS, "video=image/jpeg;audio=audio/24kadpcm", 1, TC_G726_24},
        {TB_AXIS, "video=image/jpeg;audio=audio/40KADPCM", 1, TC_G726_40},
        {TB_AXIS, "video=image/jpeg;audio=audio/PCMU", 1, TC_AUDIO_UNKNOWN},
        {TB_AXIS, "video=image/jpeg;audio=nonsense", 1, TC_AUDIO_UNKNOWN},
        // sonymjpegstreamer takes PCMU itself.
        {TB_SONY, "video=image/jpeg;audio=audio/pcmu", 1, TC_G711U},
        // Only a video field: no audio.
        {TB_AXIS, "video=image/jpeg", 0, TC_G711U},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channels);
        Camera camera(std::string(R"({"channels": ")") + c.channels + "\"}");
        FrameSink sink;
        CVN_Tarnel* s = watched(c.brand, sink);
        ASSERT_EQ(s->Connect(camera.url("/mjpeg").c_str(), nullptr, nullptr, nullptr, TF_VIDEO, 3000), 1);
        EXPECT_EQ(s->IsVideoEnabled(), 1);
        EXPECT_EQ(s->IsAudioEnabled(), c.audioEnabled);
        _tarnelproperties p;
        s->GetProperties(&p);
        EXPECT_EQ(p.audiocodec, c.audioCodec);
        makers::close_streamer(s);
    }
    // An unreadable list fails the connection.
    Camera camera(R"({"channels": "audio=audio/basic"})");
    FrameSink sink;
    CVN_Tarnel* s = watched(TB_AXIS, sink);
    // This list has an audio field but no video field, which is enough to refuse it. The streamer
    // still has to be closed after the failed Connect.
    EXPECT_EQ(s->Connect(camera.url("/mjpeg").c_str(), nullptr, nullptr, nullptr, TF_VIDEO, 3000), 0);
    makers::close_streamer(s);
}

TEST(Multipart, FfmpegsChunkedServerGivesEveryPictureAsItsSourceDecodes) {
    // ffmpeg's MJPEG server answers HTTP/1.1 with chunks of its 32 KiB
    // write buffer: with pictures larger than that, chunk size lines fall
    // inside the pictures.
    cvn::testing::TempDir dir;
    const auto clip = cvn::testpeers::make_mjpeg_clip(dir, 1280, 720, 8);
    ASSERT_EQ(clip.frames.size(), 8u);
    // Guards the purpose of the test: pictures that fit into one 32768-byte chunk could pass
    // without a size line ever falling inside them.
    ASSERT_GT(clip.frames[0].size(), 40000u) << "pictures larger than one chunk";
    cvn::testpeers::MpjpegServer server(clip.path, 25);
    FrameSink sink;
    CVN_Tarnel* s = watched(TB_AXIS, sink);
    // ffmpeg serves the first connection only: no probe, but tries until it listens.
    bool connected = false;
    // Fifty tries with 100 ms between them give the server about five seconds to start listening.
    for (int i = 0; i < 50 && !connected; ++i) {
        connected = s->Connect(server.url().c_str(), nullptr, nullptr, nullptr, TF_VIDEO, 5000) == 1;
        if (!connected) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(connected) << server.log();
    // Set up between Connect and Start, so the sample callback is in place before the first
    // picture flows.
    auto* parser = cvn::snedra::CreateSnedra(s, 0);
    ASSERT_NE(parser, nullptr);
    parser->SetOnNewSampleCallBack(&FrameSink::frame, &sink);
    s->Start();
    // The muxer puts a boundary in front of each part only: the last
    // picture ends with the body, and the cutter keeps it.
    const std::size_t want = clip.frames.size() - 1;
    // Waits for the end as well as for the seven pictures, since the kind of end is checked
    // afterwards and closing too early would replace the server's end with our own.
    EXPECT_TRUE(sink.wait([&] { return sink.frames.size() >= want && sink.ended() != 0; }))
        << sink.frames.size() << " frames";
    parser->Stop();
    makers::close_streamer(s);
    // Deleted last, when the streamer that feeds it is closed.
    cvn::snedra::DeleteSnedra(parser);
    std::lock_guard l(sink.m);
    EXPECT_EQ(sink.ended(), SC_REMOTE_STOP) << "the last chunk ends the stream";
    ASSERT_GE(sink.frames.size(), want);
    // More than seven pictures are tolerated, so both lists are trimmed to the same length before
    // the hashes are compared.
    const std::vector<std::string> frames(sink.frames.begin(), sink.frames.begin() + static_cast<long>(want));
    // Decoding shows damage that a count would miss: stray chunk bytes inside a picture would give
    // decoder errors or a different hash.
    const auto decoded = cvn::testing::decode_framemd5("mjpeg", frames, true);
    EXPECT_EQ(decoded.errors, 0);
    EXPECT_EQ(decoded.md5, std::vector<std::string>(clip.md5.begin(), clip.md5.begin() + static_cast<long>(want)));
}

TEST(Multipart, TheAudioUrlIsASecondConnectionToTheAudioCallback) {
    Camera camera("{}");
    FrameSink sink;
    CVN_Tarnel* s = watched(TB_AXIS, sink);
    // Set here because watched() registers only the event and video callbacks.
    s->SetAudioRecivedCallback(&FrameSink::audio_call, &sink);
    ASSERT_EQ(s->Connect(camera.url("/mjpeg").c_str(), camera.url("/audio").c_str(), nullptr, nullptr,
                         TF_VIDEO | TF_AUDIO, 3000),
              1);
    EXPECT_EQ(s->IsVideoEnabled(), 1);
    EXPECT_EQ(s->IsAudioEnabled(), 1);
    s->Start();
    EXPECT_TRUE(sink.wait([&] { return sink.audio >= 3 && sink.bytes.size() >= kPicture.size(); }));
    makers::close_streamer(s);
    std::vector<std::string> paths;
    for (const Request& r : camera.requests()) paths.push_back(r.path);
    // Exactly two requests, video first. A repeated request or the reverse order fails.
    EXPECT_EQ(paths, (std::vector<std::string>{"/mjpeg", "/audio"}));
    std::lock_guard l(sink.m);
    // Each connection reports its own start and end to the same event callback, so a user who
    // gives an audio URL sees both events twice.
    EXPECT_EQ(std::count(sink.events.begin(), sink.events.end(), SC_STARTED), 2);
    EXPECT_EQ(std::count(sink.events.begin(), sink.events.end(), SC_ENDED), 2);
}

TEST(Multipart, TheRetryVariantPausesHalfASecondBeforeTheAuthenticatedRequest) {
    struct Case {
        int brand;
        // The pause must be at least the first value and below the second. The two ranges do not
        // overlap, so a variant with the other one's behaviour cannot pass.
        int atLeastMs, belowMs;
    } cases[] = {{TB_LILIN, 500, 2000}, {TB_AXIS, 0, 400}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.brand);
        Camera camera(R"({"challenges": ["Basic realm=\"cam\""]})");
        FrameSink sink;
        CVN_Tarnel* s = watched(c.brand, sink);
        // Connect alone makes both requests, the challenged one and its authenticated repeat, so
        // Start is not needed.
        ASSERT_EQ(s->Connect(camera.url("/mjpeg").c_str(), nullptr, "u", "secret", TF_VIDEO, 3000), 1);
        makers::close_streamer(s);
        const auto requests = camera.requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_NE(requests[0].conn, requests[1].conn) << "the second request on a new connection";
        // Taken from the camera's own times, so it includes the first answer and the new
        // connection as well as the pause. The upper bounds leave room for that.
        const int pause = requests[1].t - requests[0].t;
        EXPECT_GE(pause, c.atLeastMs);
        EXPECT_LT(pause, c.belowMs);
    }
}

}  // namespace
}  // namespace cvn::tarnel
