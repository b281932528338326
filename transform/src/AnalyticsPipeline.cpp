/*
 * Finds foreground objects in pictures, follows them, and reports either barrier conditions they
 * meet or objects that stay in place. For each picture, a detector library fills a small
 * fixed-size mask, which is turned into blobs; blobs are matched to a fixed set of track slots,
 * and the slots decide which events go to the report callback. Blobs and tracks live in mask
 * coordinates, while the exclusion mask, region outline and display buffer have the picture's
 * size. A successful initialize must come before transform, which otherwise does nothing. New
 * properties are only stored by set_props; the detector, regions and conditions take them up at
 * the next initialize.
 */
#include "AnalyticsPipeline.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <opencv2/imgproc.hpp>

#include "ColorConvert.h"
#include "FilterSupport.h"

namespace cvn::lumeral::analytics {
namespace {

using platform::trace;

// Right and bottom are exclusive here. A zeroed rectangle is empty, and that is how a free track
// slot is recognised.
bool empty(const RECT& r) { return r.right <= r.left || r.bottom <= r.top; }

// Areas count both edges, as the tracker always has.
long long area(const RECT& r) {
    // A 10 x 10 box counts as 11 * 11 = 121, so the half-overlap test in track_blobs works on
    // slightly enlarged areas.
    return static_cast<long long>(r.right - r.left + 1) * static_cast<long long>(r.bottom - r.top + 1);
}

bool intersect(const RECT& a, const RECT& b, RECT& out) {
    // Rectangles that only touch along an edge do not intersect, since the common part then has no
    // width or height. In that case out is zeroed.
    out = {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
    if (empty(out)) {
        out = {};
        return false;
    }
    return true;
}

bool intersects(const RECT& a, const RECT& b) {
    RECT unused;
    return intersect(a, b, unused);
}

// Neither argument is checked for being empty: a zeroed rectangle would stretch the result to the
// origin, so callers pass real boxes only.
RECT unite(const RECT& a, const RECT& b) {
    return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right), std::max(a.bottom, b.bottom)};
}

RECT inflate(const RECT& r, LONG dx, LONG dy) { return {r.left - dx, r.top - dy, r.right + dx, r.bottom + dy}; }

bool contains(const RECT& r, const POINT& p) { return p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom; }

// Halves the extent rather than the sum of the edges, and rounds towards the left and top: edges
// 10 and 15 give 12.
POINT centre(const RECT& r) { return {(r.right - r.left) / 2 + r.left, (r.bottom - r.top) / 2 + r.top}; }

// Slot t's pen: red, green, yellow, blue, magenta, cyan, white, black, ...
cv::Scalar pen(int t) {
    // The three low bits of n switch red, green and blue. Slot 2 gives n = 3, red plus green,
    // hence yellow; slot 7 gives n = 8, whose low bits are clear, hence black. The colours repeat
    // every eight slots.
    const int n = t + 1;
    return cv::Scalar(n & 4 ? 255 : 0, n & 2 ? 255 : 0, n & 1 ? 255 : 0);  // B G R
}

// Condition regions are framed in RGB(0, 128, 0), two pixels wide.
const cv::Scalar kRegionFrame(0, 128, 0);

// These values hold until set_props accepts a record.
Props defaults(Kind kind) {
    Props p;
    // The barrier's detector starts as a plain foreground detector; the
    // abandoned-object filter's keeps only what stood still for two seconds
    // at 25 pictures a second.
    p.a = 8;
    p.b = 20;
    p.c = 8;
    p.d = 200;
    if (kind == Kind::abandoned) p.extra = 50;
    return p;
}

}  // namespace

