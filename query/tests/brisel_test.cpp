// The camera query component: URL splitting, the generic HTTP back end and
// the relay back end against loopback peers, and the object in a host.
#include "brisel_host.h"

#include "CBrisel.h"
#include "Camera.h"
#include "Dispatcher.h"
#include "test_seams.h"

#include <container.h>
#include <cvnkit/platform/variant.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "componenttest.h"
#include "httppeers.h"
#include "testsupport.h"

#include <dlfcn.h>

namespace tst = cvn::testing;
using namespace brisel_test;
using namespace cvn::brisel;


TEST(CrackURL, SplitsAuthoritiesAndKeepsThePathAsGiven) {
    struct Case {
        const char* url;
        int flags;
        bool ok;
        const char* host;
        int port;
        const char* user;
        const char* password;
        const char* path;
    } cases[] = {
        {"http://cam/ptz.cgi?pan=1", 0, true, "cam", 80, "", "", "/ptz.cgi?pan=1"},
        {"https://cam", 0, true, "cam", 443, "", "", "/"},
        {"http://u:p@ss@cam:8080/x", 0, true, "cam", 8080, "u", "p@ss", "/x"},
        {"http://u:p%40ss@cam/a%0D%0Ab", ICU_ESCAPE, true, "cam", 80, "u", "p@ss", "/a%0D%0Ab"},
        {"http://u%3Ax:p%2@cam/", ICU_ESCAPE, true, "cam", 80, "u:x", "p%2", "/"},
        {"http://u:p%40ss@cam/", 0, true, "cam", 80, "u", "p%40ss", "/"},
        {"http://[::1]:99/q", 0, true, "::1", 99, "", "", "/q"},
        {"http://cam:0/", 0, false, "", 0, "", "", ""},
        {"http://cam:99999/", 0, false, "", 0, "", "", ""},
        {"cam/ptz", 0, false, "", 0, "", "", ""},
        {"http:///ptz", 0, false, "", 0, "", "", ""},
    };
    for (const Case& k : cases) {
        UrlComponents c;
        ASSERT_EQ(CrackURL(k.url, static_cast<int>(strlen(k.url)), k.flags, c), k.ok) << k.url;
        if (!k.ok) continue;
        EXPECT_EQ(c.host, k.host) << k.url;
        EXPECT_EQ(c.port, k.port) << k.url;
        EXPECT_EQ(c.user, k.user) << k.url;
        EXPECT_EQ(c.password, k.password) << k.url;
        EXPECT_EQ(c.path, k.path) << k.url;
    }
    const std::string long_url = "http://cam/" + std::string(2040, 'a');
    UrlComponents c;
    EXPECT_FALSE(CrackURL(long_url.c_str(), static_cast<int>(long_url.size()), 0, c));
}

TEST(GetQueryParam, ReadsOneValueIgnoringCaseAndEmptiesLongOnes) {
    EXPECT_EQ(GetQueryParam("/ptz.cgi?Pan=10&tilt=20", "pan"), "10");
    EXPECT_EQ(GetQueryParam("/ptz.cgi?pan=10&tilt=20", "TILT"), "20");
    EXPECT_EQ(GetQueryParam("/ptz.cgi?pan=10", "zoom"), "");
    EXPECT_EQ(GetQueryParam(("/x?v=" + std::string(32, 'a')).c_str(), "v"), "");
    EXPECT_EQ(GetQueryParam(("/x?v=" + std::string(31, 'a')).c_str(), "v"), std::string(31, 'a'));
}

TEST(GetQueryParam, ReadsOnPastFlagsAndEmptyPairsAndStopsAtAnEmptyOrOverlongName) {
    struct Case {
        const char* path;
        const char* want;
    } cases[] = {
        {"/movedir?flag&camera=2", "2"},
        {"/movedir?x=1&&camera=2", "2"},
        {"/movedir?x=1&flag&&camera=2&dir=up", "2"},
        {"/movedir?camera", ""},
        {"/movedir?=1&camera=2", ""},
        {"/movedir?averyveryveryverylongflagname&camera=2", ""},
        {"/movedir?camera=&camera=2", ""},
    };
    for (const Case& k : cases) EXPECT_EQ(GetQueryParam(k.path, "camera"), k.want) << k.path;
}

