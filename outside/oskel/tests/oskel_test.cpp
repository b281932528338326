// The ONVIF client against the test device generated from the same service
// header: stream address translation, the device and PTZ operations, the
// UsernameToken check, time-outs and Abort.
#include "OnvifClient.h"

#include <brevik_capture.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <mutex>
#include <thread>

#include "onvif_device.h"
#include "testsupport.h"

using namespace cvn::oskel;
using namespace std::chrono;
using oskel_test::DeviceKind;
using oskel_test::OnvifDevice;

namespace {

constexpr const char* kUser = "operator";
constexpr const char* kPassword = "p4ss:w@rd";
const std::string kStream = "rtsp://127.0.0.1:8554/h264";

// The device is started by the first call and then shared by the tests that call this, so its log
// and settings carry over from one to the next. A search of its log can match a line left by an
// earlier test; tests that count log lines or change the clock start a device of their own.
OnvifDevice& device() {
    static OnvifDevice d(ONVIF_TEST_DEVICE, kStream, {"--user", kUser, "--password", kPassword});
    return d;
}

// The password goes in as it is, with no percent-encoding, and the query is appended untouched.
// With credentials set to false the address starts at the host, and the client has to get them
// through SetCredentials.
std::string video_url(const std::string& scheme, int port, const std::string& query, bool credentials = true) {
    const std::string auth = credentials ? std::string(kUser) + ":" + kPassword + "@" : "";
    return scheme + "://" + auth + "127.0.0.1:" + std::to_string(port) + "/onvifvideo?" + query;
}

struct Client {
    OnvifClient c;
    explicit Client(int port, const char* password = kPassword) {
        c.SetAddress("127.0.0.1", static_cast<unsigned short>(port));
        c.SetCredentials(kUser, password);
        // Milliseconds. Tests that need a shorter or longer wait set it again after construction.
        c.SetTimeout(5000);
    }
};

}  // namespace

// The port in an rtsp address belongs to the stream, not to HTTP: "cam:554" with httpport=8080
// gives 8080, and without httpport the answer is 80. In an rhttp address the URL's own port is the
// HTTP port, as with 8081. IPv6 hosts lose their brackets. An unclosed bracket, text after the
// bracket other than a port, another path, a port above 65535, an empty host, a missing scheme or
// a line break rejects the whole address.
TEST(OnvifVideoUrl, ReadsAddressCredentialsAndParameters) {
    struct Case {
        const char* url;
        bool ok;
        const char* host;
        int httpPort;
        const char* user;
        const char* password;
        const char* profile;
        const char* camera;
    } cases[] = {
        {"rtsp://u:p@cam:554/onvifvideo?camera=1&profile=2&&httpport=8080", true, "cam", 8080, "u", "p", "2", "1"},
        {"rtsp://cam/onvifvideo?profile=", true, "cam", 80, "", "", "", ""},
        {"RHTTP://u:p@ss@cam:8081/onvifvideo?&profile=main&", true, "cam", 8081, "u", "p@ss", "main", ""},
        {"rhttp://cam/onvifvideo?profile=1", true, "cam", 80, "", "", "1", ""},
        {"rtsp://[::1]:554/onvifvideo?httpport=81", true, "::1", 81, "", "", "", ""},
        {"rtsp://admin:x@[::1]:554/onvifvideo?camera=1&profile=1&&httpport=8000", true, "::1", 8000, "admin", "x",
         "1", "1"},
        {"rtsp://[::1:554/onvifvideo?profile=1", false, "", 0, "", "", "", ""},
        {"rtsp://[::1]x/onvifvideo?profile=1", false, "", 0, "", "", "", ""},
        {"rtsp://cam:554/other?profile=1", false, "", 0, "", "", "", ""},
        {"rtsp://cam:554/onvifvideo?httpport=99999", false, "", 0, "", "", "", ""},
        {"rtsp://cam:70000/onvifvideo", false, "", 0, "", "", "", ""},
        {"rtsp://:554/onvifvideo", false, "", 0, "", "", "", ""},
        {"cam/onvifvideo?profile=1", false, "", 0, "", "", "", ""},
        {"rtsp://cam/onvifvideo?profile=1\r\nX: y", false, "", 0, "", "", "", ""},
    };
    for (const Case& k : cases) {
        OnvifVideoUrl u;
        ASSERT_EQ(ParseOnvifVideoUrl(k.url, &u), k.ok) << k.url;
        // After a rejection the fields of u are not looked at, so the table says nothing about
        // what the parser leaves in them.
        if (!k.ok) continue;
        EXPECT_EQ(u.host, k.host) << k.url;
        EXPECT_EQ(u.httpPort, k.httpPort) << k.url;
        EXPECT_EQ(u.user, k.user) << k.url;
        EXPECT_EQ(u.password, k.password) << k.url;
        EXPECT_EQ(u.profile, k.profile) << k.url;
        EXPECT_EQ(u.camera, k.camera) << k.url;
    }
}

