// Why a connection to a camera failed, as a value: its cause, the address
// that failed (always without credentials) and, for a few causes, a detail
// (the port that was given, the size that was too large).
//
// The layer that finds the cause (the URL check, the TCP client, an RTSP or
// HTTP reply, the ONVIF client) notes it in the calling thread's slot
// (platform/failureslot.h) and writes its one log line from the value; the
// code that started the attempt on that thread takes it afterwards. A later
// note of the same attempt replaces an earlier one: it comes from a layer
// that knows more (a 404 after a connection that worked).
//
// A final cause is one another try cannot change (the URL, the camera's
// answer to these credentials, a name that does not resolve, nothing at
// the port); a passing one may go away (a time-out, a server error).
#pragma once

#include <cstdint>
#include <string>

namespace cvn {

enum class ConnectCause : std::int32_t {
    NoCause = 0,
    // final
    BadUrl = 1,              // detail: the part that is wrong
    BadPort = 2,             // detail: the port as given
    CredentialsRefused = 3,  // sent and refused (401 after them); detail: who, when not the camera
    CredentialsNeeded = 4,   // asked for and none given; detail as above
    NoSuchStream = 5,        // 404 or 410 for the stream
    TransportRefused = 6,    // SETUP of RTP over TCP answered 461 or 400
    UnknownHost = 7,         // the name does not resolve; detail: the name
    ConnectionRefused = 8,   // nothing listens at the port
    ReplyTooLarge = 9,       // detail: what was above which limit
    // passing
    TimedOut = 100,          // detail: what did not come in time
    ServerError = 101,           // detail: the status
    ResolverUnreachable = 102,   // the name could not be looked up now
    Other = 103,                 // detail: what happened
};

struct ConnectFailure {
    ConnectCause cause = ConnectCause::NoCause;
    std::string address;  // shown without credentials
    std::string detail;
    // Whether pictures had been shown on this connection before it failed:
    // then even a final cause is passing (a camera that reboots refuses its
    // port for a while).
    bool afterPictures = false;

    explicit operator bool() const { return cause != ConnectCause::NoCause; }
};

inline bool is_final_cause(ConnectCause c) {
    return c != ConnectCause::NoCause && static_cast<std::int32_t>(c) < 100;
}

// Final: no other try would go better.
inline bool is_final(const ConnectFailure& f) { return is_final_cause(f.cause) && !f.afterPictures; }

// An RTSP or HTTP status other than 200 answering `what` (RFC 2326 §11,
// RFC 9110 §15): 401 after credentials were sent refuses them, without any
// asks for them; 404 and 410 say there is no such stream; 5xx is the
// server's own trouble (passing); any other status is told as it is.
inline ConnectFailure status_failure(int status, bool credentialsSent, std::string address, const std::string& what) {
    ConnectFailure f{ConnectCause::Other, std::move(address), {}};
    if (status == 401)
        f.cause = credentialsSent ? ConnectCause::CredentialsRefused : ConnectCause::CredentialsNeeded;
    else if (status == 404 || status == 410)
        f.cause = ConnectCause::NoSuchStream;
    else if (status >= 500)
        f = {ConnectCause::ServerError, std::move(f.address), std::to_string(status) + " to " + what};
    else
        f.detail = what + " answered " + std::to_string(status);
    return f;
}

// Who refused or asked for credentials: the detail, else the camera.
inline std::string peer(const ConnectFailure& f) { return f.detail.empty() ? "camera" : f.detail; }

// The cause in words, as a user reads it ("bad port 99999").
inline std::string cause_text(const ConnectFailure& f) {
    switch (f.cause) {
    case ConnectCause::NoCause: return "no failure";
    case ConnectCause::BadUrl: return f.detail.empty() ? "not a camera URL" : "not a camera URL: " + f.detail;
    case ConnectCause::BadPort: return "bad port " + f.detail;
    case ConnectCause::CredentialsRefused: return "the " + peer(f) + " refused the credentials";
    case ConnectCause::CredentialsNeeded: return "the " + peer(f) + " asks for a user name and password";
    case ConnectCause::NoSuchStream: return "no such stream on the camera";
    case ConnectCause::TransportRefused: return "the camera refuses RTP over TCP: try rtpu://";
    case ConnectCause::UnknownHost: return f.detail.empty() ? "unknown host" : "unknown host " + f.detail;
    case ConnectCause::ConnectionRefused: return "connection refused";
    case ConnectCause::ReplyTooLarge: return f.detail;
    case ConnectCause::TimedOut: return f.detail.empty() ? "no answer in time" : f.detail;
    case ConnectCause::ServerError: return "the camera answered " + f.detail;
    case ConnectCause::ResolverUnreachable: return "the host name cannot be looked up now";
    case ConnectCause::Other: return f.detail.empty() ? "the connection failed" : f.detail;
    }
    return "the connection failed";
}

// "<address>: <cause>", the one line a log or a user gets.
inline std::string failure_text(const ConnectFailure& f) {
    return f.address.empty() ? cause_text(f) : f.address + ": " + cause_text(f);
}

}  // namespace cvn
