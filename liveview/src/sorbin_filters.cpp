// The host's filter requests (AddFilter, RemoveFilter, SetFilterProps,
// Equalize, AdjustLevels) and the metadata records the filters report,
// handed to the window thread one at a time as OnMetaData events.
#include "CSorbin.h"

#include <cvnkit/platform/msgwindow.h>

#include "MetaDataCopy.h"

namespace cvn::sorbin {

using namespace cvn::com;
using namespace cvn::platform;

HRESULT CSorbin::AddFilter(SHORT FilterId, SHORT* RetVal) {
    if (!RetVal) return E_POINTER;
    bool invalidate = false;
    *RetVal = m_video.filters().Add(FilterId, &invalidate);
    if (invalidate) m_video.Invalidate();
    return S_OK;
}

HRESULT CSorbin::RemoveFilter(SHORT FilterId, SHORT* RetVal) {
    if (!RetVal) return E_POINTER;
    bool invalidate = false;
    *RetVal = m_video.filters().Remove(FilterId, &invalidate);
    if (invalidate) m_video.Invalidate();
    return S_OK;
}

HRESULT CSorbin::SetFilterProps(SHORT FilterId, VARIANT Props, SHORT* RetVal) {
    if (!RetVal) return E_POINTER;
    const std::optional<std::vector<BYTE>> block = cvn::vexal::props_block(Props);
    *RetVal = block ? m_video.filters().SetProps(FilterId, *block) : FilterSlots::kUnsupported;
    return S_OK;
}

HRESULT CSorbin::Equalize(DOUBLE EQULevel) {
    if (m_video.filters().Equalize(EQULevel)) m_video.Invalidate();
    return S_OK;
}

HRESULT CSorbin::AdjustLevels(SHORT BlackPoint, SHORT WhitePoint, DOUBLE Gamma) {
    if (m_video.filters().AdjustLevels(BlackPoint, WhitePoint, Gamma)) m_video.Invalidate();
    return S_OK;
}

// On the thread that runs a chain's Transform (the frame handler, or the
// audio thread), under the filter lock: the record waits for
// DeliverMetaData, which runs once the lock is let go.
int CSorbin::OnMetaDataBlock(void* control, void* record, int size) {
    static_cast<CSorbin*>(control)->m_video.filters().KeepRecord(record, size);
    return 0;
}

// After the frame or sample, without the filter lock or the render mutex:
// one record in flight, each waits until the host saw it or the control
// stops (whatever is left then goes). The frame and audio threads take
// turns: each handled signal answers the one message its deliverer posted.
void CSorbin::DeliverMetaData() {
    FilterSlots& filters = m_video.filters();
    if (!filters.HasRecords()) return;
    std::lock_guard turn(m_metadataDeliver);
    while (filters.HasRecords()) {
        Deliver(WM_METADATA, m_video.active(), 0);
        if (wait_any({&m_stopEvent, &m_metadataHandled}, kInfinite) != 1) {
            filters.DropRecords();
            return;
        }
    }
}

void CSorbin::HandleMetaData(WPARAM generation) {
    // A record of a stopped pipeline: its filter left through the stop
    // event, and a handled event set now would let the next pipeline's
    // first two records through at once.
    if (!IsCurrent(generation)) return;
    const std::optional<FilterSlots::Record> record = m_video.filters().TakeRecord();
    if (record && !m_stopEvent.is_set()) {
        const auto n = static_cast<SHORT>(record->payload.size());
        fire_event(DISPID_OnMetaData, {Variant(record->type), Variant::bytes(record->payload, 0), Variant(n)});
    }
    m_metadataHandled.set();
}

}  // namespace cvn::sorbin
