/*
 * Keeps the list of event sinks connected to an object and calls them when it fires. Advise stores
 * a sink under a cookie and Unadvise removes it by that cookie, both under the point's mutex. The
 * firing methods work on a copy of the list taken by sinks(), so no lock is held while a sink's
 * code runs. Enumerators likewise hand out snapshots with references of their own. The free
 * functions at the end reach a point through its container.
 */
#include <cvnkit/platform/connpoint.h>

#include <algorithm>

namespace cvn::com {

namespace {

// A snapshot enumerator: the items are copied (with references) when it is
// made, so it stays valid whatever happens to the source afterwards.
template <class IEnum, class Item, class Ops>
class Enumerator final : public IEnum {
public:
    using interfaces = Interfaces<IEnum>;
    // Takes one reference per item, which the destructor gives back; the caller keeps its own.
    explicit Enumerator(std::vector<Item> items) : items_(std::move(items)) {
        for (Item& i : items_) Ops::add(i);
    }
    virtual ~Enumerator() {
        for (Item& i : items_) Ops::release(i);
    }
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IEnum::iid) {
            *ppv = static_cast<IEnum*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return static_cast<ULONG>(++refs_); }
    ULONG Release() override {
        long left = --refs_;
        if (left == 0) {
            // Balances the increment in make, so the module count covers each enumerator for as
            // long as it lives.
            g_module_count.fetch_sub(1);
            delete this;
        }
        return static_cast<ULONG>(left);
    }
    // Copies up to count items, each with a reference that the caller must release. With 3 items
    // and the position at 2, Next(2) gives one item, sets *fetched to 1 and returns S_FALSE.
    // fetched may be null only when count is at most 1, as a short result could not be told
    // otherwise.
    HRESULT Next(ULONG count, Item* out, ULONG* fetched) override {
        if (!out || (count > 1 && !fetched)) return E_POINTER;
        ULONG n = 0;
        for (; n < count && pos_ < items_.size(); ++n, ++pos_) {
            out[n] = items_[pos_];
            Ops::add(out[n]);
        }
        if (fetched) *fetched = n;
        return n == count ? S_OK : S_FALSE;
    }
    HRESULT Skip(ULONG count) override {
        std::size_t left = items_.size() - pos_;
        // Clamped to what is left, so the position cannot pass the end: skipping 5 with 2 left
        // moves by 2 and returns S_FALSE.
        pos_ += std::min<std::size_t>(count, left);
        return count <= left ? S_OK : S_FALSE;
    }
    HRESULT Reset() override {
        pos_ = 0;
        return S_OK;
    }
    // The copy has its own references and starts at the current position, but moves independently
    // from then on.
    HRESULT Clone(IEnum** out) override {
        if (!out) return E_POINTER;
        auto* e = make(items_);
        if (!e) return E_OUTOFMEMORY;
        e->pos_ = pos_;
        *out = e;
        return S_OK;
    }
    // Creates an enumerator with the one reference that belongs to the caller, or returns null
    // when memory runs out. The count is set here because the constructor leaves it at 0.
    static Enumerator* make(std::vector<Item> items) {
        auto* e = new (std::nothrow) Enumerator(std::move(items));
        if (e) {
            g_module_count.fetch_add(1);
            e->refs_ = 1;
        }
        return e;
    }

private:
    std::vector<Item> items_;
    std::size_t pos_ = 0;
    std::atomic<long> refs_{0};
};

struct PointOps {
    static void add(IConnectionPoint* p) { p->AddRef(); }
    static void release(IConnectionPoint* p) { p->Release(); }
};
struct ConnectionOps {
    static void add(CONNECTDATA& c) { c.pUnk->AddRef(); }
    static void release(CONNECTDATA& c) { c.pUnk->Release(); }
};

using PointEnum = Enumerator<IEnumConnectionPoints, IConnectionPoint*, PointOps>;
using ConnectionEnum = Enumerator<IEnumConnections, CONNECTDATA, ConnectionOps>;

}  // namespace

HRESULT make_connection_point_enum(std::span<ConnectionPoint* const> points, IEnumConnectionPoints** out) {
    if (!out) return E_POINTER;
    *out = PointEnum::make(std::vector<IConnectionPoint*>(points.begin(), points.end()));
    return *out ? S_OK : E_OUTOFMEMORY;
}

ConnectionPoint::~ConnectionPoint() { clear(); }

HRESULT ConnectionPoint::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IConnectionPoint::iid) {
        *ppv = static_cast<IConnectionPoint*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

HRESULT ConnectionPoint::GetConnectionInterface(IID* iid) {
    if (!iid) return E_POINTER;
    *iid = iid_;
    return S_OK;
}

HRESULT ConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** out) {
    if (!out) return E_POINTER;
    // The caller receives a counted reference and has to release it.
    owner_->AddRef();
    *out = owner_;
    return S_OK;
}

// Asks the sink for this point's event interface and keeps that pointer; the casts in the firing
// methods depend on it. The query runs before the lock is taken because it enters the sink's code.
// On failure *cookie stays 0.
HRESULT ConnectionPoint::Advise(IUnknown* sink, DWORD* cookie) {
    if (!cookie) return E_POINTER;
    *cookie = 0;
    if (!sink) return E_POINTER;
    ComPtr<IUnknown> typed;
    if (FAILED(sink->QueryInterface(iid_, typed.put_void())) || !typed) return CONNECT_E_CANNOTCONNECT;
    std::lock_guard lk(mutex_);
    *cookie = next_cookie_++;
    connections_.push_back({*cookie, std::move(typed)});
    return S_OK;
}

