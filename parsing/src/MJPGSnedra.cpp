/*
 * Cuts blocks of any size into frames by searching for a start and an end marker, even when a
 * marker is split across blocks. ReceiveSample collects bytes in m_acc while it seeks a start or a
 * part header, then moves them into a pool frame and appends later blocks there directly.
 * _endframe pushes the finished frame and returns the surplus to m_acc, so one block can yield
 * several frames. The delivery thread pulls them through ParseSample and calls the user, or
 * _filter first when m_hasFilter is set.
 */
#include "MJPGSnedra.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include <brevik.h>
#include <headerend.h>
#include <multipart.h>
#include <cvnkit/platform/trace.h>

namespace cvn::snedra {

namespace {
// Each refusal is counted; a line a second for each kind, with the count
// since the last, so a bad stream does not flood the log.
void log_drop(std::uint64_t& counter, cvn::log::RateLimit& lines, const char* what) {
    ++counter;
    if (const auto due = lines.note())
        cvn::log::ilog_info("MJPGSnedra: %s (%u since the last such line, %llu in all)", what, due.count,
                            static_cast<unsigned long long>(counter));
}

constexpr std::size_t kFrameStep = 2048;
}  // namespace

MJPGSnedra::MJPGSnedra() { SetMarkers(std::string("\xFF\xD8", 2), true, std::string("\xFF\xD9", 2), true, false); }

MJPGSnedra::~MJPGSnedra() { mt_destroy(); }

// A frame in progress is discarded, because the saved offsets and state belong to the old markers.
void MJPGSnedra::SetMarkers(std::string start, bool startIncluded, std::string end, bool endIncluded,
                            bool headerSkip) {
    m_start = std::move(start);
    m_end = std::move(end);
    m_startIncluded = startIncluded;
    m_endIncluded = endIncluded;
    m_headerSkip = headerSkip;
    _reset();
}

void MJPGSnedra::_reset() {
    m_acc.clear();
    m_head = m_scan = m_hscan = m_hstart = m_fscan = m_expect = 0;
    m_state = State::Seek;
    if (m_frame) m_frame->length = 0;
    m_scratch.length = 0;
}

int MJPGSnedra::Initialize() {
    mt_destroy();
    // With a frame rate, stamps count milliseconds: 25 frames a second give a step of 40 and the
    // stamps 1, 41, 81. Without one, frames are stamped 0.
    if (m_framerate > 0) {
        m_clockrate = 1000;
        m_step = 1000 / m_framerate;
    } else {
        m_step = 0;
    }
    m_nextTs = 1;
    m_framebuffer.Configure(_bufferconfig(true));
    // Configure took back every frame of the pool.
    m_frame = m_framebuffer.GetFreeFrame();
    _reset();
    return _startdelivery();
}

const char* MJPGSnedra::FindPattern(const char* haystack, int length, const char* pattern, int patternLength,
                                    int from) {
    if (!haystack || !pattern || length <= 0 || patternLength <= 0 || from < 0) return nullptr;
    std::ptrdiff_t at = cvn::multipart::find(reinterpret_cast<const std::uint8_t*>(haystack),
                                             static_cast<std::size_t>(length),
                                             reinterpret_cast<const std::uint8_t*>(pattern),
                                             static_cast<std::size_t>(patternLength), static_cast<std::size_t>(from));
    return at < 0 ? nullptr : haystack + at;
}

std::ptrdiff_t MJPGSnedra::_find(const std::uint8_t* hay, std::size_t n, const std::uint8_t* needle, std::size_t m,
                                 std::size_t from) {
    // Both sizes stay below kMaxFrameBytes plus one block, far inside int.
    const char* h = reinterpret_cast<const char*>(hay);
    const char* at = FindPattern(h, static_cast<int>(n), reinterpret_cast<const char*>(needle), static_cast<int>(m),
                                 static_cast<int>(from));
    return at ? at - h : -1;
}

// Drops the consumed front of m_acc and shifts the offsets with it. An offset before m_head
// becomes 0 instead of wrapping: m_hscan 300 with m_head 5000 gives 0.
void MJPGSnedra::_compact() {
    if (m_head == 0) return;
    m_acc.erase(m_acc.begin(), m_acc.begin() + static_cast<std::ptrdiff_t>(m_head));
    m_scan -= std::min(m_scan, m_head);
    m_hscan -= std::min(m_hscan, m_head);
    m_hstart -= std::min(m_hstart, m_head);
    m_head = 0;
}

void MJPGSnedra::_dropframe(const char* why) {
    _target()->length = 0;
    m_expect = 0;
    m_state = State::Seek;
    log_drop(m_drops.oversized, m_dropLines.oversized, why);
}

void MJPGSnedra::_beginframe(std::size_t from) {
    // The pool is asked only at the start of a frame, so the target does not change halfway. With
    // none free, m_scratch takes the bytes and the cutter still finds where the frame ends.
    if (!m_frame) m_frame = m_framebuffer.GetFreeFrame();
    CBufferedFrame* f = _target();
    f->length = 0;
    const std::size_t n = m_acc.size() - from;
    m_state = State::InFrame;
    m_fscan = m_startIncluded ? m_start.size() : 0;
    if (!f->Append(m_acc.data() + from, n, kFrameStep)) _dropframe("frame larger than the limit dropped");
    m_acc.clear();
    m_head = m_scan = 0;
}

// Takes the offset just behind the frame's last byte. A boundary lies outside the frame, so it
// returns to m_acc and serves as the start marker of the next part. With the boundary at 1002
// behind a CRLF, the frame keeps 1000 bytes.
void MJPGSnedra::_endframe(std::size_t end) {
    CBufferedFrame* f = _target();
    // What follows the frame goes back to the search for the next start.
    m_acc.assign(f->data + end, f->data + f->length);
    m_head = m_scan = 0;
    f->length = static_cast<std::int32_t>(end);
    // RFC 2046 5.1.1: the CRLF in front of a boundary belongs to the boundary.
    if (!m_boundary.empty() && f->length >= 2 && f->data[f->length - 2] == '\r' && f->data[f->length - 1] == '\n')
        f->length -= 2;
    m_state = State::Seek;
    if (f == &m_scratch) {
        log_drop(m_drops.nopool, m_dropLines.nopool, "no free frame: frame dropped");
        f->length = 0;
        return;
    }
    f->type = 0;
    if (m_step > 0) {
        f->timestamp = static_cast<std::uint64_t>(m_nextTs);
        m_nextTs += m_step;
    } else {
        f->timestamp = 0;
    }
    // A pushed frame belongs to the buffer, so the pointer is given up and _beginframe fetches
    // another.
    if (f->length > 0 && m_framebuffer.PushFrame(f) == 0) m_frame = nullptr;
    else f->length = 0;  // aborted or empty: the frame stays ours
}

// Returns 1 while a part header is still incomplete, otherwise 0.
int MJPGSnedra::ReceiveSample(void* aux, void* data, int length) {
    if (!data || length <= 0) {
        if (length < 0) cvn::platform::trace("MJPGSnedra: block with length %d refused\n", length);
        return 0;
    }
    // The first boundary found is kept, read from at most 256 characters of aux. It becomes both
    // start and end marker, and a frame begun with the earlier markers is discarded.
    if (m_learnBoundary && m_boundary.empty() && aux) {
        const char* text = static_cast<const char*>(aux);
        std::string b = cvn::multipart::boundary(std::string_view(text, strnlen(text, 256)));
        if (!b.empty()) {
            m_boundary = b;
            SetMarkers(b, false, b, false, true);
        }
    }
    const auto* in = static_cast<const std::uint8_t*>(data);
    const auto n = static_cast<std::size_t>(length);
    // Inside a frame the block goes straight into it. If it does not fit, the frame is dropped and
    // this block is searched for the next start.
    if (m_state == State::InFrame) {
        CBufferedFrame* f = _target();
        if (!f->Append(in, n, kFrameStep)) {
            _dropframe("frame larger than the limit dropped");
            m_acc.assign(in, in + n);
            m_head = m_scan = 0;
        }
    } else {
        m_acc.insert(m_acc.end(), in, in + n);
    }
    // Fetched after the boundary check, since SetMarkers replaces both strings.
    const auto* start = reinterpret_cast<const std::uint8_t*>(m_start.data());
    const auto* end = reinterpret_cast<const std::uint8_t*>(m_end.data());
    int result = 0;
    while (true) {
        if (m_state == State::Seek) {
            std::ptrdiff_t p = _find(m_acc.data(), m_acc.size(), start, m_start.size(), std::max(m_scan, m_head));
            if (p < 0) {
                // Keep what could be the first bytes of a marker split
                // across two blocks; the rest has been searched.
                if (m_acc.size() >= m_start.size()) m_head = m_acc.size() - (m_start.size() - 1);
                m_scan = m_head;
                break;
            }
            const std::size_t frameStart = static_cast<std::size_t>(p) + (m_startIncluded ? 0 : m_start.size());
            if (!m_headerSkip) {
                _beginframe(frameStart);
                continue;
            }
            m_state = State::Header;
            m_hstart = m_hscan = frameStart;
            m_scan = static_cast<std::size_t>(p);
        }
        if (m_state == State::Header) {
            // The part header ends at its first empty line; cameras that end
            // lines with LF alone send "\n\n".
            std::size_t i = 0;
            const std::size_t found = find_header_end(
                std::string_view(reinterpret_cast<const char*>(m_acc.data()), m_acc.size()), m_hscan, &i);
            const bool complete = found != std::string_view::npos;
            if (!complete) {
                m_hscan = i;
                if (m_acc.size() - m_hstart > kMaxHeaderBytes) {
                    log_drop(m_drops.headers, m_dropLines.headers, "part header too long: part dropped");
                    m_state = State::Seek;
                    m_head = m_scan = m_acc.size() - (m_start.size() - 1);
                    continue;
                }
                result = 1;
                break;
            }
            // Must come before _beginframe, which clears m_acc and the header with it.
            const std::size_t length = _contentlength(m_hstart, found);
            _beginframe(found);
            // _beginframe may have dropped the frame, and then no length may remain.
            m_expect = m_state == State::InFrame ? length : 0;
        }
        // In a frame: look for the end marker in what the frame holds.
        CBufferedFrame* f = _target();
        const auto flen = static_cast<std::size_t>(f->length);
        if (m_expect) {
            // "\r\n" + boundary right behind the announced bytes.
            const std::size_t need = m_expect + 2 + m_end.size();
            // A Content-Length of 1000 and a 10-byte boundary need 1012 bytes; with fewer, the
            // check waits for the next block.
            if (flen < need) break;
            const bool crlf = f->data[m_expect] == '\r' && f->data[m_expect + 1] == '\n';
            const std::size_t q = m_expect + (crlf ? 2 : 0);
            // Cleared before the test, so a mismatch falls through to the scan from m_fscan, which
            // also finds a boundary lying before the announced length.
            m_expect = 0;
            if (std::memcmp(f->data + q, end, m_end.size()) == 0) {
                _endframe(q);
                continue;
            }
            // A wrong length: the bytes are searched after all, once.
        }
        std::ptrdiff_t q = _find(f->data, flen, end, m_end.size(), m_fscan);
        if (q < 0) {
            // The end marker may be split across blocks: with 5000 bytes and a 2-byte marker the
            // search resumes at 4999. The maximum keeps it from moving back into an included start
            // marker.
            if (flen >= m_end.size()) m_fscan = std::max(m_fscan, flen - (m_end.size() - 1));
            break;
        }
        _endframe(static_cast<std::size_t>(q) + (m_endIncluded ? m_end.size() : 0));
    }
    // Erasing shifts the remaining bytes, so it waits until the consumed front passes 4096 bytes
    // or half of m_acc.
    if (m_head > 4096 || m_head * 2 > m_acc.size()) _compact();
    return result;
}

std::size_t MJPGSnedra::_contentlength(std::size_t from, std::size_t to) const {
    std::string_view header(reinterpret_cast<const char*>(m_acc.data() + from), to - from);
    // The leading line feed ties the match to the start of a line; the pattern is 16 characters
    // long, hence the offset below.
    std::size_t at = cvn::ifind(header, "\nContent-Length:");
    if (at == std::string_view::npos) return 0;
    std::size_t i = at + 16;
    while (i < header.size() && (header[i] == ' ' || header[i] == '\t')) ++i;
    std::size_t v = 0;
    bool any = false;
    while (i < header.size() && header[i] >= '0' && header[i] <= '9') {
        v = v * 10 + static_cast<std::size_t>(header[i++] - '0');
        any = true;
        // Tested at each digit, so v cannot overflow on a long number.
        if (v > kMaxFrameBytes) return 0;  // larger than any frame: not trusted
    }
    return any ? v : 0;
}

int MJPGSnedra::ParseSample() {
    return _deliver([](const CBufferedFrame& f) { return f.type == 2 ? 0 : 1; });
}

// With a filter, the base gets _filterthunk and the user's callback is kept aside for _touser. The
// lock is released before the base call, which takes m_lock itself.
void MJPGSnedra::SetOnNewSampleCallBack(NewSampleCallBack callback, void* user) {
    if (!m_hasFilter) {
        CVN_Snedra::SetOnNewSampleCallBack(callback, user);
        return;
    }
    {
        std::lock_guard lock(m_lock);
        m_userCallback = callback ? callback : _onnewsample;
        m_userUser = user;
    }
    CVN_Snedra::SetOnNewSampleCallBack(&_filterthunk, this);
}

void MJPGSnedra::_filterthunk(void* self, void* data, int length, int timestamp) {
    static_cast<MJPGSnedra*>(self)->_filter(static_cast<std::uint8_t*>(data), length, timestamp);
}

void MJPGSnedra::_filter(std::uint8_t* data, int length, int timestamp) { _touser(data, length, timestamp); }

// The callback and its user pointer are copied together under the lock but called outside it, so
// the callback can install another one without meeting a held m_lock.
void MJPGSnedra::_touser(void* data, int length, int timestamp) {
    NewSampleCallBack cb;
    void* user;
    {
        std::lock_guard lock(m_lock);
        cb = m_userCallback;
        user = m_userUser;
    }
    cb(user, data, length, timestamp);
}

}  // namespace cvn::snedra

namespace cvn::snedra {

// A refused piece leaves the earlier ones in place; an empty piece counts as success.
bool MJPGSnedra::_join(const std::uint8_t* data, int length) {
    if (length <= 0) return true;
    if (m_join.size() + static_cast<std::size_t>(length) > kMaxJoinBytes) {
        log_drop(m_drops.joined, m_dropLines.joined, "joined frame larger than the limit: piece dropped");
        return false;
    }
    m_join.insert(m_join.end(), data, data + length);
    return true;
}

// The sample type is set before the call, so GetCurrentSampleInfo reports it inside the callback.
// The data lasts only for that call, as m_join is cleared right after.
void MJPGSnedra::_deliverjoined(int timestamp, int sampletype) {
    if (m_join.empty()) return;
    m_sampletype = sampletype;
    _touser(m_join.data(), static_cast<int>(m_join.size()), timestamp);
    m_join.clear();
}

// Does nothing once a boundary is known, so a derived class's own markers do not displace it.
void MJPGSnedra::_ownmarkers(std::string start, bool startIncluded, std::string end, bool endIncluded) {
    if (m_boundary.empty()) SetMarkers(std::move(start), startIncluded, std::move(end), endIncluded, false);
}

}  // namespace cvn::snedra
