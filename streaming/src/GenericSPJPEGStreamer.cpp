#include "GenericSPJPEGStreamer.h"

#include <string>
#include <vector>

#include <brevik.h>

#include "HttpAuth.h"
#include "HttpBodyReader.h"
#include "PollTimer.h"
#include "text.h"

namespace cvn::tarnel {

namespace {
constexpr int kBlock = 8192;
// Without "fps=" in the path the camera is polled at 25 pictures a second.
constexpr int kDefaultFrameRate = 25;
// Results of one response: the loop ends on a negative one (kFailure: it
// was asked to end, or failed; the closing event tells which).
constexpr int kFailure = -1;
constexpr int kAskAgain = 0;    // a 401 was answered: the request goes again at once
constexpr int kPicture = 1;     // a picture went to the callback
constexpr int kFailedPoll = 2;  // another status: nothing delivered, polling goes on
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
    if (m_client.Connect(m_videoHost.c_str(), m_videoPort ? m_videoPort : 80, m_timeout, nullptr) != 0) {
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

int GenericSPJPEGStreamer::_readresponse(cvn::net::CVN_HTTPRequest& request, HttpCredentials& credentials,
                                         bool& answered) {
    cvn::net::CVN_HTTPResponse response;
    if (response.ReceiveResponse(&m_client) != 0) {
        cvn::log::ilog_error("Snapshot stream: no response header from %s", m_videoHost.c_str());
        return kFailure;
    }
    const int status = response.GetStatus();
    if (status == 401) {
        // Right after an answer the camera refused it; otherwise (the first
        // challenge, or a new one after pictures came) it is answered once.
        if (answered) {
            cvn::log::ilog_error("Snapshot stream: %s refused the credentials", m_videoHost.c_str());
            return kFailure;
        }
        if (!credentials.answer(response, request, m_videoHost.c_str())) return kFailure;
        answered = true;
        m_client.Disconnect();
        if (m_client.Connect(m_videoHost.c_str(), m_videoPort ? m_videoPort : 80, m_timeout, nullptr) != 0)
            return kFailure;
        return kAskAgain;
    }
    const bool chunked = HttpBodyReader::is_chunked(response);
    const int announced = chunked ? 0 : response.GetResponseHeaderInt("Content-Length");
    if (announced > kMaxPictureBytes) {
        cvn::log::ilog_error("Snapshot stream: Content-Length %d from %s above the limit of %d", announced,
                             m_videoHost.c_str(), kMaxPictureBytes);
        return kFailure;
    }
    const bool picture = status == 200;
    if (!picture) {
        // A redirect or an error page is no picture: its body is read past
        // (the connection may be kept) and the poll counts as failed.
        ++m_failedPolls;
        if (status != m_loggedStatus) {
            cvn::log::ilog_error("Snapshot stream: %s answered %d instead of a picture (%u failed polls so far)",
                                 m_videoHost.c_str(), status, m_failedPolls.load());
            m_loggedStatus = status;
        }
    } else {
        answered = false;
        m_loggedStatus = 200;
        if (announced <= 0 && !chunked) {
            cvn::log::ilog_error("Snapshot stream: response from %s without a Content-Length", m_videoHost.c_str());
            return cvn::net::CVN_TCP_PEERCLOSED;
        }
    }
    // Never past the body's end: on a kept-alive connection the next bytes
    // are the next response.
    HttpBodyReader body(m_client, chunked, std::max(announced, 0));
    std::vector<char> block(kBlock);
    long long total = 0;
    int r = 0;
    while ((r = body.receive(block.data(), kBlock)) > 0) {
        total += r;
        if (total > kMaxPictureBytes) {
            cvn::log::ilog_error("Snapshot stream: chunked picture from %s above the limit of %d",
                                 m_videoHost.c_str(), kMaxPictureBytes);
            return cvn::net::CVN_TCP_PEERCLOSED;
        }
        DataRecivedCallback cb = m_videoCallback;
        if (picture && cb) cb(m_videoContext, nullptr, block.data(), r);
    }
    if (r != HttpBodyReader::kEnd) return r == cvn::net::CVN_TCP_NOTCONNECTED ? r : cvn::net::CVN_TCP_PEERCLOSED;
    return picture ? kPicture : kFailedPoll;
}

void GenericSPJPEGStreamer::SnapshotPollproc() {
    int fps = 0;
    if (const std::size_t at = m_videoPath.find("fps="); at != std::string::npos)
        parse_int(std::string_view(m_videoPath).substr(at + 4), &fps);
    m_frameRate = fps >= 1 ? fps : kDefaultFrameRate;
    m_failedPolls = 0;
    m_loggedStatus = 200;
    PollTimer timer(m_clock, poll_period_ms(fps, kDefaultFrameRate));
    if (cvn::platform::wait_any({&m_stopEvent, &m_startEvent}, cvn::platform::kInfinite) != 1) return;

    const int port = m_videoPort ? m_videoPort : 80;
    if (m_client.Connect(m_videoHost.c_str(), port, m_timeout, nullptr) != 0) {
        cvn::log::ilog_error("Snapshot stream: cannot connect to %s:%d", m_videoHost.c_str(), port);
        return;
    }
    cvn::net::CVN_HTTPRequest request("HTTP/1.0");
    request.SetCommand("GET");
    request.SetUri(m_videoPath.c_str());
    request.AddHeader("Connection", "Keep-Alive");
    request.AddHeader("Host", m_videoHost.c_str());
    // Credentials only once the camera asks for them, in either mode; then
    // every request answers its last challenge.
    HttpCredentials credentials(m_user, m_password);
    auto send = [&] {
        credentials.apply(request);
        return request.SendRequest(&m_client) == 0;
    };
    _notify(SC_STARTED, MEDIA_VIDEO);

    bool answered = false;
    int last = 0;
    timer.tick();
    if (!send()) last = kFailure;
    while (last >= 0) {
        const int r = _readresponse(request, credentials, answered);
        if (r < 0) {
            last = r;
            break;
        }
        if (r == kAskAgain) {
            if (!send()) last = kFailure;
            continue;
        }
        if (m_perPicture) {
            m_client.Disconnect();
            if (m_client.Connect(m_videoHost.c_str(), port, m_timeout, nullptr) != 0) {
                last = kFailure;
                break;
            }
        }
        if (timer.wait_next(m_stopEvent)) {
            last = cvn::net::CVN_TCP_NOTCONNECTED;
            break;
        }
        timer.tick();
        if (!send()) last = m_stopEvent.is_set() ? cvn::net::CVN_TCP_NOTCONNECTED : kFailure;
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
