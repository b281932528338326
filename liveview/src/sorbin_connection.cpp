// Play, the connection thread that builds the pipeline, stream events, and
// the reconnect timer with its doubling back-off.
#include "CSorbin.h"

#include <brevik.h>
#include <kalvor.h>
#include <cvnkit/snedra.h>
#include <cvnkit/tarnel.h>
#include <urltext.h>

#include <cvnkit/platform/errors.h>
#include <cvnkit/platform/failureslot.h>
#include <cvnkit/platform/msgwindow.h>

#include <algorithm>

namespace cvn::sorbin {

using namespace cvn::platform;

namespace {

std::atomic<int> g_reconnectDivisor{1};
std::atomic<int> g_connectHoldMs{0};
std::atomic<int> g_setUpHoldMs{0};

// Sets the connect event when the thread body leaves by any path, so that a
// stop never waits for a streamer that will not come.
struct ConnectEventGuard {
    Event& event;
    ~ConnectEventGuard() { event.set(); }
};

}  // namespace

void CSorbin::set_reconnect_divisor(int divisor) { g_reconnectDivisor = std::max(1, divisor); }
void CSorbin::set_connect_hold(int ms) { g_connectHoldMs = std::max(0, ms); }
void CSorbin::set_set_up_hold(int ms) { g_setUpHoldMs = std::max(0, ms); }
int CSorbin::set_up_hold() { return g_setUpHoldMs.load(); }

// What the connection thread works from, copied on the window thread when
// the start begins: the host may change any property while it runs.
struct CSorbin::ConnectRequest {
    std::string mediaUrl;
    std::string user;
    std::string password;
    std::string dispatcher;
    std::string proxy;
    std::string audioReceiveUrl;
    int brand = 0;
    int timeout = 0;
    bool dispatcherSet = false;
    bool buffering = false;
    bool noDecode = false;
    bool audio = false;
    bool mute = false;
};

HRESULT CSorbin::Play() {
    m_reconnectDelay = kFirstReconnectDelayMs;
    m_shownSincePlay = false;
    {
        std::lock_guard l(m_failureLock);
        m_lastFailure = cvn::ConnectFailure{};
    }
    StartStreaming();
    return S_OK;
}

HRESULT CSorbin::Stop() {
    StopPipeline();
    return S_OK;
}

void CSorbin::StartStreaming() {
    m_decodeOnly = false;
    std::lock_guard start(m_startLock);
    TraceLine("Stop1\n");
    StopPipeline();

    m_stopFlag = false;
    m_connectEvent.reset();
    m_stopEvent.reset();
    // Nothing of the old pipeline runs any more: its messages are stale from
    // here on, and the new one's carry this generation.
    m_video.Begin();

    if (m_mediaUrl.empty()) return;

    // The connection thread discards the still picture once its streamer
    // exists; the picture lives on this thread, so it goes now.
    DiscardStill();

    auto request = std::make_shared<ConnectRequest>();
    request->mediaUrl = m_mediaUrl.utf8();
    request->user = m_userName.utf8();
    request->password = m_password.utf8();
    request->dispatcher = m_dispatcher.utf8();
    request->proxy = m_httpProxy.utf8();
    request->audioReceiveUrl = m_audioReceiveUrl.utf8();
    request->brand = m_brand;
    request->timeout = m_networkTimeout;
    request->dispatcherSet = m_dispatcherSet;
    request->buffering = m_buffering != 0;
    request->noDecode = m_video.filters().no_decode();
    request->audio = m_audio != 0;
    request->mute = m_mute != 0;

    const std::uint32_t generation = m_video.active();
    if (!m_connThread.start([this, request, generation] { ConnectionThreadProc(*request, generation); })) {
        TraceLine("Unable to start the connection thread\n");
        m_connectEvent.set();
        PostTagged(WM_CONNECTION_FAILED, generation);
        return;
    }
    m_haveConnThread = true;
    RestartTalkBack();
    m_startTimer.set(500);
    TraceLine("PlayEnd\n");
}

int CSorbin::ConnectionThreadProc(const ConnectRequest& req, std::uint32_t generation) {
    ConnectEventGuard guard{m_connectEvent};
    TraceLine("Connection thread start\n");
    m_snapshotUrl = false;
    clear_connect_failure();
    // A URL that cannot name a camera fails here, with the part that is
    // wrong, instead of as a connection to nowhere.
    if (cvn::ConnectFailure bad = CheckMediaUrl(req.mediaUrl, req.dispatcherSet)) {
        FailConnection(std::move(bad), false, generation);
        TraceLine("Unable to connect. Setting event\n");
        return 1;
    }
    SplitUrlParts parts;
    if (!SplitUrl(req.mediaUrl, &parts)) TraceLine("MediaURL cannot be split\n");

    std::optional<TransportChoice> choice = ChooseTransport(req.mediaUrl, req.dispatcherSet);
    if (!choice) {
        FailConnection({cvn::ConnectCause::BadUrl, TraceUrl(), "unknown scheme"}, false, generation);
        TraceLine("Unable to connect. Setting event\n");
        return 1;
    }
    m_snapshotUrl = choice->snapshot;
    const std::string connectUrl = ConnectUrl(choice->scheme, parts);
    const int brandCode = StreamerBrand(req.brand, req.mediaUrl, choice->transport, req.dispatcherSet);
    std::string audioUrl = MainAudioUrl(req.audioReceiveUrl);
    // "belro" audio comes from a second streamer of its own.
    cvn::tarnel::CVN_Tarnel* second = nullptr;
    if (req.audio && IsBelroScheme(req.audioReceiveUrl)) {
        second = cvn::tarnel::CreateTarnel(cvn::tarnel::TB_BELRO_AUDIO, cvn::tarnel::TT_UDP_MULTICAST);
        if (second) second->SetStreamControl(&CSorbin::OnStreamControl, this);
        m_sound.SetSecond(second);
    }

    if (const int hold = g_connectHoldMs.load()) m_stopEvent.wait(hold);
    cvn::tarnel::CVN_Tarnel* streamer = cvn::tarnel::CreateTarnel(brandCode, choice->transport);
    if (!streamer) {
        TraceLine("No streamer for brand %d, transport %d\n", brandCode, choice->transport);
        FailConnection({cvn::ConnectCause::Other, TraceUrl(),
                        "no streamer for brand " + std::to_string(brandCode) + " over transport " +
                            std::to_string(choice->transport)},
                       false, generation);
        return 1;
    }
    streamer->SetStreamControl(&CSorbin::OnStreamControl, this);
    if (req.dispatcherSet) streamer->SetDispatcher(req.dispatcher.c_str(), req.brand);
    streamer->SetHTTPProxy(req.proxy.empty() ? nullptr : req.proxy.c_str());
    m_video.SetStreamer(streamer);

    TraceLine("Setting Event %p\n", static_cast<void*>(&m_connectEvent));
    m_connectEvent.set();
    TraceLine("Event set %u\n", static_cast<unsigned>(GetLastError()));

    unsigned long flags = cvn::tarnel::TF_VIDEO;
    if (req.audio && !second) flags |= cvn::tarnel::TF_AUDIO;
    if (m_stopFlag) {
        TraceLine("Connection aborted. Stopping\n");
        return 1;
    }
    TraceLine("Connecting\n");
    // Through a relay chain the audio URL only says whether to send audio.
    if (req.dispatcherSet && req.audio) audioUrl = req.mute ? "mute" : "";
    const int connected = streamer->Connect(connectUrl.c_str(), audioUrl.c_str(), req.user.c_str(),
                                            req.password.c_str(), flags, req.timeout);
    if (!connected) {
        if (m_stopEvent.is_set()) {
            TraceLine("Stop called\n");
            return 0;
        }
        TraceLine("Unable to Connect\n");
        // The layer that found the cause noted it and logged it; a streamer
        // that says nothing still gets a value.
        cvn::ConnectFailure failure = take_connect_failure();
        const bool logged = static_cast<bool>(failure);
        if (!logged) failure = {cvn::ConnectCause::Other, cvn::shown_url(connectUrl), "the connection failed"};
        FailConnection(std::move(failure), logged, generation);
        return 1;
    }
    TraceLine("Connected\n");
    if (m_stopFlag) {
        TraceLine("Connection aborted. Stopping\n");
        return 1;
    }

    if (second && !second->Connect(connectUrl.c_str(), req.audioReceiveUrl.c_str(), nullptr, nullptr,
                                   cvn::tarnel::TF_AUDIO, req.timeout)) {
        if (m_stopEvent.is_set()) return 0;
        TraceLine("No audio from %s\n", cvn::shown_url(req.audioReceiveUrl).c_str());
    }

    cvn::tarnel::_tarnelproperties props{};
    streamer->GetProperties(&props);
    m_video.SetStreamCodec(props.videocodec);

    cvn::snedra::CVN_Snedra* parser = nullptr;
    cvn::kalvor::CVN_Kalvor* decoder = nullptr;
    if (streamer->IsVideoEnabled()) {
        parser = cvn::snedra::CreateSnedra(streamer, req.buffering ? 1 : 0);
        m_video.SetParser(parser);
        if (parser && !req.noDecode) {
            decoder = m_video.MakeDecoder(parser->GetSampleFormat(), &CSorbin::OnDecoderInfo, this);
            m_video.SetMetaDataCallback(&CSorbin::OnMetaDataBlock, this);
        }
        if (!parser) TraceLine("No parser for stream kind %d, codec %d\n", props.streamkind, props.videocodec);
        else if (!decoder && !req.noDecode) TraceLine("No decoder for format %d\n", m_video.decoder_format());
    }
    if (parser && (decoder || req.noDecode)) parser->SetOnNewSampleCallBack(&CSorbin::OnNewVideoFrame, this);

    if (req.audio) {
        // The main streamer's own audio first; else the second streamer's.
        cvn::tarnel::CVN_Tarnel* source = streamer->IsAudioEnabled() ? streamer : second;
        const bool msbFirstG726 = source == streamer && (req.brand == CB_SONY || req.brand == CB_CISCO);
        if (source && m_sound.Build(source, req.buffering, msbFirstG726, m_video.filter_lock())) {
            {
                std::lock_guard filters(m_video.filter_lock());
                m_sound.chain().SetMetaDataCallback(&CSorbin::OnMetaDataBlock, this);
            }
            m_sound.Install(&CSorbin::OnNewAudioSample, this);
        }
    }

    if (m_stopEvent.wait(100)) return 0;
    streamer->Start();
    if (second && m_sound.has_renderer() && m_sound.has_parser()) second->Start();
    if (streamer->IsVideoEnabled()) WatchPictures(req.timeout, generation);
    return 0;
}

// A stream can flow while none of its frames becomes a picture, and then
// the camera keeps the connection up as long as it sends: at the start, or
// after any number of pictures (a camera that changes its payload type or
// multipart boundary mid-stream). The network time-out without a picture
// counts as a break, as the UDP receive time-out breaks a stream of which
// nothing arrives at all. The watch lasts as long as the stream: this
// thread ends with the stop. A frame the host has not handled yet holds
// the next ones back: that time is the host's, not the stream's. Nor is
// the time the pipeline takes to set itself up for the stream (decoder and
// renderer, a second and more on a busy machine): it is not counted.
void CSorbin::WatchPictures(int timeoutMs, std::uint32_t generation) {
    if (timeoutMs <= 0) return;
    std::int64_t since = steady_ms();  // the start, the last picture or the last wait for the host
    std::int64_t setUpBefore = m_video.set_up_ms();
    auto restart = [&](std::int64_t at) {
        since = at;
        setUpBefore = m_video.set_up_ms();
    };
    for (;;) {
        const std::int64_t picture = m_video.last_picture_ms();
        if (picture > since) restart(picture);
        const std::int64_t left = since + timeoutMs + (m_video.set_up_ms() - setUpBefore) - steady_ms();
        if (left > 0) {
            if (m_stopEvent.wait(static_cast<int>(std::min<std::int64_t>(left, timeoutMs)))) return;
            continue;
        }
        if (!m_imageHandled.is_set()) {
            restart(steady_ms());
            continue;
        }
        if (picture == 0) {
            cvn::log::ilog_error("CTRL no picture within %d ms from %s: %s", timeoutMs, TraceUrl().c_str(),
                                 m_video.NoPictureReason().c_str());
            TraceLine("No picture. Connection broken\n");
            KeepFailure({cvn::ConnectCause::TimedOut, TraceUrl(),
                         "no picture within " + std::to_string(timeoutMs) + " ms"});
        } else {
            cvn::log::ilog_error("CTRL no picture for %d ms from %s: %s", timeoutMs, TraceUrl().c_str(),
                                 m_video.NoPictureSinceReason().c_str());
            TraceLine("Pictures stopped. Connection broken\n");
            KeepFailure({cvn::ConnectCause::TimedOut, TraceUrl(),
                         "no picture for " + std::to_string(timeoutMs) + " ms"});
        }
        PostTagged(WM_CONNECTION_BROKEN, generation);
        return;
    }
}

int CSorbin::OnStreamControl(void* context, int event, int media) {
    auto* self = static_cast<CSorbin*>(context);
    self->TraceLine("StreamControl %d %d\n", event, media);
    if (media != cvn::tarnel::MEDIA_VIDEO) return 0;
    const std::uint32_t generation = self->m_video.active();
    switch (event) {
    case cvn::tarnel::SC_STARTED: self->m_streaming = true; break;
    case cvn::tarnel::SC_ENDED: self->m_streaming = false; break;
    case cvn::tarnel::SC_ERROR:
        self->KeepFailure({cvn::ConnectCause::Other, self->TraceUrl(), "the stream broke"});
        self->PostTagged(WM_CONNECTION_BROKEN, generation);
        self->TraceLine("Connection broken ERROR\n");
        break;
    case cvn::tarnel::SC_REMOTE_STOP:
        if (self->m_snapshotUrl) {
            self->m_streaming = false;
        } else {
            self->KeepFailure({cvn::ConnectCause::Other, self->TraceUrl(), "the camera ended the stream"});
            self->PostTagged(WM_CONNECTION_BROKEN, generation);
            self->TraceLine("Connection broken REMOTE_STOP\n");
        }
        break;
    default: break;
    }
    return 0;
}

void CSorbin::KeepFailure(cvn::ConnectFailure failure) {
    failure.afterPictures = m_shownSincePlay.load();
    std::lock_guard l(m_failureLock);
    m_lastFailure = std::move(failure);
}

void CSorbin::FailConnection(cvn::ConnectFailure failure, bool logged, std::uint32_t generation) {
    if (!logged) cvn::log::ilog_error("CTRL %s", cvn::failure_text(failure).c_str());
    KeepFailure(std::move(failure));
    PostTagged(WM_CONNECTION_FAILED, generation);
}

HRESULT CSorbin::GetLastFailure(cvn::ConnectFailure* out) {
    if (!out) return E_POINTER;
    std::lock_guard l(m_failureLock);
    *out = m_lastFailure;
    return m_lastFailure ? S_OK : S_FALSE;
}

void CSorbin::PostTagged(UINT msg, std::uint32_t generation) {
    const HWND window = m_window.load();
    if (window) PostMessage(window, msg, generation, 0);
}

bool CSorbin::IsCurrent(WPARAM generation) const {
    return m_video.IsCurrent(static_cast<std::uint32_t>(generation));
}

void CSorbin::ArmReconnect() {
    const HWND window = m_window.load();
    const int divisor = g_reconnectDivisor.load();
    const UINT due = static_cast<UINT>(std::max<LONG>(1, m_reconnectDelay / divisor));
    if (window) SetTimer(window, kTimerReconnect, due);
    TraceLine("Reconnect in %ld ms\n", static_cast<long>(m_reconnectDelay));
    if (m_reconnectDelay < kReconnectDoublingLimitMs) m_reconnectDelay *= 2;
}

void CSorbin::ForgiveGoodConnection() {
    const std::int64_t first = m_video.first_picture_ms();
    if (!first || m_video.last_picture_ms() - first < kGoodConnectionMs / g_reconnectDivisor.load()) return;
    m_reconnectDelay = kFirstReconnectDelayMs;
}

void CSorbin::HandleConnectionFailed(WPARAM generation) {
    if (m_decodeOnly) return;
    if (!IsCurrent(generation)) {
        TraceLine("Stale connection failure dropped\n");
        return;
    }
    m_renderMutex.lock();
    MutexHold hold(m_renderMutex);
    TraceLine("Connection Failed\n");
    if (m_reconnect) ArmReconnect();
    fire_event(DISPID_OnConnectionFailed, {});
}

void CSorbin::HandleConnectionBroken(WPARAM generation) {
    if (m_decodeOnly) return;
    if (!IsCurrent(generation)) {
        TraceLine("Stale connection break dropped\n");
        return;
    }
    TraceLine("Connection Broken\n");
    m_renderMutex.lock();
    MutexHold hold(m_renderMutex);
    const bool wasStreaming = m_streaming;
    ForgiveGoodConnection();
    // From here on a refusal is a camera on its way back, not a wrong address.
    if (m_video.last_picture_ms() != 0) m_shownSincePlay = true;
    TraceLine("Stop2\n");
    StopPipeline();
    if (wasStreaming) fire_event(DISPID_OnConnectionBroken, {});
    if (m_reconnect) ArmReconnect();
}

}  // namespace cvn::sorbin

#if CVN_SORBIN_TEST_SEAMS
extern "C" __attribute__((visibility("default"))) void SorbinTestSetReconnectDivisor(int divisor) {
    cvn::sorbin::CSorbin::set_reconnect_divisor(divisor);
}
extern "C" __attribute__((visibility("default"))) void SorbinTestSetConnectHold(int ms) {
    cvn::sorbin::CSorbin::set_connect_hold(ms);
}
extern "C" __attribute__((visibility("default"))) void SorbinTestSetSetUpHold(int ms) {
    cvn::sorbin::CSorbin::set_set_up_hold(ms);
}
#endif
