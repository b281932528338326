// The host's picture filters on a live stream: each filter id added,
// configured and removed while the test camera plays, with the window's
// pixels read back; motion analysis of a moving picture reporting type 7
// records as OnMetaData events at the rate the host asked for, shown or
// hidden.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

#include <cvnkit/lumeral.h>
#include <cvnkit/platform/tick.h>

#include "harness.h"

using namespace cvn::sorbin;
using namespace cvn::sorbin::test;
using cvn::com::Variant;
using Pixels = Host::Pixels;
namespace lumeral = cvn::lumeral;

namespace {

constexpr int kW = 320, kH = 240;

template <class T>
Variant block(const T& value) {
    return Variant::bytes(&value, sizeof value);
}

SHORT add(Host& host, SHORT id, const Variant& props) {
    SHORT r = 1;
    host.sorbin()->AddFilter(id, &r);
    if (r != 0) return r;
    if (props.vt == VT_EMPTY) return 0;
    host.sorbin()->SetFilterProps(id, props, &r);
    return r;
}

SHORT remove(Host& host, SHORT id) {
    SHORT r = 1;
    host.sorbin()->RemoveFilter(id, &r);
    return r;
}

int channel_difference(std::uint32_t a, std::uint32_t b) {
    int worst = 0;
    for (int shift : {16, 8, 0})
        worst = std::max(worst, std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)));
    return worst;
}

// The share of the rectangle's pixels that differ by more than `threshold`
// in some channel.
double changed(const Pixels& a, const Pixels& b, int x0, int y0, int x1, int y1, int threshold = 48) {
    if (a.width != b.width || a.height != b.height || a.rgb.empty()) return -1;
    std::size_t n = 0, total = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x, ++total)
            if (channel_difference(a.at(x, y), b.at(x, y)) > threshold) ++n;
    return total ? static_cast<double>(n) / static_cast<double>(total) : 0;
}

std::string near(const Pixels& p, int x, int y, std::uint32_t want, int tolerance = 48) {
    if (p.rgb.empty()) return "no picture";
    const std::uint32_t got = p.at(x, y);
    if (channel_difference(got, want) <= tolerance) return "";
    char line[96];
    std::snprintf(line, sizeof line, "(%d,%d) is %06X, want %06X", x, y, got, want);
    return line;
}

std::string at_least(const char* what, double share, double want) {
    if (share >= want) return "";
    return std::string(what) + ": " + std::to_string(share) + " changed, want at least " + std::to_string(want);
}

std::string at_most(const char* what, double share, double want) {
    if (share >= 0 && share <= want) return "";
    return std::string(what) + ": " + std::to_string(share) + " changed, want at most " + std::to_string(want);
}

lumeral::AnalyticsPropsHead analytics_head(std::int32_t display) {
    lumeral::AnalyticsPropsHead h{};
    h.a = 30;
    h.b = 50;
    h.c = 4;
    h.d = 100;
    h.display = display;
    return h;
}

// An analytics record of 28 bytes: the head, no exclusions, the rest 0.
Variant analytics_block(std::int32_t display) {
    std::uint8_t bytes[28] = {};
    const lumeral::AnalyticsPropsHead h = analytics_head(display);
    std::memcpy(bytes, &h, sizeof h);
    return Variant::bytes(bytes, sizeof bytes);
}

Variant text_block() {
    std::vector<std::uint8_t> bytes(4 + sizeof(lumeral::TextRegionProps), 0);
    const std::int32_t count = 1;
    std::memcpy(bytes.data(), &count, 4);
    lumeral::TextRegionProps r{};
    r.x = 0;
    r.y = 0;
    r.width = 500;
    r.height = 500;
    std::strcpy(r.face, "DejaVu Sans");
    r.text_color = 0x0000FF;      // red, as a COLORREF
    r.background_color = 0x000000;  // black text cells
    std::strcpy(r.text, "MMMM");
    std::memcpy(bytes.data() + 4, &r, sizeof r);
    return Variant::bytes(bytes.data(), bytes.size());
}

class SorbinFilters : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Environment::get();
        bars_ = new Camera({"--fps", "25"});
        ball_ = new Camera({"--fps", "30", "--pattern", "ball", "--no-shared"});
    }
    static void TearDownTestSuite() {
        delete bars_;
        delete ball_;
        bars_ = ball_ = nullptr;
    }
    static Camera* bars_;
    static Camera* ball_;
};
Camera* SorbinFilters::bars_ = nullptr;
Camera* SorbinFilters::ball_ = nullptr;

