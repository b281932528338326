// Fakes for the player core: a recording of numbered frames, a decoder that
// counts what it is fed, a window that records what it is told, a timer
// and a clock the test moves.
#pragma once

#include "player.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace cvn::halvin::fakes {

// Frame n's bytes: "F" and n as 4 little-endian bytes.
inline std::vector<std::uint8_t> frame_bytes(std::int32_t n) {
    std::vector<std::uint8_t> b{'F', 0, 0, 0, 0};
    // Written in the machine's own byte order and read back the same way by frame_number().
    std::memcpy(b.data() + 1, &n, 4);
    return b;
}
inline std::int32_t frame_number(std::span<const std::uint8_t> b) {
    std::int32_t n = 0;
    // Bytes that are not a fake frame leave n at 0, the same answer as for frame 0.
    if (b.size() == 5 && b[0] == 'F') std::memcpy(&n, b.data() + 1, 4);
    return n;
}

// A 44-byte info record and W x H pixels whose bytes all hold `value`;
// rows `stride` bytes apart (0: W * 3), the stated size `size` (0: rows).
inline std::vector<std::uint8_t> bitmap_array(std::int32_t w, std::int32_t h, std::uint8_t value,
                                              std::size_t stride = 0, std::int64_t stated = -1) {
    if (stride == 0) stride = std::size_t(w) * 3;
    // The height may be negative, which in a bitmap header means rows from the top down; the size
    // needs its absolute value, while the header keeps the sign.
    const std::size_t size = stride * std::size_t(h > 0 ? h : -h);
    // The whole array is filled with `value` first and the header zeroed afterwards, so header
    // fields not set below are 0. At 176 x 144 this is 44 + 528 * 144 = 76076 bytes.
    std::vector<std::uint8_t> a(kBitmapInfoBytes + size, value);
    std::fill(a.begin(), a.begin() + kBitmapInfoBytes, 0);
    auto put = [&](std::size_t at, std::uint32_t v) { std::memcpy(a.data() + at, &v, 4); };
    // The fields follow the Windows BITMAPINFOHEADER: its own length of 40, then width and height,
    // one plane, 24 bits a pixel and the image size.
    put(0, 40);
    put(4, static_cast<std::uint32_t>(w));
    put(8, static_cast<std::uint32_t>(h));
    a[12] = 1;
    a[14] = 24;
    // Only a negative `stated` means the true size; any other value is written as given, so a test
    // can state a size that differs from the rows.
    put(20, static_cast<std::uint32_t>(stated < 0 ? std::int64_t(size) : stated));
    return a;
}

struct FakeRecording : IRecording {
    std::vector<FileTime> dates;       // dates[i - 1] of frame i
    std::set<std::int32_t> keys{1};    // key frames
    std::set<std::int32_t> unreadable; // frames whose GetFrame gives nothing
    std::uint8_t codec = kRecH264;
    bool audio = false;
    // Belongs to the test and may stay null. It lets closes be counted after the core has
    // destroyed the recording.
    int* close_count = nullptr;
    std::vector<std::int32_t> reads;   // GetFrame calls
    FrameLoss loss;

    std::int32_t FrameCount() override { return static_cast<std::int32_t>(dates.size()); }
    FrameLoss LostFrames() override { return loss; }
    bool HasAudio() override { return audio; }
    std::uint8_t VideoCodec() override { return codec; }
    bool HasTexts() override { return false; }
    std::int32_t KeyFrameOf(std::int32_t i) override {
        std::int32_t k = 1;
        // The set is in ascending order, so the last key that fits is the nearest one: with keys 1
        // and 10, frame 9 gives 1 and frame 12 gives 10.
        for (std::int32_t key : keys)
            if (key <= i) k = key;
        return k;
    }
    FrameFacts GetFrame(std::int32_t i, std::vector<std::uint8_t>& bytes) override {
        // Noted before the checks, so failed reads are in the list too.
        reads.push_back(i);
        bytes.clear();
        // Frame 0 passes although no date belongs to it: it yields bytes holding the number 0,
        // which a decoder can be initialized with.
        if (i < 0 || i > FrameCount() || unreadable.count(i)) return {};
        bytes = frame_bytes(i);
        FrameFacts f = GetFrameInfo(i);
        // Needed for frame 0, whose facts from GetFrameInfo() are empty.
        f.length = static_cast<std::int32_t>(bytes.size());
        return f;
    }
    FrameFacts GetFrameInfo(std::int32_t i) override {
        if (i < 1 || i > FrameCount()) return {};
        return FrameFacts{5, dates[std::size_t(i - 1)], std::uint8_t(keys.count(i) ? 1 : 0)};
    }
    // The last frame dated at or before the date (frame 1 before the first).
    std::int32_t FrameAtUTCDate(FileTime& date, bool replace) override {
        // Scans to the end without stopping, so it relies on ascending dates, and among equal
        // dates the last frame wins. With frames every 500 ms, a date 2.3 s after the first gives
        // frame 5, dated 2.0 s.
        std::int32_t index = 1;
        for (std::int32_t i = 1; i <= FrameCount(); ++i)
            if (dates[std::size_t(i - 1)] <= date) index = i;
        // The count is checked because the index is 1 even for a recording without frames.
        if (replace && FrameCount() > 0) date = dates[std::size_t(index - 1)];
        return index;
    }
    std::int32_t FrameAtDate(DateValue, bool) override { return 1; }
    void Close() override {
        if (close_count) ++*close_count;
    }
};

