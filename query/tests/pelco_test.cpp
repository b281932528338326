// The Pelco back end: its SOAP forms against a gSOAP device generated from
// the same service header (tests/pelco_soap_peer), its HTTP API forms
// against tests/peers/pelco_api.py, directly and through the object.
#include "brisel_host.h"

#include "Pelco.h"

#include <cvnkit/brisel.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <thread>

#include "httppeers.h"
#include "testsupport.h"

using namespace brisel_test;
using namespace cvn::brisel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The generated gSOAP device on a port the system picks; its log holds one
// JSON line per call.
struct SoapDevice {
    tst::TempDir dir;
    int port = -1;
    std::string log = dir.file("calls.log");
    tst::Process proc;
    explicit SoapDevice(std::vector<std::string> extra = {})
        : proc([&] {
              std::vector<std::string> a{PELCO_SOAP_PEER, "--port", "0", "--port-file", dir.file("port"), "--log",
                                         log};
              a.insert(a.end(), extra.begin(), extra.end());
              return a;
          }()) {
        port = tst::wait_for_port_file(dir.file("port"), proc, 10s);
        EXPECT_GT(port, 0);
    }
    std::string url(const std::string& path, const std::string& auth = "") const {
        return "http://" + auth + "127.0.0.1:" + std::to_string(port) + path;
    }
    std::string calls() const { return tst::read_file(log); }
};

const char* const kUser = "admin";
const char* const kPassword = "p@ss w:rd";
const char* const kAuth = "admin:p%40ss%20w%3Ard@";  // as hosts write it in a URL

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t eol = text.find('\n', at);
        out.push_back(text.substr(at, eol - at));
        if (eol == std::string::npos) break;
        at = eol + 1;
    }
    return out;
}

// Runs url and gives the log lines it added.
struct Outcome {
    int result;
    std::string reply;
    std::vector<std::string> lines;
};
template <class Log>
Outcome run(CPelco& cam, const std::string& url, Log log) {
    const std::size_t before = log().size();
    cam.SetReply("before");
    Outcome r;
    r.result = cam.OpenURL(url.c_str(), 0, nullptr, 0);
    r.reply = reply_of(cam);
    r.lines = lines_of(log().substr(before));
    return r;
}

}  // namespace

TEST(PelcoValues, ReadTheNumberAfterTheFirstKeyHeldToTheIntRange) {
    struct Case {
        const char* path;
        const char* key;
        int value;
        bool present;
    } cases[] = {
        {"/ContinuousPTZ?x=-20&y=0&z=-1", "x=", -20, true},
        {"/ContinuousPTZ?x=-20&y=0&z=-1", "z=", -1, true},
        {"/ContinuousPTZ?x=-20&y=0", "z=", 0, false},
        {"/Zoom?z=abc", "z=", 0, true},
        {"/Zoom?z=+7x", "z=", 7, true},
        {"/SetPosition?p=99999999999999999999", "p=", INT_MAX, true},
        {"/SetPosition?p=-99999999999999999999", "p=", INT_MIN, true},
        {"/SetPosition?t=5&p=1&t=9", "t=", 5, true},
        {"/x?zz=4", "z=", 4, true},  // anywhere in the path
    };
    for (const Case& k : cases) {
        bool present = !k.present;
        EXPECT_EQ(PelcoPathValue(k.path, k.key, &present), k.value) << k.path << " " << k.key;
        EXPECT_EQ(present, k.present) << k.path << " " << k.key;
    }
    int pan = 1, tilt = 1, mag = 1;
    EXPECT_TRUE(ParsePelcoPanTilt("Array\n(\n    [x] => -35\n    [y] => 12\n)\n", pan, tilt));
    EXPECT_EQ(pan, -35);
    EXPECT_EQ(tilt, 12);
    EXPECT_FALSE(ParsePelcoPanTilt("[x] => 1\n", pan, tilt));
    EXPECT_FALSE(ParsePelcoPanTilt("[y] => 1\n", pan, tilt));
    EXPECT_TRUE(ParsePelcoMag("Mag=12", mag));
    EXPECT_EQ(mag, 12);
    EXPECT_FALSE(ParsePelcoMag("mag=12", mag));
    EXPECT_EQ(PelcoPanTiltZoom(100, 20, 3), "pan=100\ntilt=20\nzoom=3");
    EXPECT_EQ(PelcoPanTiltZoom(INT_MIN, INT_MAX, -1), "pan=-2147483648\ntilt=2147483647\nzoom=-1");
    const int z[] = {-5, 0, 9};
    const int direction[] = {1, 0, 2}, travel[] = {66, 0, 150};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(PelcoZoomDirection(z[i]), direction[i]) << z[i];
        EXPECT_EQ(PelcoZoomValue(z[i]), travel[i]) << z[i];
    }
}

