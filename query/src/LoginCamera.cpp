/*
 * Runs one command as a chain of HTTP steps over a single kept connection, under the request lock.
 * OpenURL splits the URL and connects through Begin, hands over to the derived class's Run, and
 * lets End keep or drop the connection by the result; a URL that PassesThrough accepts goes to the
 * embedded plain back end instead. Step, Command and Closing are there for Run to build on, the
 * last two turning failed answers into results through Failed. Cancel takes no lock, so it can
 * reach a command that is running.
 */
#include "LoginCamera.h"

#include <cvnkit/platform/trace.h>

#include <cvnkit/byteio.h>
#include <urltext.h>

#include <cstring>

namespace cvn::brisel {

using cvn::platform::trace;

namespace {

// At worst Closing lasts this many step time-outs, so a larger number delays the end of a command.
constexpr int kClosingAttempts = 3;

bool status_ok(long status) { return status == 200; }

// Closing tries again after these codes only.
bool cancel_code(int e) { return e == 6 || e == kErrCancelled || e == kErrConnectionAborted; }

}  // namespace

CLoginCamera::~CLoginCamera() {
    // Cancel comes before the lock because a running command holds m_requestLock; waiting first
    // would last until that command ended by itself.
    Cancel();
    std::lock_guard<std::mutex> req(m_requestLock);
    m_conn.Drop();
}

void CLoginCamera::Cancel() {
    // The flag is set before the wakes, so a woken transfer already finds it and no later step
    // starts.
    m_cancel.store(true);
    m_plain.Cancel();
    m_conn.Wake();
}

bool CLoginCamera::Begin(const char* url, UrlComponents& c) {
    m_status = 0;
    if (!url || !CrackURL(url, static_cast<int>(std::strlen(url)), ICU_ESCAPE, c) || !CommandURLUsable(c)) {
        trace("Brisel: command URL not usable\n");
        return false;
    }
    if (m_conn.Open(c, m_keepAlive.load() != 0)) trace("Reusing connection\n");
    return m_conn.Ready();
}

int CLoginCamera::OpenURL(const char* url, int method, const char* /*body*/, int /*length*/) {
    std::lock_guard<std::mutex> req(m_requestLock);
    m_status = 0;
    if (method != 0 || !url) return -1;
    if (PassesThrough(url)) return PassThrough(url);
    UrlComponents c;
    if (!Begin(url, c)) return -1;
    const int result = Run(c, url);
    End(result);
    return result;
}

HttpAnswer CLoginCamera::Step(const UrlComponents& c, const HttpStep& step) {
    HttpAnswer a;
    // Nothing here connects again: once the connection is gone, the remaining steps of the command
    // end as cancelled.
    if (Cancelled() || !m_conn.Ready()) {
        a.error = kErrCancelled;
        return a;
    }
    Transfer t;
    t.target = RequestTarget(c, step.path);
    // The steps of one command share the connection whatever keep-alive says.
    t.keep = true;
    t.headers = step.headers;
    t.login = &c;
    if (step.method == 2) {
        t.send_body = true;
        // Points into step.body, which the caller's step keeps alive until Run returns.
        t.body = step.body.c_str();
        t.body_length = step.body.size();
    }
    t.cap = step.cap;
    t.keep_headers = true;
    t.capped_answers = status_ok;
    TransferAnswer r = m_conn.Run(t, m_cancel, m_timeout.load(), proxy_text());
    a.error = r.error;
    a.status = r.status;
    a.headers = std::move(r.headers);
    a.body = std::move(r.body);
    if (a.error != 0) trace("Brisel: login step failed (%d)\n", a.error);
    return a;
}

int CLoginCamera::Failed(const HttpAnswer& a) {
    if (a.error != 0) {
        m_status = 0;
        return a.error;
    }
    m_status = static_cast<int>(a.status);
    return -1;
}

void CLoginCamera::End(int result) {
    if (m_keepAlive.load() == 0 || result != 0) m_conn.Drop();
}

int CLoginCamera::Closing(const UrlComponents& c, const HttpStep& step, int command_result) {
    // An HTTP answer such as 500 ends the loop at once with -1 and m_status 500. When all three
    // tries drop, the command's own result stands.
    for (int attempt = 0; attempt < kClosingAttempts; ++attempt) {
        if (Cancelled()) return command_result;
        const HttpAnswer a = Step(c, step);
        if (a.ok()) return command_result;
        if (a.error == 0 || !cancel_code(a.error)) return Failed(a);
    }
    return command_result;
}

int CLoginCamera::Command(const UrlComponents& c, const HttpStep& step) {
    HttpAnswer a = Step(c, step);
    if (!a.ok()) return Failed(a);
    SetReply(std::move(a.body));
    return 0;
}

int CLoginCamera::PassThrough(const char* url) {
    m_plain.Rearm();
    // Tested after Rearm: a Cancel that came earlier still shows in m_cancel, and a later one
    // reaches m_plain itself.
    if (Cancelled()) return kErrCancelled;
    m_plain.m_timeout = m_timeout.load();
    const int r = m_plain.OpenURL(url, 0, nullptr, 0);
    m_status = m_plain.m_status.load();
    if (r == 0) m_plain.with_reply([&](const std::string& reply) { SetReply(reply); });
    return r;
}

std::string CLoginCamera::WithParam(const std::string& path, const std::string& name, const std::string& value) {
    // The value goes in unencoded, so reserved characters need Escape first. "/a" becomes
    // "/a?n=1", and a second call makes "/a?n=1&m=2".
    return path + (path.find('?') == std::string::npos ? "?" : "&") + name + "=" + value;
}

std::string CLoginCamera::Header(const HttpAnswer& a, std::string_view name) {
    std::string value;
    std::string_view h(a.headers);
    while (!h.empty()) {
        const std::size_t eol = h.find('\n');
        std::string_view line = h.substr(0, eol);
        h = eol == std::string_view::npos ? std::string_view{} : h.substr(eol + 1);
        const std::size_t colon = line.find(':');
        // A status line without a colon is skipped here too.
        if (colon == std::string_view::npos || !iequals(line.substr(0, colon), name)) continue;
        std::string_view v = line.substr(colon + 1);
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == '\r' || v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
        value = std::string(v);
    }
    return value;
}

std::string CLoginCamera::Escape(std::string_view s) { return percent_encode(s); }

bool CLoginCamera::TokenOk(std::string_view token, std::size_t max) {
    if (token.empty() || token.size() > max) return false;
    for (unsigned char ch : token)
        if (!((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' ||
              ch == '_' || ch == '.' || ch == ';'))
            return false;
    return true;
}

}  // namespace cvn::brisel
