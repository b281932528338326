/*
 * Connects the filter interface to an analysis pipeline that both filters use, differing only in
 * the kind they pass. Properties and formats go down to the pipeline, pictures are changed in
 * place, and its records come back as metadata events.
 */
#include <cvnkit/lumeral.h>

#include "AnalyticsPipeline.h"
#include "FilterSupport.h"

namespace cvn::lumeral {

// The callback holds this, so the pipeline must not outlive the filter.
AnalyticsFilter::AnalyticsFilter(bool barrier, const char* library)
    : m_pipeline(std::make_unique<analytics::Pipeline>(
          barrier ? analytics::Kind::barrier : analytics::Kind::abandoned, library,
          [this](MetaDataRecord& record) { send_event(FE_METADATA, &record, kMetaDataSizeShort); })) {}

AnalyticsFilter::~AnalyticsFilter() = default;

int AnalyticsFilter::SetFilterProps(void* record, int size) { return m_pipeline->set_props(record, size); }

int AnalyticsFilter::Initialize(BITMAPINFO* format) {
    if (!format) return 1;
    // Stored before the format test, so the getters report even a rejected format.
    BaseVideoFilter::Initialize(format);
    if (!support::usable_format(format)) {
        _reset();
        return 1;
    }
    return m_pipeline->initialize(*format);
}

int AnalyticsFilter::Transform() {
    if (!m_pipeline->initialized()) return 0;
    frame::Layout l{};
    // Without a usable layout the picture is left untouched and traced, yet the result is still 0.
    if (!destination_layout(l)) {
        no_picture("analytics");
        return 0;
    }
    m_pipeline->transform(static_cast<std::uint8_t*>(m_destination), l);
    return 0;
}

void AnalyticsFilter::_reset() { m_pipeline->_reset(); }

CVN_FIVirtualBarrier::CVN_FIVirtualBarrier(const char* library) : AnalyticsFilter(true, library) {}
CVN_FIAbandonedObjs::CVN_FIAbandonedObjs(const char* library) : AnalyticsFilter(false, library) {}

}  // namespace cvn::lumeral
