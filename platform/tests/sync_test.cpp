// Events, waits on several objects, waitable timers, threads and timed
// mutexes: the Win32 semantics the ported code relies on.
#include <cvnkit/platform/event.h>
#include <cvnkit/platform/mutex.h>
#include <cvnkit/platform/thread.h>
#include <cvnkit/platform/timer.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <vector>

#include <pthread.h>

namespace cvn::platform {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// The cast truncates, so 30.9 ms counts as 30 and a wait that ended after 29.9 ms counts as 29,
// which fails a check for at least 30.
long elapsed_ms(SteadyClock::time_point since) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - since).count());
}

// Time-outs never end early; the upper bound only catches a wait that
// ignored its time-out, so loaded machines do not make it flaky.
constexpr long kLate = 2000;

// The first zero wait succeeds for both kinds; the second tells them apart, since only the
// auto-reset event was consumed by the first.
TEST(Event, ManualAndAutoResetStates) {
    struct Case {
        bool manual, initial;
        bool second_wait;  // a second zero wait after the first succeeded
    } cases[] = {
        {true, true, true},
        {false, true, false},
    };
    for (const Case& c : cases) {
        Event e(c.manual, c.initial);
        EXPECT_TRUE(e.wait(0));
        EXPECT_EQ(e.wait(0), c.second_wait) << "manual=" << c.manual;
        EXPECT_EQ(e.is_set(), c.second_wait);
        // The auto-reset event is off by now and the manual one still on, so set() gives both the
        // same state before reset() has to clear it.
        e.set();
        e.reset();
        EXPECT_FALSE(e.wait(0));
    }
    Event off(true, false);
    EXPECT_FALSE(off.is_set());
}

// A zero time-out polls, so it must return false without blocking; 1 and 30 ms check that short
// waits are not rounded down.
TEST(Event, WaitTimesOutNoEarlierThanAsked) {
    Event e(false, false);
    for (int timeout : {0, 1, 30}) {
        auto t0 = SteadyClock::now();
        EXPECT_FALSE(e.wait(timeout));
        EXPECT_GE(elapsed_ms(t0), timeout);
        EXPECT_LT(elapsed_ms(t0), timeout + kLate);
    }
}

TEST(Event, SetWakesABlockedWaiter) {
    Event e(false, false);
    std::atomic<bool> released{false};
    // Declared after the event and the flag its function captures, so it is destroyed first and
    // its destructor joins before they go away.
    Thread t;
    ASSERT_TRUE(t.start([&] { released = e.wait(kInfinite); }));
    // Gives the thread time to block. Should it be late on a loaded machine, the event stays set
    // until the wait consumes it, so the test still passes.
    sleep_ms(20);
    EXPECT_FALSE(released);
    e.set();
    ASSERT_TRUE(t.join(5000));
    EXPECT_TRUE(released);
    EXPECT_FALSE(e.is_set()) << "the released waiter consumed the auto-reset event";
}

TEST(Event, ManualResetReleasesEveryWaiter) {
    Event e(true, false);
    std::atomic<int> released{0};
    std::vector<Thread> threads(6);
    // wait() returns a bool, so each success adds 1 and each time-out 0; a final 6 means that no
    // waiter timed out. A thread that reaches its wait after set() still passes, because the
    // manual event stays on.
    for (auto& t : threads) ASSERT_TRUE(t.start([&] { released += e.wait(5000); }));
    sleep_ms(10);
    e.set();
    for (auto& t : threads) ASSERT_TRUE(t.join(5000));
    EXPECT_EQ(released, 6);
    EXPECT_TRUE(e.is_set());
}

TEST(WaitAny, ReportsLowestSignalledIndexAndConsumesOnlyThatObject) {
    // With a off and b and c on, three zero waits must give 1, then 2, then a time-out, as each
    // call uses up one auto-reset event.
    Event a(false, false), b(false, true), c(false, true);
    EXPECT_EQ(wait_any({&a, &b, &c}, 0), 1);
    EXPECT_FALSE(b.is_set());
    EXPECT_TRUE(c.is_set()) << "wait_any consumed an object it did not report";
    EXPECT_EQ(wait_any({&a, &b, &c}, 0), 2);
    EXPECT_EQ(wait_any({&a, &b, &c}, 0), kWaitTimeout);

    Event manual(true, true);
    EXPECT_EQ(wait_any({&a, &manual}, 0), 1);
    EXPECT_TRUE(manual.is_set());
}

