// The sound buffer the audio player plays through: a looping buffer of
// 16-bit PCM with notification offsets, as a DirectSound secondary buffer
// works. The device pulls bytes at the play cursor from its own thread;
// every notification offset the cursor passes is handed to the UI thread
// through a poster (a queued call), where the owner's sink receives its
// event id.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace cvn::halvin {

// Runs a call later on the UI thread; safe to call from any thread.
using Poster = std::function<void(std::function<void()>)>;
// Receives a notification's event id on the UI thread.
using NotifySink = std::function<void(std::int32_t event_id)>;

struct PositionNotify {
    std::uint32_t offset = 0;
    std::int32_t event_id = 0;
};

// Buffer volume in hundredths of a decibel.
inline constexpr std::int32_t kVolumeMin = -10000;  // silence
inline constexpr std::int32_t kVolumeMax = 0;       // full

class ISoundBuffer {
public:
    virtual ~ISoundBuffer() = default;
    // A buffer of `bytes` (whole sample frames) at `rate` Hz and `channels`;
    // false when no output device could be opened.
    virtual bool Create(std::int32_t rate, std::int32_t channels, std::uint32_t bytes) = 0;
    virtual std::uint32_t Size() const = 0;
    // Replaces the notification table; offsets at or beyond the size are dropped.
    virtual void SetNotificationPositions(std::vector<PositionNotify> table) = 0;
    virtual void Play(bool looping) = 0;
    virtual void Stop() = 0;
    virtual void SetCurrentPosition(std::uint32_t offset) = 0;
    virtual std::uint32_t CurrentPosition() const = 0;
    // Copies `bytes` in at `offset`, wrapping at the end of the buffer.
    virtual void WriteBuffer(std::uint32_t offset, std::span<const std::uint8_t> bytes) = 0;
    // Clamped to kVolumeMin..kVolumeMax.
    virtual void SetVolume(std::int32_t hundredths_db) = 0;
    virtual std::int32_t GetVolume() const = 0;
};

// The ring, the cursor, the notifications and the gain, without a device:
// Render is what a device pulls. The tests call Render themselves (and post
// to a queue they drain); SdlSoundBuffer calls it from SDL's audio thread.
class RingSoundBuffer : public ISoundBuffer {
public:
    RingSoundBuffer(Poster poster, NotifySink sink);
    ~RingSoundBuffer() override;
    RingSoundBuffer(const RingSoundBuffer&) = delete;
    RingSoundBuffer& operator=(const RingSoundBuffer&) = delete;

    bool Create(std::int32_t rate, std::int32_t channels, std::uint32_t bytes) override;
    std::uint32_t Size() const override;
    void SetNotificationPositions(std::vector<PositionNotify> table) override;
    void Play(bool looping) override;
    void Stop() override;
    void SetCurrentPosition(std::uint32_t offset) override;
    std::uint32_t CurrentPosition() const override;
    void WriteBuffer(std::uint32_t offset, std::span<const std::uint8_t> bytes) override;
    void SetVolume(std::int32_t hundredths_db) override;
    std::int32_t GetVolume() const override;
    bool playing() const;

    // Fills `out` (len bytes, whole 16-bit samples) from the play cursor with
    // the gain applied, silence while stopped or past the end of a buffer
    // that does not loop, and posts each notification offset passed over.
    void Render(std::uint8_t* out, std::size_t len);

protected:
    // Opens the output for the format; the ring alone has none to open.
    virtual bool open_output(std::int32_t /*rate*/, std::int32_t /*channels*/) { return true; }

private:
    Poster poster_;
    NotifySink sink_;
    // Posted calls run only while this lives (checked on the UI thread).
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    mutable std::mutex lock_;
    std::vector<std::uint8_t> ring_;
    std::vector<PositionNotify> table_;
    std::uint32_t cursor_ = 0;
    // Moved on by every SetCurrentPosition: a notification posted before
    // the cursor was set anew belongs to the old play and is dropped.
    std::uint64_t epoch_ = 0;
    std::uint32_t align_ = 2;
    bool playing_ = false, looping_ = false;
    std::int32_t volume_ = kVolumeMax;
    float gain_ = 1.0f;
};

// Gain of a buffer volume: 10^(v / 2000), exactly 0 at kVolumeMin.
float volume_gain(std::int32_t hundredths_db);

}  // namespace cvn::halvin