struct FilterRow {
    const char* name;
    std::function<void(Host&)> apply;
    std::function<void(Host&)> undo;
    // What the filter did to the picture; empty when as expected.
    std::function<std::string(const Pixels& before, const Pixels& after)> check;
};

TEST_F(SorbinFilters, EachFilterChangesTheShownPicture) {
    const auto by_id = [](SHORT id, Variant props) {
        return [id, props](Host& h) { ASSERT_EQ(add(h, id, props), 0); };
    };
    const auto remove_id = [](SHORT id) { return [id](Host& h) { ASSERT_EQ(remove(h, id), 0); }; };
    const FilterRow rows[] = {
        {"text overlay (1): a black text cell over the top left quarter", by_id(1, text_block()), remove_id(1),
         [](const Pixels& b, const Pixels& a) {
             return at_least("top left", changed(b, a, 0, 0, kW / 2, kH / 2), 0.3) +
                    at_most("right half", changed(b, a, kW / 2 + 8, 0, kW, kH * 2 / 3), 0.02);
         }},
        {"hemispheric (2 x 2 views, 3)",
         by_id(3, block(lumeral::HemisphericProps{1, 0.0f, 45.0f, 90.0f, 70.0f, 1.0f})), remove_id(3),
         [](const Pixels& b, const Pixels& a) { return at_least("picture", changed(b, a, 0, 0, kW, kH), 0.25); }},
        {"digital zoom (4): the top left 80 x 60 fill the frame",
         by_id(4, block(lumeral::DigitalZoomProps{0, 0, 80, 60, lumeral::ZI_NEAREST})), remove_id(4),
         [](const Pixels&, const Pixels& a) { return near(a, 40, 100, 0xFFFFFF) + near(a, 290, 100, 0xFFFF00); }},
        {"mask zone (5): the top left quarter blanked",
         by_id(5, block(lumeral::MaskZoneProps{{0, 0, 500, 500}})), remove_id(5),
         [](const Pixels& b, const Pixels& a) {
             return near(a, 40, 30, 0x000000, 24) + near(a, 120, 100, 0x000000, 24) +
                    at_most("right half", changed(b, a, kW / 2 + 8, 0, kW, kH * 2 / 3), 0.02);
         }},
        {"motion detection (7): the picture as it was", by_id(7, Variant(LONG(0x05000000))), remove_id(7),
         [](const Pixels& b, const Pixels& a) { return at_most("picture", changed(b, a, 0, 0, kW, kH * 2 / 3), 0.02); }},
        {"deinterlace (8): the halves woven into one", by_id(8, Variant()), remove_id(8),
         [](const Pixels& b, const Pixels& a) {
             return at_least("lower third", changed(b, a, 0, kH * 3 / 4, kW, kH), 0.2);
         }},
        {"virtual barrier (9): the foreground mask shown", by_id(9, analytics_block(2)), remove_id(9),
         [](const Pixels& b, const Pixels& a) { return at_least("picture", changed(b, a, 0, 0, kW, kH * 2 / 3), 0.5); }},
        {"abandoned objects (10): the foreground mask shown", by_id(10, analytics_block(2)), remove_id(10),
         [](const Pixels& b, const Pixels& a) { return at_least("picture", changed(b, a, 0, 0, kW, kH * 2 / 3), 0.5); }},
        {"Equalize", [](Host& h) { h.sorbin()->Equalize(1.0); }, [](Host& h) { h.sorbin()->Equalize(0); },
         [](const Pixels& b, const Pixels& a) { return at_least("picture", changed(b, a, 0, 0, kW, kH, 24), 0.2); }},
        {"AdjustLevels", [](Host& h) { h.sorbin()->AdjustLevels(100, 160, 1.0); },
         [](Host& h) { h.sorbin()->AdjustLevels(0, 0, 0); },
         [](const Pixels& b, const Pixels& a) { return at_least("picture", changed(b, a, 0, 0, kW, kH, 24), 0.2); }},
        {"FlipVertical: mirrored left to right",
         [](Host& h) { h.set("FlipVertical", Variant(true)); }, [](Host& h) { h.set("FlipVertical", Variant(false)); },
         [](const Pixels&, const Pixels& a) { return near(a, 20, 40, 0x0000FF) + near(a, 300, 40, 0xFFFFFF); }},
    };
    // One stream for all rows: each filter is undone before the next.
    Host host(kW, kH);
    host.play(bars_->url("jpeg"));
    ASSERT_TRUE(host.wait_more("OnNewImage", 5, 20000));
    const Pixels before = host.capture();
    ASSERT_EQ(check_bars(before), "");
    for (const FilterRow& row : rows) {
        SCOPED_TRACE(row.name);
        row.apply(host);
        // The next frame sets the pipeline up again with the filter.
        ASSERT_TRUE(host.wait_more("OnNewImage", 10, 20000));
        const Pixels after = host.capture();
        EXPECT_EQ(row.check(before, after), "");
        row.undo(host);
        ASSERT_TRUE(host.wait_more("OnNewImage", 10, 20000));
        const Pixels restored = host.capture();
        EXPECT_EQ(check_bars(restored), "");
        EXPECT_LE(difference(before, restored), 24);
    }
    EXPECT_EQ(host.count("OnConnectionBroken"), 0u);
}

