// What the decoder component and the live view control take from and hand
// to their hosts about filters: property blocks out of VARIANTs, and the
// copy of the last metadata record a filter reported (kept until the host
// fetches it with GetMetaData, or until the live view's OnMetaData event).
// Records come from filters as (type, payload length, payload); the length
// a record claims is never trusted beyond the bytes it really has.
#pragma once

#include <cvnkit/platform/variant.h>
#include <cvnkit/platform/wintypes.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace cvn::vexal {

// A filter property block from a VARIANT (also by reference): empty and
// null no data, I2, I4, R4 and R8 their bytes, a byte array its elements;
// nullopt for any other type.
std::optional<std::vector<BYTE>> props_block(const VARIANT& props);

class MetaDataCopy {
public:
    // Keeps a copy of the record (replacing one not yet taken); records
    // shorter than their 8-byte head are ignored.
    void store(const void* record, int size);
    bool pending() const { return size_ > 0; }
    // The record's type (low 16 bits) and its payload: the claimed length's
    // low 16 bits, cut to what the record holds. Nothing is pending after.
    struct Taken {
        std::int16_t type;
        std::span<const BYTE> payload;
    };
    Taken take();
    void clear() { size_ = 0; }

private:
    std::vector<BYTE> buffer_;  // grows to the largest record seen
    std::size_t size_ = 0;      // 0: nothing pending
};

}  // namespace cvn::vexal
