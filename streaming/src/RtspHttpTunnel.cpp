// RTSP tunnelled over HTTP: a long GET carries everything the server
// sends, each request travels Base64-encoded in the body of a POST (one POST
// per request, or one persistent POST for them all) with the same session
// cookie. The media are read as interleaved frames from the GET.
#include "axisrtpstreamer.h"

#include <cvnkit/platform/failureslot.h>

#include <brevik.h>

#include "rtspdetail.h"
#include "text.h"

namespace cvn::tarnel {

using namespace rtspdetail;

namespace {

constexpr std::string_view kCookieAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr const char* kTunnelled = "application/x-rtsp-tunnelled";

}  // namespace

AxisRTPHTTPStreamer::AxisRTPHTTPStreamer(bool onePostPerRequest) : m_onePostPerRequest(onePostPerRequest) {}

AxisRTPHTTPStreamer::~AxisRTPHTTPStreamer() {
    m_stopRequested.store(true, std::memory_order_release);
    AxisRTPHTTPStreamer::OnDisconnect();
}

void AxisRTPHTTPStreamer::OnDisconnect() {
    // The TEARDOWN travels on a POST, so the tunnel stays open until the
    // session below has sent it.
    AxisRTSPStreamer::OnDisconnect();
    m_tunnel.WakePost();
    std::lock_guard l(m_tunnelLock);  // no send in progress any more
    m_tunnel.ClosePost();
}

void AxisRTPHTTPStreamer::AfterTeardown() {
    // The TEARDOWN came on the POST: end that first, so that the server has
    // read it before it sees the GET go.
    {
        std::lock_guard l(m_tunnelLock);
        m_tunnel.ClosePost();
    }
    AxisRTSPStreamer::AfterTeardown();
}

void AxisRTPHTTPStreamer::WakeConnections() {
    m_tunnel.WakePost();
    AxisRTSPStreamer::WakeConnections();
}

int AxisRTPHTTPStreamer::SendRequest(CVN_HTTPRequest& request) {
    std::lock_guard l(m_tunnelLock);
    if (m_onePostPerRequest && m_postsSent > 0) {
        // A server may attach a new POST to the tunnel before it has read
        // the last one, and then drop either request (GStreamer does): one
        // request in flight at a time, as far as the answers tell.
        m_replySeen.wait(kTeardownWaitMs);
    }
    if (m_onePostPerRequest || !m_tunnel.PostOpen()) {
        if (_stoprequested() && !Connected()) return 0;
        if (!m_tunnel.ConnectPost()) return 0;
    }
    m_replySeen.reset();
    // The next request opens a new POST, head included, when this one failed.
    if (!m_tunnel.Write(request)) return 0;
    ++m_postsSent;
    return 1;
}

int AxisRTPHTTPStreamer::OpenControlConnection() {
    {
        std::lock_guard t(m_tunnelLock);
        cvn::net::CVN_HTTPTunnel::Options o;
        o.what = "RTSP over HTTP";
        o.host = m_videoHost;
        o.port = m_videoPort ? m_videoPort : kDefaultHttpPort;
        o.timeoutMs = m_socketTimeout;
        o.uri = without_forcecodec(m_videoPath);
        o.base64 = true;
        o.postPerMessage = m_onePostPerRequest;
        o.heads = [this](CVN_HTTPRequest& head, cvn::net::CVN_HTTPTunnel::Side side, const std::string& cookie) {
            head.AddHeader("Accept", kTunnelled);
            head.AddHeader("x-sessioncookie", cookie.c_str());
            if (is_absolute_url(m_videoPath)) head.AddHeader("Host", _makehostfromurl().c_str());
            if (m_getAuthMode && !m_user.empty()) head.SetAuthorization(m_user.c_str(), m_password.c_str());
            if (side == cvn::net::CVN_HTTPTunnel::Side::kPost) {
                // The length ahead of the type, where the POSTs have always
                // carried it: the request's own (per request) or one that
                // never ends (one POST whose body is every request).
                head.AddHeader("Content-Length", m_onePostPerRequest ? "" : "32767");
                head.AddHeader("Content-Type", kTunnelled);
            }
        };
        m_tunnel.SetOptions(std::move(o));
        if (!m_tunnel.NewCookie(kCookieAlphabet)) return 0;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        CVN_TCPClient* c = NewControlClient();
        if (!c) return 0;
        {
            std::lock_guard t(m_tunnelLock);
            m_postsSent = 0;
            if (!m_tunnel.OpenGet(*c)) {
                // Told again for the stream's URL.
                if (cvn::ConnectFailure why = cvn::platform::take_connect_failure())
                    cvn::platform::note_connect_failure({why.cause, cvn::shown_url(BaseUrl()), why.detail});
                return 0;
            }
        }
        // What follows the GET's head is the tunnel itself, never a body.
        cvn::net::CVN_HTTPResponse reply;
        const int status = m_tunnel.ReadGetReply(*c, reply);
        if (status < 0) return 0;
        if (status == 200) return 1;
        if (status == 401 && attempt == 0 && !m_user.empty()) {
            std::lock_guard t(m_tunnelLock);
            m_getAuthMode =
                SwitchAuthOn(m_tunnel.Head(), reply.GetResponseHeaders("WWW-Authenticate"), "the tunnel's GET");
            if (!m_getAuthMode) return 0;
            continue;
        }
        NoteStatusFailure(status, "the tunnel's GET");
        return 0;
    }
    return 0;
}

}  // namespace cvn::tarnel
