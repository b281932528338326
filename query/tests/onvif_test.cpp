// The ONVIF back end: the addresses and numbers it hands the ONVIF client,
// a missing client library, and the object created by ProgID running the
// ONVIF commands against the test device on its worker thread.
#include "brisel_host.h"

#include "COnvif.h"
#include "Camera.h"

#include <cvnkit/brisel.h>
#include <container.h>
#include <cvnkit/platform/variant.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

#include "onvif_device.h"
#include "testsupport.h"

namespace tst = cvn::testing;
using namespace brisel_test;
using namespace cvn::brisel;
using cvn::com::Variant;
using oskel_test::OnvifDevice;

namespace {

constexpr const char* kUser = "admin";
constexpr const char* kPassword = "0nv1f-s3cret";
const std::string kStream = "rtsp://127.0.0.1:8554/h264";

OnvifDevice& device() {
    static OnvifDevice d(ONVIF_TEST_DEVICE, kStream, {"--user", kUser, "--password", kPassword});
    return d;
}

std::string command(int port, const std::string& path, bool credentials = true,
                    const std::string& host = "127.0.0.1") {
    return std::string("http://") + (credentials ? std::string(kUser) + ":" + kPassword + "@" : "") + host + ":" +
           std::to_string(port) + path;
}

}  // namespace

TEST(OnvifVideoAddress, CarriesCredentialsHostPortsAndTheQueryParts) {
    struct Case {
        const char* url;
        const char* want;
    } cases[] = {
        {"http://u:p@H:8080/onvifvideo?camera=1&profile=2", "rtsp://u:p@H:554/onvifvideo?camera=1&profile=2&&httpport=8080"},
        {"http://H/onvifvideo?scheme=RHTTP", "RHTTP://H:80/onvifvideo?&profile=&"},
        {"http://H:81/onvifvideo?profile=main&forcecodec=h264&scheme=rtpu&rtspport=8554",
         "rtpu://H:8554/onvifvideo?&profile=main&forcecodec=h264&httpport=81"},
        {"http://u:@H/onvifvideo?profile=1", "rtsp://u:@H:554/onvifvideo?&profile=1&&httpport=80"},
        {"http://admin:x@[::1]:8000/onvifvideo?camera=1&profile=1",
         "rtsp://admin:x@[::1]:554/onvifvideo?camera=1&profile=1&&httpport=8000"},
        {"http://[fe80::2%25eth0]/onvifvideo?scheme=rhttp", "rhttp://[fe80::2%25eth0]:80/onvifvideo?&profile=&"},
    };
    for (const Case& k : cases) {
        UrlComponents c;
        ASSERT_TRUE(CrackURL(k.url, static_cast<int>(std::strlen(k.url)), 0, c)) << k.url;
        EXPECT_EQ(OnvifVideoAddress(c), k.want) << k.url;
    }
    EXPECT_EQ(OnvifCodecNumber("h264"), 3);
    EXPECT_EQ(OnvifCodecNumber("H264"), -1);  // the comparison is exact
    EXPECT_EQ(OnvifCodecNumber("mjpeg"), 0);
    EXPECT_EQ(OnvifCodecNumber("mpeg4"), 2);
    EXPECT_EQ(OnvifCodecNumber("h265"), 4);
}

TEST(COnvif, WithoutTheClientLibraryCommandsAnswerErrorAndFail) {
    COnvif o(tst::binary_dir() + "/lib/libNoSuchOskel.so");
    EXPECT_EQ(o.OpenURL("http://127.0.0.1:1/getmodel", 0, nullptr, 0), -1);
    EXPECT_EQ(reply_of(o), "ERROR");
    o.SetReply("before");
    EXPECT_EQ(o.OpenURL("http://127.0.0.1:1/getmodel", 2, "x", 1), -1);  // POST
    EXPECT_EQ(reply_of(o), "ERROR");
    o.SetReply("before");
    EXPECT_EQ(o.OpenURL("no url", 0, nullptr, 0), -1);
    EXPECT_EQ(reply_of(o), "before");
}

