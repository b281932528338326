// The camera query component "Brisel.Brisel.1": runs camera command URLs
// (HTTP, or through a chain of relay hosts) synchronously or on a worker
// thread whose outcome fires _IBriselEvents on the creating thread.
#pragma once

#include <platform/com.h>
#include <platform/dispatch.h>

namespace cvn::brisel {

inline constexpr CLSID CLSID_Brisel = cvn::com::guid("5C88B8E8-C3BE-4B4C-9641-D5C2BE703E37");
inline constexpr IID DIID__IBriselEvents = cvn::com::guid("6E5D9FF0-91CB-4358-B813-3FB446CF8C5C");
inline constexpr GUID LIBID_Brisel = cvn::com::guid("D290C174-D5EA-4F9E-96AF-DF6292CB3D22");

enum CAMBRANDENUM : LONG {
    CB_NONE = 0,
    CB_AXIS = 1,
    CB_SONY = 2,
    CB_PANASONIC = 3,
    CB_BOSCH = 4,
    CB_CANON = 5,
    CB_MOBOTIX = 6,
    CB_PELCO = 7,
    CB_EQUITEL = 8,
    CB_CISCO = 9,
    CB_HONEYWELL = 10,
    CB_DLINK = 11,
    CB_ARECONT = 12,
    CB_PLANET = 13,
    CB_SAMSUNG = 14,
    CB_HIKVISION = 15,
    CB_ONVIF = 16,
    CB_ZTE = 17,
    CB_BASICAUTH = 18,
};
enum HTTPMETHOD : LONG { HTTP_GET = 0, HTTP_PUT = 1, HTTP_POST = 2, HTTP_DELETE = 3 };
enum RETURNTYPES : LONG { RTPE_STRING = 0, RTPE_BYTEARRAY = 1 };

inline constexpr DISPID DISPID_ONSTATECHANGE = 1;
inline constexpr DISPID DISPID_ONERROR = 2;

}  // namespace cvn::brisel

struct IBrisel : IDispatch {
    static constexpr IID iid = cvn::com::guid("D1532122-2DC5-4A62-AC23-1C87B7F0FB39");
    using base = IDispatch;
    virtual HRESULT get_Brand(LONG* pVal) = 0;
    virtual HRESULT put_Brand(LONG newVal) = 0;
    virtual HRESULT OpenURL(BSTR pURL, LONG pFormat, VARIANT* pResult) = 0;
    virtual HRESULT Execute(BSTR pURL) = 0;
    virtual HRESULT GetResponse(LONG pFormat, VARIANT* pResult) = 0;
    virtual HRESULT Cancel() = 0;
    virtual HRESULT _FireEvent_OnStateChange(SHORT State) = 0;
    virtual HRESULT _FireEvent_OnError(LONG Code, LONG Info) = 0;
    virtual HRESULT get_KeepAliveMode(VARIANT_BOOL* pVal) = 0;
    virtual HRESULT put_KeepAliveMode(VARIANT_BOOL newVal) = 0;
    virtual HRESULT get_NetworkTimeout(LONG* pVal) = 0;
    virtual HRESULT put_NetworkTimeout(LONG newVal) = 0;
    virtual HRESULT get_Dispatcher(BSTR* pVal) = 0;
    virtual HRESULT put_Dispatcher(BSTR newVal) = 0;
    virtual HRESULT GetLastError(LONG* Code, LONG* Info) = 0;
    virtual HRESULT get_HTTPProxy(BSTR* pVal) = 0;
    virtual HRESULT put_HTTPProxy(BSTR newVal) = 0;
    virtual HRESULT ContentLength(LONG* pVal) = 0;
    virtual HRESULT ResponseLength(LONG* pVal) = 0;
    virtual HRESULT OpenURLEx(BSTR pURL, LONG pMethod, VARIANT pData, LONG pFormat, VARIANT* pResult) = 0;
    virtual HRESULT ExecuteEx(BSTR pURL, LONG pMethod, VARIANT pData) = 0;
};

struct _IBriselEvents : IDispatch {
    static constexpr IID iid = cvn::brisel::DIID__IBriselEvents;
    using base = IDispatch;
};
