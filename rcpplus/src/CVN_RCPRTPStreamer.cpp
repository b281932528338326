// The RCP+ media streamer: connect primitive, session message, media over
// the HTTP media tunnel, UDP unicast or UDP multicast, keep-alive.
#include <cvnkit/ulmar.h>

#include <brevik.h>
#include <brevik_ratelimit.h>
#include <cvnkit/byteio.h>
#include <ipv4text.h>
#include <cvnkit/platform/registry.h>
#include <cvnkit/platform/thread.h>
#include <cvnkit/platform/trace.h>
#include <rtpheader.h>
#include <scope_exit.h>
#include <urltext.h>
#include <cvnkit/wirrel_clients.h>


#include <chrono>
#include <cstdio>
#include <cstring>

namespace rcpplus {

using cvn::net::CVN_NetClient;
using cvn::net::CVN_TCPClient;
using cvn::net::CVN_UDPClient;

namespace {
// The threads run the owner's callbacks (the parsers and decoders behind a
// streamer): the system's default stack, as any thread of the host has.
constexpr std::size_t kStack = 0;

// Stands in for a missing callback, so _deliver can call without a null test.
void empty_rtp_callback(void*, unsigned char*, unsigned char*, int, int) {}

// A failure after part of the data also gives -1, as half a request is of no use to the caller.
int send_all(CVN_NetClient& c, const void* data, int length) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    int sent = 0;
    while (sent < length) {
        const int r = c.send(p + sent, length - sent);
        if (r <= 0) return -1;
        sent += r;
    }
    return sent;
}

// Reads exactly n bytes; the last receive result when it fails.
int recv_all(CVN_NetClient& c, std::uint8_t* p, int n) {
    // A stream receive may return fewer bytes than asked for, hence the loop.
    int at = 0;
    while (at < n) {
        const int r = c.receive(p + at, n - at);
        if (r <= 0) return r;
        at += r;
    }
    return n;
}

// Every UDP datagram fits (64 KiB); a tunnel frame grows the buffer when it
// is larger than any before.
constexpr std::size_t kMaxDatagram = 65536;

// One packet of a media connection: a tunnel frame or a datagram (from the
// expected sender only, when one is given).
class PacketSource {
public:
    PacketSource(CVN_NetClient& c, bool tunnel, const char* medium, std::uint32_t sender)
        : m_c(c), m_tunnel(tunnel), m_buf(tunnel ? 1500 : kMaxDatagram), m_filter("RCP+", medium, sender),
          m_medium(medium) {}
    // Packet length (may be 0 for an empty tunnel frame); else the receive result.
    int next() {
        // Datagrams from another sender are skipped and the next one is read. A failed or ended
        // receive returns before the filter is asked. The cast holds because a source without
        // tunnel is built on a CVN_UDPClient.
        while (!m_tunnel) {
            const int r = m_c.receive(m_buf.data(), static_cast<int>(m_buf.size()));
            if (r <= 0 || m_filter.accept(static_cast<CVN_UDPClient&>(m_c))) return r;
        }
        // Bytes 2 and 3 hold the big-endian frame length with the prefix counted in: 0x05 0xE0 is
        // 1504, so 1500 bytes of packet follow.
        std::uint8_t prefix[4];
        int r = recv_all(m_c, prefix, 4);
        if (r <= 0) return r;
        const int n = cvn::be16(prefix + 2) - 4;
        if (n <= 0) return 0;
        if (static_cast<std::size_t>(n) > m_buf.size()) m_buf.resize(static_cast<std::size_t>(n));
        r = recv_all(m_c, m_buf.data(), n);
        // A 0 in the middle of a frame is turned into -1, since the caller takes 0 for an empty
        // frame and would read on.
        return r <= 0 ? (r == 0 ? -1 : r) : n;
    }
    // Valid until the following next(), which may grow and so move the buffer.
    std::uint8_t* data() { return m_buf.data(); }
    // A packet without a readable RTP header or payload: a line a second,
    // with the count.
    void drop(int length) {
        if (const auto due = m_dropLines.note())
            cvn::log::ilog_info("RCP+: %s packet of %d bytes dropped: no readable RTP header or payload (%u since "
                                "the last such line)",
                                m_medium, length, due.count);
    }

private:
    CVN_NetClient& m_c;
    bool m_tunnel;
    std::vector<std::uint8_t> m_buf;
    cvn::net::CVN_SenderFilter m_filter;
    const char* m_medium;
    cvn::log::RateLimit m_dropLines;
};

// End status of a media thread from its last receive result.
int end_status(bool tunnel, int r, bool stopped) {
    // A tunnel ends with -2 when stopped or closed by the peer, else with -1. UDP ends with 0 when
    // the receive was woken by a teardown, and with -1 after an error or a stop by the keep-alive.
    if (tunnel) return (stopped || r == cvn::net::CVN_TCP_PEERCLOSED) ? -2 : -1;
    return (r == 0 && !stopped) ? 0 : -1;
}

// Where the path of a tunnel URL starts (its end when it has none). A bare
// host[:port]/path reads as a URL of its own, as the command channel reads it.
std::size_t tunnel_path_start(const std::string& url) {
    // The added scheme does not disturb the result, because the path is measured from the end:
    // "cam:80/rcp_tunnel" has 17 characters, its path 11, so the path starts at 6. This holds as
    // long as the path runs to the end of the text.
    const std::string text = url.find("://") == std::string::npos ? "rcp://" + url : url;
    const auto v = cvn::read_url(text, "/");
    return v ? url.size() - v->path.size() : url.size();
}

}  // namespace

