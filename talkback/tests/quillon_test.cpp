// The talk-back encoder: every 16-bit input against ffmpeg's pcm_mulaw
// encoding of the same samples, the frame carrying between calls, the size
// query and the refusals of bad arguments.
#include <gtest/gtest.h>

#include <cvnkit/quillon.h>

#include "USC_Encoder.h"
#include "testsupport.h"
#include "tone.h"

#include <algorithm>

#include <cstdint>
#include <memory>
#include <vector>

using namespace cvn::quillon;

namespace {

// Hands the release to DeleteQuillon, so that an object made by the library's factory is also
// destroyed by the library.
struct EncoderDeleter {
    void operator()(CVN_Quillon* e) const { DeleteQuillon(e); }
};
using Encoder = std::unique_ptr<CVN_Quillon, EncoderDeleter>;

// Passes 2 channels at 44100 Hz, while the factory test expects 1 channel at 8000 Hz to be
// reported afterwards; only the width is meant to matter. A failed creation is recorded without
// ending the test, and the returned pointer is then empty.
Encoder ready_encoder(int bits = 16) {
    Encoder e(CreateQuillon(ENC_G711_MULAW));
    EXPECT_TRUE(e);
    if (e) {
        EXPECT_EQ(e->Initialize({bits, 2, 44100}), 0);
    }
    return e;
}

// carried() is not part of the CVN_Quillon interface. The cast is unchecked and holds only while
// CreateQuillon returns a USC_Encoder.
int carried(const Encoder& e) { return static_cast<USC_Encoder*>(e.get())->carried(); }

// Writes the low byte first whatever the host's byte order, to match ffmpeg's s16le: the sample -2
// (0xFFFE) becomes FE FF.
std::vector<std::uint8_t> pcm_bytes(const std::vector<std::int16_t>& samples) {
    std::vector<std::uint8_t> out;
    for (std::int16_t s : samples) {
        out.push_back(static_cast<std::uint8_t>(s & 0xFF));
        out.push_back(static_cast<std::uint8_t>((s >> 8) & 0xFF));
    }
    return out;
}

}  // namespace

