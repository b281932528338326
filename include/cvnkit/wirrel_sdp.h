// Session description reader (RFC 4566) for the RTSP streamers: control URLs,
// formats and payload types of the video and audio descriptions, and the
// parameter sets or configuration of the video format.
#pragma once

#include <string>
#include <string_view>

namespace cvn::net {

class SDP {
public:
    SDP();
    ~SDP();

    // Reads the description (the text is only read). 0 on success; -1 for a
    // null text, a length <= 0 or one beyond kMaxDescription, which leaves
    // the object as it was.
    int LoadSDP(const char* text, int length);

    // Texts inside the object, valid until the next LoadSDP. Attribute values
    // of any length are read. A control or rtpmap too long for its field
    // (kControlSize, kFormatSize, terminator included) counts as absent, so
    // a cut URL or format never reaches the streamer; the fmtp value and what
    // is taken from it have no fixed size.
    const char* GetVideoControl() const { return m_videocontrol; }
    const char* GetAudioControl() const { return m_audiocontrol; }
    const char* GetVideoFormat() const { return m_videoformat; }    // "96 H264/90000"
    const char* GetAudioFormat() const { return m_audioformat; }    // "8 PCMA/8000"
    const char* GetVideoPropsPrmsSet() const { return m_videoprmsset.c_str(); }  // sprop sets, comma-joined
    const char* GetConfigFrame() const { return m_config.c_str(); }              // MPEG-4 config, hex
    // The whole a=fmtp value of the video format ("96 packetization-mode=1;
    // sprop-..."), empty when absent: for parameters beyond the ones above.
    const char* GetVideoFmtp() const { return m_videofmtp.c_str(); }
    int GetVideoPayloadType() const { return m_videopt; }
    int GetAudioPayloadType() const { return m_audiopt; }
    int GetMediaVideoPort() const { return m_videoport; }

    // Value of the parameter name (whole name, any case) of an fmtp value
    // "96 a=1; b=2", blanks around it stripped; empty when absent or empty.
    static std::string GetFmtpParameter(std::string_view fmtp, std::string_view name);

    // The largest description read: the RTSP streamers' DESCRIBE body cap.
    static constexpr int kMaxDescription = 64 * 1024;
    static constexpr int kControlSize = 1024;
    static constexpr int kFormatSize = 128;

private:
    char m_videocontrol[kControlSize];
    char m_audiocontrol[kControlSize];
    char m_videoformat[kFormatSize];
    char m_audioformat[kFormatSize];
    std::string m_videofmtp;
    std::string m_videoprmsset;
    std::string m_config;
    int m_videopt = 0;
    int m_audiopt = 0;
    int m_videoport = 0;
};

}  // namespace cvn::net
