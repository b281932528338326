// A recording with audio, its codes made by ffmpeg and recorded by
// tessel-record, played by the core through the SDL sound buffer on SDL's
// disk output: the samples written equal ffmpeg's own decode of the codes,
// and the sound alone moves the clock and the frames. The notifications
// cross from SDL's audio thread to this test's thread, the UI thread here.
#include "audioplayer.h"
#include "fakes.h"
#include "sdlsoundbuffer.h"
#include "tesselrecording.h"

#include <recording.h>
#include <tone.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

namespace cvn::halvin {
namespace {

namespace tst = cvn::testing;

// The UI thread's queue: SDL's thread posts, the test thread runs.
class UiQueue {
public:
    Poster poster() {
        return [this](std::function<void()> call) {
            std::lock_guard g(lock_);
            calls_.push_back(std::move(call));
            ready_.notify_one();
        };
    }
    // Runs what came within `wait`; the number run.
    int run_for(std::chrono::milliseconds wait) {
        std::deque<std::function<void()>> calls;
        {
            std::unique_lock g(lock_);
            ready_.wait_for(g, wait, [&] { return !calls_.empty(); });
            calls.swap(calls_);
        }
        for (auto& c : calls) c();
        return static_cast<int>(calls.size());
    }

private:
    std::mutex lock_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> calls_;
};

std::string ffmpeg(const std::string& args) {
    const auto r = tst::run_command("ffmpeg -hide_banner -loglevel error -y " + args);
    if (r.status != 0) throw std::runtime_error("ffmpeg " + args + ": " + r.out);
    return r.out;
}

// Where `part` starts inside `all` (-1 when it does not).
long find_run(const std::vector<std::int16_t>& all, const std::vector<std::int16_t>& part, std::size_t probe) {
    probe = std::min(probe, part.size());
    for (std::size_t k = 0; k + part.size() <= all.size(); ++k)
        if (std::equal(part.begin(), part.begin() + std::ptrdiff_t(probe), all.begin() + std::ptrdiff_t(k)))
            return static_cast<long>(k);
    return -1;
}

// After the last sample of the track only silence plays: the device takes
// its bytes a period ahead of the notification that ends the track, and
// those bytes are never the audio of two seconds before.
TEST(AudioPlayback, RecordedAudioPlaysAsFfmpegDecodesItThenSilenceAndDrivesTheClock) {
    struct Row {
        const char* codec;     // tessel-record's --audio-codec
        const char* encode;    // ffmpeg output options for the codes file
        const char* decode;    // ffmpeg input options to decode it
        bool lsb_first;
        double seconds;
        int rate = 8000;
    };
    const Row rows[] = {
        // Longer than the two-second buffer: slices refilled behind the cursor.
        {"g726-32", "-c:a g726 -b:a 32k -f g726", "-f g726 -code_size 4 -sample_rate 8000", false, 2.3},
        {"g711u", "-f mulaw", "-f mulaw -ar 8000 -ac 1", false, 0.4},
        {"g726-24", "-c:a g726 -b:a 24k -f g726", "-f g726 -code_size 3 -sample_rate 8000", false, 0.4},
        {"g726-16", "-c:a g726 -b:a 16k -f g726", "-f g726 -code_size 2 -sample_rate 8000", false, 0.4},
        {"g726-40", "-c:a g726 -b:a 40k -f g726", "-f g726 -code_size 5 -sample_rate 8000", false, 0.4},
        {"g726-24", "-c:a g726le -b:a 24k -f g726le", "-f g726le -code_size 3 -sample_rate 8000", true, 0.4},
        // A WAV file that tessel-record keeps as raw PCM.
        {"pcm", "-c:a pcm_s16le -f wav", "-f wav", false, 0.4, 44100},
    };
    // One clip of 2.6 s for all rows: every track ends before the video
    // (2 s after its last sample is read), so the end of the audio ends
    // the play, and what plays after the track's last sample is heard.
    tst::TempDir clips;
    tst::ClipRecipe clip;
    clip.frames = 65;
    const std::string video = tst::make_clip(clips, clip);
    // The codes of every row by one ffmpeg run a tone, their decode by one
    // more: ffmpeg's start-up is most of the cost of a short row.
    // The codes file of a row (a WAV keeps its name, for tessel-record).
    auto codes_of = [&](std::size_t i) {
        return clips.file("codes" + std::to_string(i) + (std::string(rows[i].codec) == "pcm" ? ".wav" : ""));
    };
    std::map<std::string, std::string> encodes;  // tone source -> outputs
    std::string decodes, decode_outputs;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        const std::string codes = codes_of(i), ref = clips.file("ref" + std::to_string(i));
        encodes["sine=frequency=440:sample_rate=" + std::to_string(row.rate) +
                ":duration=" + std::to_string(row.seconds)] += std::string(" ") + row.encode + " " + codes;
        decodes += std::string(" ") + row.decode + " -i " + codes;
        decode_outputs += " -map " + std::to_string(i) + " -f s16le -c:a pcm_s16le " + ref;
    }
    for (const auto& [source, outputs] : encodes) ffmpeg("-f lavfi -i " + source + outputs);
    ffmpeg(decodes + decode_outputs);
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(std::string(row.codec) + (row.lsb_first ? " LSB first" : ""));
        tst::TempDir dir;
        const std::string codes = codes_of(i), ref = clips.file("ref" + std::to_string(i));
        const std::vector<std::int16_t> expected = tst::read_pcm16_file(ref);
        ASSERT_GE(expected.size(), static_cast<std::size_t>(row.seconds * row.rate));

