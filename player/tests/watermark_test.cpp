// The watermark check: recordings signed by the recorder tool (and frames
// signed by hand for the edge cases) checked through the player core.
#include "fakes.h"
#include "tesselrecording.h"
#include "watermark.h"

#include <recording.h>
#include <tamsek.h>

#include <gtest/gtest.h>

#include <cstring>
#include <deque>

using namespace cvn::halvin;
using namespace cvn::halvin::fakes;
namespace tst = cvn::testing;

namespace {

// Eight characters, as many as go into the key: a longer password checks like its first eight, a
// shorter one gives another key. It is also what sign() uses when no password is named.
constexpr const char* kPassword = "watch-it";

// A view that also records its busy state and counts pumps.
struct WmView : FakeView {
    // Kept as a list, not a last value, so a test can compare the whole sequence: {true, false}
    // fails on a missing reset as well as on a doubled call.
    std::vector<bool> busy;  // every set_busy call
    std::vector<bool> wait;  // every set_wait_pointer call
    int pumps = 0;
    WmView() {
        // The hook captures this, so use the view where it was built: a copy would carry a hook
        // that still counts in the original.
        on_pump = [this] { ++pumps; };
    }
    void set_busy(bool b) override { busy.push_back(b); }
    void set_wait_pointer(bool w) override { wait.push_back(w); }
};

// The password dialog answered from a list; an answer of nullopt is Escape.
struct ScriptedDialog : IPasswordDialog {
    std::deque<std::optional<std::string>> answers;
    int asked = 0, styled = 0;
    std::string message;
    // Runs inside ask(), before an answer is taken, so a test can look at the view or ask for a
    // close while the dialog is up.
    std::function<void()> on_ask;
    void SetWmStyle() override { ++styled; }
    void Msg(const std::string& t) override { message = t; }
    std::optional<std::string> ask() override {
        ++asked;
        if (on_ask) on_ask();
        // A used-up list counts as Escape. The check asks again on an empty password, so this also
        // ends a loop that asks more often than the test planned.
        if (answers.empty()) return std::nullopt;
        auto a = answers.front();
        answers.pop_front();
        return a;
    }
};

// Stored frames held in memory, exactly as given.
struct RawRecording : FakeRecording {
    std::vector<std::vector<std::uint8_t>> raw;  // raw[i - 1] is frame i
    std::int32_t FrameCount() override { return static_cast<std::int32_t>(raw.size()); }
    FrameFacts GetRawFrame(std::int32_t i, std::vector<std::uint8_t>& bytes) override {
        // Cleared before the range check, so a number below 1 or past the end leaves no bytes of
        // an earlier frame with the caller. For a stored frame the length is the true byte count.
        bytes.clear();
        if (i < 1 || i > FrameCount()) return {};
        bytes = raw[std::size_t(i - 1)];
        return FrameFacts{static_cast<std::int32_t>(bytes.size()), 0, 0};
    }
};

// Holds one check table open for its own lifetime, so that an early return from a test still
// closes it. Keep one object per handle: a copy would close the same handle a second time.
struct Table {
    explicit Table(const std::string& password)
        : handle(cvn::tamsek::InitCRCTable(cvn::tamsek::GetKey(cvn::tamsek::ToAnsiPassword(password).c_str()))) {}
    ~Table() { cvn::tamsek::CloseCRCTable(handle); }
    std::int32_t handle;
};

// Takes the payload by value and returns it with its check value at the end, so 64 bytes become
// 68. The check value covers the payload only. The table is opened and closed within the call,
// which leaves the count of open tables as it was.
std::vector<std::uint8_t> sign(std::vector<std::uint8_t> payload, const std::string& password = kPassword) {
    const Table t(password);
    std::uint8_t v[cvn::tamsek::kCheckBytes];
    // EXPECT and not ASSERT, because ASSERT returns without a value and so only compiles in a void
    // function.
    EXPECT_EQ(cvn::tamsek::SignFrame(payload.data(), static_cast<std::uint32_t>(payload.size()), t.handle, v), 0);
    payload.insert(payload.end(), v, v + sizeof v);
    return payload;
}

// Payload n: a little JPEG-like frame of `size` bytes ending in FF D9.
std::vector<std::uint8_t> payload(std::int32_t n, std::size_t size = 64) {
    // The size must be at least 2, as the end mark is written at size - 2; from 4 up the start and
    // end marks do not overlap.
    std::vector<std::uint8_t> p(size);
    // The fill wraps at 256: frame 9 has 9 * 31 + 2 = 281 at index 2, stored as 25. Neighbouring
    // frames therefore differ, while n and n + 256 give the same bytes.
    for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(n * 31 + i);
    p[0] = 0xFF;
    p[1] = 0xD8;
    p[size - 2] = 0xFF;
    p[size - 1] = 0xD9;
    return p;
}

// Frame i lies at raw[i - 1] with a payload of its own and a valid check value. The caller owns
// the recording and may change raw afterwards to make a frame fail.
std::unique_ptr<RawRecording> signed_recording(int frames) {
    auto r = std::make_unique<RawRecording>();
    for (int i = 1; i <= frames; ++i) r->raw.push_back(sign(payload(i)));
    return r;
}

// Derives the key by the same steps as Table, so a check run with key_of(p) matches frames signed
// with p.
std::uint32_t key_of(const std::string& password) {
    return cvn::tamsek::GetKey(cvn::tamsek::ToAnsiPassword(password).c_str());
}

// The expected reports are put together from this same file, so the tests compare which texts are
// chosen and do not depend on their wording.
LanguageTexts player_texts() {
    LanguageTexts t;
    EXPECT_TRUE(t.load(tst::source_dir() + "/player/texts/Yorel.txt"));
    return t;
}

// n is the number of frames that passed before the first bad one, not the number of the bad frame:
// with frame 51 changed, n is 50.
std::string failed_after(const LanguageTexts& t, int n) {
    return t.GetLangString(kTextFailedAfter) + " " + std::to_string(n) + " " + t.GetLangString(kTextFailedFrames);
}
std::string passed_text(const LanguageTexts& t) {
    return t.GetLangString(kTextCheckPassed) + "\r\n" + t.GetLangString(kTextFramesUnchanged);
}

// Flips one byte in the middle of stored frame `index` of a recording's
// frame file (frame 0 is the codec configuration).
void flip_byte_of_frame(const std::string& dsc, int index) {
    const std::string path = dsc.substr(0, dsc.size() - 4) + ".frames";
    std::string f = tst::read_file(path);
    std::size_t at = 8;  // file head
    // Each record is a 13-byte head, whose first four bytes are the length, followed by that many
    // bytes. Record 0 is the configuration, so for frame 51 the loop skips 51 records: the
    // configuration and frames 1 to 50.
    for (int i = 0; i < index; ++i) {
        // Guards the read of the next head. A failed ASSERT here leaves only this helper; the test
        // is marked as failed but its caller carries on.
        ASSERT_LE(at + 13, f.size());
        std::uint32_t len = 0;
        // Copied with memcpy because a record can start at any offset, where a direct 32-bit read
        // might be misaligned.
        std::memcpy(&len, f.data() + at, 4);
        at += 13 + len;
    }
    std::uint32_t len = 0;
    std::memcpy(&len, f.data() + at, 4);
    ASSERT_GT(len, 8u);
    ASSERT_LE(at + 13 + len, f.size());
    // XOR with a non-zero value is sure to change the byte. The head stays intact, so the file can
    // still be walked, and with len above 8 the byte lies before the last four: for len 9 it is
    // index 4, the last four being 5 to 8.
    f[at + 13 + len / 2] ^= 0x20;
    tst::write_file(path, f);
}

// The start values are ones that a good run must overwrite: no expected count is negative, so a
// check that never sets the count shows up as -1.
struct CheckRun {
    bool failed = true;
    std::int32_t passed = -1;
};
// Runs the check alone, without dialog or report, so a test sees the bare result and count. The
// bar writes to the progress record of the view, the same place the tests read after a full
// VerifyRecording.
CheckRun check(IRecording& rec, std::uint32_t key, WmView& view) {
    CheckRun r;
    FakeProgress bar;
    bar.values = view.progress_values;
    bar.message = view.progress_message;
    r.failed = CheckWatermark(rec, key, bar, view, &r.passed);
    return r;
}

}  // namespace

