// The RCP+ command channel against the device stand-in: tunnel, registration,
// fragmented replies, renewal requests while a request waits, frames the
// reader must drop, and the limits on what goes out and comes in.
#include "rcp_device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

using namespace rcpplus;
using namespace rcptest;

namespace {

// Milliseconds. The session tests measure waits against this value with bounds such as 2900 and
// 4500, so they have to change together.
constexpr int kTimeout = 3000;


// Records messages the client hands to its callback. Tag and payload are added under one lock, so
// equal indexes belong to the same message. The payload is copied by its length and needs no
// terminator.
struct Messages {
    static void callback(void* user, RCPPHEADER* h, unsigned char* payload) {
        auto* m = static_cast<Messages*>(user);
        std::lock_guard lk(m->lock);
        m->tags.push_back(h->tag);
        m->payloads.emplace_back(reinterpret_cast<char*>(payload), h->payloadlength);
    }
    std::mutex lock;
    std::vector<int> tags;
    std::vector<std::string> payloads;
};

// Sizes the buffer from the header of the last reply, because GetLastResponsePayload copies
// nothing into one that is too small. Call it before the next request replaces that reply.
std::string last_payload(CVN_RCPCLient& c) {
    RCPPHEADER h{};
    c.GetLastResponseRCPHdr(&h);
    std::string out(h.payloadlength, '\0');
    c.GetLastResponsePayload(out.data(), static_cast<int>(out.size()));
    return out;
}

}  // namespace

TEST(RcpClient, ConnectWithoutPathOpensTheDefaultTunnelAndRegistersAsLive) {
    RcpDevice dev;
    CVN_RCPCLient c;
    // With no path in the URL and a null user, the client has to fill in /rcp_tunnel and the user
    // live. The credential +live:pw+ then has 1 + 4 + 1 + 2 + 1 = 9 characters, the length looked
    // for in the log.
    ASSERT_EQ(c.Connect("http://127.0.0.1", dev.port(), nullptr, "pw", kTimeout), 0);
    EXPECT_EQ(c.registered(), 1);
    EXPECT_NE(c.clientid(), 0);
    c.Disconnect();
    // The device logs on its own time, so the test polls for the last expected entry before it
    // takes the copy to search.
    ASSERT_TRUE(eventually([&] { return dev.log().find("unregister") != std::string::npos; }));
    const std::string log = dev.log();
    EXPECT_NE(log.find(R"("line": "GET /rcp_tunnel HTTP/1.0")"), std::string::npos) << log;
    EXPECT_NE(log.find(R"("credential": "+live:pw+", "length": 9, "head": [1, 0, 0, 0, 0, 9, 0, 1, 255, 255])"),
              std::string::npos)
        << log;
}

TEST(RcpClient, RegistrationCredentialsAreCheckedByTheDevice) {
    RcpDevice dev(R"({"user": "op", "password": "s3cret"})");
    struct Case {
        const char* user;
        const char* password;
        int result;
    } cases[] = {{"op", "s3cret", 0}, {"op", "wrong", 1}, {"", "s3cret", 1}};
    // A new client for each case, so no registration carries over. Connect gives 0 when accepted
    // and 1 when refused, and registered must agree.
    for (const Case& k : cases) {
        CVN_RCPCLient c;
        EXPECT_EQ(c.Connect("http://127.0.0.1/rcp_tunnel", dev.port(), k.user, k.password, kTimeout), k.result)
            << k.user << ":" << k.password;
        EXPECT_EQ(c.registered(), k.result == 0 ? 1 : 0);
    }
}

TEST(RcpClient, CredentialLongerThan255CharactersIsRefusedBeforeAnythingIsSent) {
    RcpDevice dev;
    CVN_RCPCLient c;
    const std::string user(250, 'u');
    // The credential would have 1 + 250 + 1 + 8 + 1 = 261 characters.
    EXPECT_EQ(c.Connect("http://127.0.0.1", dev.port(), user.c_str(), "password", kTimeout), 1);
    // An entry that must not appear cannot be polled for, so a stray registration gets 200 ms to
    // show up.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(dev.log().find("register"), std::string::npos);
    // 253 characters with "+", ":" and "+": still accepted.
    const std::string fits(248, 'u');
    // 1 + 248 + 1 + 4 + 1 = 255, exactly the limit. Using the same client also shows that a
    // refused Connect leaves it usable.
    EXPECT_EQ(c.Connect("http://127.0.0.1", dev.port(), fits.c_str(), "pass", kTimeout), 0);
}

