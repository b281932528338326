// The paced frame buffer on an injected clock: depth, delay and pacing,
// flush and resynchronisation, time-stamp discontinuities, aborts with both
// sides blocked, and the pool.
#include <cvnkit/snedra.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace cvn::snedra {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t k90k = 90000;
constexpr std::uint64_t kFrame = 3600;  // 40 ms at 90 kHz

class FrameBufferTest : public ::testing::Test {
protected:
    void SetUp() override {
        buffer.SetClock([this] { return now.load(); });
    }
    void configure(int delay, int depth, std::uint32_t clock) { buffer.Configure({delay, depth, clock}); }
    void advance(std::uint64_t ms) {
        now += ms;
        buffer.ClockChanged();
    }
    CBufferedFrame* frame(std::uint64_t ts, int type = 3) {
        CBufferedFrame* f = buffer.GetFreeFrame();
        EXPECT_NE(f, nullptr);
        f->timestamp = ts;
        f->type = type;
        f->Append("x", 1, 16);
        return f;
    }
    int push(std::uint64_t ts, int type = 3) { return buffer.TryPushFrame(frame(ts, type)); }
    // The next due frame's delivered stamp, or -1 when nothing is due.
    std::int64_t pull() {
        CBufferedFrame* f = nullptr;
        if (buffer.TryPullFrame(&f) != 0) return -1;
        const auto ts = static_cast<std::int64_t>(f->timestamp);
        buffer.ReleaseFrame(f);
        return ts;
    }
    // Pushes n frames 40 ms apart from `from`.
    void push_run(int n, std::uint64_t from = 0, int type = 3) {
        for (int i = 0; i < n; ++i) ASSERT_EQ(push(from + i * kFrame, i == 0 ? 1 : type), 0) << i;
    }

    std::atomic<std::uint64_t> now{1000000};
    CSyncFrameBuffer buffer;
};

TEST_F(FrameBufferTest, WithoutPacingEveryFrameIsHandedOverTheMomentItIsPushed) {
    // What the parsers choose when buffering is off: nothing is held back,
    // and the clock never has to move for a frame to come out.
    configure(0, 1, k90k);
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(push(500000 + i * kFrame), 0);
        EXPECT_EQ(pull(), std::int64_t(i * kFrame)) << i;
    }
    // A delivery thread blocked in PullFrame wakes at the push.
    auto pulled = std::async(std::launch::async, [this] {
        CBufferedFrame* f = buffer.PullFrame();
        const auto ts = f ? static_cast<std::int64_t>(f->timestamp) : -1;
        buffer.ReleaseFrame(f);
        return ts;
    });
    EXPECT_EQ(pulled.wait_for(50ms), std::future_status::timeout);
    ASSERT_EQ(push(500000 + 5 * kFrame), 0);
    ASSERT_EQ(pulled.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(pulled.get(), std::int64_t(5 * kFrame));
}

TEST_F(FrameBufferTest, StartsAbortedUntilConfigured) {
    CBufferedFrame* f = buffer.GetFreeFrame();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(buffer.PushFrame(f), -1);
    EXPECT_EQ(buffer.PullFrame(), nullptr);
    buffer.ReleaseFrame(f);
}

TEST_F(FrameBufferTest, DepthOneHoldsOneFrameAndTheSecondPushWaits) {
    configure(0, 1, 0);
    ASSERT_EQ(push(0), 0);
    EXPECT_EQ(push(0), 1);  // full: not taken
    CBufferedFrame* second = frame(0);
    auto pushed = std::async(std::launch::async, [&] { return buffer.PushFrame(second); });
    EXPECT_EQ(pushed.wait_for(50ms), std::future_status::timeout);
    EXPECT_EQ(pull(), 0);
    EXPECT_EQ(pushed.get(), 0);
    EXPECT_EQ(buffer.Count(), 1);
}

TEST_F(FrameBufferTest, DepthTwoDeliversOnlyOnceTwoFramesAreHeld) {
    configure(0, 2, 0);
    ASSERT_EQ(push(0), 0);
    EXPECT_EQ(pull(), -1);
    ASSERT_EQ(push(0), 0);
    EXPECT_EQ(pull(), 0);
    EXPECT_EQ(pull(), 0);
    EXPECT_EQ(pull(), -1);
    // Run dry: filling to two again before delivery resumes.
    ASSERT_EQ(push(0), 0);
    EXPECT_EQ(pull(), -1);
    ASSERT_EQ(push(0), 0);
    EXPECT_EQ(pull(), 0);
}

