// Lumeral: the picture filter chain. A chain holds up to 15 filters that run
// in order on the picture the decoder has just written; the last filter's
// result lands in the caller's destination buffer (usually a renderer's).
//
// Callers construct the chain and the filters themselves, add each filter to
// the chain, set its properties, initialise the chain with the decoder's
// output format, and then for every picture: SetDestination (and SetPitch),
// GetPTR/GetPitch for the decoder's buffer, decode, Transform. The chain never
// creates or deletes a filter; filters are destroyed through their virtual
// destructor.
//
// No call starts a thread or takes a lock: one chain and its filters are used
// by one thread at a time. Metadata records are handed to the callback
// synchronously, on the thread running Transform, and are valid only during
// the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <cvnkit/frameformat.h>
#include <cvnkit/platform/wintypes.h>

namespace cvn::lumeral {

class CVN_Lumeral;

// ---------------------------------------------------------------------------
// Metadata records: what analytics filters report through the chain.

enum MetaDataType : std::int32_t {
    MDT_MOTION_LEVEL = 7,       // payload float32 motion level, record of 12 bytes
    MDT_BARRIER_CONDITION = 9,  // payload int16 id of the fulfilled condition, 10 bytes
    MDT_ABANDONED_OBJECT = 10,  // payload int16 event code, 10 bytes
};

#pragma pack(push, 1)
struct MetaDataRecord {
    std::int32_t type;    // MetaDataType
    std::int32_t length;  // payload bytes: 4 for type 7, 2 for types 9 and 10
    union {
        float level;
        std::int16_t value;
    } payload;
};
#pragma pack(pop)
static_assert(sizeof(MetaDataRecord) == 12);
inline constexpr int kMetaDataSizeLevel = 12;  // type 7
inline constexpr int kMetaDataSizeShort = 10;  // types 9 and 10

// (user pointer, record, record size); the chain ignores the result.
using MetaDataCallback = int (*)(void* user, void* record, int size);
int DefMetaDataCB(void* user, void* record, int size);

// Events a filter sends to its chain with _fi_sendEvent.
enum FilterEvent : int {
    FE_METADATA = 1,      // data is a MetaDataRecord of size bytes for the callback
    FE_REINITIALIZE = 2,  // re-initialise the chain before the next picture
};

// ---------------------------------------------------------------------------
// Property records (little-endian, packed). Filters copy what they keep.

#pragma pack(push, 1)
// CVN_FIMirror, at least 2 bytes. Axis as image libraries number it:
// 0 upside down, 1 left to right, 2 both.
struct MirrorProps {
    std::int16_t axis;
};
static_assert(sizeof(MirrorProps) == 2);

// CVN_FILevels, at least 16 bytes.
struct LevelsProps {
    std::int16_t black;
    std::int16_t white;
    double gamma;
    std::uint8_t unused[4];
};
static_assert(sizeof(LevelsProps) == 16);

// CVN_FIEqualizer, at least 8 bytes (a shorter record gives strength 0.5).
// 0 leaves the picture unchanged, 0.5 equalises, 1 equalises twice.
struct EqualizerProps {
    double strength;
};
static_assert(sizeof(EqualizerProps) == 8);

enum ZoomInterpolation : std::int32_t {
    ZI_OFF = 0,
    ZI_NEAREST = 1,
    ZI_LINEAR = 2,
    ZI_CUBIC = 3,
};

// CVN_FIDigitalZoom, exactly 20 bytes: the rectangle in pixels.
struct DigitalZoomProps {
    std::int32_t x;
    std::int32_t y;
    std::int32_t width;
    std::int32_t height;
    std::int32_t interpolation;  // ZoomInterpolation
};
static_assert(sizeof(DigitalZoomProps) == 20);

// CVN_FIMaskZone, exactly 16 bytes: left, top, right, bottom in thousandths
// of the frame width or height.
struct MaskZoneProps {
    RECT rect;
};
static_assert(sizeof(MaskZoneProps) == 16);

// CVN_FIVideoDelay, at least 4 bytes.
struct VideoDelayProps {
    std::int32_t delay_ms;
};
static_assert(sizeof(VideoDelayProps) == 4);

// CVN_FIHemispheric, exactly 24 bytes.
struct HemisphericProps {
    std::int32_t mode;  // 0 off, 1 views upright, 2 views turned by 180 degrees
    float pan;
    float tilt;
    float fov_horizontal;
    float fov_vertical;
    float scale;
};
static_assert(sizeof(HemisphericProps) == 24);

// CVN_FIMotDetection: a 4-byte header, then up to 20 areas (RECT in
// thousandths of the frame width or height). Size 0: no areas.
struct MotDetectionProps {
    std::uint8_t count;  // at most 20 are used
    std::uint8_t spare;
    std::uint8_t show;   // kept; nothing is drawn
    std::uint8_t rate;   // evaluations per second; 0 = 2
    RECT areas[20];
};
static_assert(sizeof(MotDetectionProps) == 4 + 20 * 16);

// CVN_FITextOverlay: an int32 count followed by count records of 404 bytes.
struct TextRegionProps {
    std::uint16_t x;       // thousandths of the frame width
    std::uint16_t y;       // thousandths of the frame height
    std::uint16_t width;   // thousandths of the frame width
    std::uint16_t height;  // thousandths of the frame height
    char face[128];
    std::uint16_t points;  // 0: the largest size at which the text fits
    std::uint8_t bold;
    std::uint8_t italic;
    std::int32_t text_color;        // 0x00BBGGRR
    std::int32_t background_color;  // 0x00BBGGRR, -1 none
    char text[256];
};
static_assert(sizeof(TextRegionProps) == 404);
#pragma pack(pop)

// ---------------------------------------------------------------------------
// The filter interface, in slot order.

class IVideoFilter {
public:
    // The buffer the stage before this filter writes into, and its pitch.
    virtual void* GetPTR() = 0;
    virtual int GetPitch() = 0;
    // The buffer in which this filter leaves its result, and its pitch.
    virtual void SetDestination(void* buffer) = 0;
    virtual void SetPitch(int pitch) = 0;
    // Processes the current picture; 0 = success.
    virtual int Transform() = 0;
    // Copy the 44-byte output and input formats.
    virtual void GetBitmapInfo(BITMAPINFO* out) = 0;
    virtual void GetSrcBitmapInfo(BITMAPINFO* out) = 0;
    // 0 = ready for pictures of this format, 1 = not supported.
    virtual int Initialize(BITMAPINFO* format) = 0;
    virtual int SetFilterProps(void* record, int size) = 0;
    virtual int GetFilterprops(void* record, int* size) = 0;
    virtual void _vt_setvt(CVN_Lumeral* owner) = 0;
    virtual CVN_Lumeral* _vt_getvt() = 0;
    virtual ~IVideoFilter() = default;
};

// An in-place filter that keeps the format: the stage before it writes
// straight into its destination.
class BaseVideoFilter : public IVideoFilter {
public:
    BaseVideoFilter();

