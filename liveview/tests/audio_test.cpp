// Live audio end to end: the control with Audio set plays the test camera's
// PCMU and PCMA tones (and raw PCM from a "belro" UDP source) into SDL's
// disk output, which writes what it plays to a file at a device's pace.
// OnNewAudio reaches the host, Mute silences the output while the events go
// on, and Stop takes the audio down in its place of the stop order.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <tone.h>

#include "harness.h"

using namespace cvn::sorbin;
using namespace cvn::sorbin::test;
using cvn::com::Variant;

namespace {

constexpr double kTone = 1000;
const std::vector<double> kCandidates = {440, 700, 1000, 1500};

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// RMS of each 100 ms window of 8 kHz mono PCM.
std::vector<double> window_levels(const std::vector<std::int16_t>& pcm) {
    std::vector<double> levels;
    for (std::size_t at = 0; at + 800 <= pcm.size(); at += 800)
        levels.push_back(cvn::testing::rms(std::vector<std::int16_t>(pcm.begin() + at, pcm.begin() + at + 800)));
    return levels;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The level of the windows the tone fills: a window a late packet left
// partly silent (a loaded machine hands the camera's packets over late) is
// softer, and enough of those move a median.
double full_window_level(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() * 3 / 4];
}

// Raw PCM datagrams to 127.0.0.1:port, 20 ms each at real time, until stopped.
class PcmSender {
public:
    PcmSender(int port, std::vector<std::int16_t> pcm, std::size_t frameBytes, int rate)
        : thread_([this, port, pcm = std::move(pcm), frameBytes, rate] {
              const int fd = socket(AF_INET, SOCK_DGRAM, 0);
              sockaddr_in to{};
              to.sin_family = AF_INET;
              to.sin_port = htons(static_cast<std::uint16_t>(port));
              to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
              const std::size_t chunk = frameBytes * static_cast<std::size_t>(rate / 50);
              const auto* bytes = reinterpret_cast<const std::uint8_t*>(pcm.data());
              const std::size_t total = pcm.size() * 2;
              auto next = std::chrono::steady_clock::now();
              for (std::size_t at = 0; !stop_; at = (at + chunk) % (total - total % chunk)) {
                  sendto(fd, bytes + at, chunk, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
                  next += std::chrono::milliseconds(20);
                  std::this_thread::sleep_until(next);
              }
              close(fd);
          }) {}
    ~PcmSender() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A UDP port free at the moment.
int free_udp_port() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// The control with Audio set.
struct AudioHost : Host {
    AudioHost() { set("Audio", Variant(true)); }
};

SHORT audio_format(Host& host) {
    SHORT format = -1;
    EXPECT_EQ(host.sorbin()->GetAudioFormat(&format), S_OK);
    return format;
}

class SorbinAudio : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Environment::get();
        // One pipeline per client: each control sets up its own tracks.
        camera_ = new Camera({"--tone", "1000", "--ptime", "20", "--no-shared", "--mounts", "h264,h264pcma,h264v"});
    }
    static void TearDownTestSuite() {
        delete camera_;
        camera_ = nullptr;
    }
    static Camera* camera_;
};
Camera* SorbinAudio::camera_ = nullptr;

}  // namespace

TEST_F(SorbinAudio, TheControlPlaysTheCamerasToneIntoTheOutput) {
    const struct {
        const char* mount;
        SHORT format;  // GetAudioFormat: the parser's codec
    } rows[] = {{"h264", 0 /* PCMU */}, {"h264pcma", 5 /* PCMA */}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.mount);
        cvn::testing::DiskAudioOutput out;
        AudioHost host;
        const std::size_t setups = count_of(camera_->log(), "REQ SETUP");
        host.play(camera_->url(row.mount));
        ASSERT_TRUE(host.wait_more("OnNewAudio", 100, 15000)) << host.count("OnNewAudio") << " samples";
        EXPECT_GT(host.count("OnNewImage"), 0u);
        EXPECT_EQ(audio_format(host), row.format);
        host.sorbin()->Stop();
        // Connected for video and audio: two tracks set up.
        EXPECT_EQ(count_of(camera_->log(), "REQ SETUP") - setups, 2u);
        auto pcm = out.samples();
        ASSERT_GT(pcm.size(), 8000u);
        pcm.erase(pcm.begin(), pcm.begin() + 2400);  // the start, before the first sample
        EXPECT_EQ(cvn::testing::strongest_tone(pcm, 8000, kCandidates), kTone);
        EXPECT_GT(cvn::testing::median_tone_share(pcm, 8000, kTone), 0.5);
    }
}

