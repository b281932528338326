#include "Camera.h"

#include <brevik.h>
#include <cvnkit/platform/trace.h>
#include <cvnkit/wirrel_base64.h>

#include <cvnkit/byteio.h>
#include <urltext.h>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace cvn::brisel {

using cvn::platform::trace;

namespace {

constexpr std::size_t kMaxUrl = 2048;
constexpr std::size_t kHostCap = 1023, kUserCap = 1023, kPasswordCap = 255, kPathCap = 1023;

bool has_control(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

// Only bytes that can stand in an authority's host part.
bool host_ok(std::string_view h) {
    if (h.empty()) return false;
    for (unsigned char c : h)
        if (c <= 0x20 || c >= 0x7F || std::strchr("/?#@\\\"<>{}|^`%", c)) return false;
    return true;
}

// A request target goes out as it stands: no control bytes, no blanks.
bool path_ok(std::string_view p) {
    for (unsigned char c : p)
        if (c <= 0x20 || c == 0x7F) return false;
    return true;
}

bool status_accepted(long code) { return code == 200 || code == 204; }

constexpr std::size_t kMaxHeaders = 16384;

std::size_t write_headers(char* data, std::size_t size, std::size_t n, void* user) {
    auto* h = static_cast<std::string*>(user);
    const std::size_t bytes = size * n;
    // A new status line (after a 401 challenge or a 100) starts afresh.
    if (bytes >= 5 && std::memcmp(data, "HTTP/", 5) == 0) h->clear();
    if (h->size() + bytes > kMaxHeaders) return 0;
    h->append(data, bytes);
    return bytes;
}

struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

#if CVN_BRISEL_TEST_SEAMS
std::mutex g_ca_lock;
std::string g_ca_file;  // PEM file HTTPS servers are verified against
#endif

// A body read into text up to cap bytes (the read fails beyond), counting
// the bytes so far into *counter when given.
struct BodySink {
    std::string text;
    std::size_t cap;
    std::atomic<int>* counter = nullptr;
    static std::size_t write(char* data, std::size_t size, std::size_t n, void* user);
};

}  // namespace

std::size_t BodySink::write(char* data, std::size_t size, std::size_t n, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    const std::size_t bytes = size * n;
    // Past the cap the read fails and the body ends with what came before.
    if (sink->text.size() + bytes > sink->cap) return 0;
    sink->text.append(data, bytes);  // geometric growth
    if (sink->counter) sink->counter->store(static_cast<int>(sink->text.size()));
    return bytes;
}

// Agent, HTTP/1.1, connect time-out, proxy, connection reuse.
static void SetCommonOptions(CURL* e, int timeout_ms, const std::string& proxy, bool keep) {
    curl_easy_setopt(e, CURLOPT_USERAGENT, "Corvane Brisel Control");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, keep ? 0L : 1L);
    // The connect has its own time-out; every later wait for data is
    // bounded by PerformCancellable's idle watch.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(effective_timeout(timeout_ms)));
    if (!proxy.empty()) curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
#if CVN_BRISEL_TEST_SEAMS
    std::lock_guard<std::mutex> lock(g_ca_lock);
    if (!g_ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, g_ca_file.c_str());
#endif
}

std::string RequestTarget(const UrlComponents& c, const std::string& path) {
    return c.scheme_text + "://" + url_host(c.host) + ":" + std::to_string(c.port) + path;
}

namespace {

// The receive time-out of a transfer: it fires when neither a byte came in
// nor one went out for the whole time-out, counted from the moment the
// connection is ready (the connect has a time-out of its own). A slow but
// steady answer never trips it, unlike a speed rule over the transfer.
struct IdleWatch {
    using clock = std::chrono::steady_clock;
    CURL* easy;
    std::chrono::milliseconds limit;
    bool started = false, fired = false;
    curl_off_t down = 0, up = 0;
    clock::time_point last = clock::now();

    static int progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
        auto* w = static_cast<IdleWatch*>(user);
        const auto now = clock::now();
        if (!w->started) {
            curl_off_t ready = 0;
            if (curl_easy_getinfo(w->easy, CURLINFO_PRETRANSFER_TIME_T, &ready) != CURLE_OK || ready <= 0) return 0;
            w->started = true;
            w->last = now;
        }
        if (down != w->down || up != w->up) {
            w->down = down;
            w->up = up;
            w->last = now;
            return 0;
        }
        if (now - w->last < w->limit) return 0;
        w->fired = true;
        return 1;
    }
};

}  // namespace

