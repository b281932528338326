#include "DispatcherStreamer.h"

#include <cstring>

#include <brevik.h>
#include <multipart.h>
#include <cvnkit/platform/trace.h>

#include "text.h"

namespace cvn::tarnel {

DispatcherStreamer::DispatcherStreamer() {
    // Relay time stamps count milliseconds.
    m_props.videoclockrate = 1000;
    m_videoOk = 1;
}

DispatcherStreamer::~DispatcherStreamer() { _teardown(); }

int DispatcherStreamer::IsAudioEnabled() { return m_audioOk && !m_audioMuted; }

int DispatcherStreamer::OnConnect() {
    m_props.dispatcher = 1;
    m_videoOk = 1;
    int r = sonymjpegstreamer::OnConnect();
    if (m_flags & TF_AUDIO) m_audioOk = 1;
    return r;
}

void DispatcherStreamer::OnCallBackChange() {
    // Called under the callback lock: the user's video callback moves
    // behind the splitter. A stored callback other than the splitter means
    // the video setter has just run: its context is the user's, whatever
    // its value (a user object may start with the streamer's address).
    if (m_videoCallback != &MultipartCallback) {
        m_userVideo = m_videoCallback;
        m_userContext = m_videoContext;
        m_videoCallback = &MultipartCallback;
        m_videoContext = this;
    }
}

int DispatcherStreamer::_onaudiotype(const char* audioType) {
    // Whole names: "g711" is mu-law, "g711a" A-law.
    struct Row {
        const char* name;
        int codec;
    };
    static constexpr Row kRows[] = {{"g711", TC_G711U},      {"g711a", TC_G711A},     {"g726-32", TC_G726_32},
                                    {"g726-24", TC_G726_24}, {"g726-16", TC_G726_16}, {"g726-40", TC_G726_40}};
    for (const Row& r : kRows) {
        if (audioType && iequals(audioType, r.name)) {
            m_props.audiocodec = r.codec;
            break;
        }
    }
    return 1;
}

int DispatcherStreamer::MultipartCallback(void* context, void* aux, void* data, int length) {
    auto* self = static_cast<DispatcherStreamer*>(context);
    if (!self || !data || length <= 0) return 0;
    self->_split(static_cast<const char*>(aux), static_cast<const std::uint8_t*>(data),
                 static_cast<std::size_t>(length));
    return 0;
}

void DispatcherStreamer::_split(const char* contentType, const std::uint8_t* data, std::size_t n) {
    if (m_boundary.empty() && contentType)
        m_boundary = cvn::multipart::boundary(std::string_view(contentType, strnlen(contentType, 256)));
    if (m_boundary.empty()) {
        // Not a multipart stream (a wrong host, an HTML page): nothing in it
        // can be delivered, so nothing is kept.
        if (m_dropped == 0)
            cvn::log::ilog_error("Relay stream: response is not multipart/x-mixed-replace; its bytes are dropped");
        m_dropped += n;
        return;
    }
    if (m_acc.size() + n > kMaxPartBytes) {
        cvn::log::ilog_error("Relay stream: no boundary within %zu bytes; %zu bytes dropped", kMaxPartBytes,
                             m_acc.size());
        m_dropped += m_acc.size();
        // Keep what could begin a boundary split across the blocks.
        const std::size_t keep = std::min(m_acc.size(), m_boundary.size() - 1);
        m_acc.erase(m_acc.begin(), m_acc.end() - static_cast<std::ptrdiff_t>(keep));
        m_scan = 0;
    }
    m_acc.insert(m_acc.end(), data, data + n);
    std::size_t head = 0;
    while (true) {
        std::ptrdiff_t first = cvn::multipart::find(m_acc.data(), m_acc.size(), m_boundary, head);
        if (first < 0) {
            // Bytes before any boundary cannot belong to a part.
            if (m_acc.size() - head >= m_boundary.size()) {
                m_dropped += m_acc.size() - head - (m_boundary.size() - 1);
                head = m_acc.size() - (m_boundary.size() - 1);
            }
            m_scan = 0;
            break;
        }
        const std::size_t from = std::max(m_scan, static_cast<std::size_t>(first) + m_boundary.size());
        std::ptrdiff_t next = cvn::multipart::find(m_acc.data(), m_acc.size(), m_boundary, from);
        if (next < 0) {
            if (static_cast<std::size_t>(first) > head) m_dropped += static_cast<std::size_t>(first) - head;
            head = static_cast<std::size_t>(first);
            // Resume behind what has been searched.
            m_scan = m_acc.size() >= m_boundary.size() ? m_acc.size() - (m_boundary.size() - 1) : 0;
            m_scan = m_scan > head ? m_scan - head : 0;
            break;
        }
        // The part: from its header lines (after the boundary line's CR LF)
        // to the CR LF in front of the next boundary (RFC 2046 5.1.1).
        std::size_t ps = static_cast<std::size_t>(first) + m_boundary.size();
        if (ps < m_acc.size() && m_acc[ps] == '\r') ++ps;
        if (ps < m_acc.size() && m_acc[ps] == '\n') ++ps;
        std::size_t pe = static_cast<std::size_t>(next);
        if (pe >= ps + 2 && m_acc[pe - 2] == '\r' && m_acc[pe - 1] == '\n') pe -= 2;
        if (pe > ps) _part(m_acc.data() + ps, pe - ps);
        head = static_cast<std::size_t>(next);
        m_scan = 0;
    }
    m_acc.erase(m_acc.begin(), m_acc.begin() + static_cast<std::ptrdiff_t>(head));
}

void DispatcherStreamer::_part(const std::uint8_t* part, std::size_t n) {
    // The first header line must be the part's Content-Type.
    std::string_view text(reinterpret_cast<const char*>(part), std::min<std::size_t>(n, 512));
    std::string_view line = text.substr(0, text.find_first_of("\r\n"));
    if (!istarts_with(line, "Content-Type:")) return;
    std::string_view type = trim(line.substr(13));
    const std::size_t slash = type.find('/');
    if (slash == std::string_view::npos || slash == 0 || slash > 31 || type.size() - slash - 1 > 31) return;
    const std::string_view major = type.substr(0, slash);
    auto* bytes = const_cast<std::uint8_t*>(part);
    if (iequals(major, "image")) {
        if (m_userVideo) m_userVideo(m_userContext, nullptr, bytes, static_cast<int>(n));
    } else if (iequals(major, "audio")) {
        if (m_audioCallback) m_audioCallback(m_audioContext, nullptr, bytes, static_cast<int>(n));
    } else if (iequals(major, "text")) {
        cvn::platform::trace("Text response\n");
        std::string_view all(reinterpret_cast<const char*>(part), n);
        if (all.find("video=") != std::string_view::npos) m_videoOk = 1;
        if (all.find("audio=") != std::string_view::npos) m_audioOk = 1;
    }
}

}  // namespace cvn::tarnel