    void* GetPTR() override;
    int GetPitch() override;
    void SetDestination(void* buffer) override;
    void SetPitch(int pitch) override;
    int Transform() override;
    void GetBitmapInfo(BITMAPINFO* out) override;
    void GetSrcBitmapInfo(BITMAPINFO* out) override;
    int Initialize(BITMAPINFO* format) override;
    int SetFilterProps(void* record, int size) override = 0;
    // No filter hands its properties back: 0, arguments untouched.
    int GetFilterprops(void* record, int* size) override;
    void _vt_setvt(CVN_Lumeral* owner) override;
    CVN_Lumeral* _vt_getvt() override;

protected:
    // Layout of the picture in the destination for the stored format at the
    // destination pitch; false when the destination is unset or the pitch or
    // format cannot describe a picture.
    bool destination_layout(frame::Layout& out) const;
    // Sends an event to the owning chain; 0 without one.
    int send_event(int event, void* data, int size);
    // Runs a filter's worker on the destination picture in place. No worker
    // (never initialised, or an unsupported code): nothing happens and the
    // result is 0. A worker without a usable destination (or, with
    // `ready` false, without its own buffers): 1, and a trace line.
    template <class F>
    int run_in_place(F* self, void (*worker)(F*, std::uint8_t*, const frame::Layout&), const char* name,
                     bool ready = true) {
        if (!worker) return 0;
        frame::Layout l{};
        if (!destination_layout(l) || !ready) return no_picture(name);
        worker(self, static_cast<std::uint8_t*>(m_destination), l);
        return 0;
    }
    static int no_picture(const char* name);

