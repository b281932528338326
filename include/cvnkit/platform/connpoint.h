// Connection points: how a component's events reach its hosts. A component
// embeds one ConnectionPoint per outgoing interface and fires by DISPID; each
// connected sink's Invoke is called in turn on the firing thread. The sink
// list is copied before a fire, so a sink may Advise or Unadvise from inside
// its handler, and a failing sink does not stop the others.
#pragma once

#include <initializer_list>
#include <mutex>
#include <span>
#include <vector>

#include <cvnkit/platform/dispatch.h>

struct IConnectionPoint;
struct IConnectionPointContainer;

struct CONNECTDATA {
    IUnknown* pUnk;
    DWORD dwCookie;
};

struct IEnumConnections : IUnknown {
    static constexpr IID iid = cvn::com::guid("B196B287-BAB4-101A-B69C-00AA00341D07");
    using base = IUnknown;
    virtual HRESULT Next(ULONG count, CONNECTDATA* out, ULONG* fetched) = 0;
    virtual HRESULT Skip(ULONG count) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumConnections** out) = 0;
};

struct IConnectionPoint : IUnknown {
    static constexpr IID iid = cvn::com::guid("B196B286-BAB4-101A-B69C-00AA00341D07");
    using base = IUnknown;
    virtual HRESULT GetConnectionInterface(IID* iid) = 0;
    virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** out) = 0;
    virtual HRESULT Advise(IUnknown* sink, DWORD* cookie) = 0;
    virtual HRESULT Unadvise(DWORD cookie) = 0;
    virtual HRESULT EnumConnections(IEnumConnections** out) = 0;
};

struct IEnumConnectionPoints : IUnknown {
    static constexpr IID iid = cvn::com::guid("B196B285-BAB4-101A-B69C-00AA00341D07");
    using base = IUnknown;
    virtual HRESULT Next(ULONG count, IConnectionPoint** out, ULONG* fetched) = 0;
    virtual HRESULT Skip(ULONG count) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumConnectionPoints** out) = 0;
};

struct IConnectionPointContainer : IUnknown {
    static constexpr IID iid = cvn::com::guid("B196B284-BAB4-101A-B69C-00AA00341D07");
    using base = IUnknown;
    virtual HRESULT EnumConnectionPoints(IEnumConnectionPoints** out) = 0;
    virtual HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** out) = 0;
};

struct IPropertyNotifySink : IUnknown {
    static constexpr IID iid = cvn::com::guid("9BFBBC02-EFF1-101A-84ED-00AA00341D07");
    using base = IUnknown;
    virtual HRESULT OnChanged(DISPID dispid) = 0;
    virtual HRESULT OnRequestEdit(DISPID dispid) = 0;
};

inline constexpr IID IID_IPropertyNotifySink = IPropertyNotifySink::iid;

namespace cvn::com {

// One outgoing interface of a container object. It lives inside the
// container and shares its reference count.
class ConnectionPoint final : public IConnectionPoint {
public:
    ConnectionPoint(IConnectionPointContainer* owner, REFIID iid) : owner_(owner), iid_(iid) {}
    ~ConnectionPoint();
    ConnectionPoint(const ConnectionPoint&) = delete;
    ConnectionPoint& operator=(const ConnectionPoint&) = delete;

    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override { return owner_->AddRef(); }
    ULONG Release() override { return owner_->Release(); }
    HRESULT GetConnectionInterface(IID* iid) override;
    HRESULT GetConnectionPointContainer(IConnectionPointContainer** out) override;
    // The sink must answer the connection point's IID (for an event
    // interface, a dispinterface whose Invoke takes the events).
    HRESULT Advise(IUnknown* sink, DWORD* cookie) override;
    HRESULT Unadvise(DWORD cookie) override;
    HRESULT EnumConnections(IEnumConnections** out) override;

    const IID& iid() const { return iid_; }
    std::size_t count() const;
    // The connected sinks (as the IID they answered), copied.
    std::vector<ComPtr<IUnknown>> sinks() const;
    // Drops every connection (at the container's final release).
    void clear();

    // Calls Invoke(dispid, DISPATCH_METHOD) on every dispinterface sink with
    // the arguments in declaration order (reversed into DISPPARAMS).
    void fire(DISPID dispid, std::span<const VARIANT> args) const;
    void fire(DISPID dispid, std::initializer_list<Variant> args) const;
    // IPropertyNotifySink::OnChanged / OnRequestEdit to every sink (the
    // property-notify connection point); request_edit is false when a sink
    // refuses.
    void fire_changed(DISPID dispid) const;
    bool request_edit(DISPID dispid) const;

private:
    struct Connection {
        DWORD cookie;
        ComPtr<IUnknown> sink;
    };
    IConnectionPointContainer* owner_;
    IID iid_;
    mutable std::mutex mutex_;
    std::vector<Connection> connections_;
    DWORD next_cookie_ = 1;
};

// IConnectionPointContainer over the points T::connection_points() lists
// (a span of ConnectionPoint*).
template <class T>
class ConnectionPointContainerImpl : public IConnectionPointContainer {
public:
    HRESULT EnumConnectionPoints(IEnumConnectionPoints** out) override {
        return enum_connection_points(static_cast<T*>(this)->connection_points(), out);
    }
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        for (ConnectionPoint* cp : static_cast<T*>(this)->connection_points()) {
            if (cp->iid() == riid) {
                cp->AddRef();
                *out = cp;
                return S_OK;
            }
        }
        return CONNECT_E_NOCONNECTION;
    }

protected:
    static HRESULT enum_connection_points(std::span<ConnectionPoint* const> points, IEnumConnectionPoints** out);
};

HRESULT make_connection_point_enum(std::span<ConnectionPoint* const> points, IEnumConnectionPoints** out);

template <class T>
HRESULT ConnectionPointContainerImpl<T>::enum_connection_points(std::span<ConnectionPoint* const> points,
                                                                IEnumConnectionPoints** out) {
    return make_connection_point_enum(points, out);
}

// Host side: connects a sink to the container's point for riid.
HRESULT advise(IUnknown* container, REFIID riid, IUnknown* sink, DWORD* cookie);
HRESULT unadvise(IUnknown* container, REFIID riid, DWORD cookie);

}  // namespace cvn::com
