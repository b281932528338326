// sorbin-view as a user meets it: a camera that refuses for good ends it at
// once with the cause, the window's title is the URL without credentials,
// --help explains every option, and without a display it says so.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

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

// The name of every top-level window of the display.
std::vector<std::string> window_titles() {
    std::vector<std::string> out;
    Display* d = XOpenDisplay(nullptr);
    if (!d) return out;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) {
        for (unsigned i = 0; i < n; ++i) {
            char* name = nullptr;
            if (XFetchName(d, children[i], &name) && name) {
                out.push_back(name);
                XFree(name);
            }
        }
        if (children) XFree(children);
    }
    XCloseDisplay(d);
    return out;
}

// The test camera asking for Digest credentials.
std::unique_ptr<Camera> digest_camera() {
    Environment::get();
    return std::make_unique<Camera>(
        std::vector<std::string>{"--fps", "25", "--no-shared", "--auth", "digest", "--user", kUser, "--password", kPassword});
}

}  // namespace

// Refusals another try cannot change: the viewer ends at the failed
// connection, within 2 s of its control's Play, with one line naming the
// cause (and its window would otherwise reconnect for ever, its --png wait
// last 30 s).
TEST(SorbinViewer, AFinalRefusalEndsTheViewerAtOnceWithTheCause) {
    const auto camera = digest_camera();
    const std::string port = std::to_string(camera->port());
    // A loopback port nothing listens on.
    const cvn::testing::BoundTcpPort unused;
    const std::string closed = std::to_string(unused.port());
    const struct {
        const char* name;
        std::string url;    // as given
        std::string shown;  // as the viewer names it
        const char* cause;
    } rows[] = {
        {"credentials refused", "rtsp://" + std::string(kUser) + ":wrong@127.0.0.1:" + port + "/h264v",
         "rtsp://127.0.0.1:" + port + "/h264v", "the camera refused the credentials"},
        {"connection refused", "rtsp://127.0.0.1:" + closed + "/h264v", "rtsp://127.0.0.1:" + closed + "/h264v",
         "connection refused"},
        {"unknown host", "rtsp://camera.invalid/h264v", "rtsp://camera.invalid/h264v", "unknown host camera.invalid"},
    };
    for (const auto& row : rows) {
        for (const bool window : {true, false}) {
            SCOPED_TRACE(std::string(row.name) + (window ? ", window" : ", --png"));
            cvn::testing::TempDir dir;
            std::vector<std::string> argv = {viewer()};
            if (!window) argv.insert(argv.end(), {"--png", dir.file("view.png")});
            argv.push_back(row.url);
            cvn::testing::Process view(argv, {}, dir.file("out"), dir.file("err"));
            // Timed from the viewer's first word, once its control plays
            // (its window is up, or the control starts to connect): what
            // comes before is the loading of its libraries.
            ASSERT_TRUE(wait_for(
                [&] {
                    return !cvn::testing::read_file(dir.file("err")).empty() ||
                           !cvn::testing::read_file(dir.file("out")).empty() || !view.running();
                },
                10000));
            const auto start = std::chrono::steady_clock::now();
            // (bounded: a viewer that waits on would reconnect for ever.)
            const int status = view.wait(std::chrono::seconds(10));
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start);
            const std::string out = cvn::testing::read_file(dir.file("out")) + cvn::testing::read_file(dir.file("err"));
            EXPECT_EQ(status, 1) << out;
            EXPECT_LT(took.count(), 2000) << out;
            const auto said = lines_with(out, "sorbin-view: " + row.shown + ": ");
            ASSERT_EQ(said.size(), 1u) << out;
            EXPECT_EQ(said[0], "sorbin-view: " + row.shown + ": " + row.cause);
            EXPECT_EQ(out.find("wrong"), std::string::npos) << "the password was shown";
        }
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
    for (const char* option : {"--size WxH ", "--user U ", "--password P ", "--brand N ", "--png FILE ",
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
