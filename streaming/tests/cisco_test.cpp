// The Cisco streamers made by the factory for brand 16: the HTTP login
// against a stand-in (tests/peers/cisco_stub.py, every write split to single
// bytes), the RTSP session against GStreamer's test camera, whose server
// ignores the URL's query, and the logout. Frames the parser makes from
// what the streamers deliver decode to the camera's pictures, as GStreamer's
// own depayloader gives them from the packets the server sent.
#include <csignal>
#include <cstdlib>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include <brevik_capture.h>

#include "ciscortpstreamer.h"
#include "dumpinglog.h"
#include "makerpeers.h"
#include "peers.h"

namespace cvn::tarnel {
namespace {

using namespace makers;
using testpeers::count;
using testpeers::eventually;
using testpeers::RtspServer;
using testpeers::Session;

constexpr const char* kUser = "admin";
constexpr const char* kPassword = "Cisc0-Pw!";
constexpr const char* kSessionId = "c15c0-42";

// The login stand-in; its HTTP port goes into the camera URL.
struct CiscoStub : StubPeer {
    explicit CiscoStub(std::vector<std::string> extra = {}, const char* user = kUser, const char* password = kPassword)
        : StubPeer("cisco_stub.py", with_credentials(user, password, std::move(extra))) {}
    static std::vector<std::string> with_credentials(const char* user, const char* password,
                                                     std::vector<std::string> extra) {
        extra.insert(extra.end(), {"--user", user, "--password", password, "--piece", "1"});
        return extra;
    }
    // The camera's RTSP URL for a mount, with a channel and this HTTP port.
    std::string camera_url(const RtspServer& camera, const std::string& mount) const {
        // The order matters to the tests: ChannelID follows an '&', which the session text needs
        // in order to be inserted, and HTTPPort comes last because the path is cut from there to
        // its end.
        return camera.url(mount) + "?codec=h264&ChannelID=1&HTTPPort=" + std::to_string(port);
    }
    int logins() const { return count(log(), "\"action\": \"login\""); }
    int logouts() const { return count(log(), "\"action\": \"logout\""); }
};

// Lower-case hex, two digits a byte, so that line ends, quotes and non-ASCII bytes can be compared
// in a log. The loop variable is unsigned because a negative char would index outside the table:
// 0xc3 gives "c3".
std::string hex(std::string_view s) {
    static const char* kHex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

// What the stand-in logs for a login that reached it with exactly these
// four query fields.
std::string login_query_hex(std::string_view user, std::string_view password) {
    // The text fixes the order of the fields, and the closing "]]" rules out a fifth one. A '&'
    // that split a value in two would therefore fail the match.
    return "\"query_hex\": [[\"version\", \"" + hex("1.0") + "\"], [\"action\", \"" + hex("login") +
           "\"], [\"userName\", \"" + hex(user) + "\"], [\"password\", \"" + hex(password) + "\"]]";
}

// The depayloader's pictures of the camera's dump: NAL units in Annex B.
std::vector<std::string> camera_nal_units(const RtspServer& camera, const std::string& mount,
                                          const cvn::testing::TempDir& dir) {
    // The reference comes from the packets the server dumped, not from anything the streamer
    // delivered, so a fault in the streamer cannot hide in both sides of the comparison. A failed
    // script is reported with its output, but the read still follows.
    const std::string out = dir.file("reference.records");
    const auto r = cvn::testing::run_command(cvn::testing::python() + " " + cvn::testing::source_dir() +
                                             "/parsing/tests/live/depay_dump.py " + camera.dump_dir() + "/" + mount +
                                             ".pay0.rtp H264 96 " + out);
    EXPECT_EQ(r.status, 0) << r.out;
    return cvn::testing::read_length_records(out);
}

struct TransportCase {
    const char* name;
    int transport;
    const char* className;
};
// The order is relied on: `AKilledCameraEndsTheStreamWithAnError` takes entry 0 as UDP and entry 1
// as interleaved.
const TransportCase kTransports[] = {
    {"udp", TT_UDP_UNICAST, "ciscortpstreamer"},
    {"interleaved", TT_RTSP_TCP, "CiscoRTSPStreamer"},
};

class CiscoStream : public ::testing::TestWithParam<TransportCase> {};

TEST_P(CiscoStream, FactoryStreamerLogsInStreamsFramesThatDecodeToTheCamerasPicturesAndLogsOut) {
    const TransportCase& c = GetParam();
    DumpingLog logs;
    RtspServer camera({"--mounts", "h264v"});
    CiscoStub stub;
    CVN_Tarnel* s = CreateTarnel(TB_CISCO, c.transport);
    auto* cisco = dynamic_cast<ciscortpstreamer*>(s);
    ASSERT_NE(cisco, nullptr);
    // Both transports yield a `ciscortpstreamer`, but only the interleaved one may be a
    // `CiscoRTSPStreamer`. Comparing the two booleans checks both directions at once.
    EXPECT_EQ(dynamic_cast<CiscoRTSPStreamer*>(s) != nullptr, c.transport == TT_RTSP_TCP);
    FrameSink sink;
    s->SetStreamControl(&FrameSink::event, &sink);
    s->SetHTTPProxy(nullptr);
    // Connect covers the HTTP login and the RTSP set-up, so on failure both logs are printed to
    // show which half went wrong.
    ASSERT_EQ(s->Connect(stub.camera_url(camera, "h264v").c_str(), nullptr, kUser, kPassword, TF_VIDEO, 5000), 1)
        << stub.log() << camera.log();
    EXPECT_EQ(cisco->HttpPort(), stub.port);
    EXPECT_EQ(cisco->SessionText(), std::string("&sessionID=") + kSessionId);
    _tarnelproperties p;
    s->GetProperties(&p);
    EXPECT_EQ(p.streamkind, TSK_RTP);
    EXPECT_EQ(p.videocodec, TC_H264);

    // The parser the live view would make, and the live view's stop order.
    auto* parser = cvn::snedra::CreateSnedra(s, 0);
    ASSERT_NE(parser, nullptr);
    parser->SetOnNewSampleCallBack(&FrameSink::frame, &sink);
    s->Start();
    EXPECT_TRUE(sink.wait([&] { return sink.frames.size() >= 30; })) << sink.frames.size() << " frames";
    // The parser was made from `s`, so it is stopped first and deleted before the streamer. The
    // callbacks into `sink` are cleared only after Disconnect, which still has to deliver the end
    // event.
    parser->Stop();
    s->Disconnect();
    s->SetVideoRecivedCallback(nullptr, nullptr);
    s->SetStreamControl(nullptr, nullptr);
    cvn::snedra::DeleteSnedra(parser);
    DeleteTarnel(s);
    EXPECT_EQ(sink.events, (std::vector<int>{SC_STARTED, SC_ENDED})) << "a requested stop ends with 18";

    // The RTSP URL carries the session in front of the channel, not the HTTP port.
    const std::string rtsp = camera.log();
    // "codec=h264&ChannelID=1&HTTPPort=N" has to become
    // "codec=h264&sessionID=c15c0-42&ChannelID=1". The blank at the end belongs to the match: it
    // shows that the URL stops right after the channel.
    const std::string want = "/h264v?codec=h264&sessionID=" + std::string(kSessionId) + "&ChannelID=1 ";
    EXPECT_NE(rtsp.find("REQ DESCRIBE rtsp://127.0.0.1:" + std::to_string(camera.port()) + want), std::string::npos)
        << rtsp;
    EXPECT_EQ(rtsp.find("HTTPPort"), std::string::npos) << rtsp;
    // The server writes its log in another process, so the request may show up only after
    // Disconnect has returned; hence the polling.
    EXPECT_TRUE(eventually([&] { return count(camera.log(), "REQ TEARDOWN") == 1; }, 5s)) << camera.log();

    // One login with the credentials in the query and as Basic authorization,
    // then the logout of its session.
    const std::string http = stub.log();
    EXPECT_EQ(stub.logins(), 1) << http;
    EXPECT_NE(http.find(login_query_hex(kUser, kPassword)), std::string::npos) << http;
    EXPECT_NE(http.find("\"basic_hex\": \"" + hex(std::string(kUser) + ":" + kPassword) + "\""), std::string::npos);
    EXPECT_TRUE(eventually([&] { return stub.logouts() == 1; }, 5s)) << stub.log();
    EXPECT_NE(stub.log().find("\"target\": \"/System.xml?version=1.0&action=logout&sessionID=" +
                              std::string(kSessionId) + "\""),
              std::string::npos)
        << stub.log();

    // The first check keeps the second from passing for nothing: without dumped requests in the
    // log, a missing password would prove little.
    const std::string all = logs.text();
    EXPECT_NE(all.find("memory block"), std::string::npos) << "requests are dumped in this test";
    EXPECT_EQ(all.find(kPassword), std::string::npos) << "the password reached the log";

    // Every picture decoded from the parser's frames is one of the camera's, in order.
    const auto sent = cvn::testing::decode_framemd5("h264", camera_nal_units(camera, "h264v", stub.dir), true).md5;
    // Frames were written by the callback under this mutex, so they are read under it too.
    std::lock_guard l(sink.m);
    const auto decoded = cvn::testing::decode_framemd5("h264", sink.frames);
    EXPECT_EQ(decoded.errors, 0);
    // The minimum also guards the search below, because an empty list would match at offset 0. It
    // lies under the 30 frames waited for, which leaves room for frames that yield no picture.
    ASSERT_GE(decoded.md5.size(), 25u);
    bool found = false;
    // Slides the decoded run along the camera's pictures. With 30 decoded and 40 sent it tries
    // offsets 0 to 10, and the bound keeps `std::equal` inside `sent`. Any starting point is
    // accepted, but a missing, repeated or reordered picture in between fails.
    for (std::size_t at = 0; !found && at + decoded.md5.size() <= sent.size(); ++at)
        found = std::equal(decoded.md5.begin(), decoded.md5.end(), sent.begin() + at);
    EXPECT_TRUE(found) << decoded.md5.size() << " pictures decoded, " << sent.size() << " sent";
}

INSTANTIATE_TEST_SUITE_P(Transports, CiscoStream, ::testing::ValuesIn(kTransports),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CiscoLogin, CredentialsReachTheCameraIntactWhateverCharactersTheyHold) {
    struct Case {
        const char* name;
        std::string user, password;
    };
    const Case cases[] = {
        {"ampersand and equals", "ad&min=1", "pa&ss=&x"},
        {"fragment mark", "ad#min", "#pass"},
        // Basic authorization cannot carry a ":" in the user name (RFC 7617 §2).
        {"line ends", "admin\r\nX-Injected 1", "pw\r\n\r\nGET / HTTP/1.0"},
        {"blank plus and percent", "first last", "a+b %41 %"},
        {"question mark slash and UTF-8", "ü/?", "\xc3\xa9t\xc3\xa9?/"},
    };
    RtspServer camera({"--mounts", "h264v"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CiscoStub stub({}, c.user.c_str(), c.password.c_str());
        Session s(TB_CISCO, TT_UDP_UNICAST, false);
        EXPECT_EQ(s->Connect(stub.camera_url(camera, "h264v").c_str(), nullptr, c.user.c_str(), c.password.c_str(),
                             TF_VIDEO, 5000),
                  1);
        const std::string http = stub.log();
        EXPECT_EQ(stub.logins(), 1) << http;
        EXPECT_NE(http.find(login_query_hex(c.user, c.password)), std::string::npos) << http;
        EXPECT_NE(http.find("\"status\": 200"), std::string::npos) << http;
    }
}

// The login has to succeed before the camera is contacted. A single RTSP server is shared by all
// the blocks, so the one count of "REQ " at the end covers every failure above it.
TEST(CiscoLogin, ARefusedOrFailedLoginFailsConnectBeforeAnyRtspRequest) {
    RtspServer camera({"--mounts", "h264v"});
    struct Case {
        const char* name;
        std::vector<std::string> stub;
        const char* password;
    };
    // A redirect counts as a refusal just like a server error: neither is followed or retried, as
    // the count of one login per transport shows.
    const Case cases[] = {
        {"wrong password", {}, "not-it"},
        {"server error", {"--status", "500"}, kPassword},
        {"redirect", {"--status", "302"}, kPassword},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CiscoStub stub(c.stub);
        for (const TransportCase& t : kTransports) {
            Session s(TB_CISCO, t.transport);
            EXPECT_EQ(s->Connect(stub.camera_url(camera, "h264v").c_str(), nullptr, kUser, c.password, TF_VIDEO, 5000),
                      0);
        }
        EXPECT_EQ(stub.logins(), 2);
        EXPECT_EQ(stub.logouts(), 0) << "nothing to log out of";
    }
    {
        SCOPED_TRACE("no HTTP interface");
        const cvn::testing::BoundTcpPort closed;
        Session s(TB_CISCO, TT_RTSP_TCP);
        const std::string url = camera.url("h264v") + "?ChannelID=1&HTTPPort=" + std::to_string(closed.port());
        EXPECT_EQ(s->Connect(url.c_str(), nullptr, kUser, kPassword, TF_VIDEO, 5000), 0);
    }
    {
        SCOPED_TRACE("HTTPPort naming no port");
        Session s(TB_CISCO, TT_UDP_UNICAST);
        // 99999 is above 65535, the highest port. The RTSP address itself is good, so Connect can
        // only fail over the parameter.
        const std::string url = camera.url("h264v") + "?ChannelID=1&HTTPPort=99999";
        EXPECT_EQ(s->Connect(url.c_str(), nullptr, kUser, kPassword, TF_VIDEO, 5000), 0);
    }
    EXPECT_EQ(count(camera.log(), "REQ "), 0) << camera.log();
}

// Separates two states that look alike in the RTSP URL. A login whose answer names no session
// leaves an empty identifier but still counts as a login and is logged out; a recording never logs
// in at all.
TEST(CiscoLogin, ALoginWithoutSessionHeaderStillPlaysAndARecordingPlaysWithoutLogin) {
    RtspServer camera({"--mounts", "h264v"});
    CiscoStub stub({"--no-session-header"});
    for (const TransportCase& t : kTransports) {
        SCOPED_TRACE(t.name);
        {
            Session s(TB_CISCO, t.transport);
            ASSERT_EQ(s->Connect(stub.camera_url(camera, "h264v").c_str(), nullptr, kUser, kPassword, TF_VIDEO, 5000),
                      1);
            auto* cisco = dynamic_cast<ciscortpstreamer*>(s.get());
            // The parameter name stays with nothing after it, so the text alone cannot tell
            // whether there was a login; `LoginUsed` can.
            EXPECT_EQ(cisco->SessionText(), "&sessionID=");
            EXPECT_TRUE(cisco->LoginUsed());
            s->Start();
            EXPECT_TRUE(s.rec.wait([&] { return s.rec.video_count() >= 10; }));
        }
        {
            // A recording: no login, and the HTTPPort parameter stays where it is.
            Session s(TB_CISCO, t.transport);
            const std::string url = camera.url("h264v") + "?file=clip.sav&HTTPPort=" + std::to_string(stub.port);
            ASSERT_EQ(s->Connect(url.c_str(), nullptr, kUser, kPassword, TF_VIDEO, 5000), 1);
            EXPECT_FALSE(dynamic_cast<ciscortpstreamer*>(s.get())->LoginUsed());
            s->Start();
            EXPECT_TRUE(s.rec.wait([&] { return s.rec.video_count() >= 10; }));
        }
    }
    EXPECT_EQ(stub.logins(), 2) << stub.log();
    EXPECT_TRUE(eventually([&] { return stub.logouts() == 2; }, 5s)) << stub.log();
    EXPECT_NE(camera.log().find("?file=clip.sav&HTTPPort="), std::string::npos) << camera.log();
}

// Checks the text rules without a network: how a path is split into login, port and remainder,
// where the session goes, and how values are encoded.
TEST(CiscoLogin, PathRulesForPortChannelAndSession) {
    struct PlanCase {
        const char* path;
        bool login, portOk;
        int port;
        const char* rest;
    };
    // The path is cut from "&HTTPPort=" to its end, so "&b=2" after it is lost too. Without the
    // parameter the port is 80. An empty, zero, too large or partly numeric value clears `portOk`,
    // yet the path is still cut. A recording keeps its path whole and needs no login.
    const PlanCase plans[] = {
        {"/live?ChannelID=1&HTTPPort=8080", true, true, 8080, "/live?ChannelID=1"},
        {"/live?a=1&HTTPPort=8080&b=2", true, true, 8080, "/live?a=1"},
        {"/live?ChannelID=1", true, true, 80, "/live?ChannelID=1"},
        {"/live?x=1&HTTPPort=", true, false, 80, "/live?x=1"},
        {"/live?x=1&HTTPPort=0", true, false, 80, "/live?x=1"},
        {"/live?x=1&HTTPPort=65536", true, false, 80, "/live?x=1"},
        {"/live?x=1&HTTPPort=80x", true, false, 80, "/live?x=1"},
        {"/live?x=1&HTTPPort=99999999999999", true, false, 80, "/live?x=1"},
        {"/rec.sav?ChannelID=1&HTTPPort=8080", false, true, 80, "/rec.sav?ChannelID=1&HTTPPort=8080"},
    };
    for (const PlanCase& c : plans) {
        SCOPED_TRACE(c.path);
        auto plan = ciscortpstreamer::plan_login(c.path);
        EXPECT_EQ(plan.login, c.login);
        EXPECT_EQ(plan.portOk, c.portOk);
        // After a bad value the port means nothing, so the 80 in those rows is not compared.
        if (c.portOk) {
            EXPECT_EQ(plan.httpPort, c.port);
        }
        EXPECT_EQ(plan.path, c.rest);
    }
    // The session goes in directly before "&ChannelID". A path that already has a sessionID, lacks
    // a channel, or has the channel right after '?' comes back unchanged.
    const std::pair<const char*, const char*> sessions[] = {
        {"/live?a=1&ChannelID=2", "/live?a=1&sessionID=S&ChannelID=2"},
        {"/live?a=1&sessionID=old&ChannelID=2", "/live?a=1&sessionID=old&ChannelID=2"},
        {"/live?ChannelID=2", "/live?ChannelID=2"},  // no '&' in front of the channel
        {"/live?a=1", "/live?a=1"},
    };
    for (auto [path, want] : sessions) EXPECT_EQ(ciscortpstreamer::with_session(path, "&sessionID=S"), want) << path;
    // The identifier comes from the camera's answer, so its delimiters are encoded: '&' to %26,
    // '#' to %23, CR LF to %0D%0A and a blank to '+'. Left as they are, they would end the value
    // or the request line.
    EXPECT_EQ(ciscortpstreamer::session_text("a&b#c\r\nd e"), "&sessionID=a%26b%23c%0D%0Ad+e");
    EXPECT_EQ(ciscortpstreamer::login_uri("u&", "p#"),
              "/System.xml?version=1.0&action=login&userName=u%26&password=p%23");
}

TEST(CiscoLogin, AnIdentifierWithDelimitersIsEncodedIntoTheRtspUrlAndTheLogout) {
    RtspServer camera({"--mounts", "h264v"});
    CiscoStub stub({"--session-id", "a&b #c"});
    {
        // The inner scope ends the session, and with it comes the logout that is awaited below.
        Session s(TB_CISCO, TT_RTSP_TCP);
        ASSERT_EQ(s->Connect(stub.camera_url(camera, "h264v").c_str(), nullptr, kUser, kPassword, TF_VIDEO, 5000), 1);
    }
    EXPECT_NE(camera.log().find("&sessionID=a%26b+%23c&ChannelID=1 "), std::string::npos) << camera.log();
    EXPECT_TRUE(eventually([&] { return stub.logouts() == 1; }, 5s));
    EXPECT_NE(stub.log().find("\"query\": [[\"version\", \"1.0\"], [\"action\", \"logout\"], [\"sessionID\", "
                              "\"a&b #c\"]]"),
              std::string::npos)
        << stub.log();
}

// The streamer must keep the first login's port, session and credentials until that session is
// logged out, even though the second Connect brings new ones.
TEST(CiscoLogin, ConnectingAgainLogsTheFirstCameraOutWithItsOwnCredentials) {
    RtspServer camera({"--mounts", "h264v"});
    CiscoStub first;
    // A different identifier, user and password make any mix-up between the two sessions visible
    // in the logs.
    CiscoStub second({"--session-id", "second-7"}, "operator", "other-Pw");
    {
        Session s(TB_CISCO, TT_RTSP_TCP, false);
        // The second Connect comes without a Disconnect: it ends the first session itself.
        const std::pair<const CiscoStub*, std::pair<const char*, const char*>> rounds[] = {
            {&first, {kUser, kPassword}}, {&second, {"operator", "other-Pw"}}};
        for (const auto& [stub, credentials] : rounds) {
            ASSERT_EQ(s->Connect(stub->camera_url(camera, "h264v").c_str(), nullptr, credentials.first,
                                 credentials.second, TF_VIDEO, 5000),
                      1);
            // The recorder keeps counting across both rounds, so the second needs five units
            // beyond those already there; a fixed limit would be met by the first camera's data.
            std::size_t before = s.rec.video_count();
            s->Start();
            ASSERT_TRUE(s.rec.wait([&] { return s.rec.video_count() >= before + 5; }));
            EXPECT_EQ(stub->logins(), 1);
        }
        // Checked while the session is still alive: the first camera must already be logged out by
        // the reconnect, the second not yet.
        EXPECT_TRUE(eventually([&] { return first.logouts() == 1; }, 5s)) << first.log();
        EXPECT_EQ(second.logouts(), 0);
    }
    EXPECT_TRUE(eventually([&] { return second.logouts() == 1; }, 5s)) << second.log();
    const std::string a = first.log(), b = second.log();
    // Two matches in each log, one from the login and one from the logout, so both requests
    // carried that camera's own credentials.
    EXPECT_EQ(count(a, "\"basic_hex\": \"" + hex(std::string(kUser) + ":" + kPassword) + "\""), 2) << a;
    EXPECT_EQ(count(b, "\"basic_hex\": \"" + hex("operator:other-Pw") + "\""), 2) << b;
    EXPECT_NE(a.find("action=logout&sessionID=" + std::string(kSessionId)), std::string::npos) << a;
    EXPECT_NE(b.find("action=logout&sessionID=second-7"), std::string::npos) << b;
}

TEST(CiscoStreamEnd, AKilledCameraEndsTheStreamWithAnError) {
    // UDP notices only the silence (19 after the Connect time-out); on the
    // RTSP connection the camera's kernel closes it (20) or resets it (19).
    const std::pair<TransportCase, std::set<int>> cases[] = {
        {kTransports[0], {SC_ERROR}},
        {kTransports[1], {SC_ERROR, SC_REMOTE_STOP}},
    };
    for (const auto& [t, events] : cases) {
        SCOPED_TRACE(t.name);
        RtspServer camera({"--mounts", "h264v"});
        CiscoStub stub;
        Session s(TB_CISCO, t.transport, false);
        // The shorter time-out of 1500 ms also bounds how long silence lasts before it counts as
        // an error, which keeps the UDP case well inside the 8 seconds waited below.
        ASSERT_EQ(s->Connect(stub.camera_url(camera, "h264v").c_str(), nullptr, kUser, kPassword, TF_VIDEO, 1500), 1);
        s->Start();
        // Data must be flowing before the kill, so that the end seen afterwards is that of a
        // running stream and not a failed start.
        ASSERT_TRUE(s.rec.wait([&] { return s.rec.video_count() >= 5; }));
        camera.kill();
        stub.proc->kill();
        ASSERT_TRUE(s.rec.wait([&] { return s.rec.end_event(MEDIA_VIDEO) != 0; }, 8s));
        EXPECT_TRUE(events.count(s.rec.end_event(MEDIA_VIDEO))) << s.rec.end_event(MEDIA_VIDEO);
        // The logout finds no camera: Disconnect still returns at once.
        const auto start = std::chrono::steady_clock::now();
        s->Disconnect();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    }
}

// The HTTP side is needed for login and logout only. Losing it must not disturb the running
// stream, and the later Disconnect still has to end as a requested stop although its logout
// reaches nobody.
TEST(CiscoStreamEnd, AKilledLoginStandInLeavesTheStreamRunning) {
    RtspServer camera({"--mounts", "h264v"});
    CiscoStub stub;
    Session s(TB_CISCO, TT_RTSP_TCP, false);
    ASSERT_EQ(s->Connect(stub.camera_url(camera, "h264v").c_str(), nullptr, kUser, kPassword, TF_VIDEO, 3000), 1);
    s->Start();
    stub.proc->kill();
    std::size_t before = s.rec.video_count();
    EXPECT_TRUE(s.rec.wait([&] { return s.rec.video_count() >= before + 30; }));
    EXPECT_EQ(s.rec.end_event(MEDIA_VIDEO), 0);
    s->Disconnect();
    EXPECT_EQ(s.rec.end_event(MEDIA_VIDEO), SC_ENDED);
}

TEST(CiscoStreamEnd, DisconnectDuringConnectReturnsAndLeavesNothingRunning) {
    RtspServer camera({"--mounts", "h264v"});
    CiscoStub stub({"--delay", "0.002"}, "admin", "123456");
    for (const TransportCase& t : kTransports) {
        SCOPED_TRACE(t.name);
        disconnect_during_connect(TB_CISCO, t.transport, stub.camera_url(camera, "h264v"));
    }
}

}  // namespace
}  // namespace cvn::tarnel
