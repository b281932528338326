/*
 * Turns a series of pictures into foreground masks and, independently of that, decides which
 * barrier condition a step between two points fulfils. Each picture is shrunk to a mask-sized grey
 * image and compared with a running background; the pixels that differ long enough are cleaned
 * into the mask. The getters copy what the last accepted picture left in the Detector, so they
 * follow AddImage. A Barrier holds the regions and conditions added to it and remembers no earlier
 * step. Both kinds of handle are created by their Init and end with their Finalize.
 */
#include <orlith.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>


namespace {

constexpr int kMaxSide = 16384;
constexpr int kMaxMaskSide = 4096;
constexpr int kMaxPolygon = 4096;

// Handles carry a tag so that a stray or mixed-up pointer is refused rather
// than used.
constexpr std::uint32_t kDetectorTag = 0x4F444554;  // "ODET"
constexpr std::uint32_t kBarrierTag = 0x4F424152;   // "OBAR"

int or_default(int v, int fallback) { return v > 0 ? v : fallback; }

// The tag stays the first member here and in Barrier, so that detector() and barrier() find it at
// the same place whichever handle they are given.
struct Detector {
    std::uint32_t tag = kDetectorTag;
    int width = 0, columns = 0, height = 0, rgb_pitch = 0, code = 0;
    int mask_width = 0, mask_height = 0;
    int warmup = 8, absorb = 200, threshold = 8, adapt = 20, persist = 0;
    long long pictures = 0;
    // Source columns [x0[i], x0[i + 1]) and rows [y0[j], y0[j + 1]) averaged
    // into analysis pixel (i, j); at least one each.
    std::vector<int> x0, x1, y0, y1;
    std::vector<std::uint32_t> sums;      // one analysis line of sums
    std::vector<std::uint8_t> analysis;   // mask size
    std::vector<float> background;        // mask size
    std::vector<std::uint16_t> runs;      // consecutive foreground pictures per pixel
    std::vector<std::uint8_t> raw, eroded, mask;  // mask size, 0 / 255

