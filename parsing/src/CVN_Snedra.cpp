// The parser base: delivery thread, user callback and the streamer's entry.
#include <cvnkit/snedra.h>

#include <cvnkit/platform/trace.h>

namespace cvn::snedra {

namespace {
// The user's frame handler runs on this thread and decodes there (libavcodec,
// filters, renderer): more than the receive threads' 128 KiB. Stacks are
// committed as they are touched, so the reservation costs nothing until used.
constexpr std::size_t kDeliveryStack = 1024 * 1024;
}  // namespace

CVN_Snedra::CVN_Snedra() = default;

CVN_Snedra::~CVN_Snedra() { mt_destroy(); }

int CVN_Snedra::ParseSample() { return 0; }

int CVN_Snedra::GetCurrentSampleInfo(int* type, void** info) {
    if (type) *type = m_sampletype;
    if (info) *info = m_sampleinfo;
    return 0;
}

int CVN_Snedra::ReceiveSample(void*, void*, int) { return 0; }

void CVN_Snedra::SetOnNewSampleCallBack(NewSampleCallBack callback, void* user) {
    std::lock_guard lock(m_lock);
    m_callback = callback ? callback : _onnewsample;
    m_user = user;
}

int CVN_Snedra::Initialize() {
    mt_destroy();
    m_framebuffer.Configure(_bufferconfig(false));
    return _startdelivery();
}

int CVN_Snedra::Stop() {
    mt_destroy();
    return 0;
}

int CVN_Snedra::GetSampleFormat() { return KLR_VF_UNKNOWN; }

void CVN_Snedra::SetUserSampleFormat(int format) { m_usersampleformat = format; }

int CVN_Snedra::_videocallback(void* context, void* aux, void* data, int length) {
    auto* parser = static_cast<CVN_Snedra*>(context);
    if (parser && !parser->m_stop.load(std::memory_order_acquire)) {
        parser->m_received.fetch_add(1, std::memory_order_relaxed);
        parser->ReceiveSample(aux, data, length);
    }
    return 0;
}

void CVN_Snedra::_thread(void* p) {
    auto* parser = static_cast<CVN_Snedra*>(p);
    while (parser->ParseSample() > 0) {
    }
    parser->m_framebuffer.AbortWaits();
}

void CVN_Snedra::_onnewsample(void*, void*, int, int) {}

void CVN_Snedra::mt_destroy() {
    m_stop.store(true, std::memory_order_release);
    if (m_thread.joinable()) {
        m_framebuffer.AbortWaits();
        m_thread.join();
    }
}

int CVN_Snedra::_startdelivery() {
    m_stop.store(false, std::memory_order_release);
    if (!m_thread.start([this] { _thread(this); }, kDeliveryStack)) {
        cvn::platform::trace("Snedra: cannot start the delivery thread\n");
        m_framebuffer.AbortWaits();
        return -1;
    }
    return 0;
}

CFrameBufferConfig CVN_Snedra::_bufferconfig(bool multipart) const {
    const auto clock = static_cast<std::uint32_t>(m_clockrate > 0 ? m_clockrate : 0);
    if (multipart) {
        // Frame-stepped cutters stamp 1000 / frame rate ms per frame.
        if (m_framerate > 0) return {0, 2, 1000};
        // Without a frame rate every stamp is the same: a delay would only
        // add latency and end in a flush.
        return {0, 1, clock};
    }
    if (clock > 0 && m_buffering) return {1000, 0, clock};
    // No pacing: depth 1 hands every frame over the moment it is pushed.
    return {0, 1, clock};
}

int CVN_Snedra::_milliseconds(std::uint64_t ticks) const {
    if (m_clockrate <= 0) return 0;
    return static_cast<int>(static_cast<std::int64_t>(ticks) * 1000 / m_clockrate);
}

int CVN_Snedra::_deliver(int (*sampletype)(const CBufferedFrame& frame)) {
    CBufferedFrame* frame = m_framebuffer.PullFrame();
    if (!frame) return -1;
    _hand(frame, sampletype);
    return 1;
}

void CVN_Snedra::_hand(CBufferedFrame* frame, int (*sampletype)(const CBufferedFrame& frame)) {
    if (frame->data && frame->length > 0) {
        m_sampletype = sampletype(*frame);
        m_sampleinfo = nullptr;
        NewSampleCallBack callback;
        void* user;
        {
            std::lock_guard lock(m_lock);
            callback = m_callback;
            user = m_user;
        }
        callback(user, frame->data, frame->length, _milliseconds(frame->timestamp));
    }
    m_framebuffer.ReleaseFrame(frame);
}

void DeleteSnedra(CVN_Snedra* parser) {
    if (!parser) return;
    cvn::platform::trace("Deleting Video Parser\n");
    // The delivery thread calls into the most derived class: it must end
    // before any destructor runs.
    parser->Stop();
    delete parser;
    cvn::platform::trace("Deleted Video Parser\n");
}

}  // namespace cvn::snedra
