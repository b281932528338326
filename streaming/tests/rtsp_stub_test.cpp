// The RTSP family against the scripted stub: what real servers rarely send.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include <cvnkit/byteio.h>
#include <gtest/gtest.h>
#include <rtpheader.h>

#include <brevik_capture.h>

#include "axisrtpstreamer.h"
#include "peers.h"

using namespace cvn::tarnel;
using namespace cvn::tarnel::testpeers;

namespace {

std::string marker(const VideoCall& c) {
    if (c.length < 12 && c.packet.size() < 12) return "S" + std::to_string(c.length);
    const std::uint8_t* payload = c.packet.data() + c.packet.size() - c.length;
    if (c.length < 3) return "?";
    return std::string(1, static_cast<char>(payload[0])) + std::to_string(cvn::be16(payload + 1));
}

std::vector<std::string> markers(const std::vector<VideoCall>& calls) {
    std::vector<std::string> v;
    for (const VideoCall& c : calls) v.push_back(marker(c));
    return v;
}

std::vector<std::string> seq(char kind, int from, int to) {
    std::vector<std::string> v;
    for (int i = from; i < to; ++i) v.push_back(kind + std::to_string(i));
    return v;
}

// Request lines of the stub's log ("REQ <ms> <METHOD> <URI>").
std::vector<std::string> requests(const std::string& log, const std::string& method = "") {
    std::vector<std::string> out;
    std::size_t at = 0;
    while ((at = log.find("REQ ", at)) != std::string::npos) {
        std::size_t end = log.find('\n', at);
        std::string line = log.substr(at, end - at);
        std::size_t sp = line.find(' ', 4);
        if (method.empty() || line.compare(sp + 1, method.size() + 1, method + " ") == 0) out.push_back(line);
        at = end;
    }
    return out;
}

}  // namespace

