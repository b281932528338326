/*
 * Lets a host read dragged data through late-bound calls, by asking the wrapped m_data for a
 * memory block and converting it to a string or byte array. Data that is absent or refused gives
 * an empty variant with S_OK, so only a null result pointer is an error.
 */
#include "CDataObj.h"

#include <cstring>

#include <cvnkit/platform/bstr.h>
#include <cvnkit/platform/variant.h>

namespace cvn::sorbin {

using namespace cvn::com;

namespace {

// Every query: the format, no target device, the content, all pages, a
// memory block.
FORMATETC format_of(SHORT format) {
    // The cast restores registered formats: 0xC001 arrives as -16383 and becomes 0xC001 again.
    return FORMATETC{static_cast<CLIPFORMAT>(format), nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
}

}  // namespace

const DispatchTable& CDataObj::dispatch_table() {
    using D = Disp<CDataObj>;
    static constexpr Member members[] = {
        D::method<&CDataObj::Clear>(1, "Clear"),
        D::retval_method<&CDataObj::GetData>(2, "GetData", "sFormat,pvData"),
        D::retval_method<&CDataObj::GetFormat>(3, "GetFormat", "sFormat,pbFormatSupported"),
        D::method<&CDataObj::SetData>(4, "SetData", "vValue,vFormat"),
    };
    static const DispatchTable table{IID_IDataObj, members};
    return table;
}

HRESULT CDataObj::Clear() { return S_OK; }

HRESULT CDataObj::GetData(SHORT sFormat, VARIANT* pvData) {
    if (!pvData) return E_POINTER;
    // Initialised rather than cleared, because an out parameter may hold garbage on entry.
    VariantInit(pvData);
    if (!m_data) return S_OK;
    FORMATETC format = format_of(sFormat);
    STGMEDIUM medium{};
    if (FAILED(m_data->GetData(&format, &medium))) return S_OK;
    const void* block = GlobalLock(medium.hGlobal);
    const std::size_t size = GlobalSize(medium.hGlobal);
    if (block) {
        if (sFormat == CF_TEXT) {
            // The text ends at its NUL, or with the block when a source
            // left the NUL out.
            const auto* text = static_cast<const char*>(block);
            const std::size_t length = strnlen(text, size);
            pvData->vt = VT_BSTR;
            pvData->bstrVal = bstr_from_utf8(std::string_view(text, length));
            // A failed string allocation is reported as no data, not as a null string.
            if (!pvData->bstrVal) pvData->vt = VT_EMPTY;
        } else {
            Variant bytes = Variant::bytes(block, size, 1);
            *pvData = bytes;
            // The plain copy above shares the array with pvData, so this one gives it up;
            // otherwise its destructor would free the caller's array.
            static_cast<VARIANT&>(bytes).vt = VT_EMPTY;
        }
        GlobalUnlock(medium.hGlobal);
    }
    // Runs even when the lock failed, since the medium was still handed over.
    ReleaseStgMedium(&medium);
    return S_OK;
}

HRESULT CDataObj::GetFormat(SHORT sFormat, VARIANT_BOOL* pbFormatSupported) {
    if (!pbFormatSupported) return E_POINTER;
    FORMATETC format = format_of(sFormat);
    *pbFormatSupported = m_data && m_data->QueryGetData(&format) == S_OK ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

HRESULT CDataObj::SetData(VARIANT, VARIANT) { return S_OK; }

}  // namespace cvn::sorbin
