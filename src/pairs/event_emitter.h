// Named events with ordered listeners that receive one type-erased payload.
#pragma once

#include <any>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace kvon {

// Listeners run synchronously on the thread that calls emit, in the order
// they were added. A listener is identified by the address of its stored
// callback, never by comparing callables.
//
// The table is guarded by a small lock that is never held while a listener
// runs, so listeners may add, remove and emit freely, and emitters shared
// between threads (the message bus) stay sound. Listeners themselves still
// run on whichever thread emits.
class EventEmitter {
  public:
    using Callback = std::function<void(const std::any&)>;

    struct Listener {
        Callback callback;
        bool once = false;
    };

    EventEmitter() = default;
    EventEmitter(const EventEmitter&) = delete;
    EventEmitter& operator=(const EventEmitter&) = delete;
    virtual ~EventEmitter() = default;

    void on(const std::string& event, Callback callback);
    // Runs at most once per emit and is removed after the first emit that ran it.
    void once(const std::string& event, Callback callback);
    // Removes the first listener whose stored callback is *listener, or the
    // first listener of the event when listener is null.
    void off(const std::string& event, const Callback* listener);
    // Listeners added during the emit wait for the next one; listeners
    // removed during the emit still run in it.
    void emit(const std::string& event, const std::any& payload = {});
    void removeAllListeners(const std::string& event);
    void removeAllListeners();

    size_t listenerCount(const std::string& event) const;

  protected:
    // The stored callback of the event's index-th listener, or null: the
    // handle that off() compares against.
    const Callback* storedCallback(const std::string& event, size_t index) const;

  private:
    using ListenerRef = std::shared_ptr<Listener>;

    void add(const std::string& event, Callback callback, bool once);
    std::vector<ListenerRef> snapshot(const std::string& event) const;
    void removeFired(const std::string& event, const std::vector<const Listener*>& fired);

    // Shared ownership keeps each listener's address stable while the list
    // grows and keeps a listener alive for an emit that removed it mid-way.
    std::unordered_map<std::string, std::vector<ListenerRef>> listeners;
    mutable std::mutex mutex;
};

}  // namespace kvon
