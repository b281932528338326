// RCP+ client: the command channel through an HTTP tunnel (one TCP
// connection to the device's web port that carries RCP+ frames both ways
// after a single GET) and the media streamer that asks the device for a
// media session and receives its RTP packets over a media tunnel, UDP
// unicast or UDP multicast.
//
// Wire frame: 0x03 0x00, a 16-bit big-endian frame length (prefix, header
// and payload), the 16-byte RCPPHEADER, the payload. Headers handed to
// callers carry tag, client id, session id and payload length in host
// order; the numeric descriptor stays as it came from the wire.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace cvn::net {
class CVN_NetClient;
class CVN_TCPClient;
}  // namespace cvn::net
namespace cvn::platform {
class Thread;
}  // namespace cvn::platform

namespace rcpplus {

#pragma pack(push, 1)
struct RCPPHEADER {
    std::uint16_t tag;
    std::uint8_t datatype;
    std::uint8_t rw;         // 0x30 read, 0x31 write
    std::uint8_t action;     // low 7 bits: 0 request, 1 reply, 2 message; bit 7: more fragments follow
    std::uint8_t reserved;
    std::uint16_t clientid;
    std::uint32_t sessionid;
    std::uint16_t numdesc;   // as on the wire
    std::uint16_t payloadlength;
};
static_assert(sizeof(RCPPHEADER) == 16);

struct MEDIADESCRIPTOR {
    std::uint8_t transport;  // 1 RTP over UDP, 4 TCP media tunnel
    std::uint8_t reserved;   // 2 in the video entry, 0 in the audio entry
    std::uint8_t port[2];    // big-endian
    std::uint8_t address[4];
};
static_assert(sizeof(MEDIADESCRIPTOR) == 8);
#pragma pack(pop)

// Called on the reader thread; header and payload are valid only during the call.
using RCPMSGCALLBACK = void (*)(void* user, RCPPHEADER* header, unsigned char* payload);
// Called on the media threads (1 video, 2 audio). The last call of a thread
// passes null pointers and its end status as length: 0 ended, -1 error,
// -2 stopped or closed by the device.
using RTPCALLBACK = void (*)(void* user, unsigned char* packet, unsigned char* payload, int length, int media);

inline constexpr int kFramePrefix = 4;
inline constexpr int kFrameHeader = 20;                  // prefix + RCPPHEADER
inline constexpr int kMaxPayload = 0xFFFF - kFrameHeader;  // what the 16-bit frame length can carry
inline constexpr int kFrameBuffer = 65536;
inline constexpr int kMaxReply = 1 << 20;                // reassembled reply cap
inline constexpr int kMaxCredential = 255;

// Tags this library speaks itself.
enum : std::uint16_t {
    RCP_REG = 0xFF00,
    RCP_UNREG = 0xFF01,
    RCP_RENEW = 0xFF03,
    RCP_CONNECT_PRIMITIVE = 0xFF0C,
    RCP_DISCONNECT_PRIMITIVE = 0xFF0D,
    RCP_KEEPALIVE = 0xFFC2,
    RCP_SESSION = 0xFFCC,
};

// ConnectVideo's transport codes.
enum : std::uint16_t {
    RCP_TRANSPORT_UDP = 1,
    RCP_TRANSPORT_MULTICAST = 2,
    RCP_TRANSPORT_TUNNEL = 4,  // 3 or more
};

namespace wire {

// One frame for the wire; false (nothing built) when the payload does not
// fit the 16-bit frame length or is negative.
bool build_frame(std::vector<std::uint8_t>& out, const RCPPHEADER& host, const void* payload, int length);
// The header of a frame body (frame without its prefix) in host order
// (numeric descriptor kept as on the wire).
RCPPHEADER read_header(const std::uint8_t* p);

// Reads frames from a byte source into a 65536-byte heap buffer. Frames of
// length 0 are skipped; 1 to 19 are read and dropped; a header whose payload
// length reaches past its frame is dropped.
class FrameReader {
public:
    // read(buffer, size) with size > 0: bytes read, or 0 or less (-100 time-out).
    using Source = int (*)(void* ctx, void* buffer, int size);
    FrameReader(Source source, void* ctx);
    // 1 a frame is ready (header(), payload()); a result of 0 or less is the
    // receive result that ended the reading.
    int next();
    const RCPPHEADER& header() const { return m_header; }
    std::uint8_t* payload() { return m_buf.get() + kFrameHeader; }
    int dropped() const { return m_dropped; }

private:
    int fill(int at, int n, bool retryTimeout);
    Source m_source;
    void* m_ctx;
    std::unique_ptr<std::uint8_t[]> m_buf;
    RCPPHEADER m_header{};
    int m_dropped = 0;
};

// Reassembles one reply from its fragments (first header and all payloads).
class ReplyAssembler {
public:
    enum Result { kMore, kComplete, kOverflow };
    void reset();
    Result add(const RCPPHEADER& h, const std::uint8_t* payload);
    // The kept header, its payload length the total of all fragments.
    const RCPPHEADER& header() const { return m_header; }
    const std::vector<std::uint8_t>& payload() const { return m_payload; }
    int collected() const { return static_cast<int>(m_payload.size()) + 16; }

private:
    RCPPHEADER m_header{};
    std::vector<std::uint8_t> m_payload;
    bool m_first = true;
};

// H.263 after RFC 2190 (mode A 4 header bytes, mode B 8, mode C 12): cuts
// the payload header and merges a byte that the sender split between two
// packets (EBIT of one, SBIT of the next) into the start of the later one.
class H263Cutter {
public:
    // payload, length: the RTP payload (in place, modified). False when no
    // bytes remain to deliver.
    bool cut(std::uint8_t* payload, int length, std::uint8_t*& out, int& outLength);

private:
    std::uint8_t m_kept = 0xFF;
};

// What a reply to the connect primitive grants.
struct MediaGrant {
    int videoStatus = 0, audioStatus = 0;
    int videoPort = 0, audioPort = 0;
    std::string videoAddress, audioAddress;
    int resolution = 0;
};
// Reads the 32-byte entries of a connect-primitive reply.
MediaGrant read_media_entries(const std::uint8_t* payload, int length, int coder);

}  // namespace wire

class CVN_RCPCLient {
public:
    CVN_RCPCLient();
    virtual ~CVN_RCPCLient();
    CVN_RCPCLient(const CVN_RCPCLient&) = delete;
    CVN_RCPCLient& operator=(const CVN_RCPCLient&) = delete;