// Scan-line fill: for each row it collects where the polygon's edges cross the row of pixel
// centres, sorts the crossings and fills between pairs. Points may lie outside the plane, as rows
// and spans are clipped. Pixels outside the polygon are left alone, so repeated calls on one plane
// add up to a union.
void fill_even_odd(const std::vector<POINT>& polygon, int w, int h, std::uint8_t* plane, std::size_t pitch,
                   std::uint8_t value) {
    const std::size_t n = polygon.size();
    if (n < 3 || w <= 0 || h <= 0) return;
    LONG top = polygon[0].y, bottom = polygon[0].y;
    for (const POINT& p : polygon) {
        top = std::min(top, p.y);
        bottom = std::max(bottom, p.y);
    }
    std::vector<double> xs;
    // The row at bottom is left out because its centre lies below the lowest vertex.
    for (int y = std::max<LONG>(top, 0); y < std::min<LONG>(bottom, h); ++y) {
        const double cy = y + 0.5;
        xs.clear();
        for (std::size_t i = 0, j = n - 1; i < n; j = i++) {
            const double yi = polygon[i].y, yj = polygon[j].y;
            // An edge counts only when its ends lie on different sides of the row centre. Vertices
            // are whole numbers and cy ends in .5, so no vertex falls on the line and a closed
            // outline gives an even number of crossings. Horizontal edges are skipped here too,
            // which keeps the division below from dividing by zero.
            if ((yi > cy) == (yj > cy)) continue;
            const double xi = polygon[i].x, xj = polygon[j].x;
            xs.push_back(xi + (cy - yi) * (xj - xi) / (yj - yi));
        }
        std::sort(xs.begin(), xs.end());
        std::uint8_t* line = plane + static_cast<std::size_t>(y) * pitch;
        // Pixel x is inside a span [x0, x1) when its centre x + 0.5 is.
        for (std::size_t k = 0; k + 1 < xs.size(); k += 2) {
            // Crossings at 2.3 and 6.0 give ceil(1.8) = 2 and ceil(5.5) = 6, so pixels 2 to 5 are
            // filled. Clamping comes before the conversion to int, so far-off points cannot
            // overflow it.
            const double x0 = std::clamp(std::ceil(xs[k] - 0.5), 0.0, static_cast<double>(w));
            const double x1 = std::clamp(std::ceil(xs[k + 1] - 0.5), 0.0, static_cast<double>(w));
            if (x1 > x0) std::memset(line + static_cast<int>(x0), value, static_cast<std::size_t>(x1 - x0));
        }
    }
}

Pipeline::Pipeline(Kind kind, const char* library, Report report)
    : m_kind(kind),
      m_report(std::move(report)),
      m_detector_dll(library),
      m_barrier_dll(library),
      m_props(defaults(kind)),
      m_applied(m_props) {
    // One record is reused for all events: type and length are set here once, and send_events
    // fills in just the value.
    m_record.type = kind == Kind::barrier ? MDT_BARRIER_CONDITION : MDT_ABANDONED_OBJECT;
    m_record.length = 2;
}

Pipeline::~Pipeline() { _reset(); }

// Returns 1 and keeps the previous properties when the record cannot be read. Display mode and
// event code are read straight from m_props, so a change to them shows without another initialize.
int Pipeline::set_props(const void* record, int size) {
    auto p = read_props(record, size, m_kind);
    if (!p) return 1;
    m_props = std::move(*p);
    return 0;
}

// Returns to the state before initialize, from any point a failed initialize may have reached:
// handles that were never made are skipped. The properties stay, so initialize can be called
// again.
void Pipeline::_reset() {
    if (m_detector && m_detector_dll.Finalize) m_detector_dll.Finalize(m_detector);
    if (m_barrier && m_barrier_dll.Finalize) m_barrier_dll.Finalize(m_barrier);
    m_detector = m_barrier = nullptr;
    m_mask.clear();
    m_work.clear();
    m_active.clear();
    m_active_chroma.clear();
    m_outline.clear();
    m_dib.clear();
    m_blobs.clear();
    for (Track& t : m_tracks) t = Track{};
    m_initialized = false;
}

