/*
 * Logs in to a camera with one fixed-size record over TCP and then hands the received bytes,
 * unparsed, to the video callback from a thread of its own. A snapshot path takes another route:
 * an inner HTTP streamer does the connecting, starting and stopping. OnConnect picks the route and
 * keeps it in m_snapshot, which the other methods consult, so the flag must describe the running
 * session until that session is torn down.
 */
#include "ACTI_TCP.h"

#include <cstring>

#include <brevik.h>

#include "ChunkedReader.h"
#include "innerstreamer.h"
#include "text.h"

namespace cvn::tarnel {

namespace {
constexpr std::string_view kSnapshotPath = "/cgi-bin/cmd/encoder?snapshot";
}  // namespace

ACTI_TCP::ACTI_TCP() {
    m_props.streamkind = TSK_BITSTREAM;
    m_props.videocodec = TC_JPEG;
}

ACTI_TCP::~ACTI_TCP() { ACTI_TCP::OnDisconnect(); }

// The fields fill the record exactly: 60 bytes of user, 4 of index and 64 of password make 128.
// The zeroed array supplies the terminating NULs and padding.
ACTI_TCP::LoginRecord ACTI_TCP::login_record(std::string_view user, std::string_view password,
                                              std::int32_t cameraIndex) {
    LoginRecord r{};
    // Longer names are cut so that the terminating NUL stays in its field.
    user = user.substr(0, kUserField - 1);
    password = password.substr(0, kPasswordField - 1);
    std::memcpy(r.data(), user.data(), user.size());
    // Unsigned, so that the shifts are defined for negative values too: 258 is stored as 2, 1, 0,
    // 0 and -1 as four 0xFF bytes.
    const auto idx = static_cast<std::uint32_t>(cameraIndex);
    for (int i = 0; i < 4; ++i) r[kUserField + i] = static_cast<std::uint8_t>(idx >> (8 * i));
    std::memcpy(r.data() + kUserField + 4, password.data(), password.size());
    return r;
}

bool ACTI_TCP::login_accepted(const std::uint8_t* reply, int length) {
    return reply && length == kRecordSize && reply[0] == 0;
}

// Case is ignored, and any other value, the empty one included, selects JPEG.
int ACTI_TCP::codec_for(std::string_view vfmt) {
    if (iequals(vfmt, "MPEG4")) return TC_MPEG4;
    if (iequals(vfmt, "H264")) return TC_H264;
    return TC_JPEG;
}

int ACTI_TCP::OnConnect() {
    // Must come before m_snapshot is cleared: the old flag tells OnDisconnect whether the inner
    // streamer or the own socket and thread has to be stopped.
    ACTI_TCP::OnDisconnect();
    m_snapshot = false;
    const int timeout = m_timeout;
    if (istarts_with(m_videoPath, kSnapshotPath)) {
        // Set before OnCallBackChange runs, which returns without forwarding while the flag is
        // false.
        m_snapshot = true;
        {
            // Callbacks installed before Connect reach the inner streamer too.
            std::lock_guard l(m_callbackLock);
            OnCallBackChange();
        }
        auto url = [](const std::string& scheme, const std::string& host, int port, const std::string& path) {
            return scheme + "://" + host + ":" + std::to_string(port) + path;
        };
        const std::string video = url(m_videoScheme, m_videoHost, m_videoPort, m_videoPath);
        const std::string audio =
            m_audioPath.empty() ? std::string() : url(m_audioScheme, m_audioHost, m_audioPort, m_audioPath);
        m_connected = 1;
        const int r = m_inner.Connect(video.c_str(), audio.empty() ? nullptr : audio.c_str(), m_user.c_str(),
                                      m_password.c_str(), m_flags, timeout);
        // What the inner streamer learned while connecting (the audio codec
        // of its audio response) is what the parser must see.
        m_inner.GetProperties(&m_props);
        return r;
    }
    const int port = m_videoPort ? m_videoPort : kDefaultPort;
    if (m_client.Connect(m_videoHost.c_str(), port, timeout, nullptr) != 0) {
        cvn::log::ilog_error("ACTi: cannot connect to %s:%d", m_videoHost.c_str(), port);
        return 0;
    }
    // The URL counts cameras from 1, the record from 0: CAMERA=2 sends index 1, and a URL without
    // CAMERA sends 0.
    int camera = 0;
    if (_get_uri_param(m_videoPath.c_str(), "CAMERA", m_camera, sizeof m_camera)) {
        parse_int(m_camera, &camera);
        camera -= 1;
    }
    const LoginRecord login = login_record(m_user, m_password, camera);
    LoginRecord reply{};
    // TCP may deliver the answer in pieces, so all 128 bytes are collected before the first one is
    // judged.
    if (m_client.send(login.data(), kRecordSize) != kRecordSize ||
        !ChunkedReader::read_exact(m_client, reinterpret_cast<char*>(reply.data()), kRecordSize)) {
        cvn::log::ilog_error("ACTi: no login answer from %s:%d", m_videoHost.c_str(), port);
        m_client.Disconnect();
        return 0;
    }
    if (!login_accepted(reply.data(), kRecordSize)) {
        cvn::log::ilog_error("ACTi: %s refused the login (answer %d)", m_videoHost.c_str(), reply[0]);
        m_client.Disconnect();
        return 0;
    }
    // Emptied so that a format from an earlier connection cannot carry over to a URL without VFMT.
    m_vfmt[0] = 0;
    _get_uri_param(m_videoPath.c_str(), "VFMT", m_vfmt, sizeof m_vfmt);
    m_props.videocodec = codec_for(m_vfmt);
    m_props.streamkind = TSK_BITSTREAM;
    return 1;
}

int ACTI_TCP::OnStart() {
    if (m_snapshot) return m_inner.Start();
    // A thread that is already there is kept, so a repeated start does not put a second reader on
    // the socket.
    if (!m_thread.joinable() && !m_thread.start([this] { TCPReceiveproc(); })) {
        cvn::log::ilog_error("ACTi: cannot start the receive thread");
    }
    return 1;
}

int ACTI_TCP::IsAudioEnabled() { return m_snapshot ? m_inner.IsAudioEnabled() : 0; }
int ACTI_TCP::IsVideoEnabled() { return m_snapshot ? m_inner.IsVideoEnabled() : 1; }

void ACTI_TCP::OnDisconnect() {
    if (m_snapshot) {
        m_inner.Disconnect();
        return;
    }
    // Raised before the socket is closed, so that the receive failing because of it is reported as
    // SC_ENDED and not as an error. It is lowered only after the join, when the thread no longer
    // reads it.
    m_stop.store(true);
    m_client.Disconnect();
    m_thread.join();
    m_stop.store(false);
}

void ACTI_TCP::OnCallBackChange() {
    if (!m_snapshot) return;
    forward_callbacks(m_inner, m_controlCallback, m_controlContext, m_audioCallback, m_audioContext, m_videoCallback,
                      m_videoContext);
}

// Blocks go out as they were received, up to 2048 bytes each, so their borders say nothing about
// frames and the callback's side has to find those.
void ACTI_TCP::TCPReceiveproc() {
    _notify(SC_STARTED, MEDIA_VIDEO);
    char block[kReceiveBlock];
    int r;
    while (true) {
        r = m_client.receive(block, kReceiveBlock);
        DataRecivedCallback cb = m_videoCallback;
        void* ctx = m_videoContext;
        // The last call, after the stream ended, carries no bytes (length 0,
        // never the negative receive result).
        if (cb) cb(ctx, nullptr, block, r > 0 ? r : 0);
        if (r < 1) break;
    }
    // A requested stop outranks the receive result; without one, a close by the peer gives
    // SC_REMOTE_STOP and other failures stay SC_ERROR.
    int event = SC_ERROR;
    if (m_stop.load() || r == cvn::net::CVN_TCP_NOTCONNECTED) event = SC_ENDED;
    else if (r == cvn::net::CVN_TCP_PEERCLOSED) event = SC_REMOTE_STOP;
    _notify(event, MEDIA_VIDEO);
}

}  // namespace cvn::tarnel
