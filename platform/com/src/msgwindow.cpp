// Message windows, queues, sent messages, timers and the run loop.
//
// Each thread that owns windows (or runs a loop) has one queue: posted
// messages, sent messages waiting for it, its windows' timers and an input
// signal, a Waitable that posts and sends raise and that becomes signalled by
// itself when the earliest timer is due. Loop sources (X11 connections) have
// their descriptors watched by a helper thread while the owner waits, which
// raises the same signal; so the owner always sleeps in one wait_any.
#include <cvnkit/platform/msgwindow.h>
#include <cvnkit/platform/thread.h>
#include <cvnkit/platform/tick.h>
#include <cvnkit/platform/trace.h>

#include <sys/eventfd.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace cvn::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Raised by posts, sends and the descriptor watcher; signalled by itself
// once `due_` has passed. Manual reset: the owner lowers it before it looks
// at its queue, so nothing raised afterwards is lost.
class InputSignal : public Waitable {
public:
    InputSignal() : Waitable(true, false) {}
    void raise() { signal(); }
    void lower() { unsignal(); }
    void set_due(Clock::time_point due) {
        // Waiters are woken because they may be sleeping towards the old due time; they have to
        // read next_due_locked() again.
        std::lock_guard lk(mutex_);
        due_ = due;
        wake_waiters_locked();
    }

private:
    void update_locked(Clock::time_point now) override {
        // While due_ lies in the past, lower() has no lasting effect: the next update sets the
        // state again. Whoever consumes a timer tick therefore has to move due_ forward.
        if (now >= due_) state_ = true;
    }
    Clock::time_point next_due_locked() const override { return due_; }
    Clock::time_point due_ = Clock::time_point::max();
};

// Polls the loop sources' descriptors on behalf of a waiting owner and
// raises its input signal once one is readable; then idles until armed again.
class FdWatcher {
public:
    explicit FdWatcher(InputSignal& target) : target_(target), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        // Started in the body, once every member that run() uses has been constructed.
        if (!thread_.start([this] { run(); })) trace("message loop: no thread to watch the loop's descriptors");
    }
    ~FdWatcher() {
        {
            std::lock_guard lk(m_);
            stop_ = true;
        }
        // The thread is either idle in cv_.wait or blocked in poll. The notify reaches the first,
        // the eventfd write the second, so both are needed before the join. wake_ is closed last
        // because the thread polls it until it ends.
        cv_.notify_one();
        poke();
        thread_.join();
        if (wake_ >= 0) close(wake_);
    }
    void arm(std::vector<int> fds) {
        bool changed;
        {
            std::lock_guard lk(m_);
            // Still armed with the same descriptors means the running poll already covers them, so
            // the owner's repeated waits cost no wakeup. After a raise armed_ is false, and the
            // same list counts as a change.
            changed = !armed_ || fds != fds_;
            fds_ = std::move(fds);
            armed_ = true;
        }
        if (changed) {
            cv_.notify_one();
            poke();
        }
    }
    // Stops watching before the caller closes any of the fds: a closed fd
    // polls as ready for ever, and its number may be reused at once.
    void disarm() {
        {
            std::lock_guard lk(m_);
            armed_ = false;
            fds_.clear();
        }
        poke();
    }

private:
    void poke() {
        std::uint64_t one = 1;
        if (wake_ >= 0) [[maybe_unused]] ssize_t n = write(wake_, &one, sizeof one);
    }
    void run() {
        std::vector<pollfd> set;
        for (;;) {
            {
                std::unique_lock lk(m_);
                cv_.wait(lk, [&] { return armed_ || stop_; });
                if (stop_) return;
                set.clear();
                // The set is rebuilt from fds_ on every pass, which is how a poke makes a new list
                // take effect. The lock is released before poll, so arm and disarm do not block
                // behind it.
                for (int fd : fds_) set.push_back({fd, POLLIN, 0});
            }
            set.push_back({wake_, POLLIN, 0});
            int r = poll(set.data(), set.size(), -1);
            if (r < 0) {
                if (errno == EINTR) continue;
                trace("message loop: poll failed: errno %d", errno);
                return;
            }
            // The count is drained, or the eventfd would stay readable and each later poll would
            // return at once.
            if (set.back().revents) {
                std::uint64_t count;
                [[maybe_unused]] ssize_t n = read(wake_, &count, sizeof count);
            }
            bool ready = std::any_of(set.begin(), set.end() - 1, [](const pollfd& p) { return p.revents != 0; });
            if (ready) {
                {
                    std::lock_guard lk(m_);
                    if (!armed_) continue;  // disarmed while we polled
                    // One raise per arming: a descriptor stays readable until the owner dispatches
                    // it, and polling on would spin meanwhile. The owner's next wait arms again.
                    armed_ = false;
                }
                target_.raise();
            }
        }
    }

    InputSignal& target_;
    int wake_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<int> fds_;
    bool armed_ = false;
    bool stop_ = false;
    Thread thread_;
};

