#include "vexaldecoder.h"

#include <platform/trace.h>
#include <platform/variant.h>

#include <algorithm>

namespace cvn::halvin {

using namespace cvn::com;

std::unique_ptr<VexalDecoder> VexalDecoder::create() {
    ComPtr<IDispatch> d;
    const HRESULT hr = create_instance("Vexal.Vexal.1", IID_IDispatch, d.put_void());
    if (FAILED(hr) || !d) {
        cvn::platform::trace("halvin: cannot create Vexal.Vexal.1 (0x%08x)\n", static_cast<unsigned>(hr));
        return nullptr;
    }
    auto v = std::unique_ptr<VexalDecoder>(new VexalDecoder(std::move(d)));
    if (v->initialize_ == DISPID_UNKNOWN || v->decode_ == DISPID_UNKNOWN) return nullptr;
    return v;
}

VexalDecoder::VexalDecoder(ComPtr<IDispatch> d) : disp_(std::move(d)), frames_(disp_.as<IVexalFrames>()) {
    dispid_of(disp_.get(), "Initialize", &initialize_);
    dispid_of(disp_.get(), "Decode", &decode_);
}

std::int16_t VexalDecoder::Initialize(std::span<const std::uint8_t> config, std::int16_t format, std::int16_t color,
                                      std::int16_t padding, std::int16_t flags) {
    Variant r;
    const HRESULT hr = invoke(disp_.get(), initialize_, DISPATCH_METHOD,
                              {Variant::bytes(config.data(), config.size()), Variant(SHORT(format)),
                               Variant(SHORT(color)), Variant(SHORT(padding)), Variant(SHORT(flags))},
                              &r);
    if (FAILED(hr) || r.vt != VT_I2) return -1;
    return r.iVal;
}

std::vector<std::uint8_t> VexalDecoder::Decode(std::span<const std::uint8_t> frame) {
    Variant r;
    const HRESULT hr = invoke(disp_.get(), decode_, DISPATCH_METHOD, {Variant::bytes(frame.data(), frame.size())}, &r);
    if (FAILED(hr) || r.vt != (VT_ARRAY | VT_UI1)) return {};
    ByteArrayView b(r);
    if (!b.valid()) return {};
    return std::vector<std::uint8_t>(b.data(), b.data() + b.size());
}

bool VexalDecoder::DecodeInto(std::span<const std::uint8_t> frame, CCVNM4Dib& bitmap) {
    if (!frames_) return IDecoder::DecodeInto(frame, bitmap);
    if (frame.size() > 0x7FFFFFFFu) return false;
    BITMAPINFO header{};
    LONG r = -1;
    // A first picture, or one of another size: the component says how large
    // it is, the bitmap takes that shape and the frame is decoded then (a
    // JPEG picture of a new size says so once more, after its set-up).
    for (int attempt = 0; attempt < 3; ++attempt) {
        frames_->DecodeInto(frame.data(), static_cast<ULONG>(frame.size()), bitmap.ImagePtr(),
                            static_cast<ULONG>(std::min<std::size_t>(bitmap.size(), 0xFFFFFFFFu)), &header, &r);
        if (r != cvn::vexal::kVexalBufferTooSmall) break;
        if (!bitmap.Prepare(reinterpret_cast<const std::uint8_t*>(&header))) return false;
    }
    if (r != 0) return false;
    // As for a byte array: fewer than 101 bytes with the header are no picture.
    if (cvn::vexal::kBitmapInfoBytes + header.bmiHeader.biSizeImage < 101) return false;
    if (!bitmap.Prepare(reinterpret_cast<const std::uint8_t*>(&header))) {
        cvn::platform::trace("halvin: decoded picture header (%dx%d, %u bytes) does not fit its size\n",
                             int(header.bmiHeader.biWidth), int(header.bmiHeader.biHeight),
                             unsigned(header.bmiHeader.biSizeImage));
        return false;
    }
    return true;
}

void VexalDecoder::DecodeOnly(std::span<const std::uint8_t> frame) {
    if (!frames_ || frame.size() > 0x7FFFFFFFu) {
        Decode(frame);
        return;
    }
    LONG r = -1;
    frames_->DecodeOnly(frame.data(), static_cast<ULONG>(frame.size()), &r);
}

}  // namespace cvn::halvin
