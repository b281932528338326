/*
 * Implements the COM object through which a host sends commands to cameras of several brands. The
 * brand and the dispatcher text decide which back end is created, and it is kept until one of
 * those choices changes. OpenURLEx runs a request on the caller's thread and returns the reply;
 * ExecuteEx hands it to a worker, which posts its result to a hidden window so that the event
 * fires on the window's thread. Worker and object share the back end and the window link by shared
 * pointers, so a slow worker can outlast a change of back end.
 */
#include "CBrisel.h"

#include "Bosch.h"
#include "Canon.h"
#include "Cisco.h"
#include "COnvif.h"
#include "Dispatcher.h"
#include "Equitel.h"
#include "Hikvision.h"
#include "Honeywell.h"
#include "Pelco.h"
#include "ZTE.h"

#include <cvnkit/platform/trace.h>

#include <atomic>

#include <cstdlib>
#include <cstring>

namespace cvn::brisel {

using namespace cvn::com;
using namespace cvn::platform;

namespace {

// Limits how long Cancel and WaitForRequest wait for the worker. In Cancel it comes after the back
// end's own cancel: with the Bosch back end, up to about 4 seconds there and 5 here.
constexpr int kWorkerWaitMs = 5000;
// A small reservation; the platform thread enlarges it for
// sanitizer builds.
constexpr std::size_t kWorkerStack = 0x20000;

// Set only through the test build's seam below.
std::atomic<bool> g_refuse_workers{false};

// The length comes from the BSTR itself, so embedded NULs survive the conversion; null gives an
// empty string.
std::string ansi(BSTR s) { return s ? utf8_from_bstr(s, SysStringLen(s)) : std::string(); }

// Body of a request from its VARIANT: a string's text, a byte array's bytes,
// nothing for any other type. False when the array's bounds cannot be read.
bool body_of(const VARIANT& v, std::string& body) {
    body.clear();
    if (v.vt == VT_BSTR) {
        body = ansi(v.bstrVal);
        // Cuts text at its first NUL. "ab", NUL, "cd" becomes two bytes as a string, whereas a
        // byte array with the same content keeps all five.
        body.resize(std::strlen(body.c_str()));
    } else if (v.vt == (VT_ARRAY | VT_UI1)) {
        ByteArrayView bytes(v);
        if (!bytes.valid()) return false;
        body.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    return true;
}

// Runs on the worker thread and touches nothing but the job, whose shared pointers keep the back
// end and the link alive even after the object has replaced its camera.
void run_job(const std::shared_ptr<CBrisel::Job>& job) {
    const int result = job->camera->OpenURL(job->url.c_str(), job->method, job->body.empty() ? nullptr : job->body.data(),
                                            static_cast<int>(job->body.size()));
    if (result != 0) LogFailedCommand(job->url.c_str(), result, job->camera->m_status.load());
    {
        // Held across both the test and the post, so final_release cannot clear the handle in
        // between and destroy the window.
        std::lock_guard<std::mutex> lock(job->link->mutex);
        if (job->link->hwnd)
            PostMessage(job->link->hwnd, CBrisel::kMsgDone, static_cast<WPARAM>(static_cast<std::uint32_t>(result)),
                        job->camera->m_status.load());
        else
            trace("Brisel: request ended after its object was released; completion dropped\n");
    }
    // Set last: whoever has waited for it knows that the completion message was already posted or
    // dropped.
    job->done.set();
}

}  // namespace

const DispatchTable& CBrisel::dispatch_table() {
    using D = Disp<CBrisel>;
    // The numbers are the dispatch ids that late-bound callers use, so existing ones must stay as
    // they are. The getter and setter of a property share one id.
    static constexpr Member members[] = {
        D::propget<&CBrisel::get_Brand>(1, "Brand"),
        D::propput<&CBrisel::put_Brand>(1, "Brand"),
        D::retval_method<&CBrisel::OpenURL>(2, "OpenURL", "pURL,pFormat,pResult"),
        D::method<&CBrisel::Execute>(3, "Execute", "pURL"),
        D::retval_method<&CBrisel::GetResponse>(4, "GetResponse", "pFormat,pResult"),
        D::method<&CBrisel::Cancel>(5, "Cancel"),
        D::method<&CBrisel::_FireEvent_OnStateChange>(6, "_FireEvent_OnStateChange", "State"),
        D::method<&CBrisel::_FireEvent_OnError>(7, "_FireEvent_OnError", "Code,Info"),
        D::propget<&CBrisel::get_KeepAliveMode>(8, "KeepAliveMode"),
        D::propput<&CBrisel::put_KeepAliveMode>(8, "KeepAliveMode"),
        D::propget<&CBrisel::get_NetworkTimeout>(9, "NetworkTimeout"),
        D::propput<&CBrisel::put_NetworkTimeout>(9, "NetworkTimeout"),
        D::propget<&CBrisel::get_Dispatcher>(10, "Dispatcher"),
        D::propput<&CBrisel::put_Dispatcher>(10, "Dispatcher"),
        D::method<&CBrisel::GetLastError>(11, "GetLastError", "Code,Info"),
        D::propget<&CBrisel::get_HTTPProxy>(12, "HTTPProxy"),
        D::propput<&CBrisel::put_HTTPProxy>(12, "HTTPProxy"),
        D::retval_method<&CBrisel::ContentLength>(13, "ContentLength", "pVal"),
        D::retval_method<&CBrisel::ResponseLength>(14, "ResponseLength", "pVal"),
        D::retval_method<&CBrisel::OpenURLEx>(15, "OpenURLEx", "pURL,pMethod,pData,pFormat,pResult"),
        D::method<&CBrisel::ExecuteEx>(16, "ExecuteEx", "pURL,pMethod,pData"),
    };
    static const DispatchTable table{IBrisel::iid, members, {.named_args = true, .deref_variants = true}};
    return table;
}

const DispatchTable& CBrisel::event_table() {
    static constexpr Member members[] = {
        event<VT_I2>(DISPID_ONSTATECHANGE, "OnStateChange", "State"),
        event<VT_I4, VT_I4>(DISPID_ONERROR, "OnError", "Code,Info"),
    };
    static const DispatchTable table{DIID__IBriselEvents, members};
    return table;
}

CBrisel::CBrisel() {
    // The window procedure runs on the thread that created the window, which brings completions
    // from workers back to the object's own thread.
    window_.emplace([this](HWND, UINT message, WPARAM wParam, LPARAM lParam) {
        return window_proc(message, wParam, lParam);
    });
    m_link->hwnd = window_->hwnd();
}

CBrisel::~CBrisel() = default;

// The object's last release ends its workers before anything they use goes:
// the component's module count (held by the object) then also covers them,
// so the library is never unloaded under a running worker.
void CBrisel::final_release() {
    // The order matters: cancel first so that workers can end, then clear the handle so that none
    // posts any more, then join, and only then destroy the window and the back end.
    Cancel();
    {
        std::lock_guard<std::mutex> lock(m_link->mutex);
        m_link->hwnd = 0;
    }
    // This join has no time limit, unlike the wait in Cancel. It also covers workers from earlier
    // requests that outlived their cancel.
    for (auto& worker : m_workers) {
        if (!worker.finished()) trace("Brisel: waiting for a worker its cancel did not end\n");
        worker.join();
    }
    m_workers.clear();
    window_.reset();
    m_job.reset();
    m_camera.reset();
}

LRESULT CBrisel::window_proc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kMsgDone) {
        // Undoes the cast made by run_job: a result of -1 travels as 0xFFFFFFFF and becomes -1
        // again here, also where WPARAM is 64 bits wide.
        const LONG code = static_cast<LONG>(static_cast<std::uint32_t>(wParam));
        if (code == 0)
            events_.fire(DISPID_ONSTATECHANGE, {Variant(SHORT(0))});
        else
            fire_error(code, static_cast<LONG>(lParam));
    }
    return 0;
}

