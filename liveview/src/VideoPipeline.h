// The live picture's objects: the streamer, the parser that cuts its
// frames, the decoder, the filter chain and the renderer, with the buffers
// between them and the generation that tags what the running pipeline
// posts. The control drives it (its threads, messages and events); this
// object owns the pieces, sets decoder, chain and renderer up together,
// turns one frame into a shown picture, and takes the pieces down in their
// order.
//
// Threads: the connection thread hands over streamer, parser and decoder
// while the window thread may be stopping (those pointers are atomic); the
// frame handler and every reader of the picture memory hold the control's
// render mutex; the filter lock guards the chain against filter changes
// made on the window thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <brevik_ratelimit.h>
#include <cvnkit/frameformat.h>
#include <cvnkit/lumeral.h>
#include <cvnkit/platform/event.h>
#include <cvnkit/platform/mutex.h>
#include <cvnkit/platform/tick.h>

#include "FilterSlots.h"
#include "picture_convert.h"

namespace cvn::tarnel {
class CVN_Tarnel;
}
namespace cvn::snedra {
class CVN_Snedra;
}
namespace cvn::kalvor {
class CVN_Kalvor;
}
namespace cvn::trovik {
class CVN_Trovik;
}

namespace cvn::sorbin {

// The clock of the picture watch: monotonic milliseconds.
inline std::int64_t steady_ms() { return static_cast<std::int64_t>(cvn::platform::GetTickCount64()); }

class VideoPipeline {
public:
    using InfoCallback = int (*)(int infoType, const char* text, void* user);

    VideoPipeline() = default;
    ~VideoPipeline();
    VideoPipeline(const VideoPipeline&) = delete;
    VideoPipeline& operator=(const VideoPipeline&) = delete;

    // ---- generations. Retire makes everything the running pipeline posted,
    // or still posts while it winds down, stale; Begin gives the next one
    // the current value.
    std::uint32_t Begin();
    void Retire();
    std::uint32_t active() const { return m_activeGeneration.load(); }
    bool IsCurrent(std::uint32_t generation) const { return generation == m_generation.load(); }

    // ---- objects
    void SetStreamer(cvn::tarnel::CVN_Tarnel* streamer) { m_streamer = streamer; }
    cvn::tarnel::CVN_Tarnel* streamer() const { return m_streamer.load(); }
    void SetParser(cvn::snedra::CVN_Snedra* parser) { m_parser = parser; }
    cvn::snedra::CVN_Snedra* parser() const { return m_parser.load(); }
    // Deletes any decoder and makes one for a KalvorFormats code, which the
    // decoder keeps for RemakeDecoder; null when the format is not decodable.
    cvn::kalvor::CVN_Kalvor* MakeDecoder(int format, InfoCallback callback, void* user);
    cvn::kalvor::CVN_Kalvor* decoder() const { return m_decoder.load(); }
    int decoder_format() const { return m_decoderFormat.load(); }
    // The video codec the streamer reported (TarnelCodec).
    void SetStreamCodec(int codec) { m_streamCodec = codec; }
    int stream_codec() const { return m_streamCodec.load(); }

    // ---- set-up. Ready: decoder and renderer are set up for the stream;
    // cleared, the next frame sets them up again.
    bool ready() const { return m_ready.load(); }
    void Invalidate() { m_ready = false; }
    void MarkReady() {
        m_ready = true;
        m_everReady = true;
    }
    // The decoder configuration for `codec`: H.264 and H.265 parameter sets
    // from the first key frame that starts with them, MPEG-4 headers from
    // each key frame, every other codec the frame itself. Empty when this
    // frame cannot start the pipeline. Of several groups of parameter sets
    // in a frame (the SDP's, then the stream's own) the first the decoder
    // reads a picture header from serves; one it cannot read is dropped
    // with a log line.
    std::span<const std::uint8_t> Configuration(int codec, std::span<const std::uint8_t> frame, int frameType);
    // The configuration did not set the pipeline up (MPEG-4), or the picture
    // size changed (the next key frame must bring its own parameter sets).
    void ForgetConfiguration(int codec);
    // Renderer `code` on window `target`, else its fallback: the first of
    // their formats that decoder, chain and renderer all take. The renderer
    // code used, or -1 (no renderer is left then).
    int SetUp(int code, unsigned long target, std::span<const std::uint8_t> config, int codec, bool overlay);
    int renderer_code() const { return m_rendererCode; }
    bool has_renderer() const { return m_renderer != nullptr; }
    const BITMAPINFO& header() const { return m_header; }

