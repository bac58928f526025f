#include "pairs/timer_managed.h"

#include <chrono>
#include <condition_variable>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace kvon {

namespace {

using Clock = std::chrono::steady_clock;

// Now plus the duration, or nothing when the clock cannot represent that
// moment: such a timer waits until it is stopped instead of wrapping round
// into the past and firing at once.
std::optional<Clock::time_point> deadlineAfter(uint64_t durationMs) {
    const auto now = Clock::now();
    const auto headroom =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
    if (durationMs >= static_cast<uint64_t>(headroom.count())) return std::nullopt;
    return now + std::chrono::milliseconds(static_cast<int64_t>(durationMs));
}

}  // namespace

TimerManaged::~TimerManaged() {
    shutdownTimers();
}

std::jthread TimerManaged::retire(TimerEntry& entry) {
    entry.active = false;
    entry.thread.request_stop();
    return std::move(entry.thread);
}

void TimerManaged::startTimer(const std::string& name, uint64_t durationMs, Callback callback) {
    // Declared before the lock so that it is joined after the lock is
    // released: the old thread may be waiting for that lock right now.
    std::jthread old;
    std::unique_lock lock = lockTable();
    if (shuttingDown) return;
    if (auto found = timers.find(name); found != timers.end()) {
        old = retire(found->second);
        timers.erase(found);
    }
    auto entry = timers.try_emplace(name).first;
    entry->second.durationMs = durationMs;
    entry->second.callback = callback;
    try {
        entry->second.thread =
            std::jthread(&TimerManaged::runTimer, this, name, durationMs, std::move(callback));
    } catch (...) {
        timers.erase(entry);  // no thread, no entry
        throw;
    }
    entry->second.active = true;
}

void TimerManaged::resetTimer(const std::string& name) {
    uint64_t durationMs = 0;
    Callback callback;
    {
        std::jthread old;
        std::unique_lock lock = lockTable();
        auto found = timers.find(name);
        if (found == timers.end()) return;
        durationMs = found->second.durationMs;
        callback = found->second.callback;
        old = retire(found->second);
        timers.erase(found);
    }
    startTimer(name, durationMs, std::move(callback));
}

void TimerManaged::stopTimer(const std::string& name) {
    std::unique_lock lock = lockTable();
    auto found = timers.find(name);
    if (found == timers.end()) return;
    found->second.active = false;
    found->second.thread.request_stop();
}

bool TimerManaged::hasActiveTimer(const std::string& name) const {
    std::unique_lock lock = lockTable();
    auto found = timers.find(name);
    return found != timers.end() && found->second.active;
}

void TimerManaged::stopAllTimers() {
    std::unique_lock lock = lockTable();
    for (auto& [name, entry] : timers) {
        entry.active = false;
        entry.thread.request_stop();
    }
}

void TimerManaged::shutdownTimers() {
    std::vector<std::jthread> threads;
    {
        std::unique_lock lock = lockTable();
        shuttingDown = true;
        for (auto& [name, entry] : timers) threads.push_back(retire(entry));
    }
    // Every thread now sees its stop request, at the latest once it holds
    // the lock, and ends without looking at the table.
    threads.clear();
}

void TimerManaged::runTimer(std::stop_token stop, TimerManaged* owner, std::string name,
                            uint64_t durationMs, Callback callback) {
    const std::optional<Clock::time_point> deadline = deadlineAfter(durationMs);
    // Waking on the stop request itself makes stops and replacements take
    // effect at once instead of at the next polling step.
    std::mutex waitMutex;
    std::condition_variable_any wakeup;
    std::unique_lock waitLock(waitMutex);
    auto never = [] { return false; };
    if (!deadline) {
        wakeup.wait(waitLock, stop, never);
    } else {
        while (!stop.stop_requested() && Clock::now() < *deadline)
            wakeup.wait_until(waitLock, stop, *deadline, never);
    }
    waitLock.unlock();
    if (stop.stop_requested()) return;
    owner->fire(stop, name, callback);
}

void TimerManaged::fire(const std::stop_token& stop, const std::string& name,
                        const Callback& callback) {
    std::lock_guard lock(mutex);
    // A stop, a replacement or shutdown may have come while this thread
    // waited for the lock; each of them requests the stop under this lock.
    if (stop.stop_requested()) return;
    auto found = timers.find(name);
    if (found == timers.end() || !found->second.active) return;
    if (found->second.thread.get_id() != std::this_thread::get_id()) return;
    found->second.active = false;
    firingThread = std::this_thread::get_id();
    callback();
    firingThread = std::thread::id();
}

std::unique_lock<std::mutex> TimerManaged::lockTable() const {
    // The firing thread already holds the lock; locking it again would hang
    // for good. Report it the way an error-checking mutex would.
    if (firingThread.load() == std::this_thread::get_id()) {
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                                "timer operation from a timer callback of the same object");
    }
    return std::unique_lock(mutex);
}

}  // namespace kvon
