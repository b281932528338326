// Cisco cameras: the RTSP session of axisrtpstreamer wrapped in a login to
// the camera's HTTP interface. The login's session identifier goes into the
// RTSP URL; a logout ends it after the TEARDOWN. ciscortpstreamer receives
// RTP over UDP, CiscoRTSPStreamer RTP interleaved on the RTSP connection.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include <cvnkit/platform/thread.h>
#include <cvnkit/wirrel.h>

#include "axisrtpstreamer.h"

namespace cvn::tarnel {

class ciscortpstreamer : public axisrtpstreamer {
public:
    ciscortpstreamer();
    ~ciscortpstreamer() override;

    static constexpr int kDefaultHttpPort = 80;
    static constexpr int kLoginTimeoutMs = 30000;
    static constexpr int kLogoutTimeoutMs = 5000;
    // Longest session identifier taken from a login answer.
    static constexpr std::size_t kSessionIdMax = 255;

    // What Connect makes of the video path before any connection.
    struct LoginPlan {
        bool login = true;    // false: a recording (".sav") plays without login
        bool portOk = true;   // false: "&HTTPPort=" names no port 1 to 65535
        int httpPort = kDefaultHttpPort;
        std::string path;     // the path without "&HTTPPort=" and what follows it
    };
    static LoginPlan plan_login(std::string_view path);
    // The login request's URI with user name and password form-encoded, so
    // that no '&', '#', blank or line end of theirs reaches the query raw.
    static std::string login_uri(std::string_view user, std::string_view password);
    // "&sessionID=" and the identifier, form-encoded likewise.
    static std::string session_text(std::string_view id);
    // The path with the session text in front of "&ChannelID="; unchanged
    // when it names a session already or has no channel parameter.
    static std::string with_session(std::string_view path, std::string_view sessionText);

    const std::string& SessionText() const { return m_sessionText; }
    int HttpPort() const { return m_httpPort; }
    bool LoginUsed() const { return m_loginUsed.load(); }

protected:
    int OnConnect() override;
    void OnDisconnect() override;
    void WakeConnections() override;

    // Logs in; 1 with m_sessionText set, 0 with a log line.
    int Login();
    // The logout of a session logged in, sent without waiting for its answer.
    void Logout();
    // A login client connected to the camera's HTTP port, published under
    // the client lock so that Disconnect can wake it; null (with a log line)
    // when it cannot connect, or, unless forStop, once a stop is asked.
    cvn::net::CVN_TCPClient* ConnectLoginClient(int timeoutMs, bool forStop);
    void DropLoginClient();
    // The request for uri on the login client, with Basic authorization.
    bool SendLoginRequest(cvn::net::CVN_TCPClient& client, const std::string& uri);

    std::unique_ptr<cvn::net::CVN_TCPClient> m_login;
    cvn::net::CVN_HTTPRequest m_loginRequest;
    RtspReply m_loginReply;
    std::string m_sessionText;
    // The camera logged in to: host, HTTP port and credentials.
    std::string m_loginHost;
    int m_httpPort = kDefaultHttpPort;
    std::string m_loginUser;
    std::string m_loginPassword;
    std::atomic<bool> m_loggedIn{false};
    std::atomic<bool> m_loginUsed{false};
};

class CiscoRTSPStreamer : public ciscortpstreamer {
public:
    CiscoRTSPStreamer();
    ~CiscoRTSPStreamer() override;

protected:
    void OnDisconnect() override;
    int StartReceivers() override;
    void StopReceivers() override;
    int SetupTransport(bool video, std::string& transport) override;
    int AdoptTransport(bool video, const std::string& reply) override;
    void AfterTeardown() override;

    cvn::platform::Thread m_receiveThread;
};

}  // namespace cvn::tarnel
