#include <wendal.h>

#include <algorithm>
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

}  // namespace cvn::wendal