TEST(COnvif, APassThroughGetThatFailsAnswersErrorNotThePreviousReply) {
    Peer peer("brisel_http.py");
    COnvif o(tst::binary_dir() + "/lib/libNoSuchOskel.so");
    const tst::BoundTcpPort closed;
    struct Case {
        std::string url;
        int result;
        int status;
        const char* reply;
    } cases[] = {
        {peer.url("/status/200"), 0, 0, "ok"},
        {peer.url("/status/404"), -1, 404, "ERROR"},
        {"http://127.0.0.1:" + std::to_string(closed.port()) + "/axis-cgi/x.cgi", kErrCannotConnect, 0, "ERROR"},
    };
    for (const Case& k : cases) {
        o.SetReply("previous");
        EXPECT_EQ(o.OpenURL(k.url.c_str(), 0, nullptr, 0), k.result) << k.url;
        EXPECT_EQ(o.m_status.load(), k.status) << k.url;
        EXPECT_EQ(reply_of(o), k.reply) << k.url;
    }
}

TEST(BriselOnvif, TheObjectRunsOnvifCommandsOnItsWorkerWithEventsInOrder) {
    OnvifDevice& d = device();
    InProcess o;
    o.set("Brand", Variant(LONG(CB_ONVIF)));
    struct Case {
        std::string path;
        const char* reply;
        const char* logged;
    } cases[] = {
        {"/getmodel", "Corvane TestDome 2", "GetDeviceInformation"},
        {"/getmac", "00:40:8c:12:34:56", "GetNetworkInterfaces"},
        {"/continuousptz?camera=1&pan=40&tilt=-60&zoom=20", "OK",
         "ContinuousMove profile=main pan=0.40 tilt=-0.60 zoom=0.20"},
        {"/continuousptz?camera=1&pan=0&tilt=0&zoom=0", "OK", "Stop profile=main pantilt=1 zoom=1"},
        {"/getpresets?camera=1", "1=Home\n2=Door\n", "GetPresets profile=main"},
        {"/setpreset?camera=1&name=Porch&token=2", "2", "SetPreset profile=main name=Porch token=2"},
        {"/gotopreset?camera=1&token=2", "OK", "GotoPreset profile=main token=2"},
        {"/delpreset?camera=1&token=1", "OK", "RemovePreset profile=main token=1"},
        {"/setoutput?output=1&state=1", "OK", "SetRelayOutputState token=relay-a state=active"},
        {"/getdate", "20240229130509", "GetSystemDateAndTime"},
        {"/setdate?ntp=0&utc=20250607080910&timezone=UTC0&dst=0", "OK",
         "SetSystemDateAndTime type=Manual dst=0 tz=UTC0 utc=20250607080910"},
        {"/getvideosources", "cam1=320x240@25\ncam2=640x480@25\n", "GetVideoSources"},
        {"/setvideoconfig?profile=1&resolution=640x480&fps=10&bitrate=512&govlen=20&videocodec=h264", "OK",
         "SetVideoEncoderConfiguration token=enc-main encoding=H264 size=640x480 fps=10 bitrate=512 govlen=20"},
        {"/onvifvideo?camera=2&profile=1&scheme=rtsp", "rtsp://127.0.0.1:8554/h264",
         "GetStreamUri profile=second protocol=RTSP"},
    };
    int done = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.path);
        o.call_text("Execute", {Variant(command(d.port, k.path))});
        ASSERT_TRUE(o.host.wait_event("OnStateChange", ++done, 10000)) << joined(o.events());
        EXPECT_EQ(o.call_text("GetResponse", {Variant(LONG(RTPE_STRING))}), k.reply);
        EXPECT_NE(d.log().find(k.logged), std::string::npos) << d.log();
    }
    // A failed command: OnError with the failure, the reply "ERROR".
    o.call_text("Execute", {Variant(command(d.port, "/gotopreset?camera=1&token=99"))});
    ASSERT_TRUE(o.host.wait_event("OnError", 1, 10000)) << joined(o.events());
    EXPECT_EQ(o.call_text("GetResponse", {Variant(LONG(RTPE_STRING))}), "ERROR");
    // The credentials are checked: a wrong password is refused (status 401).
    o.call_text("Execute", {Variant("http://admin:wrong@127.0.0.1:" + std::to_string(d.port) + "/getmodel")});
    ASSERT_TRUE(o.host.wait_event("OnError", 2, 10000)) << joined(o.events());
    const std::vector<std::string> ev = o.events();
    ASSERT_EQ(ev.size(), std::size(cases) + 2) << joined(ev);
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(ev[i], "event 1 OnStateChange(0)") << joined(ev);
    EXPECT_EQ(ev[std::size(cases)], "event 2 OnError(-1, 0)") << joined(ev);
    EXPECT_EQ(ev[std::size(cases) + 1], "event 2 OnError(-1, 401)") << joined(ev);
    EXPECT_EQ(d.log().find(kPassword), std::string::npos);
}