class RcpSession : public ::testing::Test {
protected:
    // A fatal failure here makes the framework skip the test body, so the tests can count on a
    // registered client.
    void SetUp() override {
        dev = std::make_unique<RcpDevice>();
        ASSERT_EQ(c.Connect("http://127.0.0.1", dev->port(), "user", "pw", kTimeout), 0);
        c.SetMessageCallBack(&Messages::callback, &msgs);
    }
    std::unique_ptr<RcpDevice> dev;
    CVN_RCPCLient c;
    Messages msgs;
};

TEST_F(RcpSession, ReplyInThreeFragmentsIsOneHeaderAndOneContiguousPayload) {
    std::string payload(3001, '\0');
    // The values wrap at 256 (index 37 gives 259, stored as 3) and repeat every 256 bytes, so a
    // fragment lost or misplaced by any other distance changes the comparison.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
    const int r = c.SendRCPRequest(0x0A01, 0x0C, payload.data(), static_cast<int>(payload.size()), false, true, 1, 0, 0);
    // The return value is the size of the request frame, 20 header bytes plus payload, and not
    // that of the reply.
    EXPECT_EQ(r, 20 + 3001);
    RCPPHEADER h{};
    c.GetLastResponseRCPHdr(&h);
    EXPECT_EQ(h.tag, 0x0A01);
    EXPECT_EQ(h.payloadlength, 3001);
    EXPECT_EQ(c.GetLastResponseLength(), 3001);
    EXPECT_FALSE(c.timedout());
    EXPECT_EQ(h.clientid, c.clientid());
    EXPECT_EQ(last_payload(c), payload);
    // A buffer one byte short gets nothing.
    std::string small(3000, 'x');
    // The x fill would reveal even a partial copy.
    c.GetLastResponsePayload(small.data(), 3000);
    EXPECT_EQ(small, std::string(3000, 'x'));
}

TEST_F(RcpSession, RenewalRequestFromTheDeviceIsAnsweredWhileARequestWaits) {
    // The device's own request arrives while this call is blocked. It must be answered without
    // ending the wait, which only the real reply, "renewed", may do.
    EXPECT_GT(c.SendRCPRequest(0x0A02, 0, nullptr, 0, false, true, 1, 0, 0), 0);
    EXPECT_EQ(last_payload(c), "renewed");
    const std::string log = dev->log();
    EXPECT_NE(log.find(R"("ev": "renew_answer", "rw": 48)"), std::string::npos) << log;
    EXPECT_NE(log.find(R"("answered": true)"), std::string::npos) << log;
}

TEST_F(RcpSession, FramesTooShortOrOverlongAreDroppedAndMessagesReachTheCallback) {
    EXPECT_GT(c.SendRCPRequest(0x0A04, 0, nullptr, 0, false, true, 1, 0, 0), 0);
    EXPECT_EQ(last_payload(c), "clean");
    {
        // The block releases the lock before the next request; holding it would stall a callback
        // that arrives meanwhile. Exactly one tag is expected, so a dropped frame that leaked
        // through to the callback would fail here.
        std::lock_guard lk(msgs.lock);
        ASSERT_EQ(msgs.tags, std::vector<int>{0x0C00});
        EXPECT_EQ(msgs.payloads[0], "note");
    }
    // The reader goes on.
    const char ping[] = "ping";
    // Sends 4 of the array's 5 bytes, leaving out the terminator, so the echo compares equal to
    // "ping".
    EXPECT_GT(c.SendRCPRequest(0x0A01, 0, ping, 4, false, true, 1, 0, 0), 0);
    EXPECT_EQ(last_payload(c), "ping");
}

