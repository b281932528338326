/*
 * Turns a command path into one or two REST requests and a short text reply. OpenURL cracks the
 * URL into m_url, notes in m_isapi which interface is meant and runs the first matching entry of
 * kCommands. The handlers take their arguments from m_url's query, send through Send or Status,
 * parse the camera's XML from Reply and overwrite it with Answer. They rely on m_url and m_isapi
 * as set for the current command, so they may run only from OpenURL, under its request lock.
 */
#include "Hikvision.h"

#include "RESTDevice.h"
#include "RESTPTZ.h"
#include "RESTStreaming.h"
#include "RESTWireless.h"

#include <cvnkit/platform/trace.h>

#include <cvnkit/byteio.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace cvn::brisel {

using cvn::platform::trace;
using namespace resthikvision;

namespace {

constexpr int kGet = 0, kPut = 1, kPost = 2, kDelete = 3;
constexpr std::size_t kTextArgument = 255;

// atoi's reading (white space, sign, digits; none gives 0), clamped.
int to_int(const char* s, const char** end = nullptr) {
    char* e = nullptr;
    const long v = std::strtol(s, &e, 10);
    if (end) *end = e;
    if (e == s) return 0;
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

int clamp64(std::int64_t v) { return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v); }

}  // namespace

bool IsHexString(std::string_view text) {
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// The keyword is matched with its case, and its entry must be filled: a row left out while the
// size stays 20 would give a null keyword, which OpenURL hands to find.
const CHikvision::Command CHikvision::kCommands[20] = {
    {"/setpreset", &CHikvision::SetPreset},
    {"/gotopreset", &CHikvision::GotoPreset},
    {"/delpreset", &CHikvision::DelPreset},
    {"/getpresets", &CHikvision::GetPresets},
    {"/getposition", &CHikvision::GetPosition},
    {"/setposition", &CHikvision::SetPosition},
    {"/continuousptz", &CHikvision::ContinuousPtz},
    {"/clicktocenter", &CHikvision::ClickToCenter},
    {"/setoutput", &CHikvision::SetOutput},
    {"/getinput", &CHikvision::GetInput},
    {"/getmodel", &CHikvision::GetModel},
    {"/getmac", &CHikvision::GetMac},
    {"/reboot", &CHikvision::Reboot},
    {"/reset", &CHikvision::ResetDevice},
    {"/setadminpwd", &CHikvision::SetAdminPwd},
    {"/getvideoconfig", &CHikvision::GetVideoConfig},
    {"/setvideoconfig", &CHikvision::SetVideoConfig},
    {"/getwirelesslist", &CHikvision::GetWirelessList},
    {"/setwireless", &CHikvision::SetWireless},
    {"/getwireless", &CHikvision::GetWireless},
};

CHikvision::~CHikvision() { Cancel(); }

// Commands are accepted as GET only, whatever method the request to the camera then uses. A
// failing command leaves the earlier reply in place, whereas a failing plain GET replaces it with
// ERROR.
int CHikvision::OpenURL(const char* url, int method, const char* /*body*/, int /*length*/) {
    if (method != kGet || !url) return -1;
    std::lock_guard<std::mutex> req(m_requestLock);
    m_status = 0;
    // Escapes in the user name and password are decoded once here: they go
    // to libcurl as they are. The path keeps its escapes.
    if (!CrackURL(url, static_cast<int>(std::strlen(url)), ICU_ESCAPE, m_url)) {
        trace("Hikvision: command URL not usable\n");
        return -1;
    }
    // The keyword must stand at the start of the path or directly after "/ISAPI", which is 6
    // characters: in "/ISAPI/getmac" it is found at 6. A keyword further on does not count, and
    // the URL is then fetched as it is.
    m_isapi = m_url.path.rfind("/ISAPI", 0) == 0;
    const std::size_t at = m_isapi ? 6 : 0;
    for (const Command& k : kCommands) {
        if (m_url.path.find(k.keyword) != at) continue;
        trace("Hikvision: %s\n", k.keyword);
        return (this->*k.run)();
    }
    // No command: the URL as it stands, one GET.
    const int r = run(url, kGet, nullptr, 0);
    if (r != 0) SetReply("ERROR");
    return r;
}

// The default stands in for an absent or empty value only; a value without digits gives 0, so
// "x=abc" reads as 0 even where the default is 127.
int CHikvision::Number(const char* name, int def) const {
    const std::string v = GetQueryParam(m_url.path.c_str(), name);
    return v.empty() ? def : to_int(v.c_str());
}

std::string CHikvision::Text(const char* name) const {
    return GetQueryParam(m_url.path.c_str(), name, kTextArgument);
}

// A ptzmode other than 0 selects the PSIA path even when the command came with "/ISAPI". Otherwise
// camera 2 gives "/ISAPI/PTZCtrl/channels/2", or "/PTZCtrl/channels/2" without the flag.
std::string CHikvision::PtzBase() const {
    const std::string c = std::to_string(Number("camera", 1));
    if (Number("ptzmode", 0) != 0) return "/PSIA/PTZ/channels/" + c;
    return P() + "/PTZCtrl/channels/" + c;
}

// Works on a copy of m_url, so the host and the credentials carry over and the command's own path
// and query stay readable for later arguments. ToXML has to run before XML is read, and body must
// outlive the request, which gets a pointer into its text.
int CHikvision::Send(int method, const std::string& path, CRESTObject* body) {
    UrlComponents c = m_url;
    c.path = path;
    if (!body) return request(c, method, nullptr, 0);
    body->ToXML();
    const std::string& xml = body->XML();
    return request(c, method, xml.data(), static_cast<int>(xml.size()), "application/xml");
}

// Returns a copy, so the text being parsed does not depend on the stored reply, which Answer is
// about to replace.
std::string CHikvision::Reply() {
    std::string r;
    with_reply([&](const std::string& s) { r = s; });
    return r;
}

int CHikvision::Answer(std::string text) {
    SetReply(std::move(text));
    return 0;
}

// The result tells only whether the request succeeded. What the camera said about it is in the
// reply text, so 0 does not by itself mean that the change was accepted.
int CHikvision::Status(int method, const std::string& path, CRESTObject* body) {
    // Any failure is the result as it stands; the earlier reply stays.
    if (const int r = Send(method, path, body); r != 0) return r;
    CResponseStatus s;
    s.FromXML(Reply());
    return Answer(s.statusString);
}

int CHikvision::SetPreset() {
    const int id = Number("id", 0);
    CPTZPreset p;
    p.enabled = true;
    p.id = id;
    p.presetName = Text("name");
    // With ptzmode 0 the preset is posted to the collection and its number travels in the body
    // alone; otherwise it is put at the address of that number.
    if (Number("ptzmode", 0) == 0) return Status(kPost, PtzBase() + "/presets", &p);
    return Status(kPut, PtzBase() + "/presets/" + std::to_string(id), &p);
}

int CHikvision::GotoPreset() {
    return Status(kPut, PtzBase() + "/presets/" + std::to_string(Number("id", 0)) + "/goto");
}

int CHikvision::DelPreset() { return Status(kDelete, PtzBase() + "/presets/" + std::to_string(Number("id", 0))); }

int CHikvision::GetPresets() {
    if (const int r = Send(kGet, PtzBase() + "/presets"); r != 0) return r;
    CPTZPresetList list;
    list.FromXML(Reply());
    std::string text;
    // One line for each preset, such as "3|Gate" and CR LF; an empty list gives an empty reply
    // with result 0.
    for (const auto& p : list.PTZPreset) text += std::to_string(p->id) + "|" + p->presetName + "\r\n";
    return Answer(std::move(text));
}

int CHikvision::GetPosition() {
    if (const int r = Send(kGet, PtzBase() + "/status"); r != 0) return r;
    CPTZStatus s;
    s.FromXML(Reply());
    // A status without an absolute position is answered with the text ERROR but still with result
    // 0, so callers have to look at the text.
    if (!s.AbsoluteHigh) return Answer("ERROR");
    const CAbsoluteHigh& a = *s.AbsoluteHigh;
    return Answer("pan=" + std::to_string(a.azimuth) + "\r\ntilt=" + std::to_string(a.elevation) +
                  "\r\nzoom=" + std::to_string(a.absoluteZoom));
}

// An argument left out is sent as 0; it does not keep the camera's present value for that axis.
int CHikvision::SetPosition() {
    CPTZData d;
    d.AbsoluteHigh = std::make_unique<CAbsoluteHigh>();
    d.AbsoluteHigh->elevation = Number("tilt", 0);
    d.AbsoluteHigh->azimuth = Number("pan", 0);
    d.AbsoluteHigh->absoluteZoom = Number("zoom", 0);
    return Status(kPut, PtzBase() + "/absolute", &d);
}

int CHikvision::ContinuousPtz() {
    CPTZData d;
    d.pan = Number("pan", 0);
    d.tilt = Number("tilt", 0);
    d.zoom = Number("zoom", 0);
    return Status(kPut, PtzBase() + "/continuous", &d);
}

int CHikvision::ClickToCenter() {
    CPTZData d;
    d.Relative = std::make_unique<CRelative>();
    // A missing x or y is sent as 127, not as 0 like the other PTZ arguments.
    d.Relative->positionX = Number("x", 127);
    d.Relative->positionY = Number("y", 127);
    d.Relative->relativeZoom = Number("z", 0);
    return Status(kPut, PtzBase() + "/relative", &d);
}

// IO() differs from P() by "/System": port 1 is "/ISAPI/System/IO/outputs/1/trigger" with the flag
// and "/IO/outputs/1/trigger" without it. Any state other than 0 means high.
int CHikvision::SetOutput() {
    CIOPortData d;
    d.outputState = Number("state", 0) != 0 ? "high" : "low";
    return Status(kPut, IO() + "/IO/outputs/" + std::to_string(Number("port", 0)) + "/trigger", &d);
}

int CHikvision::GetInput() {
    if (const int r = Send(kGet, IO() + "/IO/inputs/" + std::to_string(Number("port", 0)) + "/status"); r != 0) return r;
    CIOPortStatus s;
    s.FromXML(Reply());
    // Only the exact word "inactive" reads as 0; any other state, an empty one included, reads as
    // 1.
    return Answer(s.ioState == "inactive" ? "0" : "1");
}

int CHikvision::GetModel() {
    if (const int r = Send(kGet, P() + "/System/deviceInfo"); r != 0) return r;
    CDeviceInfo d;
    d.FromXML(Reply());
    return Answer(d.model);
}

int CHikvision::GetMac() {
    if (const int r = Send(kGet, P() + "/System/deviceInfo"); r != 0) return r;
    CDeviceInfo d;
    d.FromXML(Reply());
    return Answer(d.macAddress);
}

int CHikvision::Reboot() { return Status(kPut, P() + "/System/reboot"); }

int CHikvision::ResetDevice() {
    std::string mode = Text("mode");
    if (mode.empty()) mode = "full";
    return Status(kPut, P() + "/System/factoryDefault?mode=" + mode);
}

int CHikvision::SetAdminPwd() {
    CUser u;
    u.password = Text("password");
    // An empty administrator password is never set (an absent or overlong
    // argument reads as empty).
    if (u.password.empty()) {
        trace("Hikvision: /setadminpwd without a password refused\n");
        return -1;
    }
    // The id in the body and the one in the path name the same account and have to be changed
    // together.
    u.id = 1;
    u.userName = "admin";
    return Status(kPut, P() + "/Security/users/1", &u);
}

namespace {

// Camera 1 with coder 2 gives channel 102, which GetVideoConfig splits again with / 100 and % 100.
// The product is formed in 64 bits because a large camera number would overflow int.
std::string channel_path(const std::string& p, int camera, int coder) {
    return p + "/Streaming/channels/" + std::to_string(static_cast<std::int64_t>(camera) * 100 + coder);
}

}  // namespace

int CHikvision::GetVideoConfig() {
    if (const int r = Send(kGet, channel_path(P(), Number("camera", 0), Number("coder", 1))); r != 0) return r;
    CStreamingChannel ch;
    ch.FromXML(Reply());
    if (!ch.Video) {
        trace("Hikvision: channel reply without a Video element\n");
        SetReply("ERROR");
        return -1;
    }
    const CVideo& v = *ch.Video;
    // The frame rate is held in hundredths: 2500 is reported as 25, and 1250 as 12 because the
    // division drops the rest.
    return Answer("camera: " + std::to_string(ch.id / 100) + "\nchannel: " + std::to_string(ch.id % 100) +
                  "\nvideocodec: " + v.videoCodecType + "\nresolution: " + std::to_string(v.videoResolutionWidth) + "x" +
                  std::to_string(v.videoResolutionHeight) + "\nfps: " + std::to_string(v.maxFrameRate / 100) +
                  "\nbitrate: " + std::to_string(v.constantBitRate) + "\nbitratecontrol: " + v.videoQualityControlType +
                  "\ngovlen: " + std::to_string(v.keyFrameInterval) + "\n");
}

// Reads the channel first, changes the named fields in that object and puts it back, so that
// settings not named in the command return with the values just read. Arguments that are absent,
// zero or not recognised change nothing.
int CHikvision::SetVideoConfig() {
    const std::string path = channel_path(P(), Number("camera", 0), Number("coder", 1));
    int width = 0, height = 0;
    {
        const std::string res = Text("resolution");
        const char* end = nullptr;
        // For "1280x720" the number ends at the x, and the height is read from the character after
        // it. "1280" alone leaves height 0, and the size is then not touched. end points into res,
        // hence the common block.
        const int w = to_int(res.c_str(), &end);
        if (end != res.c_str()) {
            width = w;
            if (*end == 'x') height = to_int(end + 1);
        }
    }
    const std::string brcontrol = Text("brcontrol"), codec = Text("videocodec");
    const int fps = Number("fps", 0), govlen = Number("govlen", 0), bitrate = Number("bitrate", 0),
              compression = Number("compression", 0);

    if (const int r = Send(kGet, path); r != 0) return r;
    CStreamingChannel ch;
    ch.FromXML(Reply());
    // Without the Video element there is nothing to change: no PUT.
    if (!ch.Video) {
        trace("Hikvision: channel reply without a Video element; nothing sent\n");
        SetReply("ERROR");
        return -1;
    }
    CVideo& v = *ch.Video;
    if (width > 0 && height > 0) {
        v.videoResolutionWidth = width;
        v.videoResolutionHeight = height;
    }
    if (iequals(brcontrol, "cbr")) v.videoQualityControlType = "CBR";
    if (iequals(brcontrol, "vbr")) v.videoQualityControlType = "VBR";
    // 30 frames per second become 3000. The product is formed in 64 bits and clamped, since a
    // large fps would overflow int.
    if (fps > 0) v.maxFrameRate = clamp64(static_cast<std::int64_t>(fps) * 100);
    if (govlen > 0) v.keyFrameInterval = govlen;
    // Set on each change, whatever the arguments say.
    v.BPFrameInterval = 0;
    if (bitrate > 0) v.constantBitRate = bitrate;
    // The two scales run in opposite directions: compression 30 becomes quality 70.
    if (compression > 0) v.fixedQuality = 100 - compression;
    if (iequals(codec, "h264")) v.videoCodecType = "H.264";
    if (iequals(codec, "mjpeg")) v.videoCodecType = "MJPEG";
    return Status(kPut, path, &ch);
}

int CHikvision::GetWirelessList() {
    if (const int r = Send(kGet, P() + "/Network/Interfaces/2/detectedWirelessList"); r != 0) return r;
    CAccessPointList list;
    list.FromXML(Reply());
    std::string text;
    for (const auto& a : list.accessPoint)
        text += "id: " + std::to_string(a->id) + "|mode: " + a->wirelessNetworkMode + "|channel: " + a->channel +
                "|ssid: " + a->ssid + "|speed: " + std::to_string(a->speed) +
                "|signal: " + std::to_string(a->signalStrength) + "|security: " + a->securityMode + "\n";
    return Answer(std::move(text));
}

int CHikvision::SetWireless() {
    CWireless w;
    w.enabled = true;
    w.wirelessNetworkMode = "infrastructure";
    w.channel = "auto";
    w.ssid = Text("ssid");
    w.wmmEnabled = false;
    const std::string mode = Text("secmode"), key = Text("key");
    CWirelessSecurity& s = w.WirelessSecurity;
    if (iequals(mode, "WEP")) {
        s.securityMode = "WEP";
        s.WEP.authenticationType = "open";
        s.WEP.defaultTransmitKeyIndex = 1;
        s.WEP.EncryptionKeyList.encryptionKey = key;
        // A WEP key is 40 or 104 secret bits, named 64 or 128 with the 24-bit initialisation
        // vector. That is 5 or 13 characters as text, or 10 or 26 hexadecimal digits. Other keys
        // are refused before anything is sent.
        if (key.size() == 5 || key.size() == 13) {
            s.WEP.wepKeyLength = key.size() == 5 ? 64 : 128;
            s.WEP.keyType = "ASCII";
        } else if ((key.size() == 10 || key.size() == 26) && IsHexString(key)) {
            s.WEP.wepKeyLength = key.size() == 10 ? 64 : 128;
            s.WEP.keyType = "HEX";
        } else {
            trace("Hikvision: WEP key of %zu characters refused\n", key.size());
            return -1;
        }
    } else if (iequals(mode, "disable")) {
        s.securityMode = "disable";
    } else {
        // Any other mode goes out as the caller wrote it, with the key as a WPA shared key and its
        // length counted in characters.
        s.securityMode = mode;
        s.WPA.algorithmType = "TKIP/AES";
        s.WPA.sharedKey = key;
        s.WPA.wpaKeyLength = static_cast<int>(key.size());
    }
    return Status(kPut, P() + "/Network/Interfaces/2/wireless", &w);
}

int CHikvision::GetWireless() {
    if (const int r = Send(kGet, P() + "/Network/Interfaces/2/wireless"); r != 0) return r;
    CWireless w;
    w.FromXML(Reply());
    return Answer("mode: " + w.wirelessNetworkMode + "|channel: " + w.channel + "|ssid: " + w.ssid +
                  "|security: " + w.WirelessSecurity.securityMode + "\n");
}

}  // namespace cvn::brisel
