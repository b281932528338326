// RCP+ media over UDP multicast, in a network namespace of the test's own
// (the binary runs itself again under "unshare -n"). The device is named by
// host name: the source of the source-specific join (IGMPMode 1) is its
// resolved address.
#include "rcp_device.h"

#include <gtest/gtest.h>
#include <cvnkit/platform/registry.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

using namespace rcpplus;
using namespace rcptest;

TEST(RcpMulticast, InOwnNetworkNamespace) {
    if (cvn::testing::in_test_netns()) GTEST_SKIP() << "the outer run only";
    if (!cvn::testing::netns_permitted()) GTEST_SKIP() << "no permission to make a network namespace";
    auto r = cvn::testing::rerun_in_test_netns("RcpMulticastInside.*");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("[  PASSED  ] 2 tests"), std::string::npos) << r.out;
}

namespace {
// The namespace's source-specific memberships (/proc/net/mcfilter): group
// and source as the kernel prints them, in host order.
bool source_filter_for(const char* group, const char* source) {
    std::string groupHex = "0x", sourceHex = "0x";
    char text[16];
    for (const char* a : {group, source}) {
        unsigned b[4] = {};
        std::sscanf(a, "%u.%u.%u.%u", &b[0], &b[1], &b[2], &b[3]);
        std::snprintf(text, sizeof text, "%02x%02x%02x%02x", b[0], b[1], b[2], b[3]);
        (a == group ? groupHex : sourceHex) += text;
    }
    std::istringstream lines(cvn::testing::read_file("/proc/net/mcfilter"));
    for (std::string line; std::getline(lines, line);)
        if (line.find(groupHex) != std::string::npos && line.find(sourceHex) != std::string::npos) return true;
    return false;
}
}  // namespace

TEST(RcpMulticastInside, VideoAndAudioReachTheCallbackWithEitherJoin) {
    if (!cvn::testing::in_test_netns()) GTEST_SKIP() << "runs inside the namespace only";
    cvn::testing::TempDir dir;
    ::setenv("CVN_REGISTRY", dir.file("registry").c_str(), 1);
    const int port = cvn::testing::free_udp_port_pair();
    RcpDevice dev(R"({"video": ")" + capture("h264", "h264_ffmpeg_bframes") +
                  R"(", "audio": true, "multicast": {"group": "239.255.43.43", "port": )" + std::to_string(port) +
                  "}}");
    for (int igmp : {1, 0}) {
        SCOPED_TRACE(igmp);
        ASSERT_EQ(cvn::platform::reg_set_dword(cvn::platform::HKEY_LOCAL_MACHINE, "software\\corvane\\Sorbin",
                                               "IGMPMode", igmp),
                  0);
        CVN_RCPRTPStreamer s;
        RtpRecorder rec;
        s.SetRTPCallback(&RtpRecorder::callback, &rec);
        ASSERT_EQ(s.ConnectVideo("http://localhost/h264?coder=1&camera=1", dev.port(), "u", "p", 3000, 2, 1), 2);
        EXPECT_TRUE(rec.wait([&] { return rec.videoCount >= 40 && rec.audioCount >= 10; }));
        // IGMPMode 1 joins source-specifically with the device as source;
        // 0 joins the group from any source.
        EXPECT_EQ(source_filter_for("239.255.43.43", "127.0.0.1"), igmp != 0)
            << cvn::testing::read_file("/proc/net/mcfilter");
        s.DisconnectVideo();
        EXPECT_EQ(rec.videoEnd, 0);
    }
    // The entries asked for multicast: transport 1, address 224.0.0.0.
    EXPECT_NE(dev.log().find(R"("transport": 1, "flag": 2, "port": 0, "address": "224.0.0.0")"), std::string::npos)
        << dev.log();
}

TEST(RcpMulticastInside, AJoinThatFailsAfterTheVideoStartedStopsTheVideoThread) {
    if (!cvn::testing::in_test_netns()) GTEST_SKIP() << "runs inside the namespace only";
    cvn::testing::TempDir dir;
    ::setenv("CVN_REGISTRY", dir.file("registry").c_str(), 1);
    const int port = cvn::testing::free_udp_port_pair();
    // The audio group's port is held by a socket without SO_REUSEADDR: the
    // audio join cannot bind it once the video thread runs.
    const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port + 2));
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    RcpDevice dev(R"({"video": ")" + capture("h264", "h264_ffmpeg_bframes") +
                  R"(", "audio": true, "media_delay_ms": 0, "multicast": {"group": "239.255.43.44", "port": )" +
                  std::to_string(port) + "}}");
    CVN_RCPRTPStreamer s;
    RtpRecorder rec;
    s.SetRTPCallback(&RtpRecorder::callback, &rec);
    EXPECT_EQ(s.ConnectVideo("http://localhost/h264?coder=1&camera=1", dev.port(), "u", "p", 3000, 2, 1), 0);
    {
        // What the failed connection started has ended: its last call came.
        std::lock_guard lk(rec.lock);
        EXPECT_TRUE(rec.videoEnded) << "the video thread goes on after ConnectVideo failed";
    }
    s.DisconnectVideo();
    ::close(holder);
}
