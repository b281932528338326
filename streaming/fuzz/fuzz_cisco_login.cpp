// The Cisco login's texts from any camera path, credentials and session
// identifier: the HTTP port and the rest of the path come out of the path
// itself, and no credential or identifier byte reaches a query unencoded.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ciscortpstreamer.h"

using cvn::tarnel::ciscortpstreamer;

namespace {
// Cuts the input into a path, an identifier and a secret, and checks the texts the Cisco login
// builds from them. The path goes through plan_login, and what remains of it is joined with the
// encoded session text; the secret and the identifier then serve as user name and password of the
// login URI. query_safe accepts only characters that cannot end a query value.
bool query_safe(std::string_view s) {
    for (unsigned char c : s) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_' || c == '.' || c == '*' || c == '+' || c == '%';
        if (!ok) return false;
    }
    return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::string_view all(reinterpret_cast<const char*>(data + 2), size - 2);
    // Lengths are clamped to what is left: 200 with 50 bytes available gives a path of 50 and an
    // empty identifier and secret.
    const std::size_t a = std::min<std::size_t>(data[0], all.size());
    const std::size_t b = std::min<std::size_t>(data[1], all.size() - a);
    const std::string_view path = all.substr(0, a);
    const std::string_view id = all.substr(a, b);
    const std::string_view secret = all.substr(a + b);

    const auto plan = ciscortpstreamer::plan_login(path);
    if (path.substr(0, plan.path.size()) != plan.path) std::abort();
    // Going without a login is accepted only for a path that contains ".sav" and comes back
    // unchanged.
    if (!plan.login && (plan.path != path || path.find(".sav") == std::string_view::npos)) std::abort();
    if (plan.portOk && (plan.httpPort < 1 || plan.httpPort > 65535)) std::abort();

    const std::string text = ciscortpstreamer::session_text(id);
    // The prefix has 11 characters and an encoded byte takes at most three ("%26"), so a 4-byte
    // identifier yields at most 23.
    if (text.rfind("&sessionID=", 0) != 0 || !query_safe(text.substr(11)) || text.size() > 11 + 3 * id.size())
        std::abort();
    const std::string joined = ciscortpstreamer::with_session(plan.path, text);
    if (joined != plan.path && joined.size() != plan.path.size() + text.size()) std::abort();

    const std::string uri = ciscortpstreamer::login_uri(secret, id);
    const std::string_view fixed = "/System.xml?version=1.0&action=login&userName=";
    if (uri.rfind(fixed, 0) != 0) std::abort();
    const std::string_view values = std::string_view(uri).substr(fixed.size());
    const std::size_t amp = values.find("&password=");
    // An encoded user name holds no '&', so the first match is the real separator; 10 is its
    // length.
    if (amp == std::string_view::npos || !query_safe(values.substr(0, amp)) || !query_safe(values.substr(amp + 10)))
        std::abort();
    return 0;
}