    // 0 registered, 1 on any failure. Disconnect from another thread makes
    // it return 1 soon.
    int Connect(const char* url, int port, const char* user, const char* password, int timeoutMs);
    void Disconnect();
    // Bytes written when the frame went out (and, unless noWait, its reply
    // came); 0 not connected; -1 payload too large; -2 reader ended, no reply
    // within the time-out or a reply beyond the reassembly cap.
    int SendRCPRequest(std::uint16_t tag, std::uint8_t datatype, const void* payload, int length, bool noWait,
                       bool read, std::uint16_t numdesc, std::uint8_t action, std::uint32_t session);
    void GetLastResponseRCPHdr(RCPPHEADER* out);
    void GetLastResponsePayload(void* buffer, int size);
    // Payload bytes of the last reply, all fragments: the header's 16-bit
    // length holds only the low 16 bits of a reassembled reply.
    int GetLastResponseLength();
    void SetMessageCallBack(RCPMSGCALLBACK callback, void* user);

    int registered() const { return m_registered.load(); }
    std::uint16_t clientid() const { return m_clientid.load(); }
    // The last awaited request (or Connect's registration) ended because no
    // reply came within the time-out while the tunnel stayed up.
    bool timedout() const { return m_timedout.load(); }

protected:
    const std::string& host() const { return m_host; }
    int port() const { return m_port; }
    int timeout() const { return m_timeout; }
    // Makes a Connect or request running on another thread give up soon:
    // sets the cancel flag and shuts the tunnel down.
    void _cancel();

private:
    int _send(const std::uint8_t* data, int length);
    void _responsethread(std::shared_ptr<cvn::net::CVN_TCPClient> conn);
    void _dispatchmsg(const RCPPHEADER& h, std::uint8_t* payload);
    std::shared_ptr<cvn::net::CVN_TCPClient> _conn();

    std::mutex m_lifeLock;  // connection pointer, reader thread, cancel flag
    std::shared_ptr<cvn::net::CVN_TCPClient> m_conn;
    const std::unique_ptr<cvn::platform::Thread> m_reader;  // joined by Disconnect
    bool m_cancel = false;

    std::atomic<std::uint16_t> m_clientid{0};
    std::atomic<int> m_registered{0};
    std::atomic<bool> m_timedout{false};

