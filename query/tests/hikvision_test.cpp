// The Hikvision back end against an ISAPI-shaped stand-in asking for Digest,
// driven through the query object made by its ProgID; failures, arguments
// and the scheme of the command URL against the stand-in and lighttpd.
#include "brisel_host.h"
#include "xmltree.h"

#include "Hikvision.h"
#include "test_seams.h"

#include <cvnkit/brisel.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <thread>

#include "httppeers.h"
#include "testsupport.h"

namespace tst = cvn::testing;
using namespace brisel_test;
using namespace cvn::brisel;
using cvn::com::Variant;

namespace {

// The stand-in's password holds every character that would end or move an
// authority; the command URLs carry it escaped, as hosts write them.
const char* const kPassword = "p@ss:w/rd#?x";
const char* const kAuth = "admin:p%40ss%3Aw%2Frd%23%3Fx@";

struct Request {
    std::string method, target, body, auth, content_type;
};

std::string json_value(const std::string& line, const char* key) {
    const std::string k = std::string("\"") + key + "\": \"";
    const std::size_t at = line.find(k);
    if (at == std::string::npos) return {};
    const std::size_t begin = at + k.size();
    return line.substr(begin, line.find('"', begin) - begin);
}

std::string unhex(const std::string& h) {
    std::string s;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) s += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return s;
}

// The requests that passed the stand-in's authentication, in order.
std::vector<Request> served(const Peer& p) {
    std::vector<Request> out;
    const std::string log = tst::read_file(p.log);
    for (std::size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = log.substr(at, end - at);
        Request r{json_value(line, "method"), json_value(line, "target"), unhex(json_value(line, "body_hex")),
                  json_value(line, "auth"), json_value(line, "content_type")};
        if (r.auth != "challenged") out.push_back(r);
    }
    return out;
}

std::size_t logged(const Peer& p) { return static_cast<std::size_t>(p.requests()); }

struct Query : InProcess {
    Query() { set("Brand", Variant(LONG(CB_HIKVISION))); }
    // OpenURL's text and GetLastError's code.
    std::pair<std::string, LONG> open(const std::string& url) {
        const std::string text = call_text("OpenURL", {Variant(url), Variant(LONG(0))});
        LONG code = 0, info = 0;
        IBrisel* b = nullptr;
        EXPECT_EQ(host.object()->QueryInterface(IBrisel::iid, reinterpret_cast<void**>(&b)), S_OK);
        if (b) {
            b->GetLastError(&code, &info);
            b->Release();
        }
        return {text, code};
    }
};

}  // namespace

