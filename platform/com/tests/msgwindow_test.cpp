// Message windows: posted and sent messages across threads, cancellable
// sends, per-window peeks, timers and the run loop's waits.
#include <cvnkit/platform/msgwindow.h>
#include <cvnkit/platform/thread.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace cvn::platform;

namespace {

// Checks that a window's messages are handled on the thread that made the window, whichever thread
// posts or sends them. The test's thread owns the windows, apart from one made by a worker, and
// takes messages by peeking, waiting or running a loop; recorders and counters in the window
// procedures show what was handled. A send ends here as handled, cancelled by its stop event, or
// without a window. The tests run on one thread and share its queue, so messages left behind can
// show up in a later test's count.
constexpr UINT kMsg = WM_USER + 1;

// Answers twice the wParam, so a sender can tell that the answer belongs to its message: 21 gives
// 42. WM_DESTROY is not recorded, which keeps the window's end out of the counts. The procedure
// captures this, so declare the recorder before the window; it is then destroyed after it.
struct Recorder {
    std::vector<std::pair<UINT, WPARAM>> seen;
    WindowProc proc() {
        return [this](HWND, UINT m, WPARAM w, LPARAM) -> LRESULT {
            if (m != WM_DESTROY) seen.emplace_back(m, w);
            return static_cast<LRESULT>(w * 2);
        };
    }
};

// Dispatches what is queued for one window, or for the whole thread when hwnd is 0, and returns
// how many messages it took. It does not wait for more.
int pending_count(HWND hwnd) {
    int n = 0;
    MSG m;
    while (PeekMessage(&m, hwnd, 0, 0, PM_REMOVE)) {
        DispatchMessage(&m);
        ++n;
    }
    return n;
}

}  // namespace

TEST(MessageWindow, PostedMessagesArriveInOrderOnTheOwnerThread) {
    Recorder rec;
    std::uint32_t handled_on = 0;
    MessageWindow w([&](HWND h, UINT m, WPARAM wp, LPARAM lp) {
        handled_on = current_thread_id();
        return rec.proc()(h, m, wp, lp);
    });
    Thread worker;
    ASSERT_TRUE(worker.start([&] {
        for (WPARAM i = 0; i < 100; ++i) PostMessage(w.hwnd(), kMsg, i, 0);
        // A different message marks the end. It is posted last by the same thread, so the loop
        // below can stop on it; it is recorded as well, which makes 101.
        PostMessage(w.hwnd(), WM_USER + 2, 0, 0);
    }));
    MSG m;
    while (GetMessage(&m, 0, 0, 0)) {
        DispatchMessage(&m);
        if (m.message == WM_USER + 2) break;
    }
    worker.join();
    ASSERT_EQ(rec.seen.size(), 101u);
    for (WPARAM i = 0; i < 100; ++i) EXPECT_EQ(rec.seen[i].second, i);
    EXPECT_EQ(handled_on, current_thread_id());
    EXPECT_FALSE(PostMessage(0x12345, kMsg, 0, 0)) << "no such window";
}

TEST(MessageWindow, SendOnTheOwnThreadIsADirectCall) {
    Recorder rec;
    MessageWindow w(rec.proc());
    LRESULT r = 0;
    EXPECT_EQ(send_message(w.hwnd(), kMsg, 21, 0, nullptr, &r), SendResult::handled);
    EXPECT_EQ(r, 42);
    EXPECT_EQ(rec.seen.size(), 1u) << "handled before send returned, without a loop";
    MSG m;
    EXPECT_FALSE(PeekMessage(&m, 0, 0, 0, PM_NOREMOVE)) << "nothing queued";
}

TEST(MessageWindow, SendFromAWorkerWaitsForTheOwnersLoop) {
    Recorder rec;
    MessageWindow w(rec.proc());
    std::atomic<LRESULT> answer{0};
    Thread worker;
    ASSERT_TRUE(worker.start([&] {
        LRESULT r = 0;
        send_message(w.hwnd(), kMsg, 5, 0, nullptr, &r);
        answer = r;
    }));
    // The worker's send has no stop event and needs this thread to take it, so a plain join here
    // would block both threads.
    EXPECT_TRUE(wait_pumping(worker.done(), 5000));
    worker.join();
    EXPECT_EQ(answer.load(), 10);
    EXPECT_EQ(rec.seen.size(), 1u);
}

