// The RTSP/1.0 session (RFC 2326) of every RTSP streamer: control
// connection, OPTIONS, DESCRIBE and SETUP during Connect, PLAY and the
// keep-alive during Start, TEARDOWN at Disconnect, authentication, and the
// hand-off of RTP packets to the callbacks. The media transport is the
// derived pieces' business (SetupTransport, AdoptTransport, the receivers).
#include "axisrtpstreamer.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include <brevik.h>
#include <ipv4text.h>
#include <cvnkit/platform/failureslot.h>
#include <cvnkit/platform/trace.h>
#include <rtpheader.h>

#include "StreamClock.h"
#include "rtspdetail.h"
#include "text.h"

namespace cvn::tarnel {

using namespace rtspdetail;

std::string rtspdetail::without_forcecodec(const std::string& path) {
    static const char* const kCodecs[] = {"forcecodec=h264", "forcecodec=h265", "forcecodec=mjpeg",
                                          "forcecodec=mpeg2"};
    for (const char* c : kCodecs) {
        std::size_t at = path.find(c);
        if (at != std::string::npos && at > 0) return path.substr(0, at - 1);
    }
    return path;
}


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
        // The TCP client said why; it is told again for the stream's URL.
        cvn::ConnectFailure why = cvn::platform::take_connect_failure();
        if (why) NoteFailure(why.cause, why.detail);
        else NoteFailure(cvn::ConnectCause::Other, "cannot connect to " + cvn::url_host(m_videoHost) + ":" + std::to_string(port));
        return 0;
    }
    return 1;
}

void axisrtpstreamer::NoteFailure(cvn::ConnectCause cause, std::string detail) {
    // Named with the scheme the user gave (rtpu://, rhttp://), which chose
    // the transport; the requests themselves carry rtsp://.
    std::string url = BaseUrl();
    if (!m_videoScheme.empty() && !is_absolute_url(m_videoPath) && url.rfind("rtsp://", 0) == 0)
        url = m_videoScheme + url.substr(4);
    cvn::ConnectFailure f{cause, cvn::shown_url(url), std::move(detail)};
    ilog_error("RTSP: %s", cvn::failure_text(f).c_str());
    cvn::platform::note_connect_failure(std::move(f));
}