TEST(RtspStub, KeepAliveSchedule) {
    struct Case {
        const char* name;
        int transport;
        const char* session;
        bool publicGetParameter;
        int first, then;
    };
    const Case cases[] = {
        {"timeout 60, GET_PARAMETER, UDP", TT_UDP_UNICAST, "k1;timeout=60", true, 30000, 45000},
        {"no timeout, OPTIONS, interleaved", TT_RTSP_TCP, "k2", false, 7500, 11250},
        {"timeout 0 keeps 15 s", TT_UDP_UNICAST, "k3;timeout=0", true, 7500, 11250},
        {"timeout capped at an hour", TT_RTSP_TCP, "k4; timeout=100000", false, 1800000, 2700000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string pub = c.publicGetParameter ? "OPTIONS, DESCRIBE, SETUP, PLAY, GET_PARAMETER, TEARDOWN"
                                               : "OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN";
        RtspStub stub(R"({"session": ")" + std::string(c.session) + R"(", "public": ")" + pub + R"("})");
        const std::string command = c.publicGetParameter ? "GET_PARAMETER" : "OPTIONS";
        FakeClock clock;
        {
            Session s(TB_AXIS, c.transport, false);
            dynamic_cast<axisrtpstreamer*>(s.get())->SetClock(&clock);
            // The stub sends no media: a long time-out keeps the UDP receiver waiting.
            ASSERT_EQ(s->Connect(stub.url().c_str(), nullptr, nullptr, nullptr, TF_VIDEO, 60000), 1);
            s->Start();
            ASSERT_TRUE(clock.wait_for_waits(1));
            EXPECT_EQ(clock.waits()[0], c.first);
            ASSERT_TRUE(eventually([&] { return requests(stub.log(), "PLAY").size() == 1; }));
            std::size_t before = requests(stub.log(), command).size();
            clock.advance(c.first - 1);
            std::this_thread::sleep_for(100ms);
            EXPECT_EQ(requests(stub.log(), command).size(), before);
            clock.advance(1);
            EXPECT_TRUE(eventually([&] { return requests(stub.log(), command).size() == before + 1; }));
            ASSERT_TRUE(clock.wait_for_waits(2));
            EXPECT_EQ(clock.waits()[1], c.then);
            clock.advance(c.then);
            EXPECT_TRUE(eventually([&] { return requests(stub.log(), command).size() == before + 2; }));
            ASSERT_TRUE(clock.wait_for_waits(3));
            EXPECT_EQ(s.rec.end_event(MEDIA_VIDEO), 0);  // the replies never disturb the stream
        }
        // The stub logs from its own thread: give it a moment.
        EXPECT_TRUE(eventually([&] { return requests(stub.log(), "TEARDOWN").size() == 1; }));
        std::string keepalive = requests(stub.log(), command).back();
        EXPECT_NE(keepalive.find(" rtsp://127.0.0.1:" + std::to_string(stub.port()) + "/stream"), std::string::npos)
            << keepalive;
    }
}

TEST(RtspStub, InterleavedStreamsWithOddBytes) {
    struct Case {
        const char* canned;
        bool audio;
        std::vector<std::string> video;
        int end;
    };
    const Case cases[] = {
        {"clean", true, seq('V', 0, 20), SC_REMOTE_STOP},
        {"keepalive_reply", true, seq('V', 0, 20), SC_REMOTE_STOP},
        {"reply_454", true, seq('V', 0, 5), SC_ERROR},
        {"garbage", true, seq('V', 0, 10), SC_REMOTE_STOP},
        {"foreign_ssrc", true, seq('V', 0, 5), SC_ERROR},
        {"channel5", true, seq('V', 0, 10), SC_REMOTE_STOP},
        {"audio_unasked", false, seq('V', 0, 8), SC_REMOTE_STOP},
        {"long_length", true, seq('V', 0, 3), SC_ERROR},
        {"short_frames", true, {"V0", "S5", "V1", "S11", "V2"}, SC_REMOTE_STOP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.canned);
        RtspStub stub(R"({"after_play": ")" + std::string(c.canned) + R"(", "close_after_play": true})");
        Session s(TB_AXIS, TT_RTSP_TCP, c.audio);
        ASSERT_EQ(s->Connect(stub.url().c_str(), nullptr, nullptr, nullptr, TF_AUDIO | TF_VIDEO, 3000), 1);
        s->Start();
        ASSERT_TRUE(s.rec.wait([&] { return s.rec.end_event(MEDIA_VIDEO) != 0; }));
        EXPECT_EQ(markers(s.rec.video()), c.video);
        EXPECT_EQ(s.rec.end_event(MEDIA_VIDEO), c.end);
        if (c.audio) {
            EXPECT_EQ(s.rec.end_event(MEDIA_AUDIO), c.end);
        }
        if (std::string(c.canned) == "clean") {
            ASSERT_EQ(s.rec.audio().size(), 5u);
            for (const AudioCall& a : s.rec.audio()) EXPECT_EQ(a.packet[12], 'A');
        }
    }
}

TEST(RtspStub, AKeepAliveReplyBetweenTheFramesMayEndItsLinesInBareLineFeeds) {
    // Its head ends at an empty line, CR LF CR LF, LF LF or LF CR LF, as at
    // set-up; every byte its own write, so no read sees a whole reply.
    for (const char* canned : {"keepalive_reply", "keepalive_reply_lf", "keepalive_reply_lfcrlf"}) {
        SCOPED_TRACE(canned);
        RtspStub stub(R"({"after_play": ")" + std::string(canned) +
                      R"(", "close_after_play": true, "byte_by_byte": {"delay": 0}})");
        Session s(TB_AXIS, TT_RTSP_TCP, false);
        ASSERT_EQ(s->Connect(stub.url().c_str(), nullptr, nullptr, nullptr, TF_VIDEO, 3000), 1);
        s->Start();
        ASSERT_TRUE(s.rec.wait([&] { return s.rec.end_event(MEDIA_VIDEO) != 0; }));
        EXPECT_EQ(markers(s.rec.video()), seq('V', 0, 20));
        EXPECT_EQ(s.rec.end_event(MEDIA_VIDEO), SC_REMOTE_STOP);
    }
}

