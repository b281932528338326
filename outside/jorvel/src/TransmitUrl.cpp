#include "TransmitUrl.h"

#include <cvnkit/byteio.h>
#include <jorvel.h>
#include <urltext.h>

namespace cvn::jorvel {

std::optional<std::string> PercentDecode(std::string_view text) { return cvn::percent_decode(text); }

std::string PercentEncode(std::string_view text) { return cvn::percent_encode(text); }

std::optional<TransmitUrl> ParseTransmitUrl(std::string_view url) {
    if (url.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return std::nullopt;
    const auto v = cvn::read_url(url, "/?");
    if (!v || !cvn::iequals(v->scheme, "http")) return std::nullopt;
    TransmitUrl out;
    if (!v->path.empty()) {
        out.path = std::string(v->path);
        if (out.path[0] == '?') out.path.insert(out.path.begin(), '/');
    }
    if (v->has_userinfo) {
        auto user = cvn::percent_decode(v->user);
        auto password = cvn::percent_decode(v->password);
        if (!user || !password) return std::nullopt;
        out.user = std::move(*user);
        out.password = std::move(*password);
        out.credentials = true;
    }
    if (v->has_port) {
        const auto port = cvn::read_port(v->port);
        if (!port || *port < 1) return std::nullopt;
        out.port = *port;
    }
    if (v->host.empty()) return std::nullopt;
    out.host = std::string(v->host);
    return out;
}

}  // namespace cvn::jorvel
