/*
 * Makes short video clips with the ffmpeg command and derives from them what codec tests compare
 * against. A recipe goes through make_clips to a raw stream on disk, which the split functions cut
 * into coded frames and reference_decode turns into pictures with libav; ClipCache runs these
 * steps once per distinct recipe and keeps the results. The last part converts a reference picture
 * to an output format with swscale and cuts an output buffer into planes of the same order and
 * packing. Both sides take their plane geometry from plane_regions, so max_plane_difference can
 * compare them byte by byte.
 */
#include "clips.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdint>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace cvn::testing {
namespace {

struct ClipRow {
    ClipCodec codec;
    const char* name;
    const char* options;  // encoder and its settings
    const char* muxer;
    // reference_decode finds the demuxer by this extension alone, so rows that share one must also
    // share the demuxer, as the two H.263 rows do.
    const char* extension;
    const char* demuxer;  // raw streams are hard to probe: name the demuxer
};

constexpr ClipRow kClipRows[] = {
    {ClipCodec::H264, "h264", "-c:v libx264 -pix_fmt yuv420p", "h264", "h264", "h264"},
    {ClipCodec::H265, "h265", "-c:v libx265 -pix_fmt yuv420p", "hevc", "hevc", "hevc"},
    {ClipCodec::MPEG4, "mpeg4", "-c:v mpeg4", "m4v", "m4v", "m4v"},
    {ClipCodec::H263, "h263", "-c:v h263", "h263", "h263", "h263"},
    {ClipCodec::H263P, "h263p", "-c:v h263p", "h263", "h263", "h263"},
    {ClipCodec::MJPEG, "mjpeg", "-c:v mjpeg -pix_fmt yuvj420p", "mjpeg", "mjpeg", "mjpeg"},
    {ClipCodec::MPEG2, "mpeg2", "-c:v mpeg2video", "mpeg2video", "m2v", "mpegvideo"},
};

// A codec without a row throws, and so do clip_codec_name, make_clips and ClipCache::key, which
// all look it up here.
const ClipRow& row_of(ClipCodec codec) {
    for (const auto& r : kClipRows)
        if (r.codec == codec) return r;
    throw std::invalid_argument("unknown clip codec");
}

const std::uint8_t* bytes(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// Offsets of every 00 00 01 prefix; a zero byte before one (a 4-byte start
// code) is counted as part of it.
struct Unit {
    std::size_t begin;    // first byte of the start code
    std::size_t payload;  // first byte after 00 00 01
};

// For 00 00 00 01 67 the match is at i = 1; the zero before it moves begin to 0, and payload is 4.
// Just one leading zero is taken in, so further zeros stay with the unit before.
std::vector<Unit> units_of(const std::string& s) {
    std::vector<Unit> out;
    const auto* d = bytes(s);
    // At least one byte must follow the prefix, so payload is a valid index for every unit
    // returned. A prefix at the very end of the stream is ignored.
    for (std::size_t i = 0; i + 3 < s.size(); ++i) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            const std::size_t begin = i > 0 && d[i - 1] == 0 ? i - 1 : i;
            out.push_back({begin, i + 3});
            // Together with the loop's own step this passes the three prefix bytes.
            i += 2;
        }
    }
    return out;
}

// Cuts the stream before every unit that `starts_frame` marks; bytes before
// the first unit are dropped.
template <typename StartsFrame>
std::vector<std::string> cut_units(const std::string& s, StartsFrame starts_frame) {
    // The frames are contiguous: joined, they give back the stream from its first start code on. A
    // stream without start codes gives no frames.
    std::vector<std::string> frames;
    const auto units = units_of(s);
    std::size_t frame_begin = std::string::npos;
    for (const auto& u : units) {
        // The predicate is called once per unit in stream order, so it may keep state between
        // calls. The length it gets runs to the end of the stream, not to the end of the unit.
        if (starts_frame(bytes(s) + u.payload, s.size() - u.payload)) {
            if (frame_begin != std::string::npos) frames.push_back(s.substr(frame_begin, u.begin - frame_begin));
            frame_begin = u.begin;
        } else if (frame_begin == std::string::npos) {
            // The first unit opens a frame even when the predicate does not mark it, so leading
            // headers are kept with the first picture.
            frame_begin = u.begin;
        }
    }
    if (frame_begin != std::string::npos) frames.push_back(s.substr(frame_begin));
    return frames;
}

