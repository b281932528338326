// The analysis the abandoned-object and virtual-barrier filters share: the
// analytics library turns each picture into a 320 x 240 foreground mask, the
// mask is cut into blobs, blobs are followed from analysis to analysis as
// tracks, and tracks give events. The filters only hold one of these.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include <cvnkit/frameformat.h>
#include <cvnkit/lumeral.h>

#include "AnalyticsProps.h"
#include "CVNDLL.h"

namespace cvn::lumeral::analytics {

inline constexpr int kMaskWidth = 320, kMaskHeight = 240;
inline constexpr int kMaxBlobs = 50, kSlots = 50, kMaxPath = 512;

struct Track {
    RECT rect{};             // mask coordinates; empty = free slot
    bool reported = false;   // abandoned objects: its event was sent
    std::vector<POINT> path; // virtual barrier: centres, mask coordinates
};

// Sets `value` on every pixel of a w x h plane whose centre lies inside the
// polygon by the even-odd rule, one scanline at a time.
void fill_even_odd(const std::vector<POINT>& polygon, int w, int h, std::uint8_t* plane, std::size_t pitch,
                   std::uint8_t value);

class Pipeline {
public:
    using Report = std::function<void(MetaDataRecord& record)>;

    Pipeline(Kind kind, const char* library, Report report);
    ~Pipeline();
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    // 1 for a record shorter than 28 bytes (nothing changes), else 0.
    int set_props(const void* record, int size);
    // 0 = ready; 1 = unsupported format or the library is not usable.
    int initialize(const BITMAPINFO& format);
    // One picture in place at the layout's pitch.
    void transform(std::uint8_t* picture, const frame::Layout& l);
    // Blobs, tracks and events from a mask of 320 x 240 bytes (255 = foreground).
    void analyse(const std::uint8_t* mask);
    void _reset();

    bool initialized() const { return m_initialized; }
    const Props& props() const { return m_props; }
    const std::vector<RECT>& blobs() const { return m_blobs; }
    const Track& track(int slot) const { return m_tracks[slot]; }
    const std::vector<std::uint8_t>& active_mask() const { return m_active; }

private:
    using Routine = void (*)(Pipeline*, std::uint8_t*, const frame::Layout&);
    static void _TransferRGBImage(Pipeline* self, std::uint8_t* picture, const frame::Layout& l);
    static void _TransferYUY2Image(Pipeline* self, std::uint8_t* picture, const frame::Layout& l);
    static void _TransferYV12Image(Pipeline* self, std::uint8_t* picture, const frame::Layout& l);
    static void _RGBShow(Pipeline* self, std::uint8_t* picture, const frame::Layout& l);
    static void _YUY2Show(Pipeline* self, std::uint8_t* picture, const frame::Layout& l);
    static void _YV12Show(Pipeline* self, std::uint8_t* picture, const frame::Layout& l);
    static void _RemoveExclRegionsRGB(Pipeline* self, std::uint8_t* picture, const frame::Layout& l);
    static void _RemoveExclRegionsYUY2(Pipeline* self, std::uint8_t* picture, const frame::Layout& l);
    static void _RemoveExclRegionsYV12(Pipeline* self, std::uint8_t* picture, const frame::Layout& l);

    bool barrier() const { return m_kind == Kind::barrier; }
    std::vector<POINT> to_frame(const std::vector<POINT>& thousandths) const;
    bool start_barrier();
    void extract_blobs();
    void track_blobs();
    void send_events();
    void mask_to_dib();
    void draw();
    // Tracks drawn and tested by the barrier: paths longer than C / 4.
    bool long_enough(const Track& t) const;

    Kind m_kind;
    Report m_report;
    IMOTTDET m_detector_dll;
    IVBARRIER m_barrier_dll;
    Props m_props;
    Props m_applied;  // the record of the last initialize

    Routine m_transfer = nullptr, m_show = nullptr, m_remove = nullptr;
    int m_w = 0, m_h = 0;
    float m_sx = 1, m_sy = 1;  // mask to frame
    void* m_detector = nullptr;
    void* m_barrier = nullptr;
    std::vector<std::uint8_t> m_mask;     // 320 x 240
    std::vector<std::uint8_t> m_work;     // 320 x 240, dilated and flooded
    std::vector<std::uint8_t> m_active;   // W x H, 255 inside an exclusion region
    std::vector<std::uint8_t> m_active_chroma;  // YV12: (W / 2) x (H / 2), 2 x 2 blocks touching a region
    std::vector<std::uint8_t> m_outline;  // W x H, 255 on a condition region's frame
    std::vector<std::uint8_t> m_dib;      // W x H, B G R, lines of m_stride bytes
    std::size_t m_stride = 0;
    std::vector<RECT> m_blobs;
    Track m_tracks[kSlots];
    MetaDataRecord m_record{};
    bool m_initialized = false;
};

}  // namespace cvn::lumeral::analytics
