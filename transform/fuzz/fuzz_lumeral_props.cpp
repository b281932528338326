// Every filter's property reader with arbitrary bytes, then Initialize and
// Transform through a chain on a small picture.
//
// Input: byte 0 picks the filter, byte 1 the pixel code, bytes 2 and 3 the
// width and height (1..64), byte 4 the extra pitch; the rest is the
// property record.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <cvnkit/frameformat.h>
#include <cvnkit/lumeral.h>

using namespace cvn::lumeral;

namespace {

std::int64_t fixed_clock() {
    static std::int64_t t = 0;
    return t += 170000;  // 17 ms a picture
}

std::uint32_t fixed_ticks() {
    static std::uint32_t t = 0;
    return t += 170;
}

std::unique_ptr<IVideoFilter> make_filter(int kind) {
    switch (kind % 9) {
        case 0: return std::make_unique<CVN_FIMirror>();
        case 1: return std::make_unique<CVN_FILevels>();
        case 2: return std::make_unique<CVN_FIEqualizer>();
        case 3: return std::make_unique<CVN_FIDeinterlace>();
        case 4: return std::make_unique<CVN_FIDigitalZoom>();
        case 5: return std::make_unique<CVN_FIMaskZone>();
        case 7: return std::make_unique<CVN_FIMotDetection>(fixed_ticks);
        case 8: return std::make_unique<CVN_FITextOverlay>();
        default: return std::make_unique<CVN_FIVideoDelay>(std::size_t{1} << 16, fixed_clock);
    }
}

}  // namespace

// fontconfig keeps its configuration and caches for the life of the process
// (the text overlay's face look-ups); the leak checker would report them at
// exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 5) return 0;
    static const std::uint32_t codes[] = {0, 1, 4, 5, 2, 7};
    const std::uint32_t code = codes[data[1] % 6];
    const int w = 1 + data[2] % 64, h = 1 + data[3] % 64;
    const int extra = data[4] % 16;

    auto filter = make_filter(data[0]);
    CVN_Lumeral chain;
    chain.AddFilter(filter.get());
    // The reader sees exactly the record bytes, in a buffer of their own.
    std::vector<std::uint8_t> record(data + 5, data + size);
    filter->SetFilterProps(record.empty() ? nullptr : record.data(), static_cast<int>(record.size()));

    BITMAPINFO bi = cvn::frame::make_info(code, w, h);
    if (chain.Initialize(&bi) != 0) {
        chain.Transform();
        return 0;
    }
    const std::size_t tight = cvn::frame::tight_pitch(code, w);
    const std::size_t pitch = tight + static_cast<std::size_t>(extra) * 2;
    std::vector<std::uint8_t> out(cvn::frame::frame_bytes(code, w, h, pitch), 0x55);
    for (int picture = 0; picture < 3; ++picture) {
        chain.SetDestination(out.data());
        chain.SetPitch(static_cast<int>(pitch));
        auto in = cvn::frame::layout(code, w, h, static_cast<std::size_t>(chain.GetPitch()));
        if (in) std::memset(chain.GetPTR(), 17 * picture + 3, in->frame_bytes);
        chain.Transform();
        // Properties change while pictures run.
        if (picture == 0)
            filter->SetFilterProps(record.empty() ? nullptr : record.data(), static_cast<int>(record.size()));
    }
    return 0;
}
