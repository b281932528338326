// Breaks and reconnection against a camera that is killed and started
// again: the back-off of 5, 10, 20, 40, 80, 80 s (seen divided by 50
// through the test seam, and for real in the slow test), started over by a
// minute of pictures, refused credentials held to it, Stop ending the
// retries, and messages of a stopped pipeline that must not act on the next.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cvnkit/platform/tick.h>

#include <chrono>
#include <thread>

#include "harness.h"

using namespace cvn::sorbin;
using namespace cvn::sorbin::test;
using cvn::com::Variant;

namespace {

constexpr int kDivisor = 50;

// Gaps between consecutive events, in ms.
std::vector<long> gaps(std::uint64_t start, const std::vector<std::uint64_t>& times) {
    std::vector<long> out;
    std::uint64_t prev = start;
    for (std::uint64_t t : times) {
        out.push_back(static_cast<long>(t - prev));
        prev = t;
    }
    return out;
}

void expect_delays(const std::vector<long>& got, const std::vector<long>& want, long slack) {
    ASSERT_GE(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_GE(got[i], want[i] * 9 / 10) << "gap " << i;
        EXPECT_LE(got[i], want[i] + slack) << "gap " << i;
    }
}

// Sessions a server was asked for, over all its runs.
std::size_t connections(const std::string& log) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = log.find("REQ DESCRIBE", at)) != std::string::npos; ++at) ++n;
    return n;
}

std::string after(Host& host, std::size_t from) {
    std::string out;
    const auto& events = host.container().events();
    for (std::size_t i = from; i < events.size(); ++i) out += events[i].text + "; ";
    return out;
}

class SorbinReconnect : public ::testing::Test {
protected:
    void SetUp() override {
        Environment::get();
        camera_ = std::make_unique<Camera>(std::vector<std::string>{"--fps", "30", "--no-shared", "--mounts", "h264v"});
        host_ = std::make_unique<Host>();
        set_reconnect_divisor(kDivisor);
    }
    void TearDown() override {
        host_.reset();
        set_reconnect_divisor(1);
    }
    std::unique_ptr<Camera> camera_;
    std::unique_ptr<Host> host_;
};

TEST_F(SorbinReconnect, KilledCameraRetriedWithGrowingDelay) {
    Host& host = *host_;
    host.set("Reconnect", Variant(true));
    host.play(camera_->url("h264v"));
    ASSERT_TRUE(host.wait_more("OnNewImage", 10, 10000));

    camera_->kill();
    ASSERT_TRUE(host.wait_more("OnConnectionBroken", 1, 5000));
    const std::uint64_t broken = host.times("OnConnectionBroken").back();
    // 5, 10, 20, 40, 80 and 80 s, divided by the seam.
    ASSERT_TRUE(host.wait_more("OnConnectionFailed", 6, 10000));
    expect_delays(gaps(broken, host.times("OnConnectionFailed")), {100, 200, 400, 800, 1600, 1600}, 400);

    // Back again: the next retry finds it and pictures flow.
    ASSERT_TRUE(camera_->restart());
    const std::size_t images = host.count("OnNewImage");
    ASSERT_TRUE(host.container().wait_event("OnNewImage", images + 3, 8000));

    // A reconnection that showed pictures for less than a minute (1.2 s
    // here) keeps the delay: the next break waits the longest delay again,
    // not 5 s.
    camera_->kill();
    ASSERT_TRUE(host.wait_more("OnConnectionBroken", 1, 5000));
    const std::uint64_t again = host.times("OnConnectionBroken").back();
    const std::size_t failed = host.count("OnConnectionFailed");
    ASSERT_TRUE(host.container().wait_event("OnConnectionFailed", failed + 1, 5000));
    const long gap = static_cast<long>(host.times("OnConnectionFailed").back() - again);
    EXPECT_GE(gap, 1600 * 9 / 10);

    // Play starts the back-off over.
    host.play(camera_->url("h264v"));
    ASSERT_TRUE(host.container().wait_event("OnConnectionFailed", failed + 2, 5000));
    const std::uint64_t played = host.times("OnConnectionFailed").back();
    ASSERT_TRUE(host.container().wait_event("OnConnectionFailed", failed + 3, 5000));
    EXPECT_LE(static_cast<long>(host.times("OnConnectionFailed").back() - played), 100 + 400);
    host.sorbin()->Stop();
}