TEST(Hikvision, TheQueryObjectRunsEveryCommandAgainstADigestCamera) {
    Peer cam("isapi_http.py", {"--auth", "digest", "--password", kPassword});
    Query q;
    const std::string video_out =
        "Video(videoInputChannelID=1,videoCodecType=%s,videoResolutionWidth=%w,videoResolutionHeight=%h,"
        "videoQualityControlType=%q,constantBitRate=%b,fixedQuality=%f,maxFrameRate=%r,keyFrameInterval=%g,"
        "BPFrameInterval=0,mirrorStatus=,rotationDegree=0)";
    auto video = [&](const char* codec, const char* w, const char* h, const char* qc, const char* b, const char* f,
                     const char* r, const char* g) {
        std::string s = video_out;
        for (auto [k, v] : {std::pair{"%s", codec}, {"%w", w}, {"%h", h}, {"%q", qc}, {"%b", b}, {"%f", f},
                            {"%r", r}, {"%g", g}})
            s.replace(s.find(k), 2, v);
        return s;
    };
    const std::string transport =
        "Transport(rtspPortNo=0,sourcePortNo=0,ControlProtocolList(ControlProtocol=,ControlProtocol=),Unicast=,"
        "Multicast(destIPAddress=239.1.2.3,destPortNo=8600))";
    struct Case {
        std::string command;
        std::vector<std::pair<std::string, std::string>> requests;  // method + target, body tree
        std::string reply;
        LONG code = 0;
    } cases[] = {
        {"/ISAPI/setpreset?id=4&camera=2&name=Door",
         {{"POST /ISAPI/PTZCtrl/channels/2/presets", "PTZPreset[1.0](enabled=true,id=4,presetName=Door)"}}, "OK"},
        {"/setpreset?id=4&ptzmode=1&name=Door",
         {{"PUT /PSIA/PTZ/channels/1/presets/4", "PTZPreset[1.0](enabled=true,id=4,presetName=Door)"}}, "OK"},
        {"/ISAPI/gotopreset?id=3", {{"PUT /ISAPI/PTZCtrl/channels/1/presets/3/goto", ""}}, "OK"},
        {"/ISAPI/delpreset?id=3&camera=2", {{"DELETE /ISAPI/PTZCtrl/channels/2/presets/3", ""}}, "OK"},
        {"/ISAPI/getpresets", {{"GET /ISAPI/PTZCtrl/channels/1/presets", ""}}, "1|Preset 1\r\n2|Preset 2\r\n"},
        {"/ISAPI/getposition?camera=2", {{"GET /ISAPI/PTZCtrl/channels/2/status", ""}}, "pan=1800\r\ntilt=45\r\nzoom=10"},
        {"/getposition?camera=2", {{"GET /PTZCtrl/channels/2/status", ""}}, "pan=1800\r\ntilt=45\r\nzoom=10"},
        {"/ISAPI/getposition?camera=2&ptzmode=1", {{"GET /PSIA/PTZ/channels/2/status", ""}}, "pan=1800\r\ntilt=45\r\nzoom=10"},
        {"/ISAPI/setposition?pan=900&tilt=-10&zoom=3",
         {{"PUT /ISAPI/PTZCtrl/channels/1/absolute", "PTZData[1.0](AbsoluteHigh(elevation=-10,azimuth=900,absoluteZoom=3))"}},
         "OK"},
        {"/ISAPI/continuousptz?pan=60&tilt=-60",
         {{"PUT /ISAPI/PTZCtrl/channels/1/continuous", "PTZData[1.0](pan=60,tilt=-60,zoom=0)"}}, "OK"},
        {"/ISAPI/clicktocenter?x=10",
         {{"PUT /ISAPI/PTZCtrl/channels/1/relative", "PTZData[1.0](Relative(positionX=10,positionY=127,relativeZoom=0))"}},
         "OK"},
        {"/ISAPI/setoutput?port=2&state=1", {{"PUT /ISAPI/System/IO/outputs/2/trigger", "IOPortData(outputState=high)"}}, "OK"},
        {"/setoutput?port=2", {{"PUT /IO/outputs/2/trigger", "IOPortData(outputState=low)"}}, "OK"},
        {"/ISAPI/getinput?port=1", {{"GET /ISAPI/System/IO/inputs/1/status", ""}}, "0"},
        {"/ISAPI/getinput?port=3", {{"GET /ISAPI/System/IO/inputs/3/status", ""}}, "1"},
        {"/getinput?port=3", {{"GET /IO/inputs/3/status", ""}}, "1"},
        {"/ISAPI/getmodel", {{"GET /ISAPI/System/deviceInfo", ""}}, "DS-2CD2142FWD-I"},
        {"/ISAPI/getmac", {{"GET /ISAPI/System/deviceInfo", ""}}, "44:19:b6:01:02:03"},
        {"/ISAPI/reboot", {{"PUT /ISAPI/System/reboot", ""}}, "OK"},
        {"/ISAPI/reset", {{"PUT /ISAPI/System/factoryDefault?mode=full", ""}}, "OK"},
        {"/ISAPI/resetnow?mode=basic", {{"PUT /ISAPI/System/factoryDefault?mode=basic", ""}}, "OK"},
        {"/ISAPI/setadminpwd?password=n3w!pass",
         {{"PUT /ISAPI/Security/users/1",
           "User(id=1,userName=admin,password=n3w!pass,priority=,ipAddress=,macAddress=,userLevel=)"}},
         "OK"},
        {"/ISAPI/getvideoconfig", {{"GET /ISAPI/Streaming/channels/1", ""}},
         "camera: 0\nchannel: 1\nvideocodec: H.264\nresolution: 1920x1080\nfps: 25\nbitrate: 4096\n"
         "bitratecontrol: VBR\ngovlen: 50\n"},
        {"/ISAPI/getvideoconfig?camera=1&coder=2", {{"GET /ISAPI/Streaming/channels/102", ""}},
         "camera: 1\nchannel: 2\nvideocodec: H.264\nresolution: 1920x1080\nfps: 25\nbitrate: 4096\n"
         "bitratecontrol: VBR\ngovlen: 50\n"},
        {"/ISAPI/setvideoconfig?camera=1&compression=30",
         {{"GET /ISAPI/Streaming/channels/101", ""},
          {"PUT /ISAPI/Streaming/channels/101",
           "StreamingChannel[1.0](id=101," + transport + "," +
               video("H.264", "1920", "1080", "VBR", "4096", "70", "2500", "50") + ",Audio=)"}},
         "OK"},
        {"/ISAPI/setvideoconfig?camera=1&coder=1&resolution=1280x720&brcontrol=CBR&fps=15&govlen=30&bitrate=2048"
         "&videocodec=MJPEG",
         {{"GET /ISAPI/Streaming/channels/101", ""},
          {"PUT /ISAPI/Streaming/channels/101",
           "StreamingChannel[1.0](id=101," + transport + "," +
               video("MJPEG", "1280", "720", "CBR", "2048", "60", "1500", "30") + ",Audio=)"}},
         "OK"},
        {"/ISAPI/getwirelesslist", {{"GET /ISAPI/Network/Interfaces/2/detectedWirelessList", ""}},
         "id: 1|mode: infrastructure|channel: 5|ssid: net1|speed: 54|signal: 89|security: WPA2-personal\n"
         "id: 2|mode: infrastructure|channel: 10|ssid: net2|speed: 54|signal: 88|security: WPA2-personal\n"},
        {"/ISAPI/getwireless", {{"GET /ISAPI/Network/Interfaces/2/wireless", ""}},
         "mode: infrastructure|channel: auto|ssid: office|security: WPA2-personal\n"},
        {"/ISAPI/getwirelessfoo", {{"GET /ISAPI/Network/Interfaces/2/wireless", ""}},
         "mode: infrastructure|channel: auto|ssid: office|security: WPA2-personal\n"},
        {"/ISAPI/setwireless?ssid=home&secmode=wep&key=0123456789",
         {{"PUT /ISAPI/Network/Interfaces/2/wireless",
           "Wireless[1.0](enabled=true,wirelessNetworkMode=infrastructure,channel=auto,ssid=home,wmmEnabled=false,"
           "WirelessSecurity(securityMode=WEP,WEP(authenticationType=open,defaultTransmitKeyIndex=1,wepKeyLength=64,"
           "keyType=HEX,EncryptionKeyList(encryptionKey=0123456789))))"}},
         "OK"},
        {"/ISAPI/setwireless?ssid=home&secmode=WEP&key=abcdefghijklm",
         {{"PUT /ISAPI/Network/Interfaces/2/wireless",
           "Wireless[1.0](enabled=true,wirelessNetworkMode=infrastructure,channel=auto,ssid=home,wmmEnabled=false,"
           "WirelessSecurity(securityMode=WEP,WEP(authenticationType=open,defaultTransmitKeyIndex=1,wepKeyLength=128,"
           "keyType=ASCII,EncryptionKeyList(encryptionKey=abcdefghijklm))))"}},
         "OK"},
        {"/ISAPI/setwireless?ssid=home&secmode=Disable",
         {{"PUT /ISAPI/Network/Interfaces/2/wireless",
           "Wireless[1.0](enabled=true,wirelessNetworkMode=infrastructure,channel=auto,ssid=home,wmmEnabled=false,"
           "WirelessSecurity(securityMode=disable))"}},
         "OK"},
        {"/ISAPI/setwireless?ssid=home&secmode=WPA2-personal&key=s3cret<&>",
         {{"PUT /ISAPI/Network/Interfaces/2/wireless",
           "Wireless[1.0](enabled=true,wirelessNetworkMode=infrastructure,channel=auto,ssid=home,wmmEnabled=false,"
           "WirelessSecurity(securityMode=WPA2-personal,WPA(algorithmType=TKIP/AES,sharedKey=s3cret<,wpaKeyLength=7)))"}},
         "OK"},
        // Keywords are case-sensitive: no command, one GET of the URL itself.
        {"/isapi/getposition?camera=2", {{"GET /isapi/getposition?camera=2", ""}}, "", -1},
        {"/plain", {{"GET /plain", ""}}, "plain reply"},
    };
    std::size_t seen = 0;
    for (const Case& k : cases) {
        const auto [text, code] = q.open(cam.url(k.command, kAuth));
        EXPECT_EQ(code, k.code) << k.command;
        EXPECT_EQ(text, k.reply) << k.command;
        const std::vector<Request> got = served(cam);
        ASSERT_EQ(got.size(), seen + k.requests.size()) << k.command;
        for (std::size_t i = 0; i < k.requests.size(); ++i) {
            const Request& r = got[seen + i];
            EXPECT_EQ(r.method + " " + r.target, k.requests[i].first) << k.command;
            EXPECT_EQ(r.auth, "digest") << k.command;
            EXPECT_EQ(xml_tree(r.body), k.requests[i].second) << k.command << "\n" << r.body;
            // An XML body says so; a request without a body carries no type.
            EXPECT_EQ(r.content_type, r.body.empty() ? "-" : "application/xml") << k.command;
            if (!k.requests[i].second.empty()) {
                EXPECT_EQ(r.body.rfind("<?xml", 0), std::string::npos) << "no declaration: " << r.body;
            }
        }
        seen = got.size();
    }
    // The credentials went to libcurl only: no target carries them.
    EXPECT_EQ(tst::read_file(cam.log).find("admin"), std::string::npos);
    EXPECT_EQ(tst::read_file(cam.log).find("p@ss"), std::string::npos);
}

