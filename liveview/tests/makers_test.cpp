// The control on the makers' own stream sources: one row per make, each
// showing the colour bars its stand-in sends.
#include <gtest/gtest.h>

#include <memory>

#include "harness.h"
#include "httppeers.h"

using namespace cvn::sorbin;
using namespace cvn::sorbin::test;
using cvn::com::Variant;

namespace {

struct MakeRow {
    const char* name;
    CameraBrandsEnum brand;
    const char* user = nullptr;  // MediaUserName and MediaPassword, when the stand-in checks them
    const char* password = nullptr;
};

// The fixture splits what it holds by lifetime. The clip, its folder and the long-running peers
// are static and last for the whole suite, while standin_ belongs to one test. Peers start lazily
// in url_of, so running a single row with a filter starts only the processes that row needs.
class SorbinMakes : public ::testing::TestWithParam<MakeRow> {
protected:
    static void SetUpTestSuite() {
        Environment::get();
        Environment::get().set_render_setting(std::nullopt, true);
        dir_ = new cvn::testing::TempDir;
        clip_ = new cvn::testpeers::MjpegClip(cvn::testpeers::make_mjpeg_clip(*dir_, 320, 240, 50, 25, "bars"));
        // The same bars as MPEG-4 part 2, for the makes that send it.
        mpeg4_ = new std::string(dir_->file("bars.m4v"));
        // Transcodes the clip just written, so it has to follow make_mjpeg_clip. The -y flag lets
        // ffmpeg overwrite without asking, and -nostdin keeps it from reading the test's input.
        auto r = cvn::testing::run_command("ffmpeg -nostdin -loglevel error -y -i " + clip_->path +
                                           " -c:v mpeg4 -q:v 2 -f m4v " + *mpeg4_);
        ASSERT_EQ(r.status, 0) << r.out;
    }
    // The statics own their objects, the processes through release(), so each is deleted by hand
    // here. The peers go before clip_ and dir_, since they were started on files in that folder.
    // Deleting a null pointer does nothing, which covers peers whose row never ran.
    static void TearDownTestSuite() {
        delete cisco_;
        delete camera_;
        delete mpeg4_;
        delete panasonic_;
        delete pelco_;
        pelco_ = nullptr;
        delete clip_;
        delete dir_;
    }
    // A make's camera stand-in (tests/peers/<script>) on a port the system picks.
    struct Standin {
        // Declared before proc on purpose: members are destroyed in reverse order, so the process
        // object goes first and the folder with its logs and port file last.
        cvn::testing::TempDir dir;
        int port = -1;
        std::unique_ptr<cvn::testing::Process> proc;
        Standin(const std::string& script, std::vector<std::string> args) {
            std::vector<std::string> argv = {cvn::testing::python(),
                                             cvn::testing::source_dir() + "/tests/peers/" + script, "--log",
                                             dir.file("peer.log")};
            // Script-specific arguments follow the common --log pair, so a caller passes only what
            // its own script needs.
            argv.insert(argv.end(), args.begin(), args.end());
            proc = cvn::testing::start_standin(argv, dir.file("port"), port, dir.file("out.log"), dir.file("err.log"));
            // A constructor cannot use ASSERT, which returns from the function, so a failed start
            // is recorded here with the script's stderr and the test runs on. The port starts at
            // -1, so one that was never filled in fails this check.
            EXPECT_GT(port, 0) << cvn::testing::read_file(dir.file("err.log"));
        }
        std::string url(const std::string& scheme, const std::string& path) const {
            return scheme + "://127.0.0.1:" + std::to_string(port) + path;
        }
    };
    // The URL the row's stand-in serves the bars at; starts the stand-in.
    std::string url_of(const MakeRow& row) {
        // Non-fatal EXPECTs are used throughout, because ASSERT does not compile in a function
        // that returns a value. After a failed start the caller still gets a URL, and the test
        // then stops at its wait for pictures.
        switch (row.brand) {
        case CB_FILE: {
            // The control keeps a URL's host, so the clip is named relative to
            // the working folder: enough ".." to reach the root from anywhere.
            std::string up;
            // Surplus ".." steps at the root stay at the root, so 32 is an upper bound on the
            // folder depth, not an exact count. substr(1) drops the clip path's leading slash:
            // /tmp/a/clip becomes ../../(and so on)/tmp/a/clip.
            for (int i = 0; i < 32; ++i) up += "../";
            return "file://" + up + clip_->path.substr(1) + "?VFORMAT=MJPEG&FPS=25&LOOP=1";
        }
        case CB_CISCO: {
            // The test camera behind the Cisco login stand-in, which names the
            // session that the RTSP URL then carries.
            if (!camera_) camera_ = new Camera;
            if (!cisco_) {
                cisco_ = cvn::testing::start_standin({cvn::testing::python(),
                                                      cvn::testing::source_dir() + "/tests/peers/cisco_stub.py",
                                                      "--log", dir_->file("cisco.log"), "--user", "", "--password", ""},
                                                     dir_->file("cisco.port"), ciscoPort_, dir_->file("cisco.out"),
                                                     dir_->file("cisco.err"))
                             .release();
                EXPECT_GT(ciscoPort_, 0) << cvn::testing::read_file(dir_->file("cisco.err"));
            }
            return camera_->url("h264v") + "?ChannelID=1&HTTPPort=" + std::to_string(ciscoPort_);
        }
        case CB_SONY: {
            // Unicast RTP ("rtpu" selects transport 2) of the MPEG-4 bars.
            standin_ = std::make_unique<Standin>(
                "sony_stub.py", std::vector<std::string>{"--video", *mpeg4_, "--codec", "mpeg4", "--loop",
                                                         "--uc-video-port",
                                                         std::to_string(cvn::testing::free_udp_port())});
            return standin_->url("rtpu", "/image1");
        }
        case CB_ACTI:
            // The camera's own TCP stream of JPEG pictures ("http": transport 5).
            standin_ = std::make_unique<Standin>("acti_stub.py", std::vector<std::string>{"--stream", clip_->path});
            return standin_->url("http", "/");
        case CB_VIVOTEK:
            // VCM/1.0 through the camera's HTTP tunnel ("rhttp": transport 4).
            standin_ =
                std::make_unique<Standin>("vivotek_stub.py", std::vector<std::string>{"--stream", clip_->path});
            return standin_->url("rhttp", "/downstream.cgi");
        case CB_PANASONIC: {
            // tests/peers/panasonic_stub.py: the UID handshake, then the bars
            // as multipart JPEG.
            if (!panasonic_) {
                // A local is enough for the port, as the finished URL is kept in panasonic_url_
                // and later calls return that.
                int port = -1;
                panasonic_ = cvn::testing::start_standin({cvn::testing::python(),
                                                          cvn::testing::source_dir() + "/tests/peers/panasonic_stub.py",
                                                          "--log", dir_->file("panasonic.log"), "--stream",
                                                          clip_->path, "--loop"},
                                                         dir_->file("panasonic.port"), port)
                                 .release();
                EXPECT_GT(port, 0);
                panasonic_url_ = "http://127.0.0.1:" + std::to_string(port) + "/cgi-bin/jpeg?resolution=320x240";
            }
            return panasonic_url_;
        }
        case CB_PELCO: {
            // The Pelco HTTP API stand-in sends the bars as MPEG-4 RTP over
            // UDP; "rhttp" picks the Pelco REST streamer.
            if (!pelco_) {
                // A separate encode from mpeg4_: -g 12 puts a key frame at least every 12
                // pictures, so a decoder that joins mid-stream soon finds one to start from.
                const std::string m4v = dir_->file("bars_gop12.m4v");
                cvn::testing::run_command("ffmpeg -nostdin -loglevel error -y -i " + clip_->path +
                                          " -c:v mpeg4 -q:v 2 -g 12 -f m4v " + m4v);
                pelco_ = cvn::testing::start_standin({cvn::testing::python(),
                                                      cvn::testing::source_dir() + "/tests/peers/pelco_rest_stub.py",
                                                      "--log", dir_->file("pelco.log"), "--stream", m4v, "--rtp-port",
                                                      std::to_string(cvn::testing::free_udp_port())},
                                                     dir_->file("pelco.port"), pelcoPort_, dir_->file("pelco.out"),
                                                     dir_->file("pelco.err"))
                             .release();
                EXPECT_GT(pelcoPort_, 0) << cvn::testing::read_file(dir_->file("pelco.err"));
            }
            return "rhttp://127.0.0.1:" + std::to_string(pelcoPort_) + "/?QUALITY=high";
        }
        // A brand without a case yields an empty URL, so a new row in the list below needs its own
        // case here.
        default: return {};
        }
    }
    std::unique_ptr<Standin> standin_;
    static cvn::testing::TempDir* dir_;
    static cvn::testpeers::MjpegClip* clip_;
    static Camera* camera_;
    static cvn::testing::Process* cisco_;
    // Static like cisco_, because a later call skips the start and still needs the port for the
    // URL.
    static int ciscoPort_;
    static std::string* mpeg4_;
    static cvn::testing::Process* panasonic_;
    static std::string panasonic_url_;
    static cvn::testing::Process* pelco_;
    static int pelcoPort_;
};
cvn::testing::Process* SorbinMakes::pelco_ = nullptr;
int SorbinMakes::pelcoPort_ = 0;
cvn::testing::TempDir* SorbinMakes::dir_ = nullptr;
cvn::testpeers::MjpegClip* SorbinMakes::clip_ = nullptr;
Camera* SorbinMakes::camera_ = nullptr;
cvn::testing::Process* SorbinMakes::cisco_ = nullptr;
int SorbinMakes::ciscoPort_ = 0;
std::string* SorbinMakes::mpeg4_ = nullptr;
cvn::testing::Process* SorbinMakes::panasonic_ = nullptr;
std::string SorbinMakes::panasonic_url_;

TEST_P(SorbinMakes, ShowsTheBarsOfTheMakesStream) {
    const MakeRow& row = GetParam();
    Host host;
    host.set("Brand", Variant(LONG(row.brand)));
    if (row.user) {
        host.set("MediaUserName", Variant(row.user));
        host.set("MediaPassword", Variant(row.password));
    }
    // url_of starts the peer before it returns, so the server is launched before the control is
    // told to play. Brand and credentials are already set by then.
    host.play(url_of(row));
    // Fatal, since without pictures the window check below has nothing to judge. The failure and
    // break counts tell a refused connection from one that dropped.
    ASSERT_TRUE(host.wait_more("OnNewImage", 10, 15000))
        << host.count("OnConnectionFailed") << " failures, " << host.count("OnConnectionBroken") << " breaks";
    EXPECT_EQ(check_bars(host.capture()), "");
    EXPECT_EQ(host.count("OnConnectionBroken"), 0u);
    // Stops the control while its peer still runs: host goes at the end of this body, and standin_
    // only later, with the fixture.
    host.sorbin()->Stop();
}

// The last argument turns each row's name into the test's suffix, as in
// Makes/SorbinMakes.ShowsTheBarsOfTheMakesStream/acti_tcp. GoogleTest requires these names to be
// unique and made of letters, digits and underscores, so a hyphen in a new row's name would be
// rejected.
INSTANTIATE_TEST_SUITE_P(Makes, SorbinMakes,
                         ::testing::Values(MakeRow{"stream_file", CB_FILE}, MakeRow{"cisco_rtsp", CB_CISCO},
                                           MakeRow{"sony_udp", CB_SONY}, MakeRow{"acti_tcp", CB_ACTI, "admin", "123456"},
                                           MakeRow{"vivotek_vcm", CB_VIVOTEK}, MakeRow{"panasonic_jpeg", CB_PANASONIC},
                                           MakeRow{"pelco_rest_mpeg4_rtp", CB_PELCO}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
