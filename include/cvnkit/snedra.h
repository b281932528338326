// Video parsers: one object per streamer turns the streamer's raw video
// payloads into whole compressed frames with time stamps in milliseconds.
//
// A parser runs on two threads. The streamer's receive thread feeds
// ReceiveSample (through _videocallback), which cuts or depacketises the data
// into frames of the parser's paced frame buffer and blocks while that buffer
// is full. The parser's delivery thread pulls frames out of the buffer and
// hands each to the NewSampleCallBack. Stop, or deleting the parser, releases
// both sides.
//
// Life cycle, as the live view drives it:
//   CreateSnedra(streamer, buffering)    parser running, callback installed
//   GetSampleFormat, SetOnNewSampleCallBack, streamer->Start()
//   ... at stop: Stop(), streamer->Disconnect(), clear the streamer's video
//   callback, DeleteSnedra().
// DeleteSnedra is safe only once no receive thread can be inside the parser:
// after the streamer's Disconnect has joined its receive threads (or the
// video callback was cleared under the streamer's callback lock).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>

#include <cvnkit/frameformat.h>
#include <cvnkit/platform/mutex.h>
#include <cvnkit/platform/thread.h>

namespace cvn::tarnel {
class CVN_Tarnel;
}

namespace cvn::snedra {

// Compressed-video format codes a parser reports (the decoder's KalvorFormats).
inline constexpr int KLR_VF_JPG = cvn::kalvor::KLR_FORMAT_JPEG;
inline constexpr int KLR_VF_MPEG4 = cvn::kalvor::KLR_FORMAT_MPEG4;
inline constexpr int KLR_VF_H263 = cvn::kalvor::KLR_FORMAT_H263;
inline constexpr int KLR_VF_H264 = cvn::kalvor::KLR_FORMAT_H264;
inline constexpr int KLR_VF_MxPEG = cvn::kalvor::KLR_FORMAT_MXPEG;
inline constexpr int KLR_VF_UNKNOWN = cvn::kalvor::KLR_FORMAT_UNKNOWN;
inline constexpr int KLR_VF_MPEG2 = cvn::kalvor::KLR_FORMAT_MPEG2;
inline constexpr int KLR_VF_H265 = cvn::kalvor::KLR_FORMAT_H265;

// One whole compressed frame, on the parser's delivery thread. The data stays
// the parser's and is reused once the call returns.
using NewSampleCallBack = void (*)(void* user, void* data, int length, int timestamp_ms);

// No frame or accumulation buffer grows beyond this; a frame that would is
// dropped and the parser waits for the next key unit.
inline constexpr std::size_t kMaxFrameBytes = 8u << 20;

// A frame of the paced buffer's pool. Its allocation is kept when the frame
// is released, so steady streaming allocates nothing.
class CBufferedFrame {
public:
    CBufferedFrame() = default;
    virtual ~CBufferedFrame();
    CBufferedFrame(const CBufferedFrame&) = delete;
    CBufferedFrame& operator=(const CBufferedFrame&) = delete;

    // Makes room for `need` bytes in all, growing the allocation to the next
    // multiple of `step` above `need` (and by half its size at least). False
    // (frame unchanged) when `need` passes kMaxFrameBytes or memory runs out.
    bool Reserve(std::size_t need, std::size_t step);
    // Appends n bytes; Reserve must have made room.
    void Put(const void* bytes, std::size_t n) {
        if (n) std::memcpy(data + length, bytes, n);
        length += static_cast<std::int32_t>(n);
    }
    // Reserve, then Put.
    bool Append(const void* bytes, std::size_t n, std::size_t step) {
        if (!Reserve(static_cast<std::size_t>(length) + n, step)) return false;
        Put(bytes, n);
        return true;
    }

    std::uint8_t* data = nullptr;
    std::int32_t length = 0;       // bytes in use
    std::uint64_t timestamp = 0;   // ticks of the clock rate
    std::int32_t type = -1;        // parser's frame type; -1 = not set
    std::int32_t capacity = 0;     // bytes allocated
};

class CFrameBufferConfig {
public:
    CFrameBufferConfig() = default;
    CFrameBufferConfig(std::int32_t delayMs, std::int32_t depthFrames, std::uint32_t clock)
        : delay(delayMs), depth(depthFrames), clockrate(clock) {}
    virtual ~CFrameBufferConfig() = default;

    std::int32_t delay = 0;       // ms of media to hold before pacing starts, <= 5000
    std::int32_t depth = 1;       // frames; 0 = decided by the delay
    std::uint32_t clockrate = 0;  // ticks per second; 0 = no time stamps
};

// The paced frame buffer: a ring of frames between one producer (the
// streamer's receive thread) and one consumer (the delivery thread).
//
// Without a delay it holds `depth` frames and delivers as they arrive. With a
// delay it first collects that much media, then releases frames at the pace
// of their time stamps; when delivery falls more than a second behind it
// drops everything and waits for a frame that can restart decoding (type 0,
// 1 or 2). Delivered time stamps count from the first frame since Configure.
//
// One mutex and one condition variable; the pacing "timer" is a deadline the
// consumer sleeps until.
class CSyncFrameBuffer {
public:
    static constexpr int kRingSize = 160;
    // The ring, the frame the producer is filling and the one the consumer
    // is delivering: a full ring never leaves the producer without a frame.
    static constexpr int kPoolSize = kRingSize + 2;
    static constexpr std::int32_t kMaxDelayMs = 5000;
    // Milliseconds a pull may lag its schedule before the buffer is flushed.
    static constexpr std::int64_t kMaxLateMs = 1000;