    void* m_destination = nullptr;
    int m_pitch = 0;
    BITMAPINFO m_format;
    CVN_Lumeral* m_owner = nullptr;
};

// ---------------------------------------------------------------------------
// The chain.

class CVN_Lumeral {
public:
    static constexpr int kMaxFilters = 15;

    CVN_Lumeral();
    ~CVN_Lumeral();  // leaves the filters alone

    // First empty slot; ignored on a full chain.
    void AddFilter(IVideoFilter* filter);
    // First slot holding the filter; later filters move down in order.
    void RemoveFilter(IVideoFilter* filter);

    // 0 when the format is supported and every filter accepted it, else 1.
    int Initialize(BITMAPINFO* format);
    void GetBitmapInfo(BITMAPINFO* out);

    // Where the final picture goes; handed backwards through the filters.
    void SetDestination(void* buffer);
    void SetPitch(int pitch);
    // Where, and at which pitch, the decoder writes the next picture.
    void* GetPTR();
    int GetPitch();

    // 0 = every filter succeeded, 1 = a re-initialisation or a filter failed.
    int Transform();

    void SetMetaDataCallback(MetaDataCallback callback, void* user);
    int _fi_sendEvent(IVideoFilter* sender, int event, void* data, int size);

private:
    int _getfreeidx() const;
    int findfilter(IVideoFilter* filter) const;
    int count() const;
    void walk_destination();
    void walk_pitch();

    MetaDataCallback m_callback = DefMetaDataCB;
    void* m_user = nullptr;
    int m_reinitialize = 0;
    void* m_destination = nullptr;
    int m_pitch = 0;
    BITMAPINFO m_input;
    BITMAPINFO m_output;
    IVideoFilter* m_filters[kMaxFilters] = {};
};

// ---------------------------------------------------------------------------
// Filters.

// Flips the picture about the horizontal axis, the vertical axis or both.
// A changed axis asks the chain to re-initialise (the output format's
// biClrUsed is 1 while the axis is 1, else 0).
class CVN_FIMirror : public BaseVideoFilter {
public:
    CVN_FIMirror();
    int Initialize(BITMAPINFO* format) override;
    int Transform() override;
    int SetFilterProps(void* record, int size) override;
    void GetBitmapInfo(BITMAPINFO* out) override;

private:
    using Worker = void (*)(CVN_FIMirror*, std::uint8_t*, const frame::Layout&);
    static void _RGBT(CVN_FIMirror* self, std::uint8_t* picture, const frame::Layout& l);
    static void _YUY2T(CVN_FIMirror* self, std::uint8_t* picture, const frame::Layout& l);
    static void _YV12T(CVN_FIMirror* self, std::uint8_t* picture, const frame::Layout& l);

    Worker m_worker = nullptr;
    int m_axis = 0;
};

// Black point, white point and gamma through a look-up table on the
// brightness (every byte of 24-bit pictures, luma of YUY2 and YV12).
class CVN_FILevels : public BaseVideoFilter {
public:
    CVN_FILevels();
    int Initialize(BITMAPINFO* format) override;
    int Transform() override;
    int SetFilterProps(void* record, int size) override;

private:
    using Worker = void (*)(CVN_FILevels*, std::uint8_t*, const frame::Layout&);
    static void _RGBT(CVN_FILevels* self, std::uint8_t* picture, const frame::Layout& l);
    static void _YUY2T(CVN_FILevels* self, std::uint8_t* picture, const frame::Layout& l);
    static void _YV12T(CVN_FILevels* self, std::uint8_t* picture, const frame::Layout& l);

    Worker m_worker = nullptr;
    std::int32_t m_table[256] = {};  // all 0 until properties arrive: black
    std::uint8_t m_lut[256] = {};
};

// Histogram equalisation of every picture with a strength from 0 to 1.
class CVN_FIEqualizer : public BaseVideoFilter {
public:
    CVN_FIEqualizer();
    int Initialize(BITMAPINFO* format) override;
    int Transform() override;
    int SetFilterProps(void* record, int size) override;

