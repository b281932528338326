// CBrisel: the camera query object. Keeps one back end (made by brand, or the
// relay back end when a chain of relay hosts is set); requests run on the
// caller's thread or on one worker thread at a time, whose completion is
// posted to the object's hidden window and fired there as an event.
#pragma once

#include <cvnkit/brisel.h>

#include "Camera.h"

#include <cvnkit/platform/connpoint.h>
#include <cvnkit/platform/dispatch.h>
#include <cvnkit/platform/event.h>
#include <cvnkit/platform/msgwindow.h>
#include <cvnkit/platform/thread.h>

#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

namespace cvn::brisel {

class CBrisel : public cvn::com::DispatchImpl<CBrisel, IBrisel>,
                public cvn::com::ConnectionPointContainerImpl<CBrisel>,
                public cvn::com::ClassInfoImpl<CBrisel>,
                public cvn::com::SupportErrorInfoImpl<CBrisel> {
public:
    using interfaces = cvn::com::Interfaces<IBrisel, IConnectionPointContainer, IProvideClassInfo2,
                                            ISupportErrorInfo, cvn::com::IDispatchTables>;
    // Posted by the worker: wParam its result, lParam the kept HTTP status.
    static constexpr UINT kMsgDone = 2002;

    CBrisel();
    ~CBrisel();
    void final_release();

    static const cvn::com::DispatchTable& dispatch_table();
    static const cvn::com::DispatchTable& event_table();
    std::span<cvn::com::ConnectionPoint* const> connection_points() { return points_; }

    HRESULT get_Brand(LONG* pVal) override;
    HRESULT put_Brand(LONG newVal) override;
    HRESULT OpenURL(BSTR pURL, LONG pFormat, VARIANT* pResult) override;
    HRESULT Execute(BSTR pURL) override;
    HRESULT GetResponse(LONG pFormat, VARIANT* pResult) override;
    HRESULT Cancel() override;
    HRESULT _FireEvent_OnStateChange(SHORT State) override;
    HRESULT _FireEvent_OnError(LONG Code, LONG Info) override;
    HRESULT get_KeepAliveMode(VARIANT_BOOL* pVal) override;
    HRESULT put_KeepAliveMode(VARIANT_BOOL newVal) override;
    HRESULT get_NetworkTimeout(LONG* pVal) override;
    HRESULT put_NetworkTimeout(LONG newVal) override;
    HRESULT get_Dispatcher(BSTR* pVal) override;
    HRESULT put_Dispatcher(BSTR newVal) override;
    HRESULT GetLastError(LONG* Code, LONG* Info) override;
    HRESULT get_HTTPProxy(BSTR* pVal) override;
    HRESULT put_HTTPProxy(BSTR newVal) override;
    HRESULT ContentLength(LONG* pVal) override;
    HRESULT ResponseLength(LONG* pVal) override;
    HRESULT OpenURLEx(BSTR pURL, LONG pMethod, VARIANT pData, LONG pFormat, VARIANT* pResult) override;
    HRESULT ExecuteEx(BSTR pURL, LONG pMethod, VARIANT pData) override;

    // Where a worker posts its completion; cleared at the object's last
    // release, so a worker that ends while it is joined there drops its
    // completion.
    struct Link {
        std::mutex mutex;
        platform::HWND hwnd = 0;
    };
    // One worker's request: it owns the back end it runs on (shared with the
    // object) and its own copies of URL and body.
    struct Job {
        std::shared_ptr<CCamera> camera;
        std::shared_ptr<Link> link;
        std::string url;
        std::string body;
        int method = 0;
        platform::Event done{true, false};
    };

private:
    platform::LRESULT window_proc(UINT message, platform::WPARAM wParam, platform::LPARAM lParam);
    bool needs_new_camera() const;
    int CreateCamera();
    void prepare_camera();
    void reply_into(LONG format, VARIANT* result);
    void WaitForRequest();
    void fire_error(LONG code, LONG info);

    LONG m_brand = 0;
    LONG m_liveBrand = -1;
    std::shared_ptr<CCamera> m_camera;
    std::shared_ptr<Job> m_job;
    VARIANT_BOOL m_keepAlive = VARIANT_FALSE;
    LONG m_timeout = 10000;
    bool m_cancelling = false;
    cvn::com::Bstr m_dispatcher{""};
    LONG m_lastResult = 0;
    LONG m_lastStatus = 0;
    bool m_relay = false;
    cvn::com::Bstr m_proxy{""};
    std::shared_ptr<Link> m_link = std::make_shared<Link>();
    cvn::com::ConnectionPoint events_{this, DIID__IBriselEvents};
    cvn::com::ConnectionPoint notify_{this, IID_IPropertyNotifySink};
    cvn::com::ConnectionPoint* points_[2] = {&events_, &notify_};
    std::optional<platform::MessageWindow> window_;
    // The worker threads not yet joined: the running one and any that outlived
    // their cancel. Last, so that they are joined before any member goes.
    std::list<platform::Thread> m_workers;
};

}  // namespace cvn::brisel
