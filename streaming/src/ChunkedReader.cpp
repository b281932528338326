#include "ChunkedReader.h"

#include <cstring>

#include <brevik.h>

namespace cvn::tarnel {

bool ChunkedReader::read_exact(cvn::net::CVN_NetClient& client, char* out, int n) {
    return receive_exact(client, out, n) == n;
}

int ChunkedReader::receive_exact(cvn::net::CVN_NetClient& client, char* out, int n) {
    int got = 0;
    while (got < n) {
        int r = client.receive(out + got, n - got);
        if (r < 1) return r;
        got += r;
    }
    return n;
}

int ChunkedReader::read_chunk(cvn::net::CVN_NetClient& client, std::string& out) {
    out.clear();
    char line[kSizeLineMax];
    int have = client.receive(line, kSizeLineMax);
    if (have < 1) return kFailed;
    // The size line may arrive in pieces: read until its LF or the limit.
    const char* lf = static_cast<const char*>(std::memchr(line, '\n', static_cast<std::size_t>(have)));
    while (!lf && have < kSizeLineMax) {
        int r = client.receive(line + have, kSizeLineMax - have);
        if (r < 1) return kFailed;
        have += r;
        lf = static_cast<const char*>(std::memchr(line, '\n', static_cast<std::size_t>(have)));
    }
    if (!lf) {
        cvn::log::ilog_error("Chunked body: no size line within %d bytes", kSizeLineMax);
        return kBadSize;
    }
    long size = 0;
    int digits = 0;
    for (const char* p = line; p < lf; ++p) {
        int v;
        if (*p >= '0' && *p <= '9') v = *p - '0';
        else if (*p >= 'a' && *p <= 'f') v = *p - 'a' + 10;
        else if (*p >= 'A' && *p <= 'F') v = *p - 'A' + 10;
        else break;
        size = size * 16 + v;
        if (++digits > 8 || size > kMaxChunk) {
            cvn::log::ilog_error("Chunked body: chunk size above %d refused", kMaxChunk);
            return kBadSize;
        }
    }
    if (digits == 0) {
        cvn::log::ilog_error("Chunked body: unreadable chunk size line");
        return kBadSize;
    }
    // Whatever followed the size line belongs to the chunk or to what comes
    // after it: back to the client, then exactly the chunk is read.
    const int after = have - static_cast<int>(lf + 1 - line);
    if (after > 0) client.setbuff(lf + 1, after);
    if (size == 0) return kLast;
    out.resize(static_cast<std::size_t>(size));
    char crlf[2];
    if (!read_exact(client, out.data(), static_cast<int>(size)) || !read_exact(client, crlf, 2)) {
        out.clear();
        return kFailed;
    }
    if (crlf[0] != '\r' || crlf[1] != '\n') {
        cvn::log::ilog_error("Chunked body: chunk of %ld bytes not closed by CRLF", size);
        out.clear();
        return kBadSize;
    }
    return static_cast<int>(size);
}

}  // namespace cvn::tarnel
