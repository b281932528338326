// Tones for audio tests: 16-bit signed PCM sine waves, and a Goertzel
// measure of how much of a signal's power sits at one frequency.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "testsupport.h"

namespace cvn::testing {

// `seconds` of a sine at `hz`, amplitude `peak`, interleaved over `channels`.
std::vector<std::int16_t> sine_pcm16(double hz, int rate, double seconds, int channels = 1, int peak = 12000);

// The power at `hz` relative to the signal's total power (0..1, about 1 for
// a pure tone at that frequency, near 0 for silence or other frequencies).
double tone_share(const std::int16_t* samples, std::size_t count, int rate, double hz);
double tone_share(const std::vector<std::int16_t>& samples, int rate, double hz);


// The frequency among `candidates` with the largest share.
double strongest_tone(const std::vector<std::int16_t>& samples, int rate, const std::vector<double>& candidates);

// Root mean square of the samples (0 for silence).
double rms(const std::vector<std::int16_t>& samples);

// The windows of `windowSeconds` between the first and the last one with
// sound (RMS above 100) that are silent (RMS below 10): gaps a player left
// in the middle of a stream. 0 for all silence.
std::size_t silent_windows(const std::vector<std::int16_t>& samples, int rate, double windowSeconds = 0.02);

// Reads a raw file of native-endian 16-bit samples (SDL's disk output).
std::vector<std::int16_t> read_pcm16_file(const std::string& path);

// One channel of interleaved samples.
std::vector<std::int16_t> channel_of(const std::vector<std::int16_t>& samples, int channel, int channels);

// SDL's disk audio output (SDL_AUDIODRIVER=disk) pointed at a file of its
// own: each audio device opened while this lives writes there.
class DiskAudioOutput {
public:
    DiskAudioOutput();
    const std::string& path() const { return path_; }
    std::vector<std::int16_t> samples() const { return read_pcm16_file(path_); }

private:
    TempDir dir_;
    std::string path_;
};

// The median share over the windows of `windowSeconds` that are not silent
// (RMS above 100): a tone with gaps and phase jumps (a player that drops or
// runs dry now and then) still counts as the tone; 0 when all is silent.
inline double median_tone_share(const std::vector<std::int16_t>& samples, int rate, double hz,
                                double windowSeconds = 0.1) {
    const auto window = static_cast<std::size_t>(rate * windowSeconds);
    std::vector<double> shares;
    for (std::size_t at = 0; window > 0 && at + window <= samples.size(); at += window) {
        const std::vector<std::int16_t> part(samples.begin() + at, samples.begin() + at + window);
        if (rms(part) > 100) shares.push_back(tone_share(part, rate, hz));
    }
    if (shares.empty()) return 0.0;
    std::sort(shares.begin(), shares.end());
    return shares[shares.size() / 2];
}

}  // namespace cvn::testing
