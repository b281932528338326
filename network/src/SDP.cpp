#include <cvnkit/wirrel_sdp.h>

#include <cstring>
#include <string>
#include <string_view>

#include <brevik.h>

#include "text.h"

namespace cvn::net {
namespace {

using cvn::iequals;
using detail::is_blank;

using sv = std::string_view;

sv trim(sv s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// Next blank-separated word of s, which moves past it.
sv word(sv& s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    size_t e = 0;
    while (e < s.size() && !is_blank(s[e])) ++e;
    sv w = s.substr(0, e);
    s.remove_prefix(e);
    return w;
}

// Decimal only: "010" is ten, not eight.
bool number(sv s, int& out) {
    if (s.empty() || s.size() > 9) return false;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

// The leading decimal number of s ("96 H264/90000" gives 96).
bool leading_number(sv s, int& out) {
    size_t e = 0;
    while (e < s.size() && s[e] >= '0' && s[e] <= '9') ++e;
    return number(s.substr(0, e), out);
}

// Copies a value into a fixed field; a value that does not fit counts as
// absent rather than cut, so a truncated URL or parameter set never reaches
// the streamer.
bool put(char* field, int size, sv value) {
    if (value.empty() || value.size() >= static_cast<size_t>(size)) {
        field[0] = '\0';
        return false;
    }
    std::memcpy(field, value.data(), value.size());
    field[value.size()] = '\0';
    return true;
}

// RFC 3551 §6 static payload types, for a description without rtpmap.
const char* static_format(int pt) {
    static constexpr const char* kTable[] = {
        "0 PCMU/8000",   nullptr,          nullptr,          "3 GSM/8000",     "4 G723/8000",
        "5 DVI4/8000",   "6 DVI4/16000",   "7 LPC/8000",     "8 PCMA/8000",    "9 G722/8000",
        "10 L16/44100/2", "11 L16/44100/1", "12 QCELP/8000", "13 CN/8000",     "14 MPA/90000",
        "15 G728/8000",  "16 DVI4/11025",  "17 DVI4/22050",  "18 G729/8000",   nullptr,
        nullptr,         nullptr,          nullptr,          nullptr,          nullptr,
        "25 CelB/90000", "26 JPEG/90000",  nullptr,          "28 nv/90000",    nullptr,
        nullptr,         "31 H261/90000",  "32 MPV/90000",   "33 MP2T/90000",  "34 H263/90000",
    };
    if (pt < 0 || pt >= static_cast<int>(std::size(kTable))) return nullptr;
    return kTable[pt];
}

// One media description: its m= line and the lines up to the next one.
class Media {
public:
    explicit Media(sv text) : text_(text) {}

    // Value of the first a=<name>: line (any case); empty when absent. With
    // pt >= 0 only a line whose value starts with that format number counts,
    // else the first line of that name.
    sv attribute(sv name, int pt = -1) const {
        sv rest = text_;
        while (!rest.empty()) {
            size_t e = rest.find('\n');
            sv line = rest.substr(0, e);
            rest = e == sv::npos ? sv{} : rest.substr(e + 1);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (line.size() < 2 || (line[0] != 'a' && line[0] != 'A') || line[1] != '=') continue;
            size_t colon = line.find(':');
            if (colon == sv::npos) continue;
            if (!iequals(line.substr(2, colon - 2), name)) continue;
            sv value = line.substr(colon + 1);
            int n;
            if (pt >= 0 && !(leading_number(value, n) && n == pt)) continue;
            return value;
        }
        return {};
    }

    // rtpmap or fmtp of the description's format: the line for that payload
    // type, else the first one (a description listing several formats names
    // the one it prefers first).
    sv format_attribute(sv name, int pt, bool ptknown) const {
        if (ptknown) {
            sv v = attribute(name, pt);
            if (!v.empty()) return v;
        }
        return attribute(name);
    }

private:
    sv text_;
};

// A parameter of an fmtp value "96 a=1; b=2": the value of the piece whose
// name is exactly name (any case); empty when absent.
sv fmtp_param(sv fmtp, sv name) {
    word(fmtp);  // the format number
    while (!fmtp.empty()) {
        size_t e = fmtp.find(';');
        sv piece = trim(fmtp.substr(0, e));
        fmtp = e == sv::npos ? sv{} : fmtp.substr(e + 1);
        size_t eq = piece.find('=');
        sv key = trim(piece.substr(0, eq));
        if (!iequals(key, name)) continue;
        return eq == sv::npos ? sv{} : trim(piece.substr(eq + 1));
    }
    return {};
}

}  // namespace

SDP::SDP() { m_videocontrol[0] = m_audiocontrol[0] = m_videoformat[0] = m_audioformat[0] = '\0'; }

std::string SDP::GetFmtpParameter(std::string_view fmtp, std::string_view name) {
    return std::string(fmtp_param(fmtp, name));
}

SDP::~SDP() = default;

int SDP::LoadSDP(const char* text, int length) {
    if (!text || length <= 0) return -1;
    if (length > kMaxDescription) {
        cvn::log::ilog_info("Session description of %d bytes refused (at most %d)", length, kMaxDescription);
        return -1;
    }
    // Read up to the length or the first zero byte, whichever comes first,
    // without touching the caller's text: the last byte belongs to it.
    const sv all(text, strnlen(text, static_cast<size_t>(length)));

    m_videocontrol[0] = m_audiocontrol[0] = '\0';
    m_config.clear();
    m_videopt = m_audiopt = 0;

    size_t start = 0;
    while (start < all.size()) {
        // A description begins at a line that starts with "m=".
        size_t next = all.find("\nm=", start);
        size_t end = next == sv::npos ? all.size() : next + 1;
        sv part = all.substr(start, end - start);
        start = end;
        if (part.size() < 2 || part[0] != 'm' || part[1] != '=') continue;  // session part

        sv mline = part.substr(2, part.find('\n') == sv::npos ? sv::npos : part.find('\n') - 2);
        if (!mline.empty() && mline.back() == '\r') mline.remove_suffix(1);
        sv media = word(mline);
        sv portword = word(mline);
        word(mline);  // protocol
        sv fmt = word(mline);
        // port may carry "/<number of ports>" (RFC 4566 §5.14)
        sv portnum = portword.substr(0, portword.find('/'));
        Media m(part);

        if (iequals(media, "video")) {
            int port;
            if (!number(portnum, port)) continue;
            int pt = 0;
            bool ptknown = number(fmt, pt);
            m_videoport = port;
            m_videopt = ptknown ? pt : 0;
            put(m_videocontrol, kControlSize, m.attribute("control"));
            if (!put(m_videoformat, kFormatSize, m.format_attribute("rtpmap", pt, ptknown))) {
                const char* s = ptknown ? static_format(pt) : nullptr;
                put(m_videoformat, kFormatSize, s ? s : "");
            }
            m_videofmtp.assign(m.format_attribute("fmtp", pt, ptknown));
            m_config.clear();
            m_videoprmsset.clear();
            if (m_videofmtp.empty()) continue;
            m_config.assign(fmtp_param(m_videofmtp, "config"));
            sv sets = fmtp_param(m_videofmtp, "sprop-parameter-sets");
            if (!sets.empty()) {
                m_videoprmsset.assign(sets);
            } else {
                sv vps = fmtp_param(m_videofmtp, "sprop-vps"), sps = fmtp_param(m_videofmtp, "sprop-sps"),
                   pps = fmtp_param(m_videofmtp, "sprop-pps");
                if (!vps.empty() && !sps.empty() && !pps.empty())
                    m_videoprmsset.append(vps).append(",").append(sps).append(",").append(pps);
            }
        } else if (iequals(media, "audio")) {
            int pt;
            if (!number(fmt, pt)) continue;
            m_audiopt = pt;
            put(m_audiocontrol, kControlSize, m.attribute("control"));
            if (!put(m_audioformat, kFormatSize, m.format_attribute("rtpmap", pt, true))) {
                // Without rtpmap the payload type itself names the format: a
                // fixed mu-law default would play A-law (8) as mu-law.
                const char* s = static_format(pt);
                put(m_audioformat, kFormatSize, s ? s : "");
            }
        }
    }
    return 0;
}

}  // namespace cvn::net
