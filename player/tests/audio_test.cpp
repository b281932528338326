// CAudioPlayer over the ring sound buffer with no device: the test pulls
// the bytes (Render) and runs the posted notifications itself, as the UI
// thread would.
#include "audioplayer.h"
#include "fakes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>

namespace cvn::halvin {
namespace {

using fakes::FakeRecording;

// Plays fake recordings through the audio player into a ring buffer and checks what is read,
// decoded, scheduled and heard. AudioRecording hands out code bytes, the player decodes them into
// the ring, and AudioRig::pull takes the sound out again. Rendering puts the notifications it
// passes into CallQueue, and running that queue makes the player refill the slice just played and
// advance its time. A playing test therefore sets a position, calls Play and then pulls, one pull
// for one notification step. The last tests put the same player under the core through ClockRig
// and follow the core's clock.
constexpr FileTime kStart = 133'000'000'000'000'000LL;  // some day in 2022, UTC
constexpr FileTime kMs = kTicksPerMs;

// Posted calls queue up here until the test runs them.
struct CallQueue {
    std::deque<std::function<void()>> calls;
    // The returned functor captures this, so the queue has to stay at one address and outlive
    // whatever posts through it.
    Poster poster() {
        return [this](std::function<void()> c) { calls.push_back(std::move(c)); };
    }
    int run() {
        int n = 0;
        // Each call is moved out and popped before it runs, so a call that posts again merely
        // appends to the deque. The loop goes on until the queue is empty, so such late calls run
        // in the same pass and are included in the count.
        while (!calls.empty()) {
            auto c = std::move(calls.front());
            calls.pop_front();
            c();
            ++n;
        }
        return n;
    }
};

// Audio segments of code bytes, served as the recording object serves them:
// whole code words (whole groups of packed codes), `end` with the last.
struct AudioRecording : FakeRecording {
    struct Segment {
        FileTime start;
        std::vector<std::uint8_t> bytes;
    };
    // Format 0 is the plain 8-bit case, one byte per code at 8000 Hz. Tests that leave it alone
    // can read byte counts as code counts: 8000 bytes are one second.
    std::uint16_t format = 0;
    // Has to be in ascending order of start, because the position search keeps the last segment it
    // finds at or before the date.
    std::vector<Segment> segments;
    // Index of the segment being read, or -1 when no position is set or the date lies before the
    // first segment. With -1, NextAudioSegment answers with segment 0.
    int seg = -1;
    std::size_t pos = 0;  // bytes
    std::vector<std::int32_t> wanted;  // ReadAudio calls
    std::vector<FileTime> positioned;
    // Dates that came in through AudioPositionAt. That method forwards to AudioPositionAtUTC, so
    // they turn up in positioned as well.
    std::vector<FileTime> positioned_local;
    std::int32_t times_utc = 1;