// Access-unit boundaries of H.264 7.4.1.2.3 and H.265 7.4.2.4.4: a unit
// that may only lead an access unit, or the first slice of a picture,
// after the current unit already holds a picture.
template <typename Classify>
std::vector<std::string> split_access_units(const std::string& s, Classify classify) {
    // Units of kinds 1, 1, 2, 3, 2 (two parameter sets, a picture in two slices, the next picture)
    // are cut just before the last one, giving two frames.
    bool have_picture = false;
    return cut_units(s, [&](const std::uint8_t* p, std::size_t n) {
        const int kind = classify(p, n);  // 1 leading non-picture unit, 2 first slice, 3 other slice, 0 other
        bool starts = false;
        if (kind == 1 || kind == 2) starts = have_picture;
        // Cleared before the new unit is counted: after a leading unit opens a frame, the further
        // leading units and the first slice then join it instead of each starting another.
        if (starts) have_picture = false;
        if (kind == 2 || kind == 3) have_picture = true;
        return starts;
    });
}

}  // namespace

const char* clip_codec_name(ClipCodec codec) { return row_of(codec).name; }

std::string make_clip(const TempDir& dir, const ClipRecipe& recipe) { return make_clips(dir, {recipe}).front(); }

std::vector<std::string> make_clips(const TempDir& dir, const std::vector<ClipRecipe>& specs) {
    // Shared by all calls in the process, so two clips never get the same file name, even for
    // equal recipes in one folder.
    static std::atomic<int> serial{0};
    std::vector<std::string> paths;
    // One testsrc2 input per picture size and rate, each as long as its
    // longest clip (ffmpeg keeps reading endless inputs); each output maps its own.
    struct Source {
        std::string picture;
        int frames;
        int rate;
    };
    std::vector<Source> sources;
    // For each recipe, the index of its input in sources, which is also ffmpeg's input number in
    // -map.
    std::vector<std::size_t> source_of;
    for (const auto& recipe : specs) {
        // testsrc2 makes even sizes only; an odd size is cut from the next even one.
        const std::string picture = "testsrc2=size=" + std::to_string((recipe.width + 1) & ~1) + "x" +
                                    std::to_string((recipe.height + 1) & ~1) + ":rate=" + std::to_string(recipe.rate);
        std::size_t input = 0;
        while (input < sources.size() && sources[input].picture != picture) ++input;
        // The picture text holds size and rate, so recipes that differ only in codec or length
        // share an input. Two clips of 320x240 at 25 with 10 and 30 frames give one source of 30
        // frames.
        if (input == sources.size()) sources.push_back({picture, 0, recipe.rate});
        sources[input].frames = std::max(sources[input].frames, recipe.frames);
        source_of.push_back(input);
    }
    std::string inputs;
    for (const auto& src : sources) {
        char duration[32];
        // One frame period more than needed leaves room for the rounding to milliseconds;
        // -frames:v sets the exact count. 30 frames at 25 per second give 31 / 25 = 1.240.
        std::snprintf(duration, sizeof duration, "%.3f", (src.frames + 1.0) / src.rate);
        inputs += " -f lavfi -i " + src.picture + ":duration=" + duration;
    }
    std::string outputs;
    for (std::size_t i = 0; i < specs.size(); ++i) {
        const ClipRecipe& recipe = specs[i];
        const ClipRow& row = row_of(recipe.codec);
        const std::size_t input = source_of[i];
        // Must round as the source size above does: 321 becomes 322 and is then cropped, while 320
        // stays and needs no crop.
        const int source_w = (recipe.width + 1) & ~1;
        const int source_h = (recipe.height + 1) & ~1;
        const std::string path = dir.file("clip" + std::to_string(serial++) + "-" + row.name + "-" +
                                          std::to_string(recipe.width) + "x" + std::to_string(recipe.height) + "." +
                                          row.extension);
        std::string out = " -map " + std::to_string(input) + ":v -frames:v " + std::to_string(recipe.frames) + " " +
                          row.options + " -bf " + std::to_string(recipe.b_frames);
        // x265 prints messages of its own, which ffmpeg's -loglevel does not silence, so they are
        // turned off through its parameters.
        if (recipe.codec == ClipCodec::H265)
            out += " -x265-params log-level=none:info=0:bframes=" + std::to_string(recipe.b_frames);
        if (source_w != recipe.width || source_h != recipe.height) {
            // Cut in RGB: the crop filter rounds to the chroma grid of subsampled formats.
            out += " -vf format=rgb24,crop=" + std::to_string(recipe.width) + ":" + std::to_string(recipe.height) + ":0:0";
        }
        // Placed after the row's settings, so that an option given twice takes the recipe's value.
        if (!recipe.extra.empty()) out += " " + recipe.extra;
        out += std::string(" -f ") + row.muxer + " " + path;
        outputs += out;
        paths.push_back(path);
    }
    // ffmpeg fails without an output, so an empty list must not reach it. ClipCache::prepare
    // relies on this when every clip is already there.
    if (specs.empty()) return paths;
    const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y" + inputs + outputs;
    const auto r = run_command(cmd);
    // All clips come from one command, so one bad recipe fails the whole batch; the message
    // carries the command and its output.
    if (r.status != 0) throw std::runtime_error("ffmpeg failed: " + cmd + "\n" + r.out);
    return paths;
}

