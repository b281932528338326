#include "CPavesk.h"

#include <cvnkit/platform/trace.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cvnkit/byteio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace cvn::pavesk {

using namespace cvn::com;
using namespace cvn::platform;

namespace {

// Bound to the broadcast address or failed: either way the thread is settled.
constexpr int kSettleTimeoutMs = 2000;
// A stopped receive thread ends at once (its socket is shut down); one that
// does not is left to end by itself rather than hang the caller.
constexpr int kJoinTimeoutMs = 5000;

// The names IPavesk answers to. Argument names stand for their position in
// the members' argument lists (MsgType first, DataToSend second, RetVal
// third; pVal of put_Port first), so a named argument resolves whether or
// not its member's name comes with it.
constexpr NameAlias kNames[] = {
    {"Port", DISPID_PAVESK_PORT},
    {"get_Port", DISPID_PAVESK_PORT},
    {"put_Port", DISPID_PAVESK_PORT},
    {"RegisterForMessageType", DISPID_PAVESK_REGISTER},
    {"UnregisterForMessages", DISPID_PAVESK_UNREGISTER},
    {"SendBroadcastMessage", DISPID_PAVESK_SEND},
    {"pVal", 0},
    {"MsgType", 0},
    {"DataToSend", 1},
    {"RetVal", 2},
};

DISPID dispid_of_name(const OLECHAR* name) {
    if (!name) return DISPID_UNKNOWN;
    const std::u16string_view n(name);
    for (const NameAlias& a : kNames) {
        const std::string_view want(a.name);
        if (want.size() == n.size() &&
            std::equal(want.begin(), want.end(), n.begin(), [](char w, char16_t c) {
                return c < 0x80 && ascii_lower(static_cast<char>(c)) == ascii_lower(w);
            }))
            return a.dispid;
    }
    return DISPID_UNKNOWN;
}

}  // namespace

const DispatchTable& CPavesk::dispatch_table() {
    using D = Disp<CPavesk>;
    static constexpr Member members[] = {
        D::propget<&CPavesk::get_Port>(DISPID_PAVESK_PORT, "Port"),
        D::propput<&CPavesk::put_Port>(DISPID_PAVESK_PORT, "Port"),
        D::method<&CPavesk::RegisterForMessageType>(DISPID_PAVESK_REGISTER, "RegisterForMessageType", "MsgType"),
        D::method<&CPavesk::UnregisterForMessages>(DISPID_PAVESK_UNREGISTER, "UnregisterForMessages"),
        D::retval_method<&CPavesk::SendBroadcastMessage>(DISPID_PAVESK_SEND, "SendBroadcastMessage",
                                                         "MsgType,DataToSend,RetVal"),
    };
    static constexpr NameAlias aliases[] = {{"get_Port", DISPID_PAVESK_PORT}, {"put_Port", DISPID_PAVESK_PORT}};
    static const DispatchTable table{IPavesk::iid, members, {.named_args = true, .deref_variants = true}, aliases};
    return table;
}

const DispatchTable& CPavesk::event_table() {
    static constexpr Member members[] = {
        event<VT_I4, VT_VARIANT>(DISPID_ONMESSAGERECEIVED, "OnMessageReceived", "MsgType,MsgData")};
    static const DispatchTable table{DIID__IPaveskEvents, members};
    return table;
}

const DispatchTable& CPavesk::EventDispatch::dispatch_table() {
    using D = Disp<EventDispatch>;
    static constexpr Member members[] = {
        D::method<&EventDispatch::OnMessageReceived>(DISPID_ONMESSAGERECEIVED, "OnMessageReceived", "MsgType,MsgData"),
    };
    static const DispatchTable table{DIID__IPaveskEvents, members, {.named_args = true, .deref_variants = true}};
    return table;
}

HRESULT CPavesk::EventDispatch::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == DIID__IPaveskEvents || riid == IID_IDispatch) {
        *ppv = static_cast<_IPaveskEvents*>(this);
        AddRef();
        return S_OK;
    }
    return identity(owner_)->QueryInterface(riid, ppv);
}

ULONG CPavesk::EventDispatch::AddRef() { return identity(owner_)->AddRef(); }
ULONG CPavesk::EventDispatch::Release() { return identity(owner_)->Release(); }

HRESULT CPavesk::EventDispatch::OnMessageReceived(LONG MsgType, VARIANT MsgData) {
    owner_->raise(MsgType, MsgData, nullptr);
    return S_OK;
}

HRESULT CPavesk::query_extra(REFIID riid, void** ppv) {
    if (riid != DIID__IPaveskEvents) return E_NOINTERFACE;
    *ppv = static_cast<_IPaveskEvents*>(&event_dispatch_);
    event_dispatch_.AddRef();
    return S_OK;
}

CPavesk::CPavesk() {
    window_.emplace([this](HWND, UINT message, WPARAM wParam, LPARAM lParam) {
        return window_proc(message, wParam, lParam);
    });
}

CPavesk::~CPavesk() {
    if (delivery_) {
        for (Delivery* d = delivery_; d; d = d->outer) d->object_gone = true;
        trace("Pavesk: object released inside its event; its receive thread is joined once it ends");
    }
    stop_receiving();
    // Released from inside its own event: the receive thread waits for this
    // very hand-off to return, so it cannot be joined here. Stopped, it ends
    // as soon as the handler returns.
    for (auto& r : retired_) BroadcastReceiver::orphan(std::move(r));
    retired_.clear();
    window_.reset();
    if (send_socket_ >= 0) {
        ::shutdown(send_socket_, SHUT_RDWR);
        ::close(send_socket_);
    }
}

