// The byte-array path of the decoder object: any bytes as configuration and
// frames, any format, output code and flags. Whatever comes back is either
// empty or a whole bitmap array whose header describes exactly its size.
#include "../CVexal.h"

#include <cvnkit/frameformat.h>

#include <cvnkit/platform/variant.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace cvn::com;
    using namespace cvn::vexal;
    if (size < 4) return 0;
    // Formats 0..7 and one beyond; output codes 0..7 and one beyond; flags 0..7.
    const auto format = static_cast<SHORT>(data[0] % 9);
    const auto color = static_cast<SHORT>(data[1] % 9);
    const auto flags = static_cast<SHORT>(data[2] & 7);
    const std::size_t split = data[3] * (size - 4) / 256;
    const std::uint8_t* rest = data + 4;
    const std::size_t rest_size = size - 4;

    ComPtr<CVexal> v;
    check(SUCCEEDED(ComObject<CVexal>::create(&v)));
    SHORT r = 0;
    v->Initialize(Variant::bytes(rest, split), format, color, 0, flags, &r);
    // The frame: the rest, then the configuration again (a whole JPEG may be both).
    for (int round = 0; round < 2; ++round) {
        const Variant frame = round == 0 ? Variant::bytes(rest + split, rest_size - split) : Variant::bytes(rest, split);
        Variant out;
        v->Decode(frame, &out);
        if (out.vt == VT_EMPTY) continue;
        check(out.vt == (VT_ARRAY | VT_UI1));
        ByteArrayView bytes(out);
        check(bytes.valid() && bytes.size() >= kBitmapInfoBytes);
        BITMAPINFOHEADER h;
        std::memcpy(&h, bytes.data(), sizeof h);
        check(h.biCompression == 0);
        check(bytes.size() == kBitmapInfoBytes + h.biSizeImage);
        check(h.biWidth > 0 && h.biHeight > 0);
    }
    SHORT id = 0;
    Variant meta;
    v->GetMetaData(&id, &meta, &r);
    return 0;
}