TEST_F(SorbinAudio, WithoutAudioOnlyTheVideoIsSetUpAndNoSampleIsKept) {
    cvn::testing::DiskAudioOutput out;
    Host host;
    const std::string earlier = camera_->log();
    const std::size_t setups = count_of(earlier, "REQ SETUP");
    host.play(camera_->url("h264"));
    // With no picture, the camera's side of the session: whether PLAY came
    // (the trace tells whether any byte followed its answer).
    ASSERT_TRUE(host.wait_more("OnNewImage", 10, 15000)) << camera_->log().substr(earlier.size());
    host.pump(500);
    EXPECT_EQ(count_of(camera_->log(), "REQ SETUP") - setups, 1u);
    EXPECT_EQ(host.count("OnNewAudio"), 0u);
    EXPECT_EQ(audio_format(host), AF_UNKNOWN);
    Variant v(LONG(77));
    EXPECT_EQ(host.sorbin()->GetCurrentAudio(&v), S_FALSE);
    EXPECT_EQ(v.vt, VT_I4);
    EXPECT_EQ(v.lVal, 77);
    LONG ts = -5;
    EXPECT_EQ(host.sorbin()->GetCurrentAudioWithTimestamp(&v, &ts), S_FALSE);
    EXPECT_EQ(ts, -5);
    host.sorbin()->Stop();
}

TEST_F(SorbinAudio, GetCurrentAudioIsTheLastSampleWithItsTimestamp) {
    cvn::testing::DiskAudioOutput out;
    AudioHost host;
    Variant before;
    EXPECT_EQ(host.sorbin()->GetCurrentAudio(&before), S_FALSE);
    EXPECT_EQ(before.vt, VT_EMPTY);
    host.play(camera_->url("h264"));
    ASSERT_TRUE(host.wait_more("OnNewAudio", 30, 15000));
    Variant sample;
    LONG ts = -1;
    ASSERT_EQ(host.sorbin()->GetCurrentAudioWithTimestamp(&sample, &ts), S_OK);
    ASSERT_EQ(sample.vt, VT_ARRAY | VT_UI1);
    LONG lower = 0, upper = 0;
    SafeArrayGetLBound(sample.parray, 1, &lower);
    SafeArrayGetUBound(sample.parray, 1, &upper);
    EXPECT_EQ(lower, 1);
    EXPECT_GE(upper, 80);  // a PCMU payload of 10 ms or more
    EXPECT_GT(ts, 0);
    host.sorbin()->Stop();
    // The copy outlives the stop.
    Variant after;
    EXPECT_EQ(host.sorbin()->GetCurrentAudio(&after), S_OK);
}

// Phases of about 1.5 s: playing at 100, muted, Volume 40 while muted (the
// renderer takes 40 at once, yet muted samples are not decoded), unmuted at
// 40. The output shows the tone, one silence through both muted phases,
// then the tone at 40 %.
namespace {

// The output's phases: the longest silent run of windows, and the loud and
// the soft windows before and after it, two windows away from its edges.
struct MutePhases {
    std::size_t bestStart = 0, bestLength = 0;
    std::vector<double> loud, soft;
};

MutePhases mute_phases(const std::vector<double>& levels) {
    MutePhases p;
    for (std::size_t i = 0; i < levels.size();) {
        std::size_t j = i;
        while (j < levels.size() && levels[j] < 1.0) ++j;
        if (j - i > p.bestLength) {
            p.bestStart = i;
            p.bestLength = j - i;
        }
        i = j + 1;
    }
    for (std::size_t i = 0; i + 2 < p.bestStart; ++i)
        if (levels[i] > 100) p.loud.push_back(levels[i]);
    for (std::size_t i = p.bestStart + p.bestLength + 2; i + 1 < levels.size(); ++i)
        if (levels[i] > 20) p.soft.push_back(levels[i]);
    return p;
}

}  // namespace

