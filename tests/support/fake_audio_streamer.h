// A streamer stand-in for audio tests, and RTP packets as the RTSP
// streamers hand them to the audio callback.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include <cvnkit/tarnel.h>

namespace cvn::testing {

// A streamer stand-in: its stream facts set by the test, its audio
// callback called as a receive thread would.
class FakeAudioStreamer : public cvn::tarnel::CVN_Tarnel {
public:
    explicit FakeAudioStreamer(int codec, int payloadType = 0, int kind = cvn::tarnel::TSK_RTP) {
        m_props.streamkind = kind;
        m_props.audiocodec = codec;
        m_props.audiopayloadtype = payloadType;
        m_props.audioclockrate = 8000;
    }
    void SetRelay() { m_props.dispatcher = 1; }
    void SetPcmFormat(std::int32_t rate, std::int32_t channels, std::int32_t bytes) {
        m_format[0] = rate;
        m_format[1] = channels;
        m_format[2] = bytes;
        m_props.audioformat = m_format;
        m_props.audioformatsize = sizeof m_format;
    }
    int deliver(void* aux, void* data, int length) {
        cvn::tarnel::DataRecivedCallback cb;
        void* ctx;
        _audiocallback(&cb, &ctx);
        return cb ? cb(ctx, aux, data, length) : -1;
    }

private:
    std::int32_t m_format[3] = {};
};

inline std::vector<std::uint8_t> rtp_packet(std::uint8_t pt, std::uint16_t seq, std::uint32_t ts,
                                            const std::vector<std::uint8_t>& payload, std::uint8_t padding = 0) {
    std::vector<std::uint8_t> p(12 + payload.size() + padding, 0);
    const std::uint8_t header[12] = {static_cast<std::uint8_t>(padding ? 0xA0 : 0x80), pt,
                                     static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq),
                                     static_cast<std::uint8_t>(ts >> 24), static_cast<std::uint8_t>(ts >> 16),
                                     static_cast<std::uint8_t>(ts >> 8), static_cast<std::uint8_t>(ts),
                                     1, 2, 3, 4};
    std::memcpy(p.data(), header, sizeof header);
    std::copy(payload.begin(), payload.end(), p.begin() + 12);
    if (padding) p.back() = padding;
    return p;
}

// As the RTSP streamers call the audio callback: aux the packet, data the
// payload after the 12-byte header, length the rest of the packet.
inline int send_rtp(FakeAudioStreamer& s, std::vector<std::uint8_t>& packet) {
    return s.deliver(packet.data(), packet.data() + 12, static_cast<int>(packet.size()) - 12);
}

}  // namespace cvn::testing
