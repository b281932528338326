// MxPEG streams of Mobotix cameras: cut like JPEG; the factory's MxPEG flag
// makes the parser report MxPEG to the decoder.
#pragma once

#include "MJPGSnedra.h"

namespace cvn::snedra {

class MobotixMxPEG final : public MJPGSnedra {
public:
    ~MobotixMxPEG() override { mt_destroy(); }
    int GetSampleFormat() override { return m_usersampleformat == KLR_VF_MxPEG ? KLR_VF_MxPEG : KLR_VF_JPG; }
};

}  // namespace cvn::snedra
