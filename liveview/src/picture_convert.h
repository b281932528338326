// Snapshot pictures: whatever the renderer holds (24-bit, 32-bit, YUY2 or
// YV12 at the renderer's pitch) turned into 24-bit B, G, R rows, and the
// region arithmetic of the region snapshot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <cvnkit/frameformat.h>
#include <cvnkit/platform/wintypes.h>

namespace cvn::sorbin {

// A picture in a buffer: code is a KalvorColorEnum value; pitch the luma (or
// packed) line distance; YV12 chroma planes follow the frame format layout.
struct PictureView {
    const std::uint8_t* base = nullptr;
    std::uint32_t code = 0;
    int width = 0;
    int height = 0;
    std::size_t pitch = 0;
    // Matrix and range of YUV samples (the frame format's).
    cvn::frame::Colorimetry colour;
};

struct Region {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
};

// The region snapshot's arithmetic: a negative Left or Top centres the
// region, a non-positive Width or Height reaches to the picture's edge,
// Left and Top become even and Width a multiple of 8. The result is then
// clamped to the picture; nullopt when nothing of it is left.
std::optional<Region> SnapshotRegion(int pictureWidth, int pictureHeight, int left, int top, int width,
                                     int height);

// Writes the region of the picture as 24-bit B, G, R pixels, rows dstPitch
// bytes apart. YUV is converted with the picture's matrix and range.
// False (nothing written) for a code without a converter or a region that
// does not lie inside the picture.
bool ConvertToBgr24(const PictureView& src, const Region& region, std::uint8_t* dst, std::size_t dstPitch);

// A bitmap file image of the whole picture: 14-byte file header, the
// 40-byte info header (top-down, 24-bit, uncompressed), the pixels in rows
// padded to 4 bytes, and 4 spare zero bytes. Empty when the picture cannot
// be converted.
std::vector<std::uint8_t> BitmapFileImage(const BITMAPINFOHEADER& header, const PictureView& src);

}  // namespace cvn::sorbin
