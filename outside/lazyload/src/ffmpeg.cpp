// FFmpeg's functions as this library calls them, each forwarding to the
// real one in the library it belongs to, opened on the first call. They are
// hidden: the library that links this keeps them to itself, and a host that
// links FFmpeg directly keeps its own.
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "lazy_library.h"

#pragma GCC visibility push(hidden)
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace {

// The file name ends in the major version of the headers compiled in here, so headers of major 59
// ask for libavutil.so.59. FFmpeg keeps incompatible changes for a new major, and the structures
// passed through these forwards, such as AVFrame and AVChannelLayout, are laid out by those
// headers. A library of another major could read the same memory differently. Taking the number
// from the header keeps the two together when FFmpeg is upgraded.
cvn::lazy::Library g_avutil{"FFmpeg", "libavutil.so." CVN_LAZY_STR(LIBAVUTIL_VERSION_MAJOR)};
// Each FFmpeg library counts its own major, so this number has to come from libavcodec's macro and
// can differ from libavutil's. The real libavcodec depends on libavutil and works on objects made
// through g_avutil: avcodec_receive_frame fills a frame that came from av_frame_alloc, and
// av_frame_unref later drops the buffers in it. The names here must therefore lead to libraries
// that belong to one FFmpeg installation.
cvn::lazy::Library g_avcodec{"FFmpeg", "libavcodec.so." CVN_LAZY_STR(LIBAVCODEC_VERSION_MAJOR)};
// Kept apart from the other two, so a process that decodes but never scales makes no call that
// needs this library. A forward belongs to the library that defines the function, not to the one
// whose types it uses: sws_getContext takes libavutil's pixel formats and still goes through
// g_swscale. Looked up in libavutil, it would not be found, so a new entry needs the right object
// as its first argument.
cvn::lazy::Library g_swscale{"FFmpeg", "libswscale.so." CVN_LAZY_STR(LIBSWSCALE_VERSION_MAJOR)};

// What a function gives when its library cannot be opened: no object, or
// FFmpeg's own error for a missing feature. Every caller already handles
// both, as it must for a decoder that FFmpeg was built without.
template <class R>
R unavailable() {
    // AVERROR negates the errno value on Linux, where ENOSYS is 38, so the code is -38 and a
    // caller that tests for a result below 0 takes its normal error path. The value must also stay
    // distinct from AVERROR(EAGAIN) and AVERROR_EOF: a loop around avcodec_receive_frame reads
    // those as "send more input" and "fully drained", and would carry on or end normally instead
    // of reporting a failure.
    return cvn::lazy::missing<R>(AVERROR(ENOSYS));
}

}  // namespace

