// Vivotek cameras. "/downstream.cgi" URLs play through the camera's VCM/1.0
// protocol, carried by an HTTP tunnel of three connections to the web port
// (control GET: the camera's messages; control POST: the client's messages;
// data GET: the media packets). Every other URL goes unchanged to an inner
// RTSP-over-HTTP streamer.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <cvnkit/platform/event.h>
#include <cvnkit/platform/thread.h>
#include <cvnkit/wirrel.h>

#include "StreamClock.h"
#include "axisrtpstreamer.h"
#include <cvnkit/tarnel.h>

namespace cvn::tarnel {

class CVN_VIVOTEK : public CVN_Tarnel {
public:
    CVN_VIVOTEK();
    ~CVN_VIVOTEK() override;

    int IsAudioEnabled() override;
    int IsVideoEnabled() override;
    bool PassThrough() const { return m_passThrough; }
    void SetClock(StreamClock* clock) { m_clock = clock; }

    static constexpr int kMaxPayload = 10000;
    static constexpr int kPacketHeader = 5;
    static constexpr int kMediaHeaderMin = 20;
    static constexpr int kKeepAliveMs = 30000;
    static constexpr int kOpenMessageMax = 32;
    static constexpr int kReplyMax = 255;

    // The media data inside one packet's payload (type is header byte 4):
    // the payload itself, or what follows its media header. False when the
    // payload is too short for the media header it announces.
    static bool media_data(std::uint8_t type, const std::uint8_t* payload, int length, const std::uint8_t** data,
                           int* dataLength);
    // Status code of a camera message (the third blank-separated token of
    // its first line), -1 when there is none.
    static int message_status(std::string_view message);
    // The number after "Session:", -1 when absent or unreadable.
    static int message_session(std::string_view message);
    // Reads one camera message: the 16-bit length, then exactly that many
    // bytes ending in CR LF. The text without the CR LF, or false.
    static bool read_message(cvn::net::CVN_NetClient& client, int max, std::string& out);
    // The client's message: 16-bit length, then the Base64 text of the
    // VCM/1.0 request.
    static std::string encode_message(cvn::net::CVN_HTTPRequest& request);

protected:
    int OnConnect() override;
    void OnDisconnect() override;
    void OnCallBackChange() override;
    int OnStart() override;

    bool _opentunnel();
    // Sends one VCM message (CSeq and Session headers as the command needs);
    // with reply, reads the camera's answer and returns whether it said 200.
    bool _vcm(const char* command, bool reply, std::string* answer = nullptr);
    void VCMReceiveproc();
    void VCMKeepAliveproc();

    AxisRTPHTTPStreamer m_inner{true};
    std::atomic<bool> m_passThrough{false};  // set by Connect, read by Disconnect from any thread
    cvn::net::CVN_HTTPTunnel m_tunnel;  // the control POST, and the control GET's head
    cvn::net::CVN_TCPClient m_get;
    cvn::net::CVN_TCPClient m_data;
    std::mutex m_postLock;  // the caller's thread and the keep-alive thread write the POST
    int m_tunnelId = 0;
    int m_session = 0;
    int m_cseq = 1;
    char m_vfmt[32] = {};
    cvn::platform::Event m_stopEvent{true, false};
    cvn::platform::Thread m_receiveThread;
    cvn::platform::Thread m_keepAliveThread;
    std::atomic<bool> m_streamStarted{false};
    std::atomic<bool> m_tunnelOpened{false};
    StreamClock* m_clock = nullptr;
};

}  // namespace cvn::tarnel
