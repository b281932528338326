/*
 * Turns the caller's URLs, credentials, relay list and proxy into the host, port, path and scheme
 * members that a protocol class reads in its OnConnect. Connect picks one of three routes for the
 * video address (relay chain, proxy or direct), asking an ONVIF device for the real address first
 * where the URL calls for it. Disconnect may run on another thread meanwhile: it raises
 * m_stopRequested and aborts the ONVIF client, and Connect tests that flag between its steps.
 * Callbacks are kept under m_callbackLock and copied out before use.
 */
#include <cvnkit/tarnel.h>

#include <cstring>
#include <string_view>
#include <vector>

#include <dlfcn.h>
#include <libgen.h>

#include <brevik.h>
#include <oskel.h>
#include <cvnkit/platform/failureslot.h>
#include <cvnkit/platform/trace.h>
#include <scope_exit.h>
#include <cvnkit/wirrel_clients.h>

#include "RelayChain.h"
#include "text.h"

namespace cvn::tarnel {

namespace {

constexpr int kOnvifUrlMax = 1024;

// Folder of this library, for the ONVIF client that ships beside it.
std::string own_folder() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&CreateTarnel), &info) || !info.dli_fname) return {};
    // dirname may write into its argument, so it gets a copy of the path instead of the loader's
    // own string.
    std::vector<char> path(info.dli_fname, info.dli_fname + std::strlen(info.dli_fname) + 1);
    return dirname(path.data());
}

}  // namespace

CVN_Tarnel::CVN_Tarnel() { std::memset(&m_props, 0, sizeof m_props); }

CVN_Tarnel::~CVN_Tarnel() {
    {
        std::lock_guard l(m_oskelLock);
        if (m_oskel) m_oskel->Abort();
    }
    // Derived classes have torn down in their own destructors; this reaches
    // only the base's (empty) teardown.
    OnDisconnect();
    if (m_oskelLibrary) dlclose(m_oskelLibrary);
}

// Returns 0 because a receive loop may take a non-zero result as a request to stop.
int CVN_Tarnel::DefaultDataRecivedCallback(void*, void*, void*, int) { return 0; }

void CVN_Tarnel::SetStreamControl(StreamControlCallback callback, void* context) {
    {
        std::lock_guard l(m_callbackLock);
        m_controlCallback = callback;
        m_controlContext = context;
        // Runs with m_callbackLock held, so an override must not wait for a thread that is
        // fetching its callback through _notify, _videocallback or _audiocallback.
        OnCallBackChange();
    }
    // Setting the control callback also drops the relay list and the proxy, so SetDispatcher and
    // SetHTTPProxy have to be called after it to take effect.
    m_dispatcherList.clear();
    m_proxy.clear();
}

void CVN_Tarnel::SetVideoRecivedCallback(DataRecivedCallback callback, void* context) {
    std::lock_guard l(m_callbackLock);
    m_videoCallback = callback;
    m_videoContext = context;
    OnCallBackChange();
}

void CVN_Tarnel::SetAudioRecivedCallback(DataRecivedCallback callback, void* context) {
    std::lock_guard l(m_callbackLock);
    m_audioCallback = callback;
    m_audioContext = context;
    OnCallBackChange();
}

void CVN_Tarnel::SetDispatcher(const char* list, long brandValue) {
    m_dispatcherList = list ? list : "";
    m_dispatcherBrand = static_cast<std::int32_t>(brandValue);
}

void CVN_Tarnel::SetHTTPProxy(const char* proxy) { m_proxy = proxy ? proxy : ""; }

void CVN_Tarnel::SetBrand(long brand) { m_brand = static_cast<std::int32_t>(brand); }

int CVN_Tarnel::GetProperties(_tarnelproperties* out) {
    if (!out) return -1;
    *out = m_props;
    return 0;
}

int CVN_Tarnel::IsAudioEnabled() { return 0; }
int CVN_Tarnel::IsVideoEnabled() { return 0; }

