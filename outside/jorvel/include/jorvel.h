// Jorvel: the talk-back audio transmitter. Connect opens an HTTP POST to
// the URL (http://[user[:password]@]host[:port]/path, user and password
// percent-encoded) whose body is the audio stream, announced as
// audio/basic (G.711 mu-law, 8000 Hz); Send appends bytes to that body.
//
// Disconnect may be called from any thread, also while another thread is
// inside Connect or Send: it ends both at once. It is final: a transmitter
// that was disconnected does not connect again (make a new one).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cvn::jorvel {

// Send results besides the byte count.
inline constexpr int JORVEL_DROPPED = -2;  // not sent now (not connected yet, or the peer is not reading): no reconnect needed
inline constexpr int JORVEL_FAILED = -1;   // the connection is gone

class CVN_IJorvel {
public:
    virtual ~CVN_IJorvel() = default;
    // 0 when connected and the request head went out; -1 bad URL, -2 no
    // connection, -3 disconnected meanwhile.
    virtual int Connect(const char* url) = 0;
    // The byte count (>= 0) when sent, JORVEL_DROPPED or JORVEL_FAILED.
    virtual int Send(const void* data, int size) = 0;
    virtual void Disconnect() = 0;
    // User name and password for the next Connect, in place of any in the
    // URL (null or empty user: the URL's own). Kept out of every URL text
    // the caller builds, so they never need encoding and never reach a log.
    virtual void SetCredentials(const char* user, const char* password) = 0;
};

// RFC 3986 section 2.1: the text with every "%" and two hex digits turned
// into that byte; nullopt when a "%" starts no such escape. The decoding of
// a URL's user name and password, for callers that split them off a URL
// themselves (Connect decodes the URL's own).
std::optional<std::string> PercentDecode(std::string_view text);

CVN_IJorvel* CreateJorvel();
// Null is ignored.
void DeleteJorvel(CVN_IJorvel* transmitter);

}  // namespace cvn::jorvel
