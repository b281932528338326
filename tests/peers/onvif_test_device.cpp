// An ONVIF device for the client's tests: a real gSOAP server, its skeleton
// generated from the same service header as the client's stubs. One thread
// per connection; every request that passes the credential check is logged
// as one line "Operation name=value ...".
//
//   onvif_test_device --port P [--port-file F] --log FILE --stream-url URL
//                     [--user U --password P] [--digest [--nonce-uses N]]
//                     [--clock-offset S] [--media-port P --media-port-file F]
//                     [--xaddr-host H] [--ipv6] [--slow]
//
// The device has two video sources and three profiles: "main" (source
// "cam1", H.264 320x240, with PTZ), "mobile" (cam1, JPEG 160x120) and
// "second" (cam2, H.264 640x480). GetStreamUri answers URL for every
// profile. Port 0 lets the system pick; the port listened on goes to the
// port file.
//
// Credentials, with --user:
//   - by default every request but GetSystemDateAndTime (which ONVIF lets
//     through before authentication) needs a WS-Security UsernameToken whose
//     digest matches, else it gets the sender fault ter:NotAuthorized;
//   - --digest asks for HTTP Digest instead (RFC 7616: MD5, qop=auth, the nc
//     of a nonce counting up) and ignores the token: 401 with a challenge
//     for a request without one or with a wrong one; a nonce serves
//     --nonce-uses requests (0: any number), then the answer is a challenge
//     with stale=true and a new nonce.
// Clock: the device answers GetSystemDateAndTime with 2024-02-29 13:05:09
// and does not check the token's time, unless --clock-offset S gives it a
// clock S seconds off the host's: then it answers that clock, refuses a
// token whose Created is more than 5 s off it (ter:NotAuthorized) and
// SetSystemDateAndTime (Manual) sets it.
// --media-port: the media and PTZ services answer on a second port (which
// GetCapabilities names), and only there; the device service only on the
// first. --xaddr-host: GetCapabilities names that host (a device behind
// NAT) instead of 127.0.0.1.
// --ipv6: both ports listen on [::1] instead, and the XAddrs name [::1].
// Video encoder configurations are the device's state: each carries a
// multicast configuration, the session time-out PT5S, the H.264 profile
// Baseline and an extension element of a maker's namespace
// (<vnd:Smart xmlns:vnd="urn:example:vendor">on</vnd:Smart>, its prefix
// declared on the envelope only). SetVideoEncoderConfiguration refuses a
// configuration without tt:Multicast or SessionTimeout (the schema requires
// both) and logs every field it applied.
// --slow accepts connections and never answers.
#include "device_token.h"
#include "onvifH.h"
#include "wsse.h"
#include "soap_loopback.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

// Shared by the table that declares the prefix and by the code that writes and recognises the
// vendor element; they must agree for the element to survive a round trip.
constexpr const char* kVendorNamespace = "urn:example:vendor";

// The services' namespaces and those of the UsernameToken header.
// The runtime's default table, so every context of the device has it.
struct Namespace namespaces[] = {
    {"SOAP-ENV", "http://www.w3.org/2003/05/soap-envelope", "http://schemas.xmlsoap.org/soap/envelope/", nullptr},
    {"SOAP-ENC", "http://www.w3.org/2003/05/soap-encoding", "http://schemas.xmlsoap.org/soap/encoding/", nullptr},
    {"xsi", "http://www.w3.org/2001/XMLSchema-instance", "http://www.w3.org/*/XMLSchema-instance", nullptr},
    {"xsd", "http://www.w3.org/2001/XMLSchema", "http://www.w3.org/*/XMLSchema", nullptr},
    {"wsse", cvn::oskel::kWsseNamespace, nullptr, nullptr},
    {"wsu", cvn::oskel::kWsuNamespace, nullptr, nullptr},
    {"tt", "http://www.onvif.org/ver10/schema", nullptr, nullptr},
    {"tds", "http://www.onvif.org/ver10/device/wsdl", nullptr, nullptr},
    {"trt", "http://www.onvif.org/ver10/media/wsdl", nullptr, nullptr},
    {"tptz", "http://www.onvif.org/ver20/ptz/wsdl", nullptr, nullptr},
    {"ter", "http://www.onvif.org/ver10/error", nullptr, nullptr},
    {"vnd", kVendorNamespace, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr}};

using namespace onvif;

