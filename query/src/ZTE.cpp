/*
 * Runs a camera command inside a session of its own: a form login yields the id, the command
 * carries it as a cookie, and a logout ends the session.
 */
#include "ZTE.h"

#include <cvnkit/platform/trace.h>

#include <cstring>

namespace cvn::brisel {

using cvn::platform::trace;

namespace {
constexpr std::size_t kSessionMax = 15;
}  // namespace

std::string ZTESessionId(std::string_view set_cookie) {
    const std::size_t at = set_cookie.find("sessionid=");
    if (at == std::string_view::npos) return {};
    std::string_view id = set_cookie.substr(at + 10);
    // Without a delimiter find_first_of gives npos, and substr then keeps the whole rest.
    id = id.substr(0, id.find_first_of(" \r\n"));
    return CLoginCamera::TokenOk(id, kSessionMax) ? std::string(id) : std::string();
}

bool CZTE::PassesThrough(const char* url) const { return std::strstr(url, ".gch") == nullptr; }

int CZTE::Run(const UrlComponents& c, const char* /*url*/) {
    HttpStep in = GetStep("/login.gch?op=1");
    in.method = 2;
    in.body = "name=" + Escape(c.user) + "&password=" + Escape(c.password);
    in.headers = {"Content-Type: application/x-www-form-urlencoded"};
    in.cap = kMaxSmallReply;
    const HttpAnswer a = Step(c, in);
    if (!a.ok()) return Failed(a);
    const std::string id = ZTESessionId(Header(a, "Set-Cookie"));
    if (id.empty()) {
        trace("ZTE: login reply without a usable session cookie\n");
        m_status = 0;
        return -1;
    }
    const std::string cookie = "Cookie: sessionid=" + id;
    // The result is held back, since the logout follows even a failed command; only a cancel skips
    // it.
    const int command = Command(c, GetStep(c.path, {cookie}));
    if (Cancelled()) return command;
    const HttpAnswer out = Step(c, GetStep("/logout.gch?iptvloginname=" + Escape(c.user), {cookie}));
    // A failed logout replaces the command's own result.
    return out.ok() ? command : Failed(out);
}

}  // namespace cvn::brisel
