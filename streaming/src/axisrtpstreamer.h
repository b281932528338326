// The RTSP family: the RTSP/1.0 session (RtspSession.cpp) with RTP over
// UDP, unicast or multicast (RtspUdp.cpp), its variant with RTP interleaved
// on the RTSP connection (RtspInterleaved.cpp), and the variant that tunnels
// the whole exchange through HTTP (RtspHttpTunnel.cpp). The session knows no
// transport: each transport fills in its part of SETUP through
// SetupTransport and AdoptTransport, and brings its own receive threads.
#pragma once

#include <cvnkit/connectfailure.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <cvnkit/platform/event.h>
#include <cvnkit/platform/thread.h>
#include <cvnkit/wirrel.h>

#include "InterleavedReader.h"
#include "RtspReply.h"
#include "sdpfacts.h"
#include <cvnkit/tarnel.h>

namespace cvn::tarnel {

class StreamClock;

// Fields of RTSP headers, bounded as the session needs them.
struct SessionField {
    std::string id;       // at most kSessionIdMax characters
    int timeout = 0;      // seconds; 0 when the header names none
};
// "<id>[;timeout=<n>]"; false for a missing or over-long identifier.
bool parse_session_field(std::string_view value, SessionField& out);
// The value of a ';'-separated parameter of a Transport header, found by
// name at the start of its item; nullopt when absent or longer than 127.
std::optional<std::string> transport_param(std::string_view transport, std::string_view name);
// Keep-alive period in seconds from the session time-out: <= 0 keeps 15, at
// most 3600 (a period of 0 would busy-loop the keep-alive thread).
int clamp_session_timeout(int seconds);

// Counts datagrams from senders other than the expected one and says so in
// the log at most once a second (the first at once).
class ForeignSenderLog {
public:
    void dropped(const char* medium, std::uint32_t expected, std::uint32_t address, std::uint16_t port) {
        if (!m_filter) m_filter.emplace("RTSP", medium, expected);
        m_filter->accept(address, port);
    }
    int total() const { return m_filter ? m_filter->dropped() : 0; }

private:
    std::optional<cvn::net::CVN_SenderFilter> m_filter;
};

class axisrtpstreamer : public CVN_Tarnel {
public:
    axisrtpstreamer();
    ~axisrtpstreamer() override;

    int IsAudioEnabled() override;
    int IsVideoEnabled() override;

    // Set by the factory: SETUP asks for a multicast transport.
    void SetMulticast(bool on) { m_multicast = on; }
    bool GetMulticast() const { return m_multicast; }
    // Tests: the clock the keep-alive thread waits on (null: the library's).
    void SetClock(StreamClock* clock) { m_clock = clock; }

protected:
    int OnConnect() override;
    void OnDisconnect() override;
    int OnStart() override;

    // Sends one RTSP request on the control path; 1 when sent.
    virtual int SendRequest(cvn::net::CVN_HTTPRequest& request);
    // Opens the control connection; 1 on success.
    virtual int OpenControlConnection();
    // Starts the receive threads; 0 when one cannot be created.
    virtual int StartReceivers();
    // Sets the stop event and joins every thread of the session.
    virtual void StopReceivers();
    // The keep-alive request: Exchange's result (0 when it could not be sent).
    virtual int SendKeepAlive();

    // The transport's part of SETUP for one medium: appends its part of the
    // Transport header to "RTP/AVP" (0 fails the SETUP)...
    virtual int SetupTransport(bool video, std::string& transport);
    // ...and takes what it needs from the reply's Transport header (0 fails).
    // Here: UDP, unicast or multicast (RtspUdp.cpp).
    virtual int AdoptTransport(bool video, const std::string& reply);

