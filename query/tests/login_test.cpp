// The HTTP back ends that wrap a command in a login (Honeywell; Canon, Cisco
// and ZTE) against the login stand-in, directly and through the object.
#include "brisel_host.h"

#include "Canon.h"
#include "Cisco.h"
#include "Honeywell.h"
#include "ZTE.h"

#include <cvnkit/brisel.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace brisel_test;
using namespace cvn::brisel;

namespace {

// The request log of the stand-in as "METHOD target [body]" lines.
std::string requests_of(const Peer& p) {
    std::string out;
    const std::string log = tst::read_file(p.log);
    std::size_t at = 0;
    while (at < log.size()) {
        const std::size_t eol = log.find('\n', at);
        out += log.substr(at, eol - at) + "\n";
        if (eol == std::string::npos) break;
        at = eol + 1;
    }
    return out;
}

void expect_in_order(const std::string& text, const std::vector<std::string>& parts) {
    std::size_t at = 0;
    for (const std::string& p : parts) {
        const std::size_t found = text.find(p, at);
        EXPECT_NE(found, std::string::npos) << "missing in order: " << p << "\n" << text;
        if (found != std::string::npos) at = found + p.size();
    }
}

}  // namespace

TEST(HoneywellXml, ReadsOneElementTextWithoutEntitiesOrTheNetwork) {
    struct Case {
        const char* xml;
        const char* name;
        const char* text;
    } cases[] = {
        {"<DeviceSettings><Productname>SEYMOUR</Productname></DeviceSettings>", "Productname", "SEYMOUR"},
        {"<a><b><Model>2</Model></b><Model>3</Model></a>", "Model", "2"},
        {"<a xmlns:h=\"urn:x\"><h:Model>7</h:Model></a>", "Model", "7"},
        {"<a><Model/></a>", "Model", ""},
        {"<a><Other>1</Other></a>", "Model", ""},
        {"<a><Model>1</a>", "Model", ""},
        {"not xml at all", "Model", ""},
        {"", "Model", ""},
        {"<!DOCTYPE a [<!ENTITY e \"x\">]><a><Model>&e;</Model></a>", "Model", ""},
        {"<!DOCTYPE a SYSTEM \"http://127.0.0.1:1/x.dtd\"><a><Model>1</Model></a>", "Model", ""},
        {"<a><Model>a&amp;b</Model></a>", "Model", "a&b"},
    };
    for (const Case& k : cases) EXPECT_EQ(XmlElementText(k.xml, k.name), k.text) << k.xml;
    EXPECT_EQ(XmlElementText("<a><M>" + std::string(127, 'x') + "</M></a>", "M"), std::string(127, 'x'));
    EXPECT_EQ(XmlElementText("<a><M>" + std::string(128, 'x') + "</M></a>", "M"), "");
    EXPECT_EQ(XmlEscape("<a&'\">"), "&lt;a&amp;&apos;&quot;&gt;");
}

TEST(Honeywell, EquipCommandsLogInPostXmlAndAnswerTheTextsHostsRead) {
    struct Case {
        std::vector<std::string> peer;
        const char* path;
        int result;
        int status;
        std::string reply;
        std::vector<std::string> requests;  // in order
    } cases[] = {
        {{}, "/equip/getmodel", 0, 0, std::string("HD4DIP\0", 7),
         {"\"GET\", \"target\": \"/cgi-bin/loginHTTPAction?lstUser=admin&txtPassword=p%40ss%26x\"",
          "\"body\": \"<DeviceSettings/>\"", "\"target\": \"/cgi-bin/loginHTTPAction\", \"cookie\": \"\", \"body\": \"<CameraSettings/>\""}},
        {{"--hw-product", "SEYMOUR", "--hw-model", "2"}, "/equip/getmodel", 0, 0, std::string("HCS554IP\0", 9), {}},
        {{"--hw-product", "SEYMOUR"}, "/equip/getmodel", 0, 0, std::string("HCD554IP\0", 9), {}},
        {{"--hw-product", "NEWONE"}, "/equip/getmodel", 0, 0, std::string("NEWONE\0", 7), {}},
        {{}, "/equip2/getmac", 0, 0, std::string("00:40:84:12:34:56\0", 18),
         {"/goform/loginHTTPAction?lstUser=admin&txtPassword=p%40ss%26x", "\"target\": \"/goform/loginHTTPAction\""}},
        {{}, "/equip/ptzcommand?A&B<C>0123456789ab", 0, 0, std::string("OK\0", 3),
         {"\"body\": \"<PTZCommand>A&amp;B&lt;C&gt;0123456789ab</PTZCommand>\""}},
        {{}, "/equip/ptzcommand?0123456789abcdefg", 0, 0, "before", {}},
        {{}, "/equip/unknown", 0, 0, "before", {}},
        {{}, "/plain/x.cgi?a=1", 0, 0, "CMD /plain/x.cgi?a=1", {"\"GET\", \"target\": \"/plain/x.cgi?a=1\""}},
        {{}, "/status/401", -1, 401, "before", {}},
        {{"--hw-product", ""}, "/equip/getmodel", -1, 0, "before", {}},
    };
    for (const Case& k : cases) {
        Peer peer("login_http.py", k.peer);
        CHoneywell cam;
        cam.SetReply("before");
        EXPECT_EQ(cam.OpenURL(peer.url(k.path, "admin:p%40ss%26x@").c_str(), 0, nullptr, 0), k.result) << k.path;
        EXPECT_EQ(cam.m_status.load(), k.status) << k.path;
        EXPECT_EQ(reply_of(cam), k.reply) << k.path;
        expect_in_order(requests_of(peer), k.requests);
        if (k.reply == "before" && k.result == 0) {
            EXPECT_EQ(peer.requests(), 0) << k.path;
        }
    }
    CHoneywell cam;
    EXPECT_EQ(cam.OpenURL("http://127.0.0.1:1/equip/getmac", 2, nullptr, 0), -1) << "only GET";
}

