// The player core against fakes: sizing, slider, key-frame walk, speeds,
// the clock across gaps, opening failures, frame display faults and the
// deferred close.
#include "fakes.h"

#include <testsupport.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include <sys/stat.h>

namespace cvn::halvin {
namespace {

using namespace fakes;
namespace tst = cvn::testing;

// Drives the player core through fake view, timer, clock, decoder, recording and prompt, and
// checks the picture and time rules it builds on. A test usually opens a recording through Rig,
// which leaves frame 1 decoded, then moves with SetFrame, a button, PlayTick or TimerStep. It then
// reads what the fakes logged: frames decoded, pictures converted, paints, messages. Logs are
// cleared between set-up and the step under test, since the opening writes to them too. Frame
// numbers start at 1, so frame n of an even recording lies (n - 1) intervals after the first.
const FileTime kTen = DateToFileTime({make_date(2026, 12, 16, 10, 0, 0), 0});
// The parts are widened to FileTime before multiplying, so ticks do not overflow an int. at(5,
// 300) is 5.3 s after ten o'clock.
FileTime at(int seconds, int ms = 0) { return kTen + FileTime(seconds) * kTicksPerSecond + FileTime(ms) * kTicksPerMs; }

// Dates are expected in ascending order, with dates[0] belonging to frame 1. By default frame 1 is
// the one key frame, so a backward walk starts from there.
std::unique_ptr<FakeRecording> recording(std::vector<FileTime> dates, std::set<std::int32_t> keys = {1}) {
    auto r = std::make_unique<FakeRecording>();
    r->dates = std::move(dates);
    r->keys = std::move(keys);
    return r;
}

// ---------------------------------------------------------------- sizing

struct SizingCase {
    std::int32_t w, h;
    Size area;  // picture area of the window the rule gives
};

// Landscape pictures double until they are 320 wide, portrait ones until 240: 80 x 60 goes to 160
// x 120 and then 320 x 240. In a very long picture the short side is doubled once more, 1600 x 400
// becoming 1600 x 800. The 0 x 0 row must come back empty and not double for ever.
TEST(PictureSizeRule, SmallPicturesDoubleAndVeryLongSidesCountTwice) {
    const Size frame{8, 30};
    const std::int32_t chrome = 100;
    const SizingCase cases[] = {
        {160, 120, {320, 240}},   {176, 144, {352, 288}},  {120, 160, {240, 320}}, {352, 288, {352, 288}},
        {1600, 400, {1600, 800}}, {400, 1600, {800, 1600}}, {80, 60, {320, 240}},  {0, 0, {0, 0}},
    };
    for (const SizingCase& c : cases) {
        const Size s = picture_window_size(c.w, c.h, c.w < c.h, chrome, frame);
        // The function returns the outer window size, so the frame is taken off both sides and the
        // chrome off the height to get back to the picture area.
        EXPECT_EQ(s.w - frame.w, c.area.w) << c.w << "x" << c.h;
        EXPECT_EQ(s.h - frame.h - chrome, c.area.h) << c.w << "x" << c.h;
    }
}

// The side that overruns more is cut to 90 percent and the other follows in proportion: 3000 x
// 1000 gives a width of 1728 and a height of 1000 * 1728 / 3000 = 576. Centring then gives x =
// (1920 - 1728) / 2 = 96. A window that fits keeps its size and is centred as well.
TEST(PictureSizeRule, AWindowLargerThanTheDesktopShrinksToNinetyPercentAndIsCentred) {
    EXPECT_EQ(limit_to_desktop({3000, 1000}, {1920, 1080}), (Placement{96, 252, {1728, 576}}));
    EXPECT_EQ(limit_to_desktop({1000, 2000}, {1920, 1080}), (Placement{717, 54, {486, 972}}));
    EXPECT_EQ(limit_to_desktop({400, 300}, {1920, 1080}), (Placement{760, 390, {400, 300}}));
}

// A row of 641 pixels takes 1923 bytes and is padded to 1924, while 640 pixels take 1920 and need
// no padding. The resizes run with no recording open, so the bitmap depends on the view's area
// alone.
TEST(WindowBitmap, RowsAreRoundedUpToFourBytesAndAnEmptyAreaBuildsNone) {
    EXPECT_EQ(window_stride(641), 1924u);
    EXPECT_EQ(window_stride(640), 1920u);
    Rig rig;
    rig.view.area = {640, 0};
    rig.core->Resize();
    EXPECT_FALSE(rig.core->window_bitmap().has_picture());
    rig.view.area = {641, 10};
    rig.core->Resize();
    EXPECT_EQ(rig.core->window_bitmap().stride(), 1924u);
}

// ---------------------------------------------------------------- slider

TEST(PositionSlider, SpansTheRecordingInWholeSeconds) {
    // The length is rounded to whole seconds and the upper end is one more, as value 1 stands for
    // the start. 10.4 s rounds to 10 and ends at 11. Halves go to the even second, so 2.5 becomes
    // 2 and 3.5 becomes 4. A length that rounds to zero gives a slider that is not usable.
    EXPECT_EQ(slider_span(at(0), at(10, 400)), (SliderSpan{1, 11, true}));
    EXPECT_EQ(slider_span(at(0), at(0, 300)), (SliderSpan{0, 1, false}));
    EXPECT_EQ(slider_span(at(0), at(2, 500)), (SliderSpan{1, 3, true}));  // 2.5 to even
    EXPECT_EQ(slider_span(at(0), at(3, 500)), (SliderSpan{1, 5, true}));  // 3.5 to even
    EXPECT_EQ(slider_span(at(0), at(0)), (SliderSpan{0, 1, false}));
}

TEST(PositionSlider, ValueOneSeeksToTheFirstFrameAndElevenToTenSecondsLater) {
    Rig rig;
    ASSERT_TRUE(rig.open(recording(even_dates(at(0), 20 * 25, 40))));
    // The last of 500 frames is at 19.96 s, which rounds to 20 and puts the upper end at 21.
    EXPECT_EQ(rig.view.span, (SliderSpan{1, 21, true}));
    rig.core->SliderSeek(11);
    // Value 11 is ten seconds in: 10000 / 40 = 250 intervals after frame 1.
    EXPECT_EQ(rig.core->requested_index(), 251);
    EXPECT_EQ(rig.core->clock().DateTime, at(10));
    rig.core->SliderSeek(1);
    EXPECT_EQ(rig.core->requested_index(), 1);
    rig.core->SetFrame(251, true, false, false);
    EXPECT_EQ(rig.view.slider, 11);
}

// ---------------------------------------------------------------- key-frame walk

struct WalkCase {
    std::int32_t last_decoded, requested, key;
    std::vector<std::int32_t> fed;  // frames the decoder gets, the shown one last
};

// A walk begins at the key frame of the target or just after the last decoded frame, whichever is
// later, provided the target is still ahead. From 4 to 9 with a key frame at 7, frames 5 and 6 are
// left out. If the decoder has already passed the target, it has to go back to the key frame.
TEST(KeyFrameWalk, FeedsTheDecoderFromTheKeyFrameOrFromTheFrameAfterTheLastDecoded) {
    const WalkCase cases[] = {
        {4, 5, 1, {5}},
        {4, 9, 7, {7, 8, 9}},
        {4, 6, 1, {5, 6}},
        {4, 2, 1, {1, 2}},
        {9, 3, 1, {1, 2, 3}},
        {20, 12, 10, {10, 11, 12}},  // decoded past the target: back to its key frame
    };
    for (const WalkCase& c : cases) {
        Rig rig;
        ASSERT_TRUE(rig.open(recording(even_dates(at(0), 20, 40), {1, c.key})));
        // Brings the decoder to the state the row starts from. The log is cleared afterwards, so
        // it holds the second walk alone.
        rig.core->SetFrame(c.last_decoded, false, false, false);
        ASSERT_EQ(rig.core->last_decoded(), c.last_decoded);
        rig.decoder->decoded.clear();
        rig.core->SetFrame(c.requested, false, false, false);
        EXPECT_EQ(rig.decoder->decoded, c.fed) << c.last_decoded << " -> " << c.requested;
        EXPECT_EQ(rig.core->last_decoded(), c.requested);
        EXPECT_EQ(rig.core->bitmap_index(), c.requested);
    }
}

TEST(KeyFrameWalk, AKeyFrameAnswerAboveTheFrameIsTakenAsTheFrameItself) {
    struct BadKeys : FakeRecording {
        // Answers a key frame after the frame asked for, 14 for frame 9, which no walk could start
        // from.
        std::int32_t KeyFrameOf(std::int32_t i) override { return i + 5; }
    };
    Rig rig;
    auto rec = std::make_unique<BadKeys>();
    rec->dates = even_dates(at(0), 20, 40);
    // Capturing the unique_ptr would make the lambda move-only, so the raw pointer is captured and
    // wrapped again inside. The opener may run just once: a second call would create a second
    // owner of the same object.
    auto* raw = rec.release();
    rig.opener = [raw](const std::string&, std::int32_t* e) {
        *e = 0;
        return std::unique_ptr<IRecording>(raw);
    };
    ASSERT_TRUE(rig.core->LoadRecording("x.dsc"));
    rig.decoder->decoded.clear();
    rig.core->SetFrame(9, false, false, false);
    // The walk starts at 9 itself and does not feed 2 to 8, although the decoder stood at frame 1.
    EXPECT_EQ(rig.decoder->decoded, std::vector<std::int32_t>{9});
}

// ---------------------------------------------------------------- a clock ahead of the picture

// A recording with audio whose every step takes 95 ms, after its first step.
bool open_with_audio_and_slow_steps(Rig& rig) {
    rig.audio = [](IRecording&) { return std::make_unique<FakeAudio>(); };
    auto rec = recording(even_dates(at(0), 100, 40));
    rec->audio = true;
    if (!rig.open(std::move(rec))) return false;
    rig.clock.per_call = 95 * kTicksPerMs;
    rig.core->PlayTick();
    return true;
}


struct BehindCase {
    const char* what;
    std::uint8_t codec;
    // With 50 here the key frame lies behind every target in the table and cannot shorten a walk.
    std::int32_t key;  // the second key frame (the first is frame 1)
    std::int32_t shown, target;
    // Selects how play is started: through the FBack button, or with StartPlay(true) for forward.
    bool backwards;
    std::vector<std::int32_t> decoded;    // frames the decoder gets
    std::vector<std::int32_t> converted;  // of those, the ones whose picture comes out
};

// Frames between the old picture and the target are decoded if the target refers to them, but are
// neither converted nor drawn. This keeps the cost of catching up down. JPEG frames need no
// predecessor, so the decoder gets the target alone.
TEST(ClockAheadOfThePicture, OnlyTheFramesTheNextPictureNeedsAreDecodedAndOnlyItIsConvertedAndDrawn) {
    const BehindCase cases[] = {
        {"the next frame", kRecH264, 50, 4, 5, false, {5}, {5}},
        {"a run of P frames up to the target", kRecH264, 50, 4, 9, false, {5, 6, 7, 8, 9}, {9}},
        {"a key frame between: the run starts there", kRecH264, 7, 4, 9, false, {7, 8, 9}, {9}},
        {"backwards: from the target's key frame", kRecH264, 50, 9, 3, true, {1, 2, 3}, {3}},
        {"JPEG frames stand alone", kRecJPEG, 50, 4, 9, false, {9}, {9}},
    };
    for (const BehindCase& c : cases) {
        Rig rig;
        auto rec = recording(even_dates(at(0), 100, 40), {1, c.key});
        rec->codec = c.codec;
        ASSERT_TRUE(rig.open(std::move(rec)));
        rig.core->SetFrame(c.shown, true, true, false);
        if (c.backwards) {
            // The button is marked as pressed in the view before the click is delivered, since the
            // core finds its pressed state there.
            rig.view.pressed[Button::FBack] = true;
            rig.core->PlayerButtonClick(Button::FBack);
            // Shown once more after the click, so the tick under test starts from the row's frame
            // whatever starting play did.
            rig.core->SetFrame(c.shown, true, true, false);
        } else {
            rig.core->StartPlay(true);
        }
        rig.decoder->decoded.clear();
        rig.decoder->converted.clear();
        const int paints = rig.view.paints;
        // The clock has run ahead to the target while the picture stayed.
        rig.core->clock().DateTime = at(0, (c.target - 1) * 40 + 10);
        rig.core->PlayTick();
        EXPECT_EQ(rig.core->shown_index(), c.target) << c.what;
        EXPECT_EQ(rig.decoder->decoded, c.decoded) << c.what;
        EXPECT_EQ(rig.decoder->converted, c.converted) << c.what;
        EXPECT_EQ(rig.view.paints - paints, 1) << c.what;
        EXPECT_EQ(rig.core->bitmap_index(), c.target) << c.what;
    }
}

// A step that is passed over must not decode in the background either; otherwise the time it was
// meant to save would be spent anyway.
TEST(ClockAheadOfThePicture, StepsPassedOverAfterASlowOneDecodeNothing) {
    Rig rig;
    ASSERT_TRUE(open_with_audio_and_slow_steps(rig));
    rig.decoder->decoded.clear();
    rig.decoder->converted.clear();
    const int paints = rig.view.paints;
    // Ten frame intervals ahead, so the third tick has a new picture to show.
    rig.core->clock().AddMilliseconds(400);
    rig.core->PlayTick();  // passed over
    rig.core->PlayTick();  // passed over
    EXPECT_TRUE(rig.decoder->decoded.empty());
    EXPECT_EQ(rig.view.paints, paints);
    rig.core->PlayTick();
    // Of the frames decoded to catch up, the one now shown is the only one converted.
    EXPECT_EQ(rig.decoder->converted, std::vector<std::int32_t>{rig.core->shown_index()});
    EXPECT_EQ(rig.view.paints - paints, 1);
}

// The pointer alone would also stay the same if nothing had been converted. The first byte, which
// carries the frame number, proves that the new picture went into the old buffer.
TEST(ClockAheadOfThePicture, APictureOfTheSameSizeReusesTheFrameBitmapsBuffer) {
    Rig rig;
    ASSERT_TRUE(rig.open(recording(even_dates(at(0), 20, 40))));
    rig.core->SetFrame(2, false, false, false);
    const std::uint8_t* before = rig.core->frame_bitmap().ImagePtr();
    rig.core->SetFrame(3, false, false, false);
    EXPECT_EQ(rig.core->bitmap_index(), 3);
    EXPECT_EQ(rig.core->frame_bitmap().ImagePtr()[0], 3);  // the new picture's bytes
    EXPECT_EQ(rig.core->frame_bitmap().ImagePtr(), before);
}

// ---------------------------------------------------------------- speeds

TEST(PlaySpeeds, EveryKeyOfTheMenuGivesItsOwnClockStep) {
    struct SpeedCase {
        std::string_view key;
        const char* label;
        FileTime ticks;  // one 20 ms interval
    };
    const SpeedCase cases[] = {
        {"PlaySpeed#2", "X2", 400000},       {"PlaySpeed#4", "X4", 800000},
        {"PlaySpeed#8", "X8", 1600000},      {"PlaySpeed#16", "X16", 3200000},
        {"PlaySpeed#32", "X32", 6400000},    {"PlaySpeed#1/2", "X1/2", 100000},
        {"PlaySpeed#1/4", "X1/4", 50000},    {"PlaySpeed#1/8", "X1/8", 25000},
        {"PlaySpeed#1/16", "X1/16", 12500},  {"PlaySpeed#1/32", "X1/32", 6250},
    };
    std::set<FileTime> distinct;
    // The loop below indexes kSpeedKeys with this table's positions, so both must have the same
    // length before it runs.
    ASSERT_EQ(std::size(cases), std::size(kSpeedKeys));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const SpeedCase& c = cases[i];
        EXPECT_EQ(c.key, kSpeedKeys[i]);
        const auto f = SetPlaySpeedFromKey(c.key);
        ASSERT_TRUE(f) << c.key;
        EXPECT_EQ(speed_label(*f), c.label);
        EXPECT_EQ(clock_step_ticks(1, 20, *f, false), c.ticks) << c.key;
        EXPECT_EQ(clock_step_ticks(1, 20, *f, true), -c.ticks) << c.key;
        distinct.insert(c.ticks);
    }
    EXPECT_EQ(distinct.size(), std::size(cases));
    // A missing number, zero, a zero divisor, text, a negative value and an oversized value must
    // all yield no speed, leaving no factor that could stop or reverse the clock.
    for (std::string_view bad : {"PlaySpeed", "PlaySpeed#", "PlaySpeed#0", "PlaySpeed#1/0", "PlaySpeed#x", "PlaySpeed#-2",
                                 "PlaySpeed#99999"})
        EXPECT_FALSE(SetPlaySpeedFromKey(bad)) << bad;
}

// The step is compared in ticks because the slow speeds are below a millisecond: X1/32 moves 6250
// ticks or 0.625 ms. A clock rounded to milliseconds would drift or stand still.
TEST(PlaySpeeds, EachTimerEventMovesTheClockByItsStepInTicks) {
    for (std::string_view key : kSpeedKeys) {
        Rig rig;
        ASSERT_TRUE(rig.open(recording(even_dates(at(0), 100, 40))));
        rig.core->SpeedMenuClick(key);
        rig.view.pressed[Button::FFord] = true;
        rig.core->PlayerButtonClick(Button::FFord);
        const FileTime before = rig.core->clock().DateTime;
        rig.core->TimerStep();
        EXPECT_EQ(rig.core->clock().DateTime - before, clock_step_ticks(1, 20, *SetPlaySpeedFromKey(key), false))
            << key;
        EXPECT_TRUE(rig.view.speed_visible);
        EXPECT_EQ(rig.view.speed_text, speed_label(*SetPlaySpeedFromKey(key)));
    }
}

TEST(PlaySpeeds, ChoosingX8WhilePlayingBackwardsContinuesBackwardsAtEightTimes) {
    Rig rig;
    ASSERT_TRUE(rig.open(recording(even_dates(at(0), 100, 40))));
    // Frame 80 is at 3.16 s, leaving room for backward steps of 160 ms before the recording's
    // start.
    rig.core->SetFrame(80, true, true, false);
    rig.view.pressed[Button::FBack] = true;
    rig.core->PlayerButtonClick(Button::FBack);
    rig.core->SpeedMenuClick("PlaySpeed#8");
    EXPECT_TRUE(rig.core->playing_backwards());
    EXPECT_EQ(rig.core->speed_factor(), (SpeedFactor{8, 1}));
    EXPECT_TRUE(rig.timer.on);
    EXPECT_EQ(rig.view.speed_text, "X8");
    const FileTime before = rig.core->clock().DateTime;
    rig.core->TimerStep();
    // The direction survives the change of speed: 20 ms at eight times is 160 ms, subtracted.
    EXPECT_EQ(rig.core->clock().DateTime - before, -FileTime(160) * kTicksPerMs);
}

// ---------------------------------------------------------------- clock

// A recording that answers a date with the first frame at or after it.
struct NextFrameRecording : FakeRecording {
    // Scans from the first frame, so the dates must be ascending. With replace set, the caller's
    // date becomes that of the frame found. A date after the last frame answers the last frame and
    // is left unchanged.
    std::int32_t FrameAtUTCDate(FileTime& date, bool replace) override {
        for (std::int32_t i = 1; i <= FrameCount(); ++i)
            if (dates[std::size_t(i - 1)] >= date) {
                if (replace) date = dates[std::size_t(i - 1)];
                return i;
            }
        return FrameCount();
    }
};

// When the answering frame lies in another second the clock jumps to it, which is how play gets
// across a gap. Within the same second the clock keeps its own time, 5.3 s and not 5.9 s, so
// regular play does not run ahead by being pulled to frame dates.
TEST(PlayClock, TakesAFrameDateAheadInAnotherSecondAndKeepsItsOwnInTheSameSecond) {
    struct Case {
        FileTime answer;    // the frame date 10:00:05.300 is answered with
        FileTime expected;  // the clock after the step
    };
    for (const Case& c : {Case{at(20), at(20)}, Case{at(5, 900), at(5, 300)}}) {
        Rig rig;
        auto rec = std::make_unique<NextFrameRecording>();
        // The row's date is frame 2, so both cases show the same frame and differ in the clock
        // alone.
        rec->dates = {at(0), c.answer, at(30), at(31)};
        auto* raw = rec.release();
        rig.opener = [raw](const std::string&, std::int32_t* e) {
            *e = 0;
            return std::unique_ptr<IRecording>(raw);
        };
        ASSERT_TRUE(rig.core->LoadRecording("x.dsc"));
        rig.core->StartPlay(true);
        rig.core->clock().DateTime = at(5, 300);
        rig.core->PlayTick();
        EXPECT_EQ(rig.core->clock().DateTime, c.expected);
        EXPECT_EQ(rig.core->shown_index(), 2);
    }
}

// 5 s of frames, 15 s of nothing, 5 s of frames.
std::vector<FileTime> gap_dates() {
    auto d = even_dates(at(0), 125, 40);
    const auto after = even_dates(at(20), 125, 40);
    d.insert(d.end(), after.begin(), after.end());
    return d;
}

TEST(PlayClock, ForwardPlayCrossesAFifteenSecondGap) {
    Rig rig;
    ASSERT_TRUE(rig.open(recording(gap_dates())));
    rig.core->SetFrame(120, true, true, false);
    rig.core->StartPlay(true);
    int steps = 0;
    // At 1x the gap takes 15 s of clock: 750 steps of 20 ms, plus the rest.
    while (rig.timer.on && steps < 2000) {
        rig.core->TimerStep();
        ++steps;
    }
    EXPECT_FALSE(rig.timer.on) << "play stopped at frame " << rig.core->shown_index();
    EXPECT_EQ(rig.core->shown_index(), 250);
    // Frame 120 is at 4.76 s and the last frame at 24.96 s. These 20.2 s take about 1010 steps of
    // 20 ms, so both bounds hold only if the clock runs through the gap in real time.
    EXPECT_GT(steps, 750);
    EXPECT_LT(steps, 1100);
}

// Frame 130 is at 20.16 s. At X4 a step is 80 ms, so the way back to the start takes about 252
// steps. This stays under the limit of 400 if the gap holds nothing up.
TEST(PlayClock, BackwardPlayCrossesAFifteenSecondGap) {
    Rig rig;
    ASSERT_TRUE(rig.open(recording(gap_dates())));
    rig.core->SetFrame(130, true, true, false);
    rig.core->SpeedMenuClick("PlaySpeed#4");
    rig.view.pressed[Button::FBack] = true;
    rig.core->PlayerButtonClick(Button::FBack);
    int steps = 0;
    while (rig.timer.on && steps < 2000) {
        rig.core->TimerStep();
        ++steps;
    }
    EXPECT_FALSE(rig.timer.on);
    EXPECT_EQ(rig.core->shown_index(), 1);
    EXPECT_LT(steps, 400);
}

// Frame 2 is at 40 ms and one step back is 80 ms, so the clock lands before the recording begins.
// Play has to stop there, show frame 1, release the backward button and offer Play again.
TEST(PlayClock, BackwardsAtX4FromFrameTwoStopsOnFrameOne) {
    Rig rig;
    ASSERT_TRUE(rig.open(recording(even_dates(at(0), 10, 40))));
    rig.core->SetFrame(2, true, true, false);
    rig.core->SpeedMenuClick("PlaySpeed#4");
    rig.view.pressed[Button::FBack] = true;
    rig.core->PlayerButtonClick(Button::FBack);
    rig.core->TimerStep();
    EXPECT_FALSE(rig.timer.on);
    EXPECT_EQ(rig.core->shown_index(), 1);
    EXPECT_TRUE(rig.view.enabled[Button::Play]);
    EXPECT_FALSE(rig.view.pressed[Button::FBack]);
}

// Valid numbers run from 1 to FrameCount, so 0, -1 and 11 cover both edges of a recording of ten.
// A refused number must move neither the requested frame nor the clock.
TEST(PlayClock, SetFrameOutsideTheRecordingChangesNothing) {
    Rig rig;
    ASSERT_TRUE(rig.open(recording(even_dates(at(0), 10, 40))));
    rig.core->SetFrame(4, true, true, false);
    const FileTime clock = rig.core->clock().DateTime;
    for (std::int32_t bad : {0, -1, 11}) {
        rig.core->SetFrame(bad, true, true, false);
        EXPECT_EQ(rig.core->requested_index(), 4);
        EXPECT_EQ(rig.core->clock().DateTime, clock);
    }
}

// The time has a part in whole seconds and one in milliseconds, each settable without touching the
// other. Adding 1500 ms carries one second over and leaves 500. Setting the milliseconds keeps the
// seconds, and setting a full date keeps the 7 ms.
TEST(PlayClock, ANewClockReadsTheFormsEmptyDate) {
    CPlayTime t;
    EXPECT_EQ(t.FullDate(), DateValue{0});
    EXPECT_EQ(t.Millisecond(), 0);
    t.AddMilliseconds(1500);
    EXPECT_EQ(t.FullDate(), DateValue{1});
    EXPECT_EQ(t.Millisecond(), 500);
    t.SetMillisecond(7);
    EXPECT_EQ(t.FullDate(), DateValue{1});
    t.SetFullDate(DateValue{86400});
    EXPECT_EQ(t.Millisecond(), 7);
}

// The ticks passed over leave the old picture standing although the clock has moved 400 ms. The
// third one catches up to the clock.
TEST(PlayClock, ASlowStepWithAudioSkipsDrawingForTheFollowingSteps) {
    Rig rig;
    ASSERT_TRUE(open_with_audio_and_slow_steps(rig));
    const auto shown = rig.core->shown_index();
    rig.core->clock().AddMilliseconds(400);
    rig.core->PlayTick();  // skipped
    rig.core->PlayTick();  // skipped
    EXPECT_EQ(rig.core->shown_index(), shown);
    rig.core->PlayTick();
    EXPECT_NE(rig.core->shown_index(), shown);
}

// ---------------------------------------------------------------- opening

TEST(Opening, AnOpenErrorShowsText1028AndUnloadsTheWindow) {
    Rig rig;
    // Nothing can be loaded from this path, so the text itself stays empty. The test checks that
    // one message appears and what its title is.
    rig.texts.load("/nonexistent");
    rig.opener = [](const std::string&, std::int32_t* e) {
        *e = 5;
        return nullptr;
    };
    EXPECT_FALSE(rig.core->LoadRecording("missing.dsc"));
    EXPECT_EQ(rig.prompt.texts.size(), 1u);
    EXPECT_EQ(rig.prompt.titles.at(0), "Halvin");
    EXPECT_EQ(rig.view.unloads, 1);
}

// The recording opens without an error but has no frame to show, so it counts as a failed opening.
// The core owns it by then and has to close it exactly once.
TEST(Opening, ARecordingWithoutFramesFailsWithText1028AndIsClosed) {
    Rig rig;
    // Declared outside the recording because the recording is gone by the time the count is read.
    int closes = 0;
    auto rec = recording({});
    rec->close_count = &closes;
    EXPECT_FALSE(rig.open(std::move(rec)));
    EXPECT_EQ(rig.prompt.texts.size(), 1u);
    EXPECT_EQ(rig.view.unloads, 1);
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(rig.core->loaded());
}

// Without the decoder component every frame would stay black while the
// clock runs: the opening ends, and the message names the component and how
// to register it (the recording itself opened: text 1028 would blame it).
TEST(Opening, WithoutTheDecoderComponentTheMessageNamesItAndHowToRegisterItAndTheWindowUnloads) {
    Rig rig;
    tst::TempDir dir;
    // Text 1028 is given a real wording, so the check that the message does not contain it can
    // actually fail.
    tst::write_file(dir.file("Yorel.txt"), "1028\tThe recording could not be opened.\n");
    rig.texts.load(dir.file("Yorel.txt"));
    rig.decoder_registered = false;
    int closes = 0;
    auto rec = recording(even_dates(at(0), 10, 40));
    rec->close_count = &closes;
    EXPECT_FALSE(rig.open(std::move(rec)));
    ASSERT_EQ(rig.prompt.texts.size(), 1u);
    const std::string& said = rig.prompt.texts.front();
    EXPECT_NE(said.find("decoder component Vexal.Vexal.1 is not registered"), std::string::npos) << said;
    EXPECT_NE(said.find("cvnregsvr"), std::string::npos) << said;
    EXPECT_NE(said.find("libVexal.so"), std::string::npos) << said;
    EXPECT_EQ(said.find("could not be opened"), std::string::npos) << said;
    EXPECT_EQ(rig.prompt.titles, std::vector<std::string>{"Halvin"});
    EXPECT_EQ(rig.view.unloads, 1);
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(rig.core->loaded());
    EXPECT_EQ(rig.view.paints, 0);
}

// A 250-pixel-wide picture doubles under the landscape rule (below 320) and
// stays under the portrait rule (240 and wider); fit-to-picture resizes
// without moving, and SnapWindows after it changes nothing.
TEST(Opening, InvertAspectRatioSetsThePortraitFlagThatFitToPictureSizesBy) {
    Rig rig;
    auto rec = recording(even_dates(at(0), 10, 40));
    ASSERT_TRUE(rig.open(std::move(rec)));
    // The change comes after the opening, which has already sized the window for the first
    // picture. The SetFrame below is needed to get a picture with the new dimensions into the
    // frame bitmap.
    rig.decoder->width = 250;
    rig.decoder->height = 200;
    rig.core->SetFrame(2, false, false, false);  // a picture of the new size
    ASSERT_FALSE(rig.core->portrait());
    rig.core->FitToPicture();
    // In landscape 250 is below 320 and doubles to 500 x 400. The window adds 8 to the width, and
    // 100 of chrome and 30 of frame to the height.
    EXPECT_EQ(rig.view.resized, (Size{500 + 8, 400 + 100 + 30}));
    rig.core->InvertAspectRatio(true);
    EXPECT_TRUE(rig.core->portrait());
    rig.core->FitToPicture();
    EXPECT_EQ(rig.view.resized, (Size{250 + 8, 200 + 100 + 30}));
    EXPECT_EQ(rig.view.places, 1) << "only the opening places the window";
    const Size before = rig.view.resized;
    rig.core->SnapWindows();
    EXPECT_EQ(rig.view.resized, before);
    EXPECT_EQ(rig.view.places, 1);
}

// One wrong record length makes a long recording open short: the player
// plays what is there, says on screen how many frames are missing, once its
// first frame shows, and its trace says where the frames end.
TEST(Opening, ARecordingShortOfTheFramesItsDescriptionListsPlaysWhatIsThereAndSaysWhatIsMissing) {
    const char* trace_file = std::getenv("CVN_TRACE_FILE");
    if (!trace_file) GTEST_SKIP() << "run by ctest, which sets CVN_TRACE_FILE";
    Rig rig;
    auto rec = recording(even_dates(at(0), 1, 40));
    // 100 frames are listed, 99 are lost and the frame file ends at byte 1234, which matches the
    // single date given above.
    rec->loss = IRecording::FrameLoss{100, 99, 1234};
    tst::TempDir dir;
    const std::string name = dir.file("damaged.dsc");
    auto* raw = rec.release();
    rig.opener = [raw](const std::string&, std::int32_t* e) {
        *e = 0;
        return std::unique_ptr<IRecording>(raw);
    };
    // The opening still succeeds: the loss leads to one message and a trace line, not to an
    // unload.
    ASSERT_TRUE(rig.core->LoadRecording(name));
    EXPECT_EQ(rig.core->shown_index(), 1);
    EXPECT_TRUE(rig.core->loaded());
    EXPECT_EQ(rig.prompt.texts, std::vector<std::string>{"99 of the 100 frames of this recording are missing: its "
                                                         "frame file ends after frame 1. The frames that are there "
                                                         "play."});
    EXPECT_EQ(rig.view.unloads, 0);
    const std::string trace = tst::read_file(trace_file);
    EXPECT_NE(trace.find("halvin: " + name + ": 99 of the 100 frames its description lists are lost: the frames end "
                         "after frame 1, at byte 1234 of the frame file"),
              std::string::npos);
}

// Old audio plays from the old recording, so it has to stop before that recording closes. Both
// must be gone before the player for the new recording is made; otherwise two would be alive at
// once. The entries carry the frame count, 10 or 12, to tell the recordings apart.
TEST(Opening, AReplacedRecordingIsClosedAndItsAudioStoppedFirst) {
    struct LoggedAudio : FakeAudio {
        std::vector<std::string>* log;
        explicit LoggedAudio(std::vector<std::string>* l) : log(l) {}
        void StopPlay() override { log->push_back("audio stop"); }
        ~LoggedAudio() override { log->push_back("audio released"); }
    };
    struct LoggedRecording : FakeRecording {
        std::vector<std::string>* log = nullptr;
        void Close() override { log->push_back("close " + std::to_string(dates.size())); }
    };
    // Declared before the rig so that it is destroyed after it: the audio's destructor still
    // writes here when the core goes.
    std::vector<std::string> log;
    Rig rig;
    rig.audio = [&](IRecording& r) {
        log.push_back("audio for " + std::to_string(r.FrameCount()));
        return std::make_unique<LoggedAudio>(&log);
    };
    auto first = std::make_unique<LoggedRecording>();
    first->dates = even_dates(at(0), 10, 40);
    first->audio = true;
    first->log = &log;
    rig.core->SetRecDSC(std::move(first));
    rig.core->StartPlay(true);
    auto second = std::make_unique<LoggedRecording>();
    second->dates = even_dates(at(100), 12, 40);
    second->audio = true;
    second->log = &log;
    // Drops the entries of the first recording's set-up, so log[0] is the first thing the
    // replacement does.
    log.clear();
    rig.core->SetRecDSC(std::move(second));
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(log[0], "audio stop");
    const auto close = std::find(log.begin(), log.end(), "close 10");
    const auto released = std::find(log.begin(), log.end(), "audio released");
    const auto made = std::find(log.begin(), log.end(), "audio for 12");
    ASSERT_NE(close, log.end());
    EXPECT_LT(released, made);
    EXPECT_LT(close, made);
    EXPECT_TRUE(rig.core->has_audio());
    EXPECT_EQ(rig.core->recording()->FrameCount(), 12);
}

// With no usable first picture there is no size to fit the window to. The opening still succeeds,
// the window is not placed, and the area is painted black.
TEST(Opening, AFirstFrameThatDoesNotDecodeKeepsTheWindowSize) {
    Rig rig;
    auto rec = recording(even_dates(at(0), 10, 40));
    // The decoder is made by the core; have it fail every frame.
    rig.opener = nullptr;
    auto* raw = rec.release();
    rig.opener = [raw](const std::string&, std::int32_t* e) {
        *e = 0;
        return std::unique_ptr<IRecording>(raw);
    };
    // Fail by answering a 0 x 0 picture.
    struct ZeroDecoder : CountingDecoder {};
    // A core of its own, sharing the rig's fakes, because the opening already decodes frame 1. The
    // decoder has to answer 0 x 0 from its first call, and changing the rig's decoder after the
    // opening would be too late.
    PlayerCore core(PlayerCore::Parts{rig.view, rig.prompt, rig.timer, rig.clock, rig.texts, rig.opener,
                                      [] {
                                          auto d = std::make_unique<CountingDecoder>();
                                          d->result = [](std::int32_t) { return bitmap_array(0, 0, 0, 3); };
                                          return d;
                                      },
                                      nullptr, rig.zones});
    EXPECT_TRUE(core.LoadRecording("x.dsc"));
    EXPECT_EQ(rig.view.places, 0);
    EXPECT_FALSE(core.frame_bitmap().has_picture());
    EXPECT_GE(rig.view.blacks, 1);
}

// A decoder fed a frame it has had refuses a CRA picture (H.265, where a
// recording joined mid-stream starts) as one of the same order count. The
// opening's picture of frame 1 is the one shown first, without a second
// decode; a walk that starts again at a key frame the decoder has seen, or
// before it, starts the decoder afresh with the opening's set-up.
TEST(KeyFrameWalk, NoFrameGoesToTheDecoderTwiceWithoutItBeingSetUpAfresh) {
    struct Row {
        std::int32_t from, to;
        bool afresh;
    };
    // With key frames at 1 and 7, going from 4 to 9 starts at 7, which is new to the decoder. From
    // 9 to 7 and from 4 to 2 the walk returns to a key frame it has already had, so a fresh set-up
    // must come first. Asking for frame 1 again needs no decoding.
    const Row rows[] = {{4, 5, false}, {4, 9, false}, {4, 2, true}, {9, 7, true}, {1, 1, false}};
    for (const Row& r : rows) {
        Rig rig;
        ASSERT_TRUE(rig.open(recording(even_dates(at(0), 20, 40), {1, 7})));
        EXPECT_EQ(rig.decoder->decoded, std::vector<std::int32_t>{1}) << "frame 1 decoded once for the opening";
        EXPECT_EQ(rig.decoder->init_frames, std::vector<std::int32_t>{0});
        EXPECT_EQ(rig.core->bitmap_index(), 1);
        rig.core->SetFrame(r.from, false, false, false);
        // Cleared after reaching the starting frame, so a set-up found below was caused by the
        // second move.
        rig.decoder->init_frames.clear();
        rig.decoder->decoded.clear();
        rig.core->SetFrame(r.to, false, false, false);
        // A fresh set-up uses frame 0, the same argument as the opening's.
        EXPECT_EQ(rig.decoder->init_frames, r.afresh ? std::vector<std::int32_t>{0} : std::vector<std::int32_t>{})
            << r.from << " -> " << r.to;
        EXPECT_EQ(rig.core->bitmap_index(), r.to);
        // Between two set-ups no frame is fed twice.
        const std::set<std::int32_t> once(rig.decoder->decoded.begin(), rig.decoder->decoded.end());
        EXPECT_EQ(once.size(), rig.decoder->decoded.size()) << r.from << " -> " << r.to;
    }
}

TEST(Opening, H263LargerThanCifIsInitialisedAgainWithDeinterlace) {
    for (auto [w, h, inits] : {std::tuple{352, 288, 1}, std::tuple{704, 576, 2}}) {
        Rig rig;
        auto rec = recording(even_dates(at(0), 10, 40));
        rec->codec = kRecH263;
        auto* raw = rec.release();
        // Points at the decoder that the core owns. It is set when the core calls the factory, so
        // it may be read only after the opening and while the core lives.
        CountingDecoder* seen = nullptr;
        PlayerCore core(PlayerCore::Parts{rig.view, rig.prompt, rig.timer, rig.clock, rig.texts,
                                          [raw](const std::string&, std::int32_t* e) {
                                              *e = 0;
                                              return std::unique_ptr<IRecording>(raw);
                                          },
                                          [&, w = w, h = h] {
                                              auto d = std::make_unique<CountingDecoder>();
                                              d->width = w;
                                              d->height = h;
                                              seen = d.get();
                                              return d;
                                          },
                                          nullptr, rig.zones});
        ASSERT_TRUE(core.LoadRecording("x.dsc"));
        ASSERT_TRUE(seen);
        EXPECT_EQ(int(seen->init_flags.size()), inits);
        EXPECT_EQ(seen->init_frames.front(), 1);
        if (inits == 2) {
            EXPECT_EQ(seen->init_flags.back(), 4);
        }
    }
}

// At 352 wide the picture is past the doubling limit of 320, so the window takes it at its own
// size plus the borders. Frame 1 is decoded and shown without any play command.
TEST(Opening, H264IsInitialisedWithFrameZeroAndTheWindowFitsThePicture) {
    Rig rig;
    ASSERT_TRUE(rig.open(recording(even_dates(at(0), 10, 40))));
    EXPECT_EQ(rig.decoder->init_frames, std::vector<std::int32_t>{0});
    EXPECT_EQ(rig.view.places, 1);
    EXPECT_EQ(rig.view.placed.size, (Size{352 + 8, 288 + 100 + 30}));
    EXPECT_EQ(rig.core->last_decoded(), 1);
    EXPECT_EQ(rig.core->shown_index(), 1);
    EXPECT_EQ(rig.view.date_label, "16/12/2026 10:00:00");
}

// ---------------------------------------------------------------- display

TEST(FrameDisplay, AnUnreadableFrameStopsOnFrameOneWithoutBlackingItOut) {
    Rig rig;
    auto rec = recording(even_dates(at(0), 10, 40));
    rec->unreadable = {6};
    ASSERT_TRUE(rig.open(std::move(rec)));
    rig.core->StartPlay(true);
    // Removes the events of the opening and of starting play, so the last entry comes from the
    // failed step.
    rig.view.events.clear();
    rig.core->SetFrame(6, true, false, true);
    EXPECT_FALSE(rig.timer.on);
    EXPECT_EQ(rig.core->shown_index(), 1);
    EXPECT_EQ(rig.core->bitmap_index(), 1);
    ASSERT_FALSE(rig.view.events.empty());
    EXPECT_EQ(rig.view.events.back(), "paint");
}

// Two positions part here: shown_index moves on to 4, the frame the player stands on, while
// bitmap_index stays 3, the frame whose picture the buffer still holds. Taking one for the other
// would pass off an old picture as the new frame.
TEST(FrameDisplay, AFailedDecodeShowsBlackAndTheBitmapKeepsItsFrame) {
    Rig rig;
    ASSERT_TRUE(rig.open(recording(even_dates(at(0), 10, 40))));
    rig.core->SetFrame(3, false, false, false);
    rig.decoder->fail = {4};
    rig.core->SetFrame(4, false, false, false);
    EXPECT_EQ(rig.view.events.back(), "black");
    EXPECT_EQ(rig.core->bitmap_index(), 3);
    EXPECT_EQ(rig.core->shown_index(), 4);
}

TEST(FrameDisplay, ADecoderResultOfExactly100BytesShowsBlack) {
    Rig rig;
    ASSERT_TRUE(rig.open(recording(even_dates(at(0), 10, 40))));
    // Installed after the opening, so frame 1 was decoded normally and frame 2 is the first to get
    // this array.
    rig.decoder->result = [](std::int32_t) { return std::vector<std::uint8_t>(100, 1); };
    rig.core->SetFrame(2, false, false, false);
    EXPECT_EQ(rig.view.events.back(), "black");
}

struct HeaderCase {
    const char* what;
    std::vector<std::uint8_t> array;
    bool ok;
};

TEST(FrameDisplay, ABitmapHeaderMustFitItsArray) {
    // Takes the array by value, so the shared good picture stays unchanged and calls can be
    // nested. The offsets are those of a bitmap header: 4 for the width, 8 for the height and 20
    // for the image size.
    auto with = [](std::vector<std::uint8_t> a, std::size_t at, std::uint32_t v) {
        std::memcpy(a.data() + at, &v, 4);
        return a;
    };
    // A 4 x 3 picture needs 4 * 3 * 3 = 36 bytes. In the rows below, 35 is therefore one too few
    // and 37 reaches one past the array. 0x10000 times 0x10000 is 2^32, which would wrap to 0 in
    // 32 bits and seem to fit. The height 0x80000000 has no positive counterpart in 32 bits.
    const auto good = bitmap_array(4, 3, 9);
    const HeaderCase cases[] = {
        {"a plain picture", good, true},
        {"top-down height", bitmap_array(4, -3, 9), true},
        {"size 0 means W*H*3", with(good, 20, 0), true},
        {"width 0", with(good, 4, 0), false},
        {"negative width", with(good, 4, 0xFFFFFFFF), false},
        {"height 0", with(good, 8, 0), false},
        {"size below W*H*3", with(good, 20, 35), false},
        {"size beyond the array", with(good, 20, 37), false},
        {"huge width", with(good, 4, 0x7FFFFFFF), false},
        {"width x height overflows 32 bits", with(with(good, 4, 0x10000), 8, 0x10000), false},
        {"shorter than the header", std::vector<std::uint8_t>(good.begin(), good.begin() + 43), false},
        {"INT_MIN height", with(good, 8, 0x80000000u), false},
    };
    for (const HeaderCase& c : cases) {
        // A new bitmap for each row, so a refused array cannot leave the picture of an earlier row
        // behind. The class and the free function dib_layout have to agree on every row.
        CCVNM4Dib dib;
        EXPECT_EQ(dib.CreateDIB(c.array), c.ok) << c.what;
        EXPECT_EQ(dib.has_picture(), c.ok) << c.what;
        EXPECT_EQ(dib_layout(c.array).has_value(), c.ok) << c.what;
    }
}

TEST(FrameDisplay, OddWidthsDisplayWithoutSkewWhateverTheRowStride) {
    // A 5 x 4 picture whose column x holds the value x*10+row, once with
    // packed rows (15 bytes) and once with rows padded to 16 bytes.
    for (std::size_t stride : {std::size_t(15), std::size_t(16)}) {
        auto a = bitmap_array(5, 4, 0, stride);
        // The bytes of a pixel are all x * 10 + y, so a row read with the wrong stride shows as a
        // wrong tens digit.
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 5; ++x)
                for (int c = 0; c < 3; ++c) a[kBitmapInfoBytes + y * stride + x * 3 + c] = std::uint8_t(x * 10 + y);
        CCVNM4Dib dib;
        ASSERT_TRUE(dib.CreateDIB(a));
        // The row length has to be found from the array itself, 60 or 64 bytes of pixels over four
        // rows. Assuming padded rows would skew the 15-byte picture.
        EXPECT_EQ(dib.stride(), stride);
        // Scaled to 10 x 8 into rows of 32 bytes.
        std::vector<std::uint8_t> out(32 * 8, 0xEE);
        // Ten pixels take 30 bytes, padded here to 32. At twice the size the output pixel (x, y)
        // comes from (x / 2, y / 2).
        scale_nearest(dib.ImagePtr(), 5, 4, dib.stride(), out.data(), 10, 8, 32);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 10; ++x)
                EXPECT_EQ(out[std::size_t(y) * 32 + std::size_t(x) * 3], (x / 2) * 10 + y / 2)
                    << "stride " << stride << " at " << x << "," << y;
    }
}

