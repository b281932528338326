/*
 * Sets up an RTP video stream over SOAP: Query lists the camera's streams, Connect sends one entry
 * back and yields a session id, and Play starts the media, which a thread then hands to the video
 * callback. Unicast binds a local port first and tells the camera to send there; multicast joins
 * the group named in the Connect answer. m_soapLock serialises connecting, playing and teardown,
 * while the receive thread runs without it. Teardown stops that thread before it sends Disconnect
 * for a session that was played.
 */
#include "PelcoUDPStreamer.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <brevik.h>
#include <ipv4text.h>

#include "PelcoRtp.h"
#include "SoapChannel.h"
#include "pelcosoapH.h"
#include "text.h"

namespace cvn::tarnel {

using namespace pelcosoap;

namespace {
constexpr int kShortParam = 16;  // "UNIIP", "FPS", "GOP": at most 15 characters

// The string is allocated in the soap context, so nobody here deletes it. A failed allocation
// gives null, which leaves the optional SOAP field unset.
std::string* new_text(struct soap* s, const char* value) {
    std::string* t = soap_new_std__string(s);
    if (t) *t = value;
    return t;
}

int* new_int(struct soap* s, int value) {
    auto* v = static_cast<int*>(soap_malloc(s, sizeof(int)));
    if (v) *v = value;
    return v;
}

// compare clamps to the text's length, so a shorter text such as "Mpeg" simply differs from
// "Mpeg-4". Null matches nothing.
bool begins_with(const std::string* text, std::string_view prefix) {
    return text && text->compare(0, prefix.size(), prefix) == 0;
}
}  // namespace

PelcoUDPStreamer::PelcoUDPStreamer(bool multicast)
    : m_multicast(multicast), m_soap(std::make_unique<SoapChannel>()) {
    m_props.streamkind = TSK_RTP;
    m_props.videocodec = TC_MPEG4;
}

// The receive thread uses this object's members, so it has to be joined before they are destroyed.
PelcoUDPStreamer::~PelcoUDPStreamer() { PelcoUDPStreamer::OnDisconnect(); }

int PelcoUDPStreamer::LocalRtpPort() { return m_rtp.GetPort(); }

std::string PelcoUDPStreamer::_endpoint(const char* service) const {
    const int port = m_videoPort ? m_videoPort : kDefaultPort;
    return "http://" + m_videoHost + ":" + std::to_string(port) + "/control/" + service + "-" +
           std::to_string(kChannel);
}

// A non-zero encoder is a 1-based index: 2 takes entries[1], and a negative, too large or null
// choice falls back to the first entry. With 0 the first MPEG-4 entry of the first entry's size
// wins: for sizes 4, 2, 4 with only the last two in MPEG-4, the third is returned.
vo__StreamParameters* PelcoUDPStreamer::choose_entry(const vo__QueryResponse& answer, int encoder) {
    if (!answer.streamCatalog || answer.streamCatalog->entries.empty()) return nullptr;
    const auto& entries = answer.streamCatalog->entries;
    vo__StreamParameters* first = entries.front();
    if (encoder != 0) {
        if (encoder > 0 && static_cast<std::size_t>(encoder) <= entries.size() && entries[encoder - 1])
            return entries[encoder - 1];
        return first;
    }
    const int* size = first && first->videoQuality ? first->videoQuality->videosize : nullptr;
    for (vo__StreamParameters* e : entries) {
        if (!e || !e->videoQuality) continue;
        const int* s = e->videoQuality->videosize;
        // Two missing sizes count as equal; a missing one never equals a given one.
        const bool sameSize = (s == nullptr && size == nullptr) || (s && size && *s == *size);
        if (sameSize && begins_with(e->videoQuality->format, "Mpeg-4")) return e;
    }
    return first;
}

void PelcoUDPStreamer::transport_address(const std::string& url, std::string& host, int& port) {
    char digits[16] = {};
    port = 0;
    if (std::sscanf(url.c_str(), "%*[^:]://%*[^:]:%15[0-9]", digits) == 1) port = std::atoi(digits);
    char name[256] = {};
    if (std::sscanf(url.c_str(), "%*[^:]://%255[^:/]", name) == 1)
        host = name;
    else
        host = cut(url, 255);
}

std::string PelcoUDPStreamer::local_address_for(const std::string& host) {
    const std::string camera = cvn::net::dotted_ipv4(host);
    if (camera.empty()) return {};
    // Connecting a datagram socket sends nothing; it only makes the system
    // choose the route, and with it the local address, to the camera.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // The port only completes the address for connect; no packet goes to it.
    to.sin_port = htons(kDefaultPort);
    inet_pton(AF_INET, camera.c_str(), &to.sin_addr);
    std::string out;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_addr.s_addr != 0) {
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
        out = text;
    }
    ::close(fd);
    return out;
}

