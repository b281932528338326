// Response reader: header assembly from any split, header lookups, and the
// bytes around the header handed back to the client exactly as received.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <cvnkit/wirrel.h>

#include "nettest.h"
#include "scriptedclient.h"

using namespace cvn::net;
using cvn::nettest::ScriptedClient;

namespace {

const std::string kReply =
    "RTSP/1.0 200 OK\r\nCSeq: 3\r\nContent-Base: rtsp://cam/s/\r\nContent-Length: 4\r\n\r\n";

// An interleaved frame (RFC 2326 §10.12) whose payload holds line feeds, an
// empty line and text that looks like a status line.
std::string frame(unsigned char channel, const std::string& payload) {
    std::string f = "$";
    f += static_cast<char>(channel);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xff);
    return f + payload;
}
const std::string kRtp = std::string("\x80\x60\x0a\x0a", 4) + "\n\nRTSP/1.0 999 X\r\n\r\n" +
                         std::string("\0\n\r\n\xff", 5);

TEST(HttpResponse, CompletesFromEverySplit) {
    const std::string all = kReply + "BODY";
    for (size_t cut = 1; cut < all.size(); ++cut) {
        SCOPED_TRACE(cut);
        ScriptedClient c({all.substr(0, cut), all.substr(cut)});
        CVN_HTTPResponse r;
        ASSERT_EQ(r.ReceiveResponse(&c), 0);
        EXPECT_EQ(r.GetStatus(), 200);
        EXPECT_STREQ(r.GetResponseHeader("cseq"), "3");
        EXPECT_EQ(r.GetResponseHeaderInt("Content-Length"), 4);
        EXPECT_EQ(c.drain(), "BODY");
    }
    // Three pieces cut inside the line ends, and one byte at a time.
    ScriptedClient c3({"RTSP/1.0 200 OK\r", "\nCSeq: 1\r\n\r", "\n"});
    CVN_HTTPResponse r;
    ASSERT_EQ(r.ReceiveResponse(&c3), 0);
    EXPECT_EQ(r.GetStatus(), 200);
    std::vector<std::string> bytes;
    for (char ch : kReply) bytes.emplace_back(1, ch);
    ScriptedClient c1(bytes);
    ASSERT_EQ(r.ReceiveResponse(&c1), 0);
    EXPECT_STREQ(r.GetResponseHeader("Content-Base"), "rtsp://cam/s/");
}

TEST(HttpResponse, BodyBytesReceivedWithTheHeaderComeFirst) {
    ScriptedClient c({kReply + "01234567890123456789", "later"});
    CVN_HTTPResponse r;
    ASSERT_EQ(r.ReceiveResponse(&c), 0);
    char buf[64];
    EXPECT_EQ(r.ReceiveData(buf, sizeof buf), 20);
    EXPECT_EQ(std::string(buf, 20), "01234567890123456789");
    EXPECT_EQ(r.ReceiveData(buf, sizeof buf), 5);
}

TEST(HttpResponse, InterleavedBytesBeforeTheReplyComeBackByteExact) {
    // Over a real connection, so the TCP client's push-back order counts too.
    cvn::nettest::TcpListener l;
    CVN_TCPClient c;
    ASSERT_EQ(c.Connect("127.0.0.1", l.port(), 2000, nullptr), 0);
    int peer = l.accept();
    const std::string before = frame(0, kRtp) + frame(1, "rtcp\n\n");
    const std::string after = frame(0, kRtp);
    ASSERT_TRUE(cvn::nettest::send_all(peer, before + kReply + "BODY" + after));
    CVN_HTTPResponse r;
    ASSERT_EQ(r.ReceiveResponse(&c), 0);
    EXPECT_EQ(r.GetStatus(), 200);
    EXPECT_STREQ(r.GetResponseHeader("CSeq"), "3");
    std::string got;
    char buf[7];  // small reads: the order must hold across partial drains
    while (got.size() < before.size() + 4 + after.size()) {
        int n = r.ReceiveData(buf, sizeof buf);
        ASSERT_GT(n, 0);
        got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, before + "BODY" + after);
    ::close(peer);
}

TEST(HttpResponse, UnframedBytesBeforeTheStatusLine) {
    const std::string junk = std::string("\x01\n\n\x02\r\n\r\n", 8);
    ScriptedClient c({junk + "HTTP/1.1 401 Unauthorized\nWWW-Authenticate: Digest realm=\"x\"\n\nrest"});
    CVN_HTTPResponse r;
    ASSERT_EQ(r.ReceiveResponse(&c), 0);
    EXPECT_EQ(r.GetStatus(), 401);
    EXPECT_STREQ(r.GetResponseHeader("WWW-Authenticate"), "Digest realm=\"x\"");
    EXPECT_EQ(c.drain(), junk + "rest");
}

