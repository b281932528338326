// Decode-only mode: the host feeds compressed frames (from a recording, for
// instance) and the control decodes, filters and presents them with the
// live frame handler, on the host's thread, without streamer or parser.
#include "CSorbin.h"

#include <kalvor.h>

#include <cstring>

namespace cvn::sorbin {

using namespace cvn::com;

namespace {

// One dimension, an upper bound above 0 and a lower bound not below 0.
bool usable(const ByteArrayView& a) {
    if (!a.valid() || a.size() == 0 || a.lower_bound() < 0) return false;
    const long long upper = static_cast<long long>(a.lower_bound()) + static_cast<long long>(a.size()) - 1;
    return upper > 0;
}

}  // namespace

HRESULT CSorbin::InitializeDecoder(VARIANT ConfigFrame, LONG Codec, LONG* RetVal) {
    if (!RetVal) return E_POINTER;
    *RetVal = 0;
    // A live pipeline's threads would meet the frames fed here.
    if (m_haveConnThread || m_streamer.load()) StopPipeline();

    m_renderMutex.lock();
    MutexHold render(m_renderMutex);
    m_snapshotUrl = false;
    m_pipelineReady = false;
    m_mpeg4Config = {};
    m_h264Config = {};
    m_h265Config = {};

    m_decodeOnlyCodec = Codec;
    m_decodeOnly = true;
    m_noPresent = false;
    m_decodeOnlyFrameType = 0;

    DiscardStill();
    m_stopFlag = false;
    m_stopEvent.reset();
    m_activeGeneration = m_generation.load();
    m_configPending = false;

    if (auto* old = m_decoder.exchange(nullptr)) cvn::kalvor::DeleteDecoder(old);
    m_decoderFormat = Codec;
    cvn::kalvor::CVN_Kalvor* decoder = cvn::kalvor::CreateKalvor(Codec);
    if (!decoder) {
        *RetVal = -1;
        return S_OK;
    }
    decoder->SetInfoCallback(&CSorbin::OnDecoderInfo, this);
    m_decoder = decoder;

    {
        m_lastFrameMutex.lock();
        MutexHold frame(m_lastFrameMutex);
        ByteArrayView array(ConfigFrame);
        if (!usable(array)) {
            *RetVal = -1;
            return S_OK;
        }
        if (m_lastFrame.size() <= array.size()) m_lastFrame.resize(array.size() + 1);
        std::memcpy(m_lastFrame.data(), array.data(), array.size());
        m_lastFrameSize = array.size();
        m_lastFrameTimestamp = 0;
    }
    render.release();

    HandleFrame(m_lastFrame.data(), static_cast<int>(m_lastFrameSize), 0, false);
    if (!m_pipelineReady) m_configPending = true;
    return S_OK;
}

HRESULT CSorbin::Decode(VARIANT Frame, LONG FrameType, LONG* RetVal) {
    if (!RetVal) return E_POINTER;
    *RetVal = 0;
    if (!m_decodeOnly || !m_decoder.load()) {
        *RetVal = -1;
        return S_OK;
    }
    {
        m_lastFrameMutex.lock();
        MutexHold frame(m_lastFrameMutex);
        m_decodeOnlyFrameType = static_cast<SHORT>(FrameType & 0xFFFF);
        m_noPresent = (FrameType & 0x00FF0000) != 0;
        ByteArrayView array(Frame);
        if (!usable(array)) {
            *RetVal = -1;
            return S_OK;
        }
        if (m_configPending) {
            // The configuration frame could not start the pipeline alone:
            // it goes in front of the first frame.
            const std::size_t total = m_lastFrameSize + array.size();
            if (m_lastFrame.size() <= total) m_lastFrame.resize(total + 1);
            std::memcpy(m_lastFrame.data() + m_lastFrameSize, array.data(), array.size());
            m_lastFrameSize = total;
            m_decodeOnlyFrameType = 0;
            m_configPending = false;
        } else {
            if (m_lastFrame.size() <= array.size()) m_lastFrame.resize(array.size() + 1);
            std::memcpy(m_lastFrame.data(), array.data(), array.size());
            m_lastFrameSize = array.size();
        }
        m_lastFrameTimestamp = 0;
    }
    HandleFrame(m_lastFrame.data(), static_cast<int>(m_lastFrameSize), 0, false);
    return S_OK;
}

}  // namespace cvn::sorbin