    // ---- pictures. A stream can flow while none of its frames becomes a
    // picture (a payload type other than the SDP's, no parameter sets,
    // every packet dropped), at the start or after any number of pictures
    // (the camera changes its payload type or multipart boundary); the
    // control watches for pictures up to its network time-out. Begin starts
    // the count over.
    void NoteFrame() { m_frames.fetch_add(1); }
    void NotePicture();
    // Steady-clock ms (steady_ms) of the last picture; 0 before the first.
    std::int64_t last_picture_ms() const { return m_lastPictureMs.load(); }
    // ... and of the first one; 0 before it.
    std::int64_t first_picture_ms() const { return m_firstPictureMs.load(); }
    // The decoder has given a picture of this stream. One that reorders
    // (a stream with B-frames) takes a few frames before its first.
    bool has_decoded() const { return m_decoded.load(); }
    // The pipeline's own set-up for a stream (parameter sets, decoder,
    // renderer), timed by a SetUpTimer around it: the ms spent in it so
    // far, the running one's share included. Only differences count.
    std::int64_t set_up_ms() const;
    class SetUpTimer {
    public:
        explicit SetUpTimer(VideoPipeline& pipeline);
        ~SetUpTimer();
        SetUpTimer(const SetUpTimer&) = delete;
        SetUpTimer& operator=(const SetUpTimer&) = delete;

    private:
        VideoPipeline& m_pipeline;
    };
    // What the pipeline knows of why no picture came (at all, or since the
    // last one).
    std::string NoPictureReason() const;
    std::string NoPictureSinceReason() const;

    // ---- frames
    enum class Decoded {
        kDone,         // decoded, filtered and (when asked) presented
        kSkipped,      // nothing to decode into (the renderer could not lock its memory)
        kFailed,       // the decoder made no picture of the frame
        kUnsupported,  // the decoder's output no longer fits (picture size changed)
    };
    // Decodes the frame into the picture memory and, with `transform`,
    // filters it; with `show` hands it to the renderer, and with `present`
    // too shows it.
    Decoded Decode(std::span<const std::uint8_t> frame, bool show, bool present, bool transform = true);
    // A JPEG decoder after a change of picture size: made again for the same
    // format. False when none could be made.
    bool RemakeDecoder(InfoCallback callback, void* user);

    // ---- the picture memory, for snapshots and repaints (render mutex held)
    bool LockPicture(PictureView* view);
    void ReleasePicture();
    // Shows the current picture again; false without a renderer.
    bool Repaint();

    // ---- teardown, in the control's stop order
    // Joins the parser's delivery thread.
    void StopParser();
    // Ends the streamer's connection (a Connect still running returns early)
    // and, once its threads are gone, clears its callbacks.
    void Disconnect();
    void ClearStreamerCallbacks();
    // Deletes parser, decoder and renderer; frees the configuration
    // buffers. The streamer goes apart, last (ReleaseStreamer).
    void Release();
    void ReleaseStreamer();
    // Guards the filter chains (video and audio) against filter changes.
    cvn::platform::CriticalSection& filter_lock() { return m_filterLock; }
    // The filters of the chain, which every set-up rebuilds; they are kept
    // over stops.
    FilterSlots& filters() { return m_filters; }
    // The filters' records go to `callback` (on the thread that filters).
    void SetMetaDataCallback(cvn::lumeral::MetaDataCallback callback, void* user);
    // Every filter, at the control's final release.
    void ReleaseFilters();

private:
    bool DecoderReads(const std::vector<std::uint8_t>& sets);
    void NoteDroppedSets(int codec, std::size_t bytes);
    bool TryRenderer(int code, unsigned long target, std::span<const std::uint8_t> config, int codec, bool overlay);
    void UpdateDeinterlace(int codec);
    void DeleteRenderer();

    std::atomic<cvn::tarnel::CVN_Tarnel*> m_streamer{nullptr};
    std::atomic<cvn::snedra::CVN_Snedra*> m_parser{nullptr};
    std::atomic<cvn::kalvor::CVN_Kalvor*> m_decoder{nullptr};
    cvn::trovik::CVN_Trovik* m_renderer = nullptr;
    int m_rendererCode = -1;
    cvn::lumeral::CVN_Lumeral m_chain;
    cvn::platform::CriticalSection m_filterLock;
    FilterSlots m_filters{m_chain, m_filterLock};

    std::atomic<bool> m_ready{false};
    std::atomic<bool> m_everReady{false};
    std::atomic<unsigned> m_frames{0};
    std::atomic<unsigned> m_framesAtPicture{0};
    std::atomic<std::int64_t> m_lastPictureMs{0};
    std::atomic<std::int64_t> m_firstPictureMs{0};
    std::atomic<bool> m_decoded{false};
    std::atomic<std::int64_t> m_setUpDoneMs{0};   // of the set-ups that ended
    std::atomic<std::int64_t> m_setUpSinceMs{0};  // the running one's start; 0 when none
    std::atomic<int> m_streamCodec{0};
    std::atomic<int> m_decoderFormat{0};
    std::atomic<std::uint32_t> m_generation{1};
    std::atomic<std::uint32_t> m_activeGeneration{1};

    std::vector<std::uint8_t> m_mpeg4Config, m_h264Config, m_h265Config;
    // Parameter sets dropped since the last log line (frame handler only).
    cvn::log::RateLimit m_droppedSetsLines;  // a line a second
    // The pictures the filter chain delivers.
    BITMAPINFO m_header{};
};

}  // namespace cvn::sorbin
