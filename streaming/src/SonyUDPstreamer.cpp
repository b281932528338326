/*
 * Receives a camera's video and audio as RTP over UDP, with HTTP used to set the streams up.
 * OnConnect asks the camera for its ports, opens the UDP sockets, requests video on the inquiry
 * connection and audio on a second one, and starts the threads. Both receive threads run the same
 * loop, which checks a datagram, notes its SSRC and sequence number in the MediaRecord and passes
 * it to the callback. The report thread reads those atomics and runs until the video thread
 * signals its end. Thread starts and joins are serialised by m_threadLock, callback use by
 * m_callbackLock.
 */
#include "SonyUDPstreamer.h"

#include <cstring>
#include <vector>

#include <brevik.h>
#include <cvnkit/byteio.h>
#include <rtpheader.h>

#include "HttpBodyReader.h"
#include "text.h"

namespace cvn::tarnel {

using cvn::log::ilog_error;
using cvn::log::ilog_info;

namespace {
constexpr std::string_view kH264Codec = "videocodec=h264";
// The last two bytes are the RTCP length in 32-bit words less one: 7 means (7 + 1) * 4 = 32 bytes,
// which must stay equal to kReportSize.
constexpr std::uint8_t kReportHeader[4] = {0x81, 0xC9, 0x00, 0x07};
// Length 1 means (1 + 1) * 4 = 8 bytes, equal to kByeSize.
constexpr std::uint8_t kByeHeader[4] = {0x81, 0xCB, 0x00, 0x01};

// 503 passes too, so true means only that the camera answered acceptably; a stream that then stays
// silent is ended by the receive time-out.
bool accepted_status(int status) { return status == 200 || status == 204 || status == 503; }
}  // namespace

SonyUDPstreamer::SonyUDPstreamer() {
    m_props.streamkind = TSK_SONY_UDP;
    m_props.audiocodec = TC_G711U;
    // The video codec stays 0: the parser is chosen by the stream kind.
    m_video.media = MEDIA_VIDEO;
    // The medium and its socket are what set the two records apart; UDPReceiveproc serves both
    // through them.
    m_video.client = &m_videoRtp;
    m_audio.media = MEDIA_AUDIO;
    m_audio.client = &m_audioRtp;
}

// The threads capture this, so they have to be joined before the members are destroyed.
SonyUDPstreamer::~SonyUDPstreamer() { SonyUDPstreamer::OnDisconnect(); }

int SonyUDPstreamer::IsAudioEnabled() { return m_audioOk.load() ? 1 : 0; }
int SonyUDPstreamer::IsVideoEnabled() { return m_videoOk.load() ? 1 : 0; }
int SonyUDPstreamer::OnStart() { return 0; }

// The '=' is looked for after the name, not directly behind it. For "UcVideoPort" in
// "UcVideoPort1=5002&UcVideoPort=5000" the name matches at 0, the next '=' is at 12 and the result
// is "5002", so the order of the answer matters.
std::string SonyUDPstreamer::setting_text(std::string_view answer, std::string_view name, std::size_t max) {
    const std::size_t at = answer.find(name);
    if (at == std::string_view::npos) return {};
    const std::size_t eq = answer.find('=', at + name.size());
    if (eq == std::string_view::npos) return {};
    std::string_view value = answer.substr(eq + 1);
    // Without a further '&' find gives npos and substr keeps the whole rest, so the last setting
    // needs no terminator.
    value = value.substr(0, value.find('&'));
    return cut(value, max);
}

SonyUDPstreamer::Settings SonyUDPstreamer::parse_settings(std::string_view answer) {
    Settings s;
    // Text that is no number becomes 0, the same as an absent setting; OnConnect treats such a
    // port as not offered.
    auto number = [&](std::string_view name) {
        int v = 0;
        return parse_int(setting_text(answer, name, kSettingMax), &v) ? v : 0;
    };
    s.UcVideoPort = number("UcVideoPort");
    s.UcVideoPort1 = number("UcVideoPort1");
    s.UcVideoPort2 = number("UcVideoPort2");
    s.UcAudioPort = number("UcAudioPort");
    s.McVideoPort = number("McVideoPort");
    s.McVideoPort1 = number("McVideoPort1");
    s.McVideoPort2 = number("McVideoPort2");
    s.McAudioPort = number("McAudioPort");
    s.McAddress = setting_text(answer, "McAddress", kAddressMax);
    return s;
}

// With "/image&videocodec=h264" the codec is found at 7, the path is resized to 6 and "/image"
// remains; unicast on port 5000 then gives "/image&UdpPort=5000". Anything behind the codec is
// dropped as well.
SonyUDPstreamer::VideoRequest SonyUDPstreamer::video_request(std::string_view path, bool unicast, int udpPort) {
    VideoRequest r;
    std::string p = cut(path, kVideoPathMax);
    const std::size_t at = p.find(kH264Codec);
    if (at != std::string::npos) {
        // At position 0 there is no separator to drop, and at - 1 would wrap to a huge size.
        p.resize(at > 0 ? at - 1 : 0);
        r.streamkind = TSK_SONY_H264;
    }
    r.uri = unicast ? p + "&UdpPort=" + std::to_string(udpPort) : p;
    return r;
}

int SonyUDPstreamer::multicast_video_port(std::string_view path, const Settings& s) {
    if (path.find("/image2") != std::string_view::npos) return s.McVideoPort2;
    if (path.find("/image1") != std::string_view::npos) return s.McVideoPort1;
    return s.McVideoPort;
}

// Bytes 8 to 11 name the reported source and 18 to 19 hold the low half of the extended sequence
// number. The sender SSRC, loss, cycle count, jitter and timing fields stay zero.
void SonyUDPstreamer::receiver_report(std::uint32_t ssrc, std::uint16_t sequence, std::uint8_t out[kReportSize]) {
    std::memset(out, 0, kReportSize);
    std::memcpy(out, kReportHeader, sizeof kReportHeader);
    put_be32(out + 8, ssrc);
    put_be16(out + 18, sequence);
}

void SonyUDPstreamer::bye(std::uint8_t out[kByeSize]) {
    std::memset(out, 0, kByeSize);
    std::memcpy(out, kByeHeader, sizeof kByeHeader);
}

// The parser's payload is an offset and becomes header here, while its length is the payload's
// byte count. On false, out is left untouched.
bool SonyUDPstreamer::read_datagram(const std::uint8_t* d, int length, Datagram& out) {
    cvn::rtp::Header h;
    if (!cvn::rtp::read_header(d, length, h)) return false;
    out.ssrc = h.ssrc;
    out.sequence = h.sequence;
    out.header = h.payload;
    out.payload = h.length;
    return true;
}

// The client stays connected after success and no body is read from it; OnDisconnect or a failure
// path closes it.
bool SonyUDPstreamer::_request(cvn::net::CVN_TCPClient& client, const std::string& uri) {
    cvn::net::CVN_HTTPRequest request("HTTP/1.1");
    request.SetCommand("GET");
    request.SetUri(uri.c_str());
    request.AddHeader("User-Agent", "SNC ActiveX Viewer");
    request.AddHeader("Host", m_videoHost.c_str());
    if (!m_user.empty()) request.SetAuthorization(m_user.c_str(), m_password.c_str());
    cvn::net::CVN_HTTPResponse response;
    if (request.SendRequest(&client) != 0 || response.ReceiveResponse(&client) != 0) {
        ilog_error("Sony UDP: no answer to the request for %s", uri.c_str());
        return false;
    }
    if (!accepted_status(response.GetStatus())) {
        ilog_error("Sony UDP: %s answered %d", uri.c_str(), response.GetStatus());
        return false;
    }
    return true;
}

// On success m_inquiryClient is left connected, because OnConnect sends the video GET over it.
bool SonyUDPstreamer::_inquiry(int port, int timeout) {
    std::lock_guard l(m_inquiryLock);
    // Cleared first, so that a failed inquiry leaves no ports from an earlier connection.
    m_settings = Settings{};
    const char* host = m_videoHost.c_str();
    if (_stoprequested() || m_inquiryClient.Connect(host, port, timeout, nullptr) != 0) {
        ilog_error("Sony UDP: cannot connect to %s:%d", host, port);
        return false;
    }
    cvn::net::CVN_HTTPRequest request("HTTP/1.1");
    request.SetCommand("POST");
    request.SetUri("/command/inquiry.cgi");
    request.AddHeader("Connection", "Keep-Alive");
    request.AddHeader("Accept", "*/*");
    request.AddHeader("Cache-Control", "no-cache");
    request.AddHeader("Host", host);
    if (!m_user.empty()) request.SetAuthorization(m_user.c_str(), m_password.c_str());
    request.SetContent(kInquiryBody.data(), static_cast<int>(kInquiryBody.size()));
    cvn::net::CVN_HTTPResponse response;
    if (request.SendRequest(&m_inquiryClient) != 0 || response.ReceiveResponse(&m_inquiryClient) != 0) {
        ilog_error("Sony UDP: no answer to the inquiry from %s:%d", host, port);
        return false;
    }
    if (response.GetStatus() != 200) {
        ilog_error("Sony UDP: the inquiry answered %d", response.GetStatus());
        return false;
    }
    const bool chunked = HttpBodyReader::is_chunked(response);
    const int length = chunked ? 0 : response.GetResponseHeaderInt("Content-length");
    // A chunked answer has no length to check in advance; the limit given to read_whole bounds it
    // instead.
    if (!chunked && (length <= 0 || length > kInquiryAnswerMax)) {
        ilog_error("Sony UDP: inquiry answer length %d refused", length);
        return false;
    }
    std::string answer;
    // Only a complete answer is parsed: in a truncated one, missing ports would look like ports
    // the camera does not offer. Reading to the end also leaves the connection ready for the next
    // response.
    if (HttpBodyReader(m_inquiryClient, chunked, length)
            .read_whole(answer, static_cast<std::size_t>(kInquiryAnswerMax)) != HttpBodyReader::kEnd) {
        ilog_error("Sony UDP: the inquiry answer was cut short or above %d bytes", kInquiryAnswerMax);
        return false;
    }
    m_settings = parse_settings(answer);
    return true;
}

int SonyUDPstreamer::OnConnect() {
    m_video.sequence = 0;
    m_audio.sequence = 0;
    // Ends any earlier session, and leaves m_stop and the captured flags cleared for the new one.
    SonyUDPstreamer::OnDisconnect();
    const int timeout = m_timeout;
    const int port = m_videoPort ? m_videoPort : 80;
    // Closes the sockets but joins nothing, so a thread already started must be joined before this
    // is called. It cannot use OnDisconnect, since some callers hold m_threadLock, which
    // OnDisconnect takes.
    auto fail = [this] {
        m_videoRtp.Disconnect();
        m_audioRtp.Disconnect();
        m_inquiryClient.Disconnect();
        m_audioClient.Disconnect();
        return 0;
    };
    if (!_inquiry(port, timeout)) return fail();
    const Settings& s = m_settings;
    const bool audio = (m_flags & TF_AUDIO) != 0;
    const bool unicast = m_unicast != 0;
    // Needed in unicast mode too, because the receiver reports go to the multicast port.
    const int mcVideoPort = multicast_video_port(m_videoPath, s);
    const int videoPort = unicast ? s.UcVideoPort : mcVideoPort;
    if (videoPort <= 0) {
        ilog_error("Sony UDP: the camera named no %s video port", unicast ? "unicast" : "multicast");
        return fail();
    }
    const char* group = unicast ? m_videoHost.c_str() : s.McAddress.c_str();
    // The socket is opened before the GET, so that it is ready when the camera begins to send.
    if (_stoprequested() || m_videoRtp.Connect(group, videoPort, m_receiveTimeoutMs, nullptr) != 0) {
        ilog_error("Sony UDP: cannot receive video on %s:%d", group, videoPort);
        return fail();
    }
    bool audioReady = false;
    if (audio) {
        const int audioPort = unicast ? s.UcAudioPort : s.McAudioPort;
        // Audio is optional: a missing port or failed socket is logged and the connection goes on
        // with video alone.
        audioReady = audioPort > 0 && m_audioRtp.Connect(group, audioPort, m_receiveTimeoutMs, nullptr) == 0;
        if (!audioReady) ilog_info("Sony UDP: no audio on %s:%d", group, audioPort);
    }

    const VideoRequest v = video_request(m_videoPath, unicast, s.UcVideoPort);
    // Set before the video thread starts, as _deliver picks the callback layout from it.
    m_streamkind = v.streamkind;
    m_props.streamkind = v.streamkind;
    // MPEG-4 over RTP counts 90 kHz (RFC 3016 section 5.1).
    m_props.videoclockrate = v.streamkind == TSK_SONY_UDP ? 90000 : 0;
    if (_stoprequested() || !_request(m_inquiryClient, v.uri)) return fail();
    {
        std::lock_guard t(m_threadLock);
        // Tested again under the lock: a Disconnect that came earlier is seen here, and a later
        // one waits and then joins what was started.
        if (_stoprequested()) return fail();
        // Has to precede the thread start, because UDPReceiveproc returns at once when its record
        // has no callback.
        _copycallbacks();
        // An earlier video thread may have left this set, which would send the report thread
        // straight to its BYE.
        m_videoEnded.reset();
        if (!m_videoThread.start([this] { UDPReceiveproc(m_video); })) {
            ilog_error("Sony UDP: cannot start the video receive thread");
            return fail();
        }
        // A copy of its own, captured by value, since the thread outlives this scope. An empty
        // McAddress or a zero port simply turns the reports off.
        const Reports reports{s.McAddress, mcVideoPort, audioReady ? s.McAudioPort : 0};
        if (!m_reportThread.start([this, reports] { RTCPKeepAliveproc(reports); })) {
            ilog_error("Sony UDP: cannot start the report thread");
            // Closing the socket makes the blocked receive return, without which the join could
            // last until the receive time-out.
            m_videoRtp.Disconnect();
            m_videoThread.join();
            return fail();
        }
        m_videoOk = true;
    }
    m_connected = 1;

    if (audioReady && !_stoprequested()) {
        const std::string uri = unicast ? "/audio?UdpMode=unicast&UdpPort=" + std::to_string(s.UcAudioPort)
                                        : std::string("/audio?UdpMode=multicast");
        // Audio gets its own TCP connection, as the inquiry connection stays in use for the video
        // request.
        if (m_audioClient.Connect(m_videoHost.c_str(), port, timeout, nullptr) == 0 && _request(m_audioClient, uri)) {
            std::lock_guard t(m_threadLock);
            if (!_stoprequested() && m_audioThread.start([this] { UDPReceiveproc(m_audio); })) m_audioOk = true;
        }
        // Only the audio side is closed; video and its reports carry on.
        if (!m_audioOk) {
            ilog_info("Sony UDP: the camera gave no audio stream");
            m_audioClient.Disconnect();
            m_audioRtp.Disconnect();
        }
    }
    // A Disconnect from another thread has joined what was started.
    return _stoprequested() ? 0 : 1;
}

void SonyUDPstreamer::OnDisconnect() {
    std::lock_guard t(m_threadLock);
    // Set before the sockets close, so that the receive threads report the end as SC_ENDED and not
    // as an error.
    m_stop = true;
    m_videoRtp.Disconnect();
    m_audioRtp.Disconnect();
    m_inquiryClient.Disconnect();
    m_audioClient.Disconnect();
    // The sockets are closed by now, which frees the blocked receives. The report thread is joined
    // last because it waits for m_videoEnded, which the video thread sets on its way out.
    m_videoThread.join();
    m_audioThread.join();
    m_reportThread.join();
    m_videoOk = false;
    m_audioOk = false;
    // Cleared after the joins, when no receive thread is left to set it again.
    m_video.captured = false;
    m_audio.captured = false;
    m_stop = false;
}

void SonyUDPstreamer::_copycallbacks() {
    // _deliver holds the same lock during a callback, so once this returns the replaced callback
    // is no longer running from here.
    std::lock_guard l(m_callbackLock);
    m_video.callback = m_videoCallback;
    m_video.context = m_videoContext;
    m_audio.callback = m_audioCallback;
    m_audio.context = m_audioContext;
}

void SonyUDPstreamer::OnCallBackChange() { _copycallbacks(); }

// For a 1000-byte datagram with a 12-byte header and 4 bytes of padding, audio and H.264 pass n =
// 984, the remaining kind 988. The pointers lead into the receive buffer, which the next datagram
// overwrites. A non-zero result ends the stream; without a callback the packet is dropped and 0
// returned.
int SonyUDPstreamer::_deliver(MediaRecord& record, std::uint8_t* d, int length, const Datagram& g) {
    void* aux;
    void* data;
    int n;
    std::uint8_t* payload = d + g.header;
    if (record.media == MEDIA_AUDIO) {
        aux = d;
        data = payload;
        n = g.payload;
    } else if (m_streamkind.load() == TSK_SONY_H264) {
        aux = nullptr;
        data = payload;
        n = g.payload;
    } else {
        aux = payload;
        data = d;
        // Counts from the payload although data points at the header, so data + n is not the end
        // of the packet.
        n = length - g.header;
    }
    std::lock_guard l(m_callbackLock);
    return record.callback ? record.callback(record.context, aux, data, n) : 0;
}

void SonyUDPstreamer::UDPReceiveproc(MediaRecord& record) {
    {
        std::lock_guard l(m_callbackLock);
        if (!record.callback) {
            // The report thread leaves its loop only on this event; without it OnDisconnect would
            // wait in the join forever.
            if (record.media == MEDIA_VIDEO) m_videoEnded.set();
            return;
        }
    }
    _notify(SC_STARTED, record.media);
    std::vector<std::uint8_t> buffer(kDatagramMax);
    int r = 0;
    bool stopped = false;
    // The test uses the count before the increment, so the 1st, 1001st and 2001st drops are
    // logged.
    long dropped = 0;
    while (true) {
        r = record.client->receive(buffer.data(), kDatagramMax);
        if (r < 1) break;
        Datagram g;
        if (!read_datagram(buffer.data(), r, g)) {
            // The SSRC and sequence number of a packet are only read once
            // the datagram has proved to hold a whole RTP header.
            if (dropped++ % 1000 == 0)
                ilog_error("Sony UDP: %s datagram of %d bytes is no RTP packet (%ld dropped)",
                           record.media == MEDIA_VIDEO ? "video" : "audio", r, dropped);
            continue;
        }
        // The first valid packet fixes the SSRC until OnDisconnect. captured is written after ssrc
        // because the report thread tests captured before it loads the SSRC.
        if (!record.captured.load()) {
            record.ssrc = g.ssrc;
            record.captured = true;
        }
        record.sequence = g.sequence;
        if (_deliver(record, buffer.data(), r, g) != 0) {
            stopped = true;
            break;
        }
    }
    // Ended by this side (Disconnect, or a callback that asked to stop): 18.
    // A time-out or a failed receive: 19. UDP never learns of a remote close.
    const int event = (stopped || r == 0 || m_stop.load()) ? SC_ENDED : SC_ERROR;
    if (event == SC_ERROR) ilog_error("Sony UDP: %s receive ended with %d", record.media == MEDIA_VIDEO ? "video" : "audio", r);
    _notify(event, record.media);
    // Audio ending by itself does not stop the reports.
    if (record.media == MEDIA_VIDEO) m_videoEnded.set();
}

void SonyUDPstreamer::RTCPKeepAliveproc(const Reports& to) {
    const std::string& address = to.address;
    cvn::net::CVN_UDPClient videoReports, audioReports;
    auto open = [&](cvn::net::CVN_UDPClient& c, int port) {
        // Reports go to port + 1, so 65534 is the highest usable port.
        if (address.empty() || port <= 0 || port >= 65535) return false;
        if (c.Connect(address.c_str(), port + 1, m_reportIntervalMs, nullptr) == 0) return true;
        ilog_info("Sony UDP: no receiver reports to %s:%d", address.c_str(), port + 1);
        return false;
    };
    const bool haveVideo = open(videoReports, to.videoPort);
    const bool haveAudio = to.audioPort > 0 && open(audioReports, to.audioPort);
    auto report = [](cvn::net::CVN_UDPClient& c, const MediaRecord& m) {
        // Until a packet has arrived there is no SSRC to report on.
        if (!m.captured.load()) return;
        std::uint8_t rr[kReportSize];
        receiver_report(m.ssrc.load(), m.sequence.load(), rr);
        c.send(rr, kReportSize);
    };
    // The wait is both the report period and the stop signal, so the first report goes out one
    // full interval after the start.
    while (!m_videoEnded.wait(m_reportIntervalMs)) {
        if (haveVideo) report(videoReports, m_video);
        if (haveAudio) report(audioReports, m_audio);
    }
    std::uint8_t b[kByeSize];
    bye(b);
    // The BYE is sent even if no report ever was, and before the sockets close.
    if (haveVideo) videoReports.send(b, kByeSize);
    if (haveAudio) audioReports.send(b, kByeSize);
    videoReports.Disconnect();
    audioReports.Disconnect();
}

}  // namespace cvn::tarnel