TEST(RtspStub, ACiscoCameraKeepsItsStreamWhateverItAnswersBetweenTheFrames) {
    // The Cisco streamer's receive loop steps over replies unread: a
    // keep-alive answered 454 does not end the stream (it does for others).
    struct Case {
        const char* canned;
        std::vector<std::string> video;
    };
    const Case cases[] = {
        {"reply_454", seq('V', 0, 10)},
        {"keepalive_reply", seq('V', 0, 20)},
        {"garbage", seq('V', 0, 10)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.canned);
        RtspStub stub(R"({"after_play": ")" + std::string(c.canned) + R"(", "close_after_play": true})");
        // ".sav" in the path: the plain session, without the HTTP login.
        Session s(TB_CISCO, TT_RTSP_TCP, true);
        ASSERT_EQ(s->Connect(stub.url("/stream.sav").c_str(), nullptr, nullptr, nullptr, TF_AUDIO | TF_VIDEO, 3000),
                  1);
        s->Start();
        ASSERT_TRUE(s.rec.wait([&] { return s.rec.end_event(MEDIA_VIDEO) != 0; }));
        EXPECT_EQ(markers(s.rec.video()), c.video);
        EXPECT_EQ(s.rec.end_event(MEDIA_VIDEO), SC_REMOTE_STOP);
    }
}