// One message on its way between threads, held jointly by the sender and the owner's queue, so
// that either may let go first. The usual path is queued, running, done. It becomes gone when the
// window or its thread ends first, and withdrawn when the sender gives up while it is still
// queued.
struct SentMessage {
    enum class State { queued, running, done, gone, withdrawn };
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    LRESULT result = 0;
    State state = State::queued;  // guarded by the owner queue's mutex
    Event finished{true, false};
};

// No tick is ever stored in the queue: take_message makes up a WM_TIMER when it finds `due` in the
// past, then sets `due` one period ahead.
struct Timer {
    HWND hwnd;
    UINT_PTR id;
    Clock::duration period;
    Clock::time_point due;
};

// State of one thread, shared with the threads that post or send to it. `m` guards the fields from
// `posted` to `dead`; `input` and `sent_arrived` do their own locking. `m` and g_windows_mutex are
// not held together anywhere, so they need no order between them.
struct ThreadQueue {
    std::uint32_t thread = current_thread_id();
    std::mutex m;
    std::deque<MSG> posted;
    std::deque<std::shared_ptr<SentMessage>> sent;
    std::vector<Timer> timers;
    bool quit = false;
    int quit_code = 0;
    bool dead = false;
    InputSignal input;
    // Raised with `input` for sent messages only: a thread blocked in its own
    // send handles those, and must not wake for its timers and posts.
    Event sent_arrived{false, false};
    // Owner thread only.
    std::vector<LoopSource*> sources;
    std::unique_ptr<FdWatcher> watcher;
};

// The queue is held weakly so that a window record does not keep an exited thread's queue alive.
// `alive` turns false before WM_DESTROY is delivered, while the record itself leaves the map only
// afterwards.
struct WindowRec {
    HWND hwnd;
    std::uint32_t owner;
    std::weak_ptr<ThreadQueue> queue;
    WindowProc proc;
    std::atomic<bool> alive{true};
};

std::mutex g_windows_mutex;
std::unordered_map<HWND, std::shared_ptr<WindowRec>>& windows() {
    // Allocated once and not freed, so lookups from destructors that run at process exit still
    // find a valid map.
    static auto* map = new std::unordered_map<HWND, std::shared_ptr<WindowRec>>;
    return *map;
}
// Hidden windows take ids above any X server's (XIDs use the low 29 bits).
HWND g_next_hidden = 0x40000000;

void fail_senders(std::vector<std::shared_ptr<SentMessage>>& gone) {
    // Callers set each state under the queue's mutex and call this after releasing it, since a
    // woken sender takes that mutex at once to read the outcome.
    for (auto& s : gone) s->finished.set();
}

// Ends a queue whose thread exits: later posts fail and waiting senders go.
void shutdown(ThreadQueue& q) {
    std::vector<std::shared_ptr<SentMessage>> gone;
    {
        std::lock_guard lk(q.m);
        // A poster may have locked the weak_ptr just before and still hold this queue. The flag,
        // checked under the same mutex, makes it fail instead of adding to a queue nobody reads.
        q.dead = true;
        for (auto& s : q.sent) {
            s->state = SentMessage::State::gone;
            gone.push_back(s);
        }
        q.sent.clear();
        q.posted.clear();
        q.timers.clear();
    }
    fail_senders(gone);
    // Joins the watcher here, on the owner's thread, rather than leaving it to the queue's
    // destructor, which may run on a poster's thread if that holds the last reference.
    q.watcher.reset();
}

// Trivially destructible, so still readable by thread_local destructors that
// run after the queue's own (their order across files is unspecified).
thread_local bool t_queue_gone = false;

