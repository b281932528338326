// An ONVIF camera address in the live view control: the streamer asks the
// ONVIF client (libOskel) for the device's stream URL, the test device
// (generated from the client's own service header) answers the RTSP test
// camera's, and the control shows that camera's colour bars.
#include <gtest/gtest.h>

#include <cvnkit/platform/tick.h>

#include "harness.h"
#include "onvif_device.h"

using namespace cvn::sorbin;
using namespace cvn::sorbin::test;
using cvn::com::Variant;

namespace {

constexpr const char* kUser = "viewer";
constexpr const char* kPassword = "Zq7-0nv1f";
// Well inside the test's wait for pictures: a connection that shows none is
// then reported by the control itself (OnConnectionBroken, with the reason
// in the log), and the test ends on that instead of waiting out its time.
constexpr LONG kNetworkTimeoutMs = 10000;
constexpr int kPictureWaitMs = 20000;

// Runs the loop until `pictures` pictures came or the control gave the
// connection up (failed, or broken: no picture within the network
// time-out); false then, or at the deadline.
bool wait_pictures(Host& host, std::size_t pictures, int timeoutMs) {
    const std::uint64_t deadline = cvn::platform::GetTickCount64() + static_cast<std::uint64_t>(timeoutMs);
    while (host.count("OnNewImage") < pictures) {
        if (host.count("OnConnectionFailed") > 0 || host.count("OnConnectionBroken") > 0) return false;
        if (cvn::platform::GetTickCount64() >= deadline) return false;
        host.pump(20);
    }
    return true;
}

}  // namespace

TEST(SorbinOnvif, AnOnvifAddressResolvesThroughTheDeviceAndShowsTheCamerasPicture) {
    Environment::get();
    Camera camera({"--fps", "30", "--no-shared", "--auth", "digest", "--user", kUser, "--password", kPassword});
    LogCapture log;
    struct Case {
        std::string name;
        const char* scheme;
        const char* query;
        const char* profile;
        std::vector<std::string> device;  // the device's options beyond the credentials
        const char* host = "127.0.0.1";   // the device's address in the control's URL
    };
    std::vector<Case> cases = {
        {"rtsp", "rtsp", "camera=1&profile=1&&httpport=", "main", {}},
        {"rtpu", "rtpu", "camera=2&profile=&&httpport=", "second", {}},
        {"IPv6 device", "rtsp", "camera=1&profile=1&&httpport=", "main", {"--ipv6"}, "[::1]"},
    };
    // HTTP Digest only, a clock 2 h ahead, the media service on a port of its own.
    for (const oskel_test::DeviceKind& kind : oskel_test::device_kinds())
        cases.push_back({kind.name, "rtsp", "camera=1&profile=1&&httpport=", "main", kind.options});
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<std::string> options = {"--user", kUser, "--password", kPassword};
        options.insert(options.end(), k.device.begin(), k.device.end());
        oskel_test::OnvifDevice device(ONVIF_TEST_DEVICE, camera.url("h264"), options);
        Host host(320, 240);
        host.set("Brand", Variant(LONG(CB_ONVIF)));
        host.set("MediaUserName", Variant(kUser));
        host.set("MediaPassword", Variant(kPassword));
        host.set("NetworkTimeout", Variant(kNetworkTimeoutMs));
        const std::string port = std::to_string(device.port);
        host.play(std::string(k.scheme) + "://" + k.host + ":" + port + "/onvifvideo?" + k.query + port);
        ASSERT_TRUE(wait_pictures(host, 10, kPictureWaitMs))
            << host.count("OnNewImage") << " pictures, " << host.count("OnConnectionFailed") << " failures, "
            << host.count("OnConnectionBroken") << " breaks\ncontrol:\n"
            << log.text() << "device:\n"
            << device.log() << "camera:\n"
            << camera.log();
        EXPECT_EQ(check_bars(host.capture()), "");
        EXPECT_NE(device.log().find(std::string("GetStreamUri profile=") + k.profile + " protocol=RTSP"),
                  std::string::npos)
            << device.log();
        // The device checked the credentials of every request and refused none.
        EXPECT_EQ(device.log().find("Refused"), std::string::npos) << device.log();
        host.sorbin()->Stop();
    }
    EXPECT_EQ(log.text().find(kPassword), std::string::npos);
}

TEST(SorbinOnvif, AWrongPasswordAtTheDeviceFailsTheConnection) {
    Environment::get();
    Camera camera({"--fps", "30", "--no-shared"});
    oskel_test::OnvifDevice device(ONVIF_TEST_DEVICE, camera.url("h264"), {"--user", kUser, "--password", kPassword});
    Host host(320, 240);
    host.set("Brand", Variant(LONG(CB_ONVIF)));
    host.set("MediaUserName", Variant(kUser));
    host.set("MediaPassword", Variant("not-it"));
    const std::string port = std::to_string(device.port);
    host.play("rtsp://127.0.0.1:" + port + "/onvifvideo?profile=1&&httpport=" + port);
    ASSERT_TRUE(host.container().wait_event("OnConnectionFailed", 1, 20000)) << device.log();
    EXPECT_EQ(host.count("OnNewImage"), 0u);
    EXPECT_NE(device.log().find("Refused op=GetCapabilities user=viewer"), std::string::npos) << device.log();
    host.sorbin()->Stop();
}

namespace {

// Lines of the device's log that name an operation (each a request it got).
std::size_t requests(const std::string& log) {
    std::size_t n = 0;
    for (std::size_t at = 0; at < log.size();) {
        const std::size_t end = log.find('\n', at);
        if (end == std::string::npos) break;
        if (end > at) ++n;
        at = end + 1;
    }
    return n;
}

}  // namespace

// A refused password is tried again no sooner than the back-off says (a
// device that locks an account after some failed logins must not lock it
// within seconds), each retry one attempt of a few requests.
TEST(SorbinOnvif, AWrongPasswordIsRetriedOnlyAtTheBackOffsPace) {
    Environment::get();
    constexpr int kDivisor = 50;
    Camera camera({"--fps", "30", "--no-shared"});
    oskel_test::OnvifDevice device(ONVIF_TEST_DEVICE, camera.url("h264"),
                                   {"--user", kUser, "--password", kPassword, "--digest"});
    Host host(320, 240);
    set_reconnect_divisor(kDivisor);
    host.set("Brand", Variant(LONG(CB_ONVIF)));
    host.set("MediaUserName", Variant(kUser));
    host.set("MediaPassword", Variant("not-it"));
    host.set("Reconnect", Variant(true));
    const std::string port = std::to_string(device.port);
    const std::uint64_t t0 = cvn::platform::GetTickCount64();
    host.play("rtsp://127.0.0.1:" + port + "/onvifvideo?profile=1&&httpport=" + port);
    // The first attempt and the retries after 5, 10, 20 and 40 s.
    ASSERT_TRUE(host.container().wait_event("OnConnectionFailed", 5, 20000)) << device.log();
    EXPECT_EQ(sooner_than_back_off(host.times("OnConnectionFailed"), kDivisor), "");
    const std::size_t attempts = host.count("OnConnectionFailed");
    const std::string log = device.log();
    host.sorbin()->Stop();
    set_reconnect_divisor(1);
    EXPECT_EQ(host.count("OnNewImage"), 0u);
    // A few requests per attempt (the clock, the challenge and its answer,
    // the clock again), never a loop of them; an attempt may have begun
    // since the count.
    EXPECT_LE(requests(log), (attempts + 1) * 4) << attempts << " attempts in "
                                           << cvn::platform::GetTickCount64() - t0 << " ms; device:\n"
                                           << log;
}
