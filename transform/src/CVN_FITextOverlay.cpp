/*
 * Draws text regions once, when the properties or the format change, and then stamps the finished
 * pixels onto each picture. InitFilter reads the regions from the stored record and clips them to
 * the frame; render draws each through Typesetter into a BGR bitmap, derives a mask from the key
 * colour and converts both to the picture's format. Transform runs the worker for that format,
 * which copies the masked pixels. SetFilterProps may come before Initialize: the record is kept
 * until the size and format are known.
 */
#include <cvnkit/lumeral.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include "ColorConvert.h"
#include "FilterSupport.h"

namespace cvn::lumeral {
namespace {

constexpr std::size_t kRegionBytes = sizeof(TextRegionProps);
// These limits count bytes, not characters, and apply even when a field is filled to its end.
constexpr std::size_t kMaxFace = 31;
constexpr std::size_t kMaxText = 1023;
constexpr int kDpi = 96;  // the screen's LOGPIXELSY

// The font file fontconfig picks for a face name (DejaVu Sans behind it),
// weight and slant.
struct FontFile {
    std::string path;
    int index = 0;
};

FontFile find_font(const std::string& face, bool bold, bool italic) {
    static std::mutex lock;  // fontconfig's default configuration is shared
    std::lock_guard<std::mutex> guard(lock);
    FontFile out;
    if (!FcInit()) return out;
    FcPattern* p = FcPatternCreate();
    // The wanted family goes in first and so has preference; the second one is the fallback, and
    // the sole choice when the name is empty.
    if (!face.empty()) FcPatternAddString(p, FC_FAMILY, reinterpret_cast<const FcChar8*>(face.c_str()));
    FcPatternAddString(p, FC_FAMILY, reinterpret_cast<const FcChar8*>("DejaVu Sans"));
    FcPatternAddInteger(p, FC_WEIGHT, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
    FcPatternAddInteger(p, FC_SLANT, italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
    // Both substitutions have to run before FcFontMatch, which expects a completed pattern.
    FcConfigSubstitute(nullptr, p, FcMatchPattern);
    FcDefaultSubstitute(p);
    FcResult result;
    if (FcPattern* m = FcFontMatch(nullptr, p, &result)) {
        FcChar8* file = nullptr;
        // The string belongs to the matched pattern, so it is copied before that pattern is
        // destroyed. With no match the path stays empty, which Typesetter takes as having no font.
        if (FcPatternGetString(m, FC_FILE, 0, &file) == FcResultMatch && file)
            out.path = reinterpret_cast<const char*>(file);
        FcPatternGetInteger(m, FC_INDEX, 0, &out.index);
        FcPatternDestroy(m);
    }
    FcPatternDestroy(p);
    return out;
}

// A FreeType face at one size; lines laid out top left, broken only at line
// breaks, every line one line height high.
class Typesetter {
public:
    // A failure at any step leaves m_face null. ok() then returns false, set_points fails and
    // layout returns an empty extent, so callers need no separate error path.
    Typesetter(const std::string& face, bool bold, bool italic) {
        const FontFile f = find_font(face, bold, italic);
        if (f.path.empty() || FT_Init_FreeType(&m_lib)) return;
        if (FT_New_Face(m_lib, f.path.c_str(), f.index, &m_face)) m_face = nullptr;
    }
    ~Typesetter() {
        // The face goes first, because closing the library also destroys the faces it still holds.
        if (m_face) FT_Done_Face(m_face);
        if (m_lib) FT_Done_FreeType(m_lib);
    }
    // A copy would share the two handles and release them twice.
    Typesetter(const Typesetter&) = delete;
    Typesetter& operator=(const Typesetter&) = delete;

    bool ok() const { return m_face != nullptr; }

    // Adding 36, half of 72, rounds to the nearest pixel: 11 points are 1056 / 72 = 14.67, which
    // becomes 15. The lower limit of 1 keeps zero or negative sizes from reaching FreeType.
    bool set_points(int points) {
        // LOGFONT height -MulDiv(points, dpi, 72): the em in pixels.
        const int pixels = std::max(1, (points * kDpi + 36) / 72);
        return ok() && FT_Set_Pixel_Sizes(m_face, 0, static_cast<FT_UInt>(pixels)) == 0;
    }

    // Lays the text out; with a target draws the glyphs and the line cells.
    CVN_FITextOverlay::Extent layout(const std::string& text, CVN_FITextOverlay::TextRegion* target = nullptr) {
        CVN_FITextOverlay::Extent e;
        if (!ok()) return e;
        // FreeType metrics are in 1/64 pixel, hence the shifts by 6 here and in run.
        const int line_h = static_cast<int>(m_face->size->metrics.height >> 6);
        const int ascender = static_cast<int>(m_face->size->metrics.ascender >> 6);
        std::size_t start = 0;
        int line = 0;
        // The body runs at least once, so empty text is one line high, and a closing line break
        // adds an empty line: "a" followed by a break counts as two.
        while (true) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            const int top = line * line_h;
            // The line is first measured without a target, since cell needs its width. The
            // background must be painted before the glyphs or it would cover them. Lines starting
            // below the region are still measured, so the extent does not depend on the target.
            const int width = run(text, start, end, nullptr, 0, 0);
            if (target && top < target->h) {
                cell(*target, width, top, line_h);
                run(text, start, end, target, 0, top + ascender);
            }
            e.width = std::max(e.width, width);
            ++line;
            if (end >= text.size()) break;
            start = end + 1;
        }
        e.height = line * line_h;
        return e;
    }

private:
    // Advance of one line's characters (a carriage return draws nothing);
    // draws them on the target with the baseline at y.
    int run(const std::string& text, std::size_t from, std::size_t to, CVN_FITextOverlay::TextRegion* target,
            int x, int baseline) {
        // Measuring skips the rendering. Drawing asks for one-bit glyphs without grey edges, so a
        // pixel is either the text colour or untouched and edges do not blend with the key colour.
        const int flags = FT_LOAD_DEFAULT | (target ? FT_LOAD_RENDER | FT_LOAD_TARGET_MONO : 0);
        for (std::size_t i = from; i < to; ++i) {
            // Glyphs that start right of the region draw nothing (a huge
            // point size would otherwise render every one of them).
            if (target && x >= target->w) break;
            // One byte is one character code. The cast keeps bytes above 127 at 128 to 255 instead
            // of letting them turn negative.
            const auto c = static_cast<unsigned char>(text[i]);
            if (c == '\r') continue;
            // A character that fails to load is left out and takes no width.
            if (FT_Load_Char(m_face, c, flags)) continue;
            const FT_GlyphSlot g = m_face->glyph;
            // bitmap_top counts upward from the baseline while rows count downward, so it is
            // subtracted.
            if (target) glyph(*target, g->bitmap, x + g->bitmap_left, baseline - g->bitmap_top);
            x += static_cast<int>(g->advance.x >> 6);
        }
        return x;
    }

    // Pixels outside the region are dropped. Colours arrive with red in the low byte and are
    // stored blue first: 0x00FF0000 is written as 255, 0, 0, which is blue.
    static void put(CVN_FITextOverlay::TextRegion& r, int x, int y, std::uint32_t color) {
        if (x < 0 || y < 0 || x >= r.w || y >= r.h) return;
        std::uint8_t* p = r.bgr.data() + (static_cast<std::size_t>(y) * r.w + x) * 3;
        p[0] = static_cast<std::uint8_t>(color >> 16);  // COLORREF 0x00BBGGRR
        p[1] = static_cast<std::uint8_t>(color >> 8);
        p[2] = static_cast<std::uint8_t>(color);
    }

    static void cell(CVN_FITextOverlay::TextRegion& r, int width, int top, int height) {
        for (int y = std::max(0, top); y < std::min(r.h, top + height); ++y)
            for (int x = 0; x < std::min(r.w, width); ++x) put(r, x, y, r.background);
    }

    // Only the part of the glyph's bitmap that lies inside the region.
    static void glyph(CVN_FITextOverlay::TextRegion& r, const FT_Bitmap& b, int left, int top) {
        // These give the bitmap rows or columns to visit. A glyph at -3 starts with column 3; one
        // 8 wide at 95 in a region of 100 stops before column 5. A glyph wholly outside gets an
        // empty range, and the 64-bit subtraction cannot overflow.
        const auto first = [](int at) { return static_cast<unsigned>(std::max(0, -at)); };
        const auto last = [](int at, int side, unsigned size) {
            return static_cast<unsigned>(std::clamp<long long>(static_cast<long long>(side) - at, 0, size));
        };
        for (unsigned row = first(top); row < last(top, r.h, b.rows); ++row)
            for (unsigned col = first(left); col < last(left, r.w, b.width); ++col) {
                bool on;
                // One-bit rows keep the leftmost pixel in the highest bit: column 10 is byte 1,
                // bit 0x20.
                if (b.pixel_mode == FT_PIXEL_MODE_MONO)
                    on = b.buffer[row * b.pitch + col / 8] & (0x80 >> (col % 8));
                else
                    on = b.buffer[row * b.pitch + col] >= 128;
                if (on) put(r, left + static_cast<int>(col), top + static_cast<int>(row), r.text_color);
            }
    }

    FT_Library m_lib = nullptr;
    FT_Face m_face = nullptr;
};

// The extra 1 means a region 100 wide takes text up to 99 wide.
bool fits(const CVN_FITextOverlay::Extent& e, int w, int h) {
    // As DT_CALCRECT's rectangle over the region: (extent + 1) / side.
    return static_cast<float>(e.width + 1) / static_cast<float>(w) <= 1.0f &&
           static_cast<float>(e.height + 1) / static_cast<float>(h) <= 1.0f;
}

// The fitted size: a first guess from the extent at 200 points, then down
// one point at a time until the text fits, never below 3 points.
int fit_points(Typesetter& t, const std::string& text, int w, int h) {
    using TO = CVN_FITextOverlay;
    t.set_points(TO::kFitStartPoints);
    const TO::Extent big = t.layout(text);
    const float rw = static_cast<float>(big.width + 1) / static_cast<float>(w);
    const float rh = static_cast<float>(big.height + 1) / static_cast<float>(h);
    // Text width grows roughly in proportion to the size. If the 200-point extent is 799 wide and
    // the region 100, the ratio is 8 and the guess 25 points, provided the height asks for no
    // less.
    int n = std::max(TO::kMinFitPoints, static_cast<int>(static_cast<double>(TO::kFitStartPoints) / std::max(rw, rh)));
    while (true) {
        t.set_points(n);
        // Whole-pixel advances can make the guess slightly too big, so the loop measures again and
        // steps down; it does not try larger sizes. At the minimum the size is returned even if
        // the text does not fit, and drawing cuts off the rest.
        if (fits(t.layout(text), w, h) || n <= TO::kMinFitPoints) return n;
        --n;
    }
}

void render(CVN_FITextOverlay::TextRegion& r, std::uint32_t code) {
    const std::size_t n = static_cast<std::size_t>(r.w) * static_cast<std::size_t>(r.h);
    r.bgr.assign(n * 3, 1);  // the key colour everywhere
    Typesetter t(r.face, r.bold, r.italic);
    // Without a font the bitmap stays all key colour, so the mask is 0 throughout and the region
    // leaves the picture unchanged. A point size of 0 asks for fitting.
    if (t.ok()) {
        r.drawn_points = r.points ? r.points : fit_points(t, r.text, r.w, r.h);
        t.set_points(r.drawn_points);
        t.layout(r.text, &r);
    }
    r.mask.resize(n);
    // The mask looks at the pixel value alone, so text or background given as exactly 1, 1, 1 is
    // transparent too.
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t* p = &r.bgr[3 * i];
        r.mask[i] = (p[0] == 1 && p[1] == 1 && p[2] == 1) ? 0 : 255;
    }
    const int cw = r.w / 2, ch = r.h / 2;
    if (code == kalvor::KLR_COLOR_YUY2) {
        r.yuy2.assign(n * 2, 0);
        color::bgr_to_yuy2(r.bgr.data(), 3 * static_cast<std::size_t>(r.w), r.w, r.h, r.yuy2.data(),
                           2 * static_cast<std::size_t>(r.w));
        // Widened by nearest neighbour: byte k of a line follows pixel k / 2.
        r.yuy2_mask.resize(n * 2);
        for (std::size_t i = 0; i < n * 2; ++i) r.yuy2_mask[i] = r.mask[i / 2];
    } else if (code == kalvor::KLR_COLOR_YV12) {
        // The buffer holds the luma plane, then two chroma planes of c bytes each. Halving rounds
        // down, so the last column or row of an odd-sized region has luma but no chroma sample.
        const std::size_t c = static_cast<std::size_t>(cw) * static_cast<std::size_t>(ch);
        r.yv12.assign(n + 2 * c, 128);
        color::bgr_to_yv12(r.bgr.data(), 3 * static_cast<std::size_t>(r.w), r.w, r.h, r.yv12.data(),
                           static_cast<std::size_t>(r.w), r.yv12.data() + n, r.yv12.data() + n + c,
                           static_cast<std::size_t>(cw));
        r.yv12_mask.assign(n + 2 * c, 0);
        std::copy(r.mask.begin(), r.mask.end(), r.yv12_mask.begin());
        // A chroma sample follows the top left pixel of its 2 x 2 block: sample 1, 1 takes the
        // mask of pixel 2, 2. The other three pixels have no say.
        for (int j = 0; j < ch; ++j)
            for (int i = 0; i < cw; ++i)
                r.yv12_mask[n + static_cast<std::size_t>(j) * cw + i] =
                    r.mask[static_cast<std::size_t>(2 * j) * r.w + 2 * i];
        // Both chroma planes use the same mask, so a sample's two halves are replaced together or
        // not at all.
        std::copy_n(r.yv12_mask.begin() + static_cast<std::ptrdiff_t>(n), c,
                    r.yv12_mask.begin() + static_cast<std::ptrdiff_t>(n + c));
    }
}

// Copies rows of w bytes where the mask is not 0.
void masked_copy(const std::uint8_t* src, std::size_t src_pitch, const std::uint8_t* mask, std::size_t mask_pitch,
                 std::uint8_t* dst, std::size_t dst_pitch, int w, int h, int bytes_per_pixel = 1) {
    // There is one mask byte per unit of bytes_per_pixel bytes, and w counts those units. The RGB
    // worker passes 3 with a mask per pixel; the others pass single bytes with masks already
    // shaped like their planes.
    for (int j = 0; j < h; ++j) {
        const std::uint8_t* s = src + static_cast<std::size_t>(j) * src_pitch;
        const std::uint8_t* m = mask + static_cast<std::size_t>(j) * mask_pitch;
        std::uint8_t* d = dst + static_cast<std::size_t>(j) * dst_pitch;
        for (int i = 0; i < w; ++i)
            if (m[i]) std::memcpy(d + i * bytes_per_pixel, s + i * bytes_per_pixel, bytes_per_pixel);
    }
}

}  // namespace

CVN_FITextOverlay::Extent CVN_FITextOverlay::measure(const std::string& face, bool bold, bool italic, int points,
                                                     const std::string& text) {
    Typesetter t(face, bold, italic);
    // A missing font or a refused size gives an empty extent.
    if (!t.set_points(points)) return {};
    return t.layout(text);
}

CVN_FITextOverlay::CVN_FITextOverlay() = default;

int CVN_FITextOverlay::SetFilterProps(void* record, int size) {
    // An empty call is ignored and returns 0, so the earlier text stays.
    if (!record || size <= 0) return 0;
    const auto* b = static_cast<const std::uint8_t*>(record);
    // The block is kept as a copy because Initialize has to lay the regions out again for a new
    // size or format.
    m_record.assign(b, b + size);
    if (m_initialized) InitFilter();
    return 0;
}

int CVN_FITextOverlay::Initialize(BITMAPINFO* format) {
    // Stays false until the new setup is complete; after a failed one, SetFilterProps merely
    // stores its record.
    m_initialized = false;
    if (!format) return 1;
    BaseVideoFilter::Initialize(format);
    m_worker = support::select_worker<Worker>(format, _RGBT, _YUY2T, _YV12T);
    if (!m_worker) {
        m_regions.clear();
        return 1;
    }
    m_w = format->bmiHeader.biWidth;
    m_h = format->bmiHeader.biHeight;
    m_code = format->bmiHeader.biCompression;
    // Reads m_w, m_h and m_code, so it follows them. Its -1 for a missing record is not an error
    // here: the filter starts without text and picks it up at the next SetFilterProps.
    InitFilter();
    m_initialized = true;
    return 0;
}

int CVN_FITextOverlay::InitFilter() {
    m_regions.clear();
    if (m_record.empty()) return -1;
    std::int32_t count = 0;
    if (m_record.size() >= 4) count = support::field<std::int32_t>(m_record.data(), 0);
    // Only the whole records the block holds.
    const std::size_t whole = m_record.size() >= 4 ? (m_record.size() - 4) / kRegionBytes : 0;
    // A negative count gives no regions, and a count larger than the block is cut to the whole
    // records present.
    const std::size_t n = count > 0 ? std::min(static_cast<std::size_t>(count), whole) : 0;
    for (std::size_t i = 0; i < n; ++i) {
        TextRegionProps p;
        // Records start 4 bytes into a byte buffer, so one is copied out rather than read through
        // a cast pointer that might be misaligned.
        std::memcpy(&p, m_record.data() + 4 + i * kRegionBytes, sizeof p);
        const std::int64_t W = m_w, H = m_h;
        // In a frame 640 wide, x = 250 starts at pixel 160; a width of 900 would be 576 pixels and
        // is cut to 640 - 160 = 480.
        const std::int64_t x = W * p.x / 1000, y = H * p.y / 1000;
        // Clipped to the frame before anything is made; nothing left: skipped.
        const std::int64_t w = std::min<std::int64_t>(W * p.width / 1000, W - x);
        const std::int64_t h = std::min<std::int64_t>(H * p.height / 1000, H - y);
        if (x >= W || y >= H || w <= 0 || h <= 0) continue;
        TextRegion r;
        r.x = static_cast<int>(x);
        r.y = static_cast<int>(y);
        r.w = static_cast<int>(w);
        r.h = static_cast<int>(h);
        r.points = p.points;
        r.bold = p.bold != 0;
        r.italic = p.italic != 0;
        r.text_color = static_cast<std::uint32_t>(p.text_color) & 0xFFFFFF;
        // -1 asks for no background. It has to be tested before the mask to 24 bits, which would
        // turn it into 0xFFFFFF, white.
        r.background = p.background_color == -1 ? kKeyColor : static_cast<std::uint32_t>(p.background_color) & 0xFFFFFF;
        // Fields without their terminator end at their last byte.
        r.face.assign(p.face, std::min(strnlen(p.face, sizeof p.face), kMaxFace));
        r.text.assign(p.text, std::min(strnlen(p.text, sizeof p.text), kMaxText));
        render(r, m_code);
        m_regions.push_back(std::move(r));
    }
    return 0;
}

int CVN_FITextOverlay::Transform() {
    return run_in_place(this, m_worker, "text overlay");
}

void CVN_FITextOverlay::_RGBT(CVN_FITextOverlay* self, std::uint8_t* picture, const frame::Layout& l) {
    for (const TextRegion& r : self->m_regions) {
        // The regions were clipped to the size given to Initialize. If the picture at hand is
        // smaller, a region that no longer fits is skipped whole, which keeps the copy inside the
        // picture.
        if (r.bgr.empty() || r.x + r.w > l.width || r.y + r.h > l.height) continue;
        masked_copy(r.bgr.data(), 3 * static_cast<std::size_t>(r.w), r.mask.data(), static_cast<std::size_t>(r.w),
                    picture + static_cast<std::size_t>(r.y) * l.pitch + 3 * static_cast<std::size_t>(r.x), l.pitch,
                    r.w, r.h, 3);
    }
}

void CVN_FITextOverlay::_YUY2T(CVN_FITextOverlay* self, std::uint8_t* picture, const frame::Layout& l) {
    for (const TextRegion& r : self->m_regions) {
        if (r.yuy2.empty() || r.x + r.w > l.width || r.y + r.h > l.height) continue;
        // Picture bytes and mask bytes correspond one to one here, so a single pitch serves both.
        const std::size_t pitch = 2 * static_cast<std::size_t>(r.w);
        masked_copy(r.yuy2.data(), pitch, r.yuy2_mask.data(), pitch,
                    picture + static_cast<std::size_t>(r.y) * l.pitch + 2 * static_cast<std::size_t>(r.x), l.pitch,
                    2 * r.w, r.h);
    }
}

void CVN_FITextOverlay::_YV12T(CVN_FITextOverlay* self, std::uint8_t* picture, const frame::Layout& l) {
    for (const TextRegion& r : self->m_regions) {
        if (r.yv12.empty() || r.x + r.w > l.width || r.y + r.h > l.height) continue;
        const auto w = static_cast<std::size_t>(r.w), n = w * static_cast<std::size_t>(r.h);
        const int cw = r.w / 2, ch = r.h / 2;
        const std::size_t c = static_cast<std::size_t>(cw) * static_cast<std::size_t>(ch);
        masked_copy(r.yv12.data(), w, r.yv12_mask.data(), w,
                    picture + static_cast<std::size_t>(r.y) * l.pitch + static_cast<std::size_t>(r.x), l.pitch, r.w,
                    r.h);
        // Position is halved for the chroma planes, rounding down: a region at 161, 41 starts at
        // chroma sample 80, 20.
        const std::size_t at = static_cast<std::size_t>(r.y / 2) * l.chroma_pitch + static_cast<std::size_t>(r.x / 2);
        // The plane stored straight after the luma goes to v_offset and the next to u_offset, in
        // the order render filled them; swapping them would exchange the colours.
        masked_copy(r.yv12.data() + n, static_cast<std::size_t>(cw), r.yv12_mask.data() + n,
                    static_cast<std::size_t>(cw), picture + l.v_offset + at, l.chroma_pitch, cw, ch);
        masked_copy(r.yv12.data() + n + c, static_cast<std::size_t>(cw), r.yv12_mask.data() + n + c,
                    static_cast<std::size_t>(cw), picture + l.u_offset + at, l.chroma_pitch, cw, ch);
    }
}

}  // namespace cvn::lumeral
