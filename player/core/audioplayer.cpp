#include "audioplayer.h"

#include <cvnkit/platform/trace.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <numeric>

namespace cvn::halvin {

namespace {
constexpr FileTime kNotifyTicks = 40 * kTicksPerMs;
// Segments without audio in a row that one start passes over at most.
constexpr int kMaxEmptySegments = 64;

std::int32_t new_event_id() {
    static std::atomic<std::int32_t> next{1};
    return next++;
}
}  // namespace

AudioFormatFacts audio_format_facts(std::uint16_t format) {
    AudioFormatFacts f;
    f.codec = static_cast<std::uint8_t>(format & 0xff);
    f.msb_first = (format & 0x100) != 0;
    if (f.codec == kAudioRawPcm) {
        static constexpr std::int32_t kRates[8] = {8000, 16000, 32000, 11025, 22050, 44100, 8000, 8000};
        f.sample_bytes = ((format >> 9) & 3) + 1;
        f.channels = ((format >> 11) & 3) + 1;
        f.rate = kRates[(format >> 13) & 7];
        f.code_bytes = f.sample_bytes * f.channels;
    } else {
        f.code_bytes = code_bits(f.codec) / 8.0;
    }
    return f;
}

std::vector<std::int16_t> decode_audio(const AudioFormatFacts& f, std::span<const std::uint8_t> codes,
                                       IAudioDec* dec) {
    std::vector<std::int16_t> samples;
    if (f.codec == kAudioRawPcm) {
        const std::size_t bps = static_cast<std::size_t>(f.sample_bytes);
        const std::size_t frame = bps * static_cast<std::size_t>(f.channels);
        samples.resize(codes.size() / frame * f.channels);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const std::uint8_t* s = codes.data() + i * bps;
            // 8-bit PCM is unsigned around 128; wider samples keep their
            // top 16 bits (the little-endian number's last two bytes).
            samples[i] = bps == 1 ? static_cast<std::int16_t>((s[0] - 128) * 256)
                                  : static_cast<std::int16_t>(s[bps - 1] << 8 | s[bps - 2]);
        }
        return samples;
    }
    const int bits = code_bits(f.codec);
    if (bits == 0 || !dec) return samples;
    // A group: the fewest whole bytes holding whole codes (8 3-bit codes in
    // 3 bytes, 8 5-bit codes in 5 bytes, 2 or 4 codes in one byte).
    const std::size_t group = static_cast<std::size_t>(bits / std::gcd(bits, 8));
    const std::size_t per_group = group * 8 / static_cast<std::size_t>(bits);
    const std::size_t groups = codes.size() / group;
    std::vector<std::uint8_t> words(groups * per_group);
    const unsigned mask = (1u << bits) - 1;
    for (std::size_t g = 0; g < groups; ++g) {
        const std::uint8_t* b = codes.data() + g * group;
        std::uint64_t v = 0;
        for (std::size_t k = 0; k < group; ++k) {
            // Bit 8 set: a big-endian number, codes from its top; clear: a
            // little-endian number, codes from its bottom.
            v |= static_cast<std::uint64_t>(b[k]) << (f.msb_first ? 8 * (group - 1 - k) : 8 * k);
        }
        for (std::size_t k = 0; k < per_group; ++k) {
            const std::size_t shift = f.msb_first ? group * 8 - static_cast<std::size_t>(bits) * (k + 1)
                                                  : static_cast<std::size_t>(bits) * k;
            words[g * per_group + k] = static_cast<std::uint8_t>((v >> shift) & mask);
        }
    }
    samples.resize(words.size());
    dec->DecodeCodes(words, samples);
    return samples;
}

CAudioPlayer::CAudioPlayer(BufferFactory buffers, TimeZones* zones, DecoderFactory decoders)
    : buffers_(std::move(buffers)), decoders_(std::move(decoders)), zones_(zones), event_id_(new_event_id()) {}

// The buffer (and with it the device and its pending notifications) goes first.
CAudioPlayer::~CAudioPlayer() { buffer_.reset(); }