std::vector<std::string> split_h264(const std::string& stream) {
    return split_access_units(stream, [](const std::uint8_t* p, std::size_t n) {
        if (n < 2) return 0;
        // The type is the low five bits of the one-byte unit header: 0x67 gives 7, 0x65 gives 5.
        const int type = p[0] & 0x1F;
        // first_mb_in_slice is an Exp-Golomb number right after the header, and zero is coded as a
        // single 1 bit, so the top bit of the second byte tells a picture's first slice.
        if (type == 1 || type == 5) return (p[1] & 0x80) ? 2 : 3;  // first_mb_in_slice == 0
        if (type == 6 || type == 7 || type == 8 || type == 9 || (type >= 14 && type <= 18)) return 1;
        return 0;
    });
}

std::vector<std::string> split_h265(const std::string& stream) {
    return split_access_units(stream, [](const std::uint8_t* p, std::size_t n) {
        // The H.265 unit header takes two bytes, so the slice flag is in the third.
        if (n < 3) return 0;
        // The type sits above the lowest bit of the first byte: 0x40 gives 32, 0x42 gives 33.
        const int type = (p[0] >> 1) & 0x3F;
        if (type < 32) return (p[2] & 0x80) ? 2 : 3;  // first_slice_segment_in_pic_flag
        if ((type >= 32 && type <= 35) || type == 39 || (type >= 41 && type <= 44) || (type >= 48 && type <= 55))
            return 1;
        // This includes type 40, the suffix SEI, which belongs to the picture before it and must
        // not open a new access unit.
        return 0;
    });
}