    static constexpr double kDefaultStrength = 0.5;

private:
    using Worker = void (*)(CVN_FIEqualizer*, std::uint8_t*, const frame::Layout&);
    static void _RGBT(CVN_FIEqualizer* self, std::uint8_t* picture, const frame::Layout& l);
    static void _YUY2T(CVN_FIEqualizer* self, std::uint8_t* picture, const frame::Layout& l);
    static void _YV12T(CVN_FIEqualizer* self, std::uint8_t* picture, const frame::Layout& l);

    Worker m_worker = nullptr;
    double m_strength = kDefaultStrength;
    double m_scale = 0;  // 255 / (w * h), single precision
};

// Weaves a picture whose two fields are stacked (first field in the upper
// half) into an interlaced frame and smooths it vertically (1/4, 1/2, 1/4).
// Owns the buffer the stage before it writes into, at twice the line pitch,
// so that the upper field lands on the even lines as it is decoded.
class CVN_FIDeinterlace : public BaseVideoFilter {
public:
    CVN_FIDeinterlace();
    CVN_FIDeinterlace(const CVN_FIDeinterlace&) = delete;
    CVN_FIDeinterlace& operator=(const CVN_FIDeinterlace&) = delete;

    void* GetPTR() override;
    int GetPitch() override;
    int Initialize(BITMAPINFO* format) override;
    int Transform() override;
    int SetFilterProps(void* record, int size) override;

private:
    using Worker = void (*)(CVN_FIDeinterlace*, std::uint8_t*, const frame::Layout&);
    static void _RGBT(CVN_FIDeinterlace* self, std::uint8_t* dst, const frame::Layout& l);
    static void _YUY2T(CVN_FIDeinterlace* self, std::uint8_t* dst, const frame::Layout& l);
    static void _YV12T(CVN_FIDeinterlace* self, std::uint8_t* dst, const frame::Layout& l);
    // Woven and smoothed first plane into the destination.
    void weave_first_plane(std::uint8_t* dst, std::size_t dst_pitch) const;

    Worker m_worker = nullptr;
    std::vector<std::uint8_t> m_input;
    frame::Layout m_in{};     // the input buffer at pitch 2L
    std::size_t m_line = 0;   // L: bytes of one line of the first plane
};

// Scales a rectangle of the picture (pixels) to the whole frame.
class CVN_FIDigitalZoom : public BaseVideoFilter {
public:
    CVN_FIDigitalZoom();
    ~CVN_FIDigitalZoom() override;
    CVN_FIDigitalZoom(const CVN_FIDigitalZoom&) = delete;
    CVN_FIDigitalZoom& operator=(const CVN_FIDigitalZoom&) = delete;

    int Initialize(BITMAPINFO* format) override;
    int Transform() override;
    int SetFilterProps(void* record, int size) override;

private:
    struct Rect {
        std::int64_t x = 0, y = 0, width = 0, height = 0;
    };
    using Worker = void (*)(CVN_FIDigitalZoom*, std::uint8_t*, const frame::Layout&);
    static void _RGBT(CVN_FIDigitalZoom* self, std::uint8_t* picture, const frame::Layout& l);
    static void _YUY2T(CVN_FIDigitalZoom* self, std::uint8_t* picture, const frame::Layout& l);
    static void _YV12T(CVN_FIDigitalZoom* self, std::uint8_t* picture, const frame::Layout& l);
    void derive_chroma();
    bool active() const;
    void _reset();
    // Scales a rectangle of an 8-bit plane to the whole of `out`.
    void scale_plane(int plane, const std::uint8_t* src, std::size_t src_pitch, std::size_t src_width,
                     const Rect& r, std::uint8_t* out, std::size_t out_width, std::size_t out_height,
                     std::size_t out_pitch);
    struct Resamplers;

