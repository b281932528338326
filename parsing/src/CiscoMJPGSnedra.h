// Multipart JPEG of Cisco cameras: each picture carries 48-byte blocks that
// begin with "MJPG" (vendor data in the entropy-coded bytes, which a JPEG
// decoder must not see); they are cut out before delivery.
#pragma once

#include "MJPGSnedra.h"

namespace cvn::snedra {

class CiscoMJPGSnedra final : public MJPGSnedra {
public:
    static constexpr int kBlockBytes = 48;
    CiscoMJPGSnedra() { m_hasFilter = true; }
    ~CiscoMJPGSnedra() override { mt_destroy(); }
    // Removes every whole block in place; the new length.
    static int remove_blocks(std::uint8_t* data, int length);

protected:
    void _filter(std::uint8_t* data, int length, int timestamp) override;
};

}  // namespace cvn::snedra
