// Split points and sizes from the input drive Encode and its size query; the
// output buffer is exactly as large as the size query allows, so an encode
// past it is caught by the sanitizers.
#include <cvnkit/quillon.h>

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    cvn::quillon::CVN_Quillon* e = cvn::quillon::CreateQuillon(cvn::quillon::ENC_G711_MULAW);
    if (!e) return 0;
    e->Initialize({16, 1, 8000});
    std::size_t at = 0;
    while (at < size) {
        const int want = (data[at] << 1) | 1;
        ++at;
        const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(want), size - at));
        int room = 0;
        if (e->Encode(data + at, n, nullptr, &room) == 0) {
            std::vector<std::uint8_t> out(static_cast<std::size_t>(room));
            int produced = 0;
            if (e->Encode(data + at, n, out.data(), &produced) != 0 || produced > room) __builtin_trap();
        } else {
            std::vector<std::uint8_t> out(1);
            int produced = 0;
            e->Encode(data + at, n, out.data(), &produced);  // fewer than a frame: only carried
            if (produced != 0) __builtin_trap();
        }
        at += static_cast<std::size_t>(n);
    }
    cvn::quillon::DeleteQuillon(e);
    return 0;
}