    Worker m_worker = nullptr;
    Rect m_rect;     // luma: width a multiple of 4, height of 2
    Rect m_chroma;   // the same rectangle on the chroma planes
    std::int32_t m_interpolation = ZI_OFF;
    int m_resampler;  // the resampler of the last valid interpolation code
    std::vector<std::uint8_t> m_work;
    std::vector<std::uint8_t> m_work2;
    std::unique_ptr<Resamplers> m_linear;  // bilinear plans for luma and chroma
};

// Blanks a rectangle given in thousandths of the frame (privacy mask): black
// luma, grey (128) chroma.
class CVN_FIMaskZone : public BaseVideoFilter {
public:
    CVN_FIMaskZone();
    int Initialize(BITMAPINFO* format) override;
    int Transform() override;
    int SetFilterProps(void* record, int size) override;

private:
    struct Rect {
        std::int64_t left = 0, top = 0, width = 0, height = 0;
    };
    using Worker = void (*)(CVN_FIMaskZone*, std::uint8_t*, const frame::Layout&);
    static void _RGBT(CVN_FIMaskZone* self, std::uint8_t* picture, const frame::Layout& l);
    static void _YUY2T(CVN_FIMaskZone* self, std::uint8_t* picture, const frame::Layout& l);
    static void _YV12T(CVN_FIMaskZone* self, std::uint8_t* picture, const frame::Layout& l);

    Worker m_worker = nullptr;
    MaskZoneProps m_props{};
    Rect m_luma;    // 24-bit: a rectangle of bytes
    Rect m_chroma;  // YUY2: chroma pairs; YV12: chroma samples
};

// Shows the picture the chain received a given number of milliseconds ago.
class CVN_FIVideoDelay : public BaseVideoFilter {
public:
    // 100-nanosecond ticks of a clock that never steps back.
    using Clock = std::int64_t (*)();
    static std::int64_t monotonic_ticks();

    // The queue never holds more than this many picture bytes; the oldest
    // pictures go first (a long delay at a high resolution would otherwise
    // hold tens of gigabytes).
    static constexpr std::size_t kDefaultQueueBytes = std::size_t{1} << 30;

    explicit CVN_FIVideoDelay(std::size_t max_queue_bytes = kDefaultQueueBytes,
                              Clock clock = monotonic_ticks);
    CVN_FIVideoDelay(const CVN_FIVideoDelay&) = delete;
    CVN_FIVideoDelay& operator=(const CVN_FIVideoDelay&) = delete;

    int Initialize(BITMAPINFO* format) override;
    int Transform() override;
    int SetFilterProps(void* record, int size) override;

    std::size_t queued() const { return m_queue.size(); }
    std::size_t queued_bytes() const { return m_queue_bytes; }

private:
    // Copies of m_frame_bytes each (the queue is flushed when that changes),
    // left uninitialised until the picture is copied in.
    using Copy = std::unique_ptr<std::uint8_t[]>;
    struct Entry {
        std::int64_t time = 0;
        Copy bytes;
    };
    void _reset();
    void drop_oldest();

    std::int64_t m_delay = 0;  // 100-nanosecond ticks
    std::size_t m_max_bytes;
    Clock m_clock;
    std::deque<Entry> m_queue;
    std::vector<Copy> m_spare;  // reused picture copies
    std::size_t m_queue_bytes = 0;
    std::size_t m_frame_bytes = 0;
    int m_frame_pitch = 0;
};

// Draws text regions over the picture. Each region is rendered once, when
// the record or the format changes (FreeType glyphs of the face fontconfig
// finds for the record's name, DejaVu Sans when it finds none), into a 24-bit
// bitmap of its own on the key colour RGB(1,1,1); the bitmap is converted to
// the frame's format, and every picture only gets the pixels that are not the
// key colour. A background colour fills each line's text cell.
class CVN_FITextOverlay : public BaseVideoFilter {
public:
    static constexpr std::uint32_t kKeyColor = 0x010101;
    static constexpr int kMinFitPoints = 3;
    static constexpr int kFitStartPoints = 200;

    // One rendered region, clipped to the frame.
    struct TextRegion {
        int x = 0, y = 0, w = 0, h = 0;  // pixels
        int points = 0;                  // as asked (0 = fit)
        int drawn_points = 0;            // the size the text was drawn at
        std::string face;
        bool bold = false, italic = false;
        std::uint32_t text_color = 0xFFFFFF;
        std::uint32_t background = kKeyColor;
        std::string text;
        std::vector<std::uint8_t> bgr;    // w x h x 3, B G R
        std::vector<std::uint8_t> mask;   // w x h, 255 where the region shows
        std::vector<std::uint8_t> yuy2, yuy2_mask;  // 2w x h
        std::vector<std::uint8_t> yv12, yv12_mask;  // Y w x h, then V, U (w/2 x h/2)
    };
    struct Extent {
        int width = 0, height = 0;  // pixels the text's lines cover
    };
    // The extent of a text at a size, laid out as regions lay it out; empty
    // when no face can be loaded.
    static Extent measure(const std::string& face, bool bold, bool italic, int points, const std::string& text);