TEST(RelayRecord, RefusesLineFeedsAndOverlongRecordsAndReadsErrorReplies) {
    EXPECT_EQ(*BuildRelayRecord({"http://c/x", "u", "p", 4, false, ""}), "http://c/x\nu\np\n4\n0\n");
    EXPECT_FALSE(BuildRelayRecord({"http://c/x", "u\nx", "p", 4, false, ""}));
    EXPECT_FALSE(BuildRelayRecord({"http://c/x", "u", "p\n", 4, false, ""}));
    EXPECT_FALSE(BuildRelayRecord({"http://c/x", "u", "p", 4, false, "prox\ny"}));
    EXPECT_FALSE(BuildRelayRecord({"http://c/" + std::string(1024, 'a'), "", "", 0, false, ""}));
    int r = 0, s = 0;
    EXPECT_TRUE(ParseRelayError("ERROR\r\n12002\r\n0", r, s));
    EXPECT_EQ(r, 12002);
    EXPECT_EQ(s, 0);
    EXPECT_TRUE(ParseRelayError("ERROR\r\n-1\r\n401", r, s));
    EXPECT_EQ(r, -1);
    EXPECT_EQ(s, 401);
    EXPECT_TRUE(ParseRelayError("ERROR\r\nxx\r\n", r, s));
    EXPECT_EQ(r, -1);
    EXPECT_EQ(s, 0);
    EXPECT_FALSE(ParseRelayError("ok", r, s));
    // Only "ERROR" with its CR LF is a relay's error reply.
    r = 7, s = 7;
    EXPECT_FALSE(ParseRelayError("ERRORS: none found", r, s));
    EXPECT_FALSE(ParseRelayError("ERROR 12002 0", r, s));
    EXPECT_FALSE(ParseRelayError("ERROR\n12002\n0", r, s));
    EXPECT_EQ(r, 7);
    EXPECT_EQ(s, 7);
}

TEST(GenericBackEnd, AnswersByTheStatusTable) {
    Peer peer("brisel_http.py");
    CNone cam;
    struct Case {
        const char* path;
        int method;
        int result;
        int status;
        const char* reply;
    } cases[] = {
        {"/status/200", 0, 0, 0, "ok"},  {"/status/204", 2, 0, 0, ""},     {"/status/401", 0, -1, 401, ""},
        {"/status/500", 1, -1, 500, ""}, {"/chunked", 0, 0, 0, "abcdefgh"}, {"/status/404", 3, -1, 404, ""},
    };
    for (const Case& k : cases) {
        // A failed request leaves the previous reply in place.
        cam.SetReply("previous");
        const int r = cam.OpenURL(peer.url(k.path).c_str(), k.method, nullptr, 0);
        EXPECT_EQ(r, k.result) << k.path;
        EXPECT_EQ(cam.m_status.load(), k.status) << k.path;
        EXPECT_EQ(reply_of(cam), k.result == 0 ? k.reply : "previous") << k.path;
    }
    const std::string body = "pan=1";
    ASSERT_EQ(cam.OpenURL(peer.url("/echo").c_str(), 2, body.data(), static_cast<int>(body.size())), 0);
    EXPECT_EQ(reply_of(cam), body);
    EXPECT_EQ(cam.m_contentLength.load(), 5);
}

TEST(GenericBackEnd, BodiesGoOutUnlabelledWithEveryMethodGetIncluded) {
    Peer peer("brisel_http.py");
    CNone cam;
    const std::string body = "<PTZData><pan>1</pan></PTZData>";
    struct Case {
        const char* path;
        int method;
        const char* reply;
    } cases[] = {
        {"/content-type", 2, "-"},
        {"/content-type", 1, "-"},
        {"/content-type", 3, "-"},
        {"/content-type", 0, "-"},
        {"/echo", 0, "<PTZData><pan>1</pan></PTZData>"},
        {"/echo", 3, "<PTZData><pan>1</pan></PTZData>"},
    };
    for (const Case& k : cases) {
        ASSERT_EQ(cam.OpenURL(peer.url(k.path).c_str(), k.method, body.data(), static_cast<int>(body.size())), 0)
            << k.path << " " << k.method;
        EXPECT_EQ(reply_of(cam), k.reply) << k.path << " " << k.method;
    }
    const std::string log = tst::read_file(peer.log);
    EXPECT_NE(log.find("GET /echo"), std::string::npos) << log;
    EXPECT_NE(log.find("DELETE /echo"), std::string::npos) << log;
}

