/*
 * Builds sine waves and measures blocks of 16-bit samples: the share of one frequency, the
 * loudness, and the gaps inside a sound. The measures treat a vector as a single channel, so
 * interleaved sound goes through channel_of first. strongest_tone rests on tone_share, and
 * silent_windows on rms. Only DiskAudioOutput keeps state, a folder of its own and a process-wide
 * environment variable.
 */
#include "tone.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace cvn::testing {

std::vector<std::int16_t> sine_pcm16(double hz, int rate, double seconds, int channels, int peak) {
    // A fraction of a frame is cut off: 0.0125 s at 44100 Hz is 551.25, so 551 frames.
    const auto frames = static_cast<std::size_t>(seconds * rate);
    std::vector<std::int16_t> out(frames * static_cast<std::size_t>(channels));
    for (std::size_t i = 0; i < frames; ++i) {
        const auto v = static_cast<std::int16_t>(std::lround(peak * std::sin(2.0 * M_PI * hz * double(i) / rate)));
        for (int c = 0; c < channels; ++c) out[i * channels + c] = v;
    }
    return out;
}

double tone_share(const std::int16_t* samples, std::size_t count, int rate, double hz) {
    if (count == 0) return 0.0;
    // Goertzel at the exact frequency (not a DFT bin), with a Hann window so
    // a tone that does not fit the block a whole number of times stays sharp.
    const double w = 2.0 * M_PI * hz / rate;
    const double coeff = 2.0 * std::cos(w);
    double s1 = 0, s2 = 0, total = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // A single sample gets weight 1, as count - 1 would divide by zero.
        const double win = count > 1 ? 0.5 - 0.5 * std::cos(2.0 * M_PI * double(i) / double(count - 1)) : 1.0;
        const double x = samples[i] * win;
        const double s = x + coeff * s1 - s2;
        s2 = s1;
        s1 = s;
        total += x * x;
    }
    // Besides silence this catches a block of two samples, because the window is zero at both
    // ends.
    if (total <= 0) return 0.0;
    // The last two states give the squared magnitude whatever the tone's phase.
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    // A pure windowed tone of n samples gives power ≈ total·n·(Hann's
    // coherent-to-power ratio 0.25/0.375)/2.
    const double pure = total * double(count) * (0.25 / 0.375) / 2.0;
    const double share = power / pure;
    // The reference is for a sine; a constant signal measured at 0 Hz comes to about 2 and is
    // capped.
    return share > 1.0 ? 1.0 : share;
}

double tone_share(const std::vector<std::int16_t>& samples, int rate, double hz) {
    return tone_share(samples.data(), samples.size(), rate, hz);
}

double strongest_tone(const std::vector<std::int16_t>& samples, int rate, const std::vector<double>& candidates) {
    // Starting below zero lets the first candidate win even on silence; ties keep the earlier one,
    // and an empty list gives 0.
    double best = 0, best_share = -1;
    for (double hz : candidates) {
        const double s = tone_share(samples, rate, hz);
        if (s > best_share) {
            best_share = s;
            best = hz;
        }
    }
    return best;
}

double rms(const std::vector<std::int16_t>& samples) {
    if (samples.empty()) return 0.0;
    double sum = 0;
    for (auto v : samples) sum += double(v) * v;
    return std::sqrt(sum / double(samples.size()));
}

std::size_t silent_windows(const std::vector<std::int16_t>& samples, int rate, double windowSeconds) {
    const auto window = static_cast<std::size_t>(rate * windowSeconds);
    if (window == 0) return 0;
    std::vector<double> levels;
    for (std::size_t at = 0; at + window <= samples.size(); at += window)
        levels.push_back(rms(std::vector<std::int16_t>(samples.begin() + at, samples.begin() + at + window)));
    // With no loud window first stays past last and nothing is counted. Levels 0, 500, 3, 50, 400
    // give first 1, last 4 and one silent window, the 3.
    std::size_t first = levels.size(), last = 0;
    for (std::size_t i = 0; i < levels.size(); ++i) {
        if (levels[i] <= 100) continue;
        first = std::min(first, i);
        last = i;
    }
    std::size_t silent = 0;
    for (std::size_t i = first; i < last; ++i)
        if (levels[i] < 10) ++silent;
    return silent;
}

std::vector<std::int16_t> read_pcm16_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // An odd last byte is dropped.
    std::vector<std::int16_t> out(bytes.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::int16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                           (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    return out;
}

std::vector<std::int16_t> channel_of(const std::vector<std::int16_t>& samples, int channel, int channels) {
    std::vector<std::int16_t> out;
    // Channel counts from 0, and channels must be positive or the loop would not advance.
    for (std::size_t i = static_cast<std::size_t>(channel); i < samples.size(); i += static_cast<std::size_t>(channels))
        out.push_back(samples[i]);
    return out;
}

DiskAudioOutput::DiskAudioOutput() : path_(dir_.file("audio.raw")) {
    // SDL must find this set when it opens the device, so construct the object first.
    setenv("SDL_DISKAUDIOFILE", path_.c_str(), 1);
}

}  // namespace cvn::testing