TEST_F(FrameBufferTest, DelayCollectsOneSecondThenPacesByTimeStamps) {
    configure(1000, 0, k90k);
    push_run(25);  // 0 .. 960 ms
    EXPECT_EQ(pull(), -1);
    ASSERT_EQ(push(25 * kFrame), 0);  // 1000 ms past the first: delivery starts
    advance(10);                      // the timer armed by the first frame
    EXPECT_EQ(pull(), 0);
    EXPECT_EQ(pull(), -1);
    advance(29);
    EXPECT_EQ(pull(), -1);
    advance(1);
    EXPECT_EQ(pull(), static_cast<std::int64_t>(kFrame));
    // The ring now has the size of the first fill.
    EXPECT_EQ(push(26 * kFrame), 0);
    EXPECT_EQ(push(27 * kFrame), 0);
    EXPECT_EQ(push(28 * kFrame), 1);
}

TEST_F(FrameBufferTest, DelayAboveFiveSecondsIsCapped) {
    configure(9000, 0, k90k);
    for (int s = 0; s < 5; ++s) ASSERT_EQ(push(s * std::uint64_t(k90k), 1), 0);
    advance(10);
    EXPECT_EQ(pull(), -1);
    ASSERT_EQ(push(5 * std::uint64_t(k90k), 1), 0);
    EXPECT_EQ(pull(), 0);
}

TEST_F(FrameBufferTest, PacingWorksForClocksBelowOneKilohertz) {
    configure(1000, 0, 500);  // 20 ticks = 40 ms
    for (int i = 0; i <= 25; ++i) ASSERT_EQ(push(i * 20), 0);
    advance(10);
    EXPECT_EQ(pull(), 0);
    advance(29);
    EXPECT_EQ(pull(), -1);
    advance(1);
    EXPECT_EQ(pull(), 20);
}

TEST_F(FrameBufferTest, FallingBehindFlushesAndWaitsForAKeyFrame) {
    configure(1000, 0, k90k);
    push_run(26);
    advance(10);
    EXPECT_EQ(pull(), 0);
    advance(2000);  // the consumer stalled: this frame goes out, the late rest is dropped
    EXPECT_EQ(pull(), static_cast<std::int64_t>(kFrame));
    EXPECT_EQ(buffer.Count(), 0);
    EXPECT_EQ(pull(), -1);
    // Resynchronising: inter frames are discarded, a key frame restarts.
    EXPECT_EQ(push(60 * kFrame, 3), 0);
    EXPECT_EQ(buffer.Count(), 0);
    EXPECT_EQ(push(61 * kFrame, 2), 0);
    EXPECT_EQ(buffer.Count(), 1);
}

TEST_F(FrameBufferTest, StampsCountFromTheFirstFrameAcrossARestartedWallClock) {
    configure(1000, 0, k90k);
    push_run(26, 5 * kFrame);
    advance(10);
    std::int64_t last = -1;
    for (int i = 0; i < 26; ++i) {
        const auto ts = pull();
        ASSERT_GE(ts, 0) << i;
        EXPECT_EQ(ts, static_cast<std::int64_t>(i * kFrame));
        last = ts;
        advance(40);
    }
    // Empty: the wall clock restarts with the next frames, the stamps go on.
    push_run(26, 31 * kFrame);
    advance(10);
    EXPECT_EQ(pull(), last + static_cast<std::int64_t>(kFrame));
}

TEST_F(FrameBufferTest, AStreamStartingAtStampZeroKeepsItsBase) {
    configure(0, 1, k90k);
    ASSERT_EQ(push(0), 0);
    EXPECT_EQ(pull(), 0);
    ASSERT_EQ(push(kFrame), 0);
    EXPECT_EQ(pull(), static_cast<std::int64_t>(kFrame));
}

TEST_F(FrameBufferTest, AForwardJumpIsReBasedInsteadOfFreezing) {
    configure(1000, 0, k90k);
    push_run(25);
    // A false wrap: 2^32 ticks (13 h) ahead.
    ASSERT_EQ(push((std::uint64_t(1) << 32) + 25 * kFrame), 0);
    advance(10);
    for (int i = 0; i < 25; ++i) {
        ASSERT_GE(pull(), 0) << i;
        advance(40);
    }
    EXPECT_EQ(pull(), static_cast<std::int64_t>(25 * kFrame)) << "due 40 ms after its predecessor";
}

