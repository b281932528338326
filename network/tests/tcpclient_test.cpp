// TCP client against in-test loopback peers: result codes for each way a
// connection ends, and the order of handed-back bytes.
#include <chrono>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <testsupport.h>
#include <cvnkit/wirrel.h>

#include "nettest.h"

using namespace cvn::net;
using cvn::nettest::TcpListener;

namespace {

// A connected client and the peer's end of the connection.
struct Pair {
    TcpListener listener;
    CVN_TCPClient client;
    int peer = -1;

    explicit Pair(int timeoutMs = 2000) {
        EXPECT_EQ(client.Connect("127.0.0.1", listener.port(), timeoutMs, nullptr), 0);
        peer = listener.accept();
        EXPECT_GE(peer, 0);
    }
    ~Pair() {
        if (peer >= 0) ::close(peer);
    }
    std::string recv_string(int size) {
        std::string s(static_cast<size_t>(size), '\0');
        int n = client.receive(s.data(), size);
        s.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return s;
    }
};

TEST(TcpClient, ConnectSendReceive) {
    Pair p;
    EXPECT_EQ(p.client.GetState(), 1);
    EXPECT_EQ(p.client.send("hello", 5), 5);
    char buf[16];
    ASSERT_EQ(::recv(p.peer, buf, sizeof buf, 0), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    cvn::nettest::send_all(p.peer, "world");
    EXPECT_EQ(p.recv_string(16), "world");
}

TEST(TcpClient, AnIpv6LiteralConnectsBareOrInTheBracketsOfAUrl) {
    for (const char* host : {"::1", "[::1]"}) {
        SCOPED_TRACE(host);
        TcpListener listener(16, true);
        CVN_TCPClient client;
        ASSERT_EQ(client.Connect(host, listener.port(), 2000, nullptr), 0);
        const int peer = listener.accept();
        ASSERT_GE(peer, 0);
        EXPECT_EQ(client.send("v6", 2), 2);
        char buf[4];
        EXPECT_EQ(::recv(peer, buf, sizeof buf, 0), 2);
        ::close(peer);
    }
}

TEST(TcpClient, ResultCodes) {
    {
        SCOPED_TRACE("peer closes: -102, then after Disconnect -101");
        Pair p;
        ::shutdown(p.peer, SHUT_WR);
        char buf[8];
        EXPECT_EQ(p.client.receive(buf, sizeof buf), CVN_TCP_PEERCLOSED);
        p.client.Disconnect();
        EXPECT_EQ(p.client.GetState(), 0);
        EXPECT_EQ(p.client.receive(buf, sizeof buf), CVN_TCP_NOTCONNECTED);
        EXPECT_EQ(p.client.send("x", 1), -1);
    }
    {
        SCOPED_TRACE("peer resets: -1");
        Pair p;
        cvn::nettest::close_with_reset(p.peer);
        p.peer = -1;
        char buf[8];
        EXPECT_EQ(p.client.receive(buf, sizeof buf), -1);
    }
    {
        SCOPED_TRACE("silent peer: -100 after the Connect time-out");
        Pair p(150);
        char buf[8];
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(p.client.receive(buf, sizeof buf), CVN_TCP_TIMEOUT);
        EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(140));
    }
    {
        SCOPED_TRACE("refused port: -2; unknown host: -1");
        const cvn::testing::BoundTcpPort closed;
        const int port = closed.port();
        CVN_TCPClient c;
        EXPECT_EQ(c.Connect("127.0.0.1", port, 1000, nullptr), -2);
        EXPECT_EQ(c.GetState(), 0);
        EXPECT_EQ(c.Connect("no-such-host.invalid", port, 1000, nullptr), -1);
        EXPECT_EQ(c.Connect(nullptr, port, 1000, nullptr), -1);
    }
    {
        SCOPED_TRACE("no socket yet");
        CVN_TCPClient c;
        char buf[4];
        EXPECT_EQ(c.receive(buf, 4), CVN_TCP_NOTCONNECTED);
        EXPECT_EQ(c.send("x", 1), -1);
        c.Disconnect();
        c.Disconnect();  // harmless twice
    }
}

TEST(TcpClient, ReceiveOfNothingDoesNotReadAsClosed) {
    Pair p;
    char buf[4];
    EXPECT_EQ(p.client.receive(buf, 0), 0);
    EXPECT_EQ(p.client.receive(buf, -5), 0);
    EXPECT_EQ(p.client.receive(nullptr, 4), 0);
    cvn::nettest::send_all(p.peer, "ok");
    EXPECT_EQ(p.recv_string(4), "ok");
}

TEST(TcpClient, ConnectAgainClosesTheOldConnection) {
    TcpListener l;
    CVN_TCPClient c;
    ASSERT_EQ(c.Connect("localhost", l.port(), 1000, nullptr), 0);
    int first = l.accept();
    ASSERT_EQ(c.Connect("127.0.0.1", l.port(), 1000, nullptr), 0);
    int second = l.accept();
    char b;
    EXPECT_EQ(::recv(first, &b, 1, 0), 0);  // the old connection was closed
    EXPECT_NE(cvn::nettest::captured_log().find("Connection closed"), std::string::npos);
    ::close(first);
    ::close(second);
}

TEST(TcpClient, PushedBackBytesComeOutInStreamOrder) {
    Pair p;
    {
        SCOPED_TRACE("10 bytes read 4 at a time, then the socket");
        p.client.setbuff("0123456789", 10);
        cvn::nettest::send_all(p.peer, "sock");
        EXPECT_EQ(p.recv_string(4), "0123");
        EXPECT_EQ(p.recv_string(4), "4567");
        EXPECT_EQ(p.recv_string(4), "89");
        EXPECT_EQ(p.recv_string(4), "sock");
    }
    {
        SCOPED_TRACE("two hand-backs in a row: first, then second");
        p.client.setbuff("first-", 6);
        p.client.setbuff("second", 6);
        EXPECT_EQ(p.recv_string(64), "first-second");
    }
    {
        SCOPED_TRACE("bytes handed back after a partial drain come before the rest");
        p.client.setbuff("ABCDEFGH", 8);
        std::string got = p.recv_string(3);  // a reader takes "ABC" ...
        EXPECT_EQ(got, "ABC");
        p.client.setbuff("BC", 2);           // ... uses "A" and hands "BC" back
        p.client.setbuff("", 0);             // nothing
        p.client.setbuff(nullptr, 3);        // ignored
        EXPECT_EQ(p.recv_string(64), "BCDEFGH");
    }
    {
        SCOPED_TRACE("Disconnect drops pushed-back bytes");
        p.client.setbuff("stale", 5);
        p.client.Disconnect();
        char buf[8];
        EXPECT_EQ(p.client.receive(buf, sizeof buf), CVN_TCP_NOTCONNECTED);
    }
}

TEST(TcpClient, ConnectToAPeerThatNeverAnswersEndsWithinItsTimeOut) {
    // Without a limit the system's SYN retries hold connect for minutes.
    cvn::nettest::FullListener full;
    for (int timeoutMs : {300, 1000}) {
        CVN_TCPClient c;
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(c.Connect("127.0.0.1", full.port(), timeoutMs, nullptr), -2) << timeoutMs;
        auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_GE(took, std::chrono::milliseconds(timeoutMs - 20)) << timeoutMs;
        EXPECT_LT(took, std::chrono::milliseconds(timeoutMs + 250)) << timeoutMs;
        EXPECT_EQ(c.GetState(), 0);
        EXPECT_EQ(c.send("x", 1), -1) << "a socket that never connected sends nothing";
        // The same client connects to a live peer afterwards.
        TcpListener live;
        EXPECT_EQ(c.Connect("127.0.0.1", live.port(), timeoutMs, nullptr), 0);
    }
}

TEST(Clients, ATimeOutOfZeroOrLessIsTheTenSecondDefault) {
    // Neither "no limit" (a wait for ever) nor "no wait" (every receive
    // fails at once): both clients wait their default. The cases run side
    // by side, so the test takes the default once.
    cvn::nettest::FullListener full;
    TcpListener quiet;
    using Clock = std::chrono::steady_clock;
    struct Result {
        const char* name;
        int rc = 0;
        Clock::duration took{};
    };
    std::vector<Result> results = {{"udp 0"}, {"udp -1"}, {"tcp connect 0"}, {"tcp receive 0"}};
    std::vector<std::thread> runs;
    for (int timeoutMs : {0, -1}) {
        runs.emplace_back([&, timeoutMs, r = &results[timeoutMs == 0 ? 0 : 1]] {
            CVN_UDPClient c;
            ASSERT_EQ(c.Connect("127.0.0.1", 0, timeoutMs, nullptr), 0);
            char buf[8];
            auto t0 = Clock::now();
            r->rc = c.receive(buf, sizeof buf);
            r->took = Clock::now() - t0;
        });
    }
    runs.emplace_back([&, r = &results[2]] {
        CVN_TCPClient c;
        auto t0 = Clock::now();
        r->rc = c.Connect("127.0.0.1", full.port(), 0, nullptr);
        r->took = Clock::now() - t0;
    });
    runs.emplace_back([&, r = &results[3]] {
        CVN_TCPClient c;
        ASSERT_EQ(c.Connect("127.0.0.1", quiet.port(), 0, nullptr), 0);
        char buf[8];
        auto t0 = Clock::now();
        r->rc = c.receive(buf, sizeof buf);
        r->took = Clock::now() - t0;
    });
    for (auto& t : runs) t.join();
    const int expected[] = {CVN_UDP_TIMEOUT, CVN_UDP_TIMEOUT, -2, CVN_TCP_TIMEOUT};
    for (std::size_t i = 0; i < results.size(); ++i) {
        SCOPED_TRACE(results[i].name);
        EXPECT_EQ(results[i].rc, expected[i]);
        EXPECT_GE(results[i].took, std::chrono::milliseconds(CVN_DEFAULT_TIMEOUT - 100));
        EXPECT_LT(results[i].took, std::chrono::milliseconds(CVN_DEFAULT_TIMEOUT + 1500));
    }
}

TEST(TcpClient, ByteOrderHelpers) {
    EXPECT_EQ(CVN_htons(0x1234), htons(0x1234));
    EXPECT_EQ(CVN_ntohl(CVN_htonl(0xA1B2C3D4u)), 0xA1B2C3D4u);
    const unsigned char* b = nullptr;
    std::uint32_t v = CVN_htonl(0x01020304u);
    b = reinterpret_cast<const unsigned char*>(&v);
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(CVN_ntohs(CVN_htons(0xBEEF)), 0xBEEF);
}

}  // namespace
