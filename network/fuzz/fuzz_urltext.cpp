// The URL reader and the percent escape pair meet every URL a user, a
// property or a peer's reply hands the kit. Checks that the parts are views
// of the text in order, that a port the reader accepts is in range, that
// escapes round-trip and that a URL as logs show it holds no user info.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <urltext.h>

namespace {

bool inside(std::string_view part, std::string_view text) {
    return part.empty() || (part.data() >= text.data() && part.data() + part.size() <= text.data() + text.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (std::string_view ends : {"/?#", "/?", "/"}) {
        const auto v = cvn::read_url(text, ends);
        if (!v) continue;
        if (v->scheme.empty() || v->authority.find_first_of(ends) != std::string_view::npos) std::abort();
        for (std::string_view part : {v->scheme, v->authority, v->user, v->password, v->host, v->host_text, v->port, v->path})
            if (!inside(part, text)) std::abort();
        if (!inside(v->host_text, v->authority) || !inside(v->host, v->host_text)) std::abort();
        if (v->hostport.size() != v->host_text.size() + (v->has_port ? 1 + v->port.size() : 0) ||
            v->hostport.data() + v->hostport.size() != v->authority.data() + v->authority.size())
            std::abort();
        if (v->ip_literal != (v->host.size() + 2 == v->host_text.size())) std::abort();
        if (v->path.data() && v->path.data() + v->path.size() != text.data() + text.size()) std::abort();
        if (const auto port = cvn::read_port(v->port); port && (*port < 0 || *port > 65535)) std::abort();
    }
    // A logged URL keeps no user info, whatever the text.
    if (const auto shown = cvn::read_url(cvn::shown_url(text)); shown && shown->has_userinfo) std::abort();
    const auto strict = cvn::percent_decode(text);
    const std::string lenient = cvn::percent_decode_lenient(text);
    if (strict && *strict != lenient) std::abort();
    if (cvn::percent_decode(cvn::percent_encode(text)) != std::string(text)) std::abort();
    if (cvn::percent_encode(text).find_first_not_of(
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~%") != std::string::npos)
        std::abort();
    return 0;
}
