// The RCP+ media streamer against the device stand-in: URL forms, the
// connect primitive's entries, media over the HTTP media tunnel and UDP
// unicast (multicast: multicast_test.cpp), payload-type and length
// filtering, and the keep-alive.
#include "rcp_device.h"

#include <brevik_capture.h>
#include <cvnkit/byteio.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

using namespace rcpplus;
using namespace rcptest;

namespace {

// Packets of at most 400 bytes, from the capture.
std::string script(const std::string& extra = "") {
    return R"({"video": ")" + capture("h264", "h264_ffmpeg_bframes") + R"(", "audio": true)" + extra + "}";
}

std::string media_url(int coder = 1, int line = 1) {
    return "http://127.0.0.1/h264?coder=" + std::to_string(coder) + "&camera=" + std::to_string(line);
}

std::uint16_t wire_seq(const std::vector<std::uint8_t>& p) { return cvn::be16(p.data() + 2); }
std::uint16_t host_seq(const std::vector<std::uint8_t>& p) {
    std::uint16_t s;
    std::memcpy(&s, p.data() + 2, 2);
    return s;
}

}  // namespace

TEST(RcpMediaUrl, MarkerCoderAndCameraMakeTunnelAndEntryValues) {
    struct Case {
        const char* url;
        bool ok;
        const char* tunnel;
        int coding, coder, line;
    } cases[] = {
        {"http://10.1.2.3/h264?coder=2&camera=3", true, "http://10.1.2.3/rcp_tunnel", 0x40, 2, 3},
        {"http://cam.example:8080/x/mpeg4?camera=4", true, "http://cam.example:8080/x/rcp_tunnel", 0x03, 1, 4},
        {"http://10.1.2.3/h264?coder=0&camera=0", true, "http://10.1.2.3/rcp_tunnel", 0x40, 1, 1},
        // Without a marker: cut after the host, not at the first '/'.
        {"http://10.1.2.3:8080/video/stream", true, "http://10.1.2.3:8080", 0, 1, 1},
        {"rhttp://camera-host", true, "rhttp://camera-host", 0, 1, 1},
        // Coder and line are one byte on the wire.
        {"http://10.1.2.3/h264?coder=256", false, "", 0, 0, 0},
        {"http://10.1.2.3/h264?camera=-1", false, "", 0, 0, 0},
        {"http://10.1.2.3/h264?coder=255&camera=255", true, "http://10.1.2.3/rcp_tunnel", 0x40, 255, 255},
    };
    for (const Case& c : cases) {
        CVN_RCPRTPStreamer::MediaUrl m;
        ASSERT_EQ(CVN_RCPRTPStreamer::parse_media_url(c.url, m), c.ok) << c.url;
        if (!c.ok) continue;
        EXPECT_EQ(m.tunnel, c.tunnel) << c.url;
        EXPECT_EQ(m.coding, c.coding) << c.url;
        EXPECT_EQ(m.coder, c.coder) << c.url;
        EXPECT_EQ(m.line, c.line) << c.url;
    }
}

TEST(RcpMediaEntries, ReplyWithAnotherCoderLeavesPortAddressAndResolutionUnset) {
    std::uint8_t reply[96] = {};
    reply[1] = 3;  // skipped
    std::uint8_t* v = reply + 32;
    v[1] = 1, v[2] = 1, v[10] = 0x1F, v[11] = 0x90, v[12] = 239, v[15] = 7, v[16] = 2, v[27] = 8;
    std::uint8_t* a = reply + 64;
    a[1] = 2, a[2] = 1, a[10] = 0x1F, a[11] = 0x92, a[12] = 239, a[15] = 7;
    auto g = wire::read_media_entries(reply, sizeof reply, 1);
    EXPECT_EQ(g.videoStatus, 1);
    EXPECT_EQ(g.videoPort, 0);
    EXPECT_EQ(g.videoAddress, "");
    EXPECT_EQ(g.resolution, 0);
    EXPECT_EQ(g.audioStatus, 1);
    EXPECT_EQ(g.audioPort, 8082);
    g = wire::read_media_entries(reply, sizeof reply, 2);
    EXPECT_EQ(g.videoPort, 8080);
    EXPECT_EQ(g.videoAddress, "239.0.0.7");
    EXPECT_EQ(g.resolution, 8);
    // An unknown medium ends the reading; a short tail is not read.
    reply[33] = 9;
    EXPECT_EQ(wire::read_media_entries(reply, sizeof reply, 2).audioStatus, 0);
    EXPECT_EQ(wire::read_media_entries(reply, 31, 2).videoStatus, 0);
}