    CVN_FITextOverlay();
    int Initialize(BITMAPINFO* format) override;
    int Transform() override;
    int SetFilterProps(void* record, int size) override;

    const std::vector<TextRegion>& regions() const { return m_regions; }

private:
    using Worker = void (*)(CVN_FITextOverlay*, std::uint8_t*, const frame::Layout&);
    static void _RGBT(CVN_FITextOverlay* self, std::uint8_t* picture, const frame::Layout& l);
    static void _YUY2T(CVN_FITextOverlay* self, std::uint8_t* picture, const frame::Layout& l);
    static void _YV12T(CVN_FITextOverlay* self, std::uint8_t* picture, const frame::Layout& l);
    int InitFilter();

    Worker m_worker = nullptr;
    int m_w = 0, m_h = 0;
    std::uint32_t m_code = 0;
    std::vector<std::uint8_t> m_record;
    bool m_initialized = false;
    std::vector<TextRegion> m_regions;
};

// Dewarps the circular picture of a 180-degree fisheye lens (equidistant:
// the distance from the circle's centre grows with the angle from the lens
// axis; the circle centred, H / scale pixels across) into a quad view: four
// perspective views 90 degrees apart around the axis, one per quarter of the
// frame (view 0 top left, then clockwise), and a small circular overview of
// the fisheye picture in the middle with the views' outlines on it (view 0
// red, the others black). The remap tables and the overview are made on the
// first picture after the record or the format changed; every later picture
// costs one remap per view and plane.
//
// The picture passes unchanged with mode 0 or a mode other than 1 and 2,
// both fields of view 0, a frame narrower than 320 pixels, or a scale that
// is not a positive finite number.
class CVN_FIHemispheric : public BaseVideoFilter {
public:
    static constexpr int kMinWidth = 320;

    CVN_FIHemispheric();
    ~CVN_FIHemispheric() override;
    CVN_FIHemispheric(const CVN_FIHemispheric&) = delete;
    CVN_FIHemispheric& operator=(const CVN_FIHemispheric&) = delete;

    int Initialize(BITMAPINFO* format) override;
    int Transform() override;
    // Exactly 24 bytes; any other size is ignored. Always 0.
    int SetFilterProps(void* record, int size) override;

    const HemisphericProps& props() const { return m_props; }
    // Whether the current record and format dewarp the pictures.
    bool active() const;

    struct Tables;

private:
    using Worker = void (*)(CVN_FIHemispheric*, std::uint8_t*, const frame::Layout&);
    static void _RGBT(CVN_FIHemispheric* self, std::uint8_t* picture, const frame::Layout& l);
    static void _YUY2T(CVN_FIHemispheric* self, std::uint8_t* picture, const frame::Layout& l);
    static void _YV12T(CVN_FIHemispheric* self, std::uint8_t* picture, const frame::Layout& l);
    void _reset();
    Tables& tables();  // made when first needed

    Worker m_worker = nullptr;
    HemisphericProps m_props{0, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f};
    bool m_stale = true;
    std::unique_ptr<Tables> m_tables;
};

// Measures the motion inside up to 20 areas against a running average of a
// small grey working image (at most 160 pixels wide) and reports the largest
// block mean of the absolute difference (0..255) as a type 7 record after
// every evaluation. The picture is left unchanged.
class CVN_FIMotDetection : public BaseVideoFilter {
public:
    // Milliseconds of a clock that never steps back.
    using TickClock = std::uint32_t (*)();
    static std::uint32_t tick_count();
    static constexpr int kMaxAreas = 20;
    static constexpr int kMaxWorkWidth = 160;

    explicit CVN_FIMotDetection(TickClock clock = tick_count);

    int Initialize(BITMAPINFO* format) override;
    int Transform() override;
    int SetFilterProps(void* record, int size) override;
    void SetAreas(const RECT* areas, int count);
    // The time stamp of the next picture, 100-nanosecond units; pictures
    // with stamps are all evaluated.
    void SetTimeStamp(std::uint64_t stamp);