TEST(MessageWindow, StopEventCancelsASendTheOwnerNeverTakes) {
    Recorder rec;
    MessageWindow w(rec.proc());
    Event stop(true, false);
    std::atomic<int> result{-1};
    Thread worker;
    ASSERT_TRUE(worker.start([&] { result = static_cast<int>(send_message(w.hwnd(), kMsg, 1, 0, &stop)); }));
    // The owner stops its worker and waits for it without running its loop:
    // on Windows a plain SendMessage would deadlock here.
    sleep_ms(20);
    stop.set();
    ASSERT_TRUE(worker.join(5000));
    EXPECT_EQ(result.load(), static_cast<int>(SendResult::cancelled));
    EXPECT_EQ(pending_count(0), 0);
    EXPECT_TRUE(rec.seen.empty()) << "a withdrawn message is never handled";
}

// Eight workers send to the owner while it runs its loop, then the owner
// stops them and waits without pumping: nobody deadlocks, and every message
// whose send reported `handled` was handled exactly once, the others never.
TEST(MessageWindowThreads, EightSendersWhileTheOwnerStops) {
    std::size_t total_handled = 0;
    for (int round = 0; round < 20; ++round) {
        // Touched only on the owner's thread, in the window procedure and in the checks below, so
        // it needs no lock; reported is filled by the workers and does.
        std::map<WPARAM, int> handled;
        MessageWindow w([&](HWND, UINT m, WPARAM wp, LPARAM) -> LRESULT {
            if (m == kMsg) ++handled[wp];
            return 1;
        });
        // All eight workers watch this event, so it must stay set after the first of them has seen
        // it.
        Event stop(true, false);
        std::mutex m;
        std::set<WPARAM> reported;
        std::atomic<int> cancelled{0};
        std::vector<Thread> workers(8);
        for (int t = 0; t < 8; ++t) {
            ASSERT_TRUE(workers[t].start([&, t] {
                for (WPARAM i = 0;; ++i) {
                    // The worker's number fills the upper 32 bits and its running number the lower
                    // ones, so ids are unique: worker 2, message 5 gives 0x200000005.
                    const WPARAM id = (static_cast<WPARAM>(t) << 32) | i;
                    SendResult r = send_message(w.hwnd(), kMsg, id, 0, &stop);
                    if (r == SendResult::handled) {
                        std::lock_guard lk(m);
                        reported.insert(id);
                    } else {
                        EXPECT_EQ(r, SendResult::cancelled);
                        ++cancelled;
                        return;
                    }
                }
            }));
        }
        // Nothing sets this event, so the wait runs the loop for its full time, 5 to 9 ms
        // depending on the round, and the stop falls at varying moments.
        Event never(true, false);
        wait_pumping(never, 5 + round % 5);
        stop.set();
        // This thread takes no messages while it joins, so a send still waiting can end only
        // through the stop event.
        for (auto& t : workers) ASSERT_TRUE(t.join(10000)) << "a sender is stuck";
        pending_count(0);  // whatever is left must not include withdrawn messages
        EXPECT_EQ(cancelled.load(), 8);
        std::lock_guard lk(m);
        total_handled += handled.size();
        // Equal sizes, together with the lookup of each handled id below, show that the two sets
        // are identical.
        EXPECT_EQ(handled.size(), reported.size());
        for (auto& [id, count] : handled) {
            EXPECT_EQ(count, 1) << "handled twice";
            EXPECT_TRUE(reported.count(id)) << "handled but reported cancelled";
        }
    }
    EXPECT_GT(total_handled, 100u) << "the owner's loop took sends before it stopped";
}

