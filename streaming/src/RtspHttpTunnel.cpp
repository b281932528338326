// RTSP tunnelled over HTTP: a long GET carries everything the server
// sends, each request travels Base64-encoded in the body of a POST (one POST
// per request, or one persistent POST for them all) with the same session
// cookie. The media are read as interleaved frames from the GET.
#include "axisrtpstreamer.h"

#include <brevik.h>
#include <platform/random.h>

#include "rtspdetail.h"
#include "text.h"

namespace cvn::tarnel {

using namespace rtspdetail;

namespace {

// The tunnel's session cookie: 22 random characters. A small number space
// lets two clients pick the same cookie, and the server then joins one
// client's POST to the other's GET.
bool make_cookie(std::string& out) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[22];
    if (!cvn::platform::secure_random(bytes, sizeof bytes)) return false;
    out.clear();
    for (unsigned char b : bytes) out += kAlphabet[b % 62];
    return true;
}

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
    m_post.Disconnect();
    std::lock_guard l(m_tunnelLock);  // no send in progress any more
    m_postHeaderSent = false;
}

void AxisRTPHTTPStreamer::AfterTeardown() {
    // The TEARDOWN came on the POST: end that first, so that the server has
    // read it before it sees the GET go.
    {
        std::lock_guard l(m_tunnelLock);
        m_post.Disconnect();
        m_postHeaderSent = false;
    }
    AxisRTSPStreamer::AfterTeardown();
}

void AxisRTPHTTPStreamer::WakeConnections() {
    m_post.Disconnect();
    AxisRTSPStreamer::WakeConnections();
}

int AxisRTPHTTPStreamer::ConnectPost() {
    int port = m_videoPort ? m_videoPort : kDefaultHttpPort;
    m_postHeaderSent = false;
    if (m_post.Connect(m_videoHost.c_str(), port, m_socketTimeout, nullptr) != 0) {
        ilog_error("RTSP over HTTP: cannot open the POST connection to %s:%d", m_videoHost.c_str(), port);
        return 0;
    }
    return 1;
}

int AxisRTPHTTPStreamer::SendRequest(CVN_HTTPRequest& request) {
    std::lock_guard l(m_tunnelLock);
    if (m_onePostPerRequest && m_postsSent > 0) {
        // A server may attach a new POST to the tunnel before it has read
        // the last one, and then drop either request (GStreamer does): one
        // request in flight at a time, as far as the answers tell.
        m_replySeen.wait(kTeardownWaitMs);
    }
    if (m_onePostPerRequest || !m_post.GetState()) {
        if (_stoprequested() && !Connected()) return 0;
        if (!ConnectPost()) return 0;
    }
    m_replySeen.reset();
    m_postRequest.SetContent(nullptr, 0);
    m_postRequest.AddRequest(&request);
    if (m_getAuthMode && !m_user.empty()) m_postRequest.SetAuthorization(m_user.c_str(), m_password.c_str());
    if (!m_onePostPerRequest) {
        if (!m_postHeaderSent) {
            // One POST whose body never ends: the header once, then the
            // Base64 text of each request on the same connection.
            m_postRequest.autocontentlength = 0;
            m_postRequest.AddHeader("Content-Length", 32767);
            m_postRequest.contentonly = 0;
        } else {
            m_postRequest.contentonly = 1;
        }
    }
    if (m_postRequest.SendRequest(&m_post) != 0) {
        // The next request opens a new POST, header included.
        m_post.Disconnect();
        m_postHeaderSent = false;
        m_postRequest.contentonly = 0;
        return 0;
    }
    m_postHeaderSent = true;
    ++m_postsSent;
    return 1;
}

int AxisRTPHTTPStreamer::OpenControlConnection() {
    if (!make_cookie(m_cookie)) {
        ilog_error("RTSP over HTTP: no random source for the session cookie");
        return 0;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        CVN_TCPClient* c = NewControlClient();
        if (!c) return 0;
        int port = m_videoPort ? m_videoPort : kDefaultHttpPort;
        {
            std::lock_guard t(m_tunnelLock);
            if (c->Connect(m_videoHost.c_str(), port, m_socketTimeout, nullptr) != 0) {
                ilog_error("RTSP over HTTP: cannot connect to %s:%d", m_videoHost.c_str(), port);
                return 0;
            }
            m_post.Disconnect();
            m_postHeaderSent = false;
            m_postsSent = 0;
            m_postRequest.Reset();
            m_postRequest.base64content = 1;
            m_postRequest.autocontentlength = 1;
            m_postRequest.contentonly = 0;
            m_postRequest.SetCommand("GET");
            m_postRequest.SetUri(without_forcecodec(m_videoPath).c_str());
            m_postRequest.AddHeader("Accept", "application/x-rtsp-tunnelled");
            m_postRequest.AddHeader("x-sessioncookie", m_cookie.c_str());
            if (is_absolute_url(m_videoPath)) m_postRequest.AddHeader("Host", _makehostfromurl().c_str());
            if (m_getAuthMode && !m_user.empty()) m_postRequest.SetAuthorization(m_user.c_str(), m_password.c_str());
            if (m_postRequest.SendRequest(c) != 0) {
                ilog_error("RTSP over HTTP: GET not sent");
                return 0;
            }
        }
        // What follows the GET's header is the tunnel itself, never a body.
        if (!ReadOneReply(*c, "the tunnel's GET", false,
                          std::chrono::steady_clock::now() + std::chrono::milliseconds(m_socketTimeout)))
            return 0;
        int status = m_reply.status;
        if (status == 200) {
            std::lock_guard t(m_tunnelLock);
            m_postRequest.SetCommand("POST");
            m_postRequest.AddHeader("Content-Type", "application/x-rtsp-tunnelled");
            return 1;
        }
        if (status == 401 && attempt == 0 && !m_user.empty()) {
            std::lock_guard t(m_tunnelLock);
            m_getAuthMode = SwitchAuthOn(m_postRequest, "the tunnel's GET");
            if (!m_getAuthMode) return 0;
            continue;
        }
        ilog_error("RTSP over HTTP: GET answered %d", status);
        return 0;
    }
    return 0;
}

}  // namespace cvn::tarnel
