// tessel-record: writes a recording from a raw elementary stream file or an
// RTSP URL, with optional audio segments, event texts and a watermark.
// kUsage below is what --help prints.
//
// A live stream is received as RTP interleaved on the RTSP connection (TCP);
// a camera that refuses that transport (461 Unsupported transport, or 400
// Bad Request and other 4xx answers some cameras give instead) is asked
// again for RTP over UDP, and the recorder says which one it uses.
// --transport keeps it to one. URLs in its messages leave out their user
// name and password, and mask a password given in the query.
//
// The player decodes frame n as picture n, so streams with B-frames (pictures
// out of display order) are refused.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

#include <scope_exit.h>
#include <urltext.h>

#include "tamsek.h"
#include "tessel_writer.h"

using namespace cvn::tessel;

namespace {

std::atomic<bool> g_stop{false};

void on_signal(int) { g_stop = true; }

struct Options {
    std::string input, output, format, name;
    int fps = 25;
    std::optional<long long> start_ms;
    long long frames = -1;
    double duration = -1;
    int timeout = 10;
    std::string transport;  // empty: TCP, then UDP when TCP is refused
    struct Audio {
        std::string file;
        long long offset_ms = 0;
    };
    std::vector<Audio> audio;
    std::string audio_codec = "g711u";
    bool audio_lsb_first = false;
    struct Event {
        long long offset_ms;
        std::string text;
    };
    std::vector<Event> events;
    bool watermark = false;
    std::string password;  // never printed
};

constexpr const char* kUsage =
    "usage: tessel-record -i INPUT -o NAME.dsc [options]\n"
    "  -i INPUT            raw stream file (H.264, H.265, MPEG-4, H.263, MJPEG) or rtsp:// URL\n"
    "  -o NAME.dsc         the recording's description; its sibling files go beside it\n"
    "  --format F          demuxer of a raw file when the name does not tell (h264, hevc, m4v, h263, mjpeg)\n"
    "  --fps N             frame rate of a raw file, which dates its frames (default 25)\n"
    "  --name TEXT         the recording's name (default: the output's stem)\n"
    "  --start-ms MS       date of the first frame, milliseconds since 1970 UTC (default: now)\n"
    "  --frames N          stop after N frames\n"
    "  --duration S        stop after S seconds: of a raw file's stream time, of a live stream's\n"
    "                      wall-clock time from its first packet (audio or video)\n"
    "  --timeout S         end a live recording when its video sends nothing for S seconds\n"
    "                      (default 10), whatever other streams of the camera still send\n"
    "  --transport T       tcp or udp: RTP of a live stream over that transport only (default:\n"
    "                      interleaved TCP, UDP when the camera refuses the TCP SETUP)\n"
    "  --audio FILE[@MS]   an audio segment starting MS after the first frame (repeatable): a\n"
    "                      16-bit PCM WAV, encoded to --audio-codec, or a raw file of its codes\n"
    "  --audio-codec C     g711u (default), g726-16, g726-24, g726-32, g726-40, pcm\n"
    "  --audio-lsb-first   pack G.726 codes first code in the least significant bits (RFC 3551)\n"
    "  --event MS:TEXT     an event text MS after the first frame (repeatable)\n"
    "  --watermark         sign every frame with the Tamsek keyed check value, under the\n"
    "                      password of --watermark-password P or of the environment's\n"
    "                      TESSEL_WATERMARK_PASSWORD (the environment keeps it out of ps);\n"
    "                      there is no built-in password, so --watermark alone is refused\n"
    "  -h, --help          this text\n"
    "A live recording runs until --duration or --frames is reached, or until SIGINT or\n"
    "SIGTERM; a stream the camera ends before that is a lost stream: the frames received\n"
    "are kept, and the recorder says when the stream ended.\n"
    "Exit status: 0 a whole recording; 1 a bad command line; 2 the input cannot be read or\n"
    "is refused; 3 the recording is not whole: it cannot be written, or the live stream was\n"
    "lost before its end.\n";

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr, "tessel-record: %s\n%s", why, kUsage);
    std::exit(1);
}

