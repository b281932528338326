// Session description reader (RFC 4566) for the RTSP streamers: control URLs,
// formats and payload types of the video and audio descriptions, and the
// parameter sets or configuration of the video format.
#pragma once

namespace cvn::net {

class SDP {
public:
    SDP();
    ~SDP();

    // Reads the description (the text is only read). 0 on success; -1 for a
    // null text or a length <= 0, which leaves the object as it was.
    int LoadSDP(const char* text, int length);

    // Texts inside the object, valid until the next LoadSDP. A value too long
    // for its field counts as absent.
    const char* GetVideoControl() const { return m_videocontrol; }
    const char* GetAudioControl() const { return m_audiocontrol; }
    const char* GetVideoFormat() const { return m_videoformat; }    // "96 H264/90000"
    const char* GetAudioFormat() const { return m_audioformat; }    // "8 PCMA/8000"
    const char* GetVideoPropsPrmsSet() const { return m_videoprmsset; }  // sprop sets, comma-joined
    const char* GetConfigFrame() const { return m_config; }          // MPEG-4 config, hex
    int GetVideoPayloadType() const { return m_videopt; }
    int GetAudioPayloadType() const { return m_audiopt; }
    int GetMediaVideoPort() const { return m_videoport; }

    static constexpr int kControlSize = 1024;
    static constexpr int kFormatSize = 128;
    static constexpr int kParamSize = 512;

private:
    char m_videocontrol[kControlSize];
    char m_audiocontrol[kControlSize];
    char m_videoformat[kFormatSize];
    char m_audioformat[kFormatSize];
    char m_videoprmsset[kParamSize];
    char m_config[kParamSize];
    int m_videopt = 0;
    int m_audiopt = 0;
    int m_videoport = 0;
};

}  // namespace cvn::net
