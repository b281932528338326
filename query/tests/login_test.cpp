// The HTTP back ends that wrap a command in a login (Honeywell; Canon, Cisco
// and ZTE) against the login stand-in, directly and through the object.
#include "brisel_host.h"

#include "Honeywell.h"

#include <brisel.h>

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
    const std::string dead = "http://127.0.0.1:" + std::to_string(tst::free_tcp_port());
    EXPECT_EQ(cam.OpenURL((dead + "/equip/getmac").c_str(), 0, nullptr, 0), kErrCannotConnect);
    EXPECT_EQ(cam.OpenURL((dead + "/equip/ptzcommand?0123456789abcdefgh").c_str(), 0, nullptr, 0), kErrCannotConnect);
    EXPECT_EQ(reply_of(cam), "before");
}
