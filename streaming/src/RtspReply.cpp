/*
 * Takes one reply off a connection that may also carry interleaved frames. A read resets the
 * buffer, passes over what precedes the status line, gathers and parses the head, then takes the
 * body if asked. The steps get their bytes through fill(), which appends to m_buf while m_pos
 * marks the first byte not yet consumed. Around a receive that could run too late, fill() arms the
 * waker and disarms it once the receive returns; the waker's thread shares the client pointer, the
 * time and the fired flag with those calls under m_lock.
 */
#include "RtspReply.h"

#include <algorithm>
#include <cstring>

#include <cvnkit/byteio.h>
#include <headerend.h>
#include <cvnkit/platform/trace.h>

#include "text.h"

namespace cvn::tarnel {

using cvn::platform::trace;
using cvn::platform::trace_enabled;

namespace {
// A receive whose own time-out ends it this soon after the deadline needs
// no wake: it would end by itself.
constexpr auto kWakeGrace = std::chrono::milliseconds(100);
constexpr std::size_t kChunk = 4096;

bool is_status_start(std::string_view s) { return istarts_with(s, "RTSP/") || istarts_with(s, "HTTP/"); }
// s could still grow into the start of a status line.
bool may_be_status_start(std::string_view s) {
    // The arguments are the other way round here: the question is whether s is a prefix of the
    // marker, so "RT" passes and "RX" does not.
    return istarts_with(std::string_view("RTSP/"), s) || istarts_with(std::string_view("HTTP/"), s);
}
}  // namespace

// --- RtspReply ------------------------------------------------------------

std::string RtspReply::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (iequals(n, name)) return v;
    return {};
}

std::vector<std::string> RtspReply::all(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers)
        if (iequals(n, name)) out.push_back(v);
    return out;
}

int RtspReply::header_int(std::string_view name) const {
    int v = 0;
    return parse_int(header(name), &v) ? v : 0;
}

void RtspReply::clear() {
    status = 0;
    headers.clear();
    body.clear();
}

// --- ReceiveWaker ---------------------------------------------------------

ReceiveWaker::~ReceiveWaker() {
    {
        // The lock must be given up before the join below, because run() needs it back to leave
        // its wait and see m_stop.
        std::lock_guard l(m_lock);
        m_stop = true;
        m_client = nullptr;
    }
    m_changed.notify_all();
    m_thread.join();
}

void ReceiveWaker::arm(cvn::net::CVN_NetClient* client, Clock::time_point when) {
    {
        std::lock_guard l(m_lock);
        m_client = client;
        m_when = when;
        m_fired = false;
        // Without the thread the receive ends at the connection's own time-out.
        if (!m_thread.joinable() && !m_thread.start([this] { run(); }, 0))
            cvn::platform::trace("RTSP: no thread to end a late receive");
    }
    // The thread may be asleep without a time limit or until an older m_when; either way it has to
    // look again.
    m_changed.notify_all();
}

bool ReceiveWaker::disarm() {
    std::lock_guard l(m_lock);
    // No notify is needed: a thread still waiting for the old time finds no client when it wakes,
    // and goes back to the wait without a limit.
    m_client = nullptr;
    return m_fired;
}

void ReceiveWaker::run() {
    std::unique_lock l(m_lock);
    while (!m_stop) {
        if (!m_client) {
            m_changed.wait(l);
            continue;
        }
        // The clock is compared with m_when again because a new arm() may have moved it while the
        // wait had released the lock.
        if (m_changed.wait_until(l, m_when) == std::cv_status::timeout && m_client && Clock::now() >= m_when) {
            // Under the lock: disarm waits for this call, so the client is
            // never touched once its owner has moved on.
            m_client->Disconnect();
            m_client = nullptr;
            m_fired = true;
        }
    }
}

// --- ReplyReader ----------------------------------------------------------

ReplyReader::ReplyReader(cvn::net::CVN_NetClient& client, int timeoutMs, ReceiveWaker* waker)
    : m_client(client), m_timeoutMs(timeoutMs), m_waker(waker) {}

bool ReplyReader::fill(std::size_t n) {
    using Clock = std::chrono::steady_clock;
    while (m_buf.size() - m_pos < n) {
        auto now = Clock::now();
        if (now >= m_deadline) {
            m_result = m_buf.size() > m_pos ? Incomplete : NoReply;
            return false;
        }
        // The client's receive waits at most the connection's time-out; when
        // that could take it past the deadline, it is woken there.
        bool wake = m_waker && now + std::chrono::milliseconds(m_timeoutMs) > m_deadline + kWakeGrace;
        // With a time-out and deadline of 5000 ms, a receive begun at 1000 could last until 6000,
        // so the wake is set for 5000; one begun at 50 ends by 5050, within the grace, and gets
        // none.
        if (wake) m_waker->arm(&m_client, m_deadline);
        std::size_t at = m_buf.size();
        m_buf.resize(at + kChunk);
        int r = m_client.receive(m_buf.data() + at, static_cast<int>(kChunk));
        m_buf.resize(at + static_cast<std::size_t>(std::max(r, 0)));
        bool woken = wake && m_waker->disarm();
        if (r > 0) continue;
        // A fired wake makes the receive fail, so it is tested ahead of the Closed case: the
        // deadline ended this receive, not the peer.
        if (woken || r == cvn::net::CVN_TCP_TIMEOUT) {
            m_result = m_buf.size() > m_pos ? Incomplete : NoReply;
            if (woken) m_why = "woken at the reply's deadline";
            return false;
        }
        m_receiveResult = r;
        m_result = Closed;
        return false;
    }
    return true;
}

