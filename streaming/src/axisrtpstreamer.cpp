// The RTSP family (RFC 2326): session set-up and keep-alive, RTP over UDP
// unicast and multicast, RTP interleaved on the RTSP connection, and RTSP
// tunnelled over HTTP.
#include "axisrtpstreamer.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <brevik.h>
#include <platform/random.h>
#include <platform/registry.h>
#include <platform/trace.h>

#include "StreamClock.h"
#include "rtp.h"
#include "text.h"

namespace cvn::tarnel {

using cvn::log::ilog_error;
using cvn::log::ilog_info;
using cvn::net::CVN_HTTPRequest;
using cvn::net::CVN_TCPClient;
using cvn::net::CVN_UDPClient;
using cvn::platform::trace;
using cvn::platform::trace_enabled;

namespace {

constexpr const char* kUserAgent = "Corvane RTSP Streamer";
constexpr int kMaxSdp = 64 * 1024;
constexpr int kMaxReplyBody = 64 * 1024;
// Room for any datagram: a longer one than the buffer is a receive error
// that would end the stream.
constexpr int kMaxDatagram = 65536;
constexpr int kDefaultRtspPort = 554;
constexpr int kDefaultHttpPort = 80;
constexpr int kJoinWaitMs = 50;
constexpr int kTeardownWaitMs = 1000;

// Dotted IPv4 text of a host name, for the source of a source-specific join
// (the UDP client takes addresses, not names). Empty when unresolvable.
std::string dotted_ipv4(const std::string& host) {
    in_addr a{};
    if (inet_pton(AF_INET, host.c_str(), &a) == 1) return host;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return {};
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, text, sizeof text);
    freeaddrinfo(res);
    return text;
}

// The client's RTP/RTCP port pair (RFC 3550 §11): an even port from 20000
// up, chosen at random so that two clients on one host rarely collide; a
// port in use moves to the next even one, wrapping from above 65000.
int bind_port_pair(CVN_UDPClient& udp, const std::string& address, int timeoutMs) {
    unsigned int r = 0;
    if (cvn::platform::rand_s(&r) != 0) return 0;
    int port = 20000 + 2 * static_cast<int>(static_cast<unsigned long long>(r) * 22500ULL / 4294967295ULL);
    for (int tries = 0; tries <= 22500; ++tries) {
        int rc = udp.Connect(address.c_str(), port, timeoutMs, nullptr);
        if (rc == 0) return port;
        if (rc != -3) return 0;
        port += 2;
        if (port > 65000) port = 20000;
    }
    return 0;
}

// IGMPMode under the live view's settings key: non-zero makes multicast
// joins source-specific (RFC 4607) with the camera as the source.
DWORD igmp_mode() {
    using namespace cvn::platform;
    return reg_get_dword(HKEY_LOCAL_MACHINE, "software\\corvane\\Sorbin", "IGMPMode").value_or(0);
}

// The video path without a forcecodec parameter, which only this side reads.
std::string without_forcecodec(const std::string& path) {
    static const char* const kCodecs[] = {"forcecodec=h264", "forcecodec=h265", "forcecodec=mjpeg",
                                          "forcecodec=mpeg2"};
    for (const char* c : kCodecs) {
        std::size_t at = path.find(c);
        if (at != std::string::npos && at > 0) return path.substr(0, at - 1);
    }
    return path;
}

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

class ClientSource final : public ByteSource {
public:
    explicit ClientSource(cvn::net::CVN_NetClient* c) : m_client(c) {}
    int receive(void* buffer, int size) override { return m_client ? m_client->receive(buffer, size) : -101; }

private:
    cvn::net::CVN_NetClient* m_client;
};

}  // namespace

// --- header fields ------------------------------------------------------

bool parse_session_field(std::string_view value, SessionField& out) {
    value = trim(value);
    std::size_t end = value.find_first_of(";\r\n");
    std::string_view id = trim(value.substr(0, end));
    if (id.empty() || id.size() > kSessionIdMax) return false;
    out.id = std::string(id);
    out.timeout = 0;
    while (end != std::string_view::npos) {
        value.remove_prefix(end + 1);
        end = value.find(';');
        std::string_view item = trim(value.substr(0, end));
        if (istarts_with(item, "timeout=")) {
            int t = 0;
            if (parse_int(item.substr(8), &t)) out.timeout = t;
            break;
        }
    }
    return true;
}

