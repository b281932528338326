// Sony's H.264 byte stream: pieces from one 00 00 00 01 to the next,
// joined so that parameter sets and SEI travel with the slice after them.
#pragma once

#include "MJPGSnedra.h"

namespace cvn::snedra {

class SonyH264BSSnedra final : public MJPGSnedra {
public:
    SonyH264BSSnedra() { m_hasFilter = true; }
    ~SonyH264BSSnedra() override { mt_destroy(); }
    int Initialize() override;
    int GetSampleFormat() override { return KLR_VF_H264; }

protected:
    void _filter(std::uint8_t* data, int length, int timestamp) override;

private:
    bool m_seenOther = false;  // a piece other than a P slice has come
};

}  // namespace cvn::snedra