struct QueueHolder {
    std::shared_ptr<ThreadQueue> q;
    ~QueueHolder() {
        if (q) shutdown(*q);
        q.reset();
        t_queue_gone = true;
    }
};
thread_local QueueHolder t_queue;

// What a thread sees while it exits, once its own queue is gone: a queue
// that takes nothing.
ThreadQueue& dead_queue() {
    static ThreadQueue* q = [] {
        auto* d = new ThreadQueue;
        d->dead = true;
        return d;
    }();
    return *q;
}

// Creates the queue on a thread's first use. The t_queue_gone test has to come first, because
// t_queue must not be touched once it has been destroyed.
ThreadQueue& current_queue() {
    if (t_queue_gone) return dead_queue();
    if (!t_queue.q) t_queue.q = std::make_shared<ThreadQueue>();
    return *t_queue.q;
}

std::shared_ptr<WindowRec> find(HWND hwnd) {
    // The caller gets a shared reference, so the record and its proc stay valid after the lock is
    // released, even if the window is destroyed meanwhile.
    std::lock_guard lk(g_windows_mutex);
    auto it = windows().find(hwnd);
    return it == windows().end() ? nullptr : it->second;
}

// Makes the calling thread the owner. An `id` of 0 asks for a hidden-window id; any other is taken
// as it is and refused with 0 if already registered.
HWND register_window(HWND id, WindowProc proc) {
    if (t_queue_gone) return 0;
    ThreadQueue& q = current_queue();
    auto rec = std::make_shared<WindowRec>();
    rec->owner = q.thread;
    // current_queue() above has made sure that t_queue.q is set.
    rec->queue = t_queue.q;
    rec->proc = std::move(proc);
    std::lock_guard lk(g_windows_mutex);
    if (id == 0) {
        do {
            id = g_next_hidden++;
            // After 0x7FFFFFFF the counter returns to 0x40000000. From then on older windows may
            // still hold the ids it yields, hence the loop past those in use.
            if (g_next_hidden == 0x80000000) g_next_hidden = 0x40000000;
        } while (windows().count(id));
    } else if (windows().count(id)) {
        return 0;
    }
    rec->hwnd = id;
    windows().emplace(id, std::move(rec));
    return id;
}

Clock::time_point earliest_due_locked(const ThreadQueue& q) {
    // Without timers the result is max(), a time that does not arrive, so `input` then waits for
    // raises alone. The caller holds q.m.
    Clock::time_point t = Clock::time_point::max();
    for (const Timer& tm : q.timers) t = std::min(t, tm.due);
    return t;
}

bool matches(const MSG& m, HWND hwnd, UINT min, UINT max) {
    if (hwnd && m.hwnd != hwnd) return false;
    // Only the pair 0, 0 turns the range off. Otherwise both ends are included: 15, 15 takes just
    // message 15, and 0, 15 takes everything up to 15.
    if (min == 0 && max == 0) return true;
    return m.message >= min && m.message <= max;
}

// Handles every message other threads sent to this thread's windows.
void process_sent(ThreadQueue& q) {
    for (;;) {
        std::shared_ptr<SentMessage> s;
        {
            std::lock_guard lk(q.m);
            if (q.sent.empty()) return;
            s = std::move(q.sent.front());
            q.sent.pop_front();
            // Changed under the same lock as the removal, so a sender that sees `queued` can rely
            // on finding its message in q.sent.
            s->state = SentMessage::State::running;
        }
        auto rec = find(s->hwnd);
        bool ran = false;
        LRESULT r = 0;
        // Looked up again because the window may have been destroyed since the send, and its id
        // even registered by another thread. The proc runs without q.m held, so it may post, send
        // or destroy windows, including its own.
        if (rec && rec->alive && rec->owner == q.thread) {
            r = rec->proc(s->hwnd, s->message, s->wParam, s->lParam);
            ran = true;
        }
        {
            std::lock_guard lk(q.m);
            // Result and state are stored under the mutex before `finished` is set; the sender
            // reads both under that mutex once it wakes.
            s->result = r;
            s->state = ran ? SentMessage::State::done : SentMessage::State::gone;
        }
        s->finished.set();
    }
}

