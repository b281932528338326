// Panasonic multipart JPEG: the family's HTTP stream, opened with the UID
// the camera hands out on its getuid page and quoted in the stream path.
// "cgi-bin/jpeg" streams (mode 1) are kept alive every 30 s on a connection
// of their own; both modes are stopped by a command when they end.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include <cvnkit/platform/event.h>
#include <cvnkit/platform/thread.h>
#include <cvnkit/wirrel.h>

#include "AxisMJPGStreamer.h"
#include "panasonic.h"

namespace cvn::tarnel {

class PanasonicMJPGStreamer : public AxisMJPGStreamer {
public:
    PanasonicMJPGStreamer() = default;
    ~PanasonicMJPGStreamer() override;

    enum Mode : int { kNone = 0, kJpeg = 1, kPush = 2 };
    int GetMode() const { return m_mode; }
    // The UID of the stream; empty when none.
    std::string GetUid();
    // The getuid page for a stream path (empty for kNone).
    static std::string uid_path(const std::string& videoPath, int mode);
    static int mode_of(const std::string& videoPath);

    static constexpr int kStopConnectMs = 5000;

protected:
    int OnConnect() override;
    void OnDisconnect() override;
    virtual int SendKeepAlive();

    void UIDKeepAliveproc();
    void _stopkeepalive();
    // Sends the stop command of the stream's mode when a UID is known, and forgets the UID.
    void _sendstop();

    std::atomic<int> m_mode{kNone};
    std::string m_uidPath;
    cvn::net::CVN_TCPClient m_uidClient;
    cvn::net::CVN_TCPClient m_keepAliveClient;
    std::mutex m_uidLock;  // m_uid, m_target: Disconnect may run on another thread
    std::string m_uid;
    panasonic::CommandTarget m_target;  // of the current connection
    std::atomic<bool> m_connecting{false};
    std::mutex m_keepAliveLock;  // starting the keep-alive thread against joining it
    cvn::platform::Thread m_keepAliveThread;
    cvn::platform::Event m_keepAliveStop{true, false};
};

}  // namespace cvn::tarnel
