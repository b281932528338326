/*
 * Fetches video and audio over separate HTTP connections and passes the body bytes to the
 * callbacks, one thread per stream. Connecting sends the request, answers a 401 challenge once,
 * stores a body reader and starts the thread, which then waits for the start event that OnStart
 * sets. Connect, disconnect and destruction share one teardown, which closes the sockets, joins
 * the threads and only then resets the events for the next session. One lock covers setting up the
 * connections, another the callbacks.
 */
#include "AxisMJPGStreamer.h"

#include <cstring>
#include <vector>

#include <brevik.h>
#include <cvnkit/platform/failureslot.h>
#include <cvnkit/platform/trace.h>
#include <urltext.h>

#include "HttpAuth.h"
#include "text.h"

namespace cvn::tarnel {

AxisMJPGStreamer::AxisMJPGStreamer(unsigned retryDelayMs) : m_retryDelay(retryDelayMs) {
    m_props.streamkind = TSK_BITSTREAM;
    m_props.videocodec = TC_JPEG;
    m_props.audiocodec = TC_G711U;
}

// The threads use this object's members, so they have to be joined before those are destroyed.
AxisMJPGStreamer::~AxisMJPGStreamer() { _teardown(); }

MobotixJPEG::~MobotixJPEG() { _teardown(); }

int AxisMJPGStreamer::IsAudioEnabled() { return m_audioOk; }
int AxisMJPGStreamer::IsVideoEnabled() { return m_videoOk; }

// Returning 0 leaves the type to the table in _setaudiotype; a non-zero result makes that method
// return with the codec untouched.
int AxisMJPGStreamer::_onaudiotype(const char*) { return 0; }

// Picks the codec by the subtype: "audio/basic" gives "basic" and so TC_G711U. A null text counts
// as empty, and a text without a slash sets TC_AUDIO_UNKNOWN.
void AxisMJPGStreamer::_setaudiotype(const char* text) {
    if (_onaudiotype(text)) return;
    std::string_view t = text ? text : "";
    std::size_t slash = t.find('/');
    if (slash == std::string_view::npos) {
        m_props.audiocodec = TC_AUDIO_UNKNOWN;
        return;
    }
    std::string_view sub = t.substr(slash + 1);
    // Without a line end, find_first_of returns npos, and the minimum leaves just the length
    // limit.
    sub = sub.substr(0, std::min(sub.find_first_of("\r\n"), kChannelFieldMax));
    struct Row {
        const char* name;
        int codec;
    };
    static constexpr Row kRows[] = {{"32kadpcm", TC_G726_32}, {"G723", TC_G726_24},   {"basic", TC_G711U},
                                    {"16kadpcm", TC_G726_16}, {"24kadpcm", TC_G726_24}, {"40kadpcm", TC_G726_40}};
    // The whole subtype has to match, ignoring case; "basic;rate=8000" fits no row and ends as
    // unknown.
    for (const Row& r : kRows) {
        if (iequals(sub, r.name)) {
            m_props.audiocodec = r.codec;
            return;
        }
    }
    m_props.audiocodec = TC_AUDIO_UNKNOWN;
}

// Returns 0 with the body reader stored and the client left connected for it, or -1. On failure
// the client may still be open; _connectstreams disconnects it.
int AxisMJPGStreamer::_httpconnect(cvn::net::CVN_TCPClient& client, const std::string& host, int port,
                                   const std::string& path, bool video) {
    if (port == 0) port = 80;
    const int timeout = m_timeout;
    const std::string address = "http://" + cvn::url_host(host) + ":" + std::to_string(port) + cvn::shown_url(path);
    // Why the stream cannot be had, for the caller's thread (failureslot.h),
    // with the one log line of it.
    const auto fail = [&](cvn::ConnectFailure f) {
        cvn::log::ilog_error("HTTP stream: %s", cvn::failure_text(f).c_str());
        cvn::platform::note_connect_failure(std::move(f));
        return -1;
    };
    if (client.Connect(host.c_str(), port, timeout, nullptr) != 0) {
        // Takes over the cause noted for the failed connect, with a general one as fallback, and
        // adds the full address before fail() logs it and notes it again for the caller.
        cvn::ConnectFailure why = cvn::platform::take_connect_failure();
        if (!why) why = {cvn::ConnectCause::Other, {}, "cannot connect"};
        why.address = address;
        return fail(std::move(why));
    }
    cvn::net::CVN_HTTPRequest request("HTTP/1.0");
    request.SetCommand("GET");
    if (is_absolute_url(path)) {
        // A proxy is asked for the absolute URL; Host names the camera.
        UrlParts p = split_url(path);
        request.AddHeader("Host", cut(p.host.empty() ? std::string_view(path) : p.host, kUrlPartMax).c_str());
        request.AddHeader("Proxy-Connection", "Keep-Alive");
    } else {
        request.AddHeader("Host", host.c_str());
    }
    request.AddHeader("Connection", "Keep-Alive");
    request.SetUri(path.c_str());
    // The relay request's line holds the relay record, user and password
    // of the camera in Base64.
    if (!m_dispatcherPath.empty() && path == m_dispatcherPath) request.SetCarriesCredentials(true);

    cvn::net::CVN_HTTPResponse response;
    if (request.SendRequest(&client) != 0 || response.ReceiveResponse(&client) != 0) {
        cvn::log::ilog_error("HTTP stream: no response header from %s:%d", host.c_str(), port);
        return -1;
    }
    if (response.GetStatus() == 401) {
        // One second request, with credentials, on a new connection; only
        // for a challenge we speak.
        HttpCredentials credentials(m_user, m_password);
        const std::string camera = host + ":" + std::to_string(port);
        if (!credentials.answer(response, request, camera.c_str())) {
            // answer() told the log why.
            cvn::platform::note_connect_failure(cvn::status_failure(401, !m_user.empty(), address, "GET"));
            return -1;
        }
        // Dropping the connection also discards what is left of the 401 body, which could
        // otherwise be read as the start of the second answer.
        client.Disconnect();
        if (m_retryDelay) cvn::platform::sleep_ms(static_cast<int>(m_retryDelay));
        // A stop that arrived during the delay is honoured before another connection is opened.
        if (_stoprequested() || client.Connect(host.c_str(), port, timeout, nullptr) != 0) return -1;
        credentials.apply(request);
        response.Reset();
        if (request.SendRequest(&client) != 0 || response.ReceiveResponse(&client) != 0) {
            cvn::log::ilog_error("HTTP stream: no response to the authenticated request from %s:%d", host.c_str(),
                                 port);
            return -1;
        }
    }
    // A second 401 ends here as well, so credentials are tried once per call.
    if (response.GetStatus() != 200) return fail(cvn::status_failure(response.GetStatus(), !m_user.empty(), address, "GET"));
    std::string_view channels = response.GetResponseHeader("x-cvn-channels");
    if (!channels.empty()) {
        // "video=<type>;audio=<type>", each field at most 31 characters.
        auto field = [&](std::string_view name, std::string_view& rest, std::string& out) {
            if (!istarts_with(rest, name)) return false;
            rest.remove_prefix(name.size());
            std::size_t end = rest.find(';');
            std::string_view v = rest.substr(0, end);
            if (v.empty()) return false;
            out = cut(v, kChannelFieldMax);
            rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
            return true;
        };
        std::string_view rest = channels;
        std::string videoType, audioType;
        if (!field("video=", rest, videoType)) {
            cvn::log::ilog_error("HTTP stream: unreadable x-cvn-channels header from %s:%d", host.c_str(), port);
            return -1;
        }
        // _connectstreams overwrites the flag of the stream being connected with this call's
        // result. The other flag stays as set here, so a video answer can announce audio that has
        // no connection of its own.
        m_videoOk = 1;
        if (field("audio=", rest, audioType)) {
            m_audioOk = 1;
            _setaudiotype(audioType.c_str());
        } else {
            m_audioOk = 0;
        }
    }
    // Kept as a member because its text is handed to every video callback as aux; the audio answer
    // must not replace it.
    if (video) m_contentType = cut(response.GetResponseHeader("Content-Type"), kContentTypeMax);
    // The stream is one endless body: a Content-Length some cameras send
    // with it does not end it.
    (video ? m_videoBody : m_audioBody).emplace(HttpBodyReader::of(client, response, false));
    return 0;
}

int AxisMJPGStreamer::OnConnect() {
    // Threads of an earlier session must be gone before the clients, flags and body readers they
    // use are set up again.
    _teardown();
    return _connectstreams();
}

int AxisMJPGStreamer::_connectstreams() {
    // Held for the whole connect. _teardown closes the clients before it asks for this lock, so it
    // need not wait for the connect before closing them, and it resets the events only after the
    // connect has finished.
    std::lock_guard lock(m_connectionLock);
    m_videoOk = 0;
    m_audioOk = 0;
    if ((m_flags & TF_VIDEO) && !m_videoPath.empty()) {
        std::string path = m_videoPath;
        // With a dispatcher list the relay's path replaces the camera's, while host and port stay
        // those of the video URL.
        if (!m_dispatcherList.empty()) {
            path = m_dispatcherPath;
            cvn::platform::trace("Dispatcher\n");
        }
        m_videoOk = _httpconnect(m_videoClient, m_videoHost, m_videoPort, path, true) == 0;
        // A failed video request ends the connect with 0 and audio is not tried. A failed audio
        // request just clears m_audioOk, and the connect still returns 1.
        if (!m_videoOk || _stoprequested()) {
            m_videoOk = 0;
            m_videoClient.Disconnect();
            return 0;
        }
        if (!m_videoThread.start([this] { MJPGReceiveproc(MEDIA_VIDEO); })) {
            cvn::log::ilog_error("HTTP stream: cannot start the video thread");
            m_videoClient.Disconnect();
            m_videoOk = 0;
        }
    }
    if ((m_flags & TF_AUDIO) && !m_audioPath.empty()) {
        m_audioOk = _httpconnect(m_audioClient, m_audioHost, m_audioPort, m_audioPath, false) == 0;
        if (!m_audioOk || _stoprequested()) {
            m_audioOk = 0;
            m_audioClient.Disconnect();
        } else if (!m_audioThread.start([this] { MJPGReceiveproc(MEDIA_AUDIO); })) {
            cvn::log::ilog_error("HTTP stream: cannot start the audio thread");
            m_audioClient.Disconnect();
            m_audioOk = 0;
        }
    }
    return 1;
}

void AxisMJPGStreamer::MJPGReceiveproc(int media) {
    const bool video = media == MEDIA_VIDEO;
    // Index 1 is the start event. After any other result, such as a stop before OnStart, the
    // thread leaves without reporting an event.
    if (cvn::platform::wait_any({&m_stopEvent, &m_startEvent}, cvn::platform::kInfinite) != 1) return;
    {
        std::lock_guard lock(m_callbackLock);
        // With no data callback for this medium the thread ends before SC_STARTED, so no closing
        // event is due either.
        if (!(video ? m_videoCallback : m_audioCallback)) return;
        if (m_controlCallback) m_controlCallback(m_controlContext, SC_STARTED, media);
    }
    // Refers to the reader stored before the thread started; it must not be replaced until the
    // thread has been joined.
    HttpBodyReader& body = *(video ? m_videoBody : m_audioBody);
    std::vector<char> buffer(kReceiveBlock);
    int r = 0;
    bool callbackEnded = false;
    while (true) {
        r = body.receive(buffer.data(), kReceiveBlock);
        // The last chunk ends the stream as the server's close would.
        if (r == HttpBodyReader::kEnd) r = cvn::net::CVN_TCP_PEERCLOSED;
        if (r < 1) break;
        // Taken only once data is in hand, so a silent camera does not hold up a change of
        // callbacks. Holding it through the call keeps callback and context a matching pair.
        std::lock_guard lock(m_callbackLock);
        DataRecivedCallback cb = video ? m_videoCallback : m_audioCallback;
        void* ctx = video ? m_videoContext : m_audioContext;
        void* aux = video ? const_cast<char*>(m_contentType.c_str()) : nullptr;
        // A non-zero result from the callback ends the stream; with no callback installed the
        // bytes are dropped and reading goes on.
        if (cb && cb(ctx, aux, buffer.data(), r) != 0) {
            callbackEnded = true;
            break;
        }
    }
    // When the callback ended the loop, r still holds a positive byte count and says nothing about
    // the connection. The stop event then decides: SC_ENDED if it is set, SC_ERROR if not.
    int event;
    if (!callbackEnded && r == cvn::net::CVN_TCP_NOTCONNECTED)
        event = SC_ENDED;
    else if (!callbackEnded && r == cvn::net::CVN_TCP_PEERCLOSED)
        event = SC_REMOTE_STOP;
    else if (m_stopEvent.is_set())
        event = SC_ENDED;
    else {
        event = SC_ERROR;
        cvn::platform::trace("ERROR1\n");
        // A malformed chunk has had its line from the reader.
        if (r != HttpBodyReader::kMalformed)
            cvn::log::ilog_error("HTTP stream: %s receive ended with %d", video ? "video" : "audio", r);
    }
    std::lock_guard lock(m_callbackLock);
    if (m_controlCallback) m_controlCallback(m_controlContext, event, media);
}

int AxisMJPGStreamer::OnStart() {
    // Waits up to 100 ms for a stop, and releases the receive threads only if none came.
    if (!m_stopEvent.wait(100)) m_startEvent.set();
    return 1;
}

void AxisMJPGStreamer::OnDisconnect() { _teardown(); }

// Closing the sockets frees a thread blocked in receive, and the stop event frees one still
// waiting for the start. The events are reset after the joins, or a waiting thread could miss the
// stop. The caller must not hold m_callbackLock: a running thread takes it to report its last
// event, and the join would never return.
void AxisMJPGStreamer::_teardown() {
    m_videoClient.Disconnect();
    m_audioClient.Disconnect();
    m_stopEvent.set();
    m_videoThread.join();
    m_audioThread.join();
    std::lock_guard lock(m_connectionLock);
    m_stopEvent.reset();
    m_startEvent.reset();
}

}  // namespace cvn::tarnel