// The lock is held for the whole connect, so Play and the locked part of a disconnect wait for it.
// An earlier session is ended first.
int PelcoUDPStreamer::OnConnect() {
    std::lock_guard l(m_soapLock);
    _teardown();
    // _teardown leaves the flag set; if it stayed so, the new receive loop would report every
    // failed receive as a requested end.
    m_stopping = false;
    m_soap->allow();
    // A Disconnect that came before the allow above set the stop flag first.
    if (_stoprequested()) return 0;
    const int r = _connect();
    if (!r) {
        // Nothing of a half-made session stays open; VideoOutput Disconnect
        // only ever goes out for a played session.
        m_soap->end();
        // Both objects were allocated in the soap context, so the pointers are dropped along with
        // its data.
        m_query = nullptr;
        m_session = nullptr;
        m_rtp.Disconnect();
    }
    return r;
}

// Walks up the port range until a bind succeeds. Only -3 moves on to the next port; another error
// ends the search, as does a stop request.
bool PelcoUDPStreamer::_bindunicast() {
    const int timeout = m_timeout;
    for (int port = kFirstLocalPort; port <= kLastLocalPort; ++port) {
        if (_stoprequested()) return false;
        const int rc = m_rtp.Connect(m_videoHost.c_str(), port, timeout, nullptr);
        if (rc == 0) return true;
        if (rc != -3) {
            cvn::log::ilog_error("Pelco UDP: cannot bind local port %d (%d)", port, rc);
            return false;
        }
    }
    cvn::log::ilog_error("Pelco UDP: no free local port from %d to %d", kFirstLocalPort, kLastLocalPort);
    return false;
}

int PelcoUDPStreamer::_connect() {
    const int timeout = m_timeout;
    if (!m_soap->open(timeout)) {
        cvn::log::ilog_error("Pelco UDP: no SOAP context");
        return 0;
    }
    struct soap* s = m_soap->get();
    // Unicast binds before any SOAP call because the transport URL sent in Connect must carry the
    // bound port. Multicast has to wait for the answer, which names its group and port.
    if (!m_multicast && !_bindunicast()) return 0;

    const std::string videoOutput = _endpoint("VideoOutput");
    vo__StreamQuery query;
    m_query = soap_new_vo__QueryResponse(s);
    if (!m_query || soap_call_vo__Query(s, videoOutput.c_str(), nullptr, &query, *m_query) != SOAP_OK) {
        cvn::log::ilog_error("Pelco UDP: VideoOutput Query at %s failed: %s", videoOutput.c_str(),
                             m_soap->fault().c_str());
        return 0;
    }
    // With a non-null first entry assured here, choose_entry below cannot return null.
    if (!m_query->streamCatalog || m_query->streamCatalog->entries.empty() ||
        !m_query->streamCatalog->entries.front()) {
        cvn::log::ilog_error("Pelco UDP: %s lists no stream", videoOutput.c_str());
        return 0;
    }

    // The URL's stream settings go into the first entry's video quality.
    vo__StreamParameters* first = m_query->streamCatalog->entries.front();
    const char* path = m_videoPath.c_str();
    if (!first->videoQuality) first->videoQuality = soap_new_vo__VideoQuality(s);
    vo__VideoQuality* q = first->videoQuality;
    int value = 0;
    char text[kShortParam] = {};
    if (q) {
        if (_get_int_uri_param(path, "RES", &value)) q->videosize = new_int(s, value);
        if (_get_uri_param(path, "FPS", text, sizeof text)) q->framerate = new_text(s, text);
        text[0] = 0;
        if (_get_uri_param(path, "GOP", text, sizeof text)) q->gop = new_text(s, text);
        if (_get_int_uri_param(path, "KBPS", &value)) q->bitrate = new_int(s, value);
    }
    int encoder = 0;
    _get_int_uri_param(path, "encoder", &encoder);
    // RES is already written into the first entry, so with encoder 0 the size matched is the one
    // the URL asked for.
    vo__StreamParameters* chosen = choose_entry(*m_query, encoder);

    if (!chosen->streamSession) chosen->streamSession = soap_new_vo__StreamSession(s);
    if (!chosen->streamSession) return 0;
    chosen->streamSession->iFrameOnly = new_int(s, 0);
    if (!m_multicast) {
        char local[kShortParam] = {};
        std::string address;
        // A non-empty UNIIP takes precedence over the address found by the route lookup.
        if (_get_uri_param(path, "UNIIP", local, sizeof local) && local[0]) address = local;
        else address = local_address_for(m_videoHost);
        if (address.empty()) {
            cvn::log::ilog_error("Pelco UDP: no local address towards %s", m_videoHost.c_str());
            return 0;
        }
        const std::string transport = "rtp://" + address + ":" + std::to_string(m_rtp.GetPort());
        chosen->streamSession->transportURL = new_text(s, transport.c_str());
    }

    if (_stoprequested()) return 0;
    m_session = soap_new_vo__ConnectResponse(s);
    if (!m_session || soap_call_vo__Connect(s, videoOutput.c_str(), nullptr, chosen, *m_session) != SOAP_OK) {
        cvn::log::ilog_error("Pelco UDP: VideoOutput Connect at %s failed: %s", videoOutput.c_str(),
                             m_soap->fault().c_str());
        return 0;
    }
    vo__StreamSession* answer = m_session->streamParameters ? m_session->streamParameters->streamSession : nullptr;
    if (!answer || !answer->sessionId) {
        cvn::log::ilog_error("Pelco UDP: VideoOutput Connect at %s named no session", videoOutput.c_str());
        return 0;
    }
    // Copied out of the soap context because _teardown drops m_session before its Disconnect
    // request needs the id.
    m_sessionId = cut(*answer->sessionId, kParamValueMax);
    if (!m_multicast) return 1;

    if (!answer->transportURL) {
        cvn::log::ilog_error("Pelco UDP: VideoOutput Connect at %s named no multicast transport", videoOutput.c_str());
        return 0;
    }
    std::string group;
    int port = 0;
    transport_address(*answer->transportURL, group, port);
    if (m_rtp.Connect(group.c_str(), port, m_timeout, nullptr) != 0) {
        cvn::log::ilog_error("Pelco UDP: cannot join %s port %d", group.c_str(), port);
        _notify(SC_REMOTE_STOP, MEDIA_VIDEO);
        return 0;
    }
    return 1;
}