TEST(Watermark, ARecordingSignedByTheRecorderPassesAndOneFlippedByteInFrame51Reports50) {
    const LanguageTexts texts = player_texts();
    tst::TempDir dir;
    tst::ClipRecipe recipe;
    recipe.frames = 200;
    const auto fx = tst::make_recording(dir, recipe, {"--watermark", "--watermark-password", kPassword});

    // Taken once before the rows and compared after each, so a table left open on any one path,
    // passed or failed, shows in the row that caused it.
    const std::size_t open_before = cvn::tamsek::OpenTables();
    struct Row {
        const char* what;
        int flip;  // frame to change, 0: none
        std::string password;
        std::string report;
        Icon icon;
    };
    const Row rows[] = {
        {"untouched", 0, kPassword, passed_text(texts), Icon::Information},
        {"frame 51 changed", 51, kPassword, failed_after(texts, 50), Icon::Warning},
        {"frame 1 changed", 1, kPassword, texts.GetLangString(kTextNoFrameVerified), Icon::Warning},
        {"another password", 0, "not-it!!", texts.GetLangString(kTextNoFrameVerified), Icon::Warning},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Every row works on its own copy of both files; otherwise the byte flipped in one row
        // would still be changed in the next.
        tst::TempDir copy;
        for (const char* ext : {".dsc", ".frames"}) {
            const std::string stem = fx.dsc.substr(0, fx.dsc.size() - 4);
            tst::write_file(copy.file(std::string("rec") + ext), tst::read_file(stem + ext));
        }
        if (r.flip) flip_byte_of_frame(copy.file("rec.dsc"), r.flip);
        std::int32_t error = -1;
        auto rec = open_tessel_recording(copy.file("rec.dsc"), &error);
        ASSERT_TRUE(rec) << error;
        ASSERT_EQ(rec->FrameCount(), 200);

        WmView view;
        FakePrompt prompt;
        ScriptedDialog dialog;
        dialog.answers = {r.password};
        const WatermarkOutcome out = VerifyRecording(rec.get(), view, prompt, dialog, texts);
        EXPECT_EQ(out, r.report == passed_text(texts) ? WatermarkOutcome::Passed : WatermarkOutcome::Failed);
        ASSERT_EQ(prompt.texts.size(), 1u);
        EXPECT_EQ(prompt.texts[0], r.report);
        EXPECT_EQ(prompt.titles[0], "Halvin");
        EXPECT_EQ(dialog.styled, 1);
        EXPECT_EQ(dialog.message, texts.GetLangString(kTextPasswordMessage));
        EXPECT_EQ(view.progress_windows, 1);
        EXPECT_EQ(*view.progress_message, texts.GetLangString(kTextCheckingWatermark));
        EXPECT_EQ(view.busy, (std::vector<bool>{true, false}));
        EXPECT_EQ(view.wait, (std::vector<bool>{true, false})) << "the wait pointer only while frames are checked";
        // The check stops at the first bad frame: a flip in frame 51 gives 50, a flip in frame 1
        // gives 0. The wrong password has flip 0 yet also gives 0, since its first frame already
        // fails.
        const int frames_passed = r.report == passed_text(texts) ? 200 : r.flip ? r.flip - 1 : 0;
        EXPECT_EQ(view.pumps, frames_passed) << "messages run after every frame that passed";
        ASSERT_FALSE(view.progress_values->empty());
        EXPECT_EQ(view.progress_values->front(), 0);
        EXPECT_TRUE(std::is_sorted(view.progress_values->begin(), view.progress_values->end()));
        if (frames_passed == 200) {
            EXPECT_EQ(view.progress_values->back(), 100);
        }
        EXPECT_EQ(cvn::tamsek::OpenTables(), open_before) << "the table is closed in every case";
    }
}

