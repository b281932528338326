// The control's audio objects over stand-in streamers, into SDL's disk
// output: G.711 from the main streamer is decoded even when a second
// streamer exists (raw PCM is told by the sample's source), raw PCM plays
// as it came, the kept copy and the format code are what the host reads.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <cvnkit/platform/variant.h>
#include <selvik.h>
#include <cvnkit/tarnel.h>
#include <testsupport.h>
#include <tone.h>

#include "AudioPipeline.h"
#include "fake_audio_streamer.h"
#include <cvnkit/sorbin.h>
#include "streamer_callbacks.h"

using namespace cvn::sorbin;
using cvn::testing::FakeAudioStreamer;

namespace {

// G.711 by the nearest of the 256 codes the decoder knows.
std::vector<std::uint8_t> g711_encode(const std::vector<std::int16_t>& pcm, int codec) {
    // Decoding each code once gives a table from code to sample value; encoding is then a search
    // of that table, which needs no encoder and works for either codec.
    cvn::selvik::CVN_Selvik* d = cvn::selvik::CreateSelvik(codec);
    std::vector<std::uint8_t> codes(256);
    for (int i = 0; i < 256; ++i) codes[i] = static_cast<std::uint8_t>(i);
    d->Decode(codes.data(), 256);
    // Copied out while the decoder still exists, since it is deleted before the search.
    const std::vector<std::int16_t> values(static_cast<std::int16_t*>(d->GetPCM()),
                                           static_cast<std::int16_t*>(d->GetPCM()) + 256);
    cvn::selvik::DeleteSelvik(d);
    std::vector<std::uint8_t> out;
    for (std::int16_t s : pcm) {
        int best = 0;
        // The differences are taken as int, so even the two ends of the 16-bit range do not
        // overflow. Of two equally near codes the lower one wins.
        for (int i = 1; i < 256; ++i)
            if (std::abs(values[i] - s) < std::abs(values[best] - s)) best = i;
        out.push_back(static_cast<std::uint8_t>(best));
    }
    return out;
}

// The pipeline with its sample handler: keep, then play.
struct Harness {
    AudioPipeline audio;
    cvn::platform::CriticalSection filterLock;
    // Static so that it can serve as a plain callback; the Harness comes back through the user
    // pointer and must outlive the installed handler.
    static void on_sample(void* user, void* data, int size, int ts) {
        auto* h = static_cast<Harness*>(user);
        h->audio.Keep(data, size, ts);
        h->audio.Play(data, size, h->filterLock);
    }
    // Lets the queue play out, then the control's stop steps.
    void finish(cvn::tarnel::CVN_Tarnel& source) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // The callbacks are cleared before Release, so that no sample can reach on_sample once the
        // audio objects are gone.
        audio.StopRenderer();
        ClearStreamerCallbacks(&source);
        audio.Release();
    }
};

// Calls `send(i)` every 20 ms for `count` packets.
template <class F>
void paced(int count, F send) {
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        send(i);
        // Each wake-up time is counted from the one before, not from the end of send, so the time
        // send takes does not add up: 60 packets last 1.2 s.
        next += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(next);
    }
}

}  // namespace

TEST(AudioPipeline, G711FromTheMainStreamerIsDecodedAlthoughASecondStreamerExists) {
    const struct {
        int codec;
        std::uint8_t pt;
    } rows[] = {{cvn::tarnel::TC_G711U, 0}, {cvn::tarnel::TC_G711A, 8}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.codec);
        cvn::testing::DiskAudioOutput out;
        FakeAudioStreamer main(row.codec, row.pt);
        Harness h;
        // A "belro" audio URL made a second streamer, which delivers nothing.
        h.audio.SetSecond(cvn::tarnel::CreateTarnel(cvn::tarnel::TB_BELRO_AUDIO, cvn::tarnel::TT_UDP_MULTICAST));
        ASSERT_NE(h.audio.second(), nullptr);
        ASSERT_TRUE(h.audio.Build(&main, false, false, h.filterLock));
        ASSERT_TRUE(h.audio.has_renderer());
        // The format must be the main streamer's codec; the second streamer's mere presence must
        // not turn it into raw PCM.
        EXPECT_EQ(h.audio.Format(), row.codec);
        h.audio.Install(&Harness::on_sample, &h);
        // 1.2 s at 8 kHz is 9600 codes, exactly the 60 packets of 160 that follow; a higher packet
        // count would read past the end.
        const auto codes = g711_encode(cvn::testing::sine_pcm16(1000, 8000, 1.2), row.codec);
        paced(60, [&](int i) {
            // The sequence number rises by one and the timestamp by 160, the samples in 20 ms at 8
            // kHz.
            auto p = cvn::testing::rtp_packet(row.pt, static_cast<std::uint16_t>(i), 160u * i,
                                              std::vector<std::uint8_t>(codes.begin() + 160 * i, codes.begin() + 160 * (i + 1)));
            cvn::testing::send_rtp(main, p);
        });
        h.finish(main);
        const auto pcm = out.samples();
        // Of the 9600 samples sent, 6000 must be played, which leaves room for losses at the start
        // and the end.
        ASSERT_GT(pcm.size(), 6000u);
        EXPECT_EQ(cvn::testing::strongest_tone(pcm, 8000, {440, 700, 1000, 1500}), 1000);
        EXPECT_GT(cvn::testing::median_tone_share(pcm, 8000, 1000), 0.5);
    }
}

