// The decoders behind CVN_Selvik: G.711 by table, G.726 through
// libavcodec, raw PCM passed through. They share the output buffer and the
// input checks of DecoderBase.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <selvik.h>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace cvn::selvik {

class DecoderBase : public CVN_Selvik {
public:
    int Decode(const void* data, int size) final;
    void* GetPCM() final { return m_pcm.data(); }
    int* GetPCMSZ() final { return &m_size; }

protected:
    // Appends the decoded PCM of `size` (> 0, checked) bytes to m_pcm;
    // false on a decoder error.
    virtual bool DecodeInto(const std::uint8_t* data, int size) = 0;
    std::vector<std::uint8_t> m_pcm;

private:
    int m_size = 0;
};

class G711Decoder final : public DecoderBase {
public:
    explicit G711Decoder(const std::array<std::int16_t, 256>& table) : m_table(table) {}

private:
    bool DecodeInto(const std::uint8_t* data, int size) override;
    const std::array<std::int16_t, 256>& m_table;
};

class PcmPassThrough final : public DecoderBase {
    bool DecodeInto(const std::uint8_t* data, int size) override;
};

class G726Decoder final : public DecoderBase {
public:
    ~G726Decoder() override;
    // kbit/s 16, 24, 32 or 40; false when libavcodec cannot open it.
    bool Open(int kbits, bool msbFirst);

private:
    bool DecodeInto(const std::uint8_t* data, int size) override;
    AVCodecContext* m_context = nullptr;
    AVPacket* m_packet = nullptr;
    AVFrame* m_frame = nullptr;
};

}  // namespace cvn::selvik