int effective_timeout(int timeout_ms) { return timeout_ms > 0 ? timeout_ms : 10000; }

// Runs one transfer on the multi handle; a set cancel flag (and a wake-up of
// the multi handle) ends it with CURLE_ABORTED_BY_CALLBACK, a wait of
// timeout_ms in which no byte moved with CURLE_OPERATION_TIMEDOUT.
static CURLcode PerformCancellable(CURLM* multi, CURL* e, const std::atomic<bool>& cancel, int timeout_ms) {
    IdleWatch idle{e, std::chrono::milliseconds(effective_timeout(timeout_ms))};
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &IdleWatch::progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &idle);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    // Short enough slices that the idle watch fires close to its time.
    const int slice = static_cast<int>(std::clamp<long long>(idle.limit.count() / 10, 10, 1000));
    CURLcode rc = CURLE_OK;
    curl_multi_add_handle(multi, e);
    for (;;) {
        if (cancel.load()) {
            rc = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            rc = CURLE_RECV_ERROR;
            break;
        }
        if (!running) {
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &left))
                if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) rc = msg->data.result;
            break;
        }
        curl_multi_poll(multi, nullptr, 0, slice, nullptr);
    }
    curl_multi_remove_handle(multi, e);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 1L);
    if (idle.fired && rc == CURLE_ABORTED_BY_CALLBACK && !cancel.load()) rc = CURLE_OPERATION_TIMEDOUT;
    return rc;
}

bool CommandURLUsable(const UrlComponents& c) {
    return (c.scheme == kSchemeHttp || c.scheme == kSchemeHttps) && host_ok(c.host) && path_ok(c.path) &&
           !has_control(c.user) && !has_control(c.password);
}

bool CrackURL(const char* url, int length, int flags, UrlComponents& c) {
    c = UrlComponents{};
    if (!url || length < 0 || static_cast<std::size_t>(length) >= kMaxUrl) return false;
    const auto v = read_url(std::string_view(url, static_cast<std::size_t>(length)), "/?");
    if (!v) return false;
    c.scheme_text = std::string(v->scheme);
    for (char& ch : c.scheme_text) ch = ascii_lower(ch);
    c.scheme = c.scheme_text == "http" ? kSchemeHttp : c.scheme_text == "https" ? kSchemeHttps : kSchemeUnknown;
    if (v->has_userinfo) {
        c.user = (flags & ICU_ESCAPE) ? percent_decode_lenient(v->user) : std::string(v->user);
        c.password = (flags & ICU_ESCAPE) ? percent_decode_lenient(v->password) : std::string(v->password);
    }
    if (v->host.empty()) return false;
    c.host = std::string(v->host);
    if (!v->port.empty()) {
        const auto port = read_port(v->port);
        if (!port || *port == 0) return false;
        c.port = static_cast<std::uint16_t>(*port);
    } else {
        c.port = c.scheme == kSchemeHttps ? 443 : 80;
    }
    c.path = std::string(v->path);
    if (c.path.empty() || c.path.front() == '?') c.path.insert(0, "/");
    return c.host.size() <= kHostCap && c.user.size() <= kUserCap && c.password.size() <= kPasswordCap &&
           c.path.size() <= kPathCap;
}

std::string GetQueryParam(const char* path, const char* name, std::size_t max_value) {
    if (!path || !name) return {};
    const char* sep = std::strchr(path, '?');
    while (sep) {
        // The name runs from the separator to the next "=" (or the end), so
        // a flag without a value ("?flag&camera=2") or an empty pair
        // ("&&") reads as a name that matches nothing, and the search goes
        // on at the next "&".
        const char* p = sep + 1;
        const char* eq = std::strchr(p, '=');
        const std::size_t n = eq ? static_cast<std::size_t>(eq - p) : std::strlen(p);
        if (n == 0 || n > 31) return {};
        if (eq && iequals(std::string_view(p, n), name)) {
            const char* end = std::strchr(eq + 1, '&');
            const std::size_t vlen = end ? static_cast<std::size_t>(end - eq - 1) : std::strlen(eq + 1);
            return vlen > max_value ? std::string() : std::string(eq + 1, vlen);
        }
        sep = std::strchr(p, '&');
    }
    return {};
}

std::string FailureReason(int result, int status) {
    switch (result) {
        case -1: return status > 0 ? "HTTP status " + std::to_string(status) : "refused (-1)";
        case kErrTimeout: return "time-out (12002)";
        case kErrNameNotResolved: return "name not resolved (12007)";
        case kErrCancelled: return "cancelled (12017)";
        case kErrCannotConnect: return "cannot connect (12029)";
        case kErrConnectionAborted: return "connection aborted (12030)";
        default: return "error " + std::to_string(result);
    }
}

