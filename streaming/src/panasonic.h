// What the three Panasonic streamers share: the camera's CGI commands (one
// HTTP/1.0 GET per connection, Basic authorization when a user is set), the
// UID the camera hands out and every later command quotes, and the length of
// the RTP header in front of the payload the data callbacks receive.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <cvnkit/wirrel.h>

#include <cvnkit/tarnel.h>

namespace cvn::tarnel {

class CVN_Tarnel;

// One receive thread's copy of what it delivers to, taken when the thread
// starts: later callback changes do not reach a running stream.
struct _mjpgthreadinfo {
    int media = MEDIA_VIDEO;
    cvn::net::CVN_NetClient* client = nullptr;
    DataRecivedCallback callback = nullptr;
    StreamControlCallback control = nullptr;
    void* context = nullptr;
    void* controlContext = nullptr;
    CVN_Tarnel* owner = nullptr;
};

namespace panasonic {

inline constexpr int kDefaultHttpPort = 80;
inline constexpr int kDefaultTimeoutMs = 10000;
inline constexpr int kKeepAliveMs = 30000;
// The UID is looked for in the first 1023 bytes of the getuid body.
inline constexpr int kUidBodyMax = 1023;
// Keep-alive responses: their bodies are read up to this and dropped.
inline constexpr int kKeepAliveBodyMax = 1024;

// Where the commands go, copied from the connection when it is made so
// that threads of an earlier connection never read what a new Connect is
// writing.
struct CommandTarget {
    std::string host;
    int port = kDefaultHttpPort;
    std::string hostHeader;  // value of the Host header
    std::string user;        // empty: no authorization
    std::string password;
    int timeout = kDefaultTimeoutMs;
};

// A target for host and port (0 is 80), the streamer's time-out (0 or less
// is the default one) and credentials; Host names the host alone, or
// "host:port" with withPort.
CommandTarget command_target(const std::string& host, int port, int timeout, const std::string& user,
                             const std::string& password, bool withPort);

struct CommandReply {
    int status = -1;   // -1: no response header
    std::string body;  // at most the bytes asked for
};

// Connects client to the target, sends "GET path HTTP/1.0" and reads the
// response header, then up to maxBody bytes of body (until its last chunk,
// its Content-Length, the peer's close or the time-out); maxBody 0 reads no
// body. The client is
// left connected only with keepOpen, and only after a response header.
CommandReply command(cvn::net::CVN_TCPClient& client, const CommandTarget& target, const std::string& path,
                     int maxBody, bool keepOpen = false);
// Connects and sends the request without reading anything back.
bool send_command(cvn::net::CVN_TCPClient& client, const CommandTarget& target, const std::string& path);

// The UID of a getuid body: at the first "UID", the decimal number behind
// "UID=" (afterFirstEquals: behind the first '=' that follows), written in
// decimal. Leading zeros are not an octal prefix ("UID=010" is 10). Nothing
// when there is no "UID", no digit there, or the number is beyond int.
std::optional<std::string> parse_uid(std::string_view body, bool afterFirstEquals);

// Appends "?UID=<uid>", or "&UID=<uid>" when path already has a query.
std::string with_uid(const std::string& path, const std::string& uid);

// Offset of the RTP payload in a packet of n bytes (RFC 3550 section 5.1:
// 12 + 4 x CSRC count, plus 4 + 4 x the extension's word count when the X
// bit is set). 0 for a packet shorter than 12 bytes (all payload); -1 when
// the header it announces reaches past its end.
int rtp_payload_offset(const std::uint8_t* packet, int n);

// Sets a flag for the scope's lifetime (the "connecting" flags that keep
// Disconnect from sending a stop command for a stream still being made).
class FlagScope {
public:
    explicit FlagScope(std::atomic<bool>& flag) : m_flag(flag) { m_flag = true; }
    ~FlagScope() { m_flag = false; }
    FlagScope(const FlagScope&) = delete;
    FlagScope& operator=(const FlagScope&) = delete;

private:
    std::atomic<bool>& m_flag;
};

// The receive loops' drop lines: one at once, then at most one a second.
class DropLog {
public:
    void dropped(const char* stream, int length);

private:
    std::int64_t m_last = 0;
    int m_unlogged = 0;
};

}  // namespace panasonic
}  // namespace cvn::tarnel
