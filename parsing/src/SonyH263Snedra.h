// Sony's H.263 over HTTP: each picture follows a part header that ends in
// "jpeg" CR LF CR LF and runs up to "--myboundary".
#pragma once

#include "MJPGSnedra.h"

namespace cvn::snedra {

class SonyH263Snedra final : public MJPGSnedra {
public:
    SonyH263Snedra() { m_hasFilter = true; }
    ~SonyH263Snedra() override { mt_destroy(); }
    int Initialize() override;
    int GetSampleFormat() override { return KLR_VF_H263; }

protected:
    void _filter(std::uint8_t* data, int length, int timestamp) override;
};

}  // namespace cvn::snedra
