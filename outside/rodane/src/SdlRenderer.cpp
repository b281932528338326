#include "SdlRenderer.h"

#include <brevik.h>

#include <SDL.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>

namespace cvn::rodane {

namespace {
std::atomic<std::int64_t> g_lastOnsetMs{0};
// Sound: a 16-bit peak above this (about -30 dBFS); quiet: below a quarter.
constexpr int kSoundPeak = 1000;
}  // namespace

// ---------------------------------------------------------------- queue

void PcmQueue::Reset(std::size_t capacity, std::size_t frame) {
    m_frame = std::max<std::size_t>(1, frame);
    m_ring.assign(std::max(capacity / m_frame, std::size_t{1}) * m_frame, 0);
    m_head = m_size = 0;
}

void PcmQueue::Grow(std::size_t capacity) {
    capacity = capacity / m_frame * m_frame;
    if (capacity <= m_ring.size()) return;
    std::vector<std::uint8_t> ring(capacity, 0);
    const std::size_t size = m_size;
    Pop(ring.data(), size);
    m_ring.swap(ring);
    m_head = 0;
    m_size = size;
}

std::size_t PcmQueue::Push(const std::uint8_t* data, std::size_t n) {
    const std::size_t cap = m_ring.size();
    std::size_t dropped = 0;
    if (n > cap) {
        // More than the whole bound at once: only its newest part can play.
        dropped += n - cap;
        data += n - cap;
        n = cap;
    }
    if (m_size + n > cap) {
        std::size_t drop = m_size + n - cap;
        drop = (drop + m_frame - 1) / m_frame * m_frame;
        drop = std::min(drop, m_size);
        m_head = (m_head + drop) % cap;
        m_size -= drop;
        dropped += drop;
    }
    std::size_t tail = (m_head + m_size) % cap;
    const std::size_t first = std::min(n, cap - tail);
    std::memcpy(m_ring.data() + tail, data, first);
    std::memcpy(m_ring.data(), data + first, n - first);
    m_size += n;
    return dropped;
}

std::size_t PcmQueue::Drop(std::size_t n) {
    n = std::min(n, m_size) / m_frame * m_frame;
    if (!m_ring.empty()) m_head = (m_head + n) % m_ring.size();
    m_size -= n;
    return n;
}

std::size_t PcmQueue::Pop(std::uint8_t* out, std::size_t n) {
    const std::size_t cap = m_ring.size();
    n = std::min(n, m_size);
    const std::size_t first = std::min(n, cap - m_head);
    std::memcpy(out, m_ring.data() + m_head, first);
    std::memcpy(out + first, m_ring.data(), n - first);
    if (cap) m_head = (m_head + n) % cap;
    m_size -= n;
    return n;
}

void LatencyTrim::Reset(std::size_t window, std::size_t target) {
    m_window = window;
    m_target = target;
    m_lowest = SIZE_MAX;
    m_played = 0;
    m_arrivals = 0;
}

std::size_t LatencyTrim::Played(std::size_t played, std::size_t queued) {
    m_lowest = std::min(m_lowest, queued);
    m_played += played;
    if (m_played < m_window || m_arrivals < kArrivals) return 0;
    const std::size_t excess = m_lowest > m_target ? m_lowest - m_target : 0;
    m_lowest = SIZE_MAX;
    m_played = 0;
    m_arrivals = 0;
    return excess;
}

bool DropLog::Note(std::size_t bytes, Clock::time_point now) {
    m_pending.bytes += bytes;
    const cvn::log::RateLimit::Due due = m_lines.note(now);
    if (due) m_pending.drops += due.count;
    return due.write;
}

DropLog::Line DropLog::Take() {
    const Line line = m_pending;
    m_pending = {};
    return line;
}

// ---------------------------------------------------------------- renderer

SdlRenderer::~SdlRenderer() { Close(); }

int SdlRenderer::Initialize(int device, const AUDIOINFO& info) {
    Close();
    if (info.samplerate <= 0 || info.samplerate > 384000 || info.channels < 1 || info.channels > 8 ||
        (info.bitspersample != 8 && info.bitspersample != 16)) {
        cvn::log::ilog_error("Rodane: cannot play %d Hz, %d channels, %d bits", info.samplerate, info.channels,
                             info.bitspersample);
        return 1;
    }
    std::lock_guard state(m_stateLock);
    using cvn::sdlaudio::Device;
    const auto sample = static_cast<std::uint16_t>(info.bitspersample == 8 ? AUDIO_U8 : AUDIO_S16SYS);
    // Opened paused: no callback runs before the queue below is set up.
    m_device = Device(Device::Kind::playback, {info.samplerate, sample, info.channels}, &SdlRenderer::Callback, this);
    if (m_device.failure() == Device::Failure::start) {
        cvn::log::ilog_error("Rodane: no audio output (%s)", m_device.error().c_str());
        return 1;
    }
    if (!m_device) {
        cvn::log::ilog_error("Rodane: cannot open the audio output (%s)", m_device.error().c_str());
        return 1;
    }
    {
        std::lock_guard queue(m_queueLock);
        m_info = info;
        m_frameBytes = static_cast<std::size_t>(info.channels) * (info.bitspersample / 8);
        m_bytesPerSecond = m_frameBytes * static_cast<std::size_t>(info.samplerate);
        m_packetBytes = 0;
        m_queue.Reset(m_bytesPerSecond * kMaxQueueMs / 1000, m_frameBytes);
        m_partial.clear();
        m_trim.Reset(m_bytesPerSecond / 4, TargetBytes(0));
        m_drops = DropLog{};
        m_silence.clear();
        m_playing = true;
    }
    m_device.play();
    cvn::log::ilog_info("Rodane: playing %d Hz, %d channels, %d bits on %s (device %d)", info.samplerate,
                        info.channels, info.bitspersample, cvn::sdlaudio::driver_name(), device);
    return 0;
}

int SdlRenderer::Render(const void* pcm, int bytes) {
    if (!pcm || bytes < 0) return -1;
    bool logNow = false;
    {
        std::lock_guard queue(m_queueLock);
        if (!m_playing) return -1;
        const auto* data = static_cast<const std::uint8_t*>(pcm);
        std::size_t n = static_cast<std::size_t>(bytes);
        const std::size_t packet = std::min(n, m_bytesPerSecond * kMaxPacketMs / 1000);
        FitPacket(packet);
        std::size_t dropped = 0;
        if (m_queue.size() == 0 && m_partial.empty() && n >= m_frameBytes) {
            // The device ran dry (or has not played yet): this PCM starts
            // behind room for the next packets to come late, the trim
            // target of its own length, else each packet that comes a
            // little late leaves a gap. (Its own, not the longest yet: a
            // source of short packets after one long block starts soon.)
            const std::size_t room = TargetBytes(packet);
            m_silence.resize(room, m_info.bitspersample == 8 ? 0x80 : 0);
            dropped += m_queue.Push(m_silence.data(), room);
        }
        // Complete a part frame from the last call first, so that the ring
        // only ever holds whole frames and channels never swap.
        if (!m_partial.empty()) {
            const std::size_t need = std::min(m_frameBytes - m_partial.size(), n);
            m_partial.insert(m_partial.end(), data, data + need);
            data += need;
            n -= need;
            if (m_partial.size() == m_frameBytes) {
                dropped += m_queue.Push(m_partial.data(), m_partial.size());
                m_partial.clear();
            }
        }
        const std::size_t whole = n / m_frameBytes * m_frameBytes;
        dropped += m_queue.Push(data, whole);
        m_partial.assign(data + whole, data + n);
        m_trim.Arrived();
        if (dropped) logNow = NoteDrop(dropped);
    }
    if (logNow) LogDrops();
    return 0;
}

std::size_t SdlRenderer::TargetBytes(std::size_t packet) const {
    return (m_bytesPerSecond * kTargetQueueMs / 1000 + packet / 2) / m_frameBytes * m_frameBytes;
}

void SdlRenderer::FitPacket(std::size_t bytes) {
    if (bytes <= m_packetBytes) return;
    m_packetBytes = bytes;
    // Long packets arrive as unevenly as the sender's own buffers let them
    // go. The trim keeps half a packet of them in hand: a packet that comes
    // that much late still finds sound queued. A packet that comes early
    // finds up to another packet still queued above that level, and must
    // not push out what is still to play.
    const std::size_t target = TargetBytes(bytes);
    m_trim.Retarget(target);
    m_queue.Grow(std::max(m_bytesPerSecond * kMaxQueueMs / 1000, 2 * bytes + target));
}

bool SdlRenderer::NoteDrop(std::size_t bytes) {
    m_dropped += static_cast<long long>(bytes);
    return m_drops.Note(bytes, DropLog::Clock::now());
}

void SdlRenderer::LogDrops() {
    DropLog::Line line;
    std::size_t perSecond = 0, bound = 0, target = 0;
    {
        std::lock_guard queue(m_queueLock);
        line = m_drops.Take();
        perSecond = m_bytesPerSecond;
        bound = m_queue.capacity();
        target = TargetBytes(m_packetBytes);
    }
    if (line.drops == 0 || perSecond == 0) return;
    cvn::log::ilog_info("Rodane: %u drops of queued PCM since the last line, %zu ms in all (queue bound %zu ms, "
                        "target %zu ms)",
                        line.drops, line.bytes * 1000 / perSecond, bound * 1000 / perSecond, target * 1000 / perSecond);
}

void SdlRenderer::SetVolume(int volume) { m_volume = std::clamp(volume, 0, 100); }

void SdlRenderer::Stop() { Close(); }

void SdlRenderer::Close() {
    std::lock_guard state(m_stateLock);
    {
        std::lock_guard queue(m_queueLock);
        m_playing = false;
        m_queue.Clear();
        m_partial.clear();
    }
    // Waits for a running callback; the queue lock must be free for it.
    m_device.close();
}

int SdlRenderer::QueuedMs() {
    std::lock_guard queue(m_queueLock);
    return m_bytesPerSecond ? static_cast<int>(m_queue.size() * 1000 / m_bytesPerSecond) : 0;
}

void SdlRenderer::Callback(void* self, std::uint8_t* stream, int len) {
    static_cast<SdlRenderer*>(self)->Fill(stream, len);
}

void SdlRenderer::Fill(std::uint8_t* stream, int len) {
    const auto n = static_cast<std::size_t>(len);
    std::size_t got = 0;
    bool eight;
    bool logNow = false;
    {
        std::lock_guard queue(m_queueLock);
        got = m_queue.Pop(stream, n);
        eight = m_info.bitspersample == 8;
        const std::size_t trimmed = m_queue.Drop(m_trim.Played(n, m_queue.size()));
        if (trimmed) logNow = NoteDrop(trimmed);
    }
    if (logNow) LogDrops();
    // Underrun: silence rather than whatever the device buffer held.
    std::memset(stream + got, eight ? 0x80 : 0, n - got);
    const int volume = m_volume.load();
    if (eight) {
        if (volume != 100)
            for (std::size_t i = 0; i < got; ++i)
                stream[i] = static_cast<std::uint8_t>(128 + (stream[i] - 128) * volume / 100);
        return;
    }
    auto* samples = reinterpret_cast<std::int16_t*>(stream);
    int peak = 0;
    for (std::size_t i = 0; i < got / 2; ++i) {
        if (volume != 100) samples[i] = static_cast<std::int16_t>(samples[i] * volume / 100);
        peak = std::max(peak, std::abs(static_cast<int>(samples[i])));
    }
    NoteLevel(peak, n);
}

void SdlRenderer::NoteLevel(int peak, std::size_t bytes) {
    if (peak < kSoundPeak / 4) {
        m_quietBytes += bytes;
        return;
    }
    if (peak >= kSoundPeak && m_quietBytes >= m_bytesPerSecond / 10) {
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        g_lastOnsetMs = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    }
    m_quietBytes = 0;
}

std::int64_t LastOnsetMs() { return g_lastOnsetMs.load(); }

// ---------------------------------------------------------------- factory

CVN_Rodane* CreateRodane() { return new (std::nothrow) SdlRenderer(); }

void DeleteRodane(CVN_Rodane* renderer) {
    if (!renderer) return;
    renderer->Stop();
    delete renderer;
}

}  // namespace cvn::rodane
