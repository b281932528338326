// CDataObj: what the host of the live view control reads a drag's data
// through. It wraps the platform's IDataObject of the drag in progress
// (none outside a drag).
#pragma once

#include <cvnkit/platform/dispatch.h>
#include <cvnkit/platform/dragdrop.h>

#include <cvnkit/sorbin.h>

namespace cvn::sorbin {

class CDataObj : public cvn::com::DispatchImpl<CDataObj, IDataObj>, public cvn::com::ClassInfoImpl<CDataObj> {
public:
    using interfaces = cvn::com::Interfaces<IDataObj, IProvideClassInfo2, cvn::com::IDispatchTables>;
    static const cvn::com::DispatchTable& dispatch_table();

    void Take(IDataObject* data) { m_data = data; }
    void Forget() { m_data.reset(); }

    HRESULT Clear() override;
    HRESULT GetData(SHORT sFormat, VARIANT* pvData) override;
    HRESULT GetFormat(SHORT sFormat, VARIANT_BOOL* pbFormatSupported) override;
    HRESULT SetData(VARIANT vValue, VARIANT vFormat) override;

private:
    cvn::com::ComPtr<IDataObject> m_data;
};

}  // namespace cvn::sorbin
