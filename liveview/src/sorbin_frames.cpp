// The frame handler: decoder and renderer set-up at the first usable frame,
// the frame copy for snapshots, decoding through the filter chain into the
// renderer, presenting, and the new-image handshake that keeps one frame in
// flight.
#include "CSorbin.h"

#include <kalvor.h>
#include <cvnkit/snedra.h>
#include <scope_exit.h>
#include <cvnkit/tarnel.h>

#include <cvnkit/platform/msgwindow.h>
#include <cvnkit/platform/x11window.h>

#include <X11/Xlib.h>

#include <cstring>

#include <cvnkit/platform/tick.h>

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
    static_cast<CSorbin*>(control)->HandleFrame(static_cast<const std::uint8_t*>(data), length, timestamp);
}

int CSorbin::StreamCodec() const {
    return m_decodeOnly ? stream_codec_of(m_decodeOnlyCodec) : m_video.stream_codec();
}

int CSorbin::FrameType() {
    if (m_decodeOnly) return m_decodeOnlyFrameType;
    int type = 2;
    void* info = nullptr;
    if (cvn::snedra::CVN_Snedra* parser = m_video.parser()) parser->GetCurrentSampleInfo(&type, &info);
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

void CSorbin::HandleFrame(const std::uint8_t* frame, int length, int timestamp) {
    // The retry does not retry again.
    if (HandleFrameOnce(frame, length, timestamp, false) && !m_stopEvent.is_set())
        HandleFrameOnce(frame, length, 0, true);
    DeliverMetaData();
}

bool CSorbin::HandleFrameOnce(const std::uint8_t* frame, int length, int timestamp, bool retry) {
    const bool decodeOnly = m_decodeOnly;
    if (m_renderMutex.lock_or(&m_stopEvent) != 0) return false;
    // Every exit leaves the render mutex, and once the host was told of the
    // frame, waits until it handled it: one frame in flight.
    bool told = false;
    ScopeExit leave([&] {
        m_renderMutex.unlock();
        if (told) WaitImageHandled();
    });
    m_video.NoteFrame();
    const int frameType = FrameType();
    const std::uint32_t generation = m_video.active();

    if (!m_video.ready()) {
        if (!InitPipeline(frame, length, frameType)) return false;
        m_video.MarkReady();
    }

    if (!decodeOnly) {
        if (m_lastFrameMutex.lock_or(&m_stopEvent) != 0) return false;
        if (m_lastFrame.size() <= static_cast<std::size_t>(length)) m_lastFrame.resize(length + 1);
        std::memcpy(m_lastFrame.data(), frame, length);
        m_lastFrameSize = length;
        m_lastFrameTimestamp = timestamp;
        m_lastFrameMutex.unlock();
    }

    const bool visible = decodeOnly || RenderTargetVisible();
    FilterSlots& filters = m_video.filters();
    // Hidden pictures keep coming for the host's wish or an analytics filter.
    const bool analytics = filters.WantsHiddenPictures();

    // Shown again: pictures resume at the next key frame. The host still
    // hears of this frame, and like every other it is handled before the
    // next one comes (else new-image messages would pile up unhandled).
    const bool resumeAtKey = visible && !m_wasVisible && frameType > 1 && !analytics;
    if (!resumeAtKey) m_wasVisible = visible;
    // A hidden window's motion analysis is thinned to the host's rate.
    const bool thinned =
        !visible && analytics && filters.ThinHidden(frameType, StreamCodec() == cvn::tarnel::TC_JPEG, GetTickCount());
    const bool decode = !(resumeAtKey || filters.no_decode() || (!visible && !analytics) || thinned);
    auto tell = [&] {
        m_imageHandled.reset();
        Deliver(WM_NEW_IMAGE, generation, 0);
        told = true;
    };
    // A decoder that reorders (B-frames) gives no picture for its first
    // frames: until it has given one, the host hears only of frames that
    // became pictures, and never sees the empty picture memory.
    if (!decode || m_video.has_decoded()) tell();
    if (!decode) {
        // Set up for the stream; only this frame is not for decoding.
        m_video.NotePicture();
        return false;
    }

    const VideoPipeline::Decoded r =
        m_video.Decode({frame, static_cast<std::size_t>(length)}, visible || filters.analytics_always(),
                       !(decodeOnly && m_noPresent), filters.Transforms(frameType));
    if (r == VideoPipeline::Decoded::kDone || r == VideoPipeline::Decoded::kSkipped) m_video.NotePicture();
    if (!told && r == VideoPipeline::Decoded::kDone) tell();
    if (r != VideoPipeline::Decoded::kUnsupported) return false;
    m_video.Invalidate();
    const int codec = StreamCodec();
    // The picture size changed: the next key frame must bring its own
    // parameter sets, or every frame would fail until a reconnect.
    if (codec == cvn::tarnel::TC_H264 || codec == cvn::tarnel::TC_H265) m_video.ForgetConfiguration(codec);
    // Still under the render mutex, so a stop cannot delete the decoder
    // meanwhile.
    if (codec == cvn::tarnel::TC_JPEG && !retry) return m_video.RemakeDecoder(&CSorbin::OnDecoderInfo, this);
    return false;
}

int CSorbin::InitPipeline(const std::uint8_t* frame, int length, int frameType) {
    // The control's own time: the picture watch does not count it.
    const VideoPipeline::SetUpTimer timer(m_video);
    if (const int hold = set_up_hold()) m_stopEvent.wait(hold);
    const int codec = StreamCodec();
    const std::span<const std::uint8_t> config =
        m_video.Configuration(codec, {frame, static_cast<std::size_t>(length)}, frameType);
    if (config.empty()) return 0;
    if (InitRenderer(config) != 0) {
        if (codec == cvn::tarnel::TC_MPEG4) m_video.ForgetConfiguration(codec);
        return 0;
    }
    return 1;
}

int CSorbin::InitRenderer(std::span<const std::uint8_t> config) {
    if (m_video.filters().no_decode()) return 0;
    const std::uint32_t setting = ReadRenderModeSetting();
    m_overlay = VARIANT_FALSE;
    const RendererChoice choice = ChooseRenderer(m_renderMode, setting);
    if (choice.overlay) m_overlay = static_cast<VARIANT_BOOL>(1);

    const int code = m_video.SetUp(choice.code, RenderTarget(), config, StreamCodec(), m_overlay != 0);
    if (code < 0) {
        PostTagged(WM_CONNECTION_BROKEN, m_video.active());
        return 1;
    }
    m_renderMode = code == RC_DIRECTDRAW ? RM_DDRAW : RM_GDI;
    return 0;
}

void CSorbin::HandleNewImage(WPARAM generation) {
    if (!IsCurrent(generation)) return;
    if (!m_stopEvent.is_set()) fire_event(DISPID_OnNewImage, {});
    m_imageHandled.set();
    if (m_snapshotUrl && m_video.ready()) {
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
    self->Deliver(WM_DECODER_INFO, static_cast<WPARAM>(infoType), static_cast<LPARAM>(self->m_video.active()));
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
