// The main window's logic without its widgets (frmVideoPlayerSA): opening a
// recording and setting up the decoder, the play clock and its steps, frame
// reading with the key-frame walk, decoding, scaling and the labels.
// Everything runs on the UI thread; the loops that let window messages run
// hold a busy count, and a close or an opening asked for meanwhile waits
// until they end.
#pragma once

#include "eventtexts.h"
#include "interfaces.h"
#include "langtexts.h"
#include "playtime.h"
#include "speed.h"
#include "timezones.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cvn::halvin {

class IPasswordDialog;

class PlayerCore {
public:
    struct Parts {
        IView& view;
        IPrompt& prompt;
        IPlayTimer& timer;
        ISystemClock& clock;
        const LanguageTexts& texts;
        RecordingOpener open;
        DecoderFactory decoder;
        AudioFactory audio;  // may be empty: no wave output
        TimeZones& zones;
    };

    explicit PlayerCore(Parts parts);
    ~PlayerCore();
    PlayerCore(const PlayerCore&) = delete;
    PlayerCore& operator=(const PlayerCore&) = delete;

    // Opening (the open button): false when the recording could not be
    // opened or has no frames; the window is unloaded then. While a loop
    // that lets messages run is busy the opening waits for its end (true).
    bool LoadRecording(const std::string& path);
    // Prepares the window for a recording; a recording set before is
    // stopped and closed first.
    void SetRecDSC(std::unique_ptr<IRecording> recording);

    void SetFrame(std::int32_t index, bool update_slider, bool update_clock, bool sequential);
    void GoToDateUTC(FileTime date);
    void GoToDate(DateValue local);
    // The play timer's event.
    void TimerStep();
    void PlayTick();
    // The audio player's NextFrame: the clock takes its play time.
    void AudioNextFrame();
    void StartPlay(bool normal);
    void StopPlayer(bool rewind);
    void PausePlayer();
    // Player toolbar clicks (check buttons already toggled by the view).
    void PlayerButtonClick(Button b);
    // Scroll of the position slider.
    void SliderSeek(std::int32_t value);
    // A speed menu key ("PlaySpeed#1/8").
    void SpeedMenuClick(std::string_view key);
    // Layout changed: window bitmap for the new area, then the frame.
    void Resize();
    // The fit-to-picture buttons.
    void FitToPicture();
    // Lines the window up with other player windows; it changes nothing.
    void SnapWindows();
    // The portrait flag the picture size rule takes (set by the opening
    // from the first picture).
    void InvertAspectRatio(bool portrait) { portrait_ = portrait; }
    // The watermark button (a close asked for meanwhile waits for its end).
    void VerifyRecording(IPasswordDialog& dialog);
    bool ShowFrame(bool sequential);
    bool ReadFrame(std::int32_t n, std::vector<std::uint8_t>& bytes, FrameFacts* facts, bool sequential);

    // The window wants to close: true when it may close now (the closing
    // steps have run); false while a loop that lets messages run is busy,
    // in which case the window is unloaded when that loop ends.
    bool RequestClose();

    // Event texts (playerevents.cpp): loaded again for every recording.
    void LoadEventTexts();
    void PaintEvents();
    // From the shown frame's date (the prevtxt and nexttxt buttons): to the
    // first frame at or after the event's date, where its text shows.
    void GoToPreviousText(FileTime d);
    void GoToNextText(FileTime d);
    const EventTexts& event_texts() const { return events_; }
    IAudioPlayer* audio_player() const { return audio_.get(); }

    // State, for the window and for tests.
    bool loaded() const { return loaded_; }
    bool has_audio() const { return audio_ != nullptr; }
    IRecording* recording() const { return recording_.get(); }
    const CPlayTime& clock() const { return clock_; }
    CPlayTime& clock() { return clock_; }
    std::int32_t requested_index() const { return requested_; }
    std::int32_t shown_index() const { return shown_; }
    std::int32_t last_decoded() const { return last_decoded_; }
    // The frame whose picture the frame bitmap holds (0: none).
    std::int32_t bitmap_index() const { return bitmap_index_; }
    const CCVNM4Dib& frame_bitmap() const { return frame_bitmap_; }
    const CCVNM4Dib& window_bitmap() const { return window_bitmap_; }
    SpeedFactor speed_factor() const { return factor_; }
    bool playing_backwards() const { return backwards_; }
    bool normal_speed() const { return normal_; }
    std::int32_t TmInterval() const { return interval_ms_; }
    void SetTmInterval(std::int32_t ms);
    bool portrait() const { return portrait_; }
    FileTime first_date() const { return first_date_; }
    FileTime shown_date() const { return shown_date_; }

private:
    class Busy;
    IDecoder* decoder();
    bool DecodeToDib(CCVNM4Dib& bitmap, std::span<const std::uint8_t> frame);
    // The decoder initialised again as the opening set it up, before it is
    // given frames it has been given already.
    void restart_decoder();
    void scale_and_paint();
    // While playing: the frames after n to the decoder ahead of their steps.
    void decode_next_ahead(std::int32_t n);
    void set_date_label(FileTime utc);
    // The first frame dated at or after `date` (the last frame when none is).
    void GoToFrameFrom(FileTime date);
    void close_recording();
    void ApplyPlaySpeed();
    // StopPlayer and PausePlayer: the timer and audio stop, the buttons
    // return to the stopped state.
    void halt(bool frame_buttons);
    void check_click(Button clicked, Button other);
    void size_window_to_picture(bool at_opening);

    Parts p_;
    std::unique_ptr<IRecording> recording_;
    std::unique_ptr<IDecoder> decoder_;
    std::unique_ptr<IAudioPlayer> audio_;
    CPlayTime clock_;
    CCVNM4Dib frame_bitmap_, window_bitmap_;
    bool loaded_ = false;
    bool portrait_ = false;
    FileTime first_date_ = 0, current_date_ = 0, shown_date_ = 0;
    std::int32_t requested_ = 0, shown_ = 0, last_decoded_ = 0, bitmap_index_ = 0;
    SpeedFactor factor_{2, 1};
    bool normal_ = true, backwards_ = false;
    std::int32_t interval_ms_ = 20;
    std::int32_t skip_ = 0;
    bool audio_playing_ = false;
    int busy_ = 0;
    bool close_pending_ = false;
    std::optional<std::string> open_pending_;
    bool closed_ = false;
    EventTexts events_;
    std::vector<std::uint8_t> ahead_;  // the frame handed to the decoder ahead
    // The opening's decoder set-up, which restart_decoder repeats.
    struct DecoderSetup {
        std::vector<std::uint8_t> config;
        std::int16_t format = 0;
        std::int16_t flags = 0;
    } setup_;
};

}  // namespace cvn::halvin
