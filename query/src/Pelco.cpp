/*
 * Carries out camera commands given as URL paths, over SOAP or over the camera's HTTP scripts.
 * OpenURL matches the path against kCommands, reads the values into a Request and picks the way:
 * Soap for SOAP-only commands and for a keyword followed by "2", Rest for the others, and a plain
 * GET for a path without a keyword. Soap makes its calls through Call, which holds them to one
 * common deadline and turns gSOAP failures into result codes; Rest sends its requests through Get
 * on one held connection. Both use the same helpers for zoom values and reply text.
 */
#include "Pelco.h"

#include <cvnkit/platform/trace.h>
#include <scope_exit.h>

#include "SoapChannel.h"
#include "pelcosoapH.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace cvn::brisel {

using cvn::platform::trace;
using Clock = std::chrono::steady_clock;

namespace {

// A new value needs a row in kCommands and a case in Soap, and one in Rest too unless the row is
// SOAP only.
enum class Cmd { kModelName, kGetPosition, kSetPosition, kAlarmStates, kContinuousPTZ, kOnScreenPTZ, kZoom };

struct CommandRow {
    const char* keyword;  // the path begins with it; with "2" after it anywhere: SOAP
    Cmd cmd;
    // Such a command goes to Soap even without the "2": "/GetModelName" does, while "/GetPosition"
    // goes to Rest and "/GetPosition2" to Soap.
    bool soap_only;
};

// First match in this order; letter case as written.
constexpr CommandRow kCommands[] = {
    {"/GetModelName", Cmd::kModelName, true},       {"/GetPosition", Cmd::kGetPosition, false},
    {"/SetPosition", Cmd::kSetPosition, false},     {"/GetAlarmStates", Cmd::kAlarmStates, true},
    {"/ContinuousPTZ", Cmd::kContinuousPTZ, false}, {"/OnScreenPTZ", Cmd::kOnScreenPTZ, false},
    {"/Zoom", Cmd::kZoom, false},
};

// Handed to gSOAP as recv_maxlength by both Soap and PelcoReadAnswer, so the two accept the same
// sizes.
constexpr unsigned kMaxSoapReply = 1 << 20;

// gSOAP's time-outs may end a little before the deadline they were set from.
constexpr auto kDeadlineSlack = std::chrono::milliseconds(100);

// ViewObject's translation for an on-screen click (a fixed lens travel).
constexpr int kOnScreenZoom = 100;

// atoi's reading of a decimal number, held to the int range.
int decimal(std::string_view s) {
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
    long long v = 0;
    // Capping at INT_MAX + 1 on each digit keeps a long number from overflowing, and still lets a
    // negative one reach INT_MIN exactly.
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) v = std::min(v * 10 + (s[i] - '0'), 1LL + INT_MAX);
    if (negative) v = -v;
    return static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX));
}

bool value_after(std::string_view text, std::string_view marker, int& value) {
    // Takes the first occurrence, wherever it stands in the text. A marker with no number after it
    // counts as found with value 0; without the marker, value is left alone.
    const std::size_t at = text.find(marker);
    if (at == std::string_view::npos) return false;
    value = decimal(text.substr(at + marker.size()));
    return true;
}

// A host as it stands in a URL (IPv6 literals in brackets).
std::string url_host(const UrlComponents& c) {
    const std::string host = c.host.find(':') != std::string::npos ? "[" + c.host + "]" : c.host;
    return host + ":" + std::to_string(c.port);
}

// The int belongs to the gSOAP context and is released with it, so nobody deletes it. Optional
// elements are pointers in the generated types, and a null one is left out of the message.
int* soap_int(struct soap* s, int v) {
    auto* p = static_cast<int*>(soap_malloc(s, sizeof(int)));
    if (p) *p = v;
    return p;
}

// A null z leaves the element out, which is not the same as sending zero.
pelcosoap::pc__Xyz* soap_xyz(struct soap* s, int x, int y, const int* z) {
    auto* v = pelcosoap::soap_new_pc__Xyz(s);
    if (!v) return nullptr;
    v->x = soap_int(s, x);
    v->y = soap_int(s, y);
    v->z = z ? soap_int(s, *z) : nullptr;
    return v;
}