void drain_sources(ThreadQueue& q) {
    if (q.sources.empty()) return;
    // Iterates over a copy because dispatch() may add or remove sources. The lookup below keeps a
    // source removed by an earlier dispatch from being called through a stale pointer.
    std::vector<LoopSource*> now = q.sources;
    for (LoopSource* s : now) {
        if (std::find(q.sources.begin(), q.sources.end(), s) == q.sources.end()) continue;
        if (!s->dispatch()) {
            trace("message loop: loop source %p is dead and dropped", static_cast<void*>(s));
            q.sources.erase(std::remove(q.sources.begin(), q.sources.end(), s), q.sources.end());
        }
    }
}

// Takes (or looks at) the next message; timers are generated last.
bool take_message(ThreadQueue& q, MSG* out, HWND hwnd, UINT min, UINT max, bool remove) {
    std::lock_guard lk(q.m);
    // Posted messages come first, in order. The quit flag is looked at after them, so what was
    // posted before PostQuitMessage is still delivered, and timers come last.
    for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
        if (!matches(*it, hwnd, min, max)) continue;
        *out = *it;
        if (remove) q.posted.erase(it);
        return true;
    }
    // WM_QUIT ignores the message range but goes only to callers that do not ask for one window.
    if (q.quit && hwnd == 0) {
        *out = MSG{0, WM_QUIT, static_cast<WPARAM>(q.quit_code), 0, GetTickCount(), {}};
        if (remove) q.quit = false;
        return true;
    }
    const Clock::time_point now = Clock::now();
    // The first due timer in list order wins, not the one longest overdue. With a 100 ms period,
    // due at 1000 and taken at 1350, it gives one tick and is next due at 1450.
    for (Timer& t : q.timers) {
        if (t.due > now) continue;
        MSG m{t.hwnd, WM_TIMER, t.id, 0, GetTickCount(), {}};
        if (!matches(m, hwnd, min, max)) continue;
        *out = m;
        if (remove) {
            // No catching up: one tick, then a full period from now.
            t.due = now + t.period;
            // Without this the input signal would keep reporting the tick just taken.
            q.input.set_due(earliest_due_locked(q));
        }
        return true;
    }
    return false;
}

bool input_waiting_locked(ThreadQueue& q, Clock::time_point now) {
    if (!q.posted.empty() || !q.sent.empty() || q.quit) return true;
    return earliest_due_locked(q) <= now;
}

// Waits for input or one of objs; objs.size() stands for input.
int wait_for_input(ThreadQueue& q, std::span<Waitable* const> objs, int timeoutMs) {
    // One slot of the list is needed for the input signal, so at most kMaxWaitObjects - 1 objects
    // fit.
    if (objs.size() >= kMaxWaitObjects) return kWaitFailed;
    // Objects are tried first without waiting, so one that is already signalled wins over waiting
    // messages and a busy queue cannot hide it.
    if (!objs.empty()) {
        int r = wait_any(objs, 0);
        if (r != kWaitTimeout) return r;
    }
    const int input_index = static_cast<int>(objs.size());
    {
        // Lowered before the queue is looked at: anything raised later wakes us.
        std::lock_guard lk(q.m);
        q.input.lower();
        if (input_waiting_locked(q, Clock::now())) return input_index;
    }
    if (!q.sources.empty()) {
        std::vector<int> fds;
        for (LoopSource* s : q.sources) {
            // A source may hold events it has already read from its connection, as Xlib does; poll
            // would not report those, and the wait could sleep on them.
            if (s->pending()) return input_index;
            fds.push_back(s->fd());
        }
        // Created on the first wait with a source, so threads without sources run no helper
        // thread.
        if (!q.watcher) q.watcher = std::make_unique<FdWatcher>(q.input);
        q.watcher->arm(std::move(fds));
    }
    Waitable* list[kMaxWaitObjects];
    // The objects keep their indices and input follows them: with two objects, 0 and 1 name an
    // object and 2 means input.
    std::copy(objs.begin(), objs.end(), list);
    list[objs.size()] = &q.input;
    return wait_any(std::span<Waitable* const>(list, objs.size() + 1), timeoutMs);
}

