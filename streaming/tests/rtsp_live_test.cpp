// The RTSP family against GStreamer's RTSP server: every codec over every
// transport with Digest, payloads against the server's own packets, the
// TEARDOWN, and what a killed or dropping server gives.
#include <csignal>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include <cvnkit/byteio.h>
#include <gtest/gtest.h>
#include <rtpheader.h>

#include <brevik_capture.h>

#include "peers.h"

using namespace cvn::tarnel;
using namespace cvn::tarnel::testpeers;

namespace {

constexpr const char* kUser = "viewer";
constexpr const char* kPassword = "s3cr3t-Pw!";

struct Transport {
    const char* name;
    int brand;
    int transport;
};
const Transport kTransports[] = {
    {"udp", TB_AXIS, TT_UDP_UNICAST},
    {"tcp", TB_AXIS, TT_RTSP_TCP},
    {"http-post-per-request", TB_AXIS, TT_HTTP},
    {"http-persistent-post", TB_3S, TT_HTTP},
};

struct Mount {
    const char* name;
    int codec;
    int payloadType;
    bool audio;
};
const Mount kMounts[] = {
    {"h264", TC_H264, 96, true},
    {"h265", TC_H265, 96, false},
    {"h265sdp", TC_H265, 96, false},  // parameter sets only in a 3 kB fmtp line
    {"jpeg", TC_JPEG, 26, false},
    {"mpeg4", TC_MPEG4, 96, false},
};

// Lines of the log library, to check that no password reaches them.
class LogCapture {
public:
    LogCapture() {
        cvn::log::set_capture_sink([this](const std::string& line) {
            std::lock_guard l(m_lock);
            m_lines.push_back(line);
        });
    }
    ~LogCapture() { cvn::log::set_capture_sink(nullptr); }
    std::vector<std::string> lines() {
        std::lock_guard l(m_lock);
        return m_lines;
    }

private:
    std::mutex m_lock;
    std::vector<std::string> m_lines;
};

// What the video callback's aux must be for the codec.
void check_aux(const Mount& m, const std::vector<VideoCall>& calls) {
    ASSERT_FALSE(calls.empty());
    for (const VideoCall& c : calls) {
        ASSERT_GE(c.packet.size(), 12u);
        switch (m.codec) {
        case TC_H264:
        case TC_H265: {
            ASSERT_FALSE(c.auxIsPayload) << "a parameter-set block is expected";
            ASSERT_GT(c.block.size(), 8u);
            std::uint32_t word = c.block[0] | (c.block[1] << 8) | (c.block[2] << 16);
            EXPECT_EQ(word, c.block.size());
            EXPECT_EQ(std::memcmp(c.block.data() + 4, "\0\0\0\1", 4), 0);
            if (m.codec == TC_H264) {
                EXPECT_EQ(c.block[8] & 0x1F, 7);  // SPS first
            } else {
                EXPECT_EQ(c.block[8], 0x40);  // VPS first
            }
            break;
        }
        case TC_MPEG4:
            ASSERT_FALSE(c.auxIsPayload);
            ASSERT_GT(c.block.size(), 8u);
            EXPECT_EQ(std::memcmp(c.block.data() + 4, "\0\0\1\xB0", 4), 0);  // visual object sequence
            break;
        default: EXPECT_TRUE(c.auxIsPayload); break;
        }
        EXPECT_EQ(c.packet[0] & 0xC0, 0x80);
        EXPECT_EQ(c.packet[1] & 0x7F, m.payloadType);
    }
}

}  // namespace

