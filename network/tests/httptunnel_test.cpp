// The HTTP tunnel against a loopback peer: the bytes of both heads and of
// the messages on the POST for each variant, the GET's reply head and what
// follows it, and a GET answered 401 then sent again with credentials.
#include <chrono>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <cvnkit/wirrel.h>

#include "nettest.h"

using namespace cvn::net;
using cvn::nettest::TcpListener;
using Side = CVN_HTTPTunnel::Side;

namespace {

// Everything the peer's end receives until the client closes it.
std::string read_to_end(int fd) {
    std::string out;
    // One deadline covers the whole read, and each pass polls only for the time left, so a client
    // that trickles bytes cannot stretch the wait beyond five seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        // The time left is checked first because a negative time-out would make poll wait for
        // ever. On a time-out or poll error the bytes read so far are still returned, so the
        // caller's comparison shows how far the client got.
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            ADD_FAILURE() << "the client did not close the connection";
            return out;
        }
        char buf[1024];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // Zero is the client's orderly close. An error such as a reset ends the read in the same
        // way, so the caller judges by the bytes alone.
        if (n <= 0) return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

CVN_HTTPTunnel::Options options(int port, bool base64, bool postPerMessage) {
    CVN_HTTPTunnel::Options o;
    o.what = "test tunnel";
    o.host = "127.0.0.1";
    o.port = port;
    o.timeoutMs = 2000;
    o.uri = "/t";
    o.base64 = base64;
    o.postPerMessage = postPerMessage;
    // The lambda runs later, when the tunnel builds a head, by which time this function has
    // returned; postPerMessage is therefore captured by value.
    o.heads = [postPerMessage](CVN_HTTPRequest& head, Side side, const std::string& cookie) {
        head.AddHeader("x-sessioncookie", cookie.c_str());
        // Only the single long POST gets the fixed length here. With a POST per message this
        // callback adds no length, and the expected heads carry the size of each encoded message
        // instead, such as 4 for "YWJj".
        if (side == Side::kPost && !postPerMessage) head.AddHeader("Content-Length", "32767");
    };
    return o;
}

TEST(HttpTunnel, EachVariantWritesItsHeadsAndMessagesByteForByte) {
    struct Case {
        const char* name;
        bool base64;
        bool postPerMessage;
        bool postHeadAlone;                // OpenPost before the first message
        std::vector<std::string> posts;    // each POST connection's bytes
    };
    const std::string head = "POST /t HTTP/1.0\r\nx-sessioncookie: 0000000000000000000000\r\n";
    // Each message is encoded on its own, with its own padding: "abc" is 3 bytes and gives the 4
    // characters "YWJj", "hello" is 5 bytes and gives the 8 characters "aGVsbG8=".
    const Case cases[] = {
        {"one Base64 POST: its head with the first message, then each message alone", true, false, false,
         {head + "Content-Length: 32767\r\n\r\nYWJj" + "aGVsbG8="}},
        {"a Base64 POST per message, each with its own length", true, true, false,
         {head + "Content-Length: 4\r\n\r\nYWJj", head + "Content-Length: 8\r\n\r\naGVsbG8="}},
        {"one plain POST whose head goes alone, then the messages as given", false, false, true,
         {head + "Content-Length: 32767\r\n\r\n" + "abc" + "hello"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TcpListener listener;
        CVN_HTTPTunnel tunnel;
        tunnel.SetOptions(options(listener.port(), c.base64, c.postPerMessage));
        // With "0" as the only character to draw from, the cookie is bound to be 22 zeros, which
        // lets the heads be compared byte for byte.
        ASSERT_TRUE(tunnel.NewCookie("0"));
        CVN_TCPClient get;
        ASSERT_TRUE(tunnel.OpenGet(get));
        // Client and peer share this thread. The kernel completes the connection from the listen
        // queue and buffers the head, so accepting after OpenGet has returned does not deadlock.
        const int getPeer = listener.accept();
        ASSERT_GE(getPeer, 0);
        EXPECT_EQ(cvn::nettest::read_header(getPeer),
                  "GET /t HTTP/1.0\r\nx-sessioncookie: 0000000000000000000000\r\n\r\n");

        if (c.postHeadAlone) {
            ASSERT_TRUE(tunnel.OpenPost());
        }
        for (const char* message : {"abc", "hello"}) {
            // The per-message variant connects before both messages. The others connect only while
            // no POST is open: before "abc" in the first case, and not at all in the third, where
            // OpenPost has already done it.
            if (c.postPerMessage || !tunnel.PostOpen()) {
                ASSERT_TRUE(tunnel.ConnectPost());
            }
            ASSERT_TRUE(tunnel.Write(std::string_view(message)));
        }
        // The POST has to be closed before the peer's side is read: read_to_end waits for the end
        // of the stream and would otherwise run into its deadline and fail.
        tunnel.ClosePost();
        // Connections leave the listen queue in the order they were made, so the first expected
        // string belongs to the POST that carried "abc".
        for (const std::string& want : c.posts) {
            const int postPeer = listener.accept();
            ASSERT_GE(postPeer, 0);
            EXPECT_EQ(read_to_end(postPeer), want);
            ::close(postPeer);
        }
        ::close(getPeer);
    }
}

TEST(HttpTunnel, TheGetsReplyHeadLeavesTheTunnelBytesBehindItOnTheGet) {
    TcpListener listener;
    CVN_HTTPTunnel tunnel;
    tunnel.SetOptions(options(listener.port(), true, true));
    ASSERT_TRUE(tunnel.NewCookie("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"));
    EXPECT_EQ(tunnel.Cookie().size(), 22u);
    CVN_TCPClient get;
    ASSERT_TRUE(tunnel.OpenGet(get));
    const int peer = listener.accept();
    ASSERT_GE(peer, 0);
    EXPECT_NE(cvn::nettest::read_header(peer).find("x-sessioncookie: " + tunnel.Cookie() + "\r\n"),
              std::string::npos);
    // The head one byte a write, the tunnel's first frame in the last one.
    const std::string reply = "HTTP/1.0 200 OK\r\nContent-Type: application/x-rtsp-tunnelled\r\n\r\n";
    // All but the final newline goes out in single bytes, so the reader has to join many pieces.
    // The newline is held back to travel in one send with the frame, which lets the end of the
    // head and the frame arrive in the same receive.
    for (char ch : reply.substr(0, reply.size() - 1)) ASSERT_TRUE(cvn::nettest::send_all(peer, std::string(1, ch)));
    // The length is given because the literal holds zero bytes; without it the string would end
    // after "$". The 7 bytes are "$", channel 0, the big-endian length 0x0003 and the three bytes
    // "abc".
    const std::string frame("$\0\0\3abc", 7);
    ASSERT_TRUE(cvn::nettest::send_all(peer, "\n" + frame));
    CVN_HTTPResponse response;
    EXPECT_EQ(tunnel.ReadGetReply(get, response), 200);
    std::string rest(16, '\0');
    // The buffer of 16 is larger than the 7-byte frame, so surplus bytes would show up in the
    // comparison. A negative result is raised to 0, because as a size_t it would ask resize for a
    // huge string.
    rest.resize(static_cast<size_t>(std::max(0, get.receive(rest.data(), static_cast<int>(rest.size())))));
    EXPECT_EQ(rest, frame);
    ::close(peer);
}

TEST(HttpTunnel, AGetRefusedWith401IsSentAgainWithTheCredentialsOfItsChallenge) {
    // Registers both "p4ss" and "dTpwNHNz", the Base64 of "u:p4ss", so the log check at the end of
    // the run looks for the form the second GET sends.
    cvn::nettest::secret_credentials("u", "p4ss");
    TcpListener listener;
    CVN_HTTPTunnel tunnel;
    bool authorize = false;
    CVN_HTTPTunnel::Options o = options(listener.port(), true, true);
    // The flag is captured by reference: the same options produce a head without credentials first
    // and one with them after the flag is set, with no second SetOptions.
    o.heads = [&authorize](CVN_HTTPRequest& head, Side, const std::string& cookie) {
        head.AddHeader("x-sessioncookie", cookie.c_str());
        if (authorize) head.SetAuthorization("u", "p4ss");
    };
    tunnel.SetOptions(o);
    ASSERT_TRUE(tunnel.NewCookie("0"));

    CVN_TCPClient first;
    ASSERT_TRUE(tunnel.OpenGet(first));
    int peer = listener.accept();
    ASSERT_GE(peer, 0);
    EXPECT_EQ(cvn::nettest::read_header(peer).find("Authorization"), std::string::npos);
    ASSERT_TRUE(
        cvn::nettest::send_all(peer, "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"cam\"\r\n\r\n"));
    CVN_HTTPResponse response;
    ASSERT_EQ(tunnel.ReadGetReply(first, response), 401);
    const std::vector<std::string> challenges = response.GetResponseHeaders("WWW-Authenticate");
    ASSERT_EQ(challenges.size(), 1u);
    // The challenge goes into the tunnel's own request head before the flag is set, because
    // SetAuthorization in the callback needs a scheme to answer with.
    tunnel.Head().SetAuthorizationType(challenges[0].c_str());
    authorize = true;
    ::close(peer);

    CVN_TCPClient second;
    // NewCookie is not called again, so the repeated GET must carry the same cookie as the refused
    // one, now on a new connection.
    ASSERT_TRUE(tunnel.OpenGet(second));
    peer = listener.accept();
    ASSERT_GE(peer, 0);
    EXPECT_EQ(cvn::nettest::read_header(peer),
              "GET /t HTTP/1.0\r\nx-sessioncookie: 0000000000000000000000\r\nAuthorization: Basic dTpwNHNz\r\n\r\n");
    ::close(peer);
}

}  // namespace
