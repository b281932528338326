// UDP client on loopback: binding, the port in use, sending to the Connect
// address, cut and empty datagrams, addresses that are not dotted text.
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <testsupport.h>
#include <cvnkit/wirrel.h>

#include "nettest.h"

using namespace cvn::net;

namespace {

// A plain datagram socket on 127.0.0.1 with a system-chosen port.
struct RawUdp {
    int fd;
    int port = 0;
    RawUdp() {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        timeval tv{2, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~RawUdp() { ::close(fd); }
    void send_to(int to, const std::string& s) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(to));
        ::sendto(fd, s.data(), s.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
};

TEST(UdpClient, BindsChosenPortAndReceivesFromAnySender) {
    CVN_UDPClient c;
    EXPECT_EQ(c.GetPort(), 0);
    ASSERT_EQ(c.Connect("127.0.0.1", 0, 2000, nullptr), 0);
    EXPECT_EQ(c.GetState(), 1);
    int port = c.GetPort();
    ASSERT_GT(port, 0);
    RawUdp a, b;
    a.send_to(port, "from-a");
    b.send_to(port, "from-b");
    char buf[64];
    int n = c.receive(buf, sizeof buf);
    ASSERT_EQ(n, 6);
    EXPECT_EQ(std::string(buf, 6), "from-a");
    n = c.receive(buf, sizeof buf);
    ASSERT_EQ(n, 6);
    EXPECT_EQ(std::string(buf, 6), "from-b");
    c.Disconnect();
    EXPECT_EQ(c.GetState(), 0);
    EXPECT_EQ(c.GetPort(), 0);
    EXPECT_EQ(c.receive(buf, sizeof buf), -1);
}

TEST(UdpClient, PortInUseGivesMinus3AndNoSocket) {
    RawUdp holder;
    CVN_UDPClient c;
    EXPECT_EQ(c.Connect("127.0.0.1", holder.port, 1000, nullptr), -3);
    EXPECT_EQ(c.GetState(), 0);
    EXPECT_EQ(c.GetPort(), 0);
}

TEST(UdpClient, SendGoesToTheConnectAddress) {
    // The client binds the Connect port and sends to address:port, so a
    // client connected to its own address and port hears its own datagram.
    int port = cvn::testing::free_udp_port();
    CVN_UDPClient c;
    ASSERT_EQ(c.Connect("127.0.0.1", port, 1000, nullptr), 0);
    EXPECT_EQ(c.send("ping", 4), 4);
    char buf[8];
    ASSERT_EQ(c.receive(buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");

    CVN_UDPClient anyport;
    ASSERT_EQ(anyport.Connect("127.0.0.1", 0, 1000, nullptr), 0);
    EXPECT_EQ(anyport.send("x", 1), -1) << "port 0 is no destination";
}

TEST(UdpClient, CutAndEmptyDatagrams) {
    CVN_UDPClient c;
    ASSERT_EQ(c.Connect("127.0.0.1", 0, 1000, nullptr), 0);
    RawUdp s;
    s.send_to(c.GetPort(), std::string(100, 'x'));
    s.send_to(c.GetPort(), "");
    s.send_to(c.GetPort(), "tail");
    char buf[10];
    EXPECT_EQ(c.receive(buf, sizeof buf), -1) << "a datagram longer than the buffer is an error";
    EXPECT_EQ(c.receive(buf, sizeof buf), 4) << "the empty datagram is dropped, not read as closed";
    EXPECT_EQ(std::string(buf, 4), "tail");
    EXPECT_EQ(c.receive(buf, 0), -1);
}

TEST(UdpClient, TimeOutGivesMinus2) {
    CVN_UDPClient c;
    ASSERT_EQ(c.Connect("127.0.0.1", 0, 100, nullptr), 0);
    char buf[8];
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(c.receive(buf, sizeof buf), CVN_UDP_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(90));
}

TEST(UdpClient, ABurstOfAThousandDatagramsIsNotLost) {
    // 1080p pictures arrive as bursts of hundreds of RTP datagrams; a 128 KiB
    // receive buffer holds about a hundred of them.
    CVN_UDPClient c;
    ASSERT_EQ(c.Connect("127.0.0.1", 0, 300, nullptr), 0);
    RawUdp s;
    constexpr int kCount = 1000;
    std::string d(1400, 'v');
    for (int i = 0; i < kCount; ++i) {
        std::memcpy(d.data(), &i, sizeof i);
        s.send_to(c.GetPort(), d);
    }
    std::vector<char> buf(65536);
    int got = 0;
    for (int n; (n = c.receive(buf.data(), static_cast<int>(buf.size()))) > 0; ++got) {
        ASSERT_EQ(n, 1400);
        int seq;
        std::memcpy(&seq, buf.data(), sizeof seq);
        ASSERT_EQ(seq, got) << "datagrams come out in order, none skipped";
    }
    EXPECT_EQ(got, kCount);
}

TEST(UdpClient, QueuedDatagramsComeOutOneByOneWithTheirSenders) {
    // All are queued before the first receive, so one system call reads them
    // together; each receive must still behave as a single datagram read.
    struct Case {
        int from;  // sender 0 or 1
        std::string bytes;
        int size;    // caller's buffer
        int expect;  // receive's result
    };
    const std::vector<Case> cases = {
        {0, "first", 64, 5},
        {1, "", 64, 0},  // dropped: the next one comes out instead
        {1, "second", 64, 6},
        {0, std::string(100, 'x'), 64, -1},  // longer than the buffer
        {1, "third", 5, 5},                  // exactly fits
        {0, std::string(60000, 'b'), 65536, 60000},
        {1, "last", 64, 4},
    };
    CVN_UDPClient c;
    ASSERT_EQ(c.Connect("127.0.0.1", 0, 300, nullptr), 0);
    RawUdp senders[2];
    for (const Case& k : cases) senders[k.from].send_to(c.GetPort(), k.bytes);
    std::vector<char> buf(65536);
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& k = cases[i];
        if (k.bytes.empty()) continue;
        int n = c.receive(buf.data(), k.size);
        ASSERT_EQ(n, k.expect) << "case " << i;
        if (n < 0) continue;
        EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(n)), k.bytes) << "case " << i;
        uint32_t addr;
        uint16_t port;
        ASSERT_TRUE(c.LastSender(addr, port));
        EXPECT_EQ(port, senders[k.from].port) << "case " << i;
        EXPECT_EQ(addr, htonl(INADDR_LOOPBACK));
    }
    EXPECT_EQ(c.receive(buf.data(), 64), CVN_UDP_TIMEOUT);
}

TEST(UdpClient, DatagramsReadAheadFromAClosedSocketAreNeverHandedOut) {
    CVN_UDPClient c;
    ASSERT_EQ(c.Connect("127.0.0.1", 0, 300, nullptr), 0);
    RawUdp s;
    for (const char* d : {"old-1", "old-2", "old-3"}) s.send_to(c.GetPort(), d);
    char buf[64];
    ASSERT_EQ(c.receive(buf, sizeof buf), 5);
    c.Disconnect();
    EXPECT_EQ(c.receive(buf, sizeof buf), -1) << "no socket";
    ASSERT_EQ(c.Connect("127.0.0.1", 0, 300, nullptr), 0);
    s.send_to(c.GetPort(), "new");
    ASSERT_EQ(c.receive(buf, sizeof buf), 3);
    EXPECT_EQ(std::string(buf, 3), "new");
    // Connect again without Disconnect: the same holds.
    s.send_to(c.GetPort(), "a");
    s.send_to(c.GetPort(), "b");
    ASSERT_EQ(c.receive(buf, sizeof buf), 1);
    ASSERT_EQ(c.Connect("127.0.0.1", 0, 200, nullptr), 0);
    EXPECT_EQ(c.receive(buf, sizeof buf), CVN_UDP_TIMEOUT);
}

TEST(UdpClient, AddressesThatAreNotDottedText) {
    CVN_UDPClient c;
    EXPECT_EQ(c.Connect("239.1.2.3", 0, 100, "camera.example"), -1)
        << "a source that is not dotted text must not become 255.255.255.255";
    EXPECT_EQ(c.GetState(), 0);
    EXPECT_EQ(c.Connect("not-an-address", 0, 100, "10.0.0.300"), -1);
    // A unicast host name only binds: the streamers bind their RTP ports this way.
    ASSERT_EQ(c.Connect("camera.example", 0, 100, nullptr), 0);
    EXPECT_GT(c.GetPort(), 0);
    EXPECT_EQ(c.send("x", 1), -1) << "no address to send to";
}

}  // namespace
