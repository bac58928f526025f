// Hands messages to a caller-supplied sink, at once or batched, and decoded
// incoming messages to the subscribers of their type.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/coding.h"
#include "core/disposable.h"
#include "pairs/event_emitter.h"
#include "pairs/message.h"

namespace kvon {

// Events: "onMessageSent" after a message reached the sink and
// "onMessageReceived" after the subscribers of a dispatched message ran;
// the payload of both is the MessageType.
//
// The mutex guards the queue and the subscriber table only: sinks,
// subscribers and listeners always run without it, on the calling thread,
// so they may call back into the bus. enqueue may be called from any thread
// while another flushes.
class MessageBus : public EventEmitter, public Disposable {
  public:
    using Subscriber = std::function<void(const Message&)>;
    using Sink = std::function<void(const Bytes&)>;

    MessageBus() = default;
    ~MessageBus() override = default;

    // Returns the stored callable: the handle unsubscribe() compares against.
    const Subscriber* subscribe(MessageType type, Subscriber callback);
    // Removes the first subscriber of the type whose stored callable is
    // *callback; a null pointer or a pointer to a copy removes nothing.
    void unsubscribe(MessageType type, const Subscriber* callback);

    // Serialises the message and calls the sink once with the bytes.
    void send(const Message& message, const Sink& sink);
    void enqueue(std::shared_ptr<const Message> message);
    // Sends everything queued so far, oldest first; messages enqueued
    // meanwhile wait for the next flush.
    void flush(const Sink& sink);
    // Runs the type's subscribers in subscription order, then raises
    // "onMessageReceived", also when there are none.
    void dispatch(const Message& message);
    // Drops the queue, the subscribers and the listeners. Afterwards send,
    // enqueue, flush and dispatch do nothing.
    void dispose() override;

  private:
    // Set under the mutex together with emptying the queue, so that no
    // message can be queued after disposal dropped the queue; read without
    // it by send.
    std::atomic<bool> closed{false};
    std::mutex mutex;
    std::vector<std::shared_ptr<const Message>> queue;
    // Owned one by one so that a callable's address, its handle, survives
    // the list growing.
    std::unordered_map<MessageType, std::vector<std::unique_ptr<Subscriber>>> subscribers;
};

}  // namespace kvon