TEST(GenericBackEnd, TheTimeOutBoundsEachWaitForDataNotTheWholeTransfer) {
    // Bytes 1.2 s apart under a 2 s time-out: the answer comes in whole.
    Peer peer("brisel_http.py", {"--trickle-gap", "1.2"});
    CNone cam;
    cam.m_timeout = 2000;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(cam.OpenURL(peer.url("/trickle").c_str(), 0, nullptr, 0), 0);
    EXPECT_GT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(3000));
    EXPECT_EQ(reply_of(cam), "abc");
    // A gap longer than the time-out ends the request at the time-out.
    Peer slower("brisel_http.py", {"--trickle-gap", "3"});
    const auto t1 = std::chrono::steady_clock::now();
    EXPECT_EQ(cam.OpenURL(slower.url("/trickle").c_str(), 0, nullptr, 0), kErrTimeout);
    const auto took = std::chrono::steady_clock::now() - t1;
    EXPECT_GE(took, std::chrono::milliseconds(1900));
    EXPECT_LT(took, std::chrono::milliseconds(2900));
}

TEST(GenericBackEnd, KeepsOneConnectionForConsecutiveCommandsWithKeepAlive) {
    Peer peer("brisel_http.py");
    CNone cam;
    cam.m_keepAlive = 1;
    // The count includes the start-up probe and this first connection.
    ASSERT_EQ(cam.OpenURL(peer.url("/connections").c_str(), 0, nullptr, 0), 0);
    const int before = std::stoi(reply_of(cam));
    for (int i = 0; i < 10; ++i) ASSERT_EQ(cam.OpenURL(peer.url("/status/200").c_str(), 0, nullptr, 0), 0);
    ASSERT_EQ(cam.OpenURL(peer.url("/connections").c_str(), 0, nullptr, 0), 0);
    EXPECT_EQ(std::stoi(reply_of(cam)), before);
    // A failed request drops the connection; keep-alive off never keeps one.
    EXPECT_EQ(cam.OpenURL(peer.url("/status/500").c_str(), 0, nullptr, 0), -1);
    cam.m_keepAlive = 0;
    ASSERT_EQ(cam.OpenURL(peer.url("/status/200").c_str(), 0, nullptr, 0), 0);
    ASSERT_EQ(cam.OpenURL(peer.url("/connections").c_str(), 0, nullptr, 0), 0);
    EXPECT_EQ(std::stoi(reply_of(cam)), before + 2);
}

TEST(GenericBackEnd, SendsBasicCredentialsWithAnAtSignInThePassword) {
    Peer peer("brisel_http.py");
    CNone basic(true);
    ASSERT_EQ(basic.OpenURL(peer.url("/auth", "admin:p%40ss@word@").c_str(), 0, nullptr, 0), 0);
    EXPECT_EQ(reply_of(basic), "basic YWRtaW46cEBzc0B3b3Jk");  // admin:p@ss@word
}