bool peek(MSG* msg, HWND hwnd, UINT min, UINT max, UINT remove) {
    ThreadQueue& q = current_queue();
    // The order matters: sent messages are run here and not returned, then sources are dispatched
    // so that what they post can be taken in this same call.
    process_sent(q);
    drain_sources(q);
    return take_message(q, msg, hwnd, min, max, (remove & PM_REMOVE) != 0);
}

}  // namespace

HWND create_message_window(WindowProc proc) { return register_window(0, std::move(proc)); }

HWND attach_message_window(HWND id, WindowProc proc) {
    if (id == 0) return 0;
    return register_window(id, std::move(proc));
}

BOOL DestroyWindow(HWND hwnd) {
    auto rec = find(hwnd);
    if (!rec) return FALSE;
    if (rec->owner != current_thread_id()) {
        trace("DestroyWindow(0x%lx) from a thread that does not own it", hwnd);
        return FALSE;
    }
    // The exchange delivers WM_DESTROY once even if the handler calls DestroyWindow again. During
    // the handler the id is still found, but IsWindow says FALSE and posts to it fail.
    if (rec->alive.exchange(false)) rec->proc(hwnd, WM_DESTROY, 0, 0);
    {
        std::lock_guard lk(g_windows_mutex);
        windows().erase(hwnd);
    }
    std::vector<std::shared_ptr<SentMessage>> gone;
    // Whatever is still addressed to the window is dropped, so a later window with the same id
    // does not receive it. Senders still queued are released and get no_window.
    if (auto q = rec->queue.lock()) {
        std::lock_guard lk(q->m);
        q->posted.erase(std::remove_if(q->posted.begin(), q->posted.end(), [&](const MSG& m) { return m.hwnd == hwnd; }),
                        q->posted.end());
        q->timers.erase(std::remove_if(q->timers.begin(), q->timers.end(), [&](const Timer& t) { return t.hwnd == hwnd; }),
                        q->timers.end());
        for (auto it = q->sent.begin(); it != q->sent.end();) {
            if ((*it)->hwnd == hwnd) {
                (*it)->state = SentMessage::State::gone;
                gone.push_back(*it);
                it = q->sent.erase(it);
            } else {
                ++it;
            }
        }
        // The dropped timers may have included the earliest one.
        q->input.set_due(earliest_due_locked(*q));
    }
    fail_senders(gone);
    return TRUE;
}

BOOL IsWindow(HWND hwnd) {
    auto rec = find(hwnd);
    return rec && rec->alive ? TRUE : FALSE;
}

std::uint32_t window_thread(HWND hwnd) {
    auto rec = find(hwnd);
    // 0 for an unknown window.
    return rec ? rec->owner : 0;
}

namespace {
BOOL post(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, bool coalesce) {
    auto rec = find(hwnd);
    if (!rec || !rec->alive) return FALSE;
    auto q = rec->queue.lock();
    if (!q) return FALSE;
    {
        std::lock_guard lk(q->m);
        if (q->dead) return FALSE;
        // Coalescing updates the waiting entry in place: posts of one message with wParam 1 and
        // then 2 leave a single entry carrying 2, at the first one's position and with its tick
        // count.
        auto same = coalesce ? std::find_if(q->posted.begin(), q->posted.end(),
                                            [&](const MSG& m) { return m.hwnd == hwnd && m.message == message; })
                             : q->posted.end();
        if (same != q->posted.end()) {
            same->wParam = wParam;
            same->lParam = lParam;
        } else {
            q->posted.push_back(MSG{hwnd, message, wParam, lParam, GetTickCount(), {}});
        }
    }
    // Raised after the entry is in the queue. The owner lowers the signal before it looks, so it
    // either sees the entry or is woken by this.
    q->input.raise();
    return TRUE;
}
}  // namespace

BOOL PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    return post(hwnd, message, wParam, lParam, false);
}

BOOL PostMessageCoalesced(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    return post(hwnd, message, wParam, lParam, true);
}

void PostQuitMessage(int exit_code) {
    ThreadQueue& q = current_queue();
    {
        std::lock_guard lk(q.m);
        // A flag rather than a queued message: repeated calls yield one WM_QUIT with the latest
        // code, delivered once the posted messages are used up.
        q.quit = true;
        q.quit_code = exit_code;
    }
    q.input.raise();
}