TEST(RtspLive, EveryCodecOverEveryTransportWithDigest) {
    LogCapture logs;
    RtspServer server({"--auth", "digest", "--user", kUser, "--password", kPassword, "--mounts", "h264,h265,h265sdp,jpeg,mpeg4"});
    for (const Mount& m : kMounts) {
        for (const Transport& t : kTransports) {
            SCOPED_TRACE(std::string(m.name) + " over " + t.name);
            int teardowns = count(server.log(), "REQ TEARDOWN");
            {
                Session s(t.brand, t.transport);
                ASSERT_EQ(s->Connect(server.url(m.name).c_str(), nullptr, kUser, kPassword, TF_AUDIO | TF_VIDEO, 5000), 1);
                EXPECT_EQ(s->IsVideoEnabled(), 1);
                EXPECT_EQ(s->IsAudioEnabled(), m.audio ? 1 : 0);
                _tarnelproperties p;
                s->GetProperties(&p);
                EXPECT_EQ(p.streamkind, TSK_RTP);
                EXPECT_EQ(p.videocodec, m.codec);
                EXPECT_EQ(p.videopayloadtype, m.payloadType);
                EXPECT_EQ(p.videoclockrate, 90000);
                if (m.audio) {
                    EXPECT_EQ(p.audiocodec, TC_G711U);
                    EXPECT_EQ(p.audiopayloadtype, 0);
                    EXPECT_EQ(p.audioclockrate, 8000);
                }
                s->Start();
                ASSERT_TRUE(s.rec.wait([&] {
                    return s.rec.video_count() >= 12 && (!m.audio || s.rec.audio_count() >= 3);
                })) << "video " << s.rec.video_count() << " audio " << s.rec.audio_count();
                s->Disconnect();
                check_aux(m, s.rec.video());
                for (const AudioCall& a : s.rec.audio()) {
                    EXPECT_TRUE(a.dataIsPayload);
                    EXPECT_EQ(a.packet[1] & 0x7F, 0);
                    EXPECT_EQ(a.length + 12, static_cast<int>(a.packet.size()));
                }
                EXPECT_TRUE(s.rec.has_event(SC_STARTED, MEDIA_VIDEO));
                EXPECT_EQ(s.rec.end_event(MEDIA_VIDEO), SC_ENDED);
                if (m.audio) {
                    EXPECT_EQ(s.rec.end_event(MEDIA_AUDIO), SC_ENDED);
                }
            }
            EXPECT_TRUE(eventually([&] { return count(server.log(), "REQ TEARDOWN") == teardowns + 1; }, 5s));
        }
    }
    // Every request the server let through carried Digest credentials.
    std::string log = server.log();
    for (const char* method : {"DESCRIBE", "SETUP", "PLAY", "TEARDOWN"}) {
        std::string needle = std::string("REQ ") + method;
        for (std::size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) {
            std::string line = log.substr(at, log.find('\n', at) - at);
            EXPECT_NE(line.find("auth=Digest"), std::string::npos) << line;
        }
    }
    for (const std::string& line : logs.lines()) EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
}

namespace {

// The packets the server's payloader made, keyed by sequence number.
std::map<std::uint16_t, std::string> dumped_packets(const std::string& file) {
    std::map<std::uint16_t, std::string> out;
    std::string d = cvn::testing::read_file(file);
    std::size_t at = 0;
    while (at + 4 <= d.size()) {
        auto* p = reinterpret_cast<const std::uint8_t*>(d.data() + at);
        std::size_t n = cvn::be32(p);
        if (at + 4 + n > d.size() || n < 12) break;
        out[cvn::be16(p + 6)] = d.substr(at + 4, n);
        at += 4 + n;
    }
    return out;
}

}  // namespace

TEST(RtspLive, DeliveredPayloadsAreTheServersPackets) {
    RtspServer server({"--mounts", "h264"});
    for (const Transport& t : kTransports) {
        SCOPED_TRACE(t.name);
        Session s(t.brand, t.transport);
        ASSERT_EQ(s->Connect(server.url("h264").c_str(), nullptr, nullptr, nullptr, TF_AUDIO | TF_VIDEO, 5000), 1);
        s->Start();
        ASSERT_TRUE(s.rec.wait([&] { return s.rec.video_count() >= 30 && s.rec.audio_count() >= 5; }));
        s->Disconnect();
        // The dump is written as the payloader hands packets on; give it a moment.
        std::this_thread::sleep_for(200ms);
        auto video = dumped_packets(server.dump_dir() + "/h264.pay0.rtp");
        auto audio = dumped_packets(server.dump_dir() + "/h264.pay1.rtp");
        int matched = 0;
        for (const VideoCall& c : s.rec.video()) {
            auto it = video.find(cvn::be16(c.packet.data() + 2));
            ASSERT_NE(it, video.end());
            // The RTP header may be the server's per client; the payload is the camera's.
            cvn::rtp::Header header;
            int h = cvn::rtp::read_header(reinterpret_cast<const std::uint8_t*>(it->second.data()),
                                          static_cast<int>(it->second.size()), header)
                        ? header.payload
                        : -1;
            ASSERT_GE(h, 12);
            ASSERT_EQ(c.length, static_cast<int>(it->second.size()) - h);
            EXPECT_EQ(std::memcmp(c.packet.data() + c.packet.size() - c.length, it->second.data() + h, c.length), 0);
            ++matched;
        }
        for (const AudioCall& c : s.rec.audio()) {
            auto it = audio.find(cvn::be16(c.packet.data() + 2));
            ASSERT_NE(it, audio.end());
            EXPECT_EQ(std::string(c.packet.begin() + 12, c.packet.end()), it->second.substr(12));
        }
        EXPECT_GE(matched, 30);
    }
}

