// Disconnect from another thread while Connect is still running: against a
// server that accepts and never answers, and against one whose accept queue
// is full (the connect stays in SYN_SENT); and Disconnect at random moments
// of a live session.
#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "peers.h"

using namespace cvn::tarnel;
using namespace cvn::tarnel::testpeers;

namespace {

struct Pair {
    int brand, transport;
};
const Pair kPairs[] = {{TB_AXIS, TT_UDP_UNICAST}, {TB_AXIS, TT_RTSP_TCP}, {TB_AXIS, TT_HTTP}, {TB_3S, TT_HTTP}};

// Runs Connect on a thread, calls Disconnect once ready() holds, and
// returns how long Connect took to come back after it.
std::chrono::milliseconds disconnect_during_connect(Session& s, const std::string& url,
                                                     const std::function<bool()>& ready, int* result) {
    std::atomic<bool> returned{false};
    std::thread t([&] {
        *result = s->Connect(url.c_str(), nullptr, "u", "p", TF_AUDIO | TF_VIDEO, 30000);
        returned = true;
    });
    EXPECT_TRUE(eventually(ready, 10s));
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(returned) << "Connect should still be waiting for the server";
    auto t0 = std::chrono::steady_clock::now();
    s->Disconnect();
    t.join();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
}

}  // namespace

TEST(DisconnectDuringConnect, ServerAcceptsButNeverAnswers) {
    RtspStub stub(R"({"silent": true})");
    for (const Pair& p : kPairs) {
        SCOPED_TRACE(p.transport);
        Session s(p.brand, p.transport);
        std::size_t before = count(stub.log(), "REQ ");
        int result = -1;
        auto took = disconnect_during_connect(
            s, stub.url(), [&] { return count(stub.log(), "REQ ") > static_cast<int>(before); }, &result);
        EXPECT_EQ(result, 0);
        EXPECT_LT(took, 1000ms);
    }
}

TEST(DisconnectDuringConnect, ConnectStuckInSynSent) {
    // A listener that never accepts, its queue filled: further SYNs go unanswered.
    int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(lfd, 0), 0);
    socklen_t len = sizeof a;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(f);
    }
    std::this_thread::sleep_for(100ms);
    std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/x";
    for (const Pair& p : kPairs) {
        SCOPED_TRACE(p.transport);
        Session s(p.brand, p.transport);
        int result = -1;
        auto took = disconnect_during_connect(s, url, [] { return true; }, &result);
        EXPECT_EQ(result, 0);
        EXPECT_LT(took, 1000ms);
    }
    for (int f : fillers) ::close(f);
    ::close(lfd);
}

TEST(DisconnectDuringConnect, AtRandomMomentsOfALiveSession) {
    RtspStub stub(R"({"after_play": "clean"})");
    std::mt19937 rng(12345);
    for (int i = 0; i < 24; ++i) {
        const Pair& p = kPairs[i % 4];
        SCOPED_TRACE(i);
        Session s(p.brand, p.transport);
        std::thread t([&] {
            if (s->Connect(stub.url().c_str(), nullptr, nullptr, nullptr, TF_AUDIO | TF_VIDEO, 5000)) s->Start();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 40));
        s->Disconnect();
        t.join();
        s->Disconnect();  // twice is harmless
        // Every medium that started ended once, as requested.
        for (int media : {MEDIA_VIDEO, MEDIA_AUDIO}) {
            if (!s.rec.has_event(SC_STARTED, media)) continue;
            int ends = 0;
            for (auto& e : s.rec.events())
                if (e.second == media && e.first != SC_STARTED) ++ends;
            EXPECT_EQ(ends, 1);
            EXPECT_EQ(s.rec.end_event(media), SC_ENDED);
        }
    }
}
