/*
 * Cuts a region out of a picture held in memory and turns it into 24-bit pixels, or wraps a whole
 * picture as a bitmap file image. A region is first fitted to the picture by SnapshotRegion;
 * ConvertToBgr24 checks its bounds again and picks a copy loop by colour code. BitmapFileImage
 * calls that same converter with the full picture as region, writing straight into the file buffer
 * behind the headers. The functions share no state, and failure comes back as nullopt, false or an
 * empty vector.
 */
#include "picture_convert.h"

#include <algorithm>
#include <cstring>

#include <cvnkit/frameformat.h>

namespace cvn::sorbin {

namespace {

inline std::uint8_t clip(int v) { return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// The picture's matrix and range in 16.16 fixed point (BT.601 at video
// range: 76309, 132201, 25675, 53279, 104597 with luma from 16).
struct Fixed {
    int y0, ky, bu, gu, gv, rv;
    explicit Fixed(cvn::frame::Colorimetry colour) {
        const cvn::frame::YuvFactors f = cvn::frame::yuv_factors(colour);
        // Adding 0.5 before the cast rounds to nearest for factors that are not negative; the
        // minus signs of the green terms are applied in yuv_to_bgr instead.
        auto q = [](double c) { return static_cast<int>(c * 65536 + 0.5); };
        y0 = static_cast<int>(f.luma_offset);
        ky = q(f.luma_scale);
        bu = q(f.bu);
        gu = q(f.gu);
        gv = q(f.gv);
        rv = q(f.rv);
    }
};

inline void yuv_to_bgr(const Fixed& k, int y, int u, int v, std::uint8_t* out) {
    // The 32768 added below is half of 65536, so the shift rounds. With the video range BT.601
    // factors, y = 235 and neutral chroma give 219 * 76309 = 16711671, which shifts to 254 without
    // it and to 255 with it. Luma below y0 goes negative and is clipped to 0.
    const int c = (y - k.y0) * k.ky;
    const int d = u - 128;
    const int e = v - 128;
    out[0] = clip((c + k.bu * d + 32768) >> 16);
    out[1] = clip((c - k.gu * d - k.gv * e + 32768) >> 16);
    out[2] = clip((c + k.rv * e + 32768) >> 16);
}

}  // namespace

std::optional<Region> SnapshotRegion(int pw, int ph, int left, int top, int width, int height) {
    if (pw <= 0 || ph <= 0) return std::nullopt;
    // A non-positive size asks for the rest of the picture, so there is
    // nothing to centre.
    if (left < 0) left = (width > 0 && width < pw) ? (pw - width) / 2 : 0;
    // Runs before an open width is derived, so that width is measured from the even edge. Centring
    // used the width as requested: 100 in a picture 1920 wide gives left 910, and only then
    // shrinks to 96.
    left -= left % 2;
    if (width <= 0) width = pw - left;
    width -= width % 8;
    if (top < 0) top = (height > 0 && height < ph) ? (ph - height) / 2 : 0;
    top -= top % 2;
    if (height <= 0) height = ph - top;

    if (left >= pw || top >= ph) return std::nullopt;
    // Clamping can break the multiple of 8, hence the second rounding: left 50 and width 80 in a
    // picture 100 wide give 50, then 48. A width under 8 ends as 0 and yields nullopt below.
    if (width > pw - left) {
        width = pw - left;
        width -= width % 8;
    }
    height = std::min(height, ph - top);
    if (width <= 0 || height <= 0) return std::nullopt;
    return Region{left, top, width, height};
}

bool ConvertToBgr24(const PictureView& src, const Region& r, std::uint8_t* dst, std::size_t dstPitch) {
    auto l = cvn::frame::layout(src.code, src.width, src.height, src.pitch);
    if (!src.base || !dst || !l) return false;
    if (r.left < 0 || r.top < 0 || r.width <= 0 || r.height <= 0 || r.left + r.width > src.width ||
        r.top + r.height > src.height || dstPitch < static_cast<std::size_t>(r.width) * 3)
        return false;
    const std::size_t P = l->pitch;
    switch (src.code) {
        case cvn::kalvor::KLR_COLOR_RGB:
        case cvn::kalvor::KLR_COLOR_BGR:
            for (int y = 0; y < r.height; ++y)
                std::memcpy(dst + y * dstPitch, src.base + (r.top + y) * P + r.left * 3, r.width * 3);
            return true;
        case cvn::kalvor::KLR_COLOR_RGB32:
        case cvn::kalvor::KLR_COLOR_BGR32:
            for (int y = 0; y < r.height; ++y) {
                const std::uint8_t* s = src.base + (r.top + y) * P + r.left * 4;
                std::uint8_t* d = dst + y * dstPitch;
                for (int x = 0; x < r.width; ++x, s += 4, d += 3) {
                    d[0] = s[0];
                    d[1] = s[1];
                    d[2] = s[2];
                }
            }
            return true;
        case cvn::kalvor::KLR_COLOR_YUY2: {
            const Fixed k(src.colour);
            for (int y = 0; y < r.height; ++y) {
                const std::uint8_t* row = src.base + (r.top + y) * P;
                std::uint8_t* d = dst + y * dstPitch;
                for (int x = r.left; x < r.left + r.width; ++x, d += 3) {
                    // Two pixels share four bytes. For x = 5 the pair starts at byte 8, luma is at
                    // byte 10, U at 9 and V at 11; using the picture's x keeps this right for an
                    // odd left edge.
                    const std::uint8_t* pair = row + (x & ~1) * 2;  // Y0 U Y1 V
                    yuv_to_bgr(k, pair[(x & 1) * 2], pair[1], pair[3], d);
                }
            }
            return true;
        }
        case cvn::kalvor::KLR_COLOR_YV12: {
            const Fixed k(src.colour);
            const std::uint8_t* vplane = src.base + l->v_offset;
            const std::uint8_t* uplane = src.base + l->u_offset;
            const std::size_t cp = l->chroma_pitch;
            for (int y = 0; y < r.height; ++y) {
                const int sy = r.top + y;
                const std::uint8_t* yrow = src.base + sy * P;
                // Chroma is halved both ways and indexed by picture row, not region row: the pixel
                // at row 5, column 7 takes chroma row 2, column 3.
                const std::uint8_t* vrow = vplane + (sy / 2) * cp;
                const std::uint8_t* urow = uplane + (sy / 2) * cp;
                std::uint8_t* d = dst + y * dstPitch;
                for (int x = r.left; x < r.left + r.width; ++x, d += 3) yuv_to_bgr(k, yrow[x], urow[x / 2], vrow[x / 2], d);
            }
            return true;
        }
        default:
            return false;
    }
}

std::vector<std::uint8_t> BitmapFileImage(const BITMAPINFOHEADER& header, const PictureView& src) {
    if (src.width <= 0 || src.height <= 0) return {};
    const std::size_t rowBytes = cvn::frame::dib_pitch(cvn::kalvor::KLR_COLOR_RGB, src.width);
    const std::size_t pixels = rowBytes * static_cast<std::size_t>(src.height);
    // The limit keeps pixels + 58 within the 32-bit size field written below.
    if (rowBytes == 0 || pixels > 0x7FFFFFF0u) return {};
    // Zero filling supplies the row padding and the spare tail, which the converter does not
    // write.
    std::vector<std::uint8_t> file(54 + pixels + 4, 0);
    if (!ConvertToBgr24(src, Region{0, 0, src.width, src.height}, file.data() + 54, rowBytes)) return {};

    BITMAPINFOHEADER h = header;
    h.biSize = sizeof(BITMAPINFOHEADER);
    h.biWidth = src.width;
    h.biHeight = -src.height;  // rows top-down
    h.biPlanes = 1;
    h.biBitCount = 24;
    h.biCompression = 0;
    h.biClrUsed = 0;
    h.biSizeImage = static_cast<DWORD>(pixels);
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) file[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    file[0] = 'B';
    file[1] = 'M';
    put32(2, static_cast<std::uint32_t>(pixels + 58));
    put32(6, 0);
    put32(10, 54);
    static_assert(sizeof(BITMAPINFOHEADER) == 40);
    std::memcpy(file.data() + 14, &h, sizeof h);
    return file;
}

}  // namespace cvn::sorbin