// Converts points given in thousandths of the picture's size to pixels, dropping fractions: in a
// picture 500 wide, 333 becomes 166.5 and then 166.
std::vector<POINT> Pipeline::to_frame(const std::vector<POINT>& thousandths) const {
    const float fx = static_cast<float>(m_w) / 1000.0f, fy = static_cast<float>(m_h) / 1000.0f;
    std::vector<POINT> out;
    out.reserve(thousandths.size());
    for (const POINT& p : thousandths)
        out.push_back({static_cast<LONG>(static_cast<float>(p.x) * fx), static_cast<LONG>(static_cast<float>(p.y) * fy)});
    return out;
}

// Returns 0 on success and 1 on failure. Everything from an earlier run is torn down first, so
// after a failure transform does nothing until a later call succeeds.
int Pipeline::initialize(const BITMAPINFO& format) {
    _reset();
    // A snapshot, so that detector, regions and conditions keep agreeing with each other when
    // set_props is called while pictures run.
    m_applied = m_props;
    m_w = format.bmiHeader.biWidth;
    m_h = format.bmiHeader.biHeight;
    // Picture pixels per mask pixel: draw multiplies by these factors to leave mask coordinates,
    // start_barrier divides by them to enter.
    m_sx = static_cast<float>(m_w) / kMaskWidth;
    m_sy = static_cast<float>(m_h) / kMaskHeight;
    const BITMAPINFO* bi = &format;
    m_transfer = support::select_worker<Routine>(bi, _TransferRGBImage, _TransferYUY2Image, _TransferYV12Image);
    m_show = support::select_worker<Routine>(bi, _RGBShow, _YUY2Show, _YV12Show);
    m_remove = support::select_worker<Routine>(bi, _RemoveExclRegionsRGB, _RemoveExclRegionsYUY2, _RemoveExclRegionsYV12);
    // One check is enough for the three routines, because all are picked from the same format.
    if (!m_transfer) return 1;
    // The barrier library is needed, and therefore bound, only for the barrier kind.
    if (bind(m_detector_dll) != 0 || (barrier() && bind(m_barrier_dll) != 0)) return 1;

    const auto pixels = static_cast<std::size_t>(m_w) * static_cast<std::size_t>(m_h);
    m_mask.assign(kMaskWidth * kMaskHeight, 0);
    m_work.assign(kMaskWidth * kMaskHeight, 0);
    m_active.assign(pixels, 0);
    // Rows of the BGR buffer are padded to a multiple of four bytes: a width of 5 needs 15 bytes
    // and gets 16.
    m_stride = (3 * static_cast<std::size_t>(m_w) + 3) & ~std::size_t{3};
    m_dib.assign(m_stride * static_cast<std::size_t>(m_h), 0);

    m_initialized = true;
    const Props& p = m_applied;
    // The last argument applies only to the abandoned-object kind; the barrier passes 0 whatever
    // the properties say.
    m_detector = m_detector_dll.Init_(m_w, m_w, m_h, 3 * m_w, static_cast<int>(format.bmiHeader.biCompression),
                                      kMaskWidth, kMaskHeight, 0, p.c, p.d, p.a, p.b, barrier() ? 0 : p.extra);
    if (!m_detector) {
        trace("Analytics: the library made no detector for %dx%d code %u", m_w, m_h, format.bmiHeader.biCompression);
        _reset();
        return 1;
    }
    // Must follow the sizing of m_active, whose size start_barrier uses for its own planes.
    if (barrier() && !start_barrier()) {
        trace("Analytics: the library made no barrier checker");
        _reset();
        return 1;
    }
    // Each region is filled on its own with the same value, so overlapping regions stay excluded
    // instead of cancelling out.
    for (const auto& region : p.exclusions)
        fill_even_odd(to_frame(region), m_w, m_h, m_active.data(), static_cast<std::size_t>(m_w), 255);
    if (format.bmiHeader.biCompression == kalvor::KLR_COLOR_YV12) {
        // Halving rounds down, so the odd last column or row is ignored and the 2 x 2 reads below
        // stay inside the plane: a width of 5 gives two chroma columns, reading luma columns 0 to
        // 3.
        const int cw = m_w / 2, ch = m_h / 2;
        m_active_chroma.assign(static_cast<std::size_t>(cw) * static_cast<std::size_t>(ch), 0);
        for (int j = 0; j < ch; ++j)
            for (int i = 0; i < cw; ++i) {
                const std::uint8_t* a = m_active.data() + static_cast<std::size_t>(2 * j) * m_w + 2 * i;
                // The OR marks the chroma sample if even one of its four luma pixels is excluded.
                m_active_chroma[static_cast<std::size_t>(j) * cw + i] = a[0] | a[1] | a[m_w] | a[m_w + 1];
            }
    }
    return 0;
}