    AudioRecording() {
        audio = true;
        // 200 frames 40 ms apart reach 7.96 s, which outlasts the five seconds of audio the clock
        // tests use.
        dates = fakes::even_dates(kStart, 200, 40);
    }
    // This can be a fraction, since eight 5-bit codes share five bytes. Callers multiply whole
    // word counts by it and truncate the result to bytes.
    double word_bytes() const { return audio_format_facts(format).code_bytes; }
    std::uint16_t AudioFormat() override { return format; }
    std::int32_t AudioPositionAtUTC(FileTime date) override {
        positioned.push_back(date);
        seg = -1;
        for (std::size_t i = 0; i < segments.size(); ++i)
            if (segments[i].start <= date) seg = static_cast<int>(i);
        if (seg < 0) return -1;
        // Eight words per millisecond is the 8000 Hz rate. A date 1000 ms into a segment gives
        // 8000 words, which is byte 8000 in format 0. Formats with other rates are positioned at
        // the segment start here, where the offset is 0 whatever the factor.
        const auto words = static_cast<std::size_t>((date - segments[std::size_t(seg)].start) / kMs * 8);
        // A date beyond the segment's last byte is held at its size, so the next read returns no
        // words and reports the end instead of running past the vector.
        pos = std::min(segments[std::size_t(seg)].bytes.size(), static_cast<std::size_t>(words * word_bytes()));
        return seg;
    }
    std::int32_t ReadAudio(std::vector<std::uint8_t>& codes, std::int32_t want, bool& end) override {
        wanted.push_back(want);
        codes.clear();
        end = false;
        if (seg < 0) return 0;
        const auto& b = segments[std::size_t(seg)].bytes;
        // The count is cut down to the whole words still left. With 160 bytes left in format 0, a
        // request for 320 returns 160.
        const auto words = std::min<std::size_t>(std::size_t(want), std::size_t((b.size() - pos) / word_bytes()));
        const auto bytes = static_cast<std::size_t>(words * word_bytes());
        codes.assign(b.begin() + std::ptrdiff_t(pos), b.begin() + std::ptrdiff_t(pos + bytes));
        pos += bytes;
        // A read that takes exactly the last byte already reports the end; the caller need not
        // make an empty read to find out. Bytes of a part word at the tail stay unread and keep
        // this false.
        end = pos >= b.size();
        return static_cast<std::int32_t>(words);
    }
    // The date is compared with the segment starts unconverted. A test with local times therefore
    // writes its segment starts in local time too.
    std::int32_t AudioPositionAt(FileTime local) override {
        positioned_local.push_back(local);
        return AudioPositionAtUTC(local);
    }
    std::int32_t AudioTimesUTC() override { return times_utc; }
    FileTime NextAudioSegment() override {
        return seg + 1 < int(segments.size()) ? segments[std::size_t(seg + 1)].start : -1;
    }
};

// Each code word decodes to itself: the samples show the unpacking.
struct EchoDec : IAudioDec {
    int resets = 0;
    bool SetCodec(std::uint8_t) override { return true; }
    void Reset() override { ++resets; }
    // Copies up to the shorter of the two spans, so the output shows directly which codes the
    // unpacking produced and in which order.
    bool DecodeCodes(std::span<const std::uint8_t> codes, std::span<std::int16_t> samples) override {
        for (std::size_t i = 0; i < samples.size() && i < codes.size(); ++i) samples[i] = codes[i];
        return true;
    }
};

// A player over a ring buffer, the events counted.
struct AudioRig {
    CallQueue queue;
    // Observers of objects the player owns. They stay usable while the player lives, even after
    // ClockRig has moved the player into the core.
    RingSoundBuffer* ring = nullptr;
    EchoDec* dec = nullptr;
    int next_frames = 0, stop_playbacks = 0;
    std::unique_ptr<CAudioPlayer> player;

