// Objects that hold resources and can be released before destruction.
#pragma once

#include <functional>
#include <vector>

namespace kvon {

class Disposable {
public:
    Disposable() = default;
    Disposable(const Disposable&) = delete;
    Disposable& operator=(const Disposable&) = delete;
    // Runs the base steps only: a derived override no longer exists here.
    virtual ~Disposable();

    // Sets the flag first, then runs the callbacks in registration order.
    // Safe to call any number of times. Overrides release their own
    // resources and finish with Disposable::dispose().
    virtual void dispose();

    // Registers a callback for dispose time, or runs it at once when the
    // object is already disposed.
    void onDispose(std::function<void()> callback);

    bool isDisposed() const { return disposed; }

protected:
    bool disposed = false;
    std::vector<std::function<void()>> disposeCallbacks;

private:
    void runBaseDispose();
};

}  // namespace kvon
