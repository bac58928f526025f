/*
 * Tests MessageBus, which queues messages for flush to hand to a sink as serialized bytes, sends
 * single messages directly, and dispatches received messages to subscribers registered per
 * MessageType. After each sink call the bus emits "onMessageSent" and after each dispatch
 * "onMessageReceived", both with the message's type as payload. The fixture writes sink calls,
 * subscriber calls and these events into one log so each test can check their interleaving, and
 * keeps the sink's bytes in sent. The last test runs producers, a flusher, a dispatcher and a
 * subscribing thread at once.
 */
#include "pairs/message_bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pairs_fixture.h"

namespace kvon {
namespace {

using test::uuidOf;

// Both helpers fill every byte of firstId with tag and use uuidOf(0) as secondId, so log lines
// name a message by its tag; a mutation also carries the tag as its one-byte delta.
std::shared_ptr<const Message> heartbeat(uint8_t tag) {
    return std::make_shared<HeartbeatMessage>(uuidOf(tag), uuidOf(0));
}
std::shared_ptr<const Message> mutation(uint8_t tag) {
    return std::make_shared<MutationMessage>(uuidOf(tag), uuidOf(0), Bytes{tag});
}

class MessageBusTest : public testing::Test {
  protected:
    void SetUp() override {
        // The payload is the MessageType, logged as its number: 1 for Mutation, 2 for Collapse and
        // 5 for Heartbeat in these tests.
        for (const char* event : {"onMessageSent", "onMessageReceived"}) {
            bus.on(event, [this, event](const std::any& payload) {
                log.push_back(
                    std::string(event) + " " +
                    std::to_string(static_cast<uint32_t>(std::any_cast<MessageType>(payload))));
            });
        }
    }
    MessageBus::Sink sink() {
        return [this](const Bytes& bytes) {
            sent.push_back(bytes);
            // The serialized header begins with the 4-byte type, so offset 4 is where firstId
            // starts.
            log.push_back("sink " + std::to_string(bytes[4]));  // first byte of firstId
        };
    }
    MessageBus::Subscriber subscriber(const std::string& name) {
        return [this, name](const Message& m) {
            log.push_back(name + " " + std::to_string(m.firstId[0]));
        };
    }

