// The audio renderer on SDL's disk driver (which writes what it plays to
// SDL_DISKAUDIOFILE at the device's pace): a tone rendered is the tone in
// the output, volume scales it, the queue stays within its bound, and Stop
// refuses further PCM.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <brevik_capture.h>
#include <rodane.h>
#include <tone.h>
#include <testsupport.h>

#include "SdlRenderer.h"

using namespace cvn::rodane;

namespace {

// Feeds `seconds` of the tone in packets of `packetMs` at real time, as a
// camera would; packet k is handed over `lateMs[k % size]` after its time
// (a camera whose buffers fill unevenly, a loaded machine).
void play_tone(CVN_Rodane* r, double hz, int rate, double seconds, int packetMs = 20,
               const std::vector<int>& lateMs = {}) {
    const auto pcm = cvn::testing::sine_pcm16(hz, rate, seconds);
    const std::size_t packet = static_cast<std::size_t>(rate) * packetMs / 1000;
    const auto start = std::chrono::steady_clock::now();
    std::size_t k = 0;
    for (std::size_t at = 0; at + packet <= pcm.size(); at += packet, ++k) {
        const int late = lateMs.empty() ? 0 : lateMs[k % lateMs.size()];
        std::this_thread::sleep_until(start + std::chrono::milliseconds(packetMs * static_cast<int>(k) + late));
        EXPECT_EQ(r->Render(pcm.data() + at, static_cast<int>(packet * 2)), 0);
    }
    std::this_thread::sleep_until(start + std::chrono::milliseconds(packetMs * static_cast<int>(k)));
}

// Until the device has played what was queued (at most `ms`).
void drain(CVN_Rodane* r, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (r->QueuedMs() > 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace

TEST(Rodane, ARenderedToneIsTheToneAtTheOutput) {
    cvn::testing::DiskAudioOutput out;
    CVN_Rodane* r = CreateRodane();
    ASSERT_EQ(r->Initialize(0, {8000, 1, 16}), 0);
    play_tone(r, 1000, 8000, 1.0);
    DeleteRodane(r);
    const auto samples = out.samples();
    ASSERT_GT(samples.size(), 4000u);
    EXPECT_EQ(cvn::testing::strongest_tone(samples, 8000, {440, 700, 1000, 1500}), 1000);
    EXPECT_GT(cvn::testing::tone_share(samples, 8000, 1000), 0.5);
}

TEST(Rodane, VolumeScalesTheOutputAndZeroSilencesIt) {
    double levels[2] = {};
    const int volumes[2] = {100, 25};
    for (int i = 0; i < 2; ++i) {
        cvn::testing::DiskAudioOutput out;
        CVN_Rodane* r = CreateRodane();
        ASSERT_EQ(r->Initialize(0, {8000, 1, 16}), 0);
        r->SetVolume(volumes[i]);
        play_tone(r, 700, 8000, 0.6);
        DeleteRodane(r);
        levels[i] = cvn::testing::rms(out.samples());
    }
    ASSERT_GT(levels[0], 1000);
    EXPECT_NEAR(levels[1] / levels[0], 0.25, 0.05);

    cvn::testing::DiskAudioOutput out;
    CVN_Rodane* r = CreateRodane();
    ASSERT_EQ(r->Initialize(0, {8000, 1, 16}), 0);
    r->SetVolume(0);
    play_tone(r, 700, 8000, 0.4);
    DeleteRodane(r);
    EXPECT_EQ(cvn::testing::rms(out.samples()), 0);
}

TEST(Rodane, TheQueueDropsTheOldestBeyondItsBound) {
    cvn::testing::DiskAudioOutput out;
    std::vector<std::string> lines;
    std::mutex linesLock;
    cvn::log::set_capture_sink([&](const std::string& line) {
        std::lock_guard lk(linesLock);
        if (line.find("drops of queued PCM") != std::string::npos) lines.push_back(line);
    });
    CVN_Rodane* r = CreateRodane();
    ASSERT_EQ(r->Initialize(0, {8000, 1, 16}), 0);
    const auto pcm = cvn::testing::sine_pcm16(440, 8000, 2.0);
    for (std::size_t at = 0; at < pcm.size(); at += 160) EXPECT_EQ(r->Render(pcm.data() + at, 320), 0);
    EXPECT_LE(r->QueuedMs(), kMaxQueueMs);
    // 32000 bytes in, 4800 fit the bound; the device plays some meanwhile.
    EXPECT_GE(r->DroppedBytes(), 19200);
    DeleteRodane(r);
    cvn::log::set_capture_sink(nullptr);
    // Some 90 drops within a second: the first is logged at once, the rest
    // wait for the next line.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Rodane: 1 drops of queued PCM"), std::string::npos) << lines[0];
}

// The drop log's pace: the first drop at once, then at most one line a
// second, each with the drops counted since the last.
TEST(Rodane, DropsAreLoggedAtMostOnceASecondWithTheirCount) {
    DropLog log;
    const auto t0 = DropLog::Clock::now();
    using std::chrono::milliseconds;
    EXPECT_TRUE(log.Note(10, t0));
    auto line = log.Take();
    EXPECT_EQ(line.drops, 1u);
    EXPECT_EQ(line.bytes, 10u);
    EXPECT_FALSE(log.Note(20, t0 + milliseconds(300)));
    EXPECT_FALSE(log.Note(30, t0 + milliseconds(900)));
    EXPECT_TRUE(log.Note(40, t0 + milliseconds(1000)));
    line = log.Take();
    EXPECT_EQ(line.drops, 3u);
    EXPECT_EQ(line.bytes, 90u);
    EXPECT_FALSE(log.Note(1, t0 + milliseconds(1500)));
}

TEST(Rodane, StopRefusesFurtherPcmAndBadFormatsDoNotOpen) {
    cvn::testing::DiskAudioOutput out;
    CVN_Rodane* r = CreateRodane();
    std::int16_t s[2] = {};
    EXPECT_EQ(r->Render(s, 4), -1);  // before Initialize
    for (cvn::AUDIOINFO bad : {cvn::AUDIOINFO{0, 1, 16}, cvn::AUDIOINFO{8000, 0, 16}, cvn::AUDIOINFO{8000, 1, 24},
                               cvn::AUDIOINFO{8000, 9, 16}})
        EXPECT_NE(r->Initialize(0, bad), 0);
    ASSERT_EQ(r->Initialize(0, {8000, 1, 16}), 0);
    EXPECT_EQ(r->Render(s, 4), 0);
    EXPECT_EQ(r->Render(nullptr, 4), -1);
    r->Stop();
    EXPECT_EQ(r->Render(s, 4), -1);
    r->Stop();
    DeleteRodane(r);
    DeleteRodane(nullptr);
}

// Cameras that send long packets (GStreamer's and ffmpeg's G.726-24 fill a
// 1400-byte MTU: 342 ms; PCMU at 350 ms): each packet fits the queue beside
// the trim target, and the trim, which looks at a whole packet's span, takes
// nothing that must still play. The tone plays without a gap. (The disk
// driver, a little slower than its clock, makes the trim drop a few ms now
// and then: that shortens the queue without leaving a gap.)
TEST(Rodane, LongPacketsPlayWithoutAGap) {
    for (const int packetMs : {342, 350}) {
        SCOPED_TRACE(packetMs);
        cvn::testing::DiskAudioOutput out;
        CVN_Rodane* r = CreateRodane();
        ASSERT_EQ(r->Initialize(0, {8000, 1, 16}), 0);
        play_tone(r, 1000, 8000, 4.2, packetMs);
        drain(r, 2000);
        DeleteRodane(r);
        const auto samples = out.samples();
        ASSERT_GT(samples.size(), 8000u * 3);
        EXPECT_EQ(cvn::testing::silent_windows(samples, 8000), 0u);
        EXPECT_EQ(cvn::testing::strongest_tone(samples, 8000, {440, 700, 1000, 1500}), 1000);
    }
}

// Long packets that come up to some 150 ms late, later after a while than
// at first (each four of them with one at least 60 ms late): the trim keeps
// half a packet queued, so a packet later than those before it still finds
// sound to play ahead of it, and a level that dips below its target is
// never trimmed. (The disk driver, slower than its clock on a loaded
// machine, lets the level grow by what it falls behind; only that much may
// go.)
TEST(Rodane, LongPacketsThatComeLateLeaveNoGapAndNoTrim) {
    cvn::testing::DiskAudioOutput out;
    CVN_Rodane* r = CreateRodane();
    ASSERT_EQ(r->Initialize(0, {8000, 1, 16}), 0);
    const auto opened = std::chrono::steady_clock::now();
    play_tone(r, 1000, 8000, 4.2, 342, {0, 30, 60, 0, 30, 60, 0, 30, 150, 0, 60, 150});
    drain(r, 2000);
    const long long dropped = r->DroppedBytes();
    DeleteRodane(r);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - opened);
    const auto samples = out.samples();
    ASSERT_GT(samples.size(), 8000u * 3);
    EXPECT_EQ(cvn::testing::silent_windows(samples, 8000), 0u);
    // Bytes the device played fewer than its clock asks while open, and a
    // 20 ms buffer it may have written before the clock started.
    const long long behind = 2 * (8 * static_cast<long long>(ms.count()) - static_cast<long long>(samples.size()));
    EXPECT_LE(dropped, std::max(behind, 0LL) + 320) << "device behind by " << behind << " bytes";
}

// A packet longer than the bound's 300 ms stays whole behind the silence
// that a queue run dry starts with.
TEST(Rodane, APacketLongerThanTheBoundIsQueuedWhole) {
    cvn::testing::DiskAudioOutput out;
    CVN_Rodane* r = CreateRodane();
    ASSERT_EQ(r->Initialize(0, {8000, 1, 16}), 0);
    const auto pcm = cvn::testing::sine_pcm16(440, 8000, 0.5);
    ASSERT_EQ(r->Render(pcm.data(), static_cast<int>(pcm.size() * 2)), 0);
    EXPECT_GE(r->QueuedMs(), 500);
    EXPECT_EQ(r->DroppedBytes(), 0);
    DeleteRodane(r);
}

// A block of many seconds at once does not grow the queue beyond what the
// longest packet it follows may ask: its newest part stays.
TEST(Rodane, AHugeBlockKeepsTheQueueWithinItsLongestBound) {
    cvn::testing::DiskAudioOutput out;
    CVN_Rodane* r = CreateRodane();
    ASSERT_EQ(r->Initialize(0, {8000, 1, 16}), 0);
    const auto pcm = cvn::testing::sine_pcm16(440, 8000, 20.0);
    ASSERT_EQ(r->Render(pcm.data(), static_cast<int>(pcm.size() * 2)), 0);
    EXPECT_LE(r->QueuedMs(), 2 * kMaxPacketMs + kTargetQueueMs + kMaxPacketMs / 2);
    EXPECT_GE(r->QueuedMs(), kMaxPacketMs);
    EXPECT_GE(r->DroppedBytes(), 8000 * 2 * 17);
    DeleteRodane(r);
}

// Whole frames only: a stereo sample split over two calls stays in order.
TEST(Rodane, QueueKeepsWholeFramesAcrossWrapsAndDrops) {
    PcmQueue q;
    q.Reset(8, 4);
    const std::uint8_t a[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(q.Push(a, 4), 0u);
    EXPECT_EQ(q.Push(a + 2, 4), 0u);
    EXPECT_EQ(q.Push(a, 4), 4u);  // the oldest frame goes
    std::uint8_t out[8];
    ASSERT_EQ(q.Pop(out, 8), 8u);
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + 8), (std::vector<std::uint8_t>{3, 4, 5, 6, 1, 2, 3, 4}));
    EXPECT_EQ(q.Pop(out, 8), 0u);
}

// The onset mark for latency measurements: set when sound follows at least
// a tenth of a second of silence, at the time the device takes it.
TEST(Rodane, SoundAfterSilenceMarksAnOnset) {
    cvn::testing::DiskAudioOutput out;
    CVN_Rodane* r = CreateRodane();
    ASSERT_EQ(r->Initialize(0, {8000, 1, 16}), 0);
    const std::vector<std::int16_t> silence(8000 * 3 / 10, 0);
    r->Render(silence.data(), static_cast<int>(silence.size() * 2));
    // The silence played (and the room a dry queue starts with), the device
    // is quiet.
    drain(r, 2000);
    const std::int64_t before = LastOnsetMs();
    const auto t0 = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch()).count();
    play_tone(r, 1000, 8000, 0.3);
    const std::int64_t onset = LastOnsetMs();
    DeleteRodane(r);
    EXPECT_NE(onset, before);
    EXPECT_GE(onset, t0);
    EXPECT_LT(onset, t0 + 200);
}