// Most clients show the video of a camera that also offers audio. The camera
// must go on streaming what was set up; a media that failed behind the
// client's back shows as a silent stall only on a loaded machine.
TEST(RtspLive, AVideoOnlySessionOfAMountWithAudioKeepsTheCameraStreaming) {
    RtspServer server({"--mounts", "h264"});
    for (const Transport& t : {kTransports[0], kTransports[1]}) {
        SCOPED_TRACE(t.name);
        Session s(t.brand, t.transport);
        ASSERT_EQ(s->Connect(server.url("h264").c_str(), nullptr, nullptr, nullptr, TF_VIDEO, 5000), 1);
        s->Start();
        ASSERT_TRUE(s.rec.wait([&] { return s.rec.video_count() >= 40; })) << server.log();
        s->Disconnect();
        EXPECT_EQ(count(server.log(), "MEDIA-ERROR"), 0) << server.log();
        EXPECT_EQ(s.rec.audio_count(), 0u);
    }
}

TEST(RtspLive, KilledServerReportsTheBreakAtOnce) {
    struct Case {
        Transport t;
        std::set<int> events;  // acceptable end events for video
    };
    // Every form sees the RTSP connection end, long before the media's
    // silence would tell (the Connect time-out, also the UDP wait for the
    // first packet after PLAY, see SilentMediumEndsWithAnError): UDP with
    // 19, the TCP forms closed (20) or reset (19).
    constexpr int kTimeoutMs = 8000;
    constexpr auto kWithin = 3s;
    const Case cases[] = {
        {kTransports[0], {SC_ERROR}},
        {kTransports[1], {SC_ERROR, SC_REMOTE_STOP}},
        {kTransports[2], {SC_ERROR, SC_REMOTE_STOP}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t.name);
        RtspServer server({"--mounts", "h264v"});
        Session s(c.t.brand, c.t.transport);
        ASSERT_EQ(s->Connect(server.url("h264v").c_str(), nullptr, nullptr, nullptr, TF_VIDEO, kTimeoutMs), 1);
        s->Start();
        ASSERT_TRUE(s.rec.wait([&] { return s.rec.video_count() >= 5; })) << "ended " << s.rec.end_event(MEDIA_VIDEO);
        ASSERT_EQ(s.rec.end_event(MEDIA_VIDEO), 0) << "the stream ended before the kill";
        server.kill();
        const auto killed = std::chrono::steady_clock::now();
        ASSERT_TRUE(s.rec.wait([&] { return s.rec.end_event(MEDIA_VIDEO) != 0; },
                               std::chrono::milliseconds(kTimeoutMs) + 5s));
        EXPECT_LT(std::chrono::steady_clock::now() - killed, kWithin);
        EXPECT_TRUE(c.events.count(s.rec.end_event(MEDIA_VIDEO))) << s.rec.end_event(MEDIA_VIDEO);
    }
}

TEST(RtspLive, ServerDroppingTheSessionIsARemoteStop) {
    RtspServer server({"--mounts", "h264v"});
    Session s(TB_AXIS, TT_RTSP_TCP);
    ASSERT_EQ(s->Connect(server.url("h264v").c_str(), nullptr, nullptr, nullptr, TF_VIDEO, 3000), 1);
    s->Start();
    ASSERT_TRUE(s.rec.wait([&] { return s.rec.video_count() >= 5; }));
    server.signal(SIGUSR1);
    ASSERT_TRUE(s.rec.wait([&] { return s.rec.end_event(MEDIA_VIDEO) != 0; }, 8s));
    EXPECT_EQ(s.rec.end_event(MEDIA_VIDEO), SC_REMOTE_STOP);

    // A restarted stream serves a new streamer.
    Session again(TB_AXIS, TT_RTSP_TCP);
    ASSERT_EQ(again->Connect(server.url("h264v").c_str(), nullptr, nullptr, nullptr, TF_VIDEO, 3000), 1);
    again->Start();
    EXPECT_TRUE(again.rec.wait([&] { return again.rec.video_count() >= 5; }));
}