long long to_ll(const std::string& s, const char* what) {
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(s.c_str(), &end, 10);
    if (s.empty() || *end || errno) usage((std::string("bad number for ") + what + ": " + s).c_str());
    return v;
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage((a + " needs a value").c_str());
            return argv[++i];
        };
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        }
        if (a == "-i") o.input = value();
        else if (a == "-o") o.output = value();
        else if (a == "--format") o.format = value();
        else if (a == "--fps") o.fps = static_cast<int>(to_ll(value(), "--fps"));
        else if (a == "--name") o.name = value();
        else if (a == "--start-ms") o.start_ms = to_ll(value(), "--start-ms");
        else if (a == "--frames") o.frames = to_ll(value(), "--frames");
        else if (a == "--duration") o.duration = static_cast<double>(to_ll(value(), "--duration"));
        else if (a == "--timeout") o.timeout = static_cast<int>(to_ll(value(), "--timeout"));
        else if (a == "--transport") {
            o.transport = value();
            if (o.transport != "tcp" && o.transport != "udp") usage("--transport takes tcp or udp");
        }
        else if (a == "--audio") {
            std::string v = value();
            Options::Audio au;
            const auto at = v.rfind('@');
            if (at != std::string::npos) {
                au.offset_ms = to_ll(v.substr(at + 1), "--audio offset");
                v.resize(at);
            }
            au.file = v;
            o.audio.push_back(au);
        } else if (a == "--audio-codec") o.audio_codec = value();
        else if (a == "--audio-lsb-first") o.audio_lsb_first = true;
        else if (a == "--event") {
            const std::string v = value();
            const auto colon = v.find(':');
            if (colon == std::string::npos) usage("--event takes MS:TEXT");
            o.events.push_back({to_ll(v.substr(0, colon), "--event offset"), v.substr(colon + 1)});
        } else if (a == "--watermark") o.watermark = true;
        else if (a == "--watermark-password") o.password = value();
        else usage(("unknown option " + a).c_str());
    }
    if (o.input.empty() || o.output.empty()) usage("-i and -o are required");
    if (o.fps <= 0 || o.fps > 1000) usage("--fps must lie in 1..1000");
    if (!o.password.empty() && !o.watermark) usage("--watermark-password is only used with --watermark");
    if (o.watermark && o.password.empty()) {
        if (const char* env = std::getenv("TESSEL_WATERMARK_PASSWORD")) o.password = env;
        if (o.password.empty())
            usage("--watermark needs a password: --watermark-password P or TESSEL_WATERMARK_PASSWORD");
    }
    return o;
}

std::string av_error(int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, buf, sizeof buf);
    return buf;
}

struct VideoCodecRow {
    AVCodecID id;
    std::uint8_t codec;
};
constexpr VideoCodecRow kVideoCodecs[] = {
    {AV_CODEC_ID_H264, TSL_VC_H264}, {AV_CODEC_ID_HEVC, TSL_VC_H265}, {AV_CODEC_ID_MPEG4, TSL_VC_MPEG4},
    {AV_CODEC_ID_H263, TSL_VC_H263}, {AV_CODEC_ID_MJPEG, TSL_VC_JPEG},
};

// Annex B units of a buffer: [begin of start code, end of unit) and the
// offset of the unit's first byte.
struct Unit {
    std::size_t begin, payload, end;
};
std::vector<Unit> units_of(const std::uint8_t* d, std::size_t n) {
    std::vector<Unit> out;
    for (std::size_t i = 0; i + 3 <= n; ++i) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            const std::size_t begin = i > 0 && d[i - 1] == 0 ? i - 1 : i;
            if (!out.empty()) out.back().end = begin;
            out.push_back({begin, i + 3, n});
            i += 2;
        }
    }
    return out;
}

bool is_annex_b(const std::uint8_t* d, std::size_t n) {
    return n >= 4 && d[0] == 0 && d[1] == 0 && (d[2] == 1 || (d[2] == 0 && d[3] == 1));
}

// The decoder configuration of a stream: parameter sets (H.264 SPS/PPS,
// H.265 VPS/SPS/PPS/prefix SEI) or MPEG-4's headers before the first group
// of VOPs or VOP, from the demuxer's extradata when it is in start-code form,
// else from the first key frame. JPEG and H.263 set up from frame 1.
std::vector<std::uint8_t> decoder_config(AVCodecID id, const AVCodecParameters* par, const std::uint8_t* key,
                                         std::size_t key_len) {
    std::vector<std::uint8_t> out;
    const bool use_extradata = par->extradata_size > 0 && is_annex_b(par->extradata, par->extradata_size);
    const std::uint8_t* src = use_extradata ? par->extradata : key;
    const std::size_t n = use_extradata ? static_cast<std::size_t>(par->extradata_size) : key_len;
    if (id == AV_CODEC_ID_H264 || id == AV_CODEC_ID_HEVC) {
        for (const Unit& u : units_of(src, n)) {
            if (u.payload >= u.end) continue;
            const int type = id == AV_CODEC_ID_H264 ? (src[u.payload] & 0x1F) : ((src[u.payload] >> 1) & 0x3F);
            const bool keep = id == AV_CODEC_ID_H264 ? (type == 7 || type == 8) : (type >= 32 && type <= 34) || type == 39;
            if (keep) out.insert(out.end(), src + u.begin, src + u.end);
        }
    } else if (id == AV_CODEC_ID_MPEG4) {
        for (const Unit& u : units_of(src, n)) {
            if (u.payload < n && (src[u.payload] == 0xB3 || src[u.payload] == 0xB6)) {
                out.assign(src, src + u.begin);
                return out;
            }
        }
        if (use_extradata) out.assign(src, src + n);
    }
    return out;
}

