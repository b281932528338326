// The audio parser behind CVN_Dunmar: one class for every source, since
// what differs between sources is only how a payload is stamped.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include <dunmar.h>
#include <cvnkit/platform/thread.h>
#include <cvnkit/snedra.h>

namespace cvn::dunmar {

// What the parser knows of its source, from the streamer's properties.
struct SourceFacts {
    int codec = 6;        // TarnelCodec audio value
    int clockrate = 8000;  // RTP ticks per second (RFC 3551: the sample rate)
    int payloadtype = -1;  // RTP payload type to accept; -1 any
    bool relay = false;    // parts of a relay stream: header lines, blank line, body
};

class AudioParser final : public CVN_Dunmar {
public:
    AudioParser(const SourceFacts& facts, bool buffering);
    ~AudioParser() override;

    void SetOnNewSampleCallBack(AudioSampleCallBack callback, void* user) override;
    int GetSampleFormat() override { return m_facts.codec; }
    int ReceiveSample(void* aux, void* data, int length) override;
    int Stop() override;

    // Starts the delivery thread; false when it could not start.
    bool Start();

    // The streamer's audio callback (context = the parser).
    static int AudioCallback(void* context, void* aux, void* data, int length);

    // Samples refused so far (bad length, foreign payload type, no frame).
    unsigned dropped() const { return m_dropped.load(); }

private:
    // The payload and its time stamp in clock ticks. RTP sources (aux is the
    // packet, data its payload) are stamped by their RTP time stamp; every
    // other source by the wall clock at arrival.
    bool Stamp(void* aux, void* data, int length, const std::uint8_t** payload, int* size, std::uint64_t* ticks);
    void Drop(const char* reason, int length);
    // The body of a relay part (after its blank line); false without one.
    bool RelayBody(const std::uint8_t* part, int length, const std::uint8_t** body, int* size);
    void Deliver();

    const SourceFacts m_facts;
    cvn::snedra::CSyncFrameBuffer m_buffer;
    cvn::platform::Thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<unsigned> m_dropped{0};

    std::mutex m_callbackLock;
    AudioSampleCallBack m_callback = nullptr;
    void* m_user = nullptr;

    // Receive thread only: RTP time stamps extended past their 32-bit wrap,
    // and the wall-clock origin of unstamped sources.
    bool m_haveRtp = false;
    std::uint32_t m_lastRtp = 0;
    std::uint64_t m_rtpHigh = 0;
    bool m_haveWall = false;
    std::uint64_t m_wallOrigin = 0;
};

}  // namespace cvn::dunmar