// _play has released m_soapLock when it returns, so the owner is not notified under the lock.
int PelcoUDPStreamer::OnStart() {
    const int r = _play();
    // Nothing will stream: the owner hears so instead of waiting.
    if (!r && !_stoprequested()) _notify(SC_ERROR, MEDIA_VIDEO);
    return r;
}

int PelcoUDPStreamer::_play() {
    std::lock_guard l(m_soapLock);
    struct soap* s = m_soap->get();
    if (!s || !m_session || _stoprequested()) return 0;
    const std::string streamControl = _endpoint("StreamControl");
    sc__PlayResponse played;
    if (soap_call_sc__Play(s, streamControl.c_str(), nullptr, m_sessionId, kPlaySpeed, kPlayMaxBytes, played) !=
        SOAP_OK) {
        cvn::log::ilog_error("Pelco UDP: StreamControl Play at %s failed: %s", streamControl.c_str(),
                             m_soap->fault().c_str());
        return 0;
    }
    // Copied before the thread starts, since the thread reads both without the lock.
    _videocallback(&m_threadCallback, &m_threadContext);
    // Set as soon as Play succeeded, so that the camera's session is disconnected later even if
    // the thread fails to start.
    m_playing = 1;
    if (!m_thread.joinable() && !m_thread.start([this] { PelcoRTPReceiveproc(); })) {
        cvn::log::ilog_error("Pelco UDP: cannot start the receive thread");
        return 0;
    }
    return 1;
}

// Must not take m_soapLock: _teardown joins this thread while its callers hold that lock, so
// waiting for it here would deadlock. Without a callback it ends at once and sends no event.
void PelcoUDPStreamer::PelcoRTPReceiveproc() {
    if (!m_threadCallback) return;
    _notify(SC_STARTED, MEDIA_VIDEO);
    // Unicast media come from the camera only; a group's from whoever sends to it.
    const std::uint32_t sender = m_multicast ? 0 : cvn::net::CVN_SenderFilter::Address(m_videoHost.c_str());
    const int event = pelco::receive_rtp(m_rtp, m_threadCallback, m_threadContext, m_stopping, "Pelco UDP", sender);
    _notify(event, MEDIA_VIDEO);
}

void PelcoUDPStreamer::OnDisconnect() {
    // Ends a call that runs on another thread now rather than at its
    // time-out; the lock then waits for that call to return.
    m_stopping = true;
    m_soap->interrupt();
    // Wakes a blocked receive early. _teardown closes the client again, since a Connect still
    // finishing under the lock may have opened it meanwhile.
    m_rtp.Disconnect();
    std::lock_guard l(m_soapLock);
    _teardown();
}

// OnConnect and OnDisconnect call this with m_soapLock held. The flag is set again because a
// Connect that just finished may have cleared it.
void PelcoUDPStreamer::_teardown() {
    m_stopping = true;
    m_soap->end();
    m_query = nullptr;
    m_session = nullptr;
    m_rtp.Disconnect();
    // The socket is closed first, otherwise the join could last until the receive times out.
    m_thread.join();
    // Without a context there is no session to end, as on the first Connect.
    if (!m_soap->get()) return;
    if (m_playing) {
        // Lifts the interrupt set by OnDisconnect, so that this last request can still go out.
        m_soap->allow();
        const std::string videoOutput = _endpoint("VideoOutput");
        vo__DisconnectResponse done;
        if (soap_call_vo__Disconnect(m_soap->get(), videoOutput.c_str(), nullptr, m_sessionId, done) != SOAP_OK)
            cvn::log::ilog_info("Pelco UDP: VideoOutput Disconnect at %s failed: %s", videoOutput.c_str(),
                                m_soap->fault().c_str());
        // Cleared even when the request failed, so a second teardown does not send it again.
        m_playing = 0;
    }
    m_soap->close();
    m_sessionId.clear();
}

}  // namespace cvn::tarnel
