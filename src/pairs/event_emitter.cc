/*
 * Keeps, per event name, an ordered vector of shared Listener objects under one mutex. emit copies
 * the event's vector under the lock, calls each listener unlocked, then takes out the
 * once-listeners it ran by identity through removeFired. Every path that takes listeners out moves
 * them into a local declared before the lock guard, so they die only after the unlock and a
 * capture's destructor may re-enter the emitter.
 */
#include "pairs/event_emitter.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace kvon {

void EventEmitter::on(const std::string& event, Callback callback) {
    add(event, std::move(callback), false);
}

void EventEmitter::once(const std::string& event, Callback callback) {
    add(event, std::move(callback), true);
}

void EventEmitter::add(const std::string& event, Callback callback, bool once) {
    auto listener = std::make_shared<Listener>(Listener{std::move(callback), once});
    std::lock_guard lock(mutex);
    listeners[event].push_back(std::move(listener));
}

void EventEmitter::off(const std::string& event, const Callback* listener) {
    ListenerRef removed;  // released after the lock: its captures may do anything
    std::lock_guard lock(mutex);
    auto found = listeners.find(event);
    // An unknown or empty event, or no match, leaves the table unchanged; an event emptied by off
    // keeps its map entry.
    if (found == listeners.end() || found->second.empty()) return;
    auto& list = found->second;
    auto match = list.begin();
    // With a null handle the first, oldest, listener is removed.
    if (listener != nullptr) {
        match = std::find_if(list.begin(), list.end(),
                             [&](const ListenerRef& l) { return &l->callback == listener; });
        if (match == list.end()) return;
    }
    removed = std::move(*match);
    list.erase(match);
}

void EventEmitter::emit(const std::string& event, const std::any& payload) {
    // The copy holds shared references, so each listener stays alive through this emit even if
    // removed from the table meanwhile.
    const std::vector<ListenerRef> entries = snapshot(event);
    if (entries.empty()) return;

    std::vector<const Listener*> fired;
    for (const ListenerRef& entry : entries) {
        entry->callback(payload);
        // Raw pointers suffice for identity because entries keeps those listeners alive until
        // removeFired returns.
        if (entry->once) fired.push_back(entry.get());
    }
    // A listener may have removed others, or the whole event, meanwhile:
    // only the fired listeners themselves are taken out, wherever they now are.
    if (!fired.empty()) removeFired(event, fired);
}

std::vector<EventEmitter::ListenerRef> EventEmitter::snapshot(const std::string& event) const {
    std::lock_guard lock(mutex);
    auto found = listeners.find(event);
    if (found == listeners.end()) return {};
    return found->second;
}

void EventEmitter::removeFired(const std::string& event,
                               const std::vector<const Listener*>& fired) {
    std::vector<ListenerRef> removed;  // released after the lock
    std::lock_guard lock(mutex);
    auto found = listeners.find(event);
    if (found == listeners.end()) return;
    auto& list = found->second;
    auto wasFired = [&](const ListenerRef& l) {
        return std::find(fired.begin(), fired.end(), l.get()) != fired.end();
    };
    // stable_partition keeps the survivors in the order they were added; a fired listener already
    // taken out with off() is simply not found.
    auto keep = std::stable_partition(list.begin(), list.end(),
                                      [&](const ListenerRef& l) { return !wasFired(l); });
    std::move(keep, list.end(), std::back_inserter(removed));
    list.erase(keep, list.end());
}

void EventEmitter::removeAllListeners(const std::string& event) {
    std::vector<ListenerRef> removed;
    std::lock_guard lock(mutex);
    auto found = listeners.find(event);
    if (found == listeners.end()) return;
    removed = std::move(found->second);
    listeners.erase(found);
}

void EventEmitter::removeAllListeners() {
    std::unordered_map<std::string, std::vector<ListenerRef>> removed;
    std::lock_guard lock(mutex);
    // Swapping empties the table at once; the old listeners are destroyed with removed after the
    // guard unlocks.
    removed.swap(listeners);
}

size_t EventEmitter::listenerCount(const std::string& event) const {
    std::lock_guard lock(mutex);
    auto found = listeners.find(event);
    return found == listeners.end() ? 0 : found->second.size();
}

const EventEmitter::Callback* EventEmitter::storedCallback(const std::string& event,
                                                           size_t index) const {
    std::lock_guard lock(mutex);
    auto found = listeners.find(event);
    if (found == listeners.end() || index >= found->second.size()) return nullptr;
    // The address points into a heap Listener, so it stays valid while that listener lives,
    // however the vector grows.
    return &found->second[index]->callback;
}

}  // namespace kvon