// The thread objects exist from the start but run nothing until a connection starts them, so the
// joins in _stopthreads always have an object to call.
CVN_RCPRTPStreamer::CVN_RCPRTPStreamer()
    : m_videoThread(std::make_unique<cvn::platform::Thread>()),
      m_audioThread(std::make_unique<cvn::platform::Thread>()),
      m_keepaliveThread(std::make_unique<cvn::platform::Thread>()),
      m_rtpcb(empty_rtp_callback) {}

// Must happen here and not be left to the base destructor, which ends the command channel only
// after this class's members are gone, while the media threads still use them.
CVN_RCPRTPStreamer::~CVN_RCPRTPStreamer() { DisconnectVideo(); }

// Callback and user pointer change together under the lock, so _deliver never pairs a new callback
// with an old pointer.
void CVN_RCPRTPStreamer::SetRTPCallback(RTPCALLBACK callback, void* user) {
    std::lock_guard lk(m_cbLock);
    m_rtpcb = callback ? callback : empty_rtp_callback;
    m_rtpuser = user;
}

// The callback runs outside the lock and may therefore call SetRTPCallback. Video (media 1) and
// audio (media 2) come from separate threads, so it can be entered by both at once. A null packet
// marks the end of a medium, with the end status in length.
void CVN_RCPRTPStreamer::_deliver(int media, unsigned char* packet, unsigned char* payload, int length) {
    RTPCALLBACK cb;
    void* user;
    {
        std::lock_guard lk(m_cbLock);
        cb = m_rtpcb;
        user = m_rtpuser;
    }
    cb(user, packet, payload, length, media);
}

