// The player's event text steps: loading, the markers and the previous and
// next text buttons.
#include "player.h"

namespace cvn::halvin {

void PlayerCore::PaintEvents() {
    if (!recording_ || events_.empty()) {
        p_.view.set_markers({}, false);
        return;
    }
    // A recording that does not tell its start counts from its first frame.
    const FileTime start = recording_->StartDate() != 0 ? recording_->StartDate() : first_date_;
    p_.view.set_markers(events_.MarkerPositions(slider_span(first_date_, recording_->GetFrameInfo(
                                                                              recording_->FrameCount()).date),
                                                start, p_.view.marker_strip_width()),
                        true);
}

// The recording answers a date with the last frame at or before it. An
// event between two frames (tessel-record dates events to the millisecond,
// frames by the stream) would land on the frame before it, where its text
// does not show yet and from which "nexttxt" finds the same event again:
// the jump goes on to the following frame.
void PlayerCore::GoToFrameFrom(FileTime date) {
    FileTime at = date;
    std::int32_t index = recording_->FrameAtUTCDate(at, true);
    if (at < date && index < recording_->FrameCount()) ++index;
    SetFrame(index, true, true, false);
}

// The fall-backs show the first or the last frame with the clock moved to
// it: a play running meanwhile goes on from the frame shown, not from where
// its clock was.
void PlayerCore::GoToPreviousText(FileTime d) {
    if (!recording_) return;
    if (const auto date = events_.PreviousTextDate(d)) GoToFrameFrom(*date);
    else if (requested_ >= 2) SetFrame(1, true, true, false);
}

void PlayerCore::GoToNextText(FileTime d) {
    if (!recording_) return;
    const std::int32_t count = recording_->FrameCount();
    if (const auto date = events_.NextTextDate(d)) GoToFrameFrom(*date);
    else if (requested_ < count) SetFrame(count, true, true, false);
}

}  // namespace cvn::halvin
