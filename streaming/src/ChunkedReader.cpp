/*
 * Reads exact byte counts and the framing of chunked bodies from a client whose receive may
 * deliver less than asked. A caller takes the size with read_size, reads that much data, then
 * calls read_chunk_end before the next size line.
 */
#include "ChunkedReader.h"

#include <cstring>

#include <brevik.h>

namespace cvn::tarnel {

bool ChunkedReader::read_exact(cvn::net::CVN_NetClient& client, char* out, int n) {
    return receive_exact(client, out, n) == n;
}

// On failure, out may already hold part of the data, and the count received is not reported. With
// n = 0 nothing is read and the result is 0, so callers that test for less than 1 must not ask for
// 0 bytes.
int ChunkedReader::receive_exact(cvn::net::CVN_NetClient& client, char* out, int n) {
    int got = 0;
    while (got < n) {
        int r = client.receive(out + got, n - got);
        if (r < 1) return r;
        got += r;
    }
    return n;
}

long ChunkedReader::read_size(cvn::net::CVN_NetClient& client, long max, int* failure) {
    auto failed = [&](int r) {
        if (failure) *failure = r;
        return static_cast<long>(kFailed);
    };
    char line[kSizeLineMax];
    int have = client.receive(line, kSizeLineMax);
    if (have < 1) return failed(have);
    // The size line may arrive in pieces: read until its LF or the limit.
    const char* lf = static_cast<const char*>(std::memchr(line, '\n', static_cast<std::size_t>(have)));
    while (!lf && have < kSizeLineMax) {
        int r = client.receive(line + have, kSizeLineMax - have);
        if (r < 1) return failed(r);
        have += r;
        lf = static_cast<const char*>(std::memchr(line, '\n', static_cast<std::size_t>(have)));
    }
    if (!lf) {
        cvn::log::ilog_error("Chunked body: no size line within %d bytes", kSizeLineMax);
        return kBadSize;
    }
    long size = 0;
    int digits = 0;
    // Stops at the first character that is not a hexadecimal digit, such as the CR or a ';'. "1A"
    // gives 1 * 16 + 10 = 26.
    for (const char* p = line; p < lf; ++p) {
        int v;
        if (*p >= '0' && *p <= '9') v = *p - '0';
        else if (*p >= 'a' && *p <= 'f') v = *p - 'a' + 10;
        else if (*p >= 'A' && *p <= 'F') v = *p - 'A' + 10;
        else break;
        size = size * 16 + v;
        // Tested at each digit, so size cannot keep growing. Leading zeros count too: a ninth
        // digit is refused whatever the value.
        if (++digits > 8 || size > max) {
            cvn::log::ilog_error("Chunked body: chunk size above %ld refused", max);
            return kBadSize;
        }
    }
    if (digits == 0) {
        cvn::log::ilog_error("Chunked body: unreadable chunk size line");
        return kBadSize;
    }
    // Whatever followed the size line belongs to the chunk or to what comes
    // after it: back to the client.
    const int after = have - static_cast<int>(lf + 1 - line);
    // If "4\r\nWi" arrives at once, have is 5 and the LF is at index 2, so the 2 bytes "Wi" go
    // back for the next read.
    if (after > 0) client.setbuff(lf + 1, after);
    return size;
}

int ChunkedReader::read_chunk_end(cvn::net::CVN_NetClient& client, long size, int* failure) {
    char crlf[2];
    if (const int r = receive_exact(client, crlf, 2); r < 1) {
        if (failure) *failure = r;
        return kFailed;
    }
    if (crlf[0] != '\r' || crlf[1] != '\n') {
        cvn::log::ilog_error("Chunked body: chunk of %ld bytes not closed by CRLF", size);
        return kBadSize;
    }
    return 1;
}

}  // namespace cvn::tarnel
