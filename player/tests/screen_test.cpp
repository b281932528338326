// The player on a real X server (the Xvfb of the test run): a 352 x 288
// H.264 recording opened, the screen read back from the server and the
// picture area compared with ffmpeg's decode of the same frames.
#include "windowtest.h"

#include <xvfb.h>

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QSlider>
#include <QWindow>

namespace cvn::halvin::testing {
namespace {

using tst::ClipCodec;
using tst::ClipRecipe;

const ClipRecipe kCif{ClipCodec::H264, 352, 288, 50, 25, 0, ""};

// The picture area as the X server holds it.
QImage screen_picture(HalvinWindow& w) {
    const QPoint at = w.picture_widget()->mapToGlobal(QPoint(0, 0));
    const Size area = w.picture_area();
    return QGuiApplication::primaryScreen()->grabWindow(0, at.x(), at.y(), area.w, area.h).toImage();
}

TEST(HalvinOnX, TheScreenShowsTheDecodedFramesAsFfmpegDecodesThem) {
    const tst::XvfbServer& server = screen_server();
    ASSERT_TRUE(server.ok()) << server.log();
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    qt_app();
    tst::TempDir dir;
    const tst::RecordingFixture rec = tst::make_recording(dir, kCif, {"--start-ms", kStartMs});
    const std::string dsc = rec.dsc;
    const auto reference = tst::ffmpeg_bgr24(rec.clip, 352, 288);
    ASSERT_EQ(reference.size(), 50u);

    LanguageTexts texts;
    TimeZones zones;
    PromptLog prompt;
    auto window = make_window(texts, zones, &prompt);
    window->show();
    ASSERT_TRUE(window->core().LoadRecording(dsc));
    run_events(5000, [&] { return window->windowHandle() && window->windowHandle()->isExposed(); });
    ASSERT_TRUE(window->windowHandle()->isExposed());
    // The window takes the recording's size from its layout events.
    run_events(5000, [&] { return window->picture_area() == Size{352, 288}; });
    ASSERT_EQ(window->picture_area(), (Size{352, 288}));
    ASSERT_EQ(window->core().shown_index(), 1);  // the first frame (counted from 1)
    paint_now(*window);

    const QImage first = screen_picture(*window);
    const std::string png = tst::binary_dir() + "/halvin-screen.png";
    window->grab().save(QString::fromStdString(png));
    const PixelDifference d1 = compare_bgr(first, reference[0], 352, 288, 1);
    EXPECT_LE(d1.max, 2) << "screenshot of the window in " << png;
    EXPECT_LT(d1.mean, 0.1);

    // One second in: frame 26, decoded from the key frame by the walk.
    window->slider()->setValue(2);
    run_events(5000, [&] { return window->core().shown_index() == 26; });
    ASSERT_EQ(window->core().shown_index(), 26);
    paint_now(*window);
    const PixelDifference d26 = compare_bgr(screen_picture(*window), reference[25], 352, 288, 1);
    EXPECT_LE(d26.max, 2);
    EXPECT_LT(d26.mean, 0.1);
    window->close();
}

}  // namespace
}  // namespace cvn::halvin::testing