TEST(MessageWindowThreads, TwoOwnersSendingToEachOtherDoNotDeadlock) {
    std::atomic<int> a_handled{0}, b_handled{0};
    Event b_ready(true, false), b_stop(true, false);
    std::atomic<HWND> b_hwnd{0};
    MessageWindow a([&](HWND, UINT m, WPARAM, LPARAM) -> LRESULT {
        if (m == kMsg) ++a_handled;
        return 0;
    });
    Thread tb;
    ASSERT_TRUE(tb.start([&] {
        MessageWindow b([&](HWND, UINT m, WPARAM, LPARAM) -> LRESULT {
            if (m == kMsg) ++b_handled;
            return 0;
        });
        b_hwnd = b.hwnd();
        b_ready.set();
        for (int i = 0; i < 200; ++i) send_message(a.hwnd(), kMsg, 0, 0, &b_stop);
        // The window b lives only as long as this function, so the thread stays and pumps while
        // the other side may still be sending to it.
        wait_pumping(b_stop, 10000);
    }));
    ASSERT_TRUE(b_ready.wait(5000));
    // Both threads now send to each other without running a loop in between, so each send must
    // serve incoming sends while it waits, or both would block.
    for (int i = 0; i < 200; ++i) ASSERT_EQ(send_message(b_hwnd, kMsg, 0, 0, nullptr), SendResult::handled);
    // The other thread may still be sending when this one has finished its 200, so its remaining
    // sends are taken here. A timeout means that no more are coming.
    while (a_handled < 200) {
        ASSERT_NE(msg_wait_any({}, 5000), kWaitTimeout);
        pump_messages();
    }
    // The other thread's sends are cancelled by this same event, so it is set only after all 200
    // have been counted.
    b_stop.set();
    ASSERT_TRUE(tb.join(5000));
    EXPECT_EQ(a_handled.load(), 200);
    EXPECT_EQ(b_handled.load(), 200);
}

TEST(MessageWindow, PeekTakesOneWindowsMessages) {
    Recorder ra, rb;
    MessageWindow a(ra.proc()), b(rb.proc());
    PostMessage(a.hwnd(), kMsg, 1, 0);
    PostMessage(b.hwnd(), kMsg, 2, 0);
    PostMessage(a.hwnd(), kMsg + 1, 3, 0);
    MSG m;
    ASSERT_TRUE(PeekMessage(&m, a.hwnd(), kMsg + 1, kMsg + 1, PM_NOREMOVE));
    EXPECT_EQ(m.wParam, 3u) << "the first message in the range";
    // PM_NOREMOVE left the peeked message in the queue, so both of a's messages are still there.
    EXPECT_EQ(pending_count(a.hwnd()), 2);
    EXPECT_EQ(ra.seen.size(), 2u);
    EXPECT_TRUE(rb.seen.empty()) << "b's message stays queued";
    EXPECT_EQ(pending_count(0), 1);
    EXPECT_EQ(rb.seen.size(), 1u);
}

TEST(MessageWindow, DestroyDropsQueuedMessagesAndReleasesSenders) {
    Recorder rec;
    auto w = std::make_unique<MessageWindow>(rec.proc());
    const HWND h = w->hwnd();
    PostMessage(h, kMsg, 1, 0);
    std::atomic<int> result{-1};
    Thread worker;
    ASSERT_TRUE(worker.start([&] { result = static_cast<int>(send_message(h, kMsg, 2, 0, nullptr)); }));
    sleep_ms(20);  // the send waits; this thread does not run its loop
    w.reset();
    ASSERT_TRUE(worker.join(5000)) << "a sender to a destroyed window is released";
    EXPECT_EQ(result.load(), static_cast<int>(SendResult::no_window));
    EXPECT_TRUE(rec.seen.empty());
    EXPECT_FALSE(IsWindow(h));
    EXPECT_FALSE(PostMessage(h, kMsg, 3, 0));
    EXPECT_EQ(pending_count(0), 0);
}