// The camera number picks the nth distinct source, 0 meaning any, and the codec narrows the list
// further. A profile number then counts from 1 among what is left: with camera 0 and codec h264
// the list is main, second, so "2" gives second and not mobile. An empty profile or "0" takes the
// first. A token must also belong to the chosen camera, which is why "second" with camera 1 finds
// nothing. The codec "mjpeg" matches the encoding JPEG.
TEST(PickProfile, ChoosesByCameraIndexTokenAndCodec) {
    std::vector<ProfileInfo> all(3);
    all[0].token = "main", all[0].source = "cam1", all[0].encoding = "H264";
    all[1].token = "mobile", all[1].source = "cam1", all[1].encoding = "JPEG";
    all[2].token = "second", all[2].source = "cam2", all[2].encoding = "H264";
    struct Case {
        int camera;
        const char* profile;
        const char* codec;
        const char* token;  // null: none
    } cases[] = {
        {0, "", "", "main"},        {1, "2", "", "mobile"},   {2, "", "", "second"},  {2, "2", "", nullptr},
        {3, "", "", nullptr},       {0, "mobile", "", "mobile"}, {1, "second", "", nullptr},
        {1, "", "mjpeg", "mobile"}, {0, "2", "h264", "second"}, {0, "", "vp8", nullptr}, {0, "0", "", "main"},
        {-1, "", "", nullptr},
    };
    for (const Case& k : cases) {
        const ProfileInfo* p = PickProfile(all, k.camera, k.profile, k.codec);
        SCOPED_TRACE(std::to_string(k.camera) + " " + k.profile + " " + k.codec);
        if (!k.token) {
            EXPECT_EQ(p, nullptr);
        } else {
            // This has to be an ASSERT: the next line dereferences p.
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(p->token, k.token);
        }
    }
}

TEST(OnvifClient, TranslatesAnOnvifVideoAddressIntoTheDevicesStreamUrl) {
    OnvifDevice& d = device();
    struct Case {
        std::string url;
        std::string want;
        std::string logged;
    } cases[] = {
        {video_url("rtsp", 554, "camera=1&profile=2&&httpport=" + std::to_string(d.port)), kStream,
         "GetStreamUri profile=mobile protocol=RTSP"},
        {video_url("rtpu", 554, "camera=2&profile=&&httpport=" + std::to_string(d.port)),
         "rtpu://127.0.0.1:8554/h264", "GetStreamUri profile=second protocol=RTSP"},
        {video_url("rhttp", d.port, "&profile=1&forcecodec=jpeg"), "rhttp://127.0.0.1:8554/h264",
         "GetStreamUri profile=mobile protocol=HTTP"},
    };
    for (const auto& k : cases) {
        OnvifClient c;
        char buffer[1024];
        // Goes in as the size of the buffer and comes back as the length of the text without its
        // terminator, so it must be set again before each call that reuses it.
        int length = sizeof buffer;
        ASSERT_EQ(c.GetStreamURL(k.url.c_str(), buffer, &length), 0) << k.url;
        EXPECT_EQ(std::string(buffer), k.want);
        EXPECT_EQ(length, static_cast<int>(k.want.size()));
        EXPECT_EQ(std::string(c.ResponseText), k.want);
        EXPECT_NE(d.log().find(k.logged), std::string::npos) << d.log();
    }
    // The device named its media service's path; the client went there.
    EXPECT_NE(d.log().find("GetProfiles path=/onvif/Media"), std::string::npos) << d.log();

    // Credentials given apart, a profile the device lacks, a buffer too small.
    OnvifClient c;
    // The address built below carries no credentials, so the ones set here are what the device
    // checks.
    c.SetCredentials(kUser, kPassword);
    char buffer[1024];
    int length = sizeof buffer;
    const std::string bare = video_url("rtsp", 554, "profile=1&&httpport=" + std::to_string(d.port), false);
    EXPECT_EQ(c.GetStreamURL(bare.c_str(), buffer, &length), 0);
    EXPECT_EQ(std::string(buffer), kStream);
    // The call before left the length of its answer here, 26 for kStream, so the full size is put
    // back.
    length = sizeof buffer;
    const std::string missing = video_url("rtsp", 554, "camera=3&profile=1&&httpport=" + std::to_string(d.port));
    EXPECT_EQ(c.GetStreamURL(missing.c_str(), buffer, &length), OSKEL_NOT_FOUND);
    EXPECT_EQ(std::string(buffer), "");
    // Eight bytes cannot hold the 26 characters of the stream address. The client returns no
    // shortened address: the text is emptied and the length becomes 0.
    length = 8;
    EXPECT_EQ(c.GetStreamURL(bare.c_str(), buffer, &length), OSKEL_TOO_LONG);
    EXPECT_EQ(std::string(buffer), "");
    EXPECT_EQ(length, 0);
}

