/*
 * Checks the registry that maps a StateID to one PendingRequest. create returns the existing
 * object for a known StateID and logs a registration line either way, get looks up without
 * logging, and remove logs even for a StateID it never held. After remove, create hands back an
 * object with default fields. One test runs creates, gets and removes from eight threads and then
 * counts whole log lines, and the last uses the object's mutex, condition and completed flag to
 * pass an outcome between threads.
 */
#include "gateway/request_context_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "sync/log_capture.h"

namespace kvon {
namespace {

using test::captureLog;

// Fields set through the first pointer are still there after the second create, which shows that
// the second call found the object instead of replacing it; both calls still log.
TEST(RequestContextRegistryTest, CreateReturnsTheRegisteredObject) {
    RequestContextRegistry registry;
    PendingRequest* first = nullptr;
    PendingRequest* second = nullptr;
    const auto log = captureLog([&] {
        first = registry.create(7);
        first->status = 200;
        first->body = "kept";
        second = registry.create(7);
    });
    EXPECT_EQ(first, second);
    EXPECT_EQ(second->body, "kept");
    EXPECT_EQ(registry.get(7), first);
    EXPECT_EQ(log, (std::vector<std::string>{
                       "[RequestContext] Registered pending request for StateID=7",
                       "[RequestContext] Registered pending request for StateID=7",
                   }));
}

TEST(RequestContextRegistryTest, UnknownStateIdIsAbsentAndRemovalStillLogs) {
    RequestContextRegistry registry;
    // get on a StateID never created returns null and writes nothing to the log.
    std::vector<std::string> log = captureLog([&] { EXPECT_EQ(registry.get(9), nullptr); });
    EXPECT_TRUE(log.empty());
    // remove on an absent StateID is not an error and still writes its line.
    log = captureLog([&] { registry.remove(9); });
    EXPECT_EQ(log,
              std::vector<std::string>{"[RequestContext] Removed pending request for StateID=9"});
    EXPECT_EQ(registry.get(9), nullptr);
}

TEST(RequestContextRegistryTest, CreateAfterRemoveGivesAFreshObject) {
    RequestContextRegistry registry;
    captureLog([&] {
        PendingRequest* old = registry.create(7);
        // Every field is moved off its default so that the checks on the fresh object below can
        // tell a reused object from a new one.
        old->completed = true;
        old->status = 502;
        old->contentType = "text/plain";
        old->body = "old";
        registry.remove(7);
    });
    EXPECT_EQ(registry.get(7), nullptr);
    PendingRequest* fresh = nullptr;
    captureLog([&] { fresh = registry.create(7); });
    ASSERT_NE(fresh, nullptr);
    EXPECT_FALSE(fresh->completed);
    EXPECT_EQ(fresh->status, 0);
    EXPECT_EQ(fresh->contentType, "");
    EXPECT_EQ(fresh->body, "");
}

// Many threads register, fill, look up and remove at once: every StateID
// ends with exactly one object, and all creators of one StateID share it.
TEST(RequestContextRegistryTest, ManyThreadsShareOneTable) {
    RequestContextRegistry registry;
    constexpr int kThreads = 8;
    constexpr int kIdsPerThread = 200;
    // Lies far above the thread-owned range, whose largest id is 8 * 200 - 1 = 1599, so only the
    // first create in each thread touches it.
    constexpr uint64_t kShared = 1'000'000;
    std::vector<PendingRequest*> sharedSeen(kThreads);
    std::atomic<int> wrongObjects{0};

    const auto log = captureLog([&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                sharedSeen[t] = registry.create(kShared);
                for (int i = 0; i < kIdsPerThread; ++i) {
                    // Each thread owns a disjoint block of ids: thread 3 uses 600 through 799.
                    const uint64_t id = static_cast<uint64_t>(t) * kIdsPerThread + i;
                    PendingRequest* p = registry.create(id);
                    {
                        // The write goes under the object's own mutex, the same lock the waiting
                        // side takes in the last test.
                        std::lock_guard lock(p->mutex);
                        p->status = static_cast<uint16_t>(t);
                    }
                    if (registry.get(id) != p) ++wrongObjects;
                    // Even i is removed and odd i is kept, and the checks after the join rely on
                    // that split.
                    if (i % 2 == 0) registry.remove(id);
                }
            });
        }
        for (auto& thread : threads) thread.join();
    });

    EXPECT_EQ(wrongObjects.load(), 0);
    EXPECT_TRUE(std::all_of(sharedSeen.begin(), sharedSeen.end(),
                            [&](PendingRequest* p) { return p == sharedSeen[0]; }));
    EXPECT_EQ(registry.get(kShared), sharedSeen[0]);
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kIdsPerThread; ++i) {
            PendingRequest* p = registry.get(static_cast<uint64_t>(t) * kIdsPerThread + i);
            if (i % 2 == 0) {
                EXPECT_EQ(p, nullptr);
            } else {
                ASSERT_NE(p, nullptr);
                // status holds the thread index, so a surviving object written by the wrong thread
                // would show up here.
                EXPECT_EQ(p->status, t);
            }
        }
    }
    // Per thread, one create of kShared, 200 creates and 100 removes each log a line while get
    // logs nothing, giving 8 * 301 = 2408 lines; a torn or merged line would change the count.
    const size_t expectedLines = kThreads * (1 + kIdsPerThread + kIdsPerThread / 2);
    EXPECT_EQ(log.size(), expectedLines) << "every call logs one whole line";
}

// The arrangement a PendingRequest is made for: one thread deposits the
// outcome, another waits for it.
TEST(RequestContextRegistryTest, OutcomeCanBeWaitedForFromAnotherThread) {
    RequestContextRegistry registry;
    PendingRequest* pending = nullptr;
    captureLog([&] { pending = registry.create(42); });
    std::thread producer([&] {
        PendingRequest* p = registry.get(42);
        // completed is set and the notify sent while the mutex is held, so the waiter's predicate
        // check cannot miss the change.
        std::lock_guard lock(p->mutex);
        p->status = 200;
        p->body = "done";
        p->completed = true;
        p->condition.notify_all();
    });
    {
        std::unique_lock lock(pending->mutex);
        // The predicate covers spurious wakeups and a producer that finishes before the wait
        // starts; the ten-second bound keeps a lost notification from hanging the test.
        ASSERT_TRUE(pending->condition.wait_for(lock, std::chrono::seconds(10),
                                                [&] { return pending->completed; }));
        EXPECT_EQ(pending->body, "done");
    }
    producer.join();
}

}  // namespace
}  // namespace kvon