    // A request of the session: URL, command, CSeq, Session, User-Agent and
    // the authorization; extra headers by the caller.
    enum class Wait { No, Reply };
    // Status of the reply (1 when not waiting and sent), 0 when the request
    // could not be sent, -1 when no reply was read. A 401 is answered once
    // with credentials.
    int Exchange(const std::string& command, const std::string& url, Wait wait,
                 const char* extraName = nullptr, const char* extraValue = nullptr,
                 std::string* body = nullptr);
    // After a 401: takes the strongest challenge of the reply's
    // WWW-Authenticate headers that we speak into request; the mode (1
    // Basic, 2 Digest), or 0 with a log line when it offers neither:
    // credentials go only to a server that asked for them in a scheme we
    // speak.
    int SwitchAuthOn(cvn::net::CVN_HTTPRequest& request, const char* what);
    // The same from the challenges of a reply read elsewhere.
    int SwitchAuthOn(cvn::net::CVN_HTTPRequest& request, const std::vector<std::string>& challenges,
                     const char* what);
    // Reads the reply to the request with the given CSeq (earlier replies
    // that were never waited for are dropped) and its body, if any, into
    // body (capped; null drops it); each reply within the time-out, header
    // and body together. The status, or -1 (with a log line).
    int ReadReply(int cseq, std::string* body, const char* what);
    // One reply from client into m_reply by the deadline; false with a log
    // line naming what when none was read.
    bool ReadOneReply(cvn::net::CVN_NetClient& client, const char* what, bool withBody,
                      std::chrono::steady_clock::time_point deadline);

    // Notes why the connection cannot work for the caller's thread
    // (failureslot.h), addressed with the stream URL, and logs it: the one
    // line of that failure.
    void NoteFailure(cvn::ConnectCause cause, std::string detail = {});
    // The same for a status other than 200 answering `what`: 401 (credentials
    // refused, or needed when none were given), 404 and 410 (no such stream),
    // 5xx (passing), others as they are.
    void NoteStatusFailure(int status, const char* what);

    std::string BaseUrl() const;
    std::string GenericUrl() const;
    std::string SetupUrl(const std::string& control) const;

    int Setup(bool video);
    int SetupStreams();

    // One RTP packet of n bytes to the video or audio callback; the
    // callback's result (0 when the packet carries nothing to deliver).
    int DeliverVideo(std::uint8_t* packet, int n);
    int DeliverAudio(std::uint8_t* packet, int n);

    // A new control client in place of the old one; null once a stop is asked.
    cvn::net::CVN_TCPClient* NewControlClient();
    void SetConnected(bool on);
    bool Connected();
    // After the TEARDOWN went out: gives the server a moment to read it
    // before the connections close.
    virtual void AfterTeardown() {}
    // Shuts every connection of the session down, waking a blocked call.
    virtual void WakeConnections();
    // Asks the session's threads to stop, sends TEARDOWN when connected and
    // shuts the connections down.
    void EndSession();
    // Ends the session of an earlier OnConnect: threads joined, clients gone.
    void Teardown();
    void KeepAliveproc();
    void UDPReceiveproc(bool video);
    // RTP over UDP: nobody else reads the control connection between the
    // keep-alives. This thread does, so that a server that closes it (or
    // dies) ends the stream at once instead of after the media's silence.
    void ControlWatchproc();
    // The control connection is gone (what happened, the receive or send
    // result): once, unless a stop was asked, the receive threads end with
    // SC_ERROR.
    void ControlLost(const char* what, int result);
    static constexpr int kWatchChunk = 4096;
    static constexpr int kWatchSliceMs = 250;
    // Holds the control connection for a reply from construction to
    // destruction, once the watch has given it up.
    class AwaitedReply {
    public:
        explicit AwaitedReply(axisrtpstreamer& s);
        ~AwaitedReply();
        AwaitedReply(const AwaitedReply&) = delete;
        AwaitedReply& operator=(const AwaitedReply&) = delete;

    private:
        axisrtpstreamer& m_s;
    };

    // RTP interleaved on the control connection (RtspInterleaved.cpp), for
    // every variant that carries the media on the RTSP connection: its part
    // of SETUP, the channels of the reply, the receive loop, and the short
    // wait for the TEARDOWN's answer while receiver still reads.
    int InterleavedSetupTransport(bool video, std::string& transport);
    int InterleavedAdoptTransport(bool video, const std::string& reply);
    void Interleavedproc();
    void AwaitTeardownAnswer(cvn::platform::Thread& receiver);

    std::mutex m_clientLock;  // client pointers against Disconnect from another thread
    std::unique_ptr<cvn::net::CVN_TCPClient> m_control;
    std::unique_ptr<cvn::net::CVN_UDPClient> m_videoUdp;
    std::unique_ptr<cvn::net::CVN_UDPClient> m_audioUdp;