void LogFailedCommand(const char* url, int result, int status) {
    UrlComponents c;
    std::string where = "an unusable URL", word;
    if (url && CrackURL(url, static_cast<int>(std::strlen(url)), 0, c)) {
        where = RequestTarget(c, "");
        where.erase(0, c.scheme_text.size() + 3);
        // The path names the command; the query (which may carry a
        // password) stays out of the log, and so do the credentials.
        word = c.path.substr(0, std::min(c.path.find('?'), std::size_t{80}));
        for (char& ch : word)
            if (static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) >= 0x7F) ch = '?';
        for (char& ch : where)
            if (static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) >= 0x7F) ch = '?';
    }
    cvn::log::ilog_info("Brisel: command %s on %s failed: %s", word.empty() ? "(none)" : word.c_str(), where.c_str(),
                        FailureReason(result, status).c_str());
}

int internet_error(int curl_code, bool cancelled) {
    if (cancelled) return kErrCancelled;
    switch (curl_code) {
        case CURLE_OPERATION_TIMEDOUT: return kErrTimeout;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: return kErrNameNotResolved;
        case CURLE_COULDNT_CONNECT: return kErrCannotConnect;
        case CURLE_ABORTED_BY_CALLBACK: return kErrCancelled;
        case CURLE_URL_MALFORMAT: return -1;
        default: return kErrConnectionAborted;
    }
}

void CCamera::SetProxy(const char* proxy) {
    std::lock_guard<std::mutex> lock(m_proxyLock);
    const std::string text = std::string(proxy ? proxy : "").substr(0, 1023);
    // An empty text keeps the proxy set before; any other starts afresh.
    if (text.empty()) return;
    m_proxy = text;
    m_proxyChanged = true;
}

std::string CCamera::proxy_text() {
    std::lock_guard<std::mutex> lock(m_proxyLock);
    return m_proxy;
}

CNone::CNone(bool preemptive_basic) : m_basic(preemptive_basic) {
    static CurlGlobal global;
}

CNone::~CNone() {
    Cancel();
    std::lock_guard<std::mutex> req(m_requestLock);
    drop_connection();
}

bool KeptConnection::Open(const UrlComponents& c, bool keep) {
    if (keep && Ready() && c.host == m_keyHost && c.user == m_keyUser && c.password == m_keyPassword &&
        c.port == m_keyPort)
        return true;
    Drop();
    m_keyHost = c.host;
    m_keyUser = c.user;
    m_keyPassword = c.password;
    m_keyPort = c.port;
    std::lock_guard<std::mutex> lock(m_lock);
    m_multi = curl_multi_init();
    m_handle = curl_easy_init();
    return false;
}

void KeptConnection::Drop() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_handle) curl_easy_cleanup(m_handle);
    if (m_multi) curl_multi_cleanup(m_multi);
    m_handle = nullptr;
    m_multi = nullptr;
    ClearKey();
}

void KeptConnection::ClearKey() {
    m_keyHost.clear();
    m_keyUser.clear();
    m_keyPassword.clear();
    m_keyPort = 0;
}

void KeptConnection::Wake() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_multi) curl_multi_wakeup(m_multi);
}

TransferAnswer KeptConnection::Run(const Transfer& t, const std::atomic<bool>& cancel, int timeout_ms,
                                   const std::string& proxy) {
    TransferAnswer a;
    CURL* e = m_handle;
    curl_easy_reset(e);
    curl_easy_setopt(e, CURLOPT_URL, t.target.c_str());
    SetCommonOptions(e, timeout_ms, proxy, t.keep);
    curl_slist* headers = curl_slist_append(nullptr, "Accept: */*");
    headers = curl_slist_append(headers, "Expect:");
    for (const std::string& h : t.headers) headers = curl_slist_append(headers, h.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    if (t.login && !t.login->user.empty()) {
        curl_easy_setopt(e, CURLOPT_USERNAME, t.login->user.c_str());
        curl_easy_setopt(e, CURLOPT_PASSWORD, t.login->password.c_str());
        curl_easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC | CURLAUTH_DIGEST));
    }
    if (t.send_body) {
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(t.body_length));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.body);
    }
    if (t.verb) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t.verb);
    BodySink sink{std::string(), t.cap, t.counter};
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, BodySink::write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
    if (t.keep_headers) {
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, write_headers);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, &a.headers);
    }
    const CURLcode rc = PerformCancellable(m_multi, e, cancel, timeout_ms);
    curl_slist_free_all(headers);
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &a.status);
    curl_easy_getinfo(e, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &a.content_length);
    // A reply beyond its cap still answers, with the bytes up to the cap.
    const bool capped = rc == CURLE_WRITE_ERROR && t.capped_answers && t.capped_answers(a.status);
    if (rc != CURLE_OK && !capped) a.error = internet_error(rc, cancel.load());
    a.body = std::move(sink.text);
    return a;
}