HRESULT CPavesk::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
    if (count && (!names || !ids)) return E_POINTER;
    HRESULT hr = S_OK;
    for (UINT i = 0; i < count; ++i) {
        ids[i] = dispid_of_name(names[i]);
        if (ids[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
}

HRESULT CPavesk::get_Port(LONG* pVal) {
    if (!pVal) return E_POINTER;
    *pVal = port_;
    return S_OK;
}

HRESULT CPavesk::put_Port(LONG newVal) {
    port_ = newVal;
    return S_OK;
}

HRESULT CPavesk::RegisterForMessageType(LONG MsgType) {
    stop_receiving();
    receiver_ = BroadcastReceiver::start(window_->hwnd(), kMsgReceived, port16(), MsgType);
    if (receiver_) {
        // Once this returns, every message sent is seen (unless the port
        // could not be bound, which the thread has traced).
        Waitable* settled[] = {&receiver_->listening(), &receiver_->done()};
        wait_any(settled, kSettleTimeoutMs);
    }
    return S_OK;
}

HRESULT CPavesk::UnregisterForMessages() {
    stop_receiving();
    return S_OK;
}

HRESULT CPavesk::SendBroadcastMessage(LONG MsgType, VARIANT DataToSend, LONG* RetVal) {
    if (!RetVal) return E_POINTER;
    *RetVal = -1;
    const VARIANT& data =
        DataToSend.vt == (VT_BYREF | VT_VARIANT) && DataToSend.pvarVal ? *DataToSend.pvarVal : DataToSend;
    ByteArrayView bytes(data);
    if (!bytes.valid()) return S_OK;
    if (send_socket_ < 0) {
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s < 0) {
            trace("Pavesk: send socket: %s", std::strerror(errno));
            return S_OK;
        }
        // Linux refuses a send to a broadcast address without it (EACCES).
        const int one = 1;
        ::setsockopt(s, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
        send_socket_ = s;
    }
    const BroadcastDatagram d = BroadcastDatagram::make(MsgType, bytes.bytes());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port16());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK | 0x00FFFFFFu);
    const ssize_t n = ::sendto(send_socket_, d.bytes.data(), d.size, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to),
                               sizeof to);
    if (n == static_cast<ssize_t>(d.size)) {
        *RetVal = 0;
    } else {
        trace("Pavesk: send of %zu bytes to port %u: %s", d.size, static_cast<unsigned>(port16()),
              n < 0 ? std::strerror(errno) : "short send");
    }
    return S_OK;
}

LRESULT CPavesk::window_proc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kMsgReceived && wParam == 0) deliver(lParam);
    else if (message == kMsgReap) reap();
    return 0;
}

void CPavesk::deliver(LPARAM from_param) {
    // Only the live registration's own hand-offs count: the message is
    // private, but any code in the process could send it.
    BroadcastReceiver* from = receiver_.get();
    if (!from || reinterpret_cast<LPARAM>(from) != from_param || from->stopped()) return;
    Variant data = Variant::bytes(from->payload());
    if (data.vt != (VT_ARRAY | VT_UI1)) {
        trace("Pavesk: no memory for a message of %zu bytes", from->payload().size());
        return;
    }
    Delivery d{from, delivery_};
    delivery_ = &d;
    raise(from->type(), data, &d);
    if (d.object_gone) return;  // `this` no longer exists
    delivery_ = d.outer;
    // Receivers stopped by the handler could not be joined while their
    // thread waited for it; it is free once this hand-off returns.
    if (!retired_.empty() && !delivery_) PostMessage(window_->hwnd(), kMsgReap, 0, 0);
}

void CPavesk::raise(LONG type, const VARIANT& data, const Delivery* delivery) {
    VARIANT args[2];  // reversed, as DISPPARAMS holds them
    args[0] = data;
    args[1].vt = VT_I4;
    args[1].lVal = type;
    for (const ComPtr<IUnknown>& sink : events_.sinks()) {
        // A handler that unregistered (or released the object) ends the
        // delivery: no sink hears of the message afterwards.
        if (delivery && (delivery->object_gone || delivery->from->stopped())) return;
        auto* disp = static_cast<IDispatch*>(static_cast<void*>(sink.get()));
        DISPPARAMS dp{args, nullptr, 2, 0};
        Variant result;
        disp->Invoke(DISPID_ONMESSAGERECEIVED, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &dp, &result, nullptr,
                     nullptr);
    }
}

bool CPavesk::in_delivery(const BroadcastReceiver* r) const {
    for (const Delivery* d = delivery_; d; d = d->outer)
        if (d->from == r) return true;
    return false;
}

void CPavesk::stop_receiving() {
    if (receiver_) {
        receiver_->stop();
        retired_.push_back(std::move(receiver_));
    }
    reap();
}

void CPavesk::reap() {
    // A stopped receiver ends at once: its socket is shut down and a hand-off
    // it has queued is withdrawn; only one whose hand-off runs below us on
    // this thread has to wait.
    std::vector<std::shared_ptr<BroadcastReceiver>> joinable;
    std::erase_if(retired_, [&](std::shared_ptr<BroadcastReceiver>& r) {
        if (in_delivery(r.get())) return false;
        joinable.push_back(std::move(r));
        return true;
    });
    for (auto& r : joinable) {
        trace("_waitforthread");
        const bool ended = r->join(kJoinTimeoutMs);
        trace("_END waitforthread");
        if (!ended) {
            trace("Pavesk: receive thread of port %u still running after %d ms; left to end by itself",
                  static_cast<unsigned>(r->port()), kJoinTimeoutMs);
            BroadcastReceiver::orphan(std::move(r));
        }
    }
    BroadcastReceiver::reap_orphans();
}

}  // namespace cvn::pavesk
