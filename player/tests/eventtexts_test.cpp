// Event texts against fakes: the text shown for a frame, the previous and
// next text buttons, the markers, loading and its failures, and a second
// recording in the same window.
#include "fakes.h"

#include <gtest/gtest.h>

namespace cvn::halvin {
namespace {

using namespace fakes;

// Base date of the tests in this file. Recordings start here, and at() and frame_at() count their
// seconds from it.
const FileTime kTen = DateToFileTime({make_date(2026, 12, 16, 10, 0, 0), 0});
// Seconds are cut to whole milliseconds before they become ticks, so at(2.5) is kTen plus 2500 ms
// and anything finer than a millisecond is lost.
FileTime at(double seconds) { return kTen + FileTime(seconds * 1000) * kTicksPerMs; }

struct Text {
    double at;  // seconds after 10:00:00
    std::string text;
};

// A recording with event texts (dates in local time, the rig's zone UTC);
// GetText fails from `broken_from` on.
struct TextRecording : FakeRecording {
    std::vector<Text> texts;
    bool load_fails = false;
    // Zero-based index of the first text that GetText refuses; any negative value lets every text
    // through.
    std::int32_t broken_from = -1;
    FileTime start = 0;
    // Overrides the plain fake's false, which is what makes the player load texts from this
    // recording.
    bool HasTexts() override { return true; }
    FileTime StartDate() override { return start; }
    std::int32_t LoadTexts() override { return load_fails ? -1 : 0; }
    std::int32_t TextCount() override { return static_cast<std::int32_t>(texts.size()); }
    bool GetText(std::int32_t i, std::string& text, FileTime& local) override {
        // On a refused read both output arguments stay as the caller left them.
        if (broken_from >= 0 && i >= broken_from) return false;
        text = texts.at(std::size_t(i)).text;
        local = at(texts[std::size_t(i)].at);
        return true;
    }
};

// Frames every 500 ms from 10:00:00 to 10:00:10 (21 frames).
std::unique_ptr<TextRecording> with_texts(std::vector<Text> texts) {
    auto r = std::make_unique<TextRecording>();
    r->dates = even_dates(kTen, 21, 500);
    r->start = kTen;
    r->texts = std::move(texts);
    return r;
}
// Matches the 500 ms spacing of with_texts(): 4.5 s gives 4.5 * 2 + 1 = frame 10, and 10 s gives
// frame 21. Other spacings need their own arithmetic.
std::int32_t frame_at(double seconds) { return static_cast<std::int32_t>(seconds * 2) + 1; }

// Both ends of the two seconds count: the event at 1 s still shows at 3 s and is gone at 3.5 s. A
// newer event replaces an older one at once, so "second" shows at 1 s although "first" is only one
// second old. Spaces around a text are not shown.
TEST(EventTexts, TheLabelShowsTheLastEventOfTheTwoSecondsUpToTheFramesDate) {
    struct Case {
        double frame;
        const char* shown;
    } cases[] = {
        {0, "first"},       {0.5, "first"},  {1, "second"},   {2, "second"}, {3, "second"},
        {3.5, ""},  // 2.5 s after the second event
        {4, ""},            {4.5, ""},       {6, ""},  // a text of spaces only
    };
    Rig rig;
    ASSERT_TRUE(rig.open(with_texts({{0, "first"}, {1, "  second  "}, {6, "      "}})));
    for (const Case& c : cases) {
        rig.core->SetFrame(frame_at(c.frame), true, true, false);
        EXPECT_EQ(rig.view.event_label, c.shown) << "frame at 10:00:0" << c.frame;
    }
}

// Slider values start at 1 for the first second, so value 5 is 10:00:04, one second after the
// event. Value 7 is three seconds after it, beyond the two seconds a text stays up.
TEST(EventTexts, ASliderSeekShowsTheTextOfTheSliderDate) {
    Rig rig;
    ASSERT_TRUE(rig.open(with_texts({{3, "door"}})));
    rig.core->SliderSeek(5);  // 10:00:04
    EXPECT_EQ(rig.view.event_label, "door");
    rig.core->SliderSeek(7);  // 10:00:06
    EXPECT_EQ(rig.view.event_label, "");
}

TEST(EventTexts, TextsArePaddedOrCutTo2048BytesAndACutNeverSplitsAUtf8Sequence) {
    EXPECT_EQ(fixed_length_text("ab", 4), "ab  ");
    EXPECT_EQ(fixed_length_text("abcdef", 4), "abcd");
    // Three bytes would keep only the first half of the two-byte character, so that half is
    // dropped as well and a space fills its place.
    EXPECT_EQ(fixed_length_text("ab\xc3\xa9", 3), "ab ");
    EventTexts t;
    t.add(kTen, std::string(3000, 'x'));
    ASSERT_EQ(t.records().size(), 1u);
    EXPECT_EQ(t.records()[0].text.size(), EventTexts::kTextLength);
    // The stored text is full to the last byte, so there is no padding for the lookup to take off.
    EXPECT_EQ(t.EventTextAt(kTen), std::string(2048, 'x'));
}

// Next looks for the first event after the frame's date. Previous skips the event whose text is
// still on show and takes the one before it: at 6 s the event at 5 s is showing, so the jump goes
// to 0 s, while at 7.5 s it has expired and is itself the target. With no event left, next ends on
// the last frame and previous on frame 1.
TEST(EventTexts, PreviousAndNextJumpFromTheShownFramesDate) {
    struct Case {
        const char* what;
        std::vector<Text> texts;
        double frame;
        Button button;
        std::int32_t shown;  // frame shown after the click
    } cases[] = {
        {"next, half a second before an event", {{5, "a"}, {7, "b"}}, 4.5, Button::NextTxt, frame_at(5)},
        {"next, at an event", {{5, "a"}, {7, "b"}}, 5, Button::NextTxt, frame_at(7)},
        {"next, after the last event: the last frame", {{1, "a"}}, 3, Button::NextTxt, 21},
        {"next, texts after the last frame: the frame the recording gives", {{30, "late"}}, 2, Button::NextTxt, 21},
        {"previous passes over the shown event", {{0, "a"}, {5, "b"}}, 6, Button::PrevTxt, frame_at(0)},
        {"previous, the first exactly 2 s back: frame 1", {{0, "a"}, {5, "b"}}, 2, Button::PrevTxt, 1},
        {"previous, the one shown until 10:00:07 is no longer shown", {{0, "a"}, {5, "b"}}, 7.5, Button::PrevTxt,
         frame_at(5)},
        {"previous, more than 2 s back", {{0, "a"}, {5, "b"}}, 8, Button::PrevTxt, frame_at(5)},
    };
    for (const Case& c : cases) {
        // A new rig for each case, so that no jump starts from where an earlier case ended.
        Rig rig;
        ASSERT_TRUE(rig.open(with_texts(c.texts))) << c.what;
        rig.core->SetFrame(frame_at(c.frame), true, true, false);
        rig.core->PlayerButtonClick(c.button);
        EXPECT_EQ(rig.core->requested_index(), c.shown) << c.what;
        // The play clock has to follow the jump too, or playing would go on from the old date.
        EXPECT_EQ(rig.core->clock().DateTime, rig.core->recording()->GetFrameInfo(c.shown).date) << c.what;
    }
}

// tessel-record dates events to the millisecond: events at .500 lie between
// two frames of a 25 frames/s recording. "nexttxt" and "prevtxt" land on the
// frame after the event, show its text there and move on from it.
TEST(EventTexts, EventsBetweenTwoFramesAreReachedOneByOneAndShowOnTheFrameAfterThem) {
    Rig rig;
    auto rec = with_texts({{2.5, "gate"}, {6.5, "door"}});
    // Replaces the 500 ms dates of with_texts(), so frame_at() does not hold in this test.
    rec->dates = even_dates(kTen, 250, 40);  // 10:00:00.000 to 10:00:09.960
    ASSERT_TRUE(rig.open(std::move(rec)));
    // The gate event at 2.500 s lies between frame 63 (2.480) and frame 64 (2.520); 2520 / 40 + 1
    // gives 64. In the same way the door event at 6.500 s leads to frame 164. The fake's
    // FrameAtUTCDate() alone would answer 63, the frame before the event, where the text is not
    // yet shown.
    const std::int32_t gate = 2520 / 40 + 1, door = 6520 / 40 + 1;  // the first frames after the events
    struct Step {
        Button button;
        std::int32_t frame;
        const char* text;
    } steps[] = {
        {Button::NextTxt, gate, "gate"}, {Button::NextTxt, door, "door"}, {Button::NextTxt, 250, ""},
        {Button::PrevTxt, door, "door"}, {Button::PrevTxt, gate, "gate"}, {Button::PrevTxt, 1, ""},
    };
    // The steps build on each other: each click starts from the frame the one before it reached.
    // Frame 250 is dated 9.960 s, more than two seconds after the door event, so its label is
    // empty.
    for (const Step& s : steps) {
        rig.core->PlayerButtonClick(s.button);
        EXPECT_EQ(rig.core->requested_index(), s.frame) << s.text;
        EXPECT_EQ(rig.view.event_label, s.text) << "frame " << s.frame;
    }
    // The frame just before an event shows nothing of it yet.
    rig.core->SetFrame(gate - 1, true, true, false);
    EXPECT_EQ(rig.view.event_label, "");
}

TEST(EventTexts, TheFallBackToFrameOneWhilePlayingMovesTheClockThere) {
    Rig rig;
    ASSERT_TRUE(rig.open(with_texts({{8, "late"}})));
    rig.core->SetFrame(frame_at(5), true, true, false);
    // The fake window does not toggle buttons by itself, so the test sets the state that checked()
    // will report before it sends the click.
    rig.view.pressed[Button::FFord] = true;
    rig.core->PlayerButtonClick(Button::FFord);
    ASSERT_TRUE(rig.timer.on);
    rig.core->TimerStep();
    // The only text lies at 8 s, after the shown date, so there is nothing to go back to and frame
    // 1 is taken.
    rig.core->GoToPreviousText(rig.core->shown_date());
    EXPECT_EQ(rig.core->requested_index(), 1);
    EXPECT_EQ(rig.core->clock().DateTime, kTen);
    rig.core->TimerStep();
    // One timer step from 10:00:00 must stay below frame 3. A clock left at 10:00:05 would put the
    // step near frame 11.
    EXPECT_LT(rig.core->shown_index(), frame_at(1)) << "play goes on from frame 1, not from 10:00:05";
}

TEST(EventTexts, MarkersLieAtTheirWholeSecondsOnTheStripAndTheButtonsFollowTheTexts) {
    Rig rig;
    rig.view.strip_width = 305;  // 300 pixels for the 10 s of the slider (1..11)
    ASSERT_TRUE(rig.open(with_texts({{0, "a"}, {2.9, "b"}, {10, "c"}})));
    // 300 pixels over 10 s are 30 pixels a second. The text at 2.9 s counts as second 2 and lands
    // on 60, not on 87.
    EXPECT_EQ(rig.view.markers, (std::vector<std::int32_t>{0, 60, 300}));
    EXPECT_TRUE(rig.view.markers_visible);
    EXPECT_TRUE(rig.view.enabled[Button::PrevTxt]);
    EXPECT_TRUE(rig.view.enabled[Button::NextTxt]);
    EXPECT_EQ(*rig.view.progress_message, EventTexts::kLoadingMessage);
    EXPECT_EQ(rig.view.progress_windows, 1);
}

TEST(EventTexts, AnEmptySliderSpanGivesNoMarkersInsteadOfADivisionByZero) {
    EventTexts t;
    t.add(kTen, "a");
    // First and last slider value are equal, so there are no seconds to share the strip's pixels
    // among.
    EXPECT_TRUE(t.MarkerPositions(SliderSpan{3, 3, true}, kTen, 305).empty());
    EXPECT_EQ(t.MarkerPositions(SliderSpan{0, 1, false}, kTen, 305), (std::vector<std::int32_t>{0}));
}

TEST(EventTexts, AFailedLoadLeavesNoTextsAndAReadErrorKeepsWhatWasRead) {
    Rig rig;
    auto none = with_texts({{1, "a"}});
    none->load_fails = true;
    ASSERT_TRUE(rig.open(std::move(none)));
    EXPECT_TRUE(rig.core->event_texts().empty());
    EXPECT_FALSE(rig.view.markers_visible);
    EXPECT_FALSE(rig.view.enabled[Button::NextTxt]);

    Rig rig2;
    auto broken = with_texts({{1, "a"}, {2, "b"}, {3, "c"}});
    // Texts 0 and 1 are read and the third fails, which leaves two records, enough for markers to
    // show.
    broken->broken_from = 2;
    ASSERT_TRUE(rig2.open(std::move(broken)));
    EXPECT_EQ(rig2.core->event_texts().records().size(), 2u);
    EXPECT_TRUE(rig2.view.markers_visible);
}

TEST(EventTexts, EveryNewRecordingLoadsItsOwnTexts) {
    Rig rig;
    ASSERT_TRUE(rig.open(with_texts({{1, "first recording"}})));
    ASSERT_EQ(rig.core->event_texts().records().size(), 1u);

    // A plain FakeRecording reports no texts, so whatever is found after this open could only be
    // left over from the first recording.
    auto plain = std::make_unique<FakeRecording>();
    plain->dates = even_dates(kTen, 21, 500);
    ASSERT_TRUE(rig.open(std::move(plain)));
    EXPECT_TRUE(rig.core->event_texts().empty());
    EXPECT_FALSE(rig.view.enabled[Button::PrevTxt]);
    EXPECT_FALSE(rig.view.markers_visible);
    // This is the date of the first recording's event; a text that had been kept would show up
    // here.
    rig.core->SetFrame(frame_at(1), true, true, false);
    EXPECT_EQ(rig.view.event_label, "");

    ASSERT_TRUE(rig.open(with_texts({{2, "third recording"}})));
    rig.core->SetFrame(frame_at(2), true, true, false);
    EXPECT_EQ(rig.view.event_label, "third recording");
}

// Loading lets window messages run, and the open button or a close may be
// clicked meanwhile: the recording being read stays until its texts are in.
TEST(EventTexts, AnotherRecordingOrACloseAskedForWhileTextsLoadWaitsForTheLoadToEnd) {
    // Shared between the test and the recording, so the counts can still be read after the player
    // has destroyed the recording.
    struct Watched {
        bool gone = false;
        int reads_after_close = 0;
        int closes = 0;
    };
    struct WatchedTexts : TextRecording {
        std::shared_ptr<Watched> w = std::make_shared<Watched>();
        ~WatchedTexts() override { w->gone = true; }
        bool GetText(std::int32_t i, std::string& text, FileTime& local) override {
            if (w->gone || w->closes > 0) ++w->reads_after_close;
            return TextRecording::GetText(i, text, local);
        }
        void Close() override { ++w->closes; }
    };
    for (const bool close : {false, true}) {
        SCOPED_TRACE(close ? "a close" : "another recording");
        Rig rig;
        auto first = std::make_unique<WatchedTexts>();
        first->dates = even_dates(kTen, 21, 500);
        first->texts = {{1, "a"}, {2, "b"}, {3, "c"}};
        // Taken before the recording is moved into the opener's list, after which `first` is
        // empty.
        const std::shared_ptr<Watched> watched = first->w;
        auto second = with_texts({{4, "second recording"}});
        int opened = 0;
        // The opener hands these out in order, so `opened` also tells how many recordings the
        // player asked for.
        std::unique_ptr<IRecording> pending[] = {std::move(first), std::move(second)};
        rig.opener = [&](const std::string&, std::int32_t* e) {
            *e = 0;
            return std::move(pending[opened++]);
        };
        int pumps = 0;
        rig.view.on_pump = [&] {
            // Acts on the second pump only, so the request is made once, in the middle of the
            // load.
            if (++pumps != 2) return;  // after the first text
            // A close is refused for now, while a new recording is accepted and put off; in both
            // cases the recording being read must not be closed yet.
            if (close) EXPECT_FALSE(rig.core->RequestClose());
            else EXPECT_TRUE(rig.core->LoadRecording("second.dsc"));
            EXPECT_EQ(watched->closes, 0);
        };
        ASSERT_TRUE(rig.core->LoadRecording("first.dsc"));
        EXPECT_EQ(watched->reads_after_close, 0);
        // Checked once the outer LoadRecording() has returned, when the request that waited has
        // been carried out. Only the switch to another recording closes the first one; the close
        // request reaches the window as an unload.
        EXPECT_EQ(watched->closes, close ? 0 : 1);
        if (close) {
            EXPECT_EQ(rig.view.unloads, 1);
            EXPECT_EQ(rig.core->event_texts().records().size(), 3u);
            EXPECT_EQ(opened, 1);
        } else {
            EXPECT_EQ(opened, 2);
            ASSERT_EQ(rig.core->event_texts().records().size(), 1u);
            rig.core->SetFrame(frame_at(4), true, true, false);
            EXPECT_EQ(rig.view.event_label, "second recording");
        }
    }
}

// An empty first frame ends the set-up early: no picture, and no texts.
TEST(EventTexts, ARecordingWhoseFirstFrameIsEmptyLoadsNoTexts) {
    // Which frame ends the set-up depends on the codec: frame 0 is made empty for H.264 and frame
    // 1 for JPEG.
    for (const auto& [codec, frame] : {std::pair{kRecH264, 0}, std::pair{kRecJPEG, 1}}) {
        SCOPED_TRACE(int(codec));
        Rig rig;
        auto rec = with_texts({{1, "a"}});
        rec->codec = codec;
        rec->unreadable = {frame};
        ASSERT_TRUE(rig.open(std::move(rec)));
        EXPECT_TRUE(rig.core->event_texts().empty());
        // No progress window means the load was never begun, not that it ran and found nothing.
        EXPECT_EQ(rig.view.progress_windows, 0);
        EXPECT_FALSE(rig.view.enabled[Button::NextTxt]);
        EXPECT_FALSE(rig.view.markers_visible);
    }
}

TEST(EventTexts, LocalTextDatesAreTurnedToUtcByThePlayersZone) {
    Rig rig;
    TimeZoneRecord plus_one;
    plus_one.standard_name = "CET";
    // Bias is the number of minutes added to local time to get UTC, so an hour ahead is -60. The
    // text's local 11:00:02 becomes 10:00:02, which is at(2).
    plus_one.Bias = -60;
    // Set before the recording is opened, because the records already hold UTC dates once the load
    // is done.
    rig.zones.set_current(plus_one);
    ASSERT_TRUE(rig.open(with_texts({{3600 + 2, "an hour ahead"}})));
    ASSERT_EQ(rig.core->event_texts().records().size(), 1u);
    EXPECT_EQ(rig.core->event_texts().records()[0].date, at(2));
}

// Texts that reach the player out of date order (local dates turned to UTC
// across the hour a clock goes back) are still found by date.
TEST(EventTexts, TextsOutOfDateOrderAreSortedByDate) {
    Rig rig;
    ASSERT_TRUE(rig.open(with_texts({{5, "later"}, {1, "earlier"}})));
    // The recording gives the text at 5 s first, so ascending dates here show that the order was
    // changed on the way in.
    const auto& records = rig.core->event_texts().records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_LT(records[0].date, records[1].date);
    rig.core->SetFrame(frame_at(2), true, true, false);
    EXPECT_EQ(rig.view.event_label, "earlier");
    rig.core->SetFrame(frame_at(6), true, true, false);
    EXPECT_EQ(rig.view.event_label, "later");
}

}  // namespace
}  // namespace cvn::halvin