TEST(FrameDisplay, TheWindowsThirtyTwoBitScalingPicksThePixelsOfTheTwentyFourBitOne) {
    // A picture whose every byte differs, scaled both ways: each 32-bit pixel
    // is the 24-bit one widened (0xFFRRGGBB), over enlargements, reductions,
    // the same size and sizes that do not divide, into padded rows.
    struct Case {
        std::int32_t sw, sh, dw, dh;
    };
    for (const Case c : {Case{5, 4, 10, 8}, Case{7, 5, 7, 5}, Case{16, 9, 5, 3}, Case{3, 7, 11, 2}, Case{9, 1, 4, 6},
                         Case{1920, 1080, 1280, 720}, Case{176, 144, 352, 288}}) {
        // One spare byte per row keeps the stride from being three times the width, so a scaler
        // that ignored the stride would drift.
        const std::size_t src_stride = std::size_t(c.sw) * 3 + 1;
        std::vector<std::uint8_t> src(src_stride * std::size_t(c.sh));
        // The i / 251 term shifts the pattern slowly, so it does not simply repeat after 256 bytes
        // and a wrong row is noticed.
        for (std::size_t i = 0; i < src.size(); ++i) src[i] = std::uint8_t(i * 7 + i / 251);
        const std::size_t stride24 = window_stride(c.dw);
        std::vector<std::uint8_t> want(stride24 * std::size_t(c.dh));
        scale_nearest(src.data(), c.sw, c.sh, src_stride, want.data(), c.dw, c.dh, stride24);
        // Two spare pixels follow each row. They start as 0xEEEEEEEE, which shows whether the
        // scaler writes beyond the width.
        const std::size_t stride32 = std::size_t(c.dw) * 4 + 8;
        std::vector<std::uint32_t> got(stride32 / 4 * std::size_t(c.dh), 0xEEEEEEEEu);
        scale_nearest_rgb32(src.data(), c.sw, c.sh, src_stride, got.data(), c.dw, c.dh, stride32);
        // Mismatches are counted and checked once per size; the largest output has 921600 pixels,
        // and a check on each could flood the log.
        int wrong = 0;
        for (std::int32_t y = 0; y < c.dh; ++y) {
            for (std::int32_t x = 0; x < c.dw; ++x) {
                const std::uint8_t* p = want.data() + std::size_t(y) * stride24 + std::size_t(x) * 3;
                // The 24-bit bytes lie in the order blue, green, red. Bytes 01 02 03 become
                // 0xFF030201, with the top byte set to opaque.
                const std::uint32_t expected =
                    0xFF000000u | std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
                // The source pixel of (x, y) is (x * sw / dw, y * sh / dh).
                const std::uint8_t* s = src.data() + std::size_t(std::int64_t(y) * c.sh / c.dh) * src_stride +
                                        std::size_t(std::int64_t(x) * c.sw / c.dw) * 3;
                if (got[std::size_t(y) * stride32 / 4 + std::size_t(x)] != expected || std::memcmp(p, s, 3) != 0)
                    ++wrong;
            }
            // The row padding is left alone.
            EXPECT_EQ(got[std::size_t(y) * stride32 / 4 + std::size_t(c.dw)], 0xEEEEEEEEu);
        }
        EXPECT_EQ(wrong, 0) << c.sw << "x" << c.sh << " to " << c.dw << "x" << c.dh;
    }
}

