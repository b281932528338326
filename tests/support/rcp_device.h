// tests/peers/rcp_device.py with a JSON script, on a loopback port the system picks, and
// what the RCP+ tests share: a recorder of the media streamer's callback.
#pragma once

#include <cvnkit/ulmar.h>

#include <testsupport.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace rcptest {

using namespace std::chrono_literals;

// Runs the scripted peer as a child process for as long as an RcpDevice lives, and gathers what a
// streamer's callback delivers in an RtpRecorder. The constructor returns only once the peer's
// port is known. log() reads the file afresh on each call, so a test can poll it with eventually()
// and count(). The recorder is shared between the callback's thread and the test's, with its lock
// guarding the fields and wait() sleeping until a callback changes them.
class RcpDevice {
public:
    explicit RcpDevice(const std::string& scriptJson = "{}") {
        cvn::testing::write_file(m_dir.file("script.json"), scriptJson);
        m_proc = cvn::testing::start_standin({cvn::testing::python(),
                                              cvn::testing::source_dir() + "/tests/peers/rcp_device.py", "--script",
                                              m_dir.file("script.json"), "--log", m_dir.file("log")},
                                             m_dir.file("port"), m_port, m_dir.file("out"), m_dir.file("err"));
        // The error text is read into the exception here because the temporary directory is
        // deleted as the constructor unwinds.
        if (m_port <= 0)
            throw std::runtime_error("rcp_device.py did not start: " + cvn::testing::read_file(m_dir.file("err")));
    }
    int port() const { return m_port; }
    std::string log() const { return cvn::testing::read_file(m_dir.file("log")); }
    void kill() { m_proc->kill(); }

private:
    // Declared before m_proc so that it is destroyed after it: the child is stopped before its
    // files are removed.
    cvn::testing::TempDir m_dir;
    std::unique_ptr<cvn::testing::Process> m_proc;
    int m_port = 0;
};

inline int count(const std::string& text, const std::string& needle) {
    int n = 0;
    // Matches do not overlap: "aa" is found once in "aaa". The needle must not be empty, or the
    // search would never advance.
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

inline bool eventually(const std::function<bool()>& f, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!f()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

inline std::string capture(const std::string& folder, const std::string& name) {
    return cvn::testing::source_dir() + "/parsing/tests/captures/" + folder + "/" + name + ".rtp";
}
inline std::string reference_path(const std::string& name) {
    return cvn::testing::source_dir() + "/parsing/tests/captures/meta/" + name + ".framemd5";
}

// Everything the RTP callback received.
struct RtpRecorder {
    struct Call {
        std::vector<std::uint8_t> packet;
        std::vector<std::uint8_t> payload;
        int payloadOffset = 0;
    };
    static void callback(void* user, unsigned char* packet, unsigned char* payload, int length, int media) {
        auto* r = static_cast<RtpRecorder*>(user);
        std::lock_guard lk(r->lock);
        // A null packet marks the end of that medium, and length then carries the end code instead
        // of a size.
        if (!packet) {
            (media == 1 ? r->videoEnd : r->audioEnd) = length;
            (media == 1 ? r->videoEnded : r->audioEnded) = true;
        } else {
            Call c;
            c.payload.assign(payload, payload + length);
            c.payloadOffset = static_cast<int>(payload - packet);
            // The payload lies inside the packet, so an offset of 12 and a length of 100 copy 112
            // bytes.
            c.packet.assign(packet, packet + c.payloadOffset + length);
            auto& v = media == 1 ? r->video : r->audio;
            // Only the first 3000 packets of a medium are kept, while the counters go on, so
            // compare totals with the counts and not with the vector sizes.
            if (v.size() < 3000) v.push_back(std::move(c));
            ++(media == 1 ? r->videoCount : r->audioCount);
        }
        r->cv.notify_all();
    }
    bool wait(const std::function<bool()>& f, std::chrono::milliseconds t = 10s) {
        std::unique_lock lk(lock);
        // The condition runs with the lock held: it may read the fields directly but must not lock
        // again.
        return cv.wait_for(lk, t, f);
    }
    std::mutex lock;
    std::condition_variable cv;
    std::vector<Call> video, audio;
    std::size_t videoCount = 0, audioCount = 0;
    bool videoEnded = false, audioEnded = false;
    int videoEnd = 99, audioEnd = 99;
};

}  // namespace rcptest
