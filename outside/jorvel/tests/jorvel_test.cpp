// The talk-back transmitter against tests/peers/talkback_sink.py: the
// request head and body the sink receives, credentials taken from the URL,
// refusals and a sink that stops reading (blocks dropped, the connection
// kept), and Disconnect from another thread during Connect and Send.
#include <gtest/gtest.h>

#include <jorvel.h>

#include "TransmitUrl.h"
#include "httppeers.h"
#include "testsupport.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

using namespace cvn::jorvel;
using namespace std::chrono_literals;

namespace {

struct JorvelDeleter {
    void operator()(CVN_IJorvel* j) const { DeleteJorvel(j); }
};
using Transmitter = std::unique_ptr<CVN_IJorvel, JorvelDeleter>;

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

long elapsed_ms(std::chrono::steady_clock::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

}  // namespace

TEST(JorvelUrl, TalkBackUrlsSplitIntoHostPortPathAndDecodedCredentials) {
    struct Case {
        const char* url;
        bool ok;
        const char* host;
        int port;
        const char* path;
        const char* user;
        const char* password;
    };
    const Case cases[] = {
        {"http://cam/axis-cgi/audio/transmit.cgi", true, "cam", 80, "/axis-cgi/audio/transmit.cgi", "", ""},
        {"HTTP://10.0.0.9:8080", true, "10.0.0.9", 8080, "/", "", ""},
        {"http://cam?x=1", true, "cam", 80, "/?x=1", "", ""},
        {"http://root:pa%40ss%3Aw%2Frd@cam:81/t", true, "cam", 81, "/t", "root", "pa@ss:w/rd"},
        {"http://a@b:c@d@cam/t", true, "cam", 80, "/t", "a@b", "c@d"},
        {"http://us%20er:@cam/", true, "cam", 80, "/", "us er", ""},
        {"rtsp://cam/", false, "", 0, "", "", ""},
        {"http://", false, "", 0, "", "", ""},
        {"http://:80/", false, "", 0, "", "", ""},
        {"http://cam:0/", false, "", 0, "", "", ""},
        {"http://cam:65536/", false, "", 0, "", "", ""},
        {"http://cam:8a/", false, "", 0, "", "", ""},
        {"http://u:%4@cam/", false, "", 0, "", "", ""},
        {"http://u:%zz@cam/", false, "", 0, "", "", ""},
        {"http://cam/a\r\nX-Injected: 1", false, "", 0, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        auto u = ParseTransmitUrl(c.url);
        ASSERT_EQ(u.has_value(), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(u->host, c.host);
        EXPECT_EQ(u->port, c.port);
        EXPECT_EQ(u->path, c.path);
        EXPECT_EQ(u->user, c.user);
        EXPECT_EQ(u->password, c.password);
    }
    EXPECT_EQ(PercentEncode("p@ss:w/rd %~"), "p%40ss%3Aw%2Frd%20%25~");
}

TEST(Jorvel, BlocksSentArriveAsTheBodyOfOneAudioPost) {
    cvn::testpeers::TalkbackSink sink;
    Transmitter j(CreateJorvel());
    ASSERT_EQ(j->Send("x", 1), JORVEL_DROPPED) << "before Connect a block is dropped";
    const std::string url = "http://us%20er:p%40ss%3Aw%25rd@127.0.0.1:" + std::to_string(sink.port()) + "/axis-cgi/audio/transmit.cgi";
    ASSERT_EQ(j->Connect(url.c_str()), 0);
    std::string sent;
    for (int i = 0; i < 50; ++i) {
        std::string block(80 + i, static_cast<char>(i));
        ASSERT_EQ(j->Send(block.data(), static_cast<int>(block.size())), static_cast<int>(block.size()));
        sent += block;
    }
    j->Disconnect();
    ASSERT_TRUE(wait_until([&] { return sink.count("\"event\": \"end\"") == 1; }, 5s)) << sink.log();
    EXPECT_EQ(sink.body(1), sent);
    const std::string log = sink.log();
    EXPECT_NE(log.find("\"method\": \"POST\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"target\": \"/axis-cgi/audio/transmit.cgi\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"type\": \"audio/basic\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"user\": \"us er\", \"password\": \"p@ss:w%rd\""), std::string::npos) << log;
    EXPECT_EQ(j->Send("x", 1), JORVEL_FAILED) << "after Disconnect";
    EXPECT_EQ(j->Connect(url.c_str()), -3) << "Disconnect is final";
}

TEST(Jorvel, CredentialsGivenApartTakeThePlaceOfTheUrlsOwn) {
    cvn::testpeers::TalkbackSink sink;
    struct Case {
        const char* urlCredentials;
        const char* user;
        const char* password;
        const char* seen;  // in the sink's log; null: no Authorization header
    };
    const Case cases[] = {
        {"", "admin", "p@ss:w/rd%", "\"user\": \"admin\", \"password\": \"p@ss:w/rd%\""},
        {"old:secret@", "admin", "new", "\"user\": \"admin\", \"password\": \"new\""},
        {"old:secret@", "", "ignored", "\"user\": \"old\", \"password\": \"secret\""},
        {"", nullptr, nullptr, nullptr},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.urlCredentials);
        Transmitter j(CreateJorvel());
        j->SetCredentials(c.user, c.password);
        const std::string url = std::string("http://") + c.urlCredentials + "127.0.0.1:" + std::to_string(sink.port()) + "/t";
        ASSERT_EQ(j->Connect(url.c_str()), 0);
        ++n;
        ASSERT_TRUE(wait_until([&] { return sink.count("\"event\": \"request\"") == static_cast<std::size_t>(n); }, 5s));
        j->Disconnect();
        const std::string log = sink.log();
        const std::string line = log.substr(log.rfind("\"event\": \"request\""));
        if (c.seen) {
            EXPECT_NE(line.find(c.seen), std::string::npos) << line;
        } else {
            EXPECT_EQ(line.find("auth"), std::string::npos) << line;
        }
    }
}

TEST(Jorvel, ConnectFailsForBadUrlsAndClosedPorts) {
    Transmitter j(CreateJorvel());
    EXPECT_EQ(j->Connect(nullptr), -1);
    EXPECT_EQ(j->Connect("ftp://127.0.0.1/"), -1);
    const cvn::testing::BoundTcpPort closed;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(j->Connect(("http://127.0.0.1:" + std::to_string(closed.port()) + "/").c_str()), -2);
    EXPECT_LT(elapsed_ms(start), 2000);
    EXPECT_EQ(j->Send("x", 1), JORVEL_DROPPED);
}

TEST(Jorvel, ASinkThatRefusesAndClosesMakesSendFail) {
    cvn::testpeers::TalkbackSink sink("refuse");
    Transmitter j(CreateJorvel());
    ASSERT_EQ(j->Connect(sink.url().c_str()), 0);
    int r = 0;
    const std::string block(160, '\x7f');
    ASSERT_TRUE(wait_until([&] { return (r = j->Send(block.data(), 160)) == JORVEL_FAILED; }, 5s)) << r;
    EXPECT_EQ(sink.count("\"event\": \"request\""), 1u);
}

TEST(Jorvel, ASinkThatStopsReadingDropsBlocksAndTheConnectionStays) {
    cvn::testpeers::TalkbackSink sink("stall", {"--stall", "2"});
    Transmitter j(CreateJorvel());
    ASSERT_EQ(j->Connect(sink.url().c_str()), 0);
    const std::string block(2000, '\x55');
    long long sent = 0;
    int r = 0;
    const auto start = std::chrono::steady_clock::now();
    while ((r = j->Send(block.data(), 2000)) >= 0 && elapsed_ms(start) < 1500) sent += r;
    ASSERT_EQ(r, JORVEL_DROPPED) << "the socket filled without a drop within 1.5 s";
    // Once the sink reads again, blocks go out on the same connection.
    ASSERT_TRUE(wait_until([&] { return sink.count("\"event\": \"reading\"") == 1; }, 5s));
    ASSERT_TRUE(wait_until([&] { return j->Send(block.data(), 2000) == 2000; }, 5s));
    j->Disconnect();
    ASSERT_TRUE(wait_until([&] { return sink.count("\"event\": \"end\"") == 1; }, 10s)) << sink.log();
    EXPECT_GT(static_cast<long long>(sink.body(1).size()), sent);
    EXPECT_EQ(sink.count("\"event\": \"request\""), 1u);
}

TEST(Jorvel, DisconnectFromAnotherThreadEndsAConnectThatWaitsForTheCamera) {
    cvn::testpeers::BlackHole hole;
    ASSERT_NE(hole.port(), 0);
    for (int delayMs : {0, 1, 5, 50, 300}) {
        SCOPED_TRACE(delayMs);
        Transmitter j(CreateJorvel());
        std::atomic<int> result{1};
        const auto start = std::chrono::steady_clock::now();
        std::thread t([&] { result = j->Connect(("http://127.0.0.1:" + std::to_string(hole.port()) + "/").c_str()); });
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        j->Disconnect();
        t.join();
        EXPECT_EQ(result.load(), -3);
        EXPECT_LT(elapsed_ms(start), delayMs + 1500);
    }
}

TEST(Jorvel, DisconnectWhileAnotherThreadSends) {
    cvn::testpeers::TalkbackSink sink;
    for (int round = 0; round < 5; ++round) {
        Transmitter j(CreateJorvel());
        ASSERT_EQ(j->Connect(sink.url().c_str()), 0);
        std::atomic<bool> failed{false};
        std::thread sender([&] {
            const std::string block(800, '\x33');
            for (int i = 0; i < 100000 && !failed; ++i)
                if (j->Send(block.data(), 800) == JORVEL_FAILED) failed = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(10 * round));
        j->Disconnect();
        sender.join();
        EXPECT_TRUE(failed.load());
    }
}
