// The watermark check (the "watermark" button): asks for the password the
// recording was signed with, runs every stored frame through Tamsek with a
// progress window and reports whether all frames passed.
#pragma once

#include "interfaces.h"
#include "langtexts.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace cvn::halvin {

// Texts of the check.
enum WatermarkText : std::int32_t {
    kTextPasswordMessage = 195,
    kTextPasswordLabel = 200,
    kTextPasswordOK = 301,
    kTextCheckingWatermark = 424,
    kTextNoFrameVerified = 1029,
    kTextFailedAfter = 1030,
    kTextFailedFrames = 1031,
    kTextCheckPassed = 1032,
    kTextFramesUnchanged = 1033,
};

// frmPassword as the check drives it.
class IPasswordDialog {
public:
    virtual ~IPasswordDialog() = default;
    // The label becomes text 200.
    virtual void SetWmStyle() = 0;
    virtual void Msg(const std::string& text) = 0;
    // Shows the dialog modally: the typed text (UTF-8, maybe empty) after OK
    // or Enter; nothing after Escape, which gives up the whole check.
    virtual std::optional<std::string> ask() = 0;
};

// A stored frame shorter than this fails the check.
inline constexpr std::size_t kMinCheckedFrame = 8;

// How many bytes of a stored frame Tamsek checks: all of them, except for
// a frame ending in FF D9, four bytes and CR LF, whose LF is left out.
std::size_t checked_length(std::span<const std::uint8_t> frame);

// CheckWatermark: true when the check failed (InitCRCTable failed, a
// frame was unreadable, shorter than 8 bytes or did not match). `passed`
// (optional) receives the number of frames that matched before the
// failing one, counted. The bar goes from 0 to 100 and `view`'s pending
// messages run after every frame.
bool CheckWatermark(IRecording& recording, std::uint32_t key, IProgress& bar, IView& view,
                    std::int32_t* passed = nullptr);

enum class WatermarkOutcome { Passed, Failed, Cancelled, NoRecording };

// VerifyRecording: the main window is busy throughout; the password is
// asked until it is not empty (Escape gives up, without a report); the
// report box carries the window's caption. The window is made usable again
// in every case.
WatermarkOutcome VerifyRecording(IRecording* recording, IView& view, IPrompt& prompt, IPasswordDialog& dialog,
                                 const LanguageTexts& texts);

}  // namespace cvn::halvin
