/*
 * Matches a JPEG's header against the caller's YV12 layout, then decompresses straight into that
 * buffer. Each mismatch returns before the decompress call, so only a failure of that last step
 * can leave partly written planes.
 */
#include "jpeg_planes.h"

#include <climits>

#include <turbojpeg.h>

namespace cvn::kalvor {

JpegPlanes::~JpegPlanes() {
    if (handle_) tjDestroy(static_cast<tjhandle>(handle_));
}

JpegPlanes::Result JpegPlanes::decode(const std::uint8_t* jpeg, std::size_t size, const frame::Layout& yv12,
                                      std::uint8_t* dst) {
    // Where unsigned long has 32 bits, as on Windows, a larger size would be truncated by the
    // casts below.
    if (!jpeg || !dst || size == 0 || size > ULONG_MAX || yv12.code != KLR_COLOR_YV12) return Result::kNotHandled;
    if (!handle_ && !(handle_ = tjInitDecompress())) return Result::kNotHandled;
    auto* tj = static_cast<tjhandle>(handle_);
    int width = 0, height = 0, subsamp = -1, colorspace = -1;
    if (tjDecompressHeader3(tj, jpeg, static_cast<unsigned long>(size), &width, &height, &subsamp, &colorspace) != 0)
        return Result::kNotHandled;
    if (subsamp != TJSAMP_420 || colorspace != TJCS_YCbCr) return Result::kNotHandled;
    if (width != yv12.width || height != yv12.height) return Result::kOtherSize;
    // libjpeg-turbo takes the planes in Y, Cb, Cr order, so the offsets, not the array order, say
    // where each chroma plane lies in dst.
    unsigned char* planes[3] = {dst, dst + yv12.u_offset, dst + yv12.v_offset};
    int strides[3] = {static_cast<int>(yv12.pitch), static_cast<int>(yv12.chroma_pitch),
                      static_cast<int>(yv12.chroma_pitch)};
    if (tjDecompressToYUVPlanes(tj, jpeg, static_cast<unsigned long>(size), planes, width, strides, height, 0) == 0)
        return Result::kWritten;
    // A warning (extraneous bytes, a picture ended early but decoded) still
    // leaves a whole picture, as other decoders show it.
    return tjGetErrorCode(tj) == TJERR_WARNING ? Result::kWritten : Result::kBroken;
}

}  // namespace cvn::kalvor
