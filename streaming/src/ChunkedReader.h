// The pieces of HTTP/1.1 chunked bodies (RFC 9112 section 7.1): the size
// line and the CR LF that ends a chunk (HttpBodyReader reads whole bodies),
// and exact reads.
#pragma once

#include <cvnkit/wirrel_clients.h>

namespace cvn::tarnel {

class ChunkedReader {
public:
    // Largest chunk taken by a caller that holds chunks whole.
    static constexpr int kMaxChunk = 102400;
    // The size line (hexadecimal size, optional extensions, CRLF) must fit
    // in this many bytes.
    static constexpr int kSizeLineMax = 32;

    enum Result : int {
        kBadSize = -1,    // unreadable size line, or a size above the limit
        kFailed = -2,     // the connection failed or closed inside the chunk
    };
    // Reads the next chunk's size line, up to its LF: the size (>= 0, 0
    // for the last chunk), or kBadSize for an unreadable one or a size above
    // max, or kFailed (*failure, when given, then holds the receive result).
    // Bytes read past the line go back to the client.
    static long read_size(cvn::net::CVN_NetClient& client, long max, int* failure = nullptr);
    // Reads the CR LF that closes a chunk's data: 1, or kBadSize when other
    // bytes stand there, or kFailed (with *failure as above).
    static int read_chunk_end(cvn::net::CVN_NetClient& client, long size, int* failure = nullptr);
    // Reads exactly n bytes; false when the connection ends first.
    static bool read_exact(cvn::net::CVN_NetClient& client, char* out, int n);
    // The same, looping over short receives: n, or the receive result that
    // ended the read first (below 1).
    static int receive_exact(cvn::net::CVN_NetClient& client, char* out, int n);
};

}  // namespace cvn::tarnel
