// What the player core talks to: the recording (IRecDSC), the decoder
// component (IVexal), the audio player, the window, message boxes, the play
// timer and the system clock. The Qt layer and the recording adapter
// implement them; the tests use fakes.
#pragma once

#include "dib.h"
#include "sizing.h"
#include "timefuncs.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace cvn::halvin {

// IRecDSC::VideoCodec values.
enum RecCodec : std::uint8_t { kRecJPEG = 0, kRecMPEG4 = 1, kRecH263 = 2, kRecH264 = 3, kRecH265 = 5 };

struct FrameFacts {
    std::int32_t length = 0;  // 0: no bytes (missing or unreadable frame)
    FileTime date = 0;        // UTC
    std::uint8_t flag = 0;
};

// The recording as the player uses it: frames 1..FrameCount (frame 0 is
// the codec configuration), UTC FILETIME dates.
class IRecording {
public:
    virtual ~IRecording() = default;
    virtual std::int32_t FrameCount() = 0;
    virtual bool HasAudio() = 0;
    virtual std::uint8_t VideoCodec() = 0;
    virtual bool HasTexts() = 0;
    // The key frame from which `index` decodes.
    virtual std::int32_t KeyFrameOf(std::int32_t index) = 0;
    // The frame's bytes (replacing `bytes`) and facts; length 0 on failure.
    virtual FrameFacts GetFrame(std::int32_t index, std::vector<std::uint8_t>& bytes) = 0;
    virtual FrameFacts GetFrameInfo(std::int32_t index) = 0;
    // The frame for a date; with `replace`, the date becomes that frame's.
    virtual std::int32_t FrameAtUTCDate(FileTime& date, bool replace) = 0;
    virtual std::int32_t FrameAtDate(DateValue local, bool replace) = 0;
    virtual void Close() = 0;

    // Frames its description lists that the recording lacks: `lost` of
    // `listed`, the readable part of its frames ending at byte `at_byte`.
    struct FrameLoss {
        std::int32_t listed = 0, lost = 0;
        std::uint64_t at_byte = 0;
    };
    virtual FrameLoss LostFrames() { return {}; }

    // The periphery's members; a recording without them answers "none".
    // Date of frame 1 (UTC).
    virtual FileTime StartDate() { return 0; }
    virtual std::string RecName() { return {}; }
    // The frame exactly as stored, with its check value; length 0 on failure.
    virtual FrameFacts GetRawFrame(std::int32_t index, std::vector<std::uint8_t>& bytes) {
        return GetFrame(index, bytes);
    }
    // Event texts: LoadTexts < 0 when there are none; dates in local time.
    virtual std::int32_t LoadTexts() { return -1; }
    virtual std::int32_t TextCount() { return 0; }
    virtual bool GetText(std::int32_t /*index*/, std::string& /*text*/, FileTime& /*local_date*/) { return false; }
    // Audio, as the recording object serves it (0 without audio).
    virtual std::uint16_t AudioFormat() { return 0; }
    virtual std::int32_t AudioPositionAtUTC(FileTime /*date*/) { return -1; }
    virtual std::int32_t AudioPositionAt(FileTime /*local_date*/) { return -1; }
    // Up to `wanted` code words: their bytes in `codes`; the count (-1 on
    // failure); `end` when the segment ends with them.
    virtual std::int32_t ReadAudio(std::vector<std::uint8_t>& codes, std::int32_t /*wanted*/, bool& end) {
        codes.clear();
        end = true;
        return -1;
    }
    // Start of the next audio segment, -1 when there is none.
    virtual FileTime NextAudioSegment() { return -1; }
    virtual std::int32_t AudioTimesUTC() { return 1; }
};

// Opens a recording: the object with *error 0, or null / *error non-zero.
using RecordingOpener = std::function<std::unique_ptr<IRecording>(const std::string& path, std::int32_t* error)>;

// IVexal: one object per player, initialised per recording.
class IDecoder {
public:
    virtual ~IDecoder() = default;
    virtual std::int16_t Initialize(std::span<const std::uint8_t> config, std::int16_t format, std::int16_t color,
                                    std::int16_t padding, std::int16_t flags) = 0;
    // The bitmap array (44-byte info, pixels), empty when there is none.
    virtual std::vector<std::uint8_t> Decode(std::span<const std::uint8_t> frame) = 0;
    // The frame's picture into `bitmap`, whose pixel buffer is reused for a
    // picture of the same size: false when there is no picture (fewer than
    // 101 bytes with the header, or a header that does not fit). Through
    // Decode unless the decoder writes into the buffer itself.
    virtual bool DecodeInto(std::span<const std::uint8_t> frame, CCVNM4Dib& bitmap);
    // A frame that will not be shown, fed for the frames after it: no
    // picture needs to come out. Through Decode unless the decoder can skip
    // the picture.
    virtual void DecodeOnly(std::span<const std::uint8_t> frame) { Decode(frame); }
    // How many of the frames most likely needed next DecodeAhead takes (0:
    // it does nothing): handed over early, in order, from the frame after
    // the last one fed, they decode while the pictures before are drawn.
    virtual int frames_ahead() const { return 0; }
    virtual void DecodeAhead(std::span<const std::uint8_t> /*frame*/) {}
};