// A connection that has shown pictures for a minute (1.2 s through the
// seam) was a good one: its break waits the first delay again, however far
// the back-off had grown before it.
TEST_F(SorbinReconnect, AMinuteOfPicturesStartsTheBackOffOver) {
    Host& host = *host_;
    host.set("Reconnect", Variant(true));
    host.play(camera_->url("h264v"));
    ASSERT_TRUE(host.wait_more("OnNewImage", 5, 10000));
    camera_->kill();
    ASSERT_TRUE(host.wait_more("OnConnectionBroken", 1, 5000));
    // 5, 10 and 20 s went by: the next delay is 40 s (800 ms).
    ASSERT_TRUE(host.wait_more("OnConnectionFailed", 3, 5000));
    ASSERT_TRUE(camera_->restart());
    const std::size_t before = host.count("OnNewImage");
    ASSERT_TRUE(host.container().wait_event("OnNewImage", before + 1, 8000));
    const std::uint64_t first = host.times("OnNewImage").back();
    const std::uint64_t deadline = cvn::platform::GetTickCount64() + 10000;
    while (host.times("OnNewImage").back() - first < 60000 / kDivisor + 200 &&
           cvn::platform::GetTickCount64() < deadline)
        host.pump(20);
    ASSERT_GE(host.times("OnNewImage").back() - first, 60000u / kDivisor + 200);

    camera_->kill();
    ASSERT_TRUE(host.wait_more("OnConnectionBroken", 1, 5000));
    const std::uint64_t broken = host.times("OnConnectionBroken").back();
    const std::size_t failed = host.count("OnConnectionFailed");
    ASSERT_TRUE(host.container().wait_event("OnConnectionFailed", failed + 2, 5000));
    // 5 s and then 10 s.
    const std::vector<std::uint64_t> times = host.times("OnConnectionFailed");
    expect_delays(gaps(broken, {times[failed], times[failed + 1]}), {100, 200}, 400);
    host.sorbin()->Stop();
}

// Credentials the camera refuses for good (401 to the Digest answer) are
// tried again no sooner than the back-off says, one connection per
// attempt: a camera that locks an account after some failed
// logins must not lock it within seconds.
TEST_F(SorbinReconnect, RefusedCredentialsAreRetriedOnlyAtTheBackOffsPace) {
    struct Case {
        const char* scheme;
        CameraBrandsEnum brand;
        std::size_t perAttempt;  // connections the camera sees per attempt at the most
    };
    const Case cases[] = {
        {"rtsp", CB_AXIS, 1},
        {"rtpu", CB_AXIS, 1},
        // The tunnel's GET and a POST per request: OPTIONS and DESCRIBE,
        // each answered once with the credentials.
        {"rhttp", CB_AXIS, 5},
        {"rhttp", CB_ONVIF, 2},  // the GET and one persistent POST
    };
    Camera camera({"--fps", "30", "--no-shared", "--mounts", "h264v", "--auth", "digest", "--user", "viewer",
                   "--password", "right"});
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.scheme) + " brand " + std::to_string(c.brand));
        Host host;
        const std::size_t before = camera.log().size();
        host.set("Brand", Variant(LONG(c.brand)));
        host.set("Reconnect", Variant(true));
        host.set("MediaUserName", Variant("viewer"));
        host.set("MediaPassword", Variant("wrong"));
        host.play(camera.url("h264v", c.scheme));
        // The first attempt and the retries after 5, 10, 20 and 40 s.
        ASSERT_TRUE(host.container().wait_event("OnConnectionFailed", 5, 20000)) << camera.log();
        EXPECT_EQ(sooner_than_back_off(host.times("OnConnectionFailed"), kDivisor), "");
        const std::size_t attempts = host.count("OnConnectionFailed");
        const std::string log = camera.log().substr(before);
        host.sorbin()->Stop();
        EXPECT_EQ(host.count("OnNewImage"), 0u);
        // The camera logs no request it refused, but every connection
        // (an attempt may have begun since the count).
        std::size_t opened = 0;
        for (std::size_t at = 0; (at = log.find("CONNECT ", at)) != std::string::npos; ++at) ++opened;
        EXPECT_GE(opened, attempts) << log;
        EXPECT_LE(opened, (attempts + 1) * c.perAttempt) << log;
    }
}

// RTP over UDP: the RTSP connection of a killed camera ends at once, and so
// does the stream, long before the media's silence (the network time-out)
// would tell.
TEST(SorbinUdpBreak, AKilledCameraUnderAnRtpuViewIsABreakWithinThreeSeconds) {
    Environment::get();
    Camera camera({"--fps", "30", "--no-shared", "--mounts", "h264v"});
    Host host;
    LogCapture log;
    host.set("NetworkTimeout", Variant(LONG(20000)));
    host.play(camera.url("h264v", "rtpu"));
    ASSERT_TRUE(host.wait_more("OnNewImage", 10, 10000)) << log.text();
    ASSERT_EQ(host.count("OnConnectionBroken"), 0u);
    camera.kill();
    const std::uint64_t killed = cvn::platform::GetTickCount64();
    ASSERT_TRUE(host.wait_more("OnConnectionBroken", 1, 25000)) << log.text();
    EXPECT_LT(host.times("OnConnectionBroken").front() - killed, 3000u) << log.text();
    host.sorbin()->Stop();
}

