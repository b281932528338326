/*
 * Turns the samples of one audio source into sound and keeps the latest one for the host. Build
 * creates the parser, decoder, filter chain and optional renderer over a streamer, and Install
 * then lets samples flow. Play takes a coded sample through decoder and chain to the renderer,
 * while raw PCM skips both; Keep and CopyLast share a separate buffer under their own lock. The
 * chain is also reached by the host's filter calls, so it is used here only under the caller's
 * filter lock. Release empties the pointers, after which Build can run again.
 */
#include "AudioPipeline.h"

#include <brevik.h>
#include <dunmar.h>
#include <rodane.h>
#include <selvik.h>
#include <cvnkit/tarnel.h>

#include <cvnkit/platform/variant.h>

#include <cstring>

#include "audio_format.h"
#include "streamer_callbacks.h"
#include <cvnkit/sorbin.h>

namespace cvn::sorbin {

namespace {

// The PCM the chain carries: the source's own format for raw PCM (when its
// streamer describes it), else what the decoder makes of G.711 and G.726.
cvn::AUDIOINFO source_format(cvn::tarnel::CVN_Tarnel* source, int codec, SHORT* packed) {
    // 8000 Hz, one channel, 16 bits. It also serves as the fallback for raw PCM whose streamer
    // gives no usable description.
    cvn::AUDIOINFO info{8000, 1, 16};
    *packed = AF_UNKNOWN;
    if (codec != cvn::tarnel::TC_PCM) return info;
    cvn::tarnel::_tarnelproperties props{};
    source->GetProperties(&props);
    // Three 32-bit numbers are read below, so a description under 12 bytes is ignored and the
    // format stays AF_UNKNOWN.
    if (!props.audioformat || props.audioformatsize < static_cast<int>(3 * sizeof(std::int32_t))) return info;
    const auto* f = static_cast<const std::int32_t*>(props.audioformat);
    // The third number counts bytes per sample: {16000, 1, 2} becomes 16000 Hz, mono, 16 bits.
    // PackedPcmFormat takes the bytes unconverted.
    info = {f[0], f[1], f[2] * 8};
    *packed = static_cast<SHORT>(PackedPcmFormat(f[0], f[1], f[2]));
    return info;
}

}  // namespace

// Harmless after an earlier Release, which leaves null pointers behind.
AudioPipeline::~AudioPipeline() { Release(); }

void AudioPipeline::SetVolume(LONG volume) {
    // Stored before the renderer is looked up: if Build publishes one just after the lookup, its
    // second reading of m_volume still finds the new value.
    m_volume = volume;
    if (cvn::rodane::CVN_Rodane* r = m_renderer.load()) r->SetVolume(static_cast<int>(volume));
}

void AudioPipeline::SetMute(bool mute) {
    m_mute = mute;
    // m_volume is left alone by muting, so unmuting brings back the last volume set.
    if (cvn::rodane::CVN_Rodane* r = m_renderer.load()) r->SetVolume(mute ? 0 : static_cast<int>(m_volume.load()));
}

bool AudioPipeline::Build(cvn::tarnel::CVN_Tarnel* source, bool buffering, bool msbFirstG726,
                          cvn::platform::CriticalSection& filterLock) {
    cvn::dunmar::CVN_Dunmar* parser = cvn::dunmar::CreateDunmar(source, buffering ? 1 : 0);
    if (!parser) return false;
    m_parser = parser;
    const int codec = parser->GetSampleFormat();
    m_codec = codec;
    cvn::selvik::CVN_Selvik* decoder =
        cvn::selvik::CreateSelvik(codec | (msbFirstG726 ? cvn::selvik::SLV_G726_MSB_FIRST : 0));
    // Not fatal: raw PCM needs no decoder, and Play drops coded samples when there is none.
    if (!decoder) cvn::log::ilog_error("CTRL no audio decoder for codec %d", codec);
    m_decoder = decoder;

    SHORT packed = AF_UNKNOWN;
    const cvn::AUDIOINFO info = source_format(source, codec, &packed);
    m_pcmFormat = packed;
    {
        std::lock_guard filters(filterLock);
        m_chain.Initialize(info);
    }
    // The decoder stays, since filters may want decoded samples even when nothing is played.
    if (!m_playback) return true;
    cvn::rodane::CVN_Rodane* renderer = cvn::rodane::CreateRodane();
    if (!renderer) return true;
    renderer->SetVolume(static_cast<int>(m_volume.load()));
    if (renderer->Initialize(0, info) != 0) {
        // No playback then; the host still gets every sample.
        cvn::rodane::DeleteRodane(renderer);
        if (auto* d = m_decoder.exchange(nullptr)) cvn::selvik::DeleteSelvik(d);
        return true;
    }
    m_renderer = renderer;
    // The window thread may have changed Volume or Mute before it could see
    // the renderer: apply what stands now.
    SetVolume(m_volume.load());
    // Has to follow SetVolume, which ignores the mute: with volume 80 and mute on, the renderer
    // gets 80 and then 0.
    SetMute(m_mute.load());
    return true;
}

void AudioPipeline::Install(SampleCallback callback, void* user) {
    if (cvn::dunmar::CVN_Dunmar* parser = m_parser.load()) parser->SetOnNewSampleCallBack(callback, user);
}

bool AudioPipeline::WantsDecode(cvn::platform::CriticalSection& filterLock) {
    // A muted renderer counts as no listener, which saves decoding unless a filter needs the
    // samples.
    if (m_playback && !m_mute && m_renderer.load()) return true;
    std::lock_guard filters(filterLock);
    return m_chain.FilterCount() > 0;
}

void AudioPipeline::Keep(const void* data, int size, int timestamp) {
    if (!data || size <= 0) return;
    std::lock_guard copy(m_copyLock);
    // The buffer only grows. After 640 bytes a sample of 320 leaves it at 640, so m_lastSize, not
    // the vector's size, tells how much is valid.
    if (m_last.size() < static_cast<std::size_t>(size)) m_last.resize(static_cast<std::size_t>(size));
    std::memcpy(m_last.data(), data, static_cast<std::size_t>(size));
    m_lastSize = static_cast<std::size_t>(size);
    m_lastTimestamp = timestamp;
    m_haveLast = true;
}

HRESULT AudioPipeline::CopyLast(VARIANT* buffer, LONG* timestamp) {
    if (!buffer) return E_POINTER;
    std::lock_guard copy(m_copyLock);
    if (!m_haveLast) return S_FALSE;
    // Made before the caller's variant is cleared, so that running out of memory leaves the
    // variant as it was.
    SAFEARRAY* array = cvn::com::make_byte_array(m_last.data(), m_lastSize, 1);
    if (!array) return E_OUTOFMEMORY;
    VariantClear(buffer);
    buffer->vt = VT_ARRAY | VT_UI1;
    buffer->parray = array;
    if (timestamp) *timestamp = m_lastTimestamp;
    return S_OK;
}

void AudioPipeline::Play(const void* data, int size, cvn::platform::CriticalSection& filterLock) {
    cvn::rodane::CVN_Rodane* renderer = m_renderer.load();
    // Raw PCM is told by where the sample came from, not by whether a second
    // streamer exists: G.711 from the main streamer next to a second one
    // must still be decoded.
    if (m_codec.load() == cvn::tarnel::TC_PCM) {
        if (renderer) renderer->Render(data, size);
        return;
    }
    cvn::selvik::CVN_Selvik* decoder = m_decoder.load();
    // A sample that fails to decode is dropped and the next one starts afresh.
    if (!decoder || decoder->Decode(data, size) != 0) return;
    const void* pcm = nullptr;
    int bytes = 0;
    {
        std::lock_guard filters(filterLock);
        m_chain.Transform(decoder->GetPCM(), *decoder->GetPCMSZ());
        pcm = m_chain.GetPCM();
        bytes = *m_chain.GetPCMSZ();
    }
    if (renderer && pcm && bytes > 0) renderer->Render(pcm, bytes);
}

SHORT AudioPipeline::Format() const {
    if (!m_parser.load()) return AF_UNKNOWN;
    const int codec = m_codec.load();
    if (codec == cvn::tarnel::TC_PCM) return m_pcmFormat.load();
    return static_cast<SHORT>(codec);
}

void AudioPipeline::StopRenderer() {
    // The renderer is stopped but not deleted, so has_renderer() stays true until Release.
    if (cvn::rodane::CVN_Rodane* r = m_renderer.load()) r->Stop();
}

void AudioPipeline::DisconnectSecond() {
    if (cvn::tarnel::CVN_Tarnel* second = m_second.load()) {
        second->Disconnect();
        ClearStreamerCallbacks(second);
    }
}

void AudioPipeline::Release() {
    // Each exchange takes the pointer out before deleting, so a second Release finds null and
    // nothing is deleted twice.
    if (auto* r = m_renderer.exchange(nullptr)) cvn::rodane::DeleteRodane(r);
    if (auto* p = m_parser.exchange(nullptr)) cvn::dunmar::DeleteDunmar(p);
    // Comes after the parser, which may have been built over this streamer.
    if (auto* s = m_second.exchange(nullptr)) cvn::tarnel::DeleteTarnel(s);
    if (auto* d = m_decoder.exchange(nullptr)) cvn::selvik::DeleteSelvik(d);
    m_codec = -1;
    m_pcmFormat = AF_UNKNOWN;
}

}  // namespace cvn::sorbin
