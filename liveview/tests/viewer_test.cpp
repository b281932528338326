// sorbin-view as a user meets it: a camera that refuses for good ends it at
// once with the cause, the window's title is the URL without credentials,
// --help explains every option, and without a display it says so.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harness.h"
#include "httppeers.h"
#include "onvif_device.h"

using namespace cvn::sorbin::test;

namespace {

constexpr const char* kUser = "viewer";
constexpr const char* kPassword = "Zq7-s3cr3t";

std::string viewer() { return cvn::testing::binary_dir() + "/bin/sorbin-view"; }

std::vector<std::string> lines_with(const std::string& text, const std::string& what) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        if (line.find(what) != std::string::npos) out.push_back(line);
        at = end + 1;
    }
    return out;
}

bool wait_for(const std::function<bool()>& done, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Every top-level window of the display with its name.
std::vector<std::pair<unsigned long, std::string>> named_windows() {
    std::vector<std::pair<unsigned long, std::string>> out;
    Display* d = XOpenDisplay(nullptr);
    if (!d) return out;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) {
        for (unsigned i = 0; i < n; ++i) {
            char* name = nullptr;
            if (XFetchName(d, children[i], &name) && name) {
                out.emplace_back(children[i], name);
                XFree(name);
            }
        }
        if (children) XFree(children);
    }
    XCloseDisplay(d);
    return out;
}

std::vector<std::string> window_titles() {
    std::vector<std::string> out;
    for (const auto& [id, title] : named_windows()) out.push_back(title);
    return out;
}

// The top-level window of the display with that name (0: none).
unsigned long window_named(const std::string& title) {
    for (const auto& [id, name] : named_windows())
        if (name == title) return id;
    return 0;
}

// What a window manager sends when the window's close button is pressed
// (ICCCM 4.1.2.7).
void press_close_button(unsigned long window) {
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = window;
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, window, False, NoEventMask, &ev);
    XFlush(d);
    XCloseDisplay(d);
}

// The test camera asking for Digest credentials.
std::unique_ptr<Camera> digest_camera() {
    Environment::get();
    return std::make_unique<Camera>(
        std::vector<std::string>{"--fps", "25", "--no-shared", "--auth", "digest", "--user", kUser, "--password", kPassword});
}

}  // namespace

namespace {

// A peer script of tests/peers on a port the system picks.
std::unique_ptr<cvn::testing::Process> start_peer(const std::string& script, std::vector<std::string> args,
                                                  const cvn::testing::TempDir& dir, int* port) {
    std::vector<std::string> argv = {cvn::testing::python(), cvn::testing::source_dir() + "/tests/peers/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    auto p = cvn::testing::start_standin(argv, dir.file("port"), *port, dir.file("out"), dir.file("err"),
                                         std::chrono::seconds(30));
    if (*port <= 0) throw std::runtime_error(script + " did not start: " + cvn::testing::read_file(dir.file("err")));
    return p;
}

// The scripted RTSP responder, for answers the test camera never gives.
struct RtspStub {
    cvn::testing::TempDir dir;
    int port = 0;
    std::unique_ptr<cvn::testing::Process> proc;
    explicit RtspStub(const std::string& script) {
        cvn::testing::write_file(dir.file("script.json"), script);
        proc = start_peer("rtsp_stub.py", {"--script", dir.file("script.json"), "--log", dir.file("log")}, dir, &port);
    }
    std::string url(const std::string& path) const { return "rtsp://127.0.0.1:" + std::to_string(port) + path; }
};

struct ViewerRun {
    int status = -1;
    long long ms = 0;  // from the control's Play to the viewer's end
    std::string out;
};

// sorbin-view --png for `url` (more arguments ahead of it), timed from its
// first word, which it says once its control plays: what comes before is
// the loading of its libraries.
ViewerRun run_viewer(std::vector<std::string> args, const std::string& url, std::vector<std::string> env = {}) {
    cvn::testing::TempDir dir;
    std::vector<std::string> argv = {viewer(), "--png", dir.file("view.png")};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(url);
    cvn::testing::Process view(argv, env, dir.file("out"), dir.file("err"));
    ViewerRun r;
    wait_for([&] { return cvn::testing::read_file(dir.file("err")).find("sorbin-view: ") != std::string::npos ||
                          !view.running(); },
             15000);
    const auto start = std::chrono::steady_clock::now();
    // Bounded: a viewer that waits on would wait out its --timeout.
    r.status = view.wait(std::chrono::seconds(40));
    r.ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    r.out = cvn::testing::read_file(dir.file("out")) + cvn::testing::read_file(dir.file("err"));
    return r;
}

}  // namespace