std::optional<std::string> transport_param(std::string_view transport, std::string_view name) {
    while (!transport.empty()) {
        std::size_t semi = transport.find(';');
        std::string_view item = transport.substr(0, semi);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        if (istarts_with(item, name) && item.size() > name.size() && item[name.size()] == '=') {
            std::string_view v = item.substr(name.size() + 1);
            std::size_t stop = v.find_first_of("\r\n");
            v = v.substr(0, stop);
            if (v.size() > kTransportValueMax) return std::nullopt;
            return std::string(v);
        }
        if (semi == std::string_view::npos) break;
        transport.remove_prefix(semi + 1);
    }
    return std::nullopt;
}

int clamp_session_timeout(int seconds) {
    if (seconds <= 0) return 15;
    return std::min(seconds, 3600);
}

// --- axisrtpstreamer ------------------------------------------------------

axisrtpstreamer::axisrtpstreamer() {
    m_props.streamkind = TSK_RTP;
    m_props.videocodec = TC_MPEG4;
}

axisrtpstreamer::~axisrtpstreamer() {
    m_stopRequested.store(true, std::memory_order_release);
    axisrtpstreamer::OnDisconnect();
}

int axisrtpstreamer::IsVideoEnabled() {
    DataRecivedCallback cb;
    void* ctx;
    _videocallback(&cb, &ctx);
    return m_haveSdp && m_sdp.GetVideoControl()[0] && (m_flags & TF_VIDEO) && cb ? 1 : 0;
}

int axisrtpstreamer::IsAudioEnabled() {
    DataRecivedCallback cb;
    void* ctx;
    _audiocallback(&cb, &ctx);
    return m_haveSdp && m_sdp.GetAudioControl()[0] && (m_flags & TF_AUDIO) && cb ? 1 : 0;
}

void axisrtpstreamer::SetConnected(bool on) { std::atomic_ref<std::uint8_t>(m_connected).store(on ? 1 : 0); }
bool axisrtpstreamer::Connected() { return std::atomic_ref<std::uint8_t>(m_connected).load() != 0; }

void axisrtpstreamer::WakeConnections() {
    std::lock_guard l(m_clientLock);
    if (m_control) m_control->Disconnect();
    if (m_videoUdp) m_videoUdp->Disconnect();
    if (m_audioUdp) m_audioUdp->Disconnect();
}

void axisrtpstreamer::Teardown() {
    StopReceivers();
    std::unique_ptr<CVN_TCPClient> control;
    std::unique_ptr<CVN_UDPClient> video, audio;
    {
        std::lock_guard l(m_clientLock);
        control = std::move(m_control);
        video = std::move(m_videoUdp);
        audio = std::move(m_audioUdp);
    }
    SetConnected(false);
}

void axisrtpstreamer::EndSession() {
    // Set first: every receive thread that ends from here on was asked to.
    m_stopEvent.set();
    bool tornDown = false;
    {
        std::lock_guard l(m_clientLock);
        if (Connected() && m_control) tornDown = Exchange("TEARDOWN", GenericUrl(), Wait::No) == 1;
    }
    if (tornDown) AfterTeardown();
    WakeConnections();
}

void axisrtpstreamer::OnDisconnect() {
    m_stopEvent.set();
    {
        // A Start in progress finishes first (it starts nothing once the stop
        // is set); one blocked on the network is woken.
        std::unique_lock s(m_startLock, std::try_to_lock);
        if (!s.owns_lock()) {
            WakeConnections();
            s.lock();
        }
    }
    EndSession();
    // A Connect on another thread is woken by now; its clients are freed
    // only once it has returned. The wake is repeated in case it had not
    // yet opened the connection it is about to wait on.
    while (!m_connectDone.wait(kJoinWaitMs)) WakeConnections();
    Teardown();
}

int axisrtpstreamer::SendRequest(CVN_HTTPRequest& request) {
    CVN_TCPClient* control = m_control.get();
    if (!control) return 0;
    m_replySeen.reset();
    return request.SendRequest(control) == 0 ? 1 : 0;
}

CVN_TCPClient* axisrtpstreamer::NewControlClient() {
    auto client = std::make_unique<CVN_TCPClient>();
    std::lock_guard l(m_clientLock);
    // Published under the lock so that Disconnect can wake its connect.
    if (_stoprequested()) return nullptr;
    m_control = std::move(client);
    return m_control.get();
}