TEST(RtspStub, Authentication) {
    struct Case {
        const char* name;
        std::string auth;
        const char* password;
        int result;
        std::size_t options, describes;
    };
    const Case cases[] = {
        {"digest with qop", R"({"scheme": "digest", "user": "u", "password": "p w", "realm": "stub realm", "nonce": "n0nce", "qop": "auth"})",
         "p w", 1, 2, 1},
        {"digest without qop", R"({"scheme": "digest", "user": "u", "password": "p w"})", "p w", 1, 2, 1},
        {"basic", R"({"scheme": "basic", "user": "u", "password": "p w"})", "p w", 1, 2, 1},
        // One retry per request, then the 401 stands.
        {"wrong password", R"({"scheme": "digest", "user": "u", "password": "right"})", "wrong", 0, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RtspStub stub(R"({"auth": )" + c.auth + "}");
        {
            Session s(TB_AXIS, TT_RTSP_TCP);
            ASSERT_EQ(s->Connect(stub.url().c_str(), nullptr, "u", c.password, TF_AUDIO | TF_VIDEO, 3000), c.result);
            if (c.result) {
                s->Start();
                EXPECT_TRUE(eventually([&] { return requests(stub.log(), "PLAY").size() == 1; }));
            }
        }
        if (c.result) {
            EXPECT_TRUE(eventually([&] { return requests(stub.log(), "TEARDOWN").size() == 1; }));
        }
        std::string log = stub.log();
        EXPECT_EQ(requests(log, "OPTIONS").size(), c.options);
        EXPECT_EQ(requests(log, "DESCRIBE").size(), c.describes);
        if (c.result) {
            // Every request after the challenge carries credentials, TEARDOWN too.
            EXPECT_EQ(count(log, "Authorization:"), static_cast<int>(requests(log).size()) - 1);
        }
    }
}

TEST(RtspStub, EveryRequestRefused) {
    RtspStub stub(R"({"always_401": true, "auth": {"scheme": "basic", "user": "u", "password": "p"}})");
    Session s(TB_AXIS, TT_UDP_UNICAST);
    EXPECT_EQ(s->Connect(stub.url().c_str(), nullptr, "u", "p", TF_VIDEO, 3000), 0);
    EXPECT_EQ(requests(stub.log(), "DESCRIBE").size(), 2u);
}

TEST(RtspStub, RefusedAudioFailsTheConnection) {
    RtspStub stub(R"({"setup": {"audio": {"status": 454}}})");
    {
        Session s(TB_AXIS, TT_UDP_UNICAST);
        EXPECT_EQ(s->Connect(stub.url().c_str(), nullptr, nullptr, nullptr, TF_AUDIO | TF_VIDEO, 3000), 0);
    }
    {
        Session s(TB_AXIS, TT_UDP_UNICAST);
        EXPECT_EQ(s->Connect(stub.url().c_str(), nullptr, nullptr, nullptr, TF_VIDEO, 3000), 1);
        EXPECT_EQ(s->IsAudioEnabled(), 0);
    }
}

TEST(RtspStub, ShortDatagramIsAllPayload) {
    // With and without a parameter-set block from the SDP: a datagram too
    // short for a header never comes with the block as aux.
    const char* scripts[] = {
        R"({"udp_after_play": "udp_short"})",
        R"({"udp_after_play": "udp_short", "sdp": "v=0\r\ns=s\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264\r\na=fmtp:96 sprop-parameter-sets=Z0IAHpWoLQSZ,aM48gA==\r\na=control:video\r\n"})",
    };
    for (const char* script : scripts) {
        RtspStub stub(script);
        Session s(TB_AXIS, TT_UDP_UNICAST, false);
        ASSERT_EQ(s->Connect(stub.url().c_str(), nullptr, nullptr, nullptr, TF_VIDEO, 3000), 1);
        _tarnelproperties p{};
        s->GetProperties(&p);
        EXPECT_EQ(p.videoclockrate, 90000) << "an rtpmap without a rate still gives the video clock";
        s->Start();
        ASSERT_TRUE(s.rec.wait([&] { return s.rec.video_count() >= 4; }));
        auto calls = s.rec.video();
        EXPECT_EQ(calls[0].length, 5);
        EXPECT_EQ(calls[0].packet, (std::vector<std::uint8_t>{0x80, 0x60, 0x00, 0x07, 0x09}));
        EXPECT_TRUE(calls[0].auxIsPayload) << script;
        EXPECT_EQ(calls[1].length, 300);
    }
}

// RTP over UDP: the server closing the RTSP connection ends the stream with
// the error at once, long before the media's silence would (the Connect
// time-out); bytes on the connection that nobody asked for (a stray reply)
// leave it running.
TEST(RtspStub, UdpStreamEndsWhenTheServerClosesTheRtspConnection) {
    struct Case {
        const char* name;
        const char* script;
        int end;  // 0: still running a second later
    };
    const Case cases[] = {
        {"closed after PLAY", R"({"udp_after_play": "udp_short", "close_after_play": true})", SC_ERROR},
        {"stray reply after PLAY", R"({"udp_after_play": "udp_short", "after_play": "keepalive_reply"})", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RtspStub stub(c.script);
        Session s(TB_AXIS, TT_UDP_UNICAST, false);
        ASSERT_EQ(s->Connect(stub.url().c_str(), nullptr, nullptr, nullptr, TF_VIDEO, 60000), 1);
        s->Start();
        ASSERT_TRUE(s.rec.wait([&] { return s.rec.video_count() >= 4; }));
        if (c.end) {
            EXPECT_TRUE(s.rec.wait([&] { return s.rec.end_event(MEDIA_VIDEO) != 0; }, 3s));
        } else {
            std::this_thread::sleep_for(1s);
        }
        EXPECT_EQ(s.rec.end_event(MEDIA_VIDEO), c.end);
    }
}

TEST(RtspStub, ContentBaseAndControlUrls) {
    RtspStub stub(R"({"content_base": "rtsp://127.0.0.1:{port}/base/"})");
    {
        Session s(TB_AXIS, TT_RTSP_TCP);
        ASSERT_EQ(s->Connect((stub.url() + "?forcecodec=h264").c_str(), nullptr, nullptr, nullptr,
                             TF_AUDIO | TF_VIDEO, 3000),
                  1);
        s->Start();
        EXPECT_TRUE(eventually([&] { return requests(stub.log(), "PLAY").size() == 1; }));
    }
    std::string base = "rtsp://127.0.0.1:" + std::to_string(stub.port());
    auto setups = requests(stub.log(), "SETUP");
    ASSERT_EQ(setups.size(), 2u);
    EXPECT_NE(setups[0].find(base + "/base/video"), std::string::npos) << setups[0];
    EXPECT_NE(setups[1].find(base + "/base/audio"), std::string::npos) << setups[1];
    EXPECT_NE(requests(stub.log(), "PLAY")[0].find(base + "/base/"), std::string::npos);
    // The forcecodec parameter is ours, never the camera's.
    auto describe = requests(stub.log(), "DESCRIBE")[0];
    EXPECT_EQ(describe.find("forcecodec"), std::string::npos) << describe;
    EXPECT_NE(describe.find(base + "/stream"), std::string::npos) << describe;
}

TEST(RtspStub, CredentialsNeverInRequestLinesOrLogs) {
    std::mutex lock;
    std::vector<std::string> lines;
    cvn::log::set_capture_sink([&](const std::string& l) {
        std::lock_guard g(lock);
        lines.push_back(l);
    });
    RtspStub stub(R"({"auth": {"scheme": "digest", "user": "admin", "password": "topsecret"}})");
    std::string url = "rtsp://admin:topsecret@127.0.0.1:" + std::to_string(stub.port()) + "/stream";
    for (int transport : {TT_UDP_UNICAST, TT_RTSP_TCP}) {
        Session s(TB_AXIS, transport);
        ASSERT_EQ(s->Connect(url.c_str(), nullptr, "admin", "topsecret", TF_AUDIO | TF_VIDEO, 3000), 1);
        s->Start();
    }
    cvn::log::set_capture_sink(nullptr);
    std::string log = stub.log();
    EXPECT_EQ(log.find("topsecret"), std::string::npos);
    for (const std::string& r : requests(log)) EXPECT_EQ(r.find("admin"), std::string::npos) << r;
    for (const std::string& l : lines) EXPECT_EQ(l.find("topsecret"), std::string::npos) << l;
}

TEST(RtspStub, BoundedSessionIdentifier) {
    RtspStub stub(R"({"session": ")" + std::string(64, 'z') + R"("})");
    Session s(TB_AXIS, TT_UDP_UNICAST);
    EXPECT_EQ(s->Connect(stub.url().c_str(), nullptr, nullptr, nullptr, TF_VIDEO, 3000), 0);
}

TEST(RtspStub, StartThatStartsNothingReportsAnError) {
    RtspStub stub(R"({"setup": {"video": {"status": 500}}})");
    {
        Session s(TB_AXIS, TT_RTSP_TCP);
        EXPECT_EQ(s->Connect(stub.url().c_str(), nullptr, nullptr, nullptr, TF_VIDEO, 3000), 0);
        s->Start();
        EXPECT_TRUE(s.rec.has_event(SC_ERROR, MEDIA_VIDEO));
    }
    {
        // After Disconnect, Start starts nothing and says nothing: the owner stopped it.
        RtspStub ok("{}");
        Session s(TB_AXIS, TT_RTSP_TCP);
        ASSERT_EQ(s->Connect(ok.url().c_str(), nullptr, nullptr, nullptr, TF_VIDEO, 3000), 1);
        s->Disconnect();
        EXPECT_EQ(s->Start(), 0);
        EXPECT_TRUE(s.rec.events().empty());
        EXPECT_TRUE(requests(ok.log(), "PLAY").empty());
    }
}

TEST(RtspStub, TunnelBothForms) {
    for (int brand : {TB_AXIS, TB_3S}) {
        SCOPED_TRACE(brand);
        RtspStub stub(R"({"after_play": "clean", "close_after_play": true})");
        Session s(brand, TT_HTTP);
        ASSERT_EQ(s->Connect(stub.url().c_str(), nullptr, nullptr, nullptr, TF_AUDIO | TF_VIDEO, 3000), 1);
        s->Start();
        ASSERT_TRUE(s.rec.wait([&] { return s.rec.end_event(MEDIA_VIDEO) != 0; }));
        EXPECT_EQ(markers(s.rec.video()), seq('V', 0, 20));
        EXPECT_EQ(s.rec.audio().size(), 5u);
        // Per request: a POST for each of OPTIONS, DESCRIBE, 2 x SETUP, PLAY.
        EXPECT_EQ(requests(stub.log(), "POST").size(), brand == TB_AXIS ? 5u : 1u);
        auto get = requests(stub.log(), "GET");
        ASSERT_EQ(get.size(), 1u);
        std::string log = stub.log();
        std::size_t cookie = log.find("x-sessioncookie: ");
        ASSERT_NE(cookie, std::string::npos);
        EXPECT_EQ(log.find('\n', cookie) - cookie - 17, 22u);
    }
}

TEST(RtspStub, PersistentPostReconnectsAfterAFailedSend) {
    // The stub drops the POST after the first keep-alive. The next keep-alive
    // goes into the void, the one after fails to send, and the one after that
    // opens a new POST, header first.
    RtspStub stub(R"({"tunnel": {"close_post_after": 5}, "public": "OPTIONS, DESCRIBE, SETUP, PLAY, GET_PARAMETER"})");
    FakeClock clock;
    Session s(TB_3S, TT_HTTP, false);
    dynamic_cast<axisrtpstreamer*>(s.get())->SetClock(&clock);
    ASSERT_EQ(s->Connect(stub.url().c_str(), nullptr, nullptr, nullptr, TF_VIDEO, 60000), 1);
    s->Start();
    ASSERT_TRUE(eventually([&] { return requests(stub.log(), "PLAY").size() == 1; }));
    for (std::size_t k = 1; k <= 4; ++k) {
        ASSERT_TRUE(clock.wait_for_waits(k));
        clock.advance(clock.waits().back());
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(clock.wait_for_waits(5));
    EXPECT_TRUE(eventually([&] { return requests(stub.log(), "POST").size() == 2; }));
    EXPECT_TRUE(eventually([&] { return requests(stub.log(), "GET_PARAMETER").size() == 2; }));
}

namespace {

// Log lines written while f runs.
std::vector<std::string> logged_during(const std::function<void()>& f) {
    std::mutex lock;
    std::vector<std::string> lines;
    cvn::log::set_capture_sink([&](const std::string& l) {
        std::lock_guard g(lock);
        lines.push_back(l);
    });
    f();
    cvn::log::set_capture_sink(nullptr);
    std::lock_guard g(lock);
    return lines;
}

int lines_with(const std::vector<std::string>& lines, const std::string& needle) {
    int n = 0;
    for (const std::string& l : lines) n += l.find(needle) != std::string::npos;
    return n;
}

}  // namespace

TEST(RtspStub, SlowServerCannotHoldConnectPastItsTimeOut) {
    struct Case {
        const char* name;
        const char* script;
        int timeoutMs;
        int result;
        int atMostMs;         // Connect returns within this
        bool describeSent;    // OPTIONS was answered, so DESCRIBE followed
    };
    const Case cases[] = {
        // One byte every 250 ms: no reply completes within a second.
        {"one byte per 250 ms", R"({"byte_by_byte": {"delay": 0.25}})", 1000, 0, 1600, false},
        // Replies in single bytes that do arrive in time are read whole.
        {"single bytes, fast", R"({"byte_by_byte": {"delay": 0.001}})", 3000, 1, 15000, true},
        // An unanswered OPTIONS ends the Connect: it does not go on to
        // DESCRIBE and wait once more.
        {"silent", R"({"silent": true})", 1000, 0, 1600, false},
        // Replies to older requests, each well inside the time-out: the
        // request's one deadline ends the wait.
        {"stale replies", R"({"stale_replies": {"delay": 0.3}})", 1000, 0, 1600, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int transport : {TT_UDP_UNICAST, TT_RTSP_TCP}) {
            SCOPED_TRACE(transport);
            RtspStub stub(c.script);
            Session s(TB_AXIS, transport, false);
            auto t0 = std::chrono::steady_clock::now();
            EXPECT_EQ(s->Connect(stub.url().c_str(), nullptr, nullptr, nullptr, TF_VIDEO, c.timeoutMs), c.result);
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
            EXPECT_LE(ms.count(), c.atMostMs);
            std::printf("RTSP %s, %s: Connect ended after %lld ms (time-out %d ms)\n", c.name,
                        transport == TT_RTSP_TCP ? "interleaved" : "UDP", static_cast<long long>(ms.count()),
                        c.timeoutMs);
            if (c.describeSent) {
                EXPECT_TRUE(eventually([&] { return requests(stub.log(), "DESCRIBE").size() == 1; }));
            } else {
                EXPECT_TRUE(requests(stub.log(), "DESCRIBE").empty()) << "a Connect that failed its OPTIONS went on";
            }
        }
    }
}

TEST(RtspStub, CredentialsGoOnlyToABasicOrDigestChallenge) {
    struct Case {
        const char* name;
        const char* challenges;  // JSON list of WWW-Authenticate values
        int result;
        const char* sent;        // scheme of the Authorization sent, "" for none
    };
    const Case cases[] = {
        {"bearer only", R"(["Bearer realm=\"cam\""])", 0, ""},
        {"no challenge", "[]", 0, ""},
        {"unknown scheme", R"(["Negotiate"])", 0, ""},
        {"bearer, then basic", R"(["Bearer realm=\"cam\"", "Basic realm=\"cam\""])", 1, "Basic"},
        {"basic and digest", R"(["Basic realm=\"stub\"", "Digest realm=\"stub\", nonce=\"n1\""])", 1, "Digest"},
        {"digest in any case", R"(["dIgEsT realm=\"stub\", nonce=\"n1\""])", 1, "Digest"},
        // RFC 7616: the strongest algorithm offered, in any order.
        {"md5 and sha-256 digest",
         R"(["Digest realm=\"stub\", nonce=\"n1\", algorithm=MD5", "Digest realm=\"stub\", nonce=\"n1\", algorithm=SHA-256"])",
         1, "Digest"},
        {"sha-256-sess, basic", R"(["Digest realm=\"stub\", nonce=\"n1\", qop=\"auth\", algorithm=SHA-256-sess", "Basic realm=\"stub\""])",
         1, "Digest"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int transport : {TT_RTSP_TCP, TT_HTTP}) {
            SCOPED_TRACE(transport);
            RtspStub stub(std::string(R"({"auth": {"scheme": "any", "user": "u", "password": "secret", "realm": "stub", "nonce": "n1"}, "challenges": )") +
                          c.challenges + "}");
            int result = -1;
            auto lines = logged_during([&] {
                Session s(TB_AXIS, transport, false);
                result = s->Connect(stub.url().c_str(), nullptr, "u", "secret", TF_VIDEO, 3000);
            });
            EXPECT_EQ(result, c.result);
            std::string log = stub.log();
            if (*c.sent) {
                EXPECT_GE(count(log, std::string("Authorization: ") + c.sent), 1) << log;
                if (std::string(c.challenges).find("SHA-256") != std::string::npos) {
                    EXPECT_GE(count(log, "algorithm=SHA-256"), 1) << log;
                    EXPECT_EQ(count(log, "algorithm=MD5"), 0) << log;
                }
            } else {
                EXPECT_EQ(count(log, "Authorization:"), 0) << log;
                EXPECT_GE(lines_with(lines, "no Basic or Digest challenge"), 1);  // each refused request says so
            }
        }
    }
}

