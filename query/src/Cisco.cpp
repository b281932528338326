/*
 * Sends a command alone or, when the URL contains ".xml", between a login and a logout that share
 * the session id from the login reply's header.
 */
#include "Cisco.h"

#include <cvnkit/platform/trace.h>

#include <cstring>

namespace cvn::brisel {

using cvn::platform::trace;

namespace {
constexpr std::size_t kSessionMax = 15;
}  // namespace

int CCisco::Run(const UrlComponents& c, const char* url) {
    const bool login = std::strstr(url, ".xml") != nullptr;
    if (!login) return Command(c, GetStep(c.path));
    // Credentials are form-encoded: "&", "#" or blanks in them stay values.
    HttpStep in = GetStep("/System.xml?version=1.0&action=login&userName=" + Escape(c.user) + "&password=" + Escape(c.password));
    in.cap = kMaxSmallReply;
    const HttpAnswer a = Step(c, in);
    if (!a.ok()) return Failed(a);
    const std::string id = Header(a, "sessionID");
    // The id is checked before it enters a query; a refused one sends neither command nor logout,
    // and m_status 0 keeps the -1 from standing beside an HTTP status.
    if (!TokenOk(id, kSessionMax) || id.find(';') != std::string::npos) {
        trace("Cisco: login reply without a usable sessionID\n");
        m_status = 0;
        return -1;
    }
    const int command = Command(c, GetStep(WithParam(c.path, "sessionID", id)));
    return Closing(c, GetStep("/System.xml?version=1.0&action=logout&sessionID=" + id), command);
}

}  // namespace cvn::brisel
