// Sony cameras' RTP over UDP streams, unicast or multicast. One HTTP inquiry
// ("/command/inquiry.cgi") gives the camera's stream ports; the streamer
// binds or joins them, asks for the streams by HTTP GET and keeps the
// multicast sender informed with RTCP receiver reports (RFC 3550 6.4.2)
// every 10 s and a BYE (6.6) when the video ends. The receive threads start
// in Connect already; Start adds nothing.
//
// What the data callbacks receive:
//   video, stream kind 24 (MPEG-4 over RTP): aux = the RTP payload inside
//     data, data = the whole RTP packet, length = the bytes after the RTP
//     header (CSRCs and extension included in the header, padding not
//     removed), the form of the RTSP family;
//   video, stream kind 40 (the camera's H.264 byte stream carried in RTP):
//     aux = null, data = the RTP payload, length = its bytes without
//     padding, so the byte-stream cutter sees the stream alone;
//   audio: aux = the whole RTP packet, data = the payload, length = its
//     bytes without padding.
// Datagrams that are no RTP version 2 packet, or shorter than their own
// header, are dropped (and logged) before anything is taken from them.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include <cvnkit/platform/event.h>
#include <cvnkit/platform/thread.h>
#include <cvnkit/wirrel.h>

#include <cvnkit/tarnel.h>

namespace cvn::tarnel {

class SonyUDPstreamer : public CVN_Tarnel {
public:
    SonyUDPstreamer();
    ~SonyUDPstreamer() override;

    int IsAudioEnabled() override;
    int IsVideoEnabled() override;

    void SetUnicast(bool unicast) { m_unicast = unicast ? 1 : 0; }
    bool Unicast() const { return m_unicast != 0; }
    // The UDP receive time-out after which a silent stream ends with 19, and
    // the period of the receiver reports (both in ms, for the next Connect).
    void SetReceiveTimeout(int ms) { m_receiveTimeoutMs = ms; }
    void SetReportInterval(int ms) { m_reportIntervalMs = ms; }

    static constexpr int kDefaultReceiveTimeoutMs = 30000;
    static constexpr int kDefaultReportIntervalMs = 10000;
    // Every UDP datagram fits: a larger one than the buffer would end the
    // stream.
    static constexpr int kDatagramMax = 65536;
    static constexpr int kSettingMax = 127;
    static constexpr int kAddressMax = 15;
    static constexpr int kVideoPathMax = 127;
    // Largest inquiry answer taken; the camera's is a few hundred bytes.
    static constexpr int kInquiryAnswerMax = 65536;
    static constexpr int kReportSize = 32;
    static constexpr int kByeSize = 8;
    static constexpr std::string_view kInquiryBody =
        "inq=camera&inq=presetposition&inq=alarmout&inq=ftpclient&inq=smtp&inq=imagememory";

    // The camera's stream settings, from the inquiry answer.
    struct Settings {
        int UcVideoPort = 0, UcVideoPort1 = 0, UcVideoPort2 = 0, UcAudioPort = 0;
        int McVideoPort = 0, McVideoPort1 = 0, McVideoPort2 = 0, McAudioPort = 0;
        std::string McAddress;
    };
    // Reads a name=value answer: each setting at the first place the text
    // holds its name (a longer name that begins with it matches too), the
    // value after the next '=' up to '&', decimal; absent settings are 0.
    static Settings parse_settings(std::string_view answer);
    // One setting as parse_settings reads it; empty when absent.
    static std::string setting_text(std::string_view answer, std::string_view name, std::size_t max);

    // The video request's URI and stream kind for a video path: a path
    // holding "videocodec=h264" is cut before the character in front of it
    // and selects kind 40. Unicast requests add "&UdpPort=" and the port.
    struct VideoRequest {
        std::string uri;
        int streamkind = TSK_SONY_UDP;
    };
    static VideoRequest video_request(std::string_view path, bool unicast, int udpPort);
    // The multicast video port the path selects ("/image2", "/image1", other).
    static int multicast_video_port(std::string_view path, const Settings& s);

    static void receiver_report(std::uint32_t ssrc, std::uint16_t sequence, std::uint8_t out[kReportSize]);
    static void bye(std::uint8_t out[kByeSize]);

    // One received datagram taken apart: false when it is no RTP version 2
    // packet or shorter than its own header.
    struct Datagram {
        std::uint32_t ssrc = 0;
        std::uint16_t sequence = 0;
        int header = 0;        // bytes of the RTP header, CSRCs and extension included
        int payload = 0;       // payload bytes without padding
    };
    static bool read_datagram(const std::uint8_t* d, int length, Datagram& out);

protected:
    int OnConnect() override;
    void OnDisconnect() override;
    void OnCallBackChange() override;
    int OnStart() override;

    // What a receive thread needs of its medium.
    struct MediaRecord {
        int media = 0;
        cvn::net::CVN_UDPClient* client = nullptr;
        DataRecivedCallback callback = nullptr;
        void* context = nullptr;
        std::atomic<bool> captured{false};
        std::atomic<std::uint32_t> ssrc{0};        // host order
        std::atomic<std::uint16_t> sequence{0};    // host order
    };

    bool _inquiry(int port, int timeout);
    // GET uri on client (connected); true for an answer of 200, 204 or 503.
    bool _request(cvn::net::CVN_TCPClient& client, const std::string& uri);
    void _copycallbacks();
    void UDPReceiveproc(MediaRecord& record);
    // Where the receiver reports go: the group and the multicast ports
    // (the reports to port + 1; an audio port of 0 sends none for audio).
    struct Reports {
        std::string address;
        int videoPort = 0;
        int audioPort = 0;
    };
    void RTCPKeepAliveproc(const Reports& to);
    // Hands one packet to the medium's callback; its result.
    int _deliver(MediaRecord& record, std::uint8_t* d, int length, const Datagram& g);

    cvn::net::CVN_UDPClient m_videoRtp;
    cvn::net::CVN_UDPClient m_audioRtp;
    cvn::net::CVN_TCPClient m_inquiryClient;
    cvn::net::CVN_TCPClient m_audioClient;
    Settings m_settings;
    std::uint8_t m_unicast = 0;
    std::atomic<int> m_streamkind{TSK_SONY_UDP};  // read by the video thread
    MediaRecord m_video;
    MediaRecord m_audio;
    std::mutex m_inquiryLock;
    // Held while a thread is started and while OnDisconnect joins them, so
    // that a Disconnect from another thread never misses a thread that
    // Connect is starting.
    std::mutex m_threadLock;
    cvn::platform::Thread m_videoThread;
    cvn::platform::Thread m_audioThread;
    cvn::platform::Thread m_reportThread;
    cvn::platform::Event m_videoEnded{true, false};
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_videoOk{false};
    std::atomic<bool> m_audioOk{false};
    int m_receiveTimeoutMs = kDefaultReceiveTimeoutMs;
    int m_reportIntervalMs = kDefaultReportIntervalMs;
};

}  // namespace cvn::tarnel
