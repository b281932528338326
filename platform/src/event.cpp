#include <cvnkit/platform/event.h>
#include <cvnkit/platform/trace.h>

#include <algorithm>
#include <array>
#include <condition_variable>

namespace cvn::platform {
namespace detail {

// One per blocked wait call; lives on the waiter's stack. Signals reach it
// through the WaitNodes it has linked into each object it waits for.
struct Waiter {
    std::mutex m;
    std::condition_variable cv;
    bool woken = false;
};

struct WaitNode {
    Waiter* waiter;
    WaitNode* prev;
    WaitNode* next;
};

}  // namespace detail

using detail::WaitNode;
using detail::Waiter;
using Clock = Waitable::Clock;

// Lock order: an object's mutex, then a waiter's mutex. A waiter never holds
// its own mutex while it takes an object's, and it unlinks itself from every
// object before it returns, so a signal never touches a waiter that is gone.
struct WaitOps {
    static void link(Waitable& o, WaitNode& n, Waiter& w) {
        n.waiter = &w;
        n.prev = nullptr;
        n.next = o.waiters_;
        if (o.waiters_) o.waiters_->prev = &n;
        o.waiters_ = &n;
    }

    static void unlink(Waitable& o, WaitNode& n) {
        if (n.prev) n.prev->next = n.next;
        else o.waiters_ = n.next;
        if (n.next) n.next->prev = n.prev;
    }

    // Consumes the object when it is signalled; an auto-reset one goes back
    // to non-signalled for every other waiter.
    static bool take_locked(Waitable& o, Clock::time_point now) {
        o.update_locked(now);
        if (!o.state_) return false;
        if (!o.manual_) o.state_ = false;
        return true;
    }

    static bool ready_locked(Waitable& o, Clock::time_point now) {
        o.update_locked(now);
        return o.state_;
    }

    static Clock::time_point due_locked(const Waitable& o) { return o.next_due_locked(); }
    static std::mutex& mutex(Waitable& o) { return o.mutex_; }
    static bool manual(const Waitable& o) { return o.manual_; }
    static void clear_locked(Waitable& o) { o.state_ = false; }
};

namespace {

Clock::time_point deadline_after(Clock::time_point start, int timeoutMs) {
    if (timeoutMs < 0) return Clock::time_point::max();
    return start + std::chrono::milliseconds(timeoutMs);
}

void arm(Waiter& w) {
    std::lock_guard lk(w.m);
    w.woken = false;
}

// Sleeps until a signal reaches the waiter or wake_at passes.
void sleep_until(Waiter& w, Clock::time_point wake_at) {
    std::unique_lock lk(w.m);
    while (!w.woken) {
        if (wake_at == Clock::time_point::max()) w.cv.wait(lk);
        else if (w.cv.wait_until(lk, wake_at) == std::cv_status::timeout) return;
    }
}

void unlink_all(std::span<Waitable* const> objs, WaitNode* nodes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        std::lock_guard lk(WaitOps::mutex(*objs[i]));
        WaitOps::unlink(*objs[i], nodes[i]);
    }
}

bool valid_list(std::span<Waitable* const> objs) {
    if (objs.empty() || objs.size() > kMaxWaitObjects) return false;
    return std::none_of(objs.begin(), objs.end(), [](Waitable* o) { return o == nullptr; });
}

}  // namespace

Waitable::Waitable(bool manualReset, bool initialState) : state_(initialState), manual_(manualReset) {}

Waitable::~Waitable() {
    std::lock_guard lk(mutex_);
    if (waiters_) trace("Waitable %p destroyed while a thread waits on it", static_cast<void*>(this));
}

bool Waitable::wait(int timeoutMs) {
    Waitable* self = this;
    return wait_any(std::span<Waitable* const>(&self, 1), timeoutMs) == 0;
}

void Waitable::wake_waiters_locked() {
    for (WaitNode* n = waiters_; n; n = n->next) {
        std::lock_guard lk(n->waiter->m);
        n->waiter->woken = true;
        n->waiter->cv.notify_one();
    }
}

void Waitable::signal() {
    std::lock_guard lk(mutex_);
    state_ = true;
    wake_waiters_locked();
}

void Waitable::unsignal() {
    std::lock_guard lk(mutex_);
    state_ = false;
}

