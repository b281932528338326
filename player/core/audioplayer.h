// CAudioPlayer: plays the open recording's audio through a two-second
// looping sound buffer, refilled 40 ms slice by 40 ms slice behind the play
// cursor, and drives the play clock: each 40 ms notification advances the
// play time and raises NextFrame. One object per player window, on its UI
// thread (the sound buffer posts its notifications there).
#pragma once

#include "audiodec.h"
#include "interfaces.h"
#include "soundbuffer.h"
#include "timezones.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace cvn::halvin {

// The audio format descriptor (IRecDSC::AudioFormat) taken apart.
struct AudioFormatFacts {
    std::uint8_t codec = 0;     // 0-4 packed codes, 5 raw PCM
    bool msb_first = false;     // packed codes: first code in the top bits
    std::int32_t rate = 8000;   // Hz
    std::int32_t channels = 1;
    std::int32_t sample_bytes = 1;  // raw PCM: bytes per sample
    double code_bytes = 1.0;        // bytes per code word (a sample frame of raw PCM)
};
AudioFormatFacts audio_format_facts(std::uint16_t format);

inline constexpr std::uint8_t kAudioRawPcm = 5;
inline constexpr int kNotifications = 50;   // 40 ms each: two seconds
inline constexpr int kEndCountdown = 50;    // notifications played after a short read

// Codes (or raw PCM bytes) of the format to 16-bit samples: whole code
// groups only (a part group at the end is left out), raw PCM whole sample
// frames only, samples wider than 16 bits keep their high 16 bits.
std::vector<std::int16_t> decode_audio(const AudioFormatFacts& f, std::span<const std::uint8_t> codes,
                                       IAudioDec* dec);

class CAudioPlayer final : public IAudioPlayer {
public:
    // Makes the sound buffer; its notifications go to the sink given.
    using BufferFactory = std::function<std::unique_ptr<ISoundBuffer>(NotifySink sink)>;
    using DecoderFactory = std::function<std::unique_ptr<IAudioDec>()>;

    // `zones` converts local segment times (may be null: taken as UTC).
    CAudioPlayer(BufferFactory buffers, TimeZones* zones, DecoderFactory decoders = nullptr);
    ~CAudioPlayer() override;
    CAudioPlayer(const CAudioPlayer&) = delete;
    CAudioPlayer& operator=(const CAudioPlayer&) = delete;

    // IAudioPlayer
    void StopPlay() override;
    std::int32_t SetPositionUTC(FileTime date) override;
    void Play() override;
    FileTime PlayTime() override { return play_time_; }
    void SetVolume(std::uint8_t volume) override;
    std::uint8_t Volume() override;
    void SetEvents(std::function<void()> next_frame, std::function<void()> stop_playback) override;

    // As SetPositionUTC for a local date (the milliseconds kept).
    std::int32_t SetPosition(FileTime local_date);
    // The recording (not owned); tells the decoder its codec.
    void RecDSC(IRecording* recording);
    // Creates the sound buffer for the recording's format: false when no
    // output device opens (the player then has no audio).
    bool Initialize();
    // One notification of the sound buffer.
    void Callback(std::int32_t event_id);

    // State, for tests.
    std::int32_t event_id() const { return event_id_; }
    const std::vector<PositionNotify>& notification_table() const { return table_; }
    std::uint32_t buffer_bytes() const { return buffer_bytes_; }
    std::int32_t end_countdown() const { return countdown_; }
    std::uint32_t write_position() const { return write_pos_; }
    bool stopped() const { return stopped_; }
    ISoundBuffer* buffer() const { return buffer_.get(); }

private:
    IAudioDec* decoder();
    void build_table();
    // The next segment: positioned there, or false (StopPlayback raised).
    bool to_next_segment();
    void refill_and_start();
    // The slice at the write position, which moves on past it.
    void write_slice(const std::vector<std::int16_t>& samples);

    BufferFactory buffers_;
    DecoderFactory decoders_;
    TimeZones* zones_;
    IRecording* rec_ = nullptr;
    std::unique_ptr<IAudioDec> dec_;
    std::unique_ptr<ISoundBuffer> buffer_;
    std::function<void()> next_frame_, stop_playback_;
    AudioFormatFacts fmt_;
    std::int32_t event_id_;
    std::vector<PositionNotify> table_;
    std::uint32_t buffer_bytes_ = 0;
    FileTime play_time_ = 0;
    std::uint32_t write_pos_ = 0;
    bool stopped_ = false;
    bool skip_next_ = false;
    std::int32_t countdown_ = -1;
    std::int32_t volume_ = kVolumeMax;
};

}  // namespace cvn::halvin
