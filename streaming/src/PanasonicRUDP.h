// Panasonic MPEG-4 as RTP over UDP: the camera sends the stream to a local
// port named in an HTTP start command (counted from 11936 up to the first
// free one), kept alive by a command every 30 s and ended by a stop
// command. Every command quotes the UID of the camera's getuid page.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include <cvnkit/platform/event.h>
#include <cvnkit/platform/thread.h>
#include <cvnkit/wirrel.h>

#include "panasonic.h"
#include <cvnkit/tarnel.h>

namespace cvn::tarnel {

class PanasonicRUDP : public CVN_Tarnel {
public:
    PanasonicRUDP();
    ~PanasonicRUDP() override;

    int IsVideoEnabled() override;

    static constexpr int kFirstLocalPort = 11936;
    // Room for any datagram: a longer one than the buffer would be a
    // receive error that ends the stream.
    static constexpr int kMaxDatagram = 65536;

    // The local RTP port of the running stream, 0 when none.
    int GetLocalPort() const { return m_localPort; }
    std::string GetUid();

    // What the video callback of one datagram receives: false when the
    // datagram's RTP header reaches past its end (nothing is delivered).
    static bool read_packet(const std::uint8_t* datagram, int n, const std::uint8_t** payload, int* length);

protected:
    int OnConnect() override;
    void OnDisconnect() override;
    int OnStart() override;

    void _teardown();
    // The stop command of a started stream (after its keep-alive thread has ended).
    void _sendstop();
    // Binds the RTP client to the first free port from kFirstLocalPort;
    // the port, or 0.
    int _bindrtp(const std::string& host, int timeout);
    // One command on the command client, one at a time.
    panasonic::CommandReply _command(const std::string& path, int maxBody);
    void RTPReceiveproc();
    void RUDPKeepAliveproc();

    cvn::net::CVN_TCPClient m_command;
    cvn::net::CVN_UDPClient m_rtp;
    std::mutex m_commandLock;  // the keep-alive thread and Start/Disconnect share m_command
    std::mutex m_stateLock;    // m_uid, m_target against Disconnect on another thread
    std::string m_uid;
    panasonic::CommandTarget m_target;
    std::atomic<int> m_localPort{0};
    std::atomic<bool> m_connecting{false};
    std::mutex m_startLock;  // Start and Connect against Disconnect
    cvn::platform::Event m_stopEvent{true, true};
    cvn::platform::Thread m_receiveThread;
    cvn::platform::Thread m_keepAliveThread;
    _mjpgthreadinfo m_thread;
    panasonic::DropLog m_drops;
};

}  // namespace cvn::tarnel