// Creates the checker, then hands it the regions in mask coordinates and the conditions, and
// builds the outline that draw paints. Returns false only if the library gives no handle.
bool Pipeline::start_barrier() {
    m_barrier = m_barrier_dll.Init_(kMaskWidth, kMaskHeight);
    if (!m_barrier) return false;
    m_outline.assign(m_active.size(), 0);
    const auto w = static_cast<std::size_t>(m_w);
    std::vector<std::uint8_t> region(m_active.size()), across(m_active.size());
    for (const ConditionRegion& r : m_applied.regions) {
        const std::vector<POINT> frame = to_frame(r.points);
        // The scratch plane is shared by all regions and must be cleared, or the outline of one
        // region would be computed from the union with those before it.
        std::fill(region.begin(), region.end(), 0);
        fill_even_odd(frame, m_w, m_h, region.data(), w, 255);
        // A frame two pixels wide inside the region's edge: region pixels
        // with a pixel outside it (or outside the picture) within two steps
        // across and two down, found by a minimum along lines, then columns.
        for (int y = 0; y < m_h; ++y)
            for (int x = 0; x < m_w; ++x) {
                // Starting at 0 near the picture's edge treats the outside as not in the region,
                // so a region running off the picture is framed there too. For region columns 10
                // to 19, across stays 255 in 12 to 17, which leaves 10, 11, 18 and 19 for the
                // frame.
                std::uint8_t v = x >= 2 && x + 2 < m_w ? 255 : 0;
                for (int i = std::max(0, x - 2); v && i <= std::min(m_w - 1, x + 2); ++i) v = std::min(v, region[y * w + i]);
                across[y * w + x] = v;
            }
        for (int y = 0; y < m_h; ++y)
            for (int x = 0; x < m_w; ++x) {
                // Only pixels of the region itself are framed, so the frame never grows outwards.
                if (!region[y * w + x]) continue;
                std::uint8_t v = y >= 2 && y + 2 < m_h ? 255 : 0;
                for (int j = std::max(0, y - 2); v && j <= std::min(m_h - 1, y + 2); ++j) v = std::min(v, across[j * w + x]);
                if (!v) m_outline[y * w + x] = 255;
            }
        std::vector<POINT> mask_points;
        mask_points.reserve(frame.size());
        for (const POINT& f : frame)
            mask_points.push_back({static_cast<LONG>(static_cast<float>(f.x) / m_sx),
                                   static_cast<LONG>(static_cast<float>(f.y) / m_sy)});
        m_barrier_dll.AddRegion(m_barrier, mask_points.data(), static_cast<int>(mask_points.size()), r.id);
    }
    for (const Condition& c : m_applied.conditions) m_barrier_dll.AddCondition(m_barrier, c.second, c.third, c.first);
    return true;
}

