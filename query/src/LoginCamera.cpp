#include "LoginCamera.h"

#include <platform/trace.h>

#include <byteio.h>
#include <urltext.h>

#include <cstring>

namespace cvn::brisel {

using cvn::platform::trace;

namespace {

constexpr std::size_t kMaxHeaders = 16384;
constexpr int kClosingAttempts = 3;

std::size_t write_headers(char* data, std::size_t size, std::size_t n, void* user) {
    auto* h = static_cast<std::string*>(user);
    const std::size_t bytes = size * n;
    // A new status line (after a 401 challenge or a 100) starts afresh.
    if (bytes >= 5 && std::memcmp(data, "HTTP/", 5) == 0) h->clear();
    if (h->size() + bytes > kMaxHeaders) return 0;
    h->append(data, bytes);
    return bytes;
}

bool cancel_code(int e) { return e == 6 || e == kErrCancelled || e == kErrConnectionAborted; }

}  // namespace

CLoginCamera::~CLoginCamera() {
    Cancel();
    std::lock_guard<std::mutex> req(m_requestLock);
    m_conn.Drop();
}

void CLoginCamera::Cancel() {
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
    if (Cancelled() || !m_conn.Ready()) {
        a.error = kErrCancelled;
        return a;
    }
    CURL* e = m_conn.handle();
    curl_easy_reset(e);
    const std::string target = RequestTarget(c, step.path);
    curl_easy_setopt(e, CURLOPT_URL, target.c_str());
    // The steps of one command share the connection whatever keep-alive says.
    SetCommonOptions(e, m_timeout.load(), proxy_text(), true);
    curl_slist* headers = curl_slist_append(nullptr, "Accept: */*");
    headers = curl_slist_append(headers, "Expect:");
    for (const std::string& h : step.headers) headers = curl_slist_append(headers, h.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    if (!c.user.empty()) {
        curl_easy_setopt(e, CURLOPT_USERNAME, c.user.c_str());
        curl_easy_setopt(e, CURLOPT_PASSWORD, c.password.c_str());
        curl_easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC | CURLAUTH_DIGEST));
    }
    if (step.method == 2) {
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(step.body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, step.body.c_str());
    }
    BodySink sink{std::string(), step.cap, nullptr};
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, BodySink::write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, write_headers);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &a.headers);
    const CURLcode rc = PerformCancellable(m_conn.multi(), e, m_cancel, m_timeout.load());
    curl_slist_free_all(headers);
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &a.status);
    // A reply beyond its cap still answers, with the bytes up to the cap.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && a.status == 200)) {
        a.error = internet_error(rc, Cancelled());
        trace("Brisel: login step failed (%d)\n", a.error);
    }
    a.body = std::move(sink.text);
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
    if (Cancelled()) return kErrCancelled;
    m_plain.m_timeout = m_timeout.load();
    const int r = m_plain.OpenURL(url, 0, nullptr, 0);
    m_status = m_plain.m_status.load();
    if (r == 0) m_plain.with_reply([&](const std::string& reply) { SetReply(reply); });
    return r;
}

std::string CLoginCamera::WithParam(const std::string& path, const std::string& name, const std::string& value) {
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