// rotation {x, y[, rz]} and, when given, translation {z = tz}.
pelcosoap::pc__Position* soap_position(struct soap* s, int x, int y, const int* rz, const int* tz) {
    auto* p = pelcosoap::soap_new_pc__Position(s);
    if (!p) return nullptr;
    p->rotation = soap_xyz(s, x, y, rz);
    if (tz) {
        p->translation = pelcosoap::soap_new_pc__Xyz(s);
        if (p->translation) p->translation->z = soap_int(s, *tz);
    }
    return p;
}

// What the commands take from the answers: pan and tilt only when both
// are there, the magnification when there, a text or nothing.
bool rotation_of(const pelcosoap::pc__GetPositionResponse& a, int& pan, int& tilt) {
    // Each level of the answer is optional, so each pointer is tested. On false, pan and tilt keep
    // what the caller put in them.
    const pelcosoap::pc__Xyz* r = a.position ? a.position->rotation : nullptr;
    if (!r || !r->x || !r->y) return false;
    pan = *r->x;
    tilt = *r->y;
    return true;
}

bool magnification_of(const pelcosoap::lc__GetMagResponse& a, int& mag) {
    if (!a.magnification) return false;
    mag = *a.magnification;
    return true;
}

std::string text_of(const std::string* t) { return t ? *t : std::string(); }

}  // namespace

// Reads a SOAP answer held in memory with the same generated readers and helpers as the live
// calls, without a connection. The result is gSOAP's code, SOAP_NO_METHOD for an unknown op. A
// well-formed answer that lacks the wanted values gives SOAP_OK and an empty text.
int PelcoReadAnswer(std::string_view answer, std::string_view op, std::string& text) {
    using namespace pelcosoap;
    SoapChannel channel;
    if (!channel.open(0)) return SOAP_EOM;
    struct soap* s = channel.get();
    s->recv_maxlength = kMaxSoapReply;
    std::istringstream in{std::string(answer)};
    // gSOAP reads from this stream instead of a socket. The pointer is cleared before returning,
    // because the stream is destroyed before the channel.
    s->is = &in;
    int rc = SOAP_NO_METHOD;
    text.clear();
    if (op == "GetPosition") {
        pc__GetPositionResponse a;
        int pan = 0, tilt = 0;
        if ((rc = soap_recv_pc__GetPosition(s, a)) == SOAP_OK && rotation_of(a, pan, tilt))
            text = std::to_string(pan) + " " + std::to_string(tilt);
    } else if (op == "GetMag") {
        lc__GetMagResponse a;
        int mag = 0;
        if ((rc = soap_recv_lc__GetMag(s, a)) == SOAP_OK && magnification_of(a, mag)) text = std::to_string(mag);
    } else if (op == "GetModelName") {
        pcfg__GetModelNameResponse a;
        if ((rc = soap_recv_pcfg__GetModelName(s, a)) == SOAP_OK) text = text_of(a.modelName);
    } else if (op == "GetAlarmStates") {
        aac__GetAlarmStatesResponse a;
        if ((rc = soap_recv_aac__GetAlarmStates(s, a)) == SOAP_OK) text = text_of(a.alarmStates);
    }
    s->is = nullptr;
    return rc;
}

// The present flag tells a missing key from a zero: "p=0" and no "p=" both return 0, but only the
// first sets it to true. SetPosition depends on this.
int PelcoPathValue(std::string_view path, std::string_view key, bool* present) {
    int v = 0;
    const bool found = value_after(path, key, v);
    if (present) *present = found;
    return v;
}

bool ParsePelcoPanTilt(std::string_view reply, int& pan, int& tilt) {
    // Both values are read before either output is written, so a reply with only one leaves the
    // caller's pair unchanged. "[x] => 1200 [y] => -300" gives pan 1200 and tilt -300.
    int x = 0, y = 0;
    if (!value_after(reply, "[x] => ", x) || !value_after(reply, "[y] => ", y)) return false;
    pan = x;
    tilt = y;
    return true;
}

bool ParsePelcoMag(std::string_view reply, int& mag) { return value_after(reply, "Mag=", mag); }