TEST_F(SorbinAudio, MuteSilencesTheOutputKeepsTheEventsAndVolumeWhileMutedPlaysOnceUnmuted) {
    cvn::testing::DiskAudioOutput out;
    AudioHost host;
    host.play(camera_->url("h264"));
    ASSERT_TRUE(host.wait_more("OnNewAudio", 75, 15000));
    host.set("Mute", Variant(true));
    const std::size_t before = host.count("OnNewAudio");
    ASSERT_TRUE(host.wait_more("OnNewAudio", 75, 15000));
    EXPECT_GE(host.count("OnNewAudio") - before, 75u);  // the events go on while muted
    host.set("Volume", Variant(LONG(40)));
    EXPECT_EQ(host.get("Volume").lVal, 40);
    ASSERT_TRUE(host.wait_more("OnNewAudio", 60, 15000));
    host.set("Mute", Variant(false));
    ASSERT_TRUE(host.wait_more("OnNewAudio", 75, 15000));
    // An event says a sample reached the renderer's queue, not the device:
    // samples that came in a burst (a loaded machine delays the camera's
    // packets and then hands them over at once) are still queued. The output
    // is taken once the device has played enough of the unmuted tone.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (mute_phases(window_levels(out.samples())).soft.size() < 5 && std::chrono::steady_clock::now() < deadline)
        host.pump(100);
    host.sorbin()->Stop();

    // The longest silent run is the muted time (2.7 s less the queue and
    // device buffers at both ends).
    const MutePhases p = mute_phases(window_levels(out.samples()));
    ASSERT_GE(p.bestLength, 18u) << "silent windows: " << p.bestLength;
    EXPECT_LE(p.bestLength, 36u);
    ASSERT_GE(p.loud.size(), 5u);
    ASSERT_GE(p.soft.size(), 5u);
    EXPECT_NEAR(full_window_level(p.soft) / full_window_level(p.loud), 0.4, 0.06)
        << "loud " << median(p.loud) << ", soft " << median(p.soft) << " (medians)";
}

TEST_F(SorbinAudio, StopTakesTheAudioDownInItsPlaceAndNoEventComesAfterwards) {
    cvn::testing::DiskAudioOutput out;
    AudioHost host;
    host.play(camera_->url("h264"));
    ASSERT_TRUE(host.wait_more("OnNewAudio", 20, 15000));
    ASSERT_TRUE(host.wait_more("OnNewImage", 5, 15000));
    host.sorbin()->Stop();
    const std::size_t audio = host.count("OnNewAudio"), images = host.count("OnNewImage");
    host.pump(1000);
    EXPECT_EQ(host.count("OnNewAudio"), audio);
    EXPECT_EQ(host.count("OnNewImage"), images);
    EXPECT_EQ(audio_format(host), AF_UNKNOWN);

    const char* file = std::getenv("CVN_TRACE_FILE");
    ASSERT_NE(file, nullptr);
    const std::string trace = cvn::testing::read_file(file);
    std::size_t at = trace.rfind(") Stopping\n");
    ASSERT_NE(at, std::string::npos);
    std::vector<std::string> order = {"Waiting for _Sampleproccesing", "_Sampleproccesing done", "Stopping audio",
                                      "Audio Stopped", "Stopping Parser", "Stopped Parser", "Waiting for connectevt",
                                      "connectevt", "Waiting for connth", "Connth ", "Stopped audio render",
                                      "Disconnected BelroStreamer", "Disconnected Tarnel", "Waiting For Message",
                                      "Message Cleaned", "Stopped"};
    // The connection thread leaves its first-picture watch when the first
    // picture is decoded; on a loaded machine the pictures come in a burst
    // and the stop can come before that thread has run again. The start
    // timer has long fired then, and the stop joins the thread once the
    // streamer is down (Connth 1); both ways keep the audio's place.
    const std::size_t connth = trace.find(") Connth ", at);
    ASSERT_NE(connth, std::string::npos) << trace.substr(at);
    const char way = trace[connth + 9];
    ASSERT_TRUE(way == '0' || way == '1') << trace.substr(connth);
    if (way == '1') {
        const auto tarnel = std::find(order.begin(), order.end(), "Disconnected Tarnel");
        order.insert(tarnel + 1, {"Waiting for connectthread", "connectthread"});
    }
    for (const std::string& line : order) {
        const std::size_t next = trace.find(std::string(") ") + line, at);
        ASSERT_NE(next, std::string::npos) << "missing or out of order: " << line << "\n" << trace.substr(at);
        at = next;
    }
}