    // Bytes a line needs for the analysed columns, not the full width: 300 columns of a 320-wide
    // YUY2 picture need 600 bytes.
    std::size_t line_bytes() const {
        const auto c = static_cast<std::size_t>(columns);
        return code == 4 ? c * 2 : code == 5 ? c : c * 3;
    }
};

struct Region {
    int id;
    std::vector<POINT> points;
};

struct Condition {
    int id, from, to;
};

struct Barrier {
    std::uint32_t tag = kBarrierTag;
    int width = 0, height = 0;
    std::vector<Region> regions;
    std::vector<Condition> conditions;
};

Detector* detector(void* handle) {
    auto* d = static_cast<Detector*>(handle);
    return d && d->tag == kDetectorTag ? d : nullptr;
}

Barrier* barrier(void* handle) {
    auto* b = static_cast<Barrier*>(handle);
    return b && b->tag == kBarrierTag ? b : nullptr;
}

// Even-odd rule on the pixel's centre.
bool inside(const std::vector<POINT>& poly, const POINT& p) {
    // Corners have whole coordinates, so a centre at .5 never lies level with one. With a vertical
    // edge at x = 160, pixel 159 (centre 159.5) is on the left and pixel 160 on the right, so
    // regions sharing that edge do not overlap.
    const double cx = p.x + 0.5, cy = p.y + 0.5;
    bool in = false;
    for (std::size_t i = 0, j = poly.size() - 1; i < poly.size(); j = i++) {
        const double xi = poly[i].x, yi = poly[i].y, xj = poly[j].x, yj = poly[j].y;
        // The first test passes only for edges whose ends lie on opposite sides of cy, so yj - yi
        // is not 0 in the division. Each crossing to the right of the centre flips the result.
        if ((yi > cy) != (yj > cy) && cx < xi + (cy - yi) * (xj - xi) / (yj - yi)) in = !in;
    }
    return in;
}

// Polygons with the same id act as one region, their union. An id without a polygon contains no
// point, so a condition naming it is not fulfilled.
bool in_region(const Barrier& b, int id, const POINT& p) {
    for (const Region& r : b.regions)
        if (r.id == id && inside(r.points, p)) return true;
    return false;
}

// Spans of source pixels for each analysis pixel: area averaging when
// reducing, the nearest pixel when enlarging.
void spans(int source, int target, std::vector<int>& from, std::vector<int>& to) {
    from.resize(static_cast<std::size_t>(target));
    to.resize(static_cast<std::size_t>(target));
    for (int i = 0; i < target; ++i) {
        const long long a = static_cast<long long>(i) * source / target;
        const long long b = static_cast<long long>(i + 1) * source / target;
        from[i] = static_cast<int>(a);
        // At least one source pixel per target keeps the divisor in reduce above 0. Reducing 320
        // to 100 gives [0, 3), [3, 6) and so on up to [316, 320); enlarging 2 to 4 gives [0, 1),
        // [0, 1), [1, 2), [1, 2).
        to[i] = static_cast<int>(std::max(a + 1, b));
    }
}

// Luma of one source pixel: BT.601 weights for B G R, the Y byte otherwise.
inline std::uint32_t luma(const std::uint8_t* line, int x, int code) {
    if (code == 4) return line[2 * x];
    if (code == 5) return line[x];
    const std::uint8_t* p = line + 3 * x;
    // The weights add up to 65536, so grey 128 stays 128 and white stays 255; 32768 rounds to
    // nearest.
    return (p[2] * 19595u + p[1] * 38470u + p[0] * 7471u + 32768u) >> 16;
}

// The picture's luma reduced to the analysis size, on the calling thread.
void reduce(Detector& d, const std::uint8_t* picture, std::size_t pitch) {
    for (int j = 0; j < d.mask_height; ++j) {
        std::fill(d.sums.begin(), d.sums.end(), 0u);
        for (int y = d.y0[j]; y < d.y1[j]; ++y) {
            const std::uint8_t* line = picture + static_cast<std::size_t>(y) * pitch;
            for (int i = 0; i < d.mask_width; ++i)
                for (int x = d.x0[i]; x < d.x1[i]; ++x) d.sums[i] += luma(line, x, d.code);
        }
        const std::uint32_t rows = static_cast<std::uint32_t>(d.y1[j] - d.y0[j]);
        std::uint8_t* out = d.analysis.data() + static_cast<std::size_t>(j) * d.mask_width;
        for (int i = 0; i < d.mask_width; ++i) {
            const std::uint32_t n = rows * static_cast<std::uint32_t>(d.x1[i] - d.x0[i]);
            // Adding n / 2 rounds to nearest: four pixels summing to 510 give 512 / 4 = 128, not
            // 127.
            out[i] = static_cast<std::uint8_t>((d.sums[i] + n / 2) / n);
        }
    }
}

// One 3 x 3 erosion (take_max false) or dilation of `in` into `out`; only
// pixels inside the mask count as neighbours.
void morph3(const std::vector<std::uint8_t>& in, std::vector<std::uint8_t>& out, int w, int h, bool take_max) {
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Starts from the value that any neighbour can replace, 0 for the maximum and 255 for
            // the minimum. `in` and `out` must be different buffers, as later pixels still read
            // the old neighbours.
            std::uint8_t v = take_max ? 0 : 255;
            for (int j = std::max(0, y - 1); j <= std::min(h - 1, y + 1); ++j)
                for (int i = std::max(0, x - 1); i <= std::min(w - 1, x + 1); ++i) {
                    const std::uint8_t n = in[static_cast<std::size_t>(j) * w + i];
                    v = take_max ? std::max(v, n) : std::min(v, n);
                }
            out[static_cast<std::size_t>(y) * w + x] = v;
        }
}

