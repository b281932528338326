// The control on the makers' own stream sources: one row per make, each
// showing the colour bars its stand-in sends.
#include <gtest/gtest.h>

#include "harness.h"
#include "httppeers.h"

using namespace cvn::sorbin;
using namespace cvn::sorbin::test;
using cvn::com::Variant;

namespace {

struct MakeRow {
    const char* name;
    CameraBrandsEnum brand;
};

class SorbinMakes : public ::testing::TestWithParam<MakeRow> {
protected:
    static void SetUpTestSuite() {
        Environment::get();
        Environment::get().set_render_setting(std::nullopt, true);
        dir_ = new cvn::testing::TempDir;
        clip_ = new cvn::testpeers::MjpegClip(cvn::testpeers::make_mjpeg_clip(*dir_, 320, 240, 50, 25, "bars"));
    }
    static void TearDownTestSuite() {
        delete pelco_;
        pelco_ = nullptr;
        delete clip_;
        delete dir_;
    }
    // The URL the row's stand-in serves the bars at.
    static std::string url_of(const MakeRow& row) {
        switch (row.brand) {
        case CB_FILE: {
            // The control keeps a URL's host, so the clip is named relative to
            // the working folder: enough ".." to reach the root from anywhere.
            std::string up;
            for (int i = 0; i < 32; ++i) up += "../";
            return "file://" + up + clip_->path.substr(1) + "?VFORMAT=MJPEG&FPS=25&LOOP=1";
        }
        case CB_PELCO: {
            // The Pelco HTTP API stand-in sends the bars as MPEG-4 RTP over
            // UDP; "rhttp" picks the Pelco REST streamer.
            if (!pelco_) {
                const std::string m4v = dir_->file("bars.m4v");
                cvn::testing::run_command("ffmpeg -nostdin -loglevel error -y -i " + clip_->path +
                                          " -c:v mpeg4 -q:v 2 -g 12 -f m4v " + m4v);
                pelcoPort_ = cvn::testing::free_tcp_port();
                pelco_ = new cvn::testing::Process(
                    {cvn::testing::python(), cvn::testing::source_dir() + "/tests/peers/pelco_rest_stub.py", "--port",
                     std::to_string(pelcoPort_), "--log", dir_->file("pelco.log"), "--stream", m4v, "--rtp-port",
                     std::to_string(cvn::testing::free_udp_port())},
                    {}, dir_->file("pelco.out"), dir_->file("pelco.err"));
                cvn::testing::wait_for_tcp_port(pelcoPort_, std::chrono::seconds(10));
            }
            return "rhttp://127.0.0.1:" + std::to_string(pelcoPort_) + "/?QUALITY=high";
        }
        default: return {};
        }
    }
    static cvn::testing::TempDir* dir_;
    static cvn::testpeers::MjpegClip* clip_;
    static cvn::testing::Process* pelco_;
    static int pelcoPort_;
};
cvn::testing::Process* SorbinMakes::pelco_ = nullptr;
int SorbinMakes::pelcoPort_ = 0;
cvn::testing::TempDir* SorbinMakes::dir_ = nullptr;
cvn::testpeers::MjpegClip* SorbinMakes::clip_ = nullptr;

TEST_P(SorbinMakes, ShowsTheBarsOfTheMakesStream) {
    const MakeRow& row = GetParam();
    Host host;
    host.set("Brand", Variant(LONG(row.brand)));
    host.play(url_of(row));
    ASSERT_TRUE(host.wait_more("OnNewImage", 10, 15000))
        << host.count("OnConnectionFailed") << " failures, " << host.count("OnConnectionBroken") << " breaks";
    EXPECT_EQ(check_bars(host.capture()), "");
    EXPECT_EQ(host.count("OnConnectionBroken"), 0u);
    host.sorbin()->Stop();
}

INSTANTIATE_TEST_SUITE_P(Makes, SorbinMakes, ::testing::Values(MakeRow{"stream_file", CB_FILE},
                                                             MakeRow{"pelco_rest_mpeg4_rtp", CB_PELCO}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
