// The audio decoder against libavcodec: the G.711 tables equal the pcm_mulaw
// and pcm_alaw decoders on every code, and G.726 at each rate and bit
// packing decodes what libavcodec's encoder made of a tone exactly as
// libavcodec's own decoder does (the same library: this checks the wiring
// of codec number, rate and packing).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <selvik.h>
#include <tone.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

using namespace cvn::selvik;

namespace {

// A mono 8 kHz context of libavcodec's coder at kbits kbit/s, open.
AVCodecContext* open_mono8k(const AVCodec* codec, int kbits) {
    EXPECT_NE(codec, nullptr);
    AVCodecContext* c = avcodec_alloc_context3(codec);
    c->sample_rate = 8000;
    av_channel_layout_default(&c->ch_layout, 1);
    c->sample_fmt = AV_SAMPLE_FMT_S16;
    c->bits_per_coded_sample = kbits / 8;
    c->bit_rate = kbits * 1000;
    c->frame_size = 160;
    EXPECT_EQ(avcodec_open2(c, codec, nullptr), 0);
    return c;
}

// Every frame libavcodec's decoder `id` makes of the packets, as 16-bit PCM.
std::vector<std::int16_t> av_decode(AVCodecID id, int bitsPerCodedSample, const std::vector<std::vector<std::uint8_t>>& packets) {
    // open_mono8k takes kbit/s and divides by 8 again, so 4 bits go in as 32 and end up as 4;
    // G.711's 8 bits go in as 64.
    AVCodecContext* c = open_mono8k(avcodec_find_decoder(id), bitsPerCodedSample * 8);
    AVPacket* p = av_packet_alloc();
    AVFrame* f = av_frame_alloc();
    std::vector<std::int16_t> out;
    for (const auto& bytes : packets) {
        av_new_packet(p, static_cast<int>(bytes.size()));
        std::memcpy(p->data, bytes.data(), bytes.size());
        EXPECT_EQ(avcodec_send_packet(c, p), 0);
        av_packet_unref(p);
        while (avcodec_receive_frame(c, f) == 0) {
            EXPECT_EQ(f->format, AV_SAMPLE_FMT_S16);
            const auto* s = reinterpret_cast<const std::int16_t*>(f->data[0]);
            // With one channel, data[0] holds all nb_samples values of the frame.
            out.insert(out.end(), s, s + f->nb_samples);
            av_frame_unref(f);
        }
    }
    av_frame_free(&f);
    av_packet_free(&p);
    avcodec_free_context(&c);
    return out;
}

// A tone through libavcodec's G.726 encoder, cut into 20 ms packets.
std::vector<std::vector<std::uint8_t>> av_encode_g726(AVCodecID id, int kbits, double hz) {
    // At 8 kHz, 160 samples are 20 ms. They fill whole bytes at each of the four rates (40, 60, 80
    // and 100 bytes for 2, 3, 4 and 5 bits), so no codeword is split between packets.
    AVCodecContext* c = open_mono8k(avcodec_find_encoder(id), kbits);
    const std::vector<std::int16_t> pcm = cvn::testing::sine_pcm16(hz, 8000, 1.0);
    AVFrame* f = av_frame_alloc();
    AVPacket* p = av_packet_alloc();
    std::vector<std::vector<std::uint8_t>> packets;
    // The condition keeps the 320-byte copy inside the tone; a remainder shorter than 160 samples
    // is dropped.
    for (std::size_t at = 0; at + 160 <= pcm.size(); at += 160) {
        f->nb_samples = 160;
        f->format = AV_SAMPLE_FMT_S16;
        f->sample_rate = 8000;
        av_channel_layout_default(&f->ch_layout, 1);
        // The buffer is sized from the sample count, format and layout, so these must be set
        // first. They are set anew in each round because av_frame_unref resets them along with
        // releasing the buffer.
        EXPECT_EQ(av_frame_get_buffer(f, 0), 0);
        std::memcpy(f->data[0], pcm.data() + at, 320);
        EXPECT_EQ(avcodec_send_frame(c, f), 0);
        av_frame_unref(f);
        while (avcodec_receive_packet(c, p) == 0) {
            packets.emplace_back(p->data, p->data + p->size);
            av_packet_unref(p);
        }
    }
    av_packet_free(&p);
    av_frame_free(&f);
    avcodec_free_context(&c);
    return packets;
}

// One decoder takes all packets in order, as for a real stream; a new one per packet would lose
// the G.726 state and drift from the reference.
std::vector<std::int16_t> selvik_decode(int codec, const std::vector<std::vector<std::uint8_t>>& packets) {
    CVN_Selvik* d = CreateSelvik(codec);
    EXPECT_NE(d, nullptr);
    std::vector<std::int16_t> out;
    // EXPECT_NE does not end the function, so a missing decoder must return here before it is
    // used.
    if (!d) return out;
    for (const auto& bytes : packets) {
        EXPECT_EQ(d->Decode(bytes.data(), static_cast<int>(bytes.size())), 0);
        // The PCM is copied out in each round, since the next Decode reuses the buffer. The count
        // is in bytes, hence the division by 2 for samples.
        const auto* s = static_cast<const std::int16_t*>(d->GetPCM());
        out.insert(out.end(), s, s + *d->GetPCMSZ() / 2);
    }
    DeleteSelvik(d);
    return out;
}

}  // namespace

