// Pelco cameras' RTP over UDP, set up through the camera's HTTP API:
// "api/videoOutput.php?action=connect" names the RTP transport and a
// session, "api/streamControl.php?action=play" starts it, the session is
// refreshed every refresh interval while it streams and disconnected at the
// end. MPEG-4 video only.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

#include <cvnkit/platform/event.h>
#include <cvnkit/platform/thread.h>
#include <cvnkit/wirrel.h>

#include <cvnkit/tarnel.h>

namespace cvn::tarnel {

class PelcoREST : public CVN_Tarnel {
public:
    PelcoREST();
    ~PelcoREST() override;

    int IsAudioEnabled() override { return 0; }
    int IsVideoEnabled() override { return 1; }

    static constexpr int kDefaultRefreshMs = 450000;
    // A camera naming a refresh of 0 or less seconds would be refreshed in a
    // busy loop; such intervals are taken as this many milliseconds.
    static constexpr int kMinRefreshMs = 1000;
    static constexpr int kMaxRefreshSeconds = 2147483;  // times 1000 still an int
    static constexpr int kMaxConnectBody = 65536;
    static constexpr std::size_t kHostMax = 15;
    static constexpr std::size_t kSessionMax = 255;
    static constexpr std::size_t kQualityMax = 15;

    // What the connect answer's body names. False when it names no transport
    // URL or no session id.
    struct ConnectAnswer {
        std::string host;
        int port = 0;
        std::string session;
        int refreshMs = kDefaultRefreshMs;
    };
    static bool read_connect_answer(std::string_view body, ConnectAnswer& out);

    bool Multicast() const { return m_multicast != 0; }
    int RefreshInterval() const { return m_refreshMs; }
    std::string SessionId() const;

protected:
    int OnConnect() override;
    void OnDisconnect() override;
    int OnStart() override;

    // waitConnect: wait until a Connect running on another thread is done
    // (not when called from inside Connect).
    void _teardown(bool waitConnect);
    int _timeout() const;
    // Connects the command client; false on failure or when a stop came.
    bool _opencommand();
    // One GET on the command client: the answer's status, or -1 when it was
    // not sent or (with a response object) not answered.
    int _get(const std::string& action, bool keepAlive, cvn::net::CVN_HTTPResponse* response);
    void RESTReceiveproc();
    void SessionRefreshproc();

    cvn::net::CVN_UDPClient m_rtp;
    cvn::net::CVN_TCPClient m_command;
    // The refresh thread and the teardown take turns on the command client.
    std::mutex m_commandLock;
    int m_multicast = 0;
    std::string m_transportHost;
    int m_transportPort = 0;
    mutable std::mutex m_sessionLock;  // m_session is read by the refresh thread
    std::string m_session;
    int m_refreshMs = kDefaultRefreshMs;
    std::atomic<bool> m_stopping{false};  // set while the teardown runs

    DataRecivedCallback m_threadCallback = nullptr;  // copies taken at OnStart
    void* m_threadContext = nullptr;
    // Set when the receive thread ends or Disconnect begins.
    cvn::platform::Event m_refreshStop{true, false};
    cvn::platform::Thread m_receiveThread;
    cvn::platform::Thread m_refreshThread;
};

}  // namespace cvn::tarnel