std::string PelcoPanTiltZoom(int pan, int tilt, int zoom) {
    // Three ints of at most 11 characters each and the labels need 50 bytes with the final null,
    // so the text is not cut.
    char text[64];
    std::snprintf(text, sizeof text, "pan=%d\ntilt=%d\nzoom=%d", pan, tilt, zoom);
    return text;
}

// Only the sign counts: -40 gives 1, 40 gives 2 and 0 gives 0.
int PelcoZoomDirection(int z) { return z < 0 ? 1 : z > 0 ? 2 : 0; }

// Here too the size of z is dropped: -5 gives 66 and 5 gives 150. Zero means there is nothing to
// send, and both Soap and Rest test for it before the request.
int PelcoZoomValue(int z) { return z < 0 ? 66 : z > 0 ? 150 : 0; }

// One command's request: the URL's parts (escapes kept, as the HTTP API's
// URLs carry them; and decoded, for the SOAP credentials), its values, and
// the time the SOAP calls have left.
struct CPelco::Request {
    // Both forms come from the same URL. The path, its values and the HTTP base are taken from
    // this one; decoded serves the SOAP endpoint and credentials.
    UrlComponents raw;
    UrlComponents decoded;
    Cmd cmd = Cmd::kModelName;
    int x = 0, y = 0, z = 0, p = 0, t = 0;
    // Kept only for the three values that SetPosition requires; a missing x or y reads as 0.
    bool has_p = false, has_t = false, has_z = false;
    // Set by Soap before its first call; Rest does not use it.
    Clock::time_point deadline;
    std::string rest_base;
};

CPelco::CPelco() : m_soap(std::make_unique<pelcosoap::SoapChannel>()) {}

// Defined here because unique_ptr needs the complete SoapChannel type to delete it.
CPelco::~CPelco() = default;

void CPelco::Cancel() {
    CNone::Cancel();
    // Breaks off a SOAP call in progress from the cancelling thread. It takes no lock, since
    // OpenURL holds m_requestLock for the whole command.
    m_soap->interrupt();
}

int CPelco::OpenURL(const char* url, int method, const char* body, int length) {
    std::lock_guard<std::mutex> req(m_requestLock);
    if (method != 0) {
        trace("Pelco: only GET commands\n");
        return 1;
    }
    Request r;
    const int n = url ? static_cast<int>(std::strlen(url)) : 0;
    // The URL is split twice: escapes must survive where the parts go into another URL, and must
    // be gone where gSOAP takes the plain user name and password.
    if (!url || !CrackURL(url, n, 0, r.raw) || !CrackURL(url, n, ICU_ESCAPE, r.decoded)) {
        trace("Pelco: command URL not usable\n");
        return 1;
    }
    const CommandRow* row = nullptr;
    for (const CommandRow& k : kCommands)
        if (r.raw.path.rfind(k.keyword, 0) == 0) {
            row = &k;
            break;
        }
    if (!row) {
        m_status = 0;
        // Without a keyword the caller's URL is sent as it came, so other camera paths still work
        // through this class.
        return run(url, 0, nullptr, 0);
    }
    r.cmd = row->cmd;
    const std::string_view path = r.raw.path;
    r.x = PelcoPathValue(path, "x=");
    r.y = PelcoPathValue(path, "y=");
    r.z = PelcoPathValue(path, "z=", &r.has_z);
    r.p = PelcoPathValue(path, "p=", &r.has_p);
    r.t = PelcoPathValue(path, "t=", &r.has_t);
    m_status = 0;
    const bool soap = row->soap_only || path.find(std::string(row->keyword) + "2") != std::string_view::npos;
    if (soap) {
        // Both forms are checked, because an escape such as %0A turns into a control character
        // only in the decoded one.
        if (!CommandURLUsable(r.raw) || !CommandURLUsable(r.decoded)) {
            trace("Pelco: control characters or blanks in the command URL refused\n");
            return 1;
        }
        return Soap(r);
    }
    // The raw user name and password go back in with their escapes, since the result is split as a
    // URL again; a decoded "@" or ":" would shift its parts.
    r.rest_base = "http://" + (r.raw.user.empty() ? std::string() : r.raw.user + ":" + r.raw.password + "@") +
                  url_host(r.raw);
    return Rest(r);
}

