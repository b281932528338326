// The paced frame buffer between a streamer's receive thread and a parser's
// delivery thread.
#include <cvnkit/snedra.h>

#include <cvnkit/platform/tick.h>
#include <cvnkit/platform/trace.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <new>

namespace cvn::snedra {

using cvn::platform::trace;

// The buffer comes from realloc in Reserve, so it must go back through free, not delete.
CBufferedFrame::~CBufferedFrame() { std::free(data); }

bool CBufferedFrame::Reserve(std::size_t need, std::size_t step) {
    if (need <= static_cast<std::size_t>(capacity)) return true;
    if (need > kMaxFrameBytes) return false;
    if (step == 0) step = 1;
    // Rounds to a multiple of step strictly above need: with step 16, both 96 and 100 give 112.
    std::size_t cap = (need / step + 1) * step;
    // Grow by half at least: a large picture arriving in small packets must
    // not be copied once per packet.
    const std::size_t half = static_cast<std::size_t>(capacity) + static_cast<std::size_t>(capacity) / 2;
    if (cap < half) cap = half;
    if (cap > kMaxFrameBytes) cap = kMaxFrameBytes;
    // The result goes to a separate pointer because a failed realloc leaves the old block valid;
    // data and capacity then still describe it.
    void* grown = std::realloc(data, cap);
    if (!grown) return false;
    data = static_cast<std::uint8_t*>(grown);
    capacity = static_cast<std::int32_t>(cap);
    return true;
}

CSyncFrameBuffer::CSyncFrameBuffer() : m_trace(cvn::platform::trace_enabled()) {}

CSyncFrameBuffer::~CSyncFrameBuffer() { AbortWaits(); }

// An injected clock is called with m_mutex held, so it must not call back into this buffer.
std::uint64_t CSyncFrameBuffer::now_locked() const {
    return m_now ? m_now() : cvn::platform::GetTickCount64();
}

// A depth of -1 means push_locked has not fixed it yet; until then the whole ring may fill.
bool CSyncFrameBuffer::space_free_locked() const {
    return m_count < (m_depth > 0 ? m_depth : kRingSize);
}

// Without a delay a frame is due at once. With one, the timer must be armed and reached, so a
// disarmed timer holds delivery back.
bool CSyncFrameBuffer::due_locked(std::uint64_t now) const {
    return m_delay <= 0 || (m_timerArmed && now >= m_timerDue);
}

void CSyncFrameBuffer::arm_locked(std::int64_t dueInMs, std::uint64_t now) {
    m_timerArmed = true;
    m_timerDue = now + static_cast<std::uint64_t>(dueInMs > 0 ? dueInMs : 0);
}

void CSyncFrameBuffer::start_wall_locked(std::uint64_t now) {
    if (!m_haveWall) {
        m_haveWall = true;
        m_wallBase = now;
    }
}

// Converts stamp ticks to milliseconds: 4500 ticks at 90000 Hz give 50. A clock of 0 gives 0
// instead of a division by zero.
std::int64_t CSyncFrameBuffer::ms_locked(std::int64_t ticks) const {
    // 64-bit throughout: clocks under 1000 Hz are valid, and 90 kHz stamps
    // pass 2^31 ms-ticks within hours.
    return m_clock ? ticks * 1000 / static_cast<std::int64_t>(m_clock) : 0;
}

// Sleeps until ready(now) holds, testing it again after every wake because another thread may have
// taken the frame or the space first. A wake that finds nothing to do is counted as idle, a
// timeout is not. The waiting count, changed only under the lock, lets wake_locked skip sides
// where nobody sleeps.
template <class Pred>
void CSyncFrameBuffer::wait_locked(std::unique_lock<std::mutex>& lock, Side& side, Pred ready) {
    bool woken = false;
    for (;;) {
        const std::uint64_t now = now_locked();
        if (ready(now)) return;
        if (woken) ++m_idleWakeups;
        ++side.waiting;
        // Only the monotonic clock can be slept on; an injected clock wakes
        // waiters through ClockChanged.
        if (!m_now && m_timerArmed && m_timerDue > now)
            woken = side.cv.wait_for(lock, std::chrono::milliseconds(m_timerDue - now)) == std::cv_status::no_timeout;
        else {
            side.cv.wait(lock);
            woken = true;
        }
        --side.waiting;
    }
}

// Decides under the lock whom to notify; send does it once the lock is released. The data side
// ignores whether the frame is due: a puller sleeping without a timeout must wake to pick up a
// newly armed timer.
CSyncFrameBuffer::Wake CSyncFrameBuffer::wake_locked() const {
    Wake w;
    w.data = m_data.waiting > 0 && (m_aborted || (m_dataReady && m_count > 0));
    w.space = m_space.waiting > 0 && (m_aborted || space_free_locked());
    if (m_frames.waiting > 0) {
        for (const auto& slot : m_pool)
            if (!slot.inuse) {
                w.frames = true;
                break;
            }
    }
    return w;
}

void CSyncFrameBuffer::send(Wake wake) {
    if (wake.data) m_data.cv.notify_one();
    if (wake.space) m_space.cv.notify_one();
    if (wake.frames) m_frames.cv.notify_all();
}

void CSyncFrameBuffer::wake_all_locked() {
    m_data.cv.notify_all();
    m_space.cv.notify_all();
    m_frames.cv.notify_all();
}

// Starts over and also ends an earlier AbortWaits. Every pool frame becomes free again, including
// those handed out, so no caller may go on using a frame across this call. The frame memory is
// kept for reuse.
void CSyncFrameBuffer::Configure(const CFrameBufferConfig& config) {
    std::lock_guard lock(m_mutex);
    m_aborted = false;
    m_resync = false;
    for (auto*& f : m_ring) f = nullptr;
    m_write = m_read = m_count = 0;
    for (auto& slot : m_pool) {
        if (!slot.frame) continue;
        slot.inuse = false;
        slot.frame->length = 0;
        slot.frame->timestamp = 0;
        slot.frame->type = -1;
    }
    m_haveWall = m_haveBase = m_haveFirst = m_haveLast = false;
    m_wallBase = 0;
    m_base = m_firstBase = m_lastTs = m_lastStep = m_shift = 0;

    m_clock = config.clockrate;
    m_delay = config.delay > 0 ? config.delay : 0;
    // Without time stamps there is nothing to pace by: a delay would only
    // fill the ring and never start delivery.
    if (m_clock == 0) m_delay = 0;
    m_cfgDepth = config.depth > 0 ? (config.depth < kRingSize ? config.depth : kRingSize) : 0;
    // Without a configured depth, a delay leaves it at -1 for push_locked to measure, and no delay
    // means a single frame. This has to follow the clock test above, which may have cleared the
    // delay.
    m_depth = m_cfgDepth ? m_cfgDepth : (m_delay > 0 ? -1 : 1);
    if (m_delay > kMaxDelayMs) m_delay = kMaxDelayMs;

    m_dataReady = false;
    m_timerArmed = false;
    wake_all_locked();
}

// Hands out a pool frame, allocating it on the first use of its slot. When all are in use it waits
// up to 500 ms in total, then returns null. The abort flag is tested only after the scan, so a
// free frame is still handed out after AbortWaits.
CBufferedFrame* CSyncFrameBuffer::GetFreeFrame() {
    std::unique_lock lock(m_mutex);
    std::chrono::steady_clock::time_point deadline{};
    for (;;) {
        for (auto& slot : m_pool) {
            if (slot.inuse) continue;
            if (!slot.frame) {
                slot.frame.reset(new (std::nothrow) CBufferedFrame);
                if (!slot.frame) return nullptr;
            }
            slot.inuse = true;
            return slot.frame.get();
        }
        if (m_aborted) break;
        // The default value marks a deadline not yet set. Setting it once keeps repeated wakes
        // from extending the 500 ms.
        if (deadline == std::chrono::steady_clock::time_point{})
            deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        if (m_trace) trace("Waiting for free frame in buffer...\n");
        ++m_frames.waiting;
        const std::cv_status status = m_frames.cv.wait_until(lock, deadline);
        --m_frames.waiting;
        if (status == std::cv_status::timeout) {
            // Looks once more after the timeout, since a frame may have been released just as the
            // wait expired.
            for (auto& slot : m_pool)
                if (!slot.inuse && slot.frame) {
                    slot.inuse = true;
                    return slot.frame.get();
                }
            break;
        }
    }
    if (m_trace) trace("No free frames in buffer!\n");
    return nullptr;
}

// Matches the pointer against the slots in use; a foreign or already released frame changes
// nothing and is only traced.
void CSyncFrameBuffer::release_locked(CBufferedFrame* frame) {
    for (auto& slot : m_pool) {
        if (slot.frame.get() != frame || !slot.inuse) continue;
        slot.inuse = false;
        frame->length = 0;
        frame->timestamp = 0;
        frame->type = -1;
        return;
    }
    if (m_trace) trace("ReleaseFrame not found %p\n", static_cast<void*>(frame));
}

void CSyncFrameBuffer::ReleaseFrame(CBufferedFrame* frame) {
    if (!frame) return;
    std::unique_lock lock(m_mutex);
    release_locked(frame);
    const Wake wake = wake_locked();
    lock.unlock();
    send(wake);
}

// Gives queued frames back to the pool but leaves m_depth alone. It notifies nobody, so the caller
// must follow with wake_locked and send.
void CSyncFrameBuffer::flush_ring_locked() {
    for (int i = 0; i < kRingSize; ++i) {
        if (m_ring[i]) release_locked(m_ring[i]);
        m_ring[i] = nullptr;
    }
    m_count = m_write = m_read = 0;
}

// Queues a frame and decides whether delivery may start. The caller must have checked for free
// space. After a late flush, frames are dropped until one of type 0 to 2 arrives; a dropped frame
// is released here while the push still reports 0, so the caller must not release it again.
void CSyncFrameBuffer::push_locked(CBufferedFrame* frame) {
    if (m_resync) {
        if (frame->type >= 0 && frame->type <= 2) {
            m_resync = false;
            if (m_trace) trace("Resynched\n");
        } else {
            release_locked(frame);
            if (m_trace) trace("Discarding frame\n");
            return;
        }
    }
    m_ring[m_write] = frame;
    ++m_count;
    int d = m_depth;
    // Number of queued frames that starts delivery: depth 3 needs 3, depth 4 needs 2, depth 10
    // needs 8. An unmeasured depth never starts by count, only through the delay test further
    // down.
    const int threshold = d == -1 ? INT_MAX : (d < 4 ? d : d - 2);
    const std::uint64_t now = now_locked();

    if (m_clock == 0) {
        if (m_count >= threshold) {
            start_wall_locked(now);
            m_dataReady = true;
        }
    } else {
        std::int64_t ts = static_cast<std::int64_t>(frame->timestamp) + m_shift;
        if (m_haveLast) {
            // A step the wall clock does not show (a camera restart, a stamp
            // reset, a false wrap) would freeze or rush the pacing: keep the
            // time line continuous. Real gaps, where time passed too, stay.
            const std::int64_t step = ts - m_lastTs;
            const std::int64_t elapsed =
                static_cast<std::int64_t>(now - m_lastPushMs) * static_cast<std::int64_t>(m_clock) / 1000;
            const std::int64_t limit =
                (static_cast<std::int64_t>(m_delay) + kMaxLateMs) * static_cast<std::int64_t>(m_clock) / 1000;
            if (step - elapsed > limit || step - elapsed < -limit) {
                if (m_trace) trace("Time stamp jump of %lld ms re-based\n", static_cast<long long>(ms_locked(step)));
                // Example: last stamp 10000, last step 3600, new stamp 910000. The step of 900000
                // lowers the shift by 896400 and the frame becomes 13600; the next one, 913600,
                // becomes 17200, again 3600 later.
                m_shift -= step - m_lastStep;
                ts = m_lastTs + m_lastStep;
            } else if (step > 0) {
                // Zero or backward steps within the limit are not remembered, so a re-base never
                // moves the time line backwards.
                m_lastStep = step;
            }
        }
        m_lastPushMs = now;
        m_haveLast = true;
        m_lastTs = ts;
        if (!m_haveBase) {
            m_haveBase = true;
            m_base = ts;
            // The first frame of a time line has no earlier pull to arm its timer. It is due after
            // 10 ms, but still waits for m_dataReady.
            if (m_delay > 0) arm_locked(10, now);
        }
        // Set once per Configure, while m_base changes whenever the wall clock restarts;
        // pull_locked uses the difference to keep outgoing stamps continuous.
        if (!m_haveFirst) {
            m_haveFirst = true;
            m_firstBase = m_base;
        }
        if (m_count >= threshold) {
            start_wall_locked(now);
            m_dataReady = true;
        }
        const std::int64_t rel = ts - m_base;
        frame->timestamp = static_cast<std::uint64_t>(rel);
        // Fixes the measured depth once the queue spans the delay or the ring is full. With 500 ms
        // at 90000 Hz the span is 45000 ticks; at 3600 per frame the 14th frame, at 46800, reaches
        // it and the depth becomes 14, if the ring holds that many.
        if (m_delay > 0 && d == -1 &&
            (rel >= static_cast<std::int64_t>(m_delay) * m_clock / 1000 || m_count == kRingSize)) {
            m_depth = d = m_count;
            start_wall_locked(now);
            m_dataReady = true;
        }
    }
    // No wrap is needed while the depth is -1, because a full ring has just fixed it above. With a
    // depth fixed at 14, index 13 is followed by 0.
    m_write = d == -1 ? m_write + 1 : (m_write + 1) % d;
    if (m_trace) {
        if (m_clock)
            trace("%u Pushed. Valid %d. Type %d. Timestamp %lld\n", cvn::platform::GetTickCount(), m_count,
                  frame->type, static_cast<long long>(ms_locked(static_cast<std::int64_t>(frame->timestamp))));
        else
            trace("%u Pushed. Valid %d. Type %d\n", cvn::platform::GetTickCount(), m_count, frame->type);
    }
}

// Blocks until there is space or the waits are aborted. On 0 the buffer owns the frame; on -1 it
// still belongs to the caller, who has to release it.
int CSyncFrameBuffer::PushFrame(CBufferedFrame* frame) {
    if (!frame) return -1;
    std::unique_lock lock(m_mutex);
    if (m_aborted) return -1;
    wait_locked(lock, m_space, [this](std::uint64_t) { return m_aborted || space_free_locked(); });
    if (m_aborted) return -1;
    push_locked(frame);
    // Wake the delivery thread, when it waits for this frame, with the lock
    // already free, so it takes the frame at once instead of waking into a
    // held mutex.
    const Wake wake = wake_locked();
    lock.unlock();
    send(wake);
    return 0;
}

// Like PushFrame, but returns 1 instead of waiting when there is no space; the caller then keeps
// the frame.
int CSyncFrameBuffer::TryPushFrame(CBufferedFrame* frame) {
    if (!frame) return -1;
    std::unique_lock lock(m_mutex);
    if (m_aborted) return -1;
    if (!space_free_locked()) return 1;
    push_locked(frame);
    const Wake wake = wake_locked();
    lock.unlock();
    send(wake);
    return 0;
}

// Takes the oldest frame and arms the timer for the next one. The ring must not be empty.
CBufferedFrame* CSyncFrameBuffer::pull_locked() {
    CBufferedFrame* frame = m_ring[m_read];
    // Clearing the slot first keeps a flush further down from releasing the frame about to be
    // returned.
    m_ring[m_read] = nullptr;
    // Stamps leave relative to the first frame since Configure, across
    // flushes and restarts of the wall clock.
    if (m_clock)
        frame->timestamp =
            static_cast<std::uint64_t>(static_cast<std::int64_t>(frame->timestamp) + m_base - m_firstBase);
    --m_count;
    m_read = (m_read + 1) % (m_depth > 0 ? m_depth : kRingSize);

    if (m_delay > 0) {
        m_timerArmed = false;  // the pull consumed the timer
        const std::uint64_t now = now_locked();
        if (m_count > 0) {
            // Time until the next frame is due: stamped 500 ms after the base, with the wall clock
            // started at 1000 and now at 1460, it waits 40 ms.
            const std::int64_t wait = ms_locked(static_cast<std::int64_t>(m_ring[m_read]->timestamp)) +
                                      static_cast<std::int64_t>(m_wallBase) - static_cast<std::int64_t>(now);
            if (m_trace) trace("Time to wait %lld\n", static_cast<long long>(wait));
            // Too far behind to catch up: the queue is dropped and pushing resumes at the next
            // frame of type 0 to 2, which starts a new time line. The frame already pulled is
            // still delivered.
            if (wait < -kMaxLateMs) {
                m_dataReady = false;
                m_resync = true;
                m_haveWall = m_haveBase = false;
                flush_ring_locked();
                arm_locked(1, now);
            } else {
                arm_locked(wait, now);
            }
        } else {
            // The queue ran dry, so delivery pauses until pushes reach the threshold again, and
            // pacing restarts from the next frame pushed.
            m_dataReady = false;
            arm_locked(10, now);
            m_haveWall = m_haveBase = false;
            if (m_trace) trace("Reset wall clock\n");
        }
    } else if (m_count == 0) {
        m_dataReady = false;
    }
    if (m_trace)
        trace("%u Pulled. Valid %d. Type %d. Timestamp %lld\n", cvn::platform::GetTickCount(), m_count,
              frame->type, static_cast<long long>(ms_locked(static_cast<std::int64_t>(frame->timestamp))));
    return frame;
}

// Blocks until a frame is due and returns null only after an abort. The caller must hand the frame
// back through ReleaseFrame, or the pool runs out.
CBufferedFrame* CSyncFrameBuffer::PullFrame() {
    std::unique_lock lock(m_mutex);
    if (m_aborted) return nullptr;
    if (m_trace) trace("Pulling\n");
    wait_locked(lock, m_data, [this](std::uint64_t now) {
        return m_aborted || (m_dataReady && m_count > 0 && due_locked(now));
    });
    if (m_aborted) return nullptr;
    CBufferedFrame* frame = pull_locked();
    const Wake wake = wake_locked();
    lock.unlock();
    send(wake);
    return frame;
}

// Returns 1 when nothing is due and -1 after an abort; out is written only on 0.
int CSyncFrameBuffer::TryPullFrame(CBufferedFrame** out) {
    std::unique_lock lock(m_mutex);
    if (m_aborted) return -1;
    if (!(m_dataReady && m_count > 0 && due_locked(now_locked()))) return 1;
    *out = pull_locked();
    const Wake wake = wake_locked();
    lock.unlock();
    send(wake);
    return 0;
}

// Makes blocked and later pushes and pulls fail until Configure clears the flag. Queued frames
// stay in the ring.
void CSyncFrameBuffer::AbortWaits() {
    std::lock_guard lock(m_mutex);
    m_aborted = true;
    m_dataReady = true;
    arm_locked(0, now_locked());
    wake_all_locked();
}

// Wakes the waiters so that they stop sleeping on the previous clock and test their condition
// against the new one.
void CSyncFrameBuffer::SetClock(std::function<std::uint64_t()> nowMs) {
    std::lock_guard lock(m_mutex);
    m_now = std::move(nowMs);
    wake_all_locked();
}

// With an injected clock, waiters sleep without a timeout, so whoever advances it must call this
// for a blocked PullFrame to notice that its frame is due.
void CSyncFrameBuffer::ClockChanged() {
    std::lock_guard lock(m_mutex);
    wake_all_locked();
}

int CSyncFrameBuffer::Count() {
    std::lock_guard lock(m_mutex);
    return m_count;
}

int CSyncFrameBuffer::Waiters() {
    std::lock_guard lock(m_mutex);
    return m_data.waiting + m_space.waiting + m_frames.waiting;
}

int CSyncFrameBuffer::IdleWakeups() {
    std::lock_guard lock(m_mutex);
    return m_idleWakeups;
}

}  // namespace cvn::snedra
