// HTTP/1.1 chunked bodies (RFC 9112 section 7.1), one chunk at a time, as
// the Pelco cameras send their pictures.
#pragma once

#include <string>

#include <wirrel_clients.h>

namespace cvn::tarnel {

class ChunkedReader {
public:
    // Largest chunk taken; a bigger size line ends the picture.
    static constexpr int kMaxChunk = 102400;
    // The size line (hexadecimal size, optional extensions, CRLF) must fit
    // in this many bytes.
    static constexpr int kSizeLineMax = 32;

    enum Result : int {
        kLast = 0,        // the last chunk (size 0): the body is complete
        kBadSize = -1,    // unreadable size line, or a size above kMaxChunk
        kFailed = -2,     // the connection failed or closed inside the chunk
    };
    // Reads the next chunk's data into out (replacing it): its size (> 0),
    // or a Result. Bytes read past the chunk are handed back to the client,
    // so short chunks that share one read are taken apart correctly.
    static int read_chunk(cvn::net::CVN_NetClient& client, std::string& out);
    // Reads exactly n bytes; false when the connection ends first.
    static bool read_exact(cvn::net::CVN_NetClient& client, char* out, int n);
    // The same, looping over short receives: n, or the receive result that
    // ended the read first (below 1).
    static int receive_exact(cvn::net::CVN_NetClient& client, char* out, int n);
};

}  // namespace cvn::tarnel
