/*
 * Drives a streamer in tests against scripted RTSP peers and records what it calls back with. A
 * peer object launches a Python script through start_peer, keeps the port that comes back, and
 * builds its URLs from it. Session creates the streamer and registers Recorder's static callbacks
 * with its recorder as context, so calls land in that recorder under its lock. Tests then poll
 * with eventually or Recorder::wait and read copies of the data. FakeClock stands apart from this:
 * its time moves only through advance, so timed waits can be stepped by hand.
 */
#include "peers.h"

#include <cstring>
#include <thread>

#include <cvnkit/byteio.h>

namespace cvn::tarnel::testpeers {

namespace {

// Starts a peer script on a port the system picks and waits until it
// listens there.
std::unique_ptr<cvn::testing::Process> start_peer(const std::string& script, std::vector<std::string> args,
                                                  const std::string& dir, int* port) {
    std::vector<std::string> argv = {cvn::testing::python(), cvn::testing::source_dir() + "/tests/peers/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    auto p = cvn::testing::start_standin(argv, dir + "/port", *port, dir + "/out", dir + "/err", 30s);
    // A port of zero or below counts as a failed start, and the script's error output goes into
    // the exception so that the test report shows the cause.
    if (*port <= 0) throw std::runtime_error(script + " did not start: " + cvn::testing::read_file(dir + "/err"));
    return p;
}

}  // namespace

RtspServer::RtspServer(std::vector<std::string> args) {
    cvn::testing::run_command("mkdir -p " + dump_dir());
    std::vector<std::string> all = {"--log", m_dir.file("log"), "--dump", dump_dir()};
    // The caller's arguments go last, behind the log and dump paths set here.
    all.insert(all.end(), args.begin(), args.end());
    m_proc = start_peer("rtsp_server.py", all, m_dir.path(), &m_port);
}

// The slash is added here, so mount comes without one, while RtspStub::url expects path to bring
// its own.
std::string RtspServer::url(const std::string& mount) const {
    return "rtsp://127.0.0.1:" + std::to_string(m_port) + "/" + mount;
}

std::string RtspServer::log() const { return cvn::testing::read_file(m_dir.file("log")); }

RtspStub::RtspStub(const std::string& scriptJson) {
    // The script file must exist before the process starts, since its path is handed over on the
    // command line.
    cvn::testing::write_file(m_dir.file("script.json"), scriptJson);
    m_proc = start_peer("rtsp_stub.py", {"--script", m_dir.file("script.json"), "--log", m_dir.file("log")},
                        m_dir.path(), &m_port);
}

std::string RtspStub::url(const std::string& path) const {
    return "rtsp://127.0.0.1:" + std::to_string(m_port) + path;
}

std::string RtspStub::log() const { return cvn::testing::read_file(m_dir.file("log")); }

// Counts matches that don't overlap, because the search resumes behind each hit: "aa" is found
// twice in "aaaa". The needle must not be empty, or the search would not move on.
int count(const std::string& text, const std::string& needle) {
    int n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

// The condition is tested before the clock, so it runs at least once even with a zero timeout.
bool eventually(const std::function<bool()>& f, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!f()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// --- Recorder ---------------------------------------------------------------

namespace {
// Header size from the packet's own bits (CSRCs and extension).
int header_size(const std::uint8_t* p) {
    int h = 12 + 4 * (p[0] & 0x0F);
    if (p[0] & 0x10) h += 4 + 4 * be16(p + h + 2);
    return h;
}
}  // namespace

int Recorder::Video(void* ctx, void* aux, void* data, int length) {
    auto* r = static_cast<Recorder*>(ctx);
    std::lock_guard l(r->m_lock);
    // Counts every call, while only the first keep calls are stored with their bytes.
    ++r->m_videoCount;
    if (r->m_video.size() < r->keep) {
        auto* p = static_cast<const std::uint8_t*>(data);
        VideoCall c;
        c.length = length;
        int h = length >= 0 ? header_size(p) : 0;
        // A datagram shorter than an RTP header arrives whole as payload.
        bool whole = aux == data;
        // Normally length covers only the payload behind the header, so the header is added back
        // to copy the full packet.
        int total = whole ? length : h + length;
        c.packet.assign(p, p + total);
        c.auxIsPayload = whole || aux == p + h;
        if (!c.auxIsPayload) {
            auto* b = static_cast<const std::uint8_t*>(aux);
            // When aux points at neither the packet nor its payload, it is read as a block led by
            // a little-endian length. A word of 40 followed by a start code copies 40 bytes; a
            // word of 36 without one also copies 40, as the length field is added.
            std::uint32_t word = b[0] | (b[1] << 8) | (b[2] << 16) | (std::uint32_t{b[3]} << 24);
            // H.264/H.265 blocks count themselves, MPEG-4 ones only the bytes behind.
            std::uint32_t size = word >= 4 && word <= kParameterSetBlockMax && std::memcmp(b + 4, "\0\0\0\1", 4) == 0
                                     ? word
                                     : word + 4;
            // A size beyond the limit is not believed, and just the length word is kept.
            if (size > kParameterSetBlockMax) size = 4;
            c.block.assign(b, b + size);
        }
        r->m_video.push_back(std::move(c));
    }
    r->m_changed.notify_all();
    return r->videoResult;
}

int Recorder::Audio(void* ctx, void* aux, void* data, int length) {
    auto* r = static_cast<Recorder*>(ctx);
    std::lock_guard l(r->m_lock);
    ++r->m_audioCount;
    if (r->m_audio.size() < r->keep) {
        auto* p = static_cast<const std::uint8_t*>(aux);
        AudioCall c;
        c.length = length;
        // Here aux is the packet start and data the payload, the reverse of Video. With data 12
        // bytes behind aux and a length of 160, 172 bytes are copied.
        int total = static_cast<int>(static_cast<const std::uint8_t*>(data) - p) + length;
        c.packet.assign(p, p + total);
        c.dataIsPayload = length < 12 || static_cast<const std::uint8_t*>(data) == p + header_size(p);
        r->m_audio.push_back(std::move(c));
    }
    r->m_changed.notify_all();
    return 0;
}

int Recorder::Event(void* ctx, int event, int media) {
    auto* r = static_cast<Recorder*>(ctx);
    std::lock_guard l(r->m_lock);
    r->m_events.emplace_back(event, media);
    r->m_changed.notify_all();
    return 0;
}

std::size_t Recorder::video_count() {
    std::lock_guard l(m_lock);
    return m_videoCount;
}
std::size_t Recorder::audio_count() {
    std::lock_guard l(m_lock);
    return m_audioCount;
}
std::vector<VideoCall> Recorder::video() {
    std::lock_guard l(m_lock);
    return m_video;
}
std::vector<AudioCall> Recorder::audio() {
    std::lock_guard l(m_lock);
    return m_audio;
}
std::vector<std::pair<int, int>> Recorder::events() {
    std::lock_guard l(m_lock);
    return m_events;
}
bool Recorder::has_event(int event, int media) {
    std::lock_guard l(m_lock);
    for (auto& e : m_events)
        if (e.first == event && e.second == media) return true;
    return false;
}
// Gives the first recorded event for this media other than SC_STARTED, or 0 if there is none yet.
int Recorder::end_event(int media) {
    std::lock_guard l(m_lock);
    for (auto& e : m_events)
        if (e.second == media && e.first != SC_STARTED) return e.first;
    return 0;
}
bool Recorder::wait(const std::function<bool()>& f, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock l(m_lock);
    while (true) {
        // The condition usually calls accessors such as video_count, which take m_lock themselves,
        // so it has to run unlocked.
        l.unlock();
        bool ok = f();
        l.lock();
        if (ok) return true;
        // A change that arrives between the check and the relock wakes nobody, so the sleep is cut
        // into 50 ms slices to look again.
        if (m_changed.wait_until(l, std::min(deadline, std::chrono::steady_clock::now() + 50ms)) ==
                std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= deadline)
            return false;
    }
}

// --- Session -----------------------------------------------------------------

Session::Session(int brand, int transport, bool withAudio) : m_s(CreateTarnel(brand, transport)) {
    if (!m_s) throw std::runtime_error("no streamer for this pair");
    m_s->SetStreamControl(&Recorder::Event, &rec);
    m_s->SetHTTPProxy(nullptr);
    m_s->SetVideoRecivedCallback(&Recorder::Video, &rec);
    if (withAudio) m_s->SetAudioRecivedCallback(&Recorder::Audio, &rec);
}

Session::~Session() {
    // Disconnect comes first, then the callbacks that point into rec are cleared, and the streamer
    // is deleted last.
    m_s->Disconnect();
    m_s->SetAudioRecivedCallback(nullptr, nullptr);
    m_s->SetVideoRecivedCallback(nullptr, nullptr);
    m_s->SetStreamControl(nullptr, nullptr);
    DeleteTarnel(m_s);
}

// --- FakeClock ---------------------------------------------------------------

bool FakeClock::wait_stop(cvn::platform::Event& stop, int ms) {
    std::unique_lock l(m_lock);
    std::int64_t deadline = m_now + ms;
    m_waits.push_back(ms);
    m_changed.notify_all();
    while (m_now < deadline) {
        if (stop.is_set()) return true;
        // Setting stop doesn't signal m_changed, so a short real-time sleep is needed to notice
        // it.
        m_changed.wait_for(l, 5ms);
    }
    return stop.is_set();
}

void FakeClock::advance(std::int64_t ms) {
    std::lock_guard l(m_lock);
    m_now += ms;
    m_changed.notify_all();
}

std::vector<int> FakeClock::waits() {
    std::lock_guard l(m_lock);
    return m_waits;
}

// Counts waits since the clock was made, finished ones included. Call it before advance to be sure
// the code under test has already fixed its deadline.
bool FakeClock::wait_for_waits(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock l(m_lock);
    return m_changed.wait_for(l, timeout, [&] { return m_waits.size() >= n; });
}

}  // namespace cvn::tarnel::testpeers
