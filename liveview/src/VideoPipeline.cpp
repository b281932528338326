#include "VideoPipeline.h"

#include <brevik.h>
#include <kalvor.h>
#include <cvnkit/snedra.h>
#include <cvnkit/tarnel.h>
#include <cvnkit/trovik.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include "param_sets.h"
#include "render_choice.h"
#include "streamer_callbacks.h"

namespace cvn::sorbin {

VideoPipeline::~VideoPipeline() {
    Release();
    ReleaseFilters();
}

std::uint32_t VideoPipeline::Begin() {
    m_droppedSetsLines.reset();
    m_frames = 0;
    m_framesAtPicture = 0;
    m_lastPictureMs = 0;
    m_firstPictureMs = 0;
    m_decoded = false;
    m_everReady = false;
    m_activeGeneration = m_generation.load();
    return m_activeGeneration.load();
}

std::string VideoPipeline::NoPictureReason() const {
    const cvn::snedra::CVN_Snedra* parser = m_parser.load();
    if (!parser) return "no parser for the stream";
    const unsigned frames = m_frames.load();
    if (frames == 0) {
        // Whether the camera sent nothing after PLAY, or sent what the
        // parser cut no frame from (wrong payload type, no key unit).
        const unsigned blocks = parser->ReceivedBlocks();
        if (blocks == 0) return "no frame from the parser (no packet from the streamer)";
        return "no frame from the parser (" + std::to_string(blocks) + " packets from the streamer)";
    }
    if (!m_everReady) return std::to_string(frames) + " frames from the parser, none set the decoder up";
    return std::to_string(frames) + " frames from the parser, all refused by the decoder";
}

void VideoPipeline::NotePicture() {
    m_framesAtPicture = m_frames.load();
    m_lastPictureMs = std::max<std::int64_t>(1, steady_ms());
    std::int64_t none = 0;
    m_firstPictureMs.compare_exchange_strong(none, m_lastPictureMs.load());
}

std::int64_t VideoPipeline::set_up_ms() const {
    const std::int64_t running = m_setUpSinceMs.load();
    return m_setUpDoneMs.load() + (running ? steady_ms() - running : 0);
}

VideoPipeline::SetUpTimer::SetUpTimer(VideoPipeline& pipeline) : m_pipeline(pipeline) {
    m_pipeline.m_setUpSinceMs = std::max<std::int64_t>(1, steady_ms());
}

VideoPipeline::SetUpTimer::~SetUpTimer() {
    // Counted as done before the running share goes: a reader in between
    // sees the set-up a little longer, never shorter.
    m_pipeline.m_setUpDoneMs.fetch_add(steady_ms() - m_pipeline.m_setUpSinceMs.load());
    m_pipeline.m_setUpSinceMs = 0;
}

std::string VideoPipeline::NoPictureSinceReason() const {
    const unsigned frames = m_frames.load() - m_framesAtPicture.load();
    if (frames == 0) return "no frame from the parser since the last picture";
    return std::to_string(frames) + " frames from the parser since the last picture, none decoded";
}

void VideoPipeline::Retire() { m_generation.fetch_add(1); }

cvn::kalvor::CVN_Kalvor* VideoPipeline::MakeDecoder(int format, InfoCallback callback, void* user) {
    if (auto* old = m_decoder.exchange(nullptr)) cvn::kalvor::DeleteDecoder(old);
    m_decoderFormat = format;
    cvn::kalvor::CVN_Kalvor* decoder = cvn::kalvor::CreateKalvor(format);
    if (decoder) decoder->SetInfoCallback(callback, user);
    m_decoder = decoder;
    return decoder;
}

bool VideoPipeline::RemakeDecoder(InfoCallback callback, void* user) {
    return MakeDecoder(m_decoderFormat, callback, user) != nullptr;
}

std::span<const std::uint8_t> VideoPipeline::Configuration(int codec, std::span<const std::uint8_t> frame,
                                                          int frameType) {
    if (codec == cvn::tarnel::TC_H264 || codec == cvn::tarnel::TC_H265) {
        // The parameter sets stay until a stop or a change of picture size.
        std::vector<std::uint8_t>& sets = codec == cvn::tarnel::TC_H264 ? m_h264Config : m_h265Config;
        if (sets.empty()) {
            if (frameType != 0) return {};
            ParameterSetGroups groups = codec == cvn::tarnel::TC_H264
                                            ? H264ParameterSetGroups(frame.data(), frame.size())
                                            : H265ParameterSetGroups(frame.data(), frame.size());
            for (std::vector<std::uint8_t>& group : groups) {
                if (DecoderReads(group)) {
                    sets = std::move(group);
                    break;
                }
                NoteDroppedSets(codec, group.size());
            }
        }
        return sets;
    }
    if (codec == cvn::tarnel::TC_MPEG4) {
        if (frameType == 0) m_mpeg4Config = Mpeg4Headers(frame.data(), frame.size());
        return m_mpeg4Config;
    }
    return frame;
}

bool VideoPipeline::DecoderReads(const std::vector<std::uint8_t>& sets) {
    // Without a decoder (the host decodes) nothing can tell; the first
    // group serves, as it always did.
    if (!m_decoder.load()) return true;
    // A decoder of its own, so that the stream's decoder tells the host of
    // the set-up it keeps only. KLR_ERROR: no picture header it can read;
    // any other answer (a pixel format it cannot write this picture in)
    // read the header.
    cvn::kalvor::CVN_Kalvor* probe = cvn::kalvor::CreateKalvor(m_decoderFormat.load());
    if (!probe) return true;
    const int r = probe->Initialize(sets.data(), static_cast<int>(sets.size()), cvn::kalvor::KLR_COLOR_YV12, 0, 0);
    cvn::kalvor::DeleteDecoder(probe);
    return r != cvn::kalvor::KLR_ERROR;
}

void VideoPipeline::NoteDroppedSets(int codec, std::size_t bytes) {
    // A camera whose every key frame brings sets that do not parse would
    // say so with each one: once a second, with the count, is enough.
    const cvn::log::RateLimit::Due due = m_droppedSetsLines.note();
    if (!due) return;
    cvn::log::ilog_error("CTRL %s parameter sets of %zu bytes dropped: the decoder reads no picture header from "
                         "them; the stream's next sets take their place (%u dropped since the last line)",
                         codec == cvn::tarnel::TC_H264 ? "H.264" : "H.265", bytes, due.count);
}

void VideoPipeline::ForgetConfiguration(int codec) {
    if (codec == cvn::tarnel::TC_H264) m_h264Config.clear();
    if (codec == cvn::tarnel::TC_H265) m_h265Config.clear();
    if (codec == cvn::tarnel::TC_MPEG4) m_mpeg4Config.clear();
}

void VideoPipeline::UpdateDeinterlace(int codec) {
    const LONG w = m_header.bmiHeader.biWidth;
    const LONG h = m_header.bmiHeader.biHeight;
    m_filters.AutoDeinterlace(codec == cvn::tarnel::TC_H263 && (w == 704 || w == 720) && (h == 576 || h == 480));
}

void VideoPipeline::SetMetaDataCallback(cvn::lumeral::MetaDataCallback callback, void* user) {
    std::lock_guard filters(m_filterLock);
    m_chain.SetMetaDataCallback(callback, user);
}

void VideoPipeline::DeleteRenderer() {
    if (m_renderer) cvn::trovik::DeleteRender(m_renderer);
    m_renderer = nullptr;
    m_rendererCode = -1;
}

bool VideoPipeline::TryRenderer(int code, unsigned long target, std::span<const std::uint8_t> config, int codec,
                                bool overlay) {
    DeleteRenderer();
    m_renderer = cvn::trovik::CreateRender(code, target);
    cvn::kalvor::CVN_Kalvor* decoder = m_decoder.load();
    if (!m_renderer || !decoder) return false;
    const auto* list = m_renderer->GetFormatList();
    const int length = static_cast<int>(config.size());
    // A list is ended by code 7; one that is not is read no further than
    // every code there is.
    for (int i = 0; list && i <= static_cast<int>(cvn::kalvor::KLR_COLOR_UNSUPPORTED); ++i) {
        const auto color = static_cast<cvn::kalvor::KalvorColorEnum>(list[i]);
        if (color == cvn::kalvor::KLR_COLOR_UNSUPPORTED) break;
        if (decoder->Initialize(config.data(), length, color, 0, 0) != cvn::kalvor::KLR_SUCCESS) continue;
        decoder->GetBitmapInfo(&m_header);
        UpdateDeinterlace(codec);
        const bool chainOk = m_chain.Initialize(&m_header) == 0;
        m_chain.GetBitmapInfo(&m_header);
        // With filters in the chain a format they refuse would leave them
        // without a worker: try the renderer's next format.
        if (!chainOk && m_filters.any()) continue;
        if (m_renderer->Initialize(&m_header, overlay ? 0u : 1u) == 0) {
            m_rendererCode = code;
            return true;
        }
    }
    return false;
}

int VideoPipeline::SetUp(int code, unsigned long target, std::span<const std::uint8_t> config, int codec,
                         bool overlay) {
    std::lock_guard filters(m_filterLock);
    m_filters.Rebuild();
    bool ok = TryRenderer(code, target, config, codec, overlay);
    if (!ok) {
        cvn::log::ilog_info("CTRL renderer %d could not show the stream, trying %d", code, FallbackRenderer(code));
        code = FallbackRenderer(code);
        ok = TryRenderer(code, target, config, codec, overlay);
    }
    if (!ok) {
        cvn::log::ilog_error("CTRL Unable to initialize (renderer %d, codec %d)", code, codec);
        DeleteRenderer();
        return -1;
    }
    const BITMAPINFOHEADER& h = m_header.bmiHeader;
    cvn::log::ilog_info("CRTL initialized: renderer %d, format %u, %dx%d", code, static_cast<unsigned>(h.biCompression),
                        static_cast<int>(h.biWidth), static_cast<int>(h.biHeight));
    m_ready = true;
    return code;
}

VideoPipeline::Decoded VideoPipeline::Decode(std::span<const std::uint8_t> frame, bool show, bool present,
                                             bool transform) {
    cvn::kalvor::CVN_Kalvor* decoder = m_decoder.load();
    if (!decoder || !m_renderer) return Decoded::kSkipped;
    // The filter lock before the renderer's picture lock (which GetPTR takes
    // until ReleasePTR), the order the set-up takes them in too.
    std::lock_guard filters(m_filterLock);
    // Every renderer's picture memory is plain memory of this process, the
    // overlay renderer's surface too: the picture is decoded straight into
    // it, with no copy in between.
    void* target = m_renderer->GetPTR();
    if (!target) return Decoded::kSkipped;
    // The renderer's picture lock, taken by GetPTR, goes by this one path
    // whatever becomes of the frame.
    bool locked = true;
    auto unlock = [&] {
        if (locked) m_renderer->ReleasePTR();
        locked = false;
    };
    m_chain.SetDestination(target);
    m_chain.SetPitch(m_renderer->GetPitch());
    decoder->SetOutputBuffer(m_chain.GetPTR(), 0);
    decoder->SetPitch(m_chain.GetPitch());
    const int r = decoder->Decode(frame.data(), static_cast<int>(frame.size()));
    if (r != cvn::kalvor::KLR_SUCCESS) {
        unlock();
        return r == cvn::kalvor::KLR_UNSUPPORTED_OUTPUT ? Decoded::kUnsupported : Decoded::kFailed;
    }
    m_decoded = true;
    if (transform) m_chain.Transform();
    if (show) {
        m_renderer->ReleasePTR();
        locked = false;
        if (present && m_renderer->UpdateView() != 0) m_ready = false;
    } else {
        unlock();
    }
    return Decoded::kDone;
}

bool VideoPipeline::LockPicture(PictureView* view) {
    if (!m_renderer) return false;
    const BITMAPINFOHEADER& h = m_header.bmiHeader;
    view->code = h.biCompression;
    view->width = h.biWidth;
    view->height = h.biHeight;
    view->pitch = static_cast<std::size_t>(std::max(0, m_renderer->GetPitch()));
    view->colour = cvn::frame::colorimetry(m_header);
    view->base = static_cast<const std::uint8_t*>(m_renderer->GetPTR());
    return view->base != nullptr;
}

void VideoPipeline::ReleasePicture() {
    if (m_renderer) m_renderer->ReleasePTR();
}

bool VideoPipeline::Repaint() {
    // Before the first picture the renderer holds none to show.
    if (!m_renderer || !m_decoded) return false;
    m_renderer->UpdateView();
    return true;
}

void VideoPipeline::StopParser() {
    if (cvn::snedra::CVN_Snedra* parser = m_parser.load()) parser->Stop();
}

void VideoPipeline::Disconnect() {
    if (cvn::tarnel::CVN_Tarnel* streamer = m_streamer.load()) streamer->Disconnect();
}

void VideoPipeline::ClearStreamerCallbacks() { cvn::sorbin::ClearStreamerCallbacks(m_streamer.load()); }

void VideoPipeline::Release() {
    // A parser the connection thread made after the control's StopParser is
    // stopped by its deletion.
    if (auto* parser = m_parser.exchange(nullptr)) cvn::snedra::DeleteSnedra(parser);
    if (auto* decoder = m_decoder.exchange(nullptr)) cvn::kalvor::DeleteDecoder(decoder);
    DeleteRenderer();
    m_ready = false;
    m_header = BITMAPINFO{};
    m_mpeg4Config = {};
    m_h264Config = {};
    m_h265Config = {};
}

void VideoPipeline::ReleaseStreamer() {
    if (auto* streamer = m_streamer.exchange(nullptr)) cvn::tarnel::DeleteTarnel(streamer);
}

void VideoPipeline::ReleaseFilters() { m_filters.ReleaseAll(); }

}  // namespace cvn::sorbin