    std::mutex m_cbLock;
    RCPMSGCALLBACK m_msgcb = nullptr;
    void* m_msguser = nullptr;

    std::recursive_mutex m_requestLock;
    std::mutex m_sendLock;

    // Reply state, guarded by m_replyLock.
    std::mutex m_replyLock;
    std::condition_variable m_replyCv;
    std::uint16_t m_awaited = 0;
    bool m_replyDone = false, m_replyFailed = false, m_readerEnded = true;
    wire::ReplyAssembler m_reply;
    RCPPHEADER m_lastHeader{};
    std::vector<std::uint8_t> m_lastPayload;

    std::atomic<int> m_timeout{0};
    std::atomic<int> m_connecting{0};  // Connect calls in progress
    std::string m_host;
    int m_port = 0;
};

class CVN_RCPRTPStreamer : public CVN_RCPCLient {
public:
    CVN_RCPRTPStreamer();
    ~CVN_RCPRTPStreamer() override;

    // transport: 1 UDP unicast, 2 UDP multicast, 3 or more media tunnel;
    // flags bit 0 asks for audio. 0 failure, 1 video runs, 2 video and audio.
    int ConnectVideo(const char* url, int port, const char* user, const char* password, int timeoutMs,
                     std::uint16_t transport, std::uint16_t flags);
    // Safe while ConnectVideo runs on another thread.
    void DisconnectVideo();
    void SetRTPCallback(RTPCALLBACK callback, void* user);
    int GetVideoResolution() const { return m_resolution; }

    // Parsed from a media URL: the tunnel URL and the coding, coder and line;
    // false when coder or line lies outside 1..255.
    struct MediaUrl {
        std::string tunnel;
        int coding = 0;
        int coder = 1, line = 1;
    };
    static bool parse_media_url(const char* url, MediaUrl& out);
    // The 32-byte connect-primitive entry.
    static void build_entry(std::uint8_t* e, bool audio, const MEDIADESCRIPTOR& d, int coder, int line, int coding);

    // The local UDP port search for unicast media starts here.
    static constexpr int kFirstUdpPort = 2001;

private:
    struct Media;
    static void _rcpmsgcallback(void* user, RCPPHEADER* h, unsigned char* payload);
    bool _abort() const { return m_abortFlag.load(); }
    int _connectvideo(const char* url, int port, const char* user, const char* password, int timeoutMs,
                      std::uint16_t transport, std::uint16_t flags);
    bool _configentry(std::uint8_t* entry, bool audio, std::uint16_t transport, int coding);
    bool _connect_httpmedia();
    bool _connect_udpmulticast();
    void _startvideo(bool tunnel);
    void _startaudio(bool tunnel);
    void _videothread(bool tunnel);
    void _audiothread(bool tunnel);
    void _keepalive();
    void _deliver(int media, unsigned char* packet, unsigned char* payload, int length);
    void _stopmedia();
    // Ends the media threads and releases their clients (a media step that
    // failed after a thread started, and DisconnectVideo).
    void _stopthreads();

    std::mutex m_connectMutex;  // ConnectVideo, DisconnectVideo's teardown, destructor
    std::atomic<bool> m_abortFlag{false};
    std::atomic<int> m_inConnect{0};  // ConnectVideo calls past their own DisconnectVideo

    std::mutex m_sessionLock;
    std::condition_variable m_sessionCv;
    bool m_sessionSet = false;
    std::uint32_t m_session = 0;

    std::mutex m_mediaLock;  // the media client pointers
    std::shared_ptr<cvn::net::CVN_NetClient> m_videoClient, m_audioClient;

    std::string m_tunnelUrl;
    int m_coder = 1, m_line = 1;
    wire::MediaGrant m_grant;
    int m_resolution = 0;
    bool m_audioStarted = false;
    std::atomic<bool> m_stop{false};
    // UDP unicast media are taken only from the device (IPv4, network
    // order); 0 for multicast and the tunnel.
    std::uint32_t m_mediaSender = 0;

    std::mutex m_videoEndLock;
    std::condition_variable m_videoEndCv;
    bool m_videoEnded = true;
    bool m_teardown = false;  // DisconnectVideo is stopping the media threads
    // Joined by _stopthreads.
    const std::unique_ptr<cvn::platform::Thread> m_videoThread, m_audioThread, m_keepaliveThread;

    std::mutex m_cbLock;
    RTPCALLBACK m_rtpcb;
    void* m_rtpuser = nullptr;
};

}  // namespace rcpplus