extern "C" {

// libavutil
CVN_LAZY_FORWARD(g_avutil, AVBufferRef*, av_buffer_alloc, (size_t size), (size))
CVN_LAZY_FORWARD(g_avutil, int, av_buffer_is_writable, (const AVBufferRef* buf), (buf))
CVN_LAZY_FORWARD(g_avutil, AVBufferRef*, av_buffer_ref, (const AVBufferRef* buf), (buf))
CVN_LAZY_FORWARD(g_avutil, void, av_buffer_unref, (AVBufferRef** buf), (buf))
CVN_LAZY_FORWARD(g_avutil, AVFrame*, av_frame_alloc, (void), ())
CVN_LAZY_FORWARD(g_avutil, void, av_frame_free, (AVFrame** frame), (frame))
CVN_LAZY_FORWARD(g_avutil, void, av_frame_move_ref, (AVFrame* dst, AVFrame* src), (dst, src))
CVN_LAZY_FORWARD(g_avutil, void, av_frame_unref, (AVFrame* frame), (frame))
CVN_LAZY_FORWARD(g_avutil, void, av_freep, (void* ptr), (ptr))
CVN_LAZY_FORWARD(g_avutil, void*, av_mallocz, (size_t size), (size))
CVN_LAZY_FORWARD(g_avutil, int, av_image_alloc,
               (uint8_t* pointers[4], int linesizes[4], int w, int h, enum AVPixelFormat pix_fmt, int align),
               (pointers, linesizes, w, h, pix_fmt, align))
CVN_LAZY_FORWARD(g_avutil, void, av_image_copy_plane,
               (uint8_t* dst, int dst_linesize, const uint8_t* src, int src_linesize, int bytewidth, int height),
               (dst, dst_linesize, src, src_linesize, bytewidth, height))
CVN_LAZY_FORWARD(g_avutil, void, av_log_default_callback, (void* avcl, int level, const char* fmt, va_list vl),
               (avcl, level, fmt, vl))
CVN_LAZY_FORWARD(g_avutil, int, av_log_format_line2,
               (void* ptr, int level, const char* fmt, va_list vl, char* line, int line_size, int* print_prefix),
               (ptr, level, fmt, vl, line, line_size, print_prefix))
CVN_LAZY_FORWARD(g_avutil, int, av_log_get_level, (void), ())
CVN_LAZY_FORWARD(g_avutil, void, av_log_set_callback, (void (*callback)(void*, int, const char*, va_list)), (callback))
CVN_LAZY_FORWARD(g_avutil, int, av_opt_set_int, (void* obj, const char* name, int64_t val, int search_flags),
               (obj, name, val, search_flags))
CVN_LAZY_FORWARD(g_avutil, int, av_strerror, (int errnum, char* errbuf, size_t errbuf_size), (errnum, errbuf, errbuf_size))
CVN_LAZY_FORWARD(g_avutil, void, av_channel_layout_default, (AVChannelLayout* ch_layout, int nb_channels),
               (ch_layout, nb_channels))

// libavcodec
CVN_LAZY_FORWARD(g_avcodec, AVPacket*, av_packet_alloc, (void), ())
CVN_LAZY_FORWARD(g_avcodec, void, av_packet_free, (AVPacket** pkt), (pkt))
CVN_LAZY_FORWARD(g_avcodec, void, av_packet_unref, (AVPacket* pkt), (pkt))
CVN_LAZY_FORWARD(g_avcodec, int, av_new_packet, (AVPacket* pkt, int size), (pkt, size))
CVN_LAZY_FORWARD(g_avcodec, AVCodecContext*, avcodec_alloc_context3, (const AVCodec* codec), (codec))
CVN_LAZY_FORWARD(g_avcodec, const AVCodec*, avcodec_find_decoder, (enum AVCodecID id), (id))
CVN_LAZY_FORWARD(g_avcodec, void, avcodec_free_context, (AVCodecContext** avctx), (avctx))
CVN_LAZY_FORWARD(g_avcodec, int, avcodec_open2, (AVCodecContext* avctx, const AVCodec* codec, AVDictionary** options),
               (avctx, codec, options))
CVN_LAZY_FORWARD(g_avcodec, const char*, avcodec_profile_name, (enum AVCodecID codec_id, int profile),
               (codec_id, profile))
CVN_LAZY_FORWARD(g_avcodec, int, avcodec_receive_frame, (AVCodecContext* avctx, AVFrame* frame), (avctx, frame))
CVN_LAZY_FORWARD(g_avcodec, int, avcodec_send_packet, (AVCodecContext* avctx, const AVPacket* avpkt), (avctx, avpkt))

// libswscale
CVN_LAZY_FORWARD(g_swscale, struct SwsContext*, sws_alloc_context, (void), ())
CVN_LAZY_FORWARD(g_swscale, void, sws_freeContext, (struct SwsContext* swsContext), (swsContext))
CVN_LAZY_FORWARD(g_swscale, const int*, sws_getCoefficients, (int colorspace), (colorspace))
CVN_LAZY_FORWARD(g_swscale, struct SwsContext*, sws_getContext,
               (int srcW, int srcH, enum AVPixelFormat srcFormat, int dstW, int dstH, enum AVPixelFormat dstFormat,
                int flags, SwsFilter* srcFilter, SwsFilter* dstFilter, const double* param),
               (srcW, srcH, srcFormat, dstW, dstH, dstFormat, flags, srcFilter, dstFilter, param))
CVN_LAZY_FORWARD(g_swscale, int, sws_init_context, (struct SwsContext* sws_context, SwsFilter* srcFilter, SwsFilter* dstFilter),
               (sws_context, srcFilter, dstFilter))
CVN_LAZY_FORWARD(g_swscale, int, sws_scale,
               (struct SwsContext* c, const uint8_t* const srcSlice[], const int srcStride[], int srcSliceY,
                int srcSliceH, uint8_t* const dst[], const int dstStride[]),
               (c, srcSlice, srcStride, srcSliceY, srcSliceH, dst, dstStride))
CVN_LAZY_FORWARD(g_swscale, int, sws_setColorspaceDetails,
               (struct SwsContext* c, const int inv_table[4], int srcRange, const int table[4], int dstRange,
                int brightness, int contrast, int saturation),
               (c, inv_table, srcRange, table, dstRange, brightness, contrast, saturation))

}  // extern "C"
#pragma GCC visibility pop