void CBrisel::fire_error(LONG code, LONG info) { events_.fire(DISPID_ONERROR, {Variant(code), Variant(info)}); }

// Compares with what the live back end was made for. Setting or clearing the dispatcher calls for
// a new one, but changing one chain to another does not: prepare_camera passes the new text on.
bool CBrisel::needs_new_camera() const {
    return !m_camera || m_brand != m_liveBrand || (m_dispatcher.length() > 0) != m_relay;
}

int CBrisel::CreateCamera() {
    if (m_camera) {
        // Refuses a call that arrives while a Cancel is in progress, which would otherwise lose
        // the back end being cancelled.
        if (m_cancelling) return -1;
        Cancel();
        m_camera.reset();  // a worker still running keeps its own share
    }
    // A dispatcher takes precedence over the brand: the relay back end is used and is told the
    // brand.
    const bool relay = m_dispatcher.length() > 0;
    if (relay) {
        auto d = std::make_shared<CDispatcher>();
        d->SetBrand(m_brand);
        d->SetChain(ansi(m_dispatcher).substr(0, 1023));
        m_camera = d;
    } else if (m_brand == CB_BOSCH) {
        m_camera = std::make_shared<CBosch>();
    } else if (m_brand == CB_EQUITEL) {
        m_camera = std::make_shared<CEquitel>();
    } else if (m_brand == CB_HONEYWELL) {
        m_camera = std::make_shared<CHoneywell>();
    } else if (m_brand == CB_CANON) {
        m_camera = std::make_shared<CCanon>();
    } else if (m_brand == CB_CISCO) {
        m_camera = std::make_shared<CCisco>();
    } else if (m_brand == CB_ONVIF) {
        m_camera = std::make_shared<COnvif>();
    } else if (m_brand == CB_ZTE) {
        m_camera = std::make_shared<CZTE>();
    } else if (m_brand == CB_PELCO) {
        m_camera = std::make_shared<CPelco>();
    } else if (m_brand == CB_HIKVISION) {
        m_camera = std::make_shared<CHikvision>();
    } else {
        // Unlisted brands end up here as well, so m_camera is set whenever this function returns
        // 0.
        m_camera = std::make_shared<CNone>(m_brand == CB_BASICAUTH);
    }
    // Remembered for needs_new_camera; put_Brand alone changes nothing on the live back end until
    // the next request.
    m_liveBrand = m_brand;
    m_relay = relay;
    m_camera->m_keepAlive = m_keepAlive ? 1 : 0;
    m_camera->m_timeout = m_timeout;
    return 0;
}

