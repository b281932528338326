/*
 * Runs a picture through a chain of filters kept in a fixed array, packed from slot 0 so that the
 * first empty slot marks the end. Buffers and pitches are handed out from the last filter back to
 * the first: what a filter reports through GetPTR and GetPitch is where its predecessor writes,
 * and slot 0 thus tells the caller where to put the picture. Formats and Transform go the other
 * way, from slot 0 onwards. A filter may ask for a new Initialize by an event, which the next
 * Transform carries out before running the filters.
 */
#include <cvnkit/lumeral.h>

#include <cstring>

#include <cvnkit/platform/trace.h>

namespace cvn::lumeral {

int DefMetaDataCB(void*, void*, int) { return 0; }

CVN_Lumeral::CVN_Lumeral() {
    std::memset(&m_input, 0, sizeof m_input);
    std::memset(&m_output, 0, sizeof m_output);
}

CVN_Lumeral::~CVN_Lumeral() = default;

int CVN_Lumeral::_getfreeidx() const {
    for (int i = 0; i < kMaxFilters; ++i)
        if (!m_filters[i]) return i;
    return -1;
}

int CVN_Lumeral::findfilter(IVideoFilter* filter) const {
    for (int i = 0; i < kMaxFilters && m_filters[i]; ++i)
        if (m_filters[i] == filter) return i;
    return -1;
}

int CVN_Lumeral::count() const {
    int n = _getfreeidx();
    return n < 0 ? kMaxFilters : n;
}

// The filter takes the first empty slot, so it runs after those already present. It gets its
// buffer and pitch at the next walk, not here.
void CVN_Lumeral::AddFilter(IVideoFilter* filter) {
    if (!filter) return;
    int slot = _getfreeidx();
    if (slot < 0) {
        platform::trace("Lumeral: chain full (%d filters), filter not added", kMaxFilters);
        return;
    }
    m_filters[slot] = filter;
    filter->_vt_setvt(this);
}

void CVN_Lumeral::RemoveFilter(IVideoFilter* filter) {
    int slot = filter ? findfilter(filter) : -1;
    if (slot < 0) return;
    // Closing the gap keeps the chain packed; a hole would hide the filters behind it from the
    // loops.
    for (int i = slot; i + 1 < kMaxFilters; ++i) m_filters[i] = m_filters[i + 1];
    m_filters[kMaxFilters - 1] = nullptr;
}

int CVN_Lumeral::Initialize(BITMAPINFO* format) {
    if (!format) return 1;
    // Copied before the format is checked, so a refused format still replaces both records.
    std::memcpy(&m_input, format, sizeof m_input);
    std::memcpy(&m_output, format, sizeof m_output);
    const BITMAPINFOHEADER& h = format->bmiHeader;
    if (!frame::chain_accepts(h.biCompression) || !frame::layout(h)) {
        platform::trace("Lumeral: Initialize: format %u of %d x %d not supported", h.biCompression,
                        h.biWidth, h.biHeight);
        return 1;
    }
    // Filters learn the pitch before they are initialised; a filter whose
    // own pitch depends on its format reports it to the next SetPitch.
    SetPitch(static_cast<int>(frame::tight_pitch(h.biCompression, h.biWidth)));
    for (int i = 0; i < kMaxFilters && m_filters[i]; ++i) {
        if (m_filters[i]->Initialize(&m_output) != 0) {
            platform::trace("Lumeral: Initialize: filter %d refused format %u of %d x %d", i,
                            m_output.bmiHeader.biCompression, m_output.bmiHeader.biWidth,
                            m_output.bmiHeader.biHeight);
            return 1;
        }
        // The filter's output format becomes the next filter's input, and after the last one the
        // chain's output.
        m_filters[i]->GetBitmapInfo(&m_output);
    }
    return 0;
}

void CVN_Lumeral::GetBitmapInfo(BITMAPINFO* out) {
    if (out) std::memcpy(out, &m_output, sizeof m_output);
}

void CVN_Lumeral::walk_destination() {
    void* current = m_destination;
    for (int i = count() - 1; i >= 0; --i) {
        m_filters[i]->SetDestination(current);
        current = m_filters[i]->GetPTR();
    }
}

void CVN_Lumeral::walk_pitch() {
    int current = m_pitch;
    for (int i = count() - 1; i >= 0; --i) {
        m_filters[i]->SetPitch(current);
        current = m_filters[i]->GetPitch();
    }
}

void CVN_Lumeral::SetDestination(void* buffer) {
    m_destination = buffer;
    walk_destination();
}

void CVN_Lumeral::SetPitch(int pitch) {
    m_pitch = pitch;
    walk_pitch();
}

void* CVN_Lumeral::GetPTR() { return m_filters[0] ? m_filters[0]->GetPTR() : m_destination; }

int CVN_Lumeral::GetPitch() { return m_filters[0] ? m_filters[0]->GetPitch() : m_pitch; }

int CVN_Lumeral::Transform() {
    if (m_reinitialize && m_filters[0]) {
        // Initialize walks the width-based pitch through the filters; the
        // caller has already walked its own destination and pitch (often a
        // renderer's, wider than the picture) for this picture, so walk
        // those again once the filters are ready.
        void* destination = m_destination;
        int pitch = m_pitch;
        BITMAPINFO source;
        // The first filter's source format stands for the whole chain, since the others derive
        // theirs from it.
        m_filters[0]->GetSrcBitmapInfo(&source);
        const int result = Initialize(&source);
        SetDestination(destination);
        SetPitch(pitch);
        if (result != 0) return 1;
        // Cleared only on success, so a failed attempt is repeated at the next Transform.
        m_reinitialize = 0;
    }
    for (int i = 0; i < kMaxFilters && m_filters[i]; ++i) {
        if (m_filters[i]->Transform() != 0) return 1;
    }
    return 0;
}

void CVN_Lumeral::SetMetaDataCallback(MetaDataCallback callback, void* user) {
    // Null selects the default callback, so the event handler can call m_callback without testing
    // it.
    m_callback = callback ? callback : DefMetaDataCB;
    m_user = callback ? user : nullptr;
}

int CVN_Lumeral::_fi_sendEvent(IVideoFilter*, int event, void* data, int size) {
    switch (event) {
        case FE_METADATA: return m_callback(m_user, data, size);
        case FE_REINITIALIZE: m_reinitialize = 1; return 0;
        default: return 0;
    }
}

}  // namespace cvn::lumeral