// Makes one SOAP call through f and sorts the outcome. It returns 0 for success, 1 when the device
// answered with something unusable, and an error number for a cancel, a time-out or a lost
// connection. Soap relies on those numbers being above 1 to decide whether a next call makes
// sense.
int CPelco::Call(Request& r, const char* op, Service service, const std::function<int(struct soap*, const char*)>& f) {
    // Indexed by the value of Service, so the order has to follow that enum.
    static const char* const kPaths[] = {"PositioningControl", "LensControl", "AlarmArrayConfiguration",
                                         "PelcoConfiguration"};
    // A cancel that came before this call's socket existed.
    m_soap->allow();
    if (m_cancel.load()) return kErrCancelled;
    // Each call gets what the earlier ones left: with 10000 ms in all and 7000 ms used by the
    // first, the second has 3000 ms.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(r.deadline - Clock::now()).count();
    if (left <= 0) {
        trace("Pelco: %s not sent, the command's time is up\n", op);
        return kErrTimeout;
    }
    struct soap* s = m_soap->get();
    // gSOAP forgets the credentials after each call.
    if (!r.decoded.user.empty()) {
        // gSOAP keeps only these pointers, so the strings must outlive the call; they do, as r
        // belongs to the caller.
        s->userid = r.decoded.user.c_str();
        s->passwd = r.decoded.password.c_str();
    }
    // gSOAP takes positive time-outs as seconds and negative ones as microseconds, so plain
    // milliseconds would not do.
    const int t = cvn::net::SoapTimeout(static_cast<int>(left));
    s->connect_timeout = s->send_timeout = s->recv_timeout = s->transfer_timeout = t;
    const std::string endpoint =
        "http://" + url_host(r.decoded) + "/control/" + kPaths[static_cast<int>(service)] + "-1";
    const int rc = f(s, endpoint.c_str());
    if (rc == SOAP_OK) return 0;
    // Comes before the sorting of errors, since a call broken off by interrupt looks like a lost
    // connection.
    if (m_cancel.load()) {
        trace("Pelco: %s cancelled\n", op);
        return kErrCancelled;
    }
    // Copied before the fault text is fetched and traced, so the tests below see the value this
    // call left.
    const int errnum = s->errnum;
    trace("Pelco: %s failed: %.160s\n", op, m_soap->fault().c_str());
    if (!soap_tcp_error_check(rc)) {
        // The device answered: a SOAP fault, a reply we cannot read, or an
        // HTTP status (kept, as the HTTP back ends keep theirs).
        if (rc >= 100 && rc < 600) m_status = rc;
        return 1;
    }
    if (errnum == ECONNREFUSED || errnum == EHOSTUNREACH || errnum == ENETUNREACH) return kErrCannotConnect;
    // A silent device: the call used up the command's time.
    if (Clock::now() + kDeadlineSlack >= r.deadline) return kErrTimeout;
    return kErrConnectionAborted;
}