TEST(MessageWindow, TimersTickAndKillDropsTheDueTick) {
    Recorder rec;
    MessageWindow w(rec.proc());
    ASSERT_NE(SetTimer(w.hwnd(), 7, 20), 0u);
    Event never(true, false);
    wait_pumping(never, 120);
    int ticks = 0;
    for (auto& [m, id] : rec.seen) {
        EXPECT_EQ(m, WM_TIMER);
        EXPECT_EQ(id, 7u);
        ++ticks;
    }
    // 120 ms at a 20 ms period is about six ticks; the wide bounds allow for ticks delayed or
    // merged on a busy machine.
    EXPECT_GE(ticks, 2);
    EXPECT_LE(ticks, 7);
    // A tick that is due but not yet taken goes with KillTimer.
    rec.seen.clear();
    // Two periods pass without the loop running, so a tick is due by the time the timer is killed.
    sleep_ms(40);
    EXPECT_TRUE(KillTimer(w.hwnd(), 7));
    EXPECT_EQ(pending_count(0), 0);
    EXPECT_TRUE(rec.seen.empty());
    EXPECT_FALSE(KillTimer(w.hwnd(), 7));
    // Ticks never pile up: a long wait gives one tick.
    SetTimer(w.hwnd(), 8, 10);
    sleep_ms(100);
    EXPECT_EQ(pending_count(0), 1);
    KillTimer(w.hwnd(), 8);
    // Another thread's window takes no timer.
    Thread other;
    UINT_PTR id = 1;
    other.start([&] { id = SetTimer(w.hwnd(), 9, 10); });
    other.join();
    EXPECT_EQ(id, 0u);
}

TEST(MessageWindow, WaitCoversObjectsMessagesAndTimeouts) {
    Recorder rec;
    MessageWindow w(rec.proc());
    // This event must reset once a wait has taken it; otherwise the wait for the posted message
    // would return 0 again instead of 1.
    Event e(false, false);
    Waitable* objs[] = {&e};
    pending_count(0);  // the thread's queue may hold what earlier tests left
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(msg_wait_any(objs, 50), kWaitTimeout);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(45));

    Thread t;
    t.start([&] {
        sleep_ms(20);
        e.set();
    });
    // The result is the index of the signalled object, or the number of objects when a message or
    // timer is ready. With one object, 0 means e and 1 means input.
    EXPECT_EQ(msg_wait_any(objs, 5000), 0);
    t.join();

    Thread p;
    p.start([&] {
        sleep_ms(20);
        PostMessage(w.hwnd(), kMsg, 0, 0);
    });
    EXPECT_EQ(msg_wait_any(objs, 5000), 1) << "input index";
    p.join();
    // The wait only reported the message and left it in the queue.
    EXPECT_EQ(pending_count(0), 1);

    SetTimer(w.hwnd(), 1, 30);
    EXPECT_EQ(msg_wait_any(objs, 5000), 1) << "a due timer is input";
    KillTimer(w.hwnd(), 1);
}

namespace {
// A pipe as a loop source: what X11 connections are to the loop.
class PipeSource : public LoopSource {
public:
    // The pipe must not block: dispatch() reads until nothing is left, and its last read has to
    // fail instead of stopping the loop.
    PipeSource() {
        int fds[2];
        EXPECT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
        r = fds[0];
        w = fds[1];
    }
    ~PipeSource() override {
        close(r);
        close(w);
    }
    int fd() const override { return r; }
    bool pending() override { return false; }
    // Leftover bytes would keep the descriptor readable and wake each later wait, so the pipe is
    // drained completely.
    bool dispatch() override {
        char buf[64];
        ssize_t n;
        while ((n = read(r, buf, sizeof buf)) > 0) bytes += static_cast<int>(n);
        return true;
    }
    int r, w;
    int bytes = 0;
};
}  // namespace

TEST(MessageWindow, LoopSourcesWakeTheWait) {
    PipeSource src;
    add_loop_source(&src);
    Thread t;
    t.start([&] {
        sleep_ms(20);
        [[maybe_unused]] ssize_t n = write(src.w, "abc", 3);
    });
    // With no objects to wait for, input has index 0.
    EXPECT_EQ(msg_wait_any({}, 5000), 0);
    pump_messages();
    EXPECT_EQ(src.bytes, 3);
    t.join();
    EXPECT_EQ(msg_wait_any({}, 30), kWaitTimeout) << "drained: no spurious wake-ups";
    // The loop holds a pointer to this local, whose destructor closes the descriptor, so it is
    // removed first.
    remove_loop_source(&src);
}

TEST(MessageWindow, QuitEndsTheLoop) {
    Recorder rec;
    MessageWindow w(rec.proc());
    PostMessage(w.hwnd(), kMsg, 1, 0);
    // Quit is requested while a message is still queued, and its code becomes the result of the
    // loop.
    PostQuitMessage(3);
    EXPECT_EQ(run_message_loop(), 3);
    EXPECT_EQ(rec.seen.size(), 1u) << "posted messages come before WM_QUIT";
}