TEST(WaitAny, TimesOutAndWakesOnTheObjectThatIsSet) {
    Event stop(true, false), work(false, false);
    auto t0 = SteadyClock::now();
    EXPECT_EQ(wait_any({&stop, &work}, 40), kWaitTimeout);
    EXPECT_GE(elapsed_ms(t0), 40);

    // -2 stands for no result stored yet, so the final 1 can only come from the wait reporting
    // work, the second object in the list.
    std::atomic<int> got{-2};
    Thread t;
    ASSERT_TRUE(t.start([&] { got = wait_any({&stop, &work}, kInfinite); }));
    sleep_ms(10);
    work.set();
    ASSERT_TRUE(t.join(5000));
    EXPECT_EQ(got, 1);
    EXPECT_FALSE(work.is_set());
}

TEST(WaitAny, RejectsBadLists) {
    // The event is on and manual reset, so a list that was wrongly accepted would succeed at once
    // instead of failing for some other reason.
    Event e(true, true);
    EXPECT_EQ(wait_any(std::span<Waitable* const>{}, 0), kWaitFailed);
    EXPECT_EQ(wait_any({&e, nullptr}, 0), kWaitFailed);
    std::vector<Waitable*> many(kMaxWaitObjects + 1, &e);
    EXPECT_EQ(wait_any(many, 0), kWaitFailed);
    // The same object twice is refused by wait_all even though it is signalled; a single
    // auto-reset event could not be consumed two times in one step.
    EXPECT_EQ(wait_all({&e, &e}, 0), kWaitFailed);
}

TEST(WaitAll, NeedsEveryObjectAtOnceAndConsumesThemTogether) {
    // Only b is missing at first. The auto-reset a must survive the failed wait, or the second
    // wait_all below could not complete when b is set.
    Event a(false, true), b(false, false), m(true, true);
    EXPECT_EQ(wait_all({&a, &b, &m}, 0), kWaitTimeout);
    EXPECT_TRUE(a.is_set()) << "a failed wait_all consumed nothing";

    std::atomic<int> got{-2};
    Thread t;
    ASSERT_TRUE(t.start([&] { got = wait_all({&a, &b, &m}, 5000); }));
    sleep_ms(10);
    // Still -2 means the thread is blocked with two of its three objects signalled, so a partial
    // match did not release it.
    EXPECT_EQ(got, -2);
    b.set();
    ASSERT_TRUE(t.join(5000));
    // Success is reported as 0, not as an index. The two auto-reset events are consumed with it,
    // while the manual m stays on.
    EXPECT_EQ(got, 0);
    EXPECT_FALSE(a.is_set());
    EXPECT_FALSE(b.is_set());
    EXPECT_TRUE(m.is_set());
}

// Every set() of an auto-reset event releases exactly one of many waiters;
// none is lost and none released twice.
TEST(EventStress, AutoResetReleasesOneWaiterPerSet) {
    constexpr int kWaiters = 8, kSets = 2000;
    // taken is the handshake back to the main thread. Two set() calls on an auto-reset event that
    // is already on merge into one, so work may be set again only after a waiter has answered;
    // without that the count could fall below kSets.
    Event work(false, false), stop(true, false), taken(false, false);
    std::atomic<int> released{0};
    std::vector<Thread> threads(kWaiters);
    for (auto& t : threads)
        ASSERT_TRUE(t.start([&] {
            // stop is listed first, so it wins over work when both are on, and being manual reset
            // it ends the loop in all eight threads. A failed wait ends the loop too, as only
            // index 1 continues.
            while (wait_any({&stop, &work}, kInfinite) == 1) {
                ++released;
                taken.set();
            }
        }));
    for (int i = 0; i < kSets; ++i) {
        work.set();
        ASSERT_TRUE(taken.wait(5000)) << "set " << i << " released nobody";
    }
    stop.set();
    for (auto& t : threads) ASSERT_TRUE(t.join(5000));
    EXPECT_EQ(released, kSets);
}

