#include <filetime.h>
#include <cvnkit/lumeral.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "FilterSupport.h"

namespace cvn::lumeral {
namespace {

constexpr std::int64_t kTicksPerMs = cvn::kTicksPerMillisecond;
constexpr std::size_t kSpares = 2;

}  // namespace

// A wall clock can step back (time synchronisation, a user changing the
// date); entries stamped "in the future" would never age out.
std::int64_t CVN_FIVideoDelay::monotonic_ticks() {
    using namespace std::chrono;
    return duration_cast<cvn::FileTimeDuration>(steady_clock::now().time_since_epoch()).count();
}

CVN_FIVideoDelay::CVN_FIVideoDelay(std::size_t max_queue_bytes, Clock clock)
    : m_max_bytes(max_queue_bytes), m_clock(clock ? clock : monotonic_ticks) {}

int CVN_FIVideoDelay::SetFilterProps(void* record, int size) {
    if (!record || size < static_cast<int>(sizeof(VideoDelayProps))) return 1;
    // A negative delay would let no entry qualify and the queue grow
    // without end: treat it as no delay.
    const std::int32_t ms = std::max<std::int32_t>(support::field<std::int32_t>(record, 0), 0);
    m_delay = std::int64_t{ms} * kTicksPerMs;
    return 0;
}

int CVN_FIVideoDelay::Initialize(BITMAPINFO* format) {
    BaseVideoFilter::Initialize(format);
    _reset();
    return 0;
}

void CVN_FIVideoDelay::_reset() {
    m_queue.clear();
    m_spare.clear();
    m_queue_bytes = 0;
    m_frame_bytes = 0;
    m_frame_pitch = 0;
}

void CVN_FIVideoDelay::drop_oldest() {
    Entry& oldest = m_queue.front();
    m_queue_bytes -= m_frame_bytes;
    if (m_spare.size() < kSpares) m_spare.push_back(std::move(oldest.bytes));
    m_queue.pop_front();
}

int CVN_FIVideoDelay::Transform() {
    frame::Layout l{};
    if (!destination_layout(l)) {
        platform::trace("Lumeral video delay: no destination or pitch for the picture");
        return 1;
    }
    std::uint8_t* picture = static_cast<std::uint8_t*>(m_destination);
    // Whole milliseconds, as the delay is given.
    const std::int64_t now = m_clock() / kTicksPerMs * kTicksPerMs;

    // Queued copies of another size or pitch cannot be shown in this buffer.
    if (l.frame_bytes != m_frame_bytes || m_pitch != m_frame_pitch) {
        if (!m_queue.empty())
            platform::trace("Lumeral video delay: picture of %zu bytes at pitch %d, queue dropped", l.frame_bytes,
                            m_pitch);
        _reset();
        m_frame_bytes = l.frame_bytes;
        m_frame_pitch = m_pitch;
    }

    Entry entry;
    entry.time = now;
    if (!m_spare.empty()) {
        entry.bytes = std::move(m_spare.back());
        m_spare.pop_back();
    } else {
        entry.bytes.reset(new std::uint8_t[l.frame_bytes]);
    }
    std::memcpy(entry.bytes.get(), picture, l.frame_bytes);
    m_queue_bytes += l.frame_bytes;
    m_queue.push_back(std::move(entry));
    while (m_queue_bytes > m_max_bytes && m_queue.size() > 1) drop_oldest();

    if (m_queue.front().time + m_delay >= now) {
        if (m_queue.size() > 1) std::memcpy(picture, m_queue.front().bytes.get(), l.frame_bytes);
        return 0;
    }
    // The newest entry older than the delay; everything before it has aged
    // out for good.
    for (std::size_t i = 0; i + 1 < m_queue.size(); ++i) {
        if (m_queue[i].time + m_delay < now && m_queue[i + 1].time + m_delay >= now) {
            std::memcpy(picture, m_queue[i].bytes.get(), l.frame_bytes);
            for (std::size_t k = 0; k < i; ++k) drop_oldest();
            break;
        }
    }
    return 0;
}

}  // namespace cvn::lumeral