int axisrtpstreamer::OpenControlConnection() {
    CVN_TCPClient* c = NewControlClient();
    if (!c) return 0;
    int port = m_videoPort ? m_videoPort : kDefaultRtspPort;
    if (c->Connect(m_videoHost.c_str(), port, m_socketTimeout, nullptr) != 0) {
        ilog_error("RTSP: cannot connect to %s:%d", m_videoHost.c_str(), port);
        return 0;
    }
    return 1;
}

std::string axisrtpstreamer::BaseUrl() const {
    std::string host = _makehostfromurl();
    // The camera's port belongs in the URL (RFC 2326 §3.2) when it is not 554.
    if (!is_absolute_url(m_videoPath) && m_videoPort && m_videoPort != kDefaultRtspPort)
        host += ":" + std::to_string(m_videoPort);
    std::string path = _makepathfromurl();
    if (path == "/") path = m_videoPath;
    return "rtsp://" + host + path;
}

std::string axisrtpstreamer::GenericUrl() const {
    if (m_contentBase.empty()) return BaseUrl();
    if (m_contentBase.find("://") != std::string::npos) return m_contentBase;
    std::string location = _makelocationfromurl();
    return location == "/" ? m_contentBase : location + m_contentBase;
}

std::string axisrtpstreamer::SetupUrl(const std::string& control) const {
    if (control.find("//") != std::string::npos) return control;
    std::string url = GenericUrl();
    if (url.empty() || url.back() != '/') url += '/';
    return url + control;
}

int axisrtpstreamer::ReadReply(int cseq, std::string* body) {
    CVN_TCPClient* control = m_control.get();
    if (!control) return -1;
    // Replies to requests nobody waited for (PLAY, keep-alives in the
    // interleaved modes) may come first: their CSeq is older.
    for (int stale = 0; stale < 8; ++stale) {
        if (m_response.ReceiveResponse(control) != 0) return -1;
        int status = m_response.GetStatus();
        int replyCseq = m_response.GetResponseHeaderInt("CSeq");
        int length = m_response.GetResponseHeaderInt("Content-Length");
        if (length < 0 || length > kMaxReplyBody) {
            ilog_error("RTSP: reply body of %d bytes refused", length);
            return -1;
        }
        std::string text;
        text.resize(static_cast<std::size_t>(length));
        int got = 0;
        while (got < length) {
            int r = m_response.ReceiveData(text.data() + got, length - got);
            if (r <= 0) return -1;
            got += r;
        }
        m_replySeen.set();
        if (replyCseq != 0 && replyCseq < cseq) continue;
        if (body) *body = std::move(text);
        return status;
    }
    return -1;
}

int axisrtpstreamer::Exchange(const std::string& command, const std::string& url, Wait wait,
                              const char* extraName, const char* extraValue, std::string* body) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        int cseq;
        {
            std::lock_guard l(m_requestLock);
            m_request.Reset();
            m_request.SetVersion("RTSP/1.0");
            m_request.SetCommand(command.c_str());
            m_request.SetUri(url.c_str());
            if (command == "PLAY") m_request.AddHeader("Range", "npt=0.000-");
            cseq = m_cseq++;
            m_request.AddHeader("CSeq", cseq);
            if (!m_session.empty()) m_request.AddHeader("Session", m_session.c_str());
            m_request.AddHeader("User-Agent", kUserAgent);
            if (extraName) m_request.AddHeader(extraName, extraValue);
            if (m_authMode && !m_user.empty()) m_request.SetAuthorization(m_user.c_str(), m_password.c_str());
            if (!SendRequest(m_request)) return 0;
        }
        if (wait == Wait::No) return 1;
        int status = ReadReply(cseq, body);
        if (status == 401 && attempt == 0 && !m_user.empty()) {
            std::lock_guard l(m_requestLock);
            m_authMode = SwitchAuthOn(m_request);
            continue;
        }
        return status;
    }
    return 401;
}

int axisrtpstreamer::SwitchAuthOn(CVN_HTTPRequest& request) {
    // RFC 7235: the challenge names its scheme; anything but Digest gets Basic.
    std::string challenge = m_response.GetResponseHeader("WWW-Authenticate");
    std::string_view first = trim(challenge);
    first = first.substr(0, first.find(' '));
    bool digest = iequals(first, "Digest");
    request.SetAuthorizationType(digest ? challenge.c_str() : "Basic");
    return digest ? 2 : 1;
}

