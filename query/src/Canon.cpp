/*
 * Runs one camera command inside a session of the camera's HTTP interface. An opening request
 * yields a connection id, which then goes into the control, command, release and close requests,
 * in that order. The command's result is handed through the closing steps.
 */
#include "Canon.h"

#include <cvnkit/platform/trace.h>

#include <cstring>

namespace cvn::brisel {

using cvn::platform::trace;

namespace {
constexpr std::size_t kIdMax = 9;
constexpr const char* kApi = "/-wvhttp-01-/";
}  // namespace

std::string CanonConnectionId(std::string_view reply) {
    using Token = CLoginCamera;
    const std::size_t eq = reply.find('=');
    if (eq == std::string_view::npos) return {};
    std::string_view id = reply.substr(eq + 1);
    id = id.substr(0, id.find_first_of("\r\n"));
    id = id.substr(0, kIdMax);
    // Checked after the cuts, so only the first nine characters count: "id=abc;d" is refused,
    // "id=123456789;x" gives 123456789.
    for (unsigned char ch : id)
        if (ch == ';') return {};
    return Token::TokenOk(id, kIdMax) ? std::string(id) : std::string();
}

bool CCanon::PassesThrough(const char* url) const { return std::strstr(url, "/control.cgi?") != nullptr; }

int CCanon::Run(const UrlComponents& c, const char* /*url*/) {
    const std::string api = kApi;
    HttpStep open = GetStep(api + "OpenCameraServer");
    open.cap = kMaxSmallReply;
    const HttpAnswer opened = Step(c, open);
    if (!opened.ok()) return Failed(opened);
    const std::string id = CanonConnectionId(opened.body);
    if (id.empty()) {
        trace("Canon: no usable connection id in the OpenCameraServer reply\n");
        return -1;
    }
    const std::string q = "?connection_id=" + id;
    int command = 0;
    HttpStep control = GetStep(api + "GetCameraControl" + q);
    control.cap = kMaxSmallReply;
    const HttpAnswer got = Step(c, control);
    // Without control the command is skipped, yet the failure still goes through
    // CloseCameraServer, since the server was already opened.
    if (!got.ok()) {
        command = Failed(got);
    } else {
        if (got.body.empty()) return -1;
        command = Command(c, GetStep(WithParam(c.path, "connection_id", id)));
        const int released = Closing(c, GetStep(api + "ReleaseCameraControl" + q), command);
        // CloseCameraServer follows only if the release kept the command's result and no cancel
        // came.
        if (released != command || Cancelled()) return released;
    }
    return Closing(c, GetStep(api + "CloseCameraServer" + q), command);
}

}  // namespace cvn::brisel