// Whether an Annex B access unit holds a picture a decoder can start at: an
// IDR slice (H.264 NAL type 5) or an IRAP picture (H.265 types 16 to 23).
// The demuxer's key flag is not to be trusted on live RTSP streams: it was
// seen set on the P pictures that follow a camera's first IDR picture.
bool annexb_has_key_picture(const std::uint8_t* d, std::size_t n, bool hevc) {
    for (std::size_t i = 0; i + 3 < n; ++i) {
        if (d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 1) continue;
        const std::uint8_t h = d[i + 3];
        if (hevc) {
            const int t = (h >> 1) & 0x3F;
            if (t >= 16 && t <= 23) return true;
        } else if ((h & 0x1F) == 5) {
            return true;
        }
        i += 2;
    }
    return false;
}

// Where an Annex B packet of a live stream lies in its picture. A picture
// sent as several slices reaches the demuxer as several packets (each may
// carry the parameter sets again): a packet whose first slice is not the
// picture's first continues the picture before it. The first slice has first_mb_in_slice 0 (H.264
// 7.3.3: ue(v) 0 is the single bit 1) or first_slice_segment_in_pic_flag 1
// (H.265 7.3.6.1), the first bit after the NAL unit header either way.
struct AnnexBFacts {
    bool continues = false;  // opens with a later slice of a picture
    bool has_slice = false;  // holds a slice at all
};
AnnexBFacts annexb_facts(const std::uint8_t* d, std::size_t n, bool hevc) {
    AnnexBFacts f;
    bool first = true;
    const std::size_t header = hevc ? 2 : 1;
    for (std::size_t i = 0; i + 3 < n; ++i) {
        if (d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 1) continue;
        const std::size_t at = i + 3;
        const int type = hevc ? (d[at] >> 1) & 0x3F : d[at] & 0x1F;
        const bool slice = hevc ? type <= 31 : type >= 1 && type <= 5;
        if (slice && at + header < n && first) {
            f.has_slice = true;
            f.continues = (d[at + header] & 0x80) == 0;
            first = false;
        }
        i += 2;
    }
    return f;
}

// H.263 5.1.3: PTYPE follows the 22-bit picture start code and the 8-bit
// temporal reference; its bit 9 is the picture coding type (0 INTRA). With
// source format 7 the extended PLUSPTYPE (5.1.4) follows: a 3-bit UFEP,
// the 18-bit optional part when UFEP is 1, then the picture type code
// (000 I-picture). libavcodec's H.263 parser marks no key frames itself.
bool h263_is_intra(const std::uint8_t* d, std::size_t n) {
    auto bit = [&](std::size_t i) { return i / 8 < n ? (d[i / 8] >> (7 - i % 8)) & 1 : -1; };
    auto bits = [&](std::size_t from, int count) {
        int v = 0;
        for (int k = 0; k < count; ++k) {
            const int b = bit(from + static_cast<std::size_t>(k));
            if (b < 0) return -1;
            v = v << 1 | b;
        }
        return v;
    };
    if (bits(0, 22) != 0x20) return false;
    const int format = bits(35, 3);
    if (format != 7) return bit(38) == 0;
    const int ufep = bits(38, 3);
    const std::size_t mpptype = ufep == 1 ? 41 + 18 : 41;
    return bits(mpptype, 3) == 0;
}

