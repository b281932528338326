#include "player.h"
#include "watermark.h"

#include <cvnkit/platform/trace.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>

namespace cvn::halvin {

using cvn::platform::trace;

// Counts a loop that lets window messages run. Such a loop holds the
// recording in place, so a close or another opening asked for meanwhile
// waits: when the outermost loop ends, the window is unloaded then, or else
// the recording asked for last opens.
class PlayerCore::Busy {
public:
    explicit Busy(PlayerCore& c) : c_(c) { ++c_.busy_; }
    ~Busy() {
        if (--c_.busy_ != 0) return;
        std::optional<std::string> open = std::move(c_.open_pending_);
        c_.open_pending_.reset();
        if (c_.close_pending_) {
            c_.close_pending_ = false;
            c_.p_.view.unload();
        } else if (open) {
            c_.LoadRecording(*open);
        }
    }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

private:
    PlayerCore& c_;
};

PlayerCore::PlayerCore(Parts parts) : p_(std::move(parts)) { p_.view.set_date_label(""); }

PlayerCore::~PlayerCore() { close_recording(); }

IDecoder* PlayerCore::decoder() {
    if (!decoder_ && p_.decoder) decoder_ = p_.decoder();
    return decoder_.get();
}

void PlayerCore::SetTmInterval(std::int32_t ms) {
    interval_ms_ = ms;
    p_.timer.set_interval(ms);
}

void PlayerCore::close_recording() {
    if (audio_) audio_->StopPlay();
    audio_.reset();
    audio_playing_ = false;
    p_.timer.enable(false);
    if (recording_) recording_->Close();
    recording_.reset();
    loaded_ = false;
}

bool PlayerCore::LoadRecording(const std::string& path) {
    if (busy_ > 0) {
        trace("halvin: %s opens once the recording in place has been read\n", path.c_str());
        open_pending_ = path;
        return true;
    }
    auto fail = [&] {
        p_.prompt.message(p_.texts.GetLangString(kTextOpenFailed), p_.view.caption(), Icon::Warning);
        p_.view.unload();
        return false;
    };
    try {
        std::int32_t error = 0;
        std::unique_ptr<IRecording> rec = p_.open ? p_.open(path, &error) : nullptr;
        if (!rec || error != 0) {
            trace("halvin: cannot open recording %s (error %d)\n", path.c_str(), int(error));
            return fail();
        }
        if (rec->FrameCount() <= 0) {
            trace("halvin: recording %s has no frames\n", path.c_str());
            rec->Close();
            return fail();
        }
        // Without the decoder component no frame could be shown: the player
        // says so, and how to mend it, instead of playing a black picture
        // or blaming the recording, which opened.
        if (!decoder()) {
            trace("halvin: no decoder component for %s\n", path.c_str());
            rec->Close();
            p_.prompt.message(kDecoderMissing, p_.view.caption(), Icon::Warning);
            p_.view.unload();
            return false;
        }
        // A damaged frame file plays as far as it can be read, and the user
        // is told what is missing once its first frame shows.
        const IRecording::FrameLoss loss = rec->LostFrames();
        const std::int32_t there = rec->FrameCount();
        if (loss.lost > 0)
            trace("halvin: %s: %d of the %d frames its description lists are lost: the frames end after frame %d, "
                  "at byte %llu of the frame file\n",
                  path.c_str(), int(loss.lost), int(loss.listed), int(there),
                  static_cast<unsigned long long>(loss.at_byte));
        SetRecDSC(std::move(rec));
        loaded_ = true;
        if (loss.lost > 0) {
            // A close asked for while the box is up waits for it.
            const Busy busy(*this);
            char text[512];
            std::snprintf(text, sizeof text, kFramesMissing, int(loss.lost), int(loss.listed), int(there));
            p_.prompt.message(text, p_.view.caption(), Icon::Warning);
        }
        return true;
    } catch (const std::exception& e) {
        trace("halvin: opening %s failed: %s\n", path.c_str(), e.what());
        return fail();
    }
}

void PlayerCore::SetRecDSC(std::unique_ptr<IRecording> recording) {
    // The recording in place stops (its audio first) and is closed before
    // the new one takes over.
    if (recording_) {
        StopPlayer(false);
        close_recording();
    }
    recording_ = std::move(recording);
    // The texts of the recording before are no texts of this one.
    events_.clear();
    p_.view.enable(Button::PrevTxt, false);
    p_.view.enable(Button::NextTxt, false);
    p_.view.set_markers({}, false);
    if (!recording_) return;
    IRecording& rec = *recording_;
    const std::int32_t count = rec.FrameCount();
    loaded_ = count > 0;
    // A recording opens stopped: its frame can be saved and printed at once.
    p_.view.enable(Button::Print, loaded_);
    p_.view.enable(Button::Save, loaded_);

    audio_.reset();
    if (rec.HasAudio() && p_.audio) audio_ = p_.audio(rec);
    if (audio_) audio_->SetEvents([this] { AudioNextFrame(); }, [this] { StopPlayer(false); });
    p_.view.enable(Button::Vol, audio_ != nullptr);

    first_date_ = rec.GetFrameInfo(1).date;
    const FileTime last = rec.GetFrameInfo(count).date;
    p_.view.set_slider(slider_span(first_date_, last));
    SetTmInterval(20);
    shown_ = requested_ = 0;
    bitmap_index_ = 0;
    setup_ = {};

    struct Setup {
        std::int32_t config_frame;
        std::int16_t format;
    };
    const std::uint8_t codec = rec.VideoCodec();
    const Setup setup = codec == kRecJPEG    ? Setup{1, 0}
                        : codec == kRecMPEG4 ? Setup{0, 1}
                        : codec == kRecH263  ? Setup{1, 2}
                        : codec == kRecH264  ? Setup{0, 3}
                        : codec == kRecH265  ? Setup{0, 7}
                                             : Setup{1, 4};  // MxPEG
    std::vector<std::uint8_t> config, first;
    if (rec.GetFrame(setup.config_frame, config).length <= 0 || config.empty()) {
        trace("halvin: frame %d of the recording is empty: no picture\n", int(setup.config_frame));
        return;
    }
    IDecoder* dec = decoder();
    if (!dec) return;
    dec->Initialize(config, setup.format, 1, 0, 0);
    setup_ = {config, setup.format, 0};
    if (setup.config_frame == 1) {
        first = config;
    } else if (rec.GetFrame(1, first).length <= 0 || first.empty()) {
        trace("halvin: frame 1 of the recording is empty: no picture\n");
        return;
    }
    CCVNM4Dib probe;
    DecodeToDib(probe, first);
    if (codec == kRecH263 && probe.Width() > 352 && probe.Height() > 288) {
        dec->Initialize(first, setup.format, 1, 0, 4);
        setup_ = {first, setup.format, 4};
        DecodeToDib(probe, first);
    }
    last_decoded_ = 1;
    const std::int32_t w = probe.Width(), h = probe.Height();
    // The picture of frame 1 is the one shown first: the decoder is not
    // given frame 1 a second time for it.
    if (probe.has_picture()) {
        std::swap(frame_bitmap_, probe);
        bitmap_index_ = 1;
    }
    probe.CleanUp();
    portrait_ = w < h;

    SetFrame(1, true, true, false);
    size_window_to_picture(true);
    Resize();
    // Only a recording whose first frame was there gets its texts.
    if (rec.HasTexts()) LoadEventTexts();
}

void PlayerCore::size_window_to_picture(bool at_opening) {
    // A first picture that did not decode leaves the window as it is.
    const std::int32_t w = frame_bitmap_.Width(), h = frame_bitmap_.Height();
    if (w <= 0 || h <= 0) return;
    const Size outer = picture_window_size(w, h, portrait_, p_.view.MinWndHeight(), p_.view.frame_size());
    if (at_opening) p_.view.place_window(limit_to_desktop(outer, p_.view.desktop_size()));
    else p_.view.resize_window(outer);
}

void PlayerCore::SetFrame(std::int32_t index, bool update_slider, bool update_clock, bool sequential) {
    if (!recording_ || index < 1 || index > recording_->FrameCount()) return;
    requested_ = index;
    if (update_clock) {
        const DateMs d = FileTimeToDate(recording_->GetFrameInfo(index).date);
        clock_.SetFullDate(d.date);
        clock_.SetMillisecond(d.ms);
        if (audio_) {
            audio_->StopPlay();
            audio_->SetPositionUTC(clock_.DateTime);
            if (audio_playing_) audio_->Play();
        }
    }
    ShowFrame(sequential);
    if (update_slider && recording_) p_.view.set_slider_value(slider_value(current_date_, first_date_));
}

void PlayerCore::GoToDateUTC(FileTime date) {
    if (!recording_) return;
    SetFrame(recording_->FrameAtUTCDate(date, false), true, true, false);
}

void PlayerCore::GoToDate(DateValue local) {
    if (!recording_) return;
    SetFrame(recording_->FrameAtDate(local, false), true, true, false);
}

void PlayerCore::TimerStep() {
    if (!recording_ || closed_) return;
    Busy busy(*this);
    const std::int32_t n = p_.timer.elapsed_count();
    clock_.AddTicks(clock_step_ticks(n, interval_ms_, normal_ ? SpeedFactor{1, 1} : factor_, backwards_));
    PlayTick();
    p_.view.pump_messages();
}

void PlayerCore::AudioNextFrame() {
    if (!recording_ || closed_ || !audio_) return;
    clock_.DateTime = audio_->PlayTime();
    PlayTick();
}

void PlayerCore::PlayTick() {
    if (!recording_) return;
    const FileTime start = p_.clock.now();
    if (skip_ > 0) {
        --skip_;
        return;
    }
    FileTime date = clock_.DateTime;
    const std::int32_t index = recording_->FrameAtUTCDate(date, true);
    // The clock takes the frame's date when it lies in another whole second
    // and ahead in the playing direction. A frame behind the clock is the
    // last one before a gap in the recording: taking its date would pull the
    // clock back to it at every step, and play would never cross the gap.
    const bool other_second = FileTimeToDate(date).date != clock_.FullDate();
    const bool ahead = backwards_ ? date < clock_.DateTime : date > clock_.DateTime;
    if (other_second && ahead) clock_.DateTime = date;
    const std::int32_t count = recording_->FrameCount();
    if ((!backwards_ && index >= count) || (backwards_ && index <= 1)) StopPlayer(false);
    if (index != shown_) SetFrame(index, true, false, true);
    const FileTime elapsed_ms = (p_.clock.now() - start) / kTicksPerMs;
    if (audio_) skip_ = static_cast<std::int32_t>(elapsed_ms / 40);
}

void PlayerCore::StartPlay(bool normal) {
    skip_ = 0;
    p_.timer.enable(false);
    p_.timer.set_interval(interval_ms_);
    normal_ = normal;
    if (normal) {
        backwards_ = false;
    } else if (p_.view.checked(Button::FBack)) {
        backwards_ = true;
        p_.view.check(Button::FFord, false);
    } else {
        backwards_ = false;
        p_.view.check(Button::FBack, false);
    }
    audio_playing_ = false;
    if (!audio_) {
        p_.timer.enable(true);
    } else if (normal) {
        if (audio_->SetPositionUTC(shown_date_) == -1) {
            p_.timer.enable(true);
        } else {
            audio_playing_ = true;
            audio_->Play();
        }
    } else {
        audio_->StopPlay();
    }
    if (normal) {
        p_.view.enable(Button::Play, false);
        p_.view.check(Button::FBack, false);
        p_.view.check(Button::FFord, false);
        p_.view.enable(Button::Stop, true);
        p_.view.enable(Button::Pause, true);
        p_.view.set_speed_label(speed_label(factor_), false);
    } else {
        p_.view.enable(Button::Play, true);
        p_.view.enable(Button::Pause, true);
        p_.view.enable(Button::Stop, true);
        p_.timer.enable(true);
        p_.view.set_speed_label(speed_label(factor_), true);
    }
    p_.view.enable(Button::Open, false);
    p_.view.enable(Button::Print, false);
    p_.view.enable(Button::Save, false);
}

void PlayerCore::StopPlayer(bool rewind) {
    halt(true);
    if (rewind) SetFrame(1, true, true, false);
}

void PlayerCore::PausePlayer() { halt(false); }

void PlayerCore::halt(bool frame_buttons) {
    if (audio_) {
        audio_->StopPlay();
        audio_playing_ = false;
    }
    p_.timer.enable(false);
    p_.view.enable(Button::Play, true);
    p_.view.check(Button::FBack, false);
    p_.view.check(Button::FFord, false);
    p_.view.enable(Button::Pause, false);
    p_.view.set_speed_label(speed_label(factor_), false);
    // Stop enables the frame-view buttons open, print and save; pause only open.
    p_.view.enable(Button::Open, true);
    p_.view.enable(Button::Print, frame_buttons);
    p_.view.enable(Button::Save, frame_buttons);
}

void PlayerCore::check_click(Button clicked, Button other) {
    if (p_.view.checked(clicked)) {
        p_.view.check(other, false);
        StartPlay(false);
    } else {
        StopPlayer(false);
    }
}

void PlayerCore::PlayerButtonClick(Button b) {
    if (!loaded_) return;
    shown_ = -1;
    switch (b) {
    case Button::Play: StartPlay(true); break;
    case Button::FBack: check_click(Button::FBack, Button::FFord); break;
    case Button::FFord: check_click(Button::FFord, Button::FBack); break;
    case Button::Pause: PausePlayer(); break;
    case Button::Stop: StopPlayer(true); break;
    case Button::PrevTxt: GoToPreviousText(shown_date_); break;
    case Button::NextTxt: GoToNextText(shown_date_); break;
    default: break;
    }
}

void PlayerCore::SpeedMenuClick(std::string_view key) {
    const auto hash = key.find('#');
    if (hash == std::string_view::npos || key.substr(0, hash) != "PlaySpeed") return;
    const auto f = SetPlaySpeedFromKey(key);
    if (!f) return;
    factor_ = *f;
    ApplyPlaySpeed();
}

void PlayerCore::ApplyPlaySpeed() {
    // A running fast or slow play continues at the new speed, in its
    // direction.
    const bool back = p_.view.checked(Button::FBack), ford = p_.view.checked(Button::FFord);
    p_.view.set_speed_label(speed_label(factor_), false);
    if (back) PlayerButtonClick(Button::FBack);
    else if (ford) PlayerButtonClick(Button::FFord);
}

void PlayerCore::SliderSeek(std::int32_t value) {
    if (!recording_) return;
    FileTime date = slider_date(value, first_date_);
    SetFrame(recording_->FrameAtUTCDate(date, false), false, true, false);
    set_date_label(slider_date(value, first_date_));
    p_.view.set_event_label(events_.EventTextAt(slider_date(value, first_date_)));
}

void PlayerCore::set_date_label(FileTime utc) {
    p_.view.set_date_label(general_date_text(p_.zones.UTCToLocal(FileTimeToDate(utc).date)));
}

bool IDecoder::DecodeInto(std::span<const std::uint8_t> frame, CCVNM4Dib& bitmap) {
    return picture_into(Decode(frame), bitmap);
}

bool picture_into(const std::vector<std::uint8_t>& result, CCVNM4Dib& bitmap) {
    // Fewer than 101 bytes cannot be a picture (44 bytes of header and at
    // least one pixel row of a sane picture).
    if (result.size() < 101) return false;
    if (!dib_layout(result)) {
        trace("halvin: decoded picture of %zu bytes has a header that does not fit it\n", result.size());
        return false;
    }
    return bitmap.CreateDIB(result);
}

bool PlayerCore::DecodeToDib(CCVNM4Dib& bitmap, std::span<const std::uint8_t> frame) {
    IDecoder* dec = decoder();
    return dec && dec->DecodeInto(frame, bitmap);
}

bool PlayerCore::ReadFrame(std::int32_t n, std::vector<std::uint8_t>& bytes, FrameFacts* facts, bool sequential) {
    const std::int32_t count = recording_->FrameCount();
    if (count <= 0 || n < 1) return false;
    const std::int32_t a = ((n - 1) % count) + 1;
    if (n == last_decoded_ + 1) {
        recording_->GetFrame(a, bytes);
    } else {
        std::int32_t b = recording_->KeyFrameOf(n);
        if (b < 1 || b > a) {
            trace("halvin: key frame %d of frame %d is out of range; decoding from the frame itself\n", int(b),
                  int(a));
            b = a;
        }
        // Already decoded past the key frame: go on from the next frame.
        if (last_decoded_ < a && b < last_decoded_) b = last_decoded_ + 1;
        // A walk that starts again at a key frame the decoder has seen, or
        // at one before it, gives it frames it has had: the decoder is set
        // up afresh first. An IDR picture resets a decoder by itself, but a
        // CRA picture (H.265), where a live recording joined mid-stream
        // starts, does not, and fed twice it is refused as a picture of the
        // same order count (the first picture of the recording, decoded for
        // the opening's still, came out black the second time).
        if (b <= last_decoded_) restart_decoder();
        std::vector<std::uint8_t> work;
        for (std::int32_t steps = 0;; ++steps) {
            if (b == a) {
                if (recording_->GetFrame(a, bytes).length <= 0 || bytes.empty()) return false;
                break;
            }
            if (steps > count || recording_->GetFrame(b, work).length <= 0 || work.empty()) return false;
            // Fed for the frames after it only: its picture is never shown.
            if (IDecoder* dec = decoder()) dec->DecodeOnly(work);
            b = (b % count) + 1;
        }
    }
    last_decoded_ = a;
    if (facts) {
        const FrameFacts info = recording_->GetFrameInfo(n);
        facts->date = info.date;
        facts->flag = info.flag;
        facts->length = static_cast<std::int32_t>(bytes.size());
    }
    return true;
}

void PlayerCore::restart_decoder() {
    IDecoder* dec = decoder();
    if (!dec || setup_.config.empty()) return;
    dec->Initialize(setup_.config, setup_.format, 1, 0, setup_.flags);
}

bool PlayerCore::ShowFrame(bool sequential) {
    if (!recording_) return false;
    const std::int32_t n = requested_;
    std::vector<std::uint8_t> bytes;
    FrameFacts facts;
    if (recording_->VideoCodec() != kRecJPEG && n == last_decoded_ && n == bitmap_index_ &&
        frame_bitmap_.has_picture()) {
        // The frame the decoder gave last, shown again (the first picture
        // after the opening, a new window size): its picture is at hand,
        // and the decoder is not fed a frame it has had.
        facts = recording_->GetFrameInfo(n);
        current_date_ = facts.date;
        scale_and_paint();
        set_date_label(facts.date);
        shown_date_ = facts.date;
        p_.view.refresh();
        p_.view.set_event_label(events_.EventTextAt(shown_date_));
        shown_ = n;
        return true;
    }
    if (recording_->VideoCodec() != kRecJPEG) {
        const bool ok = ReadFrame(n, bytes, &facts, sequential);
        if (!ok && n != 1) {
            // StopPlayer shows frame 1; the picture it drew stays.
            trace("halvin: frame %d cannot be read; stopping\n", int(n));
            StopPlayer(true);
            return false;
        }
        if (!ok) bytes.clear();
    } else {
        facts = recording_->GetFrame(n, bytes);
    }
    current_date_ = facts.date;
    bool drawn = false;
    if (bytes.empty()) {
        p_.view.fill_black();
    } else {
        if (DecodeToDib(frame_bitmap_, bytes)) {
            bitmap_index_ = n;
            scale_and_paint();
            drawn = true;
        } else {
            p_.view.fill_black();
        }
        const FrameFacts info = recording_->GetFrameInfo(n);
        set_date_label(info.date);
        shown_date_ = info.date;
        p_.view.refresh();
    }
    p_.view.set_event_label(bytes.empty() ? std::string() : events_.EventTextAt(shown_date_));
    shown_ = n;
    if (drawn && sequential) decode_next_ahead(n);
    return drawn;
}

void PlayerCore::decode_next_ahead(std::int32_t n) {
    // Playing forwards the next picture needs the next frames whichever it
    // is: they decode while this one is drawn.
    IDecoder* dec = decoder();
    if (!dec || backwards_) return;
    const std::int32_t last = std::min(recording_->FrameCount(), n + dec->frames_ahead());
    for (std::int32_t i = n + 1; i <= last; ++i) {
        if (recording_->GetFrame(i, ahead_).length <= 0 || ahead_.empty()) return;
        dec->DecodeAhead(ahead_);
    }
}

void PlayerCore::scale_and_paint() {
    if (!window_bitmap_.has_picture() || !frame_bitmap_.has_picture()) return;
    // The window bitmap gives the size; the view scales into its own image
    // as it widens the pixels, so that no pass of the picture's size runs
    // before it.
    p_.view.paint(frame_bitmap_, {window_bitmap_.Width(), window_bitmap_.Height()});
}

void PlayerCore::Resize() {
    const Size area = p_.view.picture_area();
    if (area.w > 0 && area.h > 0) window_bitmap_.CreateBlank(area.w, area.h, window_stride(area.w));
    else window_bitmap_.CleanUp();
    if (loaded_ && recording_) ShowFrame(false);
    else p_.view.fill_black();
    p_.view.refresh();
}

void PlayerCore::FitToPicture() {
    if (!loaded_) return;
    ShowFrame(false);
    if (p_.view.has_dialog_frame()) size_window_to_picture(false);
    Resize();
    SnapWindows();
}

// There are no other player windows to line this one up with: its rectangle
// stays as the sizing left it.
void PlayerCore::SnapWindows() {}

// The loading loop lets messages run: a close or an opening meanwhile waits
// for its end.
void PlayerCore::LoadEventTexts() {
    if (!recording_) return;
    Busy busy(*this);
    events_.Load(*recording_, p_.view, p_.zones);
    const bool any = !events_.empty();
    p_.view.enable(Button::PrevTxt, any);
    p_.view.enable(Button::NextTxt, any);
    PaintEvents();
    // The frame shown before the texts were there gets its text now.
    if (shown_ > 0) p_.view.set_event_label(events_.EventTextAt(shown_date_));
}

bool PlayerCore::RequestClose() {
    if (busy_ > 0) {
        close_pending_ = true;
        return false;
    }
    if (!closed_) {
        closed_ = true;
        close_recording();
    }
    return true;
}

void PlayerCore::VerifyRecording(IPasswordDialog& dialog) {
    if (closed_) return;
    const Busy busy(*this);
    cvn::halvin::VerifyRecording(recording_.get(), p_.view, p_.prompt, dialog, p_.texts);
}

}  // namespace cvn::halvin