// Raw PCM through a second streamer: 16-bit stereo at 44.1 kHz from a UDP
// source, its format packed into GetAudioFormat, played as it came.
TEST_F(SorbinAudio, RawPcmFromABelroSourcePlaysAndReportsItsPackedFormat) {
    cvn::testing::DiskAudioOutput out;
    const int port = free_udp_port();
    PcmSender sender(port, cvn::testing::sine_pcm16(700, 44100, 1.0, 2), 4, 44100);
    AudioHost host;
    host.set("AudioReceiveURL", Variant("belro://127.0.0.1:" + std::to_string(port) + "/?SR=44100&CH=2&BPS=2"));
    const std::size_t setups = count_of(camera_->log(), "REQ SETUP");
    host.play(camera_->url("h264"));
    ASSERT_TRUE(host.wait_more("OnNewAudio", 75, 15000));
    EXPECT_EQ(static_cast<std::uint16_t>(audio_format(host)), 0xAA05);
    host.sorbin()->Stop();
    // The camera's own audio was not asked for.
    EXPECT_EQ(count_of(camera_->log(), "REQ SETUP") - setups, 1u);
    const auto played = out.samples();
    ASSERT_GT(played.size(), 44100u);
    // Past the first half second, which the start fills with silence.
    const auto left = cvn::testing::channel_of(std::vector<std::int16_t>(played.begin() + 44100, played.end()), 0, 2);
    EXPECT_EQ(cvn::testing::strongest_tone(left, 44100, kCandidates), 700);
    EXPECT_GT(cvn::testing::median_tone_share(left, 44100, 700), 0.5);
}

// Cameras that send long audio packets: GStreamer's G.726-24 payloader
// fills its MTU with 342 ms per packet, and PCMU comes at 350 ms per
// packet. Ten seconds of the tone play without one silent 20 ms window.
TEST(SorbinLongAudioPackets, TenSecondsPlayWithoutASilentWindow) {
    Environment::get();
    const struct {
        const char* name;
        std::vector<std::string> camera;
        SHORT format;
    } rows[] = {
        {"G.726-24 in 342 ms packets", {"--g726-24"}, 2 /* G.726-24 */},
        {"PCMU in 350 ms packets", {"--ptime", "350", "--audio-mtu", "3000"}, 0 /* PCMU */},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args = {"--tone", "1000", "--no-shared", "--mounts", "h264"};
        args.insert(args.end(), row.camera.begin(), row.camera.end());
        Camera camera(args);
        cvn::testing::DiskAudioOutput out;
        AudioHost host;
        host.play(camera.url("h264"));
        ASSERT_TRUE(host.wait_more("OnNewAudio", 1, 15000));
        host.pump(10500);
        EXPECT_EQ(audio_format(host), row.format);
        host.sorbin()->Stop();
        const auto pcm = out.samples();
        ASSERT_GT(pcm.size(), 8000u * 10);
        EXPECT_EQ(cvn::testing::silent_windows(pcm, 8000), 0u);
        EXPECT_EQ(cvn::testing::strongest_tone(pcm, 8000, kCandidates), kTone);
    }
}