TEST_F(FrameBufferTest, ABackwardStepIsReBased) {
    configure(0, 1, k90k);
    ASSERT_EQ(push(900000), 0);
    EXPECT_EQ(pull(), 0);
    ASSERT_EQ(push(900000 + kFrame), 0);
    EXPECT_EQ(pull(), static_cast<std::int64_t>(kFrame));
    ASSERT_EQ(push(1000), 0);  // the camera restarted its stamps
    EXPECT_EQ(pull(), static_cast<std::int64_t>(2 * kFrame));
    ASSERT_EQ(push(1000 + kFrame), 0);
    EXPECT_EQ(pull(), static_cast<std::int64_t>(3 * kFrame));
    // Small steps back (B-frames) stay as they are.
    ASSERT_EQ(push(1000), 0);
    EXPECT_EQ(pull(), static_cast<std::int64_t>(2 * kFrame));
}

TEST_F(FrameBufferTest, AGapTheWallClockSawTooKeepsItsStamps) {
    configure(0, 1, k90k);
    ASSERT_EQ(push(0), 0);
    EXPECT_EQ(pull(), 0);
    advance(3000);  // three seconds without packets
    ASSERT_EQ(push(3 * std::uint64_t(k90k)), 0);
    EXPECT_EQ(pull(), 3 * std::int64_t(k90k));
}

TEST_F(FrameBufferTest, AbortReleasesBlockedProducerAndConsumer) {
    configure(1000, 1, k90k);
    ASSERT_EQ(push(0), 0);  // ring full; the pacing timer is not due (clock stands still)
    CBufferedFrame* blocked = frame(kFrame);
    auto producer = std::async(std::launch::async, [&] { return buffer.PushFrame(blocked); });
    auto consumer = std::async(std::launch::async, [&] { return buffer.PullFrame(); });
    EXPECT_EQ(producer.wait_for(50ms), std::future_status::timeout);
    EXPECT_EQ(consumer.wait_for(0ms), std::future_status::timeout);
    buffer.AbortWaits();
    EXPECT_EQ(producer.get(), -1);
    EXPECT_EQ(consumer.get(), nullptr);
    // Aborted: both fail at once.
    EXPECT_EQ(buffer.PushFrame(blocked), -1);
    EXPECT_EQ(buffer.PullFrame(), nullptr);
    buffer.ReleaseFrame(blocked);
}

