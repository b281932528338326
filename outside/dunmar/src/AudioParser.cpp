#include "AudioParser.h"

#include <brevik.h>
#include <cvnkit/platform/tick.h>
#include <rtpheader.h>

#include <algorithm>
#include <cvnkit/tarnel.h>

namespace cvn::dunmar {

namespace {
// The sample handler decodes and queues audio: more than the default stack.
constexpr std::size_t kDeliveryStack = 256 * 1024;
// Room a frame grows by; RTP audio payloads are a few hundred bytes.
constexpr std::size_t kFrameStep = 2048;
}  // namespace

AudioParser::AudioParser(const SourceFacts& facts, bool buffering) : m_facts(facts) {
    const auto clock = static_cast<std::uint32_t>(m_facts.clockrate);
    // Depth 1: a sample is handed over the moment it arrives. With buffering
    // a second of audio is collected and paced by its time stamps, as the
    // video parsers do.
    m_buffer.Configure(buffering ? cvn::snedra::CFrameBufferConfig{1000, 0, clock}
                                 : cvn::snedra::CFrameBufferConfig{0, 1, clock});
}

AudioParser::~AudioParser() { Stop(); }

void AudioParser::SetOnNewSampleCallBack(AudioSampleCallBack callback, void* user) {
    std::lock_guard lock(m_callbackLock);
    m_callback = callback;
    m_user = user;
}

bool AudioParser::Start() {
    m_stop = false;
    if (!m_thread.start([this] { Deliver(); }, kDeliveryStack)) {
        cvn::log::ilog_error("Dunmar: cannot start the audio delivery thread");
        m_buffer.AbortWaits();
        return false;
    }
    return true;
}

int AudioParser::Stop() {
    m_stop = true;
    m_buffer.AbortWaits();
    if (m_thread.joinable()) m_thread.join();
    return 0;
}

int AudioParser::AudioCallback(void* context, void* aux, void* data, int length) {
    if (auto* parser = static_cast<AudioParser*>(context)) parser->ReceiveSample(aux, data, length);
    return 0;
}

void AudioParser::Drop(const char* reason, int length) {
    // The first refusal and then every 500th: a camera that sends nothing
    // usable would otherwise write a line per packet.
    const unsigned n = m_dropped.fetch_add(1);
    if (n % 500 == 0)
        cvn::log::ilog_error("Dunmar: audio sample of %d bytes dropped (%s), %u dropped so far", length, reason,
                             n + 1);
}

bool AudioParser::Stamp(void* aux, void* data, int length, const std::uint8_t** payload, int* size,
                        std::uint64_t* ticks) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    const auto* packet = static_cast<const std::uint8_t*>(aux);
    // An RTP source passes the packet as aux and its payload as data; the
    // packet's header is what lies between the two.
    if (packet && packet < bytes && bytes - packet <= cvn::rtp::kHeaderSize + 60 + 4 + 4 * 0xFFFF) {
        const int offset = static_cast<int>(bytes - packet);
        cvn::rtp::Header h;
        if (!cvn::rtp::read_header(packet, offset + length, h) || h.payload != offset) {
            Drop("no RTP header before the payload", length);
            return false;
        }
        if (m_facts.payloadtype >= 0 && h.payloadtype != m_facts.payloadtype) {
            Drop("payload type other than the SDP's", length);
            return false;
        }
        // Extended time stamp: a backward step of more than half the range
        // is a wrap (RFC 3550 §5.1 lets the stamp start anywhere).
        if (m_haveRtp && h.timestamp < m_lastRtp && m_lastRtp - h.timestamp > 0x80000000u) m_rtpHigh += 1ull << 32;
        m_haveRtp = true;
        m_lastRtp = h.timestamp;
        *payload = bytes;
        *size = h.length;  // padding removed
        *ticks = m_rtpHigh + h.timestamp;
        return true;
    }
    if (m_facts.relay) {
        if (!RelayBody(bytes, length, payload, size)) {
            Drop("relay part without a header end", length);
            return false;
        }
    } else {
        *payload = bytes;
        *size = length;
    }
    const std::uint64_t now = cvn::platform::GetTickCount64();
    if (!m_haveWall) {
        m_haveWall = true;
        m_wallOrigin = now;
    }
    *ticks = (now - m_wallOrigin) * static_cast<std::uint64_t>(m_facts.clockrate) / 1000;
    return true;
}

bool AudioParser::RelayBody(const std::uint8_t* part, int length, const std::uint8_t** body, int* size) {
    // A relay part's header lines are short; a part whose blank line comes
    // later than this is no part.
    constexpr int kMaxHead = 1024;
    const int limit = std::min(length, kMaxHead);
    for (int i = 0; i + 3 < limit; ++i) {
        if (part[i] == '\r' && part[i + 1] == '\n' && part[i + 2] == '\r' && part[i + 3] == '\n') {
            *body = part + i + 4;
            *size = length - i - 4;
            return true;
        }
    }
    return false;
}

int AudioParser::ReceiveSample(void* aux, void* data, int length) {
    if (m_stop.load(std::memory_order_acquire)) return 0;
    if (!data || length <= 0 || length > kMaxSampleBytes) {
        Drop(length <= 0 || !data ? "empty" : "longer than any audio payload", length);
        return 0;
    }
    const std::uint8_t* payload = nullptr;
    int size = 0;
    std::uint64_t ticks = 0;
    if (!Stamp(aux, data, length, &payload, &size, &ticks)) return 0;
    if (size <= 0) return 0;  // an RTP packet of padding only
    cvn::snedra::CBufferedFrame* frame = m_buffer.GetFreeFrame();
    if (!frame) {
        if (!m_stop) Drop("no free frame", length);
        return 0;
    }
    frame->length = 0;
    if (!frame->Append(payload, static_cast<std::size_t>(size), kFrameStep)) {
        m_buffer.ReleaseFrame(frame);
        Drop("out of memory", length);
        return 0;
    }
    frame->timestamp = ticks;
    frame->type = 0;  // every audio sample can start playback
    if (m_buffer.PushFrame(frame) != 0) m_buffer.ReleaseFrame(frame);
    return 0;
}

void AudioParser::Deliver() {
    while (!m_stop.load(std::memory_order_acquire)) {
        cvn::snedra::CBufferedFrame* frame = m_buffer.PullFrame();
        if (!frame) break;
        AudioSampleCallBack callback;
        void* user;
        {
            std::lock_guard lock(m_callbackLock);
            callback = m_callback;
            user = m_user;
        }
        const int ms = static_cast<int>(static_cast<std::int64_t>(frame->timestamp) * 1000 / m_facts.clockrate);
        if (callback) callback(user, frame->data, frame->length, ms);
        m_buffer.ReleaseFrame(frame);
    }
}

}  // namespace cvn::dunmar