    // Starts aborted: every push and pull fails until Configure.
    CSyncFrameBuffer();
    virtual ~CSyncFrameBuffer();
    CSyncFrameBuffer(const CSyncFrameBuffer&) = delete;
    CSyncFrameBuffer& operator=(const CSyncFrameBuffer&) = delete;

    // Empties the ring, returns every frame (including frames the producer or
    // consumer still hold) to the pool and applies the configuration. Call
    // only while neither side is inside the buffer.
    void Configure(const CFrameBufferConfig& config);
    // A free frame of the pool; waits up to half a second for one to be
    // released, then null.
    CBufferedFrame* GetFreeFrame();
    // Returns a frame to the pool (its allocation stays). Unknown or already
    // free frames are ignored.
    void ReleaseFrame(CBufferedFrame* frame);
    // 0 when the frame was taken or discarded (discarded frames go back to
    // the pool); -1 when aborted, and then the frame is still the caller's.
    // Waits while the ring is full.
    int PushFrame(CBufferedFrame* frame);
    // The next frame when it is due, or null when aborted. The caller
    // releases it after use.
    CBufferedFrame* PullFrame();
    // Fails every push and pull at once and wakes both sides, until the next
    // Configure.
    void AbortWaits();

    // The same without waiting: TryPushFrame returns 1 (frame not taken)
    // when the ring is full; TryPullFrame returns 1 when nothing is due yet,
    // 0 with *out set, -1 when aborted.
    int TryPushFrame(CBufferedFrame* frame);
    int TryPullFrame(CBufferedFrame** out);

    // Millisecond time source for pacing; null restores the monotonic tick
    // count. With a source of its own the buffer never times out by itself:
    // call ClockChanged after moving that clock.
    void SetClock(std::function<std::uint64_t()> nowMs);
    void ClockChanged();

    // Frames currently in the ring (for tests and traces).
    int Count();
    // Times a waiting side (producer, consumer, a wait for a free frame)
    // woke and found nothing to do: each side is woken only by a change it
    // waits for (tests).
    int IdleWakeups();
    // Sides blocked in the buffer now (tests).
    int Waiters();

private:
    struct Slot {
        std::unique_ptr<CBufferedFrame> frame;
        bool inuse = false;
    };

    std::uint64_t now_locked() const;
    bool space_free_locked() const;
    bool due_locked(std::uint64_t now) const;
    void arm_locked(std::int64_t dueInMs, std::uint64_t now);
    void start_wall_locked(std::uint64_t now);
    void release_locked(CBufferedFrame* frame);
    void flush_ring_locked();
    std::int64_t ms_locked(std::int64_t ticks) const;
    void push_locked(CBufferedFrame* frame);
    CBufferedFrame* pull_locked();
    // One side's condition and how many of that side wait on it.
    struct Side {
        std::condition_variable cv;
        int waiting = 0;
    };
    template <class Pred>
    void wait_locked(std::unique_lock<std::mutex>& lock, Side& side, Pred ready);
    // Which sides to wake after a change: the consumer when a frame can be
    // pulled, the producer when there is room, a wait for a free frame when
    // one is free; only sides that wait. Decided under the lock, sent after
    // it is given up, so the woken side does not wake into a held mutex.
    struct Wake {
        bool data = false, space = false, frames = false;
    };
    Wake wake_locked() const;
    void send(Wake wake);
    void wake_all_locked();

    std::mutex m_mutex;
    Side m_data;    // PullFrame
    Side m_space;   // PushFrame
    Side m_frames;  // GetFreeFrame
    int m_idleWakeups = 0;
    bool m_trace = false;

    CBufferedFrame* m_ring[kRingSize] = {};
    int m_write = 0;
    int m_read = 0;
    int m_count = 0;
    Slot m_pool[kPoolSize];

    bool m_aborted = true;
    bool m_dataReady = false;
    bool m_resync = false;

    // Pacing timer: an auto-reset deadline, consumed by the pull it releases.
    bool m_timerArmed = false;
    std::uint64_t m_timerDue = 0;

    bool m_haveWall = false;
    std::uint64_t m_wallBase = 0;  // ms of the clock when delivery (re)started
    bool m_haveBase = false;
    std::int64_t m_base = 0;       // time stamp delivered at m_wallBase
    bool m_haveFirst = false;
    std::int64_t m_firstBase = 0;  // first base since Configure
    // Discontinuities: a stamp step that differs from the wall time between
    // the two pushes by more than delay + 1 s is removed from the time line,
    // so pacing neither freezes nor rushes.
    bool m_haveLast = false;
    std::uint64_t m_lastPushMs = 0;  // clock at the last push
    std::int64_t m_lastTs = 0;     // last pushed time stamp, on the re-based line
    std::int64_t m_lastStep = 0;   // last forward step within the limit
    std::int64_t m_shift = 0;      // added to incoming stamps