int CVN_Tarnel::OnConnect() {
    // The base speaks no protocol: nothing is connected.
    m_connected = 0;
    return 0;
}
void CVN_Tarnel::OnDisconnect() {}
void CVN_Tarnel::OnCallBackChange() {}
int CVN_Tarnel::OnStart() { return 1; }

int CVN_Tarnel::Start() { return OnStart(); }

void CVN_Tarnel::Disconnect() {
    std::lock_guard d(m_disconnectLock);
    // Set before m_oskelLock is taken: _translateonvif then either sees the flag before it creates
    // a client, or has already stored one that the Abort below reaches.
    m_stopRequested.store(true, std::memory_order_release);
    {
        std::lock_guard l(m_oskelLock);
        if (m_oskel) m_oskel->Abort();
    }
    OnDisconnect();
}

void CVN_Tarnel::_notify(int event, int media) {
    StreamControlCallback cb;
    void* ctx;
    {
        std::lock_guard l(m_callbackLock);
        cb = m_controlCallback;
        ctx = m_controlContext;
    }
    // Called outside the lock, so the callback may replace callbacks itself. A callback replaced
    // at this moment can still receive this one event.
    if (cb) cb(ctx, event, media);
}

void CVN_Tarnel::_videocallback(DataRecivedCallback* cb, void** ctx) {
    // Callback and context are read under one lock, so a caller never gets the callback of one
    // registration with the context of another. The callback may be null.
    std::lock_guard l(m_callbackLock);
    *cb = m_videoCallback;
    *ctx = m_videoContext;
}

void CVN_Tarnel::_audiocallback(DataRecivedCallback* cb, void** ctx) {
    std::lock_guard l(m_callbackLock);
    *cb = m_audioCallback;
    *ctx = m_audioContext;
}

namespace {

// Why the ONVIF device gave no stream address, as the caller's failure
// (failureslot.h), addressed with the ONVIF address; logged once here.
void NoteOnvifFailure(int answer, const std::string& url, bool withCredentials) {
    using cvn::ConnectCause;
    using namespace cvn::oskel;
    cvn::ConnectFailure f{ConnectCause::Other, cvn::shown_url(url), {}};
    // What the device's HTTP connection said (refused, unknown host), when it came that far.
    cvn::ConnectFailure below = cvn::platform::take_connect_failure();
    switch (answer) {
    case OSKEL_UNAUTHORIZED:
        // The same refusal has two causes: credentials were sent and rejected, or none were given
        // and the device wants some.
        f.cause = withCredentials ? ConnectCause::CredentialsRefused : ConnectCause::CredentialsNeeded;
        f.detail = "ONVIF device";
        break;
    case OSKEL_TIMEOUT:
        // A cause recorded by the HTTP connection is more precise than the client's answer code,
        // so it wins when there is one.
        f.cause = below ? below.cause : ConnectCause::TimedOut;
        f.detail = below ? below.detail : "the ONVIF device did not answer in time";
        break;
    case OSKEL_NETWORK:
        f.cause = below ? below.cause : ConnectCause::Other;
        f.detail = below ? below.detail : "the ONVIF device's connection failed";
        break;
    case OSKEL_NOT_FOUND:
        f.cause = ConnectCause::NoSuchStream;
        break;
    case OSKEL_BAD_ARGUMENT:
        f.cause = ConnectCause::BadUrl;
        f.detail = "unreadable ONVIF address";
        break;
    default:
        // The cause stays Other here; the number in the text is what tells unlisted answers apart.
        f.detail = "the ONVIF device gave no stream address (" + std::to_string(answer) + ")";
        break;
    }
    cvn::log::ilog_error("ONVIF: %s", cvn::failure_text(f).c_str());
    // Comes after the log line because the move gives up the contents of f.
    cvn::platform::note_connect_failure(std::move(f));
}

}  // namespace