SendResult send_message(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, Waitable* stop, LRESULT* result) {
    auto rec = find(hwnd);
    if (!rec || !rec->alive) return SendResult::no_window;
    // On the owner's own thread the proc is called directly, ahead of anything queued. `result` is
    // written only when `handled` is returned.
    if (rec->owner == current_thread_id()) {
        LRESULT r = rec->proc(hwnd, message, wParam, lParam);
        if (result) *result = r;
        return SendResult::handled;
    }
    auto q = rec->queue.lock();
    if (!q) return SendResult::no_window;
    auto s = std::make_shared<SentMessage>();
    s->hwnd = hwnd;
    s->message = message;
    s->wParam = wParam;
    s->lParam = lParam;
    {
        std::lock_guard lk(q->m);
        if (q->dead) return SendResult::no_window;
        q->sent.push_back(s);
    }
    // Both signals are needed: sent_arrived reaches an owner blocked in a send of its own, input
    // reaches one in its message loop.
    q->sent_arrived.set();
    q->input.raise();

    // A sender with windows of its own keeps handling what is sent to them,
    // so two threads sending to each other never deadlock.
    ThreadQueue* mine = t_queue_gone ? nullptr : t_queue.q.get();
    for (;;) {
        Waitable* list[3];
        std::size_t n = 0;
        // The reply is always index 0. With a stop object that is 1 and sent_arrived 2; without
        // one sent_arrived moves up to 1.
        list[n++] = &s->finished;
        const std::size_t stop_index = stop ? n : SIZE_MAX;
        if (stop) list[n++] = stop;
        const std::size_t mine_index = mine ? n : SIZE_MAX;
        if (mine) {
            list[n++] = &mine->sent_arrived;
            // Run before each wait, so messages that came in earlier are answered before this
            // thread blocks.
            process_sent(*mine);
        }
        int r = wait_any(std::span<Waitable* const>(list, n), kInfinite);
        if (r == 0) break;
        if (static_cast<std::size_t>(r) == stop_index) {
            {
                std::lock_guard lk(q->m);
                // Holding the owner's mutex settles the race: either the message is still queued
                // and is taken back unseen, or the owner has popped it and its outcome has to be
                // awaited.
                if (s->state == SentMessage::State::queued) {
                    q->sent.erase(std::find(q->sent.begin(), q->sent.end(), s));
                    s->state = SentMessage::State::withdrawn;
                    return SendResult::cancelled;
                }
            }
            // Already running on the owner: it ends without our help.
            s->finished.wait();
            break;
        }
        if (static_cast<std::size_t>(r) == mine_index) continue;
        if (r == kWaitFailed) return SendResult::no_window;
    }
    std::lock_guard lk(q->m);
    // `finished` is also set for messages that were dropped, so the state, not the wakeup, tells
    // whether the proc ran.
    if (s->state != SentMessage::State::done) return SendResult::no_window;
    if (result) *result = s->result;
    return SendResult::handled;
}

LRESULT SendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    // A message that could not be delivered also gives 0, the same as a proc that returns 0;
    // send_message tells the two apart.
    LRESULT r = 0;
    send_message(hwnd, message, wParam, lParam, nullptr, &r);
    return r;
}

BOOL PeekMessage(MSG* msg, HWND hwnd, UINT min, UINT max, UINT remove) {
    if (!msg) return FALSE;
    return peek(msg, hwnd, min, max, remove) ? TRUE : FALSE;
}

BOOL GetMessage(MSG* msg, HWND hwnd, UINT min, UINT max) {
    if (!msg) return FALSE;
    ThreadQueue& q = current_queue();
    for (;;) {
        if (peek(msg, hwnd, min, max, PM_REMOVE)) return msg->message == WM_QUIT ? FALSE : TRUE;
        // The result is not needed: the next peek finds out what arrived, and a wakeup without a
        // message just waits again.
        wait_for_input(q, {}, kInfinite);
    }
}

BOOL TranslateMessage(const MSG*) { return FALSE; }