// Every failure another try cannot change is told at once: the viewer ends
// within 2 s of its control's Play with one line naming the address and the
// cause, from the control's own value, so with the log off just the same.
TEST(SorbinViewer, AFinalFailureEndsTheViewerAtOnceWithTheAddressAndTheCause) {
    const auto camera = digest_camera();
    const std::string port = std::to_string(camera->port());
    const std::string cam = "rtsp://127.0.0.1:" + port;
    const cvn::testing::BoundTcpPort unused;  // nothing listens there
    const std::string closed = "rtsp://127.0.0.1:" + std::to_string(unused.port()) + "/h264v";
    // SETUP of RTP over TCP refused, as servers do that serve only UDP.
    RtspStub refuses461(R"({"setup": {"video": {"status": 461}}})");
    RtspStub refuses400(R"({"setup": {"video": {"status": 400}}})");
    // A session description of 130 kB (no camera's comes near 64 KiB).
    const std::string sdp = "v=0\r\ns=big\r\na=x:" + std::string(130000, 'x') + "\r\n";
    RtspStub bigSdp(R"({"sdp": "v=0\r\ns=big\r\na=x:)" + std::string(130000, 'x') + R"(\r\n"})");
    // The ONVIF device, with its own credentials, naming the camera's stream.
    oskel_test::OnvifDevice device(ONVIF_TEST_DEVICE, camera->url("h264v"), {"--user", kUser, "--password", kPassword});
    const std::string onvifPort = std::to_string(device.port);
    const std::string onvif = "rtsp://127.0.0.1:" + onvifPort + "/onvifvideo?camera=1&profile=1&&httpport=" + onvifPort;
    const std::string onvifBrand = std::to_string(static_cast<int>(cvn::sorbin::CB_ONVIF));
    const std::string longHost = "rtsp://" + std::string(5000, 'h') + "/x";
    // An HTTP camera: lighttpd with a folder behind Basic credentials.
    cvn::testpeers::Lighttpd http(kUser, kPassword);
    http.add_stream("basic", {});
    const std::string basic = http.url("/basic/stream.py");
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string url;
        std::string line;  // all of it after "sorbin-view: "
    } rows[] = {
        {"unknown scheme", {}, "foo://host/live", "foo://host/live: not a camera URL: unknown scheme \"foo\""},
        {"no scheme separator", {}, "rtsp//host/live", "rtsp//host/live: not a camera URL: no \"://\" after a scheme"},
        {"no URL at all", {}, "not a url", "not a url: not a camera URL: no \"://\" after a scheme"},
        {"port above 65535", {}, "rtsp://127.0.0.1:99999/live", "rtsp://127.0.0.1:99999/live: bad port 99999"},
        {"negative port", {}, "rtsp://h:-1/x", "rtsp://h:-1/x: bad port -1"},
        {"unclosed IPv6 literal", {}, "rtsp://[::1:" + port + "/x",
         "rtsp://[::1:" + port + "/x: not a camera URL: unreadable host and port"},
        {"5000-character host", {}, longHost,
         longHost.substr(0, 120) + "...: not a camera URL: a host name of 5000 characters is above the "
                                   "255-character limit"},
        {"credentials refused", {"--user", kUser, "--password", "wrong"}, cam + "/h264v",
         cam + "/h264v: the camera refused the credentials"},
        {"credentials needed", {}, cam + "/h264v", cam + "/h264v: the camera asks for a user name and password"},
        {"credentials needed over UDP", {}, camera->url("h264v", "rtpu"),
         camera->url("h264v", "rtpu") + ": the camera asks for a user name and password"},
        {"credentials refused through the HTTP tunnel", {"--user", kUser, "--password", "wrong"},
         camera->url("h264v", "rhttp"), camera->url("h264v", "rhttp") + ": the camera refused the credentials"},
        {"no such stream", {"--user", kUser, "--password", kPassword}, cam + "/nosuchstream",
         cam + "/nosuchstream: no such stream on the camera"},
        {"RTP over TCP refused with 461", {}, refuses461.url("/live"),
         refuses461.url("/live") + ": the camera refuses RTP over TCP: try rtpu://"},
        {"RTP over TCP refused with 400", {}, refuses400.url("/live"),
         refuses400.url("/live") + ": the camera refuses RTP over TCP: try rtpu://"},
        {"SDP above the limit", {}, bigSdp.url("/live"),
         bigSdp.url("/live") + ": SDP of " + std::to_string(sdp.size()) + " bytes is above the 65536-byte limit"},
        {"ONVIF credentials refused", {"--brand", onvifBrand, "--user", kUser, "--password", "wrong"}, onvif,
         onvif + ": the ONVIF device refused the credentials"},
        {"HTTP credentials needed", {}, basic, basic + ": the camera asks for a user name and password"},
        {"HTTP credentials refused", {"--user", kUser, "--password", "wrong"}, basic,
         basic + ": the camera refused the credentials"},
        {"no such HTTP stream", {}, http.url("/open/nosuch.cgi"),
         http.url("/open/nosuch.cgi") + ": no such stream on the camera"},
        {"connection refused", {}, closed, closed + ": connection refused"},
        {"unknown host", {}, "rtsp://camera.invalid/h264v", "rtsp://camera.invalid/h264v: unknown host camera.invalid"},
    };
    for (const auto& row : rows) {
        for (const bool logOff : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (logOff ? ", CVN_LOG_LEVEL=off" : ""));
            std::vector<std::string> env;
            if (logOff) env.push_back("CVN_LOG_LEVEL=off");
            const ViewerRun r = run_viewer(row.args, row.url, env);
            std::printf("[ time     ] %s%s: %lld ms from Play to the end\n", row.name, logOff ? " (log off)" : "", r.ms);
            EXPECT_EQ(r.status, 1) << r.out;
            // 2 s on an idle machine; loaded CI gets room.
            EXPECT_LT(r.ms, 6000) << r.out;
            const auto said = lines_with(r.out, "sorbin-view: " + row.line);
            ASSERT_EQ(said.size(), 1u) << r.out;
            EXPECT_EQ(said[0], "sorbin-view: " + row.line);
            EXPECT_EQ(r.out.find("wrong"), std::string::npos) << "the password was shown";
            if (logOff) {
                EXPECT_EQ(r.out.find(" ERROR "), std::string::npos) << r.out;
            }
        }
    }
}

