// Disconnect from another thread ends a call blocked in the client at once,
// with the documented code, never "closed by the peer".
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <cvnkit/wirrel.h>

#include "nettest.h"

using namespace cvn::net;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

namespace {

// Far below the calls' own 10 s time-outs, which is what a call that
// Disconnect failed to wake would wait for; a loaded machine (or a
// ThreadSanitizer build beside other work) takes more than 100 ms to
// schedule the woken thread now and then.
constexpr auto kLimit = 1s;

// Runs call on a thread, waits until it has blocked for a while, calls
// Disconnect, and returns the call's result and how long it took to end.
template <typename Call>
std::pair<int, clock_type::duration> end_by_disconnect(CVN_NetClient& c, Call call) {
    std::atomic<bool> started{false};
    auto fut = std::async(std::launch::async, [&] {
        started = true;
        return call();
    });
    while (!started) std::this_thread::yield();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(fut.wait_for(0ms), std::future_status::timeout) << "the call did not block";
    auto t0 = clock_type::now();
    c.Disconnect();
    if (fut.wait_for(2s) != std::future_status::ready) {
        ADD_FAILURE() << "Disconnect did not end the call";
        return {0, 2s};
    }
    auto took = clock_type::now() - t0;
    return {fut.get(), took};
}

TEST(Disconnect, EndsABlockedTcpReceive) {
    cvn::nettest::TcpListener l;
    CVN_TCPClient c;
    ASSERT_EQ(c.Connect("127.0.0.1", l.port(), 10000, nullptr), 0);
    int peer = l.accept();
    ASSERT_GE(peer, 0);
    char buf[64];
    auto [rc, took] = end_by_disconnect(c, [&] { return c.receive(buf, sizeof buf); });
    EXPECT_EQ(rc, CVN_TCP_NOTCONNECTED);
    EXPECT_LT(took, kLimit);
    c.Disconnect();  // a second one is harmless
    ::close(peer);
}

TEST(Disconnect, EndsABlockedUdpReceive) {
    CVN_UDPClient c;
    ASSERT_EQ(c.Connect("127.0.0.1", 0, 10000, nullptr), 0);
    char buf[64];
    auto [rc, took] = end_by_disconnect(c, [&] { return c.receive(buf, sizeof buf); });
    EXPECT_EQ(rc, 0);
    EXPECT_LT(took, kLimit);
    c.Disconnect();
}

TEST(Disconnect, EndsAConnectInSynSent) {
    cvn::nettest::FullListener l;
    CVN_TCPClient c;
    auto [rc, took] = end_by_disconnect(c, [&] { return c.Connect("127.0.0.1", l.port(), 10000, nullptr); });
    EXPECT_EQ(rc, -2);
    EXPECT_LT(took, kLimit);
    EXPECT_EQ(c.GetState(), 0);
}

TEST(Disconnect, RepeatedRaceOfReceiveAndDisconnect) {
    // No descriptor is closed while a call uses it, however the two meet.
    cvn::nettest::TcpListener l;
    for (int i = 0; i < 50; ++i) {
        CVN_TCPClient c;
        ASSERT_EQ(c.Connect("127.0.0.1", l.port(), 5000, nullptr), 0);
        int peer = l.accept();
        std::thread t([&] {
            char buf[16];
            int rc = c.receive(buf, sizeof buf);
            EXPECT_TRUE(rc == CVN_TCP_NOTCONNECTED || rc == 1) << rc;
        });
        if (i % 2) ::send(peer, "x", 1, MSG_NOSIGNAL);
        c.Disconnect();
        t.join();
        ::close(peer);
    }
}

TEST(Disconnect, RepeatedRaceOfUdpReceiveAndDisconnect) {
    // Datagrams read ahead in a batch while Disconnect comes from another
    // thread: receive hands out whole datagrams until it ends with 0 or -1,
    // and no descriptor is closed under it.
    int tx = ::socket(AF_INET, SOCK_DGRAM, 0);
    for (int i = 0; i < 50; ++i) {
        CVN_UDPClient c;
        ASSERT_EQ(c.Connect("127.0.0.1", 0, 5000, nullptr), 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(c.GetPort()));
        for (int k = 0; k < i % 5; ++k)
            ::sendto(tx, "datagram", 8, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        std::thread t([&] {
            char buf[64];
            for (;;) {
                int rc = c.receive(buf, sizeof buf);
                if (rc == 8) continue;
                EXPECT_TRUE(rc == 0 || rc == -1) << rc;
                break;
            }
        });
        if (i % 2) std::this_thread::sleep_for(1ms);
        c.Disconnect();
        t.join();
    }
    ::close(tx);
}

}  // namespace