void CNone::drop_connection() { m_conn.Drop(); }

void CNone::Cancel() {
    trace("Cancelling2\n");
    m_cancel.store(true);
    m_conn.Wake();
    trace("Cancelled2\n");
}

void CNone::CloseRequest() {}

void CNone::ClearReuseKey() { m_conn.ClearKey(); }

int CNone::OpenURL(const char* url, int method, const char* body, int length) {
    std::lock_guard<std::mutex> req(m_requestLock);
    return run(url, method, body, length);
}

int CNone::run(const char* url, int method, const char* body, int length) {
    trace("Enter OpenURL\n");
    m_status = 0;
    UrlComponents c;
    if (!url || !CrackURL(url, static_cast<int>(std::strlen(url)), ICU_ESCAPE, c)) {
        trace("Brisel: command URL not usable\n");
        return -1;
    }
    return request(c, method, body, length);
}

int CNone::request(const UrlComponents& c, int method, const char* body, int length, const char* content_type) {
    m_status = 0;
    if (!CommandURLUsable(c)) {
        trace("Brisel: control characters or blanks in the command URL refused\n");
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(m_proxyLock);
        if (m_proxyChanged) {
            m_proxyChanged = false;
            drop_connection();
        }
    }
    const bool keep = m_keepAlive.load() != 0 || m_holdConnection.load() != 0;
    if (m_conn.Open(c, keep))
        trace("Reusing connection\n");
    else
        trace("InternetConnect\n");
    if (!m_conn.Ready()) {
        drop_connection();
        return -1;
    }
    Transfer t;
    t.target = RequestTarget(c, c.path);
    t.keep = keep;
    if (m_basic) {
        const std::string credentials = c.user + ":" + c.password;
        std::string b64(4 * ((credentials.size() + 2) / 3), '\0');
        b64.resize(static_cast<std::size_t>(
            cvn::net::Base64Encode(credentials.data(), static_cast<int>(credentials.size()), b64.data())));
        t.headers.push_back("Authorization: basic " + b64);
    } else {
        t.login = &c;
    }
    const bool has_body = body && length > 0;
    // A body goes out with every method, GET included, as the host gave it.
    t.send_body = method == 1 || method == 2 || has_body;
    if (t.send_body) {
        // libcurl would label every body as a form; the back end says what
        // its body is, and a host's own body goes out unlabelled.
        t.headers.push_back(content_type ? std::string("Content-Type: ") + content_type : "Content-Type:");
        t.body = has_body ? body : "";
        t.body_length = has_body ? static_cast<std::size_t>(length) : 0;
    }
    const char* verb = method == 1 ? "PUT" : method == 2 ? "POST" : method == 3 ? "DELETE" : "GET";
    if (method != 2 && (t.send_body || method == 3)) t.verb = verb;
    t.counter = &m_bytesRead;
    t.capped_answers = status_accepted;
    TransferAnswer a = m_conn.Run(t, m_cancel, m_timeout.load(), proxy_text());

    const long code = a.status;
    const curl_off_t clen = a.content_length;
    if (code != 0) m_contentLength = clen > 0 && clen < 0x7FFFFFFF ? static_cast<int>(clen) : 0;

    int result;
    if (a.error != 0) {
        result = a.error;
        m_status = 0;
        trace("Brisel: request failed (%d)\n", result);
    } else if (!status_accepted(code)) {
        result = -1;
        m_status = static_cast<int>(code);
    } else {
        result = 0;
        SetReply(std::move(a.body));
    }
    if (!keep || result != 0) drop_connection();
    trace("Exit OpenURL\n");
    return result;
}

}  // namespace cvn::brisel

#if CVN_BRISEL_TEST_SEAMS
extern "C" __attribute__((visibility("default"))) void BriselTestTrustCertificates(const char* ca_file) {
    std::lock_guard<std::mutex> lock(cvn::brisel::g_ca_lock);
    cvn::brisel::g_ca_file = ca_file ? ca_file : "";
}
#endif
