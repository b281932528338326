#include "TransmitUrl.h"

#include <byteio.h>
#include <jorvel.h>

namespace cvn::jorvel {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    const unsigned char l = cvn::ascii_lower(static_cast<unsigned char>(c));
    if (l >= 'a' && l <= 'f') return l - 'a' + 10;
    return -1;
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

std::string PercentEncode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::optional<TransmitUrl> ParseTransmitUrl(std::string_view url) {
    if (url.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return std::nullopt;
    constexpr std::string_view kScheme = "http://";
    if (!cvn::istarts_with(url, kScheme)) return std::nullopt;
    std::string_view rest = url.substr(kScheme.size());
    const std::size_t pathAt = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, pathAt);
    TransmitUrl out;
    if (pathAt != std::string_view::npos) {
        out.path = std::string(rest.substr(pathAt));
        if (out.path[0] == '?') out.path.insert(out.path.begin(), '/');
    }
    // The last '@' ends the userinfo: a password may hold '@' unencoded.
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        authority = authority.substr(at + 1);
        const std::size_t colon = userinfo.find(':');
        auto user = PercentDecode(userinfo.substr(0, colon));
        auto password = PercentDecode(colon == std::string_view::npos ? std::string_view() : userinfo.substr(colon + 1));
        if (!user || !password) return std::nullopt;
        out.user = std::move(*user);
        out.password = std::move(*password);
        out.credentials = true;
    }
    const std::size_t colon = authority.rfind(':');
    std::string_view host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
        const std::string_view port = authority.substr(colon + 1);
        if (port.empty() || port.size() > 5) return std::nullopt;
        int value = 0;
        for (char c : port) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        if (value < 1 || value > 65535) return std::nullopt;
        out.port = value;
    }
    if (host.empty()) return std::nullopt;
    out.host = std::string(host);
    return out;
}

}  // namespace cvn::jorvel
