#pragma once
#include "VRNULL.h"
namespace cvn::trovik { class VRDirect2D final : public BufferedRenderer { public: VRDirect2D() : BufferedRenderer(kFormatsYUV, 2, PitchRule::Tight) {} protected: int present_locked() override { return 0; } }; }