TEST_F(SorbinReconnect, StopEndsTheRetries) {
    Host& host = *host_;
    host.set("Reconnect", Variant(true));
    camera_->kill();
    host.play(camera_->url("h264v"));
    ASSERT_TRUE(host.wait_more("OnConnectionFailed", 3, 5000));
    host.sorbin()->Stop();
    ASSERT_TRUE(camera_->restart());
    const std::size_t events = host.container().events().size();
    host.pump(2500);
    EXPECT_EQ(host.container().events().size(), events) << after(host, events);
    EXPECT_EQ(connections(camera_->log()), 0u);
}

// The break of the killed camera waits in the queue while the host stops:
// handled later, it must not stop again and re-arm the reconnect timer.
TEST_F(SorbinReconnect, PendingBreakAfterStopDoesNotRestart) {
    Host& host = *host_;
    host.set("Reconnect", Variant(true));
    host.play(camera_->url("h264v"));
    ASSERT_TRUE(host.wait_more("OnNewImage", 5, 10000));
    camera_->kill();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the break is posted, not handled
    host.sorbin()->Stop();
    const std::size_t before = connections(camera_->log());
    ASSERT_TRUE(camera_->restart());
    const std::size_t events = host.container().events().size();
    host.pump(2000);
    EXPECT_EQ(host.container().events().size(), events) << after(host, events);
    EXPECT_EQ(connections(camera_->log()), before);
}

// The same pending break must not stop the pipeline the host starts next.
TEST_F(SorbinReconnect, PendingBreakDoesNotStopTheNextPipeline) {
    Host& host = *host_;
    host.play(camera_->url("h264v"));
    ASSERT_TRUE(host.wait_more("OnNewImage", 5, 10000));
    camera_->kill();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(camera_->restart());
    host.sorbin()->Play();
    EXPECT_TRUE(host.wait_more("OnNewImage", 20, 10000));
    EXPECT_EQ(host.count("OnConnectionBroken"), 0u);
    host.sorbin()->Stop();
}

// Stop 0.1 s after Play against a camera that accepts but never answers:
// the streamer is disconnected inside Connect, long before its time-out.
TEST_F(SorbinReconnect, StopDuringConnectIsQuick) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    listen(fd, 4);
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    Host& host = *host_;
    host.set("NetworkTimeout", Variant(LONG(30000)));
    host.play("rtsp://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/silent");
    host.pump(100);
    const std::uint64_t t0 = cvn::platform::GetTickCount64();
    host.sorbin()->Stop();
    EXPECT_LT(cvn::platform::GetTickCount64() - t0, 2000u);
    close(fd);
    host.pump(300);
    EXPECT_EQ(host.count("OnConnectionFailed"), 0u);
}

