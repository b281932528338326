// The Qt window under the offscreen platform: layout, a real H.264
// recording opened and drawn through Tessel and the decoder component,
// play driven by the window's timer, the speed menu, a failed open.
#include "windowtest.h"

#include <algorithm>

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QSlider>
#include <QToolBar>

namespace cvn::halvin::testing {
namespace {

using tst::ClipCodec;
using tst::ClipRecipe;

const ClipRecipe kSmall{ClipCodec::H264, 176, 144, 50, 25, 0, ""};

// One recording made by the recorder for the whole suite.
const tst::RecordingFixture& small() {
    static tst::TempDir dir;
    static const tst::RecordingFixture f = tst::make_recording(dir, kSmall, {"--start-ms", kStartMs});
    return f;
}

class HalvinWindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        qt_app();
        registry();
        small();
    }
    void SetUp() override {
        TimeZoneRecord utc;
        utc.standard_name = "UTC";
        zones.set_current(utc);
        window = make_window(texts, zones, &prompt);
    }
    std::string small_recording() { return small().dsc; }

    tst::TempDir dir;
    LanguageTexts texts;
    TimeZones zones;
    PromptLog prompt;
    std::unique_ptr<HalvinWindow> window;
};

TEST_F(HalvinWindowTest, ThePictureAreaIsWhatTheToolbarsBarsAndSliderLeave) {
    window->show();
    window->resize(400, 500);
    run_events(50);
    const Size area = window->picture_area();
    EXPECT_EQ(area.w, 400);
    EXPECT_EQ(area.h, 500 - window->MinWndHeight());
    EXPECT_GT(window->MinWndHeight(), 16 + 24);
    QToolBar* top = window->findChild<QToolBar*>("tlbFrameView");
    QToolBar* bottom = window->findChild<QToolBar*>("tlbPlayerButtons");
    ASSERT_TRUE(top && bottom);
    EXPECT_EQ(window->picture_widget()->geometry(), QRect(0, top->height(), 400, area.h));
    EXPECT_EQ(bottom->geometry().bottom(), 499);
}

TEST_F(HalvinWindowTest, AnH264RecordingOpensSizedToItsDoubledPictureAndShowsFfmpegsDecode) {
    window->show();
    ASSERT_TRUE(window->core().LoadRecording(small_recording()));
    run_events(100);
    EXPECT_EQ(window->picture_area(), (Size{352, 288}));
    EXPECT_EQ(window->slider()->minimum(), 1);
    EXPECT_EQ(window->slider()->maximum(), 3);  // 49 * 40 ms = 1.96 s
    EXPECT_EQ(window->date_label()->text().toStdString(), general_date_text(FileTimeToDate(kFirstFrame).date));
    const auto reference = tst::ffmpeg_bgr24(small().clip, 176, 144);
    ASSERT_GE(reference.size(), 10u);
    const QImage shown = window->picture_widget()->grab().toImage();
    const PixelDifference d = compare_bgr(shown, reference[0], 176, 144, 2);
    EXPECT_LE(d.max, 2);
    EXPECT_LT(d.mean, 0.1);

    // A seek by the slider decodes from the key frame: frame 26 (1 s in).
    window->slider()->setValue(2);
    run_events(50);
    EXPECT_EQ(window->core().shown_index(), 26);
    const PixelDifference d26 = compare_bgr(window->picture_widget()->grab().toImage(), reference[25], 176, 144, 2);
    EXPECT_LE(d26.max, 2);
}

TEST_F(HalvinWindowTest, PlayAtNormalSpeedFollowsTheClockAndStopsAtTheEnd) {
    window->show();
    ASSERT_TRUE(window->core().LoadRecording(small_recording()));
    window->action(Button::Play)->trigger();
    EXPECT_FALSE(window->action(Button::Play)->isEnabled());
    EXPECT_FALSE(window->action(Button::Open)->isEnabled());
    const auto start = std::chrono::steady_clock::now();
    run_events(5000, [&] { return window->core().shown_index() >= 50; });
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(window->core().shown_index(), 50);
    // 49 frames of 40 ms: about 2 s of clock.
    EXPECT_GT(took, std::chrono::milliseconds(1700));
    run_events(200);
    EXPECT_TRUE(window->action(Button::Play)->isEnabled());
    EXPECT_TRUE(window->action(Button::Open)->isEnabled());
}