std::vector<std::string> split_mpeg4(const std::string& stream) {
    // Headers (VOS B0, VO B5 and 00-1F, VOL 20-2F, GOV B3) and the VOP B6
    // each start a frame once the current one holds a VOP.
    bool have_vop = false;
    return cut_units(stream, [&](const std::uint8_t* p, std::size_t n) {
        if (n < 1) return false;
        const std::uint8_t c = p[0];
        const bool header = c <= 0x2F || c == 0xB0 || c == 0xB3 || c == 0xB5;
        // For the codes 20, B6, B6 the cut falls before the second B6, so the first frame holds
        // the VOL header and its VOP. Codes not named here, such as user data B2, stay in the
        // current frame.
        const bool starts = (header || c == 0xB6) && have_vop;
        if (starts) have_vop = false;
        if (c == 0xB6) have_vop = true;
        return starts;
    });
}

std::vector<std::string> split_mpeg2(const std::string& stream) {
    // Sequence header B3, group B8 and picture 00 start a frame once the
    // current one holds a picture.
    bool have_picture = false;
    return cut_units(stream, [&](const std::uint8_t* p, std::size_t n) {
        if (n < 1) return false;
        const std::uint8_t c = p[0];
        // Slices and the extension code B5 never cut. With B3, B5, B8, 00, 01, 00 only the second
        // picture code starts a new frame, since the headers come before any picture.
        const bool starts = (c == 0xB3 || c == 0xB8 || c == 0x00) && have_picture;
        if (starts) have_picture = false;
        if (c == 0x00) have_picture = true;
        return starts;
    });
}

std::vector<std::string> split_h263(const std::string& stream) {
    // Every picture begins with a byte-aligned picture start code: 16 zero
    // bits, then 1 00000 (group-of-blocks start codes carry a non-zero number).
    std::vector<std::string> frames;
    const auto* d = bytes(stream);
    std::size_t begin = std::string::npos;
    for (std::size_t i = 0; i + 2 < stream.size(); ++i) {
        // The low two bits of the third byte already belong to the picture header, so 0x80 to 0x83
        // all match. 0x84 carries group number 1 and does not.
        if (d[i] == 0 && d[i + 1] == 0 && (d[i + 2] & 0xFC) == 0x80) {
            if (begin != std::string::npos) frames.push_back(stream.substr(begin, i - begin));
            begin = i;
            i += 2;
        }
    }
    if (begin != std::string::npos) frames.push_back(stream.substr(begin));
    return frames;
}

// Walks each image segment by segment using the stored lengths, so an end marker inside a segment,
// as in an embedded thumbnail, does not end the image.
std::vector<std::string> split_mjpeg(const std::string& stream) {
    std::vector<std::string> frames;
    const auto* d = bytes(stream);
    const std::size_t n = stream.size();
    std::size_t i = 0;
    while (i + 1 < n) {
        // Bytes between images are skipped until the next start-of-image marker.
        if (!(d[i] == 0xFF && d[i + 1] == 0xD8)) {
            ++i;
            continue;
        }
        const std::size_t begin = i;
        i += 2;
        bool done = false;
        while (!done && i + 1 < n) {
            if (d[i] != 0xFF) break;
            const std::uint8_t m = d[i + 1];
            // A marker may be preceded by any number of FF fill bytes; step over one and look
            // again.
            if (m == 0xFF) { ++i; continue; }
            if (m == 0xD9) { i += 2; done = true; break; }
            if (i + 3 >= n) break;
            // The length is big-endian and counts its own two bytes but not the marker. FF DB 00
            // 43 gives 67, so the next marker is 69 bytes on.
            const std::size_t length = (std::size_t{d[i + 2]} << 8) | d[i + 3];
            i += 2 + length;
            if (m == 0xDA) {
                // Entropy-coded data runs to the next marker that is neither a
                // stuffed zero nor a restart marker.
                while (i + 1 < n && !(d[i] == 0xFF && d[i + 1] != 0 && (d[i + 1] < 0xD0 || d[i + 1] > 0xD7))) ++i;
            }
        }
        // An image that is cut short or has no marker where one is due ends the split: it and all
        // that follows are dropped, and the images before it are kept.
        if (!done) break;
        frames.push_back(stream.substr(begin, i - begin));
    }
    return frames;
}

