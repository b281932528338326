// Test-side stand-ins for what the streamers hand a parser: packet files
// (uint32 little-endian length + datagram, the capture format), the
// parameter-set and configuration blocks the RTSP family builds from the
// session description, and the aux/data/length forms of the RTSP family and
// the Bosch streamer (see tarnel.h). Header-only: the parser tests, the
// parsers' fuzz targets and the benchmarks that feed a parser use it.
#pragma once

#include <CBase64Codec.h>
#include <cvnkit/snedra.h>
#include <cvnkit/tarnel.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace cvn::parsertest {

using Bytes = std::string;

inline std::vector<Bytes> split_packets(const std::uint8_t* p, std::size_t n) {
    std::vector<Bytes> out;
    std::size_t i = 0;
    while (i + 4 <= n) {
        const std::uint32_t len = std::uint32_t(p[i]) | std::uint32_t(p[i + 1]) << 8 |
                                  std::uint32_t(p[i + 2]) << 16 | std::uint32_t(p[i + 3]) << 24;
        i += 4;
        if (len > n - i) break;
        out.emplace_back(reinterpret_cast<const char*>(p + i), len);
        i += len;
    }
    return out;
}

inline std::vector<Bytes> read_packets(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const Bytes all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return split_packets(reinterpret_cast<const std::uint8_t*>(all.data()), all.size());
}

inline Bytes join_packets(const std::vector<Bytes>& packets) {
    Bytes out;
    for (const auto& p : packets) {
        const auto n = static_cast<std::uint32_t>(p.size());
        const char len[4] = {char(n & 0xFF), char(n >> 8 & 0xFF), char(n >> 16 & 0xFF), char(n >> 24)};
        out.append(len, 4);
        out += p;
    }
    return out;
}

// Full RTP header length (RFC 3550 5.1), or 0 when the datagram is too short.
inline std::size_t rtp_header_length(const Bytes& d) {
    if (d.size() < 12) return 0;
    const auto* p = reinterpret_cast<const std::uint8_t*>(d.data());
    std::size_t h = 12 + 4 * std::size_t(p[0] & 0x0F);
    if (p[0] & 0x10) {
        if (d.size() < h + 4) return 0;
        h += 4 + 4 * std::size_t(p[h + 2] << 8 | p[h + 3]);
    }
    return h <= d.size() ? h : 0;
}

inline std::uint16_t rtp_seq(const Bytes& d) { return std::uint16_t(std::uint8_t(d[2]) << 8 | std::uint8_t(d[3])); }
inline std::uint32_t rtp_ts(const Bytes& d) {
    return std::uint32_t(std::uint8_t(d[4])) << 24 | std::uint32_t(std::uint8_t(d[5])) << 16 |
           std::uint32_t(std::uint8_t(d[6])) << 8 | std::uint8_t(d[7]);
}
inline void set_rtp_seq(Bytes& d, std::uint16_t s) {
    d[2] = char(s >> 8);
    d[3] = char(s & 0xFF);
}
inline void set_rtp_ts(Bytes& d, std::uint32_t t) {
    for (int i = 0; i < 4; ++i) d[4 + i] = char(t >> (24 - 8 * i) & 0xFF);
}

// The fields of a session description the parsers depend on.
struct Sdp {
    int payloadType = -1;
    std::string encoding;
    int clock = 0;
    std::string fmtp;  // parameters after "a=fmtp:PT "

    std::string param(const std::string& name) const {
        std::size_t at = 0;
        while ((at = fmtp.find(name + "=", at)) != std::string::npos) {
            if (at == 0 || fmtp[at - 1] == ' ' || fmtp[at - 1] == ';') {
                const std::size_t v = at + name.size() + 1;
                const std::size_t end = fmtp.find(';', v);
                std::string value = fmtp.substr(v, end == std::string::npos ? std::string::npos : end - v);
                while (!value.empty() && (value.back() == ' ' || value.back() == '\r')) value.pop_back();
                return value;
            }
            at += name.size();
        }
        return {};
    }
};

inline Sdp read_sdp(const std::string& path) {
    Sdp s;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("m=video ", 0) == 0) {
            const auto last = line.rfind(' ');
            s.payloadType = std::stoi(line.substr(last + 1));
        } else if (line.rfind("a=rtpmap:", 0) == 0) {
            const auto sp = line.find(' ');
            const auto slash = line.find('/', sp);
            s.encoding = line.substr(sp + 1, slash - sp - 1);
            s.clock = std::stoi(line.substr(slash + 1));
        } else if (line.rfind("a=fmtp:", 0) == 0) {
            s.fmtp = line.substr(line.find(' ') + 1);
        }
    }
    // Static payload types need no rtpmap; every RTP video clock is 90 kHz
    // there (RFC 3551 6).
    if (s.clock == 0) s.clock = 90000;
    return s;
}

