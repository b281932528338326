// The audio sample handler on the audio parser's thread, the new-audio
// handshake with the window thread, and the audio members of ISorbin.
#include "CSorbin.h"

#include <cvnkit/platform/msgwindow.h>

namespace cvn::sorbin {

using namespace cvn::platform;

void CSorbin::OnNewAudioSample(void* control, void* data, int size, int timestamp) {
    auto* self = static_cast<CSorbin*>(control);
    self->m_sound.Keep(data, size, timestamp);
    // One sample in flight: the next waits until the host has seen this one.
    self->PostTagged(WM_NEW_AUDIO, self->m_video.active());
    const bool decode = self->m_sound.WantsDecode(self->m_video.filter_lock());
    if (wait_any({&self->m_stopEvent, &self->m_audioHandled}, kInfinite) != 1) return;
    if (!decode) return;
    self->m_sound.Play(data, size, self->m_video.filter_lock());
    self->DeliverMetaData();
}

void CSorbin::HandleNewAudio(WPARAM generation) {
    // A sample of a stopped pipeline (or of one stopped and started again
    // since) is not news to the host, and its handler has left through the
    // stop event: setting the handled event would let the next pipeline's
    // first two samples through at once.
    if (!IsCurrent(generation)) return;
    if (!m_stopEvent.is_set()) fire_event(DISPID_OnNewAudio, {});
    m_audioHandled.set();
}

HRESULT CSorbin::GetCurrentAudio(VARIANT* result) { return m_sound.CopyLast(result, nullptr); }

HRESULT CSorbin::GetCurrentAudioWithTimestamp(VARIANT* theBuffer, LONG* Timestamp) {
    return m_sound.CopyLast(theBuffer, Timestamp);
}

HRESULT CSorbin::GetAudioFormat(SHORT* result) {
    if (!result) return E_POINTER;
    *result = m_sound.Format();
    return S_OK;
}

}  // namespace cvn::sorbin