TEST_F(SorbinFilters, VideoDelayHoldsThePictureForTheDelay) {
    Host host(kW, kH);
    host.play(ball_->url("jpeg"));
    ASSERT_TRUE(host.wait_more("OnNewImage", 5, 20000));
    // The ball moves...
    const Pixels a = host.capture();
    host.pump(400);
    EXPECT_GT(changed(a, host.capture(), 0, 0, kW, kH, 24), 0.001);
    // ... and stands still while the delay fills.
    ASSERT_EQ(add(host, 2, Variant(LONG(3000))), 0);
    ASSERT_TRUE(host.wait_more("OnNewImage", 5, 20000));
    const Pixels held = host.capture();
    host.pump(400);
    EXPECT_EQ(changed(held, host.capture(), 0, 0, kW, kH, 24), 0);
    // Three seconds on, it moves again, three seconds behind.
    host.pump(3000);
    const Pixels late = host.capture();
    host.pump(400);
    EXPECT_GT(changed(late, host.capture(), 0, 0, kW, kH, 24), 0.001);
}

struct RateRow {
    const char* name;
    std::uint8_t rate;
    bool hidden;
    double min_per_s, max_per_s;
};

TEST_F(SorbinFilters, MotionFilterReportsLevelsAtTheRequestedRate) {
    // The camera's H.264 has a key frame every second (key-int-max = fps).
    const RateRow rows[] = {
        {"5 per second", 5, false, 2.5, 5.6},
        {"10 per second", 10, false, 5.0, 10.6},
        {"5 per second, hidden", 5, true, 2.5, 5.6},
        {"key frames only (25: 9 per second)", 25, false, 0.3, 1.6},
        {"key frames only, hidden", 25, true, 0.3, 1.6},
    };
    for (const RateRow& row : rows) {
        SCOPED_TRACE(row.name);
        Host host(kW, kH);
        host.play(ball_->url("h264"));
        ASSERT_TRUE(host.wait_more("OnNewImage", 5, 20000));
        ASSERT_EQ(add(host, 7, Variant(static_cast<LONG>(std::uint32_t{row.rate} << 24))), 0);
        if (row.hidden) {
            Display* d = host.container().display();
            XUnmapWindow(d, host.container().container_window());
            XFlush(d);
        }
        // Past the set-up and the analysis's first picture.
        ASSERT_TRUE(host.wait_more("OnMetaData", 1, 10000));
        const std::size_t first = host.count("OnMetaData");
        const std::uint64_t start = cvn::platform::GetTickCount64();
        host.pump(3000);
        const double seconds = static_cast<double>(cvn::platform::GetTickCount64() - start) / 1000.0;
        const double rate = static_cast<double>(host.count("OnMetaData") - first) / seconds;
        std::printf("%s: %.2f records per second\n", row.name, rate);
        EXPECT_GE(rate, row.min_per_s);
        EXPECT_LE(rate, row.max_per_s);
        // Every record: type 7, a float32 level of the moving ball.
        float highest = 0;
        for (const auto& e : host.container().events()) {
            if (e.name != "OnMetaData") continue;
            ASSERT_EQ(e.args.size(), 3u);
            EXPECT_EQ(e.args[0].vt, VT_I2);
            EXPECT_EQ(e.args[0].iVal, 7);
            EXPECT_EQ(e.args[2].iVal, 4);
            cvn::com::ByteArrayView data(e.args[1]);
            ASSERT_TRUE(data.valid());
            ASSERT_EQ(data.size(), 4u);
            float level;
            std::memcpy(&level, data.data(), 4);
            EXPECT_GE(level, 0.0f);
            EXPECT_LE(level, 255.0f);
            highest = std::max(highest, level);
        }
        EXPECT_GT(highest, 0.0f);
        host.sorbin()->Stop();
        host.pump(200);
    }
}

