// A live camera picture end to end: the test container creates the control
// by ProgID and plays each mount of the GStreamer test camera over each
// transport the URL scheme and Brand map to; the window's pixels show the
// colour bars and GetCurrentImage equals what the window shows.
#include <gtest/gtest.h>


#include <X11/Xlib.h>

#include <csignal>
#include <cstdio>
#include <mutex>

#include "harness.h"

using namespace cvn::sorbin;
using namespace cvn::sorbin::test;
using cvn::com::Variant;

namespace {

constexpr const char* kUser = "viewer";
constexpr const char* kPassword = "Zq7-s3cr3t";

struct Transport {
    const char* name;
    const char* scheme;
    CameraBrandsEnum brand;
};
// rtsp: interleaved over TCP; rtpu: RTP over UDP; rhttp: tunnelled over HTTP,
// a POST per request (Axis) or one persistent POST (3S, ONVIF).
const Transport kTransports[] = {
    {"tcp", "rtsp", CB_AXIS},
    {"udp", "rtpu", CB_AXIS},
    {"http", "rhttp", CB_AXIS},
    {"http-persistent", "rhttp", CB_ONVIF},
};

struct Mount {
    const char* name;
    int width;
    int height;
};
const Mount kMounts[] = {
    {"h264", 320, 240},  // with PCMU audio, which the control leaves alone
    {"h265", 320, 240}, {"jpeg", 320, 240}, {"mjpeg", 320, 240}, {"mpeg4", 320, 240}, {"h263", 352, 288},
    // H.265 whose VPS, SPS and PPS come only in the SDP, in a fmtp line of
    // some 3 kB (x265's option string rides along in sprop-sei).
    {"h265sdp", 320, 240},
};

// Hosts side by side on the screen, so none covers another's pixels.
void place(Host& host, int index, int width, int height) {
    Display* d = host.container().display();
    XMoveWindow(d, host.container().container_window(), (index % 3) * (width + 20), (index / 3) * (height + 20));
    XFlush(d);
}

class SorbinLive : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Environment::get();
        // One pipeline per client: a shared media whose first client set up only
        // the video of /h264 answers later DESCRIBEs with 503.
        camera_ = new Camera({"--fps", "30", "--no-shared", "--auth", "digest", "--user", kUser, "--password", kPassword});
    }
    static void TearDownTestSuite() {
        delete camera_;
        camera_ = nullptr;
    }
    static Camera* camera_;
};
Camera* SorbinLive::camera_ = nullptr;

// Every mount over every transport, the four transports of a mount at once.
TEST_F(SorbinLive, EveryMountOverEveryTransportShowsTheBars) {
    LogCapture log;
    for (const Mount& m : kMounts) {
        std::vector<std::unique_ptr<Host>> hosts;
        for (const Transport& t : kTransports) {
            auto host = std::make_unique<Host>(m.width, m.height);
            place(*host, static_cast<int>(hosts.size()), m.width, m.height);
            host->set("Brand", Variant(LONG(t.brand)));
            host->set("MediaUserName", Variant(kUser));
            host->set("MediaPassword", Variant(kPassword));
            host->play(camera_->url(m.name, t.scheme));
            hosts.push_back(std::move(host));
        }
        for (std::size_t i = 0; i < hosts.size(); ++i) {
            SCOPED_TRACE(std::string(m.name) + " over " + kTransports[i].name);
            Host& host = *hosts[i];
            ASSERT_TRUE(host.container().wait_event("OnNewImage", 25, 20000))
                << host.count("OnNewImage") << " pictures, " << host.count("OnConnectionFailed") << " failures\n"
                << "camera:\n"
                << camera_->log();
        }
        // No new picture while the window and the snapshot are compared.
        ASSERT_TRUE(camera_->freeze(true));
        hosts.front()->pump(300);
        for (std::size_t i = 0; i < hosts.size(); ++i) {
            SCOPED_TRACE(std::string(m.name) + " over " + kTransports[i].name);
            Host& host = *hosts[i];
            const Host::Pixels shown = host.capture();
            EXPECT_EQ(shown.width, m.width);
            EXPECT_EQ(check_bars(shown), "");
            const Host::Pixels snapshot = host.current_image();
            ASSERT_EQ(snapshot.width, m.width);
            ASSERT_EQ(snapshot.height, m.height);
            EXPECT_EQ(check_bars(snapshot), "");
            // Two conversions of one picture: the renderer's and the
            // snapshot's.
            EXPECT_LE(difference(shown, snapshot), 24);
            EXPECT_EQ(host.count("OnConnectionBroken"), 0u);
        }
        ASSERT_TRUE(camera_->freeze(false));
        for (auto& h : hosts) h->sorbin()->Stop();
    }
    EXPECT_EQ(log.text().find(kPassword), std::string::npos);
}

TEST_F(SorbinLive, TraceLinesCarryNoCredentials) {
    Host host;
    host.set("MediaUserName", Variant(kUser));
    host.set("MediaPassword", Variant(kPassword));
    // The credentials in the URL itself are split off, never traced.
    host.play("rtsp://" + std::string(kUser) + ":" + kPassword + "@127.0.0.1:" + std::to_string(camera_->port()) +
              "/h264v");
    ASSERT_TRUE(host.wait_more("OnNewImage", 5, 10000));
    host.sorbin()->Stop();
    const char* file = std::getenv("CVN_TRACE_FILE");
    ASSERT_NE(file, nullptr);
    const std::string trace = cvn::testing::read_file(file);
    EXPECT_NE(trace.find("(rtsp://127.0.0.1:" + std::to_string(camera_->port()) + "/h264v) Connected"),
              std::string::npos);
    EXPECT_EQ(trace.find(kPassword), std::string::npos);
}