TEST_F(HalvinWindowTest, TheSpeedMenuHasItsTenKeysAndAChoiceKeepsTheDirection) {
    window->show();
    ASSERT_TRUE(window->core().LoadRecording(small_recording()));
    std::vector<std::string> keys;
    for (QAction* a : window->speed_menu()->actions())
        if (!a->isSeparator()) keys.push_back(a->data().toString().toStdString());
    ASSERT_EQ(keys.size(), std::size(kSpeedKeys));
    for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(keys[i], kSpeedKeys[i]);

    window->action(Button::FFord)->trigger();
    EXPECT_TRUE(window->action(Button::FFord)->isChecked());
    for (QAction* a : window->speed_menu()->actions())
        if (a->data().toString() == "PlaySpeed#1/8") a->trigger();
    EXPECT_EQ(window->core().speed_factor(), (SpeedFactor{1, 8}));
    EXPECT_FALSE(window->core().playing_backwards());
    EXPECT_TRUE(window->action(Button::FFord)->isChecked());
    const FileTime before = window->core().clock().DateTime;
    run_events(400);
    const FileTime moved = window->core().clock().DateTime - before;
    // About 50 ms of clock in 400 ms at 1/8 speed.
    EXPECT_GT(moved, 20 * kTicksPerMs);
    EXPECT_LT(moved, 120 * kTicksPerMs);
    window->action(Button::FFord)->trigger();  // released: stops
    EXPECT_FALSE(window->action(Button::FFord)->isChecked());
    EXPECT_FALSE(window->action(Button::Pause)->isEnabled());
    EXPECT_TRUE(window->action(Button::Play)->isEnabled());
    const FileTime stopped = window->core().clock().DateTime;
    run_events(200);
    EXPECT_EQ(window->core().clock().DateTime, stopped) << "the clock runs on after the stop";
}

TEST_F(HalvinWindowTest, AFailedOpenShowsText1028AndUnloadsTheWindow) {
    tst::write_file(dir.file("Yorel.txt"), "1028\tThe recording could not be opened.\n");
    texts.load(dir.file("Yorel.txt"));
    window->show();
    EXPECT_FALSE(window->core().LoadRecording(dir.file("missing.dsc")));
    EXPECT_EQ(prompt.texts, std::vector<std::string>{"The recording could not be opened."});
    EXPECT_TRUE(window->unloaded());
    EXPECT_FALSE(window->isVisible());
}

TEST_F(HalvinWindowTest, WithoutTheDecoderComponentRegisteredTheOpeningSaysSoAndUnloads) {
    tst::write_file(dir.file("Yorel.txt"), "1028\tThe recording could not be opened.\n");
    texts.load(dir.file("Yorel.txt"));
    tst::write_file(dir.file("empty-registry"), "");
    ::setenv("CVN_REGISTRY", dir.file("empty-registry").c_str(), 1);
    window->show();
    const bool opened = window->core().LoadRecording(small_recording());
    ::setenv("CVN_REGISTRY", registry().path().c_str(), 1);
    EXPECT_FALSE(opened);
    // The recording opened: the message names what is missing and how to
    // register it.
    ASSERT_EQ(prompt.texts.size(), 1u);
    EXPECT_NE(prompt.texts[0].find("decoder component Vexal.Vexal.1 is not registered"), std::string::npos)
        << prompt.texts[0];
    EXPECT_NE(prompt.texts[0].find("cvnregsvr"), std::string::npos) << prompt.texts[0];
    EXPECT_TRUE(window->unloaded());
    EXPECT_FALSE(window->isVisible());
}

