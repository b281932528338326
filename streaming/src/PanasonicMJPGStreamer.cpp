/*
 * Opens a multipart JPEG stream whose path has to quote a UID obtained from the camera beforehand,
 * and leaves the streaming itself to AxisMJPGStreamer. OnConnect ends what an earlier Connect left
 * running, derives the mode from the path, fetches the UID and puts it into the paths before the
 * base connects. In kJpeg mode a second thread then repeats the keep-alive until it is stopped or
 * refused. m_uid and m_target are copied out under m_uidLock, so that lock is not held during a
 * network exchange.
 */
#include "PanasonicMJPGStreamer.h"

#include <brevik.h>

#include "StreamClock.h"

namespace cvn::tarnel {

namespace {
constexpr std::string_view kJpegPath = "cgi-bin/jpeg";
constexpr std::string_view kPushPath = "cgi-bin/push";
}  // namespace

// The keep-alive thread uses this object's members, so it has to be joined before they are
// destroyed.
PanasonicMJPGStreamer::~PanasonicMJPGStreamer() { PanasonicMJPGStreamer::OnDisconnect(); }

std::string PanasonicMJPGStreamer::GetUid() {
    std::lock_guard l(m_uidLock);
    return m_uid;
}

int PanasonicMJPGStreamer::mode_of(const std::string& videoPath) {
    if (videoPath.find(kJpegPath) != std::string::npos) return kJpeg;
    if (videoPath.find(kPushPath) != std::string::npos) return kPush;
    return kNone;
}

std::string PanasonicMJPGStreamer::uid_path(const std::string& videoPath, int mode) {
    if (mode == kNone) return {};
    // The mode must come from mode_of() for the same path, since a search that finds nothing would
    // keep the whole path as prefix. "/cgi-bin/jpeg?x=1" in kJpeg mode gives the prefix "/" and so
    // "/cgi-bin/getuid?FILE=2&vcodec=jpeg".
    const std::size_t at = videoPath.find(mode == kJpeg ? kJpegPath : kPushPath);
    const std::string prefix = videoPath.substr(0, at);
    return prefix + (mode == kJpeg ? "cgi-bin/getuid?FILE=2&vcodec=jpeg" : "cgi-bin/getuid?FILE=uid.html");
}

void PanasonicMJPGStreamer::_stopkeepalive() {
    // The lock is held across the join, so the keep-alive thread itself must not take
    // m_keepAliveLock.
    std::lock_guard l(m_keepAliveLock);
    m_keepAliveStop.set();
    m_keepAliveClient.Disconnect();
    m_keepAliveThread.join();
}

int PanasonicMJPGStreamer::OnConnect() {
    // A second Connect ends the keep-alive thread of the first before the
    // new connection starts its own.
    _stopkeepalive();
    // The camera learns that the stream of an earlier Connect has ended.
    _sendstop();
    const panasonic::FlagScope connecting(m_connecting);

    // Every Connect decides its mode from its own path: a path without
    // either CGI streams without a UID, whatever came before.
    const int mode = mode_of(m_videoPath);
    // Set only after _sendstop() above, which picks the stop command by the mode of the earlier
    // stream.
    m_mode = mode;
    {
        std::lock_guard l(m_uidLock);
        m_uid.clear();
        m_target = panasonic::command_target(m_videoHost, m_videoPort, m_timeout, m_user, m_password, false);
    }
    if (mode != kNone) {
        m_uidPath = uid_path(m_videoPath, mode);
        panasonic::CommandTarget target;
        {
            std::lock_guard l(m_uidLock);
            target = m_target;
        }
        if (_stoprequested()) return 0;
        const panasonic::CommandReply reply = panasonic::command(m_uidClient, target, m_uidPath, panasonic::kUidBodyMax);
        const auto uid = reply.status == 200 ? panasonic::parse_uid(reply.body, false) : std::nullopt;
        m_uidClient.Disconnect();
        if (!uid) {
            cvn::log::ilog_error("Panasonic JPEG: no UID from %s:%d%s (status %d)", target.host.c_str(), target.port,
                                 m_uidPath.c_str(), reply.status);
            return 0;
        }
        {
            std::lock_guard l(m_uidLock);
            m_uid = *uid;
        }
        m_videoPath = panasonic::with_uid(m_videoPath, *uid);
        if ((m_flags & TF_AUDIO) && !m_audioPath.empty()) m_audioPath = panasonic::with_uid(m_audioPath, *uid);
        if (mode == kJpeg) {
            std::lock_guard l(m_keepAliveLock);
            // Checked under the lock because the reset below would erase a stop signal set in the
            // meantime. A disconnect that comes later waits for the lock in _stopkeepalive() and
            // then joins the thread started here.
            if (_stoprequested()) return 0;
            m_keepAliveStop.reset();
            if (!m_keepAliveThread.start([this] { UIDKeepAliveproc(); }))
                cvn::log::ilog_error("Panasonic JPEG: cannot start the keep-alive thread");
        }
    }
    return AxisMJPGStreamer::OnConnect();
}

void PanasonicMJPGStreamer::_sendstop() {
    std::string uid;
    panasonic::CommandTarget target;
    {
        std::lock_guard l(m_uidLock);
        uid = m_uid;
        target = m_target;
        // Taking and clearing the UID in one locked step lets a single caller send the stop, even
        // if two arrive together.
        m_uid.clear();
    }
    if (uid.empty()) return;
    target.timeout = kStopConnectMs;
    const std::string path =
        m_mode == kJpeg ? "/cgi-bin/jpeg?connect=stop&UID=" + uid : "/cgi-bin/push?MODE=STOP&UID=" + uid;
    panasonic::send_command(m_uidClient, target, path);
    m_uidClient.Disconnect();
}

void PanasonicMJPGStreamer::OnDisconnect() {
    // Set before the UID is cleared, because SendKeepAlive() tests the event after copying the UID
    // and so does not quote an empty one.
    m_keepAliveStop.set();
    if (!m_connecting) _sendstop();
    {
        std::lock_guard l(m_uidLock);
        m_uid.clear();
    }
    m_uidClient.Disconnect();
    _stopkeepalive();
    AxisMJPGStreamer::OnDisconnect();
}

int PanasonicMJPGStreamer::SendKeepAlive() {
    panasonic::CommandTarget target;
    std::string uid;
    {
        std::lock_guard l(m_uidLock);
        target = m_target;
        uid = m_uid;
    }
    if (m_keepAliveStop.is_set()) return 1;
    const panasonic::CommandReply reply =
        panasonic::command(m_keepAliveClient, target, "/cgi-bin/keep_alive?mode=jpeg&protocol=http&UID=" + uid,
                           panasonic::kKeepAliveBodyMax);
    if (reply.status == 200 || reply.status == 204) return 0;
    cvn::log::ilog_error("Panasonic JPEG: keep-alive to %s:%d answered %d; no more keep-alives", target.host.c_str(),
                         target.port, reply.status);
    return 1;
}

void PanasonicMJPGStreamer::UIDKeepAliveproc() {
    // The wait comes first, so the first keep-alive goes out one full period after the start. A
    // single refused one ends the thread, while the stream is left running.
    while (!stream_clock().wait_stop(m_keepAliveStop, panasonic::kKeepAliveMs)) {
        if (SendKeepAlive() != 0) break;
    }
}

}  // namespace cvn::tarnel