HRESULT ConnectionPoint::Unadvise(DWORD cookie) {
    // Declared outside the locked block so that it outlives the lock and drops the reference
    // afterwards.
    ComPtr<IUnknown> gone;
    {
        std::lock_guard lk(mutex_);
        auto it = std::find_if(connections_.begin(), connections_.end(),
                               [&](const Connection& c) { return c.cookie == cookie; });
        if (it == connections_.end()) return CONNECT_E_NOCONNECTION;
        gone = std::move(it->sink);
        connections_.erase(it);
    }
    // Released outside the lock: the sink's destructor may call back.
    return S_OK;
}

HRESULT ConnectionPoint::EnumConnections(IEnumConnections** out) {
    if (!out) return E_POINTER;
    std::vector<CONNECTDATA> items;
    {
        std::lock_guard lk(mutex_);
        for (const Connection& c : connections_) items.push_back({c.sink.get(), c.cookie});
        // The enumerator takes its own references before the lock goes.
        *out = ConnectionEnum::make(std::move(items));
    }
    return *out ? S_OK : E_OUTOFMEMORY;
}

std::size_t ConnectionPoint::count() const {
    std::lock_guard lk(mutex_);
    return connections_.size();
}

// Each copied pointer holds a reference, so a sink that disconnects itself or another during an
// event stays alive until the round ends, and may still receive that event.
std::vector<ComPtr<IUnknown>> ConnectionPoint::sinks() const {
    std::lock_guard lk(mutex_);
    std::vector<ComPtr<IUnknown>> out;
    out.reserve(connections_.size());
    for (const Connection& c : connections_) out.push_back(c.sink);
    return out;
}

// Swaps the list out under the lock; the references are dropped when gone is destroyed, after the
// lock has been released.
void ConnectionPoint::clear() {
    std::vector<Connection> gone;
    {
        std::lock_guard lk(mutex_);
        gone.swap(connections_);
    }
}

// Takes the arguments in declaration order and reverses them, since DISPPARAMS wants the last one
// first: (a, b) is passed as {b, a}. The copies are shallow, so args must stay valid during the
// call. The result of Invoke is ignored, and a failing sink does not keep the others from being
// called.
void ConnectionPoint::fire(DISPID dispid, std::span<const VARIANT> args) const {
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    for (const ComPtr<IUnknown>& sink : sinks()) {
        // The sink answered the event IID, whose layout is IDispatch's.
        auto* disp = static_cast<IDispatch*>(static_cast<void*>(sink.get()));
        DISPPARAMS dp{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
        Variant result;
        disp->Invoke(dispid, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &dp, &result, nullptr, nullptr);
    }
}

void ConnectionPoint::fire(DISPID dispid, std::initializer_list<Variant> args) const {
    // Plain copies that own nothing; the list elements keep the values alive until fire returns.
    std::vector<VARIANT> plain(args.begin(), args.end());
    fire(dispid, std::span<const VARIANT>(plain));
}

// For points whose interface is IPropertyNotifySink only, as the cast is not checked; the same
// holds for request_edit.
void ConnectionPoint::fire_changed(DISPID dispid) const {
    for (const ComPtr<IUnknown>& sink : sinks())
        static_cast<IPropertyNotifySink*>(static_cast<void*>(sink.get()))->OnChanged(dispid);
}

// The first sink that answers S_FALSE vetoes the change and later ones are not asked. Any other
// answer, even an error, counts as consent, and so does having no sinks.
bool ConnectionPoint::request_edit(DISPID dispid) const {
    for (const ComPtr<IUnknown>& sink : sinks())
        if (static_cast<IPropertyNotifySink*>(static_cast<void*>(sink.get()))->OnRequestEdit(dispid) == S_FALSE)
            return false;
    return true;
}

namespace {
// Asks the object for its connection point container and that for the point of riid. Errors are
// passed on, so an object without events returns its QueryInterface error.
HRESULT find_point(IUnknown* container, REFIID riid, ComPtr<IConnectionPoint>* cp) {
    if (!container) return E_POINTER;
    ComPtr<IConnectionPointContainer> cpc;
    HRESULT hr = container->QueryInterface(IConnectionPointContainer::iid, cpc.put_void());
    if (FAILED(hr)) return hr;
    return cpc->FindConnectionPoint(riid, cp->put());
}
}  // namespace

HRESULT advise(IUnknown* container, REFIID riid, IUnknown* sink, DWORD* cookie) {
    ComPtr<IConnectionPoint> cp;
    HRESULT hr = find_point(container, riid, &cp);
    return FAILED(hr) ? hr : cp->Advise(sink, cookie);
}

// riid must be the one given to advise, because a cookie belongs to a single point.
HRESULT unadvise(IUnknown* container, REFIID riid, DWORD cookie) {
    ComPtr<IConnectionPoint> cp;
    HRESULT hr = find_point(container, riid, &cp);
    return FAILED(hr) ? hr : cp->Unadvise(cookie);
}

}  // namespace cvn::com