// A frame file cut short (a copy broke off): the recording plays as far as
// its frames go, and the window says how many of the frames its
// description lists are missing.
TEST_F(HalvinWindowTest, AFrameFileCutShortPlaysWhatIsThereAndSaysHowManyFramesAreMissing) {
    const std::string from = small_recording().substr(0, small_recording().size() - 4);
    const std::string to = dir.file("cut");
    for (const char* ext : {".dsc", ".frames"})
        tst::write_file(to + ext, tst::read_file(from + ext));
    const std::string frames = tst::read_file(from + ".frames");
    tst::write_file(to + ".frames", frames.substr(0, frames.size() / 2));
    window->show();
    ASSERT_TRUE(window->core().LoadRecording(to + ".dsc"));
    EXPECT_FALSE(window->unloaded());
    const std::int32_t there = window->core().recording()->FrameCount();
    ASSERT_GT(there, 0);
    ASSERT_LT(there, 50);
    ASSERT_EQ(prompt.texts.size(), 1u);
    EXPECT_NE(prompt.texts[0].find(std::to_string(50 - there) + " of the 50 frames of this recording are missing"),
              std::string::npos)
        << prompt.texts[0];
    EXPECT_EQ(window->core().shown_index(), 1);
}

TEST_F(HalvinWindowTest, ACloseWhilePlayingEndsCleanly) {
    window->show();
    ASSERT_TRUE(window->core().LoadRecording(small_recording()));
    window->action(Button::Play)->trigger();
    run_events(200);
    window->close();
    EXPECT_FALSE(window->isVisible());
    run_events(100);
    EXPECT_EQ(window->core().recording(), nullptr);
}

TEST_F(HalvinWindowTest, PlayInALoopStartsAgainFromTheFirstFrameAtTheEnd) {
    window->show();
    ASSERT_TRUE(window->core().LoadRecording(small_recording()));
    const std::int32_t last = window->core().recording()->FrameCount();
    window->play_in_a_loop();
    window->action(Button::Play)->trigger();
    PlayerCore& core = window->core();
    // 49 pictures at 25 a second: the end within two seconds, a few to spare.
    // Play stops on the last frame and the loop's check, twice a second,
    // plays again from the first; the last frame stays until that check,
    // which can come in the same pass of the event loop (the restart keeps
    // the rounds in step with the check, so every round's last frame may
    // last only a picture's time). What this loop sees is the index falling
    // back: only the check at the end moves play back.
    std::int32_t highest = 0;
    bool fell_back = false;
    run_events(6000, [&] {
        const std::int32_t i = core.shown_index();
        if (i <= 0) return false;  // no frame shown yet
        if (i < highest) fell_back = true;
        highest = std::max(highest, i);
        return fell_back;
    });
    ASSERT_TRUE(fell_back) << "play reached the end and started again; highest frame seen " << highest;
    EXPECT_GE(highest, last - 10) << "play went on to the end";
    EXPECT_LT(core.shown_index(), last / 2) << "and started again from the first frame";
    const std::int32_t again = core.shown_index();
    run_events(3000, [&] { return core.shown_index() > again; });
    EXPECT_GT(core.shown_index(), again) << "playing on";
}

