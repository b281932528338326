// The recording's audio as the player reads it: the first two bytes are the
// audio format descriptor (little-endian), the rest one segment of code
// bytes. They are decoded as they are, then played through the ring buffer
// for a few seconds of notifications, the reads cut at arbitrary sizes.
#include "audioplayer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

using namespace cvn::halvin;

namespace {

struct FuzzRecording final : IRecording {
    std::vector<std::uint8_t> bytes;
    std::size_t pos = 0;
    std::uint16_t format = 0;
    std::size_t cut = 1;  // reads come in multiples of this many bytes at most

    std::int32_t FrameCount() override { return 1; }
    bool HasAudio() override { return true; }
    std::uint8_t VideoCodec() override { return kRecH264; }
    bool HasTexts() override { return false; }
    std::int32_t KeyFrameOf(std::int32_t) override { return 1; }
    FrameFacts GetFrame(std::int32_t, std::vector<std::uint8_t>& b) override {
        b.clear();
        return {};
    }
    FrameFacts GetFrameInfo(std::int32_t) override { return {}; }
    std::int32_t FrameAtUTCDate(FileTime&, bool) override { return 1; }
    std::int32_t FrameAtDate(DateValue, bool) override { return 1; }
    void Close() override {}
    std::uint16_t AudioFormat() override { return format; }
    std::int32_t AudioPositionAtUTC(FileTime) override {
        pos = 0;
        return 0;
    }
    // Any byte count for the words asked: the player must cope with part
    // groups and part frames.
    std::int32_t ReadAudio(std::vector<std::uint8_t>& codes, std::int32_t wanted, bool& end) override {
        const std::size_t n = std::min({bytes.size() - pos, std::size_t(wanted) * 5, cut * 97});
        codes.assign(bytes.begin() + std::ptrdiff_t(pos), bytes.begin() + std::ptrdiff_t(pos + n));
        pos += n;
        end = pos == bytes.size();
        return static_cast<std::int32_t>(n);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    FuzzRecording rec;
    rec.format = static_cast<std::uint16_t>(data[0] | data[1] << 8);
    rec.cut = 1 + data[2] % 64;
    rec.bytes.assign(data + 3, data + size);

    const AudioFormatFacts facts = audio_format_facts(rec.format);
    SelvikAudioDec dec;
    dec.SetCodec(facts.codec);
    (void)decode_audio(facts, rec.bytes, &dec);

    std::deque<std::function<void()>> queue;
    RingSoundBuffer* ring = nullptr;
    CAudioPlayer player(
        [&](NotifySink sink) {
            auto r = std::make_unique<RingSoundBuffer>(
                [&](std::function<void()> call) { queue.push_back(std::move(call)); }, std::move(sink));
            ring = r.get();
            return r;
        },
        nullptr);
    player.RecDSC(&rec);
    if (!player.Initialize()) return 0;
    player.SetPositionUTC(0);
    player.Play();
    const std::uint32_t step = player.notification_table().at(1).offset;
    std::vector<std::uint8_t> out(step);
    for (int i = 0; i < 120; ++i) {
        ring->Render(out.data(), out.size());
        while (!queue.empty()) {
            auto call = std::move(queue.front());
            queue.pop_front();
            call();
        }
    }
    return 0;
}