TEST(GenericBackEnd, AuthenticatesToLighttpdByBasicAndByDigest) {
    cvn::testpeers::Lighttpd www("admin", "p@ss:w rd");
    www.add_file("/basic/x.txt", "basic body");
    www.add_file("/digest/x.txt", "digest body");
    // Credentials go in the URL escaped, as hosts write them.
    const std::string good = "admin:p%40ss%3Aw%20rd@", bad = "admin:wrong@";
    auto url = [&](const std::string& auth, const char* path) {
        return "http://" + auth + "127.0.0.1:" + std::to_string(www.port()) + path;
    };
    struct Case {
        std::string auth;
        const char* path;
        bool preemptive;
        int result;
        int status;
        const char* reply;
    } cases[] = {
        {good, "/basic/x.txt", false, 0, 0, "basic body"},   {good, "/basic/x.txt", true, 0, 0, "basic body"},
        {good, "/digest/x.txt", false, 0, 0, "digest body"},
        // The preemptive mode sends its own Basic header and nothing else.
        {good, "/digest/x.txt", true, -1, 401, ""},
        {bad, "/basic/x.txt", false, -1, 401, ""},           {bad, "/digest/x.txt", false, -1, 401, ""},
        {"", "/digest/x.txt", false, -1, 401, ""},
    };
    for (const Case& k : cases) {
        CNone cam(k.preemptive);
        cam.m_keepAlive = 1;
        const int r = cam.OpenURL(url(k.auth, k.path).c_str(), 0, nullptr, 0);
        EXPECT_EQ(r, k.result) << k.auth << k.path << k.preemptive;
        EXPECT_EQ(cam.m_status.load(), k.status) << k.auth << k.path;
        if (k.result == 0) {
            EXPECT_EQ(reply_of(cam), k.reply) << k.path;
        }
    }
    // The password never reaches the server's logs in clear (Digest sends
    // only its hash, Basic only in the Authorization header).
    EXPECT_EQ(www.access_log().find("p@ss"), std::string::npos);
}

TEST(GenericBackEnd, RefusesInjectionsWithNothingSent) {
    Peer peer("brisel_http.py");
    CNone cam(true);
    const std::string base = "127.0.0.1:" + std::to_string(peer.port);
    const std::string bad[] = {
        "http://u%0D%0AX-Evil:1:p@" + base + "/status/200",
        "http://u:p%0Ax@" + base + "/status/200",
        "http://u:p\r\nX: y@" + base + "/status/200",
        "http://" + base + "/status/200\r\nX-Evil: 1",
        "http://" + base + "/status/200 HTTP/1.0",
        "http://12\x01" "7.0.0.1:" + std::to_string(peer.port) + "/status/200",
        "ftp://" + base + "/",
    };
    for (const std::string& u : bad) EXPECT_EQ(cam.OpenURL(u.c_str(), 0, nullptr, 0), -1) << u;
    EXPECT_EQ(peer.requests(), 0);
    CDispatcher relay;
    relay.SetChain(base);
    EXPECT_EQ(relay.OpenURL(("http://cam/" + std::string(1100, 'a')).c_str(), 0, nullptr, 0), -1);
    relay.SetProxy("proxy\nX");
    EXPECT_EQ(relay.OpenURL("http://cam/ptz", 0, nullptr, 0), -1);
    EXPECT_EQ(peer.requests(), 0);
}

TEST(GenericBackEnd, ReportsTransportFailuresAsInternetErrors) {
    CNone cam;
    const tst::BoundTcpPort closed;
    EXPECT_EQ(cam.OpenURL(("http://127.0.0.1:" + std::to_string(closed.port()) + "/").c_str(), 0, nullptr, 0), kErrCannotConnect);
    EXPECT_EQ(cam.m_status.load(), 0);
    Peer peer("brisel_http.py");
    cam.m_timeout = 1000;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(cam.OpenURL(peer.url("/slow").c_str(), 0, nullptr, 0), kErrTimeout);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
}

