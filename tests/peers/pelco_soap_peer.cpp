// A Pelco camera's SOAP services for the Pelco UDP streamer tests
// (VideoOutput, StreamControl) and the query component's Pelco back end
// (PositioningControl, LensControl, AlarmArrayConfiguration,
// PelcoConfiguration): a real gSOAP server, its skeleton generated from the
// same service header as the client stubs. One thread per connection; every
// call is logged as one JSON line with its operation and values.
//
//   pelco_soap_peer --port P [--port-file FILE] --log FILE [--multicast-url rtp://G:P]
//                   [--stall OP|all] [--fail OP] [--empty-catalog] [--no-session]
//                   [--user U --password W] [--no-tilt] [--huge-model]
//
// The catalog lists three streams: 1 "H264" size 2, 2 "Mpeg-4 SP" size 2,
// 3 "Mpeg-4" size 1. The device answers GetPosition with rotation x 100,
// y 20 (no y with --no-tilt), GetMag with 3, GetModelName with "Spectra IV"
// (2 MiB of "M" with --huge-model) and GetAlarmStates with "0,1,0,0".
// --stall holds that call's answer back for a minute (all: every device
// call); --fail answers it with a SOAP fault. With --user, the device calls
// ask for HTTP Basic credentials and answer wrong ones with 401. --port 0
// listens on a port the system picks and --port-file names the file that
// gets it once the peer listens.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>


#include "pelcosoapH.h"
#include "soap_loopback.h"

extern struct Namespace pelcosoap_namespaces[];  // the services' table, in the shared serialisers