// A stream that flows without one frame the decoder takes (every packet
// carries a payload type other than the SDP's, so the depacketiser drops
// them all): after the network time-out the control treats the connection
// as broken, says why once, and reconnects.
TEST(SorbinSilentStream, ConnectionWithoutPictureBreaksAndReconnects) {
    Environment::get();
    Camera camera({"--fps", "30", "--no-shared", "--mounts", "h264v", "--wrong-pt"});
    Host host;
    set_reconnect_divisor(kDivisor);
    LogCapture log;
    host.set("NetworkTimeout", Variant(LONG(1500)));
    host.set("Reconnect", Variant(true));
    const std::uint64_t t0 = cvn::platform::GetTickCount64();
    host.play(camera.url("h264v"));
    ASSERT_TRUE(host.wait_more("OnConnectionBroken", 1, 6000)) << log.text();
    EXPECT_GE(static_cast<long>(host.times("OnConnectionBroken").front() - t0), 1500 * 9 / 10);
    EXPECT_EQ(host.count("OnNewImage"), 0u);
    EXPECT_EQ(host.count("OnConnectionFailed"), 0u);
    // Reconnected after the first delay (5 s divided by the seam).
    const std::uint64_t broken = cvn::platform::GetTickCount64();
    while (connections(camera.log()) < 2 && cvn::platform::GetTickCount64() - broken < 4000) host.pump(50);
    host.sorbin()->Stop();
    EXPECT_GE(connections(camera.log()), 2u) << camera.log();
    const std::string text = log.text();
    // The packets came; the parser cut nothing from them.
    EXPECT_NE(text.find("no frame from the parser ("), std::string::npos) << text;
    EXPECT_NE(text.find(" packets from the streamer)"), std::string::npos) << text;
    // Once per stream, and the second stream was stopped before its time-out.
    std::size_t lines = 0;
    for (std::size_t at = 0; (at = text.find("no picture within", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, 1u) << text;
    set_reconnect_divisor(1);
}

// Pictures that stop after the first ones while the packets go on (the
// camera changes its payload type mid-stream, so the depacketiser drops
// every packet from then on): within the network time-out of the last
// picture the control treats the connection as broken, says why once, and
// reconnects, and the new session shows pictures again.
TEST(SorbinSilentStream, PicturesThatStopAreABreakWithinTheNetworkTimeoutAndReconnect) {
    Environment::get();
    Camera camera({"--fps", "30", "--no-shared", "--mounts", "h264v", "--wrong-pt-after", "2000"});
    Host host;
    set_reconnect_divisor(kDivisor);
    LogCapture log;
    host.set("NetworkTimeout", Variant(LONG(1500)));
    host.set("Reconnect", Variant(true));
    host.play(camera.url("h264v"));
    ASSERT_TRUE(host.wait_more("OnNewImage", 30, 10000));
    ASSERT_TRUE(host.wait_more("OnConnectionBroken", 1, 8000)) << log.text();
    const std::uint64_t broken = host.times("OnConnectionBroken").front();
    const std::uint64_t lastPicture = host.times("OnNewImage").back();
    EXPECT_GE(static_cast<long>(broken - lastPicture), 1500 * 9 / 10);
    EXPECT_LE(static_cast<long>(broken - lastPicture), 1500 + 1000);
    EXPECT_EQ(host.count("OnConnectionFailed"), 0u);
    const std::size_t before = host.count("OnNewImage");
    ASSERT_TRUE(host.wait_more("OnNewImage", 10, 10000)) << log.text();
    host.sorbin()->Stop();
    EXPECT_GE(connections(camera.log()), 2u) << camera.log();
    EXPECT_GT(host.count("OnNewImage"), before);
    const std::string text = log.text();
    std::size_t lines = 0;
    for (std::size_t at = 0; (at = text.find("no picture for 1500 ms", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, 1u) << text;
    EXPECT_NE(text.find("no frame from the parser since the last picture"), std::string::npos) << text;
    set_reconnect_divisor(1);
}

// A host busy for longer than the network time-out (its window thread
// handles no message) holds the pictures back, one frame in flight: that is
// no break of the connection.
TEST(SorbinSilentStream, AHostBusyLongerThanTheNetworkTimeoutIsNoBreak) {
    Environment::get();
    Camera camera({"--fps", "30", "--no-shared", "--mounts", "h264v"});
    Host host;
    host.set("NetworkTimeout", Variant(LONG(1000)));
    host.play(camera.url("h264v"));
    ASSERT_TRUE(host.wait_more("OnNewImage", 10, 10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // the host's own work
    ASSERT_TRUE(host.wait_more("OnNewImage", 30, 10000));
    EXPECT_EQ(host.count("OnConnectionBroken"), 0u);
    host.sorbin()->Stop();
}

// A pipeline slow to set itself up for the stream (a busy machine: its
// decoder and renderer take longer than the network time-out) is the
// control's own time, not the camera's: the first picture comes, and no
// break before it.
TEST(SorbinSilentStream, ASlowSetUpOfThePipelineIsNoBreak) {
    Environment::get();
    Camera camera({"--fps", "30", "--no-shared", "--mounts", "h264v"});
    Host host;
    LogCapture log;
    set_set_up_hold(2000);
    host.set("NetworkTimeout", Variant(LONG(1000)));
    host.play(camera.url("h264v"));
    const bool shown = host.wait_more("OnNewImage", 10, 10000);
    set_set_up_hold(0);
    EXPECT_TRUE(shown) << log.text();
    EXPECT_EQ(host.count("OnConnectionBroken"), 0u) << log.text();
    host.sorbin()->Stop();
}

// The real delays, 5, 10 and 20 s.
TEST(SorbinReconnectSlow, RealBackOff) {
    Environment::get();
    Camera camera({"--fps", "30", "--no-shared", "--mounts", "h264v"});
    Host host;
    set_reconnect_divisor(1);
    host.set("Reconnect", Variant(true));
    host.play(camera.url("h264v"));
    ASSERT_TRUE(host.wait_more("OnNewImage", 10, 10000));
    camera.kill();
    ASSERT_TRUE(host.wait_more("OnConnectionBroken", 1, 5000));
    const std::uint64_t broken = host.times("OnConnectionBroken").back();
    ASSERT_TRUE(host.wait_more("OnConnectionFailed", 3, 45000));
    expect_delays(gaps(broken, host.times("OnConnectionFailed")), {5000, 10000, 20000}, 1000);
    host.sorbin()->Stop();
}

}  // namespace