void axisrtpstreamer::NoteStatusFailure(int status, const char* what) {
    cvn::ConnectFailure f = cvn::status_failure(status, !m_user.empty(), cvn::shown_url(BaseUrl()), what);
    NoteFailure(f.cause, std::move(f.detail));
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

bool axisrtpstreamer::ReadOneReply(cvn::net::CVN_NetClient& client, const char* what, bool withBody,
                                   std::chrono::steady_clock::time_point deadline) {
    ReplyReader reader(client, m_socketTimeout, &m_waker);
    ReplyReader::Result r = reader.read(m_reply, withBody, deadline);
    using cvn::ConnectCause;
    const std::string timeout = std::to_string(m_socketTimeout);
    switch (r) {
    case ReplyReader::Ok:
        return true;
    case ReplyReader::NoReply:
        NoteFailure(ConnectCause::TimedOut, std::string("no reply to ") + what + " within " + timeout + " ms");
        break;
    case ReplyReader::Incomplete:
        NoteFailure(ConnectCause::TimedOut, std::string("reply to ") + what + " incomplete after " + timeout + " ms");
        break;
    case ReplyReader::Closed:
        NoteFailure(ConnectCause::Other, "connection ended (" + std::to_string(reader.receive_result()) +
                                             ") while waiting for the reply to " + what);
        break;
    case ReplyReader::Bad:
        if (reader.too_large()) {
            // The limit stays; the user learns it.
            const std::string body =
                std::strcmp(what, "DESCRIBE") == 0 ? "SDP" : std::string("the body of the reply to ") + what;
            NoteFailure(ConnectCause::ReplyTooLarge,
                        body + " of " + std::to_string(reader.announced_length()) + " bytes is above the " +
                            std::to_string(ReplyReader::kMaxBody) + "-byte limit");
        } else {
            NoteFailure(ConnectCause::Other, std::string("unreadable reply to ") + what + ": " + reader.why());
        }
        break;
    }
    return false;
}

int axisrtpstreamer::ReadReply(int cseq, std::string* body, const char* what) {
    CVN_TCPClient* control = m_control.get();
    if (!control) return -1;
    // Replies to requests nobody waited for (PLAY, keep-alives in the
    // interleaved modes) may come first: their CSeq is older. They all
    // share the request's one deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_socketTimeout);
    for (int stale = 0; stale < 8; ++stale) {
        if (!ReadOneReply(*control, what, true, deadline)) return -1;
        m_replySeen.set();
        int replyCseq = m_reply.header_int("CSeq");
        if (replyCseq != 0 && replyCseq < cseq) continue;
        if (body) *body = std::move(m_reply.body);
        return m_reply.status;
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
        int status = ReadReply(cseq, body, command.c_str());
        if (status == 401 && attempt == 0 && !m_user.empty()) {
            std::lock_guard l(m_requestLock);
            int mode = SwitchAuthOn(m_request, command.c_str());
            if (!mode) return status;
            m_authMode = mode;
            continue;
        }
        return status;
    }
    return 401;
}

int axisrtpstreamer::SwitchAuthOn(CVN_HTTPRequest& request, const char* what) {
    return SwitchAuthOn(request, m_reply.all("WWW-Authenticate"), what);
}

int axisrtpstreamer::SwitchAuthOn(CVN_HTTPRequest& request, const std::vector<std::string>& challenges,
                                  const char* what) {
    std::string chosen;
    const int mode = cvn::net::ChooseChallenge(challenges, chosen);
    if (!mode) {
        ilog_error("RTSP: 401 for %s offers no Basic or Digest challenge; credentials not sent", what);
        return 0;
    }
    request.SetAuthorizationType(chosen.c_str());
    return mode;
}

int axisrtpstreamer::Setup(bool video) {
    std::string control = video ? m_sdp.GetVideoControl() : m_sdp.GetAudioControl();
    std::string url = SetupUrl(control);
    std::string transport = "RTP/AVP";
    if (!SetupTransport(video, transport)) return 0;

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
        // RFC 2326 §12.39: 461 Unsupported Transport; some servers answer a
        // TCP transport they do not serve with 400.
        if ((status == 461 || status == 400) && transport.find("/TCP") != std::string::npos)
            NoteFailure(cvn::ConnectCause::TransportRefused, "SETUP answered " + std::to_string(status));
        else
            NoteStatusFailure(status, "SETUP");
        return 0;
    }
    if (m_session.empty()) {
        SessionField s;
        if (!parse_session_field(m_reply.header("Session"), s)) {
            ilog_error("No Session in Response");
            return 0;
        }
        m_session = s.id;
        if (s.timeout) m_sessionTimeout = s.timeout;
    }
    std::string reply = m_reply.header("Transport");
    if (reply.empty()) {
        ilog_error("No Transport in Response");
        return 0;
    }
    if (!AdoptTransport(video, reply)) return 0;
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
    // Connect turned a time-out of 0 or less into the clients' default.
    m_socketTimeout = m_timeout;
    m_cameraAddress = cvn::net::dotted_ipv4(m_videoHost);
    m_videoSource = m_audioSource = 0;

    if (!OpenControlConnection()) return 0;
    if (_stoprequested()) return 0;
    m_videoPath = without_forcecodec(m_videoPath);

    // A server that does not answer OPTIONS would not answer DESCRIBE
    // either: the Connect ends here, within its time-out. A status other
    // than 200 (501 from a server without OPTIONS) is an answer.
    int status = Exchange("OPTIONS", BaseUrl(), Wait::Reply);
    if (status <= 0) return 0;
    // A 401 to OPTIONS is left to DESCRIBE, which is asked with the credentials.
    if (status == 200) {
        std::string pub = m_reply.header("Public");
        if (pub.find("GET_PARAMETER") != std::string::npos) m_keepAliveCommand = "GET_PARAMETER";
    }
    if (_stoprequested()) return 0;

    std::string sdp;
    status = Exchange("DESCRIBE", BaseUrl(), Wait::Reply, "Accept", "application/sdp", &sdp);
    if (status != 200) {
        // A reply that never came was told already.
        if (status > 0) NoteStatusFailure(status, "DESCRIBE");
        return 0;
    }
    m_contentBase = cut(m_reply.header("Content-Base"), kUrlPartMax);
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
        // A Disconnect that woke the connection meanwhile asked for the end:
        // the PLAY it cut short is no break to report.
        if (_stoprequested() || m_stopEvent.is_set()) return;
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
    m_controlLost = false;
    int started = StartReceivers();
    if (!started || (!video && !audio)) {
        // Nothing will ever report on this stream: say it broke, so that the
        // owner reconnects instead of waiting.
        report_error();
    }
    return started;
}

int axisrtpstreamer::SendKeepAlive() {
    if (!m_udp) return Exchange(m_keepAliveCommand, GenericUrl(), Wait::No);
    AwaitedReply turn(*this);
    return Exchange(m_keepAliveCommand, GenericUrl(), Wait::Reply);
}

