// Talk-back's transmit thread, capture callback and teardown.
#include "TalkBack.h"

#include <brevik.h>
#include <fennick.h>
#include <jorvel.h>
#include <urltext.h>
#include <cvnkit/quillon.h>

#include "talkback_send.h"
#include "url_mapping.h"

#include <algorithm>

namespace cvn::sorbin {

using namespace cvn::platform;

namespace {
constexpr std::size_t kCredentialMax = 127;
}  // namespace

// On the transmit thread's stack; the capture callback uses it between the
// capture source's Start and Stop, both of which that thread calls.
struct TalkBack::SendContext {
    TalkBack* owner = nullptr;
    std::uint32_t generation = 0;
    cvn::quillon::CVN_IQuillon* encoder = nullptr;
    cvn::jorvel::CVN_IJorvel* transmitter = nullptr;
    bool failed = false;  // capture thread only
    unsigned char out[kTalkOutputBytes] = {};
};

TalkBack::TalkBack(Control control) : m_control(std::move(control)) {}

TalkBack::~TalkBack() { Stop(); }

bool TalkBack::WaitForStreamer(int waitMs, const std::string& url) {
    // The streamer exists once the connect event is set; a stop first
    // means there is nothing to talk to. The window thread waits: never
    // longer than the network time-out, whatever holds the connection
    // thread up.
    const int bound = waitMs > 0 ? waitMs : kDefaultWaitMs;
    const int first = wait_any({&m_control.stopEvent, &m_control.connectEvent}, bound);
    if (first == 1) return true;
    if (first == kWaitTimeout) {
        cvn::log::ilog_error("CTRL talk-back to %s not started: the connection had no streamer after %d ms; "
                             "asked again in 5 s",
                             cvn::shown_url(url).c_str(), bound);
        m_control.trace("Audio transmit: no streamer in time\n");
        AudioReconnect(m_generation.load());
    }
    return false;
}

void TalkBack::Restart(const Target& target, bool muted, bool connecting, int waitMs) {
    Stop();
    if (target.url.empty() || muted || !connecting) return;
    if (!WaitForStreamer(waitMs, target.url)) return;
    const std::uint32_t generation = m_generation.fetch_add(1) + 1;
    m_transmitStop.reset();
    if (!m_thread.start([this, target, generation] { ThreadProc(target, generation); })) {
        m_control.trace("Unable to start the audio transmit thread\n");
        m_transmitStop.set();
    }
}

bool TalkBack::ShouldRestart(bool connecting, int waitMs, const std::string& url) {
    if (!connecting || !WaitForStreamer(waitMs, url)) return false;
    return m_transmitStop.wait(100);
}

void TalkBack::Stop() {
    m_control.trace("Stop_Audio_Transmit_thread\n");
    if (!m_thread.joinable()) return;
    // Restart requests the ending talk-back still posts are stale now.
    m_generation.fetch_add(1);
    m_control.trace("Stop_Audio_Transmit_thread 0\n");
    {
        // Under the lock with the thread's set-up: either the thread sees
        // the stop before it connects, or its transmitter is here to be
        // disconnected (which also ends a Connect that has not begun).
        std::lock_guard lk(m_lock);
        if (m_transmitter) m_transmitter->Disconnect();
        m_control.trace("Stop_Audio_Transmit_thread 1\n");
        m_transmitStop.set();
    }
    m_control.trace("Stop_Audio_Transmit_thread 2\n");
    m_thread.join();
    m_control.trace("Stop_Audio_Transmit_thread 3\n");
    {
        std::lock_guard lk(m_lock);
        DeleteObjectsLocked();
    }
    m_control.trace("Stop_Audio_Transmit_thread 4\n");
    m_control.trace("Stop_Audio_Transmit_thread 5\n");
}

void TalkBack::SetVolume(long volume) {
    m_volume = volume;
    std::lock_guard lk(m_lock);
    if (m_source) m_source->SetVolume(volume);
}

void TalkBack::DeleteObjectsLocked() {
    if (m_source) {
        m_source->Stop();
        cvn::audiocapture::DeleteFennick(m_source);
    }
    cvn::quillon::DeleteQuillon(m_encoder);
    cvn::jorvel::DeleteJorvel(m_transmitter);
    m_source = nullptr;
    m_encoder = nullptr;
    m_transmitter = nullptr;
}

void TalkBack::AudioReconnect(std::uint32_t generation) {
    m_control.trace("AudioReconnect\n");
    m_control.postReconnect(generation);
}

void TalkBack::ThreadProc(const Target& target, std::uint32_t generation) {
    SendContext context;
    context.owner = this;
    context.generation = generation;
    cvn::audiocapture::CVNFennick* source = nullptr;
    bool stopped = false;
    {
        std::lock_guard lk(m_lock);
        if (m_source) {
            m_control.trace("Audio transmit already set up\n");
            m_transmitStop.set();
            return;
        }
        m_source = cvn::audiocapture::CreateFennick(0);
        m_encoder = cvn::quillon::CreateQuillon(cvn::quillon::ENC_G711_MULAW);
        m_transmitter = cvn::jorvel::CreateJorvel();
        if (!m_source || !m_encoder || !m_transmitter || m_source->Initialize() != 0) {
            // No microphone: talk-back stays off until asked again.
            m_control.trace("Audio capture not available\n");
            m_transmitStop.set();
            return;
        }
        source = m_source;
        source->SetVolume(m_volume.load());
        m_encoder->Initialize(source->GetFormat());
        context.encoder = m_encoder;
        context.transmitter = m_transmitter;
        source->SetCallback(&TalkBack::OnCapturedAudio, &context);
        stopped = m_transmitStop.is_set();
    }

    // The credentials go to the transmitter apart from the URL: they need
    // no encoding there and the URL can be traced as it is. The URL's own
    // are percent-encoded in it (RFC 3986 section 3.2.1); a "%" that starts
    // no escape stands for itself.
    SplitUrlParts parts;
    const bool split = SplitUrl(target.url, &parts);
    if (!target.user.empty()) {
        context.transmitter->SetCredentials(target.user.substr(0, kCredentialMax).c_str(),
                                            target.password.substr(0, kCredentialMax).c_str());
    } else if (!parts.user.empty()) {
        const std::string user = cvn::percent_decode_lenient(parts.user);
        const std::string password = cvn::percent_decode_lenient(parts.password);
        context.transmitter->SetCredentials(user.c_str(), password.c_str());
    }
    const std::string url = split ? ConnectUrl(parts.scheme, parts) : std::string();
    m_control.trace(("Audio transmit to " + cvn::shown_url(url) + "\n").c_str());
    const int rc = stopped ? -3 : context.transmitter->Connect(url.c_str());
    if (rc != 0) {
        // -3: Stop disconnected it; every other failure is retried.
        if (rc != -3 && !m_transmitStop.is_set()) AudioReconnect(generation);
        m_transmitStop.set();
    } else {
        std::lock_guard lk(m_lock);
        if (!m_transmitStop.is_set() && !m_control.stopEvent.is_set() && source->Start() != 0) {
            m_control.trace("Audio capture does not start\n");
            m_transmitStop.set();
        }
    }

    wait_any({&m_control.stopEvent, &m_transmitStop}, kInfinite);
    {
        // No callback runs after Stop: the context may go.
        std::lock_guard lk(m_lock);
        source->Stop();
    }
    m_transmitStop.set();
    m_control.trace("AudioThreadFin\n");
}

int TalkBack::OnCapturedAudio(void* pcm, int bytes, void* ctx) {
    auto* context = static_cast<SendContext*>(ctx);
    TalkBack* self = context->owner;
    if (self->m_control.stopEvent.is_set() || self->m_transmitStop.is_set() || context->failed) return 1;
    switch (EncodeAndSend(*context->encoder, *context->transmitter, static_cast<const unsigned char*>(pcm), bytes,
                          context->out)) {
    case TalkSend::Sent: return 0;
    case TalkSend::Skipped: return 0;
    case TalkSend::Dropped: return 1;
    case TalkSend::Failed: break;
    }
    // One restart request per connection: the capture source ends, and
    // later blocks are not sent into the broken one.
    context->failed = true;
    self->AudioReconnect(context->generation);
    self->m_transmitStop.set();
    return 1;
}

}  // namespace cvn::sorbin
