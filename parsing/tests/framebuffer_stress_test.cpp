// One producer and one consumer on the paced buffer with the real clock:
// order kept, nothing lost without a delay, both sides released by an abort.
#include <snedra.h>

#include <gtest/gtest.h>

#include <atomic>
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
    for (int round = 0; round < 20; ++round) {
        CSyncFrameBuffer buffer;
        buffer.Configure({0, 1 + round % 3, 0});
        std::thread producer([&] { produce(buffer, -1, 0); });
        std::atomic<int> received{0};
        std::thread consumer([&] { consume(buffer, received); });
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        buffer.AbortWaits();
        producer.join();
        consumer.join();
    }
}

}  // namespace
}  // namespace cvn::snedra
