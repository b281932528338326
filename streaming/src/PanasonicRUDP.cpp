/*
 * Asks the camera over HTTP to send MPEG-4 to a local UDP port and hands each RTP datagram to the
 * video callback. OnConnect only obtains the UID; OnStart binds the port, sends the start command
 * and runs one thread for receiving and one for keep-alives. m_startLock keeps Connect, Start and
 * the body of Disconnect apart, and m_commandLock admits one HTTP command at a time. A non-zero
 * m_localPort marks a stream the camera has accepted and must be told to stop.
 */
#include "PanasonicRUDP.h"

#include <vector>

#include <brevik.h>

#include "StreamClock.h"

namespace cvn::tarnel {

using cvn::log::ilog_error;

PanasonicRUDP::PanasonicRUDP() {
    m_props.streamkind = TSK_RTP;
    m_props.videocodec = TC_MPEG4;
}

PanasonicRUDP::~PanasonicRUDP() { PanasonicRUDP::OnDisconnect(); }

int PanasonicRUDP::IsVideoEnabled() { return 1; }

std::string PanasonicRUDP::GetUid() {
    std::lock_guard l(m_stateLock);
    return m_uid;
}

bool PanasonicRUDP::read_packet(const std::uint8_t* datagram, int n, const std::uint8_t** payload, int* length) {
    // The payload is a pointer into the datagram, not a copy, so it lasts only as long as the
    // buffer. An offset of 12 in a datagram of 1000 bytes gives a length of 988; on a negative
    // offset both outputs stay untouched.
    const int offset = panasonic::rtp_payload_offset(datagram, n);
    if (offset < 0) return false;
    *payload = datagram + offset;
    *length = n - offset;
    return true;
}

panasonic::CommandReply PanasonicRUDP::_command(const std::string& path, int maxBody) {
    panasonic::CommandTarget target;
    {
        // The target is copied and this lock released before the wait for m_commandLock, so
        // GetUid() does not block behind a slow camera.
        std::lock_guard l(m_stateLock);
        target = m_target;
    }
    std::lock_guard l(m_commandLock);
    return panasonic::command(m_command, target, path, maxBody);
}

void PanasonicRUDP::_teardown() {
    // The event and the disconnects come before the joins, to wake threads that sit in a wait or a
    // receive. The reset comes last, since a thread still running could otherwise miss the stop.
    m_stopEvent.set();
    m_command.Disconnect();
    m_rtp.Disconnect();
    m_receiveThread.join();
    m_keepAliveThread.join();
    m_localPort = 0;
    m_stopEvent.reset();
}

int PanasonicRUDP::OnConnect() {
    std::lock_guard start(m_startLock);
    // The camera learns that the stream of an earlier Connect has ended.
    _sendstop();
    // Has to follow _sendstop(), which needs the m_localPort that is zeroed here.
    _teardown();
    const panasonic::FlagScope connecting(m_connecting);
    {
        std::lock_guard l(m_stateLock);
        m_uid.clear();
        // This camera's commands name the port in their Host header.
        m_target = panasonic::command_target(m_videoHost, m_videoPort, m_timeout, m_user, m_password, true);
    }
    if (_stoprequested()) return 0;
    const panasonic::CommandReply reply = _command("/cgi-bin/getuid?FILE=2", panasonic::kUidBodyMax);
    const bool ok = reply.status == 200 || reply.status == 204;
    const auto uid = ok ? panasonic::parse_uid(reply.body, true) : std::nullopt;
    if (!uid) {
        ilog_error("Panasonic RTP: no UID from %s:%d (status %d)", m_videoHost.c_str(),
                   m_videoPort ? m_videoPort : panasonic::kDefaultHttpPort, reply.status);
        return 0;
    }
    std::lock_guard l(m_stateLock);
    // Stored only on success: after a failed Connect the UID stays empty and OnStart refuses to
    // start.
    m_uid = *uid;
    return 1;
}

int PanasonicRUDP::_bindrtp(const std::string& host, int timeout) {
    for (int port = kFirstLocalPort; port <= 65535; ++port) {
        const int r = m_rtp.Connect(host.c_str(), port, timeout, nullptr);
        if (r == 0) return port;
        // -3 moves the search on to the next port, any other code ends it. With 11936 and 11937 in
        // use, the third pass returns 11938.
        if (r != -3) {
            ilog_error("Panasonic RTP: cannot open a UDP port for %s (port %d: %d)", host.c_str(), port, r);
            return 0;
        }
        if (_stoprequested()) return 0;
    }
    ilog_error("Panasonic RTP: no free UDP port from %d", kFirstLocalPort);
    return 0;
}

int PanasonicRUDP::OnStart() {
    std::lock_guard start(m_startLock);
    // While a receive thread is still joinable a second start is refused, so m_rtp and m_thread
    // are not replaced under it.
    if (_stoprequested() || m_receiveThread.joinable()) return 0;
    panasonic::CommandTarget target;
    std::string uid;
    {
        std::lock_guard l(m_stateLock);
        target = m_target;
        uid = m_uid;
    }
    // Nothing streams after any of these: the owner learns it now rather
    // than from a silence.
    auto fail = [&](const char* why) {
        m_rtp.Disconnect();
        // A start broken off by a requested stop returns quietly, without a log line or SC_ERROR.
        if (_stoprequested()) return 0;
        ilog_error("Panasonic RTP: %s; the stream from %s:%d does not start", why, target.host.c_str(), target.port);
        _notify(SC_ERROR, MEDIA_VIDEO);
        return 0;
    };
    if (uid.empty()) return fail("no UID");
    // The port is bound before the start command, which has to name it and after which datagrams
    // may arrive at once.
    const int port = _bindrtp(target.host, target.timeout);
    if (port == 0) return fail("no local RTP port");
    const panasonic::CommandReply reply =
        _command("/cgi-bin/mpeg4?connect=start&protocol=rtp&vmdinfo=none&UID=" + uid + "&my_port=" +
                     std::to_string(port),
                 panasonic::kKeepAliveBodyMax);
    if (reply.status != 200 && reply.status != 204) return fail("the start command failed");
    // Set once the camera has accepted the start. It stays set if the receive thread then cannot
    // be started, so a later _sendstop() still ends the stream at the camera.
    m_localPort = port;
    {
        std::lock_guard l(m_callbackLock);
        m_thread = _mjpgthreadinfo{MEDIA_VIDEO,       &m_rtp,         m_videoCallback, m_controlCallback,
                                   m_videoContext, m_controlContext, this};
    }
    if (!m_receiveThread.start([this] { RTPReceiveproc(); })) return fail("no receive thread");
    if (!m_keepAliveThread.start([this] { RUDPKeepAliveproc(); }))
        ilog_error("Panasonic RTP: cannot start the keep-alive thread");
    return 1;
}

void PanasonicRUDP::RTPReceiveproc() {
    cvn::platform::set_time_critical_priority();
    // The thread works on its own copy of the callbacks. Without a video callback it ends at once
    // and reports neither SC_STARTED nor an end.
    const _mjpgthreadinfo rec = m_thread;
    if (!rec.callback) return;
    {
        std::lock_guard l(m_callbackLock);
        if (rec.control) rec.control(rec.controlContext, SC_STARTED, rec.media);
    }
    std::vector<std::uint8_t> datagram(kMaxDatagram);
    // The camera sends to the port it was told: its datagrams only, as the
    // RTSP family takes only its server's.
    std::string camera;
    {
        std::lock_guard l(m_stateLock);
        camera = m_target.host;
    }
    cvn::net::CVN_SenderFilter foreign("Panasonic RTP", "video", cvn::net::CVN_SenderFilter::Address(camera.c_str()));
    int r;
    bool callbackEnded = false;
    while ((r = m_rtp.receive(datagram.data(), kMaxDatagram)) > 0) {
        if (!foreign.accept(m_rtp)) continue;
        const std::uint8_t* payload = nullptr;
        int length = 0;
        if (!read_packet(datagram.data(), r, &payload, &length)) {
            m_drops.dropped("RTP", r);
            continue;
        }
        // The callback gets the payload first and the whole datagram, header included, second; the
        // length counts the payload alone.
        if (rec.callback(rec.context, const_cast<std::uint8_t*>(payload), datagram.data(), length) != 0) {
            callbackEnded = true;
            break;
        }
    }
    // The UDP client answers 0 once Disconnect ended its receive: that end
    // was asked for, as is one the callback chose.
    int event = SC_ENDED;
    // callbackEnded has to be tested separately, because r still holds the positive size of the
    // last datagram when the callback ends the loop.
    if (!callbackEnded && r != 0 && !m_stopEvent.is_set()) {
        event = SC_ERROR;
        if (r == cvn::net::CVN_UDP_TIMEOUT)
            ilog_error("Panasonic RTP: no datagram on port %d within the time-out", m_localPort.load());
        else
            ilog_error("Panasonic RTP: receive on port %d failed (%d)", m_localPort.load(), r);
    }
    std::lock_guard l(m_callbackLock);
    if (rec.control) rec.control(rec.controlContext, event, rec.media);
}

void PanasonicRUDP::RUDPKeepAliveproc() {
    while (!stream_clock().wait_stop(m_stopEvent, panasonic::kKeepAliveMs)) {
        // A missed keep-alive is not an error here: the stream itself shows
        // whether the camera is still sending.
        _command("/cgi-bin/keep_alive?mode=mpeg4&protocol=rtp&UID=" + GetUid(), panasonic::kKeepAliveBodyMax);
    }
}

void PanasonicRUDP::OnDisconnect() {
    // Wake whatever Connect or Start is waiting for, so the start lock comes
    // free at once.
    m_stopEvent.set();
    // Both disconnects happen without m_startLock, which a Connect or Start blocked on these
    // clients would be holding.
    m_command.Disconnect();
    m_rtp.Disconnect();
    std::lock_guard start(m_startLock);
    if (!m_connecting) _sendstop();
    _teardown();
}

void PanasonicRUDP::_sendstop() {
    const int port = m_localPort;
    const std::string uid = GetUid();
    // Without a port no start was accepted, and without a UID the command cannot be formed, so
    // nothing is sent.
    if (port == 0 || uid.empty()) return;
    // No keep-alive may follow the stop.
    m_stopEvent.set();
    m_keepAliveThread.join();
    _command("/cgi-bin/mpeg4?connect=stop&protocol=rtp&UID=" + uid + "&my_port=" + std::to_string(port), 0);
    // Zeroed so that a second call does not send the stop again; the UID is kept.
    m_localPort = 0;
}

}  // namespace cvn::tarnel