bool CVN_RCPRTPStreamer::parse_media_url(const char* url, MediaUrl& out) {
    out = MediaUrl{};
    const std::string u = url ? url : "";
    std::size_t marker = u.find("mpeg4?");
    std::size_t markerLen = 6;
    if (marker != std::string::npos) {
        out.coding = 0x0003;
    } else if ((marker = u.find("h264?")) != std::string::npos) {
        out.coding = 0x0040;
        markerLen = 5;
    }
    int coder = 0, line = 0;
    if (marker != std::string::npos) {
        const std::string query = u.substr(marker + markerLen);
        // %i also reads hexadecimal and octal: "coder=0x10" is 16 and "coder=010" is 8. Text that
        // is no number leaves 0, which becomes 1 below.
        if (auto c = query.find("coder"); c != std::string::npos) std::sscanf(query.c_str() + c + 5, "=%i", &coder);
        if (auto c = query.find("camera"); c != std::string::npos) std::sscanf(query.c_str() + c + 6, "=%i", &line);
        out.tunnel = u.substr(0, marker) + "rcp_tunnel";
    } else {
        // Cut after the host (and port): the base then opens "/rcp_tunnel".
        out.tunnel = u.substr(0, tunnel_path_start(u));
    }
    if (coder == 0) coder = 1;
    if (line == 0) line = 1;
    // Both numbers are stored as single bytes in the entry and printed as two hex digits in the
    // media tunnel request.
    if (coder < 1 || coder > 255 || line < 1 || line > 255) {
        cvn::log::ilog_error("RCP+: coder %d or line %d outside 1..255", coder, line);
        return false;
    }
    out.coder = coder;
    out.line = line;
    return true;
}

// Fills one 32-byte entry of the connect primitive. The descriptor starts at byte 8 and the coder
// follows at byte 16, so the descriptor must not exceed 8 bytes or its end is overwritten. For
// H.264 bytes 24 and 25 become 0x00 and 0x40.
void CVN_RCPRTPStreamer::build_entry(std::uint8_t* e, bool audio, const MEDIADESCRIPTOR& d, int coder, int line,
                                     int coding) {
    std::memset(e, 0, 32);
    e[1] = audio ? 2 : 1;
    std::memcpy(e + 8, &d, sizeof d);
    e[16] = audio ? 0 : static_cast<std::uint8_t>(coder);
    e[17] = static_cast<std::uint8_t>(line);
    if (audio) {
        e[25] = 0x01;
    } else {
        cvn::put_be16(e + 24, static_cast<std::uint16_t>(coding));
        e[27] = 0x0F;
        e[30] = 0x5A;
    }
}

// Chooses how the device is to send one medium: 3 and above is the HTTP tunnel, 2 is multicast, 0
// and 1 are unicast. Only unicast needs a socket now, because the entry must name the local port
// the device sends to.
bool CVN_RCPRTPStreamer::_configentry(std::uint8_t* entry, bool audio, std::uint16_t transport, int coding) {
    MEDIADESCRIPTOR d{};
    d.reserved = audio ? 0 : 2;
    if (transport >= 3) {
        d.transport = 4;
    } else {
        d.transport = 1;
        if (transport & 2) {
            d.address[0] = 224;
        } else {
            auto udp = std::make_shared<CVN_UDPClient>();
            int port = kFirstUdpPort, rc = -3;
            // Only the result -3 moves on to the next port; any other ends the search, so port
            // still names the one tried last. An abort during the search leaves rc at -3 and fails
            // below.
            for (; port <= 65535 && !_abort(); ++port) {
                rc = udp->Connect(host().c_str(), port, 30000, nullptr);
                if (rc != -3) break;
            }
            if (rc != 0) {
                cvn::log::ilog_error("RCP+: no local UDP port for the %s media", audio ? "audio" : "video");
                return false;
            }
            cvn::put_be16(d.port, static_cast<std::uint16_t>(port));
            // The socket is kept from here on, since closing it would give up the port the entry
            // announces. The media thread picks it up later.
            std::lock_guard lk(m_mediaLock);
            (audio ? m_audioClient : m_videoClient) = udp;
        }
    }
    build_entry(entry, audio, d, m_coder, m_line, coding);
    return true;
}

// Runs on the command channel's reader thread. The first session message counts, and later ones
// are ignored until _stopmedia sets the session back to 0.
void CVN_RCPRTPStreamer::_rcpmsgcallback(void* user, RCPPHEADER* h, unsigned char*) {
    auto* self = static_cast<CVN_RCPRTPStreamer*>(user);
    if (h->tag != RCP_SESSION || h->payloadlength < 16) return;
    std::lock_guard lk(self->m_sessionLock);
    if (self->m_session != 0) return;
    self->m_session = h->sessionid;
    self->m_sessionSet = true;
    self->m_sessionCv.notify_all();
}