void Pipeline::transform(std::uint8_t* picture, const frame::Layout& l) {
    if (!m_initialized) return;
    // Display 1 draws on the picture, 2 on the mask; other values leave the picture as it is,
    // apart from blackened exclusions.
    const std::int32_t display = m_props.display == 1 || m_props.display == 2 ? m_props.display : 0;
    // Has to copy the picture into the display buffer before m_show overwrites it from there.
    // Exclusions are blackened afterwards in the picture and again by draw in the buffer.
    if (display == 1) m_transfer(this, picture, l);
    // Runs before AddImage so that the detector sees nothing moving in excluded areas.
    if (!m_props.exclusions.empty()) m_remove(this, picture, l);
    // Both calls return 0 on success. If either fails, the tracks stay as they were and no event
    // is sent for this picture.
    if (m_detector_dll.AddImage(m_detector, picture, static_cast<int>(l.pitch)) == 0 &&
        m_detector_dll.GetCVNOFImage(m_detector, m_mask.data(), kMaskWidth) == 0) {
        analyse(m_mask.data());
        if (display == 2) mask_to_dib();
    }
    if (display != 0) {
        draw();
        m_show(this, picture, l);
    }
}

// The mask must hold kMaskWidth * kMaskHeight bytes. The order is fixed: tracks are matched to the
// new blobs, and events are decided from the updated tracks.
void Pipeline::analyse(const std::uint8_t* mask) {
    if (!m_initialized) return;
    // transform passes m_mask itself, and memcpy must not be given overlapping buffers.
    if (mask != m_mask.data()) std::memcpy(m_mask.data(), mask, m_mask.size());
    extract_blobs();
    track_blobs();
    send_events();
}

// Dilation by a 3 x 3 square on the inner area (the outermost ring is kept),
// then 8-connected flooding on the area two pixels in from the edge.
void Pipeline::extract_blobs() {
    // Turns the mask into bounding boxes with exclusive right and bottom edges. A lone mask pixel
    // at (10, 10) dilates to 9 to 11 in both directions and yields the box {9, 9, 12, 12}.
    constexpr int W = kMaskWidth, H = kMaskHeight;
    const std::uint8_t* m = m_mask.data();
    std::uint8_t* d = m_work.data();
    std::memcpy(d, m, m_work.size());
    for (int y = 1; y < H - 1; ++y)
        for (int x = 1; x < W - 1; ++x) {
            std::uint8_t v = 0;
            for (int j = -1; j <= 1; ++j)
                for (int i = -1; i <= 1; ++i) v = std::max(v, m[(y + j) * W + x + i]);
            // Reads from the mask and writes to the copy; done in place, the growth would spread
            // on through pixels already dilated.
            d[y * W + x] = v;
        }
    m_blobs.clear();
    std::vector<POINT> stack;
    for (int y = 2; y < H - 2 && m_blobs.size() < kMaxBlobs; ++y)
        for (int x = 2; x < W - 2 && m_blobs.size() < kMaxBlobs; ++x) {
            // Only the value 255 counts as foreground; lower values neither start a blob nor join
            // one.
            if (d[y * W + x] != 255) continue;
            RECT box{x, y, x + 1, y + 1};
            d[y * W + x] = 254;
            stack.assign(1, POINT{x, y});
            while (!stack.empty()) {
                const POINT p = stack.back();
                stack.pop_back();
                box = unite(box, RECT{p.x, p.y, p.x + 1, p.y + 1});
                for (int j = -1; j <= 1; ++j)
                    for (int i = -1; i <= 1; ++i) {
                        const int qx = p.x + i, qy = p.y + j;
                        if (qx < 2 || qx >= W - 2 || qy < 2 || qy >= H - 2 || d[qy * W + qx] != 255) continue;
                        // 254 means already visited. Marking when pushing, not when popping, puts
                        // each pixel on the stack at most once.
                        d[qy * W + qx] = 254;
                        stack.push_back({qx, qy});
                    }
            }
            m_blobs.push_back(box);
        }
    trace("Detected Rects: %zu", m_blobs.size());
}

