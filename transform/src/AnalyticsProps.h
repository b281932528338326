// The property records of the abandoned-object and virtual-barrier filters
// (little-endian, packed, at least 28 bytes; points in thousandths):
//
//   0  int32  detector parameter A        4  int32  detector parameter B
//   8  int16  detector parameter C (barrier: path length, tested past C / 4 points)
//  10  int16  detector parameter D       12  int32  display mode 0 none, 1 picture, 2 mask
//  16  int16  exclusion region count R, then R x (int16 n, n x (int16 x, int16 y))
// abandoned objects: int16 event code, int16 extra detector parameter
// virtual barrier:   int16 K, K x (int16 id, int16 n, n x (x, y));
//                    int16 T, T x (int16 first, second, third) = (id, from, to)
//
// Counts are taken as far as the record holds them: a list ends at the
// record's end (a region cut short keeps the points present), negative counts
// are 0, and every point is clipped to 0..1000.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <cvnkit/platform/wintypes.h>

namespace cvn::lumeral::analytics {

enum class Kind { abandoned, barrier };

inline constexpr int kMinRecordSize = 28;

struct ConditionRegion {
    std::int16_t id = 0;
    std::vector<POINT> points;
};

struct Condition {
    std::int16_t first = 0, second = 0, third = 0;  // id, from-region, to-region
};

struct Props {
    std::int32_t a = 0, b = 0;
    std::int16_t c = 0, d = 0;
    std::int32_t display = 0;
    std::vector<std::vector<POINT>> exclusions;
    // Abandoned objects.
    std::int16_t event_code = 0, extra = 0;
    // Virtual barrier.
    std::vector<ConditionRegion> regions;
    std::vector<Condition> conditions;
};

// Empty for a record shorter than 28 bytes (or none).
std::optional<Props> read_props(const void* record, int size, Kind kind);

}  // namespace cvn::lumeral::analytics
