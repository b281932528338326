// An ONVIF device for the client's tests: a real gSOAP server, its skeleton
// generated from the same service header as the client's stubs. One thread
// per connection; every request that passes the credential check is logged
// as one line "Operation name=value ...".
//
//   onvif_test_device --port P --log FILE --stream-url URL
//                     [--user U --password P] [--slow]
//
// The device has two video sources and three profiles: "main" (source
// "cam1", H.264 320x240, with PTZ), "mobile" (cam1, JPEG 160x120) and
// "second" (cam2, H.264 640x480). GetStreamUri answers URL for every
// profile. With --user, every request needs a UsernameToken whose digest
// matches that user and password, else it gets the sender fault
// ter:NotAuthorized. --slow accepts connections and never answers.
#include "device_token.h"
#include "onvifH.h"
#include "wsse.h"
#include "soap_loopback.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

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
    {nullptr, nullptr, nullptr, nullptr}};

using namespace onvif;

namespace {

// Filled by main before the server starts and only read afterwards, which is why the connection
// threads use it without taking stateLock. An empty user switches the credential check off.
struct Options {
    int port = 0;
    std::string log, streamUrl, user, password;
    bool slow = false;
} opt;

// It also guards nextPreset. The mutex is not recursive and log_line takes it, so a handler must
// not call log_line while it holds the lock.
std::mutex stateLock;  // guards the log file and the presets
// Token to name. The keys sort as strings, so GetPresets would answer a token "10" between "1" and
// "2".
std::map<std::string, std::string> presets = {{"1", "Home"}, {"2", "Door"}};
// Starts after the two built-in tokens, so the first preset stored without a token becomes "3".
int nextPreset = 3;

// Opens, appends and closes for each line, so a line is in the file before the handler goes on to
// answer, and a test can read it as soon as its call returns. If the file can't be opened, the
// line is dropped silently.
void log_line(const std::string& line) {
    std::lock_guard l(stateLock);
    if (FILE* f = std::fopen(opt.log.c_str(), "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

// Copies v into a string owned by the context s, for optional elements, which the generated types
// hold as pointers. It stays valid until the context is cleaned up, so the answer can still be
// written after the handler has returned.
std::string* text(struct soap* s, const std::string& v) {
    std::string* t = soap_new_std__string(s);
    *t = v;
    return t;
}

// The UsernameToken check of WSS UsernameToken Profile 1.0 (PasswordDigest).
int authorize(struct soap* s, const char* op) {
    // Without --user no token is looked at, and signed and unsigned requests pass alike.
    if (opt.user.empty()) return SOAP_OK;
    const DeviceToken t = token_of(s);
    // The type has to be the digest one, so a token that carries the password as plain text is
    // refused even when the password is right.
    bool ok = t.present && t.user == opt.user && t.type == cvn::oskel::kPasswordDigestType;
    if (ok) {
        // The digest is computed over the decoded nonce bytes, not their Base64 text. A nonce that
        // decodes to nothing is refused. The created time is just an input to the digest here and
        // is not compared with a clock.
        const std::string nonce = cvn::oskel::Base64Decode(t.nonce);
        ok = !nonce.empty() && t.digest == cvn::oskel::PasswordDigest(nonce, t.created, opt.password);
    }
    if (ok) return SOAP_OK;
    // A refusal is logged too, under its own first word, for example "Refused op=GetProfiles
    // user=(none)" when no token came. A test can so tell a refused attempt from the accepted one
    // that follows it.
    log_line(std::string("Refused op=") + op + " user=" + (t.present ? t.user : std::string("(none)")));
    // Stores the fault in the context and returns its error code. The handler has to pass that
    // code on for the fault to be sent in place of the answer.
    return soap_sender_fault_subcode(s, "ter:NotAuthorized", "Sender not authorized", nullptr);
}

// One row feeds the profile, encoder and video source answers, which keeps them consistent with
// each other.
struct ProfileRow {
    const char* token;
    const char* source;
    const char* encoding;
    int width, height;
    bool ptz;
};
// The order matters: GetProfiles and GetVideoEncoderConfigurations answer in it, and
// GetVideoSources picks rows 0 and 2 by index as one row for each source. Inserting or moving a
// row means adapting that choice.
const ProfileRow kProfiles[] = {
    {"main", "cam1", "H264", 320, 240, true},
    {"mobile", "cam1", "JPEG", 160, 120, false},
    {"second", "cam2", "H264", 640, 480, false},
};

// Builds the configuration in the context s from the constant row. Since
// SetVideoEncoderConfiguration stores nothing, a later read still gives the values of the table.
tt__VideoEncoderConfiguration* encoder(struct soap* s, const ProfileRow& r) {
    auto* v = soap_new_tt__VideoEncoderConfiguration(s);
    // Differs from the profile token on purpose of use: profile "main" has encoder "enc-main", so
    // the log shows which of the two a client sent back.
    v->token = std::string("enc-") + r.token;
    v->Name = r.token;
    v->UseCount = 1;
    v->Encoding = r.encoding;
    v->Resolution = soap_new_tt__VideoResolution(s);
    v->Resolution->Width = r.width;
    v->Resolution->Height = r.height;
    v->Quality = 4;
    v->RateControl = soap_new_tt__VideoRateControl(s);
    v->RateControl->FrameRateLimit = 25;
    v->RateControl->EncodingInterval = 1;
    v->RateControl->BitrateLimit = 2048;
    // A null pointer leaves an optional element out of the answer. H264 is filled below for the
    // H264 rows, so "mobile" carries no GOP length at all.
    v->H264 = nullptr;
    v->MPEG4 = nullptr;
    if (std::strcmp(r.encoding, "H264") == 0) {
        v->H264 = soap_new_tt__H264Configuration(s);
        v->H264->GovLength = 30;
        v->H264->H264Profile = "Main";
    }
    v->SessionTimeout = nullptr;
    return v;
}

std::string service_url(struct soap* s, const char* path) {
    return "http://127.0.0.1:" + std::to_string(opt.port) + path;
}

}  // namespace

namespace onvif {

// Returns from the enclosing handler with the fault, and expects that handler's context to be
// called s. It has to stand first in a handler, or a refused request would be logged as accepted
// or change the presets.
#define CHECK(op)                                 \
    if (int r_ = authorize(s, op); r_ != SOAP_OK) \
        return r_;

// The request is not read: the same three service addresses are answered whatever category it asks
// for.
int __tds__GetCapabilities(struct soap* s, _tds__GetCapabilities*, _tds__GetCapabilitiesResponse& resp) {
    CHECK("GetCapabilities");
    log_line("GetCapabilities");
    resp.Capabilities = soap_new_tt__Capabilities(s);
    resp.Capabilities->Device = soap_new_tt__DeviceCapabilities(s);
    resp.Capabilities->Device->XAddr = service_url(s, "/onvif/device_service");
    resp.Capabilities->Media = soap_new_tt__MediaCapabilities(s);
    // Not the usual path: the client must follow what the device says.
    resp.Capabilities->Media->XAddr = service_url(s, "/onvif/Media");
    resp.Capabilities->PTZ = soap_new_tt__PTZCapabilities(s);
    resp.Capabilities->PTZ->XAddr = service_url(s, "/onvif/PTZ");
    return SOAP_OK;
}

int __tds__GetDeviceInformation(struct soap* s, _tds__GetDeviceInformation*, _tds__GetDeviceInformationResponse& resp) {
    CHECK("GetDeviceInformation");
    log_line("GetDeviceInformation");
    resp.Manufacturer = "Corvane";
    resp.Model = "TestDome 2";
    resp.FirmwareVersion = "1.0";
    resp.SerialNumber = "0001";
    resp.HardwareId = "TD2";
    return SOAP_OK;
}

int __tds__GetNetworkInterfaces(struct soap* s, _tds__GetNetworkInterfaces*, _tds__GetNetworkInterfacesResponse& resp) {
    CHECK("GetNetworkInterfaces");
    log_line("GetNetworkInterfaces");
    auto* n = soap_new_tt__NetworkInterface(s);
    n->token = "eth0";
    n->Enabled = true;
    n->Info = soap_new_tt__NetworkInterfaceInfo(s);
    // Name is optional in the generated type and so needs a string owned by the context, while
    // HwAddress is a plain member.
    n->Info->Name = text(s, "eth0");
    n->Info->HwAddress = "00:40:8c:12:34:56";
    resp.NetworkInterfaces.push_back(n);
    return SOAP_OK;
}

// Just the answer is given; the process keeps running and serves the next request as before.
int __tds__SystemReboot(struct soap* s, _tds__SystemReboot*, _tds__SystemRebootResponse& resp) {
    CHECK("SystemReboot");
    log_line("SystemReboot");
    resp.Message = "Rebooting in 30 seconds";
    return SOAP_OK;
}

// The time is a constant, 2024-02-29 13:05:09 UTC, and does not advance between calls. With --user
// this operation needs a token like the others, so an unsigned query is refused.
int __tds__GetSystemDateAndTime(struct soap* s, _tds__GetSystemDateAndTime*, _tds__GetSystemDateAndTimeResponse& resp) {
    CHECK("GetSystemDateAndTime");
    log_line("GetSystemDateAndTime");
    auto* d = soap_new_tt__SystemDateTime(s);
    d->DateTimeType = "Manual";
    d->DaylightSavings = false;
    d->TimeZone = soap_new_tt__TimeZone(s);
    // POSIX notation, where the sign is reversed: CET-1 is one hour ahead of UTC. Summer time runs
    // from the last Sunday of March (M3.5.0) to the last Sunday of October at 3:00, so the 29
    // February given below lies outside it, in line with DaylightSavings false.
    d->TimeZone->TZ = "CET-1CEST,M3.5.0,M10.5.0/3";
    d->UTCDateTime = soap_new_tt__DateTime(s);
    d->UTCDateTime->Date = soap_new_tt__Date(s);
    d->UTCDateTime->Date->Year = 2024;
    d->UTCDateTime->Date->Month = 2;
    d->UTCDateTime->Date->Day = 29;
    d->UTCDateTime->Time = soap_new_tt__Time(s);
    d->UTCDateTime->Time->Hour = 13;
    d->UTCDateTime->Time->Minute = 5;
    d->UTCDateTime->Time->Second = 9;
    resp.SystemDateAndTime = d;
    return SOAP_OK;
}

// The new time is logged and not stored, so GetSystemDateAndTime goes on answering its constant.
int __tds__SetSystemDateAndTime(struct soap* s, _tds__SetSystemDateAndTime* req, _tds__SetSystemDateAndTimeResponse&) {
    CHECK("SetSystemDateAndTime");
    std::string line = "SetSystemDateAndTime type=" + req->DateTimeType +
                       " dst=" + (req->DaylightSavings ? "1" : "0") +
                       " tz=" + (req->TimeZone ? req->TimeZone->TZ : std::string());
    // The date and time are optional, and the line has no utc field when either part is missing.
    if (req->UTCDateTime && req->UTCDateTime->Date && req->UTCDateTime->Time) {
        char when[64];
        // Zero padding keeps the field at 14 digits: 2024-02-29 13:05:09 becomes "
        // utc=20240229130509".
        std::snprintf(when, sizeof when, " utc=%04d%02d%02d%02d%02d%02d", req->UTCDateTime->Date->Year,
                      req->UTCDateTime->Date->Month, req->UTCDateTime->Date->Day, req->UTCDateTime->Time->Hour,
                      req->UTCDateTime->Time->Minute, req->UTCDateTime->Time->Second);
        line += when;
    }
    log_line(line);
    return SOAP_OK;
}

int __tds__GetRelayOutputs(struct soap* s, _tds__GetRelayOutputs*, _tds__GetRelayOutputsResponse& resp) {
    CHECK("GetRelayOutputs");
    log_line("GetRelayOutputs");
    // Tokens that are not numbers make it visible in the log if a client sends an output's index
    // where its token belongs.
    for (const char* t : {"relay-a", "relay-b"}) {
        auto* r = soap_new_tt__RelayOutput(s);
        r->token = t;
        resp.RelayOutputs.push_back(r);
    }
    return SOAP_OK;
}

// The token is not compared with those of GetRelayOutputs; an unknown one is logged and answered
// with success as well.
int __tds__SetRelayOutputState(struct soap* s, _tds__SetRelayOutputState* req, _tds__SetRelayOutputStateResponse&) {
    CHECK("SetRelayOutputState");
    log_line("SetRelayOutputState token=" + req->RelayOutputToken + " state=" + req->LogicalState);
    return SOAP_OK;
}

int __trt__GetProfiles(struct soap* s, _trt__GetProfiles*, _trt__GetProfilesResponse& resp) {
    CHECK("GetProfiles");
    // The path is the one the HTTP request was sent to, so a client that followed GetCapabilities
    // shows up as "path=/onvif/Media".
    log_line(std::string("GetProfiles path=") + s->path);
    for (const ProfileRow& r : kProfiles) {
        auto* p = soap_new_tt__Profile(s);
        p->token = r.token;
        p->Name = r.token;
        p->VideoSourceConfiguration = soap_new_tt__VideoSourceConfiguration(s);
        p->VideoSourceConfiguration->token = std::string("vsc-") + r.source;
        p->VideoSourceConfiguration->Name = r.source;
        p->VideoSourceConfiguration->UseCount = 1;
        // This is the token that GetVideoSources answers, not the configuration's own "vsc-"
        // token. "main" and "mobile" both name "cam1" here, which makes them two profiles of one
        // source.
        p->VideoSourceConfiguration->SourceToken = r.source;
        p->VideoSourceConfiguration->Bounds = soap_new_tt__IntRectangle(s);
        p->VideoSourceConfiguration->Bounds->x = 0;
        p->VideoSourceConfiguration->Bounds->y = 0;
        p->VideoSourceConfiguration->Bounds->width = r.width;
        p->VideoSourceConfiguration->Bounds->height = r.height;
        p->VideoEncoderConfiguration = encoder(s, r);
        // A profile without this element has no PTZ. Of the three rows only "main" gets one.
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
    CHECK("GetStreamUri");
    // Both levels are optional pointers; a request without a transport logs an empty protocol
    // instead of dereferencing null.
    const std::string protocol = req->StreamSetup && req->StreamSetup->Transport ? req->StreamSetup->Transport->Protocol : "";
    log_line("GetStreamUri profile=" + req->ProfileToken + " protocol=" + protocol);
    resp.MediaUri = soap_new_tt__MediaUri(s);
    // The profile token is logged but not looked up, so an unknown profile gets this address too.
    resp.MediaUri->Uri = opt.streamUrl;
    resp.MediaUri->InvalidAfterConnect = false;
    resp.MediaUri->InvalidAfterReboot = false;
    resp.MediaUri->Timeout = "PT0S";
    return SOAP_OK;
}

int __trt__GetVideoSources(struct soap* s, _trt__GetVideoSources*, _trt__GetVideoSourcesResponse& resp) {
    CHECK("GetVideoSources");
    log_line("GetVideoSources");
    // One row for each source. Row 1 shares "cam1" with row 0 and would list that source twice.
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
    CHECK("GetVideoEncoderConfigurations");
    log_line("GetVideoEncoderConfigurations");
    for (const ProfileRow& r : kProfiles) resp.Configurations.push_back(encoder(s, r));
    return SOAP_OK;
}

int __trt__GetVideoEncoderConfigurationOptions(struct soap* s, _trt__GetVideoEncoderConfigurationOptions* req,
                                               _trt__GetVideoEncoderConfigurationOptionsResponse& resp) {
    CHECK("GetVideoEncoderConfigurationOptions");
    // The profile token is optional and logged as empty when absent. The options below are the
    // same for each profile.
    log_line("GetVideoEncoderConfigurationOptions profile=" + (req->ProfileToken ? *req->ProfileToken : std::string()));
    // Allocates in the context, because the answer is written after this handler has returned and
    // its locals are gone.
    auto range = [&](int lo, int hi) {
        auto* r = soap_new_tt__IntRange(s);
        r->Min = lo;
        r->Max = hi;
        return r;
    };
    auto* o = soap_new_tt__VideoEncoderConfigurationOptions(s);
    o->QualityRange = range(1, 10);
    o->JPEG = nullptr;
    o->MPEG4 = nullptr;
    o->H264 = soap_new_tt__H264Options(s);
    // These are the sizes of the two H264 rows, "main" and "second".
    for (auto [w, h] : {std::pair{320, 240}, std::pair{640, 480}}) {
        auto* v = soap_new_tt__VideoResolution(s);
        v->Width = w;
        v->Height = h;
        o->H264->ResolutionsAvailable.push_back(v);
    }
    o->H264->GovLengthRange = range(1, 120);
    o->H264->FrameRateRange = range(1, 30);
    resp.Options = o;
    return SOAP_OK;
}

int __trt__SetVideoEncoderConfiguration(struct soap* s, _trt__SetVideoEncoderConfiguration* req,
                                        _trt__SetVideoEncoderConfigurationResponse&) {
    CHECK("SetVideoEncoderConfiguration");
    const tt__VideoEncoderConfiguration* c = req->Configuration;
    // Comes before the first use of c. This fault leaves no line in the log.
    if (!c) return soap_sender_fault(s, "no configuration", nullptr);
    std::string line = "SetVideoEncoderConfiguration token=" + c->token + " encoding=" + c->Encoding;
    // Parts the client left out are missing from the line rather than logged as zero. Sending
    // "main" back unchanged logs "token=enc-main encoding=H264 size=320x240 fps=25 bitrate=2048
    // govlen=30".
    if (c->Resolution) line += " size=" + std::to_string(c->Resolution->Width) + "x" + std::to_string(c->Resolution->Height);
    if (c->RateControl)
        line += " fps=" + std::to_string(c->RateControl->FrameRateLimit) +
                " bitrate=" + std::to_string(c->RateControl->BitrateLimit);
    if (c->H264) line += " govlen=" + std::to_string(c->H264->GovLength);
    log_line(line);
    return SOAP_OK;
}

int __tptz__ContinuousMove(struct soap* s, _tptz__ContinuousMove* req, _tptz__ContinuousMoveResponse&) {
    CHECK("ContinuousMove");
    char line[256];
    const tt__PTZSpeed* v = req->Velocity;
    // Two fixed decimals give tests a stable text, and an absent axis is logged as 0.00: a move of
    // 0.5 and -0.25 without zoom reads "pan=0.50 tilt=-0.25 zoom=0.00".
    std::snprintf(line, sizeof line, "ContinuousMove profile=%s pan=%.2f tilt=%.2f zoom=%.2f", req->ProfileToken.c_str(),
                  v && v->PanTilt ? v->PanTilt->x : 0.0f, v && v->PanTilt ? v->PanTilt->y : 0.0f,
                  v && v->Zoom ? v->Zoom->x : 0.0f);
    log_line(line);
    return SOAP_OK;
}

int __tptz__Stop(struct soap* s, _tptz__Stop* req, _tptz__StopResponse&) {
    CHECK("Stop");
    // An absent flag is logged as 0, the same as one sent as false.
    log_line("Stop profile=" + req->ProfileToken + " pantilt=" + (req->PanTilt && *req->PanTilt ? "1" : "0") +
             " zoom=" + (req->Zoom && *req->Zoom ? "1" : "0"));
    return SOAP_OK;
}

int __tptz__GetPresets(struct soap* s, _tptz__GetPresets* req, _tptz__GetPresetsResponse& resp) {
    CHECK("GetPresets");
    log_line("GetPresets profile=" + req->ProfileToken);
    // Taken after log_line, which locks the same mutex itself. The loop copies token and name into
    // the context, so the answer no longer depends on the map once the lock is released.
    std::lock_guard l(stateLock);
    for (const auto& [token, name] : presets) {
        auto* p = soap_new_tt__PTZPreset(s);
        p->token = text(s, token);
        p->Name = text(s, name);
        resp.Preset.push_back(p);
    }
    return SOAP_OK;
}

int __tptz__SetPreset(struct soap* s, _tptz__SetPreset* req, _tptz__SetPresetResponse& resp) {
    CHECK("SetPreset");
    const std::string name = req->PresetName ? *req->PresetName : "";
    std::string token = req->PresetToken ? *req->PresetToken : "";
    {
        // The inner block releases the lock before log_line below takes it again; without the
        // block the handler would deadlock.
        std::lock_guard l(stateLock);
        // An empty token counts as none and gets the next number. A given token renames its
        // preset, or creates it if it is not there yet.
        if (token.empty()) token = std::to_string(nextPreset++);
        presets[token] = name;
    }
    log_line("SetPreset profile=" + req->ProfileToken + " name=" + name + " token=" + token);
    resp.PresetToken = token;
    return SOAP_OK;
}

int __tptz__GotoPreset(struct soap* s, _tptz__GotoPreset* req, _tptz__GotoPresetResponse&) {
    CHECK("GotoPreset");
    // Logged before the lookup, so a request for an unknown preset appears in the log although it
    // is answered with a fault.
    log_line("GotoPreset profile=" + req->ProfileToken + " token=" + req->PresetToken);
    std::lock_guard l(stateLock);
    if (!presets.count(req->PresetToken)) return soap_sender_fault_subcode(s, "ter:NoToken", "No such preset", nullptr);
    return SOAP_OK;
}

int __tptz__RemovePreset(struct soap* s, _tptz__RemovePreset* req, _tptz__RemovePresetResponse&) {
    CHECK("RemovePreset");
    log_line("RemovePreset profile=" + req->ProfileToken + " token=" + req->PresetToken);
    std::lock_guard l(stateLock);
    // erase returns the number of entries removed, so 0 means the token was unknown. A removed
    // preset stays gone for as long as the process runs, and a later GotoPreset to it fails.
    if (!presets.erase(req->PresetToken)) return soap_sender_fault_subcode(s, "ter:NoToken", "No such preset", nullptr);
    return SOAP_OK;
}

}  // namespace onvif

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Moves i on to the value, so the loop does not take it for an option. With nothing left
        // it gives an empty string, which atoi turns into port 0.
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--port") opt.port = std::atoi(value().c_str());
        else if (a == "--log") opt.log = value();
        else if (a == "--stream-url") opt.streamUrl = value();
        else if (a == "--user") opt.user = value();
        else if (a == "--password") opt.password = value();
        else if (a == "--slow") opt.slow = true;
        else {
            std::fprintf(stderr, "unknown argument %s\n", a.c_str());
            // Ends before the server starts, so a mistyped option shows up as a device that never
            // opens its port.
            return 2;
        }
    }
    // The callback decides about an accepted connection: false leaves it to the normal SOAP
    // handling, true means the callback has taken over the socket and will close it.
    return cvn::testpeers::serve_soap_on_loopback(namespaces, opt.port, onvif::soap_serve, [&](SOAP_SOCKET fd) {
        if (!opt.slow) return false;
        // Holds the connection open and never reads or answers.
        log_line("Accepted (slow)");
        // The wait runs in a detached thread so that further connections can still be accepted.
        // Five minutes is far beyond the client's default time-out of 5000 ms, so it is the client
        // that gives up first.
        std::thread([fd] {
            std::this_thread::sleep_for(std::chrono::minutes(5));
            ::close(fd);
        }).detach();
        return true;
    });
}
