/*
 * Receives RTP packets over plain HTTP: one GET fetches an SDP, then audio and video each get a
 * GET whose response body is a run of '$'-framed packets. OnConnect fetches the SDP, fills m_props
 * and opens the media connections; OnStart gives each open one a thread, which passes payloads to
 * the callbacks until its stream ends. Certain video paths go to m_inner instead, and
 * m_passThrough tells the other methods which way is active. _closemedia ends the threads and has
 * to run before their clients are used again.
 */
#include "panasonichttpstreamer.h"

#include <vector>

#include <brevik.h>
#include <cvnkit/byteio.h>

#include "ChunkedReader.h"
#include "HttpBodyReader.h"
#include "innerstreamer.h"
#include "sdpfacts.h"
#include "text.h"

namespace cvn::tarnel {

namespace {
using cvn::log::ilog_error;

// The port is written even when it is the scheme's default. Nothing is put between port and path,
// so path brings its own leading '/'.
std::string rebuilt_url(const std::string& scheme, const std::string& host, int port, const std::string& path) {
    return scheme + "://" + host + ":" + std::to_string(port) + path;
}

// "/" and the SDP's control value, without doubling a leading '/'.
std::string control_path(const std::string& location, const char* control) {
    // Location "/" gives "/audio" for both "audio" and "/audio".
    std::string_view c = control;
    if (!location.empty() && location.back() == '/' && !c.empty() && c.front() == '/') c.remove_prefix(1);
    return location + std::string(c);
}
}  // namespace

panasonichttpstreamer::panasonichttpstreamer() {
    // Starting values only: OnConnect replaces them from the SDP, or from m_inner in pass-through.
    m_props.streamkind = TSK_RTP;
    m_props.videocodec = TC_MPEG4;
}

// The receive threads use this object's members, so they are joined here while those still exist.
// The qualified name shows that no override of a derived class runs.
panasonichttpstreamer::~panasonichttpstreamer() { panasonichttpstreamer::OnDisconnect(); }

// In pass-through no media connection is opened here and the local flags stay false, so only
// m_inner can answer.
int panasonichttpstreamer::IsAudioEnabled() { return m_passThrough ? m_inner.IsAudioEnabled() : m_audioOpen.load(); }
int panasonichttpstreamer::IsVideoEnabled() { return m_passThrough ? m_inner.IsVideoEnabled() : m_videoOpen.load(); }

// Reads the callback members without locking, so the caller holds m_callbackLock, as OnConnect
// does.
void panasonichttpstreamer::OnCallBackChange() {
    if (!m_passThrough) return;
    forward_callbacks(m_inner, m_controlCallback, m_controlContext, m_audioCallback, m_audioContext, m_videoCallback,
                      m_videoContext);
}

bool panasonichttpstreamer::_fetchsdp(const panasonic::CommandTarget& target) {
    if (!panasonic::send_command(m_sdpClient, target, m_videoPath)) return false;
    cvn::net::CVN_HTTPResponse response;
    if (response.ReceiveResponse(&m_sdpClient) != 0 || response.GetStatus() != 200) {
        ilog_error("Panasonic HTTP: no SDP from %s:%d (status %d)", target.host.c_str(), target.port,
                   response.GetStatus());
        m_sdpClient.Disconnect();
        return false;
    }
    const bool chunked = HttpBodyReader::is_chunked(response);
    const int length = chunked ? 0 : response.GetResponseHeaderInt("Content-length");
    // Unless the body is chunked, its length must be announced as 1 to kMaxDescription; a body
    // delimited only by the close is not accepted.
    if (!chunked && (length <= 0 || length > cvn::net::SDP::kMaxDescription)) {
        ilog_error("Panasonic HTTP: SDP length %d from %s:%d refused (1 to %d)", length, target.host.c_str(),
                   target.port, cvn::net::SDP::kMaxDescription);
        m_sdpClient.Disconnect();
        return false;
    }
    std::string text;
    const int end = HttpBodyReader(m_sdpClient, chunked, length)
                        .read_whole(text, static_cast<std::size_t>(cvn::net::SDP::kMaxDescription));
    m_sdpClient.Disconnect();
    // Only a complete body is parsed: a truncated SDP might still load and silently lack a medium.
    if (end != HttpBodyReader::kEnd) {
        ilog_error("Panasonic HTTP: the SDP from %s:%d was cut short or above %d bytes", target.host.c_str(),
                   target.port, cvn::net::SDP::kMaxDescription);
        return false;
    }
    if (text.empty() || m_sdp.LoadSDP(text.data(), static_cast<int>(text.size())) != 0) {
        ilog_error("Panasonic HTTP: unreadable SDP from %s:%d", target.host.c_str(), target.port);
        return false;
    }
    // Replaced only once the new text has parsed, so a failed fetch leaves the earlier text in
    // place.
    m_sdpText = std::move(text);
    return true;
}

bool panasonichttpstreamer::_openmedia(cvn::net::CVN_TCPClient& client, const panasonic::CommandTarget& target,
                                       const std::string& path, const char* what) {
    // The stop is tested before each media connection, so one requested while the SDP or the audio
    // was being set up opens no further connection.
    if (_stoprequested() || !panasonic::send_command(client, target, path)) return false;
    cvn::net::CVN_HTTPResponse response;
    if (response.ReceiveResponse(&client) != 0 || response.GetStatus() != 200) {
        ilog_error("Panasonic HTTP: the %s request %s to %s:%d failed (status %d)", what, path.c_str(),
                   target.host.c_str(), target.port, response.GetStatus());
        client.Disconnect();
        return false;
    }
    // The client stays connected with the header consumed; what follows on it is the first frame
    // for read_frame.
    return true;
}

void panasonichttpstreamer::_closemedia() {
    // Set before the connections close, so that a thread whose read then fails reports SC_ENDED
    // and not SC_ERROR.
    m_stop = true;
    m_sdpClient.Disconnect();
    m_videoClient.Disconnect();
    m_audioClient.Disconnect();
    // The joins come after the disconnects: a thread waiting for data returns only when its
    // connection ends.
    m_videoThread.join();
    m_audioThread.join();
    m_videoOpen = false;
    m_audioOpen = false;
    // Cleared only after both joins; earlier, a thread still finishing could miss the stop, and
    // left set it would mark the next streams as ended.
    m_stop = false;
}

int panasonichttpstreamer::OnConnect() {
    _closemedia();
    // Still the previous connection's mode, so this has to come before m_passThrough is worked out
    // anew.
    if (m_passThrough) m_inner.Disconnect();
    m_passThrough = istarts_with(m_videoPath, "/MediaInput/Mpeg4") || istarts_with(m_videoPath, "/MediaInput/h264");
    const int timeout = m_timeout;
    if (m_passThrough) {
        {
            // Callbacks installed before Connect reach the inner streamer too.
            std::lock_guard l(m_callbackLock);
            OnCallBackChange();
        }
        m_inner.SetBrand(m_brand);
        const std::string video = rebuilt_url(m_videoScheme, m_videoHost, m_videoPort, m_videoPath);
        const std::string audio = m_audioHost.empty() && m_audioPath.empty()
                                      ? std::string()
                                      : rebuilt_url(m_audioScheme, m_audioHost, m_audioPort, m_audioPath);
        m_connected = 1;
        if (_stoprequested()) return 0;
        const int r = m_inner.Connect(video.c_str(), audio.empty() ? nullptr : audio.c_str(), m_user.c_str(),
                                      m_password.c_str(), m_flags, timeout);
        // Copied whatever r is, so m_props follows m_inner after a failed connect as well.
        m_inner.GetProperties(&m_props);
        return r;
    }

    const panasonic::CommandTarget target =
        panasonic::command_target(m_videoHost, m_videoPort, timeout, m_user, m_password, false);
    if (_stoprequested() || !_fetchsdp(target)) return 0;
    m_props.streamkind = TSK_RTP;
    m_props.videocodec = video_codec_from_rtpmap(m_sdp.GetVideoFormat());
    m_props.videopayloadtype = m_sdp.GetVideoPayloadType();
    const int videoClock = clock_from_rtpmap(m_sdp.GetVideoFormat());
    // 90000 Hz is the usual RTP clock for video, taken when the rtpmap yields no positive rate.
    m_props.videoclockrate = videoClock > 0 ? videoClock : 90000;
    const AudioFacts audio = audio_from_rtpmap(m_sdp.GetAudioFormat());
    m_props.audiocodec = audio.codec;
    m_props.audioclockrate = audio.clock;
    m_props.audiopayloadtype = m_sdp.GetAudioPayloadType();

    DataRecivedCallback videoCb, audioCb;
    void* ctx;
    // Both calls write the same ctx because only the presence of a callback matters here;
    // HTTPReceiveproc fetches the contexts again for each packet.
    _videocallback(&videoCb, &ctx);
    _audiocallback(&audioCb, &ctx);
    // A medium needs its flag, a non-empty control value in the SDP and a callback. One that lacks
    // any of these is skipped, which does not fail the connect.
    if ((m_flags & TF_AUDIO) && m_sdp.GetAudioControl()[0] && audioCb) {
        // Without an audio URL the audio comes from the camera's own port.
        panasonic::CommandTarget audioTarget = target;
        if (m_audioPort) audioTarget.port = m_audioPort;
        if (!_openmedia(m_audioClient, audioTarget, control_path("/", m_sdp.GetAudioControl()), "audio")) return 0;
        m_audioOpen = true;
    }
    if ((m_flags & TF_VIDEO) && m_sdp.GetVideoControl()[0] && videoCb) {
        // The video control is resolved against the location of the video URL, while the audio
        // control above starts from the root.
        if (!_openmedia(m_videoClient, target, control_path(_makelocationfromurl(), m_sdp.GetVideoControl()),
                        "video")) {
            // Audio may already be open at this point; it is closed again so that a failed connect
            // leaves no medium behind for OnStart.
            m_audioClient.Disconnect();
            m_audioOpen = false;
            return 0;
        }
        m_videoOpen = true;
    }
    m_connected = 1;
    return 1;
}

int panasonichttpstreamer::OnStart() {
    if (m_passThrough) return m_inner.Start();
    // One thread per medium and connection: a second start is refused until _closemedia has joined
    // the earlier threads.
    if (_stoprequested() || m_videoThread.joinable() || m_audioThread.joinable()) return 0;
    if (m_audioOpen && !m_audioThread.start([this] { HTTPReceiveproc(MEDIA_AUDIO); }))
        ilog_error("Panasonic HTTP: cannot start the audio thread");
    if (m_videoOpen && !m_videoThread.start([this] { HTTPReceiveproc(MEDIA_VIDEO); }))
        ilog_error("Panasonic HTTP: cannot start the video thread");
    return 1;
}

int panasonichttpstreamer::read_frame(cvn::net::CVN_NetClient& client, std::vector<std::uint8_t>& packet,
                                      int* last) {
    std::uint8_t head[kFrameHeader];
    *last = ChunkedReader::receive_exact(client, reinterpret_cast<char*>(head), kFrameHeader);
    // *last keeps the receive result, from which the caller tells an ordinary end from a broken
    // connection.
    if (*last < 1) return kBroken;
    if (head[0] != '$') {
        // The header is handed back in packet so that the caller can log the byte found in place
        // of '$'.
        packet.assign(head, head + kFrameHeader);
        return kBadFraming;
    }
    // Big-endian length of the packet behind the header: bytes 0x05 0xDC mean 1500. Sixteen bits
    // limit the buffer to 65535 bytes.
    const int length = be16(head + 2);
    if (length == 0) return kEndMark;
    packet.resize(static_cast<std::size_t>(length));
    *last = ChunkedReader::receive_exact(client, reinterpret_cast<char*>(packet.data()), length);
    return *last < 1 ? kBroken : kFrame;
}

void panasonichttpstreamer::HTTPReceiveproc(int media) {
    const bool video = media == MEDIA_VIDEO;
    cvn::net::CVN_TCPClient& client = video ? m_videoClient : m_audioClient;
    const char* name = video ? "video" : "audio";
    _notify(SC_STARTED, media);
    std::vector<std::uint8_t> packet;
    panasonic::DropLog drops;
    // The result for a broken connection or bad framing; the other exits replace it. Each thread
    // thus sends SC_STARTED first and exactly one closing event.
    int event = SC_ERROR;
    while (true) {
        int last = 0;
        const int frame = read_frame(client, packet, &last);
        if (frame == kBroken) {
            // CVN_TCP_NOTCONNECTED counts as an ordinary end even when m_stop is not set.
            if (m_stop || last == cvn::net::CVN_TCP_NOTCONNECTED) event = SC_ENDED;
            else ilog_error("Panasonic HTTP: %s connection broken (%d)", name, last);
            break;
        }
        if (frame == kBadFraming) {
            ilog_error("Panasonic HTTP: %s packet framing 0x%02x instead of '$' ends the stream", name, packet[0]);
            break;
        }
        if (frame == kEndMark) {
            // The camera's own end-of-stream mark.
            event = SC_REMOTE_STOP;
            break;
        }
        const int length = static_cast<int>(packet.size());
        const int offset = panasonic::rtp_payload_offset(packet.data(), length);
        if (offset < 0) {
            // Only this packet is lost: its whole frame has been read, so the next read starts at
            // a frame header.
            drops.dropped(name, length);
            continue;
        }
        // Fetched for each packet, so a callback changed during the stream takes effect with the
        // next one.
        DataRecivedCallback cb;
        void* ctx;
        if (video) _videocallback(&cb, &ctx);
        else _audiocallback(&cb, &ctx);
        // A 1412-byte packet with a plain 12-byte header gives a payload of 1400 bytes. The
        // pointers refer to packet, which the next frame overwrites, so a callback that keeps data
        // must copy it.
        std::uint8_t* payload = packet.data() + offset;
        // Video as the RTSP family hands it: aux the payload, data the packet;
        // audio the other way round.
        const int result = !cb ? 0
                           : video ? cb(ctx, payload, packet.data(), length - offset)
                                   : cb(ctx, packet.data(), payload, length - offset);
        // A non-zero result from the callback ends this medium alone; the other thread carries on.
        // Without a callback the packet is discarded and reading continues.
        if (result != 0) {
            event = SC_ENDED;
            break;
        }
    }
    // A stop overrides whatever ended the loop, so closing the stream on purpose is not reported
    // as an error.
    if (m_stop) event = SC_ENDED;
    _notify(event, media);
}

void panasonichttpstreamer::OnDisconnect() {
    // m_passThrough keeps its value, so the enabled queries still go to m_inner until the next
    // OnConnect.
    if (m_passThrough) m_inner.Disconnect();
    _closemedia();
}

}  // namespace cvn::tarnel
