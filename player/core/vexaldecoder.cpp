#include "vexaldecoder.h"

#include <platform/trace.h>
#include <platform/variant.h>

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

VexalDecoder::VexalDecoder(ComPtr<IDispatch> d) : disp_(std::move(d)) {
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

}  // namespace cvn::halvin
