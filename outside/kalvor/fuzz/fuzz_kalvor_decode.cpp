// Initialize and Decode on arbitrary bytes. Input layout: format selector,
// output code, 16-bit little-endian configuration length, the configuration,
// then frames, each behind a 16-bit little-endian length. Every picture goes
// into a buffer of exactly the size GetBitmapInfo states, fenced by guard
// bytes, so a write outside it shows even without a sanitizer.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <kalvor.h>

extern "C" {
#include <libavutil/log.h>
}

namespace {

constexpr int kFormats[] = {cvn::kalvor::KLR_FORMAT_JPEG,  cvn::kalvor::KLR_FORMAT_MPEG4,
                            cvn::kalvor::KLR_FORMAT_H263,  cvn::kalvor::KLR_FORMAT_H264,
                            cvn::kalvor::KLR_FORMAT_MXPEG, cvn::kalvor::KLR_FORMAT_MPEG2,
                            cvn::kalvor::KLR_FORMAT_H265};
constexpr std::size_t kGuard = 64;
constexpr std::uint8_t kFill = 0x5C;
// Larger pictures only cost time: the code paths are the same.
constexpr std::int64_t kMaxPixels = 1 << 20;
constexpr int kMaxFrames = 8;

const bool kQuiet = [] {
    setenv("CVN_LOG_LEVEL", "off", 0);
    av_log_set_level(AV_LOG_QUIET);
    return true;
}();

std::size_t take16(const std::uint8_t*& p, std::size_t& left) {
    if (left < 2) {
        left = 0;
        return 0;
    }
    const std::size_t v = p[0] | (std::size_t{p[1]} << 8);
    p += 2;
    left -= 2;
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)kQuiet;
    if (size < 4) return 0;
    const int format = kFormats[data[0] % std::size(kFormats)];
    const auto color = static_cast<cvn::kalvor::KalvorColorEnum>(data[1] % 8);
    const std::uint8_t* p = data + 2;
    std::size_t left = size - 2;
    const std::size_t config_length = std::min(take16(p, left), left);
    cvn::kalvor::CVN_Kalvor* d = cvn::kalvor::CreateKalvor(format);
    if (!d) return 0;
    const int rc = d->Initialize(p, static_cast<int>(config_length), color, 0, 0);
    p += config_length;
    left -= config_length;
    BITMAPINFO bi;
    d->GetBitmapInfo(&bi);
    const auto& h = bi.bmiHeader;
    if (rc == cvn::kalvor::KLR_SUCCESS &&
        std::int64_t{h.biWidth} * h.biHeight <= kMaxPixels) {
        // The pitch is the tight one, or a few bytes longer, chosen by the input.
        const int extra = config_length > 0 ? p[-1] % 8 : 0;
        const auto layout = cvn::frame::layout(h.biCompression, h.biWidth, h.biHeight,
                                               cvn::frame::tight_pitch(h.biCompression, h.biWidth) + extra);
        if (!layout) std::abort();
        std::vector<std::uint8_t> out(layout->frame_bytes + 2 * kGuard, kFill);
        for (int i = 0; i < kMaxFrames && left > 0; ++i) {
            const std::size_t n = std::min(take16(p, left), left);
            d->SetOutputBuffer(out.data() + kGuard, static_cast<int>(layout->frame_bytes));
            d->SetPitch(static_cast<int>(layout->pitch));
            d->Decode(p, static_cast<int>(n));
            p += n;
            left -= n;
            for (std::size_t g = 0; g < kGuard; ++g)
                if (out[g] != kFill || out[out.size() - 1 - g] != kFill) std::abort();
        }
    }
    cvn::kalvor::DeleteDecoder(d);
    return 0;
}