// All 256 codes go through as one packet in ascending order, so the output at index i is the value
// of code i and a mismatch names its code.
TEST(Selvik, G711TablesEqualLibavcodecOnEveryCode) {
    std::vector<std::uint8_t> codes(256);
    for (int i = 0; i < 256; ++i) codes[i] = static_cast<std::uint8_t>(i);
    const struct {
        int codec;
        AVCodecID id;
    } rows[] = {{SLV_G711U, AV_CODEC_ID_PCM_MULAW}, {SLV_G711A, AV_CODEC_ID_PCM_ALAW}};
    for (const auto& row : rows) {
        const auto ours = selvik_decode(row.codec, {codes});
        const auto theirs = av_decode(row.id, 8, {codes});
        // Both sizes are asserted before the loop indexes the two vectors.
        ASSERT_EQ(ours.size(), 256u);
        ASSERT_EQ(theirs.size(), 256u);
        for (int i = 0; i < 256; ++i) EXPECT_EQ(ours[i], theirs[i]) << "codec " << row.codec << " code " << i;
    }
}

TEST(Selvik, G726DecodesAsLibavcodecAtEveryRateAndPacking) {
    const struct {
        int codec;
        int kbits;
        bool msbFirst;
    } rows[] = {
        {SLV_G726_16, 16, false}, {SLV_G726_24, 24, false}, {SLV_G726_32, 32, false}, {SLV_G726_40, 40, false},
        {SLV_G726_16, 16, true},  {SLV_G726_24, 24, true},  {SLV_G726_32, 32, true},  {SLV_G726_40, 40, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << row.kbits << " kbit/s, " << (row.msbFirst ? "MSB" : "LSB") << " first");
        // The same id selects the encoder and the reference decoder, so packets and reference
        // share one packing; only the codec number given to CreateSelvik has to match it.
        const AVCodecID id = row.msbFirst ? AV_CODEC_ID_ADPCM_G726 : AV_CODEC_ID_ADPCM_G726LE;
        const auto packets = av_encode_g726(id, row.kbits, 700);
        // More than 40 packets of 160 samples make at least 6560 samples, which leaves plenty
        // after the first 800 are cut off below.
        ASSERT_GT(packets.size(), 40u);
        const auto ours = selvik_decode(row.codec | (row.msbFirst ? SLV_G726_MSB_FIRST : 0), packets);
        const auto theirs = av_decode(id, row.kbits / 8, packets);
        ASSERT_EQ(ours.size(), theirs.size());
        EXPECT_EQ(ours, theirs);
        // And it is the tone, not just equal noise.
        const std::vector<std::int16_t> tail(ours.begin() + 800, ours.end());
        // The tail leaves out the first 100 ms (800 samples at 8 kHz), where the adaptive decoder
        // is still starting from its initial state.
        EXPECT_GT(cvn::testing::tone_share(tail, 8000, 700), 0.8);
        // The other packing reads other codewords out of the same bytes.
        EXPECT_NE(selvik_decode(row.codec | (row.msbFirst ? 0 : SLV_G726_MSB_FIRST), packets), ours);
    }
}

TEST(Selvik, RawPcmPassesThroughUnchanged) {
    // Seven bytes are no whole number of 16-bit samples, so rounding the size down to pairs would
    // show here.
    const std::vector<std::uint8_t> bytes = {1, 2, 3, 4, 5, 6, 7};
    CVN_Selvik* d = CreateSelvik(SLV_PCM);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->Decode(bytes.data(), 7), 0);
    ASSERT_EQ(*d->GetPCMSZ(), 7);
    EXPECT_EQ(std::memcmp(d->GetPCM(), bytes.data(), 7), 0);
    DeleteSelvik(d);
}

TEST(Selvik, UnknownCodecsHaveNoDecoder) {
    // 32 and 34 are the neighbours of SLV_PCM. The last value still has 0x100 set once the packing
    // flag is removed, so it must not pass for G.711.
    for (int codec : {6, 7, 32, 34, -1, SLV_G711U | SLV_G726_MSB_FIRST | 0x100}) EXPECT_EQ(CreateSelvik(codec), nullptr) << codec;
}

TEST(Selvik, EmptyNullAndOverlongSamplesDecodeToNothing) {
    // One byte over the limit, 65537 in all, so the size check in Decode refuses it before any
    // codec sees it.
    std::vector<std::uint8_t> big(kMaxInputBytes + 1, 0xFF);
    for (int codec : {SLV_G711U, SLV_G711A, SLV_PCM, SLV_G726_32}) {
        CVN_Selvik* d = CreateSelvik(codec);
        ASSERT_NE(d, nullptr);
        const std::uint8_t one = 0x55;
        // A good decode comes first so that the count is above zero, and the zero after the null
        // input proves that a failed call resets it. The single byte gives 2 bytes of PCM for
        // G.711, 1 for raw PCM and 4 for G.726 at 32 kbit/s (two 4-bit codewords).
        ASSERT_EQ(d->Decode(&one, 1), 0);
        EXPECT_GT(*d->GetPCMSZ(), 0);
        EXPECT_EQ(d->Decode(nullptr, 10), -1);
        EXPECT_EQ(*d->GetPCMSZ(), 0);
        EXPECT_EQ(d->Decode(&one, 0), -1);
        EXPECT_EQ(d->Decode(big.data(), static_cast<int>(big.size())), -1);
        EXPECT_EQ(*d->GetPCMSZ(), 0);
        DeleteSelvik(d);
    }
}
