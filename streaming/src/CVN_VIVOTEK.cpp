/*
 * Plays a camera either through an inner streamer or over a message channel with a separate media
 * connection; OnConnect chooses by the video path. On the message route _opentunnel opens the
 * control GET, then the POST, awaits the camera's OPEN text, sends SETUP and only then opens the
 * data connection. OnStart sends START_STREAM and starts the receive and keep-alive threads.
 * Commands go out on the POST, answers come back on m_get and media packets on m_data. m_stopEvent
 * ties both threads to OnDisconnect, which joins them before it sends the closing commands.
 */
#include "CVN_VIVOTEK.h"

#include <cstdio>
#include <cstring>

#include <CBase64Codec.h>
#include <brevik.h>
#include <cvnkit/byteio.h>

#include "ChunkedReader.h"
#include "innerstreamer.h"
#include "text.h"

namespace cvn::tarnel {

namespace {
// Compared as a prefix, so a path with a query, such as "/downstream.cgi?VFMT=MPEG4", also selects
// the message route.
constexpr std::string_view kVcmPath = "/downstream.cgi";
using cvn::log::ilog_error;

std::string rebuilt_url(const std::string& scheme, const std::string& host, int port, const std::string& path,
                        bool proxy) {
    if (proxy) {
        // The path is the camera's absolute URL the proxy is asked for: the
        // inner streamer gets it back under this streamer's scheme.
        const auto v = read_url(path, "/");
        // A path that read_url cannot split is put behind the scheme as it stands.
        return scheme + "://" + (v ? std::string(v->authority) + std::string(v->path) : path);
    }
    return scheme + "://" + host + ":" + std::to_string(port) + path;
}
}  // namespace

// Starting values only: the message route sets both again from VFMT, and the inner route takes
// over the inner streamer's properties.
CVN_VIVOTEK::CVN_VIVOTEK() {
    m_props.streamkind = TSK_BITSTREAM;
    m_props.videocodec = TC_JPEG;
}

// The threads run methods on this object, so they must be joined before its members are destroyed.
CVN_VIVOTEK::~CVN_VIVOTEK() { CVN_VIVOTEK::OnDisconnect(); }

// A low nibble of 0 or 1 in type announces a media header of 20 bytes plus 4 for each unit counted
// in byte 19. With 3 there, a payload of 100 bytes has a 32-byte header and 68 bytes of media.
// *data points into the payload, so it lives no longer than that buffer. An empty result is still
// a success.
bool CVN_VIVOTEK::media_data(std::uint8_t type, const std::uint8_t* payload, int length, const std::uint8_t** data,
                             int* dataLength) {
    if (!payload || length < 0) return false;
    int skip = 0;
    if ((type & 0x0f) < 2) {
        // Must come before the read of payload[19], which a shorter payload does not have.
        if (length < kMediaHeaderMin) return false;
        skip = kMediaHeaderMin + 4 * payload[19];
        if (skip > length) return false;
    }
    *data = payload + skip;
    *dataLength = length - skip;
    return true;
}

// Walks the first line token by token: "a b 200 c" loses "a", then "b", and 200 is parsed. The
// third token may end the line; a line with fewer tokens gives -1.
int CVN_VIVOTEK::message_status(std::string_view message) {
    std::string_view line = message.substr(0, message.find_first_of("\r\n"));
    for (int token = 0; token < 3; ++token) {
        std::size_t start = line.find_first_not_of(' ');
        if (start == std::string_view::npos) return -1;
        line = line.substr(start);
        std::size_t end = line.find(' ');
        if (token == 2) {
            int v = -1;
            return parse_int(line.substr(0, end), &v) ? v : -1;
        }
        if (end == std::string_view::npos) return -1;
        line = line.substr(end);
    }
    return -1;
}

// Takes the first match in the whole message, with exactly this spelling; the 8 steps over
// "Session:" itself.
int CVN_VIVOTEK::message_session(std::string_view message) {
    std::size_t at = message.find("Session:");
    if (at == std::string_view::npos) return -1;
    int v = -1;
    return parse_int(message.substr(at + 8), &v) ? v : -1;
}

// The length counts the CR LF, so a length of 10 yields 8 characters of text. out changes only on
// success. A refused length leaves the body unread and the connection out of step, so callers must
// give up on it, as _vcm and _opentunnel do.
bool CVN_VIVOTEK::read_message(cvn::net::CVN_NetClient& client, int max, std::string& out) {
    char len[2];
    if (!ChunkedReader::read_exact(client, len, 2)) return false;
    const int n = be16(reinterpret_cast<const std::uint8_t*>(len));
    // The lower bound also protects the index n - 2 below.
    if (n < 2 || n > max) {
        ilog_error("Vivotek VCM: camera message of %d bytes refused (at most %d)", n, max);
        return false;
    }
    std::string text(static_cast<std::size_t>(n), '\0');
    if (!ChunkedReader::read_exact(client, text.data(), n)) return false;
    if (text[n - 2] != '\r') {
        ilog_error("Vivotek VCM: camera message without its CR LF");
        return false;
    }
    text.resize(static_cast<std::size_t>(n - 2));
    out = std::move(text);
    return true;
}

// The prefix counts the Base64 text, not the plain request: 100 plain bytes become 136 characters,
// so the prefix is 136. The limit of 253 keeps the request inside plain. An empty string means
// failure, which _vcm reports as not sent.
std::string CVN_VIVOTEK::encode_message(cvn::net::CVN_HTTPRequest& request) {
    char plain[256];
    // GetRequest answers the size it needs, then 0 once it has written.
    const int n = request.GetRequest(nullptr, 0);
    if (n <= 0 || n > 253 || request.GetRequest(plain, n) != 0) return {};
    const std::string text = CBase64Codec::Encode(plain, n);
    std::string out(2, '\0');
    put_be16(reinterpret_cast<std::uint8_t*>(out.data()), static_cast<std::uint16_t>(text.size()));
    return out + text;
}

// The inner route returns the inner streamer's result; the message route returns 1 once a session
// exists, otherwise 0.
int CVN_VIVOTEK::OnConnect() {
    // Runs while m_passThrough still describes the previous connection, so that the route actually
    // used is the one torn down.
    CVN_VIVOTEK::OnDisconnect();
    m_streamStarted = false;
    m_tunnelOpened = false;
    m_passThrough = !istarts_with(m_videoPath, kVcmPath);
    const int timeout = m_timeout;
    if (m_passThrough) {
        {
            // Callbacks installed before Connect reach the inner streamer
            // too (they go before the relay list and proxy, which
            // SetStreamControl clears).
            std::lock_guard l(m_callbackLock);
            OnCallBackChange();
        }
        const bool proxy = !m_proxy.empty();
        m_inner.SetHTTPProxy(m_proxy.c_str());
        m_inner.SetDispatcher(m_dispatcherList.c_str(), m_dispatcherBrand);
        m_connected = 1;
        const std::string video = rebuilt_url(m_videoScheme, m_videoHost, m_videoPort, m_videoPath, proxy);
        // Audio is handed on only when a path or host was given for it; otherwise the inner
        // streamer gets null.
        const std::string audio = m_audioPath.empty() && m_audioHost.empty()
                                      ? std::string()
                                      : rebuilt_url(m_audioScheme, m_audioHost, m_audioPort, m_audioPath, false);
        const int r = m_inner.Connect(video.c_str(), audio.empty() ? nullptr : audio.c_str(), m_user.c_str(),
                                      m_password.c_str(), m_flags, timeout);
        m_inner.GetProperties(&m_props);
        return r;
    }
    // Emptied first so that no value from an earlier connection lingers. Anything but MPEG4 means
    // JPEG, and the Accept header of SETUP follows this choice.
    m_vfmt[0] = 0;
    _get_uri_param(m_videoPath.c_str(), "VFMT", m_vfmt, sizeof m_vfmt);
    m_props.streamkind = TSK_BITSTREAM;
    m_props.videocodec = iequals(m_vfmt, "MPEG4") ? TC_MPEG4 : TC_JPEG;
    // The cookie has to exist before _opentunnel, whose head callback puts it into both control
    // requests and so ties them together.
    if (!m_tunnel.NewCookie("0123456789ABCDEF")) return 0;
    {
        std::lock_guard l(m_postLock);
        m_cseq = 1;
    }
    return _opentunnel() ? 1 : 0;
}

// The lock covers building and writing the message but not the wait for an answer. Only SETUP and
// START_STREAM ask for one; KEEP_ALIVE, STOP_STREAM and CLOSE never read m_get, so they cannot
// take an answer meant for another command.
bool CVN_VIVOTEK::_vcm(const char* command, bool reply, std::string* answer) {
    // The sequence number is read and advanced under the POST lock: a
    // Disconnect sends CLOSE from another thread while Connect may still
    // be sending SETUP.
    std::unique_lock post(m_postLock);
    cvn::net::CVN_HTTPRequest r("VCM/1.0");
    r.SetCommand(command);
    r.SetUri("");
    // CLOSE and KEEP_ALIVE go out without any of the headers added below.
    const bool stream = std::strcmp(command, "CLOSE") != 0 && std::strcmp(command, "KEEP_ALIVE") != 0;
    if (stream) {
        r.AddHeader("CSeq", m_cseq);
        r.AddHeader("ChDir", "downstream");
    }
    // SETUP cannot carry a Session: the camera gives the number only after the data connection is
    // open.
    if (std::strcmp(command, "SETUP") == 0) {
        r.AddHeader("Accept", m_props.videocodec == TC_JPEG ? "video/jpeg" : "video/mp4v");
        r.AddHeader("ChNo", "vonly");
        r.AddHeader("Transport", "HTTP");
    } else if (stream) {
        r.AddHeader("Session", m_session);
    }
    const std::string msg = encode_message(r);
    if (msg.empty() || !m_tunnel.Write(msg)) {
        ilog_error("Vivotek VCM: %s not sent", command);
        return false;
    }
    // Advances after each message sent, even one without a CSeq header: after SETUP (1),
    // START_STREAM (2) and one KEEP_ALIVE, STOP_STREAM carries 4. A failed write leaves the number
    // as it was.
    ++m_cseq;
    // Released before the read, so that a slow camera does not hold up a CLOSE from another
    // thread.
    post.unlock();
    if (!reply) return true;
    std::string text;
    if (!read_message(m_get, kReplyMax, text)) {
        ilog_error("Vivotek VCM: no answer to %s", command);
        return false;
    }
    const int status = message_status(text);
    if (status != 200) {
        ilog_error("Vivotek VCM: %s answered %d", command, status);
        return false;
    }
    if (answer) *answer = std::move(text);
    return true;
}

// Every false return leaves the connections as they are; OnDisconnect closes them. Stop requests
// are checked between the steps, since each step may wait on the network.
bool CVN_VIVOTEK::_opentunnel() {
    const int port = m_videoPort ? m_videoPort : 80;
    const int timeout = m_timeout;
    const char* host = m_videoHost.c_str();
    auto authorize = [this](cvn::net::CVN_HTTPRequest& r) {
        if (!m_user.empty()) {
            r.SetAuthorizationType("Basic");
            r.SetAuthorization(m_user.c_str(), m_password.c_str());
        }
    };
    // The SID of a 200, or -1.
    auto sid_of = [](cvn::net::CVN_HTTPResponse& response, const char* what) {
        if (response.GetStatus() != 200) {
            ilog_error("Vivotek VCM: the %s answered %d", what, response.GetStatus());
            return -1;
        }
        const char* sid = response.GetResponseHeader("SID");
        int v = 0;
        // A 200 without a readable SID counts as 0, not as a failure. For the data GET only the
        // sign of the result matters.
        return sid && parse_int(sid, &v) ? v : 0;
    };
    {
        cvn::net::CVN_HTTPTunnel::Options o;
        o.what = "Vivotek VCM";
        o.host = m_videoHost;
        o.port = port;
        o.timeoutMs = timeout;
        o.uri = "/cgi-bin/control.cgi";
        // Kept by the tunnel for every later head: nothing of this call.
        o.heads = [this, authorize](cvn::net::CVN_HTTPRequest& r, cvn::net::CVN_HTTPTunnel::Side side,
                                    const std::string& cookie) {
            const bool get = side == cvn::net::CVN_HTTPTunnel::Side::kGet;
            r.AddHeader("Host", m_videoHost.c_str());
            r.AddHeader("x-sessioncookie", cookie.c_str());
            if (get) r.AddHeader("Accept", "application/x-vvtk-tunnelled");
            r.AddHeader("Pragma", "no-cache");
            r.AddHeader("Cache-control", "no-cache");
            if (!get) {
                r.AddHeader("Content-Type", "application/x-vvtk-tunnelled");
                // The POST stays open while messages are written one by one, so the head announces
                // a fixed length.
                r.AddHeader("Content-Length", "32767");
                r.AddHeader("Expires", "Sun, 9 Jan 1972 00:00:00 GMT");
            }
            authorize(r);
        };
        std::lock_guard post(m_postLock);
        m_tunnel.SetOptions(std::move(o));
    }
    if (_stoprequested()) return false;
    {
        std::lock_guard post(m_postLock);  // OpenGet closes an earlier POST
        if (!m_tunnel.OpenGet(m_get)) return false;
    }
    cvn::net::CVN_HTTPResponse control;
    if (m_tunnel.ReadGetReply(m_get, control) < 0) return false;
    const int sid = sid_of(control, "control GET");
    if (sid < 0) return false;
    // Links the media connection to this tunnel: an SID of 7 makes the data GET ask for
    // "/cgi-bin/downstream.cgi?SID=7".
    m_tunnelId = sid;

    if (_stoprequested()) return false;
    {
        std::lock_guard post(m_postLock);
        if (!m_tunnel.OpenPost()) return false;
    }

    std::string open;
    if (!read_message(m_get, kOpenMessageMax, open) || !istarts_with(open, "OPEN VCM/1.0")) {
        ilog_error("Vivotek VCM: the camera did not open the tunnel");
        return false;
    }
    // Set before SETUP, so that OnDisconnect sends CLOSE even when SETUP fails.
    m_tunnelOpened = true;
    if (_stoprequested() || !_vcm("SETUP", true)) return false;

    if (_stoprequested() || m_data.Connect(host, port, timeout, nullptr) != 0) {
        ilog_error("Vivotek VCM: cannot open the data connection to %s:%d", host, port);
        return false;
    }
    cvn::net::CVN_HTTPRequest data("HTTP/1.0");
    data.SetCommand("GET");
    data.SetUri(("/cgi-bin/downstream.cgi?SID=" + std::to_string(m_tunnelId)).c_str());
    data.AddHeader("Accept", "*/*");
    authorize(data);
    if (data.SendRequest(&m_data) != 0) return false;
    cvn::net::CVN_HTTPResponse dataReply;
    if (dataReply.ReceiveResponse(&m_data) != 0) {
        ilog_error("Vivotek VCM: no answer to the data GET");
        return false;
    }
    if (sid_of(dataReply, "data GET") < 0) return false;
    std::string reply;
    // This is a second message on m_get, after the answer to SETUP that _vcm has already consumed.
    // Its session number goes into START_STREAM and STOP_STREAM; 0 is accepted.
    if (!read_message(m_get, kReplyMax, reply) || message_status(reply) != 200 ||
        (m_session = message_session(reply)) < 0) {
        ilog_error("Vivotek VCM: no session from the camera");
        return false;
    }
    return true;
}

int CVN_VIVOTEK::OnStart() {
    if (m_passThrough) return m_inner.Start();
    // Asked to stop (Disconnect overlapped Connect): nothing starts, and
    // nothing is reported for a medium that never started.
    if (_stoprequested()) return 0;
    if (!_vcm("START_STREAM", true)) {
        // Nothing will stream: the owner learns it now, not from a silence.
        if (!_stoprequested()) _notify(SC_ERROR, MEDIA_VIDEO);
        return 0;
    }
    // Set before the thread starts: the camera has already agreed to stream, so STOP_STREAM is due
    // even if the thread cannot start.
    m_streamStarted = true;
    if (!m_receiveThread.start([this] { VCMReceiveproc(); })) {
        _notify(SC_ERROR, MEDIA_VIDEO);
        return 0;
    }
    StreamClock& clock = m_clock ? *m_clock : stream_clock();
    // Lasts up to 100 ms and ends early on a stop.
    clock.wait_stop(m_stopEvent, 100);
    m_keepAliveThread.start([this] { VCMKeepAliveproc(); });
    return 1;
}

// Reports SC_STARTED once, then exactly one closing event. last keeps the latest receive result,
// from which that event is chosen.
void CVN_VIVOTEK::VCMReceiveproc() {
    _notify(SC_STARTED, MEDIA_VIDEO);
    std::vector<std::uint8_t> packet(kMaxPayload);
    int last = 0;
    while (!m_stopEvent.is_set()) {
        std::uint8_t header[kPacketHeader];
        if ((last = ChunkedReader::receive_exact(m_data, reinterpret_cast<char*>(header), kPacketHeader)) < 1) break;
        // Only the high nibble is checked here: 0x21 passes and 0x31 ends the stream. The low
        // nibble is left to media_data.
        if ((header[4] >> 4) != 2) {
            ilog_error("Vivotek VCM: packet type 0x%02x ends the stream", header[4]);
            break;
        }
        // The length includes the 5 header bytes: 1005 announces 1000 bytes of payload. The range
        // check must precede the read, because packet holds kMaxPayload bytes.
        const int length = be16(header);
        const int payload = length - kPacketHeader;
        if (payload < 0 || payload > kMaxPayload) {
            ilog_error("Vivotek VCM: packet length %d refused", length);
            break;
        }
        // An empty payload must skip the read: receive_exact returns 0 for a request of 0 bytes,
        // which would look like a lost connection.
        if (payload > 0 &&
            (last = ChunkedReader::receive_exact(m_data, reinterpret_cast<char*>(packet.data()), payload)) < 1)
            break;
        const std::uint8_t* media = nullptr;
        int mediaLength = 0;
        if (!media_data(header[4], packet.data(), payload, &media, &mediaLength)) {
            ilog_error("Vivotek VCM: payload of %d bytes shorter than its media header", payload);
            break;
        }
        // media points into packet, which the next round overwrites, so the callback must use or
        // copy the bytes before it returns.
        if (mediaLength > 0 && m_videoCallback)
            m_videoCallback(m_videoContext, nullptr, const_cast<std::uint8_t*>(media), mediaLength);
    }
    // The stop event is tested first, because OnDisconnect closes m_data and the receive then
    // fails as well. A refused packet leaves last positive and therefore ends as SC_ERROR.
    int event = SC_ERROR;
    if (m_stopEvent.is_set()) event = SC_ENDED;
    else if (last == cvn::net::CVN_TCP_PEERCLOSED) event = SC_REMOTE_STOP;
    _notify(event, MEDIA_VIDEO);
}

// Sends at most one message per 30 seconds. Once the receive thread has ended, the loop ends at
// its next wake-up; a failed send does not end it.
void CVN_VIVOTEK::VCMKeepAliveproc() {
    StreamClock& clock = m_clock ? *m_clock : stream_clock();
    while (!clock.wait_stop(m_stopEvent, kKeepAliveMs)) {
        if (m_receiveThread.finished()) break;
        _vcm("KEEP_ALIVE", false);
    }
}

// The order matters: set the event, close m_data so the receive thread is not left waiting, join,
// and only then send the last commands. Clearing both flags keeps a second call from sending them
// again.
void CVN_VIVOTEK::OnDisconnect() {
    if (m_passThrough) {
        m_inner.Disconnect();
        return;
    }
    m_stopEvent.set();
    m_data.Disconnect();
    m_keepAliveThread.join();
    m_receiveThread.join();
    if (m_streamStarted) _vcm("STOP_STREAM", false);
    if (m_tunnelOpened) _vcm("CLOSE", false);
    m_streamStarted = false;
    m_tunnelOpened = false;
    m_get.Disconnect();
    m_tunnel.WakePost();
    // Done last, when no thread is left to miss the event, so that a later start does not stop at
    // once.
    m_stopEvent.reset();
}

// Matters only for the inner streamer, which holds its own copies; VCMReceiveproc reads
// m_videoCallback directly.
void CVN_VIVOTEK::OnCallBackChange() {
    if (!m_passThrough) return;
    forward_callbacks(m_inner, m_controlCallback, m_controlContext, m_audioCallback, m_audioContext, m_videoCallback,
                      m_videoContext);
}

// The message route requests video only, so audio is 0 there.
int CVN_VIVOTEK::IsAudioEnabled() { return m_passThrough ? m_inner.IsAudioEnabled() : 0; }
int CVN_VIVOTEK::IsVideoEnabled() { return m_passThrough ? m_inner.IsVideoEnabled() : 1; }

}  // namespace cvn::tarnel
