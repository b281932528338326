// RCP+ media over UDP multicast, in a network namespace of the test's own
// (the binary runs itself again under "unshare -n"). The device is named by
// host name: the source of the source-specific join (IGMPMode 1) is its
// resolved address.
#include "device.h"

#include <gtest/gtest.h>
#include <platform/registry.h>

using namespace rcpplus;
using namespace rcptest;

TEST(RcpMulticast, InOwnNetworkNamespace) {
    if (cvn::testing::in_test_netns()) GTEST_SKIP() << "the outer run only";
    if (!cvn::testing::netns_permitted()) GTEST_SKIP() << "no permission to make a network namespace";
    auto r = cvn::testing::rerun_in_test_netns("RcpMulticastInside.*");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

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
        s.DisconnectVideo();
        EXPECT_EQ(rec.videoEnd, 0);
    }
    // The entries asked for multicast: transport 1, address 224.0.0.0.
    EXPECT_NE(dev.log().find(R"("transport": 1, "flag": 2, "port": 0, "address": "224.0.0.0")"), std::string::npos)
        << dev.log();
}