// Returns 0 on failure, 1 with video alone and 2 with video and audio. An existing connection is
// torn down first.
int CVN_RCPRTPStreamer::ConnectVideo(const char* url, int port, const char* user, const char* password,
                                     int timeoutMs, std::uint16_t transport, std::uint16_t flags) {
    cvn::platform::trace("%lu\tConnect Video 1\n", static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(this)));
    DisconnectVideo();
    // The clients' rule: 0 or less is their default, never "no wait".
    timeoutMs = cvn::net::CVN_EffectiveTimeout(timeoutMs);
    // Raised before the mutex is taken, so a DisconnectVideo on another thread knows there are
    // waits to wake before it queues for the same mutex.
    ++m_inConnect;
    cvn::ScopeExit inConnect([this] { --m_inConnect; });
    std::lock_guard lk(m_connectMutex);
    // The DisconnectVideo above has set this flag; left set, it would end the new connection at
    // its first check.
    m_abortFlag = false;
    const int r = _connectvideo(url, port, user, password, timeoutMs, transport, flags);
    if (r == 0)
        cvn::platform::trace("%lu\tConnect Video 2\n", static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(this)));
    return r;
}

// After an early failure the command channel and sockets stay as they are; the next ConnectVideo,
// DisconnectVideo or the destructor clears them away.
int CVN_RCPRTPStreamer::_connectvideo(const char* url, int port, const char* user, const char* password,
                                      int timeoutMs, std::uint16_t transport, std::uint16_t flags) {
    MediaUrl mu;
    if (!parse_media_url(url, mu)) return 0;
    m_tunnelUrl = mu.tunnel;
    m_coder = mu.coder;
    m_line = mu.line;
    // The base class reports success as 0, the opposite of this method.
    if (Connect(m_tunnelUrl.c_str(), port, user, password, timeoutMs) != 0 || _abort()) return 0;

    const bool audio = flags & 1;
    // Room for the video entry at 0 and the audio entry at 32; only the first 32 bytes are sent
    // when no audio is asked for.
    std::uint8_t entries[64];
    if (!_configentry(entries, false, transport, mu.coding)) return 0;
    if (audio && !_configentry(entries + 32, true, transport, mu.coding)) return 0;
    if (_abort()) return 0;

    // Set before the request, because the session message may arrive before this thread has looked
    // at the reply.
    SetMessageCallBack(&CVN_RCPRTPStreamer::_rcpmsgcallback, this);
    const int sent = SendRCPRequest(RCP_CONNECT_PRIMITIVE, 0x0C, entries, audio ? 64 : 32, false, false, 1, 0, 0);
    if (sent <= 0 || _abort()) return 0;
    RCPPHEADER h{};
    GetLastResponseRCPHdr(&h);
    // An error reply also ends the wait of SendRCPRequest, so the action has to be tested here:
    // only 1 is a plain reply.
    if ((h.action & 0x7F) != 1 || h.payloadlength <= 3) return 0;
    std::vector<std::uint8_t> reply(h.payloadlength);
    GetLastResponsePayload(reply.data(), static_cast<int>(reply.size()));
    m_grant = wire::read_media_entries(reply.data(), static_cast<int>(reply.size()), m_coder);
    m_resolution = m_grant.resolution;
    if (m_grant.videoStatus != 1) {
        cvn::log::ilog_info("RCP+: the device refused the video session (status %d)", m_grant.videoStatus);
        return 0;
    }
    {
        // The message may already be here, in which case the wait returns at once. The media need
        // the session number, so nothing is started without it.
        std::unique_lock sl(m_sessionLock);
        m_sessionCv.wait_for(sl, std::chrono::milliseconds(std::max(0, timeoutMs)),
                             [&] { return m_sessionSet || _abort(); });
        if (!m_sessionSet || _abort()) {
            if (!_abort()) cvn::log::ilog_info("RCP+: no session message within %d ms", timeoutMs);
            return 0;
        }
    }
    bool ok;
    m_mediaSender = 0;
    // The test for 3 and above must come first, as 3 also has the multicast bit (3 & 2 is 2).
    if (transport >= 3) {
        ok = _connect_httpmedia();
    } else if (transport & 2) {
        ok = _connect_udpmulticast();
    } else {
        // Unicast media come from the device, as the RTSP family takes them
        // only from its server.
        m_mediaSender = cvn::net::CVN_SenderFilter::Address(host().c_str());
        _startvideo(false);
        bool haveAudio;
        {
            std::lock_guard ml(m_mediaLock);
            haveAudio = m_audioClient != nullptr;
        }
        // For unicast the grant is not enough: the audio socket exists only if the caller asked
        // for audio and _configentry bound one.
        if (m_grant.audioStatus == 1 && haveAudio) _startaudio(false);
        ok = true;
    }
    // The abort is checked once more, as it may have come while the threads were being started.
    if (!ok || _abort()) {
        // Nothing of a failed connection goes on calling the callback.
        _stopthreads();
        return 0;
    }
    return m_audioStarted ? 2 : 1;
}