std::vector<std::string> split_frames(ClipCodec codec, const std::string& stream) {
    switch (codec) {
        case ClipCodec::H264: return split_h264(stream);
        case ClipCodec::H265: return split_h265(stream);
        case ClipCodec::MPEG4: return split_mpeg4(stream);
        case ClipCodec::MPEG2: return split_mpeg2(stream);
        case ClipCodec::H263:
        case ClipCodec::H263P: return split_h263(stream);
        case ClipCodec::MJPEG: return split_mjpeg(stream);
    }
    // Reached only for a value outside the enumeration.
    return {};
}

std::string decoder_config(ClipCodec codec, const std::vector<std::string>& frames) {
    if (frames.empty()) return {};
    const std::string& first = frames.front();
    if (codec == ClipCodec::H264 || codec == ClipCodec::H265) {
        // As a live view keeps them: H.264 an SPS and the PPS units right
        // after it; H.265 a VPS and the SPS, PPS and prefix SEI units right
        // after it. The copy ends at the first other unit.
        const auto units = units_of(first);
        const auto type = [&](const Unit& u) {
            const std::uint8_t b = bytes(first)[u.payload];
            return codec == ClipCodec::H264 ? b & 0x1F : (b >> 1) & 0x3F;
        };
        // Nothing is returned when the frame opens with another unit, an access unit delimiter for
        // example, even if parameter sets follow.
        if (units.empty() || type(units[0]) != (codec == ClipCodec::H264 ? 7 : 32)) return {};
        for (std::size_t i = 1; i < units.size(); ++i) {
            const int t = type(units[i]);
            const bool more = codec == ClipCodec::H264 ? t == 8 : (t == 33 || t == 34 || t == 39);
            // An H.264 frame with unit types 7, 8, 6, 5 gives the 7 and the 8. The cut is at the
            // start code's first byte, so no stray zero is left at the end.
            if (!more) return first.substr(units[0].begin, units[i].begin - units[0].begin);
        }
        return first.substr(units[0].begin);
    }
    if (codec == ClipCodec::MPEG4) {
        for (const auto& u : units_of(first)) {
            const std::uint8_t b = bytes(first)[u.payload];
            // Everything before the first GOV or VOP is configuration; the result is empty if the
            // frame begins with one of them.
            if (b == 0xB3 || b == 0xB6) return first.substr(0, u.begin);
        }
        return first;
    }
    // For H.263, MJPEG and MPEG-2 the whole first frame is returned, picture data included.
    return first;
}

namespace {

// Copies the picture out of the decoder's buffers, which are released after each frame, and drops
// the padding at the end of the rows.
RefPicture copy_picture(const AVFrame& f) {
    RefPicture p;
    p.width = f.width;
    p.height = f.height;
    p.format = f.format;
    p.color_range = f.color_range;
    p.colorspace = f.colorspace;
    const auto* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f.format));
    const int planes = av_pix_fmt_count_planes(static_cast<AVPixelFormat>(f.format));
    for (int i = 0; i < planes; ++i) {
        const int line = av_image_get_linesize(static_cast<AVPixelFormat>(f.format), f.width, i);
        // Chroma rows are rounded up: a 4:2:0 picture of 241 lines has 121 in planes 1 and 2.
        const int lines = (i == 1 || i == 2) ? AV_CEIL_RSHIFT(f.height, desc->log2_chroma_h) : f.height;
        std::string plane(static_cast<std::size_t>(line) * lines, '\0');
        for (int y = 0; y < lines; ++y)
            std::copy_n(f.data[i] + static_cast<std::ptrdiff_t>(y) * f.linesize[i], line,
                        plane.begin() + static_cast<std::ptrdiff_t>(y) * line);
        p.planes.push_back(std::move(plane));
        p.plane_bytes_per_line.push_back(line);
        p.plane_lines.push_back(lines);
    }
    return p;
}

}  // namespace