void update(Detector& d) {
    const float fast = 1.0f / static_cast<float>(d.adapt), slow = 1.0f / static_cast<float>(d.absorb);
    const auto threshold = static_cast<float>(d.threshold);
    for (std::size_t k = 0; k < d.analysis.size(); ++k) {
        const float v = d.analysis[k], diff = v - d.background[k];
        const bool fg = std::fabs(diff) > threshold;
        // Moves the background by a share of the gap: at a gap of 100 and absorb 200 it moves 0.5,
        // at a gap of 8 and adapt 20 it moves 0.4. Both rates are at most 1, so it never passes
        // the picture's value.
        d.background[k] += diff * (fg ? slow : fast);
        // Counting stops at 65535; wrapping to 0 would make a long-stopped object drop out of a
        // mask that uses persist. One background picture resets the run.
        d.runs[k] = fg ? static_cast<std::uint16_t>(std::min<int>(d.runs[k] + 1, 0xFFFF)) : 0;
        // With persist 0 the run test always holds, and the foreground passes unchanged.
        d.raw[k] = fg && d.runs[k] >= d.persist ? 255 : 0;
    }
    // Opening: isolated pixels and lines one pixel wide go.
    morph3(d.raw, d.eroded, d.mask_width, d.mask_height, false);
    // Dilation gives surviving shapes their size back: a 40 x 40 box erodes to 38 x 38 and grows
    // to 40 x 40 again.
    morph3(d.eroded, d.mask, d.mask_width, d.mask_height, true);
}

}  // namespace

ORLITH_API int CVN_DLLAPI_GetVersion(int* low, int* high) {
    if (!low || !high) return 1;
    *low = *high = kOrlithVersion;
    return 0;
}

ORLITH_API void* CVN_MOTTDET_Init(int width, int columns, int height, int rgb_pitch, int code, int mask_width,
                                  int mask_height, int reserved, int warmup, int absorb, int threshold, int adapt,
                                  int persist) {
    if (width <= 0 || width > kMaxSide || height <= 0 || height > kMaxSide) return nullptr;
    // Relies on the width check above, which keeps 3 * width within int.
    if (columns <= 0 || columns > width || rgb_pitch < 3 * width || reserved != 0) return nullptr;
    if (code != 0 && code != 1 && code != 4 && code != 5) return nullptr;
    if (mask_width <= 0 || mask_width > kMaxMaskSide || mask_height <= 0 || mask_height > kMaxMaskSide) return nullptr;
    auto* d = new (std::nothrow) Detector;
    if (!d) return nullptr;
    d->width = width;
    d->columns = columns;
    d->height = height;
    d->rgb_pitch = rgb_pitch;
    d->code = code;
    d->mask_width = mask_width;
    d->mask_height = mask_height;
    d->warmup = or_default(warmup, 8);
    d->absorb = or_default(absorb, 200);
    // Greys differ by 255 at most, so a threshold of 255 already means no foreground.
    d->threshold = std::min(or_default(threshold, 8), 255);
    d->adapt = or_default(adapt, 20);
    // Capped at the highest count `runs` can reach, so that the required run stays attainable.
    d->persist = std::min(std::max(persist, 0), 0xFFFF);
    const auto cells = static_cast<std::size_t>(mask_width) * static_cast<std::size_t>(mask_height);
    spans(columns, mask_width, d->x0, d->x1);
    spans(height, mask_height, d->y0, d->y1);
    d->sums.assign(static_cast<std::size_t>(mask_width), 0);
    d->analysis.assign(cells, 0);
    d->background.assign(cells, 0.0f);
    d->runs.assign(cells, 0);
    d->raw.assign(cells, 0);
    d->eroded.assign(cells, 0);
    d->mask.assign(cells, 0);
    return d;
}

ORLITH_API int CVN_MOTTDET_AddImage(void* handle, const void* picture, int pitch) {
    Detector* d = detector(handle);
    if (!d || !picture || pitch <= 0 || static_cast<std::size_t>(pitch) < d->line_bytes()) return -1;
    reduce(*d, static_cast<const std::uint8_t*>(picture), static_cast<std::size_t>(pitch));
    // The first picture becomes the background as it is. Starting from the zeros of Init would
    // make nearly any scene foreground. Refused pictures return earlier and are not counted.
    if (d->pictures++ == 0) {
        std::copy(d->analysis.begin(), d->analysis.end(), d->background.begin());
        return 1;
    }
    update(*d);
    // With a warmup of 2, pictures one and two return 1 and the third returns 0. The mask is
    // already computed during the warm-up.
    return d->pictures > d->warmup ? 0 : 1;
}