// The order of the rows matters for the presets: "set preset" makes the preset with token 3 that
// "goto" and "remove" then name. "set config" changes camera 2, so the "encoders" row after it can
// still expect 320x240 for camera 1. Speeds are percentages sent as fractions: 50 becomes 0.50,
// 300 is cut to 1.00, and three zeros send Stop instead of a move.
TEST(OnvifClient, RunsTheDeviceAndPtzOperationsWithTheirValues) {
    OnvifDevice& d = device();
    Client k(d.port);
    OnvifClient& c = k.c;
    struct Case {
        const char* name;
        // Held as a function so that the call runs in the loop and not while the table is built.
        // ResponseText has only the latest reply, so it must be compared before the next row runs.
        std::function<int()> run;
        const char* reply;
        const char* logged;
    } cases[] = {
        {"model", [&] { return c.GetModel(); }, "Corvane TestDome 2", "GetDeviceInformation"},
        {"mac", [&] { return c.GetMACAddress(); }, "00:40:8c:12:34:56", "GetNetworkInterfaces"},
        {"move", [&] { return c.ContinuousMove(1, 50, -25, 100); }, "OK",
         "ContinuousMove profile=main pan=0.50 tilt=-0.25 zoom=1.00"},
        {"clamped", [&] { return c.ContinuousMove(1, 300, 0, -300); }, "OK",
         "ContinuousMove profile=main pan=1.00 tilt=0.00 zoom=-1.00"},
        {"stop", [&] { return c.ContinuousMove(1, 0, 0, 0); }, "OK", "Stop profile=main pantilt=1 zoom=1"},
        {"presets", [&] { return c.GetPresets(1); }, "1=Home\n2=Door\n", "GetPresets profile=main"},
        {"set preset", [&] { return c.SetPreset(1, "Gate", ""); }, "3", "SetPreset profile=main name=Gate token=3"},
        {"goto", [&] { return c.GotoPreset(1, "3"); }, "OK", "GotoPreset profile=main token=3"},
        {"remove", [&] { return c.RemovePreset(1, "3"); }, "OK", "RemovePreset profile=main token=3"},
        {"relay", [&] { return c.SetRelayOutput(2, 1); }, "OK", "SetRelayOutputState token=relay-b state=active"},
        {"date", [&] { return c.GetDateTime(); }, "20240229130509", "GetSystemDateAndTime"},
        {"set date", [&] { return c.SetDateTime(0, "20250102030405", "UTC0", 1); }, "OK",
         "SetSystemDateAndTime type=Manual dst=1 tz=UTC0 utc=20250102030405"},
        {"ntp", [&] { return c.SetDateTime(1, "", "", 0); }, "OK", "SetSystemDateAndTime type=NTP dst=0 tz="},
        {"config", [&] { return c.GetVideoConfig(1, 1); },
         "profile=main\nencoding=H264\nwidth=320\nheight=240\nfps=25\nbitrate=2048\ngovlen=30\nquality=4\n",
         "GetProfiles"},
        {"set config", [&] { return c.SetVideoConfig(2, 1, 3, "640x480", 15, 1024, 50); }, "OK",
         "SetVideoEncoderConfiguration token=enc-second encoding=H264 size=640x480 fps=15 bitrate=1024 govlen=50"},
        {"sources", [&] { return c.GetVideoSources(); }, "cam1=320x240@25\ncam2=640x480@25\n", "GetVideoSources"},
        {"encoders", [&] { return c.GetVideoEncoders(1); }, "enc-main=H264 320x240 25fps 2048kbps\n"
                                                            "enc-mobile=JPEG 160x120 25fps 2048kbps\n",
         "GetVideoEncoderConfigurations"},
        {"caps", [&] { return c.GetVideoCapabilities(1, 1); },
         "quality=1-10\nH264=320x240,640x480\nH264.fps=1-30\nH264.govlen=1-120\n",
         "GetVideoEncoderConfigurationOptions profile=main"},
        {"reboot", [&] { return c.Reboot(); }, "Rebooting in 30 seconds", "SystemReboot"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // A failed call ends the test here, because later rows may build on what this one set up.
        ASSERT_EQ(k.run(), 0);
        EXPECT_EQ(std::string(c.ResponseText), k.reply);
        EXPECT_NE(d.log().find(k.logged), std::string::npos) << d.log();
    }
    // What the device refuses or lacks.
    EXPECT_EQ(c.GotoPreset(1, "77"), OSKEL_FAILED);
    // Relays are numbered from 1 in the device's order, where 2 was relay-b. There is no third,
    // which is reported as not found and not as a refusal.
    EXPECT_EQ(c.SetRelayOutput(3, 1), OSKEL_NOT_FOUND);
    // The time has to be the full 14 digits, year to second, as in 20250102030405; a year alone is
    // turned down as a bad argument.
    EXPECT_EQ(c.SetDateTime(0, "2025", "", 0), OSKEL_BAD_ARGUMENT);
    EXPECT_EQ(c.SetVideoConfig(1, 1, 3, "big", 0, 0, 0), OSKEL_BAD_ARGUMENT);
    // No SetAddress was called, so there is nothing to connect to, and the call reports a bad
    // argument and not a network error.
    OnvifClient nowhere;
    EXPECT_EQ(nowhere.GetModel(), OSKEL_BAD_ARGUMENT);
}

TEST(OnvifClient, AWrongPasswordIsRefusedByTheDevice) {
    OnvifDevice& d = device();
    Client k(d.port, "wrong");
    EXPECT_EQ(k.c.GetModel(), OSKEL_UNAUTHORIZED);
    Client none(d.port);
    none.c.SetCredentials("", "");
    EXPECT_EQ(none.c.GetModel(), OSKEL_UNAUTHORIZED);
    EXPECT_NE(d.log().find("Refused op=GetDeviceInformation user=operator"), std::string::npos) << d.log();
    // This searches the whole log of the shared device, so it also covers the calls that earlier
    // tests made with the right password.
    EXPECT_EQ(d.log().find(kPassword), std::string::npos);
}

TEST(OnvifClient, ASilentDeviceEndsTheCallWithTheTimeOut) {
    OnvifDevice slow(ONVIF_TEST_DEVICE, kStream, {"--slow"});
    Client k(slow.port);
    k.c.SetTimeout(800);
    const auto start = steady_clock::now();
    EXPECT_EQ(k.c.GetModel(), OSKEL_TIMEOUT);
    const auto took = duration_cast<milliseconds>(steady_clock::now() - start).count();
    // The lower bound shows that the call really waited and did not fail early; it sits a little
    // under 800 to allow for timer precision. The upper bound is below the 5000 that Client sets,
    // so it also shows that the later SetTimeout took effect.
    EXPECT_GE(took, 700);
    EXPECT_LT(took, 4000);
    // GetStreamURL: the first exchange times out, and the answer stays empty.
    OnvifClient c;
    c.SetTimeout(800);
    char buffer[256];
    int length = sizeof buffer;
    const std::string url = video_url("rtsp", 554, "profile=1&&httpport=" + std::to_string(slow.port));
    EXPECT_EQ(c.GetStreamURL(url.c_str(), buffer, &length), OSKEL_TIMEOUT);
    EXPECT_EQ(std::string(buffer), "");
}

TEST(OnvifClient, AbortFromAnotherThreadEndsARunningCallAndEveryLaterOne) {
    OnvifDevice slow(ONVIF_TEST_DEVICE, kStream, {"--slow"});
    Client k(slow.port);
    // Far above the 5000 checked at the end, so a call that finishes in time can only have been
    // ended by Abort and not by its own time-out.
    k.c.SetTimeout(20000);
    int result = 0;
    const auto start = steady_clock::now();
    // The thread works on k and result by reference, so it has to be joined before either goes out
    // of scope. The wait that follows is bounded at 200 times 20 ms, about 4 seconds, so a device
    // that logs nothing cannot hang the test there.
    std::thread t([&] { result = k.c.ContinuousMove(1, 10, 10, 0); });
    // Wait until the device holds the connection.
    for (int i = 0; i < 200 && slow.log().find("Accepted") == std::string::npos; ++i)
        std::this_thread::sleep_for(milliseconds(20));
    k.c.Abort();
    // result is a plain int written by the other thread; the join is what makes reading it on the
    // next line well defined.
    t.join();
    EXPECT_EQ(result, OSKEL_ABORTED);
    EXPECT_LT(duration_cast<milliseconds>(steady_clock::now() - start).count(), 5000);
    // An abort stays in force: a new call on the same client, with no Abort in between, returns
    // the same code.
    EXPECT_EQ(k.c.GetModel(), OSKEL_ABORTED);
}

TEST(OnvifClient, ARefusedConnectionIsANetworkError) {
    const cvn::testing::BoundTcpPort closed;
    Client k(closed.port());
    // A refused connection has its own code, apart from the time-out of a device that accepts and
    // then stays silent.
    EXPECT_EQ(k.c.GetModel(), OSKEL_NETWORK);
}

TEST(OnvifClient, RepliesThatAreNoSoapFailCleanly) {
    // In turn: no bytes at all, a body that is not XML, a body of one byte where 99999999 are
    // announced, an error status without a body, and a success status with an empty body.
    const std::string answers[] = {
        "",
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
        "HTTP/1.1 200 OK\r\nContent-Type: application/soap+xml\r\nContent-Length: 99999999\r\n\r\n<",
        "HTTP/1.1 500 Oops\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
    };
    for (const std::string& a : answers) {
        OnvifClient c;
        // The address is needed even though the answers are replayed. Without one GetModel returns
        // OSKEL_BAD_ARGUMENT, and the check for a nonzero result would pass without a single
        // answer being read.
        c.SetAddress("127.0.0.1", 80);
        c.ReplayAnswers(a);
        EXPECT_NE(c.GetModel(), 0) << a;
        EXPECT_EQ(std::string(c.ResponseText), "");
    }
}

TEST(OnvifClient, ReadsADevicesAnswersOfTheFuzzSeedsFromOtherServicePaths) {
    // Each seed starts with the device's time, which a client with
    // credentials reads first.
    const std::string dir = cvn::testing::source_dir() + "/outside/oskel/fuzz/corpus/";
    const std::string seed = cvn::testing::read_file(dir + "stream_url");
    ASSERT_GT(seed.size(), 1u);
    OnvifClient c;
    c.SetCredentials("user", "secret");
    // The first byte of a seed is not part of the answers and is cut off; the size check above
    // makes sure that something is left to replay.
    c.ReplayAnswers(seed.substr(1));
    char buffer[256];
    int length = sizeof buffer;
    ASSERT_EQ(c.GetStreamURL("rtsp://127.0.0.1:554/onvifvideo?camera=1&profile=1&&httpport=80", buffer, &length), 0);
    EXPECT_EQ(std::string(buffer), "rtsp://10.0.0.2:554/stream1");
    for (const char* name : {"model", "digest"}) {
        // "digest": a Digest challenge, then a stale nonce, then the answer.
        OnvifClient m;
        m.SetAddress("127.0.0.1", 80);
        m.SetCredentials("user", "secret");
        // substr(1) throws std::out_of_range on an empty string, so an empty seed fails the test
        // here and not in GetModel.
        m.ReplayAnswers(cvn::testing::read_file(dir + name).substr(1));
        ASSERT_EQ(m.GetModel(), 0) << name;
        EXPECT_EQ(std::string(m.ResponseText), "M X");
    }
    OnvifClient f;
    f.SetAddress("127.0.0.1", 80);
    f.SetCredentials("user", "secret");
    f.ReplayAnswers(cvn::testing::read_file(dir + "fault").substr(1));
    EXPECT_EQ(f.GetModel(), OSKEL_UNAUTHORIZED);
}

TEST(ServiceEndpoint, TakesTheXAddrsPortAndPathAndKeepsTheHostGivenWhenItNamesAnother) {
    struct Case {
        const char* xaddr;
        bool ok;
        const char* host;
        int port;
        const char* path;
        bool kept;
    } cases[] = {
        {"http://127.0.0.1:8081/onvif/Media", true, "127.0.0.1", 8081, "/onvif/Media", false},
        {"http://127.0.0.1/onvif/ptz", true, "127.0.0.1", 80, "/onvif/ptz", false},
        {"http://192.168.0.90:8999/media", true, "127.0.0.1", 8999, "/media", true},
        {"HTTPS://10.0.0.2/onvif/Media", true, "127.0.0.1", 443, "/onvif/Media", true},
        {"http://10.0.0.2:80", true, "127.0.0.1", 80, "/", true},
        {"http://[fe80::1]:81/x", true, "127.0.0.1", 81, "/x", true},
        {"http://10.0.0.2:0/x", false, "", 0, "", false},
        {"http://10.0.0.2:65536/x", false, "", 0, "", false},
        {"http://u:p@10.0.0.2/x", false, "", 0, "", false},
        {"ftp://10.0.0.2/x", false, "", 0, "", false},
        {"/onvif/Media", false, "", 0, "", false},
        {"http://10.0.0.2/x y", false, "", 0, "", false},
        {"http://10.0.0.2/x\r\nHost: evil", false, "", 0, "", false},
    };
    for (const Case& k : cases) {
        Endpoint e;
        // Starts as true so that a call that never writes it is caught by the first row, which
        // expects false.
        bool kept = true;
        ASSERT_EQ(ServiceEndpoint(k.xaddr, "127.0.0.1", &e, &kept), k.ok) << k.xaddr;
        if (!k.ok) continue;
        EXPECT_EQ(e.host, k.host) << k.xaddr;
        EXPECT_EQ(e.port, k.port) << k.xaddr;
        EXPECT_EQ(e.path, k.path) << k.xaddr;
        EXPECT_EQ(kept, k.kept) << k.xaddr;
    }
    // The second argument is an offset in seconds added to the Unix time before it is formatted as
    // UTC: 7200 moves 13:05:09 to 15:05:09, and -86400 moves 29 February back to the 28th.
    EXPECT_EQ(CreatedTime(1709211909, 0), "2024-02-29T13:05:09Z");
    EXPECT_EQ(CreatedTime(1709211909, 7200), "2024-02-29T15:05:09Z");
    EXPECT_EQ(CreatedTime(1709211909, -86400), "2024-02-28T13:05:09Z");
}

namespace {

// Every kind of operation against one device (ASSERTs end this kind only).
void runs_every_kind_of_operation(const DeviceKind& kind) {
    {
        std::vector<std::string> options = {"--user", kUser, "--password", kPassword};
        options.insert(options.end(), kind.options.begin(), kind.options.end());
        // A device for this kind alone, so the log checks at the end see only the calls made here.
        OnvifDevice d(ONVIF_TEST_DEVICE, kStream, options);
        Client k(d.port);
        OnvifClient& c = k.c;
        ASSERT_EQ(c.GetModel(), 0) << d.log();
        EXPECT_EQ(std::string(c.ResponseText), "Corvane TestDome 2");
        ASSERT_EQ(c.ContinuousMove(1, 50, 0, 0), 0) << d.log();
        ASSERT_EQ(c.GetPresets(1), 0) << d.log();
        ASSERT_EQ(c.GetVideoSources(), 0) << d.log();
        // -1 for the codec and 0 for frame rate, bitrate and group length leave those settings as
        // they are; only the size changes.
        ASSERT_EQ(c.SetVideoConfig(1, 1, -1, "640x480", 0, 0, 0), 0) << d.log();
        ASSERT_EQ(c.GetMACAddress(), 0) << d.log();
        // The streamers' way in: the address carries the credentials.
        OnvifClient v;
        char buffer[256];
        int length = sizeof buffer;
        const std::string url = video_url("rtsp", 554, "camera=1&profile=1&&httpport=" + std::to_string(d.port));
        ASSERT_EQ(v.GetStreamURL(url.c_str(), buffer, &length), 0) << d.log();
        EXPECT_EQ(std::string(buffer), kStream);
        const std::string log = d.log();
        // An operation that was carried out has a line starting with its name, while refusals and
        // challenges carry the name after "op=". The leading line break therefore keeps a refused
        // attempt from counting as done.
        for (const char* op : {"GetDeviceInformation", "ContinuousMove", "GetPresets", "GetVideoSources",
                               "SetVideoEncoderConfiguration", "GetNetworkInterfaces", "GetStreamUri"})
            EXPECT_NE(log.find(std::string("\n") + op), std::string::npos) << op << "\n" << log;
        // A retry could hide a refusal from the return codes, so the log is searched for the
        // causes: clock, port and digest response. A first challenge with reason=none is normal
        // for digest and is not checked.
        EXPECT_EQ(log.find("reason=time"), std::string::npos) << log;
        EXPECT_EQ(log.find("reason=port"), std::string::npos) << log;
        EXPECT_EQ(log.find("reason=digest"), std::string::npos) << log;
        EXPECT_EQ(log.find(kPassword), std::string::npos) << log;
    }
}

}  // namespace

TEST(OnvifClient, GetsAlongWithDigestOnlyDevicesClockSkewAndServicesOnAnotherPort) {
    for (const DeviceKind& kind : oskel_test::device_kinds()) {
        SCOPED_TRACE(kind.name);
        runs_every_kind_of_operation(kind);
    }
}

TEST(OnvifClient, ServicesNamedAtAnAddressBehindNatAreReachedAtTheGivenHostAndTheLogSaysSo) {
    std::mutex lock;
    std::string lines;
    // The sink refers to lock and lines, which are locals, so it must be removed before the test
    // returns. That is why the calls up to its removal use EXPECT: a failing ASSERT would return
    // with the sink still set.
    cvn::log::set_capture_sink([&](const std::string& l) {
        std::lock_guard g(lock);
        lines += l + "\n";
    });
    OnvifDevice d(ONVIF_TEST_DEVICE, kStream,
                  {"--user", kUser, "--password", kPassword, "--media-port", "0", "--xaddr-host", "10.1.2.3"});
    Client k(d.port);
    EXPECT_EQ(k.c.ContinuousMove(1, 50, 0, 0), 0) << d.log();
    EXPECT_EQ(k.c.GetPresets(1), 0) << d.log();
    cvn::log::set_capture_sink(nullptr);
    // The device was given media port 0, so the port in use is read back from mediaPort. The PTZ
    // service is expected on that same port.
    const std::string device = "127.0.0.1:" + std::to_string(d.port), media = std::to_string(d.mediaPort);
    for (const char* service : {"media", "PTZ"}) {
        const std::string path = std::string(service) == "PTZ" ? "/onvif/PTZ" : "/onvif/Media";
        const std::string line = "ONVIF device " + device + " names its " + service + " service at http://10.1.2.3:" +
                                 media + path + "; using 127.0.0.1:" + media + path + " (the address given)";
        EXPECT_NE(lines.find(line), std::string::npos) << line << "\n" << lines;
    }
    EXPECT_EQ(d.log().find("Refused"), std::string::npos) << d.log();
}

TEST(OnvifClient, HttpDigestCountsItsNonceUpAndAnswersAStaleOneWithTheNew) {
    OnvifDevice d(ONVIF_TEST_DEVICE, kStream,
                  {"--user", kUser, "--password", kPassword, "--digest", "--nonce-uses", "2"});
    Client k(d.port);
    // With two uses to a nonce, calls 1 and 2 go through as nc 1 and 2 of the first. Call 3 is
    // told the nonce is stale and repeats with the new one as nc 1, and call 4 is nc 2. The caller
    // sees four successes.
    for (int i = 0; i < 4; ++i) ASSERT_EQ(k.c.GetModel(), 0) << d.log();
    const std::string log = d.log();
    // One challenge at the start, then nc 1 and 2 of each nonce; the third
    // use of a nonce is answered with stale=true and a new one, taken at once.
    auto count = [&](const std::string& what) {
        int n = 0;
        // The search moves on by one character and not by the length of the match. Two
        // neighbouring "\nGetDeviceInformation\n" lines share a line break, and skipping the whole
        // match would miss the second.
        for (std::size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("Challenged op=GetDeviceInformation reason=none"), 1) << log;
    EXPECT_EQ(count("Stale op=GetDeviceInformation"), 1) << log;
    EXPECT_EQ(count("Digest op=GetDeviceInformation nc=00000001"), 2) << log;
    EXPECT_EQ(count("Digest op=GetDeviceInformation nc=00000002"), 2) << log;
    EXPECT_EQ(count("\nGetDeviceInformation\n"), 4) << log;
    // A wrong password gets one answer to the challenge and no more.
    Client wrong(d.port, "wrong");
    EXPECT_EQ(wrong.c.GetModel(), OSKEL_UNAUTHORIZED);
    // count reads the copy of the log taken before the wrong client existed, so zero here means
    // that the right password never had a digest response turned down.
    EXPECT_EQ(count("Challenged op=GetDeviceInformation reason=digest"), 0) << "counted on the old log";
    EXPECT_NE(d.log().find("Challenged op=GetDeviceInformation reason=digest"), std::string::npos) << d.log();
}

TEST(OnvifClient, AClockTheDeviceMovedIsReadAgainAfterTheRefusalAndTheCallRetriedOnce) {
    OnvifDevice d(ONVIF_TEST_DEVICE, kStream, {"--user", kUser, "--password", kPassword, "--clock-offset", "0"});
    Client a(d.port), b(d.port);
    // This first call makes the client read the clock before it is moved. Without it the client
    // would first see the new time, and no refusal would happen.
    ASSERT_EQ(a.c.GetModel(), 0) << d.log();
    // Another operator moves the device's clock three hours on.
    char utc[32];
    const std::time_t later = std::time(nullptr) + 3 * 3600;
    std::tm tm{};
    // SetDateTime takes UTC, so the time is broken down with gmtime_r and not in local time; the
    // format below gives the 14 digits it wants.
    gmtime_r(&later, &tm);
    std::strftime(utc, sizeof utc, "%Y%m%d%H%M%S", &tm);
    ASSERT_EQ(b.c.SetDateTime(0, utc, "", 0), 0) << d.log();
    // The first client's token now has the old time: refused once, then the
    // clock is read again and the call goes through.
    ASSERT_EQ(a.c.GetModel(), 0) << d.log();
    ASSERT_EQ(a.c.GetMACAddress(), 0) << d.log();
    // The client that moved the clock reads it again before its next call.
    ASSERT_EQ(b.c.GetModel(), 0) << d.log();
    const std::string log = d.log();
    std::size_t refusals = 0;
    for (std::size_t at = log.find("reason=time"); at != std::string::npos; at = log.find("reason=time", at + 1))
        ++refusals;
    // Exactly one refusal over all the calls: the first client's GetMACAddress already uses the
    // new reading, and the second client dropped its old reading when it set the clock.
    EXPECT_EQ(refusals, 1u) << log;
    // A wrong password is no clock matter: one refusal, one more reading.
    Client wrong(d.port, "wrong");
    EXPECT_EQ(wrong.c.GetModel(), OSKEL_UNAUTHORIZED);
}

TEST(OnvifClient, SetVideoConfigSendsBackEveryFieldTheDeviceGaveButTheNamedOnes) {
    OnvifDevice d(ONVIF_TEST_DEVICE, kStream, {"--user", kUser, "--password", kPassword});
    Client k(d.port);
    // The rows run in order against one device, and its settings persist. The second row passes no
    // resolution and still expects 640x480, which the first row set. In the third row the new
    // H.264 element gets group length 30 and profile Main, though the call named neither.
    struct Case {
        int camera, profile, codec;
        const char* resolution;
        int fps, bitrate, govlen;
        const char* logged;
    } cases[] = {
        {1, 1, -1, "640x480", 0, 0, 0,
         "SetVideoEncoderConfiguration token=enc-main encoding=H264 size=640x480 fps=25 bitrate=2048 govlen=30 "
         "profile=Baseline quality=4 interval=1 name=main usecount=1 multicast=239.0.1.2:0 ttl=5 autostart=0 "
         "timeout=PT5S extensions=urn:example:vendor|vnd:Smart=on persist=1"},
        {1, 1, 3, "", 12, 0, 60,
         "SetVideoEncoderConfiguration token=enc-main encoding=H264 size=640x480 fps=12 bitrate=2048 govlen=60 "
         "profile=Baseline quality=4"},
        // JPEG to H.264: the element the device did not have is made.
        {1, 2, 3, "", 0, 512, 0,
         "SetVideoEncoderConfiguration token=enc-mobile encoding=H264 size=160x120 fps=25 bitrate=512 govlen=30 "
         "profile=Main quality=4 interval=1 name=mobile usecount=1 multicast=239.0.1.2:0 ttl=5 autostart=0 "
         "timeout=PT5S extensions=urn:example:vendor|vnd:Smart=on"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(k.c.SetVideoConfig(c.camera, c.profile, c.codec, c.resolution, c.fps, c.bitrate, c.govlen), 0)
            << d.log();
        // This is a substring search, so the second row, whose text stops at the quality, checks
        // only the start of its log line.
        EXPECT_NE(d.log().find(c.logged), std::string::npos) << c.logged << "\n" << d.log();
    }
    EXPECT_EQ(d.log().find("Refused"), std::string::npos) << d.log();
    // The device's own answer now has what was set.
    ASSERT_EQ(k.c.GetVideoConfig(1, 1), 0);
    EXPECT_EQ(std::string(k.c.ResponseText),
              "profile=main\nencoding=H264\nwidth=640\nheight=480\nfps=12\nbitrate=2048\ngovlen=60\nquality=4\n");
}