TEST(Hikvision, FailuresReturnTheBaseResultAndLeaveTheEarlierReply) {
    struct Case {
        const char* fail;
        const char* command;
        int result;
        int status;
        const char* reply;      // the kept reply after the command
        std::size_t requests;   // served, the authentication's challenges aside
    } cases[] = {
        {"404", "/ISAPI/getmodel", -1, 404, "before", 1},
        {"500", "/ISAPI/reboot", -1, 500, "before", 1},
        {"401", "/ISAPI/getposition", -1, 401, "before", 1},
        {"close", "/ISAPI/getmodel", kErrConnectionAborted, 0, "before", 1},
        // The GET of "/setvideoconfig" fails: no PUT.
        {"500", "/ISAPI/setvideoconfig?fps=10", -1, 500, "before", 1},
        // Replies that are no XML or lack the elements read as defaults.
        {"notxml", "/ISAPI/getmodel", 0, 0, "", 1},
        {"notxml", "/ISAPI/getinput?port=1", 0, 0, "1", 1},
        {"notxml", "/ISAPI/getposition", 0, 0, "ERROR", 1},
        {"notxml", "/ISAPI/getpresets", 0, 0, "", 1},
        {"notxml", "/ISAPI/reboot", 0, 0, "", 1},
        // A channel without Video: nothing to show or change, no PUT.
        {"novideo", "/ISAPI/getvideoconfig", -1, 0, "ERROR", 1},
        {"novideo", "/ISAPI/setvideoconfig?fps=10", -1, 0, "ERROR", 1},
        // The fall-back GET reports its failure.
        {"404", "/other/thing", -1, 404, "ERROR", 1},
        {"close", "/other/thing", kErrConnectionAborted, 0, "ERROR", 1},
    };
    // One stand-in for each way of failing.
    std::map<std::string, std::unique_ptr<Peer>> cams;
    for (const Case& k : cases) {
        auto& cam = cams[k.fail];
        if (!cam)
            cam = std::make_unique<Peer>("isapi_http.py", std::vector<std::string>{"--auth", "digest", "--password",
                                                                                   kPassword, "--fail", k.fail,
                                                                                   "--fail-on", "/"});
        const std::size_t before = served(*cam).size();
        CHikvision h;
        h.SetReply("before");
        EXPECT_EQ(h.OpenURL(cam->url(k.command, kAuth).c_str(), 0, nullptr, 0), k.result) << k.fail << k.command;
        EXPECT_EQ(h.m_status.load(), k.status) << k.fail << k.command;
        EXPECT_EQ(reply_of(h), k.reply) << k.fail << k.command;
        EXPECT_EQ(served(*cam).size() - before, k.requests) << k.fail << k.command;
    }
    // A closed port: the connection error, the reply untouched.
    CHikvision h;
    h.SetReply("before");
    const tst::BoundTcpPort port;
    const std::string closed = "http://127.0.0.1:" + std::to_string(port.port());
    EXPECT_EQ(h.OpenURL((closed + "/ISAPI/getmodel").c_str(), 0, nullptr, 0), kErrCannotConnect);
    EXPECT_EQ(reply_of(h), "before");
}

