// The null renderer: holds pictures like the GDI renderer and draws nothing
// (decode-only use, analytics on hidden windows).
#pragma once

#include "RendererBase.h"

namespace cvn::trovik {

class VRNULL final : public BufferedRenderer {
public:
    VRNULL() : BufferedRenderer(kFormatsNULL, 2, PitchRule::Tight, kAcceptedNULL) {}

protected:
    int present_locked() override { return 0; }
};

}  // namespace cvn::trovik