namespace {

// Copies a mask-sized plane out at the caller's pitch (bytes).
template <class T>
void copy_out(const std::vector<T>& plane, const Detector& d, void* out, std::size_t pitch) {
    // The pitch counts bytes while the plane is indexed in elements, hence sizeof(T). Bytes
    // between the row's end and the pitch are left untouched.
    const std::size_t row = static_cast<std::size_t>(d.mask_width) * sizeof(T);
    for (int y = 0; y < d.mask_height; ++y)
        std::memcpy(static_cast<std::uint8_t*>(out) + y * pitch, plane.data() + static_cast<std::size_t>(y) * d.mask_width,
                    row);
}

}  // namespace

ORLITH_API int CVN_MOTTDET_GetCVNOFImage(void* handle, std::uint8_t* mask, int pitch) {
    Detector* d = detector(handle);
    if (!d || !mask || pitch < d->mask_width) return 1;
    copy_out(d->mask, *d, mask, static_cast<std::size_t>(pitch));
    return 0;
}

// The analysis image as grey B G R, mask size, at the rgb pitch of Init.
ORLITH_API int CVN_MOTTDET_GetImageRGB(void* handle, std::uint8_t* bgr) {
    Detector* d = detector(handle);
    // Init ties rgb_pitch to the picture width only, and the mask may be wider: a 640-wide mask
    // needs 1920 bytes a line, so a pitch of 960 is refused here.
    if (!d || !bgr || d->rgb_pitch < 3 * d->mask_width || d->pictures == 0) return 1;
    for (int y = 0; y < d->mask_height; ++y)
        for (int x = 0; x < d->mask_width; ++x)
            std::memset(bgr + static_cast<std::size_t>(y) * d->rgb_pitch + 3 * x,
                        d->analysis[static_cast<std::size_t>(y) * d->mask_width + x], 3);
    return 0;
}

ORLITH_API int CVN_MOTTDET_GetCVN32fImage(void* handle, float* background, int pitch) {
    Detector* d = detector(handle);
    // The cast keeps the comparison signed; against an unsigned size a negative pitch would count
    // as huge and pass.
    if (!d || !background || pitch < d->mask_width * static_cast<int>(sizeof(float))) return 1;
    copy_out(d->background, *d, background, static_cast<std::size_t>(pitch));
    return 0;
}

ORLITH_API void CVN_MOTTDET_Finalize(void* handle) {
    if (Detector* d = detector(handle)) {
        d->tag = 0;
        delete d;
    }
}

ORLITH_API void* CVN_VBARRIER_Init(int width, int height) {
    if (width <= 0 || width > kMaxMaskSide || height <= 0 || height > kMaxMaskSide) return nullptr;
    auto* b = new (std::nothrow) Barrier;
    if (!b) return nullptr;
    b->width = width;
    b->height = height;
    return b;
}

ORLITH_API int CVN_VBARRIER_AddRegion(void* handle, const POINT* points, int count, int id) {
    Barrier* b = barrier(handle);
    if (!b || !points || count < 3 || count > kMaxPolygon) return 1;
    // Copies the points, so the caller's array need not outlive the call.
    b->regions.push_back({id, std::vector<POINT>(points, points + count)});
    return 0;
}

ORLITH_API int CVN_VBARRIER_AddCondition(void* handle, int from_region, int to_region, int id) {
    Barrier* b = barrier(handle);
    if (!b) return 1;
    // Region ids are looked up at each check, so conditions may be added before their regions.
    b->conditions.push_back({id, from_region, to_region});
    return 0;
}

ORLITH_API std::int16_t CVN_VBARRIER_CheckConditions(void* handle, const POINT* previous, const POINT* current) {
    Barrier* b = barrier(handle);
    if (!b || !previous || !current) return -1;
    // Only the two end points count, not the path between them. The order of adding decides when
    // several conditions fit.
    for (const Condition& c : b->conditions)
        if (in_region(*b, c.from, *previous) && in_region(*b, c.to, *current)) return static_cast<std::int16_t>(c.id);
    return -1;
}

ORLITH_API void CVN_VBARRIER_Finalize(void* handle) {
    if (Barrier* b = barrier(handle)) {
        b->tag = 0;
        delete b;
    }
}