TEST(Honeywell, AFailedRequestIsAFailureAndLeavesTheReply) {
    CHoneywell cam;
    cam.SetReply("before");
    const tst::BoundTcpPort port;
    const std::string dead = "http://127.0.0.1:" + std::to_string(port.port());
    EXPECT_EQ(cam.OpenURL((dead + "/equip/getmac").c_str(), 0, nullptr, 0), kErrCannotConnect);
    EXPECT_EQ(cam.OpenURL((dead + "/equip/ptzcommand?0123456789abcdefgh").c_str(), 0, nullptr, 0), kErrCannotConnect);
    EXPECT_EQ(reply_of(cam), "before");
}

TEST(LoginTokens, ConnectionAndSessionIdsAreCutAndChecked) {
    EXPECT_EQ(CanonConnectionId("connection_id=12345678901\r\n"), "123456789");
    EXPECT_EQ(CanonConnectionId("connection_id=ab12\r\nmore=1"), "ab12");
    EXPECT_EQ(CanonConnectionId("connection_id=\r\nX-Evil: 1"), "");
    EXPECT_EQ(CanonConnectionId("connection_id=1 2&x"), "");
    EXPECT_EQ(CanonConnectionId("connection_id=a;b"), "");
    EXPECT_EQ(CanonConnectionId("no id here"), "");
    EXPECT_EQ(ZTESessionId("sessionid=abc; path=/"), "abc;");
    EXPECT_EQ(ZTESessionId("sessionid=0123456789abcde"), "0123456789abcde");
    EXPECT_EQ(ZTESessionId("sessionid=0123456789abcdef"), "") << "longer than 15";
    EXPECT_EQ(ZTESessionId("sessionid=a%0d\r\n"), "");
    EXPECT_EQ(ZTESessionId("path=/"), "");
}

namespace {

struct Flow {
    const char* name;
    std::unique_ptr<CCamera> (*make)();
    std::vector<std::string> peer;
    const char* path;
    int result;
    std::string reply;
    std::vector<std::string> requests;  // in order
    int count;                          // requests the stand-in saw
};

template <class T>
std::unique_ptr<CCamera> make() {
    return std::make_unique<T>();
}

}  // namespace

TEST(LoginBackEnds, EachWrapsTheCommandInItsLogin) {
    const std::string wv = "\"target\": \"/-wvhttp-01-/";
    const Flow flows[] = {
        {"canon", make<CCanon>, {}, "/ptz.cgi?pan=1", 0, "CMD /ptz.cgi?pan=1&connection_id=12345",
         {wv + "OpenCameraServer\"", wv + "GetCameraControl?connection_id=12345\"",
          "\"target\": \"/ptz.cgi?pan=1&connection_id=12345\"", wv + "ReleaseCameraControl?connection_id=12345\"",
          wv + "CloseCameraServer?connection_id=12345\""},
         5},
        {"canon long id", make<CCanon>, {"--canon-id", "12345678901"}, "/ptz.cgi", 0, "CMD /ptz.cgi?connection_id=123456789", {}, 5},
        {"canon id ends at its line", make<CCanon>, {"--canon-id", "12\r\nX-Evil: 1"}, "/ptz.cgi", 0,
         "CMD /ptz.cgi?connection_id=12", {}, 5},
        {"canon bad id", make<CCanon>, {"--canon-id", "1 2&x"}, "/ptz.cgi", -1, "before", {wv + "OpenCameraServer\""}, 1},
        {"canon control.cgi", make<CCanon>, {}, "/-wvhttp-01-/control.cgi?pan=5", 0, "CMD /-wvhttp-01-/control.cgi?pan=5",
         {"\"target\": \"/-wvhttp-01-/control.cgi?pan=5\""}, 1},
        {"cisco", make<CCisco>, {}, "/PTZ.xml?pan=1", 0, "CMD /PTZ.xml?pan=1&sessionID=S1D42",
         {"/System.xml?version=1.0&action=login&userName=admin&password=p%40ss%26x\"",
          "\"target\": \"/PTZ.xml?pan=1&sessionID=S1D42\"", "/System.xml?version=1.0&action=logout&sessionID=S1D42\""},
         3},
        {"cisco plain", make<CCisco>, {}, "/cgi/ptz?pan=1", 0, "CMD /cgi/ptz?pan=1", {}, 1},
        {"cisco no session", make<CCisco>, {"--cisco-sid", ""}, "/PTZ.xml", -1, "before", {}, 1},
        {"cisco long session", make<CCisco>, {"--cisco-sid", "0123456789abcdef"}, "/PTZ.xml", -1, "before", {}, 1},
        {"zte", make<CZTE>, {}, "/cmd.gch?x=1", 0, "CMD /cmd.gch?x=1",
         {"{\"method\": \"POST\", \"target\": \"/login.gch?op=1\", \"cookie\": \"\", \"body\": \"name=admin&password=p%40ss%26x\"}",
          "\"target\": \"/cmd.gch?x=1\", \"cookie\": \"sessionid=abc;\"",
          "\"target\": \"/logout.gch?iptvloginname=admin\", \"cookie\": \"sessionid=abc;\""},
         3},
        {"zte plain", make<CZTE>, {}, "/plain.cgi", 0, "CMD /plain.cgi", {}, 1},
        {"zte long session", make<CZTE>, {"--zte-sid", "0123456789abcdef"}, "/cmd.gch", -1, "before", {}, 1},
        {"zte failed command", make<CZTE>, {}, "/status/500.gch", -1, "before", {"/logout.gch"}, 3},
    };
    for (const Flow& f : flows) {
        Peer peer("login_http.py", f.peer);
        auto cam = f.make();
        cam->SetReply("before");
        EXPECT_EQ(cam->OpenURL(peer.url(f.path, "admin:p%40ss%26x@").c_str(), 0, nullptr, 0), f.result) << f.name;
        EXPECT_EQ(reply_of(*cam), f.reply) << f.name;
        expect_in_order(requests_of(peer), f.requests);
        EXPECT_EQ(peer.requests(), f.count) << f.name << "\n" << requests_of(peer);
        EXPECT_EQ(cam->OpenURL(peer.url(f.path).c_str(), 2, nullptr, 0), -1) << "only GET";
    }
}

