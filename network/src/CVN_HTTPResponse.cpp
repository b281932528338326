/*
 * Finds and reads the header of an HTTP or RTSP reply in the bytes received so far. IsCompleted
 * steps over interleaved frames, looks for the status line, then for the empty line that ends the
 * header, and remembers its positions so that the next call resumes there. Once the header is
 * complete, the bytes around it go back to the client, and the lookups read header lines straight
 * from the buffer. Before that, they find nothing.
 */
#include <cvnkit/wirrel_http.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string_view>

#include <headerend.h>

#include "text.h"

namespace cvn::net {
namespace {

constexpr int kMaxHeader = 2048;
// Complete interleaved frames (RFC 2326 §10.12) ahead of a reply are carried
// across whole, up to this many bytes.
constexpr int kMaxInterleaved = 65536;

// These results are negative so that they cannot be confused with an index into the buffer.
constexpr int kNeedMore = -2;
constexpr int kTooLong = -3;
constexpr int kNoStatus = -1;

using cvn::ascii_lower;
using detail::is_blank;

}  // namespace

CVN_HTTPResponse::CVN_HTTPResponse() = default;
CVN_HTTPResponse::~CVN_HTTPResponse() = default;

void CVN_HTTPResponse::_clearheader() {
    m_headerlen = 0;
    m_status = 0;
    // -1 means no status line found yet, as 0 is a valid position.
    m_statusoffset = -1;
    m_framedend = 0;
    m_scanpos = 0;
    m_value.clear();
}

int CVN_HTTPResponse::ReceiveResponse(CVN_NetClient* client) {
    _clearheader();
    return CVN_NetResponse::ReceiveResponse(client);
}

void CVN_HTTPResponse::Reset() {
    CVN_NetResponse::Reset();
    _clearheader();
}

int CVN_HTTPResponse::ReceiveData(void* buffer, int size) {
    return m_client ? m_client->receive(buffer, size) : -1;
}

// Returns 1 when the header is complete, 0 when more bytes are needed and -1 when a size limit is
// exceeded.
int CVN_HTTPResponse::IsCompleted() {
    if (m_buffer.empty()) return 0;
    // Parsing again would hand the surplus bytes to the client a second time.
    if (m_headerlen > 0) return 1;
    return _gethttpheader();
}

int CVN_HTTPResponse::GetStatus() { return m_status; }

// Index of the status line, or kNeedMore, kTooLong, kNoStatus. Complete
// interleaved frames are stepped over by their length, so RTP bytes that
// happen to spell "RTSP/" are never taken for the reply.
int CVN_HTTPResponse::_getresponseoffset() {
    const char* b = m_buffer.data();
    const int n = m_received;
    int pos = m_framedend;
    while (pos < n && b[pos] == '$') {
        if (n - pos < 4) return kNeedMore;
        // A frame is '$', a channel byte, a big-endian length and the payload: a length field of
        // 00 0A gives 10, so the next frame starts 14 bytes on.
        int len = cvn::be16(reinterpret_cast<const std::uint8_t*>(b + pos + 2));
        if (pos + 4 + len > kMaxInterleaved) return kTooLong;
        if (n - pos < 4 + len) return kNeedMore;
        pos += 4 + len;
    }
    // Advanced only when the frames seen are complete; after kNeedMore the walk starts again from
    // the old position.
    m_framedend = pos;
    for (int i = std::max(pos, m_scanpos); i + 5 <= n; ++i) {
        unsigned char c = ascii_lower(static_cast<unsigned char>(b[i]));
        std::string_view at(b + i, 5);
        if ((c == 'h' && cvn::istarts_with(at, "http/")) || (c == 'r' && cvn::istarts_with(at, "rtsp/"))) return i;
    }
    // The last four bytes are looked at again, because a five-character prefix may be split
    // between two reads. With 10 bytes received, the search resumes at index 6.
    m_scanpos = std::max(pos, n - 4);
    return kNoStatus;
}

int CVN_HTTPResponse::_gethttpheader() {
    const char* b = m_buffer.data();
    const int n = m_received;
    if (m_statusoffset < 0) {
        int r = _getresponseoffset();
        if (r == kTooLong) return -1;
        if (r == kNeedMore) return 0;
        // The limit counts from the end of the frames, so interleaved data does not use up the
        // header's allowance, but other bytes ahead of the status line do.
        if (r == kNoStatus) return n - m_framedend > kMaxHeader ? -1 : 0;
        m_statusoffset = r;
        // From here on the same member marks where the search for the header's end resumes.
        m_scanpos = r;
    }

    std::size_t resume = 0;
    const std::size_t length =
        find_header_end(std::string_view(b, static_cast<size_t>(n)), static_cast<size_t>(m_scanpos), &resume);
    if (length == std::string_view::npos) {
        m_scanpos = static_cast<int>(resume);
        return n - m_framedend > kMaxHeader ? -1 : 0;
    }
    const int end = static_cast<int>(length) - 1;  // the empty line's LF
    if (end + 1 - m_framedend > kMaxHeader) return -1;
    m_headerlen = end + 1;

    // Status code: the number behind the first word and its blanks.
    const char* line = b + m_statusoffset;
    const char* lineend = static_cast<const char*>(std::memchr(line, '\n', static_cast<size_t>(end - m_statusoffset)));
    const char* p = line;
    while (p < lineend && *p != ' ') ++p;
    if (p < lineend && *p == ' ') {
        while (p < lineend && *p == ' ') ++p;
        // "RTSP/1.0 200 OK" gives 200. Nine digits at most keep the value within an int; with no
        // digits the status stays 0.
        int status = 0, digits = 0;
        while (p < lineend && *p >= '0' && *p <= '9' && digits < 9) status = status * 10 + (*p++ - '0'), ++digits;
        if (digits > 0) m_status = status;
    }

    // The header keeps its place in our buffer. What came before the status line is handed over
    // first and what came behind the header second, in the order of arrival.
    if (m_client) {
        if (m_statusoffset > 0) m_client->setbuff(b, m_statusoffset);
        if (n > m_headerlen) m_client->setbuff(b + m_headerlen, n - m_headerlen);
    }
    return 1;
}

// Calls found with the trimmed value of each line whose name matches, ignoring case, until it
// returns false. The views point into the receive buffer and must be copied to outlast it.
template <class Found>
void CVN_HTTPResponse::_eachheader(const char* name, Found found) {
    if (!name || !*name || m_headerlen <= 0 || m_statusoffset < 0) return;
    const std::string_view want(name);
    const char* b = m_buffer.data();
    const char* end = b + m_headerlen;
    // Header lines follow the status line.
    const char* p = static_cast<const char*>(std::memchr(b + m_statusoffset, '\n', static_cast<size_t>(end - (b + m_statusoffset))));
    while (p && p + 1 < end) {
        const char* ls = p + 1;
        const char* le = static_cast<const char*>(std::memchr(ls, '\n', static_cast<size_t>(end - ls)));
        if (!le) break;
        p = le;
        const char* lend = le;
        if (lend > ls && lend[-1] == '\r') --lend;
        if (static_cast<size_t>(lend - ls) < want.size()) continue;
        if (!cvn::istarts_with(std::string_view(ls, static_cast<size_t>(lend - ls)), want)) continue;
        const char* q = ls + want.size();
        while (q < lend && is_blank(*q)) ++q;
        // Looking for "Content" in "Content-Length: 5" stops at '-', so that line is skipped.
        if (q >= lend || *q != ':') continue;  // a longer name that begins with the wanted one
        ++q;
        while (q < lend && is_blank(*q)) ++q;
        const char* vend = lend;
        while (vend > q && is_blank(vend[-1])) --vend;
        if (!found(std::string_view(q, static_cast<size_t>(vend - q)))) return;
    }
}

// The result points into m_value and changes with the next lookup, the integer one included. A
// missing header and an empty one both give "".
const char* CVN_HTTPResponse::_getheaderitm(const char* name) {
    m_value.clear();
    _eachheader(name, [this](std::string_view v) {
        m_value.assign(v);
        return false;  // the first one counts
    });
    return m_value.c_str();
}

std::vector<std::string> CVN_HTTPResponse::GetResponseHeaders(const char* name) {
    std::vector<std::string> out;
    _eachheader(name, [&out](std::string_view v) {
        out.emplace_back(v);
        return true;
    });
    return out;
}

const char* CVN_HTTPResponse::GetResponseHeader(const char* name) { return _getheaderitm(name); }

// Reads an optional sign and the leading digits: "12abc" gives 12, and a value without digits
// gives 0. Numbers out of range are clamped to the limits of int.
int CVN_HTTPResponse::GetResponseHeaderInt(const char* name) {
    const char* v = _getheaderitm(name);
    const char* p = v;
    bool neg = false;
    if (*p == '+' || *p == '-') neg = *p++ == '-';
    long long x = 0;
    bool any = false;
    while (*p >= '0' && *p <= '9') {
        any = true;
        x = x * 10 + (*p++ - '0');
        // Leaving the loop here keeps x far from overflowing, however many digits follow.
        if (x > static_cast<long long>(INT_MAX) + 1) break;  // clamped below
    }
    if (!any) return 0;
    // INT_MIN is returned directly, as its magnitude of 2147483648 exceeds INT_MAX.
    if (neg) return x > static_cast<long long>(INT_MAX) ? INT_MIN : static_cast<int>(-x);
    return x > INT_MAX ? INT_MAX : static_cast<int>(x);
}

}  // namespace cvn::net
