/*
 * Turns the parts of a relay stream into buffered pictures. ReceiveSample strips an optional text
 * head, reads its timestamp, copies the picture into the pool frame m_frame, classifies it and
 * pushes it. The delivery thread pulls it through ParseSample and calls the user. A free frame is
 * held between calls when the pool has one, and is kept for the next part when a picture is
 * refused.
 */
#include "DispatcherParser.h"

#include <algorithm>
#include <string_view>

#include <headerend.h>
#include <multipart.h>
#include <cvnkit/platform/trace.h>

#include "H263Picture.h"

namespace cvn::snedra {

namespace {
constexpr int kNeedsReference = 3;
constexpr std::size_t kFrameStep = 2048;

// Starts at offset 4, behind the start code that opens the picture.
bool contains(const std::uint8_t* p, int n, std::string_view code) {
    return cvn::multipart::find(p, static_cast<std::size_t>(n), code, 4) >= 0;
}

// Header lines: printable bytes, tabs and line ends only.
bool is_text(std::string_view head) {
    return std::all_of(head.begin(), head.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return (b >= 0x20 && b != 0x7F) || b == '\t' || b == '\r' || b == '\n';
    });
}
}  // namespace

DispatcherParser::~DispatcherParser() { mt_destroy(); }

int DispatcherParser::Initialize() {
    // The delivery thread must end before the buffer is reconfigured, and m_frame is fetched only
    // after that.
    mt_destroy();
    m_framebuffer.Configure(_bufferconfig(false));
    m_frame = m_framebuffer.GetFreeFrame();
    return _startdelivery();
}

// Judges a picture by its first unit, at fixed offsets; H.264 and H.265 need a four-byte start
// code. Under 10 bytes the answer is 3. In H.264, 0x67 holds type 7 and gives 0, 0x65 holds 5 and
// gives 1, 0x41 holds 1 and gives 3.
int DispatcherParser::frame_type(int format, const std::uint8_t* p, int n) {
    if (n < 10) return kNeedsReference;
    switch (format) {
    case KLR_VF_H264: {
        const int t = p[4] & 0x1F;
        return t == 5 ? 1 : t == 7 ? 0 : kNeedsReference;
    }
    case KLR_VF_H265: {
        const int t = (p[4] >> 1) & 0x3F;
        return t == 19 ? 1 : t == 32 ? 0 : kNeedsReference;
    }
    case KLR_VF_H263: return h263_intra(p, n) ? 1 : kNeedsReference;
    case KLR_VF_MPEG4:
        // Configuration at the front starts decoding only when a picture follows in the same part.
        if (p[3] == 0xB0 || p[3] == 0x20) return contains(p, n, std::string_view("\0\0\1\xB6", 4)) ? 0 : kNeedsReference;
        return (p[4] >> 6) == 0 ? 1 : kNeedsReference;
    case KLR_VF_MPEG2:
        if (p[3] == 0xB3) return contains(p, n, std::string_view("\0\0\1\0", 4)) ? 0 : kNeedsReference;
        return ((p[5] >> 3) & 7) == 1 ? 1 : kNeedsReference;
    default: return 0;
    }
}

int DispatcherParser::ReceiveSample(void*, void* data, int length) {
    if (!data || length <= 0) {
        if (length < 0) cvn::platform::trace("DispatcherParser: part with length %d refused\n", length);
        return 0;
    }
    const auto* p = static_cast<const std::uint8_t*>(data);
    std::size_t n = static_cast<std::size_t>(length);
    std::int64_t stamp = 0;
    const std::string_view window(reinterpret_cast<const char*>(p), std::min<std::size_t>(n, kHeaderMax));
    // A head that does not end within kHeaderMax bytes is not recognised and counts as picture
    // data.
    const std::size_t headLength = cvn::find_header_end(window);
    // Only text ends in a head: a part without header lines starts with
    // its picture, whose bytes may hold two line feeds anywhere.
    if (headLength != std::string_view::npos && is_text(window.substr(0, headLength))) {
        const std::string_view header = window.substr(0, headLength);
        const std::size_t at = header.find("x-cvn-timestamp");
        if (at != std::string_view::npos) {
            std::string_view v = header.substr(at + 15);
            std::size_t i = 0;
            while (i < v.size() && (v[i] == ' ' || v[i] == ':')) ++i;
            bool neg = i < v.size() && v[i] == '-';
            if (neg) ++i;
            // Reading stops once x passes INT32_MAX, so a long run of digits cannot overflow it:
            // 2147483648 ends as stamp 0.
            std::int64_t x = 0;
            while (i < v.size() && v[i] >= '0' && v[i] <= '9' && x <= INT32_MAX) x = x * 10 + (v[i++] - '0');
            // A stamp outside 0..INT32_MAX is unreadable: 0.
            stamp = (neg || x > INT32_MAX) ? 0 : x;
        }
        p += headLength;
        n -= headLength;
    }
    if (n == 0) return 1;
    if (!m_frame) m_frame = m_framebuffer.GetFreeFrame();
    if (!m_frame) {
        cvn::platform::trace("DispatcherParser: no free frame, picture dropped\n");
        return 1;
    }
    // A frame kept after a refused append or push may still hold old bytes.
    m_frame->length = 0;
    if (!m_frame->Append(p, n, kFrameStep)) {
        cvn::platform::trace("DispatcherParser: picture of %zu bytes above the limit dropped\n", n);
        return 1;
    }
    m_frame->type = frame_type(GetSampleFormat(), m_frame->data, m_frame->length);
    m_frame->timestamp = static_cast<std::uint64_t>(stamp);
    // Zero means the buffer took the frame; otherwise it stays ours for the next picture.
    if (m_framebuffer.PushFrame(m_frame) == 0) m_frame = m_framebuffer.GetFreeFrame();
    return 1;
}

int DispatcherParser::ParseSample() {
    // Type 3 reaches the user as sample type 2; 0 and 1 pass unchanged.
    return _deliver([](const CBufferedFrame& f) { return f.type >= kNeedsReference ? 2 : f.type; });
}

}  // namespace cvn::snedra
