// JPEG pictures decoded with libjpeg-turbo straight into the planes of a
// YV12 layout: a baseline or progressive 4:2:0 YCbCr picture needs neither
// colour conversion nor chroma resampling for YV12, so the caller's buffer
// gets the samples with no pass of its own (libavcodec would decode into a
// buffer of its own first, which then has to be copied).
#pragma once

#include <cstddef>
#include <cstdint>

#include <cvnkit/frameformat.h>

namespace cvn::kalvor {

class JpegPlanes {
public:
    JpegPlanes() = default;
    ~JpegPlanes();
    JpegPlanes(const JpegPlanes&) = delete;
    JpegPlanes& operator=(const JpegPlanes&) = delete;

    enum class Result {
        kWritten,      // the picture is in the planes
        kOtherSize,    // a picture of another size: nothing written
        kNotHandled,   // not a 4:2:0 YCbCr picture this path takes, or not
                       // readable by it: nothing written, decode it otherwise
        kBroken,       // cut short or corrupt past its headers: the planes
                       // may hold part of it; decode it otherwise
    };
    Result decode(const std::uint8_t* jpeg, std::size_t size, const frame::Layout& yv12, std::uint8_t* dst);

private:
    void* handle_ = nullptr;  // tjhandle
};

}  // namespace cvn::kalvor