TEST(HttpResponse, HeaderLookups) {
    std::string longvalue(600, 'n');
    ScriptedClient c({"RTSP/1.0 200 OK\r\nContent-Length:10\r\nContent-Length-Extra: 5\r\n"
                      "Session:   abc;timeout=60  \r\nX-Long: " + longvalue + "\r\n"
                      "X-Big: 99999999999\r\nX-Neg: -7\r\nX-Empty:\r\n\r\n"});
    CVN_HTTPResponse r;
    ASSERT_EQ(r.ReceiveResponse(&c), 0);
    EXPECT_STREQ(r.GetResponseHeader("content-length"), "10") << "no blank after the colon";
    EXPECT_EQ(r.GetResponseHeaderInt("Content-Length"), 10);
    EXPECT_STREQ(r.GetResponseHeader("Content"), "") << "a name matches whole names only";
    EXPECT_STREQ(r.GetResponseHeader("SESSION"), "abc;timeout=60");
    EXPECT_EQ(r.GetResponseHeader("X-Long"), longvalue) << "long values come whole, never cut";
    EXPECT_EQ(r.GetResponseHeaderInt("X-Big"), 2147483647);
    EXPECT_EQ(r.GetResponseHeaderInt("X-Neg"), -7);
    EXPECT_STREQ(r.GetResponseHeader("X-Empty"), "");
    EXPECT_STREQ(r.GetResponseHeader("Missing"), "");
    EXPECT_EQ(r.GetResponseHeaderInt("Missing"), 0);
    EXPECT_STREQ(r.GetResponseHeader("RTSP/1.0 200 OK"), "");
    EXPECT_STREQ(r.GetResponseHeader(""), "");
    EXPECT_STREQ(r.GetResponseHeader(nullptr), "");
}

TEST(HttpResponse, Failures) {
    CVN_HTTPResponse r;
    EXPECT_EQ(r.ReceiveResponse(nullptr), -1);
    char buf[4];
    EXPECT_EQ(r.ReceiveData(buf, 4), -1);
    EXPECT_EQ(r.IsCompleted(), 0) << "nothing received yet";
    {
        SCOPED_TRACE("2049 bytes without an empty line");
        ScriptedClient c({"HTTP/1.0 200 OK\r\nX: " + std::string(2049, 'a')});
        EXPECT_EQ(r.ReceiveResponse(&c), -1);
        EXPECT_EQ(r.ReceiveData(buf, 4), -1) << "the client is forgotten on failure";
    }
    {
        SCOPED_TRACE("2049 bytes without a status line");
        ScriptedClient c({std::string(2049, 'x') + "\r\n\r\n"});
        EXPECT_EQ(r.ReceiveResponse(&c), -1);
    }
    {
        SCOPED_TRACE("closed inside the header");
        ScriptedClient c({"RTSP/1.0 200 OK\r\nCSeq"});
        EXPECT_EQ(r.ReceiveResponse(&c), -1);
    }
    {
        SCOPED_TRACE("no readable status number");
        ScriptedClient c({"RTSP/1.0 abc\r\n\r\n"});
        EXPECT_EQ(r.ReceiveResponse(&c), 0);
        EXPECT_EQ(r.GetStatus(), 0);
    }
    {
        SCOPED_TRACE("a header just inside the limit");
        std::string h = "HTTP/1.0 200 OK\r\nX: ";
        h += std::string(2048 - h.size() - 4, 'a') + "\r\n\r\n";
        ASSERT_EQ(h.size(), 2048u);
        ScriptedClient c({h});
        EXPECT_EQ(r.ReceiveResponse(&c), 0);
    }
}

TEST(HttpResponse, ReuseAndReset) {
    ScriptedClient c({"RTSP/1.0 401 Unauthorized\r\nCSeq: 1\r\n\r\n", "RTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\n"});
    CVN_HTTPResponse r;
    ASSERT_EQ(r.ReceiveResponse(&c), 0);
    EXPECT_EQ(r.GetStatus(), 401);
    ASSERT_EQ(r.ReceiveResponse(&c), 0);
    EXPECT_EQ(r.GetStatus(), 200);
    EXPECT_STREQ(r.GetResponseHeader("CSeq"), "2");
    EXPECT_EQ(r.IsCompleted(), 1);
    r.Reset();
    EXPECT_EQ(r.IsCompleted(), 0);
    EXPECT_STREQ(r.GetResponseHeader("CSeq"), "");
}

}  // namespace

namespace {

TEST(HttpResponse, AHeaderDrippedAByteAtATimeEndsAtTheClientsTimeOut) {
    // Each byte comes well within the receive time-out; the header as a
    // whole never does.
    cvn::nettest::TcpListener listener;
    std::atomic<bool> stop{false};
    std::thread peer([&] {
        const int fd = listener.accept();
        if (fd < 0) return;
        const std::string head = "HTTP/1.0 200 OK\r\nX-Slow: " + std::string(4000, 'x');
        for (std::size_t i = 0; i < head.size() && !stop.load(); ++i) {
            if (!cvn::nettest::send_all(fd, head.substr(i, 1))) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::close(fd);
    });
    const int timeoutMs = 400;
    CVN_TCPClient c;
    ASSERT_EQ(c.Connect("127.0.0.1", listener.port(), timeoutMs, nullptr), 0);
    CVN_HTTPResponse r;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(r.ReceiveResponse(&c), -1);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, std::chrono::milliseconds(timeoutMs - 50));
    EXPECT_LT(took, std::chrono::milliseconds(timeoutMs + 300));
    EXPECT_EQ(r.ReceiveData(nullptr, 0), -1) << "no client is kept after a failure";
    stop = true;
    peer.join();
}

}  // namespace
