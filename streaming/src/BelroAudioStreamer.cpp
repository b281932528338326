/*
 * Receives PCM audio as UDP datagrams on a thread of its own and hands each one unchanged to the
 * audio callback. Connecting checks the URL but opens no socket; starting launches the thread,
 * which opens the socket, receives until an end or a failure, and reports that as a closing event.
 * Disconnecting sets m_stop and closes the socket under m_socketLock, then joins the thread.
 */
#include "BelroAudioStreamer.h"

#include <vector>

#include <brevik.h>

namespace cvn::tarnel {

namespace {
// Bounds of what a PCM source can send; anything outside is a bad URL.
constexpr int kMaxSampleRate = 384000;
constexpr int kMaxChannels = 8;
constexpr int kMaxBytesPerSample = 4;

bool in_range(int v, int lo, int hi) { return v >= lo && v <= hi; }
}  // namespace

BelroAudioStreamer::BelroAudioStreamer() {
    m_props.audiocodec = TC_PCM;
    m_props.audioformatsize = static_cast<std::int32_t>(sizeof(PcmFormat));
    // Copies of m_props share this pointer, so they see the format a later OnConnect stores; it is
    // valid only while the streamer lives.
    m_props.audioformat = &m_format;
}

// Joins the thread before the members it uses are destroyed; the base destructor could no longer
// reach this class's OnDisconnect.
BelroAudioStreamer::~BelroAudioStreamer() { BelroAudioStreamer::OnDisconnect(); }

bool BelroAudioStreamer::parse_format(const char* uri, PcmFormat* out) {
    int sr = 0, ch = 0, bps = 0;
    if (!_get_int_uri_param(uri, "SR", &sr) || !_get_int_uri_param(uri, "CH", &ch) ||
        !_get_int_uri_param(uri, "BPS", &bps)) {
        cvn::log::ilog_error("PCM audio: the URL needs SR, CH and BPS");
        return false;
    }
    // The lookups above test presence, so a parameter read as 0 is refused here by the lower bound
    // of 1; SR=8000, CH=1, BPS=2 passes.
    if (!in_range(sr, 1, kMaxSampleRate) || !in_range(ch, 1, kMaxChannels) ||
        !in_range(bps, 1, kMaxBytesPerSample)) {
        cvn::log::ilog_error("PCM audio: unusable format SR=%d CH=%d BPS=%d", sr, ch, bps);
        return false;
    }
    out->samplerate = sr;
    out->channels = ch;
    out->bytespersample = bps;
    return true;
}

int BelroAudioStreamer::OnConnect() {
    BelroAudioStreamer::OnDisconnect();
    {
        std::lock_guard l(m_socketLock);
        // The teardown above left m_stop set; a new thread would otherwise end at once.
        m_stop = false;
    }
    PcmFormat f;
    if (!parse_format(m_audioPath.c_str(), &f)) return 0;
    if (m_audioHost.empty() || !in_range(m_audioPort, 1, 65535)) {
        cvn::log::ilog_error("PCM audio: the URL names no host and port");
        return 0;
    }
    m_format = f;
    return 1;
}

int BelroAudioStreamer::OnStart() {
    // A thread that already ended is reaped so that a second Start runs again.
    if (m_thread.finished()) m_thread.join();
    if (!m_thread.joinable()) {
        if (!m_thread.start([this] { AudioReceiveproc(); }))
            cvn::log::ilog_error("PCM audio: cannot start the receive thread");
    }
    return 0;
}

void BelroAudioStreamer::OnDisconnect() {
    {
        std::lock_guard l(m_socketLock);
        m_stop = true;
        m_client.Disconnect();
    }
    // Joined with the lock released, because the thread takes m_socketLock itself and the two
    // would wait for each other.
    m_thread.join();
}

void BelroAudioStreamer::AudioReceiveproc() {
    _notify(SC_STARTED, MEDIA_AUDIO);
    {
        std::lock_guard l(m_socketLock);
        if (m_stop) {
            _notify(SC_ENDED, MEDIA_AUDIO);
            return;
        }
        if (m_client.Connect(m_audioHost.c_str(), m_audioPort, kReceiveTimeoutMs, nullptr) != 0) {
            cvn::log::ilog_error("PCM audio: cannot receive on %s:%d", m_audioHost.c_str(), m_audioPort);
            _notify(SC_ERROR, MEDIA_AUDIO);
            return;
        }
    }
    std::vector<char> buffer(kDatagramMax);
    // Stays SC_ERROR for a time-out, a failed receive or a non-zero callback result; a receive of
    // 0 or a set m_stop turns it into SC_ENDED.
    int event = SC_ERROR;
    while (true) {
        // Called without m_socketLock, which OnDisconnect needs to close the socket during this
        // wait.
        const int n = m_client.receive(buffer.data(), kDatagramMax);
        if (n == 0) {
            event = SC_ENDED;
            break;
        }
        if (n < 0) {
            // A Disconnect between the bind and the first receive leaves no
            // socket (-1): that is still a requested stop.
            {
                std::lock_guard l(m_socketLock);
                if (m_stop) {
                    event = SC_ENDED;
                    break;
                }
            }
            cvn::log::ilog_error(n == cvn::net::CVN_UDP_TIMEOUT ? "PCM audio: no datagram for %d ms"
                                                                 : "PCM audio: receive failed (%d)",
                                 n == cvn::net::CVN_UDP_TIMEOUT ? kReceiveTimeoutMs : n);
            break;
        }
        DataRecivedCallback cb = nullptr;
        void* ctx = nullptr;
        _audiocallback(&cb, &ctx);
        if (cb && cb(ctx, nullptr, buffer.data(), n) != 0) break;
    }
    m_client.Disconnect();
    _notify(event, MEDIA_AUDIO);
}

}  // namespace cvn::tarnel
