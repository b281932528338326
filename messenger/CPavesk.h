// CPavesk: the broadcast messenger object. Sends go out on the caller's
// thread; each registration has a BroadcastReceiver whose thread hands the
// matching datagrams to the object's hidden window, where the events fire.
#pragma once

#include <cvnkit/pavesk.h>

#include "BroadcastReceiver.h"

#include <cvnkit/platform/connpoint.h>
#include <cvnkit/platform/dispatch.h>
#include <cvnkit/platform/msgwindow.h>

#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace cvn::pavesk {

class CPavesk : public cvn::com::DispatchImpl<CPavesk, IPavesk>,
                public cvn::com::ConnectionPointContainerImpl<CPavesk>,
                public cvn::com::ClassInfoImpl<CPavesk> {
public:
    using interfaces = cvn::com::Interfaces<IPavesk, IConnectionPointContainer, IProvideClassInfo2,
                                            cvn::com::IDispatchTables>;
    // The private message a receive thread sends for each message (WM_USER + 44).
    static constexpr UINT kMsgReceived = platform::WM_USER + 44;
    // Posted to join receivers that were stopped from inside their own event.
    static constexpr UINT kMsgReap = platform::WM_USER + 45;

    CPavesk();
    ~CPavesk();

    static const cvn::com::DispatchTable& dispatch_table();
    static const cvn::com::DispatchTable& event_table();
    std::span<cvn::com::ConnectionPoint* const> connection_points() { return points_; }
    // _IPaveskEvents: the object's own dispinterface for its event.
    HRESULT query_extra(REFIID riid, void** ppv);

    // Every name of the interface, member and argument names alike, resolves
    // on its own wherever it stands: an argument name gives its position.
    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override;

    HRESULT get_Port(LONG* pVal) override;
    HRESULT put_Port(LONG newVal) override;
    HRESULT RegisterForMessageType(LONG MsgType) override;
    HRESULT UnregisterForMessages() override;
    HRESULT SendBroadcastMessage(LONG MsgType, VARIANT DataToSend, LONG* RetVal) override;

private:
    // Invoke of dispid 1 on _IPaveskEvents raises the event to every sink.
    class EventDispatch : public cvn::com::DispatchImpl<EventDispatch, _IPaveskEvents> {
    public:
        explicit EventDispatch(CPavesk* owner) : owner_(owner) {}
        static const cvn::com::DispatchTable& dispatch_table();
        HRESULT QueryInterface(REFIID riid, void** ppv) override;
        ULONG AddRef() override;
        ULONG Release() override;
        HRESULT OnMessageReceived(LONG MsgType, VARIANT MsgData);

    private:
        CPavesk* owner_;
    };

    // One hand-off being handled on this thread (nested when a handler runs
    // a message loop of its own).
    struct Delivery {
        BroadcastReceiver* from;
        Delivery* outer;
        bool object_gone = false;
    };

    platform::LRESULT window_proc(UINT message, platform::WPARAM wParam, platform::LPARAM lParam);
    void deliver(platform::LPARAM from);
    // Calls every sink in turn; stops early when `delivery` ends meanwhile
    // (the registration stopped or the object went away).
    void raise(LONG type, const VARIANT& data, const Delivery* delivery);
    void stop_receiving();
    void reap();
    bool in_delivery(const BroadcastReceiver* r) const;
    std::uint16_t port16() const { return static_cast<std::uint16_t>(port_ & 0xFFFF); }

    LONG port_ = kDefaultPort;
    int send_socket_ = -1;
    std::shared_ptr<BroadcastReceiver> receiver_;
    // Stopped receivers not yet joined (stopped while one of their hand-offs ran).
    std::vector<std::shared_ptr<BroadcastReceiver>> retired_;
    Delivery* delivery_ = nullptr;
    EventDispatch event_dispatch_{this};
    cvn::com::ConnectionPoint events_{this, DIID__IPaveskEvents};
    cvn::com::ConnectionPoint* points_[1] = {&events_};
    std::optional<platform::MessageWindow> window_;
};

}  // namespace cvn::pavesk