// Before every request: the proxy and, for the relay back end, the chain
// as the host has it now.
void CBrisel::prepare_camera() {
    // A null text is skipped, but an empty one set by the host is still passed on.
    if (m_proxy.get()) m_camera->SetProxy(ansi(m_proxy).c_str());
    if (m_relay)
        if (auto* d = dynamic_cast<CDispatcher*>(m_camera.get())) d->SetChain(ansi(m_dispatcher).substr(0, 1023));
}

// Leaves the result untouched for a format that is neither string nor byte array, so callers must
// clear it beforehand.
void CBrisel::reply_into(LONG format, VARIANT* result) {
    m_camera->with_reply([&](const std::string& reply) {
        if (format == RTPE_STRING) {
            // The string form ends at the first NUL of the reply. Binary replies such as snapshots
            // need the byte array form, which uses the full size.
            Variant v(std::string_view(reply.c_str()));
            *result = v;
            // The plain copy above shares the string with v. Marking v empty hands ownership to
            // the result; otherwise the destructor of v would free what the caller now holds.
            static_cast<VARIANT&>(v).vt = VT_EMPTY;
        } else if (format == RTPE_BYTEARRAY) {
            Variant v = Variant::bytes(reply.data(), reply.size());
            *result = v;
            static_cast<VARIANT&>(v).vt = VT_EMPTY;
        }
    });
}

HRESULT CBrisel::get_Brand(LONG* pVal) {
    if (!pVal) return E_POINTER;
    *pVal = m_brand;
    return S_OK;
}
HRESULT CBrisel::put_Brand(LONG newVal) {
    m_brand = newVal;
    return S_OK;
}

HRESULT CBrisel::OpenURL(BSTR pURL, LONG pFormat, VARIANT* pResult) {
    VARIANT empty{};
    empty.vt = VT_EMPTY;
    return OpenURLEx(pURL, HTTP_GET, empty, pFormat, pResult);
}

HRESULT CBrisel::Execute(BSTR pURL) {
    VARIANT empty{};
    empty.vt = VT_EMPTY;
    return ExecuteEx(pURL, HTTP_GET, empty);
}

