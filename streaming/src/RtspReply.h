// Reader of one RTSP (or HTTP) reply on a control connection: status line,
// header lines and the body its Content-Length announces, all within one
// deadline. Interleaved frames (RFC 2326 §10.12) that come ahead of the
// status line are taken off the stream whole and never become part of the
// body; whatever follows the body is handed back to the client unread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <cvnkit/platform/thread.h>
#include <cvnkit/wirrel_clients.h>

namespace cvn::tarnel {

struct RtspReply {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // in order, values trimmed
    std::string body;

    // The first header of that name (any case); empty when absent.
    std::string header(std::string_view name) const;
    // Every header of that name, in order.
    std::vector<std::string> all(std::string_view name) const;
    // The first header's value as a decimal number; 0 when absent or no number.
    int header_int(std::string_view name) const;
    void clear();
};

// Wakes a receive that would run past its reply's deadline: the client's
// own receive time-out is the connection's time-out, not the time left, so
// a receive begun late in the reply is ended by disconnecting the client
// (its reply is lost anyway, and with it the framing of the connection).
// One thread, started on first use, serves every wake of its owner.
class ReceiveWaker {
public:
    using Clock = std::chrono::steady_clock;
    ReceiveWaker() = default;
    ReceiveWaker(const ReceiveWaker&) = delete;
    ReceiveWaker& operator=(const ReceiveWaker&) = delete;
    ~ReceiveWaker();

    // From now until disarm: client->Disconnect() at the given time.
    void arm(cvn::net::CVN_NetClient* client, Clock::time_point when);
    // After it returns, the client is not touched any more. True when the
    // wake had fired.
    bool disarm();

private:
    void run();

    std::mutex m_lock;
    std::condition_variable m_changed;
    cvn::net::CVN_NetClient* m_client = nullptr;
    Clock::time_point m_when{};
    bool m_fired = false;
    bool m_stop = false;
    cvn::platform::Thread m_thread;
};

class ReplyReader {
public:
    enum Result {
        Ok,
        NoReply,     // nothing of a reply arrived in time (the connection is intact)
        Incomplete,  // the deadline passed with the reply half read
        Closed,      // the connection ended (receive result in receive_result())
        Bad,         // no status line, or a header or body over the limits
    };

    static constexpr int kMaxHeader = 8192;
    static constexpr int kMaxBody = 64 * 1024;
    // Bytes ahead of the status line that are no frame header: a stream of
    // anything else is not a server answering.
    static constexpr int kMaxNoise = 16384;

    // timeoutMs: the deadline of the whole reply, and the client's own
    // receive time-out (a receive that could outlast the deadline is woken
    // by waker, when given).
    ReplyReader(cvn::net::CVN_NetClient& client, int timeoutMs, ReceiveWaker* waker = nullptr);

    // Frames ahead of the status line go here (channel, packet, length);
    // without a handler they are dropped.
    void on_frame(std::function<void(int, const std::uint8_t*, int)> f) { m_onFrame = std::move(f); }
    // Reads the body only when asked (an HTTP tunnel's GET answer has none
    // of its own: what follows it is the tunnel), all within the time-out
    // from now, or by the deadline given.
    Result read(RtspReply& out, bool withBody = true);
    Result read(RtspReply& out, bool withBody, std::chrono::steady_clock::time_point deadline);
    int receive_result() const { return m_receiveResult; }
    int frames_dropped() const { return m_framesDropped; }
    // What went wrong, for the caller's log line.
    const char* why() const { return m_why.c_str(); }
    // A body above kMaxBody was announced (why() then gives its size).
    bool too_large() const { return m_tooLarge; }
    int announced_length() const { return m_announced; }

private:
    // Makes at least n bytes available from m_pos; false on a failed or
    // late receive (m_result says which).
    bool fill(std::size_t n);
    bool skip_frames_and_noise();

    cvn::net::CVN_NetClient& m_client;
    int m_timeoutMs;
    ReceiveWaker* m_waker;
    std::chrono::steady_clock::time_point m_deadline;
    std::string m_buf;
    std::size_t m_pos = 0;
    Result m_result = Ok;
    int m_receiveResult = 0;
    int m_framesDropped = 0;
    std::string m_why;
    bool m_tooLarge = false;
    int m_announced = 0;
    std::function<void(int, const std::uint8_t*, int)> m_onFrame;
};

}  // namespace cvn::tarnel
