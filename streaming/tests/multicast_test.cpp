// RTP over UDP multicast set up by RTSP, in a network namespace of the
// test's own (the binary runs itself again under "unshare -n"): real RTP
// from GStreamer goes to the group from 127.0.0.1 (the camera) and from
// 127.0.0.2 (another sender); with IGMPMode 1 the join is source-specific
// and hears only the camera.
#include <cstdlib>
#include <set>

#include <unistd.h>

#include <cvnkit/byteio.h>
#include <gtest/gtest.h>
#include <rtpheader.h>
#include <cvnkit/platform/registry.h>

#include "peers.h"

using namespace cvn::tarnel;
using namespace cvn::tarnel::testpeers;

namespace {

constexpr const char* kGroup = "239.255.42.42";
// The two senders stamp different SSRCs on their packets, so heard() can tell from the packets
// alone who was received.
constexpr std::uint32_t kCameraSsrc = 0x11111111;
constexpr std::uint32_t kOtherSsrc = 0x22222222;

bool inside() { return cvn::testing::in_test_netns(); }

// Runs an endless live H.264 pipeline towards the group. bind-address sets the source address,
// which is what a source-specific join filters on, and loop=true lets the datagrams reach sockets
// on the same host.
std::unique_ptr<cvn::testing::Process> sender(const char* from, std::uint32_t ssrc, int port) {
    return std::make_unique<cvn::testing::Process>(std::vector<std::string>{
        "gst-launch-1.0", "-q", "videotestsrc", "is-live=true", "!", "video/x-raw,width=160,height=120,framerate=15/1",
        "!", "x264enc", "tune=zerolatency", "speed-preset=ultrafast", "key-int-max=15", "!", "rtph264pay", "pt=96",
        "config-interval=1", "ssrc=" + std::to_string(ssrc), "!", "udpsink", std::string("host=") + kGroup,
        "port=" + std::to_string(port), std::string("bind-address=") + from, "auto-multicast=false", "loop=true"});
}

// Returns the SSRCs seen in one session. IGMPMode is written before the session is made, so the
// streamer finds it when it joins. At least 60 video packets are awaited so that a second sender
// has time to show up.
std::set<std::uint32_t> heard(int igmpMode, const std::string& url) {
    using namespace cvn::platform;
    EXPECT_EQ(reg_set_dword(HKEY_LOCAL_MACHINE, "software\\corvane\\Sorbin", "IGMPMode", igmpMode), 0);
    Session s(TB_AXIS, TT_UDP_MULTICAST, false);
    EXPECT_EQ(s->Connect(url.c_str(), nullptr, nullptr, nullptr, TF_VIDEO, 3000), 1);
    s->Start();
    EXPECT_TRUE(s.rec.wait([&] { return s.rec.video_count() >= 60; }));
    std::set<std::uint32_t> ssrcs;
    // An RTP header carries its SSRC big-endian in bytes 8 to 11.
    for (const VideoCall& c : s.rec.video()) ssrcs.insert(cvn::be32(c.packet.data() + 8));
    return ssrcs;
}

}  // namespace

TEST(RtspMulticast, InOwnNetworkNamespace) {
    if (inside()) GTEST_SKIP() << "the outer run only";
    if (!cvn::testing::netns_permitted()) GTEST_SKIP() << "no permission to make a network namespace";
    auto r = cvn::testing::rerun_in_test_netns("RtspMulticastInside.*");
    EXPECT_EQ(r.status, 0) << r.out;
    // A run whose test was skipped exits with 0 too, so the summary line has to show that one test
    // really passed.
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

TEST(RtspMulticastInside, SourceSpecificJoinHearsOnlyTheCamera) {
    if (!inside()) GTEST_SKIP() << "runs inside the namespace only";
    cvn::testing::TempDir dir;
    ::setenv("CVN_REGISTRY", dir.file("registry").c_str(), 1);
    int port = cvn::testing::free_udp_port_pair();
    RtspStub stub(R"({"multicast": {"group": ")" + std::string(kGroup) + R"(", "port": )" + std::to_string(port) +
                  R"(}, "sdp": "v=0\r\ns=mc\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:video\r\n"})");
    auto camera = sender("127.0.0.1", kCameraSsrc, port);
    auto other = sender("127.0.0.2", kOtherSsrc, port);

    EXPECT_EQ(heard(1, stub.url()), std::set<std::uint32_t>{kCameraSsrc});
    // Hearing both here shows that the second sender does reach the group, so the single SSRC
    // above comes from the join and not from a dead sender.
    EXPECT_EQ(heard(0, stub.url()), (std::set<std::uint32_t>{kCameraSsrc, kOtherSsrc}));
    // The SETUP asked for a multicast transport.
    EXPECT_NE(stub.log().find("Transport: RTP/AVP;multicast;client_port="), std::string::npos);
}
