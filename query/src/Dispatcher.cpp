/*
 * Sends a camera request through a chain of relays by nesting it: the URL goes into a record, the
 * record becomes the Base64 query of a relay URL, and that URL goes into the next record. Only the
 * outermost URL is requested here. A reply in the relay error form is turned back into a result
 * and status. Chain and proxy have a lock of their own, apart from the request lock.
 */
#include "Dispatcher.h"

#include <cvnkit/platform/trace.h>
#include <cvnkit/wirrel_base64.h>

#include <cstdlib>
#include <cstring>

namespace cvn::brisel {

using cvn::platform::trace;

std::optional<std::string> BuildRelayRecord(const RelayRecord& r) {
    // Line feeds separate the fields, so one inside a field would shift those after it.
    for (const std::string* f : {&r.url, &r.user, &r.password, &r.proxy})
        if (f->find('\n') != std::string::npos || f->find('\0') != std::string::npos) return std::nullopt;
    std::string rec = r.url + "\n" + r.user + "\n" + r.password + "\n" + std::to_string(r.brand) + "\n" +
                      (r.keep_alive ? "1" : "0") + "\n" + r.proxy;
    if (rec.size() > kMaxRecord) return std::nullopt;
    return rec;
}

std::string RelayURL(std::string_view host, std::string_view record) {
    // Room for whole groups of four: 10 bytes need 4 groups, 16 characters.
    std::string b64(4 * ((record.size() + 2) / 3), '\0');
    b64.resize(static_cast<std::size_t>(
        cvn::net::Base64Encode(record.data(), static_cast<int>(record.size()), b64.data())));
    return "http://" + std::string(host) + "/brisel.cgi?" + b64;
}

namespace {

// One decimal number after CR LF at pos; advances pos.
bool read_number(std::string_view s, std::size_t& pos, int& value) {
    if (s.substr(pos, 2) != "\r\n") return false;
    pos += 2;
    bool negative = false;
    if (pos < s.size() && s[pos] == '-') {
        negative = true;
        ++pos;
    }
    const std::size_t start = pos;
    long long v = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && pos - start < 10) v = v * 10 + (s[pos++] - '0');
    // At most ten digits are read, which fit a long long, so the range test sees the true value:
    // 2147483648 is refused.
    if (pos == start || v > 0x7FFFFFFF) return false;
    value = static_cast<int>(negative ? -v : v);
    return true;
}

}  // namespace

bool ParseRelayError(std::string_view reply, int& result, int& status) {
    // "ERROR" CR LF and at least one byte more: a reply that only begins
    // with the word ("ERRORS: none") is the camera's own text.
    if (reply.size() <= 7 || reply.substr(0, 7) != "ERROR\r\n") return false;
    // Back to the CR LF after "ERROR", which read_number expects itself: "ERROR\r\n12002\r\n0"
    // gives result 12002, status 0.
    std::size_t pos = 5;
    int a = 0, b = 0;
    if (read_number(reply, pos, a) && read_number(reply, pos, b)) {
        result = a;
        status = b;
    } else {
        result = -1;
        status = 0;
    }
    return true;
}

void CDispatcher::SetProxy(const char* proxy) {
    std::lock_guard<std::mutex> lock(m_chainLock);
    m_relayProxy = std::string(proxy ? proxy : "").substr(0, 1023);
}

void CDispatcher::SetChain(std::string_view chain) {
    std::lock_guard<std::mutex> lock(m_chainLock);
    m_chain = std::string(chain.substr(0, 1023));
}

int CDispatcher::OpenURL(const char* url, int method, const char* body, int length) {
    std::lock_guard<std::mutex> req(m_requestLock);
    m_status = 0;
    UrlComponents c;
    if (!url || !CrackURL(url, static_cast<int>(std::strlen(url)), 0, c)) return -1;
    std::string chain, proxy;
    {
        // Copied so that the setters need not wait for the whole request.
        std::lock_guard<std::mutex> lock(m_chainLock);
        chain = m_chain;
        proxy = m_relayProxy;
    }
    std::string current = url;
    std::string_view remaining = chain;
    bool first = true;
    // Works from the last host to the first: with "a|b", b's URL wraps the camera's and a's wraps
    // b's, so the request goes to a.
    for (bool more = true; more;) {
        std::string_view host;
        const std::size_t bar = remaining.rfind('|');
        if (bar == std::string_view::npos) {
            host = remaining;
            more = false;
        } else {
            host = remaining.substr(bar + 1);
            remaining = remaining.substr(0, bar);
        }
        // Credentials and brand go only into the innermost record, the one that holds the camera's
        // URL.
        RelayRecord r{current, first ? c.user : "", first ? c.password : "", first ? m_brand : 0,
                      m_keepAlive.load() != 0, proxy};
        const auto rec = BuildRelayRecord(r);
        if (!rec) {
            trace("Brisel: relay record refused (line feed in a field or longer than %zu bytes)\n", kMaxRecord);
            return -1;
        }
        current = RelayURL(host, *rec);
        first = false;
    }
    if (chain != m_lastChain) {
        ClearReuseKey();
        m_lastChain = chain;
    }
    int result = run(current.c_str(), method, body, length);
    if (result == 0) {
        int code = 0, status = 0;
        bool relay_error = false;
        with_reply([&](const std::string& reply) { relay_error = ParseRelayError(reply, code, status); });
        // Such a reply arrives as a successful exchange, so its numbers must replace result and
        // m_status.
        if (relay_error) {
            result = code;
            m_status = status;
        }
    }
    return result;
}

}  // namespace cvn::brisel
