// The decoder component "Vexal.Vexal.1", created by ProgID through the
// component runtime and called late bound, as the player's forms run time
// calls it.
#pragma once

#include "interfaces.h"

#include <platform/com.h>
#include <platform/dispatch.h>

namespace cvn::halvin {

class VexalDecoder : public IDecoder {
public:
    // Null when the component is not registered or does not start.
    static std::unique_ptr<VexalDecoder> create();

    std::int16_t Initialize(std::span<const std::uint8_t> config, std::int16_t format, std::int16_t color,
                            std::int16_t padding, std::int16_t flags) override;
    std::vector<std::uint8_t> Decode(std::span<const std::uint8_t> frame) override;

private:
    explicit VexalDecoder(cvn::com::ComPtr<IDispatch> d);
    cvn::com::ComPtr<IDispatch> disp_;
    DISPID initialize_ = DISPID_UNKNOWN, decode_ = DISPID_UNKNOWN;
};

}  // namespace cvn::halvin
