// The device type on SDL's disk driver (SDL_AUDIODRIVER=disk), which plays
// to SDL_DISKAUDIOFILE and captures from SDL_DISKAUDIOFILEIN at a device's
// pace: what its users' tests do not show, devices of both kinds open at
// once and churned on two threads, failures that give SDL's audio part
// back, and the period rule.
#include <gtest/gtest.h>

#include <sdlaudio.h>

#include <SDL.h>

#include "testsupport.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>

using cvn::sdlaudio::Device;
using namespace std::chrono_literals;

namespace {

void count_call(void* calls, std::uint8_t*, int) { ++*static_cast<std::atomic<int>*>(calls); }

// Until `calls` has grown past `from` (false after two seconds).
bool called_after(const std::atomic<int>& calls, int from) {
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (calls.load() <= from)
        if (std::chrono::steady_clock::now() > deadline) return false;
        else std::this_thread::sleep_for(1ms);
    return true;
}

bool sdl_audio_running() { return SDL_WasInit(SDL_INIT_AUDIO) != 0; }

class SdlAudioDevice : public ::testing::Test {
protected:
    void SetUp() override {
        cvn::testing::write_file(dir_.file("in.raw"), std::string(16000, '\0'));
        setenv("SDL_DISKAUDIOFILEIN", dir_.file("in.raw").c_str(), 1);
        setenv("SDL_DISKAUDIOFILE", dir_.file("out.raw").c_str(), 1);
    }
    cvn::testing::TempDir dir_;
};

}  // namespace

TEST_F(SdlAudioDevice, DevicesOfBothKindsOnTwoThreadsAtOnceLeaveSdlAudioStoppedWhenAllClose) {
    const Device::Format format{8000, AUDIO_S16SYS, 1};
    std::atomic<int> played{0}, captured{0};
    {
        // Both kinds open together, each with its own callbacks; a move
        // hands the device over without closing it.
        Device output(Device::Kind::playback, format, &count_call, &played);
        Device input(Device::Kind::capture, format, &count_call, &captured);
        ASSERT_TRUE(output) << output.error();
        ASSERT_TRUE(input) << input.error();
        Device moved(std::move(output));
        EXPECT_FALSE(output);
        moved.play();
        input.play();
        EXPECT_TRUE(called_after(played, 0));
        EXPECT_TRUE(called_after(captured, 0));
        input.close();
        EXPECT_TRUE(sdl_audio_running()) << "the playback device still holds SDL's audio part";
    }
    EXPECT_FALSE(sdl_audio_running());

    // Opened, played and closed on two threads at once, with a third device
    // open throughout: the starts and stops SDL counts stay paired.
    std::atomic<int> held{0};
    Device kept(Device::Kind::playback, format, &count_call, &held);
    ASSERT_TRUE(kept);
    auto churn = [&](Device::Kind kind, std::atomic<int>& calls, std::atomic<int>& failures) {
        for (int round = 0; round < 12; ++round) {
            Device device(kind, format, &count_call, &calls);
            if (!device) {
                ++failures;
                continue;
            }
            const int before = calls.load();
            device.play();
            if (!called_after(calls, before)) ++failures;
        }
    };
    std::atomic<int> playFailures{0}, captureFailures{0};
    std::thread a(churn, Device::Kind::playback, std::ref(played), std::ref(playFailures));
    std::thread b(churn, Device::Kind::capture, std::ref(captured), std::ref(captureFailures));
    a.join();
    b.join();
    EXPECT_EQ(playFailures.load(), 0);
    EXPECT_EQ(captureFailures.load(), 0);
    EXPECT_TRUE(sdl_audio_running());
    kept = Device();
    EXPECT_FALSE(sdl_audio_running());
}

// Each on a thread of its own, which ends after the failure: SDL's error
// text is per-thread data the leak checker would find behind a thread SDL
// did not make.
TEST_F(SdlAudioDevice, AFailedOpenSaysWhereAndGivesSdlAudioBack) {
    struct Row {
        const char* name;
        const char* driver;
        const char* input;  // SDL_DISKAUDIOFILEIN
        Device::Failure failure;
    };
    const std::string missing = dir_.file("missing.raw");
    const Row rows[] = {
        {"no such driver", "nosuch", nullptr, Device::Failure::start},
        {"capture from a missing file", "disk", missing.c_str(), Device::Failure::open},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        setenv("SDL_AUDIODRIVER", row.driver, 1);
        if (row.input) setenv("SDL_DISKAUDIOFILEIN", row.input, 1);
        std::thread([&] {
            Device device(Device::Kind::capture, {8000, AUDIO_S16SYS, 1}, &count_call, nullptr);
            EXPECT_FALSE(device);
            EXPECT_EQ(device.failure(), row.failure);
            EXPECT_NE(device.error(), "");
            device.play();  // an empty device is left as it is
            device.close();
            EXPECT_FALSE(sdl_audio_running());
        }).join();
    }
    setenv("SDL_AUDIODRIVER", "disk", 1);
}

TEST(SdlAudioPeriod, IsTheSmallestPowerOfTwoOfAtLeast20MsUpTo4096Frames) {
    struct Row {
        int rate;
        std::uint16_t frames;
    };
    for (const Row& row : {Row{1000, 64}, Row{8000, 256}, Row{11025, 256}, Row{16000, 512}, Row{22050, 512},
                           Row{44100, 1024}, Row{48000, 1024}, Row{96000, 2048}, Row{384000, 4096}}) {
        SCOPED_TRACE(row.rate);
        EXPECT_EQ(cvn::sdlaudio::period_frames(row.rate), row.frames);
    }
}