// Opens one HTTP connection per granted medium and starts its thread. On failure the video thread
// may already be running; _connectvideo then stops it.
bool CVN_RCPRTPStreamer::_connect_httpmedia() {
    const std::size_t slash = tunnel_path_start(m_tunnelUrl);
    const std::string path = slash == m_tunnelUrl.size() ? "/rcp_tunnel" : m_tunnelUrl.substr(slash);
    const std::size_t at = path.find("rcp_tunnel");
    if (at == std::string::npos) {
        cvn::log::ilog_error("RCP+: the tunnel path holds no rcp_tunnel");
        return false;
    }
    std::uint32_t session;
    {
        std::lock_guard sl(m_sessionLock);
        session = m_session;
    }
    auto request = [&](int medium, int coder) {
        char tail[96];
        std::snprintf(tail, sizeof tail, "media_tunnel/%08x/%02x/%02x/%02x/%02x HTTP/1.0\r\n\r\n", session, medium, 1,
                      m_line, coder);
        return "GET " + path.substr(0, at) + tail;
    };
    // A granted port of 0 means the media use the port of the command channel.
    const int port = m_grant.videoPort ? m_grant.videoPort : this->port();
    auto open = [&](const std::string& text) -> std::shared_ptr<CVN_NetClient> {
        auto c = std::make_shared<CVN_TCPClient>();
        {
            std::lock_guard ml(m_mediaLock);
            if (_abort()) return nullptr;
        }
        if (c->Connect(host().c_str(), port, 30000, nullptr) != 0) return nullptr;
        if (send_all(*c, text.data(), static_cast<int>(text.size())) <= 0) return nullptr;
        return c;
    };
    auto video = open(request(1, m_coder));
    if (!video) {
        cvn::log::ilog_info("RCP+: cannot open the video media tunnel to %s:%d", host().c_str(), port);
        return false;
    }
    {
        // Stored before the thread starts, because _videothread fetches its client from here.
        std::lock_guard ml(m_mediaLock);
        m_videoClient = video;
    }
    _startvideo(true);
    if (m_grant.audioStatus == 1) {
        auto audio = open(request(2, 0));
        if (!audio) {
            cvn::log::ilog_info("RCP+: cannot open the audio media tunnel");
            return false;
        }
        {
            std::lock_guard ml(m_mediaLock);
            m_audioClient = audio;
        }
        _startaudio(true);
    }
    return true;
}