// Two threads each wait for all of a shared pair plus their own event; the
// shared auto-reset pair goes to exactly one of them per round.
TEST(EventStress, WaitAllAcrossThreadsNeverDeadlocks) {
    constexpr int kRounds = 500;
    Event x(false, false), y(false, false), done(false, false);
    std::atomic<bool> stop{false};
    std::atomic<int> wins{0};
    // The two threads list the pair in opposite orders.
    auto worker = [&](bool reversed) {
        while (!stop) {
            // Opposite orders would deadlock a wait_all that locked its objects in list order. The
            // 20 ms time-out is there because stop is a plain atomic that cannot wake a wait, so
            // the loop has to come round to read it.
            int r = reversed ? wait_all({&y, &x}, 20) : wait_all({&x, &y}, 20);
            if (r != 0) continue;
            ++wins;
            done.set();
        }
    };
    Thread t1, t2;
    ASSERT_TRUE(t1.start([&] { worker(false); }));
    ASSERT_TRUE(t2.start([&] { worker(true); }));
    for (int i = 0; i < kRounds; ++i) {
        // Between these two calls only x is on, and a worker must not take it alone. The wait on
        // done keeps the rounds apart, so x and y are not set again before one worker has consumed
        // the pair.
        x.set();
        y.set();
        ASSERT_TRUE(done.wait(5000)) << "round " << i;
    }
    stop = true;
    EXPECT_TRUE(t1.join(5000));
    EXPECT_TRUE(t2.join(5000));
    EXPECT_EQ(wins, kRounds);
}

TEST(WaitableTimer, OneShotFiresOnceAfterItsDueTime) {
    for (bool manual : {false, true}) {
        WaitableTimer t(manual);
        EXPECT_FALSE(t.wait(0)) << "a timer is created inactive";
        // Taken before the timer is armed, so the measured time cannot be shorter than the real
        // delay.
        auto t0 = SteadyClock::now();
        ASSERT_TRUE(t.set(30));
        EXPECT_FALSE(t.wait(0));
        EXPECT_TRUE(t.wait(5000));
        EXPECT_GE(elapsed_ms(t0), 30);
        // The wait that succeeded consumed the expiry of the auto-reset timer but not that of the
        // manual one, so the expected result equals the flag.
        EXPECT_EQ(t.wait(0), manual) << "manual=" << manual;
        // Re-arming clears the state.
        ASSERT_TRUE(t.set(10000));
        EXPECT_FALSE(t.wait(0));
    }
}

TEST(WaitableTimer, ZeroOrNegativeDueFiresAtOnce) {
    WaitableTimer t(false);
    ASSERT_TRUE(t.set(0));
    EXPECT_TRUE(t.wait(0));
    ASSERT_TRUE(t.set(-5));
    EXPECT_TRUE(t.wait(0));
    // A negative due time is accepted and means now, but a negative period is refused.
    EXPECT_FALSE(t.set(0, -1));
}

TEST(WaitableTimer, PeriodicReleasesOneWaitPerPeriodWithoutDrift) {
    WaitableTimer t(false);
    auto t0 = SteadyClock::now();
    ASSERT_TRUE(t.set(0, 20));
    // The first wait returns on the expiry at 0 ms, so six waits span five periods of 20 ms, which
    // gives the lower bound of 100.
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(t.wait(5000)) << i;
    // Expiries at 0, 20, ..., 100 ms on the original grid.
    EXPECT_GE(elapsed_ms(t0), 100);
    EXPECT_LT(elapsed_ms(t0), 100 + kLate);
    t.cancel();
    // 60 ms would hold three more periods, so a time-out here shows that cancel() also ended the
    // repetition.
    EXPECT_FALSE(t.wait(60));
}

TEST(WaitableTimer, MissedPeriodsDoNotPileUp) {
    WaitableTimer t(false);
    ASSERT_TRUE(t.set(0, 10));
    // Expiries fall due at 0, 10, 20 ms and so on during the sleep. The timer keeps a signalled
    // state and not a count, so they add up to a single release.
    sleep_ms(60);
    EXPECT_TRUE(t.wait(0));
    EXPECT_FALSE(t.wait(0)) << "six missed expiries released more than one wait";
}

TEST(WaitableTimer, CancelKeepsStateAndStopsExpiry) {
    WaitableTimer t(true);
    ASSERT_TRUE(t.set(0));
    EXPECT_TRUE(t.wait(0));
    t.cancel();
    EXPECT_TRUE(t.wait(0)) << "cancel changed the signalled state";
    // Arming again clears the state left by the first expiry, so the failed wait below, 30 ms past
    // the due time, is the work of cancel() alone.
    ASSERT_TRUE(t.set(20));
    t.cancel();
    EXPECT_FALSE(t.wait(50));
}

