// The Equitel back end against a TCP stand-in on the device's fixed ports
// 4000 and 3000, inside a private network namespace so the fixed ports never
// meet another test's.
#include "brisel_host.h"

#include "Equitel.h"
#include "PTZFrames.h"

#include <cvnkit/brisel.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace brisel_test;
using namespace cvn::brisel;

namespace {

struct Device : Peer {
    explicit Device(std::vector<std::string> extra = {})
        : Peer("equitel_tcp.py", with_text_port(std::move(extra)), kEquitelFramePort) {
        EXPECT_TRUE(tst::wait_for_tcp_port(kEquitelTextPort, std::chrono::seconds(10)));
    }
    static std::vector<std::string> with_text_port(std::vector<std::string> extra) {
        extra.insert(extra.begin(), {"--text-port", std::to_string(kEquitelTextPort)});
        return extra;
    }
    std::string seen() const { return tst::read_file(log); }
};

class EquitelInside : public ::testing::Test {
protected:
    void SetUp() override {
        if (!tst::in_test_netns()) GTEST_SKIP() << "runs inside the namespace only";
    }
};

}  // namespace

TEST(Equitel, RunsInItsOwnNetworkNamespace) {
    if (tst::in_test_netns()) GTEST_SKIP() << "the outer run only";
    if (!tst::netns_permitted()) GTEST_SKIP() << "no permission to make a network namespace";
    const auto r = tst::rerun_in_test_netns("EquitelInside.*");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("[  PASSED  ] 6 tests"), std::string::npos) << r.out;
}

TEST_F(EquitelInside, CommandsGoToTheirPortsAsFramesOrTextLines) {
    Device dev({"--piece", "1"});
    CEquitel cam;
    struct Case {
        const char* url;
        int method;
        int result;
        const char* logged;  // the stand-in's log line, or nullptr: nothing sent
        const char* reply;
    } cases[] = {
        {"http://127.0.0.1/Command.cgi?ZOOMIN", 0, 0, "\"text\": \"ZOOMIN\", \"raw_hex\": \"5A 4F 4F 4D 49 4E 0D 0A\"",
         "OK ZOOMIN\r\n"},
        {"http://127.0.0.1/command.cgi?FOCUS extra", 0, 0, "\"text\": \"FOCUS\"", "OK FOCUS\r\n"},
        {"http://127.0.0.1:8080/continuousptz?camera=2&pan=100", 0, 0, "\"port\": 4000, \"hex\": \"FF 02 00 02 FF 00 03\"", ""},
        {"http://127.0.0.1/movedir?camera=1&dir=UP", 0, 0, "\"hex\": \"FF 01 00 08 FF 3F 47\"", ""},
        {"http://127.0.0.1/gotopreset?preset=5&camera=1", 0, 0, "\"hex\": \"FF 01 00 07 00 05 0D\"", ""},
        {"http://127.0.0.1/ptzcommand?command=A0010203", 0, 0, "\"hex\": \"A0 01 02 03\"", ""},
        {"http://127.0.0.1/movedir?camera=1&dir=sideways", 0, 0, nullptr, "unchanged"},
        {"http://127.0.0.1/continuXXptz?camera=1&pan=100", 0, 1, nullptr, "unchanged"},
        {"http://127.0.0.1/movedir?camera=1&dir=up", 2, 1, nullptr, "unchanged"},
        {"http://127.0.0.1/Command.cgi?", 0, 1, nullptr, "unchanged"},
        {"http://127.0.0.1/Command.cgi?ABCDEFGHIJKLMNOPQRSTUVWXYZ123456", 0, 1, nullptr, "unchanged"},
        {"http://localhost/Command.cgi?ZOOMIN", 0, 2, nullptr, "unchanged"},
    };
    for (const Case& k : cases) {
        cam.SetReply("unchanged");
        const std::size_t before = dev.seen().size();
        EXPECT_EQ(cam.OpenURL(k.url, k.method, nullptr, 0), k.result) << k.url;
        EXPECT_EQ(cam.m_status.load(), 0);
        EXPECT_EQ(reply_of(cam), k.reply) << k.url;
        // The frame port logs when the client closes: wait for it.
        std::string added;
        for (int i = 0; i < 100 && k.logged && added.find('\n') == std::string::npos; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            added = dev.seen().substr(before);
        }
        if (k.logged)
            EXPECT_NE(added.find(k.logged), std::string::npos) << k.url << "\n" << added;
        else
            EXPECT_EQ(dev.seen().size(), before) << k.url;
    }
    EXPECT_EQ(cam.m_frameFormat, kFormatPelcoD);
}