    // The factories capture this, so a rig must not be copied or moved once built. The recording
    // is held by address and has to outlive the rig. By the end of the constructor the ring exists
    // with the size the recording's format asks for.
    explicit AudioRig(IRecording& rec, TimeZones* zones = nullptr) {
        player = std::make_unique<CAudioPlayer>(
            [this](NotifySink sink) {
                auto r = std::make_unique<RingSoundBuffer>(queue.poster(), std::move(sink));
                ring = r.get();
                return r;
            },
            zones,
            [this] {
                auto d = std::make_unique<EchoDec>();
                dec = d.get();
                return d;
            });
        player->SetEvents([this] { ++next_frames; }, [this] { ++stop_playbacks; });
        player->RecDSC(&rec);
        EXPECT_TRUE(player->Initialize());
    }
    // Plays `bytes` of the buffer and runs the notifications they raise.
    std::vector<std::int16_t> pull(std::size_t bytes) {
        // The byte count should be even, as samples are 16 bits. The sound is rendered completely
        // before the queue runs, so refills caused by this pull show up in later pulls and not in
        // the returned samples. At 8000 Hz mono, 640 bytes are 320 samples or 40 ms.
        std::vector<std::int16_t> out(bytes / 2);
        ring->Render(reinterpret_cast<std::uint8_t*>(out.data()), bytes);
        queue.run();
        return out;
    }
};

// Packs bytes per sample minus one from bit 9, channels minus one from bit 11 and the rate code
// from bit 13. For pcm_format(2, 2, 5) these fields are 0x200, 0x800 and 0xA000, set on top of
// kAudioRawPcm.
std::uint16_t pcm_format(int bytes, int channels, int rate_code) {
    return static_cast<std::uint16_t>(kAudioRawPcm | (bytes - 1) << 9 | (channels - 1) << 11 | rate_code << 13);
}

// Steps by 7 modulo 256, giving 1, 8, 15 and so on. As 7 is odd, no value repeats within 256
// consecutive bytes, so a shifted read would show.
std::vector<std::uint8_t> ramp_bytes(std::size_t n) {
    std::vector<std::uint8_t> b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return b;
}

// The buffer holds two seconds of 16-bit output cut into 50 slices of 40 ms. For 44100 Hz stereo
// that is 44100 * 4 * 2 = 352800 bytes, 7056 per slice and 1764 frames. Packed codes and 8-bit PCM
// are widened to 16 bits, so at 8000 Hz mono they all share 32000 and 640.
TEST(AudioPlayer, BufferAndNotificationTableFollowTheAudioFormat) {
    struct Row {
        const char* name;
        std::uint16_t format;
        std::uint32_t buffer_bytes;
        std::uint32_t step;          // bytes between two notifications
        std::int32_t slice_frames;   // code words read per notification
    };
    const Row rows[] = {
        {"8-bit codes", 0, 32000, 640, 320},
        {"4-bit codes", 1, 32000, 640, 320},
        {"5-bit codes", 3 | 0x100, 32000, 640, 320},
        {"PCM 16-bit stereo 44100 Hz", pcm_format(2, 2, 5), 352800, 7056, 1764},
        {"PCM 16-bit mono 11025 Hz", pcm_format(2, 1, 3), 44100, 882, 441},
        {"PCM 8-bit mono 8000 Hz", pcm_format(1, 1, 0), 32000, 640, 320},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        AudioRecording rec;
        rec.format = row.format;
        const auto f = audio_format_facts(row.format);
        // Three seconds of codes, so neither the two-second first read nor the slice after it
        // comes up short and starts the end countdown.
        rec.segments = {{kStart, ramp_bytes(static_cast<std::size_t>(f.rate * 3 * f.code_bytes))}};
        AudioRig rig(rec);
        EXPECT_EQ(rig.player->buffer_bytes(), row.buffer_bytes);
        EXPECT_EQ(rig.ring->Size(), row.buffer_bytes);
        const auto& table = rig.player->notification_table();
        ASSERT_EQ(table.size(), 50u);
        for (std::size_t i = 0; i < table.size(); ++i) {
            EXPECT_EQ(table[i].offset, i * row.step);
            EXPECT_EQ(table[i].event_id, rig.player->event_id());
        }
        ASSERT_EQ(rig.player->SetPositionUTC(kStart), 0);
        rig.player->Play();
        ASSERT_EQ(rec.wanted.size(), 1u);
        EXPECT_EQ(rec.wanted[0], f.rate * 2);  // two seconds
        rig.pull(row.step);  // offset 0 (skipped), then 1 slice played
        EXPECT_EQ(rig.next_frames, 0);
        rig.pull(row.step);
        EXPECT_EQ(rig.next_frames, 1);
        ASSERT_EQ(rec.wanted.size(), 2u);
        EXPECT_EQ(rec.wanted[1], row.slice_frames);
        // The second pull passed the offset at the end of slice 0, so slice 0 was refilled and the
        // next write goes to slice 1. The cursor is by then at the end of slice 1, ahead of the
        // write position.
        EXPECT_EQ(rig.player->write_position(), row.step);
        EXPECT_EQ(rig.player->PlayTime(), kStart + 40 * kMs);
    }
}

TEST(AudioPlayer, AShortStereoReadFillsTwoSecondsOfBothChannels) {
    AudioRecording rec;
    rec.format = pcm_format(2, 2, 0);  // 16-bit stereo 8000 Hz
    // 4000 frames of two samples. The values run from 1000 to 8999, so none of them can be
    // mistaken for the silence expected behind them.
    std::vector<std::int16_t> pcm(4000 * 2);  // half a second
    for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::int16_t>(1000 + i);
    std::vector<std::uint8_t> bytes(pcm.size() * 2);
    std::memcpy(bytes.data(), pcm.data(), bytes.size());
    rec.segments = {{kStart, bytes}};
    AudioRig rig(rec);
    // A stale buffer: whatever the short read does not cover must be silent.
    std::vector<std::uint8_t> stale(rig.ring->Size(), 0x55);
    rig.ring->WriteBuffer(0, stale);
    rig.player->SetPositionUTC(kStart);
    rig.player->Play();
    // The first read asked for 16000 frames and got 4000, so the countdown starts in Play itself,
    // before any notification has run.
    EXPECT_EQ(rig.player->end_countdown(), 50);
    // The whole ring comes out in one Render call, before any notification can overwrite a slice.
    // The result is exactly what Play wrote: 16000 bytes of sound and 48000 of silence.
    const auto out = rig.pull(rig.ring->Size());
    ASSERT_EQ(out.size(), 8000u * 2 * 2);
    EXPECT_TRUE(std::equal(pcm.begin(), pcm.end(), out.begin()));
    EXPECT_TRUE(std::all_of(out.begin() + std::ptrdiff_t(pcm.size()), out.end(), [](std::int16_t s) { return s == 0; }));
}

// After a short read the ring still holds up to two seconds of sound, which is 50 notifications.
// The player lets these pass without reading, still stepping the frames, and then either jumps to
// the next segment or reports the stop.
TEST(AudioPlayer, AShortReadAtTheEndPlaysFiftyMoreNotificationsThenMovesOnOrStops) {
    for (const bool next_segment : {false, true}) {
        SCOPED_TRACE(next_segment ? "with a next segment" : "without");
        AudioRecording rec;
        rec.format = 0;
        // 2.5 s: the first read fills the buffer, a slice read comes up short.
        rec.segments = {{kStart, ramp_bytes(20000)}};
        const FileTime second = kStart + 10'000 * kMs;
        if (next_segment) rec.segments.push_back({second, ramp_bytes(8000)});
        AudioRig rig(rec);
        rig.player->SetPositionUTC(kStart);
        rig.player->Play();
        EXPECT_EQ(rig.player->end_countdown(), -1);
        int notifications = 0;
        // A countdown of -1 means the end has not been met. The bound of 200 keeps a player that
        // never meets it from hanging the test.
        while (rig.player->end_countdown() == -1 && notifications < 200) {
            rig.pull(640);
            ++notifications;
        }
        // 16000 codes at first, 4000 more in slices of 320: the 13th slice is short.
        EXPECT_EQ(rig.next_frames, 13);
        const int reads = static_cast<int>(rec.wanted.size());
        const int frames_before = rig.next_frames;
        for (int i = 0; i < 50; ++i) rig.pull(640);
        EXPECT_EQ(rig.next_frames, frames_before + 50);
        if (next_segment) {
            EXPECT_EQ(rig.stop_playbacks, 0);
            ASSERT_EQ(rec.positioned.back(), second);
            // The clock jumps over the silence between the segments, from about 2.5 s straight to
            // 10 s.
            EXPECT_EQ(rig.player->PlayTime(), second);
            // The new segment fills the whole buffer at once.
            ASSERT_EQ(static_cast<int>(rec.wanted.size()), reads + 1);
            EXPECT_EQ(rec.wanted.back(), 16000);
            EXPECT_TRUE(rig.ring->playing());
        } else {
            EXPECT_EQ(rig.stop_playbacks, 1);
            EXPECT_EQ(static_cast<int>(rec.wanted.size()), reads);  // no refill in the countdown
            EXPECT_FALSE(rig.ring->playing());
        }
    }
}

// The player's scale is 0 to 100 percent and the buffer's is -10000 to 0, so one percent is 100
// units: 1 gives (1 - 100) * 100 = -9900. Values above 100 are held at full volume.
TEST(AudioPlayer, VolumeIsHundredthsOfADecibelBelowFull) {
    AudioRecording rec;
    rec.segments = {{kStart, ramp_bytes(100)}};
    AudioRig rig(rec);
    const struct {
        std::uint8_t let;
        std::int32_t buffer;
    } lets[] = {{50, -5000}, {100, 0}, {0, -10000}, {1, -9900}, {200, 0}};
    for (const auto& r : lets) {
        rig.player->SetVolume(r.let);
        // The cast makes the failure message print a number; an unsigned 8-bit value would be
        // streamed as a character.
        EXPECT_EQ(rig.ring->GetVolume(), r.buffer) << int(r.let);
    }
    const struct {
        std::int32_t buffer;
        std::uint8_t get;
    } gets[] = {{-10000, 0}, {-5000, 50}, {-4951, 50}, {-4949, 51}, {0, 100}};
    // The volume is set on the buffer behind the player's back, so Volume has to read it from
    // there. It rounds to the nearest percent: -4951 is 50.49 and gives 50, -4949 is 50.51 and
    // gives 51.
    for (const auto& r : gets) {
        rig.ring->SetVolume(r.buffer);
        EXPECT_EQ(rig.player->Volume(), r.get) << r.buffer;
    }
}

// StopPlay leaves the ring and its cursor as they are, so a plain Play goes on from there. A new
// position makes the buffered sound obsolete: the next Play resets the decoder, reads two seconds
// and starts at offset 0.
TEST(AudioPlayer, PlayAfterStopPlayResumesWithoutRereadingAndAfterAPositionRefills) {
    AudioRecording rec;
    rec.segments = {{kStart, ramp_bytes(40000)}};
    AudioRig rig(rec);
    rig.player->SetPositionUTC(kStart);
    rig.player->Play();
    for (int i = 0; i < 5; ++i) rig.pull(640);
    const auto reads = rec.wanted.size();
    const auto cursor = rig.ring->CurrentPosition();
    rig.player->StopPlay();
    EXPECT_FALSE(rig.ring->playing());
    rig.player->Play();
    EXPECT_EQ(rec.wanted.size(), reads);
    EXPECT_EQ(rig.ring->CurrentPosition(), cursor);
    EXPECT_TRUE(rig.ring->playing());
    rig.player->StopPlay();
    rig.player->SetPositionUTC(kStart + 1000 * kMs);
    // Taken after the seek and before Play, so the one extra reset counted below belongs to Play.
    const int resets = rig.dec->resets;
    rig.player->Play();
    ASSERT_EQ(rec.wanted.size(), reads + 1);
    EXPECT_EQ(rec.wanted.back(), 16000);
    EXPECT_EQ(rig.ring->CurrentPosition(), 0u);
    EXPECT_EQ(rig.dec->resets, resets + 1);
    EXPECT_EQ(rig.player->PlayTime(), kStart + 1000 * kMs);
}

// A notification can be queued before a seek and run after it. Were it acted on, the new play
// would step its time by 40 ms and overwrite a slice not yet heard.
TEST(AudioPlayer, ANotificationOnItsWayWhenANewPositionStartsIsDropped) {
    AudioRecording rec;
    rec.segments = {{kStart, ramp_bytes(40000)}};
    AudioRig rig(rec);
    rig.player->SetPositionUTC(kStart);
    rig.player->Play();
    rig.pull(640);
    rig.pull(640);
    ASSERT_EQ(rig.next_frames, 1);
    // The device passes the next offset; before its call runs, a seek.
    std::vector<std::uint8_t> out(640);
    // Render is called directly instead of through pull, which would run the queue at once and
    // leave no call pending across the seek.
    rig.ring->Render(out.data(), out.size());
    ASSERT_EQ(rig.queue.calls.size(), 1u);
    rig.player->StopPlay();
    rig.player->SetPositionUTC(kStart + 1000 * kMs);
    rig.player->Play();
    rig.queue.run();  // the old play's call: dropped
    EXPECT_EQ(rig.next_frames, 1);
    EXPECT_EQ(rig.player->PlayTime(), kStart + 1000 * kMs);
    rig.pull(640);  // offset 0 of the new start: skipped
    EXPECT_EQ(rig.player->PlayTime(), kStart + 1000 * kMs);
    EXPECT_EQ(rig.player->write_position(), 0u);
    rig.pull(640);
    EXPECT_EQ(rig.next_frames, 2);
    EXPECT_EQ(rig.player->PlayTime(), kStart + 1040 * kMs);
    EXPECT_EQ(rig.player->write_position(), 640u);
}

TEST(AudioPlayer, LocalSegmentTimesArePlayedAtTheirUTCDatesTheMillisecondsKept) {
    TimeZones zones;
    TimeZoneRecord cet;
    cet.standard_name = "W. Europe Standard Time";
    cet.Bias = -60;  // UTC+1, no daylight rules
    zones.set_current(cet);
    AudioRecording rec;
    rec.times_utc = 0;
    const FileTime local_second = kStart + 3'600'250 * kMs;  // one hour and 250 ms on, local
    rec.segments = {{kStart, ramp_bytes(800)}, {local_second, ramp_bytes(800)}};
    AudioRig rig(rec, &zones);
    // Local time minus one hour is kStart. The answer 0 is the index of the first segment, as the
    // second one starts 250 ms after the date asked for.
    EXPECT_EQ(rig.player->SetPosition(kStart + 3'600'000 * kMs), 0);
    EXPECT_EQ(rig.player->PlayTime(), kStart);
    rig.player->SetPositionUTC(kStart);
    rig.player->Play();
    // The 800 bytes are 100 ms, so Play meets the end at once. One pull covers the skipped
    // notification and fifty the countdown.
    for (int i = 0; i < 51; ++i) rig.pull(640);
    // The end of the first segment: the second one, by its local time.
    ASSERT_FALSE(rec.positioned_local.empty());
    EXPECT_EQ(rec.positioned_local.back(), local_second);
    EXPECT_EQ(rig.player->PlayTime(), kStart + 250 * kMs);
}

TEST(AudioPlayer, CodesAreUnpackedInWholeGroupsInTheFormatsBitOrder) {
    struct Row {
        const char* name;
        std::uint16_t format;
        std::vector<std::uint8_t> bytes;
        std::vector<std::int16_t> samples;
    };
    // In these rows 0x100 selects the most significant bits first. The byte 0x12 in 4-bit codes
    // then gives 1, 2, and without the bit 2, 1. LSB-first groups count from the low end of the
    // first byte: 0x77 yields 7, 6 and the low bits of the next code. 8-bit PCM is unsigned around
    // 128, so 0 becomes -32768 and 255 becomes 127 * 256.
    const Row rows[] = {
        {"8-bit", 0, {0x12, 0xfe}, {0x12, 0xfe}},
        {"4-bit MSB first", 1 | 0x100, {0x12, 0xab}, {1, 2, 0xa, 0xb}},
        {"4-bit LSB first", 1, {0x12, 0xab}, {2, 1, 0xb, 0xa}},
        {"2-bit MSB first", 4 | 0x100, {0b11100100}, {3, 2, 1, 0}},
        {"2-bit LSB first", 4, {0b11100100}, {0, 1, 2, 3}},
        // 0x053977 = 000 001 010 011 100 101 110 111
        {"3-bit MSB first", 2 | 0x100, {0x05, 0x39, 0x77}, {0, 1, 2, 3, 4, 5, 6, 7}},
        {"3-bit LSB first", 2, {0x77, 0x39, 0x05}, {7, 6, 5, 4, 3, 2, 1, 0}},
        // A part group at the end (7 bytes: 2 groups and 1 byte) is not read.
        {"3-bit, a part group", 2 | 0x100, {0x05, 0x39, 0x77, 0x05, 0x39, 0x77, 0xff},
         {0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7}},
        // 00001 00010 00011 00100 00101 00110 00111 01000
        {"5-bit MSB first", 3 | 0x100, {0x08, 0x86, 0x42, 0x98, 0xe8}, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"5-bit, a part group only", 3 | 0x100, {0x08, 0x86, 0x42, 0x98}, {}},
        {"PCM 8-bit", pcm_format(1, 1, 0), {0, 128, 255}, {-32768, 0, 127 * 256}},
        {"PCM 16-bit", pcm_format(2, 1, 0), {0x34, 0x12, 0xff, 0xff, 0x01}, {0x1234, -1}},
        {"PCM 24-bit keeps the high 16 bits", pcm_format(3, 1, 0), {0x99, 0x34, 0x12, 0x00, 0x00, 0x80},
         {0x1234, -32768}},
        {"PCM 32-bit keeps the high 16 bits", pcm_format(4, 1, 0), {0x11, 0x22, 0x34, 0x12, 0xff, 0xff, 0xfe, 0xff},
         {0x1234, -2}},
        {"PCM 16-bit stereo, whole frames", pcm_format(2, 2, 0), {1, 0, 2, 0, 3, 0}, {1, 2}},
    };
    for (const Row& row : rows) {
        EchoDec dec;
        // An exact-size copy: reading past the bytes is seen by the sanitizers.
        const auto bytes = std::make_unique<std::uint8_t[]>(row.bytes.size());
        std::memcpy(bytes.get(), row.bytes.data(), row.bytes.size());
        EXPECT_EQ(decode_audio(audio_format_facts(row.format), {bytes.get(), row.bytes.size()}, &dec), row.samples)
            << row.name;
    }
}

TEST(AudioPlayer, TheRingPostsEachNotificationOnceInCursorOrderAndAppliesTheGain) {
    CallQueue queue;
    std::vector<std::int32_t> ids;
    RingSoundBuffer ring(queue.poster(), [&](std::int32_t id) { ids.push_back(id); });
    ASSERT_TRUE(ring.Create(8000, 1, 1000));
    // The ring is 1000 bytes long, so offset 2000 lies outside it and id 9 must never be posted.
    ring.SetNotificationPositions({{0, 1}, {300, 2}, {600, 3}, {2000, 9}});
    std::vector<std::int16_t> data(500, 1000);
    ring.WriteBuffer(0, {reinterpret_cast<const std::uint8_t*>(data.data()), 1000});
    std::vector<std::int16_t> out(350);
    // Each call writes from the front of out again, so out[0] is the first sample of the latest
    // render. Samples beyond that render keep older values.
    auto render = [&](std::size_t bytes) {
        ring.Render(reinterpret_cast<std::uint8_t*>(out.data()), bytes);
        queue.run();
    };
    render(100);  // stopped: silence, nothing posted
    EXPECT_TRUE(ids.empty());
    EXPECT_EQ(out[0], 0);
    ring.Play(true);
    ring.SetCurrentPosition(500);
    render(700);  // 500..1000, wraps, 0..200: offsets 600 and 0
    EXPECT_EQ(ids, (std::vector<std::int32_t>{3, 1}));
    ids.clear();
    ring.SetVolume(-2000);  // -20 dB: a tenth
    render(200);            // 200..400: offset 300
    EXPECT_EQ(ids, (std::vector<std::int32_t>{2}));
    EXPECT_EQ(out[0], 100);
    ring.SetVolume(kVolumeMin);
    render(100);
    EXPECT_EQ(out[0], 0);
    // Not looping: the buffer plays to its end and stops.
    ring.SetVolume(0);
    ring.Stop();
    // With 100 bytes left, the 200-byte render gets 50 samples of sound and then silence. This is
    // why out[50] is the first zero.
    ring.SetCurrentPosition(900);
    ring.Play(false);
    render(200);
    EXPECT_EQ(out[0], 1000);
    EXPECT_EQ(out[50], 0);
    EXPECT_FALSE(ring.playing());
}

// ----------------------------------------------------------------- the clock

// The core over a player whose ring the test pulls.
struct ClockRig {
    fakes::Rig rig;
    AudioRecording* rec = nullptr;
    // Kept after its player has moved to the core, because the ring pointer and the queue that the
    // ring posts into still live here. It is on the heap so that its captured this stays valid.
    std::unique_ptr<AudioRig> audio;