// The view receives the size of the area after the resize, 200 x 100, and not the 352 x 288 of the
// decoded picture.
TEST(FrameDisplay, ThePictureIsHandedToTheViewWithTheSizeOfThePictureArea) {
    Rig rig;
    ASSERT_TRUE(rig.open(recording(even_dates(at(0), 10, 40))));
    rig.view.area = {200, 100};
    rig.core->Resize();
    EXPECT_EQ(rig.view.painted_area, (Size{200, 100}));
}

// ---------------------------------------------------------------- closing

TEST(Closing, ACloseDuringATimerStepWaitsUntilTheStepEnds) {
    Rig rig;
    int closes = 0;
    auto rec = recording(even_dates(at(0), 100, 40));
    rec->close_count = &closes;
    ASSERT_TRUE(rig.open(std::move(rec)));
    rig.core->StartPlay(true);
    bool answered = true;
    rig.view.on_pump = [&] {
        answered = rig.core->RequestClose();
        EXPECT_EQ(closes, 0);
        EXPECT_EQ(rig.view.unloads, 0);
    };
    rig.core->TimerStep();
    EXPECT_FALSE(answered);
    EXPECT_EQ(rig.view.unloads, 1);
    // The callback would otherwise call RequestClose again from any later pump and disturb the
    // counts below.
    rig.view.on_pump = nullptr;
    EXPECT_TRUE(rig.core->RequestClose());
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(rig.timer.on);
    rig.core->TimerStep();  // a late timer event does nothing
    // Closing twice is allowed: the answer stays true and the recording is not closed a second
    // time.
    EXPECT_TRUE(rig.core->RequestClose());
    EXPECT_EQ(closes, 1);
}

