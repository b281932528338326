// The live audio's objects: the second ("belro") streamer, the audio
// parser, decoder, transform chain and renderer, the copy of the last
// sample kept for the host, and the playback settings the audio threads
// read. The control drives it (its threads, messages and events); this
// object owns the pieces, builds the chain over the streamer the audio
// comes from, plays one sample, and takes the pieces down in their order.
//
// Threads: the connection thread builds the chain while the window thread
// may be stopping or changing the volume (the pointers are atomic and a
// renderer is published only once it plays); the parser's delivery thread
// keeps and plays samples; the window thread reads the copy and the
// format, changes the settings and tears down.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include <cvnkit/platform/com.h>
#include <cvnkit/platform/variant.h>
#include <cvnkit/platform/mutex.h>
#include <wendal.h>

namespace cvn::tarnel {
class CVN_Tarnel;
}
namespace cvn::dunmar {
class CVN_Dunmar;
}
namespace cvn::selvik {
class CVN_Selvik;
}
namespace cvn::rodane {
class CVN_Rodane;
}

namespace cvn::sorbin {

class AudioPipeline {
public:
    using SampleCallback = void (*)(void* user, void* data, int size, int timestamp);

    AudioPipeline() = default;
    ~AudioPipeline();
    AudioPipeline(const AudioPipeline&) = delete;
    AudioPipeline& operator=(const AudioPipeline&) = delete;

    // ---- settings (the control's Volume, Mute and AudioPlayback). Volume
    // and Mute reach a running renderer at once; a volume set while muted
    // plays until Mute is set again.
    void SetVolume(LONG volume);
    LONG volume() const { return m_volume.load(); }
    void SetMute(bool mute);
    bool muted() const { return m_mute.load(); }
    void SetPlayback(bool on) { m_playback = on; }
    bool playback() const { return m_playback.load(); }

    // ---- objects
    void SetSecond(cvn::tarnel::CVN_Tarnel* streamer) { m_second = streamer; }
    cvn::tarnel::CVN_Tarnel* second() const { return m_second.load(); }
    // The chain over `source` (the main or the second streamer): parser,
    // decoder for its codec (`msbFirstG726`: the make packs G.726 from the
    // top bit down), and with playback a renderer set up for the source's
    // PCM. False when no parser could be made. A renderer that cannot play
    // the format leaves the chain without renderer and decoder.
    bool Build(cvn::tarnel::CVN_Tarnel* source, bool buffering, bool msbFirstG726,
               cvn::platform::CriticalSection& filterLock);
    // Installs the sample handler; the parser delivers from here on.
    void Install(SampleCallback callback, void* user);
    bool has_parser() const { return m_parser.load() != nullptr; }
    bool has_renderer() const { return m_renderer.load() != nullptr; }
    cvn::wendal::CVN_Wendal& chain() { return m_chain; }
    // Whether a sample is to be decoded at all: something plays it, or a
    // filter of the chain (guarded by `filterLock`) looks at it.
    bool WantsDecode(cvn::platform::CriticalSection& filterLock);

    // ---- samples
    // The copy kept for the host (audio-copy lock inside).
    void Keep(const void* data, int size, int timestamp);
    // A copy of the kept sample as a byte array with lower bound 1 into
    // *buffer and its time stamp into *timestamp (when not null): S_OK;
    // S_FALSE, nothing written, when none was kept.
    HRESULT CopyLast(VARIANT* buffer, LONG* timestamp);
    // Decodes, transforms (under `filterLock`) and queues one sample; raw
    // PCM goes to the renderer as it came.
    void Play(const void* data, int size, cvn::platform::CriticalSection& filterLock);
    // The GetAudioFormat code: AF_UNKNOWN without a parser; for raw PCM the
    // packed format of its source; else the parser's codec.
    SHORT Format() const;

    // ---- teardown, in the control's stop order
    void StopRenderer();
    // Ends the second streamer's connection and, its threads joined, clears
    // its callbacks.
    void DisconnectSecond();
    // Deletes renderer, parser, second streamer and decoder, in this order.
    void Release();

private:

    std::atomic<cvn::tarnel::CVN_Tarnel*> m_second{nullptr};
    std::atomic<cvn::dunmar::CVN_Dunmar*> m_parser{nullptr};
    std::atomic<cvn::selvik::CVN_Selvik*> m_decoder{nullptr};
    std::atomic<cvn::rodane::CVN_Rodane*> m_renderer{nullptr};
    std::atomic<int> m_codec{-1};
    // GetAudioFormat's packed code of the source's raw PCM format.
    std::atomic<SHORT> m_pcmFormat{3};
    cvn::wendal::CVN_Wendal m_chain;

    std::atomic<LONG> m_volume{100};
    std::atomic<bool> m_mute{false};
    std::atomic<bool> m_playback{true};

    cvn::platform::CriticalSection m_copyLock;
    std::vector<std::uint8_t> m_last;  // under m_copyLock
    std::size_t m_lastSize = 0;
    LONG m_lastTimestamp = 0;
    bool m_haveLast = false;
};

}  // namespace cvn::sorbin