// The trim's decision: only a level held through a whole window, with the
// low points of four arrivals in it, is excess.
TEST(Rodane, OnlyALevelHeldThroughAWindowIsTrimmed) {
    LatencyTrim trim;
    trim.Reset(1000, 100);
    const struct {
        unsigned arrivals;
        std::size_t played, queued, drop;
    } steps[] = {
        {2, 400, 900, 0}, {1, 400, 800, 0}, {1, 400, 700, 600},  // held above 700: 600 over the target
        {2, 400, 300, 0}, {2, 400, 50, 0},  {1, 400, 900, 0},    // fell to 50 in this window: nothing
        {4, 1000, 100, 0},                                       // at the target: nothing
        {1, 1000, 500, 0}, {1, 1000, 500, 0}, {2, 100, 500, 400}, // the window waits for four arrivals
    };
    for (const auto& s : steps) {
        for (unsigned i = 0; i < s.arrivals; ++i) trim.Arrived();
        EXPECT_EQ(trim.Played(s.played, s.queued), s.drop) << s.played << " " << s.queued;
    }
}

// A source that starts with a burst (a camera sending what its pipeline
// held): steady packets after it keep the level up, so the trim drops it.
TEST(Rodane, AQueueThatStaysFullIsTrimmedToTheTarget) {
    cvn::testing::DiskAudioOutput out;
    CVN_Rodane* r = CreateRodane();
    ASSERT_EQ(r->Initialize(0, {8000, 1, 16}), 0);
    const auto burst = cvn::testing::sine_pcm16(440, 8000, 0.25);
    ASSERT_EQ(r->Render(burst.data(), static_cast<int>(burst.size() * 2)), 0);
    EXPECT_GE(r->QueuedMs(), 200);
    play_tone(r, 440, 8000, 0.8);
    // The burst's excess above the target (some 200 ms, 3200 bytes) goes
    // after the first quarter second of playing; the disk driver, a little
    // slow under load, keeps adding to the level meanwhile.
    EXPECT_LT(r->QueuedMs(), 250);
    EXPECT_GE(r->DroppedBytes(), 1600);
    DeleteRodane(r);
}