TEST_F(SorbinLive, WrongPasswordFails) {
    Host host;
    host.set("MediaUserName", Variant(kUser));
    host.set("MediaPassword", Variant("wrong"));
    host.play(camera_->url("h264"));
    EXPECT_TRUE(host.wait_more("OnConnectionFailed", 1, 10000));
    EXPECT_EQ(host.count("OnNewImage"), 0u);
}

// Stopped: no event comes afterwards, although frames were flowing.
TEST_F(SorbinLive, NoEventAfterStop) {
    Host host;
    host.set("MediaUserName", Variant(kUser));
    host.set("MediaPassword", Variant(kPassword));
    host.set("Reconnect", Variant(true));
    host.play(camera_->url("jpeg"));
    ASSERT_TRUE(host.wait_more("OnNewImage", 10, 10000));
    host.sorbin()->Stop();
    const std::size_t events = host.container().events().size();
    host.pump(1500);
    EXPECT_EQ(host.container().events().size(), events);
    // A snapshot of a stopped control is empty; the frame copy survives for
    // the region snapshot of the next start.
    Variant buffer;
    LONG size = -1;
    EXPECT_EQ(host.sorbin()->GetCurrentImage(0, &buffer, &size), S_OK);
    EXPECT_EQ(size, 0);
}

// A camera whose SDP names parameter sets no decoder reads a picture size
// from, while its stream brings good ones before every key frame: the bad
// sets are dropped with a log line, the stream's own take their place, and
// the bars show, over every transport.
TEST(SorbinBadSdpSets, ABadSdpParameterSetIsDroppedAndTheStreamsOwnShowThePicture) {
    Environment::get();
    Camera camera({"--fps", "30", "--no-shared", "--bad-sprop"});
    LogCapture log;
    for (const Transport& t : kTransports) {
        SCOPED_TRACE(t.name);
        Host host;
        host.set("Brand", Variant(LONG(t.brand)));
        host.set("Reconnect", Variant(true));
        host.play(camera.url("h264v", t.scheme));
        ASSERT_TRUE(host.wait_more("OnNewImage", 10, 10000)) << log.text();
        EXPECT_EQ(host.count("OnConnectionBroken"), 0u);
        EXPECT_EQ(check_bars(host.capture()), "");
        host.sorbin()->Stop();
    }
    EXPECT_NE(log.text().find("CTRL H.264 parameter sets of 14 bytes dropped"), std::string::npos) << log.text();
}

// A camera on the IPv6 loopback, named by its bracketed literal
// (rtsp://[::1]:PORT/...): the URL splits by RFC 3986 section 3.2.2 at every
// layer and the bars show, over the transports that need no IPv4 address.
TEST(SorbinIpv6, ACameraOnTheIpv6LoopbackShowsTheBarsFromABracketedUrl) {
    Environment::get();
    Camera camera({"--address", "::1", "--mounts", "h264v"});
    for (const Transport& t : kTransports) {
        if (std::string(t.scheme) == "rtpu") continue;
        SCOPED_TRACE(t.name);
        const std::string url = camera.url("h264v", t.scheme);
        ASSERT_EQ(url.rfind(std::string(t.scheme) + "://[::1]:", 0), 0u) << url;
        Host host;
        host.set("Brand", Variant(LONG(t.brand)));
        host.play(url);
        ASSERT_TRUE(host.wait_more("OnNewImage", 10, 10000)) << host.count("OnConnectionFailed") << " failures\n"
                                                             << "camera:\n"
                                                             << camera.log();
        EXPECT_EQ(check_bars(host.capture()), "");
        EXPECT_EQ(host.count("OnConnectionBroken"), 0u);
        host.sorbin()->Stop();
    }
}

// A stream with B-frames: the decoder gives its first picture some frames
// after the first one went in. The host hears of no frame before it, so the
// picture it reads at the first OnNewImage is the camera's, never the empty
// picture memory.
TEST(SorbinBFrames, TheFirstNewImageOfAStreamWithBFramesIsADecodedPicture) {
    Environment::get();
    Camera camera({"--fps", "30", "--no-shared", "--mounts", "h264b,h265b"});
    LogCapture log;
    for (const char* mount : {"h264b", "h265b"}) {
        SCOPED_TRACE(mount);
        Host host;
        std::vector<Host::Pixels> first;
        host.on_event([&](const cvn::container::EventRecord& e) {
            if (e.name == "OnNewImage" && first.empty()) first.push_back(host.current_image());
        });
        host.play(camera.url(mount));
        ASSERT_TRUE(host.wait_more("OnNewImage", 10, 15000)) << log.text() << camera.log();
        host.on_event(nullptr);
        ASSERT_EQ(first.size(), 1u);
        EXPECT_EQ(check_bars(first.front()), "");
        EXPECT_EQ(check_bars(host.capture()), "");
        host.sorbin()->Stop();
    }
}

}  // namespace
