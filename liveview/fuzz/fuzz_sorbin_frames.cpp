// Frames from the network as the control cuts its decoder configuration
// out of them, and snapshot regions asked for by a host.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "param_sets.h"
#include "picture_convert.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The copies are made from a buffer of exactly the frame's size, so a
    // read past its end shows under the address sanitizer.
    std::vector<std::uint8_t> frame(data, data + size);
    std::size_t total = 0;
    for (const auto& groups : {cvn::sorbin::H264ParameterSetGroups(frame.data(), frame.size()),
                               cvn::sorbin::H265ParameterSetGroups(frame.data(), frame.size())}) {
        // The groups are disjoint pieces of the frame.
        std::size_t sum = 0;
        for (const auto& g : groups) sum += g.size();
        if (sum > size) __builtin_trap();
        total += sum;
    }
    auto c = cvn::sorbin::Mpeg4Headers(frame.data(), frame.size());
    if (c.size() > size || total > 2 * size) __builtin_trap();

    if (size >= 24) {
        std::int32_t v[6];
        std::memcpy(v, data, sizeof v);
        const int pw = (v[0] & 0x3FF) + 1, ph = (v[1] & 0x3FF) + 1;
        if (auto r = cvn::sorbin::SnapshotRegion(pw, ph, v[2], v[3], v[4], v[5])) {
            if (r->left < 0 || r->top < 0 || r->left + r->width > pw || r->top + r->height > ph || r->width % 8)
                __builtin_trap();
        }
    }
    return 0;
}
