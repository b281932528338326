// An SDL2 audio device for the whole kit: the renderer, the capture source
// of talk-back and the recording player each hold one. SDL counts starts
// and stops of its audio part, and picks free device slots, without any
// locking of its own, while these users open and close devices from
// different threads: a device starts the audio part, opens, closes and
// stops it again under one process-wide lock inside this library (a
// library of its own, so that every component loading a user sees the same
// lock).
//
// SDL's audio start brings its event part, which would otherwise catch
// SIGINT and SIGTERM for a quit event nobody here reads, and the program
// could no longer be ended by a signal: its signal handlers are kept out.
//
// Threads: a device may be opened, played, paused and closed on any thread,
// one at a time for one device; devices on different threads meet only
// under the lock. SDL keeps per-thread data (its error text) for every
// thread that calls it and frees it only for threads it made itself: each
// thread that opens, plays or closes a device here gives that data back
// when it ends.
#pragma once

#include <cstdint>
#include <string>

namespace cvn::sdlaudio {

// The device period in sample frames for `rate`: the smallest power of two
// of at least 20 ms (64 to 4096 frames), so under 40 ms. Long enough for
// the device thread to keep up under load, which the renderer's queue
// margins are set for (256 frames at 8 kHz); short enough for its latency,
// and shorter than the recording player's 40 ms notifications, so that a
// period passes at most one of them and the device takes its bytes less
// than one notification ahead.
std::uint16_t period_frames(int rate);

// The name of the audio driver SDL runs ("?" while its audio part is stopped).
const char* driver_name();

class Device {
public:
    enum class Kind { playback, capture };
    // SDL_AudioCallback: on SDL's device thread, never while paused.
    using Callback = void (*)(void* userdata, std::uint8_t* stream, int len);
    struct Format {
        int rate;
        std::uint16_t sample;  // an SDL_AudioFormat: AUDIO_S16SYS, AUDIO_U8...
        int channels;
    };
    // Why no device is open: SDL's audio part did not start, or it started
    // and the device did not open (the start is then given back).
    enum class Failure { none, start, open };

    Device() = default;
    // Starts SDL's audio part and opens the system's default device of
    // `kind` for exactly `format` (SDL converts to whatever the device
    // plays or gives), with a period of period_frames(format.rate),
    // paused.
    Device(Kind kind, const Format& format, Callback callback, void* userdata);
    // close().
    ~Device();
    Device(Device&& other) noexcept;
    Device& operator=(Device&& other) noexcept;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    explicit operator bool() const { return id_ != 0; }
    Failure failure() const { return failure_; }
    // SDL's text for the failure ("" when none).
    const std::string& error() const { return error_; }

    // Starts the callbacks (false: stops them; the device plays silence).
    void play(bool on = true);
    // Closes the device, waiting for a running callback (none runs after
    // it returns), and stops SDL's audio part unless other devices still
    // hold it. The device is then empty; an empty one is left as it is.
    void close();

private:
    std::uint32_t id_ = 0;
    Failure failure_ = Failure::none;
    std::string error_;
};

}  // namespace cvn::sdlaudio
