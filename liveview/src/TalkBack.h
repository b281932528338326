// Talk-back: the operator's microphone to the camera. A transmit thread
// sets up the capture source (Fennick), the mu-law encoder (Quillon) and
// the transmitter (Jorvel), connects the transmitter, and from then on each
// captured block is encoded and sent on the capture source's thread. A
// failed connect or send asks the control, by a posted message, for a
// restart after 5 s.
//
// Threads: Restart, Stop, RestartIfStopped and SetVolume run on the window
// thread. The talk-back lock guards the three object pointers; Connect runs
// outside it, so Stop can end a connect in progress by disconnecting. The
// transmit thread never deletes the objects: Stop disconnects, joins the
// thread, then deletes them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include <cvnkit/platform/event.h>
#include <cvnkit/platform/mutex.h>
#include <cvnkit/platform/thread.h>

namespace cvn::audiocapture {
class CVNFennick;
}
namespace cvn::quillon {
class CVN_IQuillon;
}
namespace cvn::jorvel {
class CVN_IJorvel;
}

namespace cvn::sorbin {

class TalkBack {
public:
    // What the control lends: its stop event (set: stopped) and connect
    // event (set once the connection thread has made its streamer), its
    // trace, and a post of the restart request to its window (the request
    // carries the talk-back generation, see IsCurrent).
    struct Control {
        cvn::platform::Event& stopEvent;
        cvn::platform::Event& connectEvent;
        std::function<void(const char*)> trace;
        std::function<void(std::uint32_t generation)> postReconnect;
    };
    // What one start works from, copied on the window thread.
    struct Target {
        std::string url;       // AudioTransmitURL
        std::string user;      // MediaUserName
        std::string password;  // MediaPassword
    };

    explicit TalkBack(Control control);
    ~TalkBack();
    TalkBack(const TalkBack&) = delete;
    TalkBack& operator=(const TalkBack&) = delete;

    // AudioTransmitURL put: stops talk-back, then starts it again when the
    // URL is set, `muted` is clear and the control is connecting or
    // streaming (`connecting`: a connection thread exists; the wait for its
    // connect event ends at once when there is none). The wait lasts at
    // most `waitMs` (the network time-out; a non-positive one counts as
    // kDefaultWaitMs): a connection thread that has not made its streamer
    // by then is logged, and talk-back is asked again after 5 s.
    void Restart(const Target& target, bool muted, bool connecting, int waitMs);
    // AudioTransmitMute put FALSE: true when talk-back is to be restarted
    // (the control is connecting or streaming and talk-back is not running);
    // the wait for the streamer as for Restart (`url`: AudioTransmitURL).
    bool ShouldRestart(bool connecting, int waitMs, const std::string& url);
    // StopAudioTransmit.
    void Stop();
    // TransmitVolume put; also given to every later capture source.
    void SetVolume(long volume);
    // A restart request belongs to the talk-back that runs now.
    bool IsCurrent(std::uint32_t generation) const { return generation == m_generation.load(); }
    // Transmit thread running (test and trace aid).
    bool running() const { return !m_transmitStop.is_set(); }

    static constexpr int kDefaultWaitMs = 30000;

private:
    struct SendContext;
    // Waits on the window thread for the connection thread's streamer (its
    // connect event): true when it is there; false on a stop, or when the
    // wait ran out (logged, and a retry asked for).
    bool WaitForStreamer(int waitMs, const std::string& url);
    void ThreadProc(const Target& target, std::uint32_t generation);
    static int OnCapturedAudio(void* pcm, int bytes, void* context);
    void AudioReconnect(std::uint32_t generation);
    void DeleteObjectsLocked();

    Control m_control;
    cvn::platform::Thread m_thread;
    cvn::platform::Event m_transmitStop{true, true};  // set: not running
    cvn::platform::CriticalSection m_lock;             // the three pointers
    cvn::audiocapture::CVNFennick* m_source = nullptr;
    cvn::quillon::CVN_IQuillon* m_encoder = nullptr;
    cvn::jorvel::CVN_IJorvel* m_transmitter = nullptr;
    std::atomic<long> m_volume{100};
    std::atomic<std::uint32_t> m_generation{0};
};

}  // namespace cvn::sorbin