inline Bytes base64_decode(const std::string& in) {
    std::vector<std::uint8_t> out;
    if (!cvn::tarnel::CBase64Codec::Decode(in, out)) return {};
    return Bytes(out.begin(), out.end());
}

inline std::vector<std::string> split_commas(const std::string& s) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at <= s.size()) {
        const auto c = s.find(',', at);
        out.push_back(s.substr(at, c == std::string::npos ? std::string::npos : c - at));
        if (c == std::string::npos) break;
        at = c + 1;
    }
    return out;
}

inline Bytes with_length_word(const Bytes& body, std::uint32_t word) {
    Bytes out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = char(word >> (8 * i) & 0xFF);
    return out + body;
}

// The RTSP family's parameter-set block: a length word counting the whole
// block, then each set behind 00 00 00 01. Empty without sets.
inline Bytes parameter_set_block(const Sdp& sdp) {
    std::vector<std::string> sets;
    if (!sdp.param("sprop-parameter-sets").empty()) sets = split_commas(sdp.param("sprop-parameter-sets"));
    for (const char* name : {"sprop-vps", "sprop-sps", "sprop-pps"})
        for (const auto& s : split_commas(sdp.param(name)))
            if (!s.empty()) sets.push_back(s);
    Bytes body;
    for (const auto& s : sets) {
        const Bytes nal = base64_decode(s);
        if (nal.empty()) continue;
        body += Bytes("\0\0\0\1", 4) + nal;
    }
    if (body.empty()) return {};
    return with_length_word(body, static_cast<std::uint32_t>(body.size() + 4));
}

// The MPEG-4 configuration block: a length word counting the bytes of the
// "config" parameter that follow it.
inline Bytes configuration_block(const Sdp& sdp) {
    const std::string hex = sdp.param("config");
    Bytes body;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) body.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return with_length_word(body, static_cast<std::uint32_t>(body.size()));
}

// How a streamer hands a packet to the parser.
enum class Form {
    kRtsp,       // aux: the block when given, else the payload pointer; data: the packet
    kBoschH264,  // aux: null; data: the packet; length: packet - 12
    kBoschH263,  // aux: the packet; data: the payload behind the RFC 2190 header
};

// Calls the video callback as the streamer would for one datagram; false
// when the streamer would not have called it.
inline bool deliver(cvn::tarnel::DataRecivedCallback callback, void* context, Form form, const Bytes& datagram,
                    const Bytes* block = nullptr) {
    auto* d = reinterpret_cast<std::uint8_t*>(const_cast<char*>(datagram.data()));
    if (datagram.size() < 12) return false;
    if (form == Form::kBoschH264) {
        callback(context, nullptr, d, static_cast<int>(datagram.size() - 12));
        return true;
    }
    const std::size_t header = rtp_header_length(datagram);
    if (!header) return false;
    if (form == Form::kBoschH263) {
        // RFC 2190 5: mode A 4 bytes (F = 0), mode B 8 (F = 1, P = 0), mode C 12.
        if (datagram.size() < header + 4) return false;
        const std::uint8_t first = d[header];
        const std::size_t h263 = !(first & 0x80) ? 4 : !(first & 0x40) ? 8 : 12;
        if (datagram.size() <= header + h263) return false;
        callback(context, d, d + header + h263, static_cast<int>(datagram.size() - header - h263));
        return true;
    }
    void* aux = block && !block->empty() ? const_cast<char*>(block->data()) : static_cast<void*>(d + header);
    callback(context, aux, d, static_cast<int>(datagram.size() - header));
    return true;
}

// A streamer that connects nowhere: its properties are set by the test and
// its video callback is called from the test's thread.
class FakeStreamer : public cvn::tarnel::CVN_Tarnel {
public:
    FakeStreamer(int kind, int codec, int payloadType, int clock) {
        m_props.streamkind = kind;
        m_props.videocodec = codec;
        m_props.videopayloadtype = payloadType;
        m_props.videoclockrate = clock;
    }
    cvn::tarnel::_tarnelproperties& props() { return m_props; }
    bool feed(Form form, const Bytes& datagram, const Bytes* block = nullptr) {
        return deliver(m_videoCallback, m_videoContext, form, datagram, block);
    }
    int raw(void* aux, void* data, int length) { return m_videoCallback(m_videoContext, aux, data, length); }
    bool registered() const { return m_videoCallback == &cvn::snedra::CVN_Snedra::_videocallback; }
    void* context() const { return m_videoContext; }
};

}  // namespace cvn::parsertest
