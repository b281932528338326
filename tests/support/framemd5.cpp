/*
 * Turns compressed packets, a saved listing or a media file into lists of per-picture MD5 strings
 * that can be compared entry by entry. Packets go through libavcodec in this process, and each
 * picture is hashed from a tightly packed copy. Listings, whether read from disk or from the
 * ffmpeg command's output, share one parser that keeps the last column.
 */
#include "framemd5.h"

#include "testsupport.h"

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/md5.h>
}

namespace cvn::testing {

namespace {
struct CodecContextFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};

// Alignment 1 drops the line padding, so linesize does not affect the hash: a 176x144 yuv420p
// picture packs to 176 * 144 * 3 / 2 = 38016 bytes. The caller's scratch buffer is reused between
// pictures. A frame without a valid size gives an empty string, which still takes its place in the
// list.
std::string picture_md5(const AVFrame* f, std::vector<std::uint8_t>& scratch) {
    const auto format = static_cast<AVPixelFormat>(f->format);
    const int size = av_image_get_buffer_size(format, f->width, f->height, 1);
    if (size <= 0) return {};
    scratch.resize(static_cast<std::size_t>(size));
    av_image_copy_to_buffer(scratch.data(), size, f->data, f->linesize, format, f->width, f->height, 1);
    std::uint8_t digest[16];
    av_md5_sum(digest, scratch.data(), size);
    char hex[33];
    // Each write ends in a terminator that the next one overwrites; the last starts at 30 and ends
    // at index 32, hence 33 bytes.
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return hex;
}

std::vector<std::string> hashes_of(std::istream& in) {
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        const auto comma = line.rfind(',');
        if (comma == std::string::npos) continue;
        std::string h = line.substr(comma + 1);
        while (!h.empty() && (h.front() == ' ')) h.erase(h.begin());
        while (!h.empty() && (h.back() == ' ' || h.back() == '\r')) h.pop_back();
        out.push_back(h);
    }
    return out;
}
}  // namespace

DecodedFrames decode_framemd5(const std::string& codec, const std::vector<std::string>& packets, bool chunks) {
    DecodedFrames result;
    const AVCodec* decoder = avcodec_find_decoder_by_name(codec.c_str());
    // -1 means that decoding never started, while refused packets count up from 0.
    if (!decoder) {
        result.errors = -1;
        return result;
    }
    std::unique_ptr<AVCodecContext, CodecContextFree> ctx(avcodec_alloc_context3(decoder));
    ctx->flags |= AV_CODEC_FLAG_BITEXACT;
    ctx->idct_algo = FF_IDCT_SIMPLE;
    ctx->thread_count = 1;
    if (chunks) ctx->flags2 |= AV_CODEC_FLAG2_CHUNKS;
    if (avcodec_open2(ctx.get(), decoder, nullptr) < 0) {
        result.errors = -1;
        return result;
    }
    std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
    std::unique_ptr<AVPacket, PacketFree> pkt(av_packet_alloc());
    std::vector<std::uint8_t> scratch;
    // Takes out every picture that is ready after each packet, because a decoder with pending
    // output may refuse further input.
    auto drain = [&] {
        while (avcodec_receive_frame(ctx.get(), frame.get()) == 0) {
            result.md5.push_back(picture_md5(frame.get(), scratch));
            result.width = frame->width;
            result.height = frame->height;
            av_frame_unref(frame.get());
        }
    };
    for (const auto& bytes : packets) {
        if (av_new_packet(pkt.get(), static_cast<int>(bytes.size())) < 0) {
            ++result.errors;
            continue;
        }
        std::copy(bytes.begin(), bytes.end(), pkt->data);
        if (avcodec_send_packet(ctx.get(), pkt.get()) < 0) ++result.errors;
        av_packet_unref(pkt.get());
        drain();
    }
    // A null packet starts the flush, which releases pictures held back for reordering.
    avcodec_send_packet(ctx.get(), nullptr);
    drain();
    return result;
}

std::vector<std::string> read_framemd5(const std::string& path) {
    std::ifstream in(path);
    return hashes_of(in);
}

std::vector<std::string> ffmpeg_framemd5(const std::string& path) {
    // Passthrough keeps ffmpeg from duplicating or dropping pictures to fit a frame rate.
    const auto r = run_command("ffmpeg -hide_banner -loglevel error -flags +bitexact -idct simple -i '" + path +
                               "' -fps_mode passthrough -f framemd5 - 2>/dev/null");
    std::istringstream in(r.out);
    return hashes_of(in);
}

}  // namespace cvn::testing