namespace {

// Filled by main before a port is opened. After that only clockOffset changes, in
// SetSystemDateAndTime, which is why it is read and written under stateLock.
struct Options {
    int port = 0, mediaPort = -1;  // -1: no second port
    std::string portFile, mediaPortFile, log, streamUrl, user, password, xaddrHost;
    bool slow = false, digest = false, clock = false, ipv6 = false;
    int nonceUses = 0;
    long long clockOffset = 0;
} opt;

// Sent in the challenge and hashed into the expected response, so both have to use this one value.
constexpr const char* kRealm = "onvif test device";
// The limit is inclusive: a token 5 s off the device clock passes, one 6 s off is refused.
constexpr long long kClockSlackSeconds = 5;

// Not recursive: log_line, device_now, fresh_nonce and encoder take it themselves, so none of them
// may be called while it is held.
std::mutex stateLock;  // guards the log file, the presets, the encoders, the nonces and the clock
std::map<std::string, std::string> presets = {{"1", "Home"}, {"2", "Door"}};
// Follows the two built-in presets, so the first one created without a token becomes "3".
int nextPreset = 3;
// Written when a listener comes up and read by the connection threads. They hold the real ports,
// which differ from the options when port 0 was asked for.
std::atomic<int> boundPort{0}, boundMediaPort{0};

// Opens and closes the file for every line, so a test reading the log while the device runs finds
// each finished request. The lock keeps lines of parallel connections apart. If the file cannot be
// opened, the line is dropped.
void log_line(const std::string& line) {
    std::lock_guard l(stateLock);
    if (FILE* f = std::fopen(opt.log.c_str(), "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

// Copies v into memory owned by the context, which lives on after the handler returns, until the
// answer has been written. Optional schema strings are pointers and need this.
std::string* text(struct soap* s, const std::string& v) {
    std::string* t = soap_new_std__string(s);
    *t = v;
    return t;
}

// ---- the clock --------------------------------------------------------

long long device_now() {
    // The offset may be changed by a SetSystemDateAndTime on another connection.
    std::lock_guard l(stateLock);
    return static_cast<long long>(std::time(nullptr)) + opt.clockOffset;
}

// "YYYY-MM-DDThh:mm:ss" with an optional fraction and "Z"; -1 otherwise.
long long parse_created(const std::string& t) {
    std::tm tm{};
    char z = 0;
    // Six fields are enough. The seventh conversion takes whatever character follows the seconds,
    // so a fraction is dropped: 13:05:09.750Z reads as 13:05:09.
    if (std::sscanf(t.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec, &z) < 6)
        return -1;
    // std::tm counts years from 1900 and months from 0: 2024-02 becomes 124 and 1.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // timegm reads the fields as UTC; mktime would apply the host's time zone and shift the
    // result.
    return static_cast<long long>(timegm(&tm));
}

// ---- HTTP Digest (RFC 7616) -------------------------------------------

// The Authorization header of the request being served, and the challenge
// its answer carries (one connection per thread, one request each).
thread_local std::string requestAuthorization;
thread_local std::string answerChallenge;
// The runtime's own header callbacks, saved by main before it installs the hooks below, which pass
// their work on to them.
int (*parseHeader)(struct soap*, const char*, const char*) = nullptr;
int (*postHeader)(struct soap*, const char*, const char*) = nullptr;

// Notes the credentials for check_digest and still hands every header to the runtime, which needs
// them to read the request.
int parse_header_hook(struct soap* s, const char* key, const char* value) {
    if (key && value && strcasecmp(key, "Authorization") == 0) requestAuthorization = value;
    return parseHeader(s, key, value);
}

// gSOAP writes "WWW-Authenticate: Basic realm=..." for a 401; ours is a
// Digest challenge.
int post_header_hook(struct soap* s, const char* key, const char* value) {
    // Replaces the value only if this thread has a challenge ready; other headers pass unchanged.
    if (key && strcasecmp(key, "WWW-Authenticate") == 0 && !answerChallenge.empty())
        return postHeader(s, key, answerChallenge.c_str());
    return postHeader(s, key, value);
}

// Gives 32 lower-case hex digits, the form in which Digest hashes are both compared and hashed
// again.
std::string md5hex(const std::string& text) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), d, &n, EVP_md5(), nullptr);
    std::string out;
    char hex[3];
    for (unsigned int i = 0; i < n; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", d[i]);
        out += hex;
    }
    return out;
}

// Both fields move only when a request is accepted. lastNc starts at 0, so the first nc of a new
// nonce, 1, counts as higher.
struct NonceState {
    int uses = 0;
    unsigned long lastNc = 0;
};
// Entries are not removed: a used-up nonce must still be known, so that it is answered with
// stale=true and not as a foreign one.
std::map<std::string, NonceState> nonces;

// Turns 16 random bytes into 32 hex digits and registers the nonce before the client can see it;
// check_digest refuses a nonce that is not in the map.
std::string fresh_nonce() {
    unsigned char raw[16];
    RAND_bytes(raw, sizeof raw);
    std::string n;
    char hex[3];
    for (unsigned char b : raw) {
        std::snprintf(hex, sizeof hex, "%02x", b);
        n += hex;
    }
    std::lock_guard l(stateLock);
    nonces[n] = NonceState{};
    return n;
}

// name="value" and name=value pairs of an Authorization value.
std::map<std::string, std::string> digest_fields(const std::string& value) {
    std::map<std::string, std::string> out;
    // Skips the scheme name. A value without a space gives an empty map.
    std::size_t i = value.find(' ');
    while (i != std::string::npos && i < value.size()) {
        while (i < value.size() && (value[i] == ' ' || value[i] == ',')) ++i;
        const std::size_t eq = value.find('=', i);
        if (eq == std::string::npos) break;
        const std::string name = value.substr(i, eq - i);
        std::string v;
        i = eq + 1;
        if (i < value.size() && value[i] == '"') {
            // Inside quotes a comma belongs to the value, and a backslash makes the next character
            // literal, so \" does not end it.
            for (++i; i < value.size() && value[i] != '"'; ++i) {
                if (value[i] == '\\' && i + 1 < value.size()) ++i;
                v += value[i];
            }
            ++i;
        } else {
            // An unquoted value, such as nc=00000001, ends at the next comma. Without one, i
            // becomes npos and the outer loop stops.
            const std::size_t end = value.find(',', i);
            v = value.substr(i, end == std::string::npos ? std::string::npos : end - i);
            i = end;
        }
        out[name] = v;
    }
    return out;
}

// Prepares the 401 answer: the challenge waits in answerChallenge until post_header_hook puts it
// into the WWW-Authenticate header. Each call issues a new nonce. The caller must return the 401
// up to the runtime, and must not hold stateLock, because logging and fresh_nonce both take it.
int challenge(struct soap* s, const char* op, const char* why, bool stale) {
    log_line(std::string(stale ? "Stale" : "Challenged") + " op=" + op + " " + why);
    answerChallenge = std::string("Digest realm=\"") + kRealm + "\", qop=\"auth\", algorithm=MD5, nonce=\"" +
                      fresh_nonce() + "\", opaque=\"0pq\"" + (stale ? ", stale=true" : "");
    s->authrealm = kRealm;
    return 401;
}

// Checks in a fixed order: nonce known, digest right, nc rising, uses left. stale=true therefore
// goes only to a client that has proved the password and merely needs a new nonce.
int check_digest(struct soap* s, const char* op) {
    // Empties the thread's copy, so credentials cannot carry over to a later request that brings
    // none.
    const std::string value = std::exchange(requestAuthorization, std::string());
    if (value.rfind("Digest ", 0) != 0) return challenge(s, op, "reason=none", false);
    auto f = digest_fields(value);
    // nc is hexadecimal: 0000000a is 10. A missing nc reads as 0, which is not above lastNc and so
    // counts as a repeat. Looking up a missing field yields an empty string here and below.
    const unsigned long nc = std::strtoul(f["nc"].c_str(), nullptr, 16);
    bool known = false, used = false, replay = false;
    {
        // Only the findings are taken under the lock; the challenges come after its release.
        std::lock_guard l(stateLock);
        auto it = nonces.find(f["nonce"]);
        known = it != nonces.end();
        if (known) {
            // With --nonce-uses 2 the third request on a nonce finds uses at 2 and is told that
            // the nonce is stale. A limit of 0 switches this off.
            used = opt.nonceUses > 0 && it->second.uses >= opt.nonceUses;
            replay = nc <= it->second.lastNc;
        }
    }
    if (!known) return challenge(s, op, "reason=nonce", false);
    const std::string ha1 = md5hex(opt.user + ":" + kRealm + ":" + opt.password);
    // SOAP calls arrive as POST, so the method is fixed in the hash.
    const std::string ha2 = md5hex(std::string("POST:") + f["uri"]);
    // Uses nc exactly as the client wrote it, leading zeros included, because the client hashed
    // that text and not the number.
    const std::string want = md5hex(ha1 + ":" + f["nonce"] + ":" + f["nc"] + ":" + f["cnonce"] + ":auth:" + ha2);
    // Comparing uri with the request's own path stops a digest made for one service path from
    // being accepted on another.
    if (f["username"] != opt.user || f["realm"] != kRealm || f["qop"] != "auth" || f["opaque"] != "0pq" ||
        f["uri"] != s->path || f["response"] != want || f["cnonce"].size() < 8)
        return challenge(s, op, "reason=digest", false);
    if (replay) return challenge(s, op, "reason=nc", false);
    if (used) return challenge(s, op, "reason=used", true);
    {
        std::lock_guard l(stateLock);
        // Recorded only now, so a refused request neither uses up the nonce nor moves its counter.
        NonceState& n = nonces[f["nonce"]];
        ++n.uses;
        n.lastNc = nc;
    }
    log_line("Digest op=" + std::string(op) + " nc=" + f["nc"]);
    return SOAP_OK;
}

// ---- the UsernameToken (WSS UsernameToken Profile 1.0, PasswordDigest) ---

int check_token(struct soap* s, const char* op) {
    // token_of also detaches the request's header, so this happens once per request and before a
    // fault is written.
    const DeviceToken t = token_of(s);
    bool ok = t.present && t.user == opt.user && t.type == cvn::oskel::kPasswordDigestType;
    if (ok) {
        // The nonce travels as Base64, but the digest is made over its decoded bytes, together
        // with the Created text as sent and the password. A nonce that decodes to nothing is
        // refused.
        const std::string nonce = cvn::oskel::Base64Decode(t.nonce);
        ok = !nonce.empty() && t.digest == cvn::oskel::PasswordDigest(nonce, t.created, opt.password);
    }
    if (!ok) {
        log_line(std::string("Refused op=") + op + " user=" + (t.present ? t.user : std::string("(none)")));
        return soap_sender_fault_subcode(s, "ter:NotAuthorized", "Sender not authorized", nullptr);
    }
    // Runs only after the digest has matched, so a time refusal means that the password was right.
    if (opt.clock) {
        const long long created = parse_created(t.created), now = device_now();
        // A Created that cannot be parsed gives -1 and is refused. With an offset of 3600, a
        // client that stamps its tokens with the host's time is an hour off and fails here.
        if (created < 0 || std::llabs(created - now) > kClockSlackSeconds) {
            log_line(std::string("Refused op=") + op + " reason=time created=" + t.created);
            return soap_sender_fault_subcode(s, "ter:NotAuthorized", "The message has expired", nullptr);
        }
    }
    return SOAP_OK;
}

// Which listener a request came in on.
bool on_media_port(struct soap* s) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    // With --ipv6 the address is cut to the size of sockaddr_in, but the port lies at the same
    // place in both structures. A failed call counts as the first port.
    if (::getsockname(s->socket, reinterpret_cast<sockaddr*>(&a), &len) != 0) return false;
    return ntohs(a.sin_port) == boundMediaPort.load();
}