// Replaces url by the stream address the ONVIF device names. False when a stop was requested, no
// client could be created or no address came back; Connect then gives up without calling
// OnConnect.
bool CVN_Tarnel::_translateonvif(std::string& url, int timeout) {
    using namespace cvn::oskel;
    if (!m_oskelLibrary) {
        // The client's functions are bound at link time; holding our own
        // reference keeps it loaded for as long as this streamer lives.
        std::string folder = own_folder();
        if (!folder.empty()) m_oskelLibrary = dlopen((folder + "/libOskel.so").c_str(), RTLD_NOW);
        // A failed load is only logged and the translation goes on; the next call tries to load
        // again because m_oskelLibrary is still null.
        if (!m_oskelLibrary) cvn::log::ilog_info("ONVIF client library not found beside the streamer library");
    }
    CVN_Oskel* client;
    {
        std::lock_guard l(m_oskelLock);
        // Deleting and replacing the client under m_oskelLock keeps Disconnect from calling Abort
        // on a client that is already gone.
        if (m_oskel) DeleteOskel(m_oskel);
        m_oskel = nullptr;
        if (_stoprequested()) return false;
        client = m_oskel = CreateOskel();
    }
    if (!client) return false;
    client->SetCredentials(m_user.c_str(), m_password.c_str());
    client->SetTimeout(timeout);
    if (!m_proxy.empty()) client->SetHTTPProxy(m_proxy.c_str());
    // Filled with zeros, so a request that writes nothing reads as an empty address and the
    // function returns false.
    std::vector<char> buffer(kOnvifUrlMax, '\0');
    int length = kOnvifUrlMax;
    // Drops what an earlier connection left behind, so that NoteOnvifFailure reports only causes
    // noted during this request.
    cvn::platform::clear_connect_failure();
    const int answer = client->GetStreamURL(url.c_str(), buffer.data(), &length);
    buffer.back() = '\0';
    // An answer that fails because of a requested stop is not recorded as a connection failure.
    if (answer != OSKEL_OK && !_stoprequested()) {
        const auto v = read_url(url);
        // Credentials count as given when they came as Connect's arguments or inside the URL
        // itself.
        NoteOnvifFailure(answer, url, !m_user.empty() || (v && v->has_userinfo));
    }
    std::string translated = buffer.data();
    if (cvn::platform::trace_enabled())
        cvn::platform::trace("Translated URL\n%s\n%s\n", cvn::shown_url(translated).c_str(),
                             cvn::shown_url(url).c_str());
    {
        std::lock_guard l(m_oskelLock);
        DeleteOskel(m_oskel);
        m_oskel = nullptr;
    }
    // A stop wins even over an address that arrived in time, and url then keeps its old value.
    if (_stoprequested()) return false;
    url = translated;
    return !url.empty();
}