// Matches blobs to existing tracks, opens tracks for the blobs left over, then drops tracks that
// found nothing. Slots are served in order, so a lower slot claims a contested blob first.
void Pipeline::track_blobs() {
    if (barrier())
        for (Track& t : m_tracks) {
            if (empty(t.rect) || t.path.size() < 2) continue;
            const POINT last = t.path.back(), before = t.path[t.path.size() - 2];
            // Where the centre would be after repeating its last step. With centres at 100 and
            // then 104 this is 108; if the box still contains it, the box moves on by 4 to meet
            // the object. A step that leads out of the box is not extrapolated.
            const POINT ahead{2 * last.x - before.x, 2 * last.y - before.y};
            if (contains(t.rect, ahead)) {
                const LONG dx = last.x - before.x, dy = last.y - before.y;
                t.rect = {t.rect.left + dx, t.rect.top + dy, t.rect.right + dx, t.rect.bottom + dy};
            }
        }

    const std::size_t n = m_blobs.size();
    std::vector<bool> taken(n, false);
    bool matched[kSlots] = {};
    std::vector<std::size_t> hits;
    for (int s = 0; s < kSlots; ++s) {
        Track& t = m_tracks[s];
        if (empty(t.rect)) continue;
        hits.clear();
        for (std::size_t b = 0; b < n; ++b) {
            RECT common;
            if (taken[b] || !intersect(m_blobs[b], t.rect, common)) continue;
            // Half of either one is enough, so a small blob inside a large track matches, and so
            // does a blob that has grown far beyond its track.
            if (2 * area(common) >= area(m_blobs[b]) || 2 * area(common) >= area(t.rect)) {
                hits.push_back(b);
                taken[b] = true;
            }
        }
        if (hits.empty()) continue;
        RECT u = m_blobs[hits[0]];
        for (std::size_t k = 0; k < hits.size(); ++k) {
            const RECT& m = m_blobs[hits[k]];
            // Pieces of one object may be split by small gaps, so the box is widened by a fifth on
            // each side before testing: 40 wide gives 41 / 5 = 8 pixels.
            const RECT near = inflate(u, (u.right - u.left + 1) / 5, (u.bottom - u.top + 1) / 5);
            if (intersects(near, m)) {
                u = unite(u, m);
            } else if (area(u) < area(m)) {
                // The new piece is larger and lies apart, so it replaces what was gathered. The
                // earlier pieces are released for later slots or a new track.
                for (std::size_t e = 0; e < k; ++e) taken[hits[e]] = false;
                u = m;
            } else {
                taken[hits[k]] = false;
            }
        }
        t.rect = u;
        matched[s] = true;
        if (barrier()) t.path.push_back(centre(u));
    }

    // Tracks that found no blob still hold their rectangles here, so their slots are not reused in
    // this picture. send_events thus sees such a slot empty once and clears its reported flag
    // before another object moves in.
    int next = 0;
    for (std::size_t b = 0; b < n; ++b) {
        if (taken[b]) continue;
        while (next < kSlots && !empty(m_tracks[next].rect)) ++next;
        // With no free slot, the remaining blobs are ignored for this picture.
        if (next == kSlots) break;
        Track& t = m_tracks[next];
        t.rect = m_blobs[b];
        t.path.assign(1, centre(t.rect));
        matched[next] = true;
    }

    for (int s = 0; s < kSlots; ++s) {
        Track& t = m_tracks[s];
        if (!matched[s]) {
            // Missing a single picture ends a track.
            t.rect = {};
            t.path.clear();
        } else if (t.path.size() >= kMaxPath) {
            // Bounds the path's length; the newest point is kept as the start of the next step.
            t.path.erase(t.path.begin(), t.path.end() - 1);
        }
    }
}