TEST(Watermark, ThePassedCountIsCountedNotDerivedFromTheRoundedBar) {
    const LanguageTexts texts = player_texts();
    // 300 frames with frame 2 changed: the bar stands at 0 (1 x 100 / 300
    // rounds to 0), yet one frame passed.
    struct Row { int frames, bad; std::int32_t passed; };
    const Row rows[] = {{300, 2, 1}, {300, 1, 0}, {300, 300, 299}, {7, 4, 3}, {1, 1, 0}, {3, 0, 3}};
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.frames) + " frames, frame " + std::to_string(r.bad) + " changed");
        auto rec = signed_recording(r.frames);
        // Byte 10 lies within the 64-byte payload, so the check value stays as signed and no
        // longer fits the content.
        if (r.bad) rec->raw[std::size_t(r.bad - 1)][10] ^= 1;
        WmView view;
        const CheckRun run = check(*rec, key_of(kPassword), view);
        EXPECT_EQ(run.failed, r.bad != 0);
        EXPECT_EQ(run.passed, r.passed);

        FakePrompt prompt;
        ScriptedDialog dialog;
        dialog.answers = {kPassword};
        VerifyRecording(rec.get(), view, prompt, dialog, texts);
        ASSERT_EQ(prompt.texts.size(), 1u);
        // There are three reports, and a count of zero has its own text instead of "failed after 0
        // frames". The recording is checked a second time here, now through the dialog, and must
        // lead to the same count.
        EXPECT_EQ(prompt.texts[0], !r.bad ? passed_text(texts)
                                   : r.passed ? failed_after(texts, r.passed)
                                              : texts.GetLangString(kTextNoFrameVerified));
    }
}

