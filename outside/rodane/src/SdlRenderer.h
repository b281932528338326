// CVN_Rodane on an SDL2 audio device in callback mode: the device thread
// pulls from a bounded ring that Render fills.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include <brevik_ratelimit.h>
#include <rodane.h>
#include <sdlaudio.h>

namespace cvn::rodane {

// The bounded ring of PCM bytes between Render and the device callback.
class PcmQueue {
public:
    // capacity in bytes, frame the bytes of one sample frame.
    void Reset(std::size_t capacity, std::size_t frame);
    // A larger capacity (whole frames); what is queued stays. A smaller one
    // is ignored.
    void Grow(std::size_t capacity);
    std::size_t capacity() const { return m_ring.size(); }
    // Appends; drops the oldest whole frames that no longer fit. Returns the
    // bytes dropped.
    std::size_t Push(const std::uint8_t* data, std::size_t n);
    // Takes up to n bytes into out; returns how many.
    std::size_t Pop(std::uint8_t* out, std::size_t n);
    // Drops the oldest n bytes, rounded down to whole frames; returns how many.
    std::size_t Drop(std::size_t n);
    std::size_t size() const { return m_size; }
    void Clear() { m_head = m_size = 0; }

private:
    std::vector<std::uint8_t> m_ring;
    std::size_t m_head = 0;  // oldest byte
    std::size_t m_size = 0;
    std::size_t m_frame = 1;
};

// Keeps a queue short: when its level never fell below `target` bytes
// during a window of at least `window` bytes played and kArrivals packets
// arrived, the excess is to be dropped. A packetised source's level is a
// saw-tooth whose low points come just before arrivals, and a sender may
// send unevenly in rounds of packets (GStreamer's G.726 payloader sends its
// 342 ms packets after 384, 384 and 256 ms): a window decides only once it
// holds the low points of such a round.
class LatencyTrim {
public:
    static constexpr unsigned kArrivals = 4;
    void Reset(std::size_t window, std::size_t target);
    // A new level to trim down to, from the next decision on.
    void Retarget(std::size_t target) { m_target = target; }
    // Each packet queued.
    void Arrived() { ++m_arrivals; }
    // After each pull of the device: bytes played and bytes left queued; the
    // oldest bytes to drop now (0 mostly).
    std::size_t Played(std::size_t played, std::size_t queued);

private:
    std::size_t m_window = 0;
    std::size_t m_target = 0;
    std::size_t m_lowest = SIZE_MAX;
    std::size_t m_played = 0;
    unsigned m_arrivals = 0;
};

// The count of dropped PCM between two log lines: the first drop is logged
// at once, later ones at most once a second (the log's rate limit), with
// the bytes they dropped.
class DropLog {
public:
    using Clock = cvn::log::RateLimit::Clock;
    // Notes a drop; true when a line is due now (then Take gives its figures).
    bool Note(std::size_t bytes, Clock::time_point now);
    struct Line {
        unsigned drops = 0;
        std::size_t bytes = 0;
    };
    Line Take();

private:
    cvn::log::RateLimit m_lines;
    Line m_pending;
};

class SdlRenderer final : public CVN_Rodane {
public:
    SdlRenderer() = default;
    ~SdlRenderer() override;

    int Initialize(int device, const AUDIOINFO& info) override;
    int Render(const void* pcm, int bytes) override;
    void SetVolume(int volume) override;
    void Stop() override;
    int QueuedMs() override;
    long long DroppedBytes() override { return m_dropped.load(); }

private:
    static void Callback(void* self, std::uint8_t* stream, int len);
    void Fill(std::uint8_t* stream, int len);
    // Notes the onset of sound after silence (LastOnsetMs).
    void NoteLevel(int peak, std::size_t bytes);
    void Close();
    // Under m_queueLock: a packet of `bytes` arrived; the bound and the
    // trim's target follow the longest packet.
    void FitPacket(std::size_t bytes);
    // Under m_queueLock: the level the trim keeps for packets up to
    // `packet` bytes long, kTargetQueueMs and half a packet (whole frames).
    std::size_t TargetBytes(std::size_t packet) const;
    // Under m_queueLock: counts dropped bytes; true when a line is due.
    bool NoteDrop(std::size_t bytes);
    // Outside the lock: the log line of the drops counted since the last.
    void LogDrops();

    std::mutex m_stateLock;  // device open and close
    cvn::sdlaudio::Device m_device;

    std::mutex m_queueLock;  // m_queue, m_partial, m_playing
    PcmQueue m_queue;
    std::vector<std::uint8_t> m_partial;  // a part frame left by Render
    bool m_playing = false;
    AUDIOINFO m_info{0, 0, 0};
    std::size_t m_frameBytes = 0;
    std::size_t m_bytesPerSecond = 0;
    std::size_t m_packetBytes = 0;  // the longest Render yet
    DropLog m_drops;                // under m_queueLock
    std::vector<std::uint8_t> m_silence;  // for the start behind a queue run dry

    // Device thread only: how long the output has been quiet, in bytes.
    std::size_t m_quietBytes = 0;
    LatencyTrim m_trim;  // under m_queueLock

    std::atomic<int> m_volume{100};
    std::atomic<long long> m_dropped{0};
};

}  // namespace cvn::rodane
