/*
 * Creates, copies, locks and indexes one-dimensional arrays of fixed-size plain values behind the
 * SAFEARRAY functions. SafeArrayCreate makes two allocations, a Block with the descriptor and a
 * zeroed data buffer, and hands out a pointer to the descriptor inside the block; SafeArrayDestroy
 * steps back from that pointer to free both. The lock count is the shared state: it is changed
 * atomically, and destruction is refused while it isn't zero, so a successful SafeArrayAccessData
 * must be paired with SafeArrayUnaccessData. Element reads and writes check the index but take no
 * lock.
 */
#include <cvnkit/platform/variant.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

// The element type sits in front of the descriptor, where Windows keeps it
// for arrays made with FADF_HAVEVARTYPE.
struct Block {
    std::uint32_t vt;
    std::uint32_t reserved;
    SAFEARRAY sa;
};

// Just under 2 GiB, so a size that passes this limit also fits the ULONG element count
// make_byte_array narrows it to.
constexpr std::size_t kMaxDataBytes = 0x7FFFFFF0u;

// Zero marks a type that can't be stored. BSTR, interface and VARIANT elements end there, and
// SafeArrayCopy and SafeArrayDestroy depend on it: they move and free raw bytes with no work per
// element.
ULONG element_size(VARTYPE vt) {
    switch (vt) {
    case VT_I1:
    case VT_UI1:
        return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
        return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_ERROR:
        return 4;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
        return 8;
    default:
        return 0;
    }
}

// Holds only for descriptors that SafeArrayCreate embedded in a Block; for another one it would
// point at foreign memory.
Block* block_of(SAFEARRAY* psa) {
    return reinterpret_cast<Block*>(reinterpret_cast<unsigned char*>(psa) - offsetof(Block, sa));
}

std::atomic_ref<ULONG> locks(SAFEARRAY* psa) { return std::atomic_ref<ULONG>(psa->cLocks); }

// The subtraction is done in 64 bits because two LONGs can lie further apart than a LONG can hold.
// With lower bound 5 and 3 elements, index 7 gives offset 2 and passes, 8 gives 3 and 4 gives -1,
// both refused.
bool index_ok(SAFEARRAY* psa, LONG index) {
    const auto& b = psa->rgsabound[0];
    std::int64_t offset = static_cast<std::int64_t>(index) - b.lLbound;
    return offset >= 0 && offset < static_cast<std::int64_t>(b.cElements);
}

}  // namespace

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT dims, const SAFEARRAYBOUND* bounds) {
    ULONG size = element_size(vt);
    if (size == 0 || dims != 1 || !bounds) return nullptr;
    const SAFEARRAYBOUND b = bounds[0];
    // The last index must fit a LONG: lower bound 2147483647 is accepted with one element and
    // refused with two.
    if (static_cast<std::int64_t>(b.lLbound) + b.cElements - 1 > std::numeric_limits<LONG>::max()) return nullptr;
    const std::uint64_t bytes = static_cast<std::uint64_t>(b.cElements) * size;
    if (bytes > kMaxDataBytes) return nullptr;
    auto* block = static_cast<Block*>(std::calloc(1, sizeof(Block)));
    if (!block) return nullptr;
    // An empty array still gets one byte, so a null result here means failure and pvData is never
    // null.
    void* data = std::calloc(bytes ? bytes : 1, 1);
    if (!data) {
        std::free(block);
        return nullptr;
    }
    block->vt = vt;
    SAFEARRAY* psa = &block->sa;
    psa->cDims = 1;
    psa->fFeatures = FADF_HAVEVARTYPE;
    psa->cbElements = size;
    psa->cLocks = 0;
    psa->pvData = data;
    psa->rgsabound[0] = b;
    return psa;
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lbound, ULONG elements) {
    SAFEARRAYBOUND b{elements, lbound};
    return SafeArrayCreate(vt, 1, &b);
}

HRESULT SafeArrayDestroy(SAFEARRAY* psa) {
    if (!psa) return S_OK;
    // The check comes before either free, so a locked array is left whole. VariantClear passes
    // this code on and keeps its variant.
    if (locks(psa).load() != 0) return DISP_E_ARRAYISLOCKED;
    std::free(psa->pvData);
    std::free(block_of(psa));
    return S_OK;
}

HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* vt) {
    if (!psa || !vt) return E_INVALIDARG;
    // Without the flag there is no type in front of the descriptor to read.
    if (!(psa->fFeatures & FADF_HAVEVARTYPE)) return E_INVALIDARG;
    *vt = static_cast<VARTYPE>(block_of(psa)->vt);
    return S_OK;
}

HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    if (!psa) return S_OK;
    VARTYPE vt;
    HRESULT hr = SafeArrayGetVartype(psa, &vt);
    if (FAILED(hr)) return hr;
    // The copy starts with a lock count of zero, even when the source is locked.
    SAFEARRAY* copy = SafeArrayCreate(vt, psa->cDims, psa->rgsabound);
    if (!copy) return E_OUTOFMEMORY;
    std::memcpy(copy->pvData, psa->pvData, static_cast<std::size_t>(psa->rgsabound[0].cElements) * psa->cbElements);
    *out = copy;
    return S_OK;
}

UINT SafeArrayGetDim(SAFEARRAY* psa) { return psa ? psa->cDims : 0; }
UINT SafeArrayGetElemsize(SAFEARRAY* psa) { return psa ? psa->cbElements : 0; }

HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT dim, LONG* lbound) {
    if (!psa || !lbound) return E_INVALIDARG;
    // Dimensions count from 1. Arrays made here have one, so the bound at index 0 is the right
    // one.
    if (dim < 1 || dim > psa->cDims) return DISP_E_BADINDEX;
    *lbound = psa->rgsabound[0].lLbound;
    return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT dim, LONG* ubound) {
    if (!psa || !ubound) return E_INVALIDARG;
    if (dim < 1 || dim > psa->cDims) return DISP_E_BADINDEX;
    const auto& b = psa->rgsabound[0];
    // An empty array answers lbound - 1, as on Windows.
    *ubound = static_cast<LONG>(static_cast<std::int64_t>(b.lLbound) + b.cElements - 1);
    return S_OK;
}

HRESULT SafeArrayLock(SAFEARRAY* psa) {
    if (!psa) return E_INVALIDARG;
    ULONG now = locks(psa).load();
    do {
        // A failed exchange reloads now, so the limit is tested again on each round before the
        // count goes up.
        if (now >= 0xFFFF) return E_UNEXPECTED;
    } while (!locks(psa).compare_exchange_weak(now, now + 1));
    return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY* psa) {
    if (!psa) return E_INVALIDARG;
    ULONG now = locks(psa).load();
    do {
        // Refusing at zero keeps an unmatched unlock from wrapping the count to a huge value that
        // would block destruction.
        if (now == 0) return E_UNEXPECTED;
    } while (!locks(psa).compare_exchange_weak(now, now - 1));
    return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** data) {
    if (!psa || !data) return E_INVALIDARG;
    HRESULT hr = SafeArrayLock(psa);
    if (FAILED(hr)) return hr;
    *data = psa->pvData;
    return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* psa) { return SafeArrayUnlock(psa); }

HRESULT SafeArrayGetElement(SAFEARRAY* psa, const LONG* indices, void* value) {
    if (!psa || !indices || !value) return E_INVALIDARG;
    if (!index_ok(psa, indices[0])) return DISP_E_BADINDEX;
    // Turns the caller's index into a zero-based one: with lower bound 1 and 4-byte elements,
    // index 3 becomes 2 and the copy starts at byte 8.
    std::size_t at = static_cast<std::size_t>(static_cast<std::int64_t>(indices[0]) - psa->rgsabound[0].lLbound);
    std::memcpy(value, static_cast<unsigned char*>(psa->pvData) + at * psa->cbElements, psa->cbElements);
    return S_OK;
}

HRESULT SafeArrayPutElement(SAFEARRAY* psa, const LONG* indices, const void* value) {
    if (!psa || !indices || !value) return E_INVALIDARG;
    if (!index_ok(psa, indices[0])) return DISP_E_BADINDEX;
    std::size_t at = static_cast<std::size_t>(static_cast<std::int64_t>(indices[0]) - psa->rgsabound[0].lLbound);
    std::memcpy(static_cast<unsigned char*>(psa->pvData) + at * psa->cbElements, value, psa->cbElements);
    return S_OK;
}

namespace cvn::com {

SAFEARRAY* make_byte_array(const void* data, std::size_t size, LONG lbound) {
    // Tested before the cast to ULONG below, which would cut off the high bits of a larger size.
    if (size > kMaxDataBytes) return nullptr;
    SAFEARRAY* psa = SafeArrayCreateVector(VT_UI1, lbound, static_cast<ULONG>(size));
    // With null data the array keeps the requested size and stays filled with zeros.
    if (psa && size && data) std::memcpy(psa->pvData, data, size);
    return psa;
}

}  // namespace cvn::com