// Frames of `count` every `step_ms`, from `first`.
inline std::vector<FileTime> even_dates(FileTime first, int count, int step_ms) {
    std::vector<FileTime> d;
    // The index is widened first so that the whole product is computed as FileTime, not as int.
    for (int i = 0; i < count; ++i) d.push_back(first + FileTime(i) * step_ms * kTicksPerMs);
    return d;
}

// Stands in for the decoder by reading the frame number out of the bytes, so a test can check
// which frames were fed and in what order.
struct CountingDecoder : IDecoder {
    std::vector<std::int32_t> decoded;  // frame numbers in the order fed
    std::vector<std::int16_t> init_flags;
    std::vector<std::int32_t> init_frames;
    std::int32_t width = 176, height = 144;
    std::set<std::int32_t> fail;  // frames that give no picture
    std::function<std::vector<std::uint8_t>(std::int32_t)> result;  // overrides the picture

    std::int16_t Initialize(std::span<const std::uint8_t> config, std::int16_t, std::int16_t, std::int16_t,
                            std::int16_t flags) override {
        // The set-up frame is listed here only, not in `decoded`.
        init_frames.push_back(frame_number(config));
        init_flags.push_back(flags);
        return 0;
    }
    std::vector<std::int32_t> converted;  // of those, the ones whose picture came out
    std::vector<std::uint8_t> Decode(std::span<const std::uint8_t> frame) override {
        const std::int32_t n = frame_number(frame);
        decoded.push_back(n);
        converted.push_back(n);
        // Comes before `result`, so a frame listed in `fail` gives no picture even when a test
        // supplies its own pictures.
        if (fail.count(n)) return {};
        if (result) return result(n);
        // Every pixel byte holds the low byte of the frame number, so a painted picture tells
        // which frame it came from; frame 300 would show as 44.
        return bitmap_array(width, height, static_cast<std::uint8_t>(n));
    }
    // Frames fed this way are missing from `converted`, which separates them from those a picture
    // was asked for.
    void DecodeOnly(std::span<const std::uint8_t> frame) override { decoded.push_back(frame_number(frame)); }
};

// A progress window that records every value it is given.
struct FakeProgress : IProgress {
    // Shared with the view, so the values outlive the progress window. Both pointers must be set
    // before the first Msg() or SetVal(), as open_progress() does.
    std::shared_ptr<std::vector<std::int32_t>> values;
    std::shared_ptr<std::string> message;
    std::int32_t v = 0;
    void Msg(const std::string& t) override { *message = t; }
    void SetVal(std::int32_t x) override {
        // A value outside 0 to 100 is dropped without a trace: value() keeps the last accepted
        // one.
        if (x < 0 || x > 100) return;
        v = x;
        values->push_back(x);
    }
    std::int32_t value() override { return v; }
};

struct FakeView : IView {
    Size area{352, 288};
    int paints = 0, blacks = 0, unloads = 0, places = 0;
    // Keeps the order between paints and black fills, which the separate counters cannot show.
    std::vector<std::string> events;  // "paint", "black", in order
    std::string date_label, speed_text;
    bool speed_visible = false;
    // A button that was never set reads as false, since looking it up adds it with that value.
    std::map<Button, bool> enabled, pressed;
    SliderSpan span;
    // Stays at -1 until the core sets a value.
    std::int32_t slider = -1;
    Placement placed;
    Size resized;
    // Runs whenever the core lets window messages through; a test can call back into the core from
    // here, as a user's click in the middle of a load would.
    std::function<void()> on_pump;
    Size painted_area;
    std::vector<std::uint8_t> last_paint;

