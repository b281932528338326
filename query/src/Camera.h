// Back ends of the camera query object: the base CCamera (kept reply, reuse
// key, time-out, keep-alive), the generic HTTP back end CNone on libcurl, and
// the URL helpers they share.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>

namespace cvn::brisel {

// CrackURL flag: turn %XX escapes back into characters (user name and
// password only; the path goes out as given).
inline constexpr int ICU_ESCAPE = 0x80000000;

enum UrlScheme { kSchemeUnknown = 0, kSchemeHttp = 3, kSchemeHttps = 4 };

struct UrlComponents {
    int scheme = kSchemeUnknown;
    std::string scheme_text;
    std::string host;
    std::uint16_t port = 0;
    std::string user;
    std::string password;
    std::string path;  // with the query
};

// Splits scheme://[user[:password]@]host[:port][/path?query]. Passwords may
// hold "@" (the last "@" of the authority ends them). False for URLs of 2048
// characters or more, a missing "//", an empty host or a bad port.
bool CrackURL(const char* url, int length, int flags, UrlComponents& c);
// Value of one query parameter (names without regard to case), empty when
// absent; names and values of more than 31 characters read as absent/empty.
// max_value raises the value limit for text arguments (passwords, keys).
std::string GetQueryParam(const char* path, const char* name, std::size_t max_value = 31);

// Internet error numbers a request reports.
inline constexpr int kErrTimeout = 12002;
inline constexpr int kErrNameNotResolved = 12007;
inline constexpr int kErrCancelled = 12017;
inline constexpr int kErrCannotConnect = 12029;
inline constexpr int kErrConnectionAborted = 12030;

// Replies larger than this are cut here (the read beyond it fails).
inline constexpr std::size_t kMaxReply = 0x6400000;

class CCamera {
public:
    CCamera() = default;
    virtual ~CCamera() = default;
    CCamera(const CCamera&) = delete;
    CCamera& operator=(const CCamera&) = delete;

    // From another thread: aborts the running request (and the next one
    // until Rearm).
    virtual void Cancel() = 0;
    // Lets the running request finish so that its connection serves the next.
    virtual void CloseRequest() = 0;
    // One request; 0 for success. Requests on one back end run one at a time.
    virtual int OpenURL(const char* url, int method, const char* body, int length) = 0;
    virtual void SetProxy(const char* proxy);
    // Clears a cancel before the owner starts a new request.
    void Rearm() { m_cancel.store(false); }

    // Under the response lock.
    template <class F>
    void with_reply(F f) {
        std::lock_guard<std::mutex> lock(m_responseLock);
        f(m_reply);
    }
    void SetReply(std::string reply) {
        std::lock_guard<std::mutex> lock(m_responseLock);
        m_reply = std::move(reply);
    }

    std::atomic<int> m_status{0};
    std::atomic<int> m_keepAlive{0};
    std::atomic<int> m_timeout{10000};
    std::atomic<int> m_contentLength{0};
    std::atomic<int> m_bytesRead{0};

protected:
    std::string proxy_text();

    std::mutex m_responseLock;
    std::string m_reply;
    std::mutex m_proxyLock;
    std::string m_proxy;
    bool m_proxyChanged = false;
    std::atomic<bool> m_cancel{false};
    // Serialises requests: a synchronous one waits for a running worker's.
    std::mutex m_requestLock;
};

// One HTTP exchange as every libcurl back end sends it.
struct Transfer {
    std::string target;  // scheme://host:port/path (RequestTarget)
    bool keep = false;   // the connection may serve the next request
    // Header lines after "Accept: */*" and "Expect:", in this order.
    std::vector<std::string> headers;
    // When given with a user name, the credentials go to libcurl (Basic or
    // Digest, as the server asks), never into the target.
    const UrlComponents* login = nullptr;
    const char* verb = nullptr;  // a method libcurl would not pick itself
    bool send_body = false;
    const char* body = "";
    std::size_t body_length = 0;
    std::size_t cap = kMaxReply;             // body bytes kept at most
    std::atomic<int>* counter = nullptr;     // body bytes so far
    bool keep_headers = false;               // the final answer's header lines
    // The statuses with which a reply cut at the cap still answers.
    bool (*capped_answers)(long status) = nullptr;
};

struct TransferAnswer {
    int error = 0;    // Internet error number, 0 when an answer came
    long status = 0;  // HTTP status of the final answer
    curl_off_t content_length = -1;
    std::string headers;
    std::string body;
};

// One kept libcurl connection: a multi handle (whose cache holds the TCP
// connection) and one easy handle, with the authority they were made for.
// Only the requesting thread uses the handles; Wake, from any thread, only
// interrupts the multi handle's wait.
class KeptConnection {
public:
    KeptConnection() = default;
    ~KeptConnection() { Drop(); }
    KeptConnection(const KeptConnection&) = delete;
    KeptConnection& operator=(const KeptConnection&) = delete;
    // With keep on and handles made for the same host, user, password and
    // port: keeps them and returns true. Otherwise makes new handles for
    // this authority and returns false (Ready tells whether that worked).
    bool Open(const UrlComponents& c, bool keep);
    bool Ready() const { return m_multi && m_handle; }
    void Drop();
    // The next Open connects afresh.
    void ClearKey();
    void Wake();
    // Runs one exchange on the kept handles (Ready must hold); a set cancel
    // flag ends it, as does timeout_ms without a byte moving.
    TransferAnswer Run(const Transfer& t, const std::atomic<bool>& cancel, int timeout_ms,
                       const std::string& proxy);

private:
    CURLM* m_multi = nullptr;
    CURL* m_handle = nullptr;
    std::mutex m_lock;
    std::string m_keyHost, m_keyUser, m_keyPassword;
    std::uint16_t m_keyPort = 0;
};

class CNone : public CCamera {
public:
    explicit CNone(bool preemptive_basic = false);
    ~CNone() override;
    void Cancel() override;
    void CloseRequest() override;
    int OpenURL(const char* url, int method, const char* body, int length) override;

protected:
    // Forgets the kept connection: the next request connects afresh.
    void ClearReuseKey();
    // The request itself; the caller holds the request lock.
    int run(const char* url, int method, const char* body, int length);
    // The same for a URL already split: the user name and password go to
    // libcurl on their own, never into the request URL. content_type labels
    // the body (null: no Content-Type header).
    int request(const UrlComponents& c, int method, const char* body, int length,
                const char* content_type = nullptr);
    void drop_connection();
    // Non-zero: requests keep their connection whatever keep-alive says,
    // so that the requests of one command share it.
    std::atomic<int> m_holdConnection{0};

private:
    KeptConnection m_conn;
    bool m_basic;
};

// Request pieces every libcurl back end shares.
// scheme://host:port + path of the command URL's authority.
std::string RequestTarget(const UrlComponents& c, const std::string& path);
// The time-out in force for a NetworkTimeout value (<= 0: the default).
int effective_timeout(int timeout_ms);
// HTTP or HTTPS, and no control bytes or blanks in host, path or credentials.
bool CommandURLUsable(const UrlComponents& c);

// A request's result and kept status in words ("HTTP status 401",
// "time-out (12002)").
std::string FailureReason(int result, int status);
// The one log line of a failed command: its path (without the query), host,
// port and the reason; never the credentials.
void LogFailedCommand(const char* url, int result, int status);

// Maps a libcurl result to the Internet error number.
int internet_error(int curl_code, bool cancelled);

}  // namespace cvn::brisel
