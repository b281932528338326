// Play speeds: the speed menu's keys ("PlaySpeed#8", "PlaySpeed#1/16"), the
// label ("X8", "X1/16") and the clock step of a timer event.
#pragma once

#include "timefuncs.h"

#include <optional>
#include <string>
#include <string_view>

namespace cvn::halvin {

// A speed factor as a fraction, so 1/16 and 1/32 stay exact.
struct SpeedFactor {
    std::int32_t num = 2, den = 1;
    bool operator==(const SpeedFactor&) const = default;
};

// The part after "#": "1/n" or "n" (n a positive whole number of at most
// four digits); nullopt for anything else.
std::optional<SpeedFactor> SetPlaySpeedFromKey(std::string_view key);
// "X2".."X32" for factors of at least 1, "X1/2".."X1/32" below.
std::string speed_label(SpeedFactor f);

// The clock step of one timer event: `intervals` elapsed counts of
// `interval_ms` at `factor`, backwards when `backwards`, in 100-ns ticks.
FileTime clock_step_ticks(std::int32_t intervals, std::int32_t interval_ms, SpeedFactor factor, bool backwards);

// Every key of the speed menu, in its order.
inline constexpr std::string_view kSpeedKeys[] = {
    "PlaySpeed#2",   "PlaySpeed#4",   "PlaySpeed#8",   "PlaySpeed#16",   "PlaySpeed#32",
    "PlaySpeed#1/2", "PlaySpeed#1/4", "PlaySpeed#1/8", "PlaySpeed#1/16", "PlaySpeed#1/32",
};

}  // namespace cvn::halvin