namespace {

struct Options {
    int port = 0;
    std::string portFile;
    std::string log;
    std::string multicastUrl;
    std::string stall;
    std::string fail;
    bool emptyCatalog = false;
    bool noSession = false;
    std::string user;
    std::string password;
    bool noTilt = false;
    bool hugeModel = false;
} opt;

std::mutex logLock;

std::string quoted(const std::string* s) {
    if (!s) return "null";
    std::string out = "\"";
    for (char c : *s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string number(const int* v) { return v ? std::to_string(*v) : "null"; }

void log_line(const std::string& json) {
    std::lock_guard l(logLock);
    if (FILE* f = std::fopen(opt.log.c_str(), "a")) {
        std::fprintf(f, "%s\n", json.c_str());
        std::fclose(f);
    }
}

std::string head(struct soap* s, const char* op) {
    const std::string action = s->action ? s->action : "";
    const std::string path = s->path;
    return std::string("{\"op\": \"") + op + "\", \"action\": " + quoted(&action) + ", \"path\": " + quoted(&path);
}

// Holds the answer back, or refuses it, as the options say.
int misbehave(struct soap* s, const char* op) {
    if (opt.stall == op) std::this_thread::sleep_for(std::chrono::seconds(60));
    if (opt.fail == op) return soap_receiver_fault(s, "refused by the test camera", nullptr);
    return SOAP_OK;
}

std::string* text(struct soap* s, const char* v) {
    using pelcosoap::soap_new_std__string;
    std::string* t = soap_new_std__string(s);
    *t = v;
    return t;
}

int* integer(struct soap* s, int v) {
    auto* p = static_cast<int*>(soap_malloc(s, sizeof(int)));
    *p = v;
    return p;
}

std::string xyz(const pelcosoap::pc__Xyz* v) {
    if (!v) return "null";
    return "{\"x\": " + number(v->x) + ", \"y\": " + number(v->y) + ", \"z\": " + number(v->z) + "}";
}

std::string position(const pelcosoap::pc__Position* p) {
    if (!p) return "null";
    return "{\"rotation\": " + xyz(p->rotation) + ", \"translation\": " + xyz(p->translation) + "}";
}

// One device call: logged with its values and the user name it came with,
// then refused when the credentials are wrong, or misbehaving as asked.
int device_call(struct soap* s, const char* op, const std::string& values) {
    const std::string user = s->userid ? s->userid : "";
    const bool admitted =
        opt.user.empty() || (s->userid && s->passwd && opt.user == s->userid && opt.password == s->passwd);
    log_line(head(s, op) + ", \"user\": " + quoted(&user) + ", \"admitted\": " + (admitted ? "true" : "false") +
             (values.empty() ? "" : ", " + values) + "}");
    if (!admitted) {
        s->authrealm = "Pelco";
        return 401;
    }
    if (opt.stall == "all") std::this_thread::sleep_for(std::chrono::seconds(60));
    return misbehave(s, op);
}

}  // namespace

namespace pelcosoap {

int pc__SetVelocity(struct soap* s, pc__Position* velocity, pc__SetVelocityResponse&) {
    return device_call(s, "SetVelocity", "\"velocity\": " + position(velocity));
}

int pc__GetPosition(struct soap* s, pc__GetPositionResponse& response) {
    if (int r = device_call(s, "GetPosition", "")) return r;
    response.position = soap_new_pc__Position(s);
    response.position->rotation = soap_new_pc__Xyz(s);
    response.position->rotation->x = integer(s, 100);
    if (!opt.noTilt) response.position->rotation->y = integer(s, 20);
    return SOAP_OK;
}

int pc__SetPosition(struct soap* s, pc__Position* p, pc__SetPositionResponse&) {
    return device_call(s, "SetPosition", "\"position\": " + position(p));
}

int pc__ViewObject(struct soap* s, pc__Position* p, int radius, pc__ViewObjectResponse&) {
    return device_call(s, "ViewObject", "\"position\": " + position(p) + ", \"radius\": " + std::to_string(radius));
}

int lc__Zoom(struct soap* s, int inOut, lc__ZoomResponse&) {
    return device_call(s, "Zoom", "\"inOut\": " + std::to_string(inOut));
}

int lc__GetMag(struct soap* s, lc__GetMagResponse& response) {
    if (int r = device_call(s, "GetMag", "")) return r;
    response.magnification = integer(s, 3);
    return SOAP_OK;
}

int lc__SetMag(struct soap* s, int magnification, lc__SetMagResponse&) {
    return device_call(s, "SetMag", "\"magnification\": " + std::to_string(magnification));
}

int aac__GetAlarmStates(struct soap* s, aac__GetAlarmStatesResponse& response) {
    if (int r = device_call(s, "GetAlarmStates", "")) return r;
    response.alarmStates = text(s, "0,1,0,0");
    return SOAP_OK;
}

int pcfg__GetModelName(struct soap* s, pcfg__GetModelNameResponse& response) {
    if (int r = device_call(s, "GetModelName", "")) return r;
    response.modelName = text(s, opt.hugeModel ? std::string(2 << 20, 'M').c_str() : "Spectra IV");
    return SOAP_OK;
}

int vo__Query(struct soap* s, vo__StreamQuery* query, vo__QueryResponse& response) {
    const bool empty = !query || (!query->displayName && !query->streamSession && !query->videoQuality);
    log_line(head(s, "Query") + ", \"emptyQuery\": " + (empty ? "true" : "false") + "}");
    if (int r = misbehave(s, "Query")) return r;
    response.streamCatalog = soap_new_vo__StreamCatalog(s);
    if (opt.emptyCatalog) return SOAP_OK;
    const struct {
        const char* name;
        const char* format;
        int size;
    } rows[] = {{"stream1", "H264", 2}, {"stream2", "Mpeg-4 SP", 2}, {"stream3", "Mpeg-4", 1}};
    for (const auto& r : rows) {
        auto* e = soap_new_vo__StreamParameters(s);
        e->displayName = text(s, r.name);
        e->videoQuality = soap_new_vo__VideoQuality(s);
        e->videoQuality->format = text(s, r.format);
        e->videoQuality->videosize = integer(s, r.size);
        e->videoQuality->framerate = text(s, "25");
        e->videoQuality->bitrate = integer(s, 2000);
        response.streamCatalog->entries.push_back(e);
    }
    return SOAP_OK;
}

int vo__Connect(struct soap* s, vo__StreamParameters* p, vo__ConnectResponse& response) {
    vo__VideoQuality* q = p ? p->videoQuality : nullptr;
    vo__StreamSession* ss = p ? p->streamSession : nullptr;
    log_line(head(s, "Connect") + ", \"displayName\": " + quoted(p ? p->displayName : nullptr) +
             ", \"format\": " + quoted(q ? q->format : nullptr) + ", \"videosize\": " +
             number(q ? q->videosize : nullptr) + ", \"framerate\": " + quoted(q ? q->framerate : nullptr) +
             ", \"gop\": " + quoted(q ? q->gop : nullptr) + ", \"bitrate\": " + number(q ? q->bitrate : nullptr) +
             ", \"iFrameOnly\": " + number(ss ? ss->iFrameOnly : nullptr) +
             ", \"transportURL\": " + quoted(ss ? ss->transportURL : nullptr) + "}");
    if (int r = misbehave(s, "Connect")) return r;
    response.streamParameters = p ? p : soap_new_vo__StreamParameters(s);
    if (!response.streamParameters->streamSession)
        response.streamParameters->streamSession = soap_new_vo__StreamSession(s);
    vo__StreamSession* out = response.streamParameters->streamSession;
    if (!opt.noSession) out->sessionId = text(s, "7f3c2a10-5b8e-4d6f-9c1a-2e4b6d8f0a1c");
    if (!opt.multicastUrl.empty()) out->transportURL = text(s, opt.multicastUrl.c_str());
    return SOAP_OK;
}

int vo__Disconnect(struct soap* s, std::string sessionId, vo__DisconnectResponse&) {
    log_line(head(s, "Disconnect") + ", \"sessionId\": " + quoted(&sessionId) + "}");
    return SOAP_OK;
}

int sc__Play(struct soap* s, std::string sessionId, int speed, int maxBytes, sc__PlayResponse&) {
    log_line(head(s, "Play") + ", \"sessionId\": " + quoted(&sessionId) + ", \"speed\": " + std::to_string(speed) +
             ", \"maxBytes\": " + std::to_string(maxBytes) + "}");
    return misbehave(s, "Play");
}

}  // namespace pelcosoap

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--port") opt.port = std::atoi(value().c_str());
        else if (a == "--port-file") opt.portFile = value();
        else if (a == "--log") opt.log = value();
        else if (a == "--multicast-url") opt.multicastUrl = value();
        else if (a == "--stall") opt.stall = value();
        else if (a == "--fail") opt.fail = value();
        else if (a == "--empty-catalog") opt.emptyCatalog = true;
        else if (a == "--no-session") opt.noSession = true;
        else if (a == "--user") opt.user = value();
        else if (a == "--password") opt.password = value();
        else if (a == "--no-tilt") opt.noTilt = true;
        else if (a == "--huge-model") opt.hugeModel = true;
        else {
            std::fprintf(stderr, "unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    return cvn::testpeers::serve_soap_on_loopback(pelcosoap_namespaces, opt.port, pelcosoap::soap_serve, {},
                                                  opt.portFile);
}
