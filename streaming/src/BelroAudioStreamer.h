// Raw PCM audio received as plain UDP datagrams ("belro" audio URLs): the
// URL names the port to bind (or the group to join) and the PCM format.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include <cvnkit/platform/thread.h>
#include <cvnkit/wirrel_clients.h>

#include <cvnkit/tarnel.h>

namespace cvn::tarnel {

class BelroAudioStreamer : public CVN_Tarnel {
public:
    BelroAudioStreamer();
    ~BelroAudioStreamer() override;

    int IsAudioEnabled() override { return 1; }
    int IsVideoEnabled() override { return 0; }

    // Sample rate in Hz, channels, bytes per sample; the order the live view
    // reads the audio format block in.
    struct PcmFormat {
        std::int32_t samplerate = 0;
        std::int32_t channels = 0;
        std::int32_t bytespersample = 0;
    };
    // "SR", "CH" and "BPS" of an audio URL; false (and a log line) when one
    // is missing or outside what a PCM source can be.
    static bool parse_format(const char* uri, PcmFormat* out);

    static constexpr int kDatagramMax = 8192;
    static constexpr int kReceiveTimeoutMs = 30000;

protected:
    int OnConnect() override;
    void OnDisconnect() override;
    int OnStart() override;
    void AudioReceiveproc();

    cvn::net::CVN_UDPClient m_client;
    PcmFormat m_format;
    cvn::platform::Thread m_thread;
    // Orders the thread's Connect against OnDisconnect's stop, so that a
    // socket opened after the stop can never wait out its time-out.
    std::mutex m_socketLock;
    bool m_stop = false;  // guarded by m_socketLock
};

}  // namespace cvn::tarnel
