#include "param_sets.h"

namespace cvn::sorbin {

namespace {

struct Unit {
    std::size_t start;    // first byte of the start code
    std::size_t payload;  // first byte after it (the unit header)
};

// The next start code at or after pos; false when there is none whose unit
// header lies inside the frame.
bool next_unit(const std::uint8_t* f, std::size_t n, std::size_t pos, Unit* u) {
    for (std::size_t i = pos; i + 3 < n; ++i) {
        if (f[i] == 0 && f[i + 1] == 0 && f[i + 2] == 1) {
            u->start = (i > pos && f[i - 1] == 0) ? i - 1 : i;
            u->payload = i + 3;
            return true;
        }
    }
    return false;
}

template <class FirstOk, class FollowOk>
ParameterSetGroups parameter_sets(const std::uint8_t* f, std::size_t n, FirstOk first_ok, FollowOk follow_ok) {
    Unit u;
    if (!f || !next_unit(f, n, 0, &u) || !first_ok(f[u.payload])) return {};
    ParameterSetGroups groups;
    for (;;) {
        // u begins a group.
        const std::size_t start = u.start;
        std::size_t end = n;
        bool more = false;
        for (;;) {
            Unit next;
            if (!next_unit(f, n, u.payload, &next)) break;
            if (!follow_ok(f[next.payload])) {
                end = next.start;
                u = next;
                more = true;
                break;
            }
            u = next;
        }
        groups.emplace_back(f + start, f + end);
        // The next group begins at the next unit that may begin one.
        while (more && !first_ok(f[u.payload])) more = next_unit(f, n, u.payload, &u);
        if (!more) return groups;
    }
}

}  // namespace

ParameterSetGroups H264ParameterSetGroups(const std::uint8_t* frame, std::size_t length) {
    return parameter_sets(
        frame, length, [](std::uint8_t h) { return (h & 0x1F) == 7; }, [](std::uint8_t h) { return (h & 0x1F) == 8; });
}

ParameterSetGroups H265ParameterSetGroups(const std::uint8_t* frame, std::size_t length) {
    return parameter_sets(
        frame, length, [](std::uint8_t h) { return (h & 0x7E) == 0x40; },
        [](std::uint8_t h) {
            const std::uint8_t t = h & 0x7E;
            return t == 0x42 || t == 0x44 || t == 0x4E;
        });
}

std::vector<std::uint8_t> Mpeg4Headers(const std::uint8_t* frame, std::size_t length) {
    if (!frame) return {};
    for (std::size_t i = 0; i + 3 < length; ++i)
        if (frame[i] == 0 && frame[i + 1] == 0 && frame[i + 2] == 1 && frame[i + 3] == 0xB3)
            return {frame, frame + i};
    if (length <= 4) return {};
    return {frame, frame + length - 4};
}

}  // namespace cvn::sorbin