// Pictures come in display order, while split_frames gives coded order, so with B-frames the same
// index need not mean the same picture.
std::vector<RefPicture> reference_decode(const std::string& path) {
    std::vector<RefPicture> out;
    AVFormatContext* fmt = nullptr;
    const AVInputFormat* demuxer = nullptr;
    const std::string extension = path.substr(path.rfind('.') + 1);
    // With an extension not in the table the demuxer stays null and libav probes the file.
    for (const auto& r : kClipRows)
        if (extension == r.extension) demuxer = av_find_input_format(r.demuxer);
    if (avformat_open_input(&fmt, path.c_str(), demuxer, nullptr) < 0)
        throw std::runtime_error("cannot open " + path);
    AVCodecContext* ctx = nullptr;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    // Works at every stage after opening, because the libav free functions accept pointers that
    // are still null.
    auto cleanup = [&] {
        av_frame_free(&frame);
        av_packet_free(&pkt);
        avcodec_free_context(&ctx);
        avformat_close_input(&fmt);
    };
    const AVCodec* codec = nullptr;
    int stream = -1;
    if (avformat_find_stream_info(fmt, nullptr) >= 0)
        stream = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (stream < 0 || !codec) {
        cleanup();
        throw std::runtime_error("no video stream in " + path);
    }
    ctx = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(ctx, fmt->streams[stream]->codecpar);
    ctx->thread_count = 1;
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
        cleanup();
        throw std::runtime_error("cannot open a decoder for " + path);
    }
    // Run after every packet: a decoder with unread output may refuse the next one. Each picture
    // is copied before the unref gives its buffers back.
    auto drain = [&] {
        while (avcodec_receive_frame(ctx, frame) == 0) {
            out.push_back(copy_picture(*frame));
            av_frame_unref(frame);
        }
    };
    while (av_read_frame(fmt, pkt) >= 0) {
        if (pkt->stream_index == stream) {
            avcodec_send_packet(ctx, pkt);
            drain();
        }
        av_packet_unref(pkt);
    }
    // A null packet flushes the decoder. Without it the pictures held back for reordering would be
    // missing at the end.
    avcodec_send_packet(ctx, nullptr);
    drain();
    cleanup();
    return out;
}

// Holds every recipe field that make_clips uses. A new field that changes the clip must be added
// here, or two different recipes would share one cached clip.
std::string ClipCache::key(const ClipRecipe& recipe) {
    return std::string(clip_codec_name(recipe.codec)) + " " + std::to_string(recipe.width) + "x" +
           std::to_string(recipe.height) + " " + std::to_string(recipe.frames) + "@" + std::to_string(recipe.rate) +
           " bf" + std::to_string(recipe.b_frames) + " " + recipe.extra;
}

void ClipCache::prepare(const std::vector<ClipRecipe>& specs) {
    std::vector<ClipRecipe> missing;
    for (const auto& recipe : specs) {
        // The same recipe may be listed twice; it is encoded once.
        const bool listed = std::any_of(missing.begin(), missing.end(),
                                        [&](const ClipRecipe& m) { return key(m) == key(recipe); });
        if (!clips_.count(key(recipe)) && !listed) missing.push_back(recipe);
    }
    const auto paths = make_clips(dir_, missing);
    // make_clips returns its paths in the order of the recipes, so one index serves both lists.
    for (std::size_t i = 0; i < missing.size(); ++i) {
        DecodedClip c;
        c.path = paths[i];
        c.frames = split_frames(missing[i].codec, read_file(c.path));
        c.config = decoder_config(missing[i].codec, c.frames);
        c.pictures = reference_decode(c.path);
        clips_.emplace(key(missing[i]), std::move(c));
    }
}

// Encodes on demand with one ffmpeg run per missing clip; a prepare call with the whole list
// beforehand does it in a single run. The lookup cannot miss, since prepare either adds the clip
// or throws.
const DecodedClip& ClipCache::get(const ClipRecipe& recipe) {
    prepare({recipe});
    return clips_.at(key(recipe));
}