// The program itself: a usage line for --help and for what it does not
// take, and a word instead of Qt's abort when there is no display.
// The decoder component on its own thread, fed the frames ahead as play
// feeds them: each picture is the one decoding every frame in turn gives,
// also when the next request skips frames handed over ahead, or is none of
// them (a seek back to the key frame), or no picture at all (Decode).
TEST(VexalDecoderAhead, PicturesDecodedAheadAreTheOnesEveryFrameDecodedInTurnGives) {
    registry();
    std::int32_t error = 0;
    std::unique_ptr<IRecording> rec = open_tessel_recording(small().dsc, &error);
    ASSERT_TRUE(rec && error == 0);
    const std::int32_t count = rec->FrameCount();
    ASSERT_GE(count, 30);
    auto frame = [&](std::int32_t n) {
        std::vector<std::uint8_t> b;
        rec->GetFrame(n, b);
        return b;
    };
    auto picture = [](const CCVNM4Dib& d) { return std::vector<std::uint8_t>(d.ImagePtr(), d.ImagePtr() + d.size()); };

    std::vector<std::vector<std::uint8_t>> in_turn(std::size_t(count) + 1);
    {
        auto d = VexalDecoder::create();
        ASSERT_TRUE(d);
        ASSERT_EQ(d->Initialize(frame(0), 3, 1, 0, 0), 0);
        CCVNM4Dib b;
        for (std::int32_t n = 1; n <= count; ++n) {
            ASSERT_TRUE(d->DecodeInto(frame(n), b)) << n;
            in_turn[std::size_t(n)] = picture(b);
        }
    }
    auto d = VexalDecoder::create();
    ASSERT_TRUE(d);
    ASSERT_GT(d->frames_ahead(), 1);
    ASSERT_EQ(d->Initialize(frame(0), 3, 1, 0, 0), 0);
    CCVNM4Dib b;
    std::int32_t n = 1;
    ASSERT_TRUE(d->DecodeInto(frame(n), b));
    while (n < count) {
        for (std::int32_t i = n + 1; i <= std::min(count, n + d->frames_ahead()); ++i) d->DecodeAhead(frame(i));
        if (n == 10) {
            // A seek back: the walk starts again at the key frame.
            for (std::int32_t i = 1; i < 5; ++i) d->DecodeOnly(frame(i));
            n = 5;
        } else if (n == 20) {
            EXPECT_FALSE(d->Decode(frame(21)).empty());
            n = 21;
            continue;
        } else {
            // Every third step is late and skips a frame.
            const std::int32_t next = (n % 3 == 0 && n + 2 <= count) ? n + 2 : n + 1;
            for (std::int32_t i = n + 1; i < next; ++i) d->DecodeOnly(frame(i));
            n = next;
        }
        ASSERT_TRUE(d->DecodeInto(frame(n), b)) << n;
        EXPECT_TRUE(picture(b) == in_turn[std::size_t(n)]) << "frame " << n;
    }
}

TEST(HalvinProgram, HelpPrintsTheUsageAndNoDisplayIsSaidAndEndsWithStatusOne) {
    struct Row {
        const char* what;
        const char* env;
        const char* args;
        int status;
        const char* says;
    };
    const Row rows[] = {
        {"--help", "", "--help", 0, "usage: Halvin [--play [--loop]] [NAME.dsc]"},
        {"--loop without --play", "QT_QPA_PLATFORM=offscreen", "--loop a.dsc", 2, "usage: Halvin"},
        {"-h, no display needed", "-u DISPLAY -u QT_QPA_PLATFORM", "-h", 0, "usage: Halvin"},
        {"an unknown option", "QT_QPA_PLATFORM=offscreen", "--bogus", 2, "usage: Halvin"},
        {"two recordings", "QT_QPA_PLATFORM=offscreen", "a.dsc b.dsc", 2, "usage: Halvin"},
        {"no DISPLAY", "-u DISPLAY -u QT_QPA_PLATFORM -u WAYLAND_DISPLAY", "", 1, "Halvin: no display"},
        {"a display nobody serves", "-u QT_QPA_PLATFORM -u WAYLAND_DISPLAY DISPLAY=:9876", "x.dsc", 1,
         "Halvin: no display"},
    };
    for (const Row& row : rows) {
        const auto r = tst::run_command(std::string("env ") + row.env + " " + tst::binary_dir() + "/bin/Halvin " +
                                        row.args + " 2>&1");
        EXPECT_EQ(r.status, row.status) << row.what << ": " << r.out;
        EXPECT_NE(r.out.find(row.says), std::string::npos) << row.what << ": " << r.out;
    }
}

}  // namespace
}  // namespace cvn::halvin::testing