// The network time-out is also how long the UDP receiver waits for the first
// packet after PLAY, and a loaded GStreamer server answers PLAY (and starts
// sending) after more than a second: the time-out is the one every other
// Connect of this suite gives the server, so that only the freeze ends the
// stream.
TEST(RtspLive, SilentMediumEndsWithAnError) {
    constexpr int kTimeoutMs = 5000;
    RtspServer server({"--mounts", "h264v"});
    Session s(TB_AXIS, TT_UDP_UNICAST);
    ASSERT_EQ(s->Connect(server.url("h264v").c_str(), nullptr, nullptr, nullptr, TF_VIDEO, kTimeoutMs), 1);
    s->Start();
    ASSERT_TRUE(s.rec.wait([&] { return s.rec.video_count() >= 5; })) << "ended " << s.rec.end_event(MEDIA_VIDEO);
    ASSERT_EQ(s.rec.end_event(MEDIA_VIDEO), 0) << "the stream ended before the freeze";
    server.signal(SIGUSR2);  // freeze: connections stay, packets stop
    ASSERT_TRUE(s.rec.wait([&] { return s.rec.end_event(MEDIA_VIDEO) != 0; }, std::chrono::milliseconds(kTimeoutMs) + 5s));
    EXPECT_EQ(s.rec.end_event(MEDIA_VIDEO), SC_ERROR);
}

TEST(RtspLive, MoreMountsAndBasicAuthentication) {
    RtspServer server({"--auth", "basic", "--user", kUser, "--password", kPassword, "--mounts", "mjpeg,h263,h264"});
    const Mount mounts[] = {{"mjpeg", TC_JPEG, 26, false}, {"h263", TC_H263, 34, false}, {"h264", TC_H264, 96, true}};
    for (const Mount& m : mounts) {
        SCOPED_TRACE(m.name);
        Session s(TB_GENERIC, TT_UDP_UNICAST);
        ASSERT_EQ(s->Connect(server.url(m.name).c_str(), nullptr, kUser, kPassword, TF_AUDIO | TF_VIDEO, 5000), 1);
        _tarnelproperties p;
        s->GetProperties(&p);
        EXPECT_EQ(p.videocodec, m.codec);
        s->Start();
        ASSERT_TRUE(s.rec.wait([&] { return s.rec.video_count() >= 10; }));
        s->Disconnect();
        check_aux(m, s.rec.video());
    }
    Session wrong(TB_GENERIC, TT_RTSP_TCP);
    EXPECT_EQ(wrong->Connect(server.url("h264").c_str(), nullptr, kUser, "not-it", TF_VIDEO, 5000), 0);
}

TEST(RtspLive, OneStreamerConnectsAgain) {
    RtspServer server({"--mounts", "h264v"});
    for (const Transport& t : kTransports) {
        SCOPED_TRACE(t.name);
        Session s(t.brand, t.transport, false);
        for (int round = 1; round <= 2; ++round) {
            ASSERT_EQ(s->Connect(server.url("h264v").c_str(), nullptr, nullptr, nullptr, TF_VIDEO, 5000), 1);
            std::size_t before = s.rec.video_count();
            s->Start();
            ASSERT_TRUE(s.rec.wait([&] { return s.rec.video_count() >= before + 5; })) << round;
            // The second round connects without a Disconnect first: Connect ends the old session itself.
            if (round == 2) s->Disconnect();
        }
        int started = 0, ended = 0;
        for (auto& e : s.rec.events()) {
            if (e.second != MEDIA_VIDEO) continue;
            started += e.first == SC_STARTED;
            ended += e.first == SC_ENDED;
        }
        EXPECT_EQ(started, 2);
        EXPECT_EQ(ended, 2);
    }
}