    ClockRig() {
        auto r = std::make_unique<AudioRecording>();
        // Five seconds in format 0, longer than the 1.2 s of notifications the clock test pulls.
        r->segments = {{kStart, ramp_bytes(40000)}};
        rec = r.get();
        rig.audio = [this](IRecording& recording) -> std::unique_ptr<IAudioPlayer> {
            audio = std::make_unique<AudioRig>(recording);
            // The core installs its own events: the rig's counters go.
            return std::move(audio->player);
        };
        EXPECT_TRUE(rig.open(std::move(r)));
    }
};

// With audio the core starts no timer: each notification after the first moves its clock one 40 ms
// slice, whatever time really passes. A frame interval of 40 ms makes the shown index go up by one
// each time.
TEST(AudioPlayer, TheAudioDrivesThePlayClockFortyMillisecondsANotification) {
    ClockRig c;
    ASSERT_TRUE(c.rig.core->has_audio());
    EXPECT_TRUE(c.rig.view.enabled[Button::Vol]);
    c.rig.core->PlayerButtonClick(Button::Play);
    EXPECT_FALSE(c.rig.timer.on);  // no play timer: the sound paces the clock
    c.audio->pull(640);            // the first notification is skipped
    EXPECT_EQ(c.rig.core->clock().DateTime, kStart);
    for (int i = 1; i <= 30; ++i) {
        c.audio->pull(640);
        EXPECT_EQ(c.rig.core->clock().DateTime, kStart + i * 40 * kMs);
        // Frames every 40 ms: notification i shows frame i + 1.
        EXPECT_EQ(c.rig.core->shown_index(), i + 1);
    }
}

TEST(AudioPlayer, TheEndOfTheAudioStopsThePlayerWithoutRewinding) {
    ClockRig c;
    // Replaced after the opening and before Play, so playback reads the short segment. Its first
    // read is short and the countdown begins at once.
    c.rec->segments = {{kStart, ramp_bytes(800)}};  // 100 ms
    c.rig.core->PlayerButtonClick(Button::Play);
    // One skipped notification and fifty countdown steps bring frame 1 to frame 51. The last pull
    // comes after the stop and must change nothing.
    for (int i = 0; i < 52; ++i) c.audio->pull(640);
    EXPECT_TRUE(c.rig.view.enabled[Button::Play]);
    EXPECT_FALSE(c.rig.view.enabled[Button::Pause]);
    EXPECT_EQ(c.rig.core->shown_index(), 51);  // not rewound to frame 1
}

TEST(AudioPlayer, TheCorePositionsTheAudioWithUTCDates) {
    ClockRig c;
    // Frame 26 is 25 intervals of 40 ms after the first, so the audio is expected at 1000 ms. Play
    // and GoToDateUTC have to pass their dates on in the same way.
    c.rig.core->SetFrame(26, true, true, false);  // one second in
    EXPECT_EQ(c.rec->positioned.back(), kStart + 1000 * kMs);
    c.rig.core->PlayerButtonClick(Button::Play);
    EXPECT_EQ(c.rec->positioned.back(), kStart + 1000 * kMs);
    c.rig.core->GoToDateUTC(kStart + 2000 * kMs);
    EXPECT_EQ(c.rec->positioned.back(), kStart + 2000 * kMs);
}

}  // namespace
}  // namespace cvn::halvin