FileTime now_filetime() {
    return cvn::kUnixEpochFileTime +
           std::chrono::duration_cast<cvn::FileTimeDuration>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct AudioCodecRow {
    const char* name;
    AVCodecID encoder;   // AV_CODEC_ID_NONE: raw PCM copied
    AVCodecID lsb_encoder;
    int bit_rate;
    std::uint16_t format;  // AudioFormat without the bit order flag
};
constexpr AudioCodecRow kAudioCodecs[] = {
    {"g711u", AV_CODEC_ID_PCM_MULAW, AV_CODEC_ID_PCM_MULAW, 64000, TSL_AC_CODES8},
    {"g726-16", AV_CODEC_ID_ADPCM_G726, AV_CODEC_ID_ADPCM_G726LE, 16000, TSL_AC_CODES2},
    {"g726-24", AV_CODEC_ID_ADPCM_G726, AV_CODEC_ID_ADPCM_G726LE, 24000, TSL_AC_CODES3},
    {"g726-32", AV_CODEC_ID_ADPCM_G726, AV_CODEC_ID_ADPCM_G726LE, 32000, TSL_AC_CODES4},
    {"g726-40", AV_CODEC_ID_ADPCM_G726, AV_CODEC_ID_ADPCM_G726LE, 40000, TSL_AC_CODES5},
    {"pcm", AV_CODEC_ID_NONE, AV_CODEC_ID_NONE, 0, TSL_AC_PCM},
};

int pcm_rate_code(int rate) {
    static constexpr int kRates[] = {8000, 16000, 32000, 11025, 22050, 44100};
    for (int i = 0; i < 6; ++i)
        if (kRates[i] == rate) return i;
    return -1;
}

// Samples of a 16-bit PCM WAV file, interleaved; false with a message
// when the file is not one.
bool read_wav(const std::string& path, std::vector<std::int16_t>& samples, int& rate, int& channels) {
    AVFormatContext* fmt = nullptr;
    int err = avformat_open_input(&fmt, path.c_str(), nullptr, nullptr);
    if (err < 0) {
        std::fprintf(stderr, "tessel-record: cannot open audio %s: %s\n", path.c_str(), av_error(err).c_str());
        return false;
    }
    bool ok = avformat_find_stream_info(fmt, nullptr) >= 0 && fmt->nb_streams >= 1 &&
              fmt->streams[0]->codecpar->codec_id == AV_CODEC_ID_PCM_S16LE;
    if (!ok) {
        std::fprintf(stderr, "tessel-record: %s is not a 16-bit PCM WAV file\n", path.c_str());
    } else {
        rate = fmt->streams[0]->codecpar->sample_rate;
        channels = fmt->streams[0]->codecpar->ch_layout.nb_channels;
        AVPacket* pkt = av_packet_alloc();
        while (av_read_frame(fmt, pkt) >= 0) {
            if (pkt->stream_index == 0) {
                const auto* s = reinterpret_cast<const std::int16_t*>(pkt->data);
                samples.insert(samples.end(), s, s + pkt->size / 2);
            }
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
    }
    avformat_close_input(&fmt);
    return ok;
}

// Encodes mono 8 kHz samples with a libavcodec encoder into its code bytes.
bool encode_codes(AVCodecID id, int bit_rate, const std::vector<std::int16_t>& samples, std::vector<std::uint8_t>& out) {
    const AVCodec* codec = avcodec_find_encoder(id);
    AVCodecContext* ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!ctx) return false;
    ctx->sample_rate = 8000;
    ctx->bit_rate = bit_rate;
    ctx->sample_fmt = AV_SAMPLE_FMT_S16;
    av_channel_layout_default(&ctx->ch_layout, 1);
    ctx->time_base = {1, 8000};
    bool ok = avcodec_open2(ctx, codec, nullptr) >= 0;
    AVFrame* frame = av_frame_alloc();
    AVPacket* pkt = av_packet_alloc();
    const int chunk = ctx->frame_size > 0 ? ctx->frame_size : 1024;
    auto drain = [&] {
        while (avcodec_receive_packet(ctx, pkt) >= 0) {
            out.insert(out.end(), pkt->data, pkt->data + pkt->size);
            av_packet_unref(pkt);
        }
    };
    for (std::size_t at = 0; ok && at < samples.size(); at += static_cast<std::size_t>(chunk)) {
        const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(chunk), samples.size() - at));
        frame->nb_samples = n;
        frame->format = AV_SAMPLE_FMT_S16;
        av_channel_layout_default(&frame->ch_layout, 1);
        frame->sample_rate = 8000;
        ok = av_frame_get_buffer(frame, 0) >= 0;
        if (!ok) break;
        std::memcpy(frame->data[0], samples.data() + at, static_cast<std::size_t>(n) * 2);
        ok = avcodec_send_frame(ctx, frame) >= 0;
        av_frame_unref(frame);
        drain();
    }
    if (ok) {
        avcodec_send_frame(ctx, nullptr);
        drain();
    }
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    return ok;
}

// The code bytes of one audio segment in the recording's format.
bool audio_codes(const Options& o, const AudioCodecRow& row, const Options::Audio& a, std::uint16_t& format,
                 std::vector<std::uint8_t>& codes) {
    const bool wav = a.file.size() > 4 && (a.file.substr(a.file.size() - 4) == ".wav" ||
                                           a.file.substr(a.file.size() - 4) == ".WAV");
    format = row.format | (o.audio_lsb_first || row.format == TSL_AC_CODES8 ? 0 : TSL_AF_MSB_FIRST);
    if (!wav) {
        if (row.format == TSL_AC_PCM) {
            std::fprintf(stderr, "tessel-record: raw PCM audio comes from a WAV file (rate and channels)\n");
            return false;
        }
        std::FILE* f = std::fopen(a.file.c_str(), "rb");
        if (!f) {
            std::fprintf(stderr, "tessel-record: cannot open audio %s\n", a.file.c_str());
            return false;
        }
        std::uint8_t buf[65536];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) codes.insert(codes.end(), buf, buf + n);
        std::fclose(f);
        return true;
    }
    std::vector<std::int16_t> samples;
    int rate = 0, channels = 0;
    if (!read_wav(a.file, samples, rate, channels)) return false;
    if (row.format == TSL_AC_PCM) {
        const int code = pcm_rate_code(rate);
        if (code < 0 || channels < 1 || channels > 4) {
            std::fprintf(stderr, "tessel-record: %s: %d Hz, %d channels cannot be described\n", a.file.c_str(), rate,
                         channels);
            return false;
        }
        format = static_cast<std::uint16_t>(TSL_AC_PCM | (1 << 9) | ((channels - 1) << 11) | (code << 13));
        const auto* p = reinterpret_cast<const std::uint8_t*>(samples.data());
        codes.assign(p, p + samples.size() * 2);
        return true;
    }
    if (rate != 8000 || channels != 1) {
        std::fprintf(stderr, "tessel-record: %s: G.711 and G.726 need 8000 Hz mono, not %d Hz %d channels\n",
                     a.file.c_str(), rate, channels);
        return false;
    }
    if (!encode_codes(o.audio_lsb_first ? row.lsb_encoder : row.encoder, row.bit_rate, samples, codes)) {
        std::fprintf(stderr, "tessel-record: encoding %s as %s failed\n", a.file.c_str(), row.name);
        return false;
    }
    return true;
}