// PTZ handlers use kMediaService as well, since both share the second port. kOpen skips the port
// check and the credentials.
enum Service { kDeviceService, kMediaService, kOpen };

// The gate in front of every handler. The port is checked first, so a request to the wrong port is
// refused even with good credentials. A result other than SOAP_OK has to become the handler's own
// result.
int authorize(struct soap* s, const char* op, Service service) {
    // True when the request came in on the media port but is not for a media service, or the
    // reverse.
    if (opt.mediaPort >= 0 && service != kOpen && on_media_port(s) != (service == kMediaService)) {
        log_line(std::string("Refused op=") + op + " reason=port");
        return soap_sender_fault_subcode(s, "ter:ActionNotSupported", "Not on this port", nullptr);
    }
    if (opt.user.empty() || service == kOpen) {
        token_of(s);  // the answer carries no header
        return SOAP_OK;
    }
    if (opt.digest) {
        // Called only to detach the header; its token is ignored in this mode.
        token_of(s);
        return check_digest(s, op);
    }
    return check_token(s, op);
}

// ---- the encoder configurations -------------------------------------------

struct ProfileRow {
    const char* token;
    const char* source;
    const char* encoding;
    int width, height;
    bool ptz;
};
// Order matters: GetVideoSources picks rows 0 and 2 by index. Each token with "enc-" in front is
// the key of that profile's encoder.
const ProfileRow kProfiles[] = {
    {"main", "cam1", "H264", 320, 240, true},
    {"mobile", "cam1", "JPEG", 160, 120, false},
    {"second", "cam2", "H264", 640, 480, false},
};

