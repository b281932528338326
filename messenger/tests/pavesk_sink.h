// A host's event sink for the messenger: records every OnMessageReceived
// and can run a handler inside the event (to unregister or release the
// object from there). Shared by the tests and the peer program.
#pragma once

#include <cvnkit/pavesk.h>

#include <cvnkit/platform/connpoint.h>
#include <cvnkit/platform/dispatch.h>
#include <cvnkit/platform/event.h>
#include <cvnkit/platform/msgwindow.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace cvn::pavesk::testing {

struct Received {
    LONG type;
    std::string payload;
    VARTYPE vt;
    LONG lbound;
};

class PaveskSink : public cvn::com::DispatchImpl<PaveskSink, _IPaveskEvents> {
public:
    using interfaces = cvn::com::Interfaces<_IPaveskEvents>;

    static const cvn::com::DispatchTable& dispatch_table() {
        using D = cvn::com::Disp<PaveskSink>;
        static constexpr cvn::com::Member members[] = {
            D::method<&PaveskSink::OnMessageReceived>(DISPID_ONMESSAGERECEIVED, "OnMessageReceived", "MsgType,MsgData"),
        };
        static const cvn::com::DispatchTable table{DIID__IPaveskEvents, members};
        return table;
    }

    HRESULT OnMessageReceived(LONG MsgType, VARIANT MsgData) {
        Received r{MsgType, {}, MsgData.vt, -1};
        cvn::com::ByteArrayView bytes(MsgData);
        if (bytes.valid()) {
            r.payload.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            r.lbound = bytes.lower_bound();
        }
        {
            std::lock_guard lk(m_);
            got_.push_back(r);
        }
        arrived_.set();
        if (on_message) on_message(r);
        return S_OK;
    }

    std::vector<Received> received() const {
        std::lock_guard lk(m_);
        return got_;
    }
    std::size_t count() const {
        std::lock_guard lk(m_);
        return got_.size();
    }

    // Runs this thread's message loop until `n` messages have arrived or the
    // time is up.
    bool pump_until(std::size_t n, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            platform::pump_messages();
            if (count() >= n) return true;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            platform::Waitable* objs[] = {&arrived_};
            platform::msg_wait_any(objs, static_cast<int>(left.count()));
        }
    }
    // Handles whatever arrives for a while (to show that nothing does).
    void pump_for(std::chrono::milliseconds time) { pump_until(SIZE_MAX, time); }

    std::function<void(const Received&)> on_message;

private:
    mutable std::mutex m_;
    std::vector<Received> got_;
    platform::Event arrived_{false, false};
};

}  // namespace cvn::pavesk::testing
