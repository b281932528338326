/*
 * Turns command URLs into calls on a client object that lives in a library loaded at run time.
 * OpenURL cracks the URL, matches its path against a table, gets a client and lets command make
 * the matching call; a path outside the table goes out through the base class's run. Two locks
 * divide the work: m_requestLock is held for a whole command, m_clientLock just while the client
 * pointer is read or replaced, so Cancel can abort a command that is still running. Code that
 * needs both takes m_requestLock first.
 */
#include "COnvif.h"

#include <cvnkit/platform/trace.h>

#include <cvnkit/byteio.h>
#include <urltext.h>

#include <dlfcn.h>
#include <libgen.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace cvn::brisel {

using cvn::platform::trace;
using namespace cvn::oskel;

namespace {

// The client library's two entry points (C++ names, as the library exports them).
constexpr const char* kCreateSymbol = "_ZN3cvn5oskel11CreateOskelEv";
constexpr const char* kDeleteSymbol = "_ZN3cvn5oskel11DeleteOskelEPNS0_9CVN_OskelE";
constexpr const char* kLibraryName = "libOskel.so";
constexpr std::size_t kStreamUrlCapacity = 2084;
constexpr std::size_t kDateTextMax = 15;
const std::string kFailureReply = "ERROR";

// The command paths, in the order they are matched (a path must begin with one).
constexpr const char* kCommands[] = {
    "/setpreset",      "/gotopreset", "/delpreset",       "/getpresets",    "/continuousptz", "/setoutput",
    "/getmodel",       "/getmac",     "/reboot",          "/getvideoconfig", "/setvideoconfig", "/onvifvideo",
    "/getdate",        "/setdate",    "/getvideocaps",    "/getvideoencoders", "/getvideosources",
};
// The values are indexes into kCommands, so both lists must keep the same order: "/onvifvideo"
// stands at index 11 and kOnvifVideo is 11.
enum {
    kSetPreset, kGotoPreset, kDelPreset, kGetPresets, kContinuousPtz, kSetOutput, kGetModel, kGetMac, kReboot,
    kGetVideoConfig, kSetVideoConfig, kOnvifVideo, kGetDate, kSetDate, kGetVideoCaps, kGetVideoEncoders,
    kGetVideoSources,
};

// Matches by prefix, case-sensitively, and the first hit wins, so "/getdate?x=1" gives 12. No
// entry is now a prefix of another; a longer name that extends an existing one would have to stand
// before it.
int command_index(const std::string& path) {
    for (std::size_t i = 0; i < std::size(kCommands); ++i)
        if (path.rfind(kCommands[i], 0) == 0) return static_cast<int>(i);
    return -1;
}

// The folder of the module this code is in (the component's library).
std::string own_folder() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&command_index), &info) || !info.dli_fname) return {};
    // dirname may write into its argument, so it gets a copy of the loader's string.
    std::vector<char> path(info.dli_fname, info.dli_fname + std::strlen(info.dli_fname) + 1);
    return dirname(path.data());
}

// A missing and an empty parameter both give the fallback, but text that is no number gives 0
// through atoi, whatever the fallback.
int int_param(const UrlComponents& c, const char* name, int fallback = 0) {
    const std::string v = GetQueryParam(c.path.c_str(), name);
    return v.empty() ? fallback : std::atoi(v.c_str());
}

}  // namespace

std::string OnvifVideoAddress(const UrlComponents& c) {
    const char* path = c.path.c_str();
    const std::string camera = GetQueryParam(path, "camera");
    const std::string profile = GetQueryParam(path, "profile");
    const std::string forcecodec = GetQueryParam(path, "forcecodec");
    std::string scheme = GetQueryParam(path, "scheme");
    if (scheme.empty()) scheme = "rtsp";
    const int rtspPort = int_param(c, "rtspport", 554);
    const std::string parts = (camera.empty() ? "" : "camera=" + camera) + "&profile=" + profile + "&" +
                              (forcecodec.empty() ? "" : "forcecodec=" + forcecodec);
    // OpenURL cracks the URL without ICU_ESCAPE, so percent escapes are still in place and the
    // credentials can go back into an address unchanged. A password without a user is dropped.
    const std::string credentials = c.user.empty() ? "" : c.user + ":" + c.password + "@";
    const int httpPort = c.port ? c.port : 80;
    // An IPv6 device address goes back into its brackets (RFC 3986 section 3.2.2).
    const std::string host = cvn::url_host(c.host);
    // With this scheme the HTTP port is already the address's own port, so no httpport part is
    // added.
    if (cvn::iequals(scheme, "rhttp"))
        return scheme + "://" + credentials + host + ":" + std::to_string(httpPort) + "/onvifvideo?" + parts;
    return scheme + "://" + credentials + host + ":" + std::to_string(rtspPort) + "/onvifvideo?" + parts +
           "&httpport=" + std::to_string(httpPort);
}

