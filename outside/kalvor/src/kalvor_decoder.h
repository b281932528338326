// The decoder object behind CVN_Kalvor: one libavcodec decoder context set
// up for low delay, the picture size learnt from the configuration, and the
// writer that puts each picture into the caller's buffer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <kalvor.h>

#include "codec_table.h"
#include "jpeg_planes.h"
#include "picture_writer.h"

extern "C" {
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct AVBufferRef;
}

namespace cvn::kalvor {

class KalvorDecoder final : public CVN_Kalvor {
public:
    explicit KalvorDecoder(const CodecRow& codec);
    ~KalvorDecoder() override;
    KalvorDecoder(const KalvorDecoder&) = delete;
    KalvorDecoder& operator=(const KalvorDecoder&) = delete;

    void SetOutputBuffer(void* buffer, int size) override;
    int Initialize(const unsigned char* config, int length, KalvorColorEnum color, int padding,
                   int reserved) override;
    int Decode(const unsigned char* frame, int length) override;
    void GetBitmapInfo(BITMAPINFO* info) override;
    void Reserved() override {}
    void SetPitch(int pitch) override;
    void SetInfoCallback(DecoderInfoCallback callback, void* user) override;

    // False when libavcodec lacks the decoder or memory ran out.
    bool usable() const;

    // The last picture decoded, in the decoder's own pixel format (null
    // before the first); what the output buffer was written from. For JPEG
    // decoded straight into YV12 it is a view of the output buffer's planes
    // (4:2:0 at full range), valid while that buffer is.
    const AVFrame* native_picture() const;

private:
    // threads: libavcodec's thread_count (0: as many as there are cores).
    bool open_codec(const std::uint8_t* config, std::size_t length, int threads);
    bool open_deferred();
    // Before the first picture of a stream whose pictures may be several
    // slices: slice threads when this frame has more than one slice.
    bool choose_threads(const unsigned char* frame, int length);
    void close_codec();
    bool send(const std::uint8_t* data, std::size_t length);
    bool receive_latest();
    std::string describe(const StreamHeader& header) const;
    // 4:2:0 JPEG into YV12 through libjpeg-turbo, straight into the output
    // buffer; kNotTaken where that path does not serve (another sampling,
    // output, size, or a picture it cannot read), and libavcodec decodes.
    static constexpr int kNotTaken = 1;
    int decode_jpeg_planes(const unsigned char* frame, int length);

    const CodecRow& codec_;
    AVCodecContext* context_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* picture_ = nullptr;   // latest picture
    AVFrame* incoming_ = nullptr;  // receive target
    AVBufferRef* input_ = nullptr; // padded copy of the frame being decoded
    PictureWriter writer_;
    JpegPlanes jpeg_;

    bool ready_ = false;
    bool threads_chosen_ = false;
    // A JPEG stream opens libavcodec's decoder only for a frame that
    // libjpeg-turbo does not take (another output, size or coding), so a
    // view that never needs it never loads libavcodec.
    int deferred_threads_ = -1;  // >= 0: the context is still to be opened with this many threads
    bool deferred_failed_ = false;
    static constexpr int kFramesToFindSlices = 8;
    int frames_without_slices_ = 0;
    // The configuration the context was opened with, to open it again.
    std::vector<std::uint8_t> config_;
    KalvorColorEnum color_ = KLR_COLOR_RGB;
    // The matrix and range YUV output is written in (GetBitmapInfo tells it).
    frame::Colorimetry colour_;
    std::int32_t width_ = 0;
    std::int32_t height_ = 0;
    bool has_picture_ = false;
    bool failing_ = false;  // a failure was logged; the next picture ends the run

    std::uint8_t* output_ = nullptr;
    std::size_t output_size_ = 0;  // 0: unknown
    int pitch_ = 0;

    DecoderInfoCallback info_callback_ = nullptr;
    void* info_user_ = nullptr;
};

}  // namespace cvn::kalvor
