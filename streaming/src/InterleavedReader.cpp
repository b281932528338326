/*
 * Cuts one byte stream, in which '$' frames and RTSP replies alternate, into frames that next()
 * hands out one per call. Received bytes lie in m_buf between m_pos and m_end; ensure fills that
 * window, skip empties it. When the bytes at m_pos are neither a usable frame header nor a reply,
 * next() sets m_resync and resynchronise searches for the next plausible header. A frame handed
 * out points into m_buf, so it must be used before next() is called again.
 */
#include "InterleavedReader.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include <cvnkit/byteio.h>
#include <headerend.h>
#include <cvnkit/platform/trace.h>
#include <rtpheader.h>

#include "text.h"

namespace cvn::tarnel {

namespace {
constexpr int kBufferSize = 64 * 1024;
using cvn::platform::trace;
using cvn::platform::trace_enabled;
}  // namespace

InterleavedReader::InterleavedReader(ByteSource& source, const InterleavedLayout& layout,
                                     InterleavedFraming framing)
    : m_source(source), m_layout(layout), m_framing(framing), m_buf(kBufferSize) {}

// Makes n bytes from m_pos available; > 0 when they are, else the failing
// receive result.
int InterleavedReader::ensure(int n) {
    if (m_end - m_pos >= n) return 1;
    // The bytes move to the front only when n cannot fit behind m_pos: at m_pos 65000, 536 bytes
    // of room remain, so ensure(1000) moves them. Pointers into m_buf taken before the call are
    // stale afterwards.
    if (kBufferSize - m_pos < n) {
        std::memmove(m_buf.data(), m_buf.data() + m_pos, static_cast<std::size_t>(m_end - m_pos));
        m_end -= m_pos;
        m_pos = 0;
    }
    while (m_end - m_pos < n) {
        // Asks for all the free room, not just the missing bytes, so one receive can bring several
        // frames.
        int r = m_source.receive(m_buf.data() + m_end, kBufferSize - m_end);
        if (r <= 0) return r == 0 ? -1 : r;
        m_bytes += r;
        m_end += std::min(r, kBufferSize - m_end);
    }
    return 1;
}

// Drops n bytes, reading them first when they have not arrived.
int InterleavedReader::skip(int n) {
    while (n > 0) {
        if (m_pos == m_end) {
            // Nothing is buffered here, so restarting at 0 gives the read the whole buffer without
            // a move. skip(100) with 30 bytes buffered drops those, then reads on and drops 70
            // more.
            m_pos = m_end = 0;
            int r = ensure(1);
            if (r <= 0) return r;
        }
        int take = std::min(n, m_end - m_pos);
        m_pos += take;
        n -= take;
    }
    return 1;
}

InterleavedReader::Result InterleavedReader::fail(int rc) {
    m_receiveResult = rc;
    return ReceiveFailed;
}

InterleavedReader::Result InterleavedReader::refuse(Result r, std::string why) {
    m_refusal = std::move(why);
    return r;
}

InterleavedReader::Result InterleavedReader::next() {
    for (;;) {
        if (m_resync) {
            Result r = resynchronise();
            // Frame here means only that m_pos stands on something readable; the header is parsed
            // below. A receive failure leaves m_resync set, so the next call goes on searching.
            if (r != Frame) return r;
        }
        int rc = ensure(4);
        if (rc <= 0) return fail(rc);
        const std::uint8_t* h = m_buf.data() + m_pos;
        const bool cisco = m_framing == InterleavedFraming::kCisco;
        // Taken and cleared together: the tolerance for an unknown channel covers just the one
        // header that the search has settled on.
        const bool resynchronised = std::exchange(m_resynchronised, false);
        if (h[0] == '$') {
            int ch = h[1];
            // The length is big-endian and excludes the 4 header bytes: 24 00 05 DC is channel 0
            // with 1500 bytes.
            int len = be16(h + 2);
            if (len > kMaxFrame) {
                if (trace_enabled()) trace("Suspicious PayloadLen %d\n", len);
                return refuse(BadLength, "interleaved frame of " + std::to_string(len) + " bytes on channel " +
                                             std::to_string(ch) + " is above the " + std::to_string(kMaxFrame) +
                                             "-byte limit");
            }
            if (!in_range(ch) && !(cisco && resynchronised)) {
                // With highest at 1 and no audio channel, frames on channel 2 are dropped whole
                // and synchronisation is kept; channel 3 counts as a lost header.
                if (!cisco && m_layout.audioChannel < 0 && ch == m_layout.highest + 1) {
                    // Audio the server sends although we did not set it up.
                    rc = skip(4 + len);
                    if (rc <= 0) return fail(rc);
                    continue;
                }
                if (trace_enabled()) trace("Suspicious tunnelid 1\n");
                // m_pos stays on this '$', so the search judges it again. Under kCisco it is
                // accepted there if its length is plausible; otherwise the search moves one byte
                // on.
                m_strict = true;
                m_resync = true;
                continue;
            }
            rc = ensure(4 + len);
            if (rc <= 0) return fail(rc);
            // Computed from m_buf again because ensure may have moved the bytes under h. m_pos
            // advances only now that the whole frame is present.
            m_frame = m_buf.data() + m_pos + 4;
            m_length = len;
            m_channel = ch;
            m_pos += 4 + len;
            // The mask demands version 2 and no CSRC entries, and ignores the padding and
            // extension bits: 0x90 passes, 0x81 does not.
            bool rtpHeader = len >= cvn::rtp::kHeaderSize && (m_frame[0] & 0xCF) == 0x80;
            if (media_channel(ch)) {
                if (m_strict) {
                    if (!rtpHeader)
                        return refuse(StrictCheck, "no RTP header after a lost interleaved frame header");
                    // Compared before the source is learned below, so the first frame on a channel
                    // has nothing to contradict. Payload bytes mistaken for a header would rarely
                    // carry the known SSRC.
                    if (m_ssrcKnown[ch] && cvn::be32(m_frame + 8) != m_ssrc[ch])
                        return refuse(StrictCheck, "another RTP source after a lost interleaved frame header");
                } else if (!rtpHeader && trace_enabled()) {
                    trace("Break\n");
                }
            }
            if (len >= cvn::rtp::kHeaderSize && !m_ssrcKnown[ch]) {
                m_ssrcKnown[ch] = true;
                m_ssrc[ch] = cvn::be32(m_frame + 8);
            }
            ++m_frames;
            return Frame;
        }
        if (std::memcmp(h, "RTSP", 4) == 0) {
            if (cisco) {
                // A reply (to a keep-alive): the scan for the next '$'
                // steps over it unread.
                ++m_replies;
                if (m_onReply) m_onReply(0);
                // Steps off the 'R' and searches without setting m_strict: a reply is expected
                // here and is no sign of lost data.
                ++m_pos;
                m_resync = true;
                continue;
            }
            // Header and announced body are gone: the next byte starts a frame.
            Result r = consume_reply();
            if (r != Frame) return r;
            continue;
        }
        if (trace_enabled()) trace("RTP/RTSP sequence error\n");
        m_strict = true;
        m_resync = true;
    }
}

// Leaves m_pos on a plausible frame header: '$', a channel in range and a
// length of 16 to 16383 (shorter frames are dropped with their payload), or
// on the start of an RTSP reply, which is no garbage either.
InterleavedReader::Result InterleavedReader::resynchronise() {
    const bool cisco = m_framing == InterleavedFraming::kCisco;
    int scanned = 0;
    for (;;) {
        while (m_pos < m_end && m_buf[m_pos] != '$' && (cisco || m_buf[m_pos] != 'R')) {
            ++m_pos;
            if (++scanned > kResyncLimit) {
                if (trace_enabled()) trace("Unable to find header\n");
                return refuse(NoHeader, "no interleaved frame header within " + std::to_string(kResyncLimit) +
                                            " bytes");
            }
        }
        int rc = ensure(4);
        if (rc <= 0) return fail(rc);
        if (!cisco && std::memcmp(m_buf.data() + m_pos, "RTSP", 4) == 0) {
            m_resync = false;
            return Frame;
        }
        // Reached on an 'R' that does not begin "RTSP", or when the window had run empty and
        // ensure brought in new bytes that were not yet looked at.
        if (m_buf[m_pos] != '$') {
            ++m_pos;
            ++scanned;
            continue;
        }
        int ch = m_buf[m_pos + 1];
        int len = be16(m_buf.data() + m_pos + 2);
        if (len < 16) {
            // The payload counts towards the limit as well: a frame of length 8 adds 12, so a run
            // of short frames cannot prolong the search endlessly.
            scanned += 4 + len;
            rc = skip(4 + len);
            if (rc <= 0) return fail(rc);
        } else if (len < kMaxFrame && (in_range(ch) || cisco)) {
            if (!in_range(ch) && trace_enabled()) trace("Suspicious tunnelid 2\n");
            m_resync = false;
            m_resynchronised = true;
            return Frame;
        } else {
            ++m_pos;
            ++scanned;
        }
        if (scanned > kResyncLimit) {
            if (trace_enabled()) trace("Unable to find header\n");
            return refuse(NoHeader, "no interleaved frame header within " + std::to_string(kResyncLimit) +
                                        " bytes");
        }
    }
}

// An RTSP reply between frames (the answer to a keep-alive): its header and
// any body it announces are dropped; only 200 lets the stream go on.
InterleavedReader::Result InterleavedReader::consume_reply() {
    // The head ends at its empty line, after CR LF or bare LF line ends
    // alike, as the replies read at set-up do.
    std::size_t headLength = std::string_view::npos;
    // Counted from m_pos, not from the buffer's start, so it still holds after ensure has moved
    // the bytes.
    std::size_t scanned = 0;
    for (;;) {
        std::string_view at(reinterpret_cast<const char*>(m_buf.data() + m_pos),
                            static_cast<std::size_t>(std::min(m_end - m_pos, kMaxReplyHeader)));
        headLength = find_header_end(at, scanned, &scanned);
        if (headLength != std::string_view::npos) break;
        if (m_end - m_pos >= kMaxReplyHeader) {
            if (trace_enabled()) trace("RTSP reply header too long\n");
            return refuse(BadReply, "RTSP reply header between frames is above the " +
                                        std::to_string(kMaxReplyHeader) + "-byte limit");
        }
        // One byte more than is buffered forces a receive: with 120 bytes present it asks for 121
        // and takes whatever arrives.
        int rc = ensure(m_end - m_pos + 1);
        if (rc <= 0) return fail(rc);
    }
    std::string_view header(reinterpret_cast<const char*>(m_buf.data() + m_pos), headLength);
    m_replyStatus = 0;
    std::size_t sp = header.find(' ');
    if (sp != std::string_view::npos) parse_int(header.substr(sp + 1), &m_replyStatus);
    ++m_replies;
    // Called before the status is judged, so the callback learns of refused replies too. The
    // status is the number after the first space, 200 in "RTSP/1.0 200 OK", and 0 when there is no
    // space.
    if (m_onReply) m_onReply(m_replyStatus);
    if (m_replyStatus != 200) {
        if (trace_enabled()) trace("Wrong RTSP response code\n");
        return refuse(BadReply, "RTSP reply " + std::to_string(m_replyStatus) + " to a keep-alive");
    }
    int body = 0;
    // Starts at the first line feed, which passes over the status line. The first Content-Length
    // decides; without one, body stays 0 and skip returns at once.
    for (std::size_t line = header.find('\n'); line != std::string_view::npos; line = header.find('\n', line + 1)) {
        std::string_view rest = header.substr(line + 1);
        if (!istarts_with(rest, "content-length:")) continue;
        if (!parse_int(rest.substr(15), &body) || body < 0 || body > kMaxReplyBody) {
            if (trace_enabled()) trace("Bad Content-Length in RTSP reply\n");
            return refuse(BadReply, body > kMaxReplyBody
                                        ? "RTSP reply body of " + std::to_string(body) +
                                              " bytes between frames is above the " +
                                              std::to_string(kMaxReplyBody) + "-byte limit"
                                        : std::string("bad Content-Length in an RTSP reply between frames"));
        }
        break;
    }
    m_pos += static_cast<int>(headLength);
    int rc = skip(body);
    if (rc <= 0) return fail(rc);
    return Frame;
}

}  // namespace cvn::tarnel
