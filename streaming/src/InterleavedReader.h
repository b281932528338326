// Reader of the RTSP connection once media flow on it: RTP and RTCP framed
// by '$', channel and 16-bit length (RFC 2326 §10.12), with RTSP replies to
// keep-alive requests in between. Lost or foreign framing leads to a
// resynchronisation, and from then on to strict checking of every media
// packet's RTP header and SSRC.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace cvn::tarnel {

// Where the bytes come from; the result codes are those of the TCP client
// (bytes, or -100 time-out, -101 closed by this side, -102 closed by the
// peer, -1 other).
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual int receive(void* buffer, int size) = 0;
};

struct InterleavedLayout {
    int lowest = 0;         // channel range named by the SETUP replies
    int highest = 1;
    int videoChannel = 0;   // RTP channels of the media; -1 = not set up
    int audioChannel = -1;
};

// How the reader treats what is not a frame header in range.
enum class InterleavedFraming {
    // RTSP replies between the frames are read and must be 200; audio on
    // the channel above the range, when audio was not set up, is skipped.
    kStandard,
    // The Cisco cameras' rules: every header without '$' resynchronises
    // (RTSP replies are skipped by the scan, not read, whatever their
    // status), and a resynchronised header with a channel outside the
    // range is taken (its frame is no medium's) with a trace only.
    kCisco,
};

class InterleavedReader {
public:
    enum Result {
        Frame,          // channel(), data(), length() hold a frame in range
        ReceiveFailed,  // the source failed; receive_result() tells how
        BadLength,      // a frame longer than kMaxFrame
        BadReply,       // an RTSP reply other than 200, or one too long
        NoHeader,       // no frame header within kResyncLimit bytes
        StrictCheck,    // after a resynchronisation: bad RTP header or SSRC
    };

    static constexpr int kMaxFrame = 0x4000;
    static constexpr int kResyncLimit = 16384;
    static constexpr int kMaxReplyHeader = 4096;
    static constexpr int kMaxReplyBody = 64 * 1024;

    InterleavedReader(ByteSource& source, const InterleavedLayout& layout,
                      InterleavedFraming framing = InterleavedFraming::kStandard);

    Result next();
    // Called with the status of each RTSP reply found between the frames
    // (0 for one the Cisco framing skips unread).
    void on_reply(std::function<void(int status)> f) { m_onReply = std::move(f); }
    int channel() const { return m_channel; }
    std::uint8_t* data() { return m_frame; }
    int length() const { return m_length; }
    int receive_result() const { return m_receiveResult; }
    int reply_status() const { return m_replyStatus; }
    // Why next() refused the stream (every result but Frame and
    // ReceiveFailed), with the limit that was passed, for the one log line.
    const std::string& refusal() const { return m_refusal; }
    bool strict() const { return m_strict; }
    // What came in so far, for the receive thread's account of a stream
    // that stops: bytes from the source, frames handed out, replies seen.
    long long bytes_received() const { return m_bytes; }
    long long frames() const { return m_frames; }
    int replies() const { return m_replies; }

private:
    int ensure(int n);
    int skip(int n);
    Result fail(int rc);
    Result refuse(Result r, std::string why);
    Result resynchronise();
    Result consume_reply();
    bool in_range(int ch) const { return ch >= m_layout.lowest && ch <= m_layout.highest; }
    bool media_channel(int ch) const {
        return ch == m_layout.videoChannel || (m_layout.audioChannel >= 0 && ch == m_layout.audioChannel);
    }

    ByteSource& m_source;
    InterleavedLayout m_layout;
    InterleavedFraming m_framing;
    bool m_resynchronised = false;  // the header at m_pos was found by a resynchronisation
    std::vector<std::uint8_t> m_buf;
    int m_pos = 0;
    int m_end = 0;
    bool m_strict = false;
    bool m_resync = false;
    bool m_ssrcKnown[256] = {};
    std::uint32_t m_ssrc[256] = {};
    int m_channel = -1;
    std::uint8_t* m_frame = nullptr;
    int m_length = 0;
    int m_receiveResult = 0;
    int m_replyStatus = 0;
    std::string m_refusal;
    std::function<void(int)> m_onReply;
    long long m_bytes = 0;
    long long m_frames = 0;
    int m_replies = 0;
};

}  // namespace cvn::tarnel