    int work_width() const { return m_ww; }
    int work_height() const { return m_wh; }

private:
    struct Box {
        int x0, y0, x1, y1;
    };
    void _reset();
    void convert_areas();
    // Samples the destination picture into the working grey image.
    void prepare(const std::uint8_t* picture, const frame::Layout& l);

    TickClock m_clock;
    RECT m_areas[kMaxAreas] = {};
    int m_count = 0;
    int m_rate = 2;
    int m_interval = 500;
    std::uint8_t m_spare = 0, m_show = 0;
    std::uint32_t m_last_tick = 0;
    bool m_evaluated = false;
    std::uint64_t m_stamp = 0, m_prev_stamp = 0;
    bool m_started = false, m_initialized = false;
    int m_w = 0, m_h = 0, m_ww = 0, m_wh = 0;
    std::vector<int> m_xs, m_ys;             // source column, row of each working pixel
    std::vector<std::uint8_t> m_work;        // WW x WH grey
    std::vector<float> m_background;         // WW x WH running average
    std::vector<std::uint8_t> m_mask;        // 1 inside an area
    std::vector<Box> m_boxes;                // areas in working pixels, non-empty only
    MetaDataRecord m_record{};
};

// ---------------------------------------------------------------------------
// Analytics filters. Both load the analytics library (libOrlith.so, by name)
// in Initialize, which returns 1 when the library is missing, offers no
// interface version in 1..1 or lacks a function; such a filter leaves every
// picture untouched and makes no call into the library.

namespace analytics {
class Pipeline;
}

#pragma pack(push, 1)
// The first 18 bytes of both filters' records (at least 28 bytes in all);
// points in thousandths of the frame width and height, clipped to 0..1000.
// After the header: the exclusion regions (int16 point count, then int16 x, y
// pairs). The abandoned-object record continues with int16 event code and
// int16 extra detector parameter; the barrier record with int16 condition
// region count, regions of int16 id, int16 point count and points, int16
// condition count and conditions of three int16: (id, from-region id,
// to-region id).
struct AnalyticsPropsHead {
    std::int32_t a;          // detector: grey difference threshold
    std::int32_t b;          // detector: pictures a background pixel takes to follow
    std::int16_t c;          // detector: warm-up pictures; barrier: tracks tested past c / 4 points
    std::int16_t d;          // detector: pictures a foreground pixel takes to join the background
    std::int32_t display;    // 0 none, 1 the picture with drawings, 2 the foreground mask with drawings
    std::int16_t exclusions; // exclusion region count
};
#pragma pack(pop)
static_assert(sizeof(AnalyticsPropsHead) == 18);
using AbandonedObjsProps = AnalyticsPropsHead;
using VirtualBarrierProps = AnalyticsPropsHead;

// What both analytics filters share: the picture goes to the library's
// foreground detector, its masks are cut into blobs and tracked, and events
// go to the chain as metadata records. Records take effect at the next
// Initialize, except the display mode (next picture).
class AnalyticsFilter : public BaseVideoFilter {
public:
    ~AnalyticsFilter() override;
    AnalyticsFilter(const AnalyticsFilter&) = delete;
    AnalyticsFilter& operator=(const AnalyticsFilter&) = delete;

    int Initialize(BITMAPINFO* format) override;
    int Transform() override;
    // 1 for a record shorter than 28 bytes, nothing changed.
    int SetFilterProps(void* record, int size) override;
    void _reset();

    analytics::Pipeline& pipeline() { return *m_pipeline; }

protected:
    // library: the name or path to load; null for libOrlith.so.
    AnalyticsFilter(bool barrier, const char* library);

private:
    std::unique_ptr<analytics::Pipeline> m_pipeline;
};

// Reports, as type 9 records carrying the condition id, every analysis in
// which a track's last step fulfils a crossing condition.
class CVN_FIVirtualBarrier : public AnalyticsFilter {
public:
    explicit CVN_FIVirtualBarrier(const char* library = nullptr);
};

// Reports every new track once, as a type 10 record carrying the record's
// event code; the detector's persistence decides what counts as left behind.
class CVN_FIAbandonedObjs : public AnalyticsFilter {
public:
    explicit CVN_FIAbandonedObjs(const char* library = nullptr);
};

}  // namespace cvn::lumeral