int axisrtpstreamer::Setup(bool video) {
    std::string control = video ? m_sdp.GetVideoControl() : m_sdp.GetAudioControl();
    std::string url = SetupUrl(control);
    int* channels = video ? m_videoChannels : m_audioChannels;
    std::string transport = "RTP/AVP";
    std::unique_ptr<CVN_UDPClient> udp;
    CVN_UDPClient* u = nullptr;
    if (m_udp) {
        udp = std::make_unique<CVN_UDPClient>();
        u = udp.get();
        int port = bind_port_pair(*u, m_cameraAddress.empty() ? "0.0.0.0" : m_cameraAddress, m_socketTimeout);
        if (!port) {
            ilog_error("RTSP: no local port pair for %s", video ? "video" : "audio");
            return 0;
        }
        if (m_multicast) u->Disconnect();  // only asked for a free pair; the group port comes back
        transport += (m_multicast ? ";multicast;client_port=" : ";unicast;client_port=") + std::to_string(port) +
                     "-" + std::to_string(port + 1);
    } else {
        transport += "/TCP;unicast;interleaved=" + std::to_string(channels[0]) + "-" + std::to_string(channels[1]);
    }
    if (udp) {
        std::lock_guard l(m_clientLock);
        if (_stoprequested()) return 0;
        (video ? m_videoUdp : m_audioUdp) = std::move(udp);
    }

    int status = Exchange("SETUP", url, Wait::Reply, "Transport", transport.c_str());
    if (status == 0) {
        ilog_error("Bad setup request");
        return 0;
    }
    if (status < 0) {
        ilog_error("Bad setup response");
        return 0;
    }
    if (status != 200) {
        ilog_error("Setup response code %i", status);
        return 0;
    }
    if (m_session.empty()) {
        SessionField s;
        if (!parse_session_field(m_response.GetResponseHeader("Session"), s)) {
            ilog_error("No Session in Response");
            return 0;
        }
        m_session = s.id;
        if (s.timeout) m_sessionTimeout = s.timeout;
    }
    std::string reply = m_response.GetResponseHeader("Transport");
    if (reply.empty()) {
        ilog_error("No Transport in Response");
        return 0;
    }
    if (m_udp && m_multicast) {
        auto portText = transport_param(reply, "port");
        if (!portText) {
            ilog_error("No Port in Response");
            return 0;
        }
        int port = 0;
        if (!parse_int(*portText, &port) || port <= 0 || port > 65535) {
            ilog_error("Bad Port in Response");
            return 0;
        }
        auto destination = transport_param(reply, "destination");
        if (!destination) {
            ilog_error("No destination in Response");
            return 0;
        }
        bool sourceSpecific = igmp_mode() != 0;
        if (sourceSpecific && m_cameraAddress.empty()) {
            ilog_error("RTSP: no IPv4 address for %s to join from", m_videoHost.c_str());
            return 0;
        }
        if (u->Connect(destination->c_str(), port, m_socketTimeout,
                       sourceSpecific ? m_cameraAddress.c_str() : nullptr) != 0) {
            ilog_error("RTSP: cannot join %s:%d", destination->c_str(), port);
            return 0;
        }
    } else if (!m_udp) {
        auto pair = transport_param(reply, "interleaved");
        int a = -1, b = -1;
        std::size_t used = 0;
        bool ok = pair && parse_int(*pair, &a, &used) && used < pair->size() && (*pair)[used] == '-' &&
                  parse_int(std::string_view(*pair).substr(used + 1), &b);
        if (!ok) {
            ilog_error("No TunnelID in Response");
            return 0;
        }
        if (a < 0 || a > 255 || b < 0 || b > 255) {
            ilog_error("RTSP: interleaved channels %d-%d out of range", a, b);
            return 0;
        }
        channels[0] = a;
        channels[1] = b;
        m_lowestChannel = std::min({m_lowestChannel, a, b});
        m_highestChannel = std::max({m_highestChannel, a, b});
    }
    ilog_info("\n***%i,%i***", m_multicast ? 1 : 0, m_udp ? 1 : 0);
    return 1;
}

