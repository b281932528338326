// RTP interleaved on the RTSP connection (RFC 2326 §10.12): the TCP
// transport of AxisRTSPStreamer. One receive thread reads the frames and
// the replies to keep-alives that come between them.
#include "axisrtpstreamer.h"

#include <algorithm>

#include <brevik.h>
#include <urltext.h>
#include <cvnkit/platform/trace.h>

#include "rtspdetail.h"
#include "text.h"

namespace cvn::tarnel {

using namespace rtspdetail;

AxisRTSPStreamer::AxisRTSPStreamer() { m_udp = false; }

AxisRTSPStreamer::~AxisRTSPStreamer() {
    m_stopRequested.store(true, std::memory_order_release);
    AxisRTSPStreamer::OnDisconnect();
}

void AxisRTSPStreamer::OnDisconnect() { axisrtpstreamer::OnDisconnect(); }

void AxisRTSPStreamer::AfterTeardown() { AwaitTeardownAnswer(m_interleavedThread); }

void axisrtpstreamer::AwaitTeardownAnswer(cvn::platform::Thread& receiver) {
    // Closing with media still unread makes the kernel reset the connection,
    // and a reset can overtake the TEARDOWN at the server: wait (briefly) for
    // its answer, which the receive thread sees go by.
    if (!receiver.joinable()) return;
    cvn::platform::wait_any({&m_replySeen, &receiver.done()}, kTeardownWaitMs);
}

int AxisRTSPStreamer::StartReceivers() {
    return m_interleavedThread.start([this] { Interleavedproc(); }, cvn::platform::kDefaultStackSize) ? 1 : 0;
}

void AxisRTSPStreamer::StopReceivers() {
    m_stopEvent.set();
    m_interleavedThread.join();
    axisrtpstreamer::StopReceivers();
}

int AxisRTSPStreamer::SetupTransport(bool video, std::string& transport) {
    return InterleavedSetupTransport(video, transport);
}

int AxisRTSPStreamer::AdoptTransport(bool video, const std::string& reply) {
    return InterleavedAdoptTransport(video, reply);
}

int axisrtpstreamer::InterleavedSetupTransport(bool video, std::string& transport) {
    const int* channels = video ? m_videoChannels : m_audioChannels;
    transport += "/TCP;unicast;interleaved=" + std::to_string(channels[0]) + "-" + std::to_string(channels[1]);
    return 1;
}

int axisrtpstreamer::InterleavedAdoptTransport(bool video, const std::string& reply) {
    int* channels = video ? m_videoChannels : m_audioChannels;
    auto pair = transport_param(reply, "interleaved");
    int a = -1, b = -1;
    std::size_t used = 0;
    bool ok = pair && parse_int(*pair, &a, &used) && used < pair->size() && (*pair)[used] == '-' &&
              parse_int(std::string_view(*pair).substr(used + 1), &b);
    if (!ok) {
        ilog_error("No TunnelID in Response");
        return 0;
    }
    if (a < 0 || a > 255 || b < 0 || b > 255) {
        ilog_error("RTSP: interleaved channels %d-%d out of range", a, b);
        return 0;
    }
    channels[0] = a;
    channels[1] = b;
    m_lowestChannel = std::min({m_lowestChannel, a, b});
    m_highestChannel = std::max({m_highestChannel, a, b});
    return 1;
}

void axisrtpstreamer::Interleavedproc() {
    bool video = IsVideoEnabled() != 0;
    bool audio = IsAudioEnabled() != 0;
    if (video) _notify(SC_STARTED, MEDIA_VIDEO);
    if (audio) _notify(SC_STARTED, MEDIA_AUDIO);

    ClientSource source(m_control.get());
    InterleavedLayout layout;
    layout.lowest = m_lowestChannel;
    layout.highest = m_highestChannel;
    layout.videoChannel = m_videoChannels[0];
    layout.audioChannel = m_audioChannels[0];
    InterleavedReader reader(source, layout, m_framing);
    reader.on_reply([this, &reader](int status) {
        // The first is PLAY's answer: with the first frame's trace it tells
        // a server that never sends from a reader that never hands out.
        if (reader.replies() == 1 && trace_enabled())
            trace("RTSP reply %d on the media connection after %lld bytes\n", status, reader.bytes_received());
        m_replySeen.set();
    });
    bool first[2] = {true, true};  // video, audio

    bool failed = false;   // anything but a stop ended the loop
    int receiveResult = 0;
    for (;;) {
        InterleavedReader::Result r = reader.next();
        if (r != InterleavedReader::Frame) {
            failed = true;
            receiveResult = r == InterleavedReader::ReceiveFailed ? reader.receive_result() : -1;
            // A refusal of what the server sent is told once, with the limit
            // it passed; a stop or a closed connection is not a refusal.
            if (r != InterleavedReader::ReceiveFailed && !m_stopEvent.is_set() && !_stoprequested())
                ilog_error("RTSP: %s from %s; the stream ends", reader.refusal().c_str(),
                           cvn::shown_url(BaseUrl()).c_str());
            break;
        }
        int ch = reader.channel();
        int cb = 0;
        const int media = ch == layout.videoChannel ? 0 : ch == layout.audioChannel ? 1 : -1;
        if (media >= 0 && first[media]) {
            first[media] = false;
            if (trace_enabled())
                trace("First %s frame on channel %d after %lld bytes\n", media == 0 ? "video" : "audio", ch,
                      reader.bytes_received());
        }
        if (ch == layout.videoChannel)
            cb = DeliverVideo(reader.data(), reader.length());
        else if (layout.audioChannel >= 0 && ch == layout.audioChannel)
            cb = DeliverAudio(reader.data(), reader.length());
        if (cb != 0) {
            failed = true;
            receiveResult = 0;
            break;
        }
    }

    if (trace_enabled())
        trace("Interleaved receive ended (%d): %lld bytes, %lld frames, %d replies\n", receiveResult,
              reader.bytes_received(), reader.frames(), reader.replies());
    int event = SC_ERROR;
    if (m_stopEvent.is_set() || _stoprequested() || receiveResult == cvn::net::CVN_TCP_NOTCONNECTED)
        event = SC_ENDED;
    else if (receiveResult == cvn::net::CVN_TCP_PEERCLOSED)
        event = SC_REMOTE_STOP;
    if (event == SC_ERROR && trace_enabled()) {
        if (audio) trace("ERROR6\n");
        if (video) trace("ERROR7\n");
    }
    if (audio) _notify(event, MEDIA_AUDIO);
    if (video) _notify(event, MEDIA_VIDEO);
    if (failed && event != SC_ENDED) {
        if (trace_enabled()) trace("exit Interleavedproc with error\n");
        SetConnected(false);
    }
}

}  // namespace cvn::tarnel
