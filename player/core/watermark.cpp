/*
 * Checks a recording frame by frame against a CRC table made from the user's password, and reports
 * the result in a message box. VerifyRecording asks for the password, derives the key and sets up
 * the progress display; CheckWatermark then reads the frames in order and stops at the first bad
 * one. Small guard objects close the table and enable the window again on every way out.
 */
#include "watermark.h"

#include <tamsek.h>

#include <brevik.h>

#include <cmath>
#include <exception>
#include <vector>

namespace cvn::halvin {

namespace {

// A progress bar nobody sees, for a view that cannot show one.
struct UnseenProgress : IProgress {
    std::int32_t v = 0;
    void Msg(const std::string&) override {}
    void SetVal(std::int32_t x) override {
        if (x >= 0 && x <= 100) v = x;
    }
    std::int32_t value() override { return v; }
};

struct OpenTable {
    explicit OpenTable(std::uint32_t key) : handle(tamsek::InitCRCTable(key)) {}
    // Runs on exceptions too; copying is deleted because a copy would close the same handle twice.
    ~OpenTable() { tamsek::CloseCRCTable(handle); }
    OpenTable(const OpenTable&) = delete;
    OpenTable& operator=(const OpenTable&) = delete;
    std::int32_t handle;
};

// The main window disabled while the object lives.
struct BusyView {
    explicit BusyView(IView& v) : view(v) { view.set_busy(true); }
    ~BusyView() { view.set_busy(false); }
    IView& view;
};

}  // namespace

std::size_t checked_length(std::span<const std::uint8_t> f) {
    const std::size_t n = f.size();
    // Matches a JPEG end marker (FF D9), four more bytes, then CR LF. The final LF is left out of
    // the check: a 1000-byte frame with FF D9 at 992 and CR LF at 998 gives 999. Testing n first
    // keeps n - 8 from wrapping round.
    if (n >= 8 && f[n - 8] == 0xFF && f[n - 7] == 0xD9 && f[n - 2] == 13 && f[n - 1] == 10) return n - 1;
    return n;
}

// Returns true when the check failed. passed may be null; otherwise it receives the number of good
// frames before the first bad one, even after an exception.
bool CheckWatermark(IRecording& recording, std::uint32_t key, IProgress& bar, IView& view, std::int32_t* passed) {
    std::int32_t good = 0;
    // Starts as failed, so a missing table or an early exception cannot count as a pass.
    bool failed = true;
    try {
        const OpenTable table(key);
        if (table.handle == 0) {
            log::ilog_error("halvin: watermark check: no check table for the key");
        } else {
            bar.SetVal(0);
            const std::int32_t count = recording.FrameCount();
            std::vector<std::uint8_t> bytes;
            // A recording without frames has nothing that could pass.
            failed = count < 1;
            for (std::int32_t i = 1; i <= count && !failed; ++i) {
                const FrameFacts f = recording.GetRawFrame(i, bytes);
                const auto length = static_cast<std::size_t>(f.length > 0 ? f.length : 0);
                if (length < kMinCheckedFrame || bytes.size() < length) {
                    log::ilog_error("halvin: watermark check: frame %d is unreadable or shorter than %zu bytes", i,
                                    kMinCheckedFrame);
                    failed = true;
                    break;
                }
                const std::size_t checked = checked_length(std::span(bytes.data(), length));
                // A result of zero is a match. The length comes from the frame facts because bytes
                // may be larger than the frame.
                if (tamsek::GetCRC(bytes.data(), static_cast<std::uint32_t>(checked), table.handle) != 0) {
                    log::ilog_info("halvin: watermark check: frame %d of %d does not match", i, count);
                    failed = true;
                    break;
                }
                ++good;
                // Three frames show 33, 67 and 100. Working in double keeps i * 100 from
                // overflowing in a long recording.
                bar.SetVal(static_cast<std::int32_t>(std::lrint(double(i) * 100.0 / double(count))));
                view.pump_messages();
            }
        }
    } catch (const std::exception& e) {
        log::ilog_error("halvin: watermark check: %s", e.what());
        failed = true;
    }
    if (passed) *passed = good;
    return failed;
}

WatermarkOutcome VerifyRecording(IRecording* recording, IView& view, IPrompt& prompt, IPasswordDialog& dialog,
                                 const LanguageTexts& texts) {
    if (!recording) return WatermarkOutcome::NoRecording;
    const BusyView busy(view);
    dialog.SetWmStyle();
    dialog.Msg(texts.GetLangString(kTextPasswordMessage));
    std::string password;
    while (password.empty()) {
        std::optional<std::string> typed = dialog.ask();
        // A user who cannot leave the dialog would be stuck in it: Escape
        // gives up the check.
        if (!typed) return WatermarkOutcome::Cancelled;
        password = std::move(*typed);
    }
    // The password itself is not tested: a wrong one shows only as frames that do not match.
    const std::uint32_t key = tamsek::GetKey(tamsek::ToAnsiPassword(password).c_str());

    UnseenProgress unseen;
    std::unique_ptr<IProgress> shown = view.open_progress();
    IProgress& bar = shown ? *shown : unseen;
    bar.SetVal(0);
    bar.Msg(texts.GetLangString(kTextCheckingWatermark));
    std::int32_t passed = 0;
    view.set_wait_pointer(true);
    const bool failed = CheckWatermark(*recording, key, bar, view, &passed);
    view.set_wait_pointer(false);

    const std::string title = view.caption();
    // If frame 41 is the first bad one, passed is 40 and the message names that number. A
    // recording with no frames gets the other failure text.
    if (failed && passed > 0)
        prompt.message(texts.GetLangString(kTextFailedAfter) + " " + std::to_string(passed) + " " +
                           texts.GetLangString(kTextFailedFrames),
                       title, Icon::Warning);
    else if (failed)
        prompt.message(texts.GetLangString(kTextNoFrameVerified), title, Icon::Warning);
    else
        prompt.message(texts.GetLangString(kTextCheckPassed) + "\r\n" + texts.GetLangString(kTextFramesUnchanged),
                       title, Icon::Information);
    return failed ? WatermarkOutcome::Failed : WatermarkOutcome::Passed;
}

}  // namespace cvn::halvin