TEST_F(EquitelInside, EveryStepEndsAtTheNetworkTimeout) {
    CEquitel cam;
    cam.m_timeout = 800;
    // Nothing listens yet: connect fails at once.
    EXPECT_EQ(cam.OpenURL("http://127.0.0.1/Command.cgi?ZOOMIN", 0, nullptr, 0), kEquitelConnect);
    // A device that never greets: the greeting wait ends at the time-out.
    Device dev({"--no-greeting"});
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(cam.OpenURL("http://127.0.0.1/Command.cgi?ZOOMIN", 0, nullptr, 0), kEquitelReceive);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, std::chrono::milliseconds(700));
    EXPECT_LT(took, std::chrono::seconds(4));
    // An address nobody answers (no route inside the namespace): connect
    // fails, at the latest at the time-out.
    const auto t1 = std::chrono::steady_clock::now();
    EXPECT_EQ(cam.OpenURL("http://10.255.255.1/movedir?dir=up&camera=1", 0, nullptr, 0), kEquitelConnect);
    EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::seconds(4));
}

TEST_F(EquitelInside, ADeviceThatSendsNoGreetingTakesTheCommandAfterTheWait) {
    Device dev({"--silent-greeting"});
    CEquitel cam;
    cam.m_timeout = 800;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(cam.OpenURL("http://127.0.0.1/Command.cgi?ZOOMIN", 0, nullptr, 0), kEquitelDone);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(700));
    EXPECT_EQ(reply_of(cam), "OK ZOOMIN\r\n");
    EXPECT_NE(dev.seen().find("\"text\": \"ZOOMIN\""), std::string::npos) << dev.seen();
}

TEST_F(EquitelInside, CancelEndsAWaitForTheGreetingPromptly) {
    Device dev({"--greet-delay", "10"});
    CEquitel cam;
    int result = 0;
    std::thread worker([&] { result = cam.OpenURL("http://127.0.0.1/Command.cgi?ZOOMIN", 0, nullptr, 0); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto t0 = std::chrono::steady_clock::now();
    cam.Cancel();
    worker.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
    EXPECT_EQ(result, kErrCancelled);
    cam.Rearm();
}

TEST_F(EquitelInside, TheObjectRunsEquitelCommandsSynchronouslyAndOnTheWorker) {
    Device dev;
    InProcess o;
    o.set("Brand", cvn::com::Variant(LONG(CB_EQUITEL)));
    EXPECT_EQ(o.call_text("OpenURL", {cvn::com::Variant(std::string("http://127.0.0.1/Command.cgi?IRIS")),
                                      cvn::com::Variant(LONG(0))}),
              "OK IRIS\r\n");
    o.call_text("Execute", {cvn::com::Variant(std::string("http://127.0.0.1/setpreset?preset=3&camera=1"))});
    EXPECT_TRUE(o.host.wait_event("OnStateChange", 1, 5000)) << joined(o.events());
    o.call_text("Execute", {cvn::com::Variant(std::string("http://localhost/setpreset?preset=3&camera=1"))});
    EXPECT_TRUE(o.host.wait_event("OnError", 1, 5000)) << joined(o.events());
    const std::string ev = joined(o.events());
    EXPECT_LT(ev.find("OnStateChange(0)"), ev.find("OnError(2, 0)")) << ev;
    for (int i = 0; i < 100 && dev.seen().find("FF 01 00 03 00 03 07") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(dev.seen().find("FF 01 00 03 00 03 07"), std::string::npos) << dev.seen();
}

TEST_F(EquitelInside, TheObjectCancelsASlowCommandPromptly) {
    Device dev({"--greet-delay", "10"});
    InProcess o;
    o.set("Brand", cvn::com::Variant(LONG(CB_EQUITEL)));
    o.call_text("Execute", {cvn::com::Variant(std::string("http://127.0.0.1/Command.cgi?ZOOMIN"))});
    o.host.pump(300);
    const auto t0 = std::chrono::steady_clock::now();
    o.call_text("Cancel", {});
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
    EXPECT_TRUE(o.host.wait_event("OnError", 1, 3000)) << joined(o.events());
    EXPECT_NE(joined(o.events()).find("OnError(12017, 0)"), std::string::npos) << joined(o.events());
}
