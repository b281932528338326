/*
 * Turns a camera command into an HTTP GET on a caller's own TCP client, and holds the small
 * parsers that work on the UID and on received packets. A caller builds a CommandTarget, then
 * passes it either to command, which collects the reply, or to send_command, which leaves the
 * reply unread on the open connection. The UID found by parse_uid goes into later paths through
 * with_uid. Apart from DropLog, nothing here keeps state between calls.
 */
#include "panasonic.h"

#include <climits>

#include <brevik.h>
#include <cvnkit/byteio.h>
#include <cvnkit/platform/tick.h>

#include "HttpBodyReader.h"
#include "text.h"

namespace cvn::tarnel::panasonic {

CommandTarget command_target(const std::string& host, int port, int timeout, const std::string& user,
                             const std::string& password, bool withPort) {
    CommandTarget t;
    t.host = host;
    t.port = port ? port : kDefaultHttpPort;
    t.hostHeader = withPort ? host + ":" + std::to_string(t.port) : host;
    t.user = user;
    t.password = password;
    t.timeout = cvn::net::CVN_EffectiveTimeout(timeout);
    return t;
}

bool send_command(cvn::net::CVN_TCPClient& client, const CommandTarget& target, const std::string& path) {
    if (client.Connect(target.host.c_str(), target.port, target.timeout, nullptr) != 0) {
        cvn::log::ilog_error("Panasonic: cannot connect to %s:%d", target.host.c_str(), target.port);
        return false;
    }
    cvn::net::CVN_HTTPRequest request("HTTP/1.0");
    request.SetCommand("GET");
    request.SetUri(path.c_str());
    request.AddHeader("Host", target.hostHeader.c_str());
    if (!target.user.empty()) {
        request.SetAuthorizationType("Basic");
        request.SetAuthorization(target.user.c_str(), target.password.c_str());
    }
    if (request.SendRequest(&client) != 0) {
        cvn::log::ilog_error("Panasonic: request not sent to %s:%d", target.host.c_str(), target.port);
        // After a failed send the connection is closed here, so only a true result leaves the
        // caller with a connection to read from and close.
        client.Disconnect();
        return false;
    }
    return true;
}

CommandReply command(cvn::net::CVN_TCPClient& client, const CommandTarget& target, const std::string& path,
                     int maxBody, bool keepOpen) {
    CommandReply reply;
    if (!send_command(client, target, path)) return reply;
    cvn::net::CVN_HTTPResponse response;
    if (response.ReceiveResponse(&client) != 0) {
        cvn::log::ilog_error("Panasonic: no response header from %s:%d", target.host.c_str(), target.port);
        client.Disconnect();
        return reply;
    }
    // Stored before the body is read, so a body that breaks off still comes back with the status
    // of its header.
    reply.status = response.GetStatus();
    // Whatever its framing (chunks, Content-Length, the close), at most
    // maxBody bytes of it.
    if (maxBody > 0) HttpBodyReader::of(client, response).read_whole(reply.body, static_cast<std::size_t>(maxBody));
    if (!keepOpen) client.Disconnect();
    return reply;
}

std::optional<std::string> parse_uid(std::string_view body, bool afterFirstEquals) {
    const std::size_t at = body.find("UID");
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = body.substr(at + 3);
    // "UID : x=7" gives 7 with afterFirstEquals and nothing without it, where '=' must follow
    // "UID" directly.
    if (afterFirstEquals) {
        const std::size_t eq = rest.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(eq + 1);
    } else {
        if (rest.empty() || rest[0] != '=') return std::nullopt;
        rest.remove_prefix(1);
    }
    std::size_t i = 0;
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
    long long value = 0;
    std::size_t digits = 0;
    for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i, ++digits) {
        value = value * 10 + (rest[i] - '0');
        // Tested after each digit: value is at most INT_MAX before the step, so the product stays
        // far inside long long however many digits follow.
        if (value > INT_MAX) {
            cvn::log::ilog_error("Panasonic: UID beyond %d refused", INT_MAX);
            return std::nullopt;
        }
    }
    if (digits == 0) return std::nullopt;
    return std::to_string(value);
}

std::string with_uid(const std::string& path, const std::string& uid) {
    return path + (path.find('?') == std::string::npos ? "?UID=" : "&UID=") + uid;
}

int rtp_payload_offset(const std::uint8_t* packet, int n) {
    if (n < 0 || (!packet && n > 0)) return -1;
    if (n < 12) return 0;
    int offset = 12 + 4 * (packet[0] & 0x0F);
    if (packet[0] & 0x10) {
        // The extension's own 4 bytes must lie inside the packet before its length is read. With a
        // first byte of 0x92 (X set, 2 CSRCs) offset is 20, so 24 bytes are needed; an extension
        // of 3 words then moves it to 36.
        if (offset + 4 > n) return -1;
        offset += 4 + 4 * be16(packet + offset + 2);
    }
    return offset > n ? -1 : offset;
}

void DropLog::dropped(const char* stream, int length) {
    const std::int64_t now = static_cast<std::int64_t>(cvn::platform::GetTickCount64());
    // Drops at 5000, 5200, 5900 and 6000 ms log the first and the last, the last one reporting 2
    // unlogged.
    if (m_last != 0 && now - m_last < 1000) {
        ++m_unlogged;
        return;
    }
    cvn::log::ilog_error("Panasonic %s: packet of %d bytes dropped: its RTP header reaches past its end "
                         "(%d earlier drops not logged)",
                         stream, length, m_unlogged);
    // 0 means nothing logged yet, so a tick count of 0 is kept as 1.
    m_last = now ? now : 1;
    m_unlogged = 0;
}

}  // namespace cvn::tarnel::panasonic