    Size picture_area() override { return area; }
    void paint(const CCVNM4Dib& b, Size to) override {
        ++paints;
        events.push_back("paint");
        painted_area = to;
        // A copy of the pixels, so they can be checked after the core's bitmap has changed.
        last_paint.assign(b.ImagePtr(), b.ImagePtr() + b.size());
    }
    void fill_black() override {
        ++blacks;
        events.push_back("black");
    }
    void refresh() override {}
    void set_date_label(const std::string& t) override { date_label = t; }
    std::string event_label;
    void set_event_label(const std::string& t) override { event_label = t; }
    std::int32_t strip_width = 305;
    std::vector<std::int32_t> markers;
    bool markers_visible = false;
    std::int32_t marker_strip_width() override { return strip_width; }
    void set_markers(const std::vector<std::int32_t>& xs, bool visible) override {
        markers = xs;
        markers_visible = visible;
    }
    void set_speed_label(const std::string& t, bool v) override {
        speed_text = t;
        speed_visible = v;
    }
    void enable(Button b, bool on) override { enabled[b] = on; }
    void check(Button b, bool on) override { pressed[b] = on; }
    bool checked(Button b) override { return pressed[b]; }
    void set_slider(SliderSpan s) override { span = s; }
    void set_slider_value(std::int32_t v) override { slider = v; }
    Size frame_size() override { return {8, 30}; }
    Size desktop_size() override { return {1920, 1080}; }
    std::int32_t MinWndHeight() override { return 100; }
    void place_window(Placement p) override {
        ++places;
        placed = p;
    }
    void resize_window(Size s) override { resized = s; }
    bool has_dialog_frame() override { return true; }
    std::string caption() override { return "Halvin"; }
    void unload() override { ++unloads; }
    void pump_messages() override {
        if (on_pump) on_pump();
    }
    // Values and message of the progress windows opened so far.
    std::shared_ptr<std::vector<std::int32_t>> progress_values = std::make_shared<std::vector<std::int32_t>>();
    // One list and one message serve all windows: values of a later window are appended to the
    // earlier ones, and the message is the last one set.
    std::shared_ptr<std::string> progress_message = std::make_shared<std::string>();
    int progress_windows = 0;
    std::unique_ptr<IProgress> open_progress() override {
        ++progress_windows;
        auto p = std::make_unique<FakeProgress>();
        p->values = progress_values;
        p->message = progress_message;
        return p;
    }
};

struct FakePrompt : IPrompt {
    // Entries with the same index belong to the same message.
    std::vector<std::string> texts, titles;
    void message(const std::string& text, const std::string& title, Icon) override {
        texts.push_back(text);
        titles.push_back(title);
    }
};

// Never fires by itself: the core switches `on`, and the test calls TimerStep() for each tick.
struct FakeTimer : IPlayTimer {
    bool on = false;
    std::int32_t interval = 0;
    // Answered unchanged at every call until the test sets another count.
    std::int32_t count = 1;
    void set_interval(std::int32_t ms) override { interval = ms; }
    void enable(bool e) override { on = e; }
    std::int32_t elapsed_count() override { return count; }
};

struct FakeClock : ISystemClock {
    FileTime t = 0;
    FileTime per_call = 0;  // how far each reading moves
    FileTime now() override {
        // Gives the time before the move: with t at 100 and per_call at 10, two readings return
        // 100 and 110. With per_call at 0 the clock stands still.
        const FileTime r = t;
        t += per_call;
        return r;
    }
};

struct FakeAudio : IAudioPlayer {
    int stops = 0, plays = 0;
    void StopPlay() override { ++stops; }
    std::int32_t SetPositionUTC(FileTime) override { return 0; }
    void Play() override { ++plays; }
    FileTime PlayTime() override { return 0; }
};

// A core wired to fakes; `recording` is handed over by open().
struct Rig {
    // The core is given references to these members, so it is declared after them and destroyed
    // before them.
    FakeView view;
    FakePrompt prompt;
    FakeTimer timer;
    FakeClock clock;
    LanguageTexts texts;
    TimeZones zones;
    // Set when the factory makes a CountingDecoder; stays null while `real_decoder` or an
    // unregistered decoder is in use.
    CountingDecoder* decoder = nullptr;  // owned by the core once created
    bool decoder_registered = true;      // false: the factory makes none
    DecoderFactory real_decoder;         // set: makes the decoder instead
    // Left empty, every attempt to open a recording gets a null pointer.
    std::function<std::unique_ptr<IRecording>(const std::string&, std::int32_t*)> opener;
    AudioFactory audio;
    std::unique_ptr<PlayerCore> core;

    Rig() {
        TimeZoneRecord utc;
        utc.standard_name = "UTC";
        // With UTC as the zone, local dates and UTC dates are equal unless a test sets another
        // zone.
        zones.set_current(utc);
        // The factories below capture `this`, so a Rig has to stay at the address where it was
        // built.
        core = std::make_unique<PlayerCore>(PlayerCore::Parts{
            view, prompt, timer, clock, texts,
            [this](const std::string& p, std::int32_t* e) { return opener ? opener(p, e) : nullptr; },
            [this]() -> std::unique_ptr<IDecoder> {
                // Checked first, so it also overrules `real_decoder`.
                if (!decoder_registered) return nullptr;
                if (real_decoder) return real_decoder();
                auto d = std::make_unique<CountingDecoder>();
                // The address is kept before ownership passes to the core; it is valid only as
                // long as the core keeps that decoder.
                decoder = d.get();
                return d;
            },
            [this](IRecording& r) { return audio ? audio(r) : nullptr; }, zones});
    }
    // Opens `rec` (taking it over) through LoadRecording.
    bool open(std::unique_ptr<FakeRecording> rec) {
        // std::function needs a callable that can be copied, which a captured unique_ptr would
        // prevent, so ownership travels as a plain pointer.
        auto* raw = rec.release();
        // Good for one call, since each call makes a new owner of the same recording. A test that
        // calls LoadRecording() itself must set its own opener first.
        opener = [raw](const std::string&, std::int32_t* e) {
            *e = 0;
            return std::unique_ptr<IRecording>(raw);
        };
        return core->LoadRecording("test.dsc");
    }
};

}  // namespace cvn::halvin::fakes