TEST(GenericBackEnd, CancelFromAnotherThreadEndsASlowRequestPromptly) {
    Peer peer("brisel_http.py");
    auto cam = std::make_shared<CNone>();
    int result = 0;
    std::thread worker([&, cam] { result = cam->OpenURL(peer.url("/slow").c_str(), 0, nullptr, 0); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto t0 = std::chrono::steady_clock::now();
    cam->Cancel();
    worker.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
    EXPECT_EQ(result, kErrCancelled);
}

TEST(RelayBackEnd, WrapsTheCommandForEachHostOfTheChain) {
    Peer http("brisel_http.py");
    Peer relay_b("brisel_relay.py");
    Peer relay_a("brisel_relay.py");
    CDispatcher d;
    d.SetBrand(4);
    d.SetChain("127.0.0.1:" + std::to_string(relay_a.port) + "|127.0.0.1:" + std::to_string(relay_b.port));
    ASSERT_EQ(d.OpenURL(http.url("/auth", "user:secret@").c_str(), 0, nullptr, 0), 0);
    EXPECT_EQ(reply_of(d), "Basic dXNlcjpzZWNyZXQ=");
    const std::string a = tst::read_file(relay_a.log), b = tst::read_file(relay_b.log);
    EXPECT_NE(b.find("\"user\": \"user\", \"password_len\": 6, \"brand\": \"4\""), std::string::npos) << b;
    EXPECT_NE(a.find("\"user\": \"\", \"password_len\": 0, \"brand\": \"0\""), std::string::npos) << a;
    EXPECT_NE(a.find("/brisel.cgi?"), std::string::npos) << a;
    // The relay's error reply carries the forwarded result and status.
    EXPECT_EQ(d.OpenURL(http.url("/status/401").c_str(), 0, nullptr, 0), -1);
    EXPECT_EQ(d.m_status.load(), 401);
    // A camera's own text that only begins with the word is a reply, not a
    // relay's error: that needs "ERROR" CR LF.
    const std::pair<const char*, const char*> texts[] = {
        {"ERRORS%3A%20none%20found", "ERRORS: none found"},
        {"ERROR%2012002%200", "ERROR 12002 0"},
        {"ERROR%0A12002%0A0", "ERROR\n12002\n0"},
    };
    for (const auto& [query, text] : texts) {
        EXPECT_EQ(d.OpenURL(http.url(std::string("/say?") + query).c_str(), 0, nullptr, 0), 0) << text;
        EXPECT_EQ(d.m_status.load(), 0) << text;
        EXPECT_EQ(reply_of(d), text);
    }
}

TEST(BriselObject, AHostRunsCommandsSynchronouslyAndOnTheWorkerWithEventsInOrder) {
    Peer peer("brisel_http.py");
    tst::TempDir dir;
    const std::string trace = dir.file("trace");
    const auto r = container(
        trace, {"create Brisel.Brisel.1", "set KeepAliveMode bool:-1", "call OpenURL str:" + peer.url("/status/200", "admin:t0p%40secret@") + " 0",
                "call GetLastError out out", "call OpenURL str:" + peer.url("/status/401") + " 0", "call GetLastError out out",
                "call Execute str:" + peer.url("/chunked"), "wait OnStateChange 1 5000", "call GetResponse 0",
                "call Execute str:" + peer.url("/status/500"), "wait OnError 1 5000",
                "call ExecuteEx str:" + peer.url("/echo") + " 2 str:hello", "wait OnStateChange 2 5000", "call GetResponse 0",
                "call OpenURL str:" + peer.url("/connections") + " 0", "call ContentLength", "release"});
    EXPECT_EQ(r.status, 0) << r.out;
    expect_lines(r.out, {"created Brisel.Brisel.1", "call OpenURL = \"ok\"", "out1=0 out2=0", "call OpenURL = \"\"",
                         "out1=-1 out2=401", "event 1 OnStateChange(0)", "call GetResponse = \"abcdefgh\"",
                         "event 2 OnError(-1, 500)", "event 1 OnStateChange(0)", "call GetResponse = \"hello\""});
    const std::string t = tst::read_file(trace);
    EXPECT_NE(t.find("Reusing connection"), std::string::npos);
    EXPECT_EQ(t.find("t0p"), std::string::npos) << "password in the trace";
    EXPECT_EQ(r.out.find("t0p@secret"), std::string::npos);
}

namespace {

void refuse_workers(bool refuse) {
    void* lib = dlopen(cvn::testing::built_library("Brisel").c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(lib, nullptr) << "the component is not loaded";
    auto fn = reinterpret_cast<BriselRefuseWorkersFn>(dlsym(lib, kBriselRefuseWorkersSeam));
    dlclose(lib);
    ASSERT_NE(fn, nullptr) << "the component was built without its test seams";
    fn(refuse ? 1 : 0);
}


}  // namespace

TEST(BriselObject, AWorkerThatCannotStartFiresOnErrorAtOnce) {
    Peer peer("brisel_http.py");
    InProcess o;
    refuse_workers(true);
    o.call_text("Execute", {cvn::com::Variant(peer.url("/status/200"))});
    refuse_workers(false);
    EXPECT_TRUE(o.host.wait_event("OnError", 1, 2000)) << joined(o.events());
    EXPECT_NE(joined(o.events()).find("OnError(-1, -1)"), std::string::npos) << joined(o.events());
    EXPECT_EQ(peer.requests(), 0);
    // The next command starts its worker as usual.
    o.call_text("Execute", {cvn::com::Variant(peer.url("/status/200"))});
    EXPECT_TRUE(o.host.wait_event("OnStateChange", 1, 5000)) << joined(o.events());
}

TEST(BriselObject, ASynchronousCommandDuringAWorkersWaitsItsTurnWithKeepAlive) {
    Peer peer("brisel_http.py", {"--slow", "1.5"});
    InProcess o;
    o.set("KeepAliveMode", cvn::com::Variant(true));
    o.call_text("Execute", {cvn::com::Variant(peer.url("/slow"))});
    o.host.pump(200);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(o.call_text("OpenURL", {cvn::com::Variant(peer.url("/status/200")), cvn::com::Variant(LONG(0))}), "ok");
    // It went out only after the worker's reply came in, on the same back end.
    EXPECT_GT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
    const std::string log = tst::read_file(peer.log);
    EXPECT_LT(log.find("/slow"), log.find("/status/200")) << log;
    EXPECT_TRUE(o.host.wait_event("OnStateChange", 1, 3000)) << joined(o.events());
    EXPECT_EQ(joined(o.events()).find("OnError"), std::string::npos) << joined(o.events());
}

TEST(BriselObject, AChangedRelayChainCarriesTheNextCommand) {
    Peer http("brisel_http.py");
    Peer relay_a("brisel_relay.py");
    Peer relay_b("brisel_relay.py");
    InProcess o;
    o.set("Dispatcher", cvn::com::Variant("127.0.0.1:" + std::to_string(relay_a.port)));
    EXPECT_EQ(o.call_text("OpenURL", {cvn::com::Variant(http.url("/status/200")), cvn::com::Variant(LONG(0))}), "ok");
    EXPECT_EQ(relay_a.requests(), 1);
    o.set("Dispatcher", cvn::com::Variant("127.0.0.1:" + std::to_string(relay_b.port)));
    EXPECT_EQ(o.call_text("OpenURL", {cvn::com::Variant(http.url("/status/200")), cvn::com::Variant(LONG(0))}), "ok");
    EXPECT_EQ(relay_a.requests(), 1) << "the old relay still carried a command";
    EXPECT_EQ(relay_b.requests(), 1);
    // An empty chain goes back to the direct back end.
    o.set("Dispatcher", cvn::com::Variant(std::string()));
    EXPECT_EQ(o.call_text("OpenURL", {cvn::com::Variant(http.url("/status/200")), cvn::com::Variant(LONG(0))}), "ok");
    EXPECT_EQ(relay_a.requests() + relay_b.requests(), 2);
    EXPECT_EQ(http.requests(), 3);
}

TEST(BriselObject, ARequestThatOutlivesTheObjectIsDroppedCleanly) {
    Peer peer("brisel_http.py", {"--slow", "1.5"});
    tst::TempDir dir;
    const std::string trace = dir.file("t");
    // Keep-alive on: a second Execute waits (bounded) instead of cancelling;
    // the release cancels, the worker ends on its own back end.
    const auto r = container(trace, {"create Brisel.Brisel.1", "call Execute str:" + peer.url("/slow"), "pump 100", "release", "pump 2500"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("event 1 OnStateChange"), std::string::npos) << r.out;
}

TEST(BriselObject, ASecondExecuteCancelsTheFirstAndBothComplete) {
    Peer peer("brisel_http.py");
    tst::TempDir dir;
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = container(dir.file("t"), {"create Brisel.Brisel.1", "call Execute str:" + peer.url("/slow"), "pump 200",
                                             "call Execute str:" + peer.url("/status/200"), "wait OnStateChange 1 5000", "pump 100", "release"});
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(6));
    expect_lines(r.out, {"event 2 OnError(12017, 0)", "event 1 OnStateChange(0)"});
}

TEST(BriselObject, ACancelWhileNoWorkerRunsLeavesTheNextSynchronousRequestsAlone) {
    Peer peer("brisel_http.py");
    InProcess o;
    o.call_text("Cancel", {});
    EXPECT_EQ(o.call_text("OpenURL", {cvn::com::Variant(peer.url("/status/200")), cvn::com::Variant(LONG(0))}), "ok");
    o.call_text("Cancel", {});
    EXPECT_EQ(o.call_text("OpenURL", {cvn::com::Variant(peer.url("/echo")), cvn::com::Variant(LONG(0))}), "");
    cvn::com::Variant result;
    std::vector<cvn::com::Variant> args{cvn::com::Variant(peer.url("/echo")), cvn::com::Variant(LONG(HTTP_POST)),
                                        cvn::com::Variant("posted"), cvn::com::Variant(LONG(RTPE_STRING))};
    o.call_text("Cancel", {});
    EXPECT_EQ(o.host.call("OpenURLEx", args, &result), S_OK);
    const VARIANT& v = result;
    ASSERT_EQ(v.vt, VT_BSTR);
    EXPECT_EQ(cvn::com::utf8_from_bstr(v.bstrVal, SysStringLen(v.bstrVal)), "posted");
    IBrisel* b = o.brisel();
    LONG code = 7, info = 7;
    b->GetLastError(&code, &info);
    b->Release();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(info, 0);
    EXPECT_EQ(peer.requests(), 3);
}

TEST(BriselObject, EachFailedCommandIsLoggedOnceWithHostCommandAndReasonButNoCredentials) {
    Peer peer("brisel_http.py");
    LogLines log;
    InProcess o;
    const std::string where = "127.0.0.1:" + std::to_string(peer.port);
    EXPECT_EQ(o.call_text("OpenURL", {cvn::com::Variant(peer.url("/status/401?password=hush", "admin:t0p%40secret@")),
                                      cvn::com::Variant(LONG(0))}),
              "");
    o.call_text("Execute", {cvn::com::Variant(peer.url("/status/500"))});
    ASSERT_TRUE(o.host.wait_event("OnError", 1, 5000)) << joined(o.events());
    const tst::BoundTcpPort closed;
    o.call_text("OpenURL", {cvn::com::Variant("http://127.0.0.1:" + std::to_string(closed.port()) + "/ptz.cgi?move=up"),
                            cvn::com::Variant(LONG(0))});
    EXPECT_EQ(o.call_text("OpenURL", {cvn::com::Variant(peer.url("/status/200")), cvn::com::Variant(LONG(0))}), "ok");
    const std::string text = log.text();
    auto count = [&](const std::string& line) {
        int n = 0;
        for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("Brisel: command /status/401 on " + where + " failed: HTTP status 401"), 1) << text;
    EXPECT_EQ(count("Brisel: command /status/500 on " + where + " failed: HTTP status 500"), 1) << text;
    EXPECT_EQ(count("Brisel: command /ptz.cgi on 127.0.0.1:" + std::to_string(closed.port()) + " failed: cannot connect (12029)"),
              1)
        << text;
    EXPECT_EQ(count("Brisel: command"), 3) << text;
    EXPECT_EQ(text.find("t0p"), std::string::npos) << text;
    EXPECT_EQ(text.find("hush"), std::string::npos) << text;
    EXPECT_EQ(text.find("admin"), std::string::npos) << text;
}

TEST(BriselObject, AnswersForItsErrorInfoAndNamesEveryBrand) {
    InProcess o;
    ISupportErrorInfo* e = nullptr;
    ASSERT_EQ(o.host.object()->QueryInterface(ISupportErrorInfo::iid, reinterpret_cast<void**>(&e)), S_OK);
    EXPECT_EQ(e->InterfaceSupportsErrorInfo(IBrisel::iid), S_OK);
    EXPECT_EQ(e->InterfaceSupportsErrorInfo(IID_IDispatch), S_FALSE);
    e->Release();
    struct Row {
        CAMBRANDENUM brand;
        LONG value;
    } rows[] = {
        {CB_NONE, 0},      {CB_AXIS, 1},     {CB_SONY, 2},        {CB_PANASONIC, 3}, {CB_BOSCH, 4},
        {CB_CANON, 5},     {CB_MOBOTIX, 6},  {CB_PELCO, 7},       {CB_EQUITEL, 8},   {CB_CISCO, 9},
        {CB_HONEYWELL, 10}, {CB_DLINK, 11},  {CB_ARECONT, 12},    {CB_PLANET, 13},   {CB_SAMSUNG, 14},
        {CB_HIKVISION, 15}, {CB_ONVIF, 16},  {CB_ZTE, 17},        {CB_BASICAUTH, 18},
    };
    for (const Row& r : rows) EXPECT_EQ(static_cast<LONG>(r.brand), r.value);
}

TEST(BriselObject, EdgeCasesOfTheObjectBehaveAsDocumented) {
    Peer peer("brisel_http.py");
    InProcess o;
    IBrisel* b = o.brisel();
    ASSERT_NE(b, nullptr);
    auto open_ex = [&](const std::string& path, LONG format, VARIANT* out) {
        VARIANT none{};
        none.vt = VT_EMPTY;
        cvn::com::Bstr url(peer.url(path));
        return b->OpenURLEx(url.get(), HTTP_GET, none, format, out);
    };
    auto connections = [&] {
        VARIANT v{};
        EXPECT_EQ(open_ex("/connections", RTPE_STRING, &v), S_OK);
        const std::string n = v.vt == VT_BSTR ? cvn::com::utf8_from_bstr(v.bstrVal, SysStringLen(v.bstrVal)) : "";
        VariantClear(&v);
        return n.empty() ? -1 : std::stoi(n);
    };
    {
        SCOPED_TRACE("GetResponse, ContentLength and ResponseLength before any request");
        VARIANT v{};
        EXPECT_EQ(b->GetResponse(RTPE_STRING, &v), S_FALSE);
        EXPECT_EQ(v.vt, VT_EMPTY);
        LONG n = 7;
        EXPECT_EQ(b->ContentLength(&n), S_OK);
        EXPECT_EQ(n, 0);
        n = 7;
        EXPECT_EQ(b->ResponseLength(&n), S_OK);
        EXPECT_EQ(n, 0);
    }
    {
        SCOPED_TRACE("Execute with a null URL");
        EXPECT_EQ(b->Execute(nullptr), S_FALSE);
        // Fired before Execute returned, on this thread.
        ASSERT_EQ(o.events().size(), 1u);
        EXPECT_EQ(o.events()[0], "event 2 OnError(-1, -1)");
    }
    {
        SCOPED_TRACE("byte-array results");
        // The bytes of a byte-array result ("<no array>" for anything else);
        // the view lets go of the array before the VARIANT is cleared.
        auto bytes_of = [](const VARIANT& v) {
            cvn::com::ByteArrayView view(v);
            return view.valid() ? std::string(reinterpret_cast<const char*>(view.data()), view.size())
                                : std::string("<no array>");
        };
        cvn::com::Variant v;
        ASSERT_EQ(open_ex("/chunked", RTPE_BYTEARRAY, &v), S_OK);
        EXPECT_EQ(bytes_of(v), "abcdefgh");
        ASSERT_EQ(b->GetResponse(RTPE_BYTEARRAY, &v), S_OK);
        EXPECT_EQ(bytes_of(v), "abcdefgh");
        VariantClear(&v);
        ASSERT_EQ(open_ex("/status/404", RTPE_BYTEARRAY, &v), S_OK);
        EXPECT_EQ(bytes_of(v), "");
    }
    {
        SCOPED_TRACE("return format 5");
        for (const char* path : {"/status/200", "/status/500"}) {
            VARIANT v{};
            v.vt = VT_I4;
            EXPECT_EQ(open_ex(path, 5, &v), S_OK) << path;
            EXPECT_EQ(v.vt, VT_EMPTY) << path;
            EXPECT_EQ(b->GetResponse(5, &v), S_OK) << path;
            EXPECT_EQ(v.vt, VT_EMPTY) << path;
        }
    }
    {
        SCOPED_TRACE("setting Brand to its own value");
        EXPECT_EQ(b->put_KeepAliveMode(VARIANT_TRUE), S_OK);
        const int before = connections();
        ASSERT_GT(before, 0);
        EXPECT_EQ(b->put_Brand(CB_NONE), S_OK);
        EXPECT_EQ(connections(), before) << "the kept connection went";
        EXPECT_EQ(b->put_Brand(CB_AXIS), S_OK);
        EXPECT_EQ(connections(), before + 1) << "another brand kept the old back end";
    }
    b->Release();
}