IAudioDec* CAudioPlayer::decoder() {
    if (!dec_) dec_ = decoders_ ? decoders_() : std::make_unique<SelvikAudioDec>();
    return dec_.get();
}

void CAudioPlayer::SetEvents(std::function<void()> next_frame, std::function<void()> stop_playback) {
    next_frame_ = std::move(next_frame);
    stop_playback_ = std::move(stop_playback);
}

void CAudioPlayer::RecDSC(IRecording* recording) {
    rec_ = recording;
    stopped_ = false;
    countdown_ = -1;
    if (!rec_) return;
    fmt_ = audio_format_facts(rec_->AudioFormat());
    if (fmt_.codec != kAudioRawPcm && decoder()) dec_->SetCodec(fmt_.codec);
}

bool CAudioPlayer::Initialize() {
    if (!rec_ || !buffers_) return false;
    if (fmt_.codec != kAudioRawPcm && (code_bits(fmt_.codec) == 0 || !decoder()->SetCodec(fmt_.codec))) {
        cvn::platform::trace("halvin: no player for audio codec %d\n", int(fmt_.codec));
        return false;
    }
    buffer_bytes_ = static_cast<std::uint32_t>(fmt_.rate * fmt_.channels * 2 * 2);
    buffer_ = buffers_([this](std::int32_t id) { Callback(id); });
    if (!buffer_ || !buffer_->Create(fmt_.rate, fmt_.channels, buffer_bytes_)) {
        buffer_.reset();
        return false;
    }
    buffer_->SetVolume(volume_);
    build_table();
    return true;
}

void CAudioPlayer::build_table() {
    table_.clear();
    for (int i = 0; i < kNotifications; ++i) {
        std::uint32_t offset = static_cast<std::uint32_t>(i) * 640;
        if (fmt_.codec == kAudioRawPcm)
            offset = static_cast<std::uint32_t>(std::floor(i * (fmt_.rate / 25.0))) *
                     static_cast<std::uint32_t>(fmt_.channels) * 2;
        table_.push_back({offset, event_id_});
    }
}

void CAudioPlayer::SetVolume(std::uint8_t volume) {
    volume_ = std::min<std::int32_t>(volume, 100) * 100 - 10000;
    if (buffer_) buffer_->SetVolume(volume_);
}

std::uint8_t CAudioPlayer::Volume() {
    const std::int32_t v = buffer_ ? buffer_->GetVolume() : volume_;
    return static_cast<std::uint8_t>(std::lround((v + 10000) / 100.0));
}

void CAudioPlayer::StopPlay() {
    if (buffer_) buffer_->Stop();
    stopped_ = true;
}

std::int32_t CAudioPlayer::SetPositionUTC(FileTime date) {
    if (!rec_) return 0;
    play_time_ = date;
    write_pos_ = 0;
    stopped_ = false;
    return rec_->AudioPositionAtUTC(date);
}

std::int32_t CAudioPlayer::SetPosition(FileTime local_date) {
    if (!rec_) return 0;
    DateMs d = FileTimeToDate(local_date);
    if (zones_) d.date = zones_->LocalToUTC(d.date);
    play_time_ = DateToFileTime(d);
    write_pos_ = 0;
    stopped_ = false;
    return rec_->AudioPositionAt(local_date);
}

bool CAudioPlayer::to_next_segment() {
    const FileTime next = rec_->NextAudioSegment();
    if (next == -1) {
        if (stop_playback_) stop_playback_();
        return false;
    }
    if (rec_->AudioTimesUTC() == 1) SetPositionUTC(next);
    else SetPosition(next);
    return true;
}

void CAudioPlayer::Play() {
    if (!rec_ || !buffer_) return;
    // After StopPlay without a new position the buffer resumes where it
    // stopped, its content and a running end countdown kept.
    if (stopped_) {
        buffer_->Play(true);
        stopped_ = false;
        return;
    }
    refill_and_start();
}

