// Base of the HTTP back ends that run a command as several requests over one
// connection (a login, the command with the token obtained, a logout): one
// kept libcurl connection with its reuse key, one step at a time, Cancel
// from another thread ending the running step and every later one.
#pragma once

#include "Camera.h"

#include <string>
#include <string_view>
#include <vector>

namespace cvn::brisel {

struct HttpStep {
    int method = 0;  // HTTPMETHOD
    std::string path;
    std::vector<std::string> headers;
    std::string body;
    std::size_t cap = kMaxReply;  // body bytes kept at most
};

struct HttpAnswer {
    int error = 0;    // Internet error number, 0 when an answer came
    long status = 0;  // HTTP status of the final answer
    std::string headers;  // header lines of the final answer
    std::string body;
    bool ok() const { return error == 0 && status == 200; }
};

// A GET of path with the given extra header lines.
inline HttpStep GetStep(std::string path, std::vector<std::string> headers = {}) {
    HttpStep s;
    s.path = std::move(path);
    s.headers = std::move(headers);
    return s;
}

// Replies larger than this are not read as login or XML replies.
inline constexpr std::size_t kMaxSmallReply = 1 << 20;

class CLoginCamera : public CCamera {
public:
    // A token a device handed out, checked before it goes into a URL or a
    // header: 1..max bytes of letters, digits and "-_.;" only.
    static bool TokenOk(std::string_view token, std::size_t max);

    ~CLoginCamera() override;
    void Cancel() override;
    void CloseRequest() override {}
    // GET only: the URL goes through as one plain GET, or is split and
    // connected and handed to Run; the connection is kept or dropped after.
    int OpenURL(const char* url, int method, const char* body, int length) final;

protected:
    virtual bool PassesThrough(const char* /*url*/) const { return false; }
    virtual int Run(const UrlComponents& c, const char* url) = 0;

    // Splits the URL (escapes in user name and password decoded: they are
    // encoded again wherever they go into a query or form) and connects, or keeps the connection whose
    // host, user, password and port match. False for an unusable URL.
    bool Begin(const char* url, UrlComponents& c);
    HttpAnswer Step(const UrlComponents& c, const HttpStep& step);
    // The status rule: the error number with kept status 0, else -1 with
    // the HTTP status kept.
    int Failed(const HttpAnswer& a);
    // Keeps the connection only when keep-alive is on and the result is 0.
    void End(int result);
    bool Cancelled() const { return m_cancel.load(); }
    // A logout or release step, tried at most a few times while it fails
    // by a dropped connection, never once the request is cancelled; its
    // failure replaces the command's result.
    int Closing(const UrlComponents& c, const HttpStep& step, int command_result);

    // The command step: its body becomes the reply (0); any failure, a
    // cancelled command too, is the step's result by the status rule.
    int Command(const UrlComponents& c, const HttpStep& step);
    // URLs passed through as one plain GET: the embedded generic back end
    // with this one's time-out, its reply and status taken over.
    int PassThrough(const char* url);

    // Value of a header of the answer (name without regard to case), empty
    // when absent; the last of several counts.
    static std::string Header(const HttpAnswer& a, std::string_view name);
    // Percent-encoding of everything but unreserved characters (RFC 3986),
    // for credentials in a query or a form body.
    static std::string Escape(std::string_view s);

    // Appends "name=value" to a path with "?" or "&".
    static std::string WithParam(const std::string& path, const std::string& name, const std::string& value);

private:
    CNone m_plain;
    KeptConnection m_conn;
};

}  // namespace cvn::brisel