TEST(Watermark, FramesShorterThanEightBytesOrUnreadableFail) {
    // Frames of every length from 0 to 9 bytes, each correctly signed when
    // it can hold a check value: below 8 bytes the frame fails unread.
    for (std::size_t size = 0; size <= 9; ++size) {
        SCOPED_TRACE(size);
        RawRecording rec;
        rec.raw.push_back(sign(payload(1)));
        // Sizes 4 to 7 carry a valid check value and must fail all the same, which shows that the
        // length alone decides. Size 8 is a 4-byte payload plus its check value and is the first
        // to pass.
        if (size >= 4) {
            std::vector<std::uint8_t> p(size - 4, 0x5A);
            rec.raw.push_back(sign(p));
        } else {
            rec.raw.emplace_back(size, 0x5A);
        }
        WmView view;
        const CheckRun run = check(rec, key_of(kPassword), view);
        EXPECT_EQ(run.failed, size < kMinCheckedFrame);
        // Frame 1 is good in every round, so the count is 1 when the second frame fails and 2 when
        // it passes.
        EXPECT_EQ(run.passed, size < kMinCheckedFrame ? 1 : 2);
    }
    // A frame the recording cannot read (length 0), and one whose stated
    // length is more than the bytes handed back.
    struct Liar : RawRecording {
        FrameFacts GetRawFrame(std::int32_t i, std::vector<std::uint8_t>& bytes) override {
            FrameFacts f = RawRecording::GetRawFrame(i, bytes);
            if (i == 2) f.length = static_cast<std::int32_t>(bytes.size()) + 100;
            return f;
        }
    };
    Liar liar;
    liar.raw = signed_recording(3)->raw;
    WmView view;
    EXPECT_EQ(check(liar, key_of(kPassword), view).passed, 1);
    RawRecording gap;
    gap.raw = signed_recording(3)->raw;
    // Emptying frame 3 leaves the frame count at 3, so the check meets a frame of length 0 after
    // two good ones.
    gap.raw[2].clear();
    EXPECT_EQ(check(gap, key_of(kPassword), view).passed, 2);
    // A recording without frames has nothing that passed.
    RawRecording none;
    // With no frame to fail, a plain loop would end as passed; the result must be a failure with a
    // count of 0.
    const CheckRun empty = check(none, key_of(kPassword), view);
    EXPECT_TRUE(empty.failed);
    EXPECT_EQ(empty.passed, 0);
}

TEST(Watermark, ATwelveCharacterPasswordChecksLikeItsFirstEight) {
    const LanguageTexts texts = player_texts();
    auto rec = std::make_unique<RawRecording>();
    for (int i = 1; i <= 5; ++i) rec->raw.push_back(sign(payload(i), "abcdefgh"));
    EXPECT_EQ(key_of("abcdefghijkl"), key_of("abcdefgh"));
    EXPECT_NE(key_of("abcdefg"), key_of("abcdefgh"));
    for (const char* typed : {"abcdefghijkl", "abcdefgh", "abcdefgh and more"}) {
        WmView view;
        FakePrompt prompt;
        ScriptedDialog dialog;
        dialog.answers = {std::string(typed)};
        EXPECT_EQ(VerifyRecording(rec.get(), view, prompt, dialog, texts), WatermarkOutcome::Passed) << typed;
    }
}

