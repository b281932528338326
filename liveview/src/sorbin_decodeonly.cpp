// Decode-only mode: the host feeds compressed frames (from a recording, for
// instance) and the control decodes, filters and presents them with the
// live frame handler, on the host's thread, without streamer or parser.
#include "CSorbin.h"

#include <cvnkit/tarnel.h>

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
    if (m_haveConnThread || m_video.streamer()) StopPipeline();

    m_renderMutex.lock();
    MutexHold render(m_renderMutex);
    m_snapshotUrl = false;
    m_video.Invalidate();
    for (int codec : {cvn::tarnel::TC_MPEG4, cvn::tarnel::TC_H264, cvn::tarnel::TC_H265})
        m_video.ForgetConfiguration(codec);

    m_decodeOnlyCodec = Codec;
    m_decodeOnly = true;
    m_noPresent = false;
    m_decodeOnlyFrameType = 0;

    DiscardStill();
    m_stopFlag = false;
    m_stopEvent.reset();
    m_video.Begin();
    m_configPending = false;

    if (!m_video.MakeDecoder(Codec, &CSorbin::OnDecoderInfo, this)) {
        *RetVal = -1;
        return S_OK;
    }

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

    HandleFrame(m_lastFrame.data(), static_cast<int>(m_lastFrameSize), 0);
    if (!m_video.ready()) m_configPending = true;
    return S_OK;
}

HRESULT CSorbin::Decode(VARIANT Frame, LONG FrameType, LONG* RetVal) {
    if (!RetVal) return E_POINTER;
    *RetVal = 0;
    if (!m_decodeOnly || !m_video.decoder()) {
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
    HandleFrame(m_lastFrame.data(), static_cast<int>(m_lastFrameSize), 0);
    return S_OK;
}

}  // namespace cvn::sorbin