TEST(WaitableTimer, ReArmingEarlierWakesAWaiterThatSleepsOnTheOldTime) {
    WaitableTimer t(false);
    ASSERT_TRUE(t.set(60000));
    std::atomic<bool> fired{false};
    Thread th;
    // The limits are staggered: the old due time is 60 s, this wait gives up after 10 s and the
    // join after 5 s. Unless set() wakes the sleeping thread, the join fails first.
    ASSERT_TRUE(th.start([&] { fired = t.wait(10000); }));
    sleep_ms(20);
    auto t0 = SteadyClock::now();
    ASSERT_TRUE(t.set(10));
    ASSERT_TRUE(th.join(5000));
    EXPECT_TRUE(fired);
    EXPECT_LT(elapsed_ms(t0), kLate);
}

TEST(WaitableTimer, StopEventAndTimerInOneWait) {
    Event stop(true, false);
    WaitableTimer pace(false);
    ASSERT_TRUE(pace.set(15, 15));
    // The stopper fires only after the loop has seen ticks, so a loaded
    // machine cannot starve the pacing timer out of the test.
    std::atomic<int> ticks{0};
    Thread stopper;
    ASSERT_TRUE(stopper.start([&] {
        // Gives up after 500 rounds of 10 ms, about 5 s, so the stopper ends even when no tick
        // arrives.
        for (int i = 0; i < 500 && ticks.load() < 3; ++i) sleep_ms(10);
        stop.set();
    }));
    for (;;) {
        // stop has index 0 and so is reported ahead of a tick that is due at the same time; index
        // 1 is the timer, whose auto-reset state is consumed by each tick.
        int r = wait_any({&stop, &pace}, 5000);
        ASSERT_NE(r, kWaitTimeout);
        if (r == 0) break;
        ++ticks;
    }
    EXPECT_GE(ticks.load(), 3);
    EXPECT_TRUE(stopper.join());
}

TEST(Thread, RunsJoinsAndReportsDone) {
    Thread t;
    EXPECT_FALSE(t.joinable());
    EXPECT_FALSE(t.join(0)) << "joined a thread that never started";
    EXPECT_EQ(t.id(), 0u);
    std::atomic<std::uint32_t> inner_id{0};
    ASSERT_TRUE(t.start([&] { inner_id = current_thread_id(); }));
    // The refused start must leave the first function running, which the wait on done() and the id
    // check below depend on.
    EXPECT_FALSE(t.start([] {})) << "started twice";
    EXPECT_TRUE(t.done().wait(5000));
    EXPECT_TRUE(t.finished());
    EXPECT_TRUE(t.join());
    EXPECT_FALSE(t.joinable());
    EXPECT_TRUE(t.join(0)) << "a second join of an ended thread";
    // The id outlives the join. inner_id is read only now because the worker has certainly stored
    // it once join() has returned.
    EXPECT_EQ(t.id(), inner_id.load());
    EXPECT_NE(t.id(), current_thread_id());
    // A joined Thread can run again.
    ASSERT_TRUE(t.start([] {}));
    EXPECT_TRUE(t.join(5000));
}

TEST(Thread, JoinTimesOutWhileTheFunctionRuns) {
    Event release(true, false);
    Thread t;
    ASSERT_TRUE(t.start([&] { release.wait(); }));
    auto t0 = SteadyClock::now();
    // A join that times out gives nothing up: the thread stays joinable and the later join still
    // succeeds. release must be set first, since the function waits on it without a limit.
    EXPECT_FALSE(t.join(30));
    EXPECT_GE(elapsed_ms(t0), 30);
    EXPECT_TRUE(t.joinable());
    EXPECT_FALSE(t.finished());
    release.set();
    EXPECT_TRUE(t.join(5000));
}

TEST(Thread, JoinFromItselfRefusesInsteadOfDeadlocking) {
    Thread t;
    std::atomic<int> result{-1};
    // The time-out is infinite, so the call can only come back by refusing; 0 records that it
    // returned false.
    ASSERT_TRUE(t.start([&] { result = t.join(kInfinite) ? 1 : 0; }));
    ASSERT_TRUE(t.join(5000));
    EXPECT_EQ(result, 0);
}

TEST(Thread, SuspendedStartRunsOnlyAfterResume) {
    std::atomic<bool> ran{false};
    Thread t;
    // The last argument starts the thread suspended: it exists and has an id, but its function is
    // held back, so the join below times out.
    ASSERT_TRUE(t.start([&] { ran = true; }, kDefaultStackSize, true));
    EXPECT_NE(t.id(), 0u) << "the id is known before resume";
    EXPECT_FALSE(t.join(30));
    EXPECT_FALSE(ran);
    t.resume();
    EXPECT_TRUE(t.join(5000));
    EXPECT_TRUE(ran);
}