LRESULT DispatchMessage(const MSG* msg) {
    if (!msg) return 0;
    auto rec = find(msg->hwnd);
    // Messages without a window, such as WM_QUIT, end here too, since no window is registered
    // under id 0.
    if (!rec || !rec->alive || rec->owner != current_thread_id()) return 0;
    return rec->proc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapse_ms, void*) {
    auto rec = find(hwnd);
    // The `alive` test keeps a WM_DESTROY handler from starting a timer for the window being torn
    // down. KillTimer leaves that test out, so the handler can still stop timers.
    if (!rec || !rec->alive || rec->owner != current_thread_id()) return 0;
    ThreadQueue& q = current_queue();
    // An elapse of 0 becomes USER_TIMER_MINIMUM.
    const auto period = std::chrono::milliseconds(std::clamp<UINT>(elapse_ms, USER_TIMER_MINIMUM, 0x7FFFFFFF));
    std::lock_guard lk(q.m);
    auto it = std::find_if(q.timers.begin(), q.timers.end(), [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; });
    const Clock::time_point due = Clock::now() + period;
    if (it != q.timers.end()) {
        // Setting an existing timer again restarts it: the new period counts from now.
        it->period = period;
        it->due = due;
    } else {
        q.timers.push_back(Timer{hwnd, id, period, due});
    }
    q.input.set_due(earliest_due_locked(q));
    return id ? id : 1;
}

BOOL KillTimer(HWND hwnd, UINT_PTR id) {
    auto rec = find(hwnd);
    if (!rec || rec->owner != current_thread_id()) return FALSE;
    ThreadQueue& q = current_queue();
    std::lock_guard lk(q.m);
    auto it = std::find_if(q.timers.begin(), q.timers.end(), [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; });
    if (it == q.timers.end()) return FALSE;
    q.timers.erase(it);
    // As ticks are not queued, no WM_TIMER from this timer can turn up after this.
    q.input.set_due(earliest_due_locked(q));
    return TRUE;
}

int msg_wait_any(std::span<Waitable* const> objs, int timeoutMs) {
    // Returns an object's index, or the number of objects when there is input. It handles no
    // messages itself, so the caller has to pump before it waits again.
    return wait_for_input(current_queue(), objs, timeoutMs);
}

int msg_wait_any(std::initializer_list<Waitable*> objs, int timeoutMs) {
    return msg_wait_any(std::span<Waitable* const>(objs.begin(), objs.size()), timeoutMs);
}

bool pump_messages() {
    MSG m;
    while (PeekMessage(&m, 0, 0, 0, PM_REMOVE)) {
        if (m.message == WM_QUIT) {
            // take_message cleared the flag, so it is set again for the loop further out, which
            // has to end as well.
            PostQuitMessage(static_cast<int>(m.wParam));
            return false;
        }
        DispatchMessage(&m);
    }
    return true;
}

bool wait_pumping(Waitable& object, int timeoutMs) {
    // A fixed deadline keeps message handling from stretching the wait: with 500 ms and 200 ms
    // spent so far, the next wait gets 300. A negative timeout does not use it.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    Waitable* list[] = {&object};
    for (;;) {
        int left = kInfinite;
        if (timeoutMs >= 0) {
            auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            left = rest > 0 ? static_cast<int>(rest) : 0;
        }
        int r = msg_wait_any(list, left);
        if (r == 0) return true;
        if (r == kWaitTimeout || r == kWaitFailed) return false;
        // The quit flag stays set, so every further wait would return at once as input. The object
        // gets one last look instead.
        if (!pump_messages()) return object.wait(0);
    }
}

int run_message_loop() {
    MSG m;
    while (GetMessage(&m, 0, 0, 0)) {
        TranslateMessage(&m);
        DispatchMessage(&m);
    }
    // GetMessage has filled m with the WM_QUIT that ended the loop, and its wParam is the exit
    // code.
    return static_cast<int>(m.wParam);
}

void add_loop_source(LoopSource* source) {
    if (t_queue_gone) return;
    ThreadQueue& q = current_queue();
    // The queue keeps a plain pointer and does not delete it, so the source has to be removed on
    // this same thread before it is freed. Null and repeated sources are ignored.
    if (source && std::find(q.sources.begin(), q.sources.end(), source) == q.sources.end()) q.sources.push_back(source);
}

void remove_loop_source(LoopSource* source) {
    if (t_queue_gone || !t_queue.q) return;
    auto& q = *t_queue.q;
    auto& v = q.sources;
    v.erase(std::remove(v.begin(), v.end(), source), v.end());
    // Re-armed with the remaining sources by the next wait.
    if (q.watcher) q.watcher->disarm();
}

}  // namespace cvn::platform
