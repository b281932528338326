#pragma once
#include "VRNULL.h"
namespace cvn::trovik { class VRDirectDraw final : public BufferedRenderer { public: VRDirectDraw() : BufferedRenderer(kFormatsYUV, 2, PitchRule::Tight) {} protected: int present_locked() override { return 0; } }; }
