#include "kalvor_decoder.h"

#include <cstdio>
#include <cstring>

#include <brevik.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include "av_log_route.h"
#include "start_codes.h"

namespace cvn::kalvor {
namespace {

std::string av_error_text(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// Bytes of the configuration that go to libavcodec as extradata.
std::size_t extradata_length(const CodecRow& codec, const std::uint8_t* config, std::size_t length) {
    if (codec.extradata_stop < 0) return length;
    for (std::size_t at = find_start_code(config, length, 0); at < length;
         at = find_start_code(config, length, at + 3)) {
        if (at + 3 < length && config[at + 3] == codec.extradata_stop) return at;
    }
    return length;
}

}  // namespace

KalvorDecoder::KalvorDecoder(const CodecRow& codec)
    : codec_(codec), picture_(av_frame_alloc()), incoming_(av_frame_alloc()) {
    route_av_log();
}

KalvorDecoder::~KalvorDecoder() {
    close_codec();
    av_buffer_unref(&input_);
    av_frame_free(&incoming_);
    av_frame_free(&picture_);
    if (packet_) av_packet_free(&packet_);
}

void KalvorDecoder::close_codec() {
    if (context_) avcodec_free_context(&context_);
    deferred_threads_ = -1;
    deferred_failed_ = false;
    if (picture_) av_frame_unref(picture_);
    has_picture_ = false;
    ready_ = false;
}

namespace {

// A picture up to D1 decodes in about a millisecond on one core; waking a
// pool of slice threads for each one costs more than it saves.
constexpr long kOneThreadArea = 720L * 576;

}  // namespace

bool KalvorDecoder::open_codec(const std::uint8_t* config, std::size_t length, int threads) {
    const AVCodec* decoder = avcodec_find_decoder(codec_.codec);
    if (!decoder) {
        log::ilog_error("Kalvor: no %s decoder in libavcodec", codec_.name);
        return false;
    }
    if (!packet_) packet_ = av_packet_alloc();
    if (!packet_) return false;
    context_ = avcodec_alloc_context3(decoder);
    if (!context_) return false;
    // A live picture is shown as soon as its frame is in: no reordering delay
    // where the stream allows it, and threads only within a picture (frame
    // threads hold back one picture per thread, and a caller that hands in a
    // frame takes its picture at once).
    context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    // Cropping exactly as the stream says, so that the size read from the
    // parameter sets is the size of every picture.
    context_->flags |= AV_CODEC_FLAG_UNALIGNED;
    context_->thread_type = FF_THREAD_SLICE;
    context_->thread_count = threads;
    if (codec_.config_is_extradata) {
        const std::size_t n = extradata_length(codec_, config, length);
        context_->extradata = static_cast<std::uint8_t*>(av_mallocz(n + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!context_->extradata) return false;
        std::memcpy(context_->extradata, config, n);
        context_->extradata_size = static_cast<int>(n);
    }
    const int rc = avcodec_open2(context_, decoder, nullptr);
    if (rc < 0) {
        log::ilog_error("Kalvor: cannot open the %s decoder: %s", codec_.name, av_error_text(rc).c_str());
        return false;
    }
    return true;
}

int KalvorDecoder::Initialize(const unsigned char* config, int length, KalvorColorEnum color,
                              int /*padding*/, int /*reserved*/) {
    close_codec();
    if (!frame::is_picture_code(color)) {
        log::ilog_error("Kalvor: %s output code %u is not a picture format", codec_.name,
                        static_cast<unsigned>(color));
        return KLR_UNSUPPORTED_OUTPUT;
    }
    if (!config || length <= 0) {
        log::ilog_error("Kalvor: %s set-up without configuration bytes", codec_.name);
        return KLR_ERROR;
    }
    const auto n = static_cast<std::size_t>(length);
    const auto header = codec_.read_header(config, n);
    if (!header) {
        log::ilog_error("Kalvor: %s configuration of %d bytes holds no usable picture header",
                        codec_.name, length);
        return KLR_ERROR;
    }
    if (!PictureWriter::can_write(color, header->width, header->height)) {
        log::ilog_error("Kalvor: %s pictures of %dx%d cannot be written as %s", codec_.name,
                        header->width, header->height, PictureWriter::name(color));
        return KLR_UNSUPPORTED_OUTPUT;
    }
    // Most cameras send a picture as one slice, where slice threads only add
    // wake-ups: a stream that can tell starts on one thread (choose_threads).
    const bool large = static_cast<long>(header->width) * header->height > kOneThreadArea;
    threads_chosen_ = !large || !codec_.is_slice;
    frames_without_slices_ = 0;
    config_.assign(config, config + n);
    const int threads = large && !codec_.is_slice ? 0 : 1;
    if (codec_.format == KLR_FORMAT_JPEG) {
        deferred_threads_ = threads;
    } else if (!open_codec(config, n, threads)) {
        close_codec();
        return KLR_ERROR;
    }
    color_ = color;
    colour_ = resolve_colorimetry(header->matrix, header->full_range, header->width, header->height);
    width_ = header->width;
    height_ = header->height;
    failing_ = false;
    ready_ = true;
    if (info_callback_) {
        const std::string text = describe(*header);
        info_callback_(KLR_INFO_STREAM, text.c_str(), info_user_);
    }
    return KLR_SUCCESS;
}

namespace {

// A JPEG stream's profile is its frame marker, named here as libavcodec names
// it: asking libavcodec would load it for a stream libjpeg-turbo decodes.
const char* profile_name(const CodecRow& codec, int profile) {
    if (codec.format != KLR_FORMAT_JPEG) return avcodec_profile_name(codec.codec, profile);
    switch (profile) {
        case FF_PROFILE_MJPEG_HUFFMAN_BASELINE_DCT: return "Baseline";
        case FF_PROFILE_MJPEG_HUFFMAN_EXTENDED_SEQUENTIAL_DCT: return "Sequential";
        case FF_PROFILE_MJPEG_HUFFMAN_PROGRESSIVE_DCT: return "Progressive";
        case FF_PROFILE_MJPEG_HUFFMAN_LOSSLESS: return "Lossless";
        case FF_PROFILE_MJPEG_JPEG_LS: return "JPEG LS";
        default: return nullptr;
    }
}

}  // namespace

std::string KalvorDecoder::describe(const StreamHeader& header) const {
    std::string text = codec_.name;
    if (header.profile >= 0) {
        if (const char* profile = profile_name(codec_, header.profile)) {
            text += ' ';
            text += profile;
        }
    }
    char rest[64];
    std::snprintf(rest, sizeof rest, " %dx%d, output %s", header.width, header.height,
                  PictureWriter::name(color_));
    return text + rest;
}

bool KalvorDecoder::send(const std::uint8_t* data, std::size_t length) {
    // libavcodec reads a little past the end of every packet: decode from a
    // padded copy, reusing the buffer once the decoder has let go of it.
    const std::size_t need = length + AV_INPUT_BUFFER_PADDING_SIZE;
    if (!input_ || input_->size < need || !av_buffer_is_writable(input_)) {
        av_buffer_unref(&input_);
        input_ = av_buffer_alloc(need + need / 4);
        if (!input_) return false;
    }
    std::memcpy(input_->data, data, length);
    std::memset(input_->data + length, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    packet_->buf = av_buffer_ref(input_);
    if (!packet_->buf) return false;
    packet_->data = input_->data;
    packet_->size = static_cast<int>(length);
    const int rc = avcodec_send_packet(context_, packet_);
    av_packet_unref(packet_);
    if (rc < 0 && rc != AVERROR(EAGAIN)) {
        if (!failing_)
            log::ilog_error("Kalvor: %s frame of %zu bytes not decoded: %s", codec_.name, length,
                            av_error_text(rc).c_str());
        failing_ = true;
        return false;
    }
    return true;
}

bool KalvorDecoder::receive_latest() {
    // One frame in, at most one picture out; should a frame yield several
    // (a stream that packs two pictures in one frame), the newest is shown.
    bool got = false;
    while (avcodec_receive_frame(context_, incoming_) == 0) {
        av_frame_unref(picture_);
        av_frame_move_ref(picture_, incoming_);
        got = true;
    }
    if (got) has_picture_ = true;
    return got;
}

int KalvorDecoder::decode_jpeg_planes(const unsigned char* frame, int length) {
    if (codec_.format != KLR_FORMAT_JPEG || color_ != KLR_COLOR_YV12 || !output_ || pitch_ < 0) return kNotTaken;
    const auto layout = frame::layout(color_, width_, height_, static_cast<std::size_t>(pitch_));
    if (!layout || (output_size_ && layout->frame_bytes > output_size_)) return kNotTaken;
    switch (jpeg_.decode(frame, static_cast<std::size_t>(length), *layout, output_)) {
        case JpegPlanes::Result::kWritten: {
            // The decoder's own picture is the one written: a view of the
            // output buffer's planes (nothing owned).
            av_frame_unref(picture_);
            picture_->format = AV_PIX_FMT_YUVJ420P;
            picture_->width = width_;
            picture_->height = height_;
            picture_->color_range = AVCOL_RANGE_JPEG;
            picture_->colorspace = AVCOL_SPC_BT470BG;
            picture_->data[0] = output_;
            picture_->data[1] = output_ + layout->u_offset;
            picture_->data[2] = output_ + layout->v_offset;
            picture_->linesize[0] = static_cast<int>(layout->pitch);
            picture_->linesize[1] = picture_->linesize[2] = static_cast<int>(layout->chroma_pitch);
            has_picture_ = true;
            failing_ = false;
            return KLR_SUCCESS;
        }
        case JpegPlanes::Result::kOtherSize:
            return kNotTaken;  // libavcodec's path tells of the new size
        case JpegPlanes::Result::kNotHandled:
        case JpegPlanes::Result::kBroken:
            return kNotTaken;
    }
    return kNotTaken;
}

bool KalvorDecoder::choose_threads(const unsigned char* frame, int length) {
    const int slices = count_slices(codec_, frame, static_cast<std::size_t>(length), 2);
    // A frame of parameter sets alone tells nothing yet; a stream whose first
    // frames show no slice at all stays on one thread.
    if (slices == 0 && ++frames_without_slices_ < kFramesToFindSlices) return true;
    threads_chosen_ = true;
    if (slices < 2 || has_picture_) return true;
    // No picture has been decoded: the context opens again with a pool, from
    // the same configuration, and nothing of the stream is lost.
    avcodec_free_context(&context_);
    if (open_codec(config_.data(), config_.size(), 0)) return true;
    close_codec();
    return false;
}

bool KalvorDecoder::open_deferred() {
    if (deferred_threads_ < 0) return context_ != nullptr;
    if (deferred_failed_) return false;
    if (!open_codec(config_.data(), config_.size(), deferred_threads_)) {
        if (context_) avcodec_free_context(&context_);
        deferred_failed_ = true;  // said once; every later frame fails the same way
        return false;
    }
    deferred_threads_ = -1;
    return true;
}

int KalvorDecoder::Decode(const unsigned char* frame, int length) {
    if (!ready_ || !frame || length <= 0) return KLR_ERROR;
    if (!threads_chosen_ && !choose_threads(frame, length)) return KLR_ERROR;
    if (const int r = decode_jpeg_planes(frame, length); r != kNotTaken) return r;
    if (!open_deferred()) return KLR_ERROR;
    if (!send(frame, static_cast<std::size_t>(length)) || !receive_latest()) return KLR_ERROR;
    if (picture_->width != width_ || picture_->height != height_) {
        if (!failing_)
            log::ilog_error("Kalvor: %s picture of %dx%d in a stream set up for %dx%d", codec_.name,
                            picture_->width, picture_->height, width_, height_);
        failing_ = true;
        return KLR_UNSUPPORTED_OUTPUT;
    }
    if (!output_ || pitch_ < 0) return KLR_ERROR;
    const auto layout = frame::layout(color_, width_, height_, static_cast<std::size_t>(pitch_));
    if (!layout) {
        log::ilog_error("Kalvor: pitch %d too short for %s lines of %d pixels", pitch_,
                        PictureWriter::name(color_), width_);
        return KLR_ERROR;
    }
    if (output_size_ && layout->frame_bytes > output_size_) {
        log::ilog_error("Kalvor: %zu-byte buffer too small for a %zu-byte picture", output_size_,
                        layout->frame_bytes);
        return KLR_ERROR;
    }
    if (!writer_.write(*picture_, *layout, output_, colour_)) return KLR_ERROR;
    failing_ = false;
    return KLR_SUCCESS;
}

void KalvorDecoder::GetBitmapInfo(BITMAPINFO* info) {
    if (!info) return;
    if (!ready_) {
        std::memset(info, 0, sizeof *info);
        return;
    }
    *info = frame::make_info(color_, width_, height_);
    if (color_ == KLR_COLOR_YUY2 || color_ == KLR_COLOR_YV12) frame::set_colorimetry(*info, colour_);
}

void KalvorDecoder::SetOutputBuffer(void* buffer, int size) {
    output_ = static_cast<std::uint8_t*>(buffer);
    output_size_ = size > 0 ? static_cast<std::size_t>(size) : 0;
}

void KalvorDecoder::SetPitch(int pitch) { pitch_ = pitch; }

void KalvorDecoder::SetInfoCallback(DecoderInfoCallback callback, void* user) {
    info_callback_ = callback;
    info_user_ = user;
}

bool KalvorDecoder::usable() const {
    if (!picture_ || !incoming_) return false;
    // JPEG is libjpeg-turbo's first; libavcodec is asked only when a frame needs it.
    return codec_.format == KLR_FORMAT_JPEG || avcodec_find_decoder(codec_.codec);
}

const AVFrame* KalvorDecoder::native_picture() const { return has_picture_ ? picture_ : nullptr; }

}  // namespace cvn::kalvor