TEST(Thread, DestructorJoinsAndDropsANeverResumedFunction) {
    std::atomic<int> ran{0};
    {
        Thread running;
        ASSERT_TRUE(running.start([&] {
            sleep_ms(20);
            ++ran;
        }));
        Thread held;
        ASSERT_TRUE(held.start([&] { ran += 100; }, kDefaultStackSize, true));
    }
    EXPECT_EQ(ran, 1);
}

TEST(Thread, AnEscapingExceptionEndsOnlyTheWorker) {
    Thread t;
    // An exception that leaves the function of a std::thread ends the process; here the worker
    // must still finish and signal done, so the join succeeds.
    ASSERT_TRUE(t.start([] { throw std::runtime_error("worker failed"); }));
    EXPECT_TRUE(t.join(5000));
    EXPECT_TRUE(t.finished());
}

TEST(Thread, DoneIsUsableInWaitAny) {
    Event stop(true, false);
    Thread t;
    ASSERT_TRUE(t.start([] { sleep_ms(10); }));
    EXPECT_EQ(wait_any({&stop, &t.done()}, 5000), 1);
    EXPECT_EQ(wait_any({&stop, &t.done()}, 0), 1) << "done is manual reset";
}

TEST(Thread, StackSizeIsTheRequestedReservation) {
    for (std::size_t want : {std::size_t{128 * 1024}, std::size_t{1024 * 1024}}) {
        // A plain variable is enough: the worker writes it before it ends, and the test reads it
        // only after the join.
        std::size_t got = 0;
        Thread t;
        ASSERT_TRUE(t.start(
            [&] {
                pthread_attr_t attr;
                pthread_getattr_np(pthread_self(), &attr);
                pthread_attr_getstacksize(&attr, &got);
                pthread_attr_destroy(&attr);
            },
            want));
        ASSERT_TRUE(t.join());
        EXPECT_GE(got, want);
        // For 128 KiB the limit is 589824 bytes and for 1 MiB 4259840, so a thread that silently
        // got a usual 8 MiB default stack fails in both cases.
        EXPECT_LE(got, want * 4 + 65536) << "the reservation was not applied";
    }
}

TEST(Thread, TimeCriticalPriorityAndSleepDoNotFail) {
    Thread t;
    // Neither call's outcome is inspected; the test only asks that they return and the thread
    // ends.
    ASSERT_TRUE(t.start([] {
        set_time_critical_priority();
        sleep_ms(0);
        sleep_ms(1);
    }));
    EXPECT_TRUE(t.join(5000));
}

TEST(TimedMutex, RecursiveAndTimed) {
    TimedMutex m;
    ASSERT_TRUE(m.lock(0));
    ASSERT_TRUE(m.lock(0)) << "not recursive";
    std::atomic<int> other{-1};
    Thread t;
    ASSERT_TRUE(t.start([&] {
        auto t0 = SteadyClock::now();
        bool got = m.lock(30);
        // 1 means the lock was taken, 0 that it timed out properly and 2 that it gave up before 30
        // ms.
        other = got ? 1 : (elapsed_ms(t0) >= 30 ? 0 : 2);
        if (got) m.unlock();
    }));
    ASSERT_TRUE(t.join(5000));
    EXPECT_EQ(other, 0) << "another thread took a held mutex, or gave up early";
    // Drops one of two levels, so the mutex is still held and the thread started next has to wait
    // for the second unlock.
    m.unlock();
    ASSERT_TRUE(t.start([&] { other = m.try_lock_for(1s) ? 1 : 0; m.unlock(); }));
    sleep_ms(10);
    m.unlock();  // the last level: now the other thread gets it
    ASSERT_TRUE(t.join(5000));
    EXPECT_EQ(other, 1);
    m.unlock();  // not held: ignored
}

TEST(TimedMutex, GuardsCountUnderContention) {
    TimedMutex m;
    long counter = 0;
    std::vector<Thread> threads(8);
    for (auto& t : threads)
        ASSERT_TRUE(t.start([&] {
            for (int i = 0; i < 2000; ++i) {
                // The second guard locks a mutex this thread already holds, so recursion is
                // exercised under contention as well. counter is a plain long, and a lost update
                // would leave it below 16000.
                std::unique_lock lk(m);
                std::lock_guard again(m);
                ++counter;
            }
        }));
    for (auto& t : threads) ASSERT_TRUE(t.join(10000));
    EXPECT_EQ(counter, 8 * 2000);
}

}  // namespace
}  // namespace cvn::platform