// A query without videocodec arrives here as empty text and also gives -1, which "/setvideoconfig"
// hands on to the client.
int OnvifCodecNumber(const std::string& videocodec) {
    if (videocodec == "mjpeg") return 0;
    if (videocodec == "mpeg4") return 2;
    if (videocodec == "h264") return 3;
    if (videocodec == "h265") return 4;
    return -1;
}

// Results without a case of their own, OSKEL_UNAUTHORIZED among them, become -1; for that one
// OpenURL also sets m_status to 401, so FailureReason can say "HTTP status 401".
int OnvifResultCode(int r) {
    switch (r) {
    case OSKEL_OK: return 0;
    case OSKEL_TIMEOUT: return kErrTimeout;
    case OSKEL_ABORTED: return kErrCancelled;
    case OSKEL_NETWORK: return kErrCannotConnect;
    default: return -1;
    }
}

COnvif::COnvif(const std::string& library) : CNone(false) {
    const std::string folder = library.empty() ? own_folder() : std::string();
    // If the own folder can't be found the path stays empty and nothing is loaded; a bare file
    // name would make dlopen search the system's library folders.
    const std::string path = library.empty() ? (folder.empty() ? std::string() : folder + "/" + kLibraryName) : library;
    if (!path.empty()) m_library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m_library) {
        m_create = reinterpret_cast<CVN_Oskel* (*)()>(dlsym(m_library, kCreateSymbol));
        m_delete = reinterpret_cast<void (*)(CVN_Oskel*)>(dlsym(m_library, kDeleteSymbol));
    }
    if (!m_create || !m_delete) {
        const char* why = m_library ? "lacks its entry points" : dlerror();
        trace("Brisel: the ONVIF client library %s is not usable (%s); ONVIF commands answer ERROR\n", path.c_str(),
              why ? why : "not found");
        // Both pointers are cleared even if one was found, because client_for_command tests
        // m_create alone.
        m_create = nullptr;
        m_delete = nullptr;
        return;
    }
    m_client = m_create();
    if (!m_client) trace("Brisel: the ONVIF client could not be made\n");
}

COnvif::~COnvif() {
    {
        // Abort is sent without m_requestLock, since a running command holds that lock until it
        // returns.
        std::lock_guard l(m_clientLock);
        if (m_client) m_client->Abort();
    }
    {
        // A command still running on the worker ends before its client goes.
        std::lock_guard<std::mutex> req(m_requestLock);
        std::lock_guard l(m_clientLock);
        if (m_client) m_delete(m_client);
        m_client = nullptr;
    }
    // The library goes last: m_delete and the client's own code are inside it.
    if (m_library) dlclose(m_library);
}

void COnvif::Cancel() {
    // The base call sets m_cancel before m_clientLock is taken. A command starting at the same
    // moment therefore either sees the flag in client_for_command and gets null, or already has
    // its client, which is then aborted below.
    CNone::Cancel();
    std::lock_guard l(m_clientLock);
    if (m_client) {
        m_client->Abort();
        m_aborted = true;
    }
}

// The caller must hold m_requestLock: the old client may be deleted here, and the returned pointer
// is used after m_clientLock is released.
CVN_Oskel* COnvif::client_for_command() {
    std::lock_guard l(m_clientLock);
    if (m_cancel.load() || !m_create) return nullptr;
    // An aborted client refuses every later call: a new request after a
    // cancel gets a fresh one.
    if (m_aborted || !m_client) {
        if (m_client) m_delete(m_client);
        m_client = m_create();
        m_aborted = false;
    }
    return m_client;
}

