// Tones for audio tests: 16-bit signed PCM sine waves, and a Goertzel
// measure of how much of a signal's power sits at one frequency.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// Reads a raw file of native-endian 16-bit samples (SDL's disk output).
std::vector<std::int16_t> read_pcm16_file(const std::string& path);

}  // namespace cvn::testing
