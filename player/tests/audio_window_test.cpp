// The window with the machine's sound output (SDL's disk output here),
// offscreen: a recording's audio plays through the queued notifications of
// the Qt event loop and moves the picture; without an output device the
// window plays by its timer and the volume button stays disabled.
#include "AudioOutput.h"
#include "windowtest.h"

#include <tone.h>

#include <QAction>

#include <csignal>
#include <cstdlib>
#include <thread>

namespace cvn::halvin::testing {
namespace {

const tst::RecordingFixture& tone_recording() {
    static tst::TempDir dir;
    static const tst::RecordingFixture f = [] {
        const std::string wav = dir.file("tone.wav");
        const auto made = tst::run_command("ffmpeg -hide_banner -loglevel error -y -f lavfi -i "
                                           "sine=frequency=440:sample_rate=8000:duration=0.8 -ac 1 -c:a pcm_s16le " +
                                           wav);
        if (made.status != 0) throw std::runtime_error(made.out);
        return tst::make_recording(dir, tst::ClipRecipe{tst::ClipCodec::H264, 176, 144, 25, 25, 0, ""},
                                   {"--start-ms", kStartMs, "--audio", wav, "--audio-codec", "g726-32"});
    }();
    return f;
}

TEST(HalvinAudioWindow, TheSoundPlaysThroughTheEventLoopAndMovesThePictureOrTheTimerDoesWithoutADevice) {
    qt_app();
    registry();
    const std::string dsc = tone_recording().dsc;
    for (const bool device : {true, false}) {
        SCOPED_TRACE(device ? "an output device" : "no output device");
        tst::DiskAudioOutput output;
        setenv("SDL_AUDIODRIVER", device ? "disk" : "no-such-driver", 1);
        LanguageTexts texts;
        TimeZones zones;
        PromptLog prompt;
        {
            HalvinWindow window(texts, zones,
                                HalvinWindow::Options{&prompt, open_tessel_recording,
                                                      [] { return std::unique_ptr<IDecoder>(VexalDecoder::create()); },
                                                      sdl_audio_factory(&qt_app(), zones)});
            window.show();
            ASSERT_TRUE(window.core().LoadRecording(dsc));
            EXPECT_EQ(window.core().has_audio(), device);
            EXPECT_EQ(window.action(Button::Vol)->isEnabled(), device);
            window.core().PlayerButtonClick(Button::Play);
            run_events(10000, [&] { return window.action(Button::Play)->isEnabled(); });
            ASSERT_TRUE(window.action(Button::Play)->isEnabled()) << "still playing after 10 s";
            EXPECT_EQ(window.core().shown_index(), window.core().recording()->FrameCount());
        }
        const auto played = output.samples();
        if (device) {
            EXPECT_GT(tst::median_tone_share(played, 8000, 440), 0.9);
            EXPECT_GE(played.size(), 6400u);
        } else {
            EXPECT_TRUE(played.empty());
        }
    }
}

// SDL's audio start would install its own SIGTERM handler (a quit event
// nobody reads), and the playing program could not be ended.
TEST(HalvinAudioWindow, TheProgramPlayingSoundEndsOnSIGTERM) {
    registry();
    tst::DiskAudioOutput output;
    tst::TempDir dir;
    tst::Process player({tst::binary_dir() + "/bin/Halvin", "--play", tone_recording().dsc},
                        {"QT_QPA_PLATFORM=offscreen", "SDL_AUDIODRIVER=disk", registry().env()}, dir.file("out"),
                        dir.file("out"));
    // The TERM goes once the sound plays: a loaded machine may take seconds
    // to get there, and the question is whether the playing program ends.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (output.samples().empty() && player.running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_FALSE(output.samples().empty()) << tst::read_file(dir.file("out"));  // it was playing
    ASSERT_TRUE(player.running()) << tst::read_file(dir.file("out"));
    ::kill(player.pid(), SIGTERM);
    const auto start = std::chrono::steady_clock::now();
    player.wait(std::chrono::seconds(8));
    EXPECT_FALSE(player.running()) << "still playing 8 s after SIGTERM\n" << tst::read_file(dir.file("out"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
}

}  // namespace
}  // namespace cvn::halvin::testing
