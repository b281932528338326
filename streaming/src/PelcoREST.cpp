#include "PelcoREST.h"

#include <cstdio>
#include <vector>

#include <brevik.h>

#include "ChunkedReader.h"
#include "HttpBodyReader.h"
#include "PelcoRtp.h"
#include "text.h"

namespace cvn::tarnel {

namespace {

// The text after `marker`, NUL-terminated for sscanf; empty when absent.
std::string after(std::string_view body, std::string_view marker) {
    const std::size_t at = body.find(marker);
    if (at == std::string_view::npos) return {};
    return std::string(body.substr(at + marker.size()));
}
}  // namespace

PelcoREST::PelcoREST() {
    m_props.streamkind = TSK_RTP;
    m_props.videocodec = TC_MPEG4;
}

PelcoREST::~PelcoREST() { _teardown(false); }

std::string PelcoREST::SessionId() const {
    std::lock_guard l(m_sessionLock);
    return m_session;
}

int PelcoREST::_timeout() const { return m_timeout; }

// The body lists "[name] => value" lines (the cameras print a PHP array).
bool PelcoREST::read_connect_answer(std::string_view body, ConnectAnswer& out) {
    out = ConnectAnswer{};
    std::string rest = after(body, "[transportURL]");
    char host[kHostMax + 1] = {};
    int port = 0;
    if (rest.empty() || std::sscanf(rest.c_str(), "%*[^=]=>%*[^:]://%15[^:]:%i", host, &port) != 2) return false;
    out.host = host;
    out.port = port;
    rest = after(body, "[sessionId]");
    char session[kSessionMax + 1] = {};
    if (rest.empty() || std::sscanf(rest.c_str(), "%*[^:]:%255[^\r\n]", session) != 1) return false;
    out.session = session;
    rest = after(body, "[refreshInterval]");
    int seconds = 0;
    if (!rest.empty() && std::sscanf(rest.c_str(), "%*[^=]=>%*[ ]%i", &seconds) == 1) {
        if (seconds > kMaxRefreshSeconds) seconds = kMaxRefreshSeconds;
        out.refreshMs = seconds > 0 ? seconds * 1000 : kMinRefreshMs;
        if (out.refreshMs < kMinRefreshMs) out.refreshMs = kMinRefreshMs;
    }
    return true;
}

bool PelcoREST::_opencommand() {
    const int port = m_videoPort ? m_videoPort : 80;
    if (m_command.Connect(m_videoHost.c_str(), port, _timeout(), nullptr) != 0) {
        cvn::log::ilog_error("Pelco REST: cannot connect to %s:%d", m_videoHost.c_str(), port);
        return false;
    }
    return true;
}

int PelcoREST::_get(const std::string& action, bool keepAlive, cvn::net::CVN_HTTPResponse* response) {
    cvn::net::CVN_HTTPRequest request("HTTP/1.0");
    request.SetCommand("GET");
    const std::string uri = _makelocationfromurl() + action;
    request.SetUri(uri.c_str());
    request.AddHeader("Host", m_videoHost.c_str());
    if (keepAlive) request.AddHeader("Connection", "Keep-Alive");
    if (!m_user.empty()) request.SetAuthorization(m_user.c_str(), m_password.c_str());
    if (request.SendRequest(&m_command) != 0) return -1;
    if (!response) return 0;
    if (response->ReceiveResponse(&m_command) != 0) return -1;
    return response->GetStatus();
}

int PelcoREST::OnConnect() {
    // A Connect again on the same object ends the earlier session on the
    // camera and its threads first (no wait for Connect: this is it).
    _teardown(false);
    m_stopping = false;
    m_refreshStop.reset();
    if (!_opencommand()) return 0;
    // A Disconnect that came while the connection was made has already
    // passed the client: give up here.
    if (_stoprequested()) {
        m_command.Disconnect();
        return 0;
    }
    char value[kParamValueMax + 1] = {};
    m_multicast = 0;
    if (_get_uri_param(m_videoPath.c_str(), "UNICAST", value, sizeof value)) {
        int n = -1;
        m_multicast = parse_int(value, &n) && n == 0 ? 1 : 0;
    }
    char quality[kQualityMax + 1] = "low";
    _get_uri_param(m_videoPath.c_str(), "QUALITY", quality, sizeof quality);
    const std::string action = std::string("api/videoOutput.php?action=connect&unicast=") +
                               (m_multicast ? '0' : '1') + "&quality=" + quality;
    cvn::net::CVN_HTTPResponse response;
    const int status = _get(action, true, &response);
    bool ok = false;
    ConnectAnswer answer;
    if (status != 200) {
        cvn::log::ilog_error("Pelco REST: connect request to %s answered %d", m_videoHost.c_str(), status);
    } else {
        const bool chunked = HttpBodyReader::is_chunked(response);
        const int length = chunked ? 0 : response.GetResponseHeaderInt("Content-length");
        std::string body;
        if (!chunked && (length <= 0 || length > kMaxConnectBody)) {
            cvn::log::ilog_error("Pelco REST: connect answer from %s with Content-Length %d refused",
                                 m_videoHost.c_str(), length);
        } else if (HttpBodyReader(m_command, chunked, length, ChunkedReader::kMaxChunk)
                       .read_whole(body, static_cast<std::size_t>(kMaxConnectBody)) != HttpBodyReader::kEnd) {
            cvn::log::ilog_error("Pelco REST: connect answer from %s cut short or above %d bytes", m_videoHost.c_str(),
                                 kMaxConnectBody);
        } else if (!read_connect_answer(body, answer)) {
            cvn::log::ilog_error("Pelco REST: connect answer from %s names no transport or session",
                                 m_videoHost.c_str());
        } else {
            ok = true;
        }
    }
    if (ok) {
        m_transportHost = answer.host;
        m_transportPort = answer.port;
        m_refreshMs = answer.refreshMs;
        std::lock_guard l(m_sessionLock);
        m_session = answer.session;
    }
    if (ok && !_stoprequested() &&
        m_rtp.Connect(m_transportHost.c_str(), m_transportPort,
                      m_timeout, nullptr) == 0)
        return 1;
    if (ok) cvn::log::ilog_error("Pelco REST: cannot open RTP port %d", m_transportPort);
    _teardown(false);
    return 0;
}

int PelcoREST::OnStart() {
    std::unique_lock l(m_commandLock);
    const std::string session = SessionId();
    cvn::net::CVN_HTTPResponse response;
    const int status = session.empty() || _stoprequested()
                           ? -1
                           : _get("api/streamControl.php?action=play&sessionId=uuid:" + session, true, &response);
    if (status != 200) {
        cvn::log::ilog_error("Pelco REST: play request to %s answered %d", m_videoHost.c_str(), status);
        l.unlock();
        // Nothing will stream: the owner hears so instead of waiting.
        if (!_stoprequested()) _notify(SC_ERROR, MEDIA_VIDEO);
        return 1;
    }
    _videocallback(&m_threadCallback, &m_threadContext);
    if (!m_receiveThread.joinable() && !m_receiveThread.start([this] { RESTReceiveproc(); }))
        cvn::log::ilog_error("Pelco REST: cannot start the receive thread");
    if (!m_refreshThread.joinable() && !m_refreshThread.start([this] { SessionRefreshproc(); }))
        cvn::log::ilog_error("Pelco REST: cannot start the refresh thread");
    return 1;
}

void PelcoREST::RESTReceiveproc() {
    if (m_threadCallback) {
        _notify(SC_STARTED, MEDIA_VIDEO);
        // Unicast media come from the camera (the URL's host, also behind a
        // proxy); a group's from whoever sends to it.
        std::string camera = _makehostfromurl();
        camera = camera.substr(0, camera.find(':'));
        const std::uint32_t sender = Multicast() ? 0 : cvn::net::CVN_SenderFilter::Address(camera.c_str());
        const int event =
            pelco::receive_rtp(m_rtp, m_threadCallback, m_threadContext, m_stopping, "Pelco REST", sender);
        _notify(event, MEDIA_VIDEO);
    }
    m_refreshStop.set();
}

void PelcoREST::SessionRefreshproc() {
    while (!m_refreshStop.wait(m_refreshMs)) {
        std::lock_guard l(m_commandLock);
        if (m_refreshStop.is_set() || !_opencommand()) continue;
        // Checked again after the connection is made: a teardown that
        // disconnected the client before it existed has passed it.
        if (!m_refreshStop.is_set()) {
            const std::string session = SessionId();
            if (_get("api/videoOutput.php?action=refreshSession&sessionId=uuid:" + session, false, nullptr) != 0)
                cvn::log::ilog_info("Pelco REST: refresh request to %s failed", m_videoHost.c_str());
        }
        m_command.Disconnect();
    }
}

void PelcoREST::OnDisconnect() { _teardown(true); }

void PelcoREST::_teardown(bool waitConnect) {
    // Wake whatever waits on the command client first (a connect request
    // of a Connect on another thread, a refresh), so that the waits below
    // end at once instead of at a silent camera's time-out.
    m_stopping = true;
    m_refreshStop.set();
    m_command.Disconnect();
    if (waitConnect) m_connectDone.wait();
    m_stopping = true;  // again: a Connect that just ended cleared it
    {
        std::lock_guard l(m_commandLock);
        std::string session;
        {
            std::lock_guard s(m_sessionLock);
            session.swap(m_session);
        }
        if (!session.empty() && _opencommand()) {
            // Before a new session (a Connect again) the camera's answer is
            // awaited, within the time-out: the disconnect and the next
            // connect go on connections of their own, and a camera may take
            // the second before the first unless the first was answered.
            cvn::net::CVN_HTTPResponse answer;
            _get("api/videoOutput.php?action=disconnect&sessionId=uuid:" + session, true,
                 waitConnect ? nullptr : &answer);
        }
        m_command.Disconnect();
    }
    m_rtp.Disconnect();
    m_receiveThread.join();
    m_refreshThread.join();
}

}  // namespace cvn::tarnel