// What the device remembers of one configuration, as plain values apart from any request's memory.
// h264, multicast and a non-empty extension decide whether the matching optional elements are
// sent.
struct Encoder {
    std::string token, name, encoding = "H264", h264Profile, sessionTimeout = "PT5S";
    int useCount = 1, width = 0, height = 0, fps = 25, interval = 1, bitrate = 2048, govlen = 30;
    float quality = 4;
    bool h264 = false, multicast = true, autoStart = false;
    std::string group = "239.0.1.2";
    int groupPort = 0, ttl = 5;
    std::string extension = "on";  // text of vnd:Smart; empty: none
};
// Builds enc-main, enc-mobile and enc-second from the table above. The JPEG one gets a profile
// name too, but with h264 false it is not sent.
std::map<std::string, Encoder> encoders = [] {
    std::map<std::string, Encoder> m;
    for (const ProfileRow& r : kProfiles) {
        Encoder e;
        e.token = std::string("enc-") + r.token;
        e.name = r.token;
        e.encoding = r.encoding;
        e.width = r.width;
        e.height = r.height;
        e.h264 = std::strcmp(r.encoding, "H264") == 0;
        e.h264Profile = "Baseline";
        m[e.token] = e;
    }
    return m;
}();

// Copies the state under the lock, then builds the answer in the context's memory without it. An
// unknown token makes at() throw, so callers pass a profile's own token or check first.
tt__VideoEncoderConfiguration* encoder(struct soap* s, const std::string& token) {
    Encoder e;
    {
        std::lock_guard l(stateLock);
        e = encoders.at(token);
    }
    auto* v = soap_new_tt__VideoEncoderConfiguration(s);
    v->token = e.token;
    // A null pointer leaves an optional element out of the answer.
    v->GuaranteedFrameRate = nullptr;
    v->Name = e.name;
    v->UseCount = e.useCount;
    v->Encoding = e.encoding;
    v->Resolution = soap_new_tt__VideoResolution(s);
    v->Resolution->Width = e.width;
    v->Resolution->Height = e.height;
    v->Quality = e.quality;
    v->RateControl = soap_new_tt__VideoRateControl(s);
    v->RateControl->FrameRateLimit = e.fps;
    v->RateControl->EncodingInterval = e.interval;
    v->RateControl->BitrateLimit = e.bitrate;
    v->MPEG4 = nullptr;
    v->H264 = nullptr;
    if (e.h264) {
        v->H264 = soap_new_tt__H264Configuration(s);
        v->H264->GovLength = e.govlen;
        v->H264->H264Profile = e.h264Profile;
    }
    v->Multicast = nullptr;
    if (e.multicast) {
        v->Multicast = soap_new_tt__MulticastConfiguration(s);
        v->Multicast->Address = soap_new_tt__IPAddress(s);
        v->Multicast->Address->Type = "IPv4";
        v->Multicast->Address->IPv4Address = text(s, e.group);
        v->Multicast->Address->IPv6Address = nullptr;
        v->Multicast->Port = e.groupPort;
        v->Multicast->TTL = e.ttl;
        v->Multicast->AutoStart = e.autoStart;
    }
    v->SessionTimeout = text(s, e.sessionTimeout);
    if (!e.extension.empty()) {
        soap_dom_element* x = soap_elt_new(s, kVendorNamespace, "vnd:Smart");
        // Duplicated into the context's memory because e ends with this function, while the
        // element is written out later.
        soap_elt_text(x, soap_strdup(s, e.extension.c_str()));
        v->__any.push_back(*x);
    }
    return v;
}

// Gives the address a client should use, built from the port really listened on. Without a second
// port the media services share the first.
std::string service_url(const char* path, bool media) {
    const int port = media && opt.mediaPort >= 0 ? boundMediaPort.load() : boundPort.load();
    return "http://" + opt.xaddrHost + ":" + std::to_string(port) + path;
}

}  // namespace

