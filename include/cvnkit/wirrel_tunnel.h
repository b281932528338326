// The HTTP tunnel of the network library: RTSP-style tunnelling through a
// web port (the QuickTime scheme that Axis and Vivotek cameras speak). A
// long GET whose reply body carries everything the server sends, a POST
// whose body carries the client's messages, the two joined by one
// x-sessioncookie header.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <cvnkit/wirrel_clients.h>
#include <cvnkit/wirrel_http.h>

namespace cvn::net {

class CVN_HTTPTunnel {
public:
    enum class Side { kGet, kPost };
    // Writes the variant's headers, the cookie among them, into a head whose
    // command, URI, version and body are set (a Digest authorization reads
    // them), in the order they go out.
    using Heads = std::function<void(CVN_HTTPRequest& head, Side side, const std::string& cookie)>;

    struct Options {
        const char* what = "HTTP tunnel";  // names the tunnel in log lines
        std::string host;
        int port = 80;
        int timeoutMs = 10000;  // connect, and the GET's reply head
        std::string version = "HTTP/1.0";
        std::string uri;
        bool base64 = false;  // messages travel Base64-encoded in the POST body
        // Every message its own POST with its own Content-Length; else one
        // POST for all, whose head names the length Heads gives it (the
        // body never ends).
        bool postPerMessage = false;
        Heads heads;
    };

    CVN_HTTPTunnel() = default;
    CVN_HTTPTunnel(const CVN_HTTPTunnel&) = delete;
    CVN_HTTPTunnel& operator=(const CVN_HTTPTunnel&) = delete;

    void SetOptions(Options options) { m_options = std::move(options); }
    // A new session cookie: 22 characters drawn from alphabet. False (with a
    // log line) without a random source. A small number space lets two
    // clients pick the same cookie, and the server then joins one client's
    // POST to the other's GET.
    bool NewCookie(std::string_view alphabet);
    const std::string& Cookie() const { return m_cookie; }

    // Connects get and sends the GET's head; an earlier POST is closed.
    // False with a log line.
    bool OpenGet(CVN_TCPClient& get);
    // The GET's reply head into reply, within the time-out; what follows it
    // stays on get, as the tunnel's first bytes. The status, or -1 with a
    // log line.
    int ReadGetReply(CVN_TCPClient& get, CVN_HTTPResponse& reply);

    // Connects the POST side and sends its head alone; false with a log line.
    bool OpenPost();
    // Writes one message on the open POST: behind the POST's head when it
    // is the first on that connection, else alone. False when it did not
    // all go out; the POST is closed then, and the next one needs a
    // ConnectPost (with postPerMessage, every message does).
    bool Write(CVN_NetRequest& message);
    bool Write(std::string_view message);
    bool PostOpen() { return m_post.GetState() != 0; }
    // Connects a new POST; its head goes with the next message.
    bool ConnectPost();
    // Closes the POST; the next message opens a new one. The caller
    // serialises this with OpenGet, OpenPost and Write.
    void ClosePost();
    // Wakes a send blocked on the POST from any thread (the state is left
    // to ClosePost).
    void WakePost() { m_post.Disconnect(); }

    // The head of the side being written: its authorization scheme is
    // switched here after a 401, and kept for every later head.
    CVN_HTTPRequest& Head() { return m_head; }

private:
    // A new head for side around the body (the bytes, then the message's
    // text), the variant's headers last.
    void BuildHead(Side side, std::string_view body, CVN_NetRequest* message);
    void SetBody(std::string_view body, CVN_NetRequest* message);
    bool WriteBody(std::string_view body, CVN_NetRequest* message);
    bool SendOnPost();

    Options m_options;
    std::string m_cookie;
    CVN_TCPClient m_post;
    CVN_HTTPRequest m_head;
    bool m_postHeadSent = false;
};

}  // namespace cvn::net