// Returns the protocol class's OnConnect result, or 0 when there is no URL, the ONVIF translation
// fails or a stop was requested before OnConnect. The address members are overwritten on the way,
// so a failed call does not restore the previous ones.
int CVN_Tarnel::Connect(const char* url, const char* audioUrl, const char* user, const char* password,
                        unsigned long flags, int timeout) {
    {
        // Otherwise a Disconnect begun just before would see no Connect
        // running, tear down the clients this one is about to use, and its
        // stop request would be lost.
        std::lock_guard d(m_disconnectLock);
        m_connectDone.reset();
        m_stopRequested.store(false, std::memory_order_release);
    }
    // The clients' rule: 0 or less is their default, so every wait of every
    // streamer has a deadline.
    timeout = cvn::net::CVN_EffectiveTimeout(timeout);
    // Signals the end of this call on each return path below, the early ones included.
    cvn::ScopeExit done([this] { m_connectDone.set(); });

    m_audioMuted = 0;
    std::string audio;
    bool haveAudio = audioUrl != nullptr;
    if (haveAudio) {
        // The word "mute" is a switch and not an address: audio stays empty, so the audio members
        // are filled from an empty string.
        if (std::strcmp(audioUrl, "mute") == 0)
            m_audioMuted = 1;
        else
            audio = audioUrl;
    }
    m_user = user ? user : "";
    m_password = password ? password : "";

    if (!url) {
        cvn::log::ilog_error("Connect: no URL");
        return 0;
    }
    std::string video = url;

    // The relay list is tested first, so with one set an ONVIF URL is passed on to the relay as it
    // stands and is not translated here.
    if (!m_dispatcherList.empty()) {
        // The client asks the first relay host; the camera URL stays for the
        // codec rules of the streamer.
        RelayRequest request{video, m_user, m_password, m_dispatcherBrand, m_proxy, (flags & TF_AUDIO) != 0,
                             m_audioMuted != 0};
        RelayChain chain = build_relay_chain(m_dispatcherList, request);
        UrlParts cp = split_url(video);
        // Host and port are the relay's, while path and scheme below still come from the camera
        // URL; the relay's own request goes to m_dispatcherPath.
        m_videoHost = cut(chain.host, kUrlPartMax);
        m_videoPort = chain.port;
        m_dispatcherPath = chain.requestPath;
        m_videoPath = cut(cp.path, kUrlPartMax);
        m_videoScheme = cut(cp.scheme, kUrlPartMax);
    } else if (video.find("/onvifvideo?") != std::string::npos && !_translateonvif(video, timeout)) {
        return 0;
    }

    // Taken after the translation, so for an ONVIF URL this holds the device's stream address and
    // not the one the caller passed.
    m_videoUrl = video;
    UrlParts vp = split_url(video);
    if (!m_dispatcherList.empty()) {
        // Set from the relay chain above.
    } else if (!m_proxy.empty()) {
        // The proxy is asked for the absolute URL of the camera. It is
        // named as an authority, host[:port] (an IPv6 host in brackets).
        const std::string proxy = "proxy://" + m_proxy;
        const auto pv = read_url(proxy);
        m_videoHost = cut(pv ? pv->host_text : std::string_view(m_proxy), kUrlPartMax);
        int port = 0;
        if (pv && pv->has_port) parse_int(pv->port, &port);
        m_videoPort = port;
        m_videoScheme = cut(vp.has_scheme ? vp.scheme : std::string_view{}, kUrlPartMax);
        std::string path;
        if (vp.has_scheme && iequals(vp.scheme, "rhttp")) {
            path = "http://";
            path += vp.host;
            if (!vp.port.empty()) {
                path += ':';
                path += vp.port;
            }
            path += vp.path;
        } else {
            // Credentials are removed so that they do not appear in the address requested from the
            // proxy.
            path = url_without_credentials(video);
        }
        m_videoPath = cut(path, kUrlPartMax);
    } else {
        m_videoHost = cut(vp.host, kUrlPartMax);
        m_videoPath = cut(vp.path, kUrlPartMax);
        int port = 0;
        // A missing or unreadable port becomes 0, which leaves the default to the protocol class.
        m_videoPort = (!vp.port.empty() && parse_int(vp.port, &port)) ? port : 0;
        m_videoScheme = cut(vp.scheme, kUrlPartMax);
    }

    if (haveAudio) {
        UrlParts ap = split_url(audio);
        m_audioHost = cut(ap.host, kUrlPartMax);
        m_audioPath = cut(ap.path, kUrlPartMax);
        int port = 0;
        m_audioPort = (!ap.port.empty() && parse_int(ap.port, &port)) ? port : 0;
        m_audioScheme = cut(ap.scheme, kUrlPartMax);
    } else {
        m_audioHost.clear();
        m_audioPath.clear();
        m_audioScheme.clear();
        m_audioPort = 0;
    }

    // Keeps the low 16 bits: 0x12345 is stored as 0x2345.
    m_flags = static_cast<std::uint16_t>(flags & 0xFFFF);
    m_timeout = timeout;
    // Last test before the protocol class opens connections; it catches a Disconnect that came
    // while the addresses were being worked out.
    if (_stoprequested()) return 0;
    return OnConnect();
}