// Gives the back end's current reply, for use after an Execute has completed. Without a back end
// the result is empty and the call returns S_FALSE.
HRESULT CBrisel::GetResponse(LONG pFormat, VARIANT* pResult) {
    if (!pResult) return E_POINTER;
    VariantClear(pResult);
    if (!m_camera) return S_FALSE;
    reply_into(pFormat, pResult);
    return S_OK;
}

// Tells the back end to stop, then waits a limited time for the current job. A worker that is
// still running afterwards stays in m_workers and is joined later.
HRESULT CBrisel::Cancel() {
    if (m_cancelling) trace("Already cancelling\n");
    m_cancelling = true;
    if (m_camera) m_camera->Cancel();
    if (m_job) {
        trace("_waitforthread\n");
        if (!m_job->done.wait(kWorkerWaitMs)) trace("Brisel: worker still running; it keeps its back end\n");
        trace("_END waitforthread\n");
        // An aborted request must not keep later ones from running.
        if (m_job->camera) m_job->camera->Rearm();
        // Drops just this object's share; a running worker holds its own.
        m_job.reset();
    }
    m_cancelling = false;
    return S_OK;
}

HRESULT CBrisel::_FireEvent_OnStateChange(SHORT State) {
    events_.fire(DISPID_ONSTATECHANGE, {Variant(State)});
    return S_OK;
}
HRESULT CBrisel::_FireEvent_OnError(LONG Code, LONG Info) {
    fire_error(Code, Info);
    return S_OK;
}

HRESULT CBrisel::get_KeepAliveMode(VARIANT_BOOL* pVal) {
    if (!pVal) return E_POINTER;
    *pVal = m_keepAlive;
    return S_OK;
}
HRESULT CBrisel::put_KeepAliveMode(VARIANT_BOOL newVal) {
    m_keepAlive = newVal;
    // Applied to the live back end too, because CreateCamera copies the setting only at creation.
    // VARIANT_TRUE is -1, hence the conversion to 1.
    if (m_camera) m_camera->m_keepAlive = newVal ? 1 : 0;
    return S_OK;
}
HRESULT CBrisel::get_NetworkTimeout(LONG* pVal) {
    if (!pVal) return E_POINTER;
    *pVal = m_timeout;
    return S_OK;
}
HRESULT CBrisel::put_NetworkTimeout(LONG newVal) {
    m_timeout = newVal;
    if (m_camera) m_camera->m_timeout = newVal;
    return S_OK;
}

namespace {
HRESULT get_text(const Bstr& s, BSTR* out) {
    if (!out) return E_POINTER;
    *out = s.copy();
    return S_OK;
}
HRESULT put_text(Bstr& s, BSTR in) {
    Bstr copy = in ? Bstr::copy_of(in) : Bstr("");
    // Checked before the assignment, so the previous text survives a failed allocation.
    if (!copy.get()) return E_OUTOFMEMORY;
    s = std::move(copy);
    return S_OK;
}
}  // namespace

HRESULT CBrisel::get_Dispatcher(BSTR* pVal) { return get_text(m_dispatcher, pVal); }
HRESULT CBrisel::put_Dispatcher(BSTR newVal) { return put_text(m_dispatcher, newVal); }
HRESULT CBrisel::get_HTTPProxy(BSTR* pVal) { return get_text(m_proxy, pVal); }
HRESULT CBrisel::put_HTTPProxy(BSTR newVal) { return put_text(m_proxy, newVal); }

// Reports the last OpenURLEx that reached a back end. Results of ExecuteEx are not stored here and
// arrive as events.
HRESULT CBrisel::GetLastError(LONG* Code, LONG* Info) {
    if (!Code || !Info) return E_POINTER;
    *Code = m_lastResult;
    *Info = m_lastStatus;
    return S_OK;
}

HRESULT CBrisel::ContentLength(LONG* pVal) {
    if (!pVal) return E_POINTER;
    *pVal = m_camera ? m_camera->m_contentLength.load() : 0;
    return S_OK;
}
HRESULT CBrisel::ResponseLength(LONG* pVal) {
    if (!pVal) return E_POINTER;
    *pVal = m_camera ? m_camera->m_bytesRead.load() : 0;
    return S_OK;
}