std::vector<PlaneRegion> plane_regions(const cvn::frame::Layout& l) {
    // Code 5 has three planes in the order Y, V, U. The functions that return planes for this code
    // keep that order.
    if (l.code == 5)
        return {{0, l.pitch, l.row_bytes, static_cast<std::size_t>(l.height)},
                {l.v_offset, l.chroma_pitch, l.chroma_width, l.chroma_height},
                {l.u_offset, l.chroma_pitch, l.chroma_width, l.chroma_height}};
    return {{0, l.pitch, l.row_bytes, static_cast<std::size_t>(l.height)}};
}

// Takes only the picture bytes of each row, so padding between rows does not count in a
// comparison.
std::vector<std::string> output_planes(const std::uint8_t* buffer, const cvn::frame::Layout& layout) {
    std::vector<std::string> out;
    for (const auto& r : plane_regions(layout)) {
        std::string p;
        for (std::size_t y = 0; y < r.rows; ++y)
            p.append(reinterpret_cast<const char*>(buffer + r.offset + y * r.stride), r.bytes_per_row);
        out.push_back(std::move(p));
    }
    return out;
}

namespace {

// Any code not listed becomes 16-bit grey, so unknown codes have to be turned away earlier, as
// swscale_output_planes does through the layout.
AVPixelFormat av_format_of(std::uint32_t code) {
    switch (code) {
        case 0: case 1: return AV_PIX_FMT_BGR24;
        case 2: case 3: return AV_PIX_FMT_BGR0;
        case 4: return AV_PIX_FMT_YUYV422;
        case 5: return AV_PIX_FMT_YUV420P;
        default: return AV_PIX_FMT_GRAY16LE;
    }
}

// The YUVJ formats mean full range by themselves, whatever the range field says.
bool full_range(const RefPicture& p) {
    return p.color_range == AVCOL_RANGE_JPEG || p.format == AV_PIX_FMT_YUVJ420P ||
           p.format == AV_PIX_FMT_YUVJ422P || p.format == AV_PIX_FMT_YUVJ444P;
}

}  // namespace

std::vector<std::string> swscale_output_planes(const RefPicture& p, std::uint32_t code, int colorspace) {
    const auto layout = cvn::frame::layout(code, p.width, p.height);
    // An empty result also stands for a failed swscale setup below.
    if (!layout) return {};
    // The JPEG formats are the plain ones at full range. The ranges must be
    // set before the context is initialised: set later, they do not reach
    // the plain-copy routine chosen at initialisation.
    AVPixelFormat from = static_cast<AVPixelFormat>(p.format);
    if (from == AV_PIX_FMT_YUVJ420P) from = AV_PIX_FMT_YUV420P;
    if (from == AV_PIX_FMT_YUVJ422P) from = AV_PIX_FMT_YUV422P;
    if (from == AV_PIX_FMT_YUVJ444P) from = AV_PIX_FMT_YUV444P;
    // RGB and grey take the whole range; YUY2 and YV12 the picture's own
    // (the decoder reports it with the frame format).
    const bool dst_full = (code != 4 && code != 5) || full_range(p);
    SwsContext* sws = sws_alloc_context();
    if (!sws) return {};
    const std::pair<const char*, std::int64_t> options[] = {
        {"srcw", p.width},  {"srch", p.height}, {"src_format", from}, {"dstw", p.width},
        {"dsth", p.height}, {"dst_format", av_format_of(code)}, {"sws_flags", SWS_BILINEAR},
        {"src_range", full_range(p) ? 1 : 0}, {"dst_range", dst_full ? 1 : 0},
    };
    for (const auto& [name, value] : options) av_opt_set_int(sws, name, value, 0);
    if (sws_init_context(sws, nullptr, nullptr) < 0) {
        sws_freeContext(sws);
        return {};
    }
    // The last three values are brightness, contrast and saturation in 16.16 fixed point: 0 and
    // twice 1.0, which leave the picture unchanged. The ranges must agree with those in the
    // options.
    sws_setColorspaceDetails(sws, sws_getCoefficients(colorspace), full_range(p) ? 1 : 0,
                             sws_getCoefficients(colorspace), dst_full ? 1 : 0, 0, 1 << 16, 1 << 16);
    const auto regions = plane_regions(*layout);
    std::vector<std::string> planes;
    for (const auto& r : regions) planes.emplace_back(r.bytes_per_row * r.rows, '\0');
    const std::uint8_t* src[4] = {};
    int src_stride[4] = {};
    for (std::size_t i = 0; i < p.planes.size() && i < 4; ++i) {
        src[i] = reinterpret_cast<const std::uint8_t*>(p.planes[i].data());
        src_stride[i] = p.plane_bytes_per_line[i];
    }
    std::uint8_t* dst[4] = {};
    int dst_stride[4] = {};
    for (std::size_t i = 0; i < regions.size(); ++i) {
        dst[i] = reinterpret_cast<std::uint8_t*>(planes[i].data());
        // The planes are packed, so the stride is the row length itself.
        dst_stride[i] = static_cast<int>(regions[i].bytes_per_row);
    }
    // Only the pointers are swapped; the returned list stays Y, V, U. The strides need no swap,
    // because both chroma planes have the same row length.
    if (code == 5) std::swap(dst[1], dst[2]);  // libav's order is U, V
    sws_scale(sws, src, src_stride, 0, p.height, dst, dst_stride);
    sws_freeContext(sws);
    return planes;
}