TEST(Watermark, AFrameEndingFFD9FourBytesAndCRLFIsCheckedWithoutItsLF) {
    struct Row {
        std::vector<std::uint8_t> tail;
        std::size_t left_out;
    };
    // Only the first row has the full pattern, so 27 of its 28 bytes are checked. The others each
    // break one part of it: no bytes after the mark, CR LF directly after it, LF before CR, D8 for
    // D9, or five bytes between.
    const Row rows[] = {
        {{0xFF, 0xD9, 1, 2, 3, 4, 13, 10}, 1},
        {{0xFF, 0xD9}, 0},
        {{0xFF, 0xD9, 13, 10}, 0},
        {{0xFF, 0xD9, 1, 2, 3, 4, 10, 13}, 0},
        {{0xFF, 0xD8, 1, 2, 3, 4, 13, 10}, 0},
        {{0xFF, 0xD9, 1, 2, 3, 4, 5, 13, 10}, 0},
    };
    for (const Row& r : rows) {
        std::vector<std::uint8_t> f(20, 0x11);
        f.insert(f.end(), r.tail.begin(), r.tail.end());
        EXPECT_EQ(f.size() - checked_length(f), r.left_out);
    }
    // The pattern is exactly eight bytes long and may be the whole frame. In the seven-byte frame
    // below, its FF would lie before the start, so that frame counts in full.
    EXPECT_EQ(checked_length(std::vector<std::uint8_t>{0xFF, 0xD9, 1, 2, 3, 4, 13, 10}), 7u);
    EXPECT_EQ(checked_length(std::vector<std::uint8_t>{0xD9, 1, 2, 3, 4, 13, 10}), 7u);

    // A stored frame Q + V + LF, where V is Q's check value and happens to
    // end in CR, with Q ending FF D9 and one byte: the frame ends FF D9,
    // four bytes, CR LF, and checks only with its LF left out.
    const Table t(kPassword);
    std::vector<std::uint8_t> q = payload(9, 40);
    q.push_back(0);
    std::vector<std::uint8_t> stored;
    // Varies two payload bytes until the check value ends in CR, which about one value in 256
    // should do. The loop ends at the first hit, and the 65536 tries keep it finite.
    for (int x = 0; x < 1 << 16 && stored.empty(); ++x) {
        q[5] = static_cast<std::uint8_t>(x);
        q[6] = static_cast<std::uint8_t>(x >> 8);
        std::uint8_t v[4];
        ASSERT_EQ(cvn::tamsek::SignFrame(q.data(), static_cast<std::uint32_t>(q.size()), t.handle, v), 0);
        if (v[3] != 13) continue;
        stored = q;
        stored.insert(stored.end(), v, v + 4);
        stored.push_back(10);
    }
    ASSERT_FALSE(stored.empty());
    ASSERT_EQ(stored[stored.size() - 8], 0xFF);
    ASSERT_EQ(stored[stored.size() - 7], 0xD9);
    RawRecording rec;
    rec.raw = {sign(payload(1)), stored, sign(payload(3))};
    WmView view;
    const CheckRun run = check(rec, key_of(kPassword), view);
    EXPECT_FALSE(run.failed);
    EXPECT_EQ(run.passed, 3);
    // A frame ending in FF D9 alone is checked whole, LF or not.
    rec.raw[1].back() = 0x0B;
    // The last byte is no longer LF, so nothing is left out and the last four bytes are not the
    // check value. Frame 2 fails and only frame 1 counts.
    EXPECT_EQ(check(rec, key_of(kPassword), view).passed, 1);
}

TEST(Watermark, WhatTheWriterSignsIsWhatThePlayerChecksWhateverThePayloadEndsIn) {
    // Payload endings that come near the LF rule; each is signed as the
    // recorder signs (payload, then its check value) and must pass.
    const std::vector<std::vector<std::uint8_t>> tails = {
        {0xFF, 0xD9}, {0xFF, 0xD9, 13, 10}, {0xFF, 0xD9, 0, 0}, {0xFF, 0xD9, 13}, {13, 10}, {}, {0xFF, 0xD9, 1, 2, 3, 4, 13, 10},
    };
    RawRecording rec;
    // The LF rule looks at the last eight bytes of a stored frame, and the four check bytes are
    // among them. An FF D9 stands at the start of those eight when two more payload bytes follow
    // it, as in the second and third tails.
    for (const auto& tail : tails)
        for (int n = 0; n < 2000; ++n) {  // many check values, so some end in CR
            std::vector<std::uint8_t> p = payload(n, 16);
            p.insert(p.end(), tail.begin(), tail.end());
            rec.raw.push_back(sign(p));
        }
    WmView view;
    const CheckRun run = check(rec, key_of(kPassword), view);
    EXPECT_FALSE(run.failed);
    // The count stops at the first failure, so it reaches the full 14000 only if no ending went
    // wrong.
    EXPECT_EQ(run.passed, rec.FrameCount());
}