TEST(Hikvision, ArgumentsAreRefusedOrDefaultedWithNothingSent) {
    Peer cam("isapi_http.py");
    CHikvision h;
    const std::string long_text(255, 'k'), too_long(256, 'k');
    struct Case {
        std::string command;
        int method;
        int result;
        std::string target;  // "" when nothing goes out
        std::string body;    // a part of the body
    } cases[] = {
        {"/ISAPI/getmodel", 2, -1, "", ""},
        {"/ISAPI/setadminpwd", 0, -1, "", ""},
        {"/ISAPI/setadminpwd?password=", 0, -1, "", ""},
        {"/ISAPI/setadminpwd?password=" + too_long, 0, -1, "", ""},
        {"/ISAPI/setadminpwd?password=" + long_text, 0, 0, "/ISAPI/Security/users/1", "<password>" + long_text + "</password>"},
        {"/ISAPI/setwireless?ssid=" + long_text + "&key=" + long_text, 0, 0, "/ISAPI/Network/Interfaces/2/wireless",
         "<sharedKey>" + long_text + "</sharedKey><wpaKeyLength>255</wpaKeyLength>"},
        {"/ISAPI/setwireless?secmode=wep&key=012345678g", 0, -1, "", ""},
        {"/ISAPI/setwireless?secmode=wep&key=0123", 0, -1, "", ""},
        {"/ISAPI/setwireless?secmode=wep&key=" + std::string(26, 'F'), 0, 0, "/ISAPI/Network/Interfaces/2/wireless",
         "<wepKeyLength>128</wepKeyLength><keyType>HEX</keyType>"},
        // Numbers keep the 31-character limit: a longer one is the default.
        {"/ISAPI/gotopreset?camera=" + std::string(31, '0') + "7&id=" + std::string(32, '5'), 0, 0,
         "/ISAPI/PTZCtrl/channels/1/presets/0/goto", ""},
        {"/ISAPI/gotopreset?camera=99999999999&id=-3", 0, 0, "/ISAPI/PTZCtrl/channels/2147483647/presets/-3/goto", ""},
        {"/ISAPI/getvideoconfig?camera=99999999999", 0, 0, "/ISAPI/Streaming/channels/214748364701", ""},
    };
    for (const Case& k : cases) {
        const std::size_t before = logged(cam);
        h.SetReply("before");
        EXPECT_EQ(h.OpenURL(cam.url(k.command).c_str(), k.method, nullptr, 0), k.result) << k.command;
        const std::vector<Request> got = served(cam);
        if (k.target.empty()) {
            EXPECT_EQ(logged(cam), before) << k.command;
            EXPECT_EQ(reply_of(h), "before") << k.command;
            continue;
        }
        ASSERT_EQ(got.size(), before + 1) << k.command;
        EXPECT_EQ(got.back().target, k.target) << k.command;
        std::string body = got.back().body;
        std::erase(body, '\n');
        EXPECT_NE(body.find(k.body), std::string::npos) << k.command << "\n" << body;
    }
    EXPECT_TRUE(IsHexString(""));
    EXPECT_TRUE(IsHexString("09afAF"));
    EXPECT_FALSE(IsHexString("0g"));
}

