// The audio renderer: plays PCM on the system's audio output (SDL2). PCM
// handed to Render is queued and played at the device's pace; the queue is
// bounded, so that a source that runs ahead of the device (or a device that
// stalls) cannot make the latency grow: beyond the bound the oldest PCM is
// dropped. Below the bound the queue is also kept short, at a target of
// kTargetQueueMs and half the longest packet yet (20 ms packets: 50 ms;
// cameras that fill an MTU with G.726 or G.711, 342 or 350 ms: some
// 210 ms): when it never fell below the target while a quarter second and
// four packets played, the oldest PCM above that level is dropped, so that
// sound leaves no later than the jitter of its arrival asks, while a long
// packet may still come half its length late without a gap. PCM that finds
// the queue run dry starts behind kTargetQueueMs and half its own length of
// silence, the target a source of its packets would have. The bound
// is kMaxQueueMs, or for a source whose packets are longer, two of the
// longest packets yet plus the target: a packet that arrives early never
// pushes out one still playing. Drops are logged at most once a second,
// with their count.
//
// Threads: Render runs on the audio thread, SetVolume and Stop on any
// other; all three may meet.
#pragma once

#include <cstdint>

#include <audioinfo.h>

namespace cvn::rodane {

inline constexpr int kMaxQueueMs = 300;
inline constexpr int kTargetQueueMs = 40;
// The bound and the room follow packets up to this long; a longer one
// counts as this long (of a larger block only the newest part can stay).
inline constexpr int kMaxPacketMs = 1000;

class CVN_Rodane {
public:
    // Opens the default output device (`device` 0; other numbers are kept
    // for later and open the default too) for PCM of this format and starts
    // playing silence. 0 on success; non-zero when no device can play it.
    virtual int Initialize(int device, const AUDIOINFO& info) = 0;
    // Queues `bytes` of PCM (whole sample frames; a trailing part frame is
    // kept for the next call). 0 queued; -1 not playing (before Initialize,
    // after Stop) or a null or negative input.
    virtual int Render(const void* pcm, int bytes) = 0;
    // 0 (silent) to 100 (as decoded); outside values are clamped.
    virtual void SetVolume(int volume) = 0;
    // Stops playback and closes the device; later Render calls are refused.
    virtual void Stop() = 0;
    // Milliseconds of PCM waiting in the queue.
    virtual int QueuedMs() = 0;
    // Bytes dropped so far to keep the queue within its bound.
    virtual long long DroppedBytes() = 0;

protected:
    virtual ~CVN_Rodane() = default;
    friend void DeleteRodane(CVN_Rodane* renderer);
};

// For latency measurements: the steady-clock time (ms since its epoch) at
// which a renderer of this process last handed its device a buffer with
// sound after at least a tenth of a second of silence; 0 before any.
std::int64_t LastOnsetMs();

CVN_Rodane* CreateRodane();
// Stops playback first; null is ignored.
void DeleteRodane(CVN_Rodane* renderer);

}  // namespace cvn::rodane