    int m_depth = 1;               // effective depth; -1 = filling towards the delay
    std::int32_t m_delay = 0;
    std::int32_t m_cfgDepth = 1;
    std::uint32_t m_clock = 0;

    std::function<std::uint64_t()> m_now;  // null = monotonic ticks
};

// The parser interface. Objects come only from CreateSnedra and go only
// through DeleteSnedra. A derived class stops the delivery thread (Stop) in
// its own destructor: the thread calls its ParseSample.
class CVN_Snedra {
public:
    CVN_Snedra();
    virtual ~CVN_Snedra();
    CVN_Snedra(const CVN_Snedra&) = delete;
    CVN_Snedra& operator=(const CVN_Snedra&) = delete;

protected:
    // One delivery step on the delivery thread; > 0 to go on.
    virtual int ParseSample();

public:
    // The sample type of the frame being delivered (0 or 1: it can start
    // decoding; 2: it needs earlier frames) and its info pointer; returns 0.
    virtual int GetCurrentSampleInfo(int* type, void** info);
    // One block from the streamer: the aux, data and length of its video
    // callback (see tarnel.h for what each source passes).
    virtual int ReceiveSample(void* aux, void* data, int length);
    virtual void SetOnNewSampleCallBack(NewSampleCallBack callback, void* user);
    // Configures the frame buffer and (re)starts the delivery thread.
    virtual int Initialize();
    // Stops and joins the delivery thread; later data is ignored.
    virtual int Stop();
    virtual int GetSampleFormat();
    virtual void SetUserSampleFormat(int format);

    // The streamer's video callback (context = the parser). Always 0, so the
    // streamer never ends its receive loop because of the parser.
    static int _videocallback(void* context, void* aux, void* data, int length);
    // Blocks the streamer handed to a running parser since it was made: with
    // no frame cut, it tells a camera that sends nothing from a stream of
    // which the parser makes nothing.
    unsigned ReceivedBlocks() const { return m_received.load(std::memory_order_relaxed); }
    // Delivery thread body (parameter: the parser).
    static void _thread(void* parser);
    static void _onnewsample(void* user, void* data, int length, int timestamp_ms);

    friend CVN_Snedra* CreateSnedra(cvn::tarnel::CVN_Tarnel* streamer, int buffering);

protected:
    // Sets the stop flag, releases the buffer's waits and joins the thread.
    void mt_destroy();
    // Starts the delivery thread on an already configured buffer.
    int _startdelivery();
    // The buffer configuration of a parser family: the multipart family
    // (frame-stepped cutters) or the RTP and relay parsers.
    CFrameBufferConfig _bufferconfig(bool multipart) const;
    // The common delivery step: pull, then _hand. -1 when the buffer was
    // aborted.
    int _deliver(int (*sampletype)(const CBufferedFrame& frame));
    // Classifies one pulled frame, calls the user with it and releases it.
    void _hand(CBufferedFrame* frame, int (*sampletype)(const CBufferedFrame& frame));
    // A frame time stamp in milliseconds at the parser's clock rate.
    int _milliseconds(std::uint64_t ticks) const;

    cvn::platform::Thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<unsigned> m_received{0};
    NewSampleCallBack m_callback = _onnewsample;
    void* m_user = nullptr;
    std::int32_t m_sampletype = 0;
    void* m_sampleinfo = nullptr;
    std::int32_t m_usersampleformat = KLR_VF_UNKNOWN;
    CSyncFrameBuffer m_framebuffer;
    cvn::platform::CriticalSection m_lock;

    // Stream facts copied by the factory. The RTP parsers drop packets of
    // any other payload type; -1 (a parser from CreateSnedra(kind, codec))
    // takes the payload type of the first packet.
    std::int32_t m_payloadtype = -1;
    std::int32_t m_framerate = 0;
    std::int32_t m_clockrate = 90000;
    std::uint8_t m_buffering = 0;
};

// A running parser for the streamer's stream, registered as its video
// callback; null (streamer untouched) when no parser fits its stream kind
// and codec. buffering: the live view's Buffering setting.
CVN_Snedra* CreateSnedra(cvn::tarnel::CVN_Tarnel* streamer, int buffering);
CVN_Snedra* CreateSnedra(cvn::tarnel::CVN_Tarnel* streamer);
// A bare parser, not initialised and not registered: kind 21 with any codec,
// or kind 22 with codec 29, 30, 31 or 43; else null. Nobody tells it the
// stream's payload type: an RTP parser made this way accepts the payload type
// of the first packet it receives, static or dynamic, and from then on only
// that one.
CVN_Snedra* CreateSnedra(int streamkind, int codec);
// Null is ignored. See the life-cycle note at the top of this file.
void DeleteSnedra(CVN_Snedra* parser);

}  // namespace cvn::snedra
