#include <cvnkit/lumeral.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "FilterSupport.h"

namespace cvn::lumeral {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kViews = 4;
// A diameter this large already puts every visible overview pixel inside
// the circle; larger ones would only overflow the integer geometry.
constexpr double kMaxDiameter = double(1 << 26);

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// trunc(trunc(v) / 4) limited to 0..hi; false for a coordinate that is not a
// number (a degenerate record's tables).
bool overview_cell(double v, std::int64_t hi, std::int64_t& out) {
    if (std::isnan(v)) return false;
    const auto t = static_cast<std::int64_t>(std::clamp(std::trunc(v), -1e15, 1e15));
    out = std::clamp<std::int64_t>(t / 4, 0, hi);
    return true;
}

// Sizes that follow from the frame and the record.
struct Geometry {
    int W = 0, H = 0;
    int VW = 0, VH = 0;  // one view
    int A = 0, B = 0, C = 0;  // table step, coarse columns and rows
    float diameter = 0;  // H / s: the circle's diameter, pixels
    double ov = 0;       // trunc(diameter), limited to kMaxDiameter
    std::int64_t tw = 0, th = 0;  // overview
    std::int64_t box_x = 0;       // first column of the circle's bounding square
};

// Sub-sampling of a plane kind: 0 the luma or 24-bit plane, 1 the chroma
// planes (YUY2 halves columns, YV12 columns and rows).
struct Subsampling {
    int x = 1, y = 1;
};

Subsampling subsampling(std::uint32_t code, int kind) {
    if (kind == 0) return {};
    return {2, code == kalvor::KLR_COLOR_YV12 ? 2 : 1};
}

int plane_kinds(std::uint32_t code) { return code == kalvor::KLR_COLOR_RGB || code == kalvor::KLR_COLOR_BGR ? 1 : 2; }

std::optional<Geometry> geometry(const HemisphericProps& p, const BITMAPINFOHEADER& h) {
    if (p.mode != 1 && p.mode != 2) return std::nullopt;  // 0 off; others have no views
    if (p.fov_horizontal == 0 && p.fov_vertical == 0) return std::nullopt;
    if (!std::isfinite(p.scale) || p.scale <= 0) return std::nullopt;
    Geometry g;
    g.W = h.biWidth;
    g.H = h.biHeight;
    if (g.W < CVN_FIHemispheric::kMinWidth || g.H <= 0) return std::nullopt;
    g.diameter = static_cast<float>(g.H) / p.scale;
    if (!std::isfinite(g.diameter)) return std::nullopt;
    g.VW = g.W / 2;
    g.VH = g.H / 2;
    g.A = g.VW / 160;
    g.B = static_cast<int>(static_cast<float>(g.VW) / static_cast<float>(g.A));
    g.C = static_cast<int>(static_cast<float>(g.VH) / static_cast<float>(g.A));
    // Every view of every plane needs a pixel, and the tables a row.
    const Subsampling s = subsampling(h.biCompression, plane_kinds(h.biCompression) - 1);
    if (g.C < 1 || g.VW / s.x < 1 || g.VH / s.y < 1) return std::nullopt;
    g.ov = std::min<double>(std::trunc(g.diameter), kMaxDiameter);
    g.tw = 4 * static_cast<std::int64_t>(g.ov / 16);
    g.th = 4 * static_cast<std::int64_t>(g.H / 16);
    g.box_x = static_cast<std::int64_t>((g.W - g.ov) / 2);
    return g;
}

}  // namespace

// Tables and images of the current record and format.
struct CVN_FIHemispheric::Tables {
    // One plane kind: its size, the views' remap tables, and where the
    // overview lands in it.
    struct Kind {
        Subsampling sub;
        int width = 0, height = 0;
        int view_w = 0, view_h = 0;
        kernels::RemapTable remap[kViews];
        // The part of the overview inside the plane: overview columns and
        // rows, and the plane position of its first pixel.
        cv::Rect window;
        cv::Point at;
        std::int64_t tw = 0, th = 0, box_x = 0;
        cv::Mat mask;  // window size, 1 inside the circle
        cv::Rect view_rect(int j) const {
            return {j == 1 || j == 2 ? view_w : 0, j >= 2 ? view_h : 0, view_w, view_h};
        }
    };
    Kind kinds[2];
    std::vector<cv::Mat> overview;  // per picture plane, window size
    std::vector<cv::Mat> out;       // per picture plane, the output
    std::vector<std::uint8_t> split;  // YUY2: the picture as Y, U, V planes
    std::vector<std::uint8_t> out_bytes;
};

