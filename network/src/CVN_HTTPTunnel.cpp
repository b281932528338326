/*
 * Runs an HTTP tunnel over two connections: a GET one that the caller owns and passes in, and a
 * POST one held in m_post. Both sides build their requests in the shared m_head, so a GET head
 * replaces whatever POST head was there. OpenPost sends a head with an empty body at once, while
 * ConnectPost leaves the head to the first Write. m_postHeadSent records which of the two applies
 * to the next message.
 */
#include <cvnkit/wirrel_tunnel.h>

#include <brevik.h>
#include <cvnkit/platform/random.h>

namespace cvn::net {

using cvn::log::ilog_error;

// Draws one random byte per character, reduced modulo the alphabet's size: with 64 characters,
// byte 200 picks index 8. On failure the previous cookie stays as it was.
bool CVN_HTTPTunnel::NewCookie(std::string_view alphabet) {
    unsigned char bytes[22];
    if (alphabet.empty() || !cvn::platform::secure_random(bytes, sizeof bytes)) {
        ilog_error("%s: no random source for the session cookie", m_options.what);
        return false;
    }
    m_cookie.clear();
    for (unsigned char b : bytes) m_cookie += alphabet[b % alphabet.size()];
    return true;
}

void CVN_HTTPTunnel::BuildHead(Side side, std::string_view body, CVN_NetRequest* message) {
    m_head.Reset();
    m_head.SetVersion(m_options.version.c_str());
    m_head.SetCommand(side == Side::kGet ? "GET" : "POST");
    m_head.SetUri(m_options.uri.c_str());
    m_head.base64content = m_options.base64 ? 1 : 0;
    // A persistent POST's length is the variant's never-ending one.
    m_head.autocontentlength = side == Side::kGet || m_options.postPerMessage ? 1 : 0;
    m_head.contentonly = 0;
    SetBody(body, message);
    // The body is in place first: a Digest authorization with qop=auth-int
    // covers it.
    if (m_options.heads) m_options.heads(m_head, side, m_cookie);
}

void CVN_HTTPTunnel::SetBody(std::string_view body, CVN_NetRequest* message) {
    m_head.SetContent(body.data(), static_cast<int>(body.size()));
    if (message) m_head.AddRequest(message);
}

bool CVN_HTTPTunnel::OpenGet(CVN_TCPClient& get) {
    const char* host = m_options.host.c_str();
    if (get.Connect(host, m_options.port, m_options.timeoutMs, nullptr) != 0) {
        ilog_error("%s: cannot connect to %s:%d", m_options.what, host, m_options.port);
        return false;
    }
    // Clears m_postHeadSent too, so the next Write builds a POST head again instead of reusing the
    // GET head about to fill m_head.
    ClosePost();
    BuildHead(Side::kGet, {}, nullptr);
    if (m_head.SendRequest(&get) != 0) {
        ilog_error("%s: GET not sent", m_options.what);
        return false;
    }
    return true;
}

int CVN_HTTPTunnel::ReadGetReply(CVN_TCPClient& get, CVN_HTTPResponse& reply) {
    // One deadline for the whole head (the client's time-out); a
    // Disconnect from another thread ends the wait at once.
    if (reply.ReceiveResponse(&get) != 0) {
        ilog_error("%s: no answer to the tunnel's GET", m_options.what);
        return -1;
    }
    // An HTTP error status is returned like any other; only a failed read gives -1.
    return reply.GetStatus();
}

bool CVN_HTTPTunnel::ConnectPost() {
    m_postHeadSent = false;
    const char* host = m_options.host.c_str();
    if (m_post.Connect(host, m_options.port, m_options.timeoutMs, nullptr) != 0) {
        ilog_error("%s: cannot open the POST connection to %s:%d", m_options.what, host, m_options.port);
        return false;
    }
    return true;
}

bool CVN_HTTPTunnel::OpenPost() {
    if (!ConnectPost()) return false;
    BuildHead(Side::kPost, {}, nullptr);
    if (!SendOnPost()) {
        ilog_error("%s: POST not sent", m_options.what);
        return false;
    }
    return true;
}

bool CVN_HTTPTunnel::Write(CVN_NetRequest& message) { return WriteBody({}, &message); }

bool CVN_HTTPTunnel::Write(std::string_view message) { return WriteBody(message, nullptr); }

bool CVN_HTTPTunnel::WriteBody(std::string_view body, CVN_NetRequest* message) {
    // Later messages swap only the body and keep the head's other settings. A message that needs
    // its own head must follow a new ConnectPost.
    if (m_postHeadSent) SetBody(body, message);
    else BuildHead(Side::kPost, body, message);
    return SendOnPost();
}

bool CVN_HTTPTunnel::SendOnPost() {
    m_head.contentonly = m_postHeadSent ? 1 : 0;
    if (m_head.SendRequest(&m_post) != 0) {
        // A message may have gone out in part, so the stream cannot be continued; reconnect before
        // writing again.
        ClosePost();
        return false;
    }
    m_postHeadSent = true;
    return true;
}

void CVN_HTTPTunnel::ClosePost() {
    m_post.Disconnect();
    m_postHeadSent = false;
}

}  // namespace cvn::net