TEST(RtspStub, FramesAheadOfAReplyNeverBecomeItsBody) {
    struct Case {
        const char* name;
        const char* script;
        int transport;
    };
    const Case cases[] = {
        {"before DESCRIBE", R"({"frames_before": {"DESCRIBE": "three_frames"}})", TT_RTSP_TCP},
        {"before OPTIONS and SETUP", R"({"frames_before": {"OPTIONS": "three_frames", "SETUP": "three_frames"}})",
         TT_RTSP_TCP},
        {"before DESCRIBE, single bytes",
         R"({"frames_before": {"DESCRIBE": "three_frames"}, "byte_by_byte": {"delay": 0}})", TT_RTSP_TCP},
        {"before DESCRIBE, tunnelled", R"({"frames_before": {"DESCRIBE": "three_frames"}})", TT_HTTP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RtspStub stub(c.script);
        {
            Session s(TB_AXIS, c.transport);
            ASSERT_EQ(s->Connect(stub.url().c_str(), nullptr, nullptr, nullptr, TF_AUDIO | TF_VIDEO, 3000), 1);
            EXPECT_EQ(s->IsVideoEnabled(), 1);
            EXPECT_EQ(s->IsAudioEnabled(), 1);
        }
        auto setups = requests(stub.log(), "SETUP");
        ASSERT_EQ(setups.size(), 2u);
        EXPECT_NE(setups[0].find("/stream/video"), std::string::npos) << setups[0];
        EXPECT_NE(setups[1].find("/stream/audio"), std::string::npos) << setups[1];
    }
}

TEST(RtspStub, UnicastMediaOnlyFromTheServer) {
    struct Case {
        const char* name;
        const char* script;
        char accepted;  // the marker of the sender let through
    };
    const Case cases[] = {
        {"the RTSP peer", R"({"udp_after_play": "udp_senders"})", 'V'},
        {"the SETUP reply's source", R"({"udp_after_play": "udp_senders", "transport_source": "127.0.0.2"})", 'X'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RtspStub stub(c.script);
        std::vector<std::string> got;
        auto lines = logged_during([&] {
            Session s(TB_AXIS, TT_UDP_UNICAST, false);
            ASSERT_EQ(s->Connect(stub.url().c_str(), nullptr, nullptr, nullptr, TF_VIDEO, 3000), 1);
            s->Start();
            EXPECT_TRUE(s.rec.wait([&] { return s.rec.video_count() >= 8; }));
            std::this_thread::sleep_for(300ms);  // the other sender's last datagram
            got = markers(s.rec.video());
        });
        EXPECT_EQ(got, seq(c.accepted, 0, 8));
        // Eight foreign datagrams within a fraction of a second: one line.
        EXPECT_EQ(lines_with(lines, "datagrams from a sender other than"), 1);
    }
}