bool Pipeline::long_enough(const Track& t) const {
    // With the default c of 8 a path needs more than 2 points, which keeps short-lived blobs from
    // raising events or being drawn.
    return static_cast<int>(t.path.size()) > m_applied.c / 4;
}

// Barrier tracks have their latest step checked on every picture. An abandoned object is reported
// once, and its slot can report again only after it has been empty.
void Pipeline::send_events() {
    for (Track& t : m_tracks) {
        if (barrier()) {
            if (empty(t.rect) || !long_enough(t) || t.path.size() < 2) continue;
            const POINT& last = t.path.back();
            const POINT& before = t.path[t.path.size() - 2];
            m_record.payload.value = m_barrier_dll.CheckConditions(m_barrier, &before, &last);
            // -1 means that the step met no condition.
            if (m_record.payload.value != -1) m_report(m_record);
        } else if (empty(t.rect)) {
            t.reported = false;
        } else if (!t.reported) {
            t.reported = true;
            m_record.payload.value = m_props.event_code;
            m_report(m_record);
        }
    }
}

// Nearest neighbour: frame pixel x shows mask pixel x * 320 / W.
void Pipeline::mask_to_dib() {
    for (int y = 0; y < m_h; ++y) {
        // Dividing before multiplying by kMaskWidth matters: it gives a whole row number first, so
        // src points at the start of a mask row.
        const std::uint8_t* src = m_mask.data() + static_cast<std::size_t>(y) * kMaskHeight / m_h * kMaskWidth;
        std::uint8_t* dst = m_dib.data() + static_cast<std::size_t>(y) * m_stride;
        for (int x = 0; x < m_w; ++x) std::memset(dst + 3 * x, src[static_cast<std::size_t>(x) * kMaskWidth / m_w], 3);
    }
}

// Draws over whatever the display buffer holds, without copying it. Later layers cover earlier
// ones: paths, boxes, region frames, and last the excluded areas in black, so nothing shows inside
// them.
void Pipeline::draw() {
    cv::Mat dib(m_h, m_w, CV_8UC3, m_dib.data(), m_stride);
    auto at = [&](const POINT& p) {
        return cv::Point(static_cast<int>(static_cast<float>(p.x) * m_sx), static_cast<int>(static_cast<float>(p.y) * m_sy));
    };
    if (barrier())
        for (int s = 0; s < kSlots; ++s) {
            const Track& t = m_tracks[s];
            if (empty(t.rect) || !long_enough(t)) continue;
            for (std::size_t k = 1; k < t.path.size(); ++k) cv::line(dib, at(t.path[k - 1]), at(t.path[k]), pen(s), 2);
        }
    int painted = 0;
    for (int s = 0; s < kSlots; ++s) {
        const Track& t = m_tracks[s];
        if (empty(t.rect) || (barrier() && !long_enough(t))) continue;
        const cv::Point a = at({t.rect.left, t.rect.top}), b = at({t.rect.right, t.rect.bottom});
        // cv::rectangle includes its second corner while the box excludes right and bottom, hence
        // the minus one. The maximum stops the corners from swapping when scaling shrinks a box to
        // nothing.
        cv::rectangle(dib, a, cv::Point(std::max(a.x, b.x - 1), std::max(a.y, b.y - 1)), pen(s), 2);
        ++painted;
    }
    trace("Painted Rects: %d", painted);
    // Only start_barrier allocates the outline, so it may be used for the barrier kind alone.
    if (barrier()) dib.setTo(kRegionFrame, cv::Mat(m_h, m_w, CV_8UC1, m_outline.data()));
    dib.setTo(cv::Scalar(0, 0, 0), cv::Mat(m_h, m_w, CV_8UC1, m_active.data()));
}

void Pipeline::_TransferRGBImage(Pipeline* self, std::uint8_t* picture, const frame::Layout& l) {
    // Copies row by row because the picture's pitch and the buffer's stride can differ. The layout
    // must have the size given to initialize, from which the buffer was allocated.
    for (int y = 0; y < l.height; ++y)
        std::memcpy(self->m_dib.data() + y * self->m_stride, picture + y * l.pitch, l.row_bytes);
}

