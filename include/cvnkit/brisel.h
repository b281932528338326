// The camera query component "Brisel.Brisel.1": runs camera command URLs
// (HTTP, or through a chain of relay hosts) synchronously or on a worker
// thread whose outcome fires _IBriselEvents on the creating thread.
#pragma once

#include <cvnkit/platform/com.h>
#include <cvnkit/platform/dispatch.h>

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

// _IBriselEvents: OnStateChange(I2 State), State 0: a request of Execute or
// ExecuteEx succeeded (GetResponse reads its reply); OnError(I4 Code, I4
// Info): it failed, Code as GetLastError's, Info the HTTP status (0 when the
// failure was none, -1 when the request did not start).
inline constexpr DISPID DISPID_ONSTATECHANGE = 1;
inline constexpr DISPID DISPID_ONERROR = 2;

}  // namespace cvn::brisel

struct IBrisel : IDispatch {
    static constexpr IID iid = cvn::com::guid("D1532122-2DC5-4A62-AC23-1C87B7F0FB39");
    using base = IDispatch;
    // Brand: the camera make (CAMBRANDENUM, default CB_NONE), which chooses
    // the back end that turns a command URL into the maker's protocol; a new
    // value takes effect at the next request.
    virtual HRESULT get_Brand(LONG* pVal) = 0;
    virtual HRESULT put_Brand(LONG newVal) = 0;
    // OpenURL: runs the command URL (http://USER:PASSWORD@CAMERA-ADDRESS/path?
    // name=value...) with a GET and waits for it; pResult: the reply as a
    // BSTR (RTPE_STRING) or bytes (RTPE_BYTEARRAY), empty when it failed
    // (GetLastError says why; the call itself returns S_OK).
    virtual HRESULT OpenURL(BSTR pURL, LONG pFormat, VARIANT* pResult) = 0;
    // Execute: the same on a worker thread; returns at once, and the outcome
    // fires OnStateChange(0) or OnError on the creating thread. A new Execute
    // supersedes one still running.
    virtual HRESULT Execute(BSTR pURL) = 0;
    // GetResponse: the reply of the last request that succeeded, in pFormat
    // (S_FALSE before any request).
    virtual HRESULT GetResponse(LONG pFormat, VARIANT* pResult) = 0;
    // Cancel: aborts a running request (its OnError still fires) and waits
    // up to 5 s for the worker thread.
    virtual HRESULT Cancel() = 0;
    // _FireEvent_...: fire the events to the connected sinks (for the
    // component itself; a host has no need of them).
    virtual HRESULT _FireEvent_OnStateChange(SHORT State) = 0;
    virtual HRESULT _FireEvent_OnError(LONG Code, LONG Info) = 0;
    // KeepAliveMode: keep the connection to the camera for the next request
    // (default FALSE); a new Execute then lets the running one finish.
    virtual HRESULT get_KeepAliveMode(VARIANT_BOOL* pVal) = 0;
    virtual HRESULT put_KeepAliveMode(VARIANT_BOOL newVal) = 0;
    // NetworkTimeout: milliseconds a request may take to connect and to be
    // answered (default 10000).
    virtual HRESULT get_NetworkTimeout(LONG* pVal) = 0;
    virtual HRESULT put_NetworkTimeout(LONG newVal) = 0;
    // Dispatcher: relay hosts separated by '|' that requests go through
    // (empty: straight to the camera); taken when the back end is made anew.
    virtual HRESULT get_Dispatcher(BSTR* pVal) = 0;
    virtual HRESULT put_Dispatcher(BSTR newVal) = 0;
    // GetLastError: of the last OpenURL or OpenURLEx: Code 0 on success, -1
    // with the HTTP status in Info, or an Internet error number (12002 time-
    // out, 12007 host not found, 12029 cannot connect, 12030 connection
    // broken) or a back end's own code.
    virtual HRESULT GetLastError(LONG* Code, LONG* Info) = 0;
    // HTTPProxy: proxy (host:port) for the requests (empty: none).
    virtual HRESULT get_HTTPProxy(BSTR* pVal) = 0;
    virtual HRESULT put_HTTPProxy(BSTR newVal) = 0;
    // ContentLength: the Content-Length of the last reply (0 without one).
    virtual HRESULT ContentLength(LONG* pVal) = 0;
    // ResponseLength: the reply's bytes read so far (progress of a request
    // running on the worker thread).
    virtual HRESULT ResponseLength(LONG* pVal) = 0;
    // OpenURLEx: OpenURL with an HTTPMETHOD and a body (a BSTR, or bytes;
    // anything else sends none).
    virtual HRESULT OpenURLEx(BSTR pURL, LONG pMethod, VARIANT pData, LONG pFormat, VARIANT* pResult) = 0;
    // ExecuteEx: Execute with a method and a body, as OpenURLEx.
    virtual HRESULT ExecuteEx(BSTR pURL, LONG pMethod, VARIANT pData) = 0;
};

struct _IBriselEvents : IDispatch {
    static constexpr IID iid = cvn::brisel::DIID__IBriselEvents;
    using base = IDispatch;
};