namespace {

std::string answer(const std::string& body_xml) {
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SOAP-ENV:Envelope "
        "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "xmlns:pc=\"urn:schemas-pelco-com:service:PositioningControl:1\" "
        "xmlns:lc=\"urn:schemas-pelco-com:service:LensControl:1\" "
        "xmlns:pcfg=\"urn:schemas-pelco-com:service:PelcoConfiguration:1\"><SOAP-ENV:Body>" +
        body_xml + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
    return "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " +
           std::to_string(xml.size()) + "\r\n\r\n" + xml;
}

}  // namespace

TEST(PelcoSoap, AnswersGiveTheirValuesOnlyWhenTheyHoldThem) {
    struct Case {
        const char* op;
        std::string answer;
        bool ok;
        const char* text;
    } cases[] = {
        {"GetPosition",
         answer("<pc:GetPositionResponse><position><rotation><x>100</x><y>-20</y></rotation></position>"
                "</pc:GetPositionResponse>"),
         true, "100 -20"},
        {"GetPosition", answer("<pc:GetPositionResponse><position><rotation><x>100</x></rotation></position>"
                               "</pc:GetPositionResponse>"),
         true, ""},
        {"GetPosition", answer("<pc:GetPositionResponse></pc:GetPositionResponse>"), true, ""},
        {"GetPosition", answer("<pc:GetPositionResponse><position><rotation><x>1e99</x><y>2</y></rotation>"
                               "</position></pc:GetPositionResponse>"),
         false, ""},
        {"GetMag", answer("<lc:GetMagResponse><magnification>3</magnification></lc:GetMagResponse>"), true, "3"},
        {"GetMag", answer("<lc:GetMagResponse/>"), true, ""},
        {"GetModelName", answer("<pcfg:GetModelNameResponse><modelName>Spectra &amp; IV</modelName>"
                                "</pcfg:GetModelNameResponse>"),
         true, "Spectra & IV"},
        {"GetModelName", answer("<pcfg:GetModelNameResponse><modelName>Spectra"), false, ""},
        {"GetModelName", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, ""},
        {"GetModelName", "", false, ""},
    };
    for (const Case& k : cases) {
        std::string text = "unset";
        EXPECT_EQ(PelcoReadAnswer(k.answer, k.op, text) == 0, k.ok) << k.answer;
        EXPECT_EQ(text, k.text) << k.answer;
    }
}

