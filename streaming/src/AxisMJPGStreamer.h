// HTTP multipart JPEG streams: one long GET per medium, one TCP connection
// and one receive thread each; the response bodies (the chunks' data, when
// the server sends chunks) go unchanged to the data callbacks (video with the response's Content-Type as aux, so the parser
// can learn the multipart boundary).
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include <cvnkit/platform/event.h>
#include <cvnkit/platform/thread.h>
#include <cvnkit/wirrel.h>

#include "HttpBodyReader.h"
#include <cvnkit/tarnel.h>

namespace cvn::tarnel {

class AxisMJPGStreamer : public CVN_Tarnel {
public:
    // retryDelayMs: pause before the authenticated retry after a 401 (some
    // LILIN firmware refuses a retry that follows at once).
    explicit AxisMJPGStreamer(unsigned retryDelayMs = 0);
    ~AxisMJPGStreamer() override;

    int IsAudioEnabled() override;
    int IsVideoEnabled() override;

    unsigned GetRetryDelay() const { return m_retryDelay; }
    const std::string& ContentType() const { return m_contentType; }

    // Longest Content-Type kept, and longest field of the channel list.
    static constexpr std::size_t kContentTypeMax = 255;
    static constexpr std::size_t kChannelFieldMax = 31;
    static constexpr int kReceiveBlock = 8192;

protected:
    int OnConnect() override;
    void OnDisconnect() override;
    int OnStart() override;

    // Opens one HTTP stream on client: 0 when the response header (status
    // 200) has been read and the body follows, -1 on failure.
    int _httpconnect(cvn::net::CVN_TCPClient& client, const std::string& host, int port, const std::string& path,
                     bool video);
    // Sets the audio codec from a content type "type/subtype".
    void _setaudiotype(const char* text);
    // Hook: non-zero when the class has set the audio codec itself.
    virtual int _onaudiotype(const char* audioType);

    // The part of OnConnect every class of the family runs after its own
    // codec rules.
    int _connectstreams();
    void _teardown();
    void MJPGReceiveproc(int media);

    cvn::net::CVN_TCPClient m_videoClient;
    cvn::net::CVN_TCPClient m_audioClient;
    // The bodies of the two responses, set by _httpconnect before the
    // receive threads start.
    std::optional<HttpBodyReader> m_videoBody;
    std::optional<HttpBodyReader> m_audioBody;
    cvn::platform::Thread m_videoThread;
    cvn::platform::Thread m_audioThread;
    cvn::platform::Event m_stopEvent{true, false};
    cvn::platform::Event m_startEvent{true, false};
    std::string m_contentType;
    unsigned m_retryDelay = 0;
    // Written by the receive threads (the relay's text notices), read by
    // the control's connection thread.
    std::atomic<int> m_videoOk{0};
    std::atomic<int> m_audioOk{0};
};

// MxPEG streams of Mobotix cameras: the same connection, its own identity.
class MobotixJPEG : public AxisMJPGStreamer {
public:
    MobotixJPEG() = default;
    ~MobotixJPEG() override;
};

}  // namespace cvn::tarnel