// A decoder's bitmap array into `bitmap` (its buffer reused): false when it
// holds no picture (fewer than 101 bytes, or a header that does not fit).
bool picture_into(const std::vector<std::uint8_t>& array, CCVNM4Dib& bitmap);
using DecoderFactory = std::function<std::unique_ptr<IDecoder>()>;

// CAudioPlayer as the clock uses it.
class IAudioPlayer {
public:
    virtual ~IAudioPlayer() = default;
    virtual void StopPlay() = 0;
    // -1 when the recording has no audio at that date.
    virtual std::int32_t SetPositionUTC(FileTime date) = 0;
    virtual void Play() = 0;
    virtual FileTime PlayTime() = 0;
    // 0 (silence) to 100 (full).
    virtual void SetVolume(std::uint8_t /*volume*/) {}
    virtual std::uint8_t Volume() { return 100; }
    // Its events: the play time advanced by 40 ms; the audio ended.
    virtual void SetEvents(std::function<void()> /*next_frame*/, std::function<void()> /*stop_playback*/) {}
};
// Null when the machine has no wave output device.
using AudioFactory = std::function<std::unique_ptr<IAudioPlayer>(IRecording&)>;

enum class Button { Open, Print, Save, Stretch, Fit, Zoom, Watermark, Play, FBack, FFord, Pause, Stop, Vol, PrevTxt, NextTxt };

// frmprogress: a small window with a message and a bar from 0 to 100,
// shown while it lives.
class IProgress {
public:
    virtual ~IProgress() = default;
    virtual void Msg(const std::string& text) = 0;
    // Ignored outside 0..100.
    virtual void SetVal(std::int32_t value) = 0;
    virtual std::int32_t value() = 0;
};

class IView {
public:
    virtual ~IView() = default;
    // The picture area (may be 0 or negative when the window is too small).
    virtual Size picture_area() = 0;
    // Show the picture stretched to `area` (nearest neighbour, as
    // scale_nearest) at the picture area's top-left corner: the view scales
    // in the pass that puts the pixels into its own format.
    virtual void paint(const CCVNM4Dib& picture, Size area) = 0;
    virtual void fill_black() = 0;
    virtual void refresh() = 0;
    virtual void set_date_label(const std::string& text) = 0;
    virtual void set_event_label(const std::string& text) = 0;
    virtual void set_speed_label(const std::string& text, bool visible) = 0;
    virtual void enable(Button b, bool on) = 0;
    // Check buttons (fback, fford): pressed or released.
    virtual void check(Button b, bool pressed) = 0;
    virtual bool checked(Button b) = 0;
    virtual void set_slider(SliderSpan span) = 0;
    virtual void set_slider_value(std::int32_t value) = 0;
    // Outer window size less client size; the desktop; the non-picture
    // client height.
    virtual Size frame_size() = 0;
    virtual Size desktop_size() = 0;
    virtual std::int32_t MinWndHeight() = 0;
    virtual void place_window(Placement p) = 0;
    // Fit-to-picture: new outer size, same position.
    virtual void resize_window(Size outer) = 0;
    virtual bool has_dialog_frame() = 0;
    virtual std::string caption() = 0;
    // Close the main window (the program ends with it).
    virtual void unload() = 0;
    // Let pending window messages run.
    virtual void pump_messages() = 0;
    // A progress window centred in this one; null when none can be shown.
    virtual std::unique_ptr<IProgress> open_progress() { return nullptr; }
    // Busy: the window takes no input (its owned dialogs still do).
    virtual void set_busy(bool /*busy*/) {}
    // The wait pointer over the program's windows, or the normal one.
    virtual void set_wait_pointer(bool /*wait*/) {}
    // The event marker strip: its width in pixels, and the markers' left
    // edges (the strip hidden unless `visible`).
    virtual std::int32_t marker_strip_width() { return 0; }
    virtual void set_markers(const std::vector<std::int32_t>& /*xs*/, bool /*visible*/) {}
};

enum class Icon { Critical, Warning, Question, Information };
class IPrompt {
public:
    virtual ~IPrompt() = default;
    virtual void message(const std::string& text, const std::string& title, Icon icon) = 0;
};

// The named play timer: a periodic timer on the UI thread that reports how
// many intervals passed since its last event.
class IPlayTimer {
public:
    virtual ~IPlayTimer() = default;
    virtual void set_interval(std::int32_t ms) = 0;
    virtual void enable(bool on) = 0;
    virtual std::int32_t elapsed_count() = 0;
};

class ISystemClock {
public:
    virtual ~ISystemClock() = default;
    // System time as a FILETIME.
    virtual FileTime now() = 0;
};

}  // namespace cvn::halvin
