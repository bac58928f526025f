/*
 * Tests TimerManaged, a table of named one-shot timers whose callbacks run on other threads while
 * the test thread starts, stops, resets and queries them. The tests cover firing after the
 * duration, stopping, replacing a running name, resetting before and after firing, destruction,
 * durations beyond the clock's range and a callback that reuses its own table. Tests wait on
 * promises and atomics, bounded by kGenerous so that a hang becomes a failure. Sleeps are used
 * only to order threads in the lock races.
 */
#include "pairs/timer_managed.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

namespace kvon {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Far longer than any timer here needs; only a hang would reach it.
constexpr auto kGenerous = std::chrono::seconds(10);
// Long enough never to fire during a test.
constexpr uint64_t kNeverMs = 60'000;

// An empty subclass; the tests use TimerManaged only through an object of this derived type.
class Timers : public TimerManaged {};

// Counts calls and lets a test wait for the first one.
struct Probe {
    // Atomic because the timer's thread increments it while the test thread reads it.
    std::atomic<int> calls{0};
    std::promise<Clock::time_point> firstCall;

    TimerManaged::Callback callback() {
        return [this] {
            // Only the first call sets the promise; a second set_value would throw, so later calls
            // only count.
            if (calls.fetch_add(1) == 0) firstCall.set_value(Clock::now());
        };
    }
    bool waitFired(Clock::time_point* at = nullptr) {
        // A promise's future can be taken only once, so each Probe supports a single waitFired
        // call.
        auto future = firstCall.get_future();
        if (future.wait_for(kGenerous) != std::future_status::ready) return false;
        if (at) *at = future.get();
        return true;
    }
};

TEST(TimerManagedTest, FiresOnceAfterItsDuration) {
    Probe probe;
    Timers timers;
    const auto started = Clock::now();
    timers.startTimer("t", 30, probe.callback());
    EXPECT_TRUE(timers.hasActiveTimer("t"));

    Clock::time_point firedAt;
    ASSERT_TRUE(probe.waitFired(&firedAt));
    // Only a lower bound: scheduling can delay the callback, never advance it.
    EXPECT_GE(firedAt - started, milliseconds(30));
    // Once fired, the timer is no longer active: it runs only once.
    EXPECT_FALSE(timers.hasActiveTimer("t"));
    EXPECT_FALSE(timers.hasActiveTimer("unknown"));
    EXPECT_EQ(probe.calls.load(), 1);
}

TEST(TimerManagedTest, ZeroDurationFiresAtOnce) {
    Probe probe;
    Timers timers;
    timers.startTimer("t", 0, probe.callback());
    EXPECT_TRUE(probe.waitFired());
}

TEST(TimerManagedTest, StoppedTimersNeverFire) {
    Probe one, all;
    {
        Timers timers;
        timers.startTimer("one", 20, one.callback());
        timers.stopTimer("one");
        // Stopping an unknown name does nothing.
        timers.stopTimer("unknown");
        EXPECT_FALSE(timers.hasActiveTimer("one"));

        timers.startTimer("a", 20, all.callback());
        timers.startTimer("b", 20, all.callback());
        timers.stopAllTimers();
        EXPECT_FALSE(timers.hasActiveTimer("a"));
        EXPECT_FALSE(timers.hasActiveTimer("b"));
        // Sleeps twice the 20 ms durations, so any timer that was not really stopped would fire
        // before the scope ends.
        std::this_thread::sleep_for(milliseconds(40));
    }
    EXPECT_EQ(one.calls.load(), 0);
    EXPECT_EQ(all.calls.load(), 0);
}

TEST(TimerManagedTest, StartingARunningNameReplacesIt) {
    Probe old, replacement;
    {
        Timers timers;
        // Set far in the future, so only the replacement under the same name can fire.
        timers.startTimer("t", kNeverMs, old.callback());
        const auto restarted = Clock::now();
        timers.startTimer("t", 20, replacement.callback());
        Clock::time_point firedAt;
        ASSERT_TRUE(replacement.waitFired(&firedAt));
        EXPECT_GE(firedAt - restarted, milliseconds(20));
    }
    EXPECT_EQ(old.calls.load(), 0);
    EXPECT_EQ(replacement.calls.load(), 1);
}

TEST(TimerManagedTest, ResetRestartsTheFullDuration) {
    Probe probe;
    Timers timers;
    // Resetting an unknown name does not create a timer.
    timers.resetTimer("unknown");
    EXPECT_FALSE(timers.hasActiveTimer("unknown"));

    timers.startTimer("t", 40, probe.callback());
    // For example, a timer reset 10 ms into its 40 ms would fire about 30 ms after the reset if it
    // kept its old deadline; the check requires at least 40 ms.
    std::this_thread::sleep_for(milliseconds(10));
    const auto reset = Clock::now();
    timers.resetTimer("t");
    EXPECT_TRUE(timers.hasActiveTimer("t"));
    Clock::time_point firedAt;
    ASSERT_TRUE(probe.waitFired(&firedAt));
    EXPECT_GE(firedAt - reset, milliseconds(40));
}

TEST(TimerManagedTest, ResetAfterFiringStartsAgain) {
    std::atomic<int> calls{0};
    Timers timers;
    // Zero duration: the loop polls until the callback has run and the timer is inactive.
    timers.startTimer("t", 0, [&] { ++calls; });
    while (timers.hasActiveTimer("t")) std::this_thread::sleep_for(milliseconds(1));
    // Reset after firing reuses the same duration and callback, so the callback runs a second
    // time.
    timers.resetTimer("t");
    while (timers.hasActiveTimer("t")) std::this_thread::sleep_for(milliseconds(1));
    EXPECT_EQ(calls.load(), 2);
}

TEST(TimerManagedTest, DestroyingWaitingTimersReturnsPromptlyWithoutFiring) {
    Probe probe;
    const auto before = Clock::now();
    {
        Timers timers;
        for (const char* name : {"a", "b", "c", "d"})
            timers.startTimer(name, kNeverMs, probe.callback());
    }
    // Destruction must not wait out the 60-second timers.
    EXPECT_LT(Clock::now() - before, kGenerous);
    EXPECT_EQ(probe.calls.load(), 0);
}

TEST(TimerManagedTest, DurationsBeyondTheClockWaitInsteadOfFiring) {
    Probe probe;
    Timers timers;
    // A duration beyond the clock's range must leave the timer waiting, not make it fire at once.
    timers.startTimer("t", std::numeric_limits<uint64_t>::max(), probe.callback());
    std::this_thread::sleep_for(milliseconds(30));
    EXPECT_TRUE(timers.hasActiveTimer("t"));
    EXPECT_EQ(probe.calls.load(), 0);
}

TEST(TimerManagedTest, ACallbackUsingItsOwnTimersGetsAnErrorInsteadOfAHang) {
    Timers timers;
    std::promise<std::string> outcome;
    timers.startTimer("t", 0, [&] {
        try {
            // Reset from inside the timer's own callback must fail with
            // resource_deadlock_would_occur instead of blocking.
            timers.resetTimer("t");
            outcome.set_value("no error");
        } catch (const std::system_error& e) {
            outcome.set_value(e.code() == std::errc::resource_deadlock_would_occur ? "deadlock"
                                                                                   : "other");
        }
    });
    auto future = outcome.get_future();
    ASSERT_EQ(future.wait_for(kGenerous), std::future_status::ready);
    EXPECT_EQ(future.get(), "deadlock");
    // The table still answers from the test thread after the callback.
    EXPECT_FALSE(timers.hasActiveTimer("t")) << "other threads still use the table";
}

// A timer "holder" keeps the table's lock inside its callback while the
// timer "victim" expires and queues for that lock; a replacement of the
// victim (startTimer or resetTimer on another thread) then competes with it
// for the lock. Whoever wins, nothing may hang. If the replacement wins, the
// queued callback gives up; if the victim wins, it fires before it is
// replaced. Either way the replacement fires exactly once afterwards.
enum class Replacement { Start, Reset };

// Each round builds a fresh Timers, so no state carries from round to round.
void raceReplacementAgainstQueuedCallback(Replacement how) {
    for (int round = 0; round < 6; ++round) {
        // Alternate which of the two queues for the lock first; the mutex
        // tends to hand it to the earlier waiter.
        const bool victimFirst = round % 2 == 0;
        SCOPED_TRACE(victimFirst ? "victim queued first" : "replacement queued first");
        std::atomic<int> victimCalls{0};
        std::atomic<int> freshCalls{0};
        Timers timers;
        std::promise<void> holding;
        std::promise<void> release;
        auto released = release.get_future().share();
        // With victimFirst, 5 ms lets the victim expire while the holder blocks; otherwise 30 ms
        // expires during the 50 ms sleep, after the replacer has queued.
        timers.startTimer("victim", victimFirst ? 5 : 30, [&] { ++victimCalls; });
        // Zero duration: the callback signals holding, then blocks until release is set, and the
        // test relies on it keeping the table's lock meanwhile. The shared_future is captured by
        // value and holding by reference.
        timers.startTimer("holder", 0, [&holding, released] {
            holding.set_value();
            released.wait();
        });
        holding.get_future().wait();
        // Gives the 5 ms victim time to expire and queue before the replacer starts.
        if (victimFirst) std::this_thread::sleep_for(milliseconds(20));

        std::thread replacer([&] {
            if (how == Replacement::Start) {
                timers.startTimer("victim", 0, [&] { ++freshCalls; });
            } else {
                timers.resetTimer("victim");
            }
        });
        // Long enough for the replacer to queue and, when it went first,
        // for the victim's deadline to pass so that it queues behind it.
        std::this_thread::sleep_for(milliseconds(victimFirst ? 5 : 50));
        // Unblocks the holder, so the lock passes to whichever waiter gets it first.
        release.set_value();
        replacer.join();

        const auto deadline = Clock::now() + kGenerous;
        // Polls until the victim is inactive, bounded by kGenerous, so a deadlock fails the
        // assertion instead of hanging.
        while (timers.hasActiveTimer("victim") && Clock::now() < deadline)
            std::this_thread::sleep_for(milliseconds(1));
        ASSERT_FALSE(timers.hasActiveTimer("victim"));
        if (how == Replacement::Start) {
            // Start: the old callback runs once if it won the lock and never if the replacement
            // did; the fresh one always runs once.
            EXPECT_LE(victimCalls.load(), 1);
            EXPECT_EQ(freshCalls.load(), 1);
        } else {
            // Reset keeps the victim's callback, so both calls land in victimCalls: 1 if the reset
            // won and the queued call gave up, 2 if the victim fired and the reset fired again.
            EXPECT_GE(victimCalls.load(), 1);
            EXPECT_LE(victimCalls.load(), 2);
        }
    }
}

TEST(TimerManagedTest, ReplacingCannotDeadlockAgainstAQueuedCallback) {
    raceReplacementAgainstQueuedCallback(Replacement::Start);
}

TEST(TimerManagedTest, ResettingCannotDeadlockAgainstAQueuedCallback) {
    raceReplacementAgainstQueuedCallback(Replacement::Reset);
}

TEST(TimerManagedTest, DestructionWaitsForARunningCallbackAndAQueuedOne) {
    std::promise<void> holding;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> queuedCalls{0};
    auto timers = std::make_unique<Timers>();
    // Expires 5 ms after start, during the 20 ms sleep below, while the holder blocks its
    // callback.
    timers->startTimer("queued", 5, [&] { ++queuedCalls; });
    timers->startTimer("holder", 0, [&holding, released] {
        holding.set_value();
        released.wait();
    });
    holding.get_future().wait();
    std::this_thread::sleep_for(milliseconds(20));

    // The destructor runs on its own thread because it must wait for the blocked holder; release
    // comes 5 ms later.
    std::thread destroyer([&] { timers.reset(); });
    std::this_thread::sleep_for(milliseconds(5));
    release.set_value();
    destroyer.join();
    // The queued callback runs at most once; joining the destroyer is the real check.
    EXPECT_LE(queuedCalls.load(), 1);
}

}  // namespace
}  // namespace kvon