void CAudioPlayer::refill_and_start() {
    countdown_ = -1;
    buffer_->Stop();
    buffer_->SetNotificationPositions(table_);
    const std::int32_t wanted = fmt_.rate * 2;
    std::vector<std::uint8_t> codes;
    for (int hop = 0;; ++hop) {
        if (fmt_.codec != kAudioRawPcm) decoder()->Reset();
        bool end = false;
        const std::int32_t got = rec_->ReadAudio(codes, wanted, end);
        if (got < 0) return;
        if (got == 0) {
            // No audio here: on to the next segment, whose audio fills the
            // buffer at once. Without one the buffer stays stopped.
            if (hop < kMaxEmptySegments && to_next_segment()) continue;
            return;
        }
        std::vector<std::int16_t> samples = decode_audio(fmt_, codes, dec_.get());
        if (got < wanted || end) countdown_ = kEndCountdown;
        samples.resize(buffer_bytes_ / 2);
        buffer_->WriteBuffer(0, {reinterpret_cast<const std::uint8_t*>(samples.data()), buffer_bytes_});
        break;
    }
    buffer_->SetCurrentPosition(0);
    write_pos_ = 0;
    // The notification at offset 0 comes at once, for the slice not yet played.
    skip_next_ = true;
    buffer_->Play(true);
    stopped_ = false;
}

void CAudioPlayer::Callback(std::int32_t event_id) {
    if (event_id != event_id_ || !buffer_ || !rec_) return;
    if (skip_next_) {
        skip_next_ = false;
        return;
    }
    play_time_ += kNotifyTicks;
    if (!stopped_ && next_frame_) next_frame_();

    std::int32_t slice = 0;  // sample frames of the slice behind the cursor
    for (std::size_t i = 0; i < table_.size(); ++i) {
        if (table_[i].offset != write_pos_) continue;
        const std::uint32_t end = i + 1 < table_.size() ? table_[i + 1].offset : buffer_bytes_;
        slice = static_cast<std::int32_t>((end - table_[i].offset) / 2 / static_cast<std::uint32_t>(fmt_.channels));
        break;
    }
    const std::size_t slice_samples = static_cast<std::size_t>(slice) * static_cast<std::size_t>(fmt_.channels);
    if (countdown_ >= 1) {
        // The slice behind the cursor has played: silence takes its place.
        // The device takes its bytes a period ahead of the notifications, so
        // the stop at the end of the countdown comes after it has taken the
        // start of the next slice, which must not be the audio of two
        // seconds before.
        if (slice > 0) write_slice(std::vector<std::int16_t>(slice_samples));
        // A notification that was on its way when the player stopped does not
        // end the track: the last one is left for after a resume.
        if (countdown_ > 1 || !stopped_) --countdown_;
        if (countdown_ == 0) {
            buffer_->Stop();
            countdown_ = -1;
            if (to_next_segment()) Play();
        }
        return;
    }
    if (slice == 0) {
        buffer_->Stop();
        return;
    }
    std::vector<std::uint8_t> codes;
    bool end = false;
    const std::int32_t got = rec_->ReadAudio(codes, slice, end);
    if (got < 0) return;
    std::vector<std::int16_t> samples;
    if (got > 0) samples = decode_audio(fmt_, codes, dec_.get());
    // The track ends: the buffer plays what it holds ahead, then this slice
    // (silent where no audio came), then the silence the countdown writes.
    if (got < slice || end) countdown_ = kEndCountdown;
    samples.resize(slice_samples);
    write_slice(samples);
}

void CAudioPlayer::write_slice(const std::vector<std::int16_t>& samples) {
    const auto bytes = static_cast<std::uint32_t>(samples.size() * 2);
    buffer_->WriteBuffer(write_pos_, {reinterpret_cast<const std::uint8_t*>(samples.data()), bytes});
    write_pos_ = (write_pos_ + bytes) % buffer_bytes_;
}

}  // namespace cvn::halvin
