// What the window tests share: one QApplication per test binary, the
// decoder component registered for them, a recording of a real clip, and
// a comparison of shown pixels with ffmpeg's decode.
#pragma once

#include "HalvinWindow.h"
#include "tesselrecording.h"
#include "vexaldecoder.h"

#include <componenttest.h>
#include <recording.h>
#include <xvfb.h>

#include <QApplication>
#include <QImage>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

namespace cvn::halvin::testing {

namespace tst = cvn::testing;

inline QApplication& qt_app() {
    static int argc = 1;
    static char name[] = "halvin_test";
    static char* argv[] = {name, nullptr};
    // Never destroyed: Qt's own statics may be gone by the time a static
    // QApplication would be.
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

inline tst::ComponentRegistry& registry() {
    static tst::ComponentRegistry r{"Vexal"};
    return r;
}

// Runs the event loop for `ms` (or until `done`).
template <class Done>
inline void run_events(int ms, Done done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end && !done()) QApplication::processEvents(QEventLoop::AllEvents, 10);
}
inline void run_events(int ms) {
    run_events(ms, [] { return false; });
}

// The screen tests read the picture back from the X server: on the test
// run's server other tests' windows, mapped later, may lie over the
// player's and are read instead. They run on a server of this binary's own
// (one, since Qt connects once per process), started at the first use and
// ended at exit; it is made the display for Qt before qt_app().
inline const tst::XvfbServer& screen_server() {
    static tst::XvfbServer server(1920, 1080);
    if (server.ok()) ::setenv("DISPLAY", server.display().c_str(), 1);
    return server;
}

// Shows what the widgets hold now: paints `w` (and its children) at once,
// which also sends the picture to the server; requests that read the
// screen afterwards on Qt's connection are answered after it.
inline void paint_now(QWidget& w) {
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    w.repaint();
}

struct PixelDifference {
    int max = 0;
    double mean = 0;
};

// `shown` against a bgr24 picture of w x h scaled by `factor` (nearest).
inline PixelDifference compare_bgr(const QImage& shown, const std::string& ref, int w, int h, int factor) {
    PixelDifference d;
    const QImage img = shown.convertToFormat(QImage::Format_RGB888);
    if (img.width() < w * factor || img.height() < h * factor) return PixelDifference{1 << 20, 1e9};
    std::int64_t sum = 0;
    for (int y = 0; y < h * factor; ++y) {
        const uchar* row = img.constScanLine(y);
        for (int x = 0; x < w * factor; ++x) {
            const auto* r = reinterpret_cast<const unsigned char*>(ref.data()) +
                            (std::size_t(y / factor) * w + std::size_t(x / factor)) * 3;
            // bgr24 against RGB888
            const int diffs[3] = {std::abs(row[x * 3] - r[2]), std::abs(row[x * 3 + 1] - r[1]),
                                  std::abs(row[x * 3 + 2] - r[0])};
            for (int c : diffs) {
                d.max = std::max(d.max, c);
                sum += c;
            }
        }
    }
    d.mean = double(sum) / (double(w) * factor * h * factor * 3);
    return d;
}

// A window wired to Tessel and the decoder component; message boxes go to
// `prompt`.
struct PromptLog : IPrompt {
    std::vector<std::string> texts;
    void message(const std::string& text, const std::string&, Icon) override { texts.push_back(text); }
};

inline std::unique_ptr<HalvinWindow> make_window(const LanguageTexts& texts, TimeZones& zones, IPrompt* prompt) {
    registry();
    return std::make_unique<HalvinWindow>(
        texts, zones,
        HalvinWindow::Options{prompt, open_tessel_recording,
                              [] { return std::unique_ptr<IDecoder>(VexalDecoder::create()); }, nullptr});
}

// A 2 s 176 x 144 H.264 clip (the window doubles its picture).
inline const tst::ClipRecipe kSmallH264{tst::ClipCodec::H264, 176, 144, 50, 25, 0, ""};

// The recorder's --start-ms for the fixtures: 2025-12-12 08:00:00 UTC.
inline constexpr const char* kStartMs = "1765526400000";
inline const FileTime kFirstFrame = cvn::kUnixEpochFileTime + 1765526400000LL * kTicksPerMs;

}  // namespace cvn::halvin::testing
