/*
 * Passes 16-bit PCM through a list of filters and hands what they report to one callback.
 * Initialize and AddFilter settle which filters are active; Transform then lets each active one
 * change a shared copy in turn. Records travel back through the m_chain pointer that AddFilter
 * sets and RemoveFilter clears. The level filter keeps its sum and count between Transform calls,
 * so one interval can span several blocks.
 */
#include <wendal.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace cvn::wendal {

void CVN_AudioFilter::ReportMetaData(void* record, int size) {
    if (m_chain) m_chain->Report(record, size);
}

int CVN_Wendal::Initialize(const AUDIOINFO& info) {
    m_info = info;
    m_haveInfo = true;
    int result = 0;
    for (Entry& e : m_filters) {
        // A format other than 16 bits switches every filter off without asking it. A refusal does
        // not end the loop, so later filters still get the format.
        e.active = info.bitspersample == 16 && e.filter->Initialize(info) == 0;
        if (!e.active) result = 1;
    }
    return result;
}

int CVN_Wendal::Transform(const void* pcm, int size) {
    m_out = nullptr;
    m_outSize = 0;
    if (!pcm || size < 0) return -1;
    const bool any = std::any_of(m_filters.begin(), m_filters.end(), [](const Entry& e) { return e.active; });
    if (!any) {
        m_out = const_cast<void*>(pcm);
        m_outSize = size;
        return 0;
    }
    // Filters work in place on a copy: the caller's bytes stay as they were.
    m_buffer.assign(static_cast<const std::uint8_t*>(pcm), static_cast<const std::uint8_t*>(pcm) + size);
    // An odd last byte is copied but not filtered: 5 bytes give 2 samples.
    const int count = size / 2;
    auto* samples = reinterpret_cast<std::int16_t*>(m_buffer.data());
    for (Entry& e : m_filters)
        if (e.active) e.filter->Transform(samples, count);
    m_out = m_buffer.data();
    m_outSize = size;
    return 0;
}

void CVN_Wendal::SetMetaDataCallback(MetaDataCallback callback, void* user) {
    m_callback = callback;
    m_user = user;
}

int CVN_Wendal::AddFilter(CVN_AudioFilter* filter) {
    if (!filter) return 1;
    if (std::any_of(m_filters.begin(), m_filters.end(), [filter](const Entry& e) { return e.filter == filter; }))
        return 1;
    filter->m_chain = this;
    // Without a format yet the filter starts active, and Initialize decides later. A refusing
    // filter is still held and can become active with another format.
    const bool active = !m_haveInfo || (m_info.bitspersample == 16 && filter->Initialize(m_info) == 0);
    m_filters.push_back({filter, active});
    return 0;
}

int CVN_Wendal::RemoveFilter(CVN_AudioFilter* filter) {
    auto it = std::find_if(m_filters.begin(), m_filters.end(), [filter](const Entry& e) { return e.filter == filter; });
    if (it == m_filters.end()) return 1;
    it->filter->m_chain = nullptr;
    m_filters.erase(it);
    return 0;
}

void CVN_Wendal::Report(void* record, int size) {
    if (m_callback) m_callback(m_user, record, size);
}

int CVN_FIAudioLevelDetection::Initialize(const AUDIOINFO& info) {
    if (info.bitspersample != 16 || info.samplerate <= 0 || info.channels <= 0) return 1;
    m_info = info;
    m_sum = 0;
    m_count = 0;
    return 0;
}

std::int64_t CVN_FIAudioLevelDetection::WindowSamples() const {
    // At 8000 Hz mono, 100 ms give 8000 * 1 * 100 / 1000 = 800 samples. The product is 64-bit
    // because long intervals exceed 32 bits.
    return std::max<std::int64_t>(
        1, static_cast<std::int64_t>(m_info.samplerate) * m_info.channels * m_intervalMs / 1000);
}

void CVN_FIAudioLevelDetection::Report() {
    // Both calls in Transform come after at least one counted sample, so m_count is not zero here.
    AudioLevelRecord r{kAudioLevelRecordType, 4, static_cast<float>(std::sqrt(m_sum / static_cast<double>(m_count)))};
    m_sum = 0;
    m_count = 0;
    ReportMetaData(&r, sizeof r);
}

int CVN_FIAudioLevelDetection::Transform(std::int16_t* samples, int count) {
    if (!samples || count <= 0) return 0;
    // Interval 0: one report of whatever came, after the loop.
    const std::int64_t window = m_intervalMs == 0 ? INT64_MAX : WindowSamples();
    for (int i = 0; i < count; ++i) {
        const double v = samples[i];
        m_sum += v * v;
        if (++m_count >= window) Report();
    }
    if (m_intervalMs == 0 && m_count > 0) Report();
    return 0;
}

int CVN_FIAudioLevelDetection::SetFilterProps(const void* props, int size) {
    AudioLevelProps p{};
    if (!props || size < static_cast<int>(sizeof p)) return 1;
    std::memcpy(&p, props, sizeof p);
    if (p.interval_ms < 0) return 1;
    // Samples already counted stay: with 700 gathered, a window cut from 800 to 400 reports at the
    // next sample.
    m_intervalMs = p.interval_ms;
    return 0;
}

}  // namespace cvn::wendal