        const std::string dsc = dir.file("rec.dsc");
        std::vector<std::string> args = {"-i", video, "-o", dsc, "--fps", "25",
                                         "--audio", codes, "--audio-codec", row.codec};
        if (row.lsb_first) args.push_back("--audio-lsb-first");
        const auto recorded = tst::run_recorder(args);
        ASSERT_EQ(recorded.status, 0) << recorded.out;

        tst::DiskAudioOutput output;
        UiQueue ui;
        int notifications = 0;
        CAudioPlayer* audio = nullptr;
        {
            fakes::Rig rig;
            rig.opener = open_tessel_recording;
            rig.audio = [&](IRecording& rec) -> std::unique_ptr<IAudioPlayer> {
                auto p = std::make_unique<CAudioPlayer>(
                    [&](NotifySink sink) { return std::make_unique<SdlSoundBuffer>(ui.poster(), std::move(sink)); },
                    &rig.zones);
                p->RecDSC(&rec);
                if (!p->Initialize()) return nullptr;
                audio = p.get();
                return p;
            };
            ASSERT_TRUE(rig.core->LoadRecording(dsc));
            ASSERT_TRUE(rig.core->has_audio()) << "no SDL audio device";
            const FileTime start = rig.core->shown_date();
            const std::int32_t frames = rig.core->recording()->FrameCount();
            rig.core->PlayerButtonClick(Button::Play);
            ASSERT_FALSE(rig.view.enabled[Button::Play]);
            // Played to the end of the recording by the sound alone: the
            // play timer never runs.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!rig.view.enabled[Button::Play] && std::chrono::steady_clock::now() < deadline) {
                notifications += ui.run_for(std::chrono::milliseconds(200));
                ASSERT_FALSE(rig.timer.on);
            }
            ASSERT_TRUE(rig.view.enabled[Button::Play]) << "still playing after 20 s";
            // The end of the video stops it, or the end of the audio: 50
            // notifications after the short read, when the buffer has played
            // the two seconds it held ahead.
            EXPECT_EQ(rig.core->shown_index(), std::min(frames, std::max(50, static_cast<std::int32_t>(std::ceil(row.seconds * 25))) + 1));
            // Each notification but the first (the start at offset 0) is 40 ms.
            EXPECT_EQ(audio->PlayTime(), start + FileTime(notifications - 1) * 40 * kTicksPerMs);
            EXPECT_GE(rig.core->clock().DateTime, start + static_cast<FileTime>(row.seconds * 1000) * kTicksPerMs);
        }  // the device closes: every byte is in the file
        const std::vector<std::int16_t> played = output.samples();
        const long at = find_run(played, expected, 400);
        ASSERT_GE(at, 0) << "ffmpeg's first samples are not in the output (" << played.size() << " samples)";
        std::size_t differ = 0;
        for (std::size_t i = 0; i < expected.size(); ++i)
            differ += played[std::size_t(at) + i] != expected[i];
        EXPECT_EQ(differ, 0u) << "of " << expected.size() << " samples";
        std::size_t after = 0, first_sound = 0;
        for (std::size_t k = std::size_t(at) + expected.size(); k < played.size(); ++k)
            if (played[k] != 0 && after++ == 0) first_sound = k - std::size_t(at) - expected.size();
        EXPECT_EQ(after, 0u) << "samples that are not silent after the track's last one, the first "
                             << first_sound << " samples after it";
        EXPECT_GT(tst::tone_share(expected, row.rate, 440), 0.9);
    }
}

}  // namespace
}  // namespace cvn::halvin
