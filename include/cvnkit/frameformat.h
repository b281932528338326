// The picture format every stage of the video path shares: the decoder
// writes it, the filters transform it, the renderers present it and the
// components hand it to their hosts.
//
// A picture is described by a 44-byte BITMAPINFO whose biCompression holds a
// KalvorColorEnum code rather than a Windows compression value. Pictures are
// stored top line first and biHeight is positive (users that hand the header
// to a bottom-up consumer negate it themselves).
//
// Planar YV12 is the luma plane, then V, then U: the first chroma plane (V)
// starts at height * pitch, the second (U) at height * pitch * 5 / 4, both
// (width / 2) x (height / 2) samples at pitch / 2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include <cvnkit/platform/wintypes.h>

namespace cvn::kalvor {

// Pixel-format codes carried in biCompression. Both 24-bit codes are the
// device-independent-bitmap byte order, B, G, R in memory (libav's BGR24); both
// 32-bit codes are B, G, R, X (libav's BGR0), since every consumer hands them
// on as plain 24- or 32-bit bitmaps.
enum KalvorColorEnum : std::uint32_t {
    KLR_COLOR_RGB = 0,    // 24-bit, 3 bytes per pixel, B G R
    KLR_COLOR_BGR = 1,    // 24-bit, handled exactly like KLR_COLOR_RGB
    KLR_COLOR_RGB32 = 2,  // 32-bit, B G R X
    KLR_COLOR_BGR32 = 3,  // 32-bit, handled exactly like KLR_COLOR_RGB32
    KLR_COLOR_YUY2 = 4,   // packed 4:2:2, byte order Y0 U Y1 V
    KLR_COLOR_YV12 = 5,   // planar 4:2:0, Y then V then U
    KLR_COLOR_GRAY = 6,   // 16-bit grey
    KLR_COLOR_UNSUPPORTED = 7,  // ends a renderer's list of formats
};

// Compressed-video format codes: what a parser produces and a decoder takes.
enum KalvorFormats : int {
    KLR_FORMAT_JPEG = 0,
    KLR_FORMAT_MPEG4 = 1,
    KLR_FORMAT_H263 = 2,
    KLR_FORMAT_H264 = 3,
    KLR_FORMAT_MXPEG = 4,
    KLR_FORMAT_UNKNOWN = 5,
    KLR_FORMAT_MPEG2 = 6,
    KLR_FORMAT_H265 = 7,
};

enum KalvorResults : int {
    KLR_SUCCESS = 0,
    KLR_ERROR = -1,
    KLR_UNSUPPORTED_OUTPUT = -2,
};

}  // namespace cvn::kalvor