TEST(PelcoSoap, EachCommandCallsTheDeviceServicesWithTheExpectedValues) {
    SoapDevice dev({"--user", kUser, "--password", kPassword});
    CPelco cam;
    const std::string rot = "\"rotation\": {\"x\": ";
    struct Case {
        const char* path;
        int result;
        const char* reply;  // "before": left as it was
        std::vector<std::string> calls;  // one entry per call, in order: what its line holds
    } cases[] = {
        {"/GetModelName2", 0, "Spectra IV",
         {"\"op\": \"GetModelName\", \"action\": \"urn:schemas-pelco-com:service:PelcoConfiguration:1#GetModelName\", "
          "\"path\": \"/control/PelcoConfiguration-1\""}},
        {"/GetModelName", 0, "Spectra IV", {"\"op\": \"GetModelName\""}},
        {"/GetAlarmStates2", 0, "0,1,0,0",
         {"\"op\": \"GetAlarmStates\", \"action\": "
          "\"urn:schemas-pelco-com:service:AlarmArrayConfiguration:1#GetAlarmStates\", "
          "\"path\": \"/control/AlarmArrayConfiguration-1\""}},
        {"/GetPosition2", 0, "pan=100\ntilt=20\nzoom=3",
         {"\"op\": \"GetPosition\", \"action\": \"urn:schemas-pelco-com:service:PositioningControl:1#GetPosition\", "
          "\"path\": \"/control/PositioningControl-1\"",
          "\"op\": \"GetMag\", \"action\": \"urn:schemas-pelco-com:service:LensControl:1#GetMag\", "
          "\"path\": \"/control/LensControl-1\""}},
        {"/SetPosition2?p=10&t=-5&z=4", 0, "pan=10\ntilt=-5\nzoom=4",
         {"\"op\": \"SetPosition\"", rot + "10, \"y\": -5, \"z\": null}, \"translation\": null}",
          "\"op\": \"SetMag\"", "\"magnification\": 4"}},
        {"/SetPosition2?p=10&t=5", -1, "before", {}},
        {"/ContinuousPTZ2?x=-20&y=30&z=-1", 0, "before",
         {"\"op\": \"SetVelocity\", \"action\": \"urn:schemas-pelco-com:service:PositioningControl:1#SetVelocity\"",
          "\"velocity\": {" + rot + "-20, \"y\": 30, \"z\": 1}, \"translation\": null}",
          "\"op\": \"Zoom\", \"action\": \"urn:schemas-pelco-com:service:LensControl:1#Zoom\"", "\"inOut\": 1"}},
        {"/ContinuousPTZ2?x=5&y=0&z=7", 0, "before",
         {"\"velocity\": {" + rot + "5, \"y\": 0, \"z\": 2}", "\"inOut\": 2"}},
        {"/ContinuousPTZ2?x=0&y=0", 0, "before", {"\"velocity\": {" + rot + "0, \"y\": 0, \"z\": 0}", "\"inOut\": 0"}},
        {"/OnScreenPTZ2?x=12&y=-7", 0, "before",
         {"\"op\": \"ViewObject\", \"action\": \"urn:schemas-pelco-com:service:PositioningControl:1#ViewObject\"",
          rot + "12, \"y\": -7, \"z\": null}, \"translation\": {\"x\": null, \"y\": null, \"z\": 100}}, "
                "\"radius\": 0"}},
        {"/Zoom2?z=-3", 0, "before",
         {"\"op\": \"ViewObject\"", rot + "0, \"y\": 0, \"z\": null}, \"translation\": {\"x\": null, \"y\": null, "
                                          "\"z\": 66}}"}},
        {"/Zoom2?z=4", 0, "before", {"\"op\": \"ViewObject\"", "\"z\": 150}}"}},
        {"/Zoom2?z=0", 0, "before", {}},
    };
    for (const Case& k : cases) {
        const Outcome r = run(cam, dev.url(k.path, kAuth), [&] { return dev.calls(); });
        EXPECT_EQ(r.result, k.result) << k.path;
        EXPECT_EQ(r.reply, k.reply) << k.path;
        std::string got;
        for (const std::string& l : r.lines) got += l + "\n";
        for (const std::string& l : r.lines) {
            EXPECT_NE(l.find("\"user\": \"admin\", \"admitted\": true"), std::string::npos) << k.path << "\n" << l;
        }
        // Every expected piece, in order; as many calls as "op" pieces.
        std::size_t at = 0, ops = 0;
        for (const std::string& piece : k.calls) {
            const std::size_t p = got.find(piece, at);
            EXPECT_NE(p, std::string::npos) << k.path << ": missing in order: " << piece << "\n" << got;
            if (p != std::string::npos) at = p + piece.size();
            if (piece.rfind("\"op\"", 0) == 0) ++ops;
        }
        if (ops > 0 || k.calls.empty()) {
            EXPECT_EQ(r.lines.size(), k.calls.empty() ? 0 : ops) << k.path << "\n" << got;
        }
    }
    EXPECT_EQ(cam.m_status.load(), 0);
    EXPECT_EQ(cam.m_keepAlive.load(), 0);
}