TEST(Quillon, EveryInputEncodesAsFfmpegPcmMulawDoes) {
    cvn::testing::TempDir dir;
    std::vector<std::int16_t> samples(65536);
    // Index i holds the sample i - 32768, so index 0 is -32768 and index 32768 is silence.
    for (int i = 0; i < 65536; ++i) samples[i] = static_cast<std::int16_t>(i - 32768);
    const std::vector<std::uint8_t> pcm = pcm_bytes(samples);
    cvn::testing::write_file(dir.file("all.s16"), std::string(pcm.begin(), pcm.end()));
    // Both files are raw, without headers, so the reference holds one code byte per sample at the
    // sample's own index.
    auto r = cvn::testing::run_command("ffmpeg -nostdin -v error -y -f s16le -ar 8000 -ac 1 -i " + dir.file("all.s16") +
                                       " -c:a pcm_mulaw -f mulaw " + dir.file("all.ul"));
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string reference = cvn::testing::read_file(dir.file("all.ul"));
    ASSERT_EQ(reference.size(), 65536u);

    // Padded with silence to 820 whole frames, so that every sample is encoded.
    std::vector<std::uint8_t> padded = pcm;
    // The samples take 131072 bytes, which is 819.2 frames. Unpadded, the last 32 bytes (16
    // samples) would stay carried; 820 frames take 131200 bytes, so 64 zero samples are added.
    padded.resize(820 * 160, 0);
    Encoder e = ready_encoder();
    std::vector<std::uint8_t> out(820 * 80);
    int produced = -1;
    ASSERT_EQ(e->Encode(padded.data(), static_cast<int>(padded.size()), out.data(), &produced), 0);
    ASSERT_EQ(produced, 820 * 80);
    int mismatches = 0;
    // The codes of the 64 padding samples are left out, as the reference has none for them.
    for (int i = 0; i < 65536; ++i) {
        if (out[i] == static_cast<std::uint8_t>(reference[i])) continue;
        // Describes the first five mismatches and merely counts the rest.
        if (++mismatches <= 5)
            ADD_FAILURE() << "sample " << samples[i] << ": 0x" << std::hex << int(out[i]) << ", ffmpeg 0x"
                          << int(static_cast<std::uint8_t>(reference[i]));
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(Quillon, DigitalSilenceEncodesToFF) {
    // Zero is not below zero, so the table puts it on the positive side: 0xFF - 0, not the
    // negative side's 0x7F.
    EXPECT_EQ(linear_to_mulaw(0), 0xFF);
    Encoder e = ready_encoder();
    std::vector<std::uint8_t> pcm(160, 0), out(80, 0);
    int produced = 0;
    ASSERT_EQ(e->Encode(pcm.data(), 160, out.data(), &produced), 0);
    ASSERT_EQ(produced, 80);
    for (std::uint8_t c : out) EXPECT_EQ(c, 0xFF);
}

TEST(Quillon, FactoryAcceptsOnlyMulawAndReportsTheCodecFormat) {
    EXPECT_EQ(CreateQuillon(static_cast<_encodingformats>(1)), nullptr);
    EXPECT_EQ(CreateQuillon(static_cast<_encodingformats>(-1)), nullptr);
    // Deleting null must be accepted; the check is that the call returns.
    DeleteQuillon(static_cast<CVN_Quillon*>(nullptr));
    Encoder e = ready_encoder();
    EXPECT_EQ(e->GetEncFormat(), ENC_G711_MULAW);
    const cvn::audio::AU_PCMTYPE& f = e->GetPCMFormat();
    EXPECT_EQ(f.bitspersample, 16);
    EXPECT_EQ(f.channels, 1);
    EXPECT_EQ(f.samplerate, 8000);
}

// Calls in sequence on one encoder: bytes in, bytes out, bytes kept after.
TEST(Quillon, BytesThatDoNotFillAFrameAreCarriedIntoTheNextCall) {
    // With the bytes carried before added to in, out is 80 per whole 160 and kept is the
    // remainder: 150 + 330 = 480 gives three frames, 240 bytes out and 0 kept.
    struct Step {
        int in, out, kept;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"400 then 80", {{400, 160, 80}, {80, 80, 0}}},
        {"100 then 30", {{100, 0, 100}, {30, 0, 130}}},
        {"159 then 1", {{159, 0, 159}, {1, 80, 0}}},
        {"150 then 330", {{150, 0, 150}, {330, 240, 0}}},
        {"nothing", {{0, 0, 0}}},
        {"single bytes", {{1, 0, 1}, {1, 0, 2}, {158, 80, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Encoder e = ready_encoder();
        for (const Step& s : c.steps) {
            // The 0xAA fill lets the byte just after the produced ones show an overrun. For the
            // step of no bytes, in is empty and its data() may be null.
            std::vector<std::uint8_t> in(static_cast<std::size_t>(s.in), 0x11), out(4096, 0xAA);
            int produced = -1;
            ASSERT_EQ(e->Encode(in.data(), s.in, out.data(), &produced), 0);
            EXPECT_EQ(produced, s.out);
            EXPECT_EQ(carried(e), s.kept);
            EXPECT_EQ(out[static_cast<std::size_t>(s.out)], 0xAA) << "written past the produced bytes";
        }
    }
}

TEST(Quillon, CarriedSamplesKeepTheirOrderAcrossCalls) {
    const std::vector<std::uint8_t> pcm = pcm_bytes(cvn::testing::sine_pcm16(440, 8000, 0.1));
    Encoder whole = ready_encoder(), split = ready_encoder();
    std::vector<std::uint8_t> a(pcm.size()), b(pcm.size());
    int na = 0;
    ASSERT_EQ(whole->Encode(pcm.data(), static_cast<int>(pcm.size()), a.data(), &na), 0);
    int nb = 0;
    // The pieces run 1, 4, 13, 40, 121, 47 and so on, never above 317. Odd sizes cut samples in
    // half between calls. The order of the two updates matters: at moves on by the old piece
    // before the next is computed.
    for (std::size_t at = 0, piece = 1; at < pcm.size(); at += piece, piece = piece * 3 % 317 + 1) {
        const int n = static_cast<int>(std::min(piece, pcm.size() - at));
        int produced = 0;
        ASSERT_EQ(split->Encode(pcm.data() + at, n, b.data() + nb, &produced), 0);
        nb += produced;
    }
    ASSERT_EQ(na, nb);
    EXPECT_EQ(std::vector<std::uint8_t>(a.begin(), a.begin() + na), std::vector<std::uint8_t>(b.begin(), b.begin() + nb));
}

TEST(Quillon, SizeQueryCountsEveryStartedFrame) {
    // The size rounds the carried and asked bytes up to whole frames: 100 + 61 = 161 needs two
    // frames, 160 bytes. The rows with less than one frame in total expect -2.
    struct Case {
        int carriedBefore, count, result, size;
    };
    const Case cases[] = {
        {0, 200, 0, 160}, {0, 100, -2, 0}, {0, 160, 0, 80}, {0, 0, -2, 0}, {100, 60, 0, 80}, {100, 61, 0, 160},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.carriedBefore << " carried, " << c.count << " asked");
        Encoder e = ready_encoder();
        std::vector<std::uint8_t> in(512, 0);
        int produced = 0;
        // Brings the encoder to the carried count. At most 100 bytes go in, less than a frame, so
        // nothing is written to the buffer's second half.
        ASSERT_EQ(e->Encode(in.data(), c.carriedBefore, in.data() + 256, &produced), 0);
        int size = 0;
        EXPECT_EQ(e->Encode(in.data(), c.count, nullptr, &size), c.result);
        if (c.result == 0) {
            EXPECT_EQ(size, c.size);
        }
        EXPECT_EQ(carried(e), c.carriedBefore) << "a size query keeps the carried bytes";
    }
}

TEST(Quillon, BadArgumentsAreRefusedWithMinusOne) {
    Encoder e = ready_encoder();
    std::vector<std::uint8_t> in(320, 0), out(160, 0);
    // An odd starting value, so that a write by one of the refused calls would show after the
    // loop.
    int produced = 7;
    struct Case {
        const char* name;
        const void* input;
        int count;
        void* output;
        int* outCount;
    };
    const Case cases[] = {
        {"no count pointer, no output", in.data(), 320, nullptr, nullptr},
        {"no count pointer", in.data(), 320, out.data(), nullptr},
        {"negative count", in.data(), -1, out.data(), &produced},
        {"negative count in a size query", in.data(), -160, nullptr, &produced},
        {"null input with bytes", nullptr, 160, out.data(), &produced},
        {"null input with bytes in a size query", nullptr, 160, nullptr, &produced},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(e->Encode(c.input, c.count, c.output, c.outCount), -1);
        EXPECT_EQ(carried(e), 0);
    }
    EXPECT_EQ(produced, 7) << "a refused call writes no count";
    // Null input is refused only when bytes are claimed; with a count of 0 it is a valid call that
    // produces nothing.
    EXPECT_EQ(e->Encode(nullptr, 0, out.data(), &produced), 0);
    EXPECT_EQ(produced, 0);
}

TEST(Quillon, InitializeDropsCarriedBytesAndOtherWidthsAreRefused) {
    Encoder e = ready_encoder();
    std::vector<std::uint8_t> in(320, 0), out(160, 0);
    int produced = 0;
    ASSERT_EQ(e->Encode(in.data(), 100, out.data(), &produced), 0);
    ASSERT_EQ(carried(e), 100);
    ASSERT_EQ(e->Initialize({16, 1, 8000}), 0);
    EXPECT_EQ(carried(e), 0);
    // One frame comes out whether 160 or 260 bytes are pending, so it is the carried() check above
    // that proves the drop.
    ASSERT_EQ(e->Encode(in.data(), 160, out.data(), &produced), 0);
    EXPECT_EQ(produced, 80);

    // Initialize itself accepts the width of 8; the refusal comes from Encode, once a whole frame
    // reaches the codec.
    ASSERT_EQ(e->Initialize({8, 1, 8000}), 0);
    EXPECT_EQ(e->GetPCMFormat().bitspersample, 16);
    EXPECT_EQ(e->Encode(in.data(), 320, out.data(), &produced), -3);
    EXPECT_EQ(produced, 0);
    // Needs fewer than 60 bytes left over from the refused call, or a whole frame would form and
    // be refused again.
    ASSERT_EQ(e->Encode(in.data(), 100, out.data(), &produced), 0) << "a part frame is only carried";
}

TEST(Quillon, EncodeBeforeInitializeIsRefused) {
    Encoder e(CreateQuillon(ENC_G711_MULAW));
    std::vector<std::uint8_t> in(160, 0), out(80, 0);
    int produced = 0;
    // A whole frame is passed because a shorter input would not reach the codec. The answer is the
    // same -3 as for a refused width.
    EXPECT_EQ(e->Encode(in.data(), 160, out.data(), &produced), -3);
}
