/*
 * Turns speed menu keys into exact fractions, and those fractions into labels and clock steps.
 * Integer arithmetic is used throughout.
 */
#include "speed.h"

#include <charconv>

namespace cvn::halvin {

namespace {

std::optional<std::int32_t> whole(std::string_view s) {
    std::int32_t v = 0;
    // Four characters at most keep the value within 9999. Parsing must use them all and give a
    // positive number, so "12x", "0" and "-5" are refused.
    if (s.empty() || s.size() > 4) return std::nullopt;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size() || v <= 0) return std::nullopt;
    return v;
}

}  // namespace

std::optional<SpeedFactor> SetPlaySpeedFromKey(std::string_view key) {
    const auto hash = key.find('#');
    if (hash == std::string_view::npos) return std::nullopt;
    const std::string_view value = key.substr(hash + 1);
    if (value.substr(0, 2) == "1/") {
        const auto n = whole(value.substr(2));
        if (!n) return std::nullopt;
        return SpeedFactor{1, *n};
    }
    const auto n = whole(value);
    if (!n) return std::nullopt;
    return SpeedFactor{*n, 1};
}

std::string speed_label(SpeedFactor f) {
    if (f.num >= f.den) return "X" + std::to_string(f.num / f.den);
    return "X1/" + std::to_string((f.den + f.num / 2) / f.num);
}

FileTime clock_step_ticks(std::int32_t intervals, std::int32_t interval_ms, SpeedFactor f, bool backwards) {
    // ticks = n * interval * 10000 * num / den, rounded to the nearest tick.
    const std::int64_t scaled = std::int64_t(intervals) * interval_ms * kTicksPerMs * f.num;
    // Rounds the size before the sign is applied, so both directions step equally far: 1 ms at
    // 1/32 is 10000 / 32 = 312.5, giving 313 or -313.
    const std::int64_t ticks = (scaled + f.den / 2) / f.den;
    return backwards ? -ticks : ticks;
}

}  // namespace cvn::halvin
