// HTTP and RTSP request writer (Basic and Digest authentication) and
// response reader of the network library.
#pragma once

#include <string>
#include <vector>

#include <cvnkit/wirrel_base64.h>
#include <cvnkit/wirrel_clients.h>

namespace cvn::net {

class CVN_HTTPResponse;

// The 16 bytes of a digest as 32 lower-case hexadecimal digits and a zero.
void _UCharToDigestHexStr(const unsigned char* digest, char* output);

struct _httheaderitm {
    std::string name;
    std::string value;
};

class CVN_NetRequest {
public:
    CVN_NetRequest();
    CVN_NetRequest(const CVN_NetRequest&) = delete;
    CVN_NetRequest& operator=(const CVN_NetRequest&) = delete;

    // 0 when the whole request went out, -1 for a null or unconnected client,
    // a refused or failed serialisation, or an incomplete send.
    virtual int SendRequest(CVN_NetClient* client);
    // Writes the request; returns the size needed when buffer is null or too
    // small, 0 when written, -1 when the request is refused.
    virtual int GetRequest(char* buffer, int size) = 0;
    virtual void Reset() = 0;
    virtual ~CVN_NetRequest();

    // The request line or the body carries a credential (a password in a
    // query or a form, a relay record): SendRequest writes none of the
    // request to the log's memory dumps. Authorization headers need no
    // mark: the log masks them.
    void SetCarriesCredentials(bool on) { m_credentials = on; }

protected:
    // The leading bytes of the written request that may be dumped to the log
    // (a Base64 body is never dumped: it hides header lines from the masking
    // of credentials). Set by GetRequest.
    int m_logplain = 0;

private:
    std::vector<char> m_sendbuf;
    int m_sendlen = 0;
    bool m_credentials = false;
};

class CVN_HTTPRequest : public CVN_NetRequest {
public:
    CVN_HTTPRequest();
    explicit CVN_HTTPRequest(const char* version);
    ~CVN_HTTPRequest() override;

    int SendRequest(CVN_NetClient* client) override;
    // Refused (-1) when the command, URI, version or a written header holds
    // CR or LF, or a header name is not a token.
    int GetRequest(char* buffer, int size) override;
    // Drops all headers and the body; command, URI, version, scheme and
    // challenge stay.
    void Reset() override;

    void SetCommand(const char* command);
    void SetUri(const char* uri);
    void SetVersion(const char* version);
    const char* GetCommand() const;
    const char* GetUri() const;

    // An empty or null name is ignored; a null value is the empty text. The
    // first header of the same name (any case) takes the new value, else the
    // header is appended. Headers with an empty value are not written.
    void AddHeader(const char* name, const char* value);
    void AddHeader(const char* name, int value);
    void AddHeader(const wchar_t* name, const wchar_t* value);
    void AddHeader(const char16_t* name, const char16_t* value);

    void AddContent(const void* data, int length);
    void SetContent(const void* data, int length);
    // Appends the other request's complete text to the body.
    void AddRequest(CVN_NetRequest* other);

    // The value of a WWW-Authenticate header: "Basic ..." selects Basic,
    // "Digest ..." selects Digest and keeps the challenge; others are ignored.
    void SetAuthorizationType(const char* challenge);
    // Sets the Authorization header for the command and URI set at this
    // moment (call again for every request: each Digest call counts nc up).
    // A null user removes it.
    void SetAuthorization(const char* user, const char* password);

    void SetResponseObject(CVN_HTTPResponse* response);
    CVN_HTTPResponse* GetResponseObject();

    int base64content = 0;     // non-zero: the body is written Base64-encoded
    int autocontentlength = 1; // non-zero: GetRequest keeps Content-Length up to date
    int contentonly = 0;       // non-zero: GetRequest writes the body alone

private:
    void _setheader(const char* name, const char* value);
    _httheaderitm* _findheader(const char* name);
    int _bodylength() const;
    std::string _encodedbody() const;
    std::string _refusal() const;  // why the request must not go out; empty when it may
    void _digestauthorization(const char* user, const char* password);

    std::string m_separator = ":";
    std::string m_lineend = "\r\n";
    std::string m_headerend = "\r\n";
    std::vector<_httheaderitm> m_headers;
    std::vector<char> m_body;
    CVN_HTTPResponse* m_response = nullptr;
    std::string m_command = "GET";
    std::string m_uri = "/";
    std::string m_version = "HTTP/1.0";
    std::string m_challenge;
    int m_scheme = 0;  // 0 Basic, 1 Digest
    unsigned m_noncecount = 0;
    bool m_autolength = false;  // Content-Length was set by GetRequest, not by the caller
};

class CVN_NetResponse {
public:
    CVN_NetResponse();
    CVN_NetResponse(const CVN_NetResponse&) = delete;
    CVN_NetResponse& operator=(const CVN_NetResponse&) = delete;

    virtual int IsCompleted();
    virtual int ReceiveResponse(CVN_NetClient* client);
    virtual int ReceiveData(void* buffer, int size);
    virtual void Reset();
    virtual ~CVN_NetResponse();

protected:
    std::vector<char> m_buffer;  // m_received bytes, always followed by a zero
    int m_received = 0;
    CVN_NetClient* m_client = nullptr;
};

class CVN_HTTPResponse : public CVN_NetResponse {
public:
    CVN_HTTPResponse();
    ~CVN_HTTPResponse() override;

    // 1 header complete, 0 not yet, -1 no header end within 2048 bytes.
    int IsCompleted() override;
    // 0 when a complete header was received; -1 on a receive failure, a
    // header longer than 2048 bytes or a null client. Bytes before the status
    // line (interleaved RTSP data) and behind the header go back to the client
    // unchanged, in stream order.
    int ReceiveResponse(CVN_NetClient* client) override;
    int ReceiveData(void* buffer, int size) override;
    void Reset() override;

    int GetStatus();
    // The header's value, valid until the next lookup; empty when absent. The
    // name matches a whole header name, any case.
    const char* GetResponseHeader(const char* name);
    // The values of every header of that name, in order (a 401 may carry
    // several WWW-Authenticate headers).
    std::vector<std::string> GetResponseHeaders(const char* name);
    // The value as a decimal number, 0 when absent or not a number; clamped to
    // the int range. Callers check the sign of lengths read this way.
    int GetResponseHeaderInt(const char* name);

private:
    int _gethttpheader();
    const char* _getheaderitm(const char* name);
    // Calls found(value) for each header of that name until it returns false.
    template <class Found>
    void _eachheader(const char* name, Found found);
    int _getresponseoffset();
    void _clearheader();

    int m_headerlen = 0;     // index behind the LF that ends the header; 0 while not found
    int m_status = 0;
    int m_statusoffset = -1; // index of the status line, -1 while not found
    int m_framedend = 0;     // end of the complete interleaved frames before it
    int m_scanpos = 0;       // where the search for the header end resumes
    std::string m_value;
};

}  // namespace cvn::net