    MessageBus bus;
    std::vector<Bytes> sent;
    std::vector<std::string> log;
};

using Log = std::vector<std::string>;

TEST_F(MessageBusTest, FlushSendsTheQueueInOrderOnce) {
    auto a = mutation(1), b = heartbeat(2), c = mutation(3);
    bus.enqueue(a);
    bus.enqueue(b);
    bus.enqueue(c);
    // Each message gets its sink call and then its event, in enqueue order; the second flush finds
    // the queue empty.
    bus.flush(sink());
    EXPECT_EQ(log, (Log{"sink 1", "onMessageSent 1", "sink 2", "onMessageSent 5", "sink 3",
                        "onMessageSent 1"}));
    EXPECT_EQ(sent, (std::vector<Bytes>{a->serialize(), b->serialize(), c->serialize()}));
    log.clear();
    bus.flush(sink());
    EXPECT_TRUE(log.empty());
}

TEST_F(MessageBusTest, MessagesEnqueuedDuringAFlushWaitForTheNext) {
    bus.enqueue(heartbeat(1));
    // This sink enqueues message 2 while message 1 is flushed; the next flush logs it exactly
    // once, so the first flush did not pick it up.
    bus.flush([this](const Bytes&) { bus.enqueue(heartbeat(2)); });
    log.clear();
    bus.flush(sink());
    EXPECT_EQ(log, (Log{"sink 2", "onMessageSent 5"}));
}

TEST_F(MessageBusTest, SendAnnouncesAfterTheSinkAndNotWithoutOne) {
    // send bypasses the queue: sink first, then the event.
    bus.send(*heartbeat(4), sink());
    EXPECT_EQ(log, (Log{"sink 4", "onMessageSent 5"}));
    log.clear();
    // An empty Sink throws std::bad_function_call when called, and no event follows.
    EXPECT_THROW(bus.send(*heartbeat(4), MessageBus::Sink()), std::bad_function_call);
    EXPECT_TRUE(log.empty());
}

TEST_F(MessageBusTest, AThrowingSinkEndsTheFlushAndDropsTheRest) {
    bus.enqueue(heartbeat(1));
    bus.enqueue(heartbeat(2));
    // The sink throws on the first message and the exception leaves flush; the later flush sends
    // nothing, so both queued messages, including the one never tried, were dropped.
    EXPECT_THROW(bus.flush([](const Bytes&) { throw std::runtime_error("link down"); }),
                 std::runtime_error);
    bus.flush(sink());
    EXPECT_TRUE(sent.empty());
}

TEST_F(MessageBusTest, DispatchRunsSubscribersOfTheTypeThenAnnounces) {
    bus.subscribe(MessageType::Heartbeat, subscriber("first"));
    bus.subscribe(MessageType::Heartbeat, subscriber("second"));
    bus.subscribe(MessageType::Mutation, subscriber("other type"));
    // Only Heartbeat subscribers run, in subscription order, before the event.
    bus.dispatch(*heartbeat(7));
    EXPECT_EQ(log, (Log{"first 7", "second 7", "onMessageReceived 5"}));

    log.clear();
    // A Collapse has no subscribers but is still announced, with type 2.
    bus.dispatch(*std::make_shared<CollapseMessage>(uuidOf(8), uuidOf(0), Bytes{}));
    EXPECT_EQ(log, Log{"onMessageReceived 2"}) << "announced also without subscribers";
}

TEST_F(MessageBusTest, DispatchWorksOnACopyOfTheSubscribers) {
    // Read by the changer only when it runs, so it can be set after that subscriber is added.
    const MessageBus::Subscriber* later = nullptr;
    bus.subscribe(MessageType::Heartbeat, [&](const Message&) {
        log.push_back("changer");
        bus.subscribe(MessageType::Heartbeat, subscriber("added"));
        bus.unsubscribe(MessageType::Heartbeat, later);
    });
    later = bus.subscribe(MessageType::Heartbeat, subscriber("removed"));
    // The first dispatch still calls "removed" and not "added", so it works on the list as it was
    // before the changer ran; the second sees both changes.
    bus.dispatch(*heartbeat(1));
    EXPECT_EQ(log, (Log{"changer", "removed 1", "onMessageReceived 5"}));
    log.clear();
    bus.dispatch(*heartbeat(2));
    EXPECT_EQ(log, (Log{"changer", "added 2", "onMessageReceived 5"}));
}

TEST_F(MessageBusTest, UnsubscribeNeedsTheStoredCallable) {
    MessageBus::Subscriber mine = subscriber("a");
    const MessageBus::Subscriber* handle = bus.subscribe(MessageType::Heartbeat, mine);
    bus.subscribe(MessageType::Heartbeat, subscriber("b"));
    // Neither nullptr, nor the address of the caller's own copy, nor the right handle under
    // Mutation removes anything; only the pointer subscribe returned, under its own type, does.
    bus.unsubscribe(MessageType::Heartbeat, nullptr);
    bus.unsubscribe(MessageType::Heartbeat, &mine);
    bus.unsubscribe(MessageType::Mutation, handle);
    bus.dispatch(*heartbeat(1));
    EXPECT_EQ(log, (Log{"a 1", "b 1", "onMessageReceived 5"}));

    log.clear();
    bus.unsubscribe(MessageType::Heartbeat, handle);
    bus.dispatch(*heartbeat(1));
    EXPECT_EQ(log, (Log{"b 1", "onMessageReceived 5"}));
}

TEST_F(MessageBusTest, AThrowingSubscriberEndsTheDispatch) {
    bus.subscribe(MessageType::Heartbeat, [](const Message&) { throw std::runtime_error("bad"); });
    bus.subscribe(MessageType::Heartbeat, subscriber("after"));
    // "after" never runs and no event is emitted, so the first throwing subscriber ends the
    // dispatch.
    EXPECT_THROW(bus.dispatch(*heartbeat(1)), std::runtime_error);
    EXPECT_TRUE(log.empty());
}

TEST_F(MessageBusTest, DisposedBusDoesNothing) {
    bus.enqueue(heartbeat(1));
    bus.subscribe(MessageType::Heartbeat, subscriber("s"));
    int callbacks = 0;
    bus.onDispose([&] { ++callbacks; });
    // Disposing twice runs the onDispose callback once and removes the event listeners.
    bus.dispose();
    bus.dispose();
    EXPECT_EQ(callbacks, 1);
    EXPECT_EQ(bus.listenerCount("onMessageSent"), 0u);

    // After disposal none of these calls reach the sink, a subscriber or the log; heartbeat 1,
    // queued before dispose, is not sent either.
    bus.enqueue(heartbeat(2));
    bus.flush(sink());
    bus.send(*heartbeat(3), sink());
    bus.dispatch(*heartbeat(4));
    EXPECT_TRUE(log.empty());
    EXPECT_TRUE(sent.empty());
}

// Producers enqueue while a flusher drains the queue and other threads
// dispatch and subscribe; every message reaches the sink once, each
// producer's messages in their order.
TEST(MessageBusThreadsTest, ConcurrentEnqueueFlushAndDispatch) {
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 300;
    MessageBus bus;
    std::atomic<int> sentEvents{0};
    std::atomic<int> onceRuns{0};
    bus.on("onMessageSent", [&](const std::any&) { ++sentEvents; });
    bus.once("onMessageSent", [&](const std::any&) { ++onceRuns; });
    std::atomic<int> received{0};
    bus.subscribe(MessageType::Mutation, [&](const Message&) { ++received; });

    std::mutex sinkMutex;
    // Keyed by the producer index in firstId[0]; values are the delta bytes, i % 256, so 0 to 255
    // then 0 to 43 for 300 messages.
    std::map<uint8_t, std::vector<uint8_t>> seen;  // producer -> sequence numbers
    auto sink = [&](const Bytes& bytes) {
        MutationMessage m = MutationMessage::deserialize(bytes);
        std::lock_guard lock(sinkMutex);
        seen[m.firstId[0]].push_back(m.delta.at(0));
    };

    std::atomic<bool> producing{true};
    // Flushes repeatedly until the producers are done; anything enqueued after its last pass waits
    // for the final flush after the joins.
    std::thread flusher([&] {
        while (producing.load()) bus.flush(sink);
    });
    std::thread dispatcher([&] {
        // Dispatched messages go to subscribers only, never to the sink, so firstId 0xD0 never
        // appears in seen.
        for (int i = 0; i < 200; ++i) bus.dispatch(MutationMessage(uuidOf(0xD0), uuidOf(0), {}));
    });
    std::thread subscriberThread([&] {
        for (int i = 0; i < 50; ++i) {
            // Each throwaway subscriber is removed by its handle while dispatches are running.
            auto handle = bus.subscribe(MessageType::Mutation, [](const Message&) {});
            bus.unsubscribe(MessageType::Mutation, handle);
        }
    });
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&bus, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                bus.enqueue(
                    std::make_shared<MutationMessage>(uuidOf(static_cast<uint8_t>(p)), uuidOf(0),
                                                      Bytes{static_cast<uint8_t>(i % 256)}));
            }
        });
    }
    for (auto& t : producers) t.join();
    producing = false;
    flusher.join();
    dispatcher.join();
    subscriberThread.join();
    bus.flush(sink);

    // 4 × 300 = 1200 sent events means each message went through the sink exactly once.
    EXPECT_EQ(sentEvents.load(), kProducers * kPerProducer);
    // Only one or more runs of the once listener are required.
    EXPECT_EQ(onceRuns.load() >= 1, true);
    // Only the subscriber added before the threads counts; the throwaway ones do nothing.
    EXPECT_EQ(received.load(), 200);
    ASSERT_EQ(seen.size(), static_cast<size_t>(kProducers));
    for (const auto& [producer, sequence] : seen) {
        ASSERT_EQ(sequence.size(), static_cast<size_t>(kPerProducer));
        // Each producer's sequence must read 0, 1, 2 and on, so the bus keeps each producer's
        // enqueue order.
        for (int i = 0; i < kPerProducer; ++i) EXPECT_EQ(sequence[i], i % 256) << int(producer);
    }
}

}  // namespace
}  // namespace kvon