void Pipeline::_TransferYUY2Image(Pipeline* self, std::uint8_t* picture, const frame::Layout& l) {
    color::yuy2_to_bgr(picture, l.pitch, l.width, l.height, self->m_dib.data(), self->m_stride);
}

void Pipeline::_TransferYV12Image(Pipeline* self, std::uint8_t* picture, const frame::Layout& l) {
    color::yv12_to_bgr(picture, l.pitch, picture + l.v_offset, picture + l.u_offset, l.chroma_pitch, l.width,
                       l.height, self->m_dib.data(), self->m_stride);
}

void Pipeline::_RGBShow(Pipeline* self, std::uint8_t* picture, const frame::Layout& l) {
    // Writes row_bytes per line, so padding between the picture's rows stays untouched.
    for (int y = 0; y < l.height; ++y)
        std::memcpy(picture + y * l.pitch, self->m_dib.data() + y * self->m_stride, l.row_bytes);
}

void Pipeline::_YUY2Show(Pipeline* self, std::uint8_t* picture, const frame::Layout& l) {
    color::bgr_to_yuy2(self->m_dib.data(), self->m_stride, l.width, l.height, picture, l.pitch);
}

// The first chroma plane is V, the second U.
void Pipeline::_YV12Show(Pipeline* self, std::uint8_t* picture, const frame::Layout& l) {
    color::bgr_to_yv12(self->m_dib.data(), self->m_stride, l.width, l.height, picture, l.pitch,
                       picture + l.v_offset, picture + l.u_offset, l.chroma_pitch);
}

void Pipeline::_RemoveExclRegionsRGB(Pipeline* self, std::uint8_t* picture, const frame::Layout& l) {
    // The exclusion mask has no row padding, so the layout's width must equal the one initialize
    // used, or the mask would be read skewed.
    support::plane(picture, static_cast<std::size_t>(l.width), static_cast<std::size_t>(l.height), l.pitch, CV_8UC3)
        .setTo(cv::Scalar(0, 0, 0), cv::Mat(l.height, l.width, CV_8UC1, self->m_active.data()));
}

// Excluded pixels become black: zero luma and neutral chroma (zero chroma
// bytes would paint them green).
void Pipeline::_RemoveExclRegionsYUY2(Pipeline* self, std::uint8_t* picture, const frame::Layout& l) {
    // Seen as two channels, each pixel is a luma byte followed by a chroma byte, hence the pair 0
    // and 128.
    support::plane(picture, static_cast<std::size_t>(l.width), static_cast<std::size_t>(l.height), l.pitch, CV_8UC2)
        .setTo(cv::Scalar(0, 128), cv::Mat(l.height, l.width, CV_8UC1, self->m_active.data()));
}

// Zero luma; neutral chroma on every 2 x 2 block that touches a region.
void Pipeline::_RemoveExclRegionsYV12(Pipeline* self, std::uint8_t* picture, const frame::Layout& l) {
    support::plane(picture, static_cast<std::size_t>(l.width), static_cast<std::size_t>(l.height), l.pitch)
        .setTo(cv::Scalar(0), cv::Mat(l.height, l.width, CV_8UC1, self->m_active.data()));
    // initialize fills this mask only for YV12, the format for which this routine is chosen.
    const cv::Mat chroma_mask(static_cast<int>(l.chroma_height), static_cast<int>(l.chroma_width), CV_8UC1,
                              self->m_active_chroma.data());
    for (std::size_t offset : {l.v_offset, l.u_offset})
        support::plane(picture + offset, l.chroma_width, l.chroma_height, l.chroma_pitch)
            .setTo(cv::Scalar(128), chroma_mask);
}

}  // namespace cvn::lumeral::analytics
