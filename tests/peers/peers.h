// Test peers of the streamer tests (the GStreamer test camera and the
// scripted RTSP stub) and a recorder of everything a streamer delivers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <cvnkit/platform/event.h>

#include "StreamClock.h"
#include <cvnkit/tarnel.h>
#include "testsupport.h"

namespace cvn::tarnel::testpeers {

using namespace std::chrono_literals;

// tests/peers/rtsp_server.py on a free port, with its request log and packet
// dump in a scratch folder.
class RtspServer {
public:
    explicit RtspServer(std::vector<std::string> args = {});
    int port() const { return m_port; }
    std::string url(const std::string& mount) const;
    std::string log() const;
    std::string dump_dir() const { return m_dir.path() + "/dump"; }
    void signal(int sig) { m_proc->signal(sig); }
    void kill() { m_proc->kill(); }

private:
    cvn::testing::TempDir m_dir;
    std::unique_ptr<cvn::testing::Process> m_proc;
    int m_port = 0;
};

// tests/peers/rtsp_stub.py with a JSON script.
class RtspStub {
public:
    explicit RtspStub(const std::string& scriptJson);
    int port() const { return m_port; }
    std::string url(const std::string& path = "/stream") const;
    std::string log() const;

private:
    cvn::testing::TempDir m_dir;
    std::unique_ptr<cvn::testing::Process> m_proc;
    int m_port = 0;
};

// Occurrences of needle in text.
int count(const std::string& text, const std::string& needle);
// Polls f until it is true or the time is up.
bool eventually(const std::function<bool()>& f, std::chrono::milliseconds timeout = 10s);

struct VideoCall {
    std::vector<std::uint8_t> packet;  // header and payload
    int length = 0;                    // payload length as delivered
    bool auxIsPayload = false;         // aux pointed at the payload inside data
    std::vector<std::uint8_t> block;   // else a copy of the block aux pointed to
};

struct AudioCall {
    std::vector<std::uint8_t> packet;  // aux: the whole packet
    int length = 0;
    bool dataIsPayload = false;
};

class Recorder {
public:
    static int Video(void* ctx, void* aux, void* data, int length);
    static int Audio(void* ctx, void* aux, void* data, int length);
    static int Event(void* ctx, int event, int media);

    std::size_t video_count();
    std::size_t audio_count();
    std::vector<VideoCall> video();
    std::vector<AudioCall> audio();
    std::vector<std::pair<int, int>> events();
    bool has_event(int event, int media);
    // The first event other than 17 for the medium, 0 when none yet.
    int end_event(int media);
    bool wait(const std::function<bool()>& f, std::chrono::milliseconds timeout = 10s);

    int videoResult = 0;  // what the video callback returns
    std::size_t keep = 2000;  // calls whose bytes are kept (all are counted)

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<VideoCall> m_video;
    std::vector<AudioCall> m_audio;
    std::size_t m_videoCount = 0, m_audioCount = 0;
    std::vector<std::pair<int, int>> m_events;
};

// A streamer from the factory with the recorder's callbacks installed, as
// the live view sets it up; disconnected and deleted on destruction.
class Session {
public:
    Session(int brand, int transport, bool withAudio = true);
    ~Session();
    CVN_Tarnel* operator->() { return m_s; }
    CVN_Tarnel* get() { return m_s; }
    Recorder rec;

private:
    CVN_Tarnel* m_s;
};

// A keep-alive clock the test moves by hand.
class FakeClock final : public StreamClock {
public:
    bool wait_stop(cvn::platform::Event& stop, int ms) override;
    void advance(std::int64_t ms);
    std::vector<int> waits();  // durations asked for, in order
    bool wait_for_waits(std::size_t n, std::chrono::milliseconds timeout = 5s);

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::int64_t m_now = 0;
    std::vector<int> m_waits;
};

}  // namespace cvn::tarnel::testpeers
