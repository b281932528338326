#include <cvnkit/platform/thread.h>
#include <cvnkit/platform/trace.h>

#include <cerrno>
#include <cxxabi.h>
#include <climits>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CVN_SANITIZED_STACKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CVN_SANITIZED_STACKS 1
#endif
#endif

namespace cvn::platform {

struct Thread::State {
    std::function<void()> fn;
    Event started{true, false};  // tid is known
    Event gate{true, false};
    Event done_event{true, false};
    std::uint32_t tid = 0;  // written before `started` is set
    bool abandon = false;   // written before `gate` is set
    pthread_t handle{};
    bool running = false;   // created and not yet reaped
    bool reaped = false;
    mutable std::mutex join_lock;
};

void* Thread::entry(void* arg) {
    auto* s = static_cast<State*>(arg);
    s->tid = current_thread_id();
    s->started.set();
    s->gate.wait();
    if (!s->abandon) {
        // An exception that escapes a worker ends only that worker, with a
        // trace line, instead of the whole host process.
        try {
            s->fn();
        } catch (abi::__forced_unwind&) {
            throw;  // thread cancellation must unwind to the end
        } catch (const std::exception& e) {
            trace("Thread %u: uncaught exception: %s", s->tid, e.what());
        } catch (...) {
            trace("Thread %u: uncaught exception", s->tid);
        }
    }
    s->fn = nullptr;
    s->done_event.set();
    return nullptr;
}

namespace {

std::size_t stack_reservation(std::size_t requested) {
    if (requested == 0) return 0;
#ifdef CVN_SANITIZED_STACKS
    // Sanitizer builds need several times the stack of a plain build.
    requested *= 4;
#endif
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::size_t size = std::max<std::size_t>(requested, PTHREAD_STACK_MIN);
    return (size + page - 1) / page * page;
}

}  // namespace

Thread::Thread() : s_(std::make_unique<State>()) {}

Thread::Thread(Thread&& other) noexcept : s_(std::move(other.s_)) {
    other.s_ = std::make_unique<State>();
}

Thread::~Thread() {
    if (!s_ || !joinable()) return;
    if (!s_->gate.is_set()) {
        s_->abandon = true;
        s_->gate.set();
    }
    if (pthread_equal(s_->handle, pthread_self())) {
        // The function destroys its own Thread object: it cannot wait for
        // itself, so the thread is detached and keeps its state to the end.
        trace("Thread %u: destroyed from its own thread; detached", s_->tid);
        pthread_detach(s_->handle);
        (void)s_.release();
        return;
    }
    join();
}

bool Thread::start(std::function<void()> fn, std::size_t stack, bool suspended) {
    std::lock_guard lk(s_->join_lock);
    if (s_->running || !fn) return false;
    s_->fn = std::move(fn);
    s_->started.reset();
    s_->gate.reset();
    s_->done_event.reset();
    s_->abandon = false;
    s_->reaped = false;
    s_->tid = 0;
    if (!suspended) s_->gate.set();

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    const std::size_t size = stack_reservation(stack);
    if (size && pthread_attr_setstacksize(&attr, size) != 0)
        trace("Thread: stack size %zu refused, using the default", size);
    const int rc = pthread_create(&s_->handle, &attr, entry, s_.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        trace("Thread: pthread_create failed: %s", std::strerror(rc));
        s_->fn = nullptr;
        return false;
    }
    s_->running = true;
    return true;
}

void Thread::resume() { s_->gate.set(); }

bool Thread::join(int timeoutMs) {
    {
        std::lock_guard lk(s_->join_lock);
        if (s_->reaped) return true;
        if (!s_->running) return false;
        if (pthread_equal(s_->handle, pthread_self())) {
            trace("Thread %u: refusing to join itself", s_->tid);
            return false;
        }
    }
    if (!s_->done_event.wait(timeoutMs)) return false;
    std::lock_guard lk(s_->join_lock);
    if (!s_->reaped && s_->running) {
        pthread_join(s_->handle, nullptr);
        s_->running = false;
        s_->reaped = true;
    }
    return true;
}

bool Thread::joinable() const {
    std::lock_guard lk(s_->join_lock);
    return s_->running;
}

bool Thread::finished() const { return s_->done_event.is_set(); }

Waitable& Thread::done() { return s_->done_event; }

std::uint32_t Thread::id() const {
    {
        std::lock_guard lk(s_->join_lock);
        if (!s_->running && !s_->reaped) return 0;
    }
    s_->started.wait();
    return s_->tid;
}

std::uint32_t current_thread_id() {
    thread_local const std::uint32_t tid = static_cast<std::uint32_t>(syscall(SYS_gettid));
    return tid;
}

void set_time_critical_priority() {
    // A modest real-time priority: enough to run ahead of normal threads
    // when a datagram arrives, low enough to leave room for the system's own.
    sched_param param{};
    param.sched_priority = std::min(sched_get_priority_min(SCHED_FIFO) + 9, sched_get_priority_max(SCHED_FIFO));
    const int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    if (rc != 0 && rc != EPERM) trace("set_time_critical_priority: %s", std::strerror(rc));
}

void sleep_ms(int ms) {
    if (ms <= 0) {
        sched_yield();
        return;
    }
    timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

}  // namespace cvn::platform