// Interleaved frames ahead of the reply are taken whole; other bytes ahead
// of a status line are noise and skipped, up to a limit.
bool ReplyReader::skip_frames_and_noise() {
    int noise = 0;
    for (;;) {
        if (!fill(1)) return false;
        std::string_view at(m_buf.data() + m_pos, m_buf.size() - m_pos);
        if (at[0] == '$') {
            if (!fill(4)) return false;
            const auto* h = reinterpret_cast<const std::uint8_t*>(m_buf.data() + m_pos);
            int channel = h[1];
            int length = cvn::be16(h + 2);
            if (!fill(4 + static_cast<std::size_t>(length))) return false;
            // Taken afresh from m_buf, because the fill() above may have reallocated it and left h
            // dangling.
            const auto* p = reinterpret_cast<const std::uint8_t*>(m_buf.data() + m_pos + 4);
            if (m_onFrame) {
                m_onFrame(channel, p, length);
            } else {
                ++m_framesDropped;
            }
            m_pos += 4 + static_cast<std::size_t>(length);
            continue;
        }
        std::size_t n = std::min<std::size_t>(at.size(), 5);
        if (n == 5 && is_status_start(at)) return true;
        // Fewer than five bytes that still match, such as "RTS", wait for more; otherwise one byte
        // is given up as noise and the search starts again at the next.
        if (n < 5 && may_be_status_start(at.substr(0, n))) {
            if (!fill(5)) return false;
            continue;
        }
        ++m_pos;
        if (++noise > kMaxNoise) {
            m_why = "no status line";
            m_result = Bad;
            return false;
        }
    }
}

ReplyReader::Result ReplyReader::read(RtspReply& out, bool withBody) {
    return read(out, withBody, std::chrono::steady_clock::now() + std::chrono::milliseconds(m_timeoutMs));
}

ReplyReader::Result ReplyReader::read(RtspReply& out, bool withBody, std::chrono::steady_clock::time_point deadline) {
    out.clear();
    m_buf.clear();
    m_pos = 0;
    m_result = Ok;
    m_why.clear();
    m_tooLarge = false;
    m_deadline = deadline;
    if (!skip_frames_and_noise()) return m_result;
    // Drop what went before the status line, so the offsets below count
    // from it.
    m_buf.erase(0, m_pos);
    m_pos = 0;

    std::size_t headLength = std::string::npos;
    std::size_t scanned = 0;
    for (;;) {
        headLength = find_header_end(m_buf, scanned, &scanned);
        if (headLength != std::string::npos) break;
        if (m_buf.size() > static_cast<std::size_t>(kMaxHeader)) {
            m_why = "header too long";
            m_result = Bad;
            return Bad;
        }
        // m_pos is 0 here, so this asks for at least one byte more than is held, which forces
        // another receive.
        if (!fill(m_buf.size() + 1)) return m_result;
    }
    // One chunk can bring the header end in beyond the limit: with 8000 bytes held, 4096 more may
    // put it at 9000, and the loop then breaks before its own size check.
    if (headLength > static_cast<std::size_t>(kMaxHeader)) {
        m_why = "header too long";
        return m_result = Bad;
    }
    std::string_view head(m_buf.data(), headLength);
    std::size_t lineEnd = head.find('\n');
    std::string_view statusLine = head.substr(0, lineEnd);
    std::size_t sp = statusLine.find(' ');
    if (sp == std::string_view::npos || !parse_int(statusLine.substr(sp + 1), &out.status)) {
        m_why = "unreadable status line";
        return m_result = Bad;
    }
    // The first pass drops the status line. The blank line has no colon and is skipped; the split
    // is at the first colon, so a URL in a value stays whole.
    while (lineEnd != std::string_view::npos) {
        head.remove_prefix(lineEnd + 1);
        lineEnd = head.find('\n');
        std::string_view line = trim(head.substr(0, lineEnd));
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) continue;
        // Copied, since the views point into m_buf and reading the body may move it.
        out.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    }
    m_pos = headLength;

    if (withBody) {
        std::string lengthText = out.header("Content-Length");
        int length = 0;
        // An absent header leaves length at 0, and the body is then empty without another receive.
        if (!lengthText.empty() && (!parse_int(lengthText, &length) || length < 0)) {
            m_why = "bad Content-Length";
            return m_result = Bad;
        }
        if (length > kMaxBody) {
            // Kept as a limit: no camera's description comes near it.
            m_tooLarge = true;
            m_announced = length;
            m_why = "a body of " + std::to_string(length) + " bytes is above the " + std::to_string(kMaxBody) +
                    "-byte limit";
            return m_result = Bad;
        }
        if (!fill(static_cast<std::size_t>(length))) {
            // With the head consumed and no body byte here yet, fill() finds nothing past m_pos
            // and reports NoReply, although part of the reply has been read.
            m_result = m_result == NoReply ? Incomplete : m_result;
            return m_result;
        }
        out.body.assign(m_buf, m_pos, static_cast<std::size_t>(length));
        m_pos += static_cast<std::size_t>(length);
    }
    // The next reader (the next reply, or the interleaved receiver) gets the rest.
    if (m_pos < m_buf.size()) m_client.setbuff(m_buf.data() + m_pos, static_cast<int>(m_buf.size() - m_pos));
    if (m_framesDropped && trace_enabled()) trace("%d interleaved frames ahead of a reply dropped\n", m_framesDropped);
    return Ok;
}

}  // namespace cvn::tarnel
