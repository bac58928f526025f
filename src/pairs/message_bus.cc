/*
 * Routes outgoing messages to a sink, either at once through send or queued by enqueue and drained
 * by flush. Incoming messages go to dispatch, which runs a snapshot of the subscribers registered
 * for the message's type. The queue and the per-type subscriber table share one mutex, which is
 * never held while callbacks run. The atomic closed flag, set once by dispose, turns the four
 * traffic methods into no-ops.
 */
#include "pairs/message_bus.h"

#include <algorithm>
#include <utility>

namespace kvon {

const MessageBus::Subscriber* MessageBus::subscribe(MessageType type, Subscriber callback) {
    // The callable is moved to the heap before locking, and its address stays fixed for as long as
    // the unique_ptr owns it.
    auto stored = std::make_unique<Subscriber>(std::move(callback));
    const Subscriber* handle = stored.get();
    std::lock_guard lock(mutex);
    subscribers[type].push_back(std::move(stored));
    return handle;
}

void MessageBus::unsubscribe(MessageType type, const Subscriber* callback) {
    if (callback == nullptr) return;
    // Destroying a callable can run destructors of its captures. Because this variable is declared
    // before the guard, it is destroyed after the mutex is unlocked, and those destructors may
    // call back into the bus.
    std::unique_ptr<Subscriber> removed;  // released after the lock
    std::lock_guard lock(mutex);
    auto found = subscribers.find(type);
    if (found == subscribers.end()) return;
    auto& list = found->second;
    auto match = std::find_if(list.begin(), list.end(),
                              [&](const auto& stored) { return stored.get() == callback; });
    if (match == list.end()) return;
    removed = std::move(*match);
    list.erase(match);
}

void MessageBus::send(const Message& message, const Sink& sink) {
    if (closed.load()) return;
    // If serialize or the sink throws, the exception leaves send and onMessageSent is not raised.
    sink(message.serialize());
    emit("onMessageSent", message.type);
}

void MessageBus::enqueue(std::shared_ptr<const Message> message) {
    std::lock_guard lock(mutex);
    // Checking under the mutex pairs with dispose's swap: a message either lands before the swap
    // and is dropped with the queue, or it sees closed and is never added.
    if (closed.load()) return;
    queue.push_back(std::move(message));
}

void MessageBus::flush(const Sink& sink) {
    std::vector<std::shared_ptr<const Message>> taken;
    {
        std::lock_guard lock(mutex);
        if (closed.load()) return;
        // The swap leaves the queue empty, so messages enqueued concurrently form the next batch.
        // If a sink throws midway, the messages not yet sent are discarded along with taken.
        taken.swap(queue);
    }
    for (const auto& message : taken) send(*message, sink);
}

void MessageBus::dispatch(const Message& message) {
    // Copies, so that a subscriber added or removed meanwhile, on this
    // thread or another, changes nothing for this dispatch.
    std::vector<Subscriber> current;
    {
        std::lock_guard lock(mutex);
        if (closed.load()) return;
        if (auto found = subscribers.find(message.type); found != subscribers.end()) {
            current.reserve(found->second.size());
            for (const auto& stored : found->second) current.push_back(*stored);
        }
    }
    for (const Subscriber& subscriber : current) subscriber(message);
    emit("onMessageReceived", message.type);
}

void MessageBus::dispose() {
    if (disposed) return;
    // These locals take over the queue and the subscribers under the lock. Their contents are
    // destroyed when the function returns, after the mutex is released.
    std::vector<std::shared_ptr<const Message>> droppedQueue;
    std::unordered_map<MessageType, std::vector<std::unique_ptr<Subscriber>>> droppedSubscribers;
    {
        std::lock_guard lock(mutex);
        closed.store(true);
        droppedQueue.swap(queue);
        droppedSubscribers.swap(subscribers);
    }
    removeAllListeners();
    Disposable::dispose();
}

}  // namespace kvon