int COnvif::OpenURL(const char* url, int method, const char* body, int length) {
    std::lock_guard<std::mutex> req(m_requestLock);
    m_status = 0;
    if (method != 0) {
        SetReply(kFailureReply);
        return -1;
    }
    UrlComponents c;
    if (!url || !CrackURL(url, static_cast<int>(std::strlen(url)), 0, c)) {
        trace("Brisel: ONVIF command URL not usable\n");
        return -1;
    }
    const int index = command_index(c.path);
    // The pass-through calls run and not CNone::OpenURL, which would lock m_requestLock a second
    // time on this thread.
    if (index < 0) {
        // A failed pass-through answers "ERROR" like the commands do: the
        // reply of an earlier command must not pass for this one's.
        const int r = run(url, 0, nullptr, 0);
        if (r != 0) SetReply(kFailureReply);
        return r;
    }
    CVN_Oskel* client = client_for_command();
    if (!client) {
        if (m_cancel.load()) return kErrCancelled;
        trace("Brisel: no ONVIF client for %s\n", kCommands[index]);
        SetReply(kFailureReply);
        return -1;
    }
    // Proxy and time-out are set for each command, as the client may have just been made.
    client->SetHTTPProxy(proxy_text().c_str());
    client->SetTimeout(m_timeout.load());
    const int r = command(client, c, index);
    if (r != OSKEL_OK) {
        if (r == OSKEL_UNAUTHORIZED) m_status = 401;
        trace("Brisel: ONVIF %s failed (%d)\n", kCommands[index], r);
        SetReply(kFailureReply);
        return OnvifResultCode(r);
    }
    return 0;
}

int COnvif::command(CVN_Oskel* client, const UrlComponents& c, int index) {
    const char* path = c.path.c_str();
    auto text = [&](const char* name) { return GetQueryParam(path, name); };
    if (index == kOnvifVideo) {
        // The credentials and address travel in the address itself.
        std::vector<char> out(kStreamUrlCapacity, '\0');
        // Goes in as the buffer's capacity; the reply is then cut at the first NUL, not at the
        // length handed back.
        int length = static_cast<int>(out.size());
        const int r = client->GetStreamURL(OnvifVideoAddress(c).c_str(), out.data(), &length);
        if (r == OSKEL_OK) SetReply(std::string(out.data(), std::strlen(out.data())));
        return r;
    }
    client->SetCredentials(c.user.c_str(), c.user.empty() ? "" : c.password.c_str());
    client->SetAddress(c.host.c_str(), c.port);
    // Falls back to 0 here, while "/setvideoconfig" reads the parameter again with a fallback of
    // 1.
    const int camera = int_param(c, "camera");
    int r;
    switch (index) {
    case kSetPreset: r = client->SetPreset(camera, text("name").c_str(), text("token").c_str()); break;
    case kGotoPreset: r = client->GotoPreset(camera, text("token").c_str()); break;
    case kDelPreset: r = client->RemovePreset(camera, text("token").c_str()); break;
    case kGetPresets: r = client->GetPresets(camera); break;
    case kContinuousPtz:
        r = client->ContinuousMove(camera, int_param(c, "pan"), int_param(c, "tilt"), int_param(c, "zoom"));
        break;
    case kSetOutput: r = client->SetRelayOutput(int_param(c, "output"), int_param(c, "state")); break;
    case kGetModel: r = client->GetModel(); break;
    case kGetMac: r = client->GetMACAddress(); break;
    case kReboot: r = client->Reboot(); break;
    case kGetVideoConfig: r = client->GetVideoConfig(camera, int_param(c, "profile")); break;
    case kSetVideoConfig:
        r = client->SetVideoConfig(int_param(c, "camera", 1), int_param(c, "profile"), OnvifCodecNumber(text("videocodec")),
                                   text("resolution").c_str(), int_param(c, "fps"), int_param(c, "bitrate"),
                                   int_param(c, "govlen"));
        break;
    case kGetDate: r = client->GetDateTime(); break;
    case kSetDate:
        // Both texts are cut to 15 characters, so a text of 16 loses its last one. The temporaries
        // behind c_str live until the call has returned.
        r = client->SetDateTime(int_param(c, "ntp", 1), text("utc").substr(0, kDateTextMax).c_str(),
                                text("timezone").substr(0, kDateTextMax).c_str(), int_param(c, "dst"));
        break;
    case kGetVideoCaps: r = client->GetVideoCapabilities(camera, int_param(c, "profile")); break;
    case kGetVideoEncoders: r = client->GetVideoEncoders(camera); break;
    // kGetVideoSources ends up here, as would a new table entry that has no case of its own.
    default: r = client->GetVideoSources(); break;
    }
    if (r == OSKEL_OK) {
        // Ends the text inside its array even when the client filled it completely, so that
        // reading it as a C string stops there.
        client->ResponseText[CVN_Oskel::kResponseTextSize - 1] = '\0';
        SetReply(client->ResponseText);
    }
    return r;
}

}  // namespace cvn::brisel