TEST(Watermark, AnEmptyPasswordIsAskedAgainAndEscapeGivesUpTheCheck) {
    const LanguageTexts texts = player_texts();
    auto rec = signed_recording(4);
    struct Row {
        std::deque<std::optional<std::string>> answers;
        int asked;
        WatermarkOutcome outcome;
    };
    const Row rows[] = {
        {{std::string(), std::string(), std::string(kPassword)}, 3, WatermarkOutcome::Passed},
        {{std::string(), std::nullopt}, 2, WatermarkOutcome::Cancelled},
        {{std::nullopt}, 1, WatermarkOutcome::Cancelled},
    };
    for (const Row& r : rows) {
        WmView view;
        FakePrompt prompt;
        ScriptedDialog dialog;
        dialog.answers = r.answers;
        // The window is busy while the dialog is up.
        dialog.on_ask = [&] { EXPECT_EQ(view.busy, std::vector<bool>{true}); };
        EXPECT_EQ(VerifyRecording(rec.get(), view, prompt, dialog, texts), r.outcome);
        EXPECT_EQ(dialog.asked, r.asked);
        EXPECT_EQ(view.busy, (std::vector<bool>{true, false})) << "usable again afterwards";
        const bool cancelled = r.outcome == WatermarkOutcome::Cancelled;
        EXPECT_EQ(prompt.texts.size(), cancelled ? 0u : 1u);
        // The progress window opens only once a password has been given, so giving up shows
        // neither a bar nor a report.
        EXPECT_EQ(view.progress_windows, cancelled ? 0 : 1);
    }
    WmView view;
    FakePrompt prompt;
    ScriptedDialog dialog;
    // Without a recording the call returns before it touches anything: no dialog, and no busy
    // state that would have to be undone.
    EXPECT_EQ(VerifyRecording(nullptr, view, prompt, dialog, texts), WatermarkOutcome::NoRecording);
    EXPECT_EQ(dialog.asked, 0);
    EXPECT_TRUE(view.busy.empty());
}

TEST(Watermark, AViewWithoutAProgressWindowStillChecksAndReports) {
    struct NoProgressView : WmView {
        std::unique_ptr<IProgress> open_progress() override { return nullptr; }
    };
    const LanguageTexts texts = player_texts();
    auto rec = signed_recording(10);
    NoProgressView view;
    FakePrompt prompt;
    ScriptedDialog dialog;
    dialog.answers = {kPassword};
    EXPECT_EQ(VerifyRecording(rec.get(), view, prompt, dialog, texts), WatermarkOutcome::Passed);
    // Messages must still run after each passed frame, so pumping may not depend on there being a
    // bar.
    EXPECT_EQ(view.pumps, 10);
    ASSERT_EQ(prompt.texts.size(), 1u);
}

TEST(Watermark, ACloseAskedForDuringTheCheckWaitsForItsEnd) {
    Rig rig;
    auto rec = std::make_unique<FakeRecording>();
    rec->dates = even_dates(0, 3, 40);
    ASSERT_TRUE(rig.open(std::move(rec)));
    // The rig's recording has no stored check values: the check fails at
    // frame 1; the close asked for from inside the dialog waits.
    ScriptedDialog dialog;
    dialog.answers = {std::string(kPassword)};
    // Starts as true, so the later EXPECT_FALSE proves that the request was really made from
    // inside the dialog and was refused.
    bool may_close = true;
    dialog.on_ask = [&] { may_close = rig.core->RequestClose(); };
    rig.core->VerifyRecording(dialog);
    EXPECT_FALSE(may_close);
    // The refused close is not lost: it is carried out once, by the time VerifyRecording returns,
    // and the report of the failed check is still shown.
    EXPECT_EQ(rig.view.unloads, 1);
    ASSERT_EQ(rig.prompt.texts.size(), 1u);
}