void axisrtpstreamer::KeepAliveproc() {
    StreamClock& clock = m_clock ? *m_clock : stream_clock();
    int period = clamp_session_timeout(m_sessionTimeout);
    if (m_udp) {
        // Taken off the connection so that nothing unread is left there
        // when it closes; from then on the watch reads what comes.
        ReadReply(m_playCseq, nullptr, "PLAY");
        if (!m_stopEvent.is_set() &&
            !m_controlWatchThread.start([this] { ControlWatchproc(); }, cvn::platform::kDefaultStackSize))
            ilog_error("RTSP: no thread to watch the control connection");
    }
    // Well inside the server's session time-out (RFC 2326 §12.37): first at
    // half of it, then every three quarters.
    int wait = period * 500;
    while (!clock.wait_stop(m_stopEvent, wait)) {
        // A failed reply is the server's business; a keep-alive that cannot
        // go out means the session is gone (the interleaved receivers see
        // that on the connection themselves).
        if (SendKeepAlive() == 0 && m_udp) ControlLost("took no keep-alive", 0);
        wait = period * 750;
    }
}

axisrtpstreamer::AwaitedReply::AwaitedReply(axisrtpstreamer& s) : m_s(s) {
    std::unique_lock l(m_s.m_controlTurnLock);
    m_s.m_replyAwaited = true;
    m_s.m_controlTurn.wait(l, [&] { return !m_s.m_watchReading; });
}

axisrtpstreamer::AwaitedReply::~AwaitedReply() {
    {
        std::lock_guard l(m_s.m_controlTurnLock);
        m_s.m_replyAwaited = false;
    }
    m_s.m_controlTurn.notify_all();
}

void axisrtpstreamer::ControlWatchproc() {
    CVN_TCPClient* control;
    {
        std::lock_guard l(m_clientLock);
        control = m_control.get();
    }
    if (!control) return;
    std::vector<char> buffer(kWatchChunk);
    while (!m_stopEvent.is_set()) {
        {
            std::unique_lock l(m_controlTurnLock);
            m_controlTurn.wait(l, [&] { return !m_replyAwaited || m_stopEvent.is_set(); });
            if (m_stopEvent.is_set()) break;
            m_watchReading = true;
        }
        // Short receives, so that a keep-alive waits little for its turn.
        const int r = control->receive_within(buffer.data(), kWatchChunk, kWatchSliceMs);
        {
            std::lock_guard l(m_controlTurnLock);
            m_watchReading = false;
        }
        m_controlTurn.notify_all();
        // Bytes that nobody waits for (a late reply, a request of the
        // server's) are dropped.
        if (r > 0 || r == cvn::net::CVN_TCP_TIMEOUT) continue;
        ControlLost(r == cvn::net::CVN_TCP_PEERCLOSED ? "was closed by the server" : "failed", r);
        break;
    }
}

void axisrtpstreamer::ControlLost(const char* what, int result) {
    if (_stoprequested() || m_stopEvent.is_set() || m_controlLost.exchange(true)) return;
    ilog_error("RTSP: the control connection to %s %s (%d); the stream ends", m_videoHost.c_str(), what, result);
    SetConnected(false);
    // The receive threads end with the error; each reports its medium.
    std::lock_guard l(m_clientLock);
    if (m_videoUdp) m_videoUdp->Disconnect();
    if (m_audioUdp) m_audioUdp->Disconnect();
}

namespace {
// Offset of the payload in a packet of n >= 12 bytes; -1 (with a trace)
// when the packet is no RTP or shorter than its own header.
int payload_offset(const std::uint8_t* packet, int n) {
    cvn::rtp::Header h;
    if (cvn::rtp::read_header(packet, n, h)) return h.payload;
    if (trace_enabled()) trace("RTP packet of %d bytes unreadable\n", n);
    return -1;
}
}  // namespace

namespace {
// One RTP packet to a stream's callback. A datagram too short for an RTP
// header is all payload; aux then points at it too, so a receiver never
// mistakes it for the parameter-set block. Otherwise the payload follows
// the header: video hands (aux or the payload, the packet), audio (the
// packet, the payload).
int deliver(DataRecivedCallback cb, void* ctx, std::uint8_t* packet, int n, bool video, const std::uint8_t* aux) {
    if (!cb) return 0;
    if (n < cvn::rtp::kHeaderSize) return cb(ctx, packet, packet, n);
    const int off = payload_offset(packet, n);
    if (off < 0) return 0;
    if (!video) return cb(ctx, packet, packet + off, n - off);
    return cb(ctx, aux ? const_cast<std::uint8_t*>(aux) : packet + off, packet, n - off);
}
}  // namespace

int axisrtpstreamer::DeliverVideo(std::uint8_t* packet, int n) {
    DataRecivedCallback cb;
    void* ctx;
    _videocallback(&cb, &ctx);
    return deliver(cb, ctx, packet, n, true, m_videoAux);
}

int axisrtpstreamer::DeliverAudio(std::uint8_t* packet, int n) {
    DataRecivedCallback cb;
    void* ctx;
    _audiocallback(&cb, &ctx);
    return deliver(cb, ctx, packet, n, false, nullptr);
}

}  // namespace cvn::tarnel
