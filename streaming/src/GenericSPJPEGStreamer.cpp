#include "GenericSPJPEGStreamer.h"

#include <string>
#include <vector>

#include <brevik.h>

#include "PollTimer.h"
#include "text.h"

namespace cvn::tarnel {

namespace {
constexpr int kDefaultTimeoutMs = 10000;
constexpr int kBlock = 8192;
// A loop ending this way was asked to end, or failed: the closing event.
constexpr int kFailure = -1;
}  // namespace

GenericSPJPEGStreamer::GenericSPJPEGStreamer(bool perPicture) : m_perPicture(perPicture) {
    m_props.streamkind = TSK_BITSTREAM;
    m_props.videocodec = TC_JPEG;
}

GenericSPJPEGStreamer::~GenericSPJPEGStreamer() { GenericSPJPEGStreamer::OnDisconnect(); }

int GenericSPJPEGStreamer::OnConnect() {
    GenericSPJPEGStreamer::OnDisconnect();
    m_videoOk = 0;
    if (!(m_flags & TF_VIDEO) || m_videoPath.empty()) return 1;
    const int timeout = m_timeout > 0 ? m_timeout : kDefaultTimeoutMs;
    if (m_client.Connect(m_videoHost.c_str(), m_videoPort ? m_videoPort : 80, timeout, nullptr) != 0) {
        cvn::log::ilog_error("Snapshot stream: cannot connect to %s:%d", m_videoHost.c_str(),
                             m_videoPort ? m_videoPort : 80);
        return 0;
    }
    // The connection only proves that the camera answers.
    m_client.Disconnect();
    if (_stoprequested()) return 0;
    m_videoOk = 1;
    if (!m_thread.start([this] { SnapshotPollproc(); })) {
        cvn::log::ilog_error("Snapshot stream: cannot start the polling thread");
        m_videoOk = 0;
        return 0;
    }
    return 1;
}

int GenericSPJPEGStreamer::OnStart() {
    m_startEvent.set();
    return 1;
}

void GenericSPJPEGStreamer::OnDisconnect() {
    // Stop first: a receive that the disconnect ends then counts as a
    // requested stop, not as a failure.
    m_stopEvent.set();
    m_client.Disconnect();
    m_thread.join();
    m_stopEvent.reset();
    m_startEvent.reset();
}

int GenericSPJPEGStreamer::_readresponse(cvn::net::CVN_HTTPRequest& request, bool& credentialsAdded) {
    cvn::net::CVN_HTTPResponse response;
    if (response.ReceiveResponse(&m_client) != 0) {
        cvn::log::ilog_error("Snapshot stream: no response header from %s", m_videoHost.c_str());
        return kFailure;
    }
    if (response.GetStatus() == 401) {
        if (m_perPicture || m_user.empty() || credentialsAdded) {
            cvn::log::ilog_error("Snapshot stream: %s refused the credentials", m_videoHost.c_str());
            return kFailure;
        }
        credentialsAdded = true;
        std::string challenge = response.GetResponseHeader("WWW-Authenticate");
        m_client.Disconnect();
        const int timeout = m_timeout > 0 ? m_timeout : kDefaultTimeoutMs;
        if (m_client.Connect(m_videoHost.c_str(), m_videoPort ? m_videoPort : 80, timeout, nullptr) != 0)
            return kFailure;
        request.SetAuthorizationType(challenge.c_str());
        request.SetAuthorization(m_user.c_str(), m_password.c_str());
        return 0;
    }
    const int announced = response.GetResponseHeaderInt("Content-Length");
    if (announced <= 0) {
        cvn::log::ilog_error("Snapshot stream: response from %s without a Content-Length", m_videoHost.c_str());
        return cvn::net::CVN_TCP_PEERCLOSED;
    }
    if (announced > kMaxPictureBytes) {
        cvn::log::ilog_error("Snapshot stream: Content-Length %d from %s above the limit of %d", announced,
                             m_videoHost.c_str(), kMaxPictureBytes);
        return kFailure;
    }
    std::vector<char> block(kBlock);
    int remaining = announced;
    while (remaining > 0) {
        // Never past the announced length: on a kept-alive connection the
        // next bytes are the next response.
        int r = m_client.receive(block.data(), std::min(remaining, kBlock));
        if (r < 1) return r == cvn::net::CVN_TCP_NOTCONNECTED ? r : cvn::net::CVN_TCP_PEERCLOSED;
        remaining -= r;
        DataRecivedCallback cb = m_videoCallback;
        if (cb) cb(m_videoContext, nullptr, block.data(), r);
    }
    return 1;
}

void GenericSPJPEGStreamer::SnapshotPollproc() {
    int fps = 0;
    if (const std::size_t at = m_videoPath.find("fps="); at != std::string::npos)
        parse_int(std::string_view(m_videoPath).substr(at + 4), &fps);
    m_frameRate = fps;
    PollTimer timer(m_clock, poll_period_ms(fps));
    if (cvn::platform::wait_any({&m_stopEvent, &m_startEvent}, cvn::platform::kInfinite) != 1) return;

    const int timeout = m_timeout > 0 ? m_timeout : kDefaultTimeoutMs;
    const int port = m_videoPort ? m_videoPort : 80;
    if (m_client.Connect(m_videoHost.c_str(), port, timeout, nullptr) != 0) {
        cvn::log::ilog_error("Snapshot stream: cannot connect to %s:%d", m_videoHost.c_str(), port);
        return;
    }
    cvn::net::CVN_HTTPRequest request("HTTP/1.0");
    request.SetCommand("GET");
    request.SetUri(m_videoPath.c_str());
    request.AddHeader("Connection", "Keep-Alive");
    request.AddHeader("Host", m_videoHost.c_str());
    if (m_perPicture && !m_user.empty()) request.SetAuthorization(m_user.c_str(), m_password.c_str());
    _notify(SC_STARTED, MEDIA_VIDEO);

    bool credentialsAdded = false;
    int last = 0;
    timer.tick();
    if (request.SendRequest(&m_client) != 0) last = kFailure;
    while (last >= 0) {
        const int r = _readresponse(request, credentialsAdded);
        if (r < 0) {
            last = r;
            break;
        }
        if (r == 0) {
            // Answered a 401: ask again at once, with credentials.
            if (request.SendRequest(&m_client) != 0) last = kFailure;
            continue;
        }
        if (m_perPicture) {
            m_client.Disconnect();
            if (m_client.Connect(m_videoHost.c_str(), port, timeout, nullptr) != 0) {
                last = kFailure;
                break;
            }
        }
        if (timer.wait_next(m_stopEvent)) {
            last = cvn::net::CVN_TCP_NOTCONNECTED;
            break;
        }
        timer.tick();
        if (request.SendRequest(&m_client) != 0) last = m_stopEvent.is_set() ? cvn::net::CVN_TCP_NOTCONNECTED : kFailure;
    }
    m_client.Disconnect();
    if (last == cvn::net::CVN_TCP_NOTCONNECTED || m_stopEvent.is_set())
        _notify(SC_ENDED, MEDIA_VIDEO);
    else if (last == cvn::net::CVN_TCP_PEERCLOSED)
        _notify(SC_REMOTE_STOP, MEDIA_VIDEO);
    else
        _notify(SC_ERROR, MEDIA_VIDEO);
}

}  // namespace cvn::tarnel