TEST(LoginBackEnds, ACancelledLoginOrCommandIsAFailureAndEndsPromptly) {
    struct Case {
        std::unique_ptr<CCamera> (*make)();
        const char* path;
    } cases[] = {
        {make<CHoneywell>, "/equip/getmac"}, {make<CCanon>, "/ptz.cgi"}, {make<CCisco>, "/PTZ.xml"}, {make<CZTE>, "/cmd.gch"},
    };
    for (const char* slow : {"--slow-login", "--slow-command"}) {
        Peer peer("login_http.py", {slow, "10"});
        for (const Case& k : cases) {
            if (std::string(slow) == "--slow-command" && std::string(k.path) == "/equip/getmac") continue;
            auto cam = k.make();
            cam->SetReply("before");
            int result = 0;
            std::thread worker([&] { result = cam->OpenURL(peer.url(k.path).c_str(), 0, nullptr, 0); });
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            const auto t0 = std::chrono::steady_clock::now();
            cam->Cancel();
            worker.join();
            EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500)) << k.path << slow;
            EXPECT_EQ(result, kErrCancelled) << k.path << slow;
            EXPECT_EQ(reply_of(*cam), "before") << k.path << slow;
        }
    }
}

TEST(LoginBackEnds, TheObjectRunsEachSynchronouslyAndOnTheWorkerAndCancelsPromptly) {
    struct Case {
        LONG brand;
        const char* path;
        const char* reply;
    } cases[] = {
        {CB_HONEYWELL, "/equip/getmodel", "HD4DIP"},
        {CB_CANON, "/ptz.cgi", "CMD /ptz.cgi?connection_id=12345"},
        {CB_CISCO, "/PTZ.xml", "CMD /PTZ.xml?sessionID=S1D42"},
        {CB_ZTE, "/cmd.gch", "CMD /cmd.gch"},
    };
    Peer peer("login_http.py");
    Peer slow("login_http.py", {"--slow-login", "10"});
    for (const Case& k : cases) {
        InProcess o;
        o.set("Brand", cvn::com::Variant(k.brand));
        EXPECT_EQ(o.call_text("OpenURL", {cvn::com::Variant(peer.url(k.path, "admin:pw@")), cvn::com::Variant(LONG(0))}),
                  k.reply);
        o.call_text("Execute", {cvn::com::Variant(peer.url(k.path, "admin:pw@"))});
        EXPECT_TRUE(o.host.wait_event("OnStateChange", 1, 5000)) << joined(o.events());
        EXPECT_EQ(o.call_text("GetResponse", {cvn::com::Variant(LONG(0))}), k.reply);
        o.call_text("Execute", {cvn::com::Variant(slow.url(k.path, "admin:pw@"))});
        o.host.pump(300);
        const auto t0 = std::chrono::steady_clock::now();
        o.call_text("Cancel", {});
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500)) << k.brand;
        EXPECT_TRUE(o.host.wait_event("OnError", 1, 3000)) << joined(o.events());
        const std::string ev = joined(o.events());
        EXPECT_LT(ev.find("OnStateChange(0)"), ev.find("OnError(12017, 0)")) << k.brand << "\n" << ev;
    }
}