// Joins the groups the device named in its reply, so nothing can be opened before the grant has
// been read.
bool CVN_RCPRTPStreamer::_connect_udpmulticast() {
    if (m_grant.videoAddress.empty() || m_grant.videoAddress == "0.0.0.0" || m_grant.videoPort == 0) {
        cvn::log::ilog_info("RCP+: the device gave no multicast address");
        return false;
    }
    const auto igmp = cvn::platform::reg_get_dword(cvn::platform::HKEY_LOCAL_MACHINE, "software\\corvane\\Sorbin",
                                                   "IGMPMode");
    std::string source;
    // A setting other than 0 passes the device's IPv4 address as the source of the join; a missing
    // setting counts as 0 and joins without one.
    if (igmp.value_or(0) != 0) {
        source = cvn::net::dotted_ipv4(host());
        if (source.empty()) {
            cvn::log::ilog_error("RCP+: the device host does not resolve to an IPv4 source");
            return false;
        }
    }
    auto join = [&](const std::string& address, int port) -> std::shared_ptr<CVN_NetClient> {
        auto c = std::make_shared<CVN_UDPClient>();
        if (c->Connect(address.c_str(), port, 30000, source.empty() ? nullptr : source.c_str()) != 0) return nullptr;
        return c;
    };
    auto video = join(m_grant.videoAddress, m_grant.videoPort);
    if (!video) return false;
    {
        std::lock_guard ml(m_mediaLock);
        m_videoClient = video;
    }
    _startvideo(false);
    if (m_grant.audioStatus == 1) {
        auto audio = join(m_grant.audioAddress, m_grant.audioPort);
        if (!audio) return false;
        {
            std::lock_guard ml(m_mediaLock);
            m_audioClient = audio;
        }
        _startaudio(false);
    }
    return true;
}

// Both flags are reset before the start: a leftover m_videoEnded would end the keep-alive at once,
// and a leftover m_stop the video loop.
void CVN_RCPRTPStreamer::_startvideo(bool tunnel) {
    {
        std::lock_guard lk(m_videoEndLock);
        m_videoEnded = false;
    }
    m_stop = false;
    if (!m_videoThread->start([this, tunnel] { _videothread(tunnel); }, kStack)) {
        cvn::log::ilog_info("RCP+: no video thread for %s", host().c_str());
        std::lock_guard lk(m_videoEndLock);
        m_videoEnded = true;
    }
}

// A thread that does not start is no failure of the connection: m_audioStarted stays false and
// ConnectVideo reports video alone.
void CVN_RCPRTPStreamer::_startaudio(bool tunnel) {
    if (!m_audioThread->start([this, tunnel] { _audiothread(tunnel); }, kStack)) {
        cvn::log::ilog_info("RCP+: no audio thread for %s", host().c_str());
        return;
    }
    m_audioStarted = true;
}