// The address that failed is the one the ONVIF device resolved, not the
// placeholder the user gave.
TEST(SorbinViewer, AFailureAfterAnOnvifLookUpNamesTheResolvedAddress) {
    const auto camera = digest_camera();
    // The device takes any credentials; the camera refuses these.
    oskel_test::OnvifDevice device(ONVIF_TEST_DEVICE, camera->url("h264v"));
    const std::string onvifPort = std::to_string(device.port);
    const std::string onvif = "rtsp://127.0.0.1:" + onvifPort + "/onvifvideo?camera=1&profile=1&&httpport=" + onvifPort;
    const ViewerRun r = run_viewer({"--brand", std::to_string(static_cast<int>(cvn::sorbin::CB_ONVIF)), "--user",
                                    kUser, "--password", "wrong"},
                                   onvif);
    std::printf("[ time     ] %lld ms from Play to the end\n", r.ms);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_LT(r.ms, 6000) << r.out;
    const auto said = lines_with(r.out, "sorbin-view: " + camera->url("h264v") + ": ");
    ASSERT_EQ(said.size(), 1u) << r.out;
    EXPECT_EQ(said[0], "sorbin-view: " + camera->url("h264v") + ": the camera refused the credentials");
}

// In a window a final cause is told once, in a line and in the title, and
// the control tries again after its back-off: the window stays.
TEST(SorbinViewer, InAWindowAFinalCauseIsToldAndTheWindowStays) {
    Environment::get();
    cvn::testing::TempDir dir;
    const std::string url = "rtsp://127.0.0.1:99999/live";
    cvn::testing::Process view({viewer(), url}, {}, dir.file("out"), dir.file("err"));
    const std::string title = url + " - bad port 99999";
    ASSERT_TRUE(wait_for(
        [&] {
            for (const std::string& t : window_titles())
                if (t == title) return true;
            return !view.running();
        },
        10000))
        << cvn::testing::read_file(dir.file("err"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(view.running());
    view.signal(SIGTERM);
    EXPECT_EQ(view.wait(std::chrono::seconds(10)), 1);
    const std::string err = cvn::testing::read_file(dir.file("err"));
    EXPECT_EQ(lines_with(err, "sorbin-view: " + url + ": bad port 99999").size(), 1u) << err;
}

// The window offers WM_DELETE_WINDOW: its close button stops the control
// and ends the viewer, with status 0 and no error on the way out.
TEST(SorbinViewer, TheCloseButtonEndsTheViewerCleanly) {
    const auto camera = digest_camera();
    cvn::testing::TempDir dir;
    const std::string url = camera->url("h264v");
    cvn::testing::Process view({viewer(), "--user", kUser, "--password", kPassword, url}, {}, dir.file("out"),
                               dir.file("err"));
    unsigned long window = 0;
    ASSERT_TRUE(wait_for([&] { return (window = window_named(url)) != 0 || !view.running(); }, 10000))
        << cvn::testing::read_file(dir.file("err"));
    ASSERT_NE(window, 0u) << cvn::testing::read_file(dir.file("err"));
    // Pictures flowing: the close comes to a running pipeline.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    press_close_button(window);
    EXPECT_EQ(view.wait(std::chrono::seconds(10)), 0) << cvn::testing::read_file(dir.file("err"));
    const std::string err = cvn::testing::read_file(dir.file("err"));
    EXPECT_EQ(err.find(" ERROR "), std::string::npos) << err;
}

// A still (snap... scheme) is one picture: the viewer writes it and ends,
// instead of waiting out --timeout for 25.
TEST(SorbinViewer, AStillEndsTheViewerWithItsPicture) {
    const auto camera = digest_camera();
    cvn::testing::TempDir dir;
    const std::string png = dir.file("still.png");
    const auto start = std::chrono::steady_clock::now();
    const auto r = cvn::testing::run_command(viewer() + " --user " + kUser + " --password " + kPassword +
                                             " --png " + png + " --timeout 30 " + camera->url("h264v", "snaprtsp"));
    const auto took =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_LT(took, 20) << r.out;
    EXPECT_NE(r.out.find(png), std::string::npos) << r.out;
    EXPECT_FALSE(cvn::testing::read_file(png).empty());
}

// The libraries a view maps are those its stream needs: a multipart JPEG
// stream, which libjpeg-turbo decodes, never loads libavcodec; an H.264
// stream does. Neither loads SDL, since neither plays sound, nor the camera
// query object with its HTTP library, since neither steers the camera. The
// loader's own record of every file it opens (LD_DEBUG=files) tells.
TEST(SorbinViewer, AViewLoadsOnlyTheLibrariesItsStreamNeeds) {
    cvn::testing::TempDir dir;
    const auto clip = cvn::testpeers::make_mjpeg_clip(dir, 320, 240, 50);
    cvn::testpeers::MpjpegServer jpeg(clip.path);
    const auto camera = digest_camera();
    struct Row {
        const char* name;
        std::string url;
        bool libavcodec;
    };
    const std::vector<Row> rows = {
        {"multipart JPEG", jpeg.url(), false},
        {"H.264 over RTSP", camera->url("h264v", "rtsp"), true},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        const std::string record = dir.file("ld" + std::to_string(i));
        const auto r = cvn::testing::run_command("LD_DEBUG=files LD_DEBUG_OUTPUT=" + record + " " + viewer() +
                                                 " --user " + kUser + " --password " + kPassword + " --png " +
                                                 dir.file("view.png") + " --pictures 5 --timeout 30 " + rows[i].url);
        ASSERT_EQ(r.status, 0) << r.out;
        std::string opened;
        for (const auto& f : std::filesystem::directory_iterator(dir.path()))
            if (f.path().filename().string().rfind("ld" + std::to_string(i) + ".", 0) == 0)
                opened += cvn::testing::read_file(f.path().string());
        ASSERT_NE(opened.find("file=libKalvor.so"), std::string::npos) << "no loader record";
        EXPECT_EQ(opened.find("file=libavcodec.so") != std::string::npos, rows[i].libavcodec);
        EXPECT_EQ(opened.find("file=libSDL2"), std::string::npos);
        EXPECT_EQ(opened.find("libBrisel.so"), std::string::npos);
        EXPECT_EQ(opened.find("file=libcurl"), std::string::npos);
    }
}

// The errors beside their Windows codes carry the system's own text.
TEST(SorbinViewer, ErrorCodesComeWithTheSystemsText) {
    Environment::get();
    const cvn::testing::BoundTcpPort closed;
    const auto r = cvn::testing::run_command(viewer() + " --png /dev/null rtsp://127.0.0.1:" +
                                             std::to_string(closed.port()) + "/h264v");
    EXPECT_NE(r.out.find("system error 10061 (Connection refused)"), std::string::npos) << r.out;
}

// The window is named after the camera's URL, without its credentials.
TEST(SorbinViewer, TheWindowsTitleIsTheUrlWithoutCredentials) {
    const auto camera = digest_camera();
    cvn::testing::TempDir dir;
    const std::string shown = "rtsp://127.0.0.1:" + std::to_string(camera->port()) + "/h264v";
    const std::string url = "rtsp://" + std::string(kUser) + ":" + kPassword + "@" + shown.substr(7);
    cvn::testing::Process view({viewer(), url}, {}, dir.file("out"), dir.file("err"));
    ASSERT_TRUE(wait_for(
        [&] {
            for (const std::string& t : window_titles())
                if (t == shown) return true;
            return !view.running();
        },
        10000))
        << cvn::testing::read_file(dir.file("err"));
    EXPECT_TRUE(view.running()) << cvn::testing::read_file(dir.file("err"));
    for (const std::string& t : window_titles()) EXPECT_EQ(t.find(kPassword), std::string::npos) << t;
    view.signal(SIGTERM);
    EXPECT_EQ(view.wait(std::chrono::seconds(10)), 0) << cvn::testing::read_file(dir.file("err"));
}

TEST(SorbinViewer, HelpExplainsEveryOption) {
    const auto r = cvn::testing::run_command(viewer() + " --help");
    EXPECT_EQ(r.status, 0);
    for (const char* option : {"--size WxH ", "--user U ", "--password P ", "--brand N ", "--audio ", "--png FILE ",
                               "--pictures N ", "--timeout S ", "--help "}) {
        std::vector<std::string> lines;
        for (const std::string& line : lines_with(r.out, option))
            if (line.rfind(option, 0) == 0) lines.push_back(line);
        ASSERT_EQ(lines.size(), 1u) << option << "\n" << r.out;
        // Beside the option, what it does.
        const std::size_t text = lines[0].find_first_not_of(' ', std::string(option).size());
        ASSERT_NE(text, std::string::npos) << lines[0];
        EXPECT_GE(lines[0].size() - text, 9u) << lines[0];
    }
    // A wrong argument points to the help.
    const auto bad = cvn::testing::run_command(viewer() + " --frobnicate rtsp://x/");
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.out.find("--help"), std::string::npos) << bad.out;
}

TEST(SorbinViewer, WithoutADisplayItSaysThereIsNone) {
    const auto r = cvn::testing::run_command("env -u DISPLAY " + viewer() + " rtsp://127.0.0.1:9/h264v");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("sorbin-view: no X display"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("registered"), std::string::npos) << r.out;
}