void CVN_Tarnel::_geturl(int part, const char* url, char* out, int size) {
    if (!out || size <= 0) return;
    // Emptied first, so a null URL or an unknown part number yields an empty string.
    out[0] = '\0';
    if (!url) return;
    UrlParts p = split_url(url);
    switch (part) {
    case 0: copy_bounded(p.host, out, size); break;
    case 1: copy_bounded(p.path, out, size); break;
    case 2: copy_bounded(p.port, out, size); break;
    case 3: copy_bounded(p.scheme, out, size); break;
    default: break;
    }
}

// Walks the query one parameter at a time and takes the first that begins with name. For
// "/a?SR=8000&CH=1" and "CH", the list "SR=8000&CH=1" does not match, is cut after the '&' to
// "CH=1", and yields "1". A result of 1 means the parameter was found, even without a value; out
// is then left untouched.
int CVN_Tarnel::_get_uri_param(const char* uri, const char* name, char* out, int size) {
    if (!uri || !name) return 0;
    std::string_view s = uri;
    std::size_t q = s.find('?');
    if (q == std::string_view::npos) return 0;
    std::string_view list = s.substr(q + 1);
    std::string_view want = name;
    while (true) {
        if (istarts_with(list, want)) {
            std::size_t eq = list.find('=');
            std::size_t amp = list.find('&');
            // The '=' has to come before the next '&', or it belongs to another parameter: in
            // "mute&x=1", "mute" has no value.
            if (eq != std::string_view::npos && (amp == std::string_view::npos || eq < amp)) {
                std::string_view value = list.substr(eq + 1, amp == std::string_view::npos ? list.npos : amp - eq - 1);
                if (!value.empty()) copy_bounded(value, out, size);
            }
            return 1;
        }
        std::size_t amp = list.find('&');
        if (amp == std::string_view::npos) return 0;
        list.remove_prefix(amp + 1);
    }
}

int CVN_Tarnel::_get_int_uri_param(const char* uri, const char* name, int* out) {
    // Zeroed because _get_uri_param leaves the buffer alone for a parameter without a value.
    char value[kParamValueMax + 1] = {};
    if (!_get_uri_param(uri, name, value, sizeof value)) return 0;
    int v = 0;
    parse_int(value, &v);
    if (out) *out = v;
    // Reports that the parameter is present, not that its text was a number; callers have to check
    // the range themselves.
    return 1;
}

namespace {
// Authority of an absolute URL held as the path, and where it ends.
bool absolute_parts(std::string_view path, std::string_view* authority, std::size_t* pathStart) {
    if (!is_absolute_url(path)) return false;
    const auto v = read_url(path, "/");
    if (!v) return false;
    *authority = v->authority;
    *pathStart = v->path.empty() ? std::string_view::npos : path.size() - v->path.size();
    return true;
}
}  // namespace

// m_videoPath holds an absolute URL when a proxy is used; its authority, such as "cam:80", is then
// returned with the port. Otherwise the result is m_videoHost, without a port.
std::string CVN_Tarnel::_makehostfromurl() const {
    std::string_view authority;
    std::size_t slash;
    if (!absolute_parts(m_videoPath, &authority, &slash)) return m_videoHost;
    return std::string(authority);
}

std::string CVN_Tarnel::_makepathfromurl() const {
    std::string_view authority;
    std::size_t slash;
    // A URL without a path, or an m_videoPath that is not absolute, gives "/".
    if (!absolute_parts(m_videoPath, &authority, &slash) || slash == std::string_view::npos) return "/";
    return m_videoPath.substr(slash);
}

std::string CVN_Tarnel::_makelocationfromurl() const {
    std::string_view authority;
    std::size_t slash;
    if (!absolute_parts(m_videoPath, &authority, &slash) || slash == std::string_view::npos) return "/";
    return m_videoPath.substr(0, slash + 1);
}

}  // namespace cvn::tarnel
