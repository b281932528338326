// The analytics filters' property reader with arbitrary bytes, then the
// filter on a small picture: Initialize (loading the library by name) and a
// few pictures, with the record replaced in between.
//
// Input: byte 0 picks the filter (bit 0) and the number of pictures (bits
// 1-3: 2..9), byte 1 the pixel code, bytes 2 and 3 the width and height (1..64); the
// rest is the property record.
#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <cvnkit/frameformat.h>
#include <cvnkit/lumeral.h>

#include "AnalyticsProps.h"

using namespace cvn::lumeral;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The filters unload the library with their last wrapper; libFuzzer
    // keeps reading the coverage counters of every library it saw loaded, so
    // one reference stays for the whole run.
    static void* const resident = dlopen("libOrlith.so", RTLD_NOW | RTLD_LOCAL);
    (void)resident;
    if (size < 4) return 0;
    const bool barrier = data[0] & 1;
    static const std::uint32_t codes[] = {0, 1, 4, 5, 3};
    const std::uint32_t code = codes[data[1] % 5];
    const int w = 1 + data[2] % 64, h = 1 + data[3] % 64;
    // The reader sees exactly the record bytes, in a buffer of their own.
    std::vector<std::uint8_t> record(data + 4, data + size);
    void* rec = record.empty() ? nullptr : record.data();
    const int rec_size = static_cast<int>(record.size());
    analytics::read_props(rec, rec_size, barrier ? analytics::Kind::barrier : analytics::Kind::abandoned);

    std::unique_ptr<AnalyticsFilter> filter;
    if (barrier) filter = std::make_unique<CVN_FIVirtualBarrier>();
    else filter = std::make_unique<CVN_FIAbandonedObjs>();
    CVN_Lumeral chain;
    chain.AddFilter(filter.get());
    filter->SetFilterProps(rec, rec_size);
    BITMAPINFO bi = cvn::frame::make_info(code, w, h);
    if (chain.Initialize(&bi) != 0) {
        chain.Transform();
        return 0;
    }
    const std::size_t pitch = cvn::frame::tight_pitch(code, w) + 6;
    std::vector<std::uint8_t> picture(cvn::frame::frame_bytes(code, w, h, pitch), 0x40);
    const int pictures = 2 + ((data[0] >> 1) & 7);
    for (int n = 0; n < pictures; ++n) {
        // A bright square that wanders, so that masks have blobs.
        const int x = (n * 5) % w, y = (n * 3) % h;
        auto l = cvn::frame::layout(code, w, h, pitch);
        for (int j = y; j < std::min(h, y + 8); ++j)
            std::memset(picture.data() + j * pitch + x * (l->row_bytes / w), 0xE0,
                        std::min<std::size_t>(l->row_bytes - x * (l->row_bytes / w), 8 * (l->row_bytes / w)));
        chain.SetDestination(picture.data());
        chain.SetPitch(static_cast<int>(pitch));
        chain.Transform();
        if (n == 1) {
            filter->SetFilterProps(rec, rec_size);
            chain.Initialize(&bi);
        }
    }
    return 0;
}
