/*
 * Feeds the video and audio of an RCP+ session into the streamer callbacks. The constructor
 * registers RCPRTPCallback, OnConnect derives the codec from the URL path and opens the session,
 * and the callback then sorts packets by media and turns calls without data into events.
 * m_isconnected links the two sides: it answers the enabled queries and silences events once
 * teardown has begun.
 */
#include "BoschRTPStreamer.h"

#include <brevik.h>

namespace cvn::tarnel {

BoschRTPStreamer::BoschRTPStreamer() {
    m_props.streamkind = TSK_RTP;
    m_props.videocodec = TC_H263;
    m_props.audiocodec = TC_G711U;
    m_props.videoformatsize = sizeof m_videoformat;
    m_props.videoformat = m_videoformat;
    m_rcp.SetRTPCallback(&BoschRTPStreamer::RCPRTPCallback, this);
}

BoschRTPStreamer::~BoschRTPStreamer() {
    OnDisconnect();
    m_rcp.SetRTPCallback(nullptr, nullptr);
}

int BoschRTPStreamer::IsAudioEnabled() { return m_isconnected.load(); }
int BoschRTPStreamer::IsVideoEnabled() { return m_isconnected.load(); }

int BoschRTPStreamer::OnConnect() {
    OnDisconnect();
    // A path with neither marker keeps the codec and payload type already set, by the constructor
    // or an earlier connect.
    if (m_videoPath.find("/mpeg4") != std::string::npos) {
        m_props.videocodec = TC_H263;
        m_props.videopayloadtype = 34;
    } else if (m_videoPath.find("/h264") != std::string::npos) {
        m_props.videocodec = TC_H264;
        m_props.videopayloadtype = 35;
    }
    m_props.videoclockrate = 90000;
    const std::string url = m_videoScheme + "://" + m_videoHost + m_videoPath;
    // The URL built above carries no port; it goes separately, and 0, meaning none was read from
    // the URL, becomes 80.
    const int r = m_rcp.ConnectVideo(url.c_str(), m_videoPort ? m_videoPort : 80, m_user.c_str(), m_password.c_str(),
                                     m_timeout, static_cast<std::uint16_t>(m_transport),
                                     static_cast<std::uint16_t>(m_flags));
    if (r == 0) {
        m_isconnected = 0;
        cvn::log::ilog_info("Bosch: no RCP+ media session with %s", m_videoHost.c_str());
        return 0;
    }
    m_isconnected = 1;
    m_audiopresent = r == 2;
    m_videoformat[1] = m_rcp.GetVideoResolution() == 8 ? 1 : 0;
    m_connected = 1;
    _notify(SC_STARTED, MEDIA_VIDEO);
    _notify(SC_STARTED, MEDIA_AUDIO);
    return 1;
}

void BoschRTPStreamer::OnDisconnect() {
    // Cleared before DisconnectVideo so that an end reported during the teardown is dropped in
    // RCPRTPCallback instead of reaching the control callback.
    m_isconnected = 0;
    m_rcp.DisconnectVideo();
    m_startEvent.reset();
    m_audiopresent = 0;
    m_connected = 0;
}

int BoschRTPStreamer::OnStart() {
    m_startEvent.set();
    return 1;
}

void BoschRTPStreamer::RCPRTPCallback(void* user, unsigned char* packet, unsigned char* payload, int length,
                                      int media) {
    auto* self = static_cast<BoschRTPStreamer*>(user);
    if (packet && length > 0) {
        DataRecivedCallback cb = nullptr;
        void* ctx = nullptr;
        if (media == 1) {
            self->_videocallback(&cb, &ctx);
            if (!cb) return;
            if (self->m_props.videocodec == TC_H264) {
                // The RCP+ streamer hands the whole packet as the payload.
                if (length > 12) cb(ctx, nullptr, payload, length - 12);
            } else {
                cb(ctx, packet, payload, length);
            }
        } else {
            self->_audiocallback(&cb, &ctx);
            if (cb) cb(ctx, packet, payload, length);
        }
        return;
    }
    if (!self->m_isconnected.load()) return;
    // Without data, 0 is the end, -2 a remote stop and anything else an error: -2 with media 2
    // becomes SC_REMOTE_STOP for MEDIA_AUDIO.
    const int event = length == 0 ? SC_ENDED : length == -2 ? SC_REMOTE_STOP : SC_ERROR;
    self->_notify(event, media == 2 ? MEDIA_AUDIO : MEDIA_VIDEO);
}

}  // namespace cvn::tarnel