namespace cvn::frame {

using cvn::kalvor::KalvorColorEnum;

// Largest picture side any stage accepts from a caller or a stream.
inline constexpr std::int32_t kMaxSide = 16384;

// Bits per pixel as written to biBitCount; 0 for codes that describe no picture.
constexpr int bit_count(std::uint32_t code) {
    switch (code) {
        case 0: case 1: return 24;
        case 2: case 3: return 32;
        case 4: return 16;
        case 5: return 12;
        case 6: return 16;
        default: return 0;
    }
}

// Codes the filter chain and the filters take: 24-bit, YUY2 and YV12.
constexpr bool chain_accepts(std::uint32_t code) {
    return code == 0 || code == 1 || code == 4 || code == 5;
}

// Codes that describe a picture (0..6).
constexpr bool is_picture_code(std::uint32_t code) { return code <= 6; }

constexpr bool is_planar(std::uint32_t code) { return code == 5; }

// Bytes of one luma line without padding: width x bytes per pixel for packed
// formats, width for YV12. 0 for an invalid code or width.
constexpr std::size_t tight_pitch(std::uint32_t code, std::int32_t width) {
    if (width <= 0 || width > kMaxSide) return 0;
    const auto w = static_cast<std::size_t>(width);
    switch (code) {
        case 0: case 1: return w * 3;
        case 2: case 3: return w * 4;
        case 4: return w * 2;
        case 5: return w;
        case 6: return w * 2;
        default: return 0;
    }
}

// The tight pitch rounded up to a multiple of 4 bytes (device-independent
// bitmap rows).
constexpr std::size_t dib_pitch(std::uint32_t code, std::int32_t width) {
    return (tight_pitch(code, width) + 3) & ~std::size_t{3};
}

// Where each plane of a picture sits in its buffer.
struct Layout {
    std::uint32_t code = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::size_t pitch = 0;         // luma (or packed) line distance
    std::size_t chroma_pitch = 0;  // YV12: pitch / 2; else 0
    std::size_t chroma_width = 0;  // YV12: width / 2
    std::size_t chroma_height = 0; // YV12: height / 2
    std::size_t v_offset = 0;      // YV12: first chroma plane (V)
    std::size_t u_offset = 0;      // YV12: second chroma plane (U)
    std::size_t row_bytes = 0;     // meaningful bytes of one luma/packed line
    std::size_t frame_bytes = 0;   // bytes from the start of the buffer to the end of the picture
};

// Layout of a picture of this code and size at the given pitch (0 = the tight
// pitch). Empty for an unknown code, a side outside 1..kMaxSide, or a pitch
// shorter than one line.
inline std::optional<Layout> layout(std::uint32_t code, std::int32_t width, std::int32_t height,
                                    std::size_t pitch = 0) {
    if (!is_picture_code(code) || width <= 0 || height <= 0 || width > kMaxSide ||
        height > kMaxSide)
        return std::nullopt;
    Layout l;
    l.code = code;
    l.width = width;
    l.height = height;
    l.row_bytes = tight_pitch(code, width);
    l.pitch = pitch ? pitch : l.row_bytes;
    if (l.pitch < l.row_bytes) return std::nullopt;
    const auto h = static_cast<std::size_t>(height);
    if (code == 5) {
        l.chroma_pitch = l.pitch / 2;
        l.chroma_width = static_cast<std::size_t>(width) / 2;
        l.chroma_height = h / 2;
        l.v_offset = h * l.pitch;
        l.u_offset = h * l.pitch * 5 / 4;
        l.frame_bytes = h * l.pitch * 3 / 2;
    } else {
        l.frame_bytes = h * l.pitch;
    }
    return l;
}

// Bytes of a picture at the tight pitch; 0 when the arguments describe none.
inline std::size_t frame_bytes(std::uint32_t code, std::int32_t width, std::int32_t height,
                               std::size_t pitch = 0) {
    auto l = layout(code, width, height, pitch);
    return l ? l->frame_bytes : 0;
}

// A 44-byte format record for a top-down picture.
inline BITMAPINFO make_info(std::uint32_t code, std::int32_t width, std::int32_t height,
                            std::size_t pitch = 0) {
    BITMAPINFO bi;
    std::memset(&bi, 0, sizeof bi);
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi.bmiHeader.biWidth = width;
    bi.bmiHeader.biHeight = height;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = static_cast<WORD>(bit_count(code));
    bi.bmiHeader.biCompression = code;
    bi.bmiHeader.biSizeImage = static_cast<DWORD>(frame_bytes(code, width, height, pitch));
    return bi;
}

// How the samples of a YUY2 or YV12 picture map to RGB. The frame format's
// colour entry, which a YUV picture has no use for, carries it: rgbBlue the
// matrix, rgbGreen 1 for full range. An entry of zeros is BT.601 at video
// range (luma 16..235, chroma 16..240), what cameras' SD streams use; HD
// streams mostly use BT.709, and JPEG pictures BT.601 at full range (JFIF).
enum class YuvMatrix : std::uint8_t {
    BT601 = 0,
    BT709 = 1,
};

struct Colorimetry {
    YuvMatrix matrix = YuvMatrix::BT601;
    bool full_range = false;
    bool operator==(const Colorimetry&) const = default;
};

inline Colorimetry colorimetry(const BITMAPINFO& bi) {
    Colorimetry c;
    if (bi.bmiColors[0].rgbBlue == static_cast<BYTE>(YuvMatrix::BT709)) c.matrix = YuvMatrix::BT709;
    c.full_range = bi.bmiColors[0].rgbGreen == 1;
    return c;
}

inline void set_colorimetry(BITMAPINFO& bi, Colorimetry c) {
    bi.bmiColors[0].rgbBlue = static_cast<BYTE>(c.matrix);
    bi.bmiColors[0].rgbGreen = c.full_range ? 1 : 0;
    bi.bmiColors[0].rgbRed = 0;
    bi.bmiColors[0].rgbReserved = 0;
}

// R = luma_scale (Y - luma_offset) + rv (V - 128), G = ... - gu (U - 128) -
// gv (V - 128), B = ... + bu (U - 128), in 8-bit levels.
struct YuvFactors {
    double luma_scale, luma_offset, rv, gu, gv, bu;
};

// The factors of a matrix and range: Kr and Kb of BT.601 or BT.709 (Kg = 1 -
// Kr - Kb); at video range luma spans 219 levels and chroma 224.
constexpr YuvFactors yuv_factors(Colorimetry c) {
    const bool bt709 = c.matrix == YuvMatrix::BT709;
    const double kr = bt709 ? 0.2126 : 0.299, kb = bt709 ? 0.0722 : 0.114, kg = 1 - kr - kb;
    const double ky = c.full_range ? 1.0 : 255.0 / 219.0;
    const double kc = c.full_range ? 1.0 : 255.0 / 224.0;
    const double rv = 2 * (1 - kr) * kc, bu = 2 * (1 - kb) * kc;
    return {ky, c.full_range ? 0.0 : 16.0, rv, bu * kb / kg, rv * kr / kg, bu};
}

// The matrix of a stream that names none: BT.709 for HD pictures (wider than
// 1024 or taller than 576 lines), BT.601 for SD ones.
constexpr YuvMatrix default_matrix(std::int32_t width, std::int32_t height) {
    return width > 1024 || height > 576 ? YuvMatrix::BT709 : YuvMatrix::BT601;
}

inline std::optional<Layout> layout(const BITMAPINFOHEADER& h, std::size_t pitch = 0) {
    return layout(h.biCompression, h.biWidth, h.biHeight, pitch);
}

}  // namespace cvn::frame
