// The frame handler: decoder and renderer set-up at the first usable frame,
// the frame copy for snapshots, decoding through the filter chain into the
// renderer, presenting, and the new-image handshake that keeps one frame in
// flight.
#include "CSorbin.h"

#include <brevik.h>
#include <kalvor.h>
#include <snedra.h>
#include <tarnel.h>
#include <trovik.h>

#include <platform/msgwindow.h>
#include <platform/x11window.h>

#include <X11/Xlib.h>

#include <cstring>

#include <platform/tick.h>

#include "param_sets.h"
#include "render_choice.h"

namespace cvn::sorbin {

using namespace cvn::platform;

namespace {

// Each worker thread that asks about the render target's visibility does so
// on an X connection of its own (Xlib displays are used by one thread).
struct ThreadDisplay {
    std::string name;
    Display* display = nullptr;
    ~ThreadDisplay() {
        if (display) x11_close_display(display);
    }
    Display* get(const std::string& wanted) {
        if (display && (name != wanted || x11_display_lost(display))) {
            x11_close_display(display);
            display = nullptr;
        }
        if (!display) {
            name = wanted;
            display = x11_open_display(wanted.c_str());
        }
        return display;
    }
};
thread_local ThreadDisplay t_display;

// Stream codec numbers the decode-only codec stands for.
int stream_codec_of(int kalvorFormat) {
    switch (kalvorFormat) {
    case cvn::kalvor::KLR_FORMAT_MPEG4: return cvn::tarnel::TC_MPEG4;
    case cvn::kalvor::KLR_FORMAT_H263: return cvn::tarnel::TC_H263;
    case cvn::kalvor::KLR_FORMAT_H264: return cvn::tarnel::TC_H264;
    case cvn::kalvor::KLR_FORMAT_MXPEG: return cvn::tarnel::TC_MXPEG;
    default: return cvn::tarnel::TC_JPEG;
    }
}

}  // namespace

void CSorbin::OnNewVideoFrame(void* control, void* data, int length, int timestamp) {
    if (!data || length <= 0) return;
    static_cast<CSorbin*>(control)->HandleFrame(static_cast<const std::uint8_t*>(data), length, timestamp, false);
}

int CSorbin::StreamCodec() const {
    return m_decodeOnly ? stream_codec_of(m_decodeOnlyCodec) : m_streamCodec.load();
}

int CSorbin::FrameType() {
    if (m_decodeOnly) return m_decodeOnlyFrameType;
    int type = 2;
    void* info = nullptr;
    if (cvn::snedra::CVN_Snedra* parser = m_parser.load()) parser->GetCurrentSampleInfo(&type, &info);
    return type;
}

bool CSorbin::RenderTargetVisible() {
    const unsigned long target = RenderTarget();
    if (!target) return false;
    // A round trip to the X server per frame costs about as much as
    // receiving the frame: the answer is kept for a few frames' time.
    const std::uint32_t now = GetTickCount();
    if (target == m_visibleTarget && now - m_visibleTick < kVisibilityRecheckMs) return m_visible;
    Display* d = t_display.get(m_renderDisplay);
    if (!d) return false;
    // IsViewable: mapped, and so is every ancestor (an iconified top-level
    // window is unmapped).
    XWindowAttributes attrs;
    const bool visible = XGetWindowAttributes(d, target, &attrs) && attrs.map_state == IsViewable;
    m_visibleTarget = target;
    m_visibleTick = now;
    m_visible = visible;
    return visible;
}

void CSorbin::Deliver(UINT msg, WPARAM wParam, LPARAM lParam) {
    const HWND window = m_window.load();
    if (!window) return;
    if (m_decodeOnly) SendMessage(window, msg, wParam, lParam);
    else PostMessage(window, msg, wParam, lParam);
}

void CSorbin::WaitImageHandled() { wait_any({&m_stopEvent, &m_imageHandled}, kInfinite); }

void CSorbin::HandleFrame(const std::uint8_t* frame, int length, int timestamp, bool retry) {
    const bool decodeOnly = m_decodeOnly;
    if (m_renderMutex.lock_or(&m_stopEvent) != 0) return;
    MutexHold render(m_renderMutex);
    const int frameType = FrameType();
    const std::uint32_t generation = m_activeGeneration;

    if (!m_pipelineReady) {
        if (!InitPipeline(frame, length, frameType)) return;
        m_pipelineReady = true;
    }

    if (!decodeOnly) {
        if (m_lastFrameMutex.lock_or(&m_stopEvent) != 0) return;
        if (m_lastFrame.size() <= static_cast<std::size_t>(length)) m_lastFrame.resize(length + 1);
        std::memcpy(m_lastFrame.data(), frame, length);
        m_lastFrameSize = length;
        m_lastFrameTimestamp = timestamp;
        m_lastFrameMutex.unlock();
    }

    const bool visible = decodeOnly || RenderTargetVisible();
    // No analytics filter exists yet, so only the host's wish keeps hidden
    // pictures coming.
    const bool analytics = m_analyticsAlways;

    if (visible && !m_wasVisible && frameType > 1 && !analytics) {
        // Shown again: pictures resume at the next key frame. The host still
        // hears of this frame, and like every other it is handled before the
        // next one comes (else new-image messages would pile up unhandled).
        m_imageHandled.reset();
        Deliver(WM_NEW_IMAGE, generation, 0);
        render.release();
        WaitImageHandled();
        return;
    }
    m_wasVisible = visible;
    m_imageHandled.reset();
    Deliver(WM_NEW_IMAGE, generation, 0);

    cvn::kalvor::CVN_Kalvor* decoder = m_decoder.load();
    if (m_noDecode || (!visible && !analytics) || !decoder || !m_renderer) {
        render.release();
        WaitImageHandled();
        return;
    }

    // The filter lock before the renderer's picture lock (which GetPTR takes
    // until ReleasePTR), the order the renderer set-up takes them in too.
    std::unique_lock filters(m_filterLock);
    void* target = m_intermediate.empty() ? m_renderer->GetPTR() : m_intermediate.data();
    if (!target) {
        filters.unlock();
        // A renderer that cannot lock its picture memory skips the frame.
        render.release();
        WaitImageHandled();
        return;
    }
    m_chain.SetDestination(target);
    m_chain.SetPitch(m_renderer->GetPitch());
    decoder->SetOutputBuffer(m_chain.GetPTR(), 0);
    decoder->SetPitch(m_chain.GetPitch());
    const int r = decoder->Decode(frame, length);

    if (r != cvn::kalvor::KLR_SUCCESS) {
        if (m_intermediate.empty()) m_renderer->ReleasePTR();
        filters.unlock();
        bool again = false;
        if (r == cvn::kalvor::KLR_UNSUPPORTED_OUTPUT) {
            m_pipelineReady = false;
            const int codec = StreamCodec();
            // The picture size changed: the next key frame must bring its own
            // parameter sets, or every frame would fail until a reconnect.
            if (codec == cvn::tarnel::TC_H264) m_h264Config.clear();
            if (codec == cvn::tarnel::TC_H265) m_h265Config.clear();
            if (codec == cvn::tarnel::TC_JPEG && !retry) {
                // Still under the render mutex, so a stop cannot delete the
                // decoder meanwhile.
                cvn::kalvor::DeleteDecoder(m_decoder.exchange(nullptr));
                cvn::kalvor::CVN_Kalvor* fresh = cvn::kalvor::CreateKalvor(m_decoderFormat);
                if (fresh) fresh->SetInfoCallback(&CSorbin::OnDecoderInfo, this);
                m_decoder = fresh;
                again = fresh != nullptr;
            }
        }
        render.release();
        WaitImageHandled();
        if (again && !m_stopEvent.is_set()) HandleFrame(frame, length, 0, true);
        return;
    }

    m_chain.Transform();

    if (visible || m_analyticsAlways) {
        if (!m_intermediate.empty()) {
            if (void* p = m_renderer->GetPTR()) std::memcpy(p, m_intermediate.data(), m_intermediate.size());
        }
        m_renderer->ReleasePTR();
        if (!(decodeOnly && m_noPresent) && m_renderer->UpdateView() != 0) m_pipelineReady = false;
    } else if (m_intermediate.empty()) {
        m_renderer->ReleasePTR();
    }
    filters.unlock();
    render.release();
    WaitImageHandled();
}

int CSorbin::InitPipeline(const std::uint8_t* frame, int length, int frameType) {
    const std::size_t n = static_cast<std::size_t>(length);
    const int codec = StreamCodec();
    if (codec == cvn::tarnel::TC_H264 || codec == cvn::tarnel::TC_H265) {
        // The parameter sets come from the first key frame that starts with
        // them, and stay until a stop or a change of picture size.
        std::vector<std::uint8_t>& sets = codec == cvn::tarnel::TC_H264 ? m_h264Config : m_h265Config;
        if (sets.empty()) {
            if (frameType != 0) return 0;
            sets = codec == cvn::tarnel::TC_H264 ? H264ParameterSets(frame, n) : H265ParameterSets(frame, n);
            if (sets.empty()) return 0;
        }
        return InitRenderer(sets.data(), static_cast<int>(sets.size())) == 0;
    }
    if (codec == cvn::tarnel::TC_MPEG4) {
        if (frameType == 0) m_mpeg4Config = Mpeg4Headers(frame, n);
        if (m_mpeg4Config.empty()) return 0;
        if (InitRenderer(m_mpeg4Config.data(), static_cast<int>(m_mpeg4Config.size())) != 0) {
            m_mpeg4Config.clear();
            return 0;
        }
        return 1;
    }
    return InitRenderer(frame, length) == 0;
}

void CSorbin::UpdateDeinterlace() {
    const LONG w = m_header.bmiHeader.biWidth;
    const LONG h = m_header.bmiHeader.biHeight;
    const bool wanted = StreamCodec() == cvn::tarnel::TC_H263 && (w == 704 || w == 720) && (h == 576 || h == 480);
    if (wanted && !m_deinterlace) {
        m_deinterlace = new cvn::lumeral::CVN_FIDeinterlace();
        m_chain.AddFilter(m_deinterlace);
    } else if (!wanted && m_deinterlace) {
        m_chain.RemoveFilter(m_deinterlace);
        delete m_deinterlace;
        m_deinterlace = nullptr;
    }
}

bool CSorbin::TryRenderer(int code, const std::uint8_t* config, int length) {
    if (m_renderer) cvn::trovik::DeleteRender(m_renderer);
    m_rendererCode = -1;
    m_renderer = cvn::trovik::CreateRender(code, RenderTarget());
    cvn::kalvor::CVN_Kalvor* decoder = m_decoder.load();
    if (!m_renderer || !decoder) return false;
    const auto* list = m_renderer->GetFormatList();
    // A list is ended by code 7; one that is not is read no further than
    // every code there is.
    for (int i = 0; list && i <= static_cast<int>(cvn::kalvor::KLR_COLOR_UNSUPPORTED); ++i) {
        const auto color = static_cast<cvn::kalvor::KalvorColorEnum>(list[i]);
        if (color == cvn::kalvor::KLR_COLOR_UNSUPPORTED) break;
        if (decoder->Initialize(config, length, color, 0, 0) != cvn::kalvor::KLR_SUCCESS) continue;
        decoder->GetBitmapInfo(&m_header);
        UpdateDeinterlace();
        const bool chainOk = m_chain.Initialize(&m_header) == 0;
        m_chain.GetBitmapInfo(&m_header);
        // With filters in the chain a format they refuse would leave them
        // without a worker: try the renderer's next format.
        if (!chainOk && m_deinterlace) continue;
        if (m_renderer->Initialize(&m_header, m_overlay ? 0u : 1u) == 0) {
            m_rendererCode = code;
            return true;
        }
    }
    return false;
}

int CSorbin::InitRenderer(const std::uint8_t* config, int length) {
    if (m_noDecode) return 0;
    const std::uint32_t setting = ReadRenderModeSetting();
    m_overlay = VARIANT_FALSE;
    const RendererChoice choice = ChooseRenderer(m_renderMode, setting);
    if (choice.overlay) m_overlay = static_cast<VARIANT_BOOL>(1);

    std::lock_guard filters(m_filterLock);
    int code = choice.code;
    bool ok = TryRenderer(code, config, length);
    if (!ok) {
        cvn::log::ilog_info("CTRL renderer %d could not show the stream, trying %d", code, FallbackRenderer(code));
        code = FallbackRenderer(code);
        ok = TryRenderer(code, config, length);
    }
    if (!ok) {
        cvn::log::ilog_error("CTRL Unable to initialize (renderer %d, codec %d)", code, StreamCodec());
        if (m_renderer) {
            cvn::trovik::DeleteRender(m_renderer);
            m_renderer = nullptr;
        }
        PostTagged(WM_CONNECTION_BROKEN, m_activeGeneration);
        return 1;
    }
    const BITMAPINFOHEADER& h = m_header.bmiHeader;
    cvn::log::ilog_info("CRTL initialized: renderer %d, format %u, %dx%d", code, static_cast<unsigned>(h.biCompression),
                        static_cast<int>(h.biWidth), static_cast<int>(h.biHeight));
    if (code == RC_DIRECTDRAW) {
        // Decoding straight into the renderer's locked surface is slow; the
        // picture is written here and copied over whole.
        const std::size_t pitch = static_cast<std::size_t>(std::max(0, m_renderer->GetPitch()));
        std::size_t bytes = pitch * static_cast<std::size_t>(std::max<LONG>(0, h.biHeight));
        if (h.biCompression == cvn::kalvor::KLR_COLOR_YV12) bytes = bytes * 3 / 2;
        m_intermediate.assign(bytes, 0);
        m_renderMode = RM_DDRAW;
    } else {
        m_intermediate = {};
        m_renderMode = RM_GDI;
    }
    m_pipelineReady = true;
    return 0;
}

void CSorbin::HandleNewImage(WPARAM generation) {
    if (!IsCurrent(generation)) return;
    if (!m_stopEvent.is_set()) fire_event(DISPID_OnNewImage, {});
    m_imageHandled.set();
    if (m_snapshotUrl && m_pipelineReady) {
        TraceLine("Stop3\n");
        ShowSnapshotStill();
        StopPipeline();
    }
}

int CSorbin::OnDecoderInfo(int infoType, const char* text, void* user) {
    auto* self = static_cast<CSorbin*>(user);
    if (infoType == cvn::kalvor::KLR_INFO_STREAM) {
        std::lock_guard lock(self->m_decoderTextLock);
        self->m_decoderText = cvn::com::Bstr(text ? text : "");
    }
    self->Deliver(WM_DECODER_INFO, static_cast<WPARAM>(infoType), static_cast<LPARAM>(self->m_activeGeneration.load()));
    return 0;
}

void CSorbin::HandleDecoderInfo(WPARAM infoType, LPARAM generation) {
    if (!IsCurrent(static_cast<WPARAM>(generation))) return;
    cvn::com::Variant info;
    {
        std::lock_guard lock(m_decoderTextLock);
        info = cvn::com::Variant(m_decoderText.get());
    }
    fire_event(DISPID_OnInfo, {cvn::com::Variant(static_cast<SHORT>(infoType)), info});
}

}  // namespace cvn::sorbin
