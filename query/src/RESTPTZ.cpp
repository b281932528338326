/*
 * Holds the field tables for presets, movement requests and the position status. The base class
 * does all writing and reading from them; nested objects are reached through child and list
 * entries, each using its own table. The one rule added here is a condition that keeps the
 * continuous speeds out of a request holding an absolute or relative move.
 */
#include "RESTPTZ.h"

namespace resthikvision {

using namespace detail;

const CRESTObject::Layout& CPTZPreset::layout() const {
    static constexpr Field f[] = {
        Bool<&CPTZPreset::enabled>("enabled", false, 1, 1),
        Int<&CPTZPreset::id>("id", 0, 2, 2),
        Text<&CPTZPreset::presetName>("presetName", 3, 3),
    };
    static const Layout l{"PTZPreset", true, f};
    return l;
}

// Every item is written with its own layout, so each PTZPreset element carries version="1.0" like
// the root. An empty list writes the root alone.
const CRESTObject::Layout& CPTZPresetList::layout() const {
    static constexpr Field f[] = {List<&CPTZPresetList::PTZPreset>("PTZPreset", 1, 1)};
    static const Layout l{"PTZPresetList", true, f};
    return l;
}

const CRESTObject::Layout& CAbsoluteHigh::layout() const {
    static constexpr Field f[] = {
        Int<&CAbsoluteHigh::elevation>("elevation", 0, 1, 1),
        Int<&CAbsoluteHigh::azimuth>("azimuth", 0, 2, 2),
        Int<&CAbsoluteHigh::absoluteZoom>("absoluteZoom", 0, 3, 3),
    };
    static const Layout l{"AbsoluteHigh", false, f};
    return l;
}

const CRESTObject::Layout& CRelative::layout() const {
    static constexpr Field f[] = {
        Int<&CRelative::positionX>("positionX", 0, 1, 1),
        Int<&CRelative::positionY>("positionY", 0, 2, 2),
        Int<&CRelative::relativeZoom>("relativeZoom", 0, 3, 3),
    };
    static const Layout l{"Relative", false, f};
    return l;
}

namespace {
// The cast holds because only the CPTZData table refers to this function.
bool continuous(const CRESTObject& o) {
    const auto& d = static_cast<const CPTZData&>(o);
    return !d.AbsoluteHigh && !d.Relative;
}
}  // namespace

// Pan, tilt and zoom are written first but read last. With no child set and pan 30, the request
// carries pan 30, tilt 0 and zoom 0; zeros are written too.
const CRESTObject::Layout& CPTZData::layout() const {
    static constexpr Field f[] = {
        Child<&CPTZData::AbsoluteHigh>("AbsoluteHigh", 4, 1),
        Child<&CPTZData::Relative>("Relative", 5, 2),
        IntWhen<&CPTZData::pan>("pan", 0, 1, 3, continuous),
        IntWhen<&CPTZData::tilt>("tilt", 0, 2, 4, continuous),
        IntWhen<&CPTZData::zoom>("zoom", 0, 3, 5, continuous),
    };
    static const Layout l{"PTZData", true, f};
    return l;
}

// AbsoluteHigh stays null when the reply has no such element, so test it before use.
const CRESTObject::Layout& CPTZStatus::layout() const {
    static constexpr Field f[] = {Child<&CPTZStatus::AbsoluteHigh>("AbsoluteHigh", 1, 1)};
    static const Layout l{"PTZStatus", true, f};
    return l;
}

}  // namespace resthikvision
