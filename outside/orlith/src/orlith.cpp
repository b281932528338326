#include <orlith.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace {

constexpr int kMaxSide = 16384;
constexpr int kMaxMaskSide = 4096;
constexpr int kMaxPolygon = 4096;

// Handles carry a tag so that a stray or mixed-up pointer is refused rather
// than used.
constexpr std::uint32_t kDetectorTag = 0x4F444554;  // "ODET"
constexpr std::uint32_t kBarrierTag = 0x4F424152;   // "OBAR"

int or_default(int v, int fallback) { return v > 0 ? v : fallback; }

struct Detector {
    std::uint32_t tag = kDetectorTag;
    int width = 0, columns = 0, height = 0, rgb_pitch = 0, code = 0;
    int mask_width = 0, mask_height = 0;
    int warmup = 8, absorb = 200, threshold = 8, adapt = 20, persist = 0;
    long long pictures = 0;
    cv::Mat grey;        // columns x height, when the code needs a conversion
    cv::Mat analysis;    // mask size, 8-bit
    cv::Mat background;  // mask size, float32
    std::vector<std::uint16_t> runs;  // consecutive foreground pictures per pixel
    cv::Mat raw, mask;   // mask size, 8-bit 0 / 255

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
    const double cx = p.x + 0.5, cy = p.y + 0.5;
    bool in = false;
    for (std::size_t i = 0, j = poly.size() - 1; i < poly.size(); j = i++) {
        const double xi = poly[i].x, yi = poly[i].y, xj = poly[j].x, yj = poly[j].y;
        if ((yi > cy) != (yj > cy) && cx < xi + (cy - yi) * (xj - xi) / (yj - yi)) in = !in;
    }
    return in;
}

bool in_region(const Barrier& b, int id, const POINT& p) {
    for (const Region& r : b.regions)
        if (r.id == id && inside(r.points, p)) return true;
    return false;
}

// The picture's luma reduced to the analysis size.
void reduce(Detector& d, const std::uint8_t* picture, std::size_t pitch) {
    const cv::Size size(d.mask_width, d.mask_height);
    auto* p = const_cast<std::uint8_t*>(picture);
    switch (d.code) {
        case 4: {
            const cv::Mat packed(d.height, d.columns, CV_8UC2, p, pitch);
            cv::extractChannel(packed, d.grey, 0);
            cv::resize(d.grey, d.analysis, size, 0, 0, cv::INTER_AREA);
            break;
        }
        case 5:
            cv::resize(cv::Mat(d.height, d.columns, CV_8UC1, p, pitch), d.analysis, size, 0, 0, cv::INTER_AREA);
            break;
        default:
            cv::cvtColor(cv::Mat(d.height, d.columns, CV_8UC3, p, pitch), d.grey, cv::COLOR_BGR2GRAY);
            cv::resize(d.grey, d.analysis, size, 0, 0, cv::INTER_AREA);
    }
}

void update(Detector& d) {
    const float fast = 1.0f / static_cast<float>(d.adapt), slow = 1.0f / static_cast<float>(d.absorb);
    const auto threshold = static_cast<float>(d.threshold);
    for (int y = 0; y < d.mask_height; ++y) {
        const std::uint8_t* a = d.analysis.ptr<std::uint8_t>(y);
        float* bg = d.background.ptr<float>(y);
        std::uint8_t* raw = d.raw.ptr<std::uint8_t>(y);
        std::uint16_t* run = d.runs.data() + static_cast<std::size_t>(y) * d.mask_width;
        for (int x = 0; x < d.mask_width; ++x) {
            const float v = a[x], diff = v - bg[x];
            const bool fg = std::fabs(diff) > threshold;
            bg[x] += diff * (fg ? slow : fast);
            run[x] = fg ? static_cast<std::uint16_t>(std::min<int>(run[x] + 1, 0xFFFF)) : 0;
            raw[x] = fg && run[x] >= d.persist ? 255 : 0;
        }
    }
    static const cv::Mat kSquare = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3));
    cv::morphologyEx(d.raw, d.mask, cv::MORPH_OPEN, kSquare);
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
    d->threshold = std::min(or_default(threshold, 8), 255);
    d->adapt = or_default(adapt, 20);
    d->persist = std::min(std::max(persist, 0), 0xFFFF);
    d->background = cv::Mat::zeros(mask_height, mask_width, CV_32FC1);
    d->raw = cv::Mat::zeros(mask_height, mask_width, CV_8UC1);
    d->mask = cv::Mat::zeros(mask_height, mask_width, CV_8UC1);
    d->runs.assign(static_cast<std::size_t>(mask_width) * static_cast<std::size_t>(mask_height), 0);
    return d;
}

ORLITH_API int CVN_MOTTDET_AddImage(void* handle, const void* picture, int pitch) {
    Detector* d = detector(handle);
    if (!d || !picture || pitch <= 0 || static_cast<std::size_t>(pitch) < d->line_bytes()) return -1;
    reduce(*d, static_cast<const std::uint8_t*>(picture), static_cast<std::size_t>(pitch));
    if (d->pictures++ == 0) {
        d->analysis.convertTo(d->background, CV_32FC1);
        return 1;
    }
    update(*d);
    return d->pictures > d->warmup ? 0 : 1;
}

ORLITH_API int CVN_MOTTDET_GetCVNOFImage(void* handle, std::uint8_t* mask, int pitch) {
    Detector* d = detector(handle);
    if (!d || !mask || pitch < d->mask_width) return 1;
    d->mask.copyTo(cv::Mat(d->mask_height, d->mask_width, CV_8UC1, mask, static_cast<std::size_t>(pitch)));
    return 0;
}

// The analysis image as grey B G R, mask size, at the rgb pitch of Init.
ORLITH_API int CVN_MOTTDET_GetImageRGB(void* handle, std::uint8_t* bgr) {
    Detector* d = detector(handle);
    if (!d || !bgr || d->rgb_pitch < 3 * d->mask_width || d->analysis.empty()) return 1;
    cv::cvtColor(d->analysis, cv::Mat(d->mask_height, d->mask_width, CV_8UC3, bgr,
                                      static_cast<std::size_t>(d->rgb_pitch)),
                 cv::COLOR_GRAY2BGR);
    return 0;
}

ORLITH_API int CVN_MOTTDET_GetCVN32fImage(void* handle, float* background, int pitch) {
    Detector* d = detector(handle);
    if (!d || !background || pitch < d->mask_width * static_cast<int>(sizeof(float))) return 1;
    d->background.copyTo(
        cv::Mat(d->mask_height, d->mask_width, CV_32FC1, background, static_cast<std::size_t>(pitch)));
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
    b->regions.push_back({id, std::vector<POINT>(points, points + count)});
    return 0;
}

ORLITH_API int CVN_VBARRIER_AddCondition(void* handle, int from_region, int to_region, int id) {
    Barrier* b = barrier(handle);
    if (!b) return 1;
    b->conditions.push_back({id, from_region, to_region});
    return 0;
}

ORLITH_API std::int16_t CVN_VBARRIER_CheckConditions(void* handle, const POINT* previous, const POINT* current) {
    Barrier* b = barrier(handle);
    if (!b || !previous || !current) return -1;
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
