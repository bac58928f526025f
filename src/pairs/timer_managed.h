// Named one-shot timers, each waiting on a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>

namespace kvon {

// A callback runs on its timer's thread while the table's lock is held, so
// once stopTimer() (or a replacement) returns, that callback neither runs
// nor will run. The lock is not recursive: a callback must not call timer
// operations of its own object; doing so raises std::system_error
// (resource_deadlock_would_occur) instead of hanging.
class TimerManaged {
  public:
    using Callback = std::function<void()>;

    struct TimerEntry {
        uint64_t durationMs = 0;
        Callback callback;
        std::jthread thread;  // carries the timer's stop source
        bool active = false;
    };

    TimerManaged() = default;
    TimerManaged(const TimerManaged&) = delete;
    TimerManaged& operator=(const TimerManaged&) = delete;
    // Stops every timer and waits for every timer thread before anything is freed.
    virtual ~TimerManaged();

    // Starts a one-shot timer, replacing any timer of that name.
    void startTimer(const std::string& name, uint64_t durationMs, Callback callback);
    // Restarts the named timer from now with its stored duration and callback.
    void resetTimer(const std::string& name);
    // Marks the timer inactive and asks its thread to stop; does not wait.
    void stopTimer(const std::string& name);
    bool hasActiveTimer(const std::string& name) const;
    void stopAllTimers();

  protected:
    // Stops all timers, waits for their threads and refuses new ones from
    // then on. Derived classes call it first in their destructors, so that
    // no callback runs while their members are being torn down.
    void shutdownTimers();

  private:
    static void runTimer(std::stop_token stop, TimerManaged* owner, std::string name,
                         uint64_t durationMs, Callback callback);
    void fire(const std::stop_token& stop, const std::string& name, const Callback& callback);
    // Deactivates the entry and hands its thread out so that the caller can
    // wait for it after releasing the lock.
    static std::jthread retire(TimerEntry& entry);

    // Every table operation locks through here.
    std::unique_lock<std::mutex> lockTable() const;

    std::unordered_map<std::string, TimerEntry> timers;
    mutable std::mutex mutex;
    bool shuttingDown = false;
    // The thread running a callback, which holds the lock meanwhile.
    std::atomic<std::thread::id> firingThread{};
};

}  // namespace kvon