// Receives video until the socket ends or the keep-alive sets m_stop, then reports the end status
// as its last callback.
void CVN_RCPRTPStreamer::_videothread(bool tunnel) {
    // The keep-alive belongs to the video: it starts here and leaves once m_videoEnded is set.
    if (!m_keepaliveThread->start([this] { _keepalive(); }, kStack))
        cvn::log::ilog_info("RCP+: no keep-alive thread for %s", host().c_str());
    std::shared_ptr<CVN_NetClient> client;
    {
        std::lock_guard ml(m_mediaLock);
        client = m_videoClient;
    }
    PacketSource src(*client, tunnel, "video", tunnel ? 0 : m_mediaSender);
    // The first packet with a type other than 97 decides the framing for the whole connection.
    // Type 34 is H.263 in RTP, whose packets go through the cutter; the others are delivered
    // whole, with payload equal to packet.
    bool decided = false, rfc2190 = false;
    wire::H263Cutter h263;
    int r = -1;
    while (!m_stop.load() && (r = src.next()) >= 0) {
        // Over UDP 0 ends the stream. In a tunnel it is an empty frame, which the header check
        // below drops.
        if (r == 0 && !tunnel) break;
        std::uint8_t* pkt = src.data();
        cvn::rtp::Header hdr;
        if (!cvn::rtp::read_header(pkt, r, hdr)) {
            src.drop(r);
            continue;
        }
        // Over UDP the sequence number reaches the callback in host order;
        // tunnel packets stay as they came.
        if (!tunnel) {
            // On a little-endian host the bytes 0x12 0x34 become 0x34 0x12, so a callback must not
            // swap them again for UDP.
            const std::uint16_t seq = hdr.sequence;
            std::memcpy(pkt + 2, &seq, 2);
        }
        if (hdr.payloadtype == 97) continue;
        if (!decided) {
            decided = true;
            rfc2190 = hdr.payloadtype == 34;
        }
        if (!rfc2190) {
            _deliver(1, pkt, pkt, r);
            continue;
        }
        std::uint8_t* payload = nullptr;
        int plen = 0;
        // The cutter keeps its state from packet to packet, and a packet for which it returns
        // false is not delivered.
        if (h263.cut(pkt + hdr.payload, hdr.length, payload, plen)) _deliver(1, pkt, payload, plen);
    }
    const bool stopped = m_stop.load();
    {
        // The end is announced before the last callback, so a slow callback does not keep the
        // keep-alive running.
        std::lock_guard lk(m_videoEndLock);
        m_videoEnded = true;
        m_videoEndCv.notify_all();
        // A UDP socket closed by DisconnectVideo while the thread was between
        // two receives reads as "not connected" (-1), not as the wake-up (0).
        if (!tunnel && m_teardown && !stopped) r = 0;
    }
    // After a stop by the keep-alive the status is -2 for a tunnel and -1 for UDP, whatever the
    // last receive returned.
    _deliver(1, nullptr, nullptr, end_status(tunnel, stopped ? -1 : r, stopped));
}

// Works like the video loop but does not look at m_stop: it ends when its own socket fails or is
// closed. The payload is passed without its RTP header, and packets without payload are dropped.
void CVN_RCPRTPStreamer::_audiothread(bool tunnel) {
    std::shared_ptr<CVN_NetClient> client;
    {
        std::lock_guard ml(m_mediaLock);
        client = m_audioClient;
    }
    PacketSource src(*client, tunnel, "audio", tunnel ? 0 : m_mediaSender);
    int r;
    while ((r = src.next()) >= 0) {
        if (r == 0 && !tunnel) break;
        std::uint8_t* pkt = src.data();
        cvn::rtp::Header hdr;
        if (!cvn::rtp::read_header(pkt, r, hdr) || hdr.length <= 0) {
            src.drop(r);
            continue;
        }
        if (!tunnel) {
            const std::uint16_t seq = hdr.sequence;
            std::memcpy(pkt + 2, &seq, 2);
        }
        _deliver(2, pkt, pkt + hdr.payload, hdr.length);
    }
    {
        // A socket closed by a teardown between two receives counts as the normal end here too.
        std::lock_guard lk(m_videoEndLock);
        if (!tunnel && m_teardown) r = 0;
    }
    _deliver(2, nullptr, nullptr, end_status(tunnel, r, false));
}

void CVN_RCPRTPStreamer::_keepalive() {
    for (;;) {
        {
            std::unique_lock lk(m_videoEndLock);
            // True means the video ended or a teardown began; false means five seconds passed and
            // the next request is due.
            if (m_videoEndCv.wait_for(lk, std::chrono::seconds(5), [&] { return m_videoEnded || m_teardown; })) return;
        }
        std::uint32_t session;
        {
            std::lock_guard sl(m_sessionLock);
            session = m_session;
        }
        // Waits for the device's answer, so a time-out, a failed send or an ended reader comes
        // back negative.
        if (SendRCPRequest(RCP_KEEPALIVE, 0x08, nullptr, 0, false, true, 1, 0, session) < 0) {
            {
                // DisconnectVideo closed the tunnel under it: not the device's doing.
                std::lock_guard lk(m_videoEndLock);
                if (m_teardown) return;
            }
            cvn::log::ilog_info("RCP+: the device did not answer the keep-alive");
            // Set before the socket is closed, so the video thread wakes to find m_stop and
            // reports a lost connection instead of a normal end.
            m_stop = true;
            std::shared_ptr<CVN_NetClient> c;
            {
                std::lock_guard ml(m_mediaLock);
                c = m_videoClient;
            }
            if (c) c->Disconnect();
            return;
        }
    }
}