TEST(AudioPipeline, RawPcmPlaysAsItCameAtItsOwnFormat) {
    cvn::testing::DiskAudioOutput out;
    FakeAudioStreamer belro(cvn::tarnel::TC_PCM, 0, 0);
    belro.SetPcmFormat(44100, 2, 2);
    Harness h;
    ASSERT_TRUE(h.audio.Build(&belro, false, false, h.filterLock));
    ASSERT_TRUE(h.audio.has_renderer());
    // 0xAA05 has its top bit set and is negative as a signed 16-bit value, so the comparison is
    // made unsigned.
    EXPECT_EQ(static_cast<std::uint16_t>(h.audio.Format()), 0xAA05);
    h.audio.Install(&Harness::on_sample, &h);
    const auto pcm = cvn::testing::sine_pcm16(700, 44100, 1.2, 2);
    // 20 ms datagrams of 882 stereo frames, split at an odd byte now and
    // then, as a PCM source's datagrams need not end on a frame.
    const std::size_t chunk = 882 * 2 * 2;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(pcm.data());
    paced(60, [&](int i) {
        std::vector<std::uint8_t> d(bytes + chunk * i, bytes + chunk * (i + 1));
        // Packets 3, 10, 17 and so on are split after 1001 bytes, which is 250 whole frames of 4
        // bytes and one byte more. If that odd byte were lost or played alone, all later samples
        // would be shifted and the tone would turn into noise.
        if (i % 7 == 3) {
            belro.deliver(nullptr, d.data(), 1001);
            belro.deliver(nullptr, d.data() + 1001, static_cast<int>(d.size()) - 1001);
        } else {
            belro.deliver(nullptr, d.data(), static_cast<int>(d.size()));
        }
    });
    h.finish(belro);
    const auto played = out.samples();
    // The samples of both channels are counted, so 44100 is half a second of the 1.2 s sent.
    ASSERT_GT(played.size(), 44100u);
    for (int channel : {0, 1})
        EXPECT_GT(cvn::testing::median_tone_share(cvn::testing::channel_of(played, channel, 2), 44100, 700), 0.5)
            << channel;
}

TEST(AudioPipeline, TheKeptCopyIsNoneBeforeAnySampleThenTheLastOne) {
    AudioPipeline audio;
    VARIANT v;
    // The variant and the timestamp start with recognisable values, to show that S_FALSE leaves
    // both untouched.
    v.vt = VT_I4;
    v.lVal = 1234;
    LONG ts = -7;
    EXPECT_EQ(audio.CopyLast(&v, &ts), S_FALSE);
    EXPECT_EQ(v.vt, VT_I4);
    EXPECT_EQ(v.lVal, 1234);
    EXPECT_EQ(ts, -7);
    EXPECT_EQ(audio.Format(), AF_UNKNOWN);

    // The second sample is the shorter one, so an upper bound of 2 shows that the array has the
    // last sample's size and holds nothing of the first.
    const std::uint8_t a[3] = {1, 2, 3}, b[2] = {9, 8};
    audio.Keep(a, 3, 40);
    audio.Keep(b, 2, 60);
    ASSERT_EQ(audio.CopyLast(&v, &ts), S_OK);
    ASSERT_EQ(v.vt, VT_ARRAY | VT_UI1);
    EXPECT_EQ(ts, 60);
    LONG lower = 0, upper = 0;
    SafeArrayGetLBound(v.parray, 1, &lower);
    SafeArrayGetUBound(v.parray, 1, &upper);
    // The array counts from 1, while the raw data pointer below still starts at index 0.
    EXPECT_EQ(lower, 1);
    EXPECT_EQ(upper, 2);
    void* data = nullptr;
    SafeArrayAccessData(v.parray, &data);
    EXPECT_EQ(static_cast<std::uint8_t*>(data)[0], 9);
    EXPECT_EQ(static_cast<std::uint8_t*>(data)[1], 8);
    // The access lock has to go before VariantClear, which cannot destroy a locked array.
    SafeArrayUnaccessData(v.parray);
    VariantClear(&v);
    EXPECT_EQ(audio.CopyLast(nullptr, nullptr), E_POINTER);
}

TEST(AudioPipeline, MutedWithoutFiltersTheSampleIsNotDecoded) {
    cvn::testing::DiskAudioOutput out;
    FakeAudioStreamer main(cvn::tarnel::TC_G711U);
    Harness h;
    ASSERT_TRUE(h.audio.Build(&main, false, false, h.filterLock));
    EXPECT_TRUE(h.audio.WantsDecode(h.filterLock));
    h.audio.SetMute(true);
    EXPECT_FALSE(h.audio.WantsDecode(h.filterLock));
    // A filter that does nothing: its presence in the chain is all that counts here.
    struct Tap : cvn::wendal::CVN_AudioFilter {
        int Initialize(const cvn::AUDIOINFO&) override { return 0; }
        int Transform(std::int16_t*, int) override { return 0; }
        int SetFilterProps(const void*, int) override { return 0; }
    } tap;
    h.audio.chain().AddFilter(&tap);
    // Still muted, yet a filter needs decoded samples, so decoding is wanted again.
    EXPECT_TRUE(h.audio.WantsDecode(h.filterLock));
    // With the filter removed and the sound back on, switching playback off is the only reason
    // left not to decode.
    h.audio.chain().RemoveFilter(&tap);
    h.audio.SetMute(false);
    h.audio.SetPlayback(false);
    EXPECT_FALSE(h.audio.WantsDecode(h.filterLock));
    ClearStreamerCallbacks(&main);
    h.audio.Release();
}
