/*
 * Holds what the filters share: a copy of the picture format, the destination buffer with its
 * pitch, and the owner that receives events. A filter's picture work needs the format from
 * Initialize and both destination values, which destination_layout combines into one layout.
 */
#include <cvnkit/lumeral.h>

#include <climits>
#include <cstring>

#include <cvnkit/platform/trace.h>

namespace cvn::lumeral {

BaseVideoFilter::BaseVideoFilter() { std::memset(&m_format, 0, sizeof m_format); }

void* BaseVideoFilter::GetPTR() { return m_destination; }
int BaseVideoFilter::GetPitch() { return m_pitch; }
void BaseVideoFilter::SetDestination(void* buffer) { m_destination = buffer; }
void BaseVideoFilter::SetPitch(int pitch) { m_pitch = pitch; }
int BaseVideoFilter::Transform() { return 0; }

void BaseVideoFilter::GetBitmapInfo(BITMAPINFO* out) {
    if (out) std::memcpy(out, &m_format, sizeof m_format);
}

void BaseVideoFilter::GetSrcBitmapInfo(BITMAPINFO* out) {
    if (out) std::memcpy(out, &m_format, sizeof m_format);
}

int BaseVideoFilter::Initialize(BITMAPINFO* format) {
    if (!format) return 1;
    // Copies a whole BITMAPINFO whatever the header says, so the caller must pass a full
    // structure.
    std::memcpy(&m_format, format, sizeof m_format);
    return 0;
}

int BaseVideoFilter::GetFilterprops(void*, int*) { return 0; }
void BaseVideoFilter::_vt_setvt(CVN_Lumeral* owner) { m_owner = owner; }
CVN_Lumeral* BaseVideoFilter::_vt_getvt() { return m_owner; }

bool BaseVideoFilter::destination_layout(frame::Layout& out) const {
    if (!m_destination || m_pitch <= 0) return false;
    // The layout depends on the stored format as well as the pitch; out is written only on
    // success.
    auto l = frame::layout(m_format.bmiHeader, static_cast<std::size_t>(m_pitch));
    if (!l) return false;
    out = *l;
    return true;
}

int BaseVideoFilter::no_picture(const char* name) {
    platform::trace("Lumeral %s: no destination or pitch for the picture", name);
    return 1;
}

int BaseVideoFilter::send_event(int event, void* data, int size) {
    // Without an owner the event is dropped and the result is 0.
    return m_owner ? m_owner->_fi_sendEvent(this, event, data, size) : 0;
}

}  // namespace cvn::lumeral
