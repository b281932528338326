// The body of an HTTP response as it arrives, whatever frames it: under
// Transfer-Encoding: chunked (RFC 9112 section 7.1) the chunks' data
// without their size lines (ffmpeg's MJPEG server and the Pelco cameras
// answer so even a request of HTTP/1.0), else as many bytes as the
// Content-Length announces, else everything up to the close. Every HTTP
// streamer reads its bodies through it.
#pragma once

#include <string>

#include <cvnkit/wirrel_clients.h>
#include <cvnkit/wirrel_http.h>

namespace cvn::tarnel {

class HttpBodyReader {
public:
    // A chunk streamed through is never held whole: its size is bounded
    // only against nonsense, unless the caller holds a chunk whole.
    static constexpr long kMaxStreamedChunk = 64L * 1024 * 1024;

    // chunked, or else length bytes (-1: up to the close).
    HttpBodyReader(cvn::net::CVN_NetClient& client, bool chunked, long long length = -1,
                   long maxChunk = kMaxStreamedChunk);
    // The response's framing, read from its header fields. With
    // honourLength false a Content-Length is not taken as the body's end
    // (endless multipart streams whose cameras announce one anyway).
    static HttpBodyReader of(cvn::net::CVN_NetClient& client, cvn::net::CVN_HTTPResponse& response,
                             bool honourLength = true, long maxChunk = kMaxStreamedChunk);

    enum Result : int {
        kEnd = 0,          // the body is complete (last chunk, or the announced length)
        kMalformed = -3,   // an unreadable chunk size line or chunk end (logged once)
    };
    // Up to size bytes of the body: their count (> 0), kEnd, kMalformed,
    // or the client's receive result (< 0) that ended the read.
    int receive(char* out, int size);

    // The whole body into out, at most max bytes: kEnd when it is all
    // there, kTooLong when it runs past max (out then holds its first max
    // bytes), else the result that ended it.
    static constexpr int kTooLong = -4;
    int read_whole(std::string& out, std::size_t max);

    bool chunked() const { return m_chunked; }
    // Whether Transfer-Encoding names chunked as the final coding.
    static bool is_chunked(cvn::net::CVN_HTTPResponse& response);

private:
    int next_chunk();

    cvn::net::CVN_NetClient& m_client;
    bool m_chunked;
    long long m_left = -1;   // bytes left in the chunk or the body; -1 up to the close
    long m_maxChunk;
    long m_chunkSize = 0;
    bool m_inChunks = false; // a chunk's data has been read: its CR LF comes next
    bool m_done = false;
};

}  // namespace cvn::tarnel