// ---------------------------------------------------------------- language texts

TEST(LanguageTexts, TheOldMarkerIsDeletedOnlyWhenItIsARegularFile) {
    cvn::testing::TempDir dir;
    cvn::testing::write_file(dir.file("def.lng"), "anything");
    // A stat that fails shows that the file is gone.
    EXPECT_TRUE(remove_old_language_marker(dir.path()));
    struct stat st {};
    EXPECT_NE(::stat(dir.file("def.lng").c_str(), &st), 0);

    // A directory of the same name has to survive. It is removed afterwards so that the name is
    // free for the symbolic link.
    ASSERT_EQ(::mkdir(dir.file("def.lng").c_str(), 0700), 0);
    EXPECT_FALSE(remove_old_language_marker(dir.path()));
    EXPECT_EQ(::stat(dir.file("def.lng").c_str(), &st), 0);
    ::rmdir(dir.file("def.lng").c_str());

    cvn::testing::write_file(dir.file("target"), "kept");
    // The link leads to a regular file, so a check that follows links would take it for one. The
    // call must refuse it, and the target keeps its content.
    ASSERT_EQ(::symlink(dir.file("target").c_str(), dir.file("def.lng").c_str()), 0);
    EXPECT_FALSE(remove_old_language_marker(dir.path()));
    EXPECT_EQ(cvn::testing::read_file(dir.file("target")), "kept");
}