namespace {

using Tables = CVN_FIHemispheric::Tables;

// One plane of the picture being dewarped.
struct PicturePlane {
    cv::Mat pixels;
    int kind;
    cv::Scalar clear, red, black;  // colours of empty output and of the outline marks
};

void make_kind(Tables::Kind& k, const Geometry& g, Subsampling sub) {
    k.sub = sub;
    k.width = g.W / sub.x;
    k.height = g.H / sub.y;
    k.view_w = g.VW / sub.x;
    k.view_h = g.VH / sub.y;
    k.tw = g.tw / sub.x;
    k.th = g.th / sub.y;
    k.box_x = static_cast<std::int64_t>((g.W - g.ov) / (2 * sub.x));
    // The overview is centred in the plane; only what lies inside is kept
    // (a small scale makes it wider than the frame).
    const std::int64_t ox = (k.width - k.tw) / 2, oy = (k.height - k.th) / 2;
    const std::int64_t c0 = std::max<std::int64_t>(0, -ox), c1 = std::min<std::int64_t>(k.tw, k.width - ox);
    const std::int64_t r0 = std::max<std::int64_t>(0, -oy), r1 = std::min<std::int64_t>(k.th, k.height - oy);
    k.window = c1 > c0 && r1 > r0 ? cv::Rect(int(c0), int(r0), int(c1 - c0), int(r1 - r0)) : cv::Rect();
    k.at = cv::Point(int(ox + c0), int(oy + r0));

    // Inside the circle of 0.95 of the overview's half width; chroma takes
    // the odd luma column (and row) next to it.
    k.mask = cv::Mat::zeros(k.window.height, k.window.width, CV_8UC1);
    const float cx = static_cast<float>(g.tw / 2), cy = static_cast<float>(g.th / 2);
    const float radius = 0.95f * cx;
    for (int r = 0; r < k.window.height; ++r) {
        const std::int64_t lr = sub.y == 2 ? 2 * (k.window.y + r) + 1 : k.window.y + r;
        auto* m = k.mask.ptr<std::uint8_t>(r);
        for (int c = 0; c < k.window.width; ++c) {
            const std::int64_t lc = sub.x == 2 ? 2 * (k.window.x + c) + 1 : k.window.x + c;
            const float dx = cx - static_cast<float>(lc), dy = cy - static_cast<float>(lr);
            m[c] = std::sqrt(dx * dx + dy * dy) <= radius ? 1 : 0;
        }
    }
}

// The circle's bounding box of the picture scaled by a quarter into the
// overview (black where the box lies outside the frame).
cv::Mat take_overview(const PicturePlane& p, const Tables::Kind& k) {
    cv::Mat ov = cv::Mat::zeros(k.window.height, k.window.width, p.pixels.type());
    if (k.window.empty()) return ov;
    // Overview column c samples plane columns box_x + 4c .. box_x + 4c + 3.
    const std::int64_t ca = std::max<std::int64_t>(k.window.x, floor_div(-k.box_x + 3, 4));
    const std::int64_t cb = std::min<std::int64_t>(k.window.x + k.window.width, floor_div(k.width - k.box_x, 4));
    const std::int64_t ra = k.window.y, rb = std::min<std::int64_t>(k.window.y + k.window.height, k.height / 4);
    if (cb <= ca || rb <= ra) return ov;
    const cv::Rect src(int(k.box_x + 4 * ca), int(4 * ra), int(4 * (cb - ca)), int(4 * (rb - ra)));
    cv::Mat dst = ov(cv::Rect(int(ca - k.window.x), int(ra - k.window.y), int(cb - ca), int(rb - ra)));
    cv::resize(p.pixels(src), dst, dst.size(), 0, 0, cv::INTER_LINEAR);
    return ov;
}

void mark(Tables& t, const std::vector<PicturePlane>& planes, std::int64_t tx, std::int64_t ty, bool red) {
    for (std::size_t i = 0; i < planes.size(); ++i) {
        const Tables::Kind& k = t.kinds[planes[i].kind];
        const cv::Point at(int(tx / k.sub.x - k.window.x), int(ty / k.sub.y - k.window.y));
        if (at.x < 0 || at.y < 0 || at.x >= k.window.width || at.y >= k.window.height) continue;
        cv::Mat& ov = t.overview[i];
        const cv::Scalar& colour = red ? planes[i].red : planes[i].black;
        if (ov.channels() == 3) ov.at<cv::Vec3b>(at) = cv::Vec3b(std::uint8_t(colour[0]), std::uint8_t(colour[1]), std::uint8_t(colour[2]));
        else ov.at<std::uint8_t>(at) = static_cast<std::uint8_t>(colour[0]);
    }
}

// The coarse tables of the four views (x and y source coordinates in luma
// pixels), marking each view's two-point border on the overview.
void coarse_tables(const HemisphericProps& p, const Geometry& g, Tables& t, const std::vector<PicturePlane>& planes,
                   std::array<cv::Mat, kViews>& xs, std::array<cv::Mat, kViews>& ys) {
    float fh = p.fov_horizontal, fv = p.fov_vertical;
    if (fh == 0) fh = static_cast<float>(g.W) * fv / static_cast<float>(g.H);
    if (fv == 0) fv = static_cast<float>(g.H) * fh / static_cast<float>(g.W);
    const float pi = static_cast<float>(kPi);
    const float az0 = (90.0f - p.pan) * pi / 180.0f;
    const float el = p.tilt * pi / 180.0f;
    fh = fh * pi / 180.0f;
    fv = fv * pi / 180.0f;
    const float radius_per_angle = static_cast<float>(std::abs(g.H)) / p.scale / pi;
    const float cx = static_cast<float>(g.W / 2), cy = static_cast<float>(g.H / 2);
    const std::int64_t tw_max = std::max<std::int64_t>(g.tw - 1, 0), th_max = std::max<std::int64_t>(g.th - 1, 0);
    for (int j = 0; j < kViews; ++j) {
        xs[j].create(g.C, g.B, CV_32FC1);
        ys[j].create(g.C, g.B, CV_32FC1);
    }
    for (int i = 0; i < g.C; ++i) {
        const float phr = static_cast<float>(i) * fv / static_cast<float>(g.C) - fv / 2;
        float J = static_cast<float>(std::tan(double(pi / 2 - el + phr)));
        if (std::fabs(J) > 1000) J = std::copysign(1000.0f, J);
        for (int k = 0; k < g.B; ++k) {
            const float phc = fh / 2 - static_cast<float>(k) * fh / static_cast<float>(g.B);
            const float D = static_cast<float>(std::cos(std::atan(std::tan(double(phc)) * std::cos(double(phr)))));
            const float n = std::clamp(D * static_cast<float>(std::sin(double(pi / 2 - (el - phr)))), -1.0f, 1.0f);
            const float q = std::clamp(static_cast<float>(std::tan(std::asin(double(n)))) / J, -1.0f, 1.0f);
            const float a = static_cast<float>(std::acos(double(q)));
            const float V = phc >= 0 ? az0 + a : az0 - a;
            const float theta = std::fabs(J) >= 1000 && std::fabs(V - az0) < 1e-6f
                                    ? 0.0f
                                    : pi / 2 - static_cast<float>(std::atan(std::cos(double(V - az0)) * double(J)));
            const float rho = radius_per_angle * theta;
            const bool border = i < 2 || i >= g.C - 2 || k < 2 || k >= g.B - 2;
            for (int j = 0; j < kViews; ++j) {
                const float phi = V - static_cast<float>(j) * pi / 2;
                const float x = static_cast<float>(std::cos(double(phi))) * rho + cx;
                const float y = cy - static_cast<float>(std::sin(double(phi))) * rho;
                xs[j].at<float>(i, k) = x;
                ys[j].at<float>(i, k) = y;
                std::int64_t tx, ty;
                if (border && g.tw > 0 && overview_cell(double(x) - double(g.box_x), tw_max, tx) &&
                    overview_cell(double(y), th_max, ty))
                    mark(t, planes, tx, ty, j == 0);
            }
        }
    }
}

// The full tables of one plane kind from the coarse ones: cubic
// interpolation with coarse point k at view column k x A (chroma: at
// chroma column k x A / 2), then halved for sub-sampled planes. warpAffine
// rather than resize, which would centre the coarse points in their cells
// and shift every view by (A - 1) / 2 pixels. Mode 2 turns the full tables:
// turning the coarse grid instead would move each view by A - 1 pixels,
// its last coarse point lying A - 1 pixels short of the view's last column.
void full_tables(Tables::Kind& k, const Geometry& g, bool turned, const std::array<cv::Mat, kViews>& xs,
                 const std::array<cv::Mat, kViews>& ys) {
    const cv::Matx23d to_coarse(double(k.sub.x) / g.A, 0, 0, 0, double(k.sub.y) / g.A, 0);
    const cv::Size size(k.view_w, k.view_h);
    cv::Mat fx, fy;
    for (int j = 0; j < kViews; ++j) {
        cv::warpAffine(xs[j], fx, to_coarse, size, cv::INTER_CUBIC | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
        cv::warpAffine(ys[j], fy, to_coarse, size, cv::INTER_CUBIC | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
        if (k.sub.x != 1) fx *= 1.0 / k.sub.x;
        if (k.sub.y != 1) fy *= 1.0 / k.sub.y;
        if (turned) {
            cv::rotate(fx, fx, cv::ROTATE_180);
            cv::rotate(fy, fy, cv::ROTATE_180);
        }
        // A degenerate record's angles give no coordinate: those pixels
        // sample nothing.
        k.remap[j].build(fx.ptr<float>(), fy.ptr<float>(), std::size_t(k.view_w), std::size_t(k.view_h),
                         std::size_t(k.width), std::size_t(k.height));
    }
}

void build(const HemisphericProps& p, const Geometry& g, std::uint32_t code, Tables& t,
           const std::vector<PicturePlane>& planes) {
    for (int kind = 0; kind < plane_kinds(code); ++kind) make_kind(t.kinds[kind], g, subsampling(code, kind));
    t.overview.clear();
    for (const PicturePlane& pl : planes) t.overview.push_back(take_overview(pl, t.kinds[pl.kind]));
    std::array<cv::Mat, kViews> xs, ys;
    coarse_tables(p, g, t, planes, xs, ys);
    for (int kind = 0; kind < plane_kinds(code); ++kind) full_tables(t.kinds[kind], g, p.mode == 2, xs, ys);
}

// Every plane: the four views remapped into the output, the overview
// through its mask into the middle.
void dewarp(Tables& t, const std::vector<PicturePlane>& planes) {
    for (std::size_t i = 0; i < planes.size(); ++i) {
        const PicturePlane& pl = planes[i];
        const Tables::Kind& k = t.kinds[pl.kind];
        cv::Mat& out = t.out[i];
        const std::uint8_t outside[3] = {std::uint8_t(pl.clear[0]), std::uint8_t(pl.clear[1]),
                                         std::uint8_t(pl.clear[2])};
        // The views write every pixel they cover; an odd side leaves a
        // last column or line to clear.
        if (2 * k.view_w < out.cols || 2 * k.view_h < out.rows) out.setTo(pl.clear);
        for (int j = 0; j < kViews; ++j) {
            cv::Mat view = out(k.view_rect(j));
            k.remap[j].apply(pl.pixels.data, pl.pixels.step, pl.pixels.channels(), view.data, view.step, outside);
        }
        if (!k.window.empty()) {
            cv::Mat dst = out(cv::Rect(k.at, k.window.size()));
            t.overview[i].copyTo(dst, k.mask);
        }
    }
}

// Output planes over one buffer of the planes' sizes.
void make_outputs(Tables& t, const std::vector<PicturePlane>& planes) {
    std::size_t bytes = 0;
    for (const PicturePlane& p : planes) bytes += p.pixels.total() * p.pixels.elemSize();
    t.out_bytes.resize(bytes);
    t.out.clear();
    std::uint8_t* at = t.out_bytes.data();
    for (const PicturePlane& p : planes) {
        t.out.emplace_back(p.pixels.rows, p.pixels.cols, p.pixels.type(), at);
        at += p.pixels.total() * p.pixels.elemSize();
    }
}

}  // namespace

CVN_FIHemispheric::CVN_FIHemispheric() = default;
CVN_FIHemispheric::~CVN_FIHemispheric() = default;

int CVN_FIHemispheric::SetFilterProps(void* record, int size) {
    if (!record || size != static_cast<int>(sizeof(HemisphericProps))) return 0;
    std::memcpy(&m_props, record, sizeof m_props);
    m_stale = true;
    return 0;
}

void CVN_FIHemispheric::_reset() {
    m_tables.reset();
    m_stale = true;
}

int CVN_FIHemispheric::Initialize(BITMAPINFO* format) {
    BaseVideoFilter::Initialize(format);
    _reset();
    m_stale = true;
    m_worker = support::select_worker<Worker>(format, _RGBT, _YUY2T, _YV12T);
    return m_worker ? 0 : 1;
}

bool CVN_FIHemispheric::active() const {
    return m_worker && geometry(m_props, m_format.bmiHeader).has_value();
}

int CVN_FIHemispheric::Transform() {
    if (!active()) return 0;
    return run_in_place(this, m_worker, "fisheye");
}

namespace {

// Tables for the planes when stale, then the dewarp into the outputs.
void run(const HemisphericProps& props, Tables& t, bool& stale, const BITMAPINFOHEADER& h,
         const std::vector<PicturePlane>& planes) {
    if (stale) {
        build(props, *geometry(props, h), h.biCompression, t, planes);
        make_outputs(t, planes);
        stale = false;
    }
    dewarp(t, planes);
}

}  // namespace

CVN_FIHemispheric::Tables& CVN_FIHemispheric::tables() {
    if (!m_tables) {
        m_tables = std::make_unique<Tables>();
        m_stale = true;
    }
    return *m_tables;
}

void CVN_FIHemispheric::_RGBT(CVN_FIHemispheric* self, std::uint8_t* picture, const frame::Layout& l) {
    const std::vector<PicturePlane> planes{
        {support::plane(picture, std::size_t(l.width), std::size_t(l.height), l.pitch, CV_8UC3), 0,
         cv::Scalar::all(0), cv::Scalar(0, 0, 255), cv::Scalar::all(0)}};
    Tables& t = self->tables();
    run(self->m_props, t, self->m_stale, self->m_format.bmiHeader, planes);
    t.out[0].copyTo(planes[0].pixels);
}

void CVN_FIHemispheric::_YV12T(CVN_FIHemispheric* self, std::uint8_t* picture, const frame::Layout& l) {
    const auto w = std::size_t(l.width), h = std::size_t(l.height);
    const std::vector<PicturePlane> planes{
        {support::plane(picture, w, h, l.pitch), 0, cv::Scalar(0), cv::Scalar(81), cv::Scalar(0)},
        {support::plane(picture + l.v_offset, l.chroma_width, l.chroma_height, l.chroma_pitch), 1, cv::Scalar(128),
         cv::Scalar(240), cv::Scalar(128)},
        {support::plane(picture + l.u_offset, l.chroma_width, l.chroma_height, l.chroma_pitch), 1, cv::Scalar(128),
         cv::Scalar(90), cv::Scalar(128)}};
    Tables& t = self->tables();
    run(self->m_props, t, self->m_stale, self->m_format.bmiHeader, planes);
    for (std::size_t i = 0; i < planes.size(); ++i) t.out[i].copyTo(planes[i].pixels);
}

// YUY2 is split into Y, U and V planes, dewarped per plane and packed back.
void CVN_FIHemispheric::_YUY2T(CVN_FIHemispheric* self, std::uint8_t* picture, const frame::Layout& l) {
    const auto W = std::size_t(l.width), H = std::size_t(l.height), half = W / 2;
    Tables& t = self->tables();
    t.split.resize(W * H + 2 * half * H);
    std::uint8_t* sy = t.split.data();
    std::uint8_t* su = sy + W * H;
    std::uint8_t* sv = su + half * H;
    kernels::yuy2_split(picture, l.pitch, W, H, sy, su, sv);
    const std::vector<PicturePlane> planes{
        {support::plane(sy, W, H, W), 0, cv::Scalar(0), cv::Scalar(81), cv::Scalar(0)},
        {support::plane(su, half, H, half), 1, cv::Scalar(128), cv::Scalar(90), cv::Scalar(128)},
        {support::plane(sv, half, H, half), 1, cv::Scalar(128), cv::Scalar(240), cv::Scalar(128)}};
    run(self->m_props, t, self->m_stale, self->m_format.bmiHeader, planes);
    kernels::yuy2_pack(t.out[0].data, t.out[1].data, t.out[2].data, W, H, picture, l.pitch);
}

}  // namespace cvn::lumeral