std::vector<std::string> reference_output_planes(const RefPicture& p, std::uint32_t code) {
    // A 4:2:0 picture needs no conversion for code 5, so its planes are passed on exactly and only
    // reordered from Y, U, V to Y, V, U.
    if (code == 5 && (p.format == AV_PIX_FMT_YUV420P || p.format == AV_PIX_FMT_YUVJ420P) && p.planes.size() == 3)
        return {p.planes[0], p.planes[2], p.planes[1]};
    return swscale_output_planes(p, code, p.colorspace);
}

// A different number or size of planes gives 1048576, far above the largest byte difference of
// 255, so it exceeds any byte tolerance. Two empty lists give 0.
int max_plane_difference(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a.size() != b.size()) return 1 << 20;
    int worst = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].size() != b[i].size()) return 1 << 20;
        if (a[i] == b[i]) continue;
        // The bytes are compared as unsigned: with a signed char, FF and 01 would differ by 2
        // instead of 254.
        for (std::size_t j = 0; j < a[i].size(); ++j)
            worst = std::max(worst, std::abs(static_cast<std::uint8_t>(a[i][j]) - static_cast<std::uint8_t>(b[i][j])));
    }
    return worst;
}

// Decodes with the ffmpeg program instead of this file's libav and swscale calls. Width and height
// must be positive and those of the clip, as the raw output has no headers to cut it by.
std::vector<std::string> ffmpeg_bgr24(const std::string& clip, int width, int height) {
    TempDir dir;
    const std::string out = dir.file("bgr24.raw");
    const auto r = run_command("ffmpeg -nostdin -v error -i " + clip + " -f rawvideo -pix_fmt bgr24 " + out);
    if (r.status != 0) throw std::runtime_error("ffmpeg cannot decode " + clip + ": " + r.out);
    const std::string all = read_file(out);
    // Raw BGR24 has no row padding: 320x240 takes 230400 bytes per picture. An incomplete picture
    // at the end is dropped.
    const std::size_t n = static_cast<std::size_t>(width) * height * 3;
    std::vector<std::string> pictures;
    for (std::size_t at = 0; at + n <= all.size(); at += n) pictures.push_back(all.substr(at, n));
    return pictures;
}

}  // namespace cvn::testing
