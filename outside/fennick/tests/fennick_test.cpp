// The capture source on SDL's disk driver (SDL_AUDIODRIVER=disk), which
// reads the capture input from SDL_DISKAUDIOFILEIN at the pace of a real
// device: the tone of the file comes out of the callback, volume scales it,
// and no callback runs after Stop.
#include <gtest/gtest.h>

#include <fennick.h>

#include "testsupport.h"
#include "tone.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

using namespace cvn::audiocapture;
using namespace std::chrono_literals;

namespace {

struct Collected {
    std::mutex lock;
    std::vector<std::int16_t> samples;
    std::atomic<int> calls{0};
    std::atomic<bool> oddBlock{false};
    int result = 0;
};

int collect(void* pcm, int bytes, void* context) {
    auto* c = static_cast<Collected*>(context);
    if (bytes % 2) c->oddBlock = true;
    std::lock_guard lk(c->lock);
    const auto* s = static_cast<const std::int16_t*>(pcm);
    c->samples.insert(c->samples.end(), s, s + bytes / 2);
    ++c->calls;
    return c->result;
}

struct FennickDeleter {
    void operator()(CVNFennick* f) const { DeleteFennick(f); }
};
using Source = std::unique_ptr<CVNFennick, FennickDeleter>;

class FennickTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto tone = cvn::testing::sine_pcm16(1000, 8000, 3.0);
        std::string bytes(reinterpret_cast<const char*>(tone.data()), tone.size() * 2);
        cvn::testing::write_file(dir_.file("in.raw"), bytes);
        setenv("SDL_DISKAUDIOFILEIN", dir_.file("in.raw").c_str(), 1);
        setenv("SDL_DISKAUDIOFILE", dir_.file("out.raw").c_str(), 1);
    }
    std::vector<std::int16_t> capture(long volume, int result, std::chrono::milliseconds run) {
        Source f(CreateFennick(0));
        EXPECT_TRUE(f);
        if (!f) return {};
        EXPECT_EQ(f->Initialize(), 0);
        const cvn::audio::AU_PCMTYPE fmt = f->GetFormat();
        EXPECT_EQ(fmt.bitspersample, 16);
        EXPECT_EQ(fmt.channels, 1);
        EXPECT_EQ(fmt.samplerate, 8000);
        collected_.result = result;
        f->SetCallback(&collect, &collected_);
        f->SetVolume(volume);
        EXPECT_EQ(f->Start(), 0);
        std::this_thread::sleep_for(run);
        f->Stop();
        const int calls = collected_.calls.load();
        std::this_thread::sleep_for(150ms);
        EXPECT_EQ(collected_.calls.load(), calls) << "a callback ran after Stop returned";
        EXPECT_FALSE(collected_.oddBlock.load());
        std::lock_guard lk(collected_.lock);
        return collected_.samples;
    }
    cvn::testing::TempDir dir_;
    Collected collected_;
};

}  // namespace

TEST_F(FennickTest, OnlySourceTypeZeroExists) {
    EXPECT_EQ(CreateFennick(1), nullptr);
    EXPECT_EQ(CreateFennick(-1), nullptr);
    DeleteFennick(nullptr);
}

TEST_F(FennickTest, TheToneOfTheCaptureInputComesOutOfTheCallback) {
    const auto got = capture(100, 0, 800ms);
    ASSERT_GT(got.size(), 2000u);
    const std::vector<std::int16_t> head(got.begin(), got.begin() + 2000);
    EXPECT_GT(cvn::testing::tone_share(head, 8000, 1000), 0.9);
    EXPECT_GT(cvn::testing::rms(head), 5000);
}

TEST_F(FennickTest, CaptureGoesOnWhateverTheCallbackReturns) {
    const auto got = capture(100, 1, 500ms);
    EXPECT_GT(collected_.calls.load(), 3);
    EXPECT_GT(got.size(), 2000u);
}

TEST_F(FennickTest, VolumeScalesTheSamples) {
    struct Case {
        long volume;
        double lo, hi;  // rms relative to full volume
    };
    const auto full = capture(100, 0, 400ms);
    ASSERT_GT(full.size(), 1000u);
    const double fullRms = cvn::testing::rms(std::vector<std::int16_t>(full.begin(), full.begin() + 1000));
    for (const Case& c : {Case{50, 0.45, 0.55}, Case{0, 0, 0.001}, Case{-5, 0, 0.001}, Case{250, 0.95, 1.05}}) {
        SCOPED_TRACE(c.volume);
        collected_.samples.clear();
        collected_.calls = 0;
        const auto got = capture(c.volume, 0, 400ms);
        ASSERT_GT(got.size(), 1000u);
        const double r = cvn::testing::rms(std::vector<std::int16_t>(got.begin(), got.begin() + 1000)) / fullRms;
        EXPECT_GE(r, c.lo);
        EXPECT_LE(r, c.hi);
    }
}

TEST_F(FennickTest, StartAfterStopCapturesAgain) {
    Source f(CreateFennick(0));
    ASSERT_EQ(f->Initialize(), 0);
    f->SetCallback(&collect, &collected_);
    for (int round = 0; round < 3; ++round) {
        const int before = collected_.calls.load();
        ASSERT_EQ(f->Start(), 0);
        std::this_thread::sleep_for(200ms);
        f->Stop();
        EXPECT_GT(collected_.calls.load(), before) << "round " << round;
    }
}
