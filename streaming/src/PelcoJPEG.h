// Pelco cameras' single pictures: a form login that sets session cookies,
// then "/jpeg" polled on a kept-alive HTTP/1.1 connection, plain or chunked.
#pragma once

#include <string>

#include <cvnkit/platform/event.h>
#include <cvnkit/platform/thread.h>
#include <cvnkit/wirrel.h>

#include "StreamClock.h"
#include <cvnkit/tarnel.h>

namespace cvn::tarnel {

class PelcoJPEG : public CVN_Tarnel {
public:
    PelcoJPEG();
    ~PelcoJPEG() override;

    int IsVideoEnabled() override { return m_videoOk; }
    void SetClock(StreamClock* clock) { m_clock = clock; }
    const std::string& SessionCookie() const { return m_session; }
    const std::string& TokenCookie() const { return m_token; }

    // "username=...&password=..." with both values form-encoded.
    static std::string login_body(const std::string& user, const std::string& password);

    static constexpr std::size_t kCookieMax = 255;
    static constexpr std::size_t kHeaderValueMax = 127;
    static constexpr int kMaxPictureBytes = 8 << 20;
    static constexpr int kMaxLoginPage = 65536;  // the login page read past

protected:
    int OnConnect() override;
    void OnDisconnect() override;
    int OnStart() override;
    bool _login();
    void JPEGPollproc();
    // One picture exchange; false when the stream failed.
    bool _picture(cvn::net::CVN_HTTPRequest& request, std::string& connection);

    cvn::net::CVN_TCPClient m_client;
    cvn::net::CVN_HTTPRequest m_login{"HTTP/1.1"};
    cvn::platform::Event m_stopEvent{true, false};
    cvn::platform::Event m_startEvent{false, false};
    cvn::platform::Thread m_thread;
    std::string m_session;
    std::string m_token;
    int m_videoOk = 0;
    StreamClock* m_clock = nullptr;
};

}  // namespace cvn::tarnel