// Analytics-always (id 0) keeps a hidden window's pictures coming;
// no-decode (id 11) stops decoding at once. The ball moves: a picture that
// is decoded changes between two looks.
TEST_F(SorbinFilters, SwitchesDecideWhetherPicturesAreDecoded) {
    struct Row {
        const char* name;
        SHORT id;  // -1: none
        bool hidden;
        bool moving;
    };
    const Row rows[] = {
        {"shown", -1, false, true},
        {"hidden", -1, true, false},
        {"hidden, analytics-always", 0, true, true},
        {"shown, no-decode", 11, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Host host(kW, kH);
        host.play(ball_->url("jpeg"));
        ASSERT_TRUE(host.wait_more("OnNewImage", 5, 20000));
        if (row.id >= 0) {
            ASSERT_EQ(add(host, row.id, Variant()), 0);
        }
        if (row.hidden) {
            Display* d = host.container().display();
            XUnmapWindow(d, host.container().container_window());
            XFlush(d);
        }
        ASSERT_TRUE(host.wait_more("OnNewImage", 10, 20000));
        const Pixels a = host.current_image();
        ASSERT_TRUE(host.wait_more("OnNewImage", 10, 20000));
        const Pixels b = host.current_image();
        ASSERT_EQ(a.width, kW);
        EXPECT_EQ(changed(a, b, 0, 0, kW, kH, 24) > 0.0005, row.moving);
        if (row.id == 11) {
            // Decoding again once the switch is off.
            ASSERT_EQ(remove(host, 11), 0);
            ASSERT_TRUE(host.wait_more("OnNewImage", 10, 20000));
            const Pixels c = host.current_image();
            ASSERT_TRUE(host.wait_more("OnNewImage", 10, 20000));
            EXPECT_GT(changed(c, host.current_image(), 0, 0, kW, kH, 24), 0.0005);
        }
    }
}

std::size_t count_records(Host& host, SHORT id) {
    std::size_t n = 0;
    for (const auto& e : host.container().events())
        if (e.name == "OnMetaData" && e.args.size() == 3 && e.args[0].iVal == id) ++n;
    return n;
}

// The audio level filter (id 20) reporting every `interval_ms` of the
// camera's sound, which is decoded for it though nothing plays it.
SHORT add_audio_level(Host& host, LONG interval_ms) {
    host.set("Audio", Variant(true));
    host.set("AudioPlayback", Variant(false));
    return add(host, 20, Variant(interval_ms));
}

// The audio level filter (id 20) joins the audio chain at once; the audio
// is decoded for it though nothing plays it.
TEST_F(SorbinFilters, AudioLevelFilterReportsTheToneLevel) {
    Host host(kW, kH);
    ASSERT_EQ(add_audio_level(host, 200), 0);
    host.play(ball_->url("h264"));
    ASSERT_TRUE(host.wait_more("OnMetaData", 3, 20000));
    const std::size_t first = count_records(host, 20);
    const std::uint64_t start = cvn::platform::GetTickCount64();
    host.pump(3000);
    const double seconds = static_cast<double>(cvn::platform::GetTickCount64() - start) / 1000.0;
    const double rate = static_cast<double>(count_records(host, 20) - first) / seconds;
    std::printf("audio level: %.2f records per second\n", rate);
    EXPECT_GE(rate, 3.0);
    EXPECT_LE(rate, 7.0);
    // The camera's 440 Hz tone at 0.8 of full scale: a root mean square of
    // some 18500. The median of the records, so that a window the loaded
    // machine starved of samples does not decide it.
    std::vector<float> levels;
    for (const auto& e : host.container().events()) {
        if (e.name != "OnMetaData" || e.args[0].iVal != 20) continue;
        cvn::com::ByteArrayView data(e.args[1]);
        ASSERT_EQ(data.size(), 4u);
        float level;
        std::memcpy(&level, data.data(), 4);
        levels.push_back(level);
    }
    ASSERT_GE(levels.size(), 3u);
    std::nth_element(levels.begin(), levels.begin() + levels.size() / 2, levels.end());
    const float median = levels[levels.size() / 2];
    EXPECT_GT(median, 14000.0f);
    EXPECT_LT(median, 23000.0f);
    ASSERT_EQ(remove(host, 20), 0);
    // Records made before the removal may still be on their way to the
    // window thread: wait until none has come for a while, then no more.
    std::size_t after = count_records(host, 20);
    for (int quiet = 0, waited = 0; quiet < 700 && waited < 5000; waited += 100) {
        host.pump(100);
        const std::size_t now = count_records(host, 20);
        quiet = now == after ? quiet + 100 : 0;
        after = now;
    }
    host.pump(1000);
    EXPECT_EQ(count_records(host, 20), after);
    EXPECT_EQ(count_records(host, 7), 0u);
}

// The frame thread (motion records) and the audio thread (level records)
// deliver at the same time, each waiting until the host saw its record:
// neither may be left waiting for an answer the other took, which would
// stop the pictures, and with them the stream both come over.
TEST_F(SorbinFilters, RecordsFromPicturesAndSoundTogetherNeverStallTheStream) {
    Host host(kW, kH);
    ASSERT_EQ(add_audio_level(host, 20), 0);
    host.play(ball_->url("h264"));
    ASSERT_TRUE(host.wait_more("OnNewImage", 5, 20000));
    ASSERT_EQ(add(host, 7, Variant(static_cast<LONG>(10u << 24))), 0);
    ASSERT_TRUE(host.wait_more("OnMetaData", 10, 10000));
    for (int second = 0; second < 6; ++second) {
        SCOPED_TRACE("second " + std::to_string(second));
        const std::size_t pictures = host.count("OnNewImage");
        const std::size_t levels = count_records(host, 20), motion = count_records(host, 7);
        host.pump(1000);
        EXPECT_GT(host.count("OnNewImage"), pictures + 5);
        EXPECT_GT(count_records(host, 20), levels + 5);
        if (second > 0) {
            EXPECT_GT(count_records(host, 7), motion);
        }
    }
}

// A motion record is made inside the chain's Transform, under the filter
// lock that every filter change on the window thread takes too: the host
// must see it only once the lock is let go, or a change made while the
// record waits for the window thread would wait for ever.
TEST_F(SorbinFilters, FilterChangesWhileMotionReportsNeverStall) {
    Host host(kW, kH);
    host.play(ball_->url("jpeg"));
    ASSERT_TRUE(host.wait_more("OnNewImage", 5, 20000));
    ASSERT_EQ(add(host, 7, Variant(static_cast<LONG>(16u << 24))), 0);
    ASSERT_TRUE(host.wait_more("OnMetaData", 1, 10000));
    const std::size_t records = host.count("OnMetaData"), pictures = host.count("OnNewImage");
    std::uint64_t slowest = 0;
    const std::uint64_t end = cvn::platform::GetTickCount64() + 3000;
    for (int i = 0; cvn::platform::GetTickCount64() < end; ++i) {
        const std::uint64_t start = cvn::platform::GetTickCount64();
        SHORT r = 1;
        host.sorbin()->SetFilterProps(7, Variant(static_cast<LONG>(16u << 24)), &r);
        EXPECT_EQ(r, 0);
        host.sorbin()->AdjustLevels(0, 255, i % 2 ? 1.0 : 1.2);
        slowest = std::max(slowest, cvn::platform::GetTickCount64() - start);
        host.pump(2);
    }
    EXPECT_LT(slowest, 1000u);
    EXPECT_GT(host.count("OnMetaData"), records + 10);
    EXPECT_GT(host.count("OnNewImage"), pictures + 15);
}

TEST_F(SorbinFilters, BlocksOfOtherTypesOrSizesAreRefused) {
    Host host(kW, kH);
    SHORT r = 0;
    host.sorbin()->AddFilter(5, &r);
    ASSERT_EQ(r, 0);
    struct Row {
        const char* name;
        Variant props;
        SHORT result;
    };
    const Row rows[] = {
        {"a text", Variant("0,0,500,500"), -2},
        {"a short", Variant(SHORT(3)), -2},
        {"16 bytes", block(lumeral::MaskZoneProps{{0, 0, 500, 500}}), 0},
        {"12 bytes", Variant::bytes(std::vector<BYTE>(12, 0)), -2},
        {"20 bytes", Variant::bytes(std::vector<BYTE>(20, 0)), -2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        r = 1;
        host.sorbin()->SetFilterProps(5, row.props, &r);
        EXPECT_EQ(r, row.result);
    }
}

}  // namespace