namespace onvif {

// Leaves the handler at once with the refusal. It stands first in each handler, so the operation's
// own log line appears only for requests that were let through. It expects the context to be
// called s.
#define CHECK(op, service)                                   \
    if (int r_ = authorize(s, op, service); r_ != SOAP_OK) \
        return r_;

int __tds__GetCapabilities(struct soap* s, _tds__GetCapabilities*, _tds__GetCapabilitiesResponse& resp) {
    CHECK("GetCapabilities", kDeviceService);
    log_line("GetCapabilities");
    resp.Capabilities = soap_new_tt__Capabilities(s);
    resp.Capabilities->Device = soap_new_tt__DeviceCapabilities(s);
    resp.Capabilities->Device->XAddr = service_url("/onvif/device_service", false);
    resp.Capabilities->Media = soap_new_tt__MediaCapabilities(s);
    // Not the usual path: the client must follow what the device says.
    resp.Capabilities->Media->XAddr = service_url("/onvif/Media", true);
    // PTZ is announced on the media port, which matches the check in its handlers.
    resp.Capabilities->PTZ = soap_new_tt__PTZCapabilities(s);
    resp.Capabilities->PTZ->XAddr = service_url("/onvif/PTZ", true);
    return SOAP_OK;
}

int __tds__GetDeviceInformation(struct soap* s, _tds__GetDeviceInformation*, _tds__GetDeviceInformationResponse& resp) {
    CHECK("GetDeviceInformation", kDeviceService);
    log_line("GetDeviceInformation");
    resp.Manufacturer = "Corvane";
    resp.Model = "TestDome 2";
    resp.FirmwareVersion = "1.0";
    resp.SerialNumber = "0001";
    resp.HardwareId = "TD2";
    return SOAP_OK;
}

int __tds__GetNetworkInterfaces(struct soap* s, _tds__GetNetworkInterfaces*, _tds__GetNetworkInterfacesResponse& resp) {
    CHECK("GetNetworkInterfaces", kDeviceService);
    log_line("GetNetworkInterfaces");
    auto* n = soap_new_tt__NetworkInterface(s);
    n->token = "eth0";
    n->Enabled = true;
    n->Info = soap_new_tt__NetworkInterfaceInfo(s);
    n->Info->Name = text(s, "eth0");
    n->Info->HwAddress = "00:40:8c:12:34:56";
    resp.NetworkInterfaces.push_back(n);
    return SOAP_OK;
}

int __tds__SystemReboot(struct soap* s, _tds__SystemReboot*, _tds__SystemRebootResponse& resp) {
    CHECK("SystemReboot", kDeviceService);
    // Logged and answered only: the device goes on running and keeps its state.
    log_line("SystemReboot");
    resp.Message = "Rebooting in 30 seconds";
    return SOAP_OK;
}

int __tds__GetSystemDateAndTime(struct soap* s, _tds__GetSystemDateAndTime*, _tds__GetSystemDateAndTimeResponse& resp) {
    // Open to all, so that a client can learn the device's clock before it has to stamp a token
    // with a time the device accepts.
    CHECK("GetSystemDateAndTime", kOpen);
    log_line("GetSystemDateAndTime");
    std::tm tm{};
    if (opt.clock) {
        // device_now counts seconds in UTC, and gmtime_r fills a caller-owned structure, which
        // suits several connection threads.
        const std::time_t now = static_cast<std::time_t>(device_now());
        gmtime_r(&now, &tm);
    } else {
        tm.tm_year = 2024 - 1900;
        // Months count from 0, so 1 is February; together with day 29 this is a leap day.
        tm.tm_mon = 1;
        tm.tm_mday = 29;
        tm.tm_hour = 13;
        tm.tm_min = 5;
        tm.tm_sec = 9;
    }
    auto* d = soap_new_tt__SystemDateTime(s);
    d->DateTimeType = "Manual";
    d->DaylightSavings = false;
    d->TimeZone = soap_new_tt__TimeZone(s);
    // The zone is only information for the client: the date and time below are UTC whatever it
    // says.
    d->TimeZone->TZ = "CET-1CEST,M3.5.0,M10.5.0/3";
    d->UTCDateTime = soap_new_tt__DateTime(s);
    d->UTCDateTime->Date = soap_new_tt__Date(s);
    d->UTCDateTime->Date->Year = tm.tm_year + 1900;
    d->UTCDateTime->Date->Month = tm.tm_mon + 1;
    d->UTCDateTime->Date->Day = tm.tm_mday;
    d->UTCDateTime->Time = soap_new_tt__Time(s);
    d->UTCDateTime->Time->Hour = tm.tm_hour;
    d->UTCDateTime->Time->Minute = tm.tm_min;
    d->UTCDateTime->Time->Second = tm.tm_sec;
    resp.SystemDateAndTime = d;
    return SOAP_OK;
}

int __tds__SetSystemDateAndTime(struct soap* s, _tds__SetSystemDateAndTime* req, _tds__SetSystemDateAndTimeResponse&) {
    CHECK("SetSystemDateAndTime", kDeviceService);
    std::string line = "SetSystemDateAndTime type=" + req->DateTimeType +
                       " dst=" + (req->DaylightSavings ? "1" : "0") +
                       " tz=" + (req->TimeZone ? req->TimeZone->TZ : std::string());
    // The time is optional in the request. Without both parts the log line has no utc field and
    // the clock stays as it is.
    if (req->UTCDateTime && req->UTCDateTime->Date && req->UTCDateTime->Time) {
        const tt__Date& d = *req->UTCDateTime->Date;
        const tt__Time& t = *req->UTCDateTime->Time;
        char when[64];
        std::snprintf(when, sizeof when, " utc=%04d%02d%02d%02d%02d%02d", d.Year, d.Month, d.Day, t.Hour, t.Minute,
                      t.Second);
        line += when;
        if (opt.clock && req->DateTimeType == "Manual") {
            std::tm tm{};
            tm.tm_year = d.Year - 1900;
            tm.tm_mon = d.Month - 1;
            tm.tm_mday = d.Day;
            tm.tm_hour = t.Hour;
            tm.tm_min = t.Minute;
            tm.tm_sec = t.Second;
            std::lock_guard l(stateLock);
            // Keeps the distance to the host's clock, not the time itself, so the device clock
            // goes on running: set to 1600 when the host is at 1000, the offset is 600, and ten
            // seconds later the device says 1610. The lock ends with this block, before log_line
            // takes it.
            opt.clockOffset = static_cast<long long>(timegm(&tm)) - static_cast<long long>(std::time(nullptr));
        }
    }
    log_line(line);
    return SOAP_OK;
}

int __tds__GetRelayOutputs(struct soap* s, _tds__GetRelayOutputs*, _tds__GetRelayOutputsResponse& resp) {
    CHECK("GetRelayOutputs", kDeviceService);
    log_line("GetRelayOutputs");
    for (const char* t : {"relay-a", "relay-b"}) {
        auto* r = soap_new_tt__RelayOutput(s);
        r->token = t;
        resp.RelayOutputs.push_back(r);
    }
    return SOAP_OK;
}

int __tds__SetRelayOutputState(struct soap* s, _tds__SetRelayOutputState* req, _tds__SetRelayOutputStateResponse&) {
    CHECK("SetRelayOutputState", kDeviceService);
    // Token and state are logged as received; no relay state is kept and an unknown token is not
    // refused.
    log_line("SetRelayOutputState token=" + req->RelayOutputToken + " state=" + req->LogicalState);
    return SOAP_OK;
}

int __trt__GetProfiles(struct soap* s, _trt__GetProfiles*, _trt__GetProfilesResponse& resp) {
    CHECK("GetProfiles", kMediaService);
    // The path shows in the log whether the client followed the address from GetCapabilities.
    log_line(std::string("GetProfiles path=") + s->path);
    for (const ProfileRow& r : kProfiles) {
        auto* p = soap_new_tt__Profile(s);
        p->token = r.token;
        p->Name = r.token;
        p->VideoSourceConfiguration = soap_new_tt__VideoSourceConfiguration(s);
        // Profiles on the same source share one configuration token: main and mobile both name
        // vsc-cam1.
        p->VideoSourceConfiguration->token = std::string("vsc-") + r.source;
        p->VideoSourceConfiguration->Name = r.source;
        p->VideoSourceConfiguration->UseCount = 1;
        p->VideoSourceConfiguration->SourceToken = r.source;
        p->VideoSourceConfiguration->Bounds = soap_new_tt__IntRectangle(s);
        p->VideoSourceConfiguration->Bounds->x = 0;
        p->VideoSourceConfiguration->Bounds->y = 0;
        // The size comes from the fixed table, so it stays the same when the encoder's resolution
        // is changed.
        p->VideoSourceConfiguration->Bounds->width = r.width;
        p->VideoSourceConfiguration->Bounds->height = r.height;
        // Taken from the current state, so earlier changes by SetVideoEncoderConfiguration show up
        // here.
        p->VideoEncoderConfiguration = encoder(s, std::string("enc-") + r.token);
        p->PTZConfiguration = nullptr;
        if (r.ptz) {
            p->PTZConfiguration = soap_new_tt__PTZConfiguration(s);
            p->PTZConfiguration->token = "ptz0";
            p->PTZConfiguration->Name = "ptz0";
            p->PTZConfiguration->UseCount = 1;
            p->PTZConfiguration->NodeToken = "node0";
        }
        resp.Profiles.push_back(p);
    }
    return SOAP_OK;
}

int __trt__GetStreamUri(struct soap* s, _trt__GetStreamUri* req, _trt__GetStreamUriResponse& resp) {
    CHECK("GetStreamUri", kMediaService);
    // StreamSetup and its Transport may be absent; the protocol is then logged as empty.
    const std::string protocol = req->StreamSetup && req->StreamSetup->Transport ? req->StreamSetup->Transport->Protocol : "";
    log_line("GetStreamUri profile=" + req->ProfileToken + " protocol=" + protocol);
    resp.MediaUri = soap_new_tt__MediaUri(s);
    resp.MediaUri->Uri = opt.streamUrl;
    resp.MediaUri->InvalidAfterConnect = false;
    resp.MediaUri->InvalidAfterReboot = false;
    resp.MediaUri->Timeout = "PT0S";
    return SOAP_OK;
}

int __trt__GetVideoSources(struct soap* s, _trt__GetVideoSources*, _trt__GetVideoSourcesResponse& resp) {
    CHECK("GetVideoSources", kMediaService);
    log_line("GetVideoSources");
    // One row for each source: row 1 is cam1 again and would list that camera twice.
    for (const ProfileRow* r : {&kProfiles[0], &kProfiles[2]}) {
        auto* v = soap_new_tt__VideoSource(s);
        v->token = r->source;
        v->Framerate = 25;
        v->Resolution = soap_new_tt__VideoResolution(s);
        v->Resolution->Width = r->width;
        v->Resolution->Height = r->height;
        resp.VideoSources.push_back(v);
    }
    return SOAP_OK;
}

int __trt__GetVideoEncoderConfigurations(struct soap* s, _trt__GetVideoEncoderConfigurations*,
                                         _trt__GetVideoEncoderConfigurationsResponse& resp) {
    CHECK("GetVideoEncoderConfigurations", kMediaService);
    log_line("GetVideoEncoderConfigurations");
    for (const ProfileRow& r : kProfiles) resp.Configurations.push_back(encoder(s, std::string("enc-") + r.token));
    return SOAP_OK;
}

int __trt__GetVideoEncoderConfiguration(struct soap* s, _trt__GetVideoEncoderConfiguration* req,
                                        _trt__GetVideoEncoderConfigurationResponse& resp) {
    CHECK("GetVideoEncoderConfiguration", kMediaService);
    log_line("GetVideoEncoderConfiguration token=" + req->ConfigurationToken);
    {
        // The block releases the lock before encoder() takes it again; holding it across that call
        // would deadlock. The check keeps at() from throwing on an unknown token.
        std::lock_guard l(stateLock);
        if (!encoders.count(req->ConfigurationToken))
            return soap_sender_fault_subcode(s, "ter:NoConfig", "No such configuration", nullptr);
    }
    resp.Configuration = encoder(s, req->ConfigurationToken);
    return SOAP_OK;
}

int __trt__GetVideoEncoderConfigurationOptions(struct soap* s, _trt__GetVideoEncoderConfigurationOptions* req,
                                               _trt__GetVideoEncoderConfigurationOptionsResponse& resp) {
    CHECK("GetVideoEncoderConfigurationOptions", kMediaService);
    log_line("GetVideoEncoderConfigurationOptions profile=" + (req->ProfileToken ? *req->ProfileToken : std::string()));
    // Allocates in the context, because the answer points to the ranges after this handler has
    // returned.
    auto range = [&](int lo, int hi) {
        auto* r = soap_new_tt__IntRange(s);
        r->Min = lo;
        r->Max = hi;
        return r;
    };
    auto* o = soap_new_tt__VideoEncoderConfigurationOptions(s);
    o->QualityRange = range(1, 10);
    // Null means that no options are offered for this encoding; only H.264 has them.
    o->JPEG = nullptr;
    o->MPEG4 = nullptr;
    o->H264 = soap_new_tt__H264Options(s);
    for (auto [w, h] : {std::pair{320, 240}, std::pair{640, 480}}) {
        auto* v = soap_new_tt__VideoResolution(s);
        v->Width = w;
        v->Height = h;
        o->H264->ResolutionsAvailable.push_back(v);
    }
    // These limits are only announced: SetVideoEncoderConfiguration stores values outside them as
    // well.
    o->H264->GovLengthRange = range(1, 120);
    o->H264->FrameRateRange = range(1, 30);
    resp.Options = o;
    return SOAP_OK;
}

// Refuses an incomplete request before touching the state, then applies the fields to a copy and
// stores the copy in one step, so other connections see either the old configuration or the whole
// new one.
int __trt__SetVideoEncoderConfiguration(struct soap* s, _trt__SetVideoEncoderConfiguration* req,
                                        _trt__SetVideoEncoderConfigurationResponse&) {
    CHECK("SetVideoEncoderConfiguration", kMediaService);
    // The tests below run in order and name the first element missing. Each one also guards the
    // pointer used by the next, so their order must stay. An empty SessionTimeout counts as
    // missing.
    const tt__VideoEncoderConfiguration* c = req->Configuration;
    // What the schema requires of a configuration.
    const char* missing = !c                               ? "Configuration"
                          : !c->Resolution                 ? "Resolution"
                          : !c->Multicast                  ? "Multicast"
                          : !c->Multicast->Address         ? "Multicast/Address"
                          : !c->SessionTimeout             ? "SessionTimeout"
                          : c->SessionTimeout->empty()     ? "SessionTimeout"
                                                           : nullptr;
    if (missing) {
        log_line(std::string("Refused op=SetVideoEncoderConfiguration missing=tt:") + missing);
        return soap_sender_fault_subcode(s, "ter:InvalidArgVal", (std::string("tt:") + missing + " missing").c_str(),
                                         nullptr);
    }
    // Starts from the stored values, so what the request leaves out is kept: without RateControl
    // the frame rate stays at, say, 25.
    Encoder e;
    {
        std::lock_guard l(stateLock);
        auto it = encoders.find(c->token);
        if (it == encoders.end())
            return soap_sender_fault_subcode(s, "ter:NoConfig", "No such configuration", nullptr);
        e = it->second;
    }
    e.name = c->Name;
    e.useCount = c->UseCount;
    e.encoding = c->Encoding;
    e.width = c->Resolution->Width;
    e.height = c->Resolution->Height;
    e.quality = c->Quality;
    if (c->RateControl) {
        e.fps = c->RateControl->FrameRateLimit;
        e.interval = c->RateControl->EncodingInterval;
        e.bitrate = c->RateControl->BitrateLimit;
    }
    // Without an H264 element later answers omit it too, but GOP length and profile stay stored.
    e.h264 = c->H264 != nullptr;
    if (c->H264) {
        e.govlen = c->H264->GovLength;
        e.h264Profile = c->H264->H264Profile;
    }
    // An address without an IPv4 part is stored as an empty group.
    e.group = c->Multicast->Address->IPv4Address ? *c->Multicast->Address->IPv4Address : "";
    e.groupPort = c->Multicast->Port;
    e.ttl = c->Multicast->TTL;
    e.autoStart = c->Multicast->AutoStart;
    e.sessionTimeout = *c->SessionTimeout;
    // Extensions are replaced, not merged: a client that does not send the vendor element back
    // loses it, and later answers come without it.
    e.extension.clear();
    std::string extensions;
    // Lists every extension as namespace|tag=text, joined by commas, so a test can see exactly
    // what came back.
    for (const soap_dom_element& x : c->__any) {
        const char* ns = soap_elt_get_ns(&x);
        const char* tag = soap_elt_get_tag(&x);
        const char* value = soap_elt_get_text(&x);
        extensions += std::string(extensions.empty() ? "" : ",") + (ns ? ns : "") + "|" + (tag ? tag : "") + "=" +
                      (value ? value : "");
        // Matched by namespace alone, whatever the tag. With several such elements the last one
        // with text is kept.
        if (ns && std::strcmp(ns, kVendorNamespace) == 0 && value) e.extension = value;
    }
    {
        std::lock_guard l(stateLock);
        encoders[e.token] = e;
    }
    char quality[32];
    // %g writes 4 where std::to_string would give 4.000000.
    std::snprintf(quality, sizeof quality, "%g", static_cast<double>(e.quality));
    std::string line = "SetVideoEncoderConfiguration token=" + e.token + " encoding=" + e.encoding + " size=" +
                       std::to_string(e.width) + "x" + std::to_string(e.height);
    // These fields appear only if the request carried them; the values kept from before are not
    // logged as if they had been sent.
    if (c->RateControl) line += " fps=" + std::to_string(e.fps) + " bitrate=" + std::to_string(e.bitrate);
    if (c->H264) line += " govlen=" + std::to_string(e.govlen) + " profile=" + e.h264Profile;
    line += " quality=" + std::string(quality) + " interval=" + std::to_string(e.interval) + " name=" + e.name +
            " usecount=" + std::to_string(e.useCount) + " multicast=" + e.group + ":" + std::to_string(e.groupPort) +
            " ttl=" + std::to_string(e.ttl) + " autostart=" + (e.autoStart ? "1" : "0") +
            " timeout=" + e.sessionTimeout + " extensions=" + extensions + " persist=" +
            (req->ForcePersistence ? "1" : "0");
    log_line(line);
    return SOAP_OK;
}

int __tptz__ContinuousMove(struct soap* s, _tptz__ContinuousMove* req, _tptz__ContinuousMoveResponse&) {
    CHECK("ContinuousMove", kMediaService);
    char line[256];
    const tt__PTZSpeed* v = req->Velocity;
    // A missing velocity part is logged as 0.00, the same as an explicit zero. snprintf cuts the
    // line to the buffer if the token is very long.
    std::snprintf(line, sizeof line, "ContinuousMove profile=%s pan=%.2f tilt=%.2f zoom=%.2f", req->ProfileToken.c_str(),
                  v && v->PanTilt ? v->PanTilt->x : 0.0f, v && v->PanTilt ? v->PanTilt->y : 0.0f,
                  v && v->Zoom ? v->Zoom->x : 0.0f);
    log_line(line);
    return SOAP_OK;
}

int __tptz__Stop(struct soap* s, _tptz__Stop* req, _tptz__StopResponse&) {
    CHECK("Stop", kMediaService);
    // An absent flag is logged as 0, like an explicit false.
    log_line("Stop profile=" + req->ProfileToken + " pantilt=" + (req->PanTilt && *req->PanTilt ? "1" : "0") +
             " zoom=" + (req->Zoom && *req->Zoom ? "1" : "0"));
    return SOAP_OK;
}

int __tptz__GetPresets(struct soap* s, _tptz__GetPresets* req, _tptz__GetPresetsResponse& resp) {
    CHECK("GetPresets", kMediaService);
    log_line("GetPresets profile=" + req->ProfileToken);
    // Taken after log_line, which needs the lock itself. The map lists presets in text order of
    // their tokens, so "10" would come before "2".
    std::lock_guard l(stateLock);
    for (const auto& [token, name] : presets) {
        auto* p = soap_new_tt__PTZPreset(s);
        // A copy, because the answer is written after the lock is gone and the preset may have
        // been removed by then.
        p->token = text(s, token);
        p->Name = text(s, name);
        resp.Preset.push_back(p);
    }
    return SOAP_OK;
}

int __tptz__SetPreset(struct soap* s, _tptz__SetPreset* req, _tptz__SetPresetResponse& resp) {
    CHECK("SetPreset", kMediaService);
    const std::string name = req->PresetName ? *req->PresetName : "";
    std::string token = req->PresetToken ? *req->PresetToken : "";
    {
        std::lock_guard l(stateLock);
        // Only a request without a token gets a new number. A given token overwrites the preset's
        // name, or creates the preset if it is unknown.
        if (token.empty()) token = std::to_string(nextPreset++);
        presets[token] = name;
    }
    log_line("SetPreset profile=" + req->ProfileToken + " name=" + name + " token=" + token);
    resp.PresetToken = token;
    return SOAP_OK;
}

int __tptz__GotoPreset(struct soap* s, _tptz__GotoPreset* req, _tptz__GotoPresetResponse&) {
    CHECK("GotoPreset", kMediaService);
    // Logged before the lookup, so a move to an unknown preset leaves a line as well as a fault.
    log_line("GotoPreset profile=" + req->ProfileToken + " token=" + req->PresetToken);
    std::lock_guard l(stateLock);
    if (!presets.count(req->PresetToken)) return soap_sender_fault_subcode(s, "ter:NoToken", "No such preset", nullptr);
    return SOAP_OK;
}

int __tptz__RemovePreset(struct soap* s, _tptz__RemovePreset* req, _tptz__RemovePresetResponse&) {
    CHECK("RemovePreset", kMediaService);
    log_line("RemovePreset profile=" + req->ProfileToken + " token=" + req->PresetToken);
    std::lock_guard l(stateLock);
    // erase returns how many entries it removed, so the lookup and the removal are one step under
    // the lock.
    if (!presets.erase(req->PresetToken)) return soap_sender_fault_subcode(s, "ter:NoToken", "No such preset", nullptr);
    return SOAP_OK;
}

}  // namespace onvif