TEST(LanguageTexts, AMissingTableShowsTheErrorBoxAndLeavesEveryTextEmpty) {
    cvn::testing::TempDir dir;
    LanguageTexts texts;
    std::string shown, title;
    // LoadLanguage returns true when the table could not be loaded, and reports through the
    // callback instead of throwing.
    EXPECT_TRUE(LoadLanguage(texts, dir.path(), [&](const std::string& t, const std::string& ti) {
        shown = t;
        title = ti;
    }));
    EXPECT_EQ(shown, "Language library error.");
    EXPECT_EQ(title, "VeloranCLIENT 8");
    EXPECT_EQ(texts.GetLangString(1028), "");
    // The caption is a text number, so it is looked up and comes back empty; the number itself is
    // not shown as a fallback.
    EXPECT_EQ(translate_caption(texts, "301"), "");
}

TEST(LanguageTexts, TextsAreCutTo511BytesAndCaptionsTranslate) {
    cvn::testing::TempDir dir;
    // The table mixes the cases the reader must cope with: a comment line, an overlong text, a
    // backslash-n written as two characters, a CRLF ending and a line without a number. The faulty
    // line must not make the load fail.
    cvn::testing::write_file(dir.file("Yorel.txt"), "# texts\n105\tPassword\n600\t" + std::string(600, 'a') +
                                                        "\n7\tTwo\\nlines\r\nbad line\n");
    LanguageTexts texts;
    // False means success here, and the callback fails the test if an error box is asked for.
    EXPECT_FALSE(LoadLanguage(texts, dir.path(), [](const std::string&, const std::string&) { FAIL(); }));
    EXPECT_EQ(texts.GetLangString(600).size(), 511u);
    EXPECT_EQ(texts.GetLangString(7), "Two\nlines");
    // A caption made of a number and a colon is translated with the colon put back. Captions that
    // are not numbers, such as "Name:" and "X2", pass through unchanged.
    EXPECT_EQ(translate_caption(texts, "105:"), "Password:");
    EXPECT_EQ(translate_caption(texts, "105"), "Password");
    EXPECT_EQ(translate_caption(texts, "Name:"), "Name:");
    EXPECT_EQ(translate_caption(texts, "X2"), "X2");
    // Tool tips and button captions take the number alone.
    EXPECT_EQ(translate_number(texts, "105"), "Password");
    // Here the colon makes the text something other than a plain number, so it comes back
    // untranslated.
    EXPECT_EQ(translate_number(texts, "105:"), "105:");
}

// A recording opens stopped: save and print serve its first frame at once;
// play takes them away and stop gives them back.
TEST(PlayStates, SaveAndPrintAreEnabledFromTheOpeningOnExceptWhilePlaying) {
    Rig rig;
    ASSERT_TRUE(rig.open(recording(even_dates(at(0), 50, 40))));
    EXPECT_TRUE(rig.view.enabled[Button::Print]);
    EXPECT_TRUE(rig.view.enabled[Button::Save]);
    rig.core->PlayerButtonClick(Button::Play);
    EXPECT_FALSE(rig.view.enabled[Button::Print]);
    EXPECT_FALSE(rig.view.enabled[Button::Save]);
    rig.core->PlayerButtonClick(Button::Stop);
    EXPECT_TRUE(rig.view.enabled[Button::Print]);
    EXPECT_TRUE(rig.view.enabled[Button::Save]);
}

}  // namespace
}  // namespace cvn::halvin