// Joins the media threads and the command reader, so neither the RTP callback nor the message
// callback may call it.
void CVN_RCPRTPStreamer::DisconnectVideo() {
    // Wake every wait of a ConnectVideo on another thread, then tear down
    // once it has given up.
    m_abortFlag = true;
    if (m_inConnect.load()) {
        {
        // The flag is already set. Taking the lock before notifying means a waiter that has just
        // tested it is asleep by now and gets the wake-up.
        std::lock_guard sl(m_sessionLock);
            m_sessionCv.notify_all();
        }
        // Closing the command socket ends a Connect or a reply wait, which the condition above
        // does not reach.
        _cancel();
        std::lock_guard ml(m_mediaLock);
        if (m_videoClient) m_videoClient->Disconnect();
        if (m_audioClient) m_audioClient->Disconnect();
    }
    // Blocks until the running ConnectVideo has left, so the teardown never meets a half-built
    // connection.
    std::lock_guard lk(m_connectMutex);
    _stopmedia();
}

// The order matters: mark the teardown, tell the device while the channel is open, close the
// channel, stop the threads, and only then clear the session, which the keep-alive still reads.
void CVN_RCPRTPStreamer::_stopmedia() {
    const auto self = static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(this));
    cvn::platform::trace("CVN_RCPRTPStreamer::DisconnectVideo\n");
    cvn::platform::trace("%lu\tGetting In\n", self);
    std::uint32_t session;
    {
        std::lock_guard sl(m_sessionLock);
        session = m_session;
    }
    {
        // Set before the channel closes, so a keep-alive whose request fails through the closing
        // does not take it for a silent device.
        std::lock_guard lk(m_videoEndLock);
        m_teardown = true;
        m_videoEndCv.notify_all();
    }
    if (registered())
        SendRCPRequest(RCP_DISCONNECT_PRIMITIVE, 0x00, nullptr, 0, true, false, 1, 0, session);
    else
        cvn::platform::trace("%lu\tDisconnect Video 1\n", self);
    cvn::platform::trace("%lu\tGetting out\n", self);
    Disconnect();
    _stopthreads();
    {
        std::lock_guard sl(m_sessionLock);
        m_session = 0;
        m_sessionSet = false;
    }
    m_grant = wire::MediaGrant{};
}

// Stops the media but leaves the command channel alone, which is why _connectvideo can use it
// after a failed start.
void CVN_RCPRTPStreamer::_stopthreads() {
    {
        // The threads' ends read as asked for, and the keep-alive stops.
        std::lock_guard lk(m_videoEndLock);
        m_teardown = true;
        m_videoEndCv.notify_all();
    }
    std::shared_ptr<CVN_NetClient> video, audio;
    {
        std::lock_guard ml(m_mediaLock);
        video = m_videoClient;
        audio = m_audioClient;
    }
    // Closing the sockets wakes the threads out of their receives; without it the joins below
    // could wait for a packet that never comes.
    if (video) video->Disconnect();
    if (audio) audio->Disconnect();
    // The video thread is joined first because it starts the keep-alive: once it has ended, no new
    // keep-alive can appear after the join of the old one.
    m_videoThread->join();
    m_keepaliveThread->join();
    m_audioThread->join();
    {
        std::lock_guard ml(m_mediaLock);
        m_videoClient.reset();
        m_audioClient.reset();
    }
    m_audioStarted = false;
    m_mediaSender = 0;
    std::lock_guard lk(m_videoEndLock);
    // Cleared last, when no thread is left to read it; left set, it would end the next
    // connection's keep-alive at once.
    m_teardown = false;
}

}  // namespace rcpplus