TEST(PelcoSoap, RefusedCredentialsAndFaultsAreFailuresThatLeaveTheReply) {
    SoapDevice dev({"--user", kUser, "--password", kPassword, "--fail", "GetMag", "--no-tilt"});
    CPelco cam;
    struct Case {
        std::string url;
        int result;
        int status;
        const char* reply;
    } cases[] = {
        {dev.url("/GetModelName2", "admin:wrong@"), 1, 401, "before"},
        {dev.url("/GetModelName2"), 1, 401, "before"},
        // A device without a tilt value gives 0 and 0; the refused GetMag decides.
        {dev.url("/GetPosition2", kAuth), 1, 0, "pan=0\ntilt=0\nzoom=0"},
        {dev.url("/GetAlarmStates2", kAuth), 0, 0, "0,1,0,0"},
        // Not splittable, or bytes no request may carry.
        {"no url", 1, 0, "before"},
        {"http://admin:p%0D%0Ax@127.0.0.1:" + std::to_string(dev.port) + "/GetModelName2", 1, 0, "before"},
    };
    for (const Case& k : cases) {
        const Outcome r = run(cam, k.url, [&] { return dev.calls(); });
        EXPECT_EQ(r.result, k.result) << k.url;
        EXPECT_EQ(cam.m_status.load(), k.status) << k.url;
        EXPECT_EQ(r.reply, k.reply) << k.url;
    }
    EXPECT_EQ(cam.OpenURL(dev.url("/GetModelName2", kAuth).c_str(), 2, "x", 1), 1) << "only GET commands";
    // An answer far larger than any device sends is not read to its end.
    SoapDevice huge({"--huge-model"});
    const Outcome r = run(cam, huge.url("/GetModelName2"), [&] { return huge.calls(); });
    EXPECT_EQ(r.result, kErrConnectionAborted);
    EXPECT_EQ(r.reply, "before");
}

TEST(PelcoSoap, ASilentDeviceEndsTheCommandWithTheTimeOutCodeInTime) {
    SoapDevice silent({"--stall", "all"});
    cvn::testpeers::BlackHole unanswered;
    const tst::BoundTcpPort closed;
    struct Case {
        std::string url;
        int result;
        int calls;  // logged by the silent device
    } cases[] = {
        {silent.url("/GetModelName2"), kErrTimeout, 1},
        // The first call runs into the time-out: the second is not made.
        {silent.url("/GetPosition2"), kErrTimeout, 1},
        {silent.url("/ContinuousPTZ2?x=1&y=1&z=1"), kErrTimeout, 1},
        {"http://127.0.0.1:" + std::to_string(unanswered.port()) + "/SetPosition2?p=1&t=1&z=1", kErrTimeout, 0},
        {"http://127.0.0.1:" + std::to_string(closed.port()) + "/GetModelName2", kErrCannotConnect, 0},
    };
    CPelco cam;
    cam.m_timeout = 1000;
    for (const Case& k : cases) {
        const auto t0 = Clock::now();
        const Outcome r = run(cam, k.url, [&] { return tst::read_file(silent.log); });
        const auto took = Clock::now() - t0;
        EXPECT_EQ(r.result, k.result) << k.url;
        EXPECT_LT(took, 2500ms) << k.url;
        EXPECT_EQ(static_cast<int>(r.lines.size()), k.calls) << k.url;
    }
}

namespace {

// Runs url on a thread, cancels it after 300 ms and gives its result,
// expecting the cancel to end it promptly.
int cancelled_after_a_while(CPelco& cam, const std::string& url) {
    int result = 0;
    std::thread worker([&] { result = cam.OpenURL(url.c_str(), 0, nullptr, 0); });
    std::this_thread::sleep_for(300ms);
    const auto t0 = Clock::now();
    cam.Cancel();
    worker.join();
    EXPECT_LT(Clock::now() - t0, 500ms) << url;
    return result;
}

}  // namespace

TEST(PelcoSoap, CancelFromAnotherThreadEndsTheRunningCallAndTheRestOfTheCommand) {
    SoapDevice silent({"--stall", "all"});
    cvn::testpeers::BlackHole unanswered;
    // A connection still being made gives up as well.
    CPelco connecting;
    EXPECT_EQ(cancelled_after_a_while(
                  connecting, "http://127.0.0.1:" + std::to_string(unanswered.port()) + "/GetModelName2"),
              kErrCancelled);
    auto cam = std::make_shared<CPelco>();
    EXPECT_EQ(cancelled_after_a_while(*cam, silent.url("/GetPosition2")), kErrCancelled);
    EXPECT_EQ(lines_of(tst::read_file(silent.log)).size(), 1u) << "GetMag went out after the cancel";
    // Until the owner rearms, the next command is cancelled at once.
    EXPECT_EQ(cam->OpenURL(silent.url("/GetModelName2").c_str(), 0, nullptr, 0), kErrCancelled);
    cam->Rearm();
    SoapDevice dev;
    EXPECT_EQ(cam->OpenURL(dev.url("/GetModelName2").c_str(), 0, nullptr, 0), 0);
    EXPECT_EQ(reply_of(*cam), "Spectra IV");
}

