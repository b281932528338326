/*
 * Turns rtpmap texts into codec numbers and clock rates, and packs a stream's parameter sets into
 * one ParameterSetBlock. build_parameter_sets picks the builder for the video codec. In the
 * builders start_block reserves the length word, the sets or configuration bytes go in behind it,
 * and set_word fills the word last, once the total is known. aux_block must then be asked with the
 * same codec number, since its test depends on which builder filled the block.
 */
#include "sdpfacts.h"

#include <cstring>
#include <vector>

#include <cvnkit/platform/trace.h>
#include <cvnkit/wirrel_sdp.h>

#include "CBase64Codec.h"
#include "text.h"

namespace cvn::tarnel {

namespace {

// name is a view into the parsed text and is valid only as long as that text. The has flags tell a
// missing number from one that was read.
struct Rtpmap {
    std::string_view name;
    int rate = 0;
    bool hasRate = false;
    int channels = 0;
    bool hasChannels = false;
};

// "<pt> <name>/<rate>[/<channels>]"
Rtpmap parse_rtpmap(std::string_view s) {
    // "0 PCMU/8000/1" gives name PCMU, rate 8000 and channels 1. Parsing stops at the first
    // missing part and leaves the rest at defaults; without a space even the name stays empty.
    Rtpmap r;
    s = trim(s);
    std::size_t sp = s.find(' ');
    if (sp == std::string_view::npos) return r;
    s = trim(s.substr(sp + 1));
    std::size_t slash = s.find('/');
    r.name = s.substr(0, slash);
    if (slash == std::string_view::npos) return r;
    s.remove_prefix(slash + 1);
    std::size_t used = 0;
    r.hasRate = parse_int(s, &r.rate, &used);
    if (!r.hasRate) return r;
    s.remove_prefix(used);
    if (!s.empty() && s[0] == '/') r.hasChannels = parse_int(s.substr(1), &r.channels);
    return r;
}

// Written byte by byte so that the order is little-endian on any host, as
// ParameterSetBlock::word() reads it back.
void set_word(ParameterSetBlock& b, std::uint32_t v) {
    b.bytes[0] = static_cast<std::uint8_t>(v);
    b.bytes[1] = static_cast<std::uint8_t>(v >> 8);
    b.bytes[2] = static_cast<std::uint8_t>(v >> 16);
    b.bytes[3] = static_cast<std::uint8_t>(v >> 24);
}

// Size starts at 4 so that the first unit lands behind the length word.
void start_block(ParameterSetBlock& b) {
    std::memset(b.bytes, 0, sizeof b.bytes);
    b.size = 4;
}

// Appends 00 00 00 01 and the unit when both fit.
void append_unit(ParameterSetBlock& b, const std::uint8_t* data, std::size_t n) {
    // A unit that does not fit is dropped whole, and a shorter one after it can still go in. The
    // test for 0 avoids a start code with nothing behind it.
    if (n == 0 || static_cast<std::size_t>(b.size) + 4 + n > sizeof b.bytes) return;
    static const std::uint8_t start[4] = {0, 0, 0, 1};
    std::memcpy(b.bytes + b.size, start, 4);
    std::memcpy(b.bytes + b.size + 4, data, n);
    b.size += static_cast<int>(4 + n);
}

// Clears out first, so one vector can serve several sets. The contents of out count only when the
// result is true.
bool decode_set(std::string_view set, std::vector<std::uint8_t>& out) {
    out.clear();
    set = trim(set);
    if (set.empty() || set.size() > kMaxBase64Set) return false;
    return CBase64Codec::Decode(set, out) && !out.empty();
}

// Gives at least one part, and a trailing comma gives an empty last one: "A," becomes "A" and "".
// build_h264_block relies on that empty part to recognise glued sets.
std::vector<std::string_view> split_commas(std::string_view s) {
    std::vector<std::string_view> parts;
    while (true) {
        std::size_t c = s.find(',');
        parts.push_back(s.substr(0, c));
        if (c == std::string_view::npos) break;
        s.remove_prefix(c + 1);
    }
    return parts;
}

}  // namespace

// The first match wins, and the MPV test alone is case-sensitive. An empty rtpmap counts as JPEG,
// not as unknown.
int video_codec_from_rtpmap(std::string_view rtpmap) {
    if (ifind(rtpmap, "H264") != std::string_view::npos) return TC_H264;
    if (ifind(rtpmap, "H265") != std::string_view::npos) return TC_H265;
    if (rtpmap.find("MPV") != std::string_view::npos) return TC_MPEG2;
    if (trim(rtpmap).empty() || ifind(rtpmap, "JPEG") != std::string_view::npos) return TC_JPEG;
    // RFC 2190 / RFC 4629 H.263 is no MPEG-4 elementary stream.
    if (ifind(rtpmap, "H263") != std::string_view::npos) return TC_H263;
    return TC_MPEG4;
}

int clock_from_rtpmap(std::string_view rtpmap) {
    std::size_t slash = rtpmap.find('/');
    if (slash == std::string_view::npos) return 0;
    int v = 0;
    return parse_int(rtpmap.substr(slash + 1), &v) && v > 0 ? v : 0;
}

// The clock is kept even when the codec is not recognised: "97 PCMU/16000" gives TC_AUDIO_UNKNOWN
// with 16000. A missing channel count passes as mono, so "0 PCMU/8000" is G.711 while "0
// PCMU/8000/2" is unknown.
AudioFacts audio_from_rtpmap(std::string_view rtpmap) {
    AudioFacts f{TC_G711U, 8000};
    if (trim(rtpmap).empty()) return f;
    Rtpmap r = parse_rtpmap(rtpmap);
    if (r.hasRate && r.rate > 0) f.clock = r.rate;
    bool mono8k = r.hasRate && r.rate == 8000 && (!r.hasChannels || r.channels == 1);
    if (iequals(r.name, "PCMU") && mono8k)
        f.codec = TC_G711U;
    else if (iequals(r.name, "PCMA") && mono8k)
        f.codec = TC_G711A;
    else if (iequals(r.name, "G726-24") && r.hasRate && r.rate == 8000)
        f.codec = TC_G726_24;
    else if (iequals(r.name, "G726-32") && r.hasRate && r.rate == 8000)
        f.codec = TC_G726_32;
    else
        f.codec = TC_AUDIO_UNKNOWN;
    return f;
}

void build_h264_block(std::string_view sprop, ParameterSetBlock& out) {
    start_block(out);
    std::vector<std::string_view> sets = split_commas(sprop);
    if (sets.size() >= 2) {
        std::vector<std::uint8_t> first, second;
        bool haveFirst = decode_set(sets[0], first);
        if (trim(sets[1]).empty()) {
            if (haveFirst) {
                // k ends one past the last 0x68 byte. For 67 42 00 1E 68 CE it stops at 5: the
                // first 4 bytes become one unit, the last 2 the other. With k at 0 or 1 nothing
                // lies before such a byte, so the set goes in unsplit.
                std::size_t k = first.size();
                while (k > 0 && first[k - 1] != 0x68) --k;
                if (k > 1) {
                    append_unit(out, first.data(), k - 1);
                    append_unit(out, first.data() + k - 1, first.size() - (k - 1));
                } else {
                    append_unit(out, first.data(), first.size());
                }
            }
        } else {
            if (haveFirst) append_unit(out, first.data(), first.size());
            if (decode_set(sets[1], second)) append_unit(out, second.data(), second.size());
        }
    }
    // With no unit added this writes 4, the size of the word alone, which aux_block reports as
    // null.
    set_word(out, static_cast<std::uint32_t>(out.size));
}

void build_h265_block(std::string_view sets, ParameterSetBlock& out) {
    start_block(out);
    std::vector<std::uint8_t> unit;
    for (std::string_view s : split_commas(sets))
        if (decode_set(s, unit)) append_unit(out, unit.data(), unit.size());
    set_word(out, static_cast<std::uint32_t>(out.size));
}

bool build_mpeg4_block(std::string_view hex, ParameterSetBlock& out) {
    start_block(out);
    hex = trim(hex);
    if (cvn::platform::trace_enabled())
        cvn::platform::trace("%.*s\n", static_cast<int>(hex.size()), hex.data());
    // The capacity is checked before the loop writes. "000001B0" is 8 digits, so 4 bytes go to
    // offsets 4 to 7, size becomes 8 and the word 4.
    bool ok = hex.size() % 2 == 0 && hex.size() / 2 <= sizeof out.bytes - 4;
    for (std::size_t i = 0; ok && i < hex.size(); i += 2) {
        int hi = hex_digit(hex[i]), lo = hex_digit(hex[i + 1]);
        if (hi < 0 || lo < 0) {
            ok = false;
            break;
        }
        out.bytes[4 + i / 2] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    if (!ok) {
        // Digits before the bad one are already stored, so the block is wiped again. Size stays 4
        // with a word of 0, which aux_block still hands out for MPEG-4.
        start_block(out);
        set_word(out, 0);
        return false;
    }
    out.size = static_cast<int>(4 + hex.size() / 2);
    set_word(out, static_cast<std::uint32_t>(hex.size() / 2));
    return true;
}

void build_parameter_sets(int videoCodec, const cvn::net::SDP& sdp, ParameterSetBlock& out) {
    switch (videoCodec) {
    case TC_H264: build_h264_block(sdp.GetVideoPropsPrmsSet(), out); break;
    case TC_H265: build_h265_block(sdp.GetVideoPropsPrmsSet(), out); break;
    case TC_MPEG4: build_mpeg4_block(sdp.GetConfigFrame(), out); break;
    default:
        start_block(out);
        out.size = 0;
        break;
    }
}

const std::uint8_t* aux_block(int videoCodec, const ParameterSetBlock& b) {
    switch (videoCodec) {
    case TC_H264: return b.size > 4 ? b.bytes : nullptr;
    // Offset 8 is the first unit's header byte, behind the length word and the start code; 0x40 is
    // the H.265 VPS header (type 32 shifted left by one).
    case TC_H265: return b.size > 8 && b.bytes[8] == 0x40 ? b.bytes : nullptr;
    case TC_MPEG4: return b.size >= 4 ? b.bytes : nullptr;
    default: return nullptr;
    }
}

}  // namespace cvn::tarnel