// S_FALSE means that no request was made and leaves the result empty. A request that ran and
// failed returns S_OK with an empty string or array, and its code is read through GetLastError.
HRESULT CBrisel::OpenURLEx(BSTR pURL, LONG pMethod, VARIANT pData, LONG pFormat, VARIANT* pResult) {
    if (!pResult) return E_POINTER;
    VariantClear(pResult);
    if (!pURL) return S_FALSE;
    if (needs_new_camera() && CreateCamera() != 0) return S_FALSE;
    prepare_camera();
    std::string body;
    if (!body_of(pData, body)) return S_FALSE;
    // A Cancel made while no worker ran must not fail this request.
    m_camera->Rearm();
    const std::string url = ansi(pURL);
    // Waits for a request running on the worker (one request per back end at a time).
    const int result = m_camera->OpenURL(url.c_str(), pMethod, body.empty() ? nullptr : body.data(),
                                         static_cast<int>(body.size()));
    // Stored for successes as well, so a good request clears the code of an earlier failure.
    m_lastResult = result;
    m_lastStatus = m_camera->m_status.load();
    if (result != 0) LogFailedCommand(url.c_str(), result, m_lastStatus);
    if (result != 0) {
        if (pFormat == RTPE_STRING) {
            pResult->vt = VT_BSTR;
            pResult->bstrVal = SysAllocString(u"");
        } else if (pFormat == RTPE_BYTEARRAY) {
            Variant v = Variant::bytes(nullptr, 0);
            *pResult = v;
            static_cast<VARIANT&>(v).vt = VT_EMPTY;
        }
        return S_OK;
    }
    reply_into(pFormat, pResult);
    return S_OK;
}

// Lets the running request finish instead of cancelling it. If it takes longer than the limit, the
// next worker waits for its turn inside the back end.
void CBrisel::WaitForRequest() {
    if (m_camera) m_camera->CloseRequest();
    if (m_job) {
        if (!m_job->done.wait(kWorkerWaitMs)) trace("Brisel: worker still running; the next request waits its turn\n");
        m_job.reset();
    }
}

// Returns as soon as the worker has started; the outcome follows as OnStateChange or OnError. With
// keep-alive the previous request is waited for, otherwise it is cancelled.
HRESULT CBrisel::ExecuteEx(BSTR pURL, LONG pMethod, VARIANT pData) {
    if (!pURL) {
        fire_error(-1, -1);
        return S_FALSE;
    }
    if (needs_new_camera() && CreateCamera() != 0) {
        fire_error(-1, -1);
        return S_FALSE;
    }
    prepare_camera();
    if (m_keepAlive) {
        WaitForRequest();
    } else {
        if (m_cancelling) {
            fire_error(-1, -1);
            return S_FALSE;
        }
        Cancel();
    }
    // The job owns copies of the URL and body because the caller may free its arguments as soon as
    // this method returns.
    auto job = std::make_shared<Job>();
    if (!body_of(pData, job->body)) return S_FALSE;
    job->camera = m_camera;
    job->link = m_link;
    job->url = ansi(pURL);
    job->method = pMethod;
    // The Cancel above may have marked the back end as cancelled without a job to rearm it, which
    // would fail the new request at once.
    m_camera->Rearm();

    // Workers whose request has ended are reaped; one that outlived its
    // cancel stays listed until it ends or the object goes.
    std::erase_if(m_workers, [](Thread& worker) { return worker.finished() && worker.join(); });
    Thread& worker = m_workers.emplace_back();
    // The lambda holds its own share of the job, so the worker does not depend on m_job.
    if (g_refuse_workers.load() || !worker.start([job] { run_job(job); }, kWorkerStack)) {
        m_workers.pop_back();
        trace("Brisel: worker thread could not start\n");
        fire_error(-1, -1);
        // S_OK although nothing runs: the failure has been reported through the error event.
        return S_OK;
    }
    // Assigned after a successful start, so Cancel does not wait for a job that has no worker to
    // finish it.
    m_job = std::move(job);
    return S_OK;
}

}  // namespace cvn::brisel

#if CVN_BRISEL_TEST_SEAMS
// A nonzero value makes ExecuteEx behave as if the thread could not start, for all objects in the
// process, until it is called with 0.
extern "C" __attribute__((visibility("default"))) void BriselTestRefuseWorkers(int refuse) {
    cvn::brisel::g_refuse_workers.store(refuse != 0);
}
#endif