TEST(PelcoRest, EachCommandSendsItsApiRequestsOverOneConnection) {
    Peer api("pelco_api.py", {"--user", kUser, "--password", kPassword, "--piece", "1"});
    CPelco cam;
    auto q = [](const char* script, const char* query) {
        return std::string("\"path\": \"/api/") + script + "\", \"query\": {" + query + "}";
    };
    struct Case {
        const char* path;
        int result;
        const char* reply;
        std::vector<std::string> requests;
        bool one_connection = true;
    } cases[] = {
        {"/GetPosition", 0, "pan=100\ntilt=20\nzoom=3",
         {q("positioningControl.php", "\"action\": \"getPosition\""), q("lensControl.php", "\"action\": \"getMag\"")}},
        {"/SetPosition?p=1&t=-2&z=3", 0, "pan=1\ntilt=-2\nzoom=3",
         {q("positioningControl.php", "\"action\": \"setPosition\", \"x\": \"1\", \"y\": \"-2\""),
          q("lensControl.php", "\"action\": \"setMag\", \"mag\": \"3\"")}},
        {"/SetPosition?p=1&t=2", -1, "before", {}},
        {"/ContinuousPTZ?x=-20&y=0&z=-1", 0, "OK",
         {q("positioningControl.php", "\"action\": \"setVelocity\", \"x\": \"-20\", \"y\": \"0\""),
          q("lensControl.php", "\"action\": \"zoom\", \"zoom\": \"1\"")},
         // Keep-alive is the caller's (off) again before the zoom request.
         false},
        {"/OnScreenPTZ?x=3&y=4", 0, "OK",
         {q("positioningControl.php", "\"action\": \"viewObject\", \"x\": \"3\", \"y\": \"4\", \"z\": \"1\"")}},
        {"/Zoom?z=5", 0, "OK", {q("positioningControl.php", "\"action\": \"viewObject\", \"z\": \"150\"")}},
        {"/Zoom?z=-5", 0, "OK", {q("positioningControl.php", "\"action\": \"viewObject\", \"z\": \"66\"")}},
        {"/Zoom?z=0", 0, "before", {}},
    };
    for (const Case& k : cases) {
        const Outcome r = run(cam, api.url(k.path, kAuth), [&] { return tst::read_file(api.log); });
        EXPECT_EQ(r.result, k.result) << k.path;
        EXPECT_EQ(r.reply, k.reply) << k.path;
        // libcurl may first ask without credentials; only admitted requests count.
        std::vector<std::string> admitted;
        for (const std::string& l : r.lines)
            if (l.find("\"admitted\": true") != std::string::npos) admitted.push_back(l);
        ASSERT_EQ(admitted.size(), k.requests.size()) << k.path << "\n" << joined(r.lines);
        for (std::size_t i = 0; i < admitted.size(); ++i) {
            EXPECT_NE(admitted[i].find(k.requests[i]), std::string::npos) << k.path << "\n" << admitted[i];
            EXPECT_NE(admitted[i].find("\"user\": \"admin\""), std::string::npos) << admitted[i];
        }
        // One connection for the whole command.
        if (k.one_connection && !r.lines.empty()) {
            const std::string conn = r.lines.front().substr(0, r.lines.front().find(','));
            for (const std::string& l : r.lines) EXPECT_EQ(l.rfind(conn, 0), 0u) << k.path << "\n" << joined(r.lines);
        }
        EXPECT_EQ(cam.m_keepAlive.load(), 0) << k.path;
    }
}

TEST(PelcoRest, MissingMarkersAndPlainUrlsFollowTheStatusRule) {
    Peer api("pelco_api.py", {"--no-tilt"});
    CPelco cam;
    // The position reply lacks "[y] => ": -1 and no lens request.
    Outcome r = run(cam, api.url("/GetPosition"), [&] { return tst::read_file(api.log); });
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.lines.size(), 1u) << joined(r.lines);
    // Letter case matters: this is no command but one plain GET.
    r = run(cam, api.url("/getmodelname"), [&] { return tst::read_file(api.log); });
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(cam.m_status.load(), 404);
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_NE(r.lines[0].find("\"path\": \"/getmodelname\""), std::string::npos) << r.lines[0];
    r = run(cam, api.url("/api/lensControl.php?action=getMag"), [&] { return tst::read_file(api.log); });
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.reply, "Mag=3\n");
}