TEST_F(RcpSession, AMessageOrRequestOfThePendingTagIsNoReplyAndTheMessageReachesTheCallback) {
    EXPECT_GT(c.SendRCPRequest(0x0A07, 0, nullptr, 0, false, true, 1, 0, 0), 0);
    EXPECT_EQ(last_payload(c), "clean");
    RCPPHEADER h{};
    c.GetLastResponseRCPHdr(&h);
    // The mask removes the 0x80 bit that marks further fragments and leaves the kind of frame.
    // Matching the tag alone is not enough to accept a frame as the reply, since the message
    // carries the same tag.
    EXPECT_EQ(h.action & 0x7F, 1);
    std::lock_guard lk(msgs.lock);
    ASSERT_EQ(msgs.tags, std::vector<int>{0x0A07});
    EXPECT_EQ(msgs.payloads[0], "input changed");
}

TEST_F(RcpSession, UnansweredRequestReturnsMinusTwoAfterTheTimeOut) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(c.SendRCPRequest(0x0A03, 0, nullptr, 0, false, true, 1, 0, 0), -2);
    const auto waited = std::chrono::steady_clock::now() - t0;
    // The lower bound allows a little timer slack below the 3000 ms timeout, the upper one allows
    // for a busy machine.
    EXPECT_GE(waited, 2900ms);
    EXPECT_LT(waited, 4500ms);
    EXPECT_TRUE(c.timedout());
}

TEST_F(RcpSession, ReplyBeyondTheReassemblyCapEndsTheWaitAsAFailure) {
    const auto t0 = std::chrono::steady_clock::now();
    // An oversized reply gives the same -2 as a timeout. Only timedout tells the two apart, hence
    // the check on it and on the elapsed time.
    EXPECT_EQ(c.SendRCPRequest(0x0A05, 0, nullptr, 0, false, true, 1, 0, 0), -2);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2900ms);  // not the time-out
    EXPECT_FALSE(c.timedout());
    // The rest of that reply is dropped; the next request gets its own.
    std::this_thread::sleep_for(300ms);
    // The pause lets the remaining fragments arrive first, so this request would expose any that
    // were kept and mistaken for its reply.
    EXPECT_GT(c.SendRCPRequest(0x0A01, 0, "abc", 3, false, true, 1, 0, 0), 0);
    EXPECT_EQ(last_payload(c), "abc");
}

TEST_F(RcpSession, PayloadBeyondTheFrameLengthIsRefusedAndNothingIsSent) {
    std::vector<std::uint8_t> big(kMaxPayload + 1, 1);
    // One byte over the limit gives -1, the length that build_frame rejects.
    EXPECT_EQ(c.SendRCPRequest(0x0A07, 0, big.data(), static_cast<int>(big.size()), true, false, 1, 0, 0), -1);
    big.resize(kMaxPayload);
    // The largest frame: 20 + 65515 = 65535, or 0xFFFF, the most the 16-bit length field can hold.
    EXPECT_EQ(c.SendRCPRequest(0x0A08, 0, big.data(), static_cast<int>(big.size()), false, false, 1, 0, 0), 0xFFFF);
    const std::string log = dev->log();
    // Tag 0x0A07 is 2567 and 0x0A08 is 2568. Finding the later one in the same log shows that the
    // device had read past the point where the refused request would have come.
    EXPECT_EQ(log.find("\"tag\": 2567"), std::string::npos);
    EXPECT_NE(log.find("\"tag\": 2568, \"length\": 65515"), std::string::npos) << log;
}

TEST_F(RcpSession, RequestsAfterTheDeviceWentAwayReturnMinusTwoAtOnce) {
    dev->kill();
    // Waits until the client itself has noticed the loss; a request sent earlier could still go
    // out and run into the full timeout.
    EXPECT_TRUE(eventually([&] { return c.registered() == 0; }));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(c.SendRCPRequest(0x0A01, 0, "x", 1, false, true, 1, 0, 0), -2);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
}

TEST(RcpClient, RequestWithoutConnectionReturnsZero) {
    CVN_RCPCLient c;
    // A client that was never connected returns 0, while one that lost its connection returns -2.
    EXPECT_EQ(c.SendRCPRequest(0x0A01, 0, "x", 1, false, true, 1, 0, 0), 0);
}

TEST(RcpClient, UnreachableDeviceFailsConnect) {
    CVN_RCPCLient c;
    cvn::testing::BoundTcpPort closed;
    // The result is 1, as for refused credentials, so the return value alone does not tell the
    // caller which it was.
    EXPECT_EQ(c.Connect("http://127.0.0.1", closed.port(), "u", "p", 500), 1);
}