// Runs a command as one or two SOAP calls on a channel opened for it. Where there are two, a fault
// from the first (1) does not stop the second, whose result then counts; a cancel, time-out or
// lost connection ends the command there.
int CPelco::Soap(Request& r) {
    using namespace pelcosoap;
    const int timeout = m_timeout.load() > 0 ? m_timeout.load() : 10000;
    if (!m_soap->open(timeout)) return 1;
    // Closes the channel on every return. Texts read by gSOAP live in its context, so a reply has
    // to be copied by SetReply before this runs.
    cvn::ScopeExit close([&soap = *m_soap] { soap.close(); });
    // The device's answers are small; a larger one is not read.
    m_soap->get()->recv_maxlength = kMaxSoapReply;
    // Fixed once for the command, so two calls together take no longer than one time-out.
    r.deadline = Clock::now() + std::chrono::milliseconds(timeout);
    // A device that did not answer one call is not asked the next.
    auto transport = [](int result) { return result > 1; };

    switch (r.cmd) {
        case Cmd::kModelName:
        case Cmd::kAlarmStates: {
            // One text read from the device, the reply only when it came.
            pcfg__GetModelNameResponse model;
            aac__GetAlarmStatesResponse alarms;
            const int res = r.cmd == Cmd::kModelName
                                ? Call(r, "GetModelName", Service::kConfiguration,
                                       [&](struct soap* sp, const char* e) {
                                           return soap_call_pcfg__GetModelName(sp, e, nullptr, model);
                                       })
                                : Call(r, "GetAlarmStates", Service::kAlarms, [&](struct soap* sp, const char* e) {
                                      return soap_call_aac__GetAlarmStates(sp, e, nullptr, alarms);
                                  });
            // An answer without the text still succeeds, with an empty reply.
            if (res == 0) SetReply(text_of(r.cmd == Cmd::kModelName ? model.modelName : alarms.alarmStates));
            return res;
        }
        case Cmd::kGetPosition: {
            // Values that do not arrive stay 0, and the reply is set whatever the result. A fault
            // on the position followed by a magnification of 250 gives pan 0, tilt 0, zoom 250 and
            // result 0.
            int pan = 0, tilt = 0, mag = 0;
            pc__GetPositionResponse pos;
            const int first = Call(r, "GetPosition", Service::kPositioning, [&](struct soap* sp, const char* e) {
                return soap_call_pc__GetPosition(sp, e, nullptr, pos);
            });
            if (first == 0) rotation_of(pos, pan, tilt);
            int res = first;
            if (!transport(first)) {
                lc__GetMagResponse m;
                res = Call(r, "GetMag", Service::kLens, [&](struct soap* sp, const char* e) {
                    return soap_call_lc__GetMag(sp, e, nullptr, m);
                });
                if (res == 0) magnification_of(m, mag);
            }
            SetReply(PelcoPanTiltZoom(pan, tilt, mag));
            return res;
        }
        case Cmd::kSetPosition: {
            // All three are required; nothing is sent when one is missing.
            if (!r.has_p || !r.has_t || !r.has_z) return -1;
            int res = Call(r, "SetPosition", Service::kPositioning, [&](struct soap* sp, const char* e) {
                pc__SetPositionResponse a;
                return soap_call_pc__SetPosition(sp, e, nullptr, soap_position(sp, r.p, r.t, nullptr, nullptr), a);
            });
            if (!transport(res))
                res = Call(r, "SetMag", Service::kLens, [&](struct soap* sp, const char* e) {
                    lc__SetMagResponse a;
                    return soap_call_lc__SetMag(sp, e, nullptr, r.z, a);
                });
            // Repeats the values asked for; the device's position is not read back.
            SetReply(PelcoPanTiltZoom(r.p, r.t, r.z));
            return res;
        }
        case Cmd::kContinuousPTZ: {
            // Used twice: as the third value of the rotation in SetVelocity and as the argument of
            // Zoom.
            const int direction = PelcoZoomDirection(r.z);
            const int res = Call(r, "SetVelocity", Service::kPositioning, [&](struct soap* sp, const char* e) {
                pc__SetVelocityResponse a;
                return soap_call_pc__SetVelocity(sp, e, nullptr, soap_position(sp, r.x, r.y, &direction, nullptr), a);
            });
            if (transport(res)) return res;
            return Call(r, "Zoom", Service::kLens, [&](struct soap* sp, const char* e) {
                lc__ZoomResponse a;
                return soap_call_lc__Zoom(sp, e, nullptr, direction, a);
            });
        }
        case Cmd::kOnScreenPTZ:
        case Cmd::kZoom: {
            const bool click = r.cmd == Cmd::kOnScreenPTZ;
            // A click sends its x and y with a fixed lens travel; "/Zoom" sends 0, 0 with the
            // travel for the sign of z. Without travel the command succeeds and no call is made.
            const int travel = click ? kOnScreenZoom : PelcoZoomValue(r.z);
            if (travel == 0) return 0;
            const int x = click ? r.x : 0, y = click ? r.y : 0;
            return Call(r, "ViewObject", Service::kPositioning, [&](struct soap* sp, const char* e) {
                pc__ViewObjectResponse a;
                return soap_call_pc__ViewObject(sp, e, nullptr, soap_position(sp, x, y, nullptr, &travel), 0, a);
            });
        }
    }
    return 1;
}