int axisrtpstreamer::SetupStreams() {
    AudioFacts audio = audio_from_rtpmap(m_sdp.GetAudioFormat());
    m_props.audiocodec = audio.codec;
    m_props.audioclockrate = audio.clock;
    m_props.audiopayloadtype = m_sdp.GetAudioPayloadType();
    m_props.videopayloadtype = m_sdp.GetVideoPayloadType();
    m_props.videocodec = video_codec_from_rtpmap(m_sdp.GetVideoFormat());
    // Every RTP video format runs a 90 kHz clock (RFC 3551 §5); a description
    // that names no rate still gets one, so the frame buffer can pace.
    int videoClock = clock_from_rtpmap(m_sdp.GetVideoFormat());
    m_props.videoclockrate = videoClock > 0 ? videoClock : 90000;
    build_parameter_sets(m_props.videocodec, m_sdp, m_paramSets);
    m_videoAux = aux_block(m_props.videocodec, m_paramSets);

    DataRecivedCallback vcb, acb;
    void* ctx;
    _videocallback(&vcb, &ctx);
    _audiocallback(&acb, &ctx);
    bool video = false;
    if ((m_flags & TF_VIDEO) && m_sdp.GetVideoControl()[0] && vcb) {
        if (!Setup(true)) return 0;
        video = true;
    } else {
        m_videoChannels[0] = m_videoChannels[1] = -1;
    }
    if ((m_flags & TF_AUDIO) && m_sdp.GetAudioControl()[0] && acb) return Setup(false);
    m_audioChannels[0] = m_audioChannels[1] = -1;
    return video ? 1 : 0;
}

int axisrtpstreamer::OnConnect() {
    EndSession();
    Teardown();
    m_stopEvent.reset();

    m_authMode = 0;
    m_contentBase.clear();
    m_session.clear();
    m_sessionTimeout = 15;
    m_paramSets = ParameterSetBlock{};
    m_videoAux = nullptr;
    m_cseq = 1;
    m_keepAliveCommand = "OPTIONS";
    m_haveSdp = false;
    m_videoChannels[0] = 0;
    m_videoChannels[1] = 1;
    m_audioChannels[0] = 2;
    m_audioChannels[1] = 3;
    m_lowestChannel = 255;
    m_highestChannel = 0;
    // A receive time-out of 0 would make every wait on the camera fail at once.
    m_socketTimeout = m_timeout > 0 ? m_timeout : 10000;
    m_cameraAddress = dotted_ipv4(m_videoHost);

    if (!OpenControlConnection()) return 0;
    if (_stoprequested()) return 0;
    m_videoPath = without_forcecodec(m_videoPath);

    int status = Exchange("OPTIONS", BaseUrl(), Wait::Reply);
    if (status == 0) return 0;
    if (status == 200) {
        std::string pub = m_response.GetResponseHeader("Public");
        if (pub.find("GET_PARAMETER") != std::string::npos) m_keepAliveCommand = "GET_PARAMETER";
    }
    if (_stoprequested()) return 0;

    std::string sdp;
    status = Exchange("DESCRIBE", BaseUrl(), Wait::Reply, "Accept", "application/sdp", &sdp);
    if (status != 200) {
        ilog_error("RTSP: DESCRIBE of %s answered %d", url_without_credentials(BaseUrl()).c_str(), status);
        return 0;
    }
    m_contentBase = cut(m_response.GetResponseHeader("Content-Base"), kUrlPartMax);
    if (sdp.empty() || static_cast<int>(sdp.size()) > kMaxSdp) {
        ilog_error("RTSP: DESCRIBE gave no session description");
        return 0;
    }
    if (m_sdp.LoadSDP(sdp.data(), static_cast<int>(sdp.size())) != 0) {
        ilog_error("RTSP: unreadable session description");
        return 0;
    }
    m_haveSdp = true;
    if (_stoprequested()) return 0;
    if (!SetupStreams()) return 0;
    if (_stoprequested()) return 0;
    SetConnected(true);
    return 1;
}

