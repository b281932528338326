/*
 * Runs ONVIF operations over gSOAP: a device operation finds its profile or endpoint where it
 * needs one, hands call() a lambda with one request, and copies the wanted parts of the reply into
 * plain strings. call() builds a fresh Exchange per attempt, reads the device's clock before
 * signing, and retries after a Digest challenge or a moved clock. services() must run before
 * mediaEp_ or ptzEp_ is used; profiles() and ptz_profile() see to that. Clock offset and endpoints
 * are cached for one host and port, Digest challenges per endpoint.
 */
#include "OnvifClient.h"

#include "onvifH.h"
#include "onvifStub.h"
#include "wsse.h"

#include <brevik.h>
#include <cvnkit/byteio.h>
#include <urltext.h>
#include <xmltext.h>

#include <openssl/rand.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <utility>

// Defined in namespaces.cpp, where a macro renames the generated table; each Exchange hands it to
// its context, so the process's default table plays no part here.
extern struct Namespace oskel_namespaces[];

namespace cvn::oskel {

using namespace onvif;

namespace {

constexpr const char* kDevicePath = "/onvif/device_service";
constexpr const char* kMediaPath = "/onvif/media_service";
constexpr const char* kPtzPath = "/onvif/ptz_service";
// A device clock read again that moved less than this gives no retry: the
// refusal had another cause.
constexpr long long kClockChangeSeconds = 2;

// The cast matters where char is signed: without it the bytes of UTF-8 text from 0x80 up would be
// negative and count as control characters. An empty text passes.
bool no_control(const std::string& s) {
    return std::none_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

// Reading stops at the first character that is no digit, so "12ab" gives 12 and "abc" gives 0. A
// caller that must refuse such text checks the digits first, as PickProfile does.
int to_int(const std::string& s) { return s.empty() ? 0 : std::atoi(s.c_str()); }

// Besides building URLs and log text, this is the key of digest_, clockKey_ and servicesKey_, so a
// change of format must reach all of them at once.
std::string host_port(const std::string& host, int port) { return cvn::url_host(host) + ":" + std::to_string(port); }

// Turns percent into the -1 to 1 scale of the request: -50 gives -0.5, and 150 is clamped to 1.0.
float velocity(int percent) { return static_cast<float>(std::clamp(percent, -100, 100)) / 100.0f; }

// An empty result means the codec is unknown. PickProfile tells that apart from an empty request,
// which sets no filter.
const char* encoding_of_codec(const std::string& codec) {
    const std::string c = [&] {
        std::string l;
        for (char ch : codec) l += cvn::ascii_lower(ch);
        return l;
    }();
    if (c == "h264") return "H264";
    if (c == "h265") return "H265";
    if (c == "jpeg" || c == "mjpeg") return "JPEG";
    if (c == "mpeg4") return "MPEG4";
    return "";
}

// A null text counts as no match, so code() can pass on the subcode of a reply that carried no
// fault.
bool contains(const char* text, const char* word) { return text && std::strstr(text, word); }

// The port of a URL read by read_url: none written (or an empty text after
// the ':') gives `fallback`; otherwise one to five digits, at most 65535.
std::optional<int> port_or(const cvn::UrlView& v, int fallback) {
    if (!v.has_port || v.port.empty()) return fallback;
    return cvn::read_port(v.port);
}

}  // namespace

// Reduces a service address given by the device to host, port and path. *out is written only on
// success, so a caller can preload it with a default that survives a refusal; *hostKept is written
// in each case.
bool ServiceEndpoint(const std::string& xaddr, const std::string& userHost, Endpoint* out, bool* hostKept) {
    *hostKept = false;
    // The path ends up in an HTTP request line, where a space or a line break would cut it short,
    // so such an address is refused as a whole.
    if (xaddr.size() > 2048 || !no_control(xaddr) || xaddr.find(' ') != std::string::npos) return false;
    const auto v = cvn::read_url(xaddr, "/");
    if (!v || v->has_userinfo || v->host.empty()) return false;
    const bool https = cvn::iequals(v->scheme, "https");
    if (!https && !cvn::iequals(v->scheme, "http")) return false;
    // An address without a port gets the usual one of its scheme, 443 or 80. A written port 0 or
    // an unreadable one refuses the address.
    const auto port = port_or(*v, https ? 443 : 80);
    if (!port || *port == 0) return false;
    Endpoint e;
    e.host = std::string(v->host);
    e.port = *port;
    e.path = v->path.empty() ? "/" : std::string(v->path);
    // A device may name an address that only makes sense in its own network, so the host the user
    // reached it by wins. Port and path still come from the device, and *hostKept lets the caller
    // log the swap.
    if (!cvn::iequals(e.host, userHost)) {
        e.host = userHost;
        *hostKept = true;
    }
    *out = std::move(e);
    return true;
}

// Shifts our clock by the device's offset and writes UTC in the xs:dateTime form: now 0 with an
// offset of 90 gives "1970-01-01T00:01:30Z".
std::string CreatedTime(long long now, long long offsetSeconds) {
    char text[32];
    const std::time_t when = static_cast<std::time_t>(now + offsetSeconds);
    std::tm tm{};
    gmtime_r(&when, &tm);
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// The order is gSOAP's: first the C++ objects the context manages, then its remaining data, then
// the context itself. Any pointer taken from a reply is dead afterwards.
void OnvifClient::SoapFree::operator()(struct soap* s) const {
    soap_destroy(s);
    soap_end(s);
    soap_free(s);
}

// One SOAP exchange: a context of its own, its socket known to the client
// so that Abort can shut it down.
class Exchange {
public:
    // created: the UsernameToken's time (empty: no token); authorization:
    // an HTTP Authorization header value (empty: none).
    Exchange(OnvifClient& client, const Target& target, const Endpoint& ep, const std::string& created,
             const std::string& authorization)
        : client_(client), target_(target), ep_(ep) {
        // Without a context the object tests false and nothing else is set up. call() checks that
        // before it touches the exchange.
        s_ = cvn::net::NewSoapContext(client.timeout_, oskel_namespaces);
        if (!s_) return;
        // The hooks are static functions that get only the context, so this pointer is their way
        // back to the exchange. It holds as long as the exchange stays where it is, which is why
        // copying is deleted.
        s_->user = this;
        // The original functions are kept because close_hook and header_hook pass on to them, and
        // release() puts all three back.
        open_ = s_->fopen;
        close_ = s_->fclose;
        parse_ = s_->fparsehdr;
        s_->fopen = &Exchange::open_hook;
        s_->fclose = &Exchange::close_hook;
        s_->fparsehdr = &Exchange::header_hook;
        if (client.replay_) {
            // Each exchange takes the next piece, retries and clock reads included. Once the
            // pieces run out the answer stays empty, which the receive side sees as a closed
            // connection.
            if (client.replayNext_ < client.replayAnswers_.size()) answer_ = client.replayAnswers_[client.replayNext_++];
            s_->fsend = &Exchange::replay_send;
            s_->frecv = &Exchange::replay_recv;
        }
        if (!client.proxy_.empty()) {
            // "proxy:3128" splits at the last colon into host and port; a text without a colon is
            // all host and gets port 80.
            const std::size_t colon = client.proxy_.rfind(':');
            proxyHost_ = client.proxy_.substr(0, colon);
            s_->proxy_host = proxyHost_.c_str();
            s_->proxy_port = colon == std::string::npos ? 80 : to_int(client.proxy_.substr(colon + 1));
        }
        if (!authorization.empty()) {
            // gSOAP stores only the pointer, so the text has to live in a member for as long as
            // the context uses it. The same goes for proxyHost_.
            authorization_ = "Authorization: " + authorization;
            s_->http_extra_header = authorization_.c_str();
        }
        if (!created.empty()) sign(created);
        // code() measures from here to tell a time-out from a lost connection, so the clock starts
        // after the setup work and just before the request.
        start_ = std::chrono::steady_clock::now();
    }
    ~Exchange() {
        if (s_) OnvifClient::SoapFree()(s_);
    }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    explicit operator bool() const { return s_ != nullptr; }
    // The SOAP header text of this exchange (empty without a token).
    const std::string& security() const { return security_; }
    struct soap* get() const { return s_; }
    std::string url() const { return "http://" + host_port(ep_.host, ep_.port) + ep_.path; }
    // The Digest challenge of a 401 answer (empty: none).
    const std::string& challenge() const { return challenge_; }

    // Hands the context (and what its answer holds) to the caller.
    OnvifClient::KeptSoap release() {
        // The context outlives this object, so the hooks and the pointers into it have to go
        // first. A hook called later would otherwise follow a user pointer to a destroyed
        // exchange.
        s_->fopen = open_;
        s_->fclose = close_;
        s_->fparsehdr = parse_;
        s_->http_extra_header = nullptr;
        s_->user = nullptr;
        // A replay puts 0 in the socket field, a descriptor it never opened. Marked invalid, it
        // cannot be closed by the original close function when the context is freed.
        if (client_.replay_) s_->socket = SOAP_INVALID_SOCKET;
        // Leaves s_ null, so the destructor frees nothing and the caller becomes the sole owner.
        return OnvifClient::KeptSoap(std::exchange(s_, nullptr));
    }

    // A gSOAP result as the client's code.
    int code(int error) const {
        if (error == SOAP_OK) return OSKEL_OK;
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start_).count();
        // Abort shuts the socket down, which gSOAP reports as a network error; asking about the
        // abort first keeps it from being taken for OSKEL_NETWORK or OSKEL_TIMEOUT.
        if (client_.abort_.interrupted()) return OSKEL_ABORTED;
        const char* subcode = soap_fault_subcode(s_);
        // Refused credentials, and a UsernameToken whose time the device
        // does not accept (WS-Security's own codes).
        if (error == 401 || s_->status == 401 || contains(subcode, "NotAuthorized") ||
            contains(subcode, "MessageExpired") || contains(subcode, "FailedAuthentication"))
            return OSKEL_UNAUTHORIZED;
        // With a time-out of 5000 ms, a loss after 4960 ms counts as OSKEL_TIMEOUT, since 4960 +
        // 50 reaches 5000, and one after 1000 ms as OSKEL_NETWORK. The 50 ms allow for a wait that
        // ends slightly early.
        if (error == SOAP_TCP_ERROR || error == SOAP_EOF || error == SOAP_SSL_ERROR)
            // gSOAP reports a time-out like a closed connection; the clock tells them apart.
            return client_.timeout_ > 0 && elapsed + 50 >= client_.timeout_ ? OSKEL_TIMEOUT : OSKEL_NETWORK;
        return OSKEL_FAILED;
    }

    // The one log line of a failed operation (never with the credentials).
    void log_failure(int error, const char* operation, int code) const {
        // Null when the reply held no fault text; the format then gets empty strings, as %s must
        // not be given a null pointer.
        const char* text = soap_fault_string(s_);
        cvn::log::ilog_info("ONVIF %s on %s failed: code %d (gSOAP %d%s%s)", operation,
                            host_port(ep_.host, ep_.port).c_str(), code, error, text ? ", " : "", text ? text : "");
    }

private:
    // The UsernameToken of WS-Security (UsernameToken Profile 1.0,
    // PasswordDigest), fresh nonce per exchange, its time the device's.
    // The envelope the tree's SOAP clients share has no header members, so
    // the header goes out as text in front of the Body element.
    void sign(const std::string& created) {
        unsigned char nonce[16];
        if (RAND_bytes(nonce, sizeof nonce) != 1) return;
        const std::string raw(reinterpret_cast<char*>(nonce), sizeof nonce);
        // Only the user name can hold markup characters and needs escaping; the digest and nonce
        // are Base64 and the time is digits and punctuation. The SOAP-ENV prefix comes from the
        // envelope written around this text, so only wsse and wsu are declared. The digest takes
        // the raw nonce, the message its Base64 form.
        security_ = std::string("<SOAP-ENV:Header><wsse:Security xmlns:wsse=\"") + kWsseNamespace +
                    "\" xmlns:wsu=\"" + kWsuNamespace +
                    "\" SOAP-ENV:mustUnderstand=\"true\"><wsse:UsernameToken><wsse:Username>" +
                    cvn::xml_escape(target_.user) + "</wsse:Username><wsse:Password Type=\"" + kPasswordDigestType +
                    "\">" + PasswordDigest(raw, created, target_.password) +
                    "</wsse:Password><wsse:Nonce EncodingType=\"" + kBase64EncodingType + "\">" +
                    Base64Encode(raw) + "</wsse:Nonce><wsu:Created>" + created +
                    "</wsu:Created></wsse:UsernameToken></wsse:Security></SOAP-ENV:Header>";
    }

    // Connecting goes through abort_, which makes the new socket known to Abort on another thread.
    // A replay opens nothing but still honours an abort, so both paths end an interrupted
    // operation alike.
    static SOAP_SOCKET open_hook(struct soap* s, const char* /*endpoint*/, const char* host, int port) {
        OnvifClient& c = static_cast<Exchange*>(s->user)->client_;
        if (!c.replay_) return c.abort_.connect(s, host, port);
        if (c.abort_.interrupted()) {
            s->error = SOAP_TCP_ERROR;
            return SOAP_INVALID_SOCKET;
        }
        return s->socket = 0;  // never read or written: the hooks stand in
    }

    static int close_hook(struct soap* s) {
        auto* self = static_cast<Exchange*>(s->user);
        OnvifClient& c = self->client_;
        // This comes before the real close: once closed, the descriptor number may be given to an
        // unrelated socket, and a late Abort must not shut that one down.
        c.abort_.closed();
        if (c.replay_) {
            s->socket = SOAP_INVALID_SOCKET;
            return SOAP_OK;
        }
        return self->close_(s);
    }

    // Keeps the Digest challenge of a 401 (the first Digest one of several
    // WWW-Authenticate headers), then lets gSOAP read the header as usual.
    static int header_hook(struct soap* s, const char* key, const char* value) {
        auto* self = static_cast<Exchange*>(s->user);
        // Only a value that parses as Digest is kept, so a Basic challenge listed first does not
        // hide a Digest one after it. The text is stored unparsed, and take_challenge() parses it
        // again.
        if (key && value && cvn::iequals(key, "WWW-Authenticate") && self->challenge_.empty() &&
            std::strlen(value) < 4096) {
            cvn::net::DigestChallenge c;
            if (cvn::net::ParseDigestChallenge(value, c)) self->challenge_ = value;
        }
        return self->parse_(s, key, value);
    }

    // Reports success and drops the request, so a replay runs through the same sending code as a
    // live exchange.
    static int replay_send(struct soap*, const char*, std::size_t) { return SOAP_OK; }
    static std::size_t replay_recv(struct soap* s, char* buffer, std::size_t size) {
        auto* self = static_cast<Exchange*>(s->user);
        // Hands out what is left in pieces of the size asked for. At the end n is 0, which gSOAP
        // takes as end of input.
        const std::size_t n = std::min(size, self->answer_.size() - self->answerPos_);
        std::memcpy(buffer, self->answer_.data() + self->answerPos_, n);
        self->answerPos_ += n;
        return n;
    }

    // These three are references, so the client, target and endpoint must outlive the exchange.
    // call() keeps it inside one loop pass, where its own arguments are still alive.
    OnvifClient& client_;
    const Target& target_;
    const Endpoint& ep_;
    struct soap* s_ = nullptr;
    SOAP_SOCKET (*open_)(struct soap*, const char*, const char*, int) = nullptr;
    int (*close_)(struct soap*) = nullptr;
    int (*parse_)(struct soap*, const char*, const char*) = nullptr;
    std::string proxyHost_;
    std::string security_;
    std::string authorization_;
    std::string challenge_;
    std::string answer_;  // replayed answer and how far it was read
    std::size_t answerPos_ = 0;
    std::chrono::steady_clock::time_point start_;
};

namespace {

// What soapcpp2's send stub does, with the exchange's header text written
// where the stub would write the (memberless) envelope header: counted in
// the length pass and sent in the second.
template <class Req>
int send_request(struct soap* s, const char* endpoint, const char* tag, Req& req, const std::string& header) {
    // The message goes through the same lambda twice: once to count its bytes for the HTTP length,
    // once to send it. Both passes must produce the same bytes, header text included, or the
    // length announced would not match the body.
    soap_begin(s);
    // Version 2 selects SOAP 1.2 for the envelope namespace and content type.
    soap_set_version(s, 2);
    s->encodingStyle = nullptr;  // document/literal
    req.soap_serialize(s);
    auto message = [&] {
        return soap_envelope_begin_out(s) || (!header.empty() && soap_send(s, header.c_str())) ||
               soap_body_begin_out(s) || req.soap_put(s, tag, "") || soap_body_end_out(s) ||
               soap_envelope_end_out(s);
    };
    if (soap_begin_count(s)) return s->error;
    // The counting pass runs only when the context needs the length in advance; in other modes the
    // message is written just once, below.
    if ((s->mode & SOAP_IO_LENGTH) && message()) return s->error;
    if (soap_end_count(s)) return s->error;
    // A failure at any of these steps closes the connection and returns the error already set in
    // the context.
    if (soap_connect(s, endpoint, nullptr) || message() || soap_end_send(s)) return soap_closesock(s);
    return SOAP_OK;
}

// One request and its answer through the generated receive stub.
template <class Req, class Resp>
int invoke(struct soap* s, const char* endpoint, const char* tag, Req& req, Resp& resp,
           int (*receive)(struct soap*, Resp&)) {
    // Works only on a context whose user pointer is an Exchange, which holds for the contexts
    // call() passes to its lambdas. What lands in resp may point into the context's memory, so the
    // lambda must copy it before the exchange ends, unless the context is kept.
    const std::string& header = static_cast<Exchange*>(s->user)->security();
    if (send_request(s, endpoint, tag, req, header)) return s->error;
    return receive(s, resp);
}

}  // namespace

// Splits a media address into connection data and the camera, profile, forcecodec and httpport
// parameters. Any refusal returns before *out is written, so the caller's value stays as it was.
bool ParseOnvifVideoUrl(const std::string& url, OnvifVideoUrl* out) {
    if (url.size() >= 2048 || !no_control(url)) return false;
    const auto v = cvn::read_url(url, "/?");
    if (!v || v->host.empty() || v->path.empty()) return false;
    // Here 0 stands for "no port written", which the choice of the HTTP port below relies on. A
    // port that cannot be read refuses the URL.
    const auto port = port_or(*v, 0);
    if (!port) return false;
    OnvifVideoUrl u;
    u.scheme = std::string(v->scheme);
    u.user = std::string(v->user);
    u.password = std::string(v->password);
    // The user name alone decides: a URL with only a password counts as having no credentials, and
    // GetStreamURL then uses the pair from SetCredentials.
    u.credentials = !u.user.empty();
    u.host = std::string(v->host);
    u.port = *port;
    const std::string rest(v->path);
    // Only the start of the path is compared, since the query string is still attached to it.
    if (rest.find("/onvifvideo") != 0) return false;
    const std::size_t q = rest.find('?');
    std::string httpPort;
    if (q != std::string::npos) {
        const std::string query = rest.substr(q + 1);
        std::size_t pos = 0;
        // With "camera=1&&httpport=80" the empty pair in the middle yields an empty name and is
        // passed over, like any unknown name. The last pair ends at query.size(), so pos becomes
        // size + 1 and the loop stops. A repeated name takes its last value, and values are stored
        // as written, without percent-decoding.
        while (pos <= query.size()) {
            const std::size_t amp = std::min(query.find('&', pos), query.size());
            const std::string pair = query.substr(pos, amp - pos);
            const std::size_t eq = pair.find('=');
            const std::string name = pair.substr(0, eq);
            const std::string value = eq == std::string::npos ? std::string() : pair.substr(eq + 1);
            if (cvn::iequals(name, "camera")) u.camera = value;
            else if (cvn::iequals(name, "profile")) u.profile = value;
            else if (cvn::iequals(name, "forcecodec")) u.forcecodec = value;
            else if (cvn::iequals(name, "httpport")) httpPort = value;
            pos = amp + 1;
        }
    }
    // With rhttp the stream itself runs over HTTP, so the URL's own port is also the one for the
    // ONVIF requests and an httpport parameter is ignored. With other schemes the URL's port
    // belongs to the stream: port 554 with httpport=8080 sends the requests to 8080, and without
    // httpport to 80.
    if (cvn::iequals(u.scheme, "rhttp")) {
        u.httpPort = u.port ? u.port : 80;
    } else {
        const auto p = httpPort.empty() ? std::optional<int>(0) : cvn::read_port(httpPort);
        if (!p) return false;
        u.httpPort = *p ? *p : 80;
    }
    *out = std::move(u);
    return true;
}

// Selects by camera number, codec and profile, in that order. The result points into `all`, so
// that vector must stay alive and unchanged while the pointer is in use.
const ProfileInfo* PickProfile(const std::vector<ProfileInfo>& all, int camera, const std::string& profile,
                               const std::string& codec) {
    // Cameras are numbered by the order in which distinct source tokens first appear: profiles
    // with sources A, A, B make A camera 1 and B camera 2.
    std::vector<std::string> sources;
    for (const ProfileInfo& p : all)
        if (std::find(sources.begin(), sources.end(), p.source) == sources.end()) sources.push_back(p.source);
    // Camera 0 means any camera and sets no filter. A number equal to sources.size() is still
    // valid because cameras count from 1.
    if (camera < 0 || static_cast<std::size_t>(camera) > sources.size()) return nullptr;
    const std::string encoding = encoding_of_codec(codec);
    // A codec that was asked for but is unknown finds nothing, rather than silently falling back
    // to a profile with another encoding.
    if (!codec.empty() && encoding.empty()) return nullptr;
    std::vector<const ProfileInfo*> candidates;
    for (const ProfileInfo& p : all) {
        if (camera > 0 && p.source != sources[camera - 1]) continue;
        if (!encoding.empty() && p.encoding != encoding) continue;
        candidates.push_back(&p);
    }
    if (candidates.empty()) return nullptr;
    // One to five digits count as a position, anything else as a token; the length limit keeps
    // to_int from overflowing. A profile whose token is itself such a short number can therefore
    // be reached only by its position.
    const bool numeric = !profile.empty() && profile.size() < 6 && std::all_of(profile.begin(), profile.end(), ::isdigit);
    if (profile.empty() || (numeric && to_int(profile) == 0)) return candidates.front();
    if (numeric) {
        // Positions count within the candidates, after the camera and codec filters: profile 2
        // with codec h264 is the second H.264 profile, not the device's second one.
        const std::size_t n = static_cast<std::size_t>(to_int(profile));
        return n <= candidates.size() ? candidates[n - 1] : nullptr;
    }
    for (const ProfileInfo* p : candidates)
        if (p->token == profile) return p;
    return nullptr;
}

void OnvifClient::SetCredentials(const char* user, const char* password) {
    target_.user = user ? user : "";
    target_.password = password ? password : "";
}

// Port 0 stands for 80. Cached endpoints and clock need no clearing here, because they carry the
// host and port they were read from and are compared on the next use.
void OnvifClient::SetAddress(const char* host, unsigned short port) {
    target_.host = host ? host : "";
    target_.port = port ? port : 80;
}

void OnvifClient::SetHTTPProxy(const char* proxy) { proxy_ = proxy ? proxy : ""; }

void OnvifClient::SetTimeout(int timeoutMs) {
    // Zero and negative values leave the present setting alone. A new value takes effect with the
    // next exchange, which reads it when its context is made.
    if (timeoutMs > 0) timeout_ = timeoutMs;
}

void OnvifClient::Abort() { abort_.interrupt(); }

void OnvifClient::ReplayAnswers(const std::string& bytes) {
    replay_ = true;
    replayAnswers_.clear();
    replayNext_ = 0;
    const std::string separator = kReplaySeparator;
    std::size_t at = 0;
    // A text without a separator gives one piece, even when it is empty, and two separators in a
    // row give an empty piece between them. Pieces are used in the order of the exchanges: with
    // credentials set, a first GetPresets without retries reads clock, capabilities, profiles and
    // presets, so four pieces.
    for (;;) {
        const std::size_t next = bytes.find(separator, at);
        replayAnswers_.push_back(bytes.substr(at, next == std::string::npos ? std::string::npos : next - at));
        if (next == std::string::npos) break;
        at = next + separator.size();
    }
}

// Cuts the text to 8191 bytes and the NUL. Returning OSKEL_OK lets an operation end with this
// call; a failed one does not get here, so the previous text remains.
int OnvifClient::answer(const std::string& text) {
    const std::size_t n = std::min(text.size(), static_cast<std::size_t>(kResponseTextSize - 1));
    std::memcpy(ResponseText, text.data(), n);
    ResponseText[n] = '\0';
    return OSKEL_OK;
}

// Run by the operations that use the address from SetAddress, before any network traffic.
// GetStreamURL takes its address from the URL and does not need it.
int OnvifClient::checked_target() const {
    if (target_.host.empty() || !no_control(target_.host)) return OSKEL_BAD_ARGUMENT;
    return OSKEL_OK;
}

Endpoint OnvifClient::device_service(const Target& t) const { return {t.host, t.port, kDevicePath}; }

template <class F>
int OnvifClient::call(const Target& t, const Endpoint& ep, F&& f, KeptSoap* keep, bool sign) {
    // Checked before anything is opened, so each operation that follows an Abort returns at once.
    if (abort_.interrupted()) return OSKEL_ABORTED;
    // `sign` is false only for the clock read. That also ends the recursion: ensure_clock() comes
    // back into call(), but the inner call does not ask for the clock again.
    const bool token = sign && !t.user.empty();
    if (token) {
        // A device that cannot be reached for its time cannot be reached
        // for the operation either.
        const int r = ensure_clock(t);
        if (r == OSKEL_TIMEOUT || r == OSKEL_NETWORK || r == OSKEL_ABORTED) return r;
    }
    int digestRetries = 0;
    bool clockRetried = false;
    // At most four passes: the first try, two Digest retries and one clock retry. The lambda may
    // thus run several times and must build its request anew and fill its results only on success.
    for (;;) {
        // HTTP Digest depends on the user name, not on `sign`, so a clock read can also answer a
        // device that asks for a login on that request.
        const std::string authorization = t.user.empty() ? std::string() : digest_authorization(t, ep);
        // A non-empty authorization proves that the entry exists, so the [] lookup does not add
        // one. The nonce is copied now because take_challenge() may replace the stored challenge
        // before it is compared.
        const std::string usedNonce = authorization.empty() ? std::string() : digest_[host_port(ep.host, ep.port)].challenge.nonce;
        Exchange x(*this, t, ep, token ? created_now() : std::string(), authorization);
        if (!x) return OSKEL_FAILED;
        const std::string url = x.url();
        const char* operation = "request";
        const int error = f(x.get(), url.c_str(), &operation);
        if (error == SOAP_OK) {
            // With `keep` the context outlives this call, and pointers the lambda took from the
            // reply stay valid. Without it the reply's memory goes with x at the return.
            if (keep) *keep = x.release();
            return OSKEL_OK;
        }
        const int code = x.code(error);
        if (code == OSKEL_UNAUTHORIZED && !t.user.empty()) {
            // HTTP Digest (RFC 7616 §3.3): answer a challenge once, and a
            // stale nonce once with the new one.
            bool stale = false;
            // A first refusal is answered with its challenge. The second time only a stale nonce
            // earns another try, since a plain refusal then means the credentials were not
            // accepted.
            if (digestRetries < 2 && take_challenge(ep, x.challenge(), usedNonce, &stale) &&
                (digestRetries == 0 || stale)) {
                ++digestRetries;
                continue;
            }
            // A device whose clock moved since it was read refuses the
            // token's time: read it again and retry once when it moved.
            if (token && !clockRetried) {
                clockRetried = true;
                // A device whose clock stands still gives no retry, so wrong credentials cost only
                // one extra clock read here.
                if (reread_clock(t)) continue;
            }
        }
        // The clock read (unsigned) is quiet about a device that keeps its
        // time to itself: ours stands in.
        if (sign || code == OSKEL_TIMEOUT || code == OSKEL_NETWORK) x.log_failure(error, operation, code);
        return code;
    }
}

// Answers a stored challenge without waiting for a new 401, so later requests to the same endpoint
// save a round trip. An empty result means no header: either no challenge is known yet or the
// response could not be computed.
std::string OnvifClient::digest_authorization(const Target& t, const Endpoint& ep) {
    auto it = digest_.find(host_port(ep.host, ep.port));
    if (it == digest_.end()) return {};
    DigestState& d = it->second;
    char nc[16], cnonce[33], response[33];
    // The count starts at 0 with each new challenge and rises before use, so the first request
    // sends 00000001. A server can refuse a count it has already seen for the same nonce.
    std::snprintf(nc, sizeof nc, "%08x", ++d.nc);
    if (!cvn::net::DigestClientNonce(cnonce)) return {};
    // Method and path are part of the hash, so they must match what is sent: gSOAP posts, and the
    // uri field below repeats ep.path.
    if (!cvn::net::DigestResponse(d.challenge, t.user, t.password, "POST", ep.path, nc, cnonce, "", response))
        return {};
    using cvn::net::DigestQuote;
    std::string h = "Digest username=" + DigestQuote(t.user) + ", realm=" + DigestQuote(d.challenge.realm) +
                    ", nonce=" + DigestQuote(d.challenge.nonce) + ", uri=" + DigestQuote(ep.path) +
                    ", response=\"" + response + "\"";
    if (!d.challenge.algorithm.empty()) h += ", algorithm=" + d.challenge.algorithm;
    if (!d.challenge.opaque.empty()) h += ", opaque=" + DigestQuote(d.challenge.opaque);
    // A challenge without qop uses the older form of Digest, in which nc and cnonce are left out.
    if (!d.challenge.qop.empty()) h += ", qop=" + d.challenge.qop + ", nc=" + nc + ", cnonce=\"" + cnonce + "\"";
    return h;
}

bool OnvifClient::take_challenge(const Endpoint& ep, const std::string& text, const std::string& usedNonce,
                                 bool* stale) {
    cvn::net::DigestChallenge c;
    // These values go back out inside a header line, so a control character such as a line break
    // refuses the challenge.
    if (text.empty() || !cvn::net::ParseDigestChallenge(text, c) || c.nonce.empty() || !no_control(c.nonce) ||
        !no_control(c.realm) || !no_control(c.opaque) || !no_control(c.algorithm))
        return false;
    *stale = c.stale;
    // The nonce we answered refused again without stale=true: the
    // credentials are wrong.
    if (!usedNonce.empty() && !c.stale && usedNonce == c.nonce) return false;
    // Replaces any older challenge for this host and port and restarts its request count.
    digest_[host_port(ep.host, ep.port)] = DigestState{c, 0};
    return true;
}

int OnvifClient::system_date_and_time(const Target& t, bool sign, DeviceTime* out) {
    *out = DeviceTime{};
    return call(t, device_service(t), [&](struct soap* s, const char* ep, const char** op) {
        *op = "GetSystemDateAndTime";
        _tds__GetSystemDateAndTime req;
        _tds__GetSystemDateAndTimeResponse resp;
        const int e = invoke(s, ep, "tds:GetSystemDateAndTime", req, resp, soap_recv___tds__GetSystemDateAndTime);
        const tt__DateTime* utc = resp.SystemDateAndTime ? resp.SystemDateAndTime->UTCDateTime : nullptr;
        // A reply that lacks the date or the time still succeeds but leaves out->present false;
        // the callers decide what that means.
        if (e == SOAP_OK && utc && utc->Date && utc->Time)
            *out = DeviceTime{true, utc->Date->Year, utc->Date->Month, utc->Date->Day, utc->Time->Hour,
                              utc->Time->Minute, utc->Time->Second};
        return e;
    }, nullptr, sign);
}

// GetSystemDateAndTime needs no login (ONVIF lists it among the
// pre-authentication operations): it goes out without the token.
int OnvifClient::read_clock(const Target& t, long long* offset) {
    DeviceTime d;
    if (const int r = system_date_and_time(t, false, &d)) return r;
    // The year limit keeps the Created text at four year digits, and second 60 allows for a leap
    // second. A reply outside these ranges counts as a device that does not tell its time.
    if (!d.present || d.year < 1970 || d.year >= 10000 || d.month < 1 || d.month > 12 || d.day < 1 || d.day > 31 ||
        d.hour < 0 || d.hour > 23 || d.minute < 0 || d.minute > 59 || d.second < 0 || d.second > 60)
        return OSKEL_FAILED;
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0. timegm reads the fields as UTC, so our own
    // time zone does not enter the offset: a device at 12:00:30 when we have 12:00:00 gives +30.
    tm.tm_year = d.year - 1900;
    tm.tm_mon = d.month - 1;
    tm.tm_mday = d.day;
    tm.tm_hour = d.hour;
    tm.tm_min = d.minute;
    tm.tm_sec = d.second;
    *offset = static_cast<long long>(timegm(&tm)) - static_cast<long long>(std::time(nullptr));
    return OSKEL_OK;
}

// Reads the clock once per host and port. A network failure leaves clockKey_ as it was, so the
// next signed request tries again, while a device that answers without a usable time is remembered
// with offset 0.
int OnvifClient::ensure_clock(const Target& t) {
    const std::string key = host_port(t.host, t.port);
    if (clockKey_ == key) return OSKEL_OK;
    long long offset = 0;
    const int r = read_clock(t, &offset);
    if (r == OSKEL_TIMEOUT || r == OSKEL_NETWORK || r == OSKEL_ABORTED) return r;
    // A device that does not tell its time gets ours.
    clockOffset_ = r == OSKEL_OK ? offset : 0;
    clockKey_ = key;
    return OSKEL_OK;
}

bool OnvifClient::reread_clock(const Target& t) {
    long long offset = 0;
    if (read_clock(t, &offset) != OSKEL_OK) return false;
    // The new offset is stored below in either case; only a change of 2 seconds or more earns the
    // retry. Going from +30 to +31 gives none.
    const bool moved = std::llabs(offset - clockOffset_) >= kClockChangeSeconds;
    if (moved)
        cvn::log::ilog_info("ONVIF device %s: its clock is %lld s off ours (was %lld s); retrying",
                            host_port(t.host, t.port).c_str(), offset, clockOffset_);
    clockOffset_ = offset;
    clockKey_ = host_port(t.host, t.port);
    return moved;
}

std::string OnvifClient::created_now() { return CreatedTime(static_cast<long long>(std::time(nullptr)), clockOffset_); }

// Fills mediaEp_ and ptzEp_ for this device, once per host and port. The key is set last, so a
// lookup that ends early is repeated the next time.
int OnvifClient::services(const Target& t) {
    const std::string key = host_port(t.host, t.port);
    if (servicesKey_ == key) return OSKEL_OK;
    // The usual paths on the device's own port are the starting values; they stay wherever the
    // reply names no address or one that ServiceEndpoint refuses.
    Endpoint media{t.host, t.port, kMediaPath}, ptz{t.host, t.port, kPtzPath};
    std::string mediaAddr, ptzAddr;
    const int r = call(t, device_service(t), [&](struct soap* s, const char* ep, const char** op) {
        *op = "GetCapabilities";
        _tds__GetCapabilities req;
        req.Category.push_back("All");
        _tds__GetCapabilitiesResponse resp;
        const int e = invoke(s, ep, "tds:GetCapabilities", req, resp, soap_recv___tds__GetCapabilities);
        if (e == SOAP_OK && resp.Capabilities) {
            if (resp.Capabilities->Media) mediaAddr = resp.Capabilities->Media->XAddr;
            if (resp.Capabilities->PTZ) ptzAddr = resp.Capabilities->PTZ->XAddr;
        }
        return e;
    });
    // A device that does not answer GetCapabilities gets the usual paths;
    // one that cannot be reached or refuses us ends the operation.
    if (r != OSKEL_OK && r != OSKEL_FAILED) return r;
    // The services may answer on other ports than the device service.
    auto take = [&](const char* name, const std::string& xaddr, Endpoint* ep) {
        Endpoint e;
        bool kept = false;
        if (xaddr.empty() || !ServiceEndpoint(xaddr, t.host, &e, &kept)) return;
        if (kept)
            cvn::log::ilog_info("ONVIF device %s names its %s service at %s; using %s%s (the address given)",
                                key.c_str(), name, cvn::shown_url(xaddr).c_str(), host_port(e.host, e.port).c_str(), e.path.c_str());
        *ep = std::move(e);
    };
    take("media", mediaAddr, &media);
    take("PTZ", ptzAddr, &ptz);
    mediaEp_ = std::move(media);
    ptzEp_ = std::move(ptz);
    servicesKey_ = key;
    return OSKEL_OK;
}

// Turns the media service's profiles into plain ProfileInfo values, which stay valid after the
// reply's memory is gone. The order is the device's, and the numbering of cameras and profiles in
// PickProfile rests on it.
int OnvifClient::profiles(const Target& t, std::vector<ProfileInfo>* out) {
    if (const int r = services(t)) return r;
    out->clear();
    return call(t, mediaEp_, [&](struct soap* s, const char* ep, const char** op) {
        *op = "GetProfiles";
        _trt__GetProfiles req;
        _trt__GetProfilesResponse resp;
        const int e = invoke(s, ep, "trt:GetProfiles", req, resp, soap_recv___trt__GetProfiles);
        if (e != SOAP_OK) return e;
        for (const tt__Profile* p : resp.Profiles) {
            if (!p) continue;
            ProfileInfo info;
            info.token = p->token;
            if (p->VideoSourceConfiguration) info.source = p->VideoSourceConfiguration->SourceToken;
            if (const tt__VideoEncoderConfiguration* v = p->VideoEncoderConfiguration) {
                info.encoding = v->Encoding;
                info.encoderToken = v->token;
                info.encoderName = v->Name;
                info.useCount = v->UseCount;
                info.quality = v->Quality;
                if (v->Resolution) {
                    info.width = v->Resolution->Width;
                    info.height = v->Resolution->Height;
                }
                if (v->RateControl) {
                    info.fps = v->RateControl->FrameRateLimit;
                    info.bitrate = v->RateControl->BitrateLimit;
                    info.interval = v->RateControl->EncodingInterval;
                }
                // The H.264 section wins when a device sends both. With neither, as a JPEG encoder
                // may have it, govlen keeps its default.
                if (v->H264) info.govlen = v->H264->GovLength;
                else if (v->MPEG4) info.govlen = v->MPEG4->GovLength;
            }
            info.ptz = p->PTZConfiguration != nullptr;
            out->push_back(std::move(info));
        }
        return e;
    });
}

// The camera's first profile with a PTZ configuration (else its first).
int OnvifClient::ptz_profile(int camera, std::string* token) {
    if (const int r = checked_target()) return r;
    std::vector<ProfileInfo> all;
    if (const int r = profiles(target_, &all)) return r;
    const ProfileInfo* chosen = nullptr;
    // Walks the camera's profiles by position until PickProfile returns null past the last one.
    // The first is remembered as a fallback, so a device that lists no PTZ configuration still
    // gets its request and can refuse it itself.
    for (int i = 1; const ProfileInfo* p = PickProfile(all, camera, std::to_string(i), ""); ++i) {
        if (!chosen) chosen = p;
        if (p->ptz) {
            chosen = p;
            break;
        }
    }
    if (!chosen) return OSKEL_NOT_FOUND;
    *token = chosen->token;
    return OSKEL_OK;
}

int OnvifClient::GetModel() {
    if (const int r = checked_target()) return r;
    std::string text;
    const int r = call(target_, device_service(target_), [&](struct soap* s, const char* ep, const char** op) {
        *op = "GetDeviceInformation";
        _tds__GetDeviceInformation req;
        _tds__GetDeviceInformationResponse resp;
        const int e = invoke(s, ep, "tds:GetDeviceInformation", req, resp, soap_recv___tds__GetDeviceInformation);
        if (e == SOAP_OK) text = resp.Manufacturer.empty() ? resp.Model : resp.Manufacturer + " " + resp.Model;
        return e;
    });
    return r ? r : answer(text);
}

int OnvifClient::GetMACAddress() {
    if (const int r = checked_target()) return r;
    std::string mac;
    const int r = call(target_, device_service(target_), [&](struct soap* s, const char* ep, const char** op) {
        *op = "GetNetworkInterfaces";
        _tds__GetNetworkInterfaces req;
        _tds__GetNetworkInterfacesResponse resp;
        const int e = invoke(s, ep, "tds:GetNetworkInterfaces", req, resp, soap_recv___tds__GetNetworkInterfaces);
        if (e == SOAP_OK)
            for (const tt__NetworkInterface* n : resp.NetworkInterfaces)
                if (n && n->Info && mac.empty()) mac = n->Info->HwAddress;
        return e;
    });
    if (r) return r;
    return mac.empty() ? OSKEL_NOT_FOUND : answer(mac);
}

int OnvifClient::StopMove(int camera) {
    std::string token;
    if (const int r = ptz_profile(camera, &token)) return r;
    const int r = call(target_, ptzEp_, [&](struct soap* s, const char* ep, const char** op) {
        *op = "Stop";
        _tptz__Stop req;
        bool yes = true;
        req.ProfileToken = token;
        // The request holds pointers to optional elements, so the flag needs a variable that lives
        // until invoke() returns. Setting both stops pan, tilt and zoom together.
        req.PanTilt = &yes;
        req.Zoom = &yes;
        _tptz__StopResponse resp;
        return invoke(s, ep, "tptz:Stop", req, resp, soap_recv___tptz__Stop);
    });
    return r ? r : answer("OK");
}

int OnvifClient::ContinuousMove(int camera, int pan, int tilt, int zoom) {
    // A move with all speeds at 0 is sent as a Stop request, before a profile is looked up, since
    // StopMove does that itself.
    if (pan == 0 && tilt == 0 && zoom == 0) return StopMove(camera);
    std::string token;
    if (const int r = ptz_profile(camera, &token)) return r;
    const int r = call(target_, ptzEp_, [&](struct soap* s, const char* ep, const char** op) {
        *op = "ContinuousMove";
        _tptz__ContinuousMove req;
        req.ProfileToken = token;
        tt__PTZSpeed speed;
        tt__Vector2D panTilt;
        panTilt.x = velocity(pan);
        panTilt.y = velocity(tilt);
        // Null leaves the space attribute out of the request, so the device applies its default
        // coordinate space.
        panTilt.space = nullptr;
        tt__Vector1D zoomSpeed;
        zoomSpeed.x = velocity(zoom);
        zoomSpeed.space = nullptr;
        speed.PanTilt = &panTilt;
        speed.Zoom = &zoomSpeed;
        req.Velocity = &speed;
        _tptz__ContinuousMoveResponse resp;
        return invoke(s, ep, "tptz:ContinuousMove", req, resp, soap_recv___tptz__ContinuousMove);
    });
    return r ? r : answer("OK");
}

int OnvifClient::GetPresets(int camera) {
    std::string token;
    if (const int r = ptz_profile(camera, &token)) return r;
    std::string text;
    const int r = call(target_, ptzEp_, [&](struct soap* s, const char* ep, const char** op) {
        *op = "GetPresets";
        _tptz__GetPresets req;
        req.ProfileToken = token;
        _tptz__GetPresetsResponse resp;
        const int e = invoke(s, ep, "tptz:GetPresets", req, resp, soap_recv___tptz__GetPresets);
        if (e == SOAP_OK)
            for (const tt__PTZPreset* p : resp.Preset)
                if (p && p->token) text += *p->token + "=" + (p->Name ? *p->Name : std::string()) + "\n";
        return e;
    });
    return r ? r : answer(text);
}

int OnvifClient::GotoPreset(int camera, const char* preset) {
    // Checked before the profile lookup, so a missing token costs no network traffic.
    if (!preset || !*preset) return OSKEL_BAD_ARGUMENT;
    std::string token;
    if (const int r = ptz_profile(camera, &token)) return r;
    const int r = call(target_, ptzEp_, [&](struct soap* s, const char* ep, const char** op) {
        *op = "GotoPreset";
        _tptz__GotoPreset req;
        req.ProfileToken = token;
        req.PresetToken = preset;
        _tptz__GotoPresetResponse resp;
        return invoke(s, ep, "tptz:GotoPreset", req, resp, soap_recv___tptz__GotoPreset);
    });
    return r ? r : answer("OK");
}

int OnvifClient::RemovePreset(int camera, const char* preset) {
    if (!preset || !*preset) return OSKEL_BAD_ARGUMENT;
    std::string token;
    if (const int r = ptz_profile(camera, &token)) return r;
    const int r = call(target_, ptzEp_, [&](struct soap* s, const char* ep, const char** op) {
        *op = "RemovePreset";
        _tptz__RemovePreset req;
        req.ProfileToken = token;
        req.PresetToken = preset;
        _tptz__RemovePresetResponse resp;
        return invoke(s, ep, "tptz:RemovePreset", req, resp, soap_recv___tptz__RemovePreset);
    });
    return r ? r : answer("OK");
}

int OnvifClient::SetPreset(int camera, const char* name, const char* preset) {
    std::string token;
    if (const int r = ptz_profile(camera, &token)) return r;
    std::string given = preset ? preset : "", named = name ? name : "", stored;
    const int r = call(target_, ptzEp_, [&](struct soap* s, const char* ep, const char** op) {
        *op = "SetPreset";
        _tptz__SetPreset req;
        req.ProfileToken = token;
        // A null pointer leaves the element out, which is not the same as sending an empty one:
        // without a token the device stores a new preset, with one it overwrites that preset.
        req.PresetName = named.empty() ? nullptr : &named;
        req.PresetToken = given.empty() ? nullptr : &given;
        _tptz__SetPresetResponse resp;
        const int e = invoke(s, ep, "tptz:SetPreset", req, resp, soap_recv___tptz__SetPreset);
        if (e == SOAP_OK) stored = resp.PresetToken;
        return e;
    });
    return r ? r : answer(stored);
}

int OnvifClient::SetRelayOutput(int output, int state) {
    if (const int r = checked_target()) return r;
    // Two requests are needed: the first turns the position into a token, the second switches that
    // token. Output 1 is index 0 of the device's list, and a number past its end leaves `relay`
    // empty and gives OSKEL_NOT_FOUND.
    if (output < 1) return OSKEL_NOT_FOUND;
    std::string relay;
    int r = call(target_, device_service(target_), [&](struct soap* s, const char* ep, const char** op) {
        *op = "GetRelayOutputs";
        _tds__GetRelayOutputs req;
        _tds__GetRelayOutputsResponse resp;
        const int e = invoke(s, ep, "tds:GetRelayOutputs", req, resp, soap_recv___tds__GetRelayOutputs);
        if (e == SOAP_OK && static_cast<std::size_t>(output) <= resp.RelayOutputs.size() &&
            resp.RelayOutputs[output - 1])
            relay = resp.RelayOutputs[output - 1]->token;
        return e;
    });
    if (r) return r;
    if (relay.empty()) return OSKEL_NOT_FOUND;
    r = call(target_, device_service(target_), [&](struct soap* s, const char* ep, const char** op) {
        *op = "SetRelayOutputState";
        _tds__SetRelayOutputState req;
        req.RelayOutputToken = relay;
        req.LogicalState = state ? "active" : "inactive";
        _tds__SetRelayOutputStateResponse resp;
        return invoke(s, ep, "tds:SetRelayOutputState", req, resp, soap_recv___tds__SetRelayOutputState);
    });
    return r ? r : answer("OK");
}

int OnvifClient::GetVideoConfig(int camera, int profile) {
    if (const int r = checked_target()) return r;
    std::vector<ProfileInfo> all;
    if (const int r = profiles(target_, &all)) return r;
    // Profile 0 picks the camera's first profile, as does 1; a number past the last gives
    // OSKEL_NOT_FOUND.
    const ProfileInfo* p = PickProfile(all, camera, std::to_string(profile), "");
    if (!p) return OSKEL_NOT_FOUND;
    char quality[32];
    // %g drops trailing zeros, so a quality of 5 prints as "5" and not "5.000000".
    std::snprintf(quality, sizeof quality, "%g", static_cast<double>(p->quality));
    return answer("profile=" + p->token + "\nencoding=" + p->encoding + "\nwidth=" + std::to_string(p->width) +
                  "\nheight=" + std::to_string(p->height) + "\nfps=" + std::to_string(p->fps) +
                  "\nbitrate=" + std::to_string(p->bitrate) + "\ngovlen=" + std::to_string(p->govlen) +
                  "\nquality=" + quality + "\n");
}

int OnvifClient::SetVideoConfig(int camera, int profile, int codec, const char* resolution, int fps, int bitrate,
                                int govlen) {
    if (const int r = checked_target()) return r;
    int width = 0, height = 0;
    const std::string res = resolution ? resolution : "";
    if (!res.empty()) {
        char tail = 0;
        // The extra %c catches trailing text: "1280x720" yields 2 values and passes, "1280x720p"
        // yields 3 and is refused.
        if (std::sscanf(res.c_str(), "%dx%d%c", &width, &height, &tail) != 2 || width <= 0 || height <= 0 ||
            width > 16384 || height > 16384)
            return OSKEL_BAD_ARGUMENT;
    }
    std::vector<ProfileInfo> all;
    if (const int r = profiles(target_, &all)) return r;
    const ProfileInfo* found = PickProfile(all, camera, std::to_string(profile), "");
    if (!found || found->encoderToken.empty()) return OSKEL_NOT_FOUND;
    // The device's own configuration, sent back with only the named fields
    // changed: everything else (multicast, session time-out, the H.264
    // profile, a maker's extensions) as the device gave it.
    KeptSoap held;
    // Points into the context that `held` owns, so `held` must live until the second request has
    // been written.
    tt__VideoEncoderConfiguration* c = nullptr;
    int r = call(target_, mediaEp_, [&](struct soap* s, const char* ep, const char** op) {
        *op = "GetVideoEncoderConfiguration";
        _trt__GetVideoEncoderConfiguration req;
        req.ConfigurationToken = found->encoderToken;
        _trt__GetVideoEncoderConfigurationResponse resp;
        const int e = invoke(s, ep, "trt:GetVideoEncoderConfiguration", req, resp,
                             soap_recv___trt__GetVideoEncoderConfiguration);
        if (e == SOAP_OK) c = resp.Configuration;
        return e;
    }, &held);
    if (r) return r;
    if (!c) return OSKEL_FAILED;
    struct soap* s = held.get();
    // Other codec values, -1 among them, leave the device's encoding alone.
    if (codec == 0) c->Encoding = "JPEG";
    else if (codec == 2) c->Encoding = "MPEG4";
    else if (codec == 3) c->Encoding = "H264";
    if (width > 0) {
        // New parts are allocated in the kept context, which frees them together with the rest of
        // the configuration.
        if (!c->Resolution) c->Resolution = soap_new_tt__VideoResolution(s);
        c->Resolution->Width = width;
        c->Resolution->Height = height;
    }
    if ((fps > 0 || bitrate > 0) && !c->RateControl) {
        // A device without rate control gets one only when the command names a rate.
        c->RateControl = soap_new_tt__VideoRateControl(s);
        c->RateControl->FrameRateLimit = found->fps;
        c->RateControl->EncodingInterval = 1;
        c->RateControl->BitrateLimit = found->bitrate;
    }
    // RateControl cannot be null on these two lines: a positive fps or bitrate made the block
    // above create it.
    if (fps > 0) c->RateControl->FrameRateLimit = fps;
    if (bitrate > 0) c->RateControl->BitrateLimit = bitrate;
    // The GOP length belongs to the element of the encoding in force; one
    // the device did not have is made for it.
    if (c->Encoding == "H264" && !c->H264 && (codec == 3 || govlen > 0)) {
        c->H264 = soap_new_tt__H264Configuration(s);
        // The new section inherits the GOP length of the MPEG-4 one, else the profile's, else 30.
        // Switching from MPEG-4 with length 50 to H.264 thus keeps 50, unless govlen replaces it
        // below.
        c->H264->GovLength = c->MPEG4 ? c->MPEG4->GovLength : found->govlen > 0 ? found->govlen : 30;
        c->H264->H264Profile = "Main";
    }
    if (c->Encoding == "MPEG4" && !c->MPEG4 && (codec == 2 || govlen > 0)) {
        c->MPEG4 = soap_new_tt__Mpeg4Configuration(s);
        c->MPEG4->GovLength = c->H264 ? c->H264->GovLength : found->govlen > 0 ? found->govlen : 30;
        c->MPEG4->Mpeg4Profile = "SP";
    }
    if (govlen > 0) {
        if (c->Encoding == "H264" && c->H264) c->H264->GovLength = govlen;
        if (c->Encoding == "MPEG4" && c->MPEG4) c->MPEG4->GovLength = govlen;
    }
    r = call(target_, mediaEp_, [&](struct soap* s2, const char* ep, const char** op) {
        *op = "SetVideoEncoderConfiguration";
        _trt__SetVideoEncoderConfiguration req;
        // A second exchange with its own context writes the object that the first one read; `held`
        // still owns it.
        req.Configuration = c;
        // Asks the device to keep the setting across a restart.
        req.ForcePersistence = true;
        _trt__SetVideoEncoderConfigurationResponse resp;
        return invoke(s2, ep, "trt:SetVideoEncoderConfiguration", req, resp, soap_recv___trt__SetVideoEncoderConfiguration);
    });
    return r ? r : answer("OK");
}

int OnvifClient::Reboot() {
    if (const int r = checked_target()) return r;
    std::string message;
    const int r = call(target_, device_service(target_), [&](struct soap* s, const char* ep, const char** op) {
        *op = "SystemReboot";
        _tds__SystemReboot req;
        _tds__SystemRebootResponse resp;
        const int e = invoke(s, ep, "tds:SystemReboot", req, resp, soap_recv___tds__SystemReboot);
        if (e == SOAP_OK) message = resp.Message;
        return e;
    });
    return r ? r : answer(message);
}

int OnvifClient::GetDateTime() {
    if (const int r = checked_target()) return r;
    DeviceTime d;
    // Asks with the token, unlike the clock read, so a device that wants a login for this request
    // gets one.
    if (const int r = system_date_and_time(target_, true, &d)) return r;
    char digits[64] = "";
    if (d.present)
        std::snprintf(digits, sizeof digits, "%04d%02d%02d%02d%02d%02d", d.year, d.month, d.day, d.hour, d.minute,
                      d.second);
    const std::string text = digits;
    // Fourteen digits or nothing: a device's odd numbers do not become a date.
    if (text.size() != 14 || !std::all_of(text.begin(), text.end(), ::isdigit)) return OSKEL_FAILED;
    return answer(text);
}

int OnvifClient::SetDateTime(int ntp, const char* utc, const char* timezone, int dst) {
    if (const int r = checked_target()) return r;
    const std::string date = utc ? utc : "", zone = timezone ? timezone : "";
    int Y = 0, M = 0, D = 0, h = 0, m = 0, sec = 0;
    if (!ntp) {
        if (date.size() != 14 || !std::all_of(date.begin(), date.end(), ::isdigit)) return OSKEL_BAD_ARGUMENT;
        // The field widths split the run of digits; the length and digit test above makes sure
        // that all six values are filled.
        std::sscanf(date.c_str(), "%4d%2d%2d%2d%2d%2d", &Y, &M, &D, &h, &m, &sec);
        if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) return OSKEL_BAD_ARGUMENT;
    }
    if (!no_control(zone)) return OSKEL_BAD_ARGUMENT;
    const int r = call(target_, device_service(target_), [&](struct soap* s, const char* ep, const char** op) {
        *op = "SetSystemDateAndTime";
        _tds__SetSystemDateAndTime req;
        req.DateTimeType = ntp ? "NTP" : "Manual";
        req.DaylightSavings = dst != 0;
        tt__TimeZone tz;
        tz.TZ = zone;
        req.TimeZone = zone.empty() ? nullptr : &tz;
        tt__Date d;
        d.Year = Y;
        d.Month = M;
        d.Day = D;
        tt__Time t;
        t.Hour = h;
        t.Minute = m;
        t.Second = sec;
        tt__DateTime when;
        when.Date = &d;
        when.Time = &t;
        // With NTP the device takes its time from the server, so no time is sent. The objects
        // pointed to are locals of this lambda and last until invoke() returns.
        req.UTCDateTime = ntp ? nullptr : &when;
        _tds__SetSystemDateAndTimeResponse resp;
        return invoke(s, ep, "tds:SetSystemDateAndTime", req, resp, soap_recv___tds__SetSystemDateAndTime);
    });
    if (r) return r;
    // The device's clock moved: the next signed request reads it again.
    clockKey_.clear();
    return answer("OK");
}

int OnvifClient::GetStreamURL(const char* url, char* buffer, int* length) {
    if (!buffer || !length || *length <= 0) return OSKEL_BAD_ARGUMENT;
    const int capacity = *length;
    // The capacity is saved and the buffer emptied first, so each failure from here on leaves an
    // empty text and length 0.
    buffer[0] = '\0';
    *length = 0;
    OnvifVideoUrl u;
    if (!url || !ParseOnvifVideoUrl(url, &u)) return OSKEL_BAD_ARGUMENT;
    // User name and password are taken as a pair, from the URL or from SetCredentials, never one
    // from each. The requests go to the HTTP port, not to the stream's port.
    Target t{u.host, u.httpPort, u.credentials ? u.user : target_.user,
             u.credentials ? u.password : target_.password};
    std::vector<ProfileInfo> all;
    if (const int r = profiles(t, &all)) return r;
    // No camera in the URL means any camera, so the profile position then counts over all of the
    // device's profiles.
    const int camera = u.camera.empty() ? 0 : to_int(u.camera);
    const ProfileInfo* p = PickProfile(all, camera, u.profile, u.forcecodec);
    if (!p) {
        cvn::log::ilog_info("ONVIF device %s:%d has no profile %s for camera %s", t.host.c_str(), t.port,
                            u.profile.c_str(), u.camera.c_str());
        return OSKEL_NOT_FOUND;
    }
    const bool tunnelled = cvn::iequals(u.scheme, "rhttp");
    std::string uri;
    const int r = call(t, mediaEp_, [&](struct soap* s, const char* ep, const char** op) {
        *op = "GetStreamUri";
        _trt__GetStreamUri req;
        tt__Transport transport;
        // The device is asked for HTTP tunnelling only with rhttp; the other schemes ask for plain
        // RTSP.
        transport.Protocol = tunnelled ? "HTTP" : "RTSP";
        tt__StreamSetup setup;
        setup.Stream = "RTP-Unicast";
        setup.Transport = &transport;
        req.StreamSetup = &setup;
        req.ProfileToken = p->token;
        _trt__GetStreamUriResponse resp;
        const int e = invoke(s, ep, "trt:GetStreamUri", req, resp, soap_recv___trt__GetStreamUri);
        if (e == SOAP_OK && resp.MediaUri) uri = resp.MediaUri->Uri;
        return e;
    });
    if (r) return r;
    // The caller's scheme names the transport it set up (rtsp, rtpu,
    // rhttp); the device's address and path follow it.
    const auto given = cvn::read_url(uri);
    // The address goes on to the streamer, so one that cannot be read as a URL, or that holds a
    // space or control character, is refused here.
    if (!given || !no_control(uri) || uri.find(' ') != std::string::npos) {
        cvn::log::ilog_info("ONVIF device %s:%d gave no usable stream address", t.host.c_str(), t.port);
        return OSKEL_FAILED;
    }
    // Only the scheme changes: with rtpu from the caller, an answer that begins with "rtsp:"
    // becomes one that begins with "rtpu:", and the rest stays as the device wrote it.
    const std::string translated = u.scheme + uri.substr(given->scheme.size());
    // The NUL has to fit as well: 1023 characters go into a buffer of 1024, 1024 do not.
    if (translated.size() >= static_cast<std::size_t>(capacity)) return OSKEL_TOO_LONG;
    std::memcpy(buffer, translated.c_str(), translated.size() + 1);
    *length = static_cast<int>(translated.size());
    return answer(translated);
}

int OnvifClient::GetVideoEncoders(int camera) {
    if (const int r = checked_target()) return r;
    std::vector<ProfileInfo> all;
    if (const int r = profiles(target_, &all)) return r;
    // The encoders the camera's profiles use.
    std::vector<std::string> tokens;
    // The same walk as in ptz_profile(): positions from 1 until PickProfile finds no more. Two
    // profiles may share an encoder, and the repeated token does no harm to the search below.
    for (int i = 1; const ProfileInfo* p = PickProfile(all, camera, std::to_string(i), ""); ++i)
        tokens.push_back(p->encoderToken);
    if (camera > 0 && tokens.empty()) return OSKEL_NOT_FOUND;
    std::string text;
    const int r = call(target_, mediaEp_, [&](struct soap* s, const char* ep, const char** op) {
        *op = "GetVideoEncoderConfigurations";
        _trt__GetVideoEncoderConfigurations req;
        _trt__GetVideoEncoderConfigurationsResponse resp;
        const int e = invoke(s, ep, "trt:GetVideoEncoderConfigurations", req, resp, soap_recv___trt__GetVideoEncoderConfigurations);
        if (e != SOAP_OK) return e;
        for (const tt__VideoEncoderConfiguration* c : resp.Configurations) {
            // Camera 0 lists each configuration the device has, even one no profile uses; a camera
            // number keeps only those its profiles name.
            if (!c || (camera > 0 && std::find(tokens.begin(), tokens.end(), c->token) == tokens.end())) continue;
            // Builds lines such as "enc1=H264 1920x1080 25fps 4096kbps", where size and rates are
            // left out if the device did not give them.
            text += c->token + "=" + c->Encoding;
            if (c->Resolution)
                text += " " + std::to_string(c->Resolution->Width) + "x" + std::to_string(c->Resolution->Height);
            if (c->RateControl)
                text += " " + std::to_string(c->RateControl->FrameRateLimit) + "fps " +
                        std::to_string(c->RateControl->BitrateLimit) + "kbps";
            text += "\n";
        }
        return e;
    });
    return r ? r : answer(text);
}

int OnvifClient::GetVideoCapabilities(int camera, int profile) {
    if (const int r = checked_target()) return r;
    std::vector<ProfileInfo> all;
    if (const int r = profiles(target_, &all)) return r;
    const ProfileInfo* p = PickProfile(all, camera, std::to_string(profile), "");
    if (!p) return OSKEL_NOT_FOUND;
    std::string text;
    const int r = call(target_, mediaEp_, [&](struct soap* s, const char* ep, const char** op) {
        *op = "GetVideoEncoderConfigurationOptions";
        _trt__GetVideoEncoderConfigurationOptions req;
        // The request takes a pointer to a modifiable string while p is const, hence the copy.
        std::string profileToken = p->token;
        req.ProfileToken = &profileToken;
        req.ConfigurationToken = nullptr;
        _trt__GetVideoEncoderConfigurationOptionsResponse resp;
        const int e = invoke(s, ep, "trt:GetVideoEncoderConfigurationOptions", req, resp, soap_recv___trt__GetVideoEncoderConfigurationOptions);
        // A reply without options is still a success and leads to an empty answer.
        if (e != SOAP_OK || !resp.Options) return e;
        // A range the device left out gives no line at all; Min 1 and Max 100 give
        // "quality=1-100".
        auto range = [](const char* name, const tt__IntRange* r) {
            return r ? std::string(name) + "=" + std::to_string(r->Min) + "-" + std::to_string(r->Max) + "\n"
                     : std::string();
        };
        auto sizes = [](const std::vector<tt__VideoResolution*>& list) {
            std::string out;
            for (const tt__VideoResolution* v : list)
                if (v) out += (out.empty() ? "" : ",") + std::to_string(v->Width) + "x" + std::to_string(v->Height);
            return out;
        };
        text += range("quality", resp.Options->QualityRange);
        if (const tt__JpegOptions* j = resp.Options->JPEG)
            text += "JPEG=" + sizes(j->ResolutionsAvailable) + "\n" + range("JPEG.fps", j->FrameRateRange);
        if (const tt__Mpeg4Options* m = resp.Options->MPEG4)
            text += "MPEG4=" + sizes(m->ResolutionsAvailable) + "\n" + range("MPEG4.fps", m->FrameRateRange) +
                    range("MPEG4.govlen", m->GovLengthRange);
        if (const tt__H264Options* h = resp.Options->H264)
            text += "H264=" + sizes(h->ResolutionsAvailable) + "\n" + range("H264.fps", h->FrameRateRange) +
                    range("H264.govlen", h->GovLengthRange);
        return e;
    });
    return r ? r : answer(text);
}

int OnvifClient::GetVideoSources() {
    if (const int r = checked_target()) return r;
    // No profile is needed here, so services() is called directly to have mediaEp_ filled.
    if (const int r = services(target_)) return r;
    std::string text;
    const int r = call(target_, mediaEp_, [&](struct soap* s, const char* ep, const char** op) {
        *op = "GetVideoSources";
        _trt__GetVideoSources req;
        _trt__GetVideoSourcesResponse resp;
        const int e = invoke(s, ep, "trt:GetVideoSources", req, resp, soap_recv___trt__GetVideoSources);
        if (e != SOAP_OK) return e;
        for (const tt__VideoSource* v : resp.VideoSources) {
            if (!v) continue;
            char fps[32];
            // An XML float may be INF or NaN; those print as 0, so the part after '@' is always a
            // number.
            std::snprintf(fps, sizeof fps, "%g", std::isfinite(v->Framerate) ? static_cast<double>(v->Framerate) : 0.0);
            text += v->token + "=" +
                    (v->Resolution ? std::to_string(v->Resolution->Width) + "x" + std::to_string(v->Resolution->Height)
                                   : std::string("0x0")) +
                    "@" + fps + "\n";
        }
        return e;
    });
    return r ? r : answer(text);
}

}  // namespace cvn::oskel