// Until `n` sides are blocked in the buffer (at most 10 s).
bool until_waiting(CSyncFrameBuffer& b, int n) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (b.Waiters() < n) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// Frames taken from the pool and given back while a side waits; after each
// the side gets a moment to wake (which it must not: the test cannot wait
// for something that does not happen, only give it the chance).
void take_and_give_back(CSyncFrameBuffer& b, int times) {
    for (int i = 0; i < times; ++i) {
        CBufferedFrame* f = b.GetFreeFrame();
        ASSERT_NE(f, nullptr);
        const int idle = b.IdleWakeups();
        b.ReleaseFrame(f);
        const auto until = std::chrono::steady_clock::now() + 20ms;
        while (b.IdleWakeups() == idle && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    }
}

// The delivery thread waiting for a frame is not woken by frames the
// producer takes and gives back, and a producer waiting for room is not
// woken by them either: each side wakes for what it waits for.
TEST_F(FrameBufferTest, ASideIsWokenOnlyByAChangeItWaitsFor) {
    configure(0, 1, 0);
    std::promise<std::int64_t> pulled;
    std::thread consumer([&] {
        CBufferedFrame* f = buffer.PullFrame();
        pulled.set_value(f ? static_cast<std::int64_t>(f->timestamp) : -1);
        if (f) buffer.ReleaseFrame(f);
    });
    ASSERT_TRUE(until_waiting(buffer, 1));
    // A parser dropping what it cut: frames taken and given back.
    take_and_give_back(buffer, 5);
    CBufferedFrame* first = frame(7);
    ASSERT_EQ(buffer.PushFrame(first), 0);
    EXPECT_EQ(pulled.get_future().get(), 7);
    consumer.join();

    // Depth 1 and a frame held: the second push waits for the pull.
    ASSERT_EQ(push(8), 0);
    std::promise<int> pushed;
    std::thread producer([&] { pushed.set_value(buffer.PushFrame(frame(9))); });
    ASSERT_TRUE(until_waiting(buffer, 1));
    take_and_give_back(buffer, 5);
    EXPECT_EQ(pull(), 8);
    EXPECT_EQ(pushed.get_future().get(), 0);
    producer.join();
    EXPECT_EQ(pull(), 9);
    EXPECT_EQ(buffer.IdleWakeups(), 0);
}

TEST_F(FrameBufferTest, PoolHoldsAFullRingPlusBothSidesFrames) {
    configure(1000, 0, k90k);
    // 160 frames of one instant: the ring fills without reaching the delay.
    for (int i = 0; i < CSyncFrameBuffer::kRingSize; ++i) ASSERT_EQ(push(0, 1), 0) << i;
    const auto start = std::chrono::steady_clock::now();
    CBufferedFrame* assembling = buffer.GetFreeFrame();  // the receive thread's next frame
    ASSERT_NE(assembling, nullptr);
    assembling->type = 1;
    EXPECT_EQ(buffer.TryPushFrame(assembling), 1);
    advance(10);
    CBufferedFrame* delivering = nullptr;
    ASSERT_EQ(buffer.TryPullFrame(&delivering), 0);
    EXPECT_EQ(buffer.TryPushFrame(assembling), 0);
    EXPECT_NE(buffer.GetFreeFrame(), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms) << "a full ring never makes the producer wait";
    EXPECT_EQ(buffer.GetFreeFrame(), nullptr) << "all 162 in use";
    buffer.ReleaseFrame(delivering);
    EXPECT_EQ(buffer.GetFreeFrame(), delivering) << "released frames are reused";
}

TEST_F(FrameBufferTest, ReleasedFramesKeepTheirAllocation) {
    configure(0, 1, 0);
    CBufferedFrame* f = buffer.GetFreeFrame();
    ASSERT_TRUE(f->Reserve(100000, 10240));
    std::uint8_t* data = f->data;
    buffer.ReleaseFrame(f);
    buffer.ReleaseFrame(f);  // twice: ignored
    CBufferedFrame* again = buffer.GetFreeFrame();
    EXPECT_EQ(again, f);
    EXPECT_EQ(again->data, data);
    EXPECT_EQ(again->length, 0);
    EXPECT_EQ(again->type, -1);
    EXPECT_FALSE(again->Reserve(kMaxFrameBytes + 1, 10240)) << "frames are capped";
}

TEST_F(FrameBufferTest, ADelayWithoutTimeStampsDeliversAtOnce) {
    configure(1000, 0, 0);
    ASSERT_EQ(push(0), 0);
    EXPECT_EQ(pull(), 0);
}

// The buffer configurations the parser families choose.
class BufferConfigProbe : public CVN_Snedra {
public:
    CFrameBufferConfig config(bool multipart, int framerate, int clock, bool buffering) {
        m_framerate = framerate;
        m_clockrate = clock;
        m_buffering = buffering;
        return _bufferconfig(multipart);
    }
};

TEST(BufferConfig, ByFamilyAndStream) {
    struct Row {
        bool multipart;
        int framerate, clock;
        bool buffering;
        int delay, depth;
        std::uint32_t clockrate;
    } rows[] = {
        {false, 0, 90000, true, 1000, 0, 90000},
        {false, 0, 90000, false, 0, 1, 90000},
        {false, 0, 0, true, 0, 1, 0},
        {true, 10, 90000, true, 0, 2, 1000},
        // No frame rate: every stamp is the same, so no delay.
        {true, 0, 90000, true, 0, 1, 90000},
        {true, 0, 0, false, 0, 1, 0},
    };
    BufferConfigProbe probe;
    for (const auto& r : rows) {
        const auto c = probe.config(r.multipart, r.framerate, r.clock, r.buffering);
        EXPECT_EQ(c.delay, r.delay);
        EXPECT_EQ(c.depth, r.depth);
        EXPECT_EQ(c.clockrate, r.clockrate);
    }
}

}  // namespace
}  // namespace cvn::snedra
