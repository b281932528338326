/*
 * Turns an encoded image held in memory into 32-bit pixels and paints them stretched to a given
 * size. Loading picks the decoder by the leading bytes, decodes one frame with libavcodec and
 * converts it with libswscale. The old picture is dropped first and the new one stored only at the
 * end, so a failed load leaves the still empty. Drawing lends the stored pixels to cairo without a
 * copy, so they must not change meanwhile.
 */
#include "still_picture.h"

#include <cairo.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <cstring>
#include <memory>

namespace cvn::sorbin {

namespace {

AVCodecID codec_of(std::span<const std::uint8_t> b) {
    auto starts = [&](std::initializer_list<std::uint8_t> magic) {
        if (b.size() < magic.size()) return false;
        return std::equal(magic.begin(), magic.end(), b.begin());
    };
    if (starts({'B', 'M'})) return AV_CODEC_ID_BMP;
    if (starts({0xFF, 0xD8})) return AV_CODEC_ID_MJPEG;
    if (starts({0x89, 'P', 'N', 'G'})) return AV_CODEC_ID_PNG;
    if (starts({'G', 'I', 'F', '8'})) return AV_CODEC_ID_GIF;
    // TIFF has two signatures, one for each byte order.
    if (starts({'I', 'I', 42, 0}) || starts({'M', 'M', 0, 42})) return AV_CODEC_ID_TIFF;
    return AV_CODEC_ID_NONE;
}

struct CodecContextFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};

constexpr int kMaxSide = 16384;

}  // namespace

bool StillPicture::load(std::span<const std::uint8_t> bytes) {
    clear();
    const AVCodecID id = codec_of(bytes);
    const AVCodec* codec = id == AV_CODEC_ID_NONE ? nullptr : avcodec_find_decoder(id);
    // The packet size is an int and padding is added to it, so larger input is refused before the
    // cast below.
    if (!codec || bytes.size() > static_cast<std::size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) return false;
    std::unique_ptr<AVCodecContext, CodecContextFree> ctx(avcodec_alloc_context3(codec));
    std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
    std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    if (!ctx || !frame || !packet) return false;
    ctx->thread_count = 1;
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return false;
    // The decoders read a little past the end of their input.
    if (av_new_packet(packet.get(), static_cast<int>(bytes.size())) < 0) return false;
    std::memcpy(packet->data, bytes.data(), bytes.size());
    if (avcodec_send_packet(ctx.get(), packet.get()) < 0) return false;
    // A null packet marks the end of input, so a decoder that holds its picture back gives it out
    // now.
    avcodec_send_packet(ctx.get(), nullptr);
    if (avcodec_receive_frame(ctx.get(), frame.get()) < 0) return false;
    const int w = frame->width, h = frame->height;
    if (w <= 0 || h <= 0 || w > kMaxSide || h > kMaxSide) return false;

    SwsContext* sws = sws_getContext(w, h, static_cast<AVPixelFormat>(frame->format), w, h, AV_PIX_FMT_BGR0,
                                     SWS_POINT, nullptr, nullptr, nullptr);
    if (!sws) return false;
    // libswscale writes whole SIMD blocks: give it aligned rows and room
    // behind the last one, then keep the picture tight.
    const int stride = (w * 4 + 63) & ~63;
    // Rows are rounded up to 64 bytes: a width of 100 needs 400 and gets 448. The two extra rows
    // are the room behind the last one.
    std::vector<std::uint8_t> scratch(static_cast<std::size_t>(stride) * (h + 2));
    std::uint8_t* dst[4] = {scratch.data(), nullptr, nullptr, nullptr};
    int dstStride[4] = {stride, 0, 0, 0};
    const int rows = sws_scale(sws, frame->data, frame->linesize, 0, h, dst, dstStride);
    sws_freeContext(sws);
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(w) * h);
    for (int y = 0; y < h; ++y) std::memcpy(&pixels[static_cast<std::size_t>(y) * w], &scratch[static_cast<std::size_t>(y) * stride], w * 4);
    if (rows != h) return false;
    // On a little-endian machine BGR0 reads as 0x00RRGGBB, the layout of cairo's RGB24. The top
    // byte carries no colour and is cleared.
    for (auto& p : pixels) p &= 0x00FFFFFFu;
    width_ = w;
    height_ = h;
    pixels_ = std::move(pixels);
    return true;
}

void StillPicture::clear() {
    width_ = height_ = 0;
    pixels_.clear();
    // clear() alone would keep the memory of a large picture allocated.
    pixels_.shrink_to_fit();
}

// Width and height are scaled separately, so the proportions follow the target: a 640x480 still
// drawn at 320x480 is halved in width only. The const_cast is needed because cairo takes a
// writable pointer, though a source is only read.
void StillPicture::draw(cairo_t* cr, int width, int height) const {
    if (empty() || width <= 0 || height <= 0) return;
    cairo_surface_t* image = cairo_image_surface_create_for_data(
        reinterpret_cast<unsigned char*>(const_cast<std::uint32_t*>(pixels_.data())), CAIRO_FORMAT_RGB24, width_,
        height_, width_ * 4);
    cairo_save(cr);
    cairo_rectangle(cr, 0, 0, width, height);
    cairo_clip(cr);
    cairo_scale(cr, static_cast<double>(width) / width_, static_cast<double>(height) / height_);
    cairo_set_source_surface(cr, image, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BILINEAR);
    cairo_paint(cr);
    cairo_restore(cr);
    // The restore above has dropped the context's source, so this gives up the surface while its
    // pixels still exist.
    cairo_surface_destroy(image);
}

}  // namespace cvn::sorbin