// Raw streams are hard to probe: the file name's extension names the demuxer.
struct ExtensionRow {
    const char* extension;
    const char* demuxer;
};
constexpr ExtensionRow kExtensions[] = {
    {".h264", "h264"}, {".264", "h264"},  {".hevc", "hevc"},   {".h265", "hevc"}, {".265", "hevc"},
    {".m4v", "m4v"},   {".h263", "h263"}, {".mjpeg", "mjpeg"}, {".mjpg", "mjpeg"},
};

const char* demuxer_of(const std::string& path) {
    for (const auto& row : kExtensions) {
        const std::size_t n = std::strlen(row.extension);
        if (path.size() > n && path.compare(path.size() - n, n, row.extension) == 0) return row.demuxer;
    }
    return nullptr;
}

// The answers to the SETUP for interleaved TCP after which a camera is
// asked again for UDP, as libavformat reports them on the only transport it
// was given: 461 Unsupported transport (EPROTONOSUPPORT), and 400 Bad Request
// or another 4xx that cameras without 461 give instead. 401, 403 and 404
// are left out: they answer the credentials or the path, which UDP would
// get again (and a second refused login counts against a camera account
// that locks). Null for any other result.
const char* tcp_refusal(int err) {
    if (err == AVERROR(EPROTONOSUPPORT)) return "461 Unsupported transport";
    if (err == AVERROR_HTTP_BAD_REQUEST) return "400 Bad Request";
    if (err == AVERROR_HTTP_OTHER_4XX) return "a 4xx answer";
    return nullptr;
}

// When libavformat's read is interrupted it flushes its parser and hands
// over what it holds of the picture still arriving (an access unit
// delimiter alone, or a picture short of its later slices) as if it were
// whole: `fired` tells such a packet from one the parser ended itself.
//
// A live recording ends when its video has sent nothing for --timeout
// seconds (`deadline`, renewed by video packets only: a camera's audio goes
// on when its video stalls) and at the end of --duration (`end`); either
// also breaks off a read that waits.
//
// Until the stream information is read (`armed`), only a stop breaks off a
// read. libavformat's reader of RTP interleaved on the RTSP connection
// loses its framing when a read is broken off inside a packet: the next
// read takes the rest of that packet for an RTSP message and ends the
// stream as if the camera had. A loaded machine can take longer than the
// time-out to open the stream and read its information while the video
// flows; a camera that does not answer is ended by libavformat's socket
// time-out meanwhile.
struct ReadWatch {
    using Clock = std::chrono::steady_clock;
    Clock::time_point deadline;
    Clock::time_point end = Clock::time_point::max();
    bool armed = false;
    bool fired = false;
    bool video_silent = false;  // the video deadline passed
    bool over = false;          // the duration's end passed
    void check() {
        const auto now = Clock::now();
        if (armed && now > deadline) video_silent = true;
        if (now >= end) over = true;
        if (g_stop || video_silent || over) fired = true;
    }
};

