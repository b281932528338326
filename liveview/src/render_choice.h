// Which renderer the control asks for: RenderMode together with the
// RenderMode value of the settings key, mapped to a renderer type code of
// CreateRender, and the fallback when a renderer cannot be set up.
#pragma once

#include <cstdint>

namespace cvn::sorbin {

// Renderer type codes of CreateRender.
enum RendererCode : int {
    RC_GDIPLUS = 0,
    RC_DIRECTDRAW = 1,
    RC_GDI = 3,
    RC_DIRECT2D = 4,
    RC_DIRECT3D = 5,
    RC_NULL = 6,
};

// The settings value: 10 when the key cannot be opened, 0 when the value is
// absent.
inline constexpr std::uint32_t kRenderSettingNoKey = 10;
std::uint32_t ReadRenderModeSetting();

struct RendererChoice {
    int code = RC_DIRECTDRAW;
    bool overlay = false;  // the DirectDraw overlay is allowed
};
RendererChoice ChooseRenderer(int renderMode, std::uint32_t setting);

// The renderer of the second set-up attempt after `code` failed.
constexpr int FallbackRenderer(int code) { return code == RC_DIRECTDRAW ? RC_GDIPLUS : RC_DIRECTDRAW; }

}  // namespace cvn::sorbin