int axisrtpstreamer::OnStart() {
    std::lock_guard s(m_startLock);
    if (_stoprequested() || m_stopEvent.is_set()) return 0;
    bool video = IsVideoEnabled(), audio = IsAudioEnabled();
    auto report_error = [&] {
        if (audio) {
            if (trace_enabled()) trace("ERROR4\n");
            _notify(SC_ERROR, MEDIA_AUDIO);
        }
        if (video || !audio) {
            if (trace_enabled()) trace("ERROR5\n");
            _notify(SC_ERROR, MEDIA_VIDEO);
        }
    };
    m_playCseq = m_cseq;
    int sent = Connected() ? Exchange("PLAY", GenericUrl(), Wait::No) : 0;
    if (sent != 1) {
        report_error();
        return 1;
    }
    if (!m_keepAliveThread.start([this] { KeepAliveproc(); }, cvn::platform::kDefaultStackSize))
        ilog_error("RTSP: no keep-alive thread");
    int started = StartReceivers();
    if (!started || (!video && !audio)) {
        // Nothing will ever report on this stream: say it broke, so that the
        // owner reconnects instead of waiting.
        report_error();
    }
    return started;
}

int axisrtpstreamer::StartReceivers() {
    using cvn::platform::kDefaultStackSize;
    if (m_videoUdp && !m_videoThread.start([this] { UDPReceiveproc(true); }, kDefaultStackSize)) return 0;
    if (m_audioUdp && !m_audioThread.start([this] { UDPReceiveproc(false); }, kDefaultStackSize)) return 0;
    return 1;
}

void axisrtpstreamer::StopReceivers() {
    m_stopEvent.set();
    m_audioThread.join();
    m_videoThread.join();
    m_keepAliveThread.join();
}

int axisrtpstreamer::SendKeepAlive() {
    return Exchange(m_keepAliveCommand, GenericUrl(), m_udp ? Wait::Reply : Wait::No) > 0;
}

void axisrtpstreamer::KeepAliveproc() {
    StreamClock& clock = m_clock ? *m_clock : stream_clock();
    int period = clamp_session_timeout(m_sessionTimeout);
    // In UDP mode nobody else reads the control connection: take PLAY's
    // answer off it, so that nothing unread is left there when it closes.
    if (m_udp) ReadReply(m_playCseq, nullptr);
    // Well inside the server's session time-out (RFC 2326 §12.37): first at
    // half of it, then every three quarters.
    int wait = period * 500;
    while (!clock.wait_stop(m_stopEvent, wait)) {
        SendKeepAlive();
        wait = period * 750;
    }
}

int axisrtpstreamer::DeliverVideo(std::uint8_t* packet, int n) {
    DataRecivedCallback cb;
    void* ctx;
    _videocallback(&cb, &ctx);
    if (!cb) return 0;
    // A datagram too short for an RTP header is all payload; aux then points
    // at it too, so a receiver never mistakes it for the parameter-set block.
    if (n < kRtpHeaderSize) return cb(ctx, packet, packet, n);
    void* aux = const_cast<std::uint8_t*>(m_videoAux);
    int off = rtp_payload_offset(packet, n);
    if (off < 0) {
        if (trace_enabled()) trace("RTP packet of %d bytes shorter than its header\n", n);
        return 0;
    }
    return cb(ctx, aux ? aux : packet + off, packet, n - off);
}

int axisrtpstreamer::DeliverAudio(std::uint8_t* packet, int n) {
    DataRecivedCallback cb;
    void* ctx;
    _audiocallback(&cb, &ctx);
    if (!cb) return 0;
    if (n < kRtpHeaderSize) return cb(ctx, packet, packet, n);
    int off = rtp_payload_offset(packet, n);
    if (off < 0) {
        if (trace_enabled()) trace("RTP packet of %d bytes shorter than its header\n", n);
        return 0;
    }
    return cb(ctx, packet, packet + off, n - off);
}

void axisrtpstreamer::UDPReceiveproc(bool video) {
    cvn::platform::set_time_critical_priority();
    const int media = video ? MEDIA_VIDEO : MEDIA_AUDIO;
    _notify(SC_STARTED, media);
    std::vector<std::uint8_t> buf(kMaxDatagram);
    CVN_UDPClient* udp = (video ? m_videoUdp : m_audioUdp).get();
    int event = SC_ENDED;
    for (;;) {
        int n = udp->receive(buf.data(), kMaxDatagram);
        // 0: the socket was closed by Disconnect.
        if (n == 0 || m_stopEvent.is_set()) break;
        if (n < 0 || (video ? DeliverVideo(buf.data(), n) : DeliverAudio(buf.data(), n)) != 0) {
            if (m_stopEvent.is_set()) break;
            if (trace_enabled()) trace(!video ? "ERROR3\n" : n < 0 ? "ERROR2.1\n" : "ERROR2\n");
            event = SC_ERROR;
            break;
        }
    }
    if (video && event == SC_ERROR) SetConnected(false);
    _notify(event, media);
}