// Reads the options, opens the media port on a thread of its own if asked for, and then serves the
// device port on the main thread until that call returns.
int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the following argument and moves i past it. At the end of the line it gives an
        // empty string, which the numeric options read as 0.
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--port") opt.port = std::atoi(value().c_str());
        else if (a == "--port-file") opt.portFile = value();
        else if (a == "--media-port") opt.mediaPort = std::atoi(value().c_str());
        else if (a == "--media-port-file") opt.mediaPortFile = value();
        else if (a == "--xaddr-host") opt.xaddrHost = value();
        else if (a == "--ipv6") opt.ipv6 = true;
        else if (a == "--log") opt.log = value();
        else if (a == "--stream-url") opt.streamUrl = value();
        else if (a == "--user") opt.user = value();
        else if (a == "--password") opt.password = value();
        else if (a == "--digest") opt.digest = true;
        else if (a == "--nonce-uses") opt.nonceUses = std::atoi(value().c_str());
        else if (a == "--clock-offset") {
            // A separate flag, because an offset of 0 is valid and still turns the clock checks
            // on.
            opt.clock = true;
            opt.clockOffset = std::atoll(value().c_str());
        } else if (a == "--slow") opt.slow = true;
        else {
            std::fprintf(stderr, "unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    // An IPv6 address needs brackets in a URL, or its colons would run into the port.
    if (opt.xaddrHost.empty()) opt.xaddrHost = opt.ipv6 ? "[::1]" : "127.0.0.1";
    // The callbacks must be saved before they are replaced, or the hooks would have nothing to
    // pass their headers on to.
    auto hooks = [](struct soap* master) {
        parseHeader = master->fparsehdr;
        postHeader = master->fposthdr;
        master->fparsehdr = parse_header_hook;
        master->fposthdr = post_header_hook;
    };
    // Returns true when it has taken over the connection, and false to have it served normally.
    auto slow = [](SOAP_SOCKET fd) {
        if (!opt.slow) return false;
        // Holds the connection open and never reads or answers.
        log_line("Accepted (slow)");
        // A detached thread holds the socket, so the accepting loop can go on to the next
        // connection.
        std::thread([fd] {
            std::this_thread::sleep_for(std::chrono::minutes(5));
            ::close(fd);
        }).detach();
        return true;
    };
    // The first port's file appears only once both listen.
    std::promise<void> listening;
    if (opt.mediaPort >= 0) {
        std::thread([&] {
            cvn::testpeers::serve_soap_on_loopback(namespaces, opt.mediaPort, onvif::soap_serve, slow,
                                                   opt.mediaPortFile, [&](struct soap* master, int port) {
                                                       hooks(master);
                                                       // Stored before the promise is fulfilled, so the
                                                       // port is known by the time the device port opens
                                                       // and GetCapabilities can be asked.
                                                       boundMediaPort = port;
                                                       listening.set_value();
                                                   },
                                                   opt.ipv6);
            // Reached when the media listener returns. Ending the whole process keeps main from
            // waiting for a port that will not open.
            std::exit(1);
        }).detach();
        // The device port opens only after this, which gives its port file the meaning described
        // above.
        listening.get_future().wait();
    }
    return cvn::testpeers::serve_soap_on_loopback(namespaces, opt.port, onvif::soap_serve, slow, opt.portFile,
                                                  [&](struct soap* master, int port) {
                                                      hooks(master);
                                                      boundPort = port;
                                                  },
                                                  opt.ipv6);
}
