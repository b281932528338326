// Panasonic RTP over HTTP: the stream's SDP is fetched with a GET, then each
// medium is one more GET whose response body carries its RTP packets, each
// behind 4 bytes ('$', a channel byte, the 16-bit big-endian length); a
// length of 0 ends the stream. "/MediaInput/Mpeg4" and "/MediaInput/h264"
// URLs are RTSP tunnelled over HTTP: they go to an inner streamer.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <cvnkit/platform/thread.h>
#include <cvnkit/wirrel.h>

#include "axisrtpstreamer.h"
#include "panasonic.h"
#include <cvnkit/tarnel.h>

namespace cvn::tarnel {

class panasonichttpstreamer : public CVN_Tarnel {
public:
    panasonichttpstreamer();
    ~panasonichttpstreamer() override;

    int IsAudioEnabled() override;
    int IsVideoEnabled() override;
    bool PassThrough() const { return m_passThrough; }
    const std::string& GetSdp() const { return m_sdpText; }

    static constexpr int kFrameHeader = 4;

    enum FrameResult : int {
        kFrame = 1,        // one packet read into packet
        kEndMark = 0,      // a length of 0: the camera ended the stream
        kBadFraming = -1,  // the frame does not begin with '$'
        kBroken = -2,      // the connection ended or failed; *last holds the receive result
    };
    // Reads one framed packet, over as many receives as it takes.
    static int read_frame(cvn::net::CVN_NetClient& client, std::vector<std::uint8_t>& packet, int* last);

protected:
    int OnConnect() override;
    void OnDisconnect() override;
    void OnCallBackChange() override;
    int OnStart() override;

    bool _fetchsdp(const panasonic::CommandTarget& target);
    // Opens one medium's GET; true when it answered 200.
    bool _openmedia(cvn::net::CVN_TCPClient& client, const panasonic::CommandTarget& target,
                    const std::string& path, const char* what);
    void _closemedia();
    // Reads one medium's framed packets until the stream ends.
    void HTTPReceiveproc(int media);

    AxisRTPHTTPStreamer m_inner{true};
    std::atomic<bool> m_passThrough{false};  // set by Connect, read by Disconnect from any thread
    cvn::net::SDP m_sdp;
    std::string m_sdpText;
    cvn::net::CVN_TCPClient m_sdpClient;
    cvn::net::CVN_TCPClient m_videoClient;
    cvn::net::CVN_TCPClient m_audioClient;
    cvn::platform::Thread m_videoThread;
    cvn::platform::Thread m_audioThread;
    std::atomic<bool> m_videoOpen{false};
    std::atomic<bool> m_audioOpen{false};
    std::atomic<bool> m_stop{false};
};

}  // namespace cvn::tarnel