// --- AxisRTSPStreamer -----------------------------------------------------

AxisRTSPStreamer::AxisRTSPStreamer() { m_udp = false; }

AxisRTSPStreamer::~AxisRTSPStreamer() {
    m_stopRequested.store(true, std::memory_order_release);
    AxisRTSPStreamer::OnDisconnect();
}

void AxisRTSPStreamer::OnDisconnect() { axisrtpstreamer::OnDisconnect(); }

void AxisRTSPStreamer::AfterTeardown() {
    // Closing with media still unread makes the kernel reset the connection,
    // and a reset can overtake the TEARDOWN at the server: wait (briefly) for
    // its answer, which the receive thread sees go by.
    if (!m_interleavedThread.joinable()) return;
    cvn::platform::wait_any({&m_replySeen, &m_interleavedThread.done()}, kTeardownWaitMs);
}

int AxisRTSPStreamer::StartReceivers() {
    return m_interleavedThread.start([this] { Interleavedproc(); }, cvn::platform::kDefaultStackSize) ? 1 : 0;
}

void AxisRTSPStreamer::StopReceivers() {
    m_stopEvent.set();
    m_interleavedThread.join();
    axisrtpstreamer::StopReceivers();
}

void AxisRTSPStreamer::Interleavedproc() {
    bool video = IsVideoEnabled() != 0;
    bool audio = IsAudioEnabled() != 0;
    if (video) _notify(SC_STARTED, MEDIA_VIDEO);
    if (audio) _notify(SC_STARTED, MEDIA_AUDIO);

    ClientSource source(m_control.get());
    InterleavedLayout layout;
    layout.lowest = m_lowestChannel;
    layout.highest = m_highestChannel;
    layout.videoChannel = m_videoChannels[0];
    layout.audioChannel = m_audioChannels[0];
    InterleavedReader reader(source, layout);
    reader.on_reply([this](int) { m_replySeen.set(); });

    bool failed = false;   // anything but a stop ended the loop
    int receiveResult = 0;
    for (;;) {
        InterleavedReader::Result r = reader.next();
        if (r != InterleavedReader::Frame) {
            failed = true;
            receiveResult = r == InterleavedReader::ReceiveFailed ? reader.receive_result() : -1;
            break;
        }
        int ch = reader.channel();
        int cb = 0;
        if (ch == layout.videoChannel)
            cb = DeliverVideo(reader.data(), reader.length());
        else if (layout.audioChannel >= 0 && ch == layout.audioChannel)
            cb = DeliverAudio(reader.data(), reader.length());
        if (cb != 0) {
            failed = true;
            receiveResult = 0;
            break;
        }
    }

    int event = SC_ERROR;
    if (m_stopEvent.is_set() || _stoprequested() || receiveResult == cvn::net::CVN_TCP_NOTCONNECTED)
        event = SC_ENDED;
    else if (receiveResult == cvn::net::CVN_TCP_PEERCLOSED)
        event = SC_REMOTE_STOP;
    if (event == SC_ERROR && trace_enabled()) {
        if (audio) trace("ERROR6\n");
        if (video) trace("ERROR7\n");
    }
    if (audio) _notify(event, MEDIA_AUDIO);
    if (video) _notify(event, MEDIA_VIDEO);
    if (failed && event != SC_ENDED) {
        if (trace_enabled()) trace("exit Interleavedproc with error\n");
        SetConnected(false);
    }
}

// --- AxisRTPHTTPStreamer --------------------------------------------------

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
        if (m_response.ReceiveResponse(c) != 0) {
            ilog_error("RTSP over HTTP: no answer to the GET");
            return 0;
        }
        int status = m_response.GetStatus();
        if (status == 200) {
            std::lock_guard t(m_tunnelLock);
            m_postRequest.SetCommand("POST");
            m_postRequest.AddHeader("Content-Type", "application/x-rtsp-tunnelled");
            return 1;
        }
        if (status == 401 && attempt == 0 && !m_user.empty()) {
            std::lock_guard t(m_tunnelLock);
            m_getAuthMode = SwitchAuthOn(m_postRequest);
            continue;
        }
        ilog_error("RTSP over HTTP: GET answered %d", status);
        return 0;
    }
    return 0;
}

}  // namespace cvn::tarnel