namespace {

// The object's synchronous commands against one device: every reply as the
// device gave it (ASSERTs end this kind only).
void runs_commands_against(const oskel_test::DeviceKind& kind) {
    std::vector<std::string> options = {"--user", kUser, "--password", kPassword};
    options.insert(options.end(), kind.options.begin(), kind.options.end());
    OnvifDevice d(ONVIF_TEST_DEVICE, kStream, options);
    InProcess o;
    o.set("Brand", Variant(LONG(CB_ONVIF)));
    struct Case {
        const char* path;
        const char* reply;
    } cases[] = {
        {"/getmodel", "Corvane TestDome 2"},
        {"/continuousptz?camera=1&pan=40&tilt=0&zoom=0", "OK"},
        {"/getpresets?camera=1", "1=Home\n2=Door\n"},
        {"/setvideoconfig?profile=1&resolution=640x480&fps=10", "OK"},
        {"/onvifvideo?camera=1&profile=1", "rtsp://127.0.0.1:8554/h264"},
        {"/getmac", "00:40:8c:12:34:56"},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(o.call_text("OpenURL", {Variant(command(d.port, k.path)), Variant(LONG(RTPE_STRING))}), k.reply)
            << k.path << "\n" << d.log();
    }
    const std::string log = d.log();
    EXPECT_NE(log.find("SetVideoEncoderConfiguration token=enc-main encoding=H264 size=640x480 fps=10 bitrate=2048 "
                       "govlen=30 profile=Baseline"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("timeout=PT5S extensions=urn:example:vendor|vnd:Smart=on"), std::string::npos) << log;
    EXPECT_EQ(log.find("Refused"), std::string::npos) << log;
    EXPECT_EQ(log.find(kPassword), std::string::npos) << log;
}

}  // namespace

TEST(BriselOnvif, TheBackEndGetsAlongWithDigestOnlyDevicesClockSkewAndServicesOnAnotherPort) {
    for (const oskel_test::DeviceKind& kind : oskel_test::device_kinds()) {
        SCOPED_TRACE(kind.name);
        runs_commands_against(kind);
    }
}

TEST(BriselOnvif, ADeviceOnAnIPv6AddressAnswersEveryCommandTheStreamAddressToo) {
    // The media service on a port of its own as well: the address the
    // device names for it is bracketed too.
    for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"--media-port", "0"}}) {
        std::vector<std::string> options = {"--user", kUser, "--password", kPassword, "--ipv6"};
        options.insert(options.end(), extra.begin(), extra.end());
        OnvifDevice d(ONVIF_TEST_DEVICE, kStream, options);
        SCOPED_TRACE(extra.empty() ? "one port" : "media port");
        InProcess o;
        o.set("Brand", Variant(LONG(CB_ONVIF)));
        struct Case {
            const char* path;
            const char* reply;
            const char* logged;
        } cases[] = {
            {"/getmodel", "Corvane TestDome 2", "GetDeviceInformation"},
            {"/onvifvideo?camera=1&profile=1", "rtsp://127.0.0.1:8554/h264", "GetStreamUri profile=main protocol=RTSP"},
            {"/onvifvideo?camera=2&profile=1&scheme=rhttp", "rhttp://127.0.0.1:8554/h264",
             "GetStreamUri profile=second protocol=HTTP"},
            {"/getpresets?camera=1", "1=Home\n2=Door\n", "GetPresets profile=main"},
        };
        for (const Case& k : cases) {
            EXPECT_EQ(o.call_text("OpenURL", {Variant(command(d.port, k.path, true, "[::1]")), Variant(LONG(RTPE_STRING))}),
                      k.reply)
                << k.path << "\n" << d.log();
            EXPECT_NE(d.log().find(k.logged), std::string::npos) << k.path << "\n" << d.log();
        }
        // Asynchronously as well, as the live view's PTZ commands run.
        o.call_text("Execute", {Variant(command(d.port, "/onvifvideo?camera=1&profile=1", true, "[::1]"))});
        ASSERT_TRUE(o.host.wait_event("OnStateChange", 1, 10000)) << joined(o.events());
        EXPECT_EQ(o.call_text("GetResponse", {Variant(LONG(RTPE_STRING))}), "rtsp://127.0.0.1:8554/h264");
    }
}