bool Waitable::signalled() {
    std::lock_guard lk(mutex_);
    update_locked(Clock::now());
    return state_;
}

Event::Event(bool manualReset, bool initialState) : Waitable(manualReset, initialState) {}
void Event::set() { signal(); }
void Event::reset() { unsignal(); }
bool Event::is_set() const {
    std::lock_guard lk(mutex_);
    return state_;
}

namespace {

constexpr int kPending = -2;

// The loop both waits share. Each pass looks at the objects at one moment
// and, unless only polling, links the waiter into every object it leaves
// unlinked only by returning a result; then the waiter sleeps until a
// signal or the earliest due time, unlinks, and looks again.
template <class Pass>
int wait_loop(std::span<Waitable* const> objs, int timeoutMs, Pass pass) {
    const Clock::time_point deadline = deadline_after(Clock::now(), timeoutMs);
    Waiter waiter;
    WaitNode nodes[kMaxWaitObjects];
    for (;;) {
        const Clock::time_point now = Clock::now();
        const bool polling = now >= deadline;
        Clock::time_point wake_at = deadline;
        if (!polling) arm(waiter);
        if (int r = pass(now, polling ? nullptr : &waiter, nodes, wake_at); r != kPending) return r;
        if (polling) return kWaitTimeout;
        sleep_until(waiter, wake_at);
        unlink_all(objs, nodes, objs.size());
    }
}

}  // namespace

int wait_any(std::span<Waitable* const> objs, int timeoutMs) {
    if (!valid_list(objs)) return kWaitFailed;
    return wait_loop(objs, timeoutMs, [&](Clock::time_point now, Waiter* waiter, WaitNode* nodes, Clock::time_point& wake_at) {
        for (std::size_t i = 0; i < objs.size(); ++i) {
            Waitable& o = *objs[i];
            std::unique_lock lk(WaitOps::mutex(o));
            if (WaitOps::take_locked(o, now)) {
                lk.unlock();
                if (waiter) unlink_all(objs, nodes, i);
                return static_cast<int>(i);
            }
            if (!waiter) continue;
            // Linked while the object's lock is held: a signal that comes
            // after this check finds the waiter and wakes it.
            WaitOps::link(o, nodes[i], *waiter);
            wake_at = std::min(wake_at, WaitOps::due_locked(o));
        }
        return kPending;
    });
}

int wait_any(std::initializer_list<Waitable*> objs, int timeoutMs) {
    return wait_any(std::span<Waitable* const>(objs.begin(), objs.size()), timeoutMs);
}

int wait_all(std::span<Waitable* const> objs, int timeoutMs) {
    if (!valid_list(objs)) return kWaitFailed;
    // Every wait_all locks its objects in address order, so two of them
    // never deadlock on each other.
    std::array<Waitable*, kMaxWaitObjects> sorted;
    std::copy(objs.begin(), objs.end(), sorted.begin());
    std::span<Waitable* const> order(sorted.data(), objs.size());
    std::sort(sorted.begin(), sorted.begin() + objs.size());
    if (std::adjacent_find(order.begin(), order.end()) != order.end()) return kWaitFailed;

    return wait_loop(order, timeoutMs, [&](Clock::time_point now, Waiter* waiter, WaitNode* nodes, Clock::time_point& wake_at) {
        for (Waitable* o : order) WaitOps::mutex(*o).lock();
        bool all = true;
        for (Waitable* o : order) all = WaitOps::ready_locked(*o, now) && all;
        if (all) {
            for (Waitable* o : order)
                if (!WaitOps::manual(*o)) WaitOps::clear_locked(*o);
        } else if (waiter) {
            for (std::size_t i = 0; i < order.size(); ++i) {
                WaitOps::link(*order[i], nodes[i], *waiter);
                wake_at = std::min(wake_at, WaitOps::due_locked(*order[i]));
            }
        }
        for (Waitable* o : order) WaitOps::mutex(*o).unlock();
        return all ? 0 : kPending;
    });
}

int wait_all(std::initializer_list<Waitable*> objs, int timeoutMs) {
    return wait_all(std::span<Waitable* const>(objs.begin(), objs.size()), timeoutMs);
}

}  // namespace cvn::platform
