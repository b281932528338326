// Why the live view control's last connection failed or broke, for a host
// in the same process: OnConnectionFailed and OnConnectionBroken say only
// that it happened. The host asks the control's IUnknown for
// ISorbinFailure (QueryInterface with IID_ISorbinFailure) and reads the
// value after the event: the cause (final or passing, connectfailure.h)
// and the address that failed, without credentials. It is C++ across the
// process's one C++ runtime, not an automation interface.
//
//   cvn::com::ComPtr<cvn::sorbin::ISorbinFailure> failure;
//   control->QueryInterface(cvn::sorbin::IID_ISorbinFailure, failure.put_void());
//   cvn::ConnectFailure f;
//   if (failure && failure->GetLastFailure(&f) == S_OK && cvn::is_final(f)) ...
//
// Threads: any; the control keeps the value under a lock.
#pragma once

#include <cvnkit/connectfailure.h>
#include <cvnkit/platform/dispatch.h>

namespace cvn::sorbin {

struct ISorbinFailure : IUnknown {
    static constexpr IID iid = cvn::com::guid("C37A5EB0-B79E-4C02-B95B-3BE52B5CC497");
    using base = IUnknown;
    // The failure of the last attempt since Play that failed or broke:
    // S_OK and *out set; S_FALSE (and *out empty) when none did; E_POINTER
    // for a null out.
    virtual HRESULT GetLastFailure(cvn::ConnectFailure* out) = 0;
};
inline constexpr IID IID_ISorbinFailure = ISorbinFailure::iid;

}  // namespace cvn::sorbin
