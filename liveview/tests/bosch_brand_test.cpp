// Brand CB_BOSCH: the control plays an RCP+ device (the stand-in, sending
// colour bars from ffmpeg as H.264 with PCMU audio) through the Bosch streamer
// and shows the bars.
#include <gtest/gtest.h>

#include "rcp_device.h"
#include "harness.h"

using namespace cvn::sorbin;
using namespace cvn::sorbin::test;
using cvn::com::Variant;

TEST(SorbinBrand, BoschDeviceOverTheRcpTunnelShowsTheBars) {
    Environment::get();
    LogCapture log;
    rcptest::RcpDevice dev(R"({"live": true, "pt": 35, "audio": true, "user": "viewer", "password": "Rq-9x"})");
    Host host(320, 240);
    host.set("Brand", Variant(LONG(CB_BOSCH)));
    host.set("MediaUserName", Variant("viewer"));
    host.set("MediaPassword", Variant("Rq-9x"));
    host.play("rhttp://127.0.0.1:" + std::to_string(dev.port()) + "/h264?coder=1&camera=1");
    ASSERT_TRUE(host.container().wait_event("OnNewImage", 25, 20000))
        << host.count("OnNewImage") << " pictures, " << host.count("OnConnectionFailed") << " failures\n"
        << dev.log();
    const Host::Pixels shown = host.capture();
    EXPECT_EQ(shown.width, 320);
    EXPECT_EQ(check_bars(shown), "");
    EXPECT_EQ(host.count("OnConnectionBroken"), 0u);
    host.sorbin()->Stop();
    EXPECT_NE(dev.log().find(R"("credential": "+viewer:Rq-9x+")"), std::string::npos);
    EXPECT_EQ(log.text().find("Rq-9x"), std::string::npos);
}