TEST(BriselOnvif, SetDateMovesTheDevicesClockAndTheNextCommandsStillGoThrough) {
    OnvifDevice d(ONVIF_TEST_DEVICE, kStream, {"--user", kUser, "--password", kPassword, "--clock-offset", "0"});
    InProcess o;
    o.set("Brand", Variant(LONG(CB_ONVIF)));
    auto open = [&](const std::string& path) {
        return o.call_text("OpenURL", {Variant(command(d.port, path)), Variant(LONG(RTPE_STRING))});
    };
    ASSERT_EQ(open("/getmodel"), "Corvane TestDome 2") << d.log();
    char utc[32];
    const std::time_t later = std::time(nullptr) + 2 * 3600;
    std::tm tm{};
    gmtime_r(&later, &tm);
    std::strftime(utc, sizeof utc, "%Y%m%d%H%M%S", &tm);
    ASSERT_EQ(open(std::string("/setdate?ntp=0&utc=") + utc + "&timezone=UTC0&dst=0"), "OK") << d.log();
    EXPECT_EQ(open("/getmodel"), "Corvane TestDome 2") << d.log();
    EXPECT_EQ(open("/getmac"), "00:40:8c:12:34:56") << d.log();
    EXPECT_EQ(open("/getdate").substr(0, 10), std::string(utc).substr(0, 10)) << d.log();
    EXPECT_EQ(d.log().find("Refused"), std::string::npos) << d.log();
}

TEST(BriselOnvif, ASilentDeviceEndsTheRequestWithTheTimeOutAndCancelEndsItAtOnce) {
    OnvifDevice slow(ONVIF_TEST_DEVICE, kStream, {"--slow"});
    InProcess o;
    o.set("Brand", Variant(LONG(CB_ONVIF)));
    o.set("NetworkTimeout", Variant(LONG(1000)));
    auto start = std::chrono::steady_clock::now();
    o.call_text("Execute", {Variant(command(slow.port, "/getmodel"))});
    ASSERT_TRUE(o.host.wait_event("OnError", 1, 8000)) << joined(o.events());
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(took, 900);
    EXPECT_LT(took, 5000);
    EXPECT_EQ(joined(o.events()), "event 2 OnError(12002, 0)\n");

    // Cancel while the device holds the request: the worker ends soon with
    // the cancel code, and the next request runs again (and times out).
    o.set("NetworkTimeout", Variant(LONG(30000)));
    start = std::chrono::steady_clock::now();
    o.call_text("Execute", {Variant(command(slow.port, "/continuousptz?camera=1&pan=10"))});
    auto held = [&] {
        const std::string log = slow.log();
        return std::count(log.begin(), log.end(), '\n') >= 2;
    };
    for (int i = 0; i < 200 && !held(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    o.call_text("Cancel", {});
    ASSERT_TRUE(o.host.wait_event("OnError", 2, 8000)) << joined(o.events());
    took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(took, 5000);
    EXPECT_NE(joined(o.events()).find("OnError(12017, 0)"), std::string::npos) << joined(o.events());
    o.set("NetworkTimeout", Variant(LONG(800)));
    o.call_text("Execute", {Variant(command(slow.port, "/getmac"))});
    ASSERT_TRUE(o.host.wait_event("OnError", 3, 8000)) << joined(o.events());
    EXPECT_EQ(o.events().back(), "event 2 OnError(12002, 0)");
}