TEST(RcpMediaStreamer, TunnelCarriesVideoAndAudioUnchangedToTheCallback) {
    RcpDevice dev(script(R"(, "inject": ["pt97", "short"])"));
    CVN_RCPRTPStreamer s;
    RtpRecorder rec;
    s.SetRTPCallback(&RtpRecorder::callback, &rec);
    ASSERT_EQ(s.ConnectVideo(media_url(2, 3).c_str(), dev.port(), "u", "p", 3000, 4, 1), 2);
    EXPECT_EQ(s.GetVideoResolution(), 8);
    ASSERT_TRUE(rec.wait([&] { return rec.videoCount >= 80 && rec.audioCount >= 20; }));
    s.DisconnectVideo();
    const std::string log = dev.log();
    EXPECT_NE(log.find("/media_tunnel/"), std::string::npos) << log;
    EXPECT_NE(log.find(R"("medium": 1, "line": 3, "coder": 2)"), std::string::npos) << log;
    EXPECT_NE(log.find(R"("medium": 2, "line": 3, "coder": 0)"), std::string::npos) << log;
    // Entries: video coding 0x0040, coder 2, line 3, tunnel descriptor.
    EXPECT_NE(log.find(R"("medium": 1, "transport": 4, "flag": 2, "port": 0, "address": "0.0.0.0", "coder": 2, "line": 3, "coding": 64, "c26": 15, "c30": 23040)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(R"("medium": 2, "transport": 4, "flag": 0, "port": 0, "address": "0.0.0.0", "coder": 0, "line": 3, "coding": 1)"),
              std::string::npos);
    EXPECT_TRUE(eventually([&] { return dev.log().find(R"("ev": "disconnect")") != std::string::npos; }));
    std::lock_guard lk(rec.lock);
    // Tunnel packets keep their sequence number in network order.
    for (std::size_t i = 1; i < 40; ++i)
        EXPECT_EQ(static_cast<std::uint16_t>(wire_seq(rec.video[i - 1].packet) + 1), wire_seq(rec.video[i].packet));
    for (const auto& c : rec.video) {
        EXPECT_NE(c.packet[1] & 0x7F, 97);
        EXPECT_GE(c.packet.size(), 13u);
        EXPECT_EQ(c.payloadOffset, 0);  // pass-through: the whole packet
    }
    for (const auto& c : rec.audio) {
        EXPECT_EQ(c.payloadOffset, 12);
        EXPECT_EQ(c.packet[1] & 0x7F, 0);  // PCMU
    }
    EXPECT_TRUE(rec.videoEnded);
    EXPECT_TRUE(rec.audioEnded);
}

TEST(RcpMediaStreamer, UdpUnicastDeliversSequenceNumbersInHostOrder) {
    RcpDevice dev(script());
    CVN_RCPRTPStreamer s;
    RtpRecorder rec;
    s.SetRTPCallback(&RtpRecorder::callback, &rec);
    ASSERT_EQ(s.ConnectVideo(media_url().c_str(), dev.port(), "u", "p", 10000, 1, 1), 2);
    ASSERT_TRUE(rec.wait([&] { return rec.videoCount >= 60 && rec.audioCount >= 10; }));
    s.DisconnectVideo();
    const std::string log = dev.log();
    // The local port search starts at 2001.
    const auto at = log.find(R"("medium": 1, "transport": 1, "flag": 2, "port": )");
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_GE(std::atoi(log.c_str() + at + 47), CVN_RCPRTPStreamer::kFirstUdpPort);
    std::lock_guard lk(rec.lock);
    for (std::size_t i = 1; i < 40; ++i)
        EXPECT_EQ(static_cast<std::uint16_t>(host_seq(rec.video[i - 1].packet) + 1), host_seq(rec.video[i].packet));
    // A socket closed by DisconnectVideo ends the thread with 0.
    EXPECT_EQ(rec.videoEnd, 0);
    EXPECT_EQ(rec.audioEnd, 0);
}

TEST(RcpMediaStreamer, UdpUnicastTakesOnlyTheDevicesDatagramsOfAnySize) {
    // Another host aims datagrams at the media port, and the device sends a
    // datagram of 9 KB: the first are dropped, the second delivered.
    RcpDevice dev(script(R"(, "inject": ["foreign", "big"])"));
    CVN_RCPRTPStreamer s;
    RtpRecorder rec;
    s.SetRTPCallback(&RtpRecorder::callback, &rec);
    ASSERT_EQ(s.ConnectVideo(media_url().c_str(), dev.port(), "u", "p", 10000, 1, 0), 1);
    auto big = [&] {
        for (const auto& c : rec.video)
            if (c.payload.size() >= 9000) return true;
        return false;
    };
    EXPECT_TRUE(rec.wait([&] { return rec.videoCount >= 100 && big(); })) << dev.log();
    s.DisconnectVideo();
    std::lock_guard lk(rec.lock);
    for (const auto& c : rec.video) {
        const std::string payload(c.payload.begin(), c.payload.end());
        EXPECT_EQ(payload.find("FOREIGN"), std::string::npos) << "a datagram from another host was delivered";
    }
    EXPECT_EQ(rec.videoEnd, 0) << "ended by DisconnectVideo, not by a datagram";
}

TEST(RcpMediaStreamer, PacketsTooShortForAnRtpHeaderAreDroppedWithALogLine) {
    struct Case {
        const char* name;
        int transport;
    } cases[] = {{"tunnel", 4}, {"udp", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex lock;
        std::vector<std::string> lines;
        cvn::log::set_capture_sink([&](const std::string& l) {
            std::lock_guard g(lock);
            lines.push_back(l);
        });
        auto dropLines = [&] {
            std::lock_guard g(lock);
            std::vector<std::string> out;
            for (const auto& l : lines)
                if (l.find("RCP+: video packet of 8 bytes dropped") != std::string::npos) out.push_back(l);
            return out;
        };
        RcpDevice dev(script(R"(, "inject": ["short", "short"])"));
        CVN_RCPRTPStreamer s;
        RtpRecorder rec;
        s.SetRTPCallback(&RtpRecorder::callback, &rec);
        ASSERT_EQ(s.ConnectVideo(media_url().c_str(), dev.port(), "u", "p", 10000, c.transport, 0), 1);
        EXPECT_TRUE(eventually([&] { return !dropLines().empty(); })) << dev.log();
        s.DisconnectVideo();
        cvn::log::set_capture_sink(nullptr);
        const auto found = dropLines();
        ASSERT_FALSE(found.empty());
        EXPECT_NE(found[0].find("(1 since the last such line)"), std::string::npos) << found[0];
    }
}

TEST(RcpMediaStreamer, ATimeOutOfZeroIsTheDefaultNotNoWait) {
    RcpDevice dev(script());
    CVN_RCPRTPStreamer s;
    RtpRecorder rec;
    s.SetRTPCallback(&RtpRecorder::callback, &rec);
    ASSERT_EQ(s.ConnectVideo(media_url().c_str(), dev.port(), "u", "p", 0, 4, 0), 1);
    EXPECT_TRUE(rec.wait([&] { return rec.videoCount >= 10; }));
    s.DisconnectVideo();
}

TEST(RcpMediaStreamer, RefusedOrSilentDeviceFailsConnectVideo) {
    struct Case {
        const char* extra;
        int timeout;
    } cases[] = {{R"(, "video_status": 0)", 2000}, {R"(, "no_session": true)", 500}};
    for (const Case& c : cases) {
        RcpDevice dev(script(c.extra));
        CVN_RCPRTPStreamer s;
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(s.ConnectVideo(media_url().c_str(), dev.port(), "u", "p", c.timeout, 4, 0), 0) << c.extra;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(c.timeout + 1500));
    }
}

// The device named by host name: the media tunnel goes to the same host,
// resolved, as the command tunnel.
TEST(RcpMediaStreamer, SecondConnectVideoAfterDisconnectTakesTheNewSession) {
    RcpDevice dev(script());
    CVN_RCPRTPStreamer s;
    for (int round = 0; round < 2; ++round) {
        RtpRecorder rec;
        s.SetRTPCallback(&RtpRecorder::callback, &rec);
        ASSERT_EQ(s.ConnectVideo("http://localhost/h264?coder=1", dev.port(), "u", "p", 3000, 4, 0), 1) << round;
        EXPECT_TRUE(rec.wait([&] { return rec.videoCount >= 10; }));
        s.DisconnectVideo();
        s.SetRTPCallback(nullptr, nullptr);
    }
    EXPECT_EQ(count(dev.log(), "\"ev\": \"media_tunnel\""), 2);
}

// Both end statuses in one run: the keep-alive comes after five seconds.
TEST(RcpMediaStreamer, UnansweredKeepAliveEndsTheVideoThreadWithItsStatus) {
    RcpDevice dev(script(R"(, "no_keepalive_reply": true)"));
    struct Run {
        int transport, status;
        CVN_RCPRTPStreamer s;
        RtpRecorder rec;
    } runs[2];
    runs[0].transport = 4, runs[0].status = -2;
    runs[1].transport = 1, runs[1].status = -1;
    for (Run& r : runs) {
        r.s.SetRTPCallback(&RtpRecorder::callback, &r.rec);
        ASSERT_EQ(r.s.ConnectVideo(media_url().c_str(), dev.port(), "u", "p", 1000, r.transport, 0), 1);
    }
    for (Run& r : runs) {
        EXPECT_TRUE(r.rec.wait([&] { return r.rec.videoEnded; }, 9s)) << r.transport;
        std::lock_guard lk(r.rec.lock);
        EXPECT_EQ(r.rec.videoEnd, r.status) << r.transport;
    }
    const std::string log = dev.log();
    EXPECT_NE(log.find(R"("rw": 48, "dtype": 8)"), std::string::npos) << log;
    for (Run& r : runs) r.s.DisconnectVideo();
}

TEST(RcpH263, PayloadHeaderOfEachModeIsCutAndSplitBytesAreMergedOnce) {
    using B = std::vector<std::uint8_t>;
    struct Packet {
        B in;      // RTP payload: RFC 2190 header, then bits
        B out;     // delivered; empty = nothing
    };
    // Mode A, EBIT 3: the last byte's top five bits wait for the next packet.
    // Mode B (F=1, P=0), SBIT 5: its first byte's low three bits join them.
    // Mode C (F=1, P=1): a 12-byte header. A packet of only a header: nothing.
    const Packet seq[] = {
        {{0x03, 0, 0, 0, 0x11, 0x22, 0xAF}, {0x11, 0x22}},
        {{0x80 | (5 << 3), 0, 0, 0, 0, 0, 0, 0, 0x05, 0x44}, {0xA8 | 0x05, 0x44}},
        {{0xC0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x66, 0x77}, {0x66, 0x77}},
        {{0xC0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {}},
        {{0x00, 0, 0}, {}},
    };
    wire::H263Cutter cutter;
    for (const Packet& p : seq) {
        B in = p.in;
        std::uint8_t* out = nullptr;
        int n = 0;
        const bool any = cutter.cut(in.data(), static_cast<int>(in.size()), out, n);
        ASSERT_EQ(any, !p.out.empty());
        if (any) {
            EXPECT_EQ(B(out, out + n), p.out);
        }
    }
}

namespace {

// The trace goes to a file of this run, switched on before the first line
// is written (the sink reads its settings once).
const std::string kTraceFile = [] {
    std::string path = std::string(::testing::TempDir()) + "ulmar_trace_" + std::to_string(::getpid()) + ".trace";
    ::setenv("CVN_TRACE", "1", 1);
    ::setenv("CVN_TRACE_FILE", path.c_str(), 1);
    return path;
}();

std::string trace_since(std::size_t from) {
    const std::string text = cvn::testing::read_file(kTraceFile);
    return from < text.size() ? text.substr(from) : std::string();
}

}  // namespace

TEST(RcpMediaStreamer, DisconnectVideoTracesWhetherAnRcpConnectionWasMade) {
    RcpDevice dev(script(R"(, "user": "u", "password": "p")"));
    CVN_RCPRTPStreamer s;
    const std::string self = std::to_string(reinterpret_cast<std::uintptr_t>(&s));
    const std::string unregistered = "CVN_RCPRTPStreamer::DisconnectVideo\n" + self + "\tGetting In\n" + self +
                                     "\tDisconnect Video 1\n" + self + "\tGetting out\n";
    const std::string registered = "CVN_RCPRTPStreamer::DisconnectVideo\n" + self + "\tGetting In\n" + self +
                                   "\tGetting out\n";
    // The device refuses the password: no RCP+ connection is left to end.
    ASSERT_EQ(s.ConnectVideo(media_url().c_str(), dev.port(), "u", "wrong", 2000, 4, 0), 0);
    std::size_t at = trace_since(0).size();
    s.DisconnectVideo();
    EXPECT_NE(trace_since(at).find(unregistered), std::string::npos) << trace_since(at);
    // Connected: the disconnect primitive goes out instead of the trace.
    RtpRecorder rec;
    s.SetRTPCallback(&RtpRecorder::callback, &rec);
    ASSERT_EQ(s.ConnectVideo(media_url().c_str(), dev.port(), "u", "p", 3000, 4, 0), 1);
    at = trace_since(0).size();
    s.DisconnectVideo();
    const std::string after = trace_since(at);
    EXPECT_NE(after.find(registered), std::string::npos) << after;
    EXPECT_EQ(after.find("Disconnect Video 1"), std::string::npos) << after;
}

TEST(RcpMediaStreamer, NoThreadOfTheStreamerOrTheClientOutlivesItsObject) {
    RcpDevice dev(script());
    const auto before = cvn::testing::thread_ids();
    {
        CVN_RCPRTPStreamer s;
        RtpRecorder rec;
        s.SetRTPCallback(&RtpRecorder::callback, &rec);
        // The reader, the video, audio and keep-alive threads all run.
        ASSERT_EQ(s.ConnectVideo(media_url(1, 1).c_str(), dev.port(), "u", "p", 3000, 4, 1), 2);
        ASSERT_TRUE(rec.wait([&] { return rec.videoCount >= 10 && rec.audioCount >= 3; }));
        CVN_RCPCLient c;
        ASSERT_EQ(c.Connect("http://127.0.0.1", dev.port(), "u", "p", 3000), 0);
        // Gone without a Disconnect of their own: the destructors join.
    }
    EXPECT_EQ(cvn::testing::threads_since(before), std::set<int>{});
}
