#include "HttpBodyReader.h"

#include <algorithm>
#include <string>

#include <brevik.h>
#include <headerend.h>

#include "ChunkedReader.h"
#include "text.h"

namespace cvn::tarnel {

namespace {
// Trailer fields after the last chunk (RFC 9112 section 7.1.2).
constexpr std::size_t kMaxTrailer = 4096;
}  // namespace

bool HttpBodyReader::is_chunked(cvn::net::CVN_HTTPResponse& response) {
    std::string_view codings = response.GetResponseHeader("Transfer-Encoding");
    const std::size_t comma = codings.rfind(',');
    if (comma != std::string_view::npos) codings.remove_prefix(comma + 1);
    return iequals(trim(codings), "chunked");
}

HttpBodyReader::HttpBodyReader(cvn::net::CVN_NetClient& client, bool chunked, long long length, long maxChunk)
    : m_client(client), m_chunked(chunked), m_left(chunked ? 0 : length), m_maxChunk(maxChunk),
      m_done(!chunked && length == 0) {}

HttpBodyReader HttpBodyReader::of(cvn::net::CVN_NetClient& client, cvn::net::CVN_HTTPResponse& response,
                                  bool honourLength, long maxChunk) {
    if (is_chunked(response)) return HttpBodyReader(client, true, 0, maxChunk);
    // A Transfer-Encoding other than chunked leaves the length to the close
    // (RFC 9112 section 6.3); so does a missing or unreadable Content-Length.
    // (A value is valid until the next lookup: one at a time.)
    long long length = -1;
    if (honourLength && !*response.GetResponseHeader("Transfer-Encoding")) {
        const std::string_view announced = trim(response.GetResponseHeader("Content-Length"));
        int value = 0;
        std::size_t used = 0;
        if (!announced.empty() && parse_int(announced, &value, &used) && used == announced.size() && value >= 0)
            length = value;
    }
    return HttpBodyReader(client, false, length, maxChunk);
}

int HttpBodyReader::next_chunk() {
    // A receive that ends the read is reported as it came (a close by this
    // side is no failure of the peer).
    int failure = cvn::net::CVN_TCP_PEERCLOSED;
    auto failed = [&] { return failure == 0 ? cvn::net::CVN_TCP_PEERCLOSED : failure; };
    if (m_inChunks) {
        const int end = ChunkedReader::read_chunk_end(m_client, m_chunkSize, &failure);
        if (end == ChunkedReader::kBadSize) return kMalformed;
        if (end < 0) return failed();
    }
    const long size = ChunkedReader::read_size(m_client, m_maxChunk, &failure);
    if (size == ChunkedReader::kBadSize) return kMalformed;
    if (size < 0) return failed();
    if (size > 0) {
        m_left = size;
        m_chunkSize = size;
        m_inChunks = true;
        return 1;
    }
    // The last chunk: read past the trailer, up to its empty line, so that a
    // kept connection starts clean at the next response.
    std::string trailer = "\n";
    while (find_header_end(trailer) == std::string::npos) {
        if (trailer.size() > kMaxTrailer) {
            cvn::log::ilog_error("Chunked body: trailer longer than %zu bytes", kMaxTrailer);
            return kMalformed;
        }
        char c;
        const int r = m_client.receive(&c, 1);
        if (r < 1) return r == 0 ? cvn::net::CVN_TCP_PEERCLOSED : r;
        trailer += c;
    }
    m_done = true;
    return kEnd;
}

int HttpBodyReader::receive(char* out, int size) {
    if (m_done) return kEnd;
    if (m_chunked && m_left == 0) {
        const int r = next_chunk();
        if (r < 1) return r;
    }
    const int want = m_left < 0 ? size : static_cast<int>(std::min<long long>(size, m_left));
    const int r = m_client.receive(out, want);
    if (r < 1) return r == 0 ? cvn::net::CVN_TCP_PEERCLOSED : r;
    if (m_left > 0) {
        m_left -= r;
        if (!m_chunked && m_left == 0) m_done = true;
    }
    return r;
}

int HttpBodyReader::read_whole(std::string& out, std::size_t max) {
    out.clear();
    char block[4096];
    for (;;) {
        const int r = receive(block, static_cast<int>(std::min(sizeof block, max - out.size() + 1)));
        if (r < 1) return r;
        if (out.size() + static_cast<std::size_t>(r) > max) {
            out.append(block, max - out.size());
            return kTooLong;
        }
        out.append(block, static_cast<std::size_t>(r));
    }
}

}  // namespace cvn::tarnel
