// The HTTP body reader over a connection that hands out one byte a read:
// chunked bodies (extensions, trailer fields, bad size lines, a chunk not
// closed by CR LF), bodies of an announced length that leave the next
// response on the connection, and bodies up to the close.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include <cvnkit/wirrel_http.h>

#include "HttpBodyReader.h"

namespace cvn::tarnel {
namespace {

// The given bytes, one a receive, then "closed by the peer".
class Dripping final : public cvn::net::CVN_NetClient {
public:
    // Takes the whole script of the connection up front: response head, body and whatever follows
    // on the same connection.
    explicit Dripping(std::string bytes) : m_bytes(std::move(bytes)) {}
    int Connect(const char*, int, int, const char*) override { return 0; }
    int send(const void*, int n) override { return n; }
    void Disconnect() override {}
    // Bytes handed back go in at the read position, so they are the next ones received, ahead of
    // what was still unread, and rest() counts them as unread.
    void setbuff(const void* data, int length) override {
        m_bytes.insert(m_at, static_cast<const char*>(data), static_cast<std::size_t>(length));
    }
    // Gives one byte however large the buffer is, so size lines, CR LF pairs and chunk data all
    // arrive in pieces. A size of zero or less returns -1 and consumes nothing.
    int receive(void* buffer, int size) override {
        if (size <= 0) return -1;
        if (m_at >= m_bytes.size()) return cvn::net::CVN_TCP_PEERCLOSED;
        std::memcpy(buffer, m_bytes.data() + m_at++, 1);
        return 1;
    }
    // Shows what the reader left on the connection. After the last byte m_at equals the size, for
    // which substr gives an empty string.
    std::string rest() const { return m_bytes.substr(m_at); }

private:
    std::string m_bytes;
    std::size_t m_at = 0;
};

struct Read {
    std::string body;
    // The last return value of the body reader. It starts positive so that the loop in read_body
    // makes its first call.
    int end = 1;
};

// Reads the response head first and then the body from the same client, so the body reader starts
// exactly where ReceiveResponse stopped.
Read read_body(Dripping& client, bool honourLength = true) {
    cvn::net::CVN_HTTPResponse response;
    EXPECT_EQ(response.ReceiveResponse(&client), 0);
    HttpBodyReader body = HttpBodyReader::of(client, response, honourLength);
    Read out;
    char block[7];
    // The cap stops a reader that never ends from hanging the test; end then stays positive and
    // fails the caller's comparison.
    for (int i = 0; i < 100000 && out.end > 0; ++i) {
        out.end = body.receive(block, sizeof block);
        if (out.end > 0) out.body.append(block, static_cast<std::size_t>(out.end));
    }
    return out;
}

TEST(HttpBody, EveryFramingEndsWhereTheResponseSaysAndNotBeyond) {
    const std::string next = "HTTP/1.1 200 OK\r\n\r\n";  // the next response on a kept connection
    // In the case of the chunk not closed by CR LF, "2" announces "ab", which is delivered; "XY"
    // is then consumed where CR LF was due, and "3\r\n" stays unread.
    const struct {
        const char* name;
        std::string response;
        std::string body;
        int end;
        std::string rest;
    } cases[] = {
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n3\r\nefg\r\n0\r\n\r\n" + next,
         "abcdefg", HttpBodyReader::kEnd, next},
        {"extensions and trailer fields",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n4;x=y\r\nabcd\r\n0\r\nX-T: 1\r\n\r\n" + next,
         "abcd", HttpBodyReader::kEnd, next},
        {"bare LF after the last chunk", "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n2\nab\r\n0\n\n" + next, "ab",
         HttpBodyReader::kEnd, next},
        {"unreadable size line", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n", "",
         HttpBodyReader::kMalformed, "ab\r\n"},
        {"chunk not closed by CR LF", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabXY3\r\n", "ab",
         HttpBodyReader::kMalformed, "3\r\n"},
        {"cut inside a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nabc", "abc",
         cvn::net::CVN_TCP_PEERCLOSED, ""},
        {"announced length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello" + next, "hello", HttpBodyReader::kEnd,
         next},
        {"length zero", "HTTP/1.1 204 OK\r\nContent-Length: 0\r\n\r\n" + next, "", HttpBodyReader::kEnd, next},
        {"up to the close", "HTTP/1.0 200 OK\r\n\r\nall of it", "all of it", cvn::net::CVN_TCP_PEERCLOSED, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Dripping client(c.response);
        const Read r = read_body(client);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.end, c.end);
        // Catches reading ahead: one byte too many would take the "H" of the next response.
        EXPECT_EQ(client.rest(), c.rest);
    }
}

TEST(HttpBody, AnEndlessStreamIsNotCutByTheLengthItsCameraAnnounces) {
    Dripping client("HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\n--b\r\npart one\r\n--b\r\n");
    // With the length honoured the body would stop after "--b"; without it all 20 bytes up to the
    // close come through.
    const Read r = read_body(client, false);
    EXPECT_EQ(r.body, "--b\r\npart one\r\n--b\r\n");
    EXPECT_EQ(r.end, cvn::net::CVN_TCP_PEERCLOSED);
}

TEST(HttpBody, AChunkAboveTheCallersLimitIsRefused) {
    // The size line is hexadecimal: 1000 means 4096, which matches the data. The chunk is well
    // formed, so only the limit of 1024 can cause the refusal.
    Dripping client("1000\r\n" + std::string(4096, 'x') + "\r\n0\r\n\r\n");
    HttpBodyReader body(client, true, 0, 1024);
    char block[64];
    EXPECT_EQ(body.receive(block, sizeof block), HttpBodyReader::kMalformed);
}

TEST(HttpBody, AWholeBodyIsReadUpToItsLimit) {
    // The body is 5 + 6 = 11 bytes. A limit of 11 is met exactly and ends normally; a limit of 10
    // keeps the first ten bytes and reports kTooLong. A cut body also keeps what had arrived.
    for (const auto& [text, max, want, body] : std::vector<std::tuple<std::string, std::size_t, int, std::string>>{
             {"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", 11, HttpBodyReader::kEnd, "hello world"},
             {"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", 10, HttpBodyReader::kTooLong, "hello worl"},
             {"5\r\nhel", 100, cvn::net::CVN_TCP_PEERCLOSED, "hel"},
         }) {
        SCOPED_TRACE(max);
        Dripping client(text);
        std::string out;
        EXPECT_EQ(HttpBodyReader(client, true).read_whole(out, max), want);
        EXPECT_EQ(out, body);
    }
}

}  // namespace
}  // namespace cvn::tarnel