    // Serialises building and sending on the control path (CSeq and
    // authorization change with each request): a keep-alive and the
    // TEARDOWN never interleave.
    std::recursive_mutex m_requestLock;
    cvn::net::CVN_HTTPRequest m_request{"RTSP/1.0"};
    RtspReply m_reply;     // the last reply read on the control path
    ReceiveWaker m_waker;  // ends a receive at its reply's deadline
    int m_cseq = 1;
    int m_authMode = 0;  // 0 none yet, 1 Basic, 2 Digest

    std::string m_session;
    int m_sessionTimeout = 15;
    std::string m_contentBase;
    cvn::net::SDP m_sdp;
    bool m_haveSdp = false;
    ParameterSetBlock m_paramSets;
    const std::uint8_t* m_videoAux = nullptr;  // null: the RTP payload itself
    std::string m_keepAliveCommand = "OPTIONS";
    std::string m_cameraAddress;  // the video host as dotted IPv4, for joins
    // Unicast media are taken only from the server (IPv4, network order; 0:
    // from anyone): the SETUP reply's source, else the RTSP peer.
    std::uint32_t m_videoSource = 0;
    std::uint32_t m_audioSource = 0;

    bool m_udp = true;
    bool m_multicast = false;
    // What the interleaved receiver makes of RTSP replies and foreign
    // channels between the frames (the Cisco cameras' rules, or RFC 2326's).
    InterleavedFraming m_framing = InterleavedFraming::kStandard;
    int m_videoChannels[2] = {0, 1};
    int m_audioChannels[2] = {2, 3};
    int m_lowestChannel = 0;
    int m_highestChannel = 1;

    cvn::platform::Thread m_videoThread;
    cvn::platform::Thread m_audioThread;
    cvn::platform::Thread m_keepAliveThread;
    cvn::platform::Thread m_controlWatchThread;
    // The keep-alive thread and the watch take turns reading the control
    // connection; a reply awaited comes first.
    std::mutex m_controlTurnLock;
    std::condition_variable m_controlTurn;
    bool m_replyAwaited = false;
    bool m_watchReading = false;
    std::atomic<bool> m_controlLost{false};
    cvn::platform::Event m_stopEvent{true, false};
    StreamClock* m_clock = nullptr;
    std::mutex m_startLock;  // Start against Disconnect
    // Set whenever a reply to a request of the session went by (read by
    // ReadReply or by the interleaved receiver), reset when one is sent.
    cvn::platform::Event m_replySeen{true, false};
    int m_playCseq = 0;      // PLAY's reply is read by the keep-alive thread (UDP)
    int m_socketTimeout = 10000;
};

class AxisRTSPStreamer : public axisrtpstreamer {
public:
    AxisRTSPStreamer();
    ~AxisRTSPStreamer() override;

protected:
    void OnDisconnect() override;
    int StartReceivers() override;
    void StopReceivers() override;
    int SetupTransport(bool video, std::string& transport) override;
    int AdoptTransport(bool video, const std::string& reply) override;
    void AfterTeardown() override;

    cvn::platform::Thread m_interleavedThread;
};

class AxisRTPHTTPStreamer : public AxisRTSPStreamer {
public:
    // onePostPerRequest: every RTSP request opens a new POST connection;
    // false: one persistent POST carries them all.
    explicit AxisRTPHTTPStreamer(bool onePostPerRequest = true);
    ~AxisRTPHTTPStreamer() override;

    bool GetOnePostPerRequest() const { return m_onePostPerRequest; }
    const std::string& SessionCookie() const { return m_tunnel.Cookie(); }

protected:
    void OnDisconnect() override;
    int SendRequest(cvn::net::CVN_HTTPRequest& request) override;
    int OpenControlConnection() override;

    void WakeConnections() override;
    void AfterTeardown() override;

    // The POST side and the GET's head; m_control is the GET.
    cvn::net::CVN_HTTPTunnel m_tunnel;
    std::mutex m_tunnelLock;  // POST connections and sends against teardown
    bool m_onePostPerRequest;
    int m_postsSent = 0;
    int m_getAuthMode = 0;
};

}  // namespace cvn::tarnel
