// One producer and one consumer on the paced buffer with the real clock:
// order kept, nothing lost without a delay, both sides released by an abort.
#include <cvnkit/snedra.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace cvn::snedra {
namespace {

void produce(CSyncFrameBuffer& buffer, int frames, std::uint64_t step) {
    for (int i = 0; frames < 0 || i < frames; ++i) {
        CBufferedFrame* f = buffer.GetFreeFrame();
        if (!f) return;
        f->length = 0;
        ASSERT_TRUE(f->Append(&i, sizeof i, 64));
        f->timestamp = static_cast<std::uint64_t>(i) * step;
        f->type = 1;
        if (buffer.PushFrame(f) != 0) {
            buffer.ReleaseFrame(f);
            return;
        }
    }
}

// Pulls until the buffer is aborted, checking the order; counts the frames.
void consume(CSyncFrameBuffer& buffer, std::atomic<int>& count) {
    int last = -1;
    while (CBufferedFrame* f = buffer.PullFrame()) {
        int id;
        std::memcpy(&id, f->data, sizeof id);
        EXPECT_GT(id, last);
        last = id;
        ++count;
        buffer.ReleaseFrame(f);
    }
}

// Waits until the consumer has seen `frames` or ten seconds passed.
void await(const std::atomic<int>& count, int frames) {
    for (int i = 0; i < 1000 && count < frames; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TEST(FrameBufferStress, DepthTwoDeliversEveryFrameInOrder) {
    CSyncFrameBuffer buffer;
    buffer.Configure({0, 2, 90000});
    constexpr int kFrames = 20000;
    std::atomic<int> received{0};
    std::thread consumer([&] { consume(buffer, received); });
    produce(buffer, kFrames, 3600);
    // Depth 2 holds a last lone frame back until another arrives.
    await(received, kFrames - 1);
    buffer.AbortWaits();
    consumer.join();
    EXPECT_GE(received, kFrames - 1);
}

TEST(FrameBufferStress, PacedDeliveryKeepsOrder) {
    CSyncFrameBuffer buffer;
    buffer.Configure({1000, 0, 90000});
    // 0.1 ms apart: the ring fills at 160 frames and paces the rest.
    constexpr int kFrames = 4000;
    std::atomic<int> received{0};
    std::thread consumer([&] { consume(buffer, received); });
    produce(buffer, kFrames, 9);
    // A stall of over a second (a slow sanitizer run) may flush frames; the
    // order must hold either way.
    for (int i = 0; i < 1000 && buffer.Count() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    buffer.AbortWaits();
    consumer.join();
    EXPECT_GT(received, 0);
}

TEST(FrameBufferStress, AbortEndsBothSidesWhileBusy) {
    using Clock = std::chrono::steady_clock;
    for (int round = 0; round < 20; ++round) {
        CSyncFrameBuffer buffer;
        buffer.Configure({0, 1 + round % 3, 0});
        // How the producer's loop ended: its push refused (-1) or no free
        // frame (-2); 0 while it runs.
        std::atomic<int> producer_end{0};
        std::thread producer([&] {
            for (int i = 0;; ++i) {
                CBufferedFrame* f = buffer.GetFreeFrame();
                if (!f) {
                    producer_end = -2;
                    return;
                }
                f->length = 0;
                f->Append(&i, sizeof i, 64);
                f->type = 1;
                if (buffer.PushFrame(f) != 0) {
                    buffer.ReleaseFrame(f);
                    producer_end = -1;
                    return;
                }
            }
        });
        std::atomic<int> received{0};
        std::atomic<bool> consumer_done{false};
        std::thread consumer([&] {
            consume(buffer, received);
            consumer_done = true;
        });
        // Both sides busy: frames went through before the abort.
        await(received, 50);
        ASSERT_GE(received, 50) << "round " << round;
        const auto aborted = Clock::now();
        buffer.AbortWaits();
        producer.join();
        consumer.join();
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - aborted);
        // Neither side waits out a time-out of its own (a free frame's half
        // second) once aborted.
        EXPECT_LT(took.count(), 400) << "round " << round;
        EXPECT_EQ(producer_end, -1) << "the producer's push is refused, round " << round;
        EXPECT_TRUE(consumer_done);
        // Every frame is back: in the ring still, or free again (the aborted
        // buffer hands out the free ones without waiting).
        int free_frames = 0;
        while (buffer.GetFreeFrame()) ++free_frames;
        EXPECT_EQ(free_frames + buffer.Count(), CSyncFrameBuffer::kPoolSize) << "round " << round;
    }
}

}  // namespace
}  // namespace cvn::snedra
