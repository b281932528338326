// Disconnect from a second thread while Connect or a request waits, and
// DisconnectVideo while ConnectVideo runs: no use after free, no stall.
#include "rcp_device.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace rcpplus;
using namespace rcptest;

namespace {

// A loopback listener that accepts and never answers.
class SilentListener {
public:
    SilentListener() {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(m_fd, 64);
        socklen_t n = sizeof a;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &n);
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] {
            for (;;) {
                const int c = ::accept(m_fd, nullptr, nullptr);
                if (c < 0) return;
                m_conns.push_back(c);
                ++m_accepted;
            }
        });
    }
    ~SilentListener() {
        ::shutdown(m_fd, SHUT_RDWR);
        ::close(m_fd);
        m_thread.join();
        for (int c : m_conns) ::close(c);
    }
    int port() const { return m_port; }
    int accepted() const { return m_accepted.load(); }

private:
    int m_fd = -1;
    std::thread m_thread;
    std::vector<int> m_conns;
    std::atomic<int> m_accepted{0};
    int m_port = 0;
};

using Clock = std::chrono::steady_clock;

}  // namespace

TEST(RcpLifecycle, DisconnectDuringConnectMakesConnectReturnSoon) {
    SilentListener silent;
    for (int delayMs : {0, 1, 5, 20, 100}) {
        CVN_RCPCLient c;
        int result = -1;
        const auto t0 = Clock::now();
        const int before = silent.accepted();
        std::thread a([&] { result = c.Connect("http://127.0.0.1", silent.port(), "u", "p", 5000); });
        // Connect is under way once the listener has its connection.
        EXPECT_TRUE(eventually([&] { return silent.accepted() > before; }, 2s));
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        c.Disconnect();
        a.join();
        EXPECT_EQ(result, 1) << delayMs;
        EXPECT_LT(Clock::now() - t0, 2s) << delayMs;
    }
}

TEST(RcpLifecycle, DisconnectDuringARequestWaitsForItsReply) {
    RcpDevice dev;
    CVN_RCPCLient c;
    ASSERT_EQ(c.Connect("http://127.0.0.1", dev.port(), "u", "p", 3000), 0);
    int result = 0;
    std::thread a([&] { result = c.SendRCPRequest(0x0A06, 0, nullptr, 0, false, true, 1, 0, 0); });
    // The request is under way once the device has it (it answers 1.5 s later);
    // a thread started is no proof of that on a loaded machine.
    EXPECT_TRUE(eventually([&] { return count(dev.log(), R"("ev": "request", "tag": 2566)") > 0; }));
    c.Disconnect();
    // Disconnect has joined the reader, so nothing arrives after it: the
    // reply being the last one kept shows that it waited. (A flag the
    // request's thread sets after SendRCPRequest returns may still be unset
    // here, as that thread need not have run again yet.)
    RCPPHEADER h{};
    c.GetLastResponseRCPHdr(&h);
    EXPECT_EQ(h.tag, 0x0A06);
    EXPECT_EQ(c.GetLastResponseLength(), 4);
    a.join();
    EXPECT_GT(result, 0);
    EXPECT_EQ(c.registered(), 0);
}

TEST(RcpLifecycle, DisconnectVideoDuringConnectVideoEndsItSoon) {
    struct Case {
        const char* script;
        int delayMs;
        bool afterPrimitive;  // DisconnectVideo once the device has the connect primitive
    } cases[] = {
        {R"({"no_session": true})", 300, true},  // waiting for the session message
        {R"({"no_session": true})", 0, true},
        {R"({"video": "VIDEO", "audio": true})", 2, false},
        {R"({"video": "VIDEO", "audio": true})", 30, false},
    };
    for (const Case& k : cases) {
        std::string script = k.script;
        if (auto at = script.find("VIDEO"); at != std::string::npos)
            script.replace(at, 5, capture("h264", "h264_ffmpeg_bframes"));
        RcpDevice dev(script);
        for (std::uint16_t transport : {1, 4}) {
            auto s = std::make_unique<CVN_RCPRTPStreamer>();
            RtpRecorder rec;
            s->SetRTPCallback(&RtpRecorder::callback, &rec);
            const auto t0 = Clock::now();
            const int primitives = count(dev.log(), R"("ev": "connect")");
            std::thread a([&] { s->ConnectVideo("http://127.0.0.1/h264?coder=1", dev.port(), "u", "p", 5000, transport, 1); });
            if (k.afterPrimitive) {
                EXPECT_TRUE(eventually([&] { return count(dev.log(), R"("ev": "connect")") > primitives; }, 3s));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(k.delayMs));
            s->DisconnectVideo();
            a.join();
            s.reset();  // waits for nothing: every thread has been joined
            EXPECT_LT(Clock::now() - t0, 4s) << k.script << " " << transport;
        }
    }
}