// The script has to begin with "/", as it is joined directly to the host and port.
int CPelco::Get(const Request& r, const std::string& script) {
    return run((r.rest_base + script).c_str(), 0, nullptr, 0);
}

int CPelco::Rest(Request& r) {
    // The requests of one command share a connection; afterwards the
    // caller's keep-alive decides whether it stays.
    struct Hold {
        CPelco& p;
        explicit Hold(CPelco& c) : p(c) { p.m_holdConnection = 1; }
        void release() {
            // The exchange makes a second release harmless: after an early release the destructor
            // finds 0 and leaves the connection alone.
            if (p.m_holdConnection.exchange(0) && !p.m_keepAlive.load()) p.drop_connection();
        }
        ~Hold() { release(); }
    } hold(*this);
    auto reply = [&] {
        std::string text;
        with_reply([&](const std::string& s) { text = s; });
        return text;
    };
    // The longest script, a click with two 11-character numbers, stays under 80 characters.
    char script[160];
    switch (r.cmd) {
        case Cmd::kGetPosition: {
            // Unlike Soap, a nonzero result ends this command at once, and no partial reply is
            // built.
            if (const int res = Get(r, "/api/positioningControl.php?action=getPosition")) return res;
            int pan = 0, tilt = 0, mag = 0;
            if (!ParsePelcoPanTilt(reply(), pan, tilt)) {
                trace("Pelco: no pan and tilt in the position reply\n");
                return -1;
            }
            if (const int res = Get(r, "/api/lensControl.php?action=getMag")) return res;
            if (!ParsePelcoMag(reply(), mag)) {
                trace("Pelco: no magnification in the lens reply\n");
                return -1;
            }
            // Replaces the raw lens reply with the same three lines that Soap gives.
            SetReply(PelcoPanTiltZoom(pan, tilt, mag));
            return 0;
        }
        case Cmd::kSetPosition: {
            if (!r.has_p || !r.has_t || !r.has_z) return -1;
            std::snprintf(script, sizeof script, "/api/positioningControl.php?action=setPosition&x=%d&y=%d", r.p, r.t);
            if (const int res = Get(r, script)) return res;
            std::snprintf(script, sizeof script, "/api/lensControl.php?action=setMag&mag=%d", r.z);
            if (const int res = Get(r, script)) return res;
            SetReply(PelcoPanTiltZoom(r.p, r.t, r.z));
            return 0;
        }
        case Cmd::kContinuousPTZ: {
            std::snprintf(script, sizeof script, "/api/positioningControl.php?action=setVelocity&x=%d&y=%d", r.x, r.y);
            const int first = Get(r, script);
            // The velocity's answer decides nothing, but a camera that did
            // not answer it (or a cancel) ends the command.
            if (first > 0 || m_cancel.load()) return first ? first : kErrCancelled;
            // Released before the last request, not after: with keep-alive off this drops the
            // connection, and the zoom request goes out on one of its own.
            hold.release();
            std::snprintf(script, sizeof script, "/api/lensControl.php?action=zoom&zoom=%d", PelcoZoomDirection(r.z));
            return Get(r, script);
        }
        case Cmd::kOnScreenPTZ:
            std::snprintf(script, sizeof script, "/api/positioningControl.php?action=viewObject&x=%d&y=%d&z=1", r.x,
                          r.y);
            return Get(r, script);
        case Cmd::kZoom: {
            // The travel follows the sign of z, so "z=-3" is sent as 66; zero succeeds without a
            // request.
            const int travel = PelcoZoomValue(r.z);
            if (travel == 0) return 0;
            std::snprintf(script, sizeof script, "/api/positioningControl.php?action=viewObject&z=%d", travel);
            return Get(r, script);
        }
        case Cmd::kModelName:
        case Cmd::kAlarmStates: break;  // SOAP only
    }
    // Reached only by the two SOAP-only commands, which OpenURL sends to Soap.
    return 1;
}

}  // namespace cvn::brisel