int interrupt_cb(void* opaque) {
    auto* watch = static_cast<ReadWatch*>(opaque);
    watch->check();
    return watch->fired;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    av_log_set_level(AV_LOG_ERROR);

    const AudioCodecRow* audio_row = nullptr;
    for (const auto& row : kAudioCodecs)
        if (o.audio_codec == row.name) audio_row = &row;
    if (!audio_row) usage(("unknown audio codec " + o.audio_codec).c_str());

    const bool live = o.input.rfind("rtsp://", 0) == 0;
    const std::string input = cvn::shown_url(o.input);
    const AVInputFormat* in_format = nullptr;
    if (!live) {
        const char* demuxer = o.format.empty() ? demuxer_of(o.input) : o.format.c_str();
        if (demuxer && !(in_format = av_find_input_format(demuxer)))
            usage(("unknown input format " + o.format).c_str());
    }
    // A live stream whose video stops sending ends the recording after
    // --timeout seconds of silence instead of stalling it.
    ReadWatch watch;
    AVFormatContext* fmt = nullptr;
    auto open_input = [&](const char* transport) {
        AVDictionary* opts = nullptr;
        if (live) {
            av_dict_set(&opts, "rtsp_transport", transport, 0);
            av_dict_set(&opts, "timeout", std::to_string(static_cast<long long>(o.timeout) * 1000000).c_str(), 0);
        } else {
            av_dict_set(&opts, "framerate", std::to_string(o.fps).c_str(), 0);
        }
        fmt = avformat_alloc_context();
        fmt->interrupt_callback = {interrupt_cb, &watch};
        const int r = avformat_open_input(&fmt, o.input.c_str(), in_format, &opts);
        av_dict_free(&opts);
        return r;
    };
    const bool udp_only = o.transport == "udp";
    int err = open_input(udp_only ? "udp" : "tcp");
    const char* transport = udp_only ? "UDP" : "TCP";
    if (live && o.transport.empty()) {
        if (const char* refusal = tcp_refusal(err)) {
            std::fprintf(stderr, "tessel-record: %s refuses RTP over TCP (%s): trying UDP\n", input.c_str(), refusal);
            transport = "UDP";
            err = open_input("udp");
        }
    }
    if (err < 0) {
        std::fprintf(stderr, "tessel-record: cannot open %s: %s\n", input.c_str(), av_error(err).c_str());
        return 2;
    }
    // The opening sent PLAY: the stream's first packets arrive from now on
    // (the reads for its stream information take them first).
    const auto streaming = std::chrono::steady_clock::now();
    if (live) std::fprintf(stderr, "tessel-record: %s: RTP over %s\n", input.c_str(), transport);
    if ((err = avformat_find_stream_info(fmt, nullptr)) < 0) {
        std::fprintf(stderr, "tessel-record: %s: no stream information: %s\n", input.c_str(), av_error(err).c_str());
        avformat_close_input(&fmt);
        return 2;
    }
    const int vs = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const VideoCodecRow* vrow = nullptr;
    if (vs >= 0)
        for (const auto& row : kVideoCodecs)
            if (row.id == fmt->streams[vs]->codecpar->codec_id) vrow = &row;
    if (!vrow) {
        std::fprintf(stderr, "tessel-record: %s has no H.264, H.265, MPEG-4, H.263 or MJPEG video stream\n",
                     input.c_str());
        avformat_close_input(&fmt);
        return 2;
    }
    AVStream* st = fmt->streams[vs];
    const AVCodecParameters* par = st->codecpar;
    auto refuse_b_frames = [&] {
        std::fprintf(stderr, "tessel-record: %s has B-frames (pictures out of display order); the player decodes "
                             "frame n as picture n, so such streams cannot be recorded\n", input.c_str());
        avformat_close_input(&fmt);
        return 2;
    };
    if (par->video_delay > 0) return refuse_b_frames();

    // The picture type of each frame: a B-frame anywhere refuses the stream.
    AVCodecParserContext* parser = av_parser_init(par->codec_id);
    AVCodecContext* parse_ctx = avcodec_alloc_context3(nullptr);
    avcodec_parameters_to_context(parse_ctx, par);
    if (parser) parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;

    RecordingInfo info;
    const std::string stem = o.output.size() > 4 ? o.output.substr(0, o.output.size() - 4) : o.output;
    info.name = o.name.empty() ? stem.substr(stem.find_last_of('/') + 1) : o.name;
    info.codec = vrow->codec;
    info.width = par->width;
    info.height = par->height;
    info.texts = !o.events.empty();
    info.watermark = o.watermark;
    std::vector<std::pair<Options::Audio, std::vector<std::uint8_t>>> segments;
    for (const auto& a : o.audio) {
        std::vector<std::uint8_t> codes;
        std::uint16_t format = 0;
        if (!audio_codes(o, *audio_row, a, format, codes)) {
            avformat_close_input(&fmt);
            return 2;
        }
        if (info.has_audio && format != info.audio_format) {
            std::fprintf(stderr, "tessel-record: every audio segment must have the same format\n");
            avformat_close_input(&fmt);
            return 2;
        }
        info.has_audio = true;
        info.audio_format = format;
        segments.emplace_back(a, std::move(codes));
    }

    // The player checks each stored frame whole (payload and check value):
    // it leaves out the last byte only of a frame ending in FF D9, four
    // bytes and CR LF, and a Tamsek value never ends in CR LF, so signing
    // the payload signs exactly the bytes the player checks.
    std::int32_t table = 0;
    cvn::ScopeExit close_table([&table] { cvn::tamsek::CloseCRCTable(table); });
    CheckFunction sign;
    if (o.watermark) {
        const std::string ansi = cvn::tamsek::ToAnsiPassword(o.password);
        table = cvn::tamsek::InitCRCTable(cvn::tamsek::GetKey(ansi.c_str()));
        if (!table) {
            std::fprintf(stderr, "tessel-record: cannot set up the watermark check\n");
            avformat_close_input(&fmt);
            return 3;
        }
        sign = [h = table](const std::uint8_t* frame, std::size_t length) {
            std::vector<std::uint8_t> v(cvn::tamsek::kCheckBytes);
            // The writer caps frames far below 4 GB, and the handle stays open here.
            if (cvn::tamsek::SignFrame(frame, static_cast<std::uint32_t>(length), h, v.data()) != 0) v.clear();
            return v;
        };
    }
    CRecWriter writer;
    if (writer.Create(o.output, info, sign) != TSL_OK) {
        avformat_close_input(&fmt);
        return 3;
    }
    const FileTime start = o.start_ms ? cvn::kUnixEpochFileTime + *o.start_ms * kTicksPerMillisecond : now_filetime();
    int status = 0;
    bool started = false;
    std::int64_t first_ts = AV_NOPTS_VALUE;
    FileTime ts_origin = start;
    FileTime last_date = start;
    long long count = 0, dropped = 0;
    const auto opened = std::chrono::steady_clock::now();
    // One recorded frame per picture. A live stream's demuxer hands over a
    // picture sent as several slices (or with its parameter sets apart) as
    // several packets of one time stamp: they are joined, or the decoder
    // would get a part of a picture per frame.
    struct Pending {
        std::vector<std::uint8_t> bytes;
        std::int64_t ts = AV_NOPTS_VALUE;
        bool key = false;
        bool has_slice = false;
    } pending;
    const bool nal_units = par->codec_id == AV_CODEC_ID_H264 || par->codec_id == AV_CODEC_ID_HEVC;
    // Writes the pending picture; false when the recording is to end.
    auto write_pending = [&]() -> bool {
        if (pending.bytes.empty()) return true;
        const std::uint8_t* data = pending.bytes.data();
        const std::size_t size = pending.bytes.size();
        const bool key = pending.key;
        const std::int64_t ts = pending.ts;
        pending.bytes.clear();
        pending.ts = AV_NOPTS_VALUE;
        pending.key = false;
        pending.has_slice = false;
        if (!started) {
            // A recording opens with a key frame: the decoder starts there.
            if (!key) {
                ++dropped;
                return true;
            }
            const auto config = decoder_config(par->codec_id, par, data, size);
            if (writer.WriteConfig(config.data(), config.size()) != TSL_OK) status = 3;
            started = true;
        }
        FileTime date;
        if (ts != AV_NOPTS_VALUE) {
            // Pictures a live demuxer handed over before it had time stamps
            // were dated a frame interval apart: the stamps go on from there.
            if (first_ts == AV_NOPTS_VALUE) {
                first_ts = ts;
                ts_origin = start + count * kTicksPerSecond / o.fps;
            }
            date = ts_origin + av_rescale_q(ts - first_ts, st->time_base, AVRational{1, static_cast<int>(kTicksPerSecond)});
        } else {
            date = start + count * kTicksPerSecond / o.fps;
        }
        // Camera clocks step back now and then; the recording's dates never do.
        if (date < last_date) date = last_date;
        if (!live && o.duration >= 0 && date - start > static_cast<FileTime>(o.duration * kTicksPerSecond))
            return false;
        if (status == 0 && writer.WriteFrame(data, size, date, key) != TSL_OK) status = 3;
        last_date = date;
        ++count;
        return status == 0;
    };
    AVPacket* pkt = av_packet_alloc();
    bool more = true;
    bool ended = false;  // the input came to its end, not to a stop or a failed read
    // A live stream that ended before --duration, --frames or a stop: what
    // was received is stored, and the exit status says it is not whole.
    bool lost = false;
    watch.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o.timeout);
    watch.armed = true;
    if (live && o.duration >= 0)
        watch.end = streaming + std::chrono::microseconds(static_cast<long long>(o.duration * 1e6));
    while (more && status == 0 && !g_stop && (o.frames < 0 || count < o.frames)) {
        err = av_read_frame(fmt, pkt);
        if (err >= 0) {
            // Every packet, audio as well, counts for the duration and the
            // wait for a key frame; only video keeps the recording alive.
            const auto now = std::chrono::steady_clock::now();
            if (pkt->stream_index == vs) watch.deadline = now + std::chrono::seconds(o.timeout);
            watch.check();
            if (!started && !watch.fired && now - opened > std::chrono::seconds(o.timeout)) {
                std::fprintf(stderr, "tessel-record: %s: no key frame within %d s (%lld frames left out)\n",
                             input.c_str(), o.timeout, dropped);
                av_packet_unref(pkt);
                status = 2;
                break;
            }
            if (watch.fired) {
                av_packet_unref(pkt);
                err = AVERROR_EXIT;
            }
        }
        if (err < 0) {
            ended = err == AVERROR_EOF && !watch.fired;
            const long long after_s = std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::steady_clock::now() - streaming).count();
            if (watch.over || g_stop) {
                // --duration has passed, or a stop was asked for: the
                // recording is complete.
            } else if (watch.video_silent) {
                std::fprintf(stderr, "tessel-record: %s: read ended: no video for %d s: the stream was lost after %lld s\n",
                             input.c_str(), o.timeout, after_s);
                lost = live;
            } else if (err == AVERROR_EOF) {
                if (live)
                    std::fprintf(stderr, "tessel-record: %s: the camera closed the stream after %lld s\n", input.c_str(),
                                 after_s);
                lost = live;
            } else {
                std::fprintf(stderr, "tessel-record: %s: read ended: %s%s\n", input.c_str(), av_error(err).c_str(),
                             live ? (": the stream was lost after " + std::to_string(after_s) + " s").c_str() : "");
                lost = live;
            }
            break;
        }
        if (pkt->stream_index != vs || pkt->size <= 0) {
            av_packet_unref(pkt);
            continue;
        }
        const auto size = static_cast<std::size_t>(pkt->size);
        const bool key = par->codec_id == AV_CODEC_ID_H263 ? h263_is_intra(pkt->data, size)
                         : par->codec_id == AV_CODEC_ID_H264 || par->codec_id == AV_CODEC_ID_HEVC
                             ? annexb_has_key_picture(pkt->data, size, par->codec_id == AV_CODEC_ID_HEVC)
                             : (pkt->flags & AV_PKT_FLAG_KEY) != 0;
        if (parser) {
            std::uint8_t* out = nullptr;
            int out_size = 0;
            av_parser_parse2(parser, parse_ctx, &out, &out_size, pkt->data, pkt->size, pkt->pts, pkt->dts, pkt->pos);
            if (parser->pict_type == AV_PICTURE_TYPE_B) {
                av_packet_unref(pkt);
                status = -1;
                break;
            }
        }
        // A raw stream's own timing is a guess of its demuxer (H.263 counts
        // in 1001/30000 s whatever the rate it was made at): raw files are
        // dated by --fps, live streams by their time stamps. Raw files and
        // live streams of other codecs hold one picture per packet; live
        // H.264 and H.265 packets are joined into pictures: parameter sets
        // and later slices go with the first slice of their picture.
        const std::int64_t ts = !live ? AV_NOPTS_VALUE : pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
        bool join = false;
        AnnexBFacts facts;
        if (live && nal_units) {
            facts = annexb_facts(pkt->data, size, par->codec_id == AV_CODEC_ID_HEVC);
            join = facts.continues || !pending.has_slice;
        }
        if (!join) more = write_pending();
        if (more) {
            pending.bytes.insert(pending.bytes.end(), pkt->data, pkt->data + size);
            if (pending.ts == AV_NOPTS_VALUE) pending.ts = ts;
            pending.key = pending.key || key;
            pending.has_slice = pending.has_slice || facts.has_slice;
            if (!(live && nal_units)) more = write_pending();
        }
        av_packet_unref(pkt);
    }
    // A live H.264 or H.265 picture is known whole only once the next one
    // begins (a key picture comes as a packet per slice, each behind its
    // parameter sets), and when a live stream breaks off, libavformat hands
    // over what its parser held of the picture then arriving as if it were
    // whole: a live recording ends on the last picture known whole. A raw
    // file that ended gave its last picture whole.
    if (more && status == 0 && (o.frames < 0 || count < o.frames) && ended && !live) write_pending();
    av_packet_free(&pkt);
    if (parser) av_parser_close(parser);
    avcodec_free_context(&parse_ctx);
    avformat_close_input(&fmt);
    if (status == -1) return refuse_b_frames();
    if (!started && status == 0) {
        std::fprintf(stderr, "tessel-record: %s: no key frame to start the recording with\n", input.c_str());
        return 2;
    }
    // Audio segments and texts are placed by their offsets from the first frame.
    std::sort(segments.begin(), segments.end(),
              [](const auto& a, const auto& b) { return a.first.offset_ms < b.first.offset_ms; });
    for (const auto& [a, codes] : segments)
        if (status == 0 && writer.WriteAudioSegment(start + a.offset_ms * kTicksPerMillisecond, codes.data(),
                                                    codes.size()) != TSL_OK)
            status = 3;
    auto events = o.events;
    std::stable_sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.offset_ms < b.offset_ms; });
    for (const auto& e : events)
        if (status == 0 && writer.WriteText(start + e.offset_ms * kTicksPerMillisecond, e.text) != TSL_OK) status = 3;
    if (status == 0 && writer.Finish() != TSL_OK) status = 3;
    if (status == 0)
        std::fprintf(stderr, "tessel-record: %s: %lld frames%s%s\n", o.output.c_str(), count,
                     dropped ? (" (" + std::to_string(dropped) + " before the first key frame left out)").c_str() : "",
                     lost ? ", short of the recording asked for: the stream was lost" : "");
    if (status == 0 && lost) status = 3;
    return status;
}
