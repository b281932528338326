// Sony's MPEG-4 part 2 byte stream: pieces from one 00 00 01 to the next,
// joined up to and including each VOP (ISO/IEC 14496-2 6.2).
#pragma once

#include "MJPGSnedra.h"

namespace cvn::snedra {

class SonyMPEG4Snedra final : public MJPGSnedra {
public:
    SonyMPEG4Snedra() { m_hasFilter = true; }
    ~SonyMPEG4Snedra() override { mt_destroy(); }
    int Initialize() override;
    int GetSampleFormat() override { return KLR_VF_MPEG4; }

protected:
    void _filter(std::uint8_t* data, int length, int timestamp) override;

private:
    bool m_config = false;  // configuration headers are in the joined data
};

}  // namespace cvn::snedra
