/*
 * Each call resets the result, checks the input and hands the bytes to the codec's own DecodeInto,
 * which fills the shared buffer; the byte count is set only once that has produced something.
 * G.711 and raw PCM keep nothing from one call to the next. G.726 is adaptive, so its libavcodec
 * context carries state between calls: Open must succeed first, and a stream's samples must arrive
 * in order.
 */
#include "decoders.h"

#include <brevik.h>

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

namespace cvn::selvik {

int DecoderBase::Decode(const void* data, int size) {
    m_size = 0;
    m_pcm.clear();
    if (!data || size <= 0) return -1;
    if (size > kMaxInputBytes) {
        cvn::log::ilog_error("Selvik: audio sample of %d bytes refused (at most %d)", size, kMaxInputBytes);
        return -1;
    }
    // A decoder that reports success without giving any PCM counts as a failure too, so a return
    // of 0 means at least one byte.
    if (!DecodeInto(static_cast<const std::uint8_t*>(data), size) || m_pcm.empty()) {
        m_pcm.clear();
        return -1;
    }
    m_size = static_cast<int>(m_pcm.size());
    return 0;
}

bool G711Decoder::DecodeInto(const std::uint8_t* data, int size) {
    m_pcm.resize(static_cast<std::size_t>(size) * 2);
    auto* out = reinterpret_cast<std::int16_t*>(m_pcm.data());
    for (int i = 0; i < size; ++i) out[i] = m_table[data[i]];
    return true;
}

bool PcmPassThrough::DecodeInto(const std::uint8_t* data, int size) {
    m_pcm.assign(data, data + size);
    return true;
}

// The libavcodec free functions accept null pointers, so this also cleans up after an Open that
// stopped halfway.
G726Decoder::~G726Decoder() {
    av_frame_free(&m_frame);
    av_packet_free(&m_packet);
    avcodec_free_context(&m_context);
}

bool G726Decoder::Open(int kbits, bool msbFirst) {
    // libavcodec's "g726" reads codewords from the top of each byte down,
    // "g726le" from the bottom up.
    const AVCodec* codec = avcodec_find_decoder(msbFirst ? AV_CODEC_ID_ADPCM_G726 : AV_CODEC_ID_ADPCM_G726LE);
    if (!codec) return false;
    m_context = avcodec_alloc_context3(codec);
    m_packet = av_packet_alloc();
    m_frame = av_frame_alloc();
    if (!m_context || !m_packet || !m_frame) return false;
    m_context->sample_rate = 8000;
    av_channel_layout_default(&m_context->ch_layout, 1);
    // Bits per codeword at 8000 samples a second: 32 kbit/s gives 4, 24 gives 3.
    m_context->bits_per_coded_sample = kbits / 8;
    m_context->bit_rate = kbits * 1000;
    if (avcodec_open2(m_context, codec, nullptr) < 0) {
        cvn::log::ilog_error("Selvik: libavcodec cannot open G.726 at %d kbit/s", kbits);
        return false;
    }
    return true;
}

bool G726Decoder::DecodeInto(const std::uint8_t* data, int size) {
    // The copy gives libavcodec the zeroed padding it requires behind the data, which the caller's
    // buffer need not have.
    if (av_new_packet(m_packet, size) < 0) return false;
    std::memcpy(m_packet->data, data, static_cast<std::size_t>(size));
    const int sent = avcodec_send_packet(m_context, m_packet);
    av_packet_unref(m_packet);
    if (sent < 0) return false;
    while (avcodec_receive_frame(m_context, m_frame) == 0) {
        // The G.726 decoder gives packed signed 16-bit samples.
        if (m_frame->format == AV_SAMPLE_FMT_S16) {
            const auto bytes = static_cast<std::size_t>(m_frame->nb_samples) * 2;
            // Appends, because one packet may yield several frames.
            const std::size_t at = m_pcm.size();
            m_pcm.resize(at + bytes);
            std::memcpy(m_pcm.data() + at, m_frame->data[0], bytes);
        }
        av_frame_unref(m_frame);
    }
    return true;
}

}  // namespace cvn::selvik
