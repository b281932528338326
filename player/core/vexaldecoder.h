// The decoder component "Vexal.Vexal.1", created by ProgID through the
// component runtime and called late bound, as the player's forms run time
// calls it. Pictures go straight into the player's bitmap, and frames that
// are not shown are only fed, through the component's IVexalFrames where it
// answers it (in process); else every frame goes through Decode.
#pragma once

#include "interfaces.h"

#include <vexal.h>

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
    bool DecodeInto(std::span<const std::uint8_t> frame, CCVNM4Dib& bitmap) override;
    void DecodeOnly(std::span<const std::uint8_t> frame) override;

private:
    explicit VexalDecoder(cvn::com::ComPtr<IDispatch> d);
    cvn::com::ComPtr<IDispatch> disp_;
    cvn::com::ComPtr<IVexalFrames> frames_;
    DISPID initialize_ = DISPID_UNKNOWN, decode_ = DISPID_UNKNOWN;
};

}  // namespace cvn::halvin