TEST(PelcoRest, CommandsShareAConnectionButKeepItAfterwardsOnlyWithKeepAlive) {
    Peer api("pelco_api.py");
    CPelco cam;
    auto conn_of = [&](const char* path) {
        const Outcome r = run(cam, api.url(path), [&] { return tst::read_file(api.log); });
        EXPECT_EQ(r.result, 0) << path;
        return r.lines.empty() ? std::string() : r.lines.back().substr(0, r.lines.back().find(','));
    };
    const std::string a = conn_of("/GetPosition"), b = conn_of("/GetPosition");
    EXPECT_NE(a, b) << "keep-alive off: a new connection for each command";
    cam.m_keepAlive = 1;
    const std::string c = conn_of("/GetPosition"), d = conn_of("/Zoom?z=1");
    EXPECT_EQ(c, d);
    EXPECT_EQ(cam.m_keepAlive.load(), 1);
}

TEST(PelcoRest, ASilentApiEndsWithTheTimeOutCodeAndCancelEndsItAtOnce) {
    Peer api("pelco_api.py", {"--silent"});
    CPelco cam;
    cam.m_timeout = 1000;
    const auto t0 = Clock::now();
    EXPECT_EQ(cam.OpenURL(api.url("/GetPosition").c_str(), 0, nullptr, 0), kErrTimeout);
    EXPECT_LT(Clock::now() - t0, 3s);
    EXPECT_EQ(api.requests(), 1) << "the lens request went out";
    cam.m_timeout = 10000;
    EXPECT_EQ(cancelled_after_a_while(cam, api.url("/ContinuousPTZ?x=1&y=1&z=1")), kErrCancelled);
    EXPECT_EQ(api.requests(), 2) << "the zoom request went out after the cancel";
}

TEST(BriselObject, APelcoHostRunsTheCommandsOnTheWorkerWithEventsInOrder) {
    SoapDevice dev({"--user", kUser, "--password", kPassword});
    SoapDevice silent({"--stall", "all"});
    Peer api("pelco_api.py");
    tst::TempDir dir;
    const std::string trace = dir.file("trace");
    const auto r = container(
        trace, {"create Brisel.Brisel.1", "set Brand 7", "set NetworkTimeout 1000",
                "call Execute str:" + dev.url("/GetPosition2", kAuth), "wait OnStateChange 1 5000",
                "call GetResponse 0", "call Execute str:" + dev.url("/SetPosition2?p=1&t=2", kAuth),
                "wait OnError 1 5000", "call Execute str:" + api.url("/SetPosition?p=30&t=-4&z=2"),
                "wait OnStateChange 2 5000", "call GetResponse 0",
                "call Execute str:" + dev.url("/GetModelName2", "admin:bad@"), "wait OnError 2 5000",
                "call Execute str:" + silent.url("/GetAlarmStates2"), "wait OnError 3 5000",
                "call OpenURL str:" + dev.url("/GetModelName2", kAuth) + " 0", "call GetLastError out out",
                "release"});
    EXPECT_EQ(r.status, 0) << r.out;
    expect_lines(r.out, {"event 1 OnStateChange(0)", "call GetResponse = \"pan=100\\x0Atilt=20\\x0Azoom=3\"",
                         "event 2 OnError(-1, 0)", "event 1 OnStateChange(0)",
                         "call GetResponse = \"pan=30\\x0Atilt=-4\\x0Azoom=2\"", "event 2 OnError(1, 401)",
                         "event 2 OnError(12002, 0)", "call OpenURL = \"Spectra IV\"", "out1=0 out2=0"});
    const std::string t = tst::read_file(trace);
    EXPECT_NE(t.find("Pelco: GetModelName failed"), std::string::npos) << t;
    EXPECT_EQ(t.find("p@ss"), std::string::npos) << "password in the trace";
    EXPECT_EQ(t.find("p%40ss"), std::string::npos) << "password in the trace";
    EXPECT_EQ(r.out.find("p@ss w"), std::string::npos);
}