TEST(Hikvision, AnHttpsCommandUrlStaysHttps) {
    cvn::testpeers::Lighttpd www("admin", "pw", true);
    www.add_file("/ISAPI/System/deviceInfo",
                 "<DeviceInfo xmlns=\"http://www.hikvision.com/ver20/XMLSchema\"><model>TLS-CAM</model></DeviceInfo>");
    BriselTestTrustCertificates(www.ca_file().c_str());
    CHikvision h;
    const std::string url = "https://admin:p%40ss@127.0.0.1:" + std::to_string(www.port()) + "/ISAPI/getmodel";
    const int r = h.OpenURL(url.c_str(), 0, nullptr, 0);
    BriselTestTrustCertificates(nullptr);
    EXPECT_EQ(r, 0) << www.error_log();
    // The server speaks nothing but TLS.
    EXPECT_EQ(reply_of(h), "TLS-CAM");
    // Without trusting the test's certificate the request fails, never
    // falling back to plain HTTP.
    EXPECT_NE(h.OpenURL(url.c_str(), 0, nullptr, 0), 0);
}

TEST(Hikvision, CancelFromAnotherThreadEndsACommandWithTheBaseResult) {
    Peer cam("isapi_http.py", {"--auth", "digest", "--password", kPassword, "--slow", "5"});
    auto h = std::make_shared<CHikvision>();
    h->SetReply("before");
    int result = 0;
    std::thread worker([&, h] { result = h->OpenURL(cam.url("/ISAPI/setvideoconfig?fps=5", kAuth).c_str(), 0, nullptr, 0); });
    // Cancel once the GET has passed the authentication and waits.
    for (int i = 0; i < 100 && served(cam).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto t0 = std::chrono::steady_clock::now();
    h->Cancel();
    worker.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_EQ(result, kErrCancelled);
    EXPECT_EQ(reply_of(*h), "before");
    EXPECT_EQ(served(cam).size(), 1u) << "no PUT after the cancelled GET";
}
