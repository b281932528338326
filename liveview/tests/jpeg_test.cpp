// The control on HTTP JPEG sources: a multipart stream (lighttpd CGI), the
// single-picture pollers, a snapshot URL over HTTP, and a relay chain.
#include <gtest/gtest.h>

#include "harness.h"
#include "httppeers.h"

using namespace cvn::sorbin;
using namespace cvn::sorbin::test;
using cvn::com::Variant;

namespace {

// Holds one server and one clip for a whole suite, as building them for each test would be slow.
// SorbinJpegSources inherits the static set-up and tear-down, so they run once for each of the two
// suites and the pointers are filled anew each time.
class SorbinJpeg : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Environment::get();
        // Drops the settings key so that a RenderMode stored by an earlier test does not affect
        // these.
        Environment::get().set_render_setting(std::nullopt, true);
        dir_ = new cvn::testing::TempDir;
        clip_ = new cvn::testpeers::MjpegClip(cvn::testpeers::make_mjpeg_clip(*dir_, 320, 240, 150, 25, "bars"));
        server_ = new cvn::testpeers::Lighttpd("viewer", "pw");
        server_->add_stream("open", clip_->frames);
        // From the 30th part on the stream's parts are delimited by another
        // boundary than its header names; the bytes go on for seconds after.
        std::vector<std::string> longer;
        for (int i = 0; i < 3; ++i) longer.insert(longer.end(), clip_->frames.begin(), clip_->frames.end());
        server_->add_stream("switching", longer);
        cvn::testing::write_file(server_->root() + "/switching/switch", "30 otherboundary\n");
        // Both single-picture paths serve the clip's first frame, so the bar check used for the
        // stream fits them too.
        server_->add_file("/open/pic.jpg", clip_->frames.at(0));
        server_->add_file("/cgi-bin/video.jpg", clip_->frames.at(0));
    }
    static void TearDownTestSuite() {
        // Reverse order of creation: the clip was made in the directory, which therefore goes
        // last.
        delete server_;
        delete clip_;
        delete dir_;
    }
    static cvn::testing::TempDir* dir_;
    static cvn::testpeers::MjpegClip* clip_;
    static cvn::testpeers::Lighttpd* server_;
};
cvn::testing::TempDir* SorbinJpeg::dir_ = nullptr;
cvn::testpeers::MjpegClip* SorbinJpeg::clip_ = nullptr;
cvn::testpeers::Lighttpd* SorbinJpeg::server_ = nullptr;

// One row of the source table. name ends up in the test's name, so it must be unique and made of
// letters, digits and underscores; pictures is how many must arrive before the bars are checked.
struct Source {
    const char* name;
    CameraBrandsEnum brand;
    const char* path;
    std::size_t pictures;
};

class SorbinJpegSources : public SorbinJpeg, public ::testing::WithParamInterface<Source> {};

TEST_P(SorbinJpegSources, ShowsTheCameraPicture) {
    const Source& s = GetParam();
    ASSERT_FALSE(clip_->frames.empty());
    Host host;
    host.set("Brand", Variant(LONG(s.brand)));
    host.play(server_->url(s.path));
    ASSERT_TRUE(host.wait_more("OnNewImage", s.pictures, 15000)) << server_->error_log();
    // The bars are checked by two routes: the pixels read back from the container, and the picture
    // the control itself returns.
    EXPECT_EQ(check_bars(host.capture()), "");
    EXPECT_EQ(check_bars(host.current_image()), "");
}

INSTANTIATE_TEST_SUITE_P(
    Urls, SorbinJpegSources,
    ::testing::Values(Source{"multipart", CB_AXIS, "/open/stream.py", 10},
                      Source{"single_picture_keepalive", CB_BOSCH, "/open/pic.jpg?fps=20", 5},
                      Source{"single_picture_per_request", CB_VIVOTEK, "/cgi-bin/video.jpg?fps=20", 5}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SorbinJpeg, SnapshotUrlOverHttpKeepsItsPicture) {
    Host host;
    const std::string url = server_->url("/open/pic.jpg");
    // The word goes straight in front of the URL's own scheme, which is what asks for a snapshot.
    host.play("snap" + url);
    ASSERT_TRUE(host.wait_more("OnNewImage", 1, 10000)) << server_->error_log();
    // Lets events that trail the first picture arrive before the total is taken. The total covers
    // events of every name, so a late error or reconnect would fail the comparison as well as
    // another picture.
    host.pump(300);
    const std::size_t events = host.container().events().size();
    host.pump(1000);
    EXPECT_EQ(host.container().events().size(), events);  // stopped
    EXPECT_EQ(check_bars(host.capture()), "");
}

TEST_F(SorbinJpeg, PlaysThroughATwoHostRelayChain) {
    cvn::testpeers::RelayHost near, far;
    Host host;
    // The relays are listed in the order they are passed, separated by a bar.
    host.set("Dispatcher", Variant(near.entry() + "|" + far.entry()));
    host.play(server_->url("/open/stream.py"));
    ASSERT_TRUE(host.wait_more("OnNewImage", 10, 15000)) << near.requests() << far.requests();
    EXPECT_EQ(check_bars(host.capture()), "");
    // Pictures alone do not prove the route. The near relay must have been asked for the far one's
    // dispatcher, which shows that both were used.
    EXPECT_NE(near.requests().find(far.entry() + "/dispatcher.cgi?"), std::string::npos) << near.requests();
}

// A camera that changes its multipart boundary mid-stream: the bytes go
// on, no picture comes of them. Within the network time-out of the last
// picture the control treats the connection as broken, says why, and
// reconnects; the new session shows pictures again.
TEST_F(SorbinJpeg, ABoundaryChangedMidStreamIsABreakWithinTheNetworkTimeoutAndReconnects) {
    Host host;
    LogCapture log;
    // Comes after the Host, since the seam needs the component loaded. It cuts the first reconnect
    // delay from 5 s to 100 ms.
    set_reconnect_divisor(50);
    host.set("Brand", Variant(LONG(CB_AXIS)));
    host.set("NetworkTimeout", Variant(LONG(1000)));
    host.set("Reconnect", Variant(true));
    host.play(server_->url("/switching/stream.py"));
    ASSERT_TRUE(host.wait_more("OnNewImage", 10, 15000)) << server_->error_log();
    ASSERT_TRUE(host.wait_more("OnConnectionBroken", 1, 8000)) << log.text();
    const std::uint64_t broken = host.times("OnConnectionBroken").front();
    // Pictures of the new session may already be in the list, so the search keeps the latest one
    // from before the break.
    std::uint64_t lastPicture = 0;
    for (const std::uint64_t t : host.times("OnNewImage"))
        if (t < broken) lastPicture = t;
    // The gap must lie between 900 and 2000 ms: a tenth early is accepted for timer jitter, and up
    // to a second late for a busy machine.
    EXPECT_GE(static_cast<long>(broken - lastPicture), 1000 * 9 / 10);
    EXPECT_LE(static_cast<long>(broken - lastPicture), 1000 + 1000);
    const std::size_t before = host.count("OnNewImage");
    ASSERT_TRUE(host.wait_more("OnNewImage", 10, 10000)) << log.text();
    host.sorbin()->Stop();
    set_reconnect_divisor(1);
    EXPECT_GT(host.count("OnNewImage"), before);
    // The 1000 in the message is the NetworkTimeout set above; change the two together.
    EXPECT_NE(log.text().find("no picture for 1000 ms"), std::string::npos) << log.text();
}

}  // namespace
